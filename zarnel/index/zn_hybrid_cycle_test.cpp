// The hybrid cycle's write-backs in the background: what lookups answer
// while some are in flight (held at the writer), disk lookups that do not
// wait for them, further fills that wait only with every slot in flight, a
// failed write-back (answered by the next change, nothing lost, folded in
// with the later ones, in order, by the next write-back), and the
// operations that wait for them all: flush, check out, the disk cache's
// flush and destroy. Through the cycle cache, as the index uses it.
#include "zarnel/index/zn_hybrid_cycle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_cache_testing.h"
#include "zarnel/index/zn_cycle_writer.h"

namespace zn_hybrid_cycle_test {

using zn_cycle_cache_testing::accept_any;
using zn_cycle_cache_testing::accept_cluster;
using zn_cycle_cache_testing::kCycleBytes;

constexpr u64 kThreshold = 400;
constexpr u32 kCycle = 5;

// Keys spread over the small profile's 15 buckets; the high word tells them apart.
u64 key_of(u32 n) { return (u64{n + 1} << 32) | (u64{n} * 7 % 15); }
// Cluster of the n-th addition.
u32 cluster_of(u32 n) { return 1000 + n; }

class HybridWriteBack : public zn_cycle_cache_testing::CycleCacheFixture {
 public:
  void SetUp() override {
    zn_cycle_cache_testing::CycleCacheFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(zn_cycle_writer_create(&writer_), 0u);
    store(kCycle, {{kOld, 7}});
    cache_ = zn_cycle_cache_create(ZN_CACHE_MODE_HYBRID, kCycle, 1, kThreshold);
    capacity_ = zn_index_write_cache_get_capacity(settings_, kCycle);
  }
  void TearDown() override {
    if (cache_ != nullptr && !zn_cycle_cache_is_checked_out(cache_)) zn_cycle_cache_destroy(cache_);
    zn_cycle_cache_testing::CycleCacheFixture::TearDown();
  }

  u64 add(u32 n) {
    const zn_cycle_env e = env();
    return zn_cycle_cache_add_entry(cache_, &e, cluster_of(n), key_of(n), bucket_);
  }
  u64 remove(u32 n) {
    const zn_cycle_env e = env();
    return zn_cycle_cache_remove_entry(cache_, &e, cluster_of(n), key_of(n), bucket_, true);
  }
  u64 flush(bool to_disk_cache = false) {
    const zn_cycle_env e = env();
    return zn_cycle_cache_flush(cache_, &e, to_disk_cache);
  }
  u64 check_out_and_in() {
    const zn_cycle_env e = env();
    u8* cycle = nullptr;
    const u64 es = zn_cycle_cache_check_out(cache_, &e, &cycle);
    return es != 0 ? es : zn_cycle_cache_check_in(cache_, &e, cycle);
  }
  void destroy_cache() {
    zn_cycle_cache_destroy(cache_);
    cache_ = nullptr;
  }
  // Additions [from, to), each expected to succeed.
  void add_range(u32 from, u32 to) {
    for (u32 n = from; n < to; ++n) ASSERT_EQ(add(n), 0u) << n;
  }
  // Fills the write cache with additions [from, ...) and adds one more, which
  // hands the full cache to the writer; returns the number after the last.
  u32 fill_and_hand_off(u32 from) {
    const u32 to = from + capacity_ - 1;  // full: one more would fill it
    add_range(from, to);
    EXPECT_EQ(add(to), 0u);
    return to + 1;
  }
  // The lookup without disk reads, accepting only `cluster`.
  u32 cached(u64 key, u32 cluster) {
    const zn_cycle_env e = env();
    u32 result = ZN_CYCLE_UNKNOWN, got = 0;
    u64 state[2] = {};
    u8 hash[8];
    std::memcpy(hash, &key, 8);
    EXPECT_EQ(zn_cycle_cache_find_cached(cache_, &e, hash, key, accept_cluster, &cluster, &result,
                                         &got, state, bucket_),
              0u);
    EXPECT_TRUE(result != ZN_CYCLE_FOUND || got == cluster);
    return result;
  }
  // The full lookup of the key: the cluster found, 0 for none.
  u32 found(u64 key) {
    const zn_cycle_env e = env();
    bool hit = false;
    u32 got = 0;
    u64 state[2] = {};
    u8 hash[8];
    std::memcpy(hash, &key, 8);
    EXPECT_EQ(zn_cycle_cache_find(cache_, &e, nullptr, hash, key, accept_any, nullptr, &hit, &got,
                                  state, bucket_),
              0u);
    return hit ? got : 0;
  }
  // The clusters the cycle on disk holds for the key.
  std::vector<u32> on_disk(u64 key) {
    u8* cycle = stored(kCycle);
    std::vector<u32> clusters = zn_cycle_find_all(cycle, key);
    zn_cycle_destroy(cycle);
    return clusters;
  }
  u64 disk_entries() {
    u8* cycle = stored(kCycle);
    const u64 n = zn_cycle_count_entries(cycle);
    zn_cycle_destroy(cycle);
    return n;
  }
  // Runs the held writer's queue with its first disk operation failing.
  void fail_the_write_back() {
    const hx_seam_plan plan = {1, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&plan);
    zn_cycle_writer_release(writer_);
    zn_cycle_writer_drain(writer_);
    hx_crash_seam_disarm();
  }

