// The settings every store of vexa-sim's in-memory engine starts from
// (sim_memory_engine.h): Zarnel's settings table with the simulator's
// zn_setting values applied and checked by their rules.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_SETTINGS_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_MEMORY_ENGINE_SETTINGS_H_

#include <string>
#include <vector>

struct zn_settings;

namespace vexa {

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
