// The cluster creator over a real header log and body tree of the small
// profile: numbers skipped over stay new and may be created in any order,
// an abandoned number is new again, the maximum and a failed directory
// preparation change nothing, and the highest-number statistic follows
// the highest number from the start.
#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_creator.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_header_log_testing.h"
#include "zarnel/cluster/zn_cluster_pool.h"

namespace {
namespace zn_cluster_creator_test {

using zn_cluster_body_tree_testing::take_text;

class ClusterCreator : public ::testing::Test {
 protected:
  // A log holding clusters 1-5 and 10: six clusters, the highest 10.
  void SetUp() override {
    ASSERT_TRUE(s_.ready());
    ASSERT_EQ(take_text(s_.write({1, 2, 3, 4, 5, 10})), "");
  }
  void TearDown() override { zn_cluster_creator_destroy(creator_); }

  void make() {
    ASSERT_EQ(take_text(zn_cluster_creator_create(s_.settings(), s_.states(),
                                                  s_.bench().statistics(), s_.logger(), s_.log(),
                                                  s_.bench().tree(), s_.pool(), &creator_)),
              "");
  }
  // "" and the cluster, or the error's text and NULL.
  std::string create(u32 number, zn_cluster** out) {
    return take_text(zn_cluster_creator_create_cluster(creator_, s_.logger(), number, out));
  }
  u64 outstanding() const { return zn_cluster_pool_get_outstanding(s_.pool()); }
  u32 prepared() { return zn_cluster_body_tree_get_highest_cluster(s_.bench().tree()); }

  zn_cluster_header_log_testing::Store s_;
  zn_cluster_creator* creator_ = nullptr;
};

// The counters come from the log; the statistic is the highest number (10),
// not the count (6), which differ once numbers were skipped or reused.
TEST_F(ClusterCreator, StartsFromTheLogsCountAndHighest) {
  make();
  EXPECT_EQ(zn_cluster_creator_get_count(creator_), 6u);
  EXPECT_EQ(zn_cluster_creator_get_highest(creator_), 10u);
  EXPECT_EQ(s_.stat(ZN_STAT_HIGHEST_CLUSTER_NUMBER), 10);
  EXPECT_FALSE(zn_cluster_creator_is_new(creator_, 10));
  EXPECT_FALSE(zn_cluster_creator_is_new(creator_, 7));  // below the highest, never given back
  EXPECT_TRUE(zn_cluster_creator_is_new(creator_, 11));
}

// Creating 13 leaves 11 and 12 new; they may come later, in any order; 13
// itself is not new until it is abandoned.
TEST_F(ClusterCreator, NumbersSkippedOverStayNewUntilCreated) {
  make();
  zn_cluster* c13 = nullptr;
  ASSERT_EQ(create(13, &c13), "");
  ASSERT_NE(c13, nullptr);
  EXPECT_EQ(zn_cluster_get_number(c13), 13u);
  EXPECT_TRUE(zn_cluster_is_complete(c13));
  EXPECT_EQ(zn_cluster_get_modified_type(c13),
            u32{ZN_CLUSTER_MODIFIED_HEADER | ZN_CLUSTER_MODIFIED_BODY});
  EXPECT_EQ(zn_cluster_creator_get_count(creator_), 7u);
  EXPECT_EQ(zn_cluster_creator_get_highest(creator_), 13u);
  EXPECT_EQ(s_.stat(ZN_STAT_HIGHEST_CLUSTER_NUMBER), 13);
  EXPECT_GE(prepared(), 13u);
  for (u32 n : {11u, 12u, 14u}) EXPECT_TRUE(zn_cluster_creator_is_new(creator_, n)) << n;
  EXPECT_FALSE(zn_cluster_creator_is_new(creator_, 13));

  zn_cluster* c11 = nullptr;
  ASSERT_EQ(create(11, &c11), "");
  EXPECT_FALSE(zn_cluster_creator_is_new(creator_, 11));
  EXPECT_TRUE(zn_cluster_creator_is_new(creator_, 12));
  EXPECT_EQ(zn_cluster_creator_get_highest(creator_), 13u);
  EXPECT_EQ(zn_cluster_creator_get_count(creator_), 8u);

  zn_cluster* again = nullptr;
  EXPECT_EQ(hx::assertion_message([&] { create(13, &again); }), "Cluster is not new.");

  const u64 out = outstanding();
  zn_cluster_creator_abandon_cluster(creator_, c13);
  EXPECT_TRUE(zn_cluster_creator_is_new(creator_, 13));
  EXPECT_EQ(zn_cluster_creator_get_count(creator_), 7u);
  EXPECT_EQ(zn_cluster_creator_get_highest(creator_), 13u);
  EXPECT_EQ(outstanding(), out - 1);
  ASSERT_EQ(create(13, &c13), "");
  zn_cluster_creator_abandon_cluster(creator_, c13);
  zn_cluster_creator_abandon_cluster(creator_, c11);
}

// A number above MaxClusterCount, and a body directory that cannot be
// made, fail the creation and change nothing: no cluster, the same
// counters, numbers and statistic; the next creation goes through.
TEST_F(ClusterCreator, AFailedCreationChangesNothing) {
  zn_settings_set_integer(s_.settings(), ZN_SETTING_MaxClusterCount, 1000);
  make();
  struct Case {
    const char* name;
    u32 number;
    bool fail_io;
    const char* text;
    u32 code;
  };
  const Case cases[] = {
      {"above the maximum", 1001, false,
       "Zarnel is full.\n     Reached maximum number of clusters.", ZN_ERROR_STORE_FULL},
      // 300 lies in a leaf directory of its own (256 bodies each).
      {"its directory cannot be made", 300, true, nullptr, ZN_ERROR_STORE_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 before_prepared = prepared();
    const u64 before_out = outstanding();
    const hx_seam_plan plan{1, HX_SEAM_FAIL_EIO, -1};
    if (c.fail_io) hx_crash_seam_arm(&plan);
    zn_cluster* made = reinterpret_cast<zn_cluster*>(1);
    const u64 es = zn_cluster_creator_create_cluster(creator_, s_.logger(), c.number, &made);
    hx_crash_seam_disarm();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), c.code);
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(es_text(es, ES_LAYOUT_USER_NO_NEWLINE)), c.text);
    }
    es_free(es);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(zn_cluster_creator_get_count(creator_), 6u);
    EXPECT_EQ(zn_cluster_creator_get_highest(creator_), 10u);
    EXPECT_EQ(s_.stat(ZN_STAT_HIGHEST_CLUSTER_NUMBER), 10);
    EXPECT_TRUE(zn_cluster_creator_is_new(creator_, c.number));
    EXPECT_EQ(outstanding(), before_out);
    if (!c.fail_io) {
      EXPECT_EQ(prepared(), before_prepared);
    }
  }
  zn_cluster* made = nullptr;
  ASSERT_EQ(create(1000, &made), "");
  EXPECT_EQ(zn_cluster_creator_get_highest(creator_), 1000u);
  zn_cluster_creator_abandon_cluster(creator_, made);
}

TEST_F(ClusterCreator, MisuseAsserts) {
  make();
  EXPECT_EQ(hx::assertion_message([] { zn_cluster_creator_check(nullptr); }),
            "Cluster creator is NULL.");
  zn_cluster_creator copy = *creator_;
  copy.mag2 = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_creator_check(&copy); }),
            "Cluster creator MAG2.");
  copy.mag1 = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_creator_check(&copy); }),
            "Cluster creator MAG1.");
}

}  // namespace zn_cluster_creator_test
}  // namespace
