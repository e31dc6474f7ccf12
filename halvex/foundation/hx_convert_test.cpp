// Numeric and text conversions: size and duration texts both ways (tables
// of texts with their values or error texts), rounding, primes, hexadecimal
// and the leak report.
#include "halvex/foundation/hx_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

// Each unit is 1024 times the one before it, up to P = 2^50. The operands are u64, so even 16383 *
// P, which is 2^64 - 2^50, is formed without wrapping.
constexpr u64 K = 1024, M = K * K, G = M * K, T = G * K, P = T * K;

// ------------------------------------------------------------ text to number

struct ParseUnsignedCase {
  enum { Size, Time } kind;
  const char* text;
  u64 default_multiplier;  // sizes only
  u64 value;
  const char* error;
};

class ParseUnsigned : public ::testing::TestWithParam<ParseUnsignedCase> {};

TEST_P(ParseUnsigned, ValueOrText) {
  const ParseUnsignedCase& c = GetParam();
  // Starts at a number that no row expects, so the last check can tell a stored 0 from an output
  // the parser left untouched.
  u64 out = 12345;
  const char* e = c.kind == ParseUnsignedCase::Size
                      ? misc_parse_size_with_default(c.text, c.default_multiplier, &out)
                      : misc_parse_utime(c.text, &out);
  if (c.error == nullptr) {
    EXPECT_EQ(e, nullptr) << e;
  } else {
    // Stops the row here when an error was due but none came, before the text comparison and the
    // check of `out`.
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, c.error);
  }
  // A failed parse has to store 0, not a partly computed number.
  EXPECT_EQ(out, c.error ? 0 : c.value);
}

// These two texts are shared by the unsigned and the signed table.
const char* kSizeLarge = "Size is too large after applying suffix.";
const char* kTimeLarge = "Time is too large after applying suffix.";

// The large rows sit on the edge of 64 bits: 16383P still fits, while 16384P = 2^14 * 2^50 is
// exactly 2^64. The default multiplier counts only when there is no suffix, so with 1024 "5" gives
// 5120 but "7B" gives 7. "KB" loses its suffix and leaves no digits, hence the text for an empty
// constant. 18446744073709551616 fails on its digits alone, before a multiplier is applied.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseUnsigned,
    ::testing::Values(
        ParseUnsignedCase{ParseUnsignedCase::Size, "64K", 1, 65536, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Size, "10mb", 1, 10485760, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Size, "5", 1024, 5120, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Size, "7B", 1024, 7, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Size, "3g", 1, 3 * G, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Size, "2TB", 1, 2 * T, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Size, "15p", 1, 15 * P, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Size, "K", 1, 0,
                          "Bad decimal constant."},  // one character: no suffix test
        ParseUnsignedCase{ParseUnsignedCase::Size, "1X", 1, 0, "Bad decimal constant."},
        ParseUnsignedCase{ParseUnsignedCase::Size, "KB", 1, 0, "Empty decimal constant."},
        ParseUnsignedCase{ParseUnsignedCase::Size, "", 1, 0, "Empty decimal constant."},
        ParseUnsignedCase{ParseUnsignedCase::Size, "-1K", 1, 0, "Bad decimal constant."},
        ParseUnsignedCase{ParseUnsignedCase::Size, "16383P", 1, 16383 * P, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Size, "16384P", 1, 0, kSizeLarge},
        ParseUnsignedCase{ParseUnsignedCase::Size, "18446744073709551615", 2, 0, kSizeLarge},
        ParseUnsignedCase{ParseUnsignedCase::Size, "18446744073709551616", 1, 0,
                          "Decimal constant is too large."},
        ParseUnsignedCase{ParseUnsignedCase::Time, "30m", 0, 1800, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Time, "30MIN", 0, 1800, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Time, "2day", 0, 172800, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Time, "3d", 0, 259200, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Time, "5hr", 0, 18000, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Time, "10sec", 0, 10, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Time, "45", 0, 45, nullptr},
        ParseUnsignedCase{ParseUnsignedCase::Time, "5mins", 0, 0, "Bad decimal constant."},
        ParseUnsignedCase{ParseUnsignedCase::Time, "18446744073709551615m", 0, 0, kTimeLarge}));

// The signed counterpart of the row above, with no default multiplier because the signed size
// parser takes none.
struct ParseSignedCase {
  enum { Size, Time } kind;
  const char* text;
  i64 value;
  const char* error;
};

