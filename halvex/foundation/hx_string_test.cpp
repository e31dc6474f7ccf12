// Strings: number parsers (a table of inputs with their values or error
// texts), comparisons with the case argument, in-place edits and splitting.
#include "halvex/foundation/hx_string.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// ------------------------------------------------------------ unsigned parsers

enum class Parser { U16, U32, U64, Hex, NumberU64 };

// One row of the parser table. A NULL error marks a success row and value is checked; otherwise
// only the text is compared and value is ignored, which is why the failure rows simply carry 0.
struct UnsignedCase {
  Parser parser;
  const char* text;
  u64 value;          // expected when error is NULL
  const char* error;  // expected text, or NULL
};

// Calls the parser chosen by p and widens its result to u64, so that one test body serves three
// output widths. Each output is preloaded with a marker, and a failing parser must leave it there:
// the caller then finds 0xDEADBEEF in *value, while a parser that wrote something before failing
// shows up as another number.
const char* run(Parser p, const char* text, u64* value) {
  const u64 sentinel = 0xDEADBEEF;
  *value = sentinel;
  switch (p) {
    case Parser::U16: {
      // The marker does not fit in 16 bits, so its low half is used and mapped back to the full
      // marker below. That happens only when an error came back and v is untouched; a successful
      // parse of 48879 (0xBEEF) would still be returned as itself.
      u16 v = 0xBEEF;
      const char* e = hx_string_to_u16(text, &v);
      *value = (e != nullptr && v == 0xBEEF) ? sentinel : v;
      return e;
    }
    case Parser::U32: {
      // The whole marker fits in 32 bits, so widening v is enough and no mapping back is needed.
      u32 v = 0xDEADBEEF;
      const char* e = hx_string_to_u32(text, &v);
      *value = v;
      return e;
    }
    // The 64-bit parsers write straight into *value, which already holds the marker.
    case Parser::U64:
      return hx_string_to_u64(text, value);
    case Parser::Hex:
      return hx_string_hex_to_u64(text, value);
    case Parser::NumberU64:
      return hx_string_number_to_u64(text, value);
  }
  // Reached only for a value outside the enumeration. NULL reads as success here, so a new
  // enumerator needs its own case above.
  return nullptr;
}

class UnsignedParse : public ::testing::TestWithParam<UnsignedCase> {};

// Success rows check the result and the value, failure rows the text and the marker left by run().
// Streaming e in the success branch is fine because the message is built only when the check
// fails, and then e is not NULL.
TEST_P(UnsignedParse, GivesValueOrText) {
  const UnsignedCase& c = GetParam();
  u64 value = 0;
  const char* e = run(c.parser, c.text, &value);
  if (c.error == nullptr) {
    EXPECT_EQ(e, nullptr) << e;
    EXPECT_EQ(value, c.value);
  } else {
    // ASSERT rather than EXPECT: without an error text the remaining checks of the row have
    // nothing to compare, so the test ends here.
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, c.error);
    EXPECT_EQ(value, 0xDEADBEEFu) << "output written on failure";
  }
}

// Texts shared by the unsigned, span and signed tests. They are compared by content with
// EXPECT_STREQ, so they need not be the parser's own pointers.
const char* kEmptyDec = "Empty decimal constant.";
const char* kBadDec = "Bad decimal constant.";
const char* kDecLarge = "Decimal constant is too large.";

