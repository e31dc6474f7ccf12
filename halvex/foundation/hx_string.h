// NUL-terminated strings: case conversion, comparison, prefix and suffix
// tests, trimming, searching, number parsing and formatting, splitting.
//
// ASCII only: no locale is consulted. Apart from hx_string_split and
// hx_string_parse_u32_list, nothing here allocates. No state: every function
// is safe from any thread on strings the caller does not share for writing.
//
// Number parsers never assert. They return NULL on success, with the result
// stored through the output pointer, or one of the fixed English sentences
// below, leaving the output unwritten (hx_string_number_to_i64 alone stores 0
// when its hexadecimal path fails). A caller may put the sentence into an
// error stack. The sentences are static and never freed.
//
// Programming errors (NULL where a string is required, an unknown case
// argument) are assertions (hx_assert.h).
#ifndef HALVEX_FOUNDATION_HX_STRING_H
#define HALVEX_FOUNDATION_HX_STRING_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct rope;

// Case-sensitivity argument of the comparisons. Any other value asserts
// "Invalid case sensitivity argument." and the comparison then runs
// case-sensitively.
enum : u32 {
  HX_CASE_SENSITIVE = 0x727E2EDC,
  HX_CASE_INSENSITIVE = 0x7A79488A,
};

// Buffer size of hx_string_from_i64 / hx_string_from_u64.
inline constexpr u64 HX_STRING_NUMBER_SIZE = 30;

// ------------------------------------------------------------ case, compare

// In place, a-z / A-Z only.
void hx_string_to_upper(char* s);
void hx_string_to_lower(char* s);

// Equality; case-insensitively the upper-cased bytes are compared.
bool hx_string_equal(const char* a, const char* b, u32 case_sensitivity);

// -1, 0 or 1; a proper prefix sorts first. Case-sensitively the bytes are
// compared as signed 8-bit values (so bytes 128-255 sort before 0-127);
// case-insensitively the upper-cased bytes are compared unsigned.
i64 hx_string_compare(const char* a, const char* b, u32 case_sensitivity);

// True when s begins with prefix (an empty prefix always does).
bool hx_string_is_prefix(const char* prefix, const char* s, u32 case_sensitivity);
// True when s ends with suffix.
bool hx_string_is_suffix(const char* suffix, const char* s, u32 case_sensitivity);

// True when one comma-separated entry of `list` equals item (as
// hx_string_equal) once every space of the entry is left out; empty entries
// (and entries of spaces only) are skipped, and item is not trimmed.
bool hx_string_in_comma_list(const rope* list, const char* item, u32 case_sensitivity);

// ------------------------------------------------------------ characters

bool hx_string_contains_char(const char* s, char c);  // never true for NUL
u64 hx_string_count_char(const char* s, char c);
void hx_string_replace_char(char* s, char from, char to);
// The first `from` becomes `to`; false when there is none.
bool hx_string_replace_first_char(char* s, char from, char to);
// Every maximal run of CR and LF characters becomes one c, in place.
void hx_string_fold_line_breaks(char* s, char c);
// Every character of s occurs in set (true for an empty s).
bool hx_string_consists_of(const char* s, const char* set);
char* hx_string_find_char(const char* s, char c);         // NULL when absent
char* hx_string_find(const char* s, const char* needle);  // NULL when absent
// Remove leading / trailing spaces and tabs in place.
void hx_string_trim_leading(char* s);
void hx_string_trim_trailing(char* s);
void hx_string_remove_char(char* s, char c);
// True when the word begins with a, e, i, o, u or h (lower case only). NULL
// or empty asserts "String too small!" and answers false.
bool hx_string_takes_an(const char* word);
// strlen; NULL asserts "NULL string!" and answers 0.
u64 hx_string_length(const char* s);
// Every character in 32-126 (true for an empty s).
bool hx_string_is_printable(const char* s);
// Leading characters of the space class (space, tab, LF, VT, FF, CR).
u32 hx_string_count_leading_space(const char* s);
// Leading characters that are neither of the space class nor delim.
u32 hx_string_word_length(const char* s, char delim);

// Formats after the current text of buf, within `size` bytes in all (the
// result is always NUL-terminated); true when the whole text fitted. A buf
// holding no NUL within its size asserts "String is not correctly
// terminated or incorrectly sized.".
bool hx_string_append_format(char* buf, u64 size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ------------------------------------------------------------ splitting

// Splits s at sep into a new array (element size 8) of pointers to new
// NUL-terminated fields from the library allocator; empty fields are
// skipped. The caller owns the fields and the array: free them with
// hx_string_split_destroy (or mb_free each field, then array_destroy).
array_t* hx_string_split(const char* s, char sep);
void hx_string_split_destroy(array_t* fields);

// Splits s at sep and parses every field with hx_string_to_u32 into a new
// array of u32 stored in *out; the result is an error stack (hx_error.h), 0
// on success. *out is set to NULL first and stays NULL on failure. The first
// field that fails gives code 50003 with the parser's text as first message
// and "Error parsing \"<field>\"." added. A NULL out asserts "pp_array is
// NULL.".
u64 hx_string_parse_u32_list(const char* s, char sep, array_t** out);

// ------------------------------------------------------------ numbers

// Decimal digits only (no sign, blank or prefix). Texts: "Empty decimal
// constant.", "Bad decimal constant.", "Decimal constant is too large.".
// parse_u32_span reads exactly the n characters at s + offset.
const char* hx_string_parse_u32_span(const char* s, u64 offset, u64 n, u32* out);
const char* hx_string_to_u32(const char* s, u32* out);
const char* hx_string_to_u16(const char* s, u16* out);
const char* hx_string_to_u64(const char* s, u64* out);

// The system's base-10 signed conversion, which must consume the whole
// string (so leading blanks and a sign are accepted). Out of range gives
// "Decimal constant is too large.".
const char* hx_string_to_i64(const char* s, i64* out);

// Hexadecimal digits (either case), no prefix. Texts: "Empty hexadecimal
// constant.", "Bad hexadecimal constant.", "Hexadecimal constant is too
// large.".
const char* hx_string_hex_to_u64(const char* s, u64* out);

// "0x"/"0X" followed by hexadecimal digits, else decimal as
// hx_string_to_i64 / hx_string_to_u64. An empty string gives "Empty numeric
// constant.". The signed form takes hexadecimal as a 64-bit pattern
// (0xFFFFFFFFFFFFFFFF is -1) and stores 0 when its hexadecimal path fails.
const char* hx_string_number_to_i64(const char* s, i64* out);
const char* hx_string_number_to_u64(const char* s, u64* out);

// Optional leading '-', digits with at most one '.'; magnitude at most
// 2^64 - 1. Texts: "Empty float constant.", "Multiple decimals in float
// constant.", "Float constant contained invalid character.", "Float
// constant too large.". "-" alone gives -0.0.
const char* hx_string_to_double(const char* s, double* out);

// The first run of digits anywhere in s, parsed as by hx_string_to_u32 /
// hx_string_to_u64; false when there is none or it does not parse.
bool hx_string_extract_u32(const char* s, u32* out);
bool hx_string_extract_u64(const char* s, u64* out);
// The first run that is digits, or '-' followed by digits, parsed as by
// hx_string_to_i64.
bool hx_string_extract_i64(const char* s, i64* out);

// Write "%ld" / "%lu" into buf (HX_STRING_NUMBER_SIZE bytes) and return buf.
char* hx_string_from_i64(i64 v, char* buf);
char* hx_string_from_u64(u64 v, char* buf);
char* hx_string_from_uwide(u64 v, char* buf);

#endif
