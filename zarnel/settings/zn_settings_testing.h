// What the settings folder's tests share: an object that destroys itself
// and the messages of an error stack. Header-only; tests include it.
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_TESTING_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_TESTING_H

#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/settings/zn_settings.h"

namespace zn_settings_testing {

// A settings object with the defaults, destroyed at the end of its scope.
struct Settings {
  zn_settings* s = zn_settings_create();
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() { zn_settings_destroy(s); }
  operator zn_settings*() const { return s; }
};

// Every message of the stack, oldest first.
inline std::vector<std::string> messages(u64 es) {
  std::vector<std::string> all;
  for (u64 i = 0; i < es_count(es); i++) all.push_back(es_message(es, i));
  return all;
}

}  // namespace zn_settings_testing

#endif