// Limits come in pairs: 4294967295 is 2^32 - 1 and passes, one more fails. The long run of nines
// exceeds 64 bits too, so a 32-bit check made on a wrapped 64-bit sum would not be enough. For
// hexadecimal, sixteen f digits fill all 64 bits and a 1 followed by sixteen zeros is 2^64, the
// first value too large. "0x1F" is bad for Hex, where x is no digit, but gives 1 * 16 + 15 = 31
// through NumberU64, which takes the prefix off first; that is also why "0x" reports an empty
// hexadecimal constant.
INSTANTIATE_TEST_SUITE_P(
    Table, UnsignedParse,
    ::testing::Values(
        UnsignedCase{Parser::U32, "4294967295", 4294967295u, nullptr},
        UnsignedCase{Parser::U32, "4294967296", 0, kDecLarge},
        UnsignedCase{Parser::U32, "99999999999999999999999", 0, kDecLarge},
        UnsignedCase{Parser::U32, "", 0, kEmptyDec}, UnsignedCase{Parser::U32, "12a", 0, kBadDec},
        UnsignedCase{Parser::U32, "-1", 0, kBadDec}, UnsignedCase{Parser::U32, " 1", 0, kBadDec},
        UnsignedCase{Parser::U32, "+1", 0, kBadDec}, UnsignedCase{Parser::U32, "007", 7, nullptr},
        UnsignedCase{Parser::U16, "65535", 65535, nullptr},
        UnsignedCase{Parser::U16, "65536", 0, kDecLarge},
        UnsignedCase{Parser::U64, "18446744073709551615", 18446744073709551615u, nullptr},
        UnsignedCase{Parser::U64, "18446744073709551616", 0, kDecLarge},
        UnsignedCase{Parser::U64, "0", 0, nullptr},
        UnsignedCase{Parser::Hex, "ffffFFFFffffFFFF", 0xFFFFFFFFFFFFFFFFu, nullptr},
        UnsignedCase{Parser::Hex, "10000000000000000", 0, "Hexadecimal constant is too large."},
        UnsignedCase{Parser::Hex, "", 0, "Empty hexadecimal constant."},
        UnsignedCase{Parser::Hex, "0x1F", 0, "Bad hexadecimal constant."},
        UnsignedCase{Parser::Hex, "1g", 0, "Bad hexadecimal constant."},
        UnsignedCase{Parser::NumberU64, "0x1F", 31, nullptr},
        UnsignedCase{Parser::NumberU64, "0X1f", 31, nullptr},
        UnsignedCase{Parser::NumberU64, "31", 31, nullptr},
        UnsignedCase{Parser::NumberU64, "0", 0, nullptr},
        UnsignedCase{Parser::NumberU64, "", 0, "Empty numeric constant."},
        UnsignedCase{Parser::NumberU64, "0x", 0, "Empty hexadecimal constant."},
        UnsignedCase{Parser::NumberU64, "0xZ", 0, "Bad hexadecimal constant."}));

TEST(StringParse, U32SpanReadsExactlyItsCharacters) {
  u32 v = 0;
  // Offset 2 and length 4 cover just "1234". The next check takes one character more, reaches the
  // c and fails.
  EXPECT_EQ(hx_string_parse_u32_span("ab1234cd", 2, 4, &v), nullptr);
  EXPECT_EQ(v, 1234u);
  EXPECT_STREQ(hx_string_parse_u32_span("ab1234cd", 2, 5, &v), kBadDec);
  // A length of 0 counts as empty even though s has a character at that offset.
  EXPECT_STREQ(hx_string_parse_u32_span("ab", 1, 0, &v), kEmptyDec);
  // A span that runs past the terminator stops at the NUL.
  EXPECT_STREQ(hx_string_parse_u32_span("12", 0, 100, &v), kBadDec);
}

// ------------------------------------------------------------ signed and float

struct SignedCase {
  bool number_form;  // hx_string_number_to_i64 instead of hx_string_to_i64
  const char* text;
  // Checked in failure rows too, unlike UnsignedCase::value: it holds what the output must contain
  // after the call, whether or not the call succeeded.
  i64 value;
  const char* error;
};

class SignedParse : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedParse, GivesValueOrText) {
  const SignedCase& c = GetParam();
  // No success row expects 77, so finding it afterwards means that the parser did not write.
  i64 v = 77;
  const char* e =
      c.number_form ? hx_string_number_to_i64(c.text, &v) : hx_string_to_i64(c.text, &v);
  if (c.error == nullptr) {
    EXPECT_EQ(e, nullptr) << e;
    EXPECT_EQ(v, c.value);
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, c.error);
    EXPECT_EQ(v, c.value);  // 77 untouched, or the 0 of the hexadecimal path
  }
}