  static constexpr u64 kOld = (u64{77} << 32) | 4;  // on disk before the test, cluster 7
  zn_cycle_cache* cache_ = nullptr;
  u32 capacity_ = 0;
};

TEST_F(HybridWriteBack, LookupsDuringAWriteBackSeeEveryChangeMadeBeforeThem) {
  zn_cycle_writer_hold(writer_);
  const u32 next = fill_and_hand_off(0);
  // The cycle on disk is untouched while the write-back waits.
  EXPECT_EQ(disk_entries(), 1u);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 1u + next);
  // Newer changes: slot 0 of the write cache overwritten, one handed-off
  // addition removed, one replaced by another cluster of its key.
  ASSERT_EQ(add(next), 0u);
  ASSERT_EQ(remove(1), 0u);
  ASSERT_EQ(remove(2), 0u);
  const zn_cycle_env e = env();
  ASSERT_EQ(zn_cycle_cache_add_entry(cache_, &e, 55, key_of(2), bucket_), 0u);

  struct Case {
    const char* what;
    u64 key;
    u32 cluster;  // the one the match accepts
    u32 result;   // of the lookup without disk reads
  };
  const Case cases[] = {
      {"handed off, its slot reused", key_of(0), cluster_of(0), ZN_CYCLE_FOUND},
      {"handed off, still in its slot", key_of(next - 3), cluster_of(next - 3), ZN_CYCLE_FOUND},
      {"handed off and removed", key_of(1), cluster_of(1), ZN_CYCLE_ABSENT},
      {"handed off, removed, added again elsewhere: the old pair", key_of(2), cluster_of(2),
       ZN_CYCLE_ABSENT},
      {"handed off, removed, added again elsewhere: the new pair", key_of(2), 55, ZN_CYCLE_FOUND},
      {"added after the hand-off", key_of(next), cluster_of(next), ZN_CYCLE_FOUND},
      {"on disk before: only the disk can tell", kOld, 7, ZN_CYCLE_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(cached(c.key, c.cluster), c.result) << c.what;

  // The full lookup reads the disk beside the write-back that has not
  // begun to write (waiting for it would trip the hold).
  EXPECT_EQ(found(kOld), 7u);
  zn_cycle_writer_release(writer_);
  zn_cycle_writer_drain(writer_);
  EXPECT_EQ(on_disk(key_of(0)), std::vector<u32>{cluster_of(0)});
  EXPECT_EQ(found(key_of(0)), cluster_of(0));
  EXPECT_EQ(found(key_of(1)), 0u);
  EXPECT_EQ(found(key_of(2)), 55u);
  // Counted from the cycle as written, plus what is pending since.
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 1u + next + 1 + 1 - 2);

  ASSERT_EQ(flush(), 0u);
  EXPECT_EQ(on_disk(key_of(1)), std::vector<u32>{});
  EXPECT_EQ(on_disk(key_of(2)), std::vector<u32>{55});
  EXPECT_EQ(disk_entries(), zn_cycle_cache_get_entry_count(cache_));
}

TEST_F(HybridWriteBack, FillsWaitOnlyWithEveryWriteBackSlotInFlight) {
  const i64 writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
  // Held: a fill that waited would trip the hold.
  zn_cycle_writer_hold(writer_);
  u32 next = 0;
  for (u32 i = 0; i < ZN_HYBRID_BACK_LIMIT; ++i) next = fill_and_hand_off(next);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT), writes);
  EXPECT_EQ(disk_entries(), 1u);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 1u + next);
  // One more waits for the oldest, and only for it.
  zn_cycle_writer_release(writer_);
  next = fill_and_hand_off(next);
  EXPECT_GE(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, 1);
  zn_cycle_writer_drain(writer_);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, i64{ZN_HYBRID_BACK_LIMIT} + 1);
  // Every handed-off batch; the additions that handed them off pend.
  EXPECT_EQ(disk_entries(), 1u + next - (ZN_HYBRID_BACK_LIMIT + 1));
  for (u32 n = 0; n < next; ++n) ASSERT_EQ(found(key_of(n)), cluster_of(n)) << n;
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 1u + next);
}

