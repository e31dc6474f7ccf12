// The cluster cache over the real header log, body tree, queue and cluster
// table on the small profile (zn_cluster_cache_testing.h): fake calls above
// it, a fake clock for its timed waits, and for the write-back cases a
// recording (and gating) disk under the queue. ClusterCacheThreads holds the
// cases with threads of their own (ThreadSanitizer runs those).
#include "zarnel/cluster/zn_cluster_cache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <utility>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_mutex_space.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache_testing.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/cluster/zn_cluster_queue_testing.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"
#include "testsupport/scratch_dir.h"

namespace cluster_cache_test {

using Bench = zn_cluster_cache_testing::CacheBench;
using zn_cluster_cache_testing::take_text;

constexpr u32 kComplete = ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE;
constexpr u32 kCachedOnly = ZN_CLUSTER_CACHE_CHECK_OUT_CACHED_ONLY;
constexpr u32 kTry = ZN_CLUSTER_CACHE_CHECK_OUT_TRY;
constexpr u64 kBody = zn_settings_small_testing::kClusterBodySize;

u64 count_of(zn_cluster_cache* cache) {
  return zn_cluster_cache_get_counts(cache, nullptr, nullptr);
}

u64 lines_with(Bench& b, const std::string& text) {
  const auto& lines = b.captured().lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.second.find(text) != std::string::npos; });
}

// Makes clusters first..last with `blocklets` blocklets each, writes them
// back and evicts them: afterwards they exist on disk only.
void make_stored(Bench& b, u32 first, u32 last, u32 blocklets) {
  for (u32 n = first; n <= last; n++) {
    zn_cluster* c = b.check_out(n);
    ASSERT_NE(c, nullptr);
    b.add(c, blocklets);
    ZN_ASSERT_OK(zn_cluster_cache_check_in(b.cache(), c, 0));
  }
  ZN_ASSERT_OK(zn_cluster_cache_flush_modified(b.cache(), b.log()));
  ZN_ASSERT_OK(zn_cluster_cache_drain_queue(b.cache()));
  ZN_ASSERT_OK(zn_cluster_cache_evict_clean(b.cache(), b.log()));
}

// ---------------------------------------------------------------- start

TEST(ClusterCache, AStartFailingAtEachStepIsUndoneAndRetried) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create();
  EXPECT_FALSE(zn_cluster_cache_is_started(cache));
  // Idle operations do nothing on an unstarted cache.
  EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(cache, 1));
  EXPECT_EQ(count_of(cache), 0u);
  for (u32 step = 1; step <= 11; step++) {
    SCOPED_TRACE(step);
    zn_cluster_cache_fail_start_at(step);
    zn_cluster* c = reinterpret_cast<zn_cluster*>(0x1);
    const std::string text =
        take_text(zn_cluster_cache_check_out_unlimited(cache, b.log(), 1, kComplete, &c));
    zn_cluster_cache_fail_start_at(0);
    EXPECT_NE(text.find("Injected start failure at step " + std::to_string(step) + "."),
              std::string::npos)
        << text;
    EXPECT_EQ(c, nullptr);
    EXPECT_FALSE(zn_cluster_cache_is_started(cache));
  }
  // Nothing of the failed starts is left in the way of the next.
  zn_cluster* c = b.check_out(1);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(zn_cluster_cache_is_started(cache));
  ZN_EXPECT_OK(zn_cluster_cache_check_in(cache, c, 0));
}

// ---------------------------------------------------------------- check-out

TEST(ClusterCache, ANewNumberIsAnEmptyCompleteClusterWithRoomAndUsage) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  zn_cluster* c = b.check_out(1, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(zn_cluster_is_complete(c));
  EXPECT_EQ(zn_cluster_get_blocklet_count(c), 0u);
  EXPECT_EQ(cache->body_bytes, kBody);
  EXPECT_EQ(b.record(1).is_new, 1);
  for (u32 group : {ZN_STAT_CLUSTER_USAGE_REFERENCED, ZN_STAT_CLUSTER_USAGE_TRUNCATED,
                    ZN_STAT_CLUSTER_USAGE_SERIALSED}) {
    EXPECT_EQ(b.stat(zn_statistics_cluster_usage_id(group, 0)), 1) << group;
  }
  EXPECT_EQ(zn_cluster_cache_get_created_count(cache), 1u);
  EXPECT_EQ(zn_cluster_cache_get_highest_cluster(cache), 1u);
  // The first blocklets count the cluster as a new stored one, once.
  b.add(c, 2);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  EXPECT_EQ(b.stat(ZN_STAT_STORED_CLUSTER_NEW), 1);
  EXPECT_EQ(b.record(1).is_new, 0);
  c = b.check_out(1);
  b.add(c, 1, 10);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  EXPECT_EQ(b.stat(ZN_STAT_STORED_CLUSTER_NEW), 1);
  EXPECT_EQ(b.record(1).blocklet_count, 3u);
}

