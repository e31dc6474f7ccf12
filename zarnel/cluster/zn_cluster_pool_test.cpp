/*
 * Tests the cluster pool with a fixture that holds one pool and destroys it in TearDown. A test
 * must hand back the clusters it took, since that destroy asserts that none is outstanding; when
 * create was not called, it passes NULL, which destroy accepts. The cases cover counters and
 * object state after get, put and resize, the clean-up of a cancelled creation, the memory figure
 * and the assertion texts.
 */
#include "zarnel/cluster/zn_cluster_pool.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object_pool.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress_testing.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_memory_report.h"

namespace {
namespace zn_cluster_pool_test {

using zn_cluster_testing::Log;
using zn_cluster_testing::Pool;

bool logged(const Log& log, const std::string& part) {
  for (const auto& line : log.lines())
    if (line.second.find(part) != std::string::npos) return true;
  return false;
}

class ClusterPool : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the settings, states and log the pool borrowed are
  // still alive.
  void TearDown() override { zn_cluster_pool_destroy(pool_, log_.get()); }

  void create(u64 count) {
    ASSERT_EQ(zn_cluster_pool_create(store_.settings(), store_.states(), count, log_.get(), &pool_),
              0u);
  }
  u64 idle() const {
    return zn_cluster_pool_get_total(pool_) - zn_cluster_pool_get_outstanding(pool_);
  }

  Pool store_;
  Log log_;
  zn_cluster_pool* pool_ = nullptr;
};

TEST_F(ClusterPool, CreationReportsItsProgressAndFillsThePool) {
  create(5);
  EXPECT_EQ(zn_cluster_pool_get_total(pool_), 5u);
  EXPECT_EQ(idle(), 5u);
  EXPECT_TRUE(logged(log_, "Creating cluster pool"));
  EXPECT_TRUE(logged(log_, "Creating cluster pool completed after"));
  zn_cluster_pool_check(pool_, HX_CHECK_FULL);
}

// A creation stopped at its third cluster answers the cancellation, logs
// the failed report and frees what it made (the sanitizer tree sees a leak).
TEST_F(ClusterPool, ACancelledCreationLeavesNoPool) {
  volatile u8 stop = 0;
  volatile u8* const previous = ms_get_thread_terminate_flag();
  ms_set_thread_terminate_flag(&stop);
  zn_progress_testing::StepHook hook;
  hook.at = [&](u64 done) {
    if (done == 3) stop = 1;
  };
  // A non-NULL start value that is never dereferenced: only creation storing NULL can make the
  // later comparison pass.
  zn_cluster_pool* pool = reinterpret_cast<zn_cluster_pool*>(1);
  const u64 es = zn_cluster_pool_create(store_.settings(), store_.states(), 8, log_.get(), &pool);
  // Restored before the first assertion that can return early, so the thread is not left pointing
  // at this function's local flag.
  ms_set_thread_terminate_flag(previous);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED);
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error creating cluster pool.");
  es_free(es);
  EXPECT_EQ(pool, nullptr);
  EXPECT_TRUE(logged(log_, "Creating cluster pool failed after"));
  EXPECT_TRUE(logged(log_, "Destroying cluster pool"));
}

// Get and put as a table of steps: the counts after each, and what the
// cluster handed out is.
TEST_F(ClusterPool, GetAndPutKeepTheCounts) {
  create(2);
  zn_cluster* a = zn_cluster_pool_get(pool_, 11, true);
  EXPECT_EQ(zn_cluster_get_number(a), 11u);
  EXPECT_TRUE(zn_cluster_is_complete(a));
  zn_cluster* b = zn_cluster_pool_get(pool_, 12, false);
  EXPECT_FALSE(zn_cluster_is_complete(b));
  EXPECT_EQ(idle(), 0u);
  // All are out: the next one is made, and the total grows.
  zn_cluster* c = zn_cluster_pool_get(pool_, 13, false);
  EXPECT_EQ(zn_cluster_pool_get_total(pool_), 3u);
  EXPECT_EQ(zn_cluster_pool_get_outstanding(pool_), 3u);
  zn_cluster_pool_put(pool_, c);
  EXPECT_EQ(idle(), 1u);
  zn_cluster_pool_put(pool_, b);
  zn_cluster_pool_put(pool_, a);
  // Total stays 3: a put returns the extra cluster to the idle ones instead of freeing it.
  EXPECT_EQ(zn_cluster_pool_get_total(pool_), 3u);
  EXPECT_EQ(idle(), 3u);
  zn_cluster_pool_check(pool_, HX_CHECK_FULL);
}

