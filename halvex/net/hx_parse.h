// Record parsers: the primitives of the library's hand-written
// recursive-descent readers (`pa_`) and a reader of "name value" lines
// (`parse_name_value`), both over an input stream (hx_istream.h).
//
// Every reading failure is an error stack with code ES_NO_CODE (all ones)
// and leaves the stream where the failure was found; characters already
// matched stay consumed (a stream cannot go back). Functions taking
// `no_line` end their messages with " on line %lu" (the stream's line)
// unless it is true.
//
// Input is untrusted: long digit runs, NUL bytes, bytes above 127,
// unterminated text and empty input all come back as errors.
//
// Misuse (too few or too many alternatives, a bad case argument, damaged
// objects) asserts. Thread safety: none; a reader belongs to one thread.
#ifndef HALVEX_NET_HX_PARSE_H
#define HALVEX_NET_HX_PARSE_H

#include "halvex/foundation/hx_types.h"

struct i_stream;
struct rope;
struct hash_table_t;

inline constexpr u64 PA_LINE_SUFFIX_SIZE = 32;

// Hexadecimal digit cases.
inline constexpr u32 PA_CASE_LOWER = 45;
inline constexpr u32 PA_CASE_UPPER = 23;
inline constexpr u32 PA_CASE_MIXED = 109;

// ------------------------------------------------------------ primitives

// " on line %lu" into a buffer of PA_LINE_SUFFIX_SIZE bytes.
void pa_line_suffix(i_stream* reader, char* buffer);
// Consumes the literal; on a mismatch or the end: "Expecting \"%s\" (to
// complete \"%s\")%s." with the unmatched rest and the whole literal.
u64 pa_expect_string(i_stream* reader, const char* literal, bool no_line);
// Consumes c or fails "Expecting \"%c\"%s.".
u64 pa_expect_char(i_stream* reader, char c, bool no_line);
u64 pa_expect_newline(i_stream* reader);
// Chooses among 2 to 10 alternatives: the shortest one the input completes
// first wins, ties going to the earlier; *index is its 1-based number (0 on
// failure). Failure: "Expecting one of \"a\", \"b\"%s.". n outside 2-10
// asserts "pa_alt: Too few alternatives." / "pa_alt: Too many
// alternatives.".
u64 pa_alt(i_stream* reader, u64 n, const char* const* alternatives, bool no_line, u64* index);
u64 pa_alt2(i_stream* reader, const char* a, const char* b, bool no_line, u64* index);
u64 pa_alt3(i_stream* reader, const char* a, const char* b, const char* c, bool no_line,
            u64* index);
// A decimal number below 2^32: any number of digits (digits 0) or exactly
// `digits`. "Expecting a decimal digit%s.", "Decimal number is too large
// (>=2^32)%s.", "Not enough decimal digits (expecting %lu digits)%s.".
u64 pa_decimal(i_stream* reader, u64 digits, bool no_line, u64* out);
// The same over hexadecimal digits of one case (PA_CASE_*; another value
// asserts "Bad case argument.").
u64 pa_hexadecimal(i_stream* reader, u64 digits, u32 letter_case, bool no_line, u64* out);
// Skips spaces and newlines.
void pa_skip_space(i_stream* reader);
// Consumes input up to and including the first occurrence of the literal;
// false when the input ends first. An empty literal gives true.
bool pa_skip_to(i_stream* reader, const char* literal);

// ------------------------------------------------------------ record fields
// `slot` is the caller's record field, NULL until the field appeared; on
// success it holds a new rope (the caller's to destroy) with the value.

// "Error%s, field has already appeared in this record." for a filled slot.
u64 pa_field_once(i_stream* reader, bool no_line, rope** slot, const rope* value);
// "Yes" / "No", case ignored; else "Error%s, field must have a value of
// either \"Yes\" or \"No\".".
u64 pa_field_yes_no(i_stream* reader, bool no_line, rope** slot, bool* out, const rope* value);
u64 pa_field_u32(i_stream* reader, bool no_line, rope** slot, u32* out, const rope* value);
// As pa_field_u32; "Unlimited" (case ignored) gives 0xFFFFFFFF.
u64 pa_field_u32_unlimited(i_stream* reader, bool no_line, rope** slot, u32* out,
                           const rope* value);
// "*" or characters of "0123456789abcdefABCDEF:./" only; else "Invalid IP
// address specification%s.".
u64 pa_field_ip_pattern(i_stream* reader, bool no_line, rope** slot, const rope* value);
// An address filter's syntax is checked (hx_net_addr.h): values with '.'
// against 127.0.0.1, with ':' against ::1; other values pass.
u64 pa_field_ip_address(i_stream* reader, bool no_line, rope** slot, const rope* value);

// ------------------------------------------------------------ name/value reader

inline constexpr u32 PNV_MAG1 = 0xe2c5ad1f;
inline constexpr u32 PNV_MAG2 = 0xd18b6783;
inline constexpr u32 PNV_MAG1_DESTROYED = 0x1d3a52e0;
inline constexpr u32 PNV_MAG2_DESTROYED = 0x2e74987c;

// Maps a field name to its id, or all ones for an unknown name.
typedef u64 (*parse_name_value_lookup_fn)(const char* name);

struct parse_name_value {
  u32 mag1;          // PNV_MAG1 while alive
  i_stream* reader;  // the caller's
  parse_name_value_lookup_fn lookup;
  hash_table_t* lines;  // field id -> line of its appearance
  i32 separator;        // between name and value; ' ' by default
  u32 mag2;             // PNV_MAG2 while alive
};

parse_name_value* parse_name_value_create(i_stream* reader, parse_name_value_lookup_fn lookup,
                                          u64 expected_fields);
// Asserts "NULL parse name value object.", "Parse name value object magic1
// failed.", "Parse name value object magic2 failed.".
bool parse_name_value_check(const parse_name_value* p);
void parse_name_value_destroy(parse_name_value* p);
i_stream* parse_name_value_get_reader(const parse_name_value* p);
void parse_name_value_set_separator(parse_name_value* p, char c);
// Attaches the reader to the rope's bytes (the rope must outlive it).
void parse_name_value_attach(i_stream* reader, const rope* r);
// Skips spaces, newlines and comments ('#' to the end of its line).
void parse_name_value_skip_comments(i_stream* reader);
u64 parse_name_value_expect(i_stream* reader, const char* literal, bool no_line);
u64 parse_name_value_expect_either(i_stream* reader, const char* a, const char* b, bool no_line);
// One "name value" line: the name is a word, the value the rest of the line
// without trailing blanks (the newline is left for the next skip).
// "Expecting a name and a value.", "Expecting a value after the name on this
// line."; with_line adds "Error on line %lu.".
u64 parse_name_value_read_pair(i_stream* reader, bool with_line, rope* name, rope* value);
// One field: name, separator, value; *id from the lookup (all ones for an
// unknown name, without error). Errors: "Expecting a name and a value on
// line %lu.", "Tuple separator not found on line %lu.", "Expecting a value
// after the name on line %lu.", "Field %s on line %lu has been specified
// twice.".
u64 parse_name_value_read_field(parse_name_value* p, rope* name, rope* value, u64* id);
// The line where the field appeared, 0 when it has not.
u64 parse_name_value_get_field_line(const parse_name_value* p, u64 id);

#endif