// The rows one past INT64_MAX and one below INT64_MIN must keep 77. "  +7" passes but "4 " fails,
// because the conversion skips leading blanks and leaves the trailing one unconsumed. Sixteen F
// digits are 64 one bits, which is -1 as a signed value. Only "0xG" expects 0, since it fails
// after the prefix selected hexadecimal; the empty string fails before that and leaves 77.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedParse,
    ::testing::Values(SignedCase{false, "-42", -42, nullptr}, SignedCase{false, "  +7", 7, nullptr},
                      SignedCase{false, "9223372036854775807", INT64_MAX, nullptr},
                      SignedCase{false, "-9223372036854775808", INT64_MIN, nullptr},
                      SignedCase{false, "9223372036854775808", 77, kDecLarge},
                      SignedCase{false, "-9223372036854775809", 77, kDecLarge},
                      SignedCase{false, "", 77, kEmptyDec}, SignedCase{false, "4 ", 77, kBadDec},
                      SignedCase{false, "x", 77, kBadDec}, SignedCase{true, "0x10", 16, nullptr},
                      SignedCase{true, "0xFFFFFFFFFFFFFFFF", -1, nullptr},
                      SignedCase{true, "0xG", 0, "Bad hexadecimal constant."},
                      SignedCase{true, "-5", -5, nullptr},
                      SignedCase{true, "", 77, "Empty numeric constant."}));

struct DoubleCase {
  const char* text;
  double value;
  const char* error;
};

class DoubleParse : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleParse, GivesValueOrText) {
  const DoubleCase& c = GetParam();
  // 99.0 appears in no success row, so the exact comparison in the failure branch detects a write.
  double v = 99.0;
  const char* e = hx_string_to_double(c.text, &v);
  if (c.error == nullptr) {
    EXPECT_EQ(e, nullptr) << e;
    EXPECT_DOUBLE_EQ(v, c.value);
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, c.error);
    EXPECT_EQ(v, 99.0);
  }
}

// 2^64 - 1 needs 64 significant bits and a double has 53, so it rounds to 2^64, the same double as
// the rejected input one higher. The limit therefore has to be decided before the conversion to
// double. Digits may be absent on either side of the point (".25", "10."), and there is no
// exponent form, so the e in "1e5" is an invalid character.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleParse,
    ::testing::Values(DoubleCase{"-1.5", -1.5, nullptr}, DoubleCase{"3", 3.0, nullptr},
                      DoubleCase{".25", 0.25, nullptr}, DoubleCase{"10.", 10.0, nullptr},
                      DoubleCase{"18446744073709551615", 18446744073709551615.0, nullptr},
                      DoubleCase{"18446744073709551616", 0, "Float constant too large."},
                      DoubleCase{"1.2.3", 0, "Multiple decimals in float constant."},
                      DoubleCase{"", 0, "Empty float constant."},
                      DoubleCase{"1e5", 0, "Float constant contained invalid character."},
                      DoubleCase{"+1", 0, "Float constant contained invalid character."},
                      DoubleCase{"--1", 0, "Float constant contained invalid character."}));

TEST(StringParse, LoneMinusIsNegativeZero) {
  double v = 1.0;
  EXPECT_EQ(hx_string_to_double("-", &v), nullptr);
  // -0.0 compares equal to 0.0, so this check alone cannot see the sign; signbit below does.
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(std::signbit(v));
}

TEST(StringParse, ExtractFindsFirstRun) {
  u32 v32 = 0;
  u64 v64 = 0;
  i64 vi = 0;
  // Only the first run counts: 12 is taken and the later 3 is ignored.
  EXPECT_TRUE(hx_string_extract_u32("disk12p3", &v32));
  EXPECT_EQ(v32, 12u);
  EXPECT_FALSE(hx_string_extract_u32("none", &v32));
  // A run is found, but 99999999999 is above 4294967295. The parse error becomes false; the search
  // does not go on to another run.
  EXPECT_FALSE(hx_string_extract_u32("x99999999999", &v32));
  EXPECT_TRUE(hx_string_extract_u64("v=18446744073709551615;", &v64));
  EXPECT_EQ(v64, 18446744073709551615u);
  // The first '-' is followed by b, so it starts no number and the search continues to "-17".
  EXPECT_TRUE(hx_string_extract_i64("a-b -17x", &vi));
  EXPECT_EQ(vi, -17);
  EXPECT_TRUE(hx_string_extract_i64("t5", &vi));
  EXPECT_EQ(vi, 5);
  EXPECT_FALSE(hx_string_extract_i64("-", &vi));
}

TEST(StringFormat, NumbersToText) {
  char buf[HX_STRING_NUMBER_SIZE];
  // The longest results, this one and UINT64_MAX, take 20 characters plus the NUL, 21 of the 30
  // bytes. The buffer is reused, so each text must be checked before the next call overwrites it.
  EXPECT_STREQ(hx_string_from_i64(INT64_MIN, buf), "-9223372036854775808");
  EXPECT_STREQ(hx_string_from_u64(UINT64_MAX, buf), "18446744073709551615");
  EXPECT_STREQ(hx_string_from_uwide(0, buf), "0");
}

