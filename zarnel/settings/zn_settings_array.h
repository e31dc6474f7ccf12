// The settings array: a partial set of setting values keyed by id, as it
// travels between a client and a block-store server. A client sends the
// settings it wants changed (layout B, SetSettings); a server sends a
// pool's whole settings (layout A, a Report of kind Settings).
//
// Layout A, one channel: u32 count (176 when all 196 settings are held, 0
// when none), then 176 u64 values of settings 0..175, then for settings
// 176..195 a u32 serialised length and the serialised record (zn_setting.h).
// Layout B, four channels: 1: u32 K (entries with ids below 176); 2: u32 K
// and K u64 ids; 3: u32 K and K u64 values, both in iteration order; 4: for
// every other entry, u32 length and the serialised record. Big-endian.
//
// Iteration order is ascending id. An array may hold ids this program does
// not know (a newer peer's); only the operations that name the table look
// them up, and they skip or name such ids ("id %u").
//
// What a peer sends is checked before it is stored: a record whose kind
// differs from its known id's kind is 10026 "Received setting %s has the
// wrong kind." (a setter would assert on it), and an array never holds more
// than 196 + 64 entries (10026 "Too many settings received."). Protocol
// errors are stacks with codes 8 and 10026; the entries stored before the
// failure stay and the caller destroys the array. Transaction errors are
// returned as the package gives them.
//
// Programming errors are assertions: a NULL or destroyed array, a getter or
// setter given an id of the other kind, an incomplete array for layout A.
//
// Ownership: create returns an array the caller destroys. Thread safety: an
// array belongs to one thread at a time.
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_ARRAY_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_ARRAY_H

#include <map>

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/settings/zn_setting.h"
#include "zarnel/settings/zn_settings.h"

struct log_object;
struct transact_t;

inline constexpr u32 ZN_SETTINGS_ARRAY_MAG1 = ZN_KIND_SETTINGS_ARRAY;  // 0x664B4441
inline constexpr u32 ZN_SETTINGS_ARRAY_MAG2 = 0x37D941D0;
// Settings that travel as bare values: ids 0..175.
inline constexpr u32 ZN_SETTINGS_ARRAY_BARE = 176;
// Entries an array takes from a peer: every known id and room for a newer
// peer's.
inline constexpr u32 ZN_SETTINGS_ARRAY_MAX_ENTRIES = ZN_SETTINGS_COUNT + 64;
// zn_settings_array_unknown_error's limit that checks nothing.
inline constexpr u64 ZN_SETTINGS_ARRAY_NO_LIMIT = 4294967295u;

// Object kind "settings_array".
struct zn_settings_array {
  u32 mag1;                          // ZN_SETTINGS_ARRAY_MAG1 while alive
  std::map<u32, zn_setting> values;  // one record per id
  u32 mag2;                          // ZN_SETTINGS_ARRAY_MAG2 while alive
};

zn_settings_array* zn_settings_array_create();
// Frees the entries; the guard words are left complemented.
void zn_settings_array_destroy(zn_settings_array* array);
// Asserts "Settings array must not be null.", "Settings array mag1.",
// "Settings array mag2."; true when the array passed.
bool zn_settings_array_check(const zn_settings_array* array);

// The number of entries.
u64 zn_settings_array_size(const zn_settings_array* array);
// The entry of an id, or NULL.
const zn_setting* zn_settings_array_find(const zn_settings_array* array, u32 id);

// REQUIRES: an integer setting ("Settings field must be an integer."). 0
// when absent.
i64 zn_settings_array_get_integer(const zn_settings_array* array, u64 id);
// REQUIRES: a string setting ("Settings field must be a string."). NULL
// when absent; else the text, valid until the entry changes.
const char* zn_settings_array_get_string(const zn_settings_array* array, u64 id);
// REQUIRES: an integer setting. Inserts or replaces; deprecated settings
// are stored too.
void zn_settings_array_set_integer(zn_settings_array* array, u64 id, i64 value);
// An integer setting: the text by its text form (zn_settings_text.h), then
// stored (a deprecated setting without a text form stores nothing). A
// string setting: a text of at most 4095 characters, else code 8 "Value
// requires %lu bytes, maximum is %d." and "Error setting %s".
u64 zn_settings_array_set_text(zn_settings_array* array, u64 id, const char* text);
// A settings text's section into the array (no verification); code 9.
u64 zn_settings_array_parse_text(zn_settings_array* array, const char* text);
// Every setting of the object, with its kind.
void zn_settings_array_fill(zn_settings_array* array, const zn_settings* settings);

// Stores every entry with an id below 196 into the object (deprecated
// settings keep their values); other ids are skipped. An entry of the wrong
// kind is code 8 "Setting %s has the wrong kind." and a string setter's
// failure its own error, each with "Error applying settings array to
// settings object." added; the entries before it are applied. No rule is
// checked here.
u64 zn_settings_array_apply(const zn_settings_array* array, zn_settings* settings);
// Removes every entry of a create-time setting, logging "%s has been
// ignored." at Notice for each (log may be NULL). Unknown ids stay.
void zn_settings_array_drop_create_time(zn_settings_array* array, log_object* log);
// Code 10033 "The following settings are not recognized by the server:
// %s." naming the entries with ids at or above `limit` (", " between them;
// an id of 196 or more as "id %u"); 0 when there are none or the limit is
// ZN_SETTINGS_ARRAY_NO_LIMIT.
u64 zn_settings_array_unknown_error(const zn_settings_array* array, u64 limit);

// Layout A on one channel. REQUIRES: the array is empty or holds exactly
// ids 0..195.
u64 zn_settings_array_send(const zn_settings_array* array, transact_t* t, u16 channel);
u64 zn_settings_array_receive(zn_settings_array* array, transact_t* t, u16 channel);
// Layout B on channels 1 to 4.
u64 zn_settings_array_send_v127(const zn_settings_array* array, transact_t* t);
u64 zn_settings_array_receive_v127(zn_settings_array* array, transact_t* t);
// Reads length-prefixed records until the channel has no more queued bytes.
u64 zn_settings_array_receive_records(zn_settings_array* array, transact_t* t, u16 channel);
// u32 serialised length, then the serialised record.
u64 zn_setting_send(transact_t* t, u16 channel, const zn_setting* record);

#endif
