// vexa-sim's --help: every key with its default and meaning, in one
// layout whichever part of the simulator owns the key (vexa_sim.cpp,
// sim_blockstore.cpp, sim_control.cpp each give their rows).
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_HELP_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_HELP_H_

#include <span>
#include <string>

namespace vexa {

// One key: as the configuration file spells it (with '_'; the flag shows
// '-'), its default as text, and what it means.
struct HelpRow {
  const char* key;
  std::string def;
  const char* meaning;
};

// The rows in order, each "  --KEY default DEF" (the flag padded to 16
// columns) and then the meaning on a line of its own, indented six.
std::string render_help(std::span<const HelpRow> rows);

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_HELP_H_
