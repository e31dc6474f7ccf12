// Version words: parsing, printing and comparison, with the separator of
// the block store ('.') and the library default (none).
#include "halvex/foundation/hx_version.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_param.h"

namespace {

// Applies an identity with the given separator for the test's lifetime.
class Separator {
 public:
  // The record is initialised before the separator is overwritten, so its other fields hold what
  // hx_param_initialise gave them when the identity is applied.
  explicit Separator(u8 separator) {
    hx_param record;
    hx_param_initialise(&record);
    record.version_separator = separator;
    hx_identity_set(&record);
  }
  // Without this reset a '.' would stay in force for later tests, and
  // WithoutSeparatorMinorAndSubRunTogether depends on the default.
  ~Separator() { hx_identity_reset(); }
};

// Returns a string of its own, so the text outlives the stack buffer it was written into.
std::string format(u32 v) {
  char buf[HX_VERSION_TEXT_SIZE];
  hx_version_format(v, buf);
  return buf;
}

// When error is set the four numbers are not looked at; the zeros in those rows are filler.
struct ParseCase {
  const char* text;
  const char* error;  // NULL: parses
  u32 type, major, minor, sub;
};

TEST(Version, ParsesWithDotSeparator) {
  // Must be a named object: a temporary would be destroyed at the end of the statement and take
  // the '.' with it before any case is parsed.
  Separator dot('.');
  const ParseCase cases[] = {
      {"V10.2.3", nullptr, 0, 10, 2, 3},
      {"V*", nullptr, 0, 255, 255, 255},
      {"V5", nullptr, 0, 5, 0, 0},
      {"v5", nullptr, 0, 5, 0, 0},
      {"V1.*", nullptr, 0, 1, 255, 255},
      {"V254.0.1", nullptr, 0, 254, 0, 1},
      {"V1.2.3 beta", nullptr, 2, 1, 2, 3},
      {"V1.2.3 BETA more", nullptr, 2, 1, 2, 3},
      {"V1.2.3 nightly", nullptr, 15, 1, 2, 3},
      {"", "Version string is empty.", 0, 0, 0, 0},
      {"X1.0", "Not a version string.", 0, 0, 0, 0},
      {"V01", "Syntax error in first slot.", 0, 0, 0, 0},
      {"V", "Syntax error in first slot.", 0, 0, 0, 0},
      {"V1x", "Syntax error in first slot.", 0, 0, 0, 0},
      {"V1.", "Syntax error in second slot.", 0, 0, 0, 0},
      {"V1.2x", "Syntax error in second slot.", 0, 0, 0, 0},
      {"V1.2.", "Syntax error in third slot.", 0, 0, 0, 0},
      {"V1.2.3x", "Syntax error in third slot.", 0, 0, 0, 0},
      // Digits beyond a byte were kept modulo 256: V300 read as 44 and
      // V255 as the wildcard. Refused now.
      {"V300", "Syntax error in first slot.", 0, 0, 0, 0},
      {"V255", "Syntax error in first slot.", 0, 0, 0, 0},
      {"V1.256", "Syntax error in second slot.", 0, 0, 0, 0},
      {"V1.2.999", "Syntax error in third slot.", 0, 0, 0, 0},
  };
  for (const ParseCase& c : cases) {
    // The sentinel has bit 31 set, so it is no valid version; finding it unchanged after an error
    // shows that the parser did not write to the output.
    u32 v = 0xDEADBEEF;
    const char* error = hx_version_parse(c.text, &v);
    if (c.error != nullptr) {
      ASSERT_NE(error, nullptr) << c.text;
      EXPECT_STREQ(error, c.error) << c.text;
      EXPECT_EQ(v, 0xDEADBEEF) << c.text;
    } else {
      ASSERT_EQ(error, nullptr) << c.text << ": " << error;
      // For "V1.2.3 beta" the expected word is 0x02010203: type 2, then 1, 2 and 3, a byte each.
      EXPECT_EQ(v, hx_version_make(c.type, c.major, c.minor, c.sub)) << c.text;
    }
  }
}

TEST(Version, FormatsAndReadsBack) {
  Separator dot('.');
  EXPECT_EQ(format(hx_version_make(0, 10, 2, 3)), "V10.2.3");
  EXPECT_EQ(format(hx_version_make(0, 255, 255, 255)), "V*.*.*");
  EXPECT_EQ(format(hx_version_make(2, 1, 0, 0)), "V1.0.0 beta");
  EXPECT_EQ(format(hx_version_make(15, 1, 0, 0)), "V1.0.0 ???");
  // The second word covers a named release type, a zero major and 254, the largest number that is
  // not the wildcard.
  for (u32 v : {hx_version_make(0, 10, 2, 3), hx_version_make(3, 0, 254, 7)}) {
    u32 back = 0;
    ASSERT_EQ(hx_version_parse(format(v).c_str(), &back), nullptr);
    EXPECT_EQ(back, v);
  }
  EXPECT_EQ(hx::assertion_message([] { format(0x80000000u); }), "Invalid argument.");
}

// No Separator is created here, so the default identity applies.
TEST(Version, WithoutSeparatorMinorAndSubRunTogether) {
  EXPECT_EQ(format(hx_version_make(0, 1, 2, 3)), "V1.23");
  u32 v = 0;
  ASSERT_EQ(hx_version_parse("V1.23", &v), nullptr);
  // Both digits go to the minor, giving 1.23.0 and not the 1.2.3 formatted above.
  EXPECT_EQ(v, hx_version_make(0, 1, 23, 0));
}

TEST(Version, Comparisons) {
  auto v = [](u32 a, u32 b, u32 c) { return hx_version_make(0, a, b, c); };
  EXPECT_TRUE(hx_version_at_least(v(2, 0, 0), v(1, 9, 9)));
  EXPECT_FALSE(hx_version_at_least(v(1, 2, 0), v(1, 3, 0)));
  // The wildcard minor settles the comparison: the result is true although sub 3 is below 9.
  EXPECT_TRUE(hx_version_at_least(v(1, 2, 3), v(1, 255, 9)));
  EXPECT_TRUE(hx_version_at_least(v(1, 2, 3), v(1, 2, 3)));
  // The numbers are equal, so the differing types 1 and 0 decide.
  EXPECT_FALSE(hx_version_at_least(hx_version_make(1, 1, 2, 3), v(1, 2, 3)));
  EXPECT_TRUE(hx_version_matches(v(1, 2, 3), v(1, 255, 3)));
  EXPECT_FALSE(hx_version_matches(v(1, 2, 3), v(1, 2, 4)));
  EXPECT_FALSE(hx_version_matches(hx_version_make(2, 1, 2, 3), v(1, 2, 3)));
  EXPECT_TRUE(hx_version_is_valid(v(1, 2, 3)));
  EXPECT_FALSE(hx_version_is_valid(0x80000000u));
  EXPECT_STREQ(hx_version_release_name(0), "");
  EXPECT_STREQ(hx_version_release_name(15), "???");
}

}  // namespace