TEST(ClusterCache, CheckOutEdgeCases) {
  Bench b(4, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  make_stored(b, 1, 6, 2);
  ASSERT_EQ(count_of(cache), 0u);
  zn_blob_budget* spent = zn_blob_budget_create(16384, 0, 0, 7);
  struct Case {
    const char* what;
    u32 cluster, flags;
    bool budget;
    bool returned;
    i64 denied;  // ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ added
  };
  const Case cases[] = {
      {"cached only, not cached: none, nothing read", 1, kCachedOnly, false, false, 0},
      {"budget refuses, cache not full: none", 1, kComplete, true, false, 1},
      {"no budget: read", 1, kComplete, false, true, 0},
      {"cached only, cached: returned", 1, kCachedOnly | kComplete, false, true, 0},
      {"try, free: returned", 2, kTry, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const i64 denied = b.stat(ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ);
    zn_cluster* out = nullptr;
    ZN_ASSERT_OK(zn_cluster_cache_check_out(cache, b.log(), c.budget ? spent : nullptr, c.cluster,
                                            c.flags, &out));
    EXPECT_EQ(out != nullptr, c.returned);
    EXPECT_EQ(b.stat(ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ) - denied, c.denied);
    EXPECT_EQ(b.record(c.cluster).cluster != nullptr, c.returned);
    if (out != nullptr) {
      ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, out, 0));
    }
  }
  // A full header cache reads in spite of the budget.
  for (u32 n = 3; n <= 4; n++) ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, b.check_out(n), 0));
  ASSERT_EQ(count_of(cache), 4u);
  zn_cluster* out = nullptr;
  ZN_ASSERT_OK(zn_cluster_cache_check_out(cache, b.log(), spent, 5, 0, &out));
  ASSERT_NE(out, nullptr);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, out, 0));
  zn_blob_budget_destroy(spent);
}

TEST(ClusterCacheThreads, ABusyClusterIsNoneWithTryAndWaitedForWithout) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  zn_cluster* held = b.check_out(1);
  ASSERT_NE(held, nullptr);
  zn_cluster* out = reinterpret_cast<zn_cluster*>(0x1);
  ZN_ASSERT_OK(zn_cluster_cache_check_out_unlimited(cache, b.log(), 1, kTry, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(zn_cluster_cache_is_cluster_settled(cache, 1));
  // The lock is the thread's: the waiter checks the cluster in itself.
  std::atomic<zn_cluster*> waited{nullptr};
  std::thread waiter([&] {
    zn_cluster* c = nullptr;
    ZN_EXPECT_OK(zn_cluster_cache_check_out_unlimited(cache, b.log(), 1, kComplete, &c));
    waited = c;
    if (c != nullptr) {
      ZN_EXPECT_OK(zn_cluster_cache_check_in(cache, c, 0));
    }
  });
  // The holder counts once in the name's record, the waiter once more.
  u32 cluster = 1;
  while (mutex_space_get_reference_count(cache->cluster_locks, &cluster) < 2)
    std::this_thread::yield();
  EXPECT_EQ(waited.load(), nullptr);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, held, 0));
  waiter.join();
  EXPECT_EQ(waited.load(), held);
}

TEST(ClusterCache, CheckOutVerifiesReloadsAndClearsTheRcvolMarks) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  make_stored(b, 1, 2, 3);
  // Verification due: the body is loaded though not asked for, and the
  // cluster verified and stamped.
  b.verify().insert(1);
  zn_cluster* c = b.check_out(1, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(zn_cluster_is_complete(c));
  EXPECT_EQ(b.verify_asked(), 1u);
  EXPECT_EQ(b.verified(), 1u);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  // Reload: a modified cached copy is written back and read again; the
  // use count stays.
  c = b.check_out(2);
  b.add(c, 1, 20);
  zn_cluster_set_blocklet_flags(c, 0, ZN_BLOCKLET_FLAG_RCVOL, true);
  const u32 count = zn_cluster_get_blocklet_count(c);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  const u32 uses = b.record(2).uses;
  c = b.check_out(2, ZN_CLUSTER_CACHE_CHECK_OUT_RELOAD);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zn_cluster_get_blocklet_count(c), count);
  EXPECT_EQ(b.record(2).uses, 1u) << uses;
  // Read back with the mark written, the blocklet marked by online
  // reference verification lost it on the way out (a change to write).
  EXPECT_EQ(zn_cluster_blocklets_get_rcvol_count(zn_cluster_get_blocklets(c)), 0u);
  EXPECT_TRUE(zn_cluster_is_modified(c));
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
}

// A cache made before its integrity object exists (a pool's opening code
// makes the integrity later) asks the one handed over before the start.
TEST(ClusterCache, AnIntegrityHandedOverBeforeTheStartIsAsked) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(false, nullptr, true);
  zn_cluster_cache_set_integrity(cache, reinterpret_cast<zn_integrity*>(&b));
  make_stored(b, 1, 1, 2);
  b.verify().insert(1);
  zn_cluster* c = b.check_out(1, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(b.verify_asked(), 1u);
  EXPECT_EQ(b.verified(), 1u);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
}

