// Characters: classes over all 256 byte values, hexadecimal and base64
// digits both ways, and the byte-range comparisons.
#include "halvex/foundation/hx_char.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "halvex/foundation/hx_assert.h"

namespace {

// Checks the character helpers against independent sources: the C library's classes, a spelled-out
// base64 alphabet, and tables of expected answers. The digit conversions are run in both
// directions, so an encoder and its decoder have to agree. Two tests swap the assertion handler
// for their own scope, one to compare the assertion texts and one to see what comes back when the
// handler returns. The comparison functions share one parameterised table, whose rows give a
// separate expected order for each kind of comparison.
TEST(Char, ClassesAreAsciiOnly) {
  // Compared against the C locale's classes for every byte value.
  for (int b = 0; b < 256; b++) {
    // Where char is signed, values from 128 up become negative here, so the loop also covers
    // negative arguments.
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    // The C functions answer any non-zero value for true, hence the comparison with 0. The b < 128
    // test makes the expected answer false for high bytes without asking the library.
    EXPECT_EQ(hx_char_is_digit(c), b < 128 && std::isdigit(b) != 0);
    EXPECT_EQ(hx_char_is_letter(c), b < 128 && std::isalpha(b) != 0);
    EXPECT_EQ(hx_char_is_upper(c), b < 128 && std::isupper(b) != 0);
    EXPECT_EQ(hx_char_is_lower(c), b < 128 && std::islower(b) != 0);
    EXPECT_EQ(hx_char_is_printable(c), b >= 32 && b <= 126);
    EXPECT_EQ(hx_char_is_blank(c), b == ' ' || b == '\t');
    // Without the cast to u8, a signed char holding byte 200 would compare as -56 and not equal b.
    EXPECT_EQ(static_cast<u8>(hx_char_to_upper(c)), b < 128 ? std::toupper(b) : b);
    EXPECT_EQ(static_cast<u8>(hx_char_to_lower(c)), b < 128 ? std::tolower(b) : b);
    EXPECT_EQ(hx_char_is_base64_char(c), (b < 128 && std::isalnum(b)) || b == '+' || b == '/');
  }
}

TEST(Char, HexDigitsBothWays) {
  for (u64 v = 0; v < 16; v++) {
    EXPECT_EQ(hx_char_hex_value(hx_char_hex_digit(v, false)), v);
    EXPECT_EQ(hx_char_hex_value(hx_char_hex_digit(v, true)), v);
  }
  // The round trip above accepts either letter case, so these lines pin which case the flag
  // selects.
  EXPECT_EQ(hx_char_hex_digit(10, false), 'a');
  EXPECT_EQ(hx_char_hex_digit(15, true), 'F');
  EXPECT_EQ(hx_char_from_digit(7), '7');
  EXPECT_EQ(hx_char_digit_value('7'), 7u);

  struct Case {
    char c;
    bool lower, upper, any;
  };
  // 'g' and 'G' are the first letters past the hexadecimal range, so a bound that is one too wide
  // shows up here.
  const Case cases[] = {{'0', true, true, true},
                        {'a', true, false, true},
                        {'F', false, true, true},
                        {'g', false, false, false},
                        {'G', false, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(hx_char_is_hex_digit(c.c, HX_CASE_OPTION_LOWER), c.lower) << c.c;
    EXPECT_EQ(hx_char_is_hex_digit(c.c, HX_CASE_OPTION_UPPER), c.upper) << c.c;
    EXPECT_EQ(hx_char_is_hex_digit(c.c, HX_CASE_OPTION_ANY), c.any) << c.c;
  }
}

TEST(Char, Base64AlphabetRoundTrips) {
  // The index of a character is its digit value: index 26 is 'a', 52 is '0' and 62 is '+'.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (u32 v = 0; v < 64; v++) {
    EXPECT_EQ(hx_char_base64_digit(v), alphabet[v]);
    EXPECT_EQ(hx_char_base64_value(alphabet[v]), v);
  }
}

TEST(Char, OutOfRangeArgumentsAssert) {
  hx::ScopedAssertionHandler h(as_throwing_handler);
  struct Case {
    // A lambda without captures converts to a plain function pointer, which lets the calls sit in
    // a table beside their texts.
    void (*call)();
    const char* message;
  };
  const Case cases[] = {
      {[] { hx_char_is_hex_digit('a', 0); }, "Bad case options argument."},
      {[] { hx_char_hex_value('g'); }, "Bad argument."},
      {[] { hx_char_base64_digit(64); }, "Argument not in [0,63]."},
      {[] { hx_char_base64_value('='); }, "Argument is not a base64 digit."},
  };
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message);
}