class ParseSigned : public ::testing::TestWithParam<ParseSignedCase> {};

// Same contract as the unsigned test: null and the value on success, or the error text and a
// stored 0.
TEST_P(ParseSigned, ValueOrText) {
  const ParseSignedCase& c = GetParam();
  i64 out = 12345;
  const char* e = c.kind == ParseSignedCase::Size ? misc_parse_size(c.text, &out)
                                                  : misc_parse_time(c.text, &out);
  if (c.error == nullptr) {
    EXPECT_EQ(e, nullptr) << e;
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, c.error);
  }
  EXPECT_EQ(out, c.error ? 0 : c.value);
}

// The signed limits are not symmetric. -8192P is exactly -2^63 and is accepted, -8193P is below
// it, and 9000P is above 2^63 - 1 because 8192P would already be 2^63. In the two rows with
// 9223372036854775807 the digits fit in an i64, and it is the factor of 86400 for "d" that
// overflows, with the sign choosing between the two texts.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSigned,
    ::testing::Values(
        ParseSignedCase{ParseSignedCase::Size, "-2G", -2147483648LL, nullptr},
        ParseSignedCase{ParseSignedCase::Size, "9P", static_cast<i64>(9 * P), nullptr},
        ParseSignedCase{ParseSignedCase::Size, "9000P", 0, kSizeLarge},
        ParseSignedCase{ParseSignedCase::Size, "-8192P", INT64_MIN, nullptr},
        ParseSignedCase{ParseSignedCase::Size, "-8193P", 0,
                        "Size is too small after applying suffix."},
        ParseSignedCase{ParseSignedCase::Size, "7", 7, nullptr},
        ParseSignedCase{ParseSignedCase::Size, "-", 0, "Bad decimal constant."},
        ParseSignedCase{ParseSignedCase::Size, "12", 12, nullptr},
        ParseSignedCase{ParseSignedCase::Time, "30m", 1800, nullptr},
        ParseSignedCase{ParseSignedCase::Time, "-1h", -3600, nullptr},
        ParseSignedCase{ParseSignedCase::Time, "2day", 172800, nullptr},
        ParseSignedCase{ParseSignedCase::Time, "45", 45, nullptr},
        ParseSignedCase{ParseSignedCase::Time, "-9223372036854775807d", 0,
                        "Time is too small after applying suffix."},
        ParseSignedCase{ParseSignedCase::Time, "9223372036854775807d", 0, kTimeLarge}));

// ------------------------------------------------------------ number to text

