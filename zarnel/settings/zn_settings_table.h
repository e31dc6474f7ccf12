// The settings table: the catalogue of a block-store pool's 196 tunables.
//
// Each setting has a stable id (its position; ids are stored in settings
// files and sent on the wire), a name matched case-insensitively, a kind
// saying when it may change, a deprecated flag, a default and a text form.
// The rows live in zn_settings_table.inc, one per line; the enumerators
// ZN_SETTING_<name> are the ids.
//
// The table is constant: any thread may read it at any time.
//
// Programming errors are assertions: an id outside 0..195 given to a name,
// predicate or guard, and an id of the wrong kind given to a guard. Ids that
// come from outside (a file, a peer) are checked by their reader against
// ZN_SETTINGS_COUNT before they reach these functions.
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_TABLE_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_TABLE_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 ZN_SETTINGS_COUNT = 196;

// When a setting may change.
enum zn_setting_kind : u32 {
  ZN_KIND_CREATE_TIME = 0,  // only when the pool is created
  ZN_KIND_RESTART = 1,      // locally, with the pool's server stopped
  ZN_KIND_RUN_TIME = 2,     // at any time, taking effect at once
};

// How a value is read from and written to a settings text. One value per
// distinct behaviour, so that the quirks of single settings are data here
// rather than special cases in the converters.
enum zn_text_form : u32 {
  ZN_FORM_INTEGER,                         // signed decimal
  ZN_FORM_SIZE,                            // decimal with B/K/M/G/T/P suffix
  ZN_FORM_SWITCH,                          // "Enabled" 1, "Disabled" otherwise
  ZN_FORM_SIZE_OR_UNLIMITED_ZERO,          // "Unlimited" is 0 and any value not above 0
  ZN_FORM_SIZE_OR_UNLIMITED_NEGATIVE,      // "Unlimited" is -1 and any negative value
  ZN_FORM_INTEGER_OR_UNLIMITED_NEGATIVE,   // "Unlimited" read as -1, written for any negative
  ZN_FORM_INTEGER_OR_UNLIMITED_MINUS_ONE,  // "Unlimited" read as -1, written only for -1
  ZN_FORM_INTEGER_OR_DISABLED,             // "Disabled" is 0
  ZN_FORM_SIZE_OR_DISABLED,                // "Disabled" is 0
  ZN_FORM_INTEGER_OR_INFINITE,             // "Infinite" is -1
  ZN_FORM_PARSER_NAME,                     // blocklet parser name
  ZN_FORM_COMPRESSION_NAME,                // compression algorithm name
  ZN_FORM_HASH_NAME,                       // "md5", "sha1", "sha256"; written as a nickname
  ZN_FORM_BLOB_TAG_NAME,                   // "Hash", "HashOfHashes", "Sequence"; else "Unknown"
  ZN_FORM_BITMAP_COMPRESSION_NAME,         // "None", "RLC", "Verdel", "Null"
  ZN_FORM_INDEX_CACHE_MODE,                // zn_settings_index_cache_mode_name
  ZN_FORM_SIFT_METHOD,                     // zn_settings_sift_method_name
  ZN_FORM_POOL_TYPE,                       // zn_settings_pool_type_name
  ZN_FORM_AGING_ALGORITHM,                 // "LRU", "LFU", "None"
  ZN_FORM_FILTER_LIST,                     // the filter option list
  ZN_FORM_BUDGET_OPERATION_LIST,           // budgeted operation names or "Disabled"
  ZN_FORM_SCRUB_TYPE_LIST,                 // scrub type names or "None"
  ZN_FORM_DURATION,                        // seconds with s/m/h/d suffix
  ZN_FORM_STRING,                          // the text itself, at most 4095 characters
  ZN_FORM_NONE,                            // no text form: reading it is refused by name
  ZN_FORM_DEPRECATED,                      // not examined when read (a warning); never written
  ZN_FORM_DEPRECATED_WRITTEN_AS_SWITCH,    // as ZN_FORM_DEPRECATED, but written as a switch
  ZN_FORM_DEPRECATED_WRITTEN_AS_INTEGER,   // as ZN_FORM_DEPRECATED, but written as an integer
  ZN_FORM_DEPRECATED_PARSED_SIZE,          // read and written as a size; the setter ignores it
  ZN_FORM_DEPRECATED_PARSED_INTEGER,       // read and written as an integer; the setter ignores it
};

// The setting ids, ZN_SETTING_<name> = id.
enum zn_setting_id : u32 {
#define ZN_SETTING(id, name, kind, deprecated, integer_default, string_default, form, rule) \
  ZN_SETTING_##name = id,
#include "zarnel/settings/zn_settings_table.inc"
#undef ZN_SETTING
};

// One row of the table.
struct zn_setting_row {
  u32 deprecated;              // 1: no longer has an effect; setters ignore it
  const char* name;            // as written in texts, messages and logs
  u32 kind;                    // zn_setting_kind
  u32 id;                      // equal to the row's position
  const char* string_default;  // "" for the string settings, NULL for the others
  i64 integer_default;         // 0 for the string settings
  zn_text_form text_form;      // how a settings text reads and writes the value
};

// The row of an id. Asserts "Invalid setting field value %lu was passed."
// for an id outside 0..195.
const zn_setting_row* zn_settings_get_row(u64 id);

// The id of the row whose name equals `name` case-insensitively, or -1.
i64 zn_settings_find_by_name(const char* name);

// The row's name (static). Asserts as zn_settings_get_row.
const char* zn_settings_get_name(u64 id);

// Reports the assertion "Invalid setting field value %lu was passed.".
void zn_settings_invalid_id(u64 id);

// Predicates. Each asserts "Settings field %lu out of range." for an id above
// 195 (and then answers false).
bool zn_settings_is_string(u64 id);       // the row has a string default
bool zn_settings_is_integer(u64 id);      // it has none
bool zn_settings_is_create_time(u64 id);  // kind create-time
bool zn_settings_is_active(u64 id);       // not deprecated
bool zn_settings_is_changeable(u64 id);   // neither deprecated nor create-time

// Guards of the settings object's accessors: assert the range as the
// predicates do, then "Expected a string settings field, not %lu." /
// "Expected an integer settings field, not %lu.". True when the id passed.
bool zn_settings_check_string_id(u64 id);
bool zn_settings_check_integer_id(u64 id);

// Output words of the enumerated values (static texts).
// IndexCacheMode: "Disk", "Hybrid", "Memory", "Compact", "Extended", else "Unknown".
const char* zn_settings_index_cache_mode_name(i64 value);
// IndexSiftMethod_: "Even" 1, "Random", "FIFO", "Empty", "ClusterAge", "LRU" 6,
// else "Unknown.".
const char* zn_settings_sift_method_name(i64 value);
// PoolType_: "Normal", "Analysis", "S3" 2, else "Unknown.".
const char* zn_settings_pool_type_name(i64 value);

#endif
