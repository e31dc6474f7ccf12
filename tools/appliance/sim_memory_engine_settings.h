// The settings every store of vexa-sim's in-memory engine starts from
// (sim_memory_engine.h): Zarnel's settings table with the simulator's
// zn_setting values applied and checked by their rules.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_SETTINGS_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

struct zn_settings;

namespace vexa {

// The messages of an error stack on one line; the stack is freed.
std::string take_messages(uint64_t es);

// A zn_setting value "Name=Value" split, each side trimmed of blanks. False
// when it has no '=' or no name.
bool split_setting(const std::string& assignment, std::string* name, std::string* value);

// The table's defaults under the named profile (zn_settings_profile.h:
// "default" or "small"), then each "Name=Value" (names in any letter case,
// values in their setting's text form), then every validity rule. On
// success *out is a new object the caller destroys with
// zn_settings_destroy; on failure *error holds the refused value and the
// rule's text.
bool build_store_settings(const std::vector<std::string>& assignments, zn_settings** out,
                          std::string* error, const std::string& profile = "default");

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_SETTINGS_H_
