/*
 * Turns a comma-separated list of scrub type names into a bit mask and back, and checks a mask's
 * range. The parser trims each item, looks it up in the name table and ORs in the bit of its
 * index, while the formatter only indexes a table of ready texts. Both tables must follow the same
 * bit order, or a printed mask would parse back as another one.
 */
#include "zarnel/settings/zn_scrub_types.h"

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_string.h"
#include "zarnel/base/zn_error.h"

namespace {

// The scrub types in mask-bit order.
const char* const kNames[ZN_VERIFY_SCRUB_TYPE_COUNT] = {"ClustersFast", "BLOBsFast"};

// The texts of the masks 0 to 3.
const char* const kMaskTexts[] = {"None", "ClustersFast", "BLOBsFast", "ClustersFast,BLOBsFast"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

u64 zn_verify_scrub_parse_types(const char* text, u64* mask) {
  if (hx_string_equal(text, "None", HX_CASE_INSENSITIVE)) {
    *mask = 0;
    return 0;
  }
  if (text[0] == '\0') return es_create(ZN_ERROR_BAD_SETTINGS, "Empty verify scrub type.");
  u64 bits = 0;
  const std::string all(text);
  u64 at = 0;
  for (;;) {
    const u64 comma = all.find(',', at);
    const u64 end = comma == std::string::npos ? all.size() : comma;
    u64 first = at;
    while (first < end && is_space(all[first])) first++;
    u64 last = end;
    while (last > first && is_space(all[last - 1])) last--;
    const std::string item = all.substr(first, last - first);
    if (item.empty()) {
      // The position is above 0 only after a comma, so this is a list whose last item is empty. In
      // "ClustersFast," the second pass starts at 13 and finds no further comma; the text " "
      // fails at position 0 and gets the general message.
      if (at > 0 && comma == std::string::npos)
        return es_create(ZN_ERROR_BAD_SETTINGS, "Missing verify scrub type after ',' in \"%s\".",
                         text);
      return es_create(ZN_ERROR_BAD_SETTINGS, "Missing verify scrub type in \"%s\".", text);
    }
    // Stays 0 when no name matches, which no table index can produce since the lowest bit is 1.
    u64 bit = 0;
    for (u64 i = 0; i < ZN_VERIFY_SCRUB_TYPE_COUNT; i++)
      if (hx_string_equal(item.c_str(), kNames[i], HX_CASE_INSENSITIVE)) bit = u64{1} << i;
    if (bit == 0)
      return es_create(ZN_ERROR_BAD_SETTINGS, "\"%s\" is not the name of a verify scrub type.",
                       item.c_str());
    bits |= bit;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  *mask = bits;
  return 0;
}

const char* zn_verify_scrub_format_types(u64 mask) {
  if (mask > 3) {
    HX_FAIL("Invalid verify scrub type mask.");
    return kMaskTexts[0];
  }
  return kMaskTexts[mask];
}

u64 zn_verify_scrub_check_type(u64 mask) {
  if (mask < 4) return 0;
  return es_create(ZN_ERROR_BAD_SETTINGS, "The verify scrub type is invalid.");
}
