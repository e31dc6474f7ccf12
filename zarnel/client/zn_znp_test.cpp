/*
 * Tests version parsing and naming, the protocol error, the observed transfer values and the
 * parser built from default settings. Each test starts the base library through the fixture, then
 * frees the error stacks and destroys the objects it receives. Assertions are provoked inside
 * hx::assertion_message, which hands back their text for comparison.
 */
#include "zarnel/client/zn_znp.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/client/zn_client_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

class Znp : public ::testing::Test {
 protected:
  void SetUp() override { zn_client_testing::start_halvex(); }
};

TEST_F(Znp, Versions) {
  const struct {
    const char* text;
    bool parsed;
    u32 version;
  } cases[] = {{"None", true, 0},           {"none", true, 0},           {"ZNP4", true, 4},
               {"znp4", true, 4},           {"ZNP3", false, 0x7fffffff}, {"", false, 0x7fffffff},
               {nullptr, false, 0x7fffffff}};
  for (const auto& c : cases) {
    // Starting from 99, which is not a version, shows that the parser writes its output even when
    // it returns false.
    u32 version = 99;
    EXPECT_EQ(zn_znp_version_parse(c.text, &version), c.parsed);
    EXPECT_EQ(version, c.version);
    // Holds for the failed parses as well, since 0x7fffffff is one of the accepted values.
    EXPECT_TRUE(zn_znp_version_is_valid(version));
  }
  for (u32 v : {1u, 2u, 3u, 5u}) EXPECT_FALSE(zn_znp_version_is_valid(v));
  EXPECT_STREQ(zn_znp_version_name(0), "None");
  EXPECT_STREQ(zn_znp_version_name(4), "ZNP4");
  EXPECT_STREQ(zn_znp_version_name(0x7fffffff), "Unknown");
  // 3 is neither a named version nor the unknown value, so it reaches the default case.
  EXPECT_EQ(hx::assertion_message([] { zn_znp_version_name(3); }), "Unrecognised ZNP version");
}

TEST_F(Znp, ProtocolError) {
  u64 es = zn_znp_protocol_error(nullptr);
  EXPECT_EQ(es_code(es), 10021u);
  // Message 0 is the one the stack was created with, and message 1 the general text added after
  // it.
  EXPECT_STREQ(es_message(es, 0), "Internal reference #6C1F8A98.");
  EXPECT_STREQ(es_message(es, 1), "Error detected in the ZNP protocol.");
  es_free(es);
  es = zn_znp_protocol_error("ABC");
  EXPECT_STREQ(es_message(es, 0), "Internal reference #ABC.");
  es_free(es);
}

TEST_F(Znp, Observation) {
  hx_observe_t* o = nullptr;
  ASSERT_EQ(hx_observe_create(&o), 0u);
  hx_observe_pair pair;
  // The width is not used for a null tag. The second call below stores under the same description,
  // and the value read back must be the new one.
  zn_znp_observe_set_tag(o, nullptr, 20);
  hx_observe_get(o, "BLOB Tag", 0, &pair);
  EXPECT_STREQ(pair.value, "Unavailable");
  const u8 tag[3] = {0x01, 0xAB, 0xFF};
  zn_znp_observe_set_tag(o, tag, 3);
  hx_observe_get(o, "BLOB Tag", 0, &pair);
  // Each byte gives two upper-case digits, so 0x01 keeps its leading zero.
  EXPECT_STREQ(pair.value, "01ABFF");
  zn_znp_observe_set(o, "4", ZN_ZNP_OBSERVE_VERSION);
  hx_observe_get(o, "ZNP version", 0, &pair);
  EXPECT_STREQ(pair.value, "4");
  zn_znp_observe_set_start_time(o);
  hx_observe_get(o, "Start Time", 0, &pair);
  // The value depends on the clock, so it cannot be compared with a fixed text.
  EXPECT_STRNE(pair.value, "Unavailable");
  // 6 equals ZN_ZNP_OBSERVE_COUNT, the first index past the table.
  EXPECT_EQ(hx::assertion_message([&] { zn_znp_observe_set(o, "x", 6); }), "Invalid observation.");
  u64 es = zn_znp_observe_remove_all(o);
  EXPECT_NE(es, 0u);  // four of the seven were never set: the first refusal
  if (es != 0) es_free(es);
  // The version and the start time are removed after the first refusal, so a count of 0 shows that
  // the removal carried on past it.
  EXPECT_EQ(hx_observe_count(o), 0u);
  hx_observe_destroy(o);
}

TEST_F(Znp, BlockletParserFromTheSettings) {
  zn_settings* settings = zn_settings_create();
  zn_settings_set_defaults(settings);
  blocklet_parser* parser = zn_znp_create_blocklet_parser(settings);
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(static_cast<i64>(blocklet_parser_get_mean_length(parser)),
            zn_settings_get_integer(settings, ZN_SETTING_MeanBlockletLength));
  // The minimum and maximum are compared only when the parser setting is not 0; the mean length is
  // checked for either choice.
  if (zn_settings_get_integer(settings, ZN_SETTING_BlockletParser) != 0) {
    EXPECT_EQ(static_cast<i64>(blocklet_parser_get_min_length(parser)),
              zn_settings_get_integer(settings, ZN_SETTING_MinimumBlockletLength));
    EXPECT_EQ(static_cast<i64>(blocklet_parser_get_max_length(parser)),
              zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  }
  blocklet_parser_destroy(parser);
  zn_settings_destroy(settings);
}

}  // namespace