TEST(ClusterCache, MemoryUsageAndCounts) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create();
  EXPECT_EQ(count_of(cache), 0u);  // idle
  zn_memory_report report{};
  zn_cluster_cache_get_memory_usage(cache, &report);  // starts
  EXPECT_TRUE(zn_cluster_cache_is_started(cache));
  EXPECT_GT(report.cluster_headers, 0u);
  EXPECT_EQ(report.cluster_bodies - report.cluster_bodies % kBody, 0u);
  zn_cluster* c = b.check_out(1);
  zn_memory_report more{};
  zn_cluster_cache_get_memory_usage(cache, &more);
  EXPECT_EQ(more.cluster_bodies - report.cluster_bodies, kBody);
  EXPECT_EQ(more.cluster_cache_index, 0u);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  u64 pool = 0;
  bool full = true;
  EXPECT_EQ(zn_cluster_cache_get_counts(cache, &pool, &full), 1u);
  EXPECT_EQ(pool, 8u);
  EXPECT_FALSE(full);
  EXPECT_EQ(zn_cluster_cache_get_header_slots(b.settings(), b.states()), 8u);
  EXPECT_EQ(zn_cluster_cache_get_body_slots(b.settings()), 4u);
}

// ---------------------------------------------------------------- check-in

TEST(ClusterCache, ACleanCheckInOnlyReleasesTheLock) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  make_stored(b, 1, 1, 3);
  zn_cluster* c = b.check_out(1);
  ASSERT_NE(c, nullptr);
  const zn_cluster_cache_record before = b.record(1);
  const u32 ids[] = {ZN_STAT_STORED_CLUSTER_NEW, ZN_STAT_STORED_CLUSTER_EMPTY,
                     ZN_STAT_DELETED_CLUSTERS, ZN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT};
  std::vector<i64> stats;
  for (u32 id : ids) stats.push_back(b.stat(id));
  // Skewed figures would move buckets were the record consulted.
  {
    hx::MutexLocker lock(cache->mutex);
    zn_cluster_cache_peek_record(cache, 1)->referenced_bytes = 5u << 20;
  }
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  for (size_t i = 0; i < stats.size(); i++) EXPECT_EQ(b.stat(ids[i]), stats[i]) << ids[i];
  EXPECT_EQ(b.record(1).blocklet_count, before.blocklet_count);
  EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(cache, 1));
}

TEST(ClusterCache, TheFiveRecordedFiguresMoveTheUsageBuckets) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  zn_cluster* c = b.check_out(1);
  ASSERT_NE(c, nullptr);
  // Bodies of the small profile stay in the first bucket: the record says
  // 3 MiB, so each group moves the cluster from bucket 3 to bucket 0.
  {
    hx::MutexLocker lock(cache->mutex);
    zn_cluster_cache_record* r = zn_cluster_cache_peek_record(cache, 1);
    r->referenced_bytes = r->truncated_length = r->serialised_length = 3u << 20;
  }
  const std::pair<u32, u32> groups[] = {
      {ZN_STAT_CLUSTER_USAGE_REFERENCED, ZN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT},
      {ZN_STAT_CLUSTER_USAGE_TRUNCATED, ZN_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT},
      {ZN_STAT_CLUSTER_USAGE_SERIALSED, ZN_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT}};
  std::map<u32, i64> before;
  for (const auto& [group, moves] : groups) {
    for (u32 id : {zn_statistics_cluster_usage_id(group, 0),
                   zn_statistics_cluster_usage_id(group, 3u << 20), moves})
      before[id] = b.stat(id);
  }
  b.add(c, 4);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  for (const auto& [group, moves] : groups) {
    SCOPED_TRACE(group);
    const u32 low = zn_statistics_cluster_usage_id(group, 0);
    const u32 high = zn_statistics_cluster_usage_id(group, 3u << 20);
    EXPECT_EQ(b.stat(low) - before[low], 1);
    EXPECT_EQ(b.stat(high) - before[high], -1);
    EXPECT_EQ(b.stat(moves) - before[moves], 1);
  }
  // The record now holds the cluster's own figures.
  c = b.check_out(1, kCachedOnly | kComplete);
  const zn_cluster_cache_record r = b.record(1);
  EXPECT_EQ(r.blocklet_count, zn_cluster_get_blocklet_count(c));
  EXPECT_EQ(r.referenced_bytes, zn_cluster_get_referenced_length(c));
  EXPECT_EQ(r.truncated_length, zn_cluster_get_referenced_end(c));
  EXPECT_EQ(r.serialised_length, zn_cluster_get_used_length(c));
  EXPECT_EQ(r.corrupt_count, zn_cluster_get_placeholder_count(c));
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
}