TEST(ConvertText, SizesAndTimes) {
  struct Case {
    // A plain function pointer, so a row can hold just a lambda without captures. The lambdas hide
    // the differing argument types of the formatters.
    std::string (*format)(u64 v);
    // Unsigned for every row; the rows that expect a negative text negate the value inside their
    // lambda.
    u64 v;
    const char* text;
  };
  char buf[MISC_TEXT_SIZE];
  static char* b = buf;
  // The formatters write into one shared buffer, so every lambda copies the text into a
  // std::string at once. The exact forms take a suffix only for whole multiples: 3145728 = 3 *
  // 2^20 is "3M", but 1536 is one and a half K and stays in digits, as 90 seconds stays "90s". The
  // approximate form moves to the next unit from 10240 on and drops the remainder, so 10 * G - 1
  // reads "10239M".
  const Case cases[] = {
      {[](u64 v) { return std::string(misc_size_to_text(static_cast<i64>(v), b)); }, 3145728, "3M"},
      {[](u64 v) { return std::string(misc_size_to_text(static_cast<i64>(v), b)); }, 1536, "1536"},
      {[](u64 v) { return std::string(misc_size_to_text(static_cast<i64>(v), b)); }, 0, "0"},
      {[](u64 v) { return std::string(misc_size_to_text(-static_cast<i64>(v), b)); }, 2048, "-2K"},
      {[](u64 v) { return std::string(misc_size_to_text(static_cast<i64>(v), b)); }, 5 * P, "5P"},
      {[](u64 v) { return std::string(misc_usize_to_text(v, b)); }, 16383 * P, "16383P"},
      {[](u64 v) { return std::string(misc_usize_to_text(v, b)); }, UINT64_MAX,
       "18446744073709551615"},
      {[](u64 v) { return std::string(misc_usize_to_text(v, b)); }, 3 * T, "3T"},
      {[](u64 v) { return std::string(misc_size_to_approx_text(v, b)); }, 10239, "10239 bytes"},
      {[](u64 v) { return std::string(misc_size_to_approx_text(v, b)); }, 10240, "10K"},
      {[](u64 v) { return std::string(misc_size_to_approx_text(v, b)); }, 15728640, "15M"},
      {[](u64 v) { return std::string(misc_size_to_approx_text(v, b)); }, 10 * G - 1, "10239M"},
      {[](u64 v) { return std::string(misc_size_to_approx_text(v, b)); }, 20 * T, "20T"},
      {[](u64 v) { return std::string(misc_size_to_approx_text(v, b)); }, UINT64_MAX, "16383P"},
      {[](u64 v) { return std::string(misc_size_to_approx_text_signed(-static_cast<i64>(v), b)); },
       20000, "-20000 bytes"},
      {[](u64 v) { return std::string(misc_size_to_approx_text_signed(static_cast<i64>(v), b)); },
       20 * G, "20G"},
      {[](u64 v) { return std::string(misc_time_to_text(static_cast<i64>(v), b)); }, 7200, "2h"},
      {[](u64 v) { return std::string(misc_time_to_text(static_cast<i64>(v), b)); }, 90, "90s"},
      {[](u64 v) { return std::string(misc_time_to_text(static_cast<i64>(v), b)); }, 0, "0s"},
      {[](u64 v) { return std::string(misc_time_to_text(static_cast<i64>(v), b)); }, 172800, "2d"},
      {[](u64 v) { return std::string(misc_time_to_text(-static_cast<i64>(v), b)); }, 120, "-2m"},
      {[](u64 v) { return std::string(misc_utime_to_text(v, b)); }, 1800, "30m"},
      {[](u64 v) { return std::string(misc_utime_to_text(v, b)); }, 61, "61s"},
  };
  // The left side is a std::string, so this compares characters and not pointers.
  for (const Case& c : cases) EXPECT_EQ(c.format(c.v), c.text) << c.v;

  // The rope form writes 500 as bare digits, where the buffer form above adds the word "bytes" to
  // 10239. The caller owns both ropes and must destroy them.
  rope* small = misc_size_to_approx_rope(500);
  rope* large = misc_size_to_approx_rope(20 * M);
  EXPECT_STREQ(rope_cstr(small), "500");
  EXPECT_STREQ(rope_cstr(large), "20M");
  rope_destroy(small);
  rope_destroy(large);
}

// The round trip works because these are the exact forms, which never round: a value that is no
// whole multiple of a unit, such as 1536 or UINT64_MAX, is written out in digits.
TEST(ConvertText, SizeTextsRoundTrip) {
  char buf[MISC_TEXT_SIZE];
  for (u64 v : {u64{0}, u64{1}, u64{1536}, 64 * K, 3 * M, 7 * G, 9 * T, 15 * P, UINT64_MAX}) {
    u64 back = 0;
    // The inner call fills `buf` and returns it to the parser. The default multiplier must be 1
    // here, since a text without suffix counts bytes.
    EXPECT_EQ(misc_parse_size_with_default(misc_usize_to_text(v, buf), 1, &back), nullptr) << buf;
    EXPECT_EQ(back, v);
  }
  // 90061 is one day, one hour, one minute and one second, so no larger unit divides it and the
  // text stays in seconds; 86400 goes through the day suffix.
  for (u64 s : {u64{1}, u64{59}, u64{60}, u64{3600}, u64{86400}, u64{90061}}) {
    u64 back = 0;
    EXPECT_EQ(misc_parse_utime(misc_utime_to_text(s, buf), &back), nullptr) << buf;
    EXPECT_EQ(back, s);
  }
}

// ------------------------------------------------------------ arithmetic

