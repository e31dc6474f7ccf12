// The cluster reuse table over a real cluster table of runs of 128: which
// number comes next (the densest run against the threshold, the run of the
// next unused number, the table search over numbers in use, exhaustion),
// the cursor moved back by a number made reusable, next unused moved past
// a recorded number, and the corrections with their Debug lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "halvex/containers/hx_range_list.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_reuse_table.h"
#include "zarnel/cluster/zn_cluster_table_testing.h"

namespace {
namespace zn_cluster_reuse_table_test {

using namespace zn_cluster_table_testing;

// "Internal reference: #<site>." then the two exhaustion lines, oldest
// first; "" for success.
std::string take_lines(u64 es) {
  if (es == 0) return "";
  std::string text = es_text(es, ES_LAYOUT_WIRE);
  text += " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}

std::string exhausted(const char* site) {
  return std::string("Internal reference: #") + site +
         ".\n-\nCluster reuse table reached cluster limit.\n-\nZarnel is full. (code 10016)";
}

class ClusterReuseTable : public TableTest {
 protected:
  void TearDown() override {
    if (reuse_ != nullptr) {
      EXPECT_TRUE(ok(zn_cluster_reuse_table_destroy(reuse_)));
    }
    hx_range_list_destroy(excluded_);
    TableTest::TearDown();
  }

  void set_setting(u32 id, i64 value) { zn_settings_set_integer(pool_.settings(), id, value); }

  // A new table up to `highest` with every cluster in use (not reusable)
  // but `reusable`, written out and dropped from the run cache so that
  // nothing is cached until the reuse table asks. Held: what the
  // allocator always holds, the numbers above the limit.
  void make(u32 highest, std::initializer_list<u32> reusable) {
    if (reuse_ != nullptr) {
      EXPECT_TRUE(ok(zn_cluster_reuse_table_destroy(reuse_)));
    }
    reuse_ = nullptr;
    if (table_ != nullptr) close();
    std::filesystem::remove_all(root_);
    hx_range_list_remove(excluded_, 0, 0xFFFFFFFF);
    const i64 limit = zn_settings_get_integer(pool_.settings(), ZN_SETTING_MaxClusterCount);
    if (limit < 0xFFFFFFFF) hx_range_list_add(excluded_, static_cast<u32>(limit) + 1, 0xFFFFFFFF);
    open_in_use(highest, reusable);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ok(zn_cluster_reuse_table_create(&reuse_, table_, log_.get(), pool_.settings())));
  }

  // The next number, which the caller then holds (excluded from later
  // allocations); 0 with the error's lines in *error.
  u32 next(std::string* error = nullptr) {
    u32 c = 0;
    const std::string text = take_lines(zn_cluster_reuse_table_allocate(reuse_, excluded_, &c));
    if (error != nullptr)
      *error = text;
    else
      EXPECT_EQ(text, "");
    if (c != 0) hx_range_list_add(excluded_, c, c);
    return c;
  }
  std::vector<u32> next_n(u32 n) {
    std::vector<u32> out;
    for (u32 i = 0; i < n; i++) out.push_back(next());
    return out;
  }
  u32 reusable(u32 c, bool cheap = false) {
    u32 r = 9;
    EXPECT_TRUE(ok(zn_cluster_reuse_table_get_is_reusable(reuse_, c, cheap, &r)));
    return r;
  }

  zn_cluster_reuse_table* reuse_ = nullptr;
  hx_range_list* excluded_ = hx_range_list_create(0);
};

// What comes out of a table whose clusters 1..300 are in use but a few:
// runs below the threshold are passed over while unused numbers remain,
// a run at the threshold is taken (its numbers in use skipped by a table
// search), and without unused numbers any run with one reusable number
// does, until none is left.
TEST_F(ClusterReuseTable, NumbersComeFromTheDensestRunOrTheUnusedOnes) {
  struct Case {
    const char* name;
    u32 limit;
    u32 threshold;
    std::initializer_list<u32> reusable;
    std::vector<u32> expected;
    const char* then;  // the error after them, or nullptr
  };
  const Case cases[] = {
      {"below the threshold: on into the run of the next unused number",
       0xFFFFFFFF,
       1984,
       {5, 200},
       {301, 302, 303},
       nullptr},
      {"at the threshold: the densest run first, then the unused ones",
       0xFFFFFFFF,
       3,
       {5, 6, 130, 131, 140, 250},
       {130, 131, 140, 250, 301},
       nullptr},
      {"no unused numbers: a single reusable number still serves",
       300,
       1984,
       {200},
       {200},
       "EE0315DF"},
      {"no unused numbers and none reusable", 300, 1984, {}, {}, "EE0315DF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_setting(ZN_SETTING_MaxClusterCount, c.limit);
    set_setting(ZN_SETTING_ClusterTableReuseThreshold_, c.threshold);
    make(300, c.reusable);
    EXPECT_EQ(next_n(static_cast<u32>(c.expected.size())), c.expected);
    if (c.then != nullptr) {
      std::string error;
      EXPECT_EQ(next(&error), 0u);
      EXPECT_EQ(error, exhausted(c.then));
    }
  }
}

// Without reuse the numbers ascend from the highest used + 1 to the
// limit, the table untouched; then the pool is full.
TEST_F(ClusterReuseTable, WithoutReuseNumbersAscendToTheLimit) {
  set_setting(ZN_SETTING_ClusterTableReuseClusters_, 0);
  set_setting(ZN_SETTING_MaxClusterCount, 14);
  make(10, {3, 4});
  EXPECT_EQ(next_n(4), (std::vector<u32>{11, 12, 13, 14}));
  std::string error;
  EXPECT_EQ(next(&error), 0u);
  EXPECT_EQ(error, exhausted("E857EFF4"));
  EXPECT_EQ(reusable(3), 0u);  // no table: only unused numbers are reusable
}

// A number that becomes reusable behind the cursor of the run being
// reused is the next one handed out; one behind a run not being reused
// waits for that run.
TEST_F(ClusterReuseTable, AReusableNumberBehindTheCursorComesNext) {
  set_setting(ZN_SETTING_ClusterTableReuseThreshold_, 3);
  make(300, {130, 135, 140, 150});
  EXPECT_EQ(next(), 130u);
  // 130 is created and given back: no longer held, but in use.
  ASSERT_TRUE(
      ok(zn_cluster_reuse_table_set_reusable(reuse_, 130, false, ZN_CLUSTER_TABLE_REASON_UPDATE)));
  hx_range_list_remove(excluded_, 130, 130);
  EXPECT_EQ(next_n(2), (std::vector<u32>{135, 140}));  // the cursor passed 130 on the way
  ASSERT_TRUE(
      ok(zn_cluster_reuse_table_set_reusable(reuse_, 131, true, ZN_CLUSTER_TABLE_REASON_UPDATE)));
  ASSERT_TRUE(
      ok(zn_cluster_reuse_table_set_reusable(reuse_, 7, true, ZN_CLUSTER_TABLE_REASON_UPDATE)));
  EXPECT_EQ(next_n(2), (std::vector<u32>{131, 150}));
}

// Recording any number at or above next unused moves next unused past
// it, with or without a table, and whether it is recorded reusable or
// corrected.
TEST_F(ClusterReuseTable, ARecordedNumberAboveTheUsedOnesMovesNextUnusedPastIt) {
  struct Case {
    const char* name;
    i64 reuse;
    bool correct;
  };
  const Case cases[] = {
      {"no table, set", 0, false},
      {"no table, correct", 0, true},
      {"table, set", 1, false},
      {"table, correct", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_setting(ZN_SETTING_ClusterTableReuseClusters_, c.reuse);
    make(10, {});
    EXPECT_EQ(reusable(50), 1u);
    const u64 es = c.correct ? zn_cluster_reuse_table_correct(reuse_, 50, false)
                             : zn_cluster_reuse_table_set_reusable(reuse_, 50, false,
                                                                   ZN_CLUSTER_TABLE_REASON_UPDATE);
    ASSERT_TRUE(ok(es));
    EXPECT_EQ(reusable(50), 0u);
    EXPECT_EQ(reusable(51), 1u);
    if (c.reuse == 0) {
      EXPECT_EQ(next(), 51u);
    }
  }
}

// The answers of get_is_reusable: outside the numbers, unused, from the
// table exactly, and from memory only (unknown for a run not cached).
TEST_F(ClusterReuseTable, IsReusableAnswersFromTheTable) {
  set_setting(ZN_SETTING_MaxClusterCount, 400);
  make(300, {7, 200});
  struct Case {
    u32 cluster;
    bool cheap;
    u32 expected;
  };
  const Case cases[] = {
      {0, false, 0},
      {401, false, 0},
      {301, false, 1},
      {400, true, 1},
      {7, false, 1},
      {8, false, 0},
      {200, false, 1},
      {201, true, 0},  // run 2 is cached since the question before
      {260, true, ZN_CLUSTER_REUSE_UNKNOWN},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reusable(c.cluster, c.cheap), c.expected) << c.cluster << (c.cheap ? " cheap" : "");
}

// A correction logs at Debug which way the record was wrong and rewrites
// it without the cluster table's stale-flag Warning; a right record is
// left alone and logs nothing.
TEST_F(ClusterReuseTable, CorrectionsLogWhichWayTheRecordWasWrong) {
  make(300, {7});
  struct Case {
    u32 cluster;
    bool reusable;
    const char* debug;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {7, false, "Cluster reuse table cluster 7, incorrectly recorded as reusable, correcting..."},
      {8, true,
       "Cluster reuse table cluster 8, incorrectly recorded as not reusable, correcting..."},
      {9, false, nullptr},
  };
  for (const Case& c : cases) {
    log_.clear();
    ASSERT_TRUE(ok(zn_cluster_reuse_table_correct(reuse_, c.cluster, c.reusable)));
    EXPECT_EQ(reusable(c.cluster), c.reusable ? 1u : 0u) << c.cluster;
    if (c.debug == nullptr) {
      EXPECT_TRUE(log_.lines().empty()) << c.cluster;
    } else {
      ASSERT_EQ(log_.lines().size(), 1u) << c.cluster;
      EXPECT_EQ(log_.lines()[0].first, LOG_DEBUG);
      EXPECT_EQ(log_.lines()[0].second, c.debug);
    }
  }
}

// A failed cluster-table operation comes back unchanged and leaves run
// and cursor as they were, so the same numbers come once the disk answers
// again. The failure: a run cache of two runs, one the pinned run being
// reused, the other changed and not yet written; reading the next run
// must write it first, and that write fails.
TEST_F(ClusterReuseTable, AFailedTableOperationLeavesRunAndCursor) {
  set_setting(ZN_SETTING_ClusterTableReuseThreshold_, 1);
  set_setting(ZN_SETTING_ClusterTableCacheSize_, 2 * 16);
  set_setting(ZN_SETTING_ClusterTableFlushPercent_, 100);
  make(300, {5, 9, 200});
  EXPECT_EQ(next_n(2), (std::vector<u32>{5, 9}));
  ASSERT_TRUE(ok(set(1, ZN_CLUSTER_TABLE_COMPACT)));
  const u32 run = reuse_->current_run;
  const u32 cursor = reuse_->cursor;
  const hx_seam_plan plan{1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  u32 c = 0;
  const u64 es = zn_cluster_reuse_table_allocate(reuse_, excluded_, &c);
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  es_free(es);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(reuse_->current_run, run);
  EXPECT_EQ(reuse_->cursor, cursor);
  EXPECT_EQ(next_n(2), (std::vector<u32>{200, 301}));
}

TEST_F(ClusterReuseTable, MisuseAsserts) {
  make(10, {});
  EXPECT_EQ(hx::assertion_message([&] {
              zn_cluster_reuse_table_create(nullptr, table_, log_.get(), pool_.settings());
            }),
            "pp_table should not be NULL!");
  EXPECT_EQ(hx::assertion_message([] { zn_cluster_reuse_table_check(nullptr); }),
            "Cluster reuse table is NULL.");
  zn_cluster_reuse_table copy = *reuse_;
  copy.mag2 = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_reuse_table_check(&copy); }), "MAG2.");
  copy.mag1 = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_reuse_table_check(&copy); }), "MAG1.");
}

}  // namespace zn_cluster_reuse_table_test
}  // namespace