TEST(ClusterCache, FlagsReachTheTableAndAllocatorWithTheirReasons) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  make_stored(b, 1, 2, 2);
  make_stored(b, 4, 5, 1);
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(cache);
  ASSERT_NE(table, nullptr);
  auto flag = [&](u32 cluster, u32 f) {
    bool set = false;
    EXPECT_EQ(take_text(zn_cluster_table_get_flag(table, cluster, f, true, &set)), "");
    return set;
  };
  // A stale bit is corrected at check-out, in line with the header (a
  // header reason: reported stale).
  ZN_ASSERT_OK(zn_cluster_table_set_flag(table, 1, ZN_CLUSTER_TABLE_COMPRESS, true,
                                         ZN_CLUSTER_TABLE_REASON_UPDATE));
  EXPECT_TRUE(flag(1, ZN_CLUSTER_TABLE_COMPRESS));
  b.captured().clear();
  zn_cluster* c = b.check_out(1);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(flag(1, ZN_CLUSTER_TABLE_COMPRESS));
  EXPECT_EQ(lines_with(b, "cluster 1 flag \"Skipped compression\" is stale"), 1u);
  // A change made under the check-out reaches the table at check-in as a
  // plain update: a placeholder makes the cluster corrupt.
  signature* sg = sg_create(zn_settings_get_hash_function(b.settings()));
  std::vector<u8> hash(sg_get_width(sg), 0x5A);
  sg_destroy(sg);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(c, b.log(), 100, hash.data(), false, 1), 1u);
  b.captured().clear();
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  EXPECT_TRUE(flag(1, ZN_CLUSTER_TABLE_CORRUPT));
  EXPECT_EQ(lines_with(b, "is stale"), 0u);
  EXPECT_EQ(b.record(1).flags & ZN_CLUSTER_TABLE_CORRUPT, ZN_CLUSTER_TABLE_CORRUPT);
  // A new cluster clears every bit from 2 to 32 without a check.
  ZN_ASSERT_OK(zn_cluster_table_set_flag(table, 3, ZN_CLUSTER_TABLE_ALL & ~1u, true,
                                         ZN_CLUSTER_TABLE_REASON_UPDATE));
  b.captured().clear();
  c = b.check_out(3);
  ASSERT_NE(c, nullptr);
  for (u32 f = 2; f <= 32; f <<= 1) EXPECT_FALSE(flag(3, f)) << f;
  EXPECT_EQ(lines_with(b, "is stale"), 0u);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  // The reuse bit goes through the allocator: corrected with a header
  // reason, but without a check while the store's recorded compaction rule
  // differs from the setting.
  for (const bool differs : {false, true}) {
    SCOPED_TRACE(differs);
    const u32 n = differs ? 5 : 4;
    zn_states_set(b.states(), ZN_STATES_STORE_COMPACT_CLUSTERS, differs ? 0 : 1);
    ZN_ASSERT_OK(zn_cluster_table_set_flag(table, n, ZN_CLUSTER_TABLE_REUSE, true,
                                           ZN_CLUSTER_TABLE_REASON_UPDATE));
    b.captured().clear();
    c = b.check_out(n);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(flag(n, ZN_CLUSTER_TABLE_REUSE));
    EXPECT_EQ(lines_with(b, "flag \"Skip Reuse\" is stale"), differs ? 0u : 1u);
    ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  }
}

// ---------------------------------------------------------------- the two over-commits

TEST(ClusterCache, AllCheckedOutOverCommitsAHeaderSlotAfterTheWait) {
  Bench b(4, 8);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  std::vector<zn_cluster*> held;
  for (u32 n = 1; n <= 4; n++) held.push_back(b.check_out(n));
  EXPECT_EQ(b.clock().waits, 0u);
  // Every cached cluster is checked out: one second's wait, then a slot
  // more, with the Warning once.
  for (u32 n = 5; n <= 6; n++) {
    SCOPED_TRACE(n);
    const u64 waited = b.clock().waited_ms;
    held.push_back(b.check_out(n));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_EQ(b.clock().waited_ms - waited, 1000u);
    EXPECT_EQ(count_of(cache), n);
  }
  EXPECT_EQ(lines_with(b, "Cluster header cache is too small."), 1u);
  EXPECT_EQ(cache->header_overcommit, 2u);
  for (zn_cluster* c : held) ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  // The next insertion evicts the surplus.
  const u64 waited = b.clock().waited_ms;
  zn_cluster* c = b.check_out(7);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(b.clock().waited_ms, waited);
  EXPECT_EQ(count_of(cache), 4u);
  EXPECT_EQ(cache->header_overcommit, 0u);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
}

TEST(ClusterCache, AllBodiesCheckedOutOverCommitsABodyAfterAPassAndItsWait) {
  Bench b(8, 2);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  std::vector<zn_cluster*> held = {b.check_out(1), b.check_out(2)};
  EXPECT_EQ(b.clock().waits, 0u);
  held.push_back(b.check_out(3));
  ASSERT_NE(held.back(), nullptr);
  EXPECT_EQ(b.clock().waited_ms, 1000u);
  EXPECT_EQ(cache->body_bytes, 3 * kBody);
  EXPECT_EQ(cache->body_overcommit, 1u);
  EXPECT_TRUE(b.captured().has(LOG_WARNING, "Cluster body cache is too small."));
  for (zn_cluster* c : held) ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  // The next reservation evicts bodies until it fits.
  zn_cluster* c = b.check_out(4);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(cache->body_bytes, 2 * kBody);
  EXPECT_EQ(cache->body_overcommit, 0u);
  EXPECT_EQ(b.clock().waited_ms, 1000u);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  EXPECT_EQ(lines_with(b, "Cluster body cache is too small."), 1u);
}