// A complete cluster put back loses its body: the same object comes out
// again incomplete, and can be made complete afresh with an empty body.
TEST_F(ClusterPool, ACompleteClusterPutBackComesOutIncomplete) {
  create(1);
  zn_cluster* cluster = zn_cluster_pool_get(pool_, 7, true);
  const std::vector<u8> data = zn_cluster_testing::text_data(3000, 1);
  const std::vector<u8> hash = store_.hash(data);
  // The body must hold data here, or the zero length and counts checked later would prove nothing.
  ASSERT_EQ(zn_cluster_add_blocklet(cluster, store_.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                    data.data(), 3000, 3000, hash.data(), 0, 1, nullptr),
            1u);
  zn_cluster_pool_put(pool_, cluster);

  zn_cluster* again = zn_cluster_pool_get(pool_, 8, false);
  // With a pool of one the same pointer must return, so the checks below concern the cluster that
  // held data.
  EXPECT_EQ(again, cluster);
  EXPECT_FALSE(zn_cluster_is_complete(again));
  EXPECT_EQ(zn_cluster_get_blocklet_count(again), 0u);
  zn_cluster_pool_put(pool_, again);

  zn_cluster* complete = zn_cluster_pool_get(pool_, 9, true);
  EXPECT_EQ(zn_cluster_get_body_length(complete), 0u);
  EXPECT_EQ(zn_cluster_get_blocklet_count(complete), 0u);
  zn_cluster_pool_put(pool_, complete);
}

TEST_F(ClusterPool, ResizeGrowsShrinksAndRefusesToShrinkBelowTheIdle) {
  create(10);
  zn_cluster* out[4];
  for (u32 i = 0; i < 4; i++) out[i] = zn_cluster_pool_get(pool_, i + 1, false);

  // Needs 10 - 3 = 7 removals, while 10 - 4 = 6 are idle: one short, so it is refused.
  const u64 es = zn_cluster_pool_resize(pool_, 3);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 1u);
  EXPECT_STREQ(es_message(es, 0),
               "Need to shrink the cluster pool by 7 clusters, but only 6 clusters are in its "
               "object pool.");
  EXPECT_STREQ(es_message(es, 1), "Error shrinking cluster pool.");
  es_free(es);
  EXPECT_EQ(zn_cluster_pool_get_total(pool_), 10u);
  EXPECT_EQ(idle(), 6u);

  // The idle column is count - 4, as four clusters stay out: 12 grows, 4 removes all eight idle
  // ones, the second 4 changes nothing and 6 grows again.
  const struct {
    u64 count;
    u64 idle;
  } steps[] = {{12, 8}, {4, 0}, {4, 0}, {6, 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.count);
    ASSERT_EQ(zn_cluster_pool_resize(pool_, s.count), 0u);
    EXPECT_EQ(zn_cluster_pool_get_total(pool_), s.count);
    EXPECT_EQ(idle(), s.idle);
    zn_cluster_pool_check(pool_, HX_CHECK_FULL);
  }
  for (zn_cluster* c : out) zn_cluster_pool_put(pool_, c);
}

TEST_F(ClusterPool, MemorySizeCountsEveryClusterAndTheObjectPool) {
  create(3);
  const u64 cluster = zn_cluster_get_memory_size(store_.settings(), store_.states());
  const u64 expected = object_pool_get_memory_size(pool_->idle) + 3 * cluster + sizeof(*pool_);
  EXPECT_EQ(zn_cluster_pool_get_memory_size(pool_), expected);
  zn_memory_report report{};
  // Starts above zero to show that the report adds to the field and does not overwrite it.
  report.cluster_headers = 5;
  zn_cluster_pool_report_memory(pool_, &report);
  EXPECT_EQ(report.cluster_headers, 5 + expected);
  EXPECT_EQ(report.cluster_table, 0u);
}

TEST_F(ClusterPool, MisuseAsserts) {
  create(1);
  zn_cluster* stranger = store_.cluster(3, false);
  // The stranger is incomplete, so put goes straight to its assertion and never stores the
  // cluster; the test still owns it and destroys it.
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_pool_put(pool_, stranger); }),
            "No clusters are outstanding.");
  zn_cluster_destroy(stranger);

  zn_cluster* held = zn_cluster_pool_get(pool_, 4, false);
  // The full check passes first, with 1 total, 1 outstanding and 0 idle; the assertion then fires
  // before anything is freed, so the pool can be used further.
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_pool_destroy(pool_, log_.get()); }),
            "There are outstanding clusters.");
  zn_cluster_pool_put(pool_, held);

  EXPECT_EQ(hx::assertion_message([] { zn_cluster_pool_check(nullptr, HX_CHECK_LIGHT); }),
            "Cluster pool is NULL.");
  // A shallow copy, so the real pool keeps its guard words and TearDown can still destroy it. The
  // light check ends before the shared mutex and object pool are touched.
  zn_cluster_pool damaged = *pool_;
  damaged.mag2 = 0;
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_pool_check(&damaged, HX_CHECK_LIGHT); }),
            "Cluster pool MAG2.");
}

}  // namespace zn_cluster_pool_test
}  // namespace