TEST_F(HybridWriteBack, LookupsSeeEveryWriteBackInFlight) {
  zn_cycle_writer_hold(writer_);
  const u32 second = fill_and_hand_off(0) - 1;  // the first addition of the second batch
  const u32 next = fill_and_hand_off(second + 1);
  ASSERT_EQ(remove(1), 0u);
  ASSERT_EQ(remove(second + 1), 0u);
  EXPECT_EQ(disk_entries(), 1u);

  struct Case {
    const char* what;
    u64 key;
    u32 cluster;  // the pair's
    u32 cached;   // the lookup without disk reads, accepting only `cluster`
    bool found;   // by the full lookup
  };
  const Case cases[] = {
      {"in the write cache", key_of(next - 1), cluster_of(next - 1), ZN_CYCLE_FOUND, true},
      {"in the first write-back", key_of(0), cluster_of(0), ZN_CYCLE_FOUND, true},
      {"in the second write-back", key_of(second), cluster_of(second), ZN_CYCLE_FOUND, true},
      {"on disk only", kOld, 7, ZN_CYCLE_UNKNOWN, true},
      {"in the first write-back, removed since", key_of(1), cluster_of(1), ZN_CYCLE_ABSENT, false},
      {"in the second write-back, removed since", key_of(second + 1), cluster_of(second + 1),
       ZN_CYCLE_ABSENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cached(c.key, c.cluster), c.cached);
    // Held before writing: the disk half answers without waiting for them.
    EXPECT_EQ(found(c.key), c.found ? c.cluster : 0u);
  }
  zn_cycle_writer_release(writer_);
  zn_cycle_writer_drain(writer_);
  for (const Case& c : cases) EXPECT_EQ(found(c.key), c.found ? c.cluster : 0u) << c.what;
  ASSERT_EQ(flush(), 0u);
  EXPECT_EQ(on_disk(key_of(1)), std::vector<u32>{});
  EXPECT_EQ(on_disk(key_of(second)), std::vector<u32>{cluster_of(second)});
  EXPECT_EQ(disk_entries(), zn_cycle_cache_get_entry_count(cache_));
}

TEST_F(HybridWriteBack, AFullCacheWithRemovalsIsWrittenBackAtOnce) {
  add_range(0, capacity_ - 2);
  ASSERT_EQ(remove(0), 0u);
  ASSERT_EQ(add(capacity_), 0u);  // full
  const i64 writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
  zn_cycle_writer_hold(writer_);
  ASSERT_EQ(add(capacity_ + 1), 0u);
  // Written on the caller's thread although the writer is held.
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, 1);
  EXPECT_EQ(on_disk(key_of(0)), std::vector<u32>{});
  EXPECT_EQ(on_disk(key_of(1)), std::vector<u32>{cluster_of(1)});
  EXPECT_EQ(on_disk(key_of(capacity_)), std::vector<u32>{cluster_of(capacity_)});
  zn_cycle_writer_release(writer_);
}

TEST_F(HybridWriteBack, AFailedWriteBackIsAnsweredByTheNextChangeAndLosesNothing) {
  zn_cycle_writer_hold(writer_);
  const u32 next = fill_and_hand_off(0);
  fail_the_write_back();
  EXPECT_EQ(disk_entries(), 1u);
  const u64 count = zn_cycle_cache_get_entry_count(cache_);

  // The next change answers with the failure and is not made.
  const u64 es = add(next);
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), count);
  EXPECT_NE(cached(key_of(next), cluster_of(next)), ZN_CYCLE_FOUND);
  // The handed-off additions are still found, from memory.
  EXPECT_EQ(cached(key_of(0), cluster_of(0)), ZN_CYCLE_FOUND);
  EXPECT_EQ(found(key_of(next - 2)), cluster_of(next - 2));

  // The one after it goes ahead; the next write-back writes everything.
  ASSERT_EQ(add(next), 0u);
  ASSERT_EQ(flush(), 0u);
  EXPECT_EQ(disk_entries(), 1u + next + 1);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 1u + next + 1);
  for (u32 n = 0; n <= next; ++n) ASSERT_EQ(on_disk(key_of(n)), std::vector<u32>{cluster_of(n)});
}

