// Single characters and counted byte ranges.
//
// ASCII only: no locale is consulted. Every function is allocation-free,
// stateless and safe to call from any thread. Functions that can assert are
// not noexcept (see hx_assert.h): an assertion guards a programming error
// (an argument outside its documented range), never input.
#ifndef HALVEX_FOUNDATION_HX_CHAR_H
#define HALVEX_FOUNDATION_HX_CHAR_H

#include "halvex/foundation/hx_types.h"

// Case option of hx_char_is_hex_digit.
enum : i32 {
  HX_CASE_OPTION_UPPER = 23,  // digits and A-F
  HX_CASE_OPTION_LOWER = 45,  // digits and a-f
  HX_CASE_OPTION_ANY = 109,   // digits, a-f and A-F
};

// A byte range that is not NUL-terminated.
struct hx_counted_string {
  const char* bytes;  // first byte; may be NULL when length is 0
  u64 length;         // number of bytes
};

// ------------------------------------------------------------ classes

bool hx_char_is_digit(char c);      // 0-9
bool hx_char_is_letter(char c);     // A-Z, a-z
bool hx_char_is_upper(char c);      // A-Z
bool hx_char_is_lower(char c);      // a-z
bool hx_char_is_printable(char c);  // 32-126
bool hx_char_is_blank(char c);      // space or tab

// a-z to A-Z (resp. A-Z to a-z); every other byte is returned unchanged.
char hx_char_to_upper(char c);
char hx_char_to_lower(char c);

// value + '0' and c - '0'; neither checks its argument.
char hx_char_from_digit(u32 value);
u32 hx_char_digit_value(char c);

// ------------------------------------------------------------ hexadecimal

// True when c is a hexadecimal digit of the given case option. Any other
// option asserts "Bad case options argument." and answers false.
bool hx_char_is_hex_digit(char c, i32 case_option);

// 0-9 as '0'-'9', 10-15 as 'a'-'f' (or 'A'-'F' when upper). REQUIRES: v < 16.
char hx_char_hex_digit(u64 v, bool upper);

// '0'-'9', 'A'-'F', 'a'-'f' to 0-15. Any other character asserts
// "Bad argument." and answers 100.
u32 hx_char_hex_value(char c);

// ------------------------------------------------------------ base64 (RFC 4648)

bool hx_char_is_base64_char(char c);  // A-Z, a-z, 0-9, '+', '/'

// 0-25 'A'-'Z', 26-51 'a'-'z', 52-61 '0'-'9', 62 '+', 63 '/'. A value above
// 63 asserts "Argument not in [0,63]." and answers 0.
char hx_char_base64_digit(u32 value);

// The inverse of hx_char_base64_digit. Any other character asserts
// "Argument is not a base64 digit." and answers 0.
u32 hx_char_base64_value(char c);

// ------------------------------------------------------------ byte ranges

// True when one of the first n bytes is 0.
bool hx_char_has_nul(const void* bytes, u64 n);
// True when c is one of the first n bytes.
bool hx_char_in_bytes(char c, const void* bytes, u64 n);
// True when the n bytes of a and b are equal (true for n = 0).
bool hx_char_bytes_equal(const void* a, const void* b, u64 n);

// -1, 0 or 1 by unsigned bytes; a proper prefix (and so an empty range)
// sorts first.
i32 hx_char_compare_bytes(const void* a, u64 na, const void* b, u64 nb);

// As hx_char_compare_bytes; with ignore_case the bytes are lower-cased
// (A-Z only) before they are compared.
i32 hx_char_compare_counted(hx_counted_string a, hx_counted_string b, bool ignore_case);

// Compares two unsigned big-endian numbers of na and nb bytes, the shorter
// taken as padded with leading zero bytes (so 00 01 equals 01): -1, 0 or 1.
i32 hx_char_compare_aligned(const void* a, u64 na, const void* b, u64 nb);

#endif
