/*
 * Pins the result-code conversions at the edges of their tables: values with a row of their own,
 * and values that must fall back to the general code. LogCapture collects the log lines, so the
 * text and server-status tests also check which lookups stay silent and which log an ERROR.
 */
#include "plugin/common/pgn_error.h"

#include <gtest/gtest.h>

#include "plugin/common/pgn_log_capture.h"

TEST(PgnError, TextsOfCodes) {
  LogCapture capture;
  const struct {
    pgn_error_t code;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {2060001, "one or more invalid arguments"},
      {2060016, "operation not supported"},
      {2060020, "storage server connection limit exceeded"},
      {2060061, "Invalid topology"},
      {2060069, "unable to delete locked image"},
  };
  for (const auto& c : cases) EXPECT_STREQ(getStsErrStr(c.code), c.text) << c.code;
  EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_ERROR), 0);
}

TEST(PgnError, UnknownCodesLogOneErrorEach) {
  LogCapture capture;
  // 2060070 is one past the last code, and 2060033 is the gap in the enum between 2060032 and
  // 2060034.
  for (pgn_error_t code : {2060070, -1, 2060033}) {
    // Emptied on each pass, so that the count below covers this code alone.
    LogCapture::lines().clear();
    EXPECT_STREQ(getStsErrStr(code), "Unknown Error");
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "getStsErrStr: Unknown Error: "), 1);
  }
}

TEST(PgnError, ServerStatusMapsByOffset) {
  LogCapture capture;
  EXPECT_EQ(ostServerErrortoStsErr(0), 0);
  // The offset 0x10 is 16, hence 2060016. 0x3FE is the last offset that maps; 0x3FF below is
  // already refused.
  EXPECT_EQ(ostServerErrortoStsErr(0x21E00010), 2060016);
  EXPECT_EQ(ostServerErrortoStsErr(0x21E003FE), 2060000 + 0x3FE);
  EXPECT_EQ(LogCapture::CountLevel(PGN_LOG_ERROR), 0);
  for (uint32_t status : {0x21E003FFu, 5u}) {
    LogCapture::lines().clear();
    EXPECT_EQ(ostServerErrortoStsErr(status), 2060022);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "ostServerErrortoStsErr: Unknown error="), 1);
  }
}

TEST(PgnError, StatusNames) {
  EXPECT_STREQ(miStsName(0), "MI_STS_EOK");
  EXPECT_STREQ(miStsName(0x21E00001), "MI_STS_EINVAL");
  EXPECT_STREQ(miStsName(0x21E003FF), "MI_STS_ECMNMAX");
  // Within the status range but without a name, while 7 lies outside the range; both get the same
  // text.
  EXPECT_STREQ(miStsName(0x21E00040), "UNKNOWN server error");
  EXPECT_STREQ(miStsName(7), "UNKNOWN server error");
}

TEST(PgnError, ErrnoTable) {
  // 28 lies past the table's end at 22 and -4 before its start, so both give 2060022.
  const struct {
    int err;
    pgn_error_t code;
  } cases[] = {{0, 0},        {1, 2060037},  {2, 2060001},  {5, 2060022},
               {6, 2060038},  {12, 2060002}, {13, 2060037}, {16, 2060005},
               {17, 2060006}, {22, 2060001}, {28, 2060022}, {-4, 2060022}};
  for (const auto& c : cases) EXPECT_EQ(errnoToStsErr(c.err), c.code) << c.err;
}

TEST(PgnError, MessageLayerBothWays) {
  // One below the first row, 14.
  EXPECT_EQ(ostLibErrToStsErr(13), 2060022);
  EXPECT_EQ(ostLibErrToStsErr(20), 2060023);
  EXPECT_EQ(ostLibErrToStsErr(57), 2060019);
  EXPECT_EQ(ostLibErrToStsErr(58), 2060016);
  EXPECT_EQ(ostLibErrToStsErr(30), 2060022);
  EXPECT_EQ(stsErrToOstLibErr(2060023), 20);
  // 2060020 has no row, and 2060040 lies beyond 2060031; both become 22.
  EXPECT_EQ(stsErrToOstLibErr(2060020), 22);
  EXPECT_EQ(stsErrToOstLibErr(2060001), 56);
  EXPECT_EQ(stsErrToOstLibErr(2060040), 22);
}

TEST(PgnError, TransportCodes) {
  // The positive 12 is not a listed code, so it ends in 2060017.
  const struct {
    int code;
    pgn_error_t expected;
  } cases[] = {{0, 0},          {-814, 2060001}, {-701, 2060002}, {-714, 2060005},
               {-505, 2060013}, {-604, 2060014}, {-716, 2060016}, {-500, 2060017},
               {-719, 2060019}, {-712, 2060020}, {-603, 2060022}, {-729, 2060023},
               {-722, 2060029}, {-511, 2060031}, {-811, 2060037}, {12, 2060017}};
  for (const auto& c : cases) EXPECT_EQ(dmErrToStsErr(c.code), c.expected) << c.code;
}
