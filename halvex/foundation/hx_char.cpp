// Single characters and counted byte ranges.
#include "halvex/foundation/hx_char.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"

// Classifies and converts single characters by ASCII ranges, without regard to locale, and
// searches and compares byte ranges given with a length. Digit conversions for hex and base64
// assert on characters or values they cannot map, then return a fallback in case the handler
// returns. The comparisons give -1, 0 or 1 and share hx_char_compare_bytes, except for the
// case-insensitive path, which has its own loop.
bool hx_char_is_digit(char c) { return c >= '0' && c <= '9'; }
bool hx_char_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool hx_char_is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool hx_char_is_letter(char c) { return hx_char_is_upper(c) || hx_char_is_lower(c); }
bool hx_char_is_printable(char c) {
  const u8 b = static_cast<u8>(c);
  return b >= 32 && b <= 126;
}
bool hx_char_is_blank(char c) { return c == ' ' || c == '\t'; }

char hx_char_to_upper(char c) { return hx_char_is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char hx_char_to_lower(char c) { return hx_char_is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// There is no range check: 10 would give ':', the character after '9', so callers must pass 0 to
// 9.
char hx_char_from_digit(u32 value) { return static_cast<char>(value + '0'); }
u32 hx_char_digit_value(char c) { return static_cast<u32>(c - '0'); }

bool hx_char_is_hex_digit(char c, i32 case_option) {
  switch (case_option) {
    case HX_CASE_OPTION_LOWER:
      return hx_char_is_digit(c) || (c >= 'a' && c <= 'f');
    case HX_CASE_OPTION_UPPER:
      return hx_char_is_digit(c) || (c >= 'A' && c <= 'F');
    case HX_CASE_OPTION_ANY:
      return hx_char_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    default:
      HX_FAIL("Bad case options argument.");
      return false;
  }
}

// The caller keeps v below 16; for example 11 gives 'a' + 1, which is 'b'.
char hx_char_hex_digit(u64 v, bool upper) {
  if (v < 10) return static_cast<char>('0' + v);
  return static_cast<char>((upper ? 'A' : 'a') + (v - 10));
}

u32 hx_char_hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<u32>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<u32>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<u32>(c - 'a' + 10);
  HX_FAIL("Bad argument.");
  // 100 lies outside 0 to 15, so it cannot be confused with a real digit value.
  return 100;
}

bool hx_char_is_base64_char(char c) {
  return hx_char_is_letter(c) || hx_char_is_digit(c) || c == '+' || c == '/';
}

char hx_char_base64_digit(u32 value) {
  if (value < 26) return static_cast<char>('A' + value);
  if (value < 52) return static_cast<char>('a' + (value - 26));
  if (value < 62) return static_cast<char>('0' + (value - 52));
  if (value == 62) return '+';
  if (value == 63) return '/';
  HX_FAIL("Argument not in [0,63].");
  return 0;
}

u32 hx_char_base64_value(char c) {
  if (hx_char_is_upper(c)) return static_cast<u32>(c - 'A');
  if (hx_char_is_lower(c)) return static_cast<u32>(c - 'a' + 26);
  if (hx_char_is_digit(c)) return static_cast<u32>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  HX_FAIL("Argument is not a base64 digit.");
  // 0 is also the value of 'A', so the result alone does not reveal the failure.
  return 0;
}

bool hx_char_has_nul(const void* bytes, u64 n) {
  // Testing n first keeps a NULL address with length 0 away from memchr.
  return n != 0 && std::memchr(bytes, 0, n) != nullptr;
}

bool hx_char_in_bytes(char c, const void* bytes, u64 n) {
  return n != 0 && std::memchr(bytes, static_cast<u8>(c), n) != nullptr;
}

bool hx_char_bytes_equal(const void* a, const void* b, u64 n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// memcmp promises just the sign of its result, not its size, so it is reduced to -1, 0 or 1.
static i32 sign_of(int v) { return (v > 0) - (v < 0); }

i32 hx_char_compare_bytes(const void* a, u64 na, const void* b, u64 nb) {
  const u64 common = na < nb ? na : nb;
  if (common != 0) {
    const int c = std::memcmp(a, b, common);
    if (c != 0) return sign_of(c);
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

i32 hx_char_compare_counted(hx_counted_string a, hx_counted_string b, bool ignore_case) {
  if (!ignore_case) return hx_char_compare_bytes(a.bytes, a.length, b.bytes, b.length);
  const u64 common = a.length < b.length ? a.length : b.length;
  for (u64 i = 0; i < common; i++) {
    // The unsigned cast makes bytes from 128 up sort after ASCII even where char is signed, in
    // line with memcmp.
    const u8 x = static_cast<u8>(hx_char_to_lower(a.bytes[i]));
    const u8 y = static_cast<u8>(hx_char_to_lower(b.bytes[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

i32 hx_char_compare_aligned(const void* a, u64 na, const void* b, u64 nb) {
  const u8* pa = static_cast<const u8*>(a);
  const u8* pb = static_cast<const u8*>(b);
  // The excess leading bytes of the longer number decide unless all zero.
  while (na > nb) {
    if (*pa != 0) return 1;
    pa++;
    na--;
  }
  while (nb > na) {
    if (*pb != 0) return -1;
    pb++;
    nb--;
  }
  // Both lengths are equal by now, so the bytes alone decide. 00 00 05 against 05 drops two zeros
  // and ties; 01 FF against 02 already returned 1 at its leading 01.
  return hx_char_compare_bytes(pa, na, pb, nb);
}