TEST(ConvertArithmetic, RoundingAndPadding) {
  EXPECT_EQ(misc_divide_round_up(10, 4), 3u);
  EXPECT_EQ(misc_ceiling_divide(8, 4), 2u);
  // The usual (a + b - 1) / b would wrap to 0 here, as UINT64_MAX + 1 does not fit; the expected
  // result is 2^63.
  EXPECT_EQ(misc_divide_round_up(UINT64_MAX, 2), u64{1} << 63);
  EXPECT_EQ(misc_round_down(17, 8), 16u);
  EXPECT_EQ(misc_round_down_uwide(16, 8), 16u);
  EXPECT_EQ(misc_round_up(17, 8), 24u);
  EXPECT_EQ(misc_round_up_uwide(16, 8), 16u);
  EXPECT_EQ(misc_round_up(0, 8), 0u);
  // The padding is the distance to the next multiple: 10 + 6 = 16, and nothing for a value already
  // on a multiple.
  EXPECT_EQ(calcpad(10, 8), 6u);
  EXPECT_EQ(calcpad(16, 8), 0u);
  // UINT64_MAX is one short of 2^64, which is a multiple of 4096, so the pad is 1 although the
  // padded sum itself would not fit.
  EXPECT_EQ(calcpad_uwide(UINT64_MAX, 4096), 1u);

  // Installed after the ordinary checks, just ahead of the calls that are meant to fail.
  hx::ScopedAssertionHandler h(as_throwing_handler);
  EXPECT_EQ(hx::assertion_message([] { calcpad(1, 0); }), "misc.calcpad: Arg.");
  // The next multiple of 16 would be 2^64. The function has to assert instead of returning the
  // wrapped value 0.
  EXPECT_EQ(hx::assertion_message([] { misc_round_up(UINT64_MAX, 16); }),
            "Number smaller than expected.");
}

TEST(ConvertArithmetic, RangesAndMultiples) {
  // The value comes first, then the lower and upper end. With the lower end above the upper one
  // the range wraps: 10 to 5 takes in 2 but not 7. Both ends belong to the range, as the checks
  // with 10 and 5 show.
  EXPECT_TRUE(misc_in_wrapped_range(2, 10, 5));
  EXPECT_FALSE(misc_in_wrapped_range(7, 10, 5));
  EXPECT_TRUE(misc_in_circular_range(10, 10, 5));
  EXPECT_TRUE(misc_in_wrapped_range(5, 3, 5));
  EXPECT_FALSE(misc_in_wrapped_range(6, 3, 5));

  // Arguments are base, limit and value, and the value must be the base times a power of two
  // within the limit. 96 = 3 * 2^5 passes at limit 100 but not at 95, and 36 = 3 * 12 fails
  // because 12 is no power of two. A base above the limit fails even when it equals the value.
  EXPECT_TRUE(misc_is_power_of_two_multiple(3, 100, 3));
  EXPECT_TRUE(misc_is_power_of_two_multiple(3, 100, 96));
  EXPECT_FALSE(misc_is_power_of_two_multiple(3, 95, 96));
  EXPECT_FALSE(misc_is_power_of_two_multiple(3, 100, 36));
  EXPECT_FALSE(misc_is_power_of_two_multiple(200, 100, 200));
  // The largest power of two in 64 bits: one more doubling would wrap to 0, so the answer must be
  // found before that.
  EXPECT_TRUE(misc_is_power_of_two_multiple(1, UINT64_MAX, u64{1} << 63));

  EXPECT_EQ(misc_sign(-5), -1);
  EXPECT_EQ(misc_sign(0), 0);
  EXPECT_EQ(misc_sign(INT64_MAX), 1);
  // The selector counts from one, so 1 picks the first alternative.
  EXPECT_EQ(misc_choose(1, 10, 20), 10u);
  EXPECT_EQ(misc_choose(2, 10, 20), 20u);
  EXPECT_DOUBLE_EQ(misc_log2(1024.0), 10.0);
  // Zero is written with one digit, so it counts as one; UINT64_MAX has 20 digits, the most a u64
  // can need.
  EXPECT_EQ(misc_decimal_digits(0), 1u);
  EXPECT_EQ(misc_decimal_digits(9), 1u);
  EXPECT_EQ(misc_decimal_digits(10), 2u);
  EXPECT_EQ(misc_decimal_digits(UINT64_MAX), 20u);
}

TEST(ConvertArithmetic, Primes) {
  struct Case {
    u64 v;
    bool prime;
    // A tie goes to the larger prime: 4 lies between 3 and 5 and gives 5, 120 is 7 away from both
    // 113 and 127 and gives 127. A value that counts as prime is its own nearest, which here
    // includes 0 and 1.
    u64 nearest;
  };
  const Case cases[] = {
      {0, true, 0},
      {1, true, 1},
      {3, true, 3},
      {4, false, 5},
      {9, false, 11},
      {24, false, 23},
      {25, false, 23},
      {100, false, 101},
      {120, false, 127},
      {7919, true, 7919},
      {1000000, false, 1000003},
      {999990, false, 999983},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(misc_is_prime(c.v), c.prime) << c.v;
    EXPECT_EQ(misc_find_nearest_prime(c.v), c.nearest) << c.v;
  }
}

