/*
 * Converts version text such as "V2.1 beta" to a packed 32-bit number and back, and compares
 * packed versions. Parsing moves one cursor through the slots and then an optional release name;
 * it returns NULL on success or an error text, and writes the result only on success. The
 * separator from hx_identity_version_separator decides whether a third slot is read and is also
 * what the formatter prints. The comparisons unpack the slots and give wildcards special
 * treatment.
 */
#include "halvex/foundation/hx_version.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_param.h"

namespace {

// The index is the release type stored in a version, so the order matters. Entry 0 is empty and
// means no type.
const char* const kReleaseNames[15] = {
    "",        "alpha", "beta",   "candidate",  "release", "debug", "test",   "internal",
    "preview", "patch", "hotfix", "evaluation", "lts",     "oem",   "custom",
};

inline constexpr u64 kTypeNameMax = 22;

// Reads one slot at *p. Returns false when it consumes nothing or the value
// passes 254 (so the caller reports that slot's syntax error).
bool read_slot(const char*& p, u32* value) {
  if (*p == '*') {
    *value = HX_VERSION_WILDCARD;
    p++;
    return true;
  }
  // A zero is a whole slot by itself. In "V01" the 1 stays unread and the caller reports the first
  // slot.
  if (*p == '0') {
    *value = 0;
    p++;
    return true;
  }
  if (*p < '0' || *p > '9') return false;
  u32 v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<u32>(*p - '0');
    // Tested after each digit, so v never exceeds 254 * 10 + 9 = 2549 and cannot overflow.
    if (v > 254) return false;
    p++;
  }
  *value = v;
  return true;
}

inline bool ends_slot(char c) { return c == '\0' || c == ' '; }

}  // namespace

const char* hx_version_parse(const char* text, u32* out) {
  if (text == nullptr || *text == '\0') return "Version string is empty.";
  if (*text != 'V' && *text != 'v') return "Not a version string.";
  const char* p = text + 1;
  u32 major = 0, minor = 0, sub = 0;
  if (!read_slot(p, &major)) return "Syntax error in first slot.";
  if (*p == '.') {
    p++;
    if (!read_slot(p, &minor)) return "Syntax error in second slot.";
    const char separator = static_cast<char>(hx_identity_version_separator());
    if (separator == '.' && *p == '.') {
      p++;
      if (!read_slot(p, &sub) || !ends_slot(*p)) return "Syntax error in third slot.";
    } else {
      if (!(separator != 0 && *p == separator) && !ends_slot(*p))
        return "Syntax error in second slot.";
      // A missing third slot follows the second: "V1.*" becomes 1.*.*, while "V1.2" becomes 1.2.0.
      sub = minor == HX_VERSION_WILDCARD ? HX_VERSION_WILDCARD : 0;
    }
  } else if (ends_slot(*p)) {
    // The same for a lone first slot: "V*" gives wildcards throughout, "V3" gives 3.0.0.
    minor = sub = major == HX_VERSION_WILDCARD ? HX_VERSION_WILDCARD : 0;
  } else {
    return "Syntax error in first slot.";
  }
  u32 type = 0;
  if (*p == ' ') {
    p++;
    char name[kTypeNameMax + 1] = {};
    u64 n = 0;
    while (n < kTypeNameMax && p[n] != '\0' && p[n] != ' ') {
      name[n] = p[n];
      n++;
    }
    // An unlisted name is not an error; parsing still succeeds with this type. A trailing space
    // with nothing after it matches entry 0.
    type = HX_VERSION_TYPE_UNKNOWN;
    for (u32 t = 0; t < 15; t++) {
      if (strcasecmp(name, kReleaseNames[t]) == 0) {
        type = t;
        break;
      }
    }
  }
  *out = hx_version_make(type, major, minor, sub);
  return nullptr;
}

void hx_version_format(u32 v, char* buf) {
  // Emptied first, so an invalid version leaves an empty string. The buffer must hold
  // HX_VERSION_TEXT_SIZE bytes.
  buf[0] = '\0';
  if (!hx_version_is_valid(v)) {
    HX_FAIL("Invalid argument.");
    return;
  }
  char major[8], minor[8], sub[8];
  auto slot = [](u32 x, char* s) {
    if (x == HX_VERSION_WILDCARD)
      std::snprintf(s, 8, "*");
    else
      std::snprintf(s, 8, "%1u", x);
  };
  slot(hx_version_major(v), major);
  slot(hx_version_minor(v), minor);
  slot(hx_version_sub(v), sub);
  const char separator = static_cast<char>(hx_identity_version_separator());
  char sep[2] = {separator, '\0'};
  const u32 type = hx_version_type(v);
  std::snprintf(buf, HX_VERSION_TEXT_SIZE, "V%s.%s%s%s%s%s", major, minor, sep, sub,
                type != 0 ? " " : "", type != 0 ? hx_version_release_name(type) : "");
}

bool hx_version_at_least(u32 a, u32 b) {
  const u32 fa[3] = {hx_version_major(a), hx_version_minor(a), hx_version_sub(a)};
  const u32 fb[3] = {hx_version_major(b), hx_version_minor(b), hx_version_sub(b)};
  for (int i = 0; i < 3; i++) {
    // The first slot that differs or holds a wildcard decides, and the types are then ignored:
    // 2.1.0 against 2.0.9 is true at the second slot.
    if (fa[i] == HX_VERSION_WILDCARD || fb[i] == HX_VERSION_WILDCARD || fa[i] > fb[i]) return true;
    if (fa[i] < fb[i]) return false;
  }
  // Types hold 0-15, so they compare by equality.
  return hx_version_type(a) == hx_version_type(b);
}

// A wildcard on either side excuses only its own slot, and the types must be equal in any case:
// 1.*.* matches 1.5.2 of the same type but not 2.5.2.
bool hx_version_matches(u32 a, u32 b) {
  const u32 fa[3] = {hx_version_sub(a), hx_version_minor(a), hx_version_major(a)};
  const u32 fb[3] = {hx_version_sub(b), hx_version_minor(b), hx_version_major(b)};
  for (int i = 0; i < 3; i++) {
    if (fa[i] != HX_VERSION_WILDCARD && fb[i] != HX_VERSION_WILDCARD && fa[i] != fb[i])
      return false;
  }
  return hx_version_type(a) == hx_version_type(b);
}

bool hx_version_is_valid(u32 v) { return (v & HX_VERSION_INVALID) == 0; }

// The four-bit type can hold 15, one past the table, so the bound keeps the index inside it.
const char* hx_version_release_name(u32 type) { return type > 14 ? "???" : kReleaseNames[type]; }
