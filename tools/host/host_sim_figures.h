// The figures korvane-host's commands read from vexa-sim's control port
// (--sim-control): the engine's unique bytes and the message counters of
// its "stats" line. Each image command prints its own lines of them.
#ifndef KORVANE_TOOLS_HOST_HOST_SIM_FIGURES_H_
#define KORVANE_TOOLS_HOST_HOST_SIM_FIGURES_H_

#include <cstdint>
#include <string>

namespace korvane_host {

struct Command;

// The engine's unique bytes ("stats"), to tell the bytes a backup added.
// False with *why set when the port cannot be asked or does not say.
bool engine_unique_bytes(const Command& c, uint64_t* unique, std::string* why);
// The messages the simulator decoded and their XDR bytes ("stats").
// False with *why set when the port cannot be asked or does not count them.
bool message_counters(const Command& c, uint64_t* requests, uint64_t* bytes, std::string* why);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_SIM_FIGURES_H_