// Runs through all odd 16-bit values, since only odd numbers have an inverse modulo a power of
// two. For example 3 * 43691 = 131073 = 2 * 65536 + 1, whose low 16 bits are 1.
TEST(ConvertArithmetic, InverseMod65536) {
  for (u32 a = 1; a < 65536; a += 2) {
    // ASSERT ends the loop at the first wrong value, which avoids thousands of repeated failures.
    ASSERT_EQ((a * misc_inverse_mod_65536(static_cast<u16>(a))) & 0xFFFF, 1u) << a;
  }
  // Even arguments have no inverse and yield 1 without an assertion; zero is the one that asserts.
  EXPECT_EQ(misc_inverse_mod_65536(2), 1u);
  EXPECT_EQ(misc_inverse_mod_65536(32768), 1u);
  hx::ScopedAssertionHandler h(as_throwing_handler);
  EXPECT_EQ(hx::assertion_message([] { misc_inverse_mod_65536(0); }), "Divide by zero.");
}

// ------------------------------------------------------------ hexadecimal

TEST(ConvertHex, BinaryToHexAndBack) {
  // Taken before the first rope exists and compared after the last one is destroyed, so blocks
  // left behind by the failing conversions would show up too.
  const u64 blocks = mb_get_block_count(nullptr);
  const u8 bytes[] = {0xAB, 0x01};
  rope* hex = rope_create(nullptr);
  misc_bintohex(bytes, 2, hex);
  EXPECT_STREQ(rope_cstr(hex), "AB01");
  rope* bin = rope_create(nullptr);
  // Reading accepts both letter cases, while writing gives upper case.
  EXPECT_EQ(misc_hextobin("aB01", 4, bin), nullptr);
  // The rope now holds raw bytes, so the string is built from its length and not up to a
  // terminator.
  EXPECT_EQ(std::string(rope_cstr(bin), rope_length(bin)), "\xAB\x01");
  // The conversion insists on an empty rope, as the assertion further down shows. After the
  // failures that follow the rope is still empty and needs no clearing.
  rope_clear(bin);
  EXPECT_STREQ(misc_hextobin("AB0", 3, bin), "Expecting an even number of hexadecimal digits.");
  EXPECT_TRUE(rope_is_empty(bin));
  EXPECT_STREQ(misc_hextobin("ZZ", 2, bin), "Value must consist only of hexadecimal digits.");
  EXPECT_TRUE(rope_is_empty(bin));

  // Filled with 7 so that a write on a failing path would be visible. Six digits make three bytes,
  // one more than the buffer holds.
  u8 out[2] = {7, 7};
  EXPECT_STREQ(misc_hextobin_buffer("000000", 6, out, 2), "Output buffer too small.");
  EXPECT_STREQ(misc_hextobin_buffer("0g", 2, out, 2),
               "Value must consist only of hexadecimal digits.");
  EXPECT_EQ(out[0], 7);  // nothing written on failure

  hx::ScopedAssertionHandler h(as_throwing_handler);
  rope_set_cstr(bin, "x");
  EXPECT_EQ(hx::assertion_message([&] { misc_hextobin("00", 2, bin); }),
            "misc_hextobin: Argument rope is not empty.");
  // Two bytes become four digits, which three characters cannot hold.
  char small[3];
  EXPECT_EQ(hx::assertion_message([&] { misc_bintohex_buffer(bytes, 2, small, 3); }),
            "Output buffer too short.");
  rope_destroy(hex);
  rope_destroy(bin);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
}

TEST(ConvertHex, ParseOctal) {
  struct Case {
    const char* text;
    u64 value;
  };
  // The largest value is a 1 followed by 21 sevens: 1 + 21 * 3 = 64 bits, all set. The length
  // limit counts leading zeros, so 24 characters are refused even though their value is 1, while
  // 23 are read. Blanks and an empty text are failures, not zero.
  const Case cases[] = {
      {"0", 0},
      {"755", 0755},
      {"0000644", 0644},
      {"1777777777777777777777", UINT64_MAX},
      {"2000000000000000000000", HX_NONE64},  // 2^64
      {"8", HX_NONE64},
      {" 7", HX_NONE64},
      {"", HX_NONE64},
      {"000000000000000000000001", HX_NONE64},  // 24 characters
      {"00000000000000000000001", 1},           // 23 characters
  };
  for (const Case& c : cases) {
    // The text goes in as bytes with a length.
    EXPECT_EQ(misc_parse_octal(reinterpret_cast<const u8*>(c.text), std::strlen(c.text)), c.value)
        << c.text;
  }
}

