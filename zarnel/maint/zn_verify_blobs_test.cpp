// The names, texts and rules of a verification that need no pool: which
// action masks are valid, the action, depth and status names, the stage
// lists published on an observe object, and which of two errors a check
// keeps. The BLOB checks themselves run on pools in
// local/zn_verify_blobs_pool_test.cpp.
#include "zarnel/maint/zn_verify_blobs.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"

namespace zn_verify_blobs_test {

class VerifyNames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hxlib_is_initialised() || hxlib_initialise()); }
};

TEST_F(VerifyNames, MasksAndActionNames) {
  struct Case {
    u32 mask;
    bool valid;
    bool cluster;
    const char* name;  // NULL: no name
  };
  const Case cases[] = {
      {0, true, false, nullptr},
      {0x1, true, false, "Clusters"},
      {0x2, true, false, "BLOB Index"},
      {0x4, true, false, "BLOB Data"},
      {0x8, true, false, "Index Blocklet References"},
      {0x10, true, false, "Index Cluster References"},
      {0x20, true, false, "Blocklet References"},
      {0x40, true, false, "Cluster Table"},
      {0x80, true, false, "Clusters (fast)"},
      {0x100, true, false, "Index (fast)"},
      {0x200, true, false, "Repopulate Index"},
      {0x400, true, false, "BLOB Data (fast)"},
      {0x800, true, false, "Statistics"},
      {0x1000, true, true, "Cluster"},
      {0x2000, true, true, "Cluster (fast)"},
      {0x4000, true, false, "Blocklet References Online"},
      {0x10000, true, false, "Blocklet References Online (resume)"},
      {0x8000, false, false, nullptr},
      {0x20000, false, false, nullptr},
      {0x80000000, false, false, nullptr},
      {0x17FFF, true, false, nullptr},
      {0x1000 | 0x2000, true, false, nullptr},
      {0x1001, true, false, nullptr},
      {127 | 0x8000, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(zn_verify_actions_valid(c.mask), c.valid);
    EXPECT_EQ(zn_verify_actions_is_cluster(c.mask), c.cluster);
    const char* name = zn_verify_action_name(c.mask);
    EXPECT_EQ(name != nullptr ? std::string(name) : "(none)",
              c.name != nullptr ? std::string(c.name) : "(none)");
  }
}

TEST_F(VerifyNames, DepthNames) {
  struct Case {
    u32 mask;
    const char* name;
  };
  const Case cases[] = {{71, "Data"}, {79, "Index"},           {127, "Full"},
                        {0, nullptr}, {0x47 | 0x800, nullptr}, {0x7E, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const char* name = zn_verify_depth_name(c.mask);
    EXPECT_EQ(name != nullptr ? std::string(name) : "(none)",
              c.name != nullptr ? std::string(c.name) : "(none)");
  }
}

// The status texts as an observation shows them; an unknown status reads
// "Unavailable" and its function fails with the unknown-status code.
TEST_F(VerifyNames, StatusTexts) {
  struct Case {
    u32 status;
    const char* text;
    u32 code;
  };
  const Case cases[] = {{0, "OK", 0},
                        {1, "Corrupt", 0},
                        {2, "Error", 0},
                        {3, "Unavailable", 0xFFFFFFFF},
                        {77, "Unavailable", 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    u32 status = c.status;
    char value[HX_OBSERVE_VALUE_SIZE] = {};
    const u64 es = zn_verify_status_text(&status, value);
    EXPECT_EQ(std::string(value), c.text);
    EXPECT_EQ(es != 0 ? es_code(es) : 0u, c.code);
    if (es != 0) {
      EXPECT_EQ(std::string(es_message(es, 0)), "Unknown Verify Status.");
      es_free(es);
    }
  }
}

// Registered on an observe object the way a verify registers it, the
// status follows the variable.
TEST_F(VerifyNames, StatusObservationFollowsTheVariable) {
  hx_observe_t* o = nullptr;
  ASSERT_EQ(hx_observe_create(&o), 0u);
  u32 status = ZN_VERIFY_STATUS_OK;
  hx_observe_attach(o, &status);
  ASSERT_EQ(hx_observe_register(o, zn_verify_status_text, &status, ZN_VERIFY_KEY_STATUS, 0), 0u);
  hx_observe_pair pair;
  hx_observe_get(o, ZN_VERIFY_KEY_STATUS, 0, &pair);
  EXPECT_STREQ(pair.value, "OK");
  status = ZN_VERIFY_STATUS_CORRUPT;
  ASSERT_EQ(hx_observe_update(o), 0u);
  hx_observe_get(o, ZN_VERIFY_KEY_STATUS, 0, &pair);
  EXPECT_STREQ(pair.value, "Corrupt");
  hx_observe_detach(o, &status);
  hx_observe_destroy(o);
}

// What the three lists say for a mask and the stage that begins. Stages
// are placed by the order they run in: the fast index check (0x100) runs
// before everything, the statistics fix (5) after the online references.
TEST_F(VerifyNames, StageLists) {
  struct Case {
    u32 mask;
    u32 stage;
    const char* completed;
    const char* current;
    const char* pending;
  };
  const Case cases[] = {
      {127, 0, "", "Initialising",
       "Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References, Index Cluster "
       "References, Blocklet References"},
      {71, 1, "", "Clusters", "BLOB Index, BLOB Data, Statistics"},
      {71, 2, "Clusters", "BLOB Index", "BLOB Data, Statistics"},
      {71, 4, "Clusters, BLOB Index", "BLOB Data", "Statistics"},
      {71, 5, "Clusters, BLOB Index, BLOB Data", "Statistics", ""},
      {79, 8, "Clusters, BLOB Index, BLOB Data, Statistics", "Index Blocklet References", ""},
      // Statistics only with both the clusters and the BLOB data.
      {0x1 | 0x2, 2, "Clusters", "BLOB Index", ""},
      // The cluster-table stage stands where the clusters run.
      {0x40 | 0x4, 64, "", "", "BLOB Data"},
      // The fast index check runs first: nothing is done yet.
      {0x100 | 0x1 | 0x8, 0x100, "", "", "Clusters, Index Blocklet References"},
      // Online references run before the statistics fix.
      {0x4000 | 0x5, 0x4000, "Clusters, BLOB Data", "Blocklet References Online", "Statistics"},
      {0x4000 | 0x5, 5, "Clusters, BLOB Data, Blocklet References Online", "Statistics", ""},
      // The resume bit, and a stage of 0x10000, count as the online stage.
      {0x10000, 0, "", "Initialising", "Blocklet References Online"},
      {0x10000 | 0x20, 0x10000, "", "Blocklet References Online", "Blocklet References"},
      {0x10000 | 0x20, 32, "Blocklet References Online", "Blocklet References", ""},
      {0, 0, "", "Initialising", ""},
      // The statistics stage (0x800) is no display stage of its own.
      {0x800 | 0x8, 0x800, "", "", "Index Blocklet References"},
  };
  hx_observe_t* o = nullptr;
  ASSERT_EQ(hx_observe_create(&o), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " stage " << c.stage);
    zn_verify_publish_stages(o, c.mask, c.stage);
    hx_observe_pair pair;
    hx_observe_get(o, ZN_VERIFY_KEY_COMPLETED, 0, &pair);
    EXPECT_STREQ(pair.value, c.completed);
    hx_observe_get(o, ZN_VERIFY_KEY_CURRENT, 0, &pair);
    EXPECT_STREQ(pair.value, c.current);
    hx_observe_get(o, ZN_VERIFY_KEY_PENDING, 0, &pair);
    EXPECT_STREQ(pair.value, c.pending);
  }
  hx_observe_destroy(o);
}

TEST_F(VerifyNames, StagesRefuseBothOnlineBits) {
  const std::string message =
      hx::assertion_message([] { zn_verify_publish_stages(nullptr, 0x4000 | 0x10000, 0); });
  EXPECT_NE(message.find("RCVOL resume and normal actions should not both be set."),
            std::string::npos)
      << message;
}

// Which of two errors survives the merge (the other is freed): corruption
// (6) and a missing BLOB (5) are gathered, anything else wins over them.
TEST_F(VerifyNames, MergeKeepsTheMoreSeriousError) {
  struct Case {
    u32 a;  // 0: no error
    u32 b;
    u32 kept;
    const char* text;  // the kept stack's message
  };
  const Case cases[] = {
      {0, 0, 0, ""},    {6, 0, 6, "a"},   {0, 6, 6, "b"},   {0, 17, 17, "b"},
      {17, 6, 17, "a"}, {6, 17, 17, "b"}, {5, 17, 17, "b"}, {17, 10017, 17, "a"},
      {6, 6, 6, "a"},   {6, 5, 6, "a"},   {5, 6, 5, "a"},   {10017, 5, 10017, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " with " << c.b);
    const u64 a = c.a != 0 ? es_create(c.a, "a") : 0;
    const u64 b = c.b != 0 ? es_create(c.b, "b") : 0;
    const u64 kept = zn_verify_merge_errors(a, b);
    EXPECT_EQ(kept != 0 ? es_code(kept) : 0u, c.kept);
    EXPECT_EQ(kept != 0 ? std::string(es_message(kept, 0)) : "", c.text);
    EXPECT_EQ(kept != 0 ? es_count(kept) : 0u, c.kept != 0 ? 1u : 0u);
    if (kept != 0) es_free(kept);
  }
}

}  // namespace zn_verify_blobs_test
