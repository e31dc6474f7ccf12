/*
 * Checks the scrub type functions with tables of texts: accepted ones with their mask, refused
 * ones with their exact message. After that the masks 0 to 3 are printed and parsed back, and the
 * range check is tried on both sides of its limit. Each parse starts from a mask of 99, a value
 * the parser cannot produce, so a written result can be told from an untouched one.
 */
#include "zarnel/settings/zn_scrub_types.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {

TEST(ZnScrubTypes, ParseGoodTexts) {
  struct Row {
    const char* text;
    u64 mask;
  };
  // The row with a tab shows that trimming covers more than the space character, and that order is
  // free: 2 | 1 is 3. The repeated name stays at 1 because bits are ORed.
  const Row rows[] = {
      {"None", 0},
      {"nONe", 0},
      {"ClustersFast", 1},
      {"blobsfast", 2},
      {"ClustersFast,BLOBsFast", 3},
      {" BLOBsFast ,\tClustersFast ", 3},
      {"ClustersFast,ClustersFast", 1},
  };
  for (const Row& r : rows) {
    u64 mask = 99;
    EXPECT_EQ(zn_verify_scrub_parse_types(r.text, &mask), 0u) << r.text;
    EXPECT_EQ(mask, r.mask) << r.text;
  }
}

TEST(ZnScrubTypes, ParseRefusals) {
  struct Row {
    const char* text;
    const char* message;
  };
  // Blanks are trimmed only at the ends of an item, so two names without a comma are looked up as
  // one. "None" is matched against the whole text only and is no name inside a list.
  const Row rows[] = {
      {"", "Empty verify scrub type."},
      {" ", "Missing verify scrub type in \" \"."},
      {",ClustersFast", "Missing verify scrub type in \",ClustersFast\"."},
      {"ClustersFast,,BLOBsFast", "Missing verify scrub type in \"ClustersFast,,BLOBsFast\"."},
      {"ClustersFast,", "Missing verify scrub type after ',' in \"ClustersFast,\"."},
      {"ClustersFast, ", "Missing verify scrub type after ',' in \"ClustersFast, \"."},
      {"ClustersSlow", "\"ClustersSlow\" is not the name of a verify scrub type."},
      {"ClustersFast, Nonsense ", "\"Nonsense\" is not the name of a verify scrub type."},
      {"None,ClustersFast", "\"None\" is not the name of a verify scrub type."},
      {"ClustersFast BLOBsFast",
       "\"ClustersFast BLOBsFast\" is not the name of a verify scrub type."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    u64 mask = 99;
    u64 es = zn_verify_scrub_parse_types(r.text, &mask);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_BAD_SETTINGS);
    EXPECT_EQ(es_count(es), 1u);
    EXPECT_STREQ(es_message(es, 0), r.message);
    EXPECT_EQ(mask, 99u);
    es_free(es);
  }
}

TEST(ZnScrubTypes, FormatAndParseAgree) {
  for (u64 mask = 0; mask < 4; mask++) {
    const char* text = zn_verify_scrub_format_types(mask);
    u64 back = 99;
    EXPECT_EQ(zn_verify_scrub_parse_types(text, &back), 0u);
    EXPECT_EQ(back, mask) << text;
  }
  EXPECT_STREQ(zn_verify_scrub_format_types(0), "None");
  EXPECT_STREQ(zn_verify_scrub_format_types(3), "ClustersFast,BLOBsFast");
  EXPECT_EQ(hx::assertion_message([] { zn_verify_scrub_format_types(4); }),
            "Invalid verify scrub type mask.");
}

TEST(ZnScrubTypes, CheckRange) {
  for (u64 mask : {u64{0}, u64{3}}) EXPECT_EQ(zn_verify_scrub_check_type(mask), 0u);
  // -1 converted to u64 has every bit set, so the same upper bound that refuses 4 refuses it too.
  for (u64 mask : {u64{4}, static_cast<u64>(i64{-1})}) {
    u64 es = zn_verify_scrub_check_type(mask);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_BAD_SETTINGS);
    EXPECT_STREQ(es_message(es, 0), "The verify scrub type is invalid.");
    es_free(es);
  }
}

}  // namespace