TEST(ConvertHex, HexDumpLines) {
  o_stream* s = os_create();
  rope* r = rope_create(nullptr);
  os_attach_rope(s, r);
  u8 bytes[40];
  // Every byte equals its offset, so a dropped or swapped byte changes the dump.
  for (u8 i = 0; i < 40; i++) bytes[i] = i;
  misc_hex_dump(s, "pfx", 0x100, bytes, 40);
  // A line holds 32 bytes, so 40 bytes split into 32 and 8, and the second address is 0x100 + 0x20
  // = 0x120. A blank line closes the dump.
  EXPECT_EQ(std::string(rope_cstr(r)),
            "pfx  00000100  000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"
            "pfx  00000120  2021222324252627\n"
            "\n");
  // The stream goes first, as it is still attached to the rope.
  os_destroy(s);
  rope_destroy(r);
}

TEST(ConvertHex, ControlCharacterNames) {
  EXPECT_STREQ(misc_control_char_name(0), "NUL");
  EXPECT_STREQ(misc_control_char_name(9), "HT");
  EXPECT_STREQ(misc_control_char_name(27), "ESC");
  EXPECT_STREQ(misc_control_char_name(31), "US");
  EXPECT_STREQ(misc_control_char_name(127), "DEL");
  // Codes without a name, such as the space or a number above 255, give an empty string and not a
  // null pointer.
  EXPECT_STREQ(misc_control_char_name(32), "");
  EXPECT_STREQ(misc_control_char_name(300), "");
}

// ------------------------------------------------------------ leak report

std::vector<std::string> g_leak_lines;

TEST(ConvertLeaks, ReportsBlocksOfANonEmptyBankOnly) {
  // The lambda captures nothing and reaches the vector because that is at namespace scope. Both
  // leak tests share the vector, so each clears it before its report.
  low_log_set_writer([](int, const char* line) { g_leak_lines.emplace_back(line); });
  g_leak_lines.clear();
  // Makes sure the bank holds at least one block, whatever else the process has allocated.
  void* held = mb_allocate(10);
  // Read after the allocation and before the release, so it is the count the report sees.
  const u64 blocks = mb_get_block_count(nullptr);
  misc_report_leaks(nullptr, true, 0, "At exit.");
  mb_free(held);
  low_log_set_writer(nullptr);
  // Must be an ASSERT, since back() on an empty vector is undefined.
  ASSERT_FALSE(g_leak_lines.empty());
  const std::string expected =
      "At exit.\nA memory leak was detected just before termination.\n"
      "The memory bank still contains " +
      std::to_string(blocks) + " block(s).";
  // Searches within the last line, so text that the log puts around the message does not matter.
  EXPECT_NE(g_leak_lines.back().find(expected), std::string::npos) << g_leak_lines.back();
}

TEST(ConvertLeaks, EmptyBankWritesNothing) {
  // A bank of its own, so that nothing else of the process is counted; the
  // system limit it checks is read from a fixture file.
  const std::string fixture = ::testing::TempDir() + "max_map_count";
  FILE* f = std::fopen(fixture.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("65530\n", f);
  std::fclose(f);
  mb_set_max_map_count_path(fixture.c_str());
  mb_bank bank;
  // The result is kept and not asserted at once, so the path is reset and the fixture file removed
  // even when the bank fails to start.
  const bool ready = mb_initialise_bank(&bank, "Empty");
  mb_set_max_map_count_path(nullptr);
  std::remove(fixture.c_str());
  ASSERT_TRUE(ready);
  low_log_set_writer([](int, const char* line) { g_leak_lines.emplace_back(line); });
  g_leak_lines.clear();
  misc_report_leaks(&bank, true, 0, "At exit.");
  // The writer is taken off and the bank finalised before the check, so a failure leaves neither
  // behind.
  low_log_set_writer(nullptr);
  mb_finalise_bank(&bank);
  EXPECT_TRUE(g_leak_lines.empty());
}

}  // namespace