// ------------------------------------------------------------ comparisons

struct CompareCase {
  const char* a;
  const char* b;
  u32 case_sensitivity;
  // Result for (a, b); the swapped call must give its negative.
  i64 expected;
};

class StringCompare : public ::testing::TestWithParam<CompareCase> {};

// Each row checks three things: the order, the opposite order with the arguments swapped, and that
// hx_string_equal agrees with a result of 0.
TEST_P(StringCompare, OrdersAsExpected) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(hx_string_compare(c.a, c.b, c.case_sensitivity), c.expected);
  EXPECT_EQ(hx_string_compare(c.b, c.a, c.case_sensitivity), -c.expected);
  EXPECT_EQ(hx_string_equal(c.a, c.b, c.case_sensitivity), c.expected == 0);
}

// 'a' is 97 and 'A' is 65, hence 1 for the exact comparison. Byte 0xE9 is -23 as a signed value,
// below 97, but 233 unsigned, above the 65 of the upper-cased 'a'. The last row pins the prefix
// rule: comparing -23 with the terminating 0 would put the longer string first, yet the proper
// prefix must sort first.
INSTANTIATE_TEST_SUITE_P(Table, StringCompare,
                         ::testing::Values(CompareCase{"abc", "abc", HX_CASE_SENSITIVE, 0},
                                           CompareCase{"abc", "ABC", HX_CASE_SENSITIVE, 1},
                                           CompareCase{"abc", "ABC", HX_CASE_INSENSITIVE, 0},
                                           CompareCase{"ab", "abc", HX_CASE_SENSITIVE, -1},
                                           CompareCase{"", "a", HX_CASE_INSENSITIVE, -1},
                                           // Signed bytes: 0xE9 sorts before 'a' exactly,
                                           // after it when case is ignored.
                                           CompareCase{"\xE9", "a", HX_CASE_SENSITIVE, -1},
                                           CompareCase{"\xE9", "a", HX_CASE_INSENSITIVE, 1},
                                           CompareCase{"a\xE9", "a", HX_CASE_SENSITIVE, 1}));

TEST(StringCompare, UnknownCaseArgumentAssertsAndComparesExactly) {
  hx::ScopedAssertionHandler h(as_throwing_handler);
  EXPECT_EQ(hx::assertion_message([] { hx_string_compare("a", "A", 12345); }),
            "Invalid case sensitivity argument.");
}

TEST(StringCompare, PrefixAndSuffix) {
  EXPECT_TRUE(hx_string_is_prefix("", "abc", HX_CASE_SENSITIVE));
  EXPECT_TRUE(hx_string_is_prefix("AB", "abc", HX_CASE_INSENSITIVE));
  EXPECT_FALSE(hx_string_is_prefix("AB", "abc", HX_CASE_SENSITIVE));
  // A prefix longer than the string is no match, even though all of the string's characters agree
  // with it.
  EXPECT_FALSE(hx_string_is_prefix("abcd", "abc", HX_CASE_SENSITIVE));
  EXPECT_FALSE(hx_string_is_suffix(".dat", "x.DAT", HX_CASE_SENSITIVE));
  EXPECT_TRUE(hx_string_is_suffix(".dat", "x.DAT", HX_CASE_INSENSITIVE));
  // The suffix is longer than the string, so lining up the ends would start before the string; the
  // answer must be false.
  EXPECT_FALSE(hx_string_is_suffix("long.dat", ".dat", HX_CASE_INSENSITIVE));
}