TEST(Char, AssertionFallbackResults) {
  // When a handler returns, the documented fallback values come back.
  hx::ScopedAssertionHandler h([](const char*) -> u64 {
    as_clear_recursion_flag();
    return 0;
  });
  EXPECT_FALSE(hx_char_is_hex_digit('a', 1));
  EXPECT_EQ(hx_char_hex_value('z'), 100u);
  // The expected 0 is the NUL character, not the digit '0', so it lies outside the base64
  // alphabet.
  EXPECT_EQ(hx_char_base64_digit(99), 0);
  // Here 0 is also the value of 'A', so the result alone does not tell the fallback from a valid
  // digit.
  EXPECT_EQ(hx_char_base64_value('*'), 0u);
}

TEST(Char, ByteRanges) {
  // The zero byte is at index 1: a count of 3 reaches it, while a count of 1 stops before it.
  EXPECT_TRUE(hx_char_has_nul("a\0b", 3));
  EXPECT_FALSE(hx_char_has_nul("a\0b", 1));
  EXPECT_FALSE(hx_char_has_nul(nullptr, 0));
  EXPECT_TRUE(hx_char_in_bytes('b', "abc", 3));
  EXPECT_FALSE(hx_char_in_bytes('c', "abc", 2));
  EXPECT_TRUE(hx_char_bytes_equal("abX", "abY", 2));
  EXPECT_FALSE(hx_char_bytes_equal("abX", "abY", 3));
}

struct CharCompareCase {
  std::string a, b;
  i32 bytes;    // hx_char_compare_bytes
  i32 nocase;   // hx_char_compare_counted ignoring case
  i32 aligned;  // hx_char_compare_aligned
};

class CharCompare : public ::testing::TestWithParam<CharCompareCase> {};

TEST_P(CharCompare, AllThreeOrders) {
  const CharCompareCase& c = GetParam();
  EXPECT_EQ(hx_char_compare_bytes(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.bytes);
  // Swapping the arguments must flip the sign, which also checks the opposite order without extra
  // table rows.
  EXPECT_EQ(hx_char_compare_bytes(c.b.data(), c.b.size(), c.a.data(), c.a.size()), -c.bytes);
  EXPECT_EQ(hx_char_compare_counted({c.a.data(), c.a.size()}, {c.b.data(), c.b.size()}, true),
            c.nocase);
  EXPECT_EQ(hx_char_compare_counted({c.a.data(), c.a.size()}, {c.b.data(), c.b.size()}, false),
            c.bytes);
  EXPECT_EQ(hx_char_compare_aligned(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.aligned);
  EXPECT_EQ(hx_char_compare_aligned(c.b.data(), c.b.size(), c.a.data(), c.a.size()), -c.aligned);
}

// Strings holding a zero byte are built with an explicit length, since a bare literal would end at
// the zero. In the last row 01 00 against FF gives -1 by bytes, as 01 < FF, but 1 when aligned, as
// 256 > 255.
INSTANTIATE_TEST_SUITE_P(
    Table, CharCompare,
    ::testing::Values(CharCompareCase{"abc", "abc", 0, 0, 0}, CharCompareCase{"", "a", -1, -1, -1},
                      CharCompareCase{"", "", 0, 0, 0}, CharCompareCase{"ab", "abc", -1, -1, -1},
                      CharCompareCase{"ABC", "abc", -1, 0, -1},
                      CharCompareCase{"\xFF", "a", 1, 1, 1},
                      CharCompareCase{std::string("\x00\x01", 2), "\x01", -1, -1, 0},
                      CharCompareCase{std::string("\x00\x02", 2), "\x01", -1, -1, 1},
                      CharCompareCase{std::string("\x01\x00", 2), "\xFF", -1, -1, 1}));

}  // namespace