// ---------------------------------------------------------------- settings

TEST(ClusterCache, HeaderSlotsFollowTheSettingUpAndDown) {
  Bench b(4, 8);
  ASSERT_TRUE(b.ready());
  zn_cluster_cache* cache = b.create(true);
  for (u32 n = 1; n <= 4; n++) ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, b.check_out(n), 0));
  u64 pool = 0;
  EXPECT_EQ(zn_cluster_cache_get_counts(cache, &pool, nullptr), 4u);
  EXPECT_EQ(pool, 4u);
  // Raised: room for six, no eviction.
  b.set_header_slots(6);
  ZN_ASSERT_OK(zn_cluster_cache_update_settings(cache, b.log()));
  EXPECT_EQ(cache->header_limit, 6u);
  EXPECT_EQ(zn_cluster_cache_get_counts(cache, &pool, nullptr), 4u);
  EXPECT_EQ(pool, 6u);
  // Lowered below the three checked out: the free one goes, the limit
  // stays at three.
  std::vector<zn_cluster*> held = {b.check_out(1), b.check_out(2), b.check_out(3)};
  b.set_header_slots(2);
  ZN_ASSERT_OK(zn_cluster_cache_update_settings(cache, b.log()));
  EXPECT_EQ(cache->header_limit, 3u);
  EXPECT_EQ(count_of(cache), 3u);
  EXPECT_TRUE(b.captured().has(LOG_INFORMATION,
                               "Cluster header cache is too small. Increasing cache size."));
  for (zn_cluster* c : held) ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
}

// ---------------------------------------------------------------- write-back

// A disk under the queue that records each call and can hold body writes
// until released.
struct RecordingDisk {
  zn_cluster_cache* cache = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;        // body writes wait at the disk
  bool hold_reads = false;  // body reads wait at the disk
  u32 held = 0;             // body writes and reads held at the disk
  std::vector<std::string> calls;
  std::function<void()> on_sync;  // run at the next sync of the header log

  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(calls);
    std::sort(out.begin(), out.end());
    return out;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = hold_reads = false;
    changed.notify_all();
  }
  void wait_held(u32 n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held >= n; });
  }

  static RecordingDisk* of(void* arg) { return static_cast<RecordingDisk*>(arg); }
  zn_cluster_header_log* log() { return cache->header_log; }
  zn_cluster_body_tree* tree() { return cache->body_tree; }

  zn_cluster_queue_io io() {
    zn_cluster_queue_io t{};
    t.append = [](void* a, log_object* l, zn_cluster_header_log_element* e, u64 n) {
      for (u64 i = 0; i < n; i++) of(a)->note("header " + std::to_string(e[i].cluster));
      return zn_cluster_header_log_append(of(a)->log(), l, e, n);
    };
    t.read_header = [](void* a, log_object* l, u32 c, zn_cluster** out) {
      return zn_cluster_header_log_read(of(a)->log(), l, c, out);
    };
    t.parse_entry = [](void* a, u32 c, const u8* e) {
      return zn_cluster_header_log_parse_entry(of(a)->log(), c, e);
    };
    t.make_entry = [](void* a, const zn_cluster* c) {
      return zn_cluster_header_log_make_entry(of(a)->log(), c);
    };
    t.flush_log = [](void* a, log_object* l) {
      if (of(a)->on_sync) std::exchange(of(a)->on_sync, nullptr)();
      return zn_cluster_header_log_flush(of(a)->log(), l, false);
    };
    t.body_read = [](void* a, log_object* l, u32 c, zn_cluster_body* body) {
      RecordingDisk* d = of(a);
      {
        std::unique_lock<std::mutex> lock(d->mutex);
        if (d->hold_reads) {
          d->held++;
          d->changed.notify_all();
          d->changed.wait(lock, [d] { return !d->hold_reads; });
        }
      }
      return zn_cluster_body_tree_read(d->tree(), l, c, body);
    };
    t.body_read_range = [](void* a, log_object* l, u32 c, u64 offset, u64 length, u8* buffer,
                           u64* read) {
      return zn_cluster_body_tree_read_range(of(a)->tree(), l, c, offset, length, buffer, read);
    };
    t.body_write = [](void* a, log_object* l, u32 c, const zn_cluster_body* body, bool temporary,
                      i64* change) {
      RecordingDisk* d = of(a);
      d->note(std::string(temporary ? "safe body " : "body ") + std::to_string(c));
      {
        std::unique_lock<std::mutex> lock(d->mutex);
        if (d->hold) {
          d->held++;
          d->changed.notify_all();
          d->changed.wait(lock, [d] { return !d->hold; });
        }
      }
      return zn_cluster_body_tree_write(d->tree(), l, c, body, temporary, change);
    };
    t.body_truncate = [](void* a, log_object* l, u32 c, u64 length, i64 change) {
      return zn_cluster_body_tree_truncate(of(a)->tree(), l, c, length, change);
    };
    t.body_shrink = [](void* a, log_object* l, u32 c) {
      of(a)->note("shrink " + std::to_string(c));
      return zn_cluster_body_tree_shrink(of(a)->tree(), l, c);
    };
    t.body_commit = [](void* a, log_object* l, u32 c, u64 length) {
      return zn_cluster_body_tree_commit(of(a)->tree(), l, c, length);
    };
    t.body_finish_cut = [](void* a, log_object* l, u32 c, u64 length) {
      return zn_cluster_body_tree_finish_cut(of(a)->tree(), l, c, length);
    };
    t.body_replace = [](void* a, log_object* l, u32 c) {
      of(a)->note("swap " + std::to_string(c));
      return zn_cluster_body_tree_replace(of(a)->tree(), l, c);
    };
    t.body_exists = [](void* a, log_object* l, u32 c, bool* exists) {
      return zn_cluster_body_tree_exists(of(a)->tree(), l, c, false, exists);
    };
    t.body_sync = [](void* a, log_object* l) {
      return zn_cluster_body_tree_sync(of(a)->tree(), l);
    };
    t.arg = this;
    return t;
  }
};

