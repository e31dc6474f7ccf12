// NUL-terminated strings.
#include "halvex/foundation/hx_string.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_char.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// The number parsers return one of these texts on failure and null on success. They are static, so
// a caller may keep the pointer and must not free it.
const char kEmptyDecimal[] = "Empty decimal constant.";
const char kBadDecimal[] = "Bad decimal constant.";
const char kDecimalTooLarge[] = "Decimal constant is too large.";
const char kEmptyHex[] = "Empty hexadecimal constant.";
const char kBadHex[] = "Bad hexadecimal constant.";
const char kHexTooLarge[] = "Hexadecimal constant is too large.";
const char kEmptyNumeric[] = "Empty numeric constant.";
const char kEmptyFloat[] = "Empty float constant.";
const char kMultipleDecimals[] = "Multiple decimals in float constant.";
const char kFloatInvalid[] = "Float constant contained invalid character.";
const char kFloatTooLarge[] = "Float constant too large.";

// Reports an unknown case argument once per call and tells whether the
// comparison is to ignore case (an unknown argument compares exactly).
bool ignore_case(u32 case_sensitivity) {
  if (case_sensitivity == HX_CASE_INSENSITIVE) return true;
  if (case_sensitivity != HX_CASE_SENSITIVE) HX_FAIL("Invalid case sensitivity argument.");
  return false;
}

