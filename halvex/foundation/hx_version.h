// Version words: a three-part version number and a release type packed into
// one u32, read from and written as text "V<major>.<minor><sep><sub>[ type]".
//
//   bit 31      invalid flag (set: not a version)
//   bits 24-30  release type, 0-15 (0 none, 1-14 named, 15 a name not known)
//   bits 16-23  major, bits 8-15 minor, bits 0-7 sub
//
// 255 in major, minor or sub is the wildcard, written "*". A written digit
// value above 254 is refused as that slot's syntax error (it would otherwise
// be kept modulo 256 and read back as another version or as the wildcard).
//
// The separator between minor and sub is the program identity's
// (hx_identity_version_separator, 0 by default: nothing printed). The parser
// reads the third slot only when the separator is '.'; with another
// separator it stops after the minor (sub 0, or 255 after a wildcard minor)
// without an error. So with separator 0, "V1.23" is written for 1.2.3 and
// does not read back as it.
//
// No state of its own; safe from any thread once the identity is applied.
#ifndef HALVEX_FOUNDATION_HX_VERSION_H
#define HALVEX_FOUNDATION_HX_VERSION_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_VERSION_WILDCARD = 255;
inline constexpr u32 HX_VERSION_INVALID = 0x80000000u;
inline constexpr u32 HX_VERSION_TYPE_UNKNOWN = 15;
// A buffer for hx_version_format: "V255.255.255 " and the longest name.
inline constexpr u64 HX_VERSION_TEXT_SIZE = 48;

inline constexpr u32 hx_version_make(u32 type, u32 major, u32 minor, u32 sub) {
  return (type << 24) | (major << 16) | (minor << 8) | sub;
}
inline constexpr u32 hx_version_type(u32 v) { return (v >> 24) & 0x7F; }
inline constexpr u32 hx_version_major(u32 v) { return (v >> 16) & 0xFF; }
inline constexpr u32 hx_version_minor(u32 v) { return (v >> 8) & 0xFF; }
inline constexpr u32 hx_version_sub(u32 v) { return v & 0xFF; }

// NULL and the word in *out, or a fixed sentence ("Version string is
// empty.", "Not a version string.", "Syntax error in first slot.", ...
// "second slot.", "third slot.") with *out untouched.
const char* hx_version_parse(const char* text, u32* out);
// Writes the text into buf (HX_VERSION_TEXT_SIZE bytes). Bit 31 set asserts
// "Invalid argument." (buf then holds "").
void hx_version_format(u32 v, char* buf);
// a is at least b; a wildcard on either side satisfies a field. Equal
// numbers: the release types must be equal.
bool hx_version_at_least(u32 a, u32 b);
// Every field that is a wildcard on neither side is equal, and the types.
bool hx_version_matches(u32 a, u32 b);
bool hx_version_is_valid(u32 v);
// The name of a release type ("" for 0), "???" above 14.
const char* hx_version_release_name(u32 type);

#endif
