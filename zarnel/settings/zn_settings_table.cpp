/*
 * Expands the row list into one constant array indexed by setting id, and answers lookups and
 * predicates from it. An id is checked against the row count before it is used as an index, so a
 * bad one is reported and then answered with null, an empty name or false. The value-name
 * functions use small word arrays of their own, with a fallback word.
 */
#include "zarnel/settings/zn_settings_table.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_string.h"

namespace {

// The macro puts the columns of the list into the field order of zn_setting_row. Rows must stand
// in id order, since lookups index by position and never search by id. Too many rows fail to
// compile, but too few leave zero-filled rows at the end.
const zn_setting_row kRows[ZN_SETTINGS_COUNT] = {
#define ZN_SETTING(id, name, kind, deprecated, integer_default, string_default, form, rule) \
  {deprecated, #name, kind, id, string_default, integer_default, form},
#include "zarnel/settings/zn_settings_table.inc"
#undef ZN_SETTING
};

// The predicates' own range check, with their message.
bool in_range(u64 id) {
  if (id < ZN_SETTINGS_COUNT) return true;
  HX_FAIL("Settings field %lu out of range.", id);
  return false;
}

}  // namespace

void zn_settings_invalid_id(u64 id) { HX_FAIL("Invalid setting field value %lu was passed.", id); }

const zn_setting_row* zn_settings_get_row(u64 id) {
  if (id >= ZN_SETTINGS_COUNT) {
    zn_settings_invalid_id(id);
    return nullptr;
  }
  return &kRows[id];
}

// Scans the rows in order, so the first match wins. A null name gets the same -1 as an unknown
// one.
i64 zn_settings_find_by_name(const char* name) {
  if (name == nullptr) return -1;
  for (const zn_setting_row& row : kRows)
    if (hx_string_equal(row.name, name, HX_CASE_INSENSITIVE)) return row.id;
  return -1;
}

const char* zn_settings_get_name(u64 id) {
  const zn_setting_row* row = zn_settings_get_row(id);
  return row != nullptr ? row->name : "";
}

// The test is on the pointer, not the text: an empty default still marks a string setting.
bool zn_settings_is_string(u64 id) { return in_range(id) && kRows[id].string_default != nullptr; }

bool zn_settings_is_integer(u64 id) { return in_range(id) && kRows[id].string_default == nullptr; }

bool zn_settings_is_create_time(u64 id) {
  return in_range(id) && kRows[id].kind == ZN_KIND_CREATE_TIME;
}

bool zn_settings_is_active(u64 id) { return in_range(id) && kRows[id].deprecated == 0; }

bool zn_settings_is_changeable(u64 id) {
  return in_range(id) && kRows[id].deprecated == 0 && kRows[id].kind != ZN_KIND_CREATE_TIME;
}

bool zn_settings_check_string_id(u64 id) {
  if (!in_range(id)) return false;
  if (kRows[id].string_default != nullptr) return true;
  HX_FAIL("Expected a string settings field, not %lu.", id);
  return false;
}

bool zn_settings_check_integer_id(u64 id) {
  if (!in_range(id)) return false;
  if (kRows[id].string_default == nullptr) return true;
  HX_FAIL("Expected an integer settings field, not %lu.", id);
  return false;
}

const char* zn_settings_index_cache_mode_name(i64 value) {
  static const char* const names[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
  return value >= 0 && value < 5 ? names[value] : "Unknown";
}

// The values start at 1, hence the shift: 6 reads names[5], "LRU", and 0 is unknown.
const char* zn_settings_sift_method_name(i64 value) {
  static const char* const names[] = {"Even", "Random", "FIFO", "Empty", "ClusterAge", "LRU"};
  return value >= 1 && value <= 6 ? names[value - 1] : "Unknown.";
}

const char* zn_settings_pool_type_name(i64 value) {
  static const char* const names[] = {"Normal", "Analysis", "S3"};
  return value >= 0 && value < 3 ? names[value] : "Unknown.";
}