// NUL is not in the class, so a loop that skips while this holds stops at the end of the string.
bool is_space_class(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool chars_equal(char a, char b, bool nocase) {
  return nocase ? hx_char_to_upper(a) == hx_char_to_upper(b) : a == b;
}

// Walks decimal digits into a value no larger than max: exactly n
// characters when counted, else up to the NUL. A NUL inside a counted span
// is a non-digit, so the walk never runs past the string.
const char* parse_decimal(const char* s, u64 n, bool counted, u64 max, u64* value) {
  // On this and the other error returns *value is left untouched.
  if (counted ? n == 0 : *s == '\0') return kEmptyDecimal;
  u64 v = 0;
  for (u64 i = 0; counted ? i < n : s[i] != '\0'; i++) {
    if (!hx_char_is_digit(s[i])) return kBadDecimal;
    const u64 d = hx_char_digit_value(s[i]);
    // Tests before multiplying, so v cannot overflow even at the largest u64 limit. With max 65535
    // and v 6553, digit 5 passes because (65535 - 5) / 10 is 6553; digit 6 gives 6552 and is
    // refused.
    if (v > (max - d) / 10) return kDecimalTooLarge;
    v = v * 10 + d;
  }
  *value = v;
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------ case, compare

void hx_string_to_upper(char* s) {
  for (; *s; s++) *s = hx_char_to_upper(*s);
}

void hx_string_to_lower(char* s) {
  for (; *s; s++) *s = hx_char_to_lower(*s);
}

bool hx_string_equal(const char* a, const char* b, u32 case_sensitivity) {
  return hx_string_compare(a, b, case_sensitivity) == 0;
}

i64 hx_string_compare(const char* a, const char* b, u32 case_sensitivity) {
  const bool nocase = ignore_case(case_sensitivity);
  for (;; a++, b++) {
    if (nocase) {
      // Bytes are unsigned here, so 128-255 sort after ASCII, the opposite of the exact branch.
      // Data sorted in one mode must not be searched in the other.
      const u8 x = static_cast<u8>(hx_char_to_upper(*a));
      const u8 y = static_cast<u8>(hx_char_to_upper(*b));
      if (x != y) return x < y ? -1 : 1;
    } else {
      // Signed on purpose: stored orderings depend on bytes 128-255 sorting
      // before plain ASCII.
      const i8 x = static_cast<i8>(*a);
      // Byte 0xE9 becomes -23, below 'a' at 97 but also below the terminator's 0, which is why the
      // terminator gets its own tests.
      const i8 y = static_cast<i8>(*b);
      if (x != y) {
        // The terminator sorts before everything, so a prefix comes first.
        if (x == 0) return -1;
        if (y == 0) return 1;
        return x < y ? -1 : 1;
      }
    }
    // The two characters were just found equal, so looking at one of them is enough to see both
    // ends.
    if (*a == '\0') return 0;
  }
}

bool hx_string_is_prefix(const char* prefix, const char* s, u32 case_sensitivity) {
  const bool nocase = ignore_case(case_sensitivity);
  for (; *prefix; prefix++, s++) {
    // The end of s is tested first, so a prefix longer than s fails without reading past it. An
    // empty prefix matches every string.
    if (*s == '\0' || !chars_equal(*prefix, *s, nocase)) return false;
  }
  return true;
}

bool hx_string_is_suffix(const char* suffix, const char* s, u32 case_sensitivity) {
  const bool nocase = ignore_case(case_sensitivity);
  const u64 ns = std::strlen(suffix);
  const u64 n = std::strlen(s);
  // Has to come before n - ns, which is unsigned and would wrap. For "log" in "a.log" the tail
  // starts at 5 - 3 = 2.
  if (ns > n) return false;
  const char* tail = s + (n - ns);
  for (u64 i = 0; i < ns; i++) {
    if (!chars_equal(suffix[i], tail[i], nocase)) return false;
  }
  return true;
}

// True when the entry [p, stop), with its spaces left out, equals item. An
// entry of spaces only counts as empty and matches nothing.
static bool entry_equals(const char* p, const char* stop, const char* item, bool nocase) {
  bool any = false;
  for (; p < stop; p++) {
    // Spaces inside an entry are skipped too: "a b" equals the item "ab", while an item that
    // contains a space matches nothing.
    if (*p == ' ') continue;
    any = true;
    if (*item == '\0' || !chars_equal(*p, *item, nocase)) return false;
    item++;
  }
  return any && *item == '\0';
}

bool hx_string_in_comma_list(const rope* list, const char* item, u32 case_sensitivity) {
  const bool nocase = ignore_case(case_sensitivity);
  const char* p = rope_cstr(list);
  const char* end = p + rope_length(list);
  while (p < end) {
    // The search is bounded by the rope's length. In "foo, bar" the second entry is " bar", whose
    // space entry_equals then ignores.
    const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
    const char* stop = comma ? comma : end;
    if (entry_equals(p, stop, item, nocase)) return true;
    p = comma ? comma + 1 : end;
  }
  return false;
}

// ------------------------------------------------------------ characters

bool hx_string_contains_char(const char* s, char c) {
  // strchr would find the terminator when asked for NUL, so that case is excluded first.
  return c != '\0' && std::strchr(s, c) != nullptr;
}

u64 hx_string_count_char(const char* s, char c) {
  u64 n = 0;
  for (; *s; s++) n += (*s == c);
  return n;
}

void hx_string_replace_char(char* s, char from, char to) {
  for (; *s; s++) {
    // With NUL as the new character the walk still runs to the old end, since s steps on before
    // the next test; the buffer then holds several strings in a row.
    if (*s == from) *s = to;
  }
}

bool hx_string_replace_first_char(char* s, char from, char to) {
  for (; *s; s++) {
    if (*s == from) {
      *s = to;
      return true;
    }
  }
  return false;
}

// Each run of CR and LF, however long, becomes a single c: "a\r\n\nb" with a space gives "a b".
// The text only shrinks or keeps its length, so out never overtakes s.
void hx_string_fold_line_breaks(char* s, char c) {
  char* out = s;
  while (*s) {
    if (*s == '\r' || *s == '\n') {
      while (*s == '\r' || *s == '\n') s++;
      *out++ = c;
    } else {
      *out++ = *s++;
    }
  }
  *out = '\0';
}

// True for an empty string, since strspn then stops at once on the terminator.
bool hx_string_consists_of(const char* s, const char* set) {
  return s[std::strspn(s, set)] == '\0';
}

// Asking for NUL returns the terminator's position, unlike hx_string_contains_char. The result may
// be written through only if s itself is writable.
char* hx_string_find_char(const char* s, char c) { return const_cast<char*>(std::strchr(s, c)); }

// An empty needle is found at the start of s.
char* hx_string_find(const char* s, const char* needle) {
  return const_cast<char*>(std::strstr(s, needle));
}

void hx_string_trim_leading(char* s) {
  u64 skip = 0;
  while (hx_char_is_blank(s[skip])) skip++;
  // The ranges overlap, so memcpy would not do. The + 1 takes the terminator along: for "  ab"
  // three bytes move down by two.
  if (skip != 0) std::memmove(s, s + skip, std::strlen(s + skip) + 1);
}

// A string of blanks only becomes empty; the n > 0 test keeps the walk from passing its start.
void hx_string_trim_trailing(char* s) {
  u64 n = std::strlen(s);
  while (n > 0 && hx_char_is_blank(s[n - 1])) n--;
  s[n] = '\0';
}

// Works in place: out is never ahead of s, so no character is overwritten before it was read.
void hx_string_remove_char(char* s, char c) {
  char* out = s;
  for (; *s; s++) {
    if (*s != c) *out++ = *s;
  }
  *out = '\0';
}

bool hx_string_takes_an(const char* word) {
  // An empty word must be turned away here, because strchr below would find the set's own
  // terminator and answer true.
  if (word == nullptr || word[0] == '\0') {
    HX_FAIL("String too small!");
    return false;
  }
  // Goes by the first letter's spelling alone: h counts with the vowels, and upper-case letters do
  // not match.
  return std::strchr("aeiouh", word[0]) != nullptr;
}

u64 hx_string_length(const char* s) {
  if (s == nullptr) {
    HX_FAIL("NULL string!");
    return 0;
  }
  return std::strlen(s);
}

// An empty string counts as printable.
bool hx_string_is_printable(const char* s) {
  for (; *s; s++) {
    if (!hx_char_is_printable(*s)) return false;
  }
  return true;
}

u32 hx_string_count_leading_space(const char* s) {
  u32 n = 0;
  while (is_space_class(s[n])) n++;
  return n;
}

// Whitespace ends a word as well as delim does: "a=b c" has length 1 with '=' and 3 with ','.
u32 hx_string_word_length(const char* s, char delim) {
  u32 n = 0;
  while (s[n] != '\0' && s[n] != delim && !is_space_class(s[n])) n++;
  return n;
}

bool hx_string_append_format(char* buf, u64 size, const char* format, ...) {
  // A length equal to size would put the terminator outside the buffer, so
  // the text must end strictly inside it.
  const u64 used = strnlen(buf, size);
  if (used >= size) {
    HX_FAIL("String is not correctly terminated or incorrectly sized.");
    return false;
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf + used, size - used, format, args);
  va_end(args);
  // False also means cut off: the part that fitted stays in buf, terminated. With 5 of 8 bytes
  // used, adding "ab" succeeds, while "abc" needs 4 bytes, leaves "ab" and returns false.
  return n >= 0 && static_cast<u64>(n) < size - used;
}

// ------------------------------------------------------------ splitting

array_t* hx_string_split(const char* s, char sep) {
  array_t* fields = array_create(sizeof(char*));
  while (*s) {
    const char* stop = std::strchr(s, sep);
    // With NUL as separator, or none left, the rest of the string is one field.
    if (sep == '\0' || stop == nullptr) stop = s + std::strlen(s);
    const u64 n = static_cast<u64>(stop - s);
    if (n != 0) {
      char* field = static_cast<char*>(mb_allocate(n + 1));
      std::memcpy(field, s, n);
      field[n] = '\0';
      array_append(fields, &field);
    }
    // Steps over a separator but never over the terminator, which has to stay in place to end the
    // loop.
    s = *stop ? stop + 1 : stop;
  }
  return fields;
}

void hx_string_split_destroy(array_t* fields) {
  if (fields == nullptr) return;
  const u64 n = array_get_length(fields);
  // The array holds only pointers, so the strings are freed before it.
  for (u64 i = 0; i < n; i++) mb_free(*static_cast<char**>(array_get_element(fields, i)));
  array_destroy(fields);
}

// All or nothing: *out stays null until every field has been converted, and then the array belongs
// to the caller. The result is 0 or an error state.
u64 hx_string_parse_u32_list(const char* s, char sep, array_t** out) {
  if (out == nullptr) {
    HX_FAIL("pp_array is NULL.");
    return 0;
  }
  *out = nullptr;
  // The split drops empty fields, so "1,,2" gives two values and an empty string an empty array,
  // not an error.
  array_t* fields = hx_string_split(s, sep);
  array_t* values = array_create(sizeof(u32));
  u64 es = 0;
  const u64 n = array_get_length(fields);
  // Stops at the first bad field, so the error names that one only.
  for (u64 i = 0; i < n && es == 0; i++) {
    const char* field = *static_cast<char**>(array_get_element(fields, i));
    u32 v = 0;
    const char* e = hx_string_to_u32(field, &v);
    if (e != nullptr) {
      es = es_create(ES_INVALID_ARGUMENT, "%s", e);
      es_add(es, "Error parsing \"%s\".", field);
    } else {
      array_append(values, &v);
    }
  }
  // Not freed earlier, because the error text quotes one of the fields.
  hx_string_split_destroy(fields);
  if (es != 0) {
    array_destroy(values);
    return es;
  }
  *out = values;
  return 0;
}

// ------------------------------------------------------------ numbers

const char* hx_string_parse_u32_span(const char* s, u64 offset, u64 n, u32* out) {
  u64 v;
  const char* e = parse_decimal(s + offset, n, true, 0xFFFFFFFFu, &v);
  if (e == nullptr) *out = static_cast<u32>(v);
  return e;
}

// Digits only: a sign or a space is refused as a bad decimal, and *out is then unchanged.
const char* hx_string_to_u32(const char* s, u32* out) {
  u64 v;
  const char* e = parse_decimal(s, 0, false, 0xFFFFFFFFu, &v);
  if (e == nullptr) *out = static_cast<u32>(v);
  return e;
}

const char* hx_string_to_u16(const char* s, u16* out) {
  u64 v;
  const char* e = parse_decimal(s, 0, false, 0xFFFFu, &v);
  if (e == nullptr) *out = static_cast<u16>(v);
  return e;
}

const char* hx_string_to_u64(const char* s, u64* out) {
  return parse_decimal(s, 0, false, HX_NONE64, out);
}

const char* hx_string_to_i64(const char* s, i64* out) {
  if (*s == '\0') return kEmptyDecimal;
  char* end = nullptr;
  // strtoll sets errno on failure but does not clear it on success, so an older ERANGE would look
  // like an overflow.
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  // Unlike the unsigned parsers, strtoll takes leading whitespace and a sign. Trailing text is
  // reported ahead of the range, so a huge number followed by a letter is bad, not too large.
  if (end == s || *end != '\0') return kBadDecimal;
  if (errno == ERANGE) return kDecimalTooLarge;
  *out = static_cast<i64>(v);
  return nullptr;
}

const char* hx_string_hex_to_u64(const char* s, u64* out) {
  if (*s == '\0') return kEmptyHex;
  u64 v = 0;
  for (; *s; s++) {
    if (!hx_char_is_hex_digit(*s, HX_CASE_OPTION_ANY)) return kBadHex;
    // If any of the top four bits is in use, the next shift would push it out. Sixteen significant
    // digits fit, and leading zeros cost nothing.
    if (v >> 60 != 0) return kHexTooLarge;
    v = (v << 4) | hx_char_hex_value(*s);
  }
  *out = v;
  return nullptr;
}

// s[1] is read only after s[0] was '0', so an empty string is never read past its terminator.
static bool has_hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

const char* hx_string_number_to_i64(const char* s, i64* out) {
  if (*s == '\0') return kEmptyNumeric;
  if (has_hex_prefix(s)) {
    u64 v = 0;
    // Hex digits give the bit pattern, so sixteen F's become -1. A minus before the prefix takes
    // the decimal path and fails at the x. On failure this path stores 0, while the decimal one
    // leaves *out alone.
    const char* e = hx_string_hex_to_u64(s + 2, &v);
    *out = e == nullptr ? static_cast<i64>(v) : 0;
    return e;
  }
  return hx_string_to_i64(s, out);
}

const char* hx_string_number_to_u64(const char* s, u64* out) {
  if (*s == '\0') return kEmptyNumeric;
  if (has_hex_prefix(s)) return hx_string_hex_to_u64(s + 2, out);
  return hx_string_to_u64(s, out);
}

const char* hx_string_to_double(const char* s, double* out) {
  if (*s == '\0') return kEmptyFloat;
  const bool negative = *s == '-';
  if (negative) s++;
  // Extended precision keeps integral parts up to 2^64 - 1 exact.
  constexpr long double kLimit = 18446744073709551615.0L;
  long double magnitude = 0;
  long double scale = 1;
  bool after_point = false;
  for (; *s; s++) {
    if (*s == '.') {
      if (after_point) return kMultipleDecimals;
      after_point = true;
      continue;
    }
    // Neither an exponent nor a leading plus is accepted.
    if (!hx_char_is_digit(*s)) return kFloatInvalid;
    const long double d = hx_char_digit_value(*s);
    long double next;
    if (after_point) {
      // Each digit after the point weighs a tenth of the one before: "2.25" goes from 2 to 2.2 to
      // 2.25.
      scale /= 10;
      next = magnitude + d * scale;
    } else {
      next = magnitude * 10 + d;
    }
    // Checked at every digit, so a very long number ends here before the magnitude can grow to
    // infinity.
    if (next > kLimit) return kFloatTooLarge;
    magnitude = next;
  }
  *out = static_cast<double>(negative ? -magnitude : magnitude);
  return nullptr;
}

// Finds the first run of digits (or, with allow_minus, '-' and digits) in
// s: its start and length; false when there is none.
static bool first_number_run(const char* s, bool allow_minus, const char** start, u64* n) {
  const char* p = s;
  for (; *p; p++) {
    if (hx_char_is_digit(*p)) break;
    // A minus counts only with a digit right behind it: "a--5" gives "-5". Reading p[1] is fine
    // because p[0] is not the terminator.
    if (allow_minus && p[0] == '-' && hx_char_is_digit(p[1])) break;
  }
  if (*p == '\0') return false;
  u64 len = (*p == '-') ? 1 : 0;
  while (hx_char_is_digit(p[len])) len++;
  *start = p;
  *n = len;
  return true;
}

bool hx_string_extract_u32(const char* s, u32* out) {
  const char* p;
  u64 n, v;
  // Only the first run is tried: "v42b7" gives 42, and a first run too large for the type gives
  // false even if a smaller one follows.
  if (!first_number_run(s, false, &p, &n) ||
      parse_decimal(p, n, true, 0xFFFFFFFFu, &v) != nullptr) {
    return false;
  }
  *out = static_cast<u32>(v);
  return true;
}

bool hx_string_extract_u64(const char* s, u64* out) {
  const char* p;
  u64 n;
  // parse_decimal writes out only on success, so a false result leaves it unchanged.
  return first_number_run(s, false, &p, &n) && parse_decimal(p, n, true, HX_NONE64, out) == nullptr;
}

bool hx_string_extract_i64(const char* s, i64* out) {
  const char* p;
  u64 n;
  // Whichever comes first wins: "x-5" gives -5, but "3-5" gives 3.
  if (!first_number_run(s, true, &p, &n)) return false;
  // The run ends at a non-digit, so the conversion stops exactly there.
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  if (errno == ERANGE || end != p + n) return false;
  *out = static_cast<i64>(v);
  return true;
}

// buf must hold at least HX_STRING_NUMBER_SIZE bytes. It is returned so the call can stand
// directly as an argument.
char* hx_string_from_i64(i64 v, char* buf) {
  std::snprintf(buf, HX_STRING_NUMBER_SIZE, "%ld", static_cast<long>(v));
  return buf;
}

char* hx_string_from_u64(u64 v, char* buf) {
  std::snprintf(buf, HX_STRING_NUMBER_SIZE, "%lu", static_cast<unsigned long>(v));
  return buf;
}

char* hx_string_from_uwide(u64 v, char* buf) { return hx_string_from_u64(v, buf); }
