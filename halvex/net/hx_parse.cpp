/*
 * Parses text from an input stream in layers: primitives take literals and numbers, field checks
 * store a record's value once and validate it, and a name/value reader splits lines into names and
 * values. The layers share the stream's position, from which error messages take their line. The
 * expecting primitives peek before they advance, so the offending character stays unread while
 * whatever matched before it is gone. Errors come back as stacks the caller frees, with 0 for
 * success. A caller of parse_name_value_read_field skips comments and line ends before each call,
 * because that function stops in front of the newline.
 */
#include "halvex/net/hx_parse.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_net_addr.h"

namespace {

// One above the largest byte value, so the end of input cannot be confused with data, not even
// with NUL or 0xFF.
constexpr i32 kEnd = 256;

// The suffix, or "" when the caller asked for none.
void suffix(i_stream* reader, bool no_line, char* buffer) {
  if (no_line)
    buffer[0] = 0;
  else
    pa_line_suffix(reader, buffer);
}

// The comparison ignores case and stops at a NUL, so without the first test "Yes" followed by NUL
// and other bytes would count as "Yes".
bool rope_is_word(const rope* r, const char* word) {
  return !rope_has_nul(r) && strcasecmp(rope_cstr(r), word) == 0;
}

// The two PA_CASE tests each shut out the opposite case, so mixed case passes both. The result is
// 0 to 15, or -1 for anything else, the end of input included.
i32 hex_value(i32 c, u32 letter_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (letter_case != PA_CASE_UPPER && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letter_case != PA_CASE_LOWER && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The shared scheme of pa_decimal and pa_hexadecimal: digits accumulate
// while they come, the value never passing 0xFFFFFFFF.
template <class Digit>
int read_number(i_stream* reader, u64 digits, u64 base, Digit digit, u64* out) {
  *out = 0;
  // 64 bits leave room for one more step beyond the 32-bit limit, so the check after the
  // multiplication is exact. For 4294967296 the first nine digits give 429496729; times 10 plus 6
  // is one more than 0xFFFFFFFF, and the 6 stays unread.
  u64 value = 0, count = 0;
  if (digit(is_peek_or_end(reader)) < 0) return 1;  // no digit at all
  while (digits == 0 || count < digits) {
    i32 d = digit(is_peek_or_end(reader));
    if (d < 0) break;
    value = value * base + static_cast<u64>(d);
    if (value > 0xFFFFFFFFu) return 2;
    is_advance(reader);
    count++;
  }
  // Results 1, 2 and 3 mean no digit, too large and too few digits; in these cases *out stays 0.
  if (digits != 0 && count < digits) return 3;
  *out = value;
  return 0;
}

}  // namespace

// ------------------------------------------------------------ primitives

void pa_line_suffix(i_stream* reader, char* buffer) {
  // The leading space belongs to the suffix, so a message without a line number has no gap before
  // its full stop.
  std::snprintf(buffer, PA_LINE_SUFFIX_SIZE, " on line %lu",
                static_cast<unsigned long>(is_line_number(reader)));
}

// On failure the message quotes the part still missing. With the literal "true" and the input
// "trap", "tr" is consumed and the text reads: Expecting "ue" (to complete "true"). An empty
// literal succeeds without reading.
u64 pa_expect_string(i_stream* reader, const char* literal, bool no_line) {
  for (const char* p = literal; *p; p++) {
    // The cast matters for bytes above 127, which a signed char would turn negative while the
    // stream delivers 0 to 255.
    if (is_peek_or_end(reader) != static_cast<u8>(*p)) {
      char sfx[PA_LINE_SUFFIX_SIZE];
      suffix(reader, no_line, sfx);
      return es_create(ES_NO_CODE, "Expecting \"%s\" (to complete \"%s\")%s.", p, literal, sfx);
    }
    is_advance(reader);
  }
  return 0;
}

u64 pa_expect_char(i_stream* reader, char c, bool no_line) {
  if (is_peek_or_end(reader) != static_cast<u8>(c)) {
    char sfx[PA_LINE_SUFFIX_SIZE];
    suffix(reader, no_line, sfx);
    return es_create(ES_NO_CODE, "Expecting \"%c\"%s.", c, sfx);
  }
  is_advance(reader);
  return 0;
}

u64 pa_expect_newline(i_stream* reader) { return pa_expect_char(reader, '\n', true); }

// Follows the alternatives in parallel, one character at a time, and so needs no backing up. The
// first to end wins: given "a" and "ab", the second can never be chosen. The index counts from 1
// and is 0 on failure.
u64 pa_alt(i_stream* reader, u64 n, const char* const* alternatives, bool no_line, u64* index) {
  *index = 0;
  if (n < 2) {
    HX_FAIL("pa_alt: Too few alternatives.");
    return es_create(ES_NO_CODE, "pa_alt: Too few alternatives.");
  }
  // Ten is the size of the array below, so this must be checked before it is filled.
  if (n > 10) {
    HX_FAIL("pa_alt: Too many alternatives.");
    return es_create(ES_NO_CODE, "pa_alt: Too many alternatives.");
  }
  // Marks the alternatives that agree with everything consumed so far.
  bool live[10];
  for (u64 i = 0; i < n; i++) live[i] = true;
  for (u64 k = 0;; k++) {
    // Looking for a finished alternative before peeking lets a match succeed at the very end of
    // the input. Testing live first also keeps k from running past the terminator of an
    // alternative that has dropped out.
    for (u64 i = 0; i < n; i++) {
      if (live[i] && alternatives[i][k] == 0) {
        *index = i + 1;
        return 0;
      }
    }
    i32 c = is_peek_or_end(reader);
    // Stays false at the end of input, which leads to the error below.
    bool any = false;
    if (c != kEnd) {
      for (u64 i = 0; i < n; i++) {
        if (live[i] && static_cast<u8>(alternatives[i][k]) != c) live[i] = false;
        any = any || live[i];
      }
    }
    if (!any) break;
    is_advance(reader);
  }
  std::string text = "Expecting one of ";
  for (u64 i = 0; i < n; i++) {
    if (i) text += ", ";
    text += '"';
    text += alternatives[i];
    text += '"';
  }
  char sfx[PA_LINE_SUFFIX_SIZE];
  suffix(reader, no_line, sfx);
  return es_create(ES_NO_CODE, "%s%s.", text.c_str(), sfx);
}

u64 pa_alt2(i_stream* reader, const char* a, const char* b, bool no_line, u64* index) {
  const char* alts[] = {a, b};
  return pa_alt(reader, 2, alts, no_line, index);
}

u64 pa_alt3(i_stream* reader, const char* a, const char* b, const char* c, bool no_line,
            u64* index) {
  const char* alts[] = {a, b, c};
  return pa_alt(reader, 3, alts, no_line, index);
}

// A nonzero digits asks for exactly that many, and further digits stay unread: 2 digits from "123"
// give 12 and leave the 3. With 0 the number runs to the first character that is not a digit.
u64 pa_decimal(i_stream* reader, u64 digits, bool no_line, u64* out) {
  int r = read_number(
      reader, digits, 10, [](i32 c) { return c >= '0' && c <= '9' ? c - '0' : -1; }, out);
  if (r == 0) return 0;
  char sfx[PA_LINE_SUFFIX_SIZE];
  suffix(reader, no_line, sfx);
  if (r == 1) return es_create(ES_NO_CODE, "Expecting a decimal digit%s.", sfx);
  if (r == 2) return es_create(ES_NO_CODE, "Decimal number is too large (>=2^32)%s.", sfx);
  return es_create(ES_NO_CODE, "Not enough decimal digits (expecting %lu digits)%s.",
                   static_cast<unsigned long>(digits), sfx);
}

u64 pa_hexadecimal(i_stream* reader, u64 digits, u32 letter_case, bool no_line, u64* out) {
  const char *article, *bracket;
  // The wording is chosen before anything is read, so a bad case argument consumes no input.
  switch (letter_case) {
    case PA_CASE_LOWER:
      article = "a lower case";
      bracket = "(lower case)";
      break;
    case PA_CASE_UPPER:
      article = "an upper case";
      bracket = "(upper case)";
      break;
    case PA_CASE_MIXED:
      article = "a mixed case";
      bracket = "(mixed case)";
      break;
    default:
      HX_FAIL("Bad case argument.");
      *out = 0;
      return es_create(ES_NO_CODE, "Bad case argument.");
  }
  int r = read_number(
      reader, digits, 16, [letter_case](i32 c) { return hex_value(c, letter_case); }, out);
  if (r == 0) return 0;
  char sfx[PA_LINE_SUFFIX_SIZE];
  suffix(reader, no_line, sfx);
  if (r == 1) return es_create(ES_NO_CODE, "Expecting %s hexadecimal digit%s.", article, sfx);
  if (r == 2) return es_create(ES_NO_CODE, "Hexadecimal number is too large (>=2^32)%s.", sfx);
  return es_create(ES_NO_CODE, "Too few hexadecimal digits. Expecting %s hexadecimal digits)%s.",
                   bracket, sfx);
}

// Crosses line ends, unlike skip_blanks, which stays on the line so that a missing value can be
// noticed.
void pa_skip_space(i_stream* reader) {
  while (is_at_blank_or_newline(reader)) is_advance(reader);
}

// A streaming search that never looks back at consumed input (Knuth-Morris-
// Pratt): after a partial match fails, the longest prefix of the literal
// that is also a suffix of what matched carries on, so "aab" is found in
// "aaab".
bool pa_skip_to(i_stream* reader, const char* literal) {
  u64 m = std::strlen(literal);
  // An empty literal counts as found at once, and the code below may rely on at least one
  // character.
  if (m == 0) return true;
  // fail[i] is the length of the longest proper prefix that also ends at position i. For "aab" the
  // table is 0, 1, 0.
  std::vector<u64> fail(m, 0);
  for (u64 i = 1, k = 0; i < m; i++) {
    while (k > 0 && literal[i] != literal[k]) k = fail[k - 1];
    if (literal[i] == literal[k]) k++;
    fail[i] = k;
  }
  u64 matched = 0;
  while (true) {
    i32 c = is_peek_or_end(reader);
    if (c == kEnd) return false;
    // Consumed before it is compared, so success leaves the stream just behind the literal and
    // failure leaves it at the end. In "aaab" the third a does not fit b, matched drops from 2 to
    // fail[1] = 1, the same a brings it back to 2, and b completes it.
    is_advance(reader);
    while (matched > 0 && static_cast<u8>(literal[matched]) != c) matched = fail[matched - 1];
    if (static_cast<u8>(literal[matched]) == c) matched++;
    if (matched == m) return true;
  }
}

// ------------------------------------------------------------ record fields

u64 pa_field_once(i_stream* reader, bool no_line, rope** slot, const rope* value) {
  // A filled slot is the record of having seen the field. The slot gets its own copy, which the
  // caller must free, also when a check built on this function rejects the value afterwards.
  if (*slot) {
    char sfx[PA_LINE_SUFFIX_SIZE];
    suffix(reader, no_line, sfx);
    return es_create(ES_NO_CODE, "Error%s, field has already appeared in this record.", sfx);
  }
  *slot = rope_duplicate(value);
  return 0;
}

// *out is written only for the two accepted words, in either case of letters. On an error it keeps
// its earlier value.
u64 pa_field_yes_no(i_stream* reader, bool no_line, rope** slot, bool* out, const rope* value) {
  u64 es = pa_field_once(reader, no_line, slot, value);
  if (es) return es;
  if (rope_is_word(value, "Yes")) {
    *out = true;
  } else if (rope_is_word(value, "No")) {
    *out = false;
  } else {
    char sfx[PA_LINE_SUFFIX_SIZE];
    suffix(reader, no_line, sfx);
    return es_create(ES_NO_CODE, "Error%s, field must have a value of either \"Yes\" or \"No\".",
                     sfx);
  }
  return 0;
}

namespace {

// "Unlimited" is stored as the largest u32 and is accepted only when the caller allows it;
// otherwise the word goes to the number conversion like other text.
u64 field_u32(i_stream* reader, bool no_line, rope** slot, u32* out, const rope* value,
              bool unlimited) {
  u64 es = pa_field_once(reader, no_line, slot, value);
  if (es) return es;
  if (unlimited && rope_is_word(value, "Unlimited")) {
    *out = 0xFFFFFFFFu;
    return 0;
  }
  // A NUL inside the value would hide the rest of it from the conversion.
  const char* why =
      rope_has_nul(value) ? "Bad decimal constant." : hx_string_to_u32(rope_cstr(value), out);
  // The conversion reports success as NULL and a failure as its reason.
  if (!why) return 0;
  es = es_create(ES_NO_CODE, "%s", why);
  if (no_line)
    es_add(es, "Parsing error on line %lu.", static_cast<unsigned long>(is_line_number(reader)));
  return es;
}

}  // namespace

u64 pa_field_u32(i_stream* reader, bool no_line, rope** slot, u32* out, const rope* value) {
  return field_u32(reader, no_line, slot, out, value, false);
}

u64 pa_field_u32_unlimited(i_stream* reader, bool no_line, rope** slot, u32* out,
                           const rope* value) {
  return field_u32(reader, no_line, slot, out, value, true);
}

// Checks characters, not the shape of the address. The star is accepted only as the entire value,
// so "10.*.*.*" is refused here.
u64 pa_field_ip_pattern(i_stream* reader, bool no_line, rope** slot, const rope* value) {
  u64 es = pa_field_once(reader, no_line, slot, value);
  if (es) return es;
  if (rope_equal_cstr(value, "*")) return 0;
  static const char allowed[] = "0123456789abcdefABCDEF:./";
  for (u64 i = 0; i < rope_length(value); i++) {
    char c = static_cast<char>(rope_char_at(value, i));
    // NUL is tested separately because strchr would find it as the terminator of the allowed set.
    if (c == 0 || !std::strchr(allowed, c)) {
      char sfx[PA_LINE_SUFFIX_SIZE];
      suffix(reader, no_line, sfx);
      return es_create(ES_NO_CODE, "Invalid IP address specification%s.", sfx);
    }
  }
  return 0;
}

u64 pa_field_ip_address(i_stream* reader, bool no_line, rope** slot, const rope* value) {
  u64 es = pa_field_once(reader, no_line, slot, value);
  if (es) return es;
  const char* probe = nullptr;
  // The dot is tested first, so a value holding both characters is tried against the IPv4 probe.
  if (rope_contains(value, "."))
    probe = "127.0.0.1";
  else if (rope_contains(value, ":"))
    probe = "::1";
  else
    return 0;
  hx_net_addr_t* addr = nullptr;
  es = hx_net_addr_resolve(probe, 0, false, &addr);
  if (es) return es;
  bool matched = false;
  // Passing the length lets the matcher see bytes behind a NUL.
  es = hx_net_addr_match_filter_bytes(addr, rope_data(value), rope_length(value), &matched);
  // Freed before the result is examined, so both outcomes release it.
  hx_net_addr_destroy(addr);
  if (es && no_line)
    es_add(es, "Parsing error on line %lu.", static_cast<unsigned long>(is_line_number(reader)));
  return es;
}

// ------------------------------------------------------------ name/value reader

parse_name_value* parse_name_value_create(i_stream* reader, parse_name_value_lookup_fn lookup,
                                          u64 expected_fields) {
  parse_name_value* p = static_cast<parse_name_value*>(mb_allocate(sizeof(parse_name_value)));
  hx_guard_set(p, PNV_MAG1, PNV_MAG2);
  // The stream is borrowed: destroying this object leaves it open, and it must outlive the object.
  p->reader = reader;
  p->lookup = lookup;
  // Maps a field id to the line it was read on, which serves both the duplicate check and
  // parse_name_value_get_field_line.
  p->lines = hash_table_create(HASH_TABLE_LINEAR, expected_fields, sizeof(u64), sizeof(u64));
  p->separator = ' ';
  return p;
}

bool parse_name_value_check(const parse_name_value* p) {
  return HX_GUARD_CHECK(p, PNV_MAG1, PNV_MAG2, "NULL parse name value object.",
                        "Parse name value object magic1 failed.",
                        "Parse name value object magic2 failed.");
}

void parse_name_value_destroy(parse_name_value* p) {
  parse_name_value_check(p);
  hash_table_destroy(p->lines);
  // The changed guards give parse_name_value_check a chance to catch a stale pointer.
  p->mag1 = PNV_MAG1_DESTROYED;
  p->mag2 = PNV_MAG2_DESTROYED;
  mb_free(p);
}

i_stream* parse_name_value_get_reader(const parse_name_value* p) {
  parse_name_value_check(p);
  return p->reader;
}

void parse_name_value_set_separator(parse_name_value* p, char c) {
  parse_name_value_check(p);
  p->separator = static_cast<u8>(c);
}

void parse_name_value_attach(i_stream* reader, const rope* r) { is_attach_rope(reader, r); }

// A # starts a comment only where this function is called; inside a value it is ordinary text. The
// inner loop stops at the newline, which the next round consumes.
void parse_name_value_skip_comments(i_stream* reader) {
  while (true) {
    i32 c = is_peek_or_end(reader);
    if (c == ' ' || c == '\n') {
      is_advance(reader);
    } else if (c == '#') {
      while (c != '\n' && c != kEnd) c = is_advance_peek_or_end(reader);
    } else {
      return;
    }
  }
}

u64 parse_name_value_expect(i_stream* reader, const char* literal, bool no_line) {
  parse_name_value_skip_comments(reader);
  return pa_expect_string(reader, literal, no_line);
}

u64 parse_name_value_expect_either(i_stream* reader, const char* a, const char* b, bool no_line) {
  parse_name_value_skip_comments(reader);
  // Required by pa_alt2 but dropped, so the caller learns only that one of the two was there.
  u64 index = 0;
  return pa_alt2(reader, a, b, no_line, &index);
}

namespace {

void skip_blanks(i_stream* reader) {
  while (is_peek_or_end(reader) == ' ') is_advance(reader);
}

// The rest of the line, trailing spaces and tabs removed; the newline stays.
void read_value(i_stream* reader, rope* value) {
  // Appends to the rope, so callers clear it first.
  for (i32 c = is_peek_or_end(reader); c != '\n' && c != kEnd; c = is_advance_peek_or_end(reader))
    rope_append_char(value, static_cast<char>(c));
  while (rope_length(value) > 0) {
    char last = static_cast<char>(rope_char_at(value, rope_length(value) - 1));
    if (last != ' ' && last != '\t') break;
    rope_set_length(value, rope_length(value) - 1);
  }
}

// The end of input counts as a line end, so the last line needs no newline.
bool at_line_end(i_stream* reader) {
  i32 c = is_peek_or_end(reader);
  return c == '\n' || c == kEnd;
}

}  // namespace

// Works on a bare stream with blanks between name and value, and keeps no record of repeated
// names. It skips comments itself, unlike parse_name_value_read_field.
u64 parse_name_value_read_pair(i_stream* reader, bool with_line, rope* name, rope* value) {
  parse_name_value_skip_comments(reader);
  rope_clear(name);
  rope_clear(value);
  pa_skip_space(reader);
  u64 es = 0;
  if (is_at_end(reader)) {
    es = es_create(ES_NO_CODE, "Expecting a name and a value.");
  } else {
    while (!is_at_separator(reader)) rope_append_char(name, static_cast<char>(is_read(reader)));
    skip_blanks(reader);
    // Blanks were skipped but not the newline, so a name alone on its line is an error instead of
    // taking the next line as its value.
    if (at_line_end(reader))
      es = es_create(ES_NO_CODE, "Expecting a value after the name on this line.");
    else
      read_value(reader, value);
  }
  if (es && with_line)
    es_add(es, "Error on line %lu.", static_cast<unsigned long>(is_line_number(reader)));
  return es;
}

// A name the lookup does not know is no error: the result is 0 with *id at HX_NONE64, and the
// caller decides by the name. After an error, name and value may hold what was read so far.
u64 parse_name_value_read_field(parse_name_value* p, rope* name, rope* value, u64* id) {
  parse_name_value_check(p);
  i_stream* reader = p->reader;
  *id = HX_NONE64;
  rope_clear(name);
  rope_clear(value);
  auto line = [reader] { return static_cast<unsigned long>(is_line_number(reader)); };
  if (is_at_separator(reader))
    return es_create(ES_NO_CODE, "Expecting a name and a value on line %lu.", line());
  // Both stops are needed. With '=' as separator, "size=10" ends the name at the sign, while "size
  // = 10" ends it at the blank, and skip_blanks then leads to the sign.
  while (!is_at_separator(reader) && is_peek_or_end(reader) != p->separator)
    rope_append_char(name, static_cast<char>(is_read(reader)));
  skip_blanks(reader);
  // A space separator has already been consumed by skip_blanks.
  if (p->separator != ' ') {
    if (is_peek_or_end(reader) != p->separator)
      return es_create(ES_NO_CODE, "Tuple separator not found on line %lu.", line());
    is_advance(reader);
    skip_blanks(reader);
  }
  if (at_line_end(reader))
    return es_create(ES_NO_CODE, "Expecting a value after the name on line %lu.", line());
  read_value(reader, value);
  u64 field = p->lookup(rope_cstr(name));
  // Unknown names are not recorded, so repeating one raises no duplicate error.
  if (field != HX_NONE64) {
    // The newline is still unread here, so this is the field's own line.
    u64 where = is_line_number(reader);
    // Adding fails when the id is already present, which is how a repeated field is found.
    if (!hash_table_add(p->lines, &field, &where))
      return es_create(ES_NO_CODE, "Field %s on line %lu has been specified twice.",
                       rope_cstr(name), line());
  }
  *id = field;
  return 0;
}

// Gives 0 for a field that has not been read.
u64 parse_name_value_get_field_line(const parse_name_value* p, u64 id) {
  parse_name_value_check(p);
  const u64* where = static_cast<const u64*>(hash_table_lookup(p->lines, &id));
  return where ? *where : 0;
}