TEST(ClusterCache, WriteStatesReachTheirQueueCalls) {
  struct Case {
    const char* what;
    u32 state;
    bool preallocator;
    std::vector<std::string> calls;  // sorted
  };
  const Case cases[] = {
      {"2: the header", 2, false, {"header 1"}},
      {"4: the body, then its header", 2 | 4, false, {"body 1", "header 1"}},
      {"16: the body staged, its header, the swap",
       2 | 4 | 16,
       false,
       {"header 1", "safe body 1", "swap 1"}},
      {"8 with a pre-allocator: the shrink", 8, true, {"shrink 1"}},
      {"8 without one: nothing queued", 8, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b(8, 4);
    ASSERT_TRUE(b.ready());
    if (c.preallocator) {
      b.set(ZN_SETTING_ClusterAllocateLowThreshold, 1);
      b.set(ZN_SETTING_ClusterAllocateHighThreshold, 2);
    }
    RecordingDisk disk;
    const zn_cluster_queue_io io = disk.io();
    disk.cache = b.create(false, &io);
    zn_cluster_cache* cache = disk.cache;
    make_stored(b, 1, 1, 2);
    ASSERT_EQ(cache->preallocator != nullptr, c.preallocator);
    zn_cluster* cluster = b.check_out(1);
    ASSERT_NE(cluster, nullptr);
    disk.taken();
    zn_cluster_mark_modified(cluster, c.state);
    ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, cluster, 0));
    const u32 one = 1;
    array_t* list = array_create(sizeof(u32));
    array_append(list, &one);
    ZN_ASSERT_OK(zn_cluster_cache_flush_clusters(cache, b.log(), list));
    array_destroy(list);
    EXPECT_EQ(disk.taken(), c.calls);
    EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(cache, 1));
    b.destroy();
  }
}

TEST(ClusterCacheThreads, CheckInWithWriteWhileTheQueueRefusesKeepsTheClusterModified) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  b.set(ZN_SETTING_CompressionFunction, 0);
  b.set(ZN_SETTING_ClusterQueueSize, kBody);
  RecordingDisk disk;
  const zn_cluster_queue_io io = disk.io();
  disk.cache = b.create(true, &io);
  zn_cluster_cache* cache = disk.cache;
  disk.hold = true;
  // Cluster 1's body (most of the queue's room) is held at the disk.
  zn_cluster* big = b.check_out(1);
  b.add(big, 20);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, big, ZN_CLUSTER_CACHE_CHECK_IN_WRITE));
  disk.wait_held(1);
  zn_cluster* c = b.check_out(2);
  b.add(c, 3);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, ZN_CLUSTER_CACHE_CHECK_IN_WRITE));
  c = b.check_out(2, kCachedOnly);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(zn_cluster_is_modified(c));
  EXPECT_TRUE(zn_cluster_is_complete(c));
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  disk.release();
  ZN_ASSERT_OK(zn_cluster_cache_flush_modified(cache, b.log()));
  ZN_ASSERT_OK(zn_cluster_cache_drain_queue(cache));
  EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(cache, 2));
}