TEST(StringCompare, InCommaList) {
  // Holds blanks around entries, an empty entry between two commas and a blank inside "B Zip2",
  // one for each rule checked below.
  rope* list = rope_create(" None , RLC,,B Zip2 ,GZip");
  EXPECT_TRUE(hx_string_in_comma_list(list, "RLC", HX_CASE_SENSITIVE));
  EXPECT_TRUE(hx_string_in_comma_list(list, "None", HX_CASE_SENSITIVE));
  EXPECT_TRUE(hx_string_in_comma_list(list, "BZip2", HX_CASE_SENSITIVE));  // inner blank removed
  EXPECT_TRUE(hx_string_in_comma_list(list, "gzip", HX_CASE_INSENSITIVE));
  EXPECT_FALSE(hx_string_in_comma_list(list, "gzip", HX_CASE_SENSITIVE));
  EXPECT_FALSE(hx_string_in_comma_list(list, " RLC", HX_CASE_SENSITIVE));  // item not trimmed
  // The list does contain an empty entry, but empty entries are skipped, so an empty item matches
  // nothing.
  EXPECT_FALSE(hx_string_in_comma_list(list, "", HX_CASE_SENSITIVE));
  rope_destroy(list);
}

// ------------------------------------------------------------ in-place edits

TEST(StringEdit, InPlaceEdits) {
  struct Case {
    const char* start;
    // A plain function pointer: the one-argument functions fit directly, and lambdas without
    // captures convert to it while fixing the extra character arguments.
    void (*edit)(char*);
    const char* expected;
  };
  // The line-break rows contain runs of two, three and one characters, and each run must shrink to
  // a single character. The two trim rows start from the same text to show that each function
  // leaves the other end alone.
  const Case cases[] = {
      {"aBc1", hx_string_to_upper, "ABC1"},
      {"AbC1", hx_string_to_lower, "abc1"},
      {"l1\r\nl2\n\n\rl3", [](char* s) { hx_string_fold_line_breaks(s, '|'); }, "l1|l2|l3"},
      {"\r\nx\r", [](char* s) { hx_string_fold_line_breaks(s, ' '); }, " x "},
      {" \t a b \t", hx_string_trim_leading, "a b \t"},
      {" \t a b \t", hx_string_trim_trailing, " \t a b"},
      {"a-b-c", [](char* s) { hx_string_remove_char(s, '-'); }, "abc"},
      {"a-b-c", [](char* s) { hx_string_replace_char(s, '-', '+'); }, "a+b+c"},
      {"a-b-c", [](char* s) { EXPECT_TRUE(hx_string_replace_first_char(s, '-', '+')); }, "a+b-c"},
      {"abc", [](char* s) { EXPECT_FALSE(hx_string_replace_first_char(s, '-', '+')); }, "abc"},
  };
  for (const Case& c : cases) {
    // The edits write in place and string literals must not be modified, so each row works on a
    // copy. The + 1 includes the NUL; the buffer has no spare room, so a row whose edit lengthens
    // the text would need a larger one.
    std::vector<char> buf(c.start, c.start + std::strlen(c.start) + 1);
    c.edit(buf.data());
    EXPECT_STREQ(buf.data(), c.expected) << "from \"" << c.start << "\"";
  }
}

TEST(StringQuery, CharactersAndClasses) {
  EXPECT_TRUE(hx_string_contains_char("abc", 'b'));
  EXPECT_FALSE(hx_string_contains_char("abc", '\0'));
  EXPECT_EQ(hx_string_count_char("a,b,,c", ','), 3u);
  EXPECT_TRUE(hx_string_consists_of("", "ab"));
  EXPECT_TRUE(hx_string_consists_of("abba", "ab"));
  EXPECT_FALSE(hx_string_consists_of("abc", "ab"));
  EXPECT_EQ(hx_string_find_char("abc", 'z'), nullptr);
  // Kept in a variable because the next check compares addresses: the match must point into this
  // very string, 6 characters in.
  const char* s = "hello world";
  EXPECT_EQ(hx_string_find(s, "world"), s + 6);
  EXPECT_TRUE(hx_string_is_printable("a b~"));
  EXPECT_FALSE(hx_string_is_printable("a\tb"));
  // All six characters of the space class are counted, then x stops the count, so the blank after
  // it is left out.
  EXPECT_EQ(hx_string_count_leading_space(" \t\n\v\f\rx "), 6u);
  // The word ends at the delimiter here and at a blank in the next check, so both give 4 although
  // the delimiter is a comma in each.
  EXPECT_EQ(hx_string_word_length("word,next", ','), 4u);
  EXPECT_EQ(hx_string_word_length("word next", ','), 4u);
  EXPECT_TRUE(hx_string_takes_an("hour"));
  EXPECT_FALSE(hx_string_takes_an("Apple"));
  EXPECT_EQ(hx_string_length("four"), 4u);
}