TEST_F(HybridWriteBack, AFailedFirstOfTwoWriteBacksKeepsBothAndIsRetriedInOrder) {
  zn_cycle_writer_hold(writer_);
  const u32 second = fill_and_hand_off(0) - 1;
  const u32 next = fill_and_hand_off(second + 1);
  i64 writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
  // The first one fails; the second leaves its additions pending rather
  // than put them on disk ahead of the first's: at most the first's
  // attempt is counted.
  fail_the_write_back();
  EXPECT_LE(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, 1);
  writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
  EXPECT_EQ(disk_entries(), 1u);
  for (u32 n = 0; n < next; ++n) ASSERT_EQ(found(key_of(n)), cluster_of(n)) << n;

  // Answered once, by the next change, which is not made.
  const u64 es = add(next);
  ASSERT_NE(es, 0u);
  es_free(es);
  ASSERT_EQ(add(next), 0u);
  ASSERT_EQ(add(next + 1), 0u);

  // The next write-back writes both batches and the write cache at once,
  // as the same additions in arrival order would have.
  ASSERT_EQ(flush(), 0u);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, 1);
  u8* expected = zn_cycle_create(settings_, kCycle, 0, 0);
  zn_cycle_insert(expected, nullptr, 7, kOld);
  for (u32 n = 0; n < next + 2; ++n) zn_cycle_insert(expected, nullptr, cluster_of(n), key_of(n));
  u8* written = stored(kCycle);
  EXPECT_EQ(std::memcmp(written, expected, kCycleBytes), 0);
  zn_cycle_destroy(written);
  zn_cycle_destroy(expected);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 1u + next + 2);

  // Nothing is left of the failure: the next fills go to the writer again.
  const u32 after = fill_and_hand_off(next + 2);
  zn_cycle_writer_drain(writer_);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, 2);
  EXPECT_EQ(disk_entries(), 1u + after - 1);
}

TEST_F(HybridWriteBack, AFailedWriteBackIsFoldedIntoTheNextFill) {
  zn_cycle_writer_hold(writer_);
  u32 next = fill_and_hand_off(0);
  fail_the_write_back();
  const u64 es = add(next);
  ASSERT_NE(es, 0u);
  es_free(es);
  // A second fill writes the failed batch and the write cache together.
  const i64 writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
  next = fill_and_hand_off(next);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, 1);
  EXPECT_EQ(disk_entries(), 1u + next - 2);  // the last two added after it
  for (u32 n = 0; n < next; ++n) ASSERT_EQ(found(key_of(n)), cluster_of(n)) << n;
}

TEST_F(HybridWriteBack, OperationsThatWriteTheCycleWaitForEveryWriteBack) {
  open_disk_cache();
  struct Case {
    const char* what;
    bool keeps_in_disk_cache;  // the pending additions end in the disk cache
    u64 (*run)(HybridWriteBack* t);
  };
  const Case cases[] = {
      {"flush", false, [](HybridWriteBack* t) { return t->flush(); }},
      {"flush to the disk cache", true, [](HybridWriteBack* t) { return t->flush(true); }},
      {"check out and in", false, [](HybridWriteBack* t) { return t->check_out_and_in(); }},
      {"destroy", false,
       [](HybridWriteBack* t) {
         t->destroy_cache();
         return u64{0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store(kCycle, {{kOld, 7}});
    if (cache_ != nullptr) zn_cycle_cache_destroy(cache_);
    cache_ = zn_cycle_cache_create(ZN_CACHE_MODE_HYBRID, kCycle, 1, kThreshold);
    zn_cycle_writer_hold(writer_);
    const u32 next = fill_and_hand_off(fill_and_hand_off(0));
    // Let go just before the operation: it may start before, during or
    // after either write-back and must find both done.
    zn_cycle_writer_release(writer_);
    ASSERT_EQ(c.run(this), 0u);
    // The handed-off batches are on disk; the additions after them, in the
    // disk cache or the cycle (destroy drops them, as an unload does).
    for (u32 n = 0; n + 2 < next; ++n) {
      ASSERT_EQ(on_disk(key_of(n)), std::vector<u32>{cluster_of(n)}) << n;
    }
    const bool last_on_disk = !c.keeps_in_disk_cache && cache_ != nullptr;
    for (u32 n = next - 2; n < next; ++n) {
      EXPECT_EQ(on_disk(key_of(n)).size(), last_on_disk ? 1u : 0u) << n;
    }
    if (c.keeps_in_disk_cache) {
      EXPECT_FALSE(zn_index_disk_cache_is_empty(disk_));
    }
    if (cache_ != nullptr) zn_cycle_cache_destroy(cache_);
    cache_ = nullptr;
    close_disk_cache();
    std::remove(p("index_cache.dat").c_str());
    open_disk_cache();
  }
}

TEST_F(HybridWriteBack, AFailedWriteBackGoesToTheCycleNotTheDiskCache) {
  open_disk_cache();
  zn_cycle_writer_hold(writer_);
  const u32 next = fill_and_hand_off(0);
  fail_the_write_back();
  // The failure answers the flush first; the flush after it writes the
  // cycle, since a disk cache record holds one write cache only.
  const u64 es = flush(true);
  ASSERT_NE(es, 0u);
  es_free(es);
  ASSERT_EQ(flush(true), 0u);
  EXPECT_TRUE(zn_cycle_cache_is_loaded(cache_));
  EXPECT_TRUE(zn_index_disk_cache_is_empty(disk_));
  EXPECT_EQ(disk_entries(), 1u + next);
}

}  // namespace zn_hybrid_cycle_test
