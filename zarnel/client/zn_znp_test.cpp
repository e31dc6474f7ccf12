#include "zarnel/client/zn_znp.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/client/zn_client_testing.h"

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
    u32 version = 99;
    EXPECT_EQ(zn_znp_version_parse(c.text, &version), c.parsed);
    EXPECT_EQ(version, c.version);
    EXPECT_TRUE(zn_znp_version_is_valid(version));
  }
  for (u32 v : {1u, 2u, 3u, 5u}) EXPECT_FALSE(zn_znp_version_is_valid(v));
  EXPECT_STREQ(zn_znp_version_name(0), "None");
  EXPECT_STREQ(zn_znp_version_name(4), "ZNP4");
  EXPECT_STREQ(zn_znp_version_name(0x7fffffff), "Unknown");
  EXPECT_EQ(hx::assertion_message([] { zn_znp_version_name(3); }), "Unrecognised ZNP version");
}

TEST_F(Znp, ProtocolError) {
  u64 es = zn_znp_protocol_error(nullptr);
  EXPECT_EQ(es_code(es), 10021u);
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
  zn_znp_observe_set_tag(o, nullptr, 20);
  hx_observe_get(o, "BLOB Tag", 0, &pair);
  EXPECT_STREQ(pair.value, "Unavailable");
  const u8 tag[3] = {0x01, 0xAB, 0xFF};
  zn_znp_observe_set_tag(o, tag, 3);
  hx_observe_get(o, "BLOB Tag", 0, &pair);
  EXPECT_STREQ(pair.value, "01ABFF");
  zn_znp_observe_set(o, "4", ZN_ZNP_OBSERVE_VERSION);
  hx_observe_get(o, "ZNP version", 0, &pair);
  EXPECT_STREQ(pair.value, "4");
  zn_znp_observe_set_start_time(o);
  hx_observe_get(o, "Start Time", 0, &pair);
  EXPECT_STRNE(pair.value, "Unavailable");
  EXPECT_EQ(hx::assertion_message([&] { zn_znp_observe_set(o, "x", 6); }), "Invalid observation.");
  u64 es = zn_znp_observe_remove_all(o);
  EXPECT_NE(es, 0u);  // four of the seven were never set: the first refusal
  if (es != 0) es_free(es);
  EXPECT_EQ(hx_observe_count(o), 0u);
  hx_observe_destroy(o);
}

TEST_F(Znp, BlockletRequest) {
  auto* array = reinterpret_cast<hx_blocklets_array*>(0x1000);
  auto* tag = reinterpret_cast<zn_blob_tag*>(0x2000);
  zn_znp4_blocklet_request r;
  zn_znp4_blocklet_request_initialise(&r, 1, 0, 0, nullptr, array);
  EXPECT_EQ(r.mag1, ZN_ZNP4_BLOCKLET_REQUEST_MAG1);
  EXPECT_EQ(r.mag2, ZN_ZNP4_BLOCKLET_REQUEST_MAG2);
  EXPECT_FALSE(zn_znp4_blocklet_request_is_empty(&r));
  zn_znp4_blocklet_request_clear(&r);
  EXPECT_TRUE(zn_znp4_blocklet_request_is_empty(&r));
  EXPECT_EQ(r.first, 1);
  const struct {
    u8 second, third;
    zn_blob_tag* tag;
    hx_blocklets_array* array;
    bool empty;
  } cases[] = {{1, 0, nullptr, nullptr, false},
               {0, 1, nullptr, nullptr, false},
               {0, 0, tag, nullptr, false},
               {0, 0, nullptr, array, false},
               {0, 0, nullptr, nullptr, true}};
  for (const auto& c : cases) {
    zn_znp4_blocklet_request_initialise(&r, 0, c.second, c.third, c.tag, c.array);
    EXPECT_EQ(zn_znp4_blocklet_request_is_empty(&r), c.empty);
  }
}

}  // namespace
