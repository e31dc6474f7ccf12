// vexa-sim's flags: the program's command line read into its
// configuration, --help and --version answered, refusals said, all before
// anything starts. In the core rather than beside the program's main, so
// that its tests read a command line in their own process.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_FLAGS_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_FLAGS_H_

#include <string>

#include "tools/appliance/vexa_sim.h"

namespace vexa {

// What read_program_flags answers when the program goes on.
constexpr int kFlagsGoOn = -1;

// Reads argv into *cfg and *port_file: a --config file first, whatever its
// place among the flags, then the flags over it (KEY with dashes or
// underscores, --KEY VALUE or --KEY=VALUE). Returns kFlagsGoOn, or the
// exit status: 0 after --help or --version (on standard output), 2 after
// a refusal (its reason and the usage on standard error). A password given
// with --user is warned against on standard error.
int read_program_flags(int argc, char** argv, Config* cfg, std::string* port_file);

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_FLAGS_H_
