// The in-memory engine's store settings. See sim_memory_engine_settings.h.
#include "tools/appliance/sim_memory_engine_settings.h"

#include <map>

#include "halvex/foundation/hx_error.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_profile.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_text.h"
#include "zarnel/settings/zn_settings_verify.h"

namespace vexa {

namespace {

// Strips only spaces and tabs, and only at the ends. Text that is all blank must return early,
// since substr would throw on a start of npos.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string take_messages(uint64_t es) {
  std::string out;
  for (u64 i = 0; i < es_count(es); i++) {
    const char* m = es_message(es, i);
    // Skipping empty messages keeps doubled or leading spaces out of the joined line.
    if (m == nullptr || *m == '\0') continue;
    if (!out.empty()) out += " ";
    out += m;
  }
  es_free(es);
  return out;
}

bool split_setting(const std::string& assignment, std::string* name, std::string* value) {
  // The first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  *name = trim(assignment.substr(0, eq));
  *value = trim(assignment.substr(eq + 1));
  // An empty value is accepted here; only the name is required.
  return !name->empty();
}

// The profile goes in first so that assignments override it, and they apply in order, so the last
// one for a setting wins. Each failure path destroys the settings object and leaves *out
// untouched.
bool build_store_settings(const std::vector<std::string>& assignments, zn_settings** out,
                          std::string* error, const std::string& profile) {
  zn_settings* s = zn_settings_create();
  if (!zn_settings_apply_profile(s, profile.c_str())) {
    *error = "zn_profile " + profile + ": default or small";
    zn_settings_destroy(s);
    return false;
  }
  // The id each assignment set, to name the value a cross-check refuses.
  std::map<u32, std::string> given;
  for (const std::string& a : assignments) {
    std::string name, value;
    if (!split_setting(a, &name, &value)) {
      *error = "zn_setting " + a + ": wants Name=Value";
      zn_settings_destroy(s);
      return false;
    }
    i64 id = zn_settings_find_by_name(name.c_str());
    if (id < 0) {
      *error = "zn_setting " + a + ": no setting is called \"" + name + "\"";
      zn_settings_destroy(s);
      return false;
    }
    u64 es = 0;
    if (zn_settings_is_string(static_cast<u64>(id))) {
      es = zn_settings_set_string(s, static_cast<u64>(id), value.c_str());
    } else {
      i64 v = 0;
      bool produced = false;
      es = zn_settings_parse_value(static_cast<u64>(id), value.c_str(), &v, &produced);
      // Text can parse without error and still produce no number; the setting then keeps the value
      // it had.
      if (es == 0 && produced) zn_settings_set_integer(s, static_cast<u64>(id), v);
    }
    // Checking straight after each assignment lets the error name the one that broke the rule.
    if (es == 0) es = zn_settings_verify(s, static_cast<u32>(id));
    if (es != 0) {
      *error = "zn_setting " + a + ": " + take_messages(es);
      zn_settings_destroy(s);
      return false;
    }
    // A repeated setting keeps its latest assignment, the one whose value is in force.
    given[static_cast<u32>(id)] = a;
  }
  // Rules that compare settings with each other see them all only now.
  u32 first = 0;
  // On failure, first holds the id of the refused setting, which is looked up among the given
  // ones.
  u64 es = zn_settings_verify_all(s, &first);
  if (es != 0) {
    auto g = given.find(first);
    if (g != given.end()) {
      *error = "zn_setting " + g->second + ": " + take_messages(es);
    } else {
      // A value given made a setting left at its default invalid.
      *error = std::string("zn_setting values leave ") + zn_settings_get_name(first) +
               " invalid: " + take_messages(es);
    }
    zn_settings_destroy(s);
    return false;
  }
  *out = s;
  return true;
}

}  // namespace vexa
