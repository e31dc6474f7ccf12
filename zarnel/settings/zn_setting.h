// The setting record: one setting's value, as a settings object holds it
// and as settings files and the settings array carry it.
//
// Serialised form, big-endian, no padding, no terminator:
//   integer record: kind 0x06201E89 (4), id (4), value (8)      = 16 bytes
//   string record:  kind 0x07410E5C (4), id (4), length n (4), n text bytes
//                   with n <= 4095                               <= 4107 bytes
//
// A record owns its text. Records are values: copy them with
// zn_setting_copy, never by assignment of the raw bytes.
//
// Errors: the reader raises the error-stack exception (hx::ErrorStack) with
// code 8 for input it refuses; its callers (settings file and settings
// array) turn it into an ordinary error stack. It never reads past the
// remaining count it is given. Guard words, a wrong kind in equality and an
// over-long text are assertions (programming errors).
//
// Thread safety: none of its own; a record belongs to whoever holds it.
#ifndef ZARNEL_SETTINGS_ZN_SETTING_H
#define ZARNEL_SETTINGS_ZN_SETTING_H

#include <string>

#include "halvex/foundation/hx_types.h"

inline constexpr u32 ZN_SETTING_MAG1 = 0x80DA6DC7;
inline constexpr u32 ZN_SETTING_MAG2 = 0x0DC53B0F;

// The kind words, in the record and in its serialised form.
inline constexpr u32 ZN_SETTING_INTEGER = 0x06201E89;
inline constexpr u32 ZN_SETTING_STRING = 0x07410E5C;

// Longest text of a string setting, in characters (bytes).
inline constexpr u32 ZN_SETTING_STRING_MAX = 4095;
// A caller's buffer for a string setting with its terminator.
inline constexpr u32 ZN_SETTING_STRING_BUFFER = 4096;
inline constexpr u32 ZN_SETTING_INTEGER_SIZE = 16;
inline constexpr u32 ZN_SETTING_STRING_MAX_SIZE = 12 + ZN_SETTING_STRING_MAX;  // 4107

// Object kind "setting".
struct zn_setting {
  u32 mag1;          // ZN_SETTING_MAG1 while alive
  u32 id;            // setting id; 196 (none) until filled
  u32 kind;          // ZN_SETTING_INTEGER, ZN_SETTING_STRING, or 0 until filled
  i64 value;         // the integer value; 0 in a string record
  std::string text;  // the string value; empty in an integer record
  u32 mag2;          // ZN_SETTING_MAG2 while alive
};

// Makes `record` a live record of no kind with id 196.
void zn_setting_init(zn_setting* record);
// Stores the complements of the guard words and frees the text.
void zn_setting_finalise(zn_setting* record);
// Asserts "Setting is nullptr.", "Setting mag1." and "Setting mag2.".
// True when the record passed.
bool zn_setting_check(const zn_setting* record);

// Make the record an integer record / a string record of `id`. The string
// setter asserts "String setting value is too large." above 4095 bytes.
void zn_setting_set_integer(zn_setting* record, u32 id, i64 value);
void zn_setting_set_string(zn_setting* record, u32 id, const char* text, u64 length);
// Copies id, kind, value and text. REQUIRES: both records live.
void zn_setting_copy(const zn_setting* source, zn_setting* target);

// 16 for an integer record, 12 + text length for a string record, 0 for a
// record of no kind. A string record of 4108 bytes or more asserts
// "Serialized setting size (%u) must be less than %u.".
u32 zn_setting_serialised_size(const zn_setting* record);

// Writes the record at *cursor and advances it by the record's size.
// REQUIRES: the caller provides zn_setting_serialised_size bytes; the
// record is of one of the two kinds.
void zn_setting_serialise(const zn_setting* record, u8** cursor);

// Reads one record from *cursor into `record`, advancing *cursor and
// shrinking *remaining by what it consumed. Raises hx::ErrorStack, code 8,
// for too few bytes, an unknown kind word ("Invalid setting magic 0x%x.") or
// a text length above 4095 ("Setting string length of %u is greater than
// the maximum supported length."), with "Error deserializing setting." added
// last; the id is not range-checked here. On failure the fields the failing
// step would have written keep what they held.
void zn_setting_deserialise(zn_setting* record, const u8** cursor, u64* remaining);

// Takes n bytes from *remaining, or raises hx::ErrorStack, code 8, "Want
// %lu bytes, only have %lu." with "Not enough data to contain the setting's
// %s." (what) added.
void zn_setting_need_bytes(u64* remaining, u64 n, const char* what);

// Same kind, same id and the same value or text. A record of no known kind
// asserts "Unhandled setting type %u." (and answers false).
bool zn_setting_equal(const zn_setting* a, const zn_setting* b);

#endif