TEST(StringQuery, Assertions) {
  hx::ScopedAssertionHandler h(as_throwing_handler);
  EXPECT_EQ(hx::assertion_message([] { hx_string_takes_an(""); }), "String too small!");
  EXPECT_EQ(hx::assertion_message([] { hx_string_takes_an(nullptr); }), "String too small!");
  EXPECT_EQ(hx::assertion_message([] { hx_string_length(nullptr); }), "NULL string!");
}

TEST(StringFormat, AppendFormatStaysInsideTheBuffer) {
  // Eight bytes hold seven characters and the NUL. "ab123" uses five, so of "xyz" only "xy" fits
  // and the second call returns false.
  char buf[8] = "ab";
  EXPECT_TRUE(hx_string_append_format(buf, sizeof buf, "%d", 123));
  EXPECT_STREQ(buf, "ab123");
  EXPECT_FALSE(hx_string_append_format(buf, sizeof buf, "%s", "xyz"));
  EXPECT_STREQ(buf, "ab123xy");  // cut, still terminated

  hx::ScopedAssertionHandler h(as_throwing_handler);
  // All four bytes are filled and there is no NUL, so no end of the current text can be found
  // within the size.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(hx::assertion_message([&] { hx_string_append_format(full, sizeof full, "x"); }),
            "String is not correctly terminated or incorrectly sized.");
}

// ------------------------------------------------------------ splitting

std::vector<std::string> fields_of(array_t* a) {
  std::vector<std::string> out;
  for (u64 i = 0; i < array_get_length(a); i++)
    out.push_back(*static_cast<char**>(array_get_element(a, i)));
  return out;
}

TEST(StringSplit, SkipsEmptyFields) {
  // Block count before any split. Finding the same count after the loop shows that the fields and
  // arrays of every row were given back, including rows without fields.
  const u64 blocks = mb_get_block_count(nullptr);
  struct Case {
    const char* text;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"a,,b", {"a", "b"}}, {",a,", {"a"}},   {"", {}},
      {",,,", {}},          {"one", {"one"}}, {"x,yz,w", {"x", "yz", "w"}},
  };
  for (const Case& c : cases) {
    array_t* a = hx_string_split(c.text, ',');
    EXPECT_EQ(fields_of(a), c.fields) << c.text;
    hx_string_split_destroy(a);
  }
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
}

TEST(StringSplit, ParseU32List) {
  es_free(es_create(ES_NO_CODE, "warm-up"));  // the pool is created on first use
  const u64 blocks = mb_get_block_count(nullptr);
  // Start value that must never be followed: the call only writes through out, setting it to NULL
  // and then to the new array.
  array_t* a = reinterpret_cast<array_t*>(0x1);
  EXPECT_EQ(hx_string_parse_u32_list("1,,20,4294967295", ',', &a), 0u);
  ASSERT_NE(a, nullptr);
  // Four fields by commas, but the empty one between "1" and "20" is skipped rather than reported
  // as an empty constant.
  ASSERT_EQ(array_get_length(a), 3u);
  EXPECT_EQ(*static_cast<u32*>(array_get_element(a, 0)), 1u);
  EXPECT_EQ(*static_cast<u32*>(array_get_element(a, 1)), 20u);
  EXPECT_EQ(*static_cast<u32*>(array_get_element(a, 2)), 4294967295u);
  // The elements are u32 values, not pointers to separate blocks, so destroying the array is
  // enough, unlike for hx_string_split.
  array_destroy(a);

  // "1" parses, then "x2" fails and ends the work, so the too large third field is not reported.
  // Here a still holds the address of the destroyed array, and the call must replace it with NULL.
  const u64 es = hx_string_parse_u32_list("1;x2;99999999999", ';', &a);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(es_code(es), 50003u);
  ASSERT_EQ(es_count(es), 2u);
  EXPECT_STREQ(es_message(es, 0), "Bad decimal constant.");
  EXPECT_STREQ(es_message(es, 1), "Error parsing \"x2\".");
  // The error stack belongs to the caller and is freed before the count is compared. The count
  // then also covers the failing call, which must release whatever it had built by the time it
  // stopped.
  es_free(es);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);

  hx::ScopedAssertionHandler h(as_throwing_handler);
  EXPECT_EQ(hx::assertion_message([] { hx_string_parse_u32_list("1", ',', nullptr); }),
            "pp_array is NULL.");
}

}  // namespace
