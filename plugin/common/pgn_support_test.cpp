
/*
 * Calls the small shared helpers directly and compares their results, edge cases first of all:
 * empty pieces, missing delimiters, texts longer than a buffer. The log capture and the sleep and
 * clock hooks are process-wide state, so the tests that set them also undo them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/common/pgn_fatal.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log_capture.h"
#include "plugin/common/pgn_msgname.h"
#include "plugin/common/pgn_text.h"
#include "plugin/common/pgn_time.h"

TEST(PgnUtil, StrsepWalksTokens) {
  // An array and not a literal, because pgn_strsep overwrites each delimiter with a NUL.
  char text[] = "KEY=VAL";
  char* cursor = text;
  EXPECT_STREQ(pgn_strsep(&cursor, "="), "KEY");
  EXPECT_STREQ(cursor, "VAL");
  EXPECT_STREQ(pgn_strsep(&cursor, " \n"), "VAL");
  // The last token leaves the cursor NULL, and a further call then returns NULL instead of reading
  // on.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(pgn_strsep(&cursor, "="), nullptr);
}

TEST(PgnUtil, Unquote) {
  // The escaped quote is kept as a character; the next plain one ends the text, so " tail" is
  // dropped.
  EXPECT_EQ(unquote("\"a\\\"b\" tail"), "a\"b");
  // A lone quote is too short to count as an opening one, while a missing closing quote is
  // tolerated.
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("plain"), "plain");
  EXPECT_EQ(unquote("\"open"), "open");
}

TEST(PgnUtil, SplitList) {
  // A comma at the end adds nothing, but two commas in a row give an empty piece between them.
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a, b ,c,", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"", {}},
      {" one ", {"one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_list(c.text), c.pieces) << c.text;
}

TEST(PgnUtil, FormatOfAnyLength) {
  // 3000 characters exceed the 1024-byte stack buffer of string_vformat and force its second pass.
  std::string big(3000, 'z');
  EXPECT_EQ(string_format("%s", big.c_str()), big);
  EXPECT_EQ(string_format("%d-%s", 5, "x"), "5-x");
}

TEST(PgnUtil, KeyValueAndSplitAtChar) {
  std::string k, v;
  split_key_value("A=B=C", k, v);
  EXPECT_EQ(k, "A");
  EXPECT_EQ(v, "B=C");
  split_key_value("none", k, v);
  EXPECT_EQ(k, "none");
  EXPECT_EQ(v, "");
  std::string before, after;
  EXPECT_FALSE(split_at_char("abc", ':', before, after));
  EXPECT_EQ(before, "abc");
  EXPECT_TRUE(split_at_char("a:b:c", ':', before, after));
  EXPECT_EQ(after, "b:c");
  std::string t = " \t x y\t ";
  trim_blanks(t);
  EXPECT_EQ(t, "x y");
  EXPECT_EQ(to_upper_copy("Korvane"), "KORVANE");
}

TEST(PgnUtil, VendorPrefixFixup) {
  LogCapture capture;
  char name[512] = "srv1";
  pgn_vendor_prefix_fixup(nullptr, name);
  EXPECT_STREQ(name, "Korvane:srv1");
  EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_ERROR), 0);
  // 508 characters plus the 8 of "Korvane:" make 516, more than the 511 that fit in the array, so
  // the result is cut and one error is logged.
  memset(name, 'n', 508);
  name[508] = '\0';
  pgn_vendor_prefix_fixup(nullptr, name);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Trunction occurred applying vendor prefix fixup"), 1);
  EXPECT_EQ(strlen(name), 511u);
}

TEST(PgnUtil, MessageNames) {
  EXPECT_STREQ(ostMessageName(0x20000000), "OST_MESSAGE_BASE");
  EXPECT_STREQ(ostMessageName(0x20000006), "OST_AUTHENTICATE_CLIENT");
  // 0x3A is 58, the offset from the base id that appears in the name.
  EXPECT_STREQ(ostMessageName(0x2000003A), "OST_UNUSED_58");
  EXPECT_STREQ(ostMessageName(0x20000049), "OST_USER_AGENT");
  EXPECT_STREQ(ostMessageName(0x20000052), "OST_MESSAGE_END");
  EXPECT_STREQ(ostMessageName(0x20000053), "UNKNOWN");
  EXPECT_STREQ(ostMessageName(5), "UNKNOWN");
}

TEST(PgnUtil, SleepSeam) {
  // Static, so that the lambda can use it without a capture.
  static double slept = 0;
  pgn_set_sleep_hook([](double s) { slept += s; });
  pgn_sleep(10);
  // NULL removes a hook; both are removed so that later tests get real time again.
  pgn_set_sleep_hook(nullptr);
  EXPECT_EQ(slept, 10);
  pgn_set_clock_hook([] { return 42.0; });
  EXPECT_EQ(pgn_monotonic_seconds(), 42.0);
  pgn_set_clock_hook(nullptr);
  EXPECT_GT(pgn_monotonic_seconds(), 0.0);
}

TEST(PgnUtilDeath, AssertionReportsAndAborts) {
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(com_assert_fail("f.cpp", "pgn_write_image", 9, "Unknown IO Path."), "");
}