// The body pool keeps buffers for what the body cache and the queue may
// hold while the cache runs, and nothing once it is gone.
TEST(ClusterCache, TheBodyPoolIsBoundByTheCacheAndQueueAndEmptiedAtTheClose) {
  Bench b(8, 4);
  ASSERT_TRUE(b.ready());
  b.set(ZN_SETTING_ClusterQueueSize, 3 * kBody - 512);
  const u64 size = zn_cluster_body_get_allocation_size(b.settings());
  zn_cluster_cache* cache = b.create(true);
  EXPECT_EQ(zn_cluster_body_pool_get_bound(size), 4u + 3u);
  make_stored(b, 1, 6, 2);  // six bodies made, written and let go
  EXPECT_GT(zn_cluster_body_pool_get_kept(size), 0u);
  EXPECT_LE(zn_cluster_body_pool_get_kept(size), 7u);
  // A new cluster takes one of them.
  const u64 kept = zn_cluster_body_pool_get_kept(size);
  zn_cluster* c = b.check_out(7);
  b.add(c, 1);
  EXPECT_EQ(zn_cluster_body_pool_get_kept(size), kept - 1);
  ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  b.destroy();
  EXPECT_EQ(zn_cluster_body_pool_get_bound(size), 0u);
  EXPECT_EQ(zn_cluster_body_pool_get_kept(size), 0u);
}

// A body written back while the cache keeps it goes to the queue without a
// copy. Read meanwhile, the cluster answers its bytes; changed meanwhile
// (appended to over its padding, or compacted), it takes a copy, the
// change stays the cache's and the queue writes the bytes of the flush.
TEST(ClusterCacheThreads, AKeptBodyInItsQueuedWriteIsReadAndChangedWithoutTouchingTheWrite) {
  const Bytes dropped = zn_cluster_testing::text_data(3000, 99);
  const Bytes appended = zn_cluster_testing::text_data(3000, 1050);
  std::vector<Bytes> kept;
  for (u32 i = 0; i < 4; i++) kept.push_back(zn_cluster_testing::text_data(3000, 1000 + i));
  struct Case {
    const char* what;
    bool compact;              // else appended to
    std::vector<Bytes> after;  // the cluster's blocklets after the change
  };
  std::vector<Bytes> compacted = kept;
  std::vector<Bytes> grown = {dropped};
  grown.insert(grown.end(), kept.begin(), kept.end());
  grown.push_back(appended);
  const Case cases[] = {{"appended", false, grown}, {"compacted", true, compacted}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bench b(8, 4);
    ASSERT_TRUE(b.ready());
    RecordingDisk disk;
    const zn_cluster_queue_io io = disk.io();
    disk.cache = b.create(true, &io);
    zn_cluster_cache* cache = disk.cache;
    auto read = [&](zn_cluster* cluster, u32 index) {
      Bytes out(8192);
      ZN_EXPECT_OK(zn_cluster_get_blocklet_data(cluster, b.log(), nullptr, index, out.data(),
                                                static_cast<u32>(out.size())));
      zn_cluster_blocklet_entry e;
      zn_cluster_get_blocklet_entry(cluster, index, &e);
      out.resize(e.length);
      return out;
    };
    zn_cluster* c = b.check_out(1);
    ASSERT_NE(c, nullptr);
    // The first blocklet has no reference: compaction drops it.
    const Bytes hash = b.hash(dropped);
    ASSERT_EQ(zn_cluster_add_blocklet(c, b.statistics(), ZN_CLUSTER_OWN_COMPRESSION, dropped.data(),
                                      3000, 3000, hash.data(), 0, 0, b.log()),
              1u);
    b.add(c, 4);
    zn_cluster_pad_body(c);  // the flush writes the bytes as they are now
    const u8* data = zn_cluster_body_get_data(zn_cluster_get_body(c));
    const Bytes flushed(data, data + zn_cluster_get_body_length(c));
    ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));

    disk.hold = true;
    std::thread flusher([&] {
      const u32 one = 1;
      array_t* list = array_create(sizeof(u32));
      array_append(list, &one);
      ZN_EXPECT_OK(zn_cluster_cache_flush_clusters(cache, b.log(), list));
      array_destroy(list);
    });
    disk.wait_held(1);
    c = b.check_out(1, kCachedOnly);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(zn_cluster_body_is_shared(zn_cluster_get_body(c)));  // not copied
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(read(c, i + 1), kept[i]) << i;
    if (k.compact) {
      ZN_EXPECT_OK(zn_cluster_compact(c, b.statistics(), nullptr, b.log()));
    } else {
      b.add(c, 1, 50);
    }
    EXPECT_FALSE(zn_cluster_body_is_shared(zn_cluster_get_body(c)));
    EXPECT_EQ(zn_cluster_get_blocklet_count(c), k.after.size());
    for (u32 i = 0; i < k.after.size(); i++) EXPECT_EQ(read(c, i), k.after[i]) << i;
    ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
    disk.release();
    flusher.join();

    // On disk: the bytes of the flush, not of the change.
    zn_cluster_body* stored = zn_cluster_body_create();
    ZN_ASSERT_OK(zn_cluster_body_tree_read(disk.tree(), b.log(), 1, stored));
    const u8* on_disk = zn_cluster_body_get_data(stored);
    EXPECT_EQ(Bytes(on_disk, on_disk + zn_cluster_body_get_size(stored)), flushed);
    zn_cluster_body_destroy(stored);

    // The change is written at the close and read back after it.
    b.destroy();
    b.create(true);
    c = b.check_out(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zn_cluster_get_blocklet_count(c), k.after.size());
    for (u32 i = 0; i < k.after.size(); i++) EXPECT_EQ(read(c, i), k.after[i]) << i;
    ZN_ASSERT_OK(zn_cluster_cache_check_in(b.cache(), c, 0));
  }
}

// Room reserved by a load still reading is counted before its body is
// cached: a reservation meanwhile finds the body cache empty, which is a
// pass that frees nothing (then the wait and the over-commit), not a fault.
TEST(ClusterCacheThreads, BodyRoomWhileTheOnlyBodyIsStillBeingRead) {
  Bench b(8, 1);
  ASSERT_TRUE(b.ready());
  RecordingDisk disk;
  const zn_cluster_queue_io io = disk.io();
  disk.cache = b.create(true, &io);
  zn_cluster_cache* cache = disk.cache;
  make_stored(b, 1, 2, 2);
  ASSERT_EQ(cache->body_bytes, 0u);
  {
    std::lock_guard<std::mutex> lock(disk.mutex);
    disk.hold_reads = true;
  }
  std::thread loader([&] {
    zn_cluster* c = b.check_out(1);
    if (c != nullptr) {
      ZN_EXPECT_OK(zn_cluster_cache_check_in(cache, c, 0));
    }
  });
  disk.wait_held(1);
  // Cluster 2's reservation comes while cluster 1's body is at the disk;
  // its own read is held there too, then both go on.
  bool second = false;
  std::thread reader([&] {
    zn_cluster* c = b.check_out(2);
    second = c != nullptr;
    if (c != nullptr) {
      ZN_EXPECT_OK(zn_cluster_cache_check_in(cache, c, 0));
    }
  });
  disk.wait_held(2);
  disk.release();
  reader.join();
  loader.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(b.clock().waited_ms, 1000u);
  EXPECT_EQ(cache->body_bytes, 2 * kBody);
  EXPECT_EQ(lines_with(b, "Cluster body cache is too small."), 1u);
}

// ---------------------------------------------------------------- flush, destroy, start again

TEST(ClusterCacheThreads, AfterFlushDestroyAndStartEveryClusterLoadsItsLastCheckedInContent) {
  Bench b(4, 2);
  ASSERT_TRUE(b.ready());
  std::map<u32, std::vector<u8>> bodies;
  std::map<u32, u32> counts;
  auto remember = [&](zn_cluster* c) {
    const u8* data = zn_cluster_body_get_data(zn_cluster_get_body(c));
    bodies[zn_cluster_get_number(c)].assign(data, data + zn_cluster_get_body_length(c));
    counts[zn_cluster_get_number(c)] = zn_cluster_get_blocklet_count(c);
  };
  zn_cluster_cache* cache = b.create();
  // Eight clusters through four slots and two bodies: evictions write
  // some back, check-ins with the write flag others, the rest at the end.
  for (u32 n = 1; n <= 8; n++) {
    zn_cluster* c = b.check_out(n);
    ASSERT_NE(c, nullptr);
    b.add(c, 1 + n % 4);
    remember(c);
    ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, n % 2 ? ZN_CLUSTER_CACHE_CHECK_IN_WRITE : 0));
  }
  // A second change of two of them, flushed by number.
  array_t* list = array_create(sizeof(u32));
  for (u32 n : {2u, 7u}) {
    zn_cluster* c = b.check_out(n);
    b.add(c, 1, 50);
    remember(c);
    ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
    array_append(list, &n);
  }
  ZN_ASSERT_OK(zn_cluster_cache_flush_clusters(cache, b.log(), list));
  array_destroy(list);
  b.destroy();
  EXPECT_GT(lines_with(b, "Emptying cluster cache"), 0u);
  cache = b.create();
  for (const auto& [n, body] : bodies) {
    SCOPED_TRACE(n);
    zn_cluster* c = b.check_out(n);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zn_cluster_get_blocklet_count(c), counts[n]);
    ASSERT_GE(zn_cluster_get_body_length(c), body.size());
    EXPECT_EQ(
        std::memcmp(zn_cluster_body_get_data(zn_cluster_get_body(c)), body.data(), body.size()), 0);
    ZN_ASSERT_OK(zn_cluster_cache_check_in(cache, c, 0));
  }
}

// Destroy waits for clusters busy when it begins; one checked out after
// the queue is flushed, and never checked in, is the assertion.
TEST(ClusterCacheDeathTest, DestroyingWithAClusterCheckedOutAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child makes its bench in here and dies with it.
  test_scratch::ChildScratch child_scratch;
  EXPECT_DEATH(
      {
        Bench b(4, 2);
        RecordingDisk disk;
        const zn_cluster_queue_io io = disk.io();
        disk.cache = b.create(true, &io);
        zn_cluster_cache_check_in(disk.cache, b.check_out(3), 0);
        disk.on_sync = [&] { std::thread([&] { b.check_out(3); }).join(); };
        (void)zn_cluster_cache_destroy(disk.cache, b.log());
      },
      "Cluster 3 is still busy.");
}

}  // namespace cluster_cache_test
