// The cycle cache in every mode: one sequence of adds and removes checked
// against a model in each mode, before and after flush, unload and reload;
// the disk lookup's insertion bucket and the one bucket its add writes;
// what each mode's lookup without disk reads may answer; the hybrid
// cycle's bitmap, pending removals and write-back; pending changes taken
// from the index disk cache, also more than 32767 of them; memory
// figures; and the misuse that asserts.
#include "zarnel/index/zn_cycle_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/index/zn_cycle_cache_testing.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index_write_cache.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/settings/zn_budget_mask.h"

namespace zn_cycle_cache_test {

using zn_cycle_cache_testing::accept_any;
using zn_cycle_cache_testing::accept_cluster;
using zn_settings_small_testing::SmallSettings;

constexpr u64 kThreshold = 400;  // a split threshold inside the small profile's range
constexpr u32 kCycle = 3;

// A key whose home bucket is `home` of the small profile's 15: the low
// word picks the bucket, the high word tells keys apart.
u64 key_in(u32 home, u32 n) { return (u64{n} << 32) | (u64{n} * 15 + home); }

const char* mode_name(u32 mode) {
  static const char* const names[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
  return names[mode];
}

class CycleCache : public zn_cycle_cache_testing::CycleCacheFixture {
 protected:
  void TearDown() override {
    if (cache_ != nullptr && !zn_cycle_cache_is_checked_out(cache_)) zn_cycle_cache_destroy(cache_);
    zn_cycle_cache_testing::CycleCacheFixture::TearDown();
  }
  void make(u32 mode, u64 entries = 0) {
    if (cache_ != nullptr) zn_cycle_cache_destroy(cache_);
    cache_ = zn_cycle_cache_create(mode, kCycle, entries, kThreshold);
  }
  // Whether the cache finds exactly this pair.
  bool holds(u64 key, u32 cluster) {
    const zn_cycle_env e = env();
    bool found = false;
    u32 got = 0;
    u64 state[2] = {};
    u8 hash[8];
    std::memcpy(hash, &key, 8);
    EXPECT_EQ(zn_cycle_cache_find(cache_, &e, nullptr, hash, key, accept_cluster, &cluster, &found,
                                  &got, state, bucket_),
              0u);
    EXPECT_TRUE(!found || got == cluster);
    return found;
  }
  u64 add(u32 cluster, u64 key) {
    const zn_cycle_env e = env();
    return zn_cycle_cache_add_entry(cache_, &e, cluster, key, bucket_);
  }
  u64 remove(u32 cluster, u64 key) {
    const zn_cycle_env e = env();
    return zn_cycle_cache_remove_entry(cache_, &e, cluster, key, bucket_, true);
  }
  u64 flush(bool to_disk_cache = false) {
    const zn_cycle_env e = env();
    return zn_cycle_cache_flush(cache_, &e, to_disk_cache);
  }
  u64 load() {
    const zn_cycle_env e = env();
    return zn_cycle_cache_load(cache_, &e, nullptr);
  }

  zn_cycle_cache* cache_ = nullptr;
};

// ------------------------------------------------------------ one sequence, every mode

TEST_F(CycleCache, EveryModeGivesTheModelsAnswersAfterFlushUnloadAndReload) {
  // Keys crowd into buckets 14 and 0, so probes overflow and wrap from the
  // last bucket to the first; a third of them are removed again, some
  // from overflowed buckets, so removals shift entries back.
  std::vector<std::pair<u64, u32>> added;
  for (u32 n = 0; n < 180; ++n) added.push_back({key_in(n % 2 == 0 ? 14 : 0, n), 1000 + n});
  std::vector<std::pair<u64, u32>> removed;
  for (u32 n = 0; n < 180; n += 3) removed.push_back(added[n]);

  struct Pass {
    u32 mode;
    i64 bitmap_size;  // BitmapSize_: 0 leaves a hybrid cycle without its bitmap
    bool writer;      // full hybrid write caches written back in the background
  };
  for (const Pass& pass :
       {Pass{ZN_CACHE_MODE_DISK, 1024, false}, Pass{ZN_CACHE_MODE_HYBRID, 1024, false},
        Pass{ZN_CACHE_MODE_HYBRID, 0, false}, Pass{ZN_CACHE_MODE_HYBRID, 1024, true},
        Pass{ZN_CACHE_MODE_MEMORY, 1024, false}, Pass{ZN_CACHE_MODE_COMPACT, 1024, false},
        Pass{ZN_CACHE_MODE_EXTENDED, 1024, false}}) {
    const u32 mode = pass.mode;
    SCOPED_TRACE(std::string(mode_name(mode)) + " bitmap " + std::to_string(pass.bitmap_size) +
                 (pass.writer ? " writer" : ""));
    zn_settings_set_integer(settings_, ZN_SETTING_BitmapSize_, pass.bitmap_size);
    if (pass.writer) {
      ASSERT_EQ(zn_cycle_writer_create(&writer_), 0u);
    }
    store(kCycle, {});
    make(mode);
    std::map<u64, u32> model;
    for (const auto& [key, cluster] : added) {
      ASSERT_EQ(add(cluster, key), 0u);
      model[key] = cluster;
    }
    for (const auto& [key, cluster] : removed) {
      ASSERT_EQ(remove(cluster, key), 0u);
      model.erase(key);
    }
    auto answers_as_model = [&](const char* when) {
      SCOPED_TRACE(when);
      for (const auto& [key, cluster] : added) {
        ASSERT_EQ(holds(key, cluster), model.count(key) == 1) << std::hex << key;
      }
    };
    answers_as_model("loaded");
    ASSERT_EQ(flush(), 0u);
    EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), model.size());
    answers_as_model("flushed");
    zn_cycle_cache_unload(cache_);
    answers_as_model("reloaded");
    make(mode, 12345);
    ASSERT_EQ(load(), 0u);
    // Memory and hybrid loads count the cycle; Disk has no cycle at hand.
    if (mode != ZN_CACHE_MODE_DISK && mode != ZN_CACHE_MODE_EXTENDED) {
      EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), model.size());
    }
    answers_as_model("new cache");
    u8* cycle = stored(kCycle);
    EXPECT_EQ(zn_cycle_count_entries(cycle), model.size());
    zn_cycle_destroy(cycle);
    zn_cycle_cache_destroy(cache_);
    cache_ = nullptr;
    zn_cycle_writer_destroy(writer_);
    writer_ = nullptr;
  }
}

// ------------------------------------------------------------ the disk lookup and its add

TEST_F(CycleCache, ADiskMissLeavesTheInsertionBucketAndTheAddWritesOnlyIt) {
  struct Case {
    const char* what;
    std::vector<u32> full;  // buckets filled before the lookup
    u32 home;               // of the sought key
    u32 insertion;          // the bucket the lookup names
    i64 overflows, full_reads;
  };
  std::vector<u32> all;
  for (u32 b = 0; b < 15; ++b) all.push_back(b);
  const Case cases[] = {
      {"home has room", {}, 5, 5, 0, 0},
      {"home full", {5}, 5, 6, 1, 0},
      {"wraps from the last bucket", {14}, 14, 0, 1, 0},
      {"every bucket full", all, 9, 9, 15, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u8* before = zn_cycle_create(settings_, kCycle, 0, 0);
    for (u32 b : c.full) {
      for (u32 n = 0; n < ZN_BUCKET_SLOTS; ++n) zn_cycle_insert(before, nullptr, 7, key_in(b, n));
    }
    ASSERT_EQ(zn_cycle_write(nullptr, nullptr, array_, before), 0u);
    make(ZN_CACHE_MODE_DISK);
    const zn_cycle_env e = env();
    const u64 key = key_in(c.home, 999);
    const i64 overflows = stat(ZN_STAT_BUCKET_READ_OVERFLOW_COUNT);
    const i64 full_reads = stat(ZN_STAT_BUCKET_READ_FULL_COUNT);
    u32 cluster = 77;
    bool found = true;
    u32 got = 0;
    u64 state[2] = {};
    ASSERT_EQ(zn_cycle_cache_find(cache_, &e, nullptr, nullptr, key, accept_cluster, &cluster,
                                  &found, &got, state, bucket_),
              0u);
    EXPECT_FALSE(found);
    EXPECT_EQ(state[ZN_LOOKUP_BUCKET], c.insertion);
    EXPECT_EQ(stat(ZN_STAT_BUCKET_READ_OVERFLOW_COUNT) - overflows, c.overflows);
    EXPECT_EQ(stat(ZN_STAT_BUCKET_READ_FULL_COUNT) - full_reads, c.full_reads);

    const i64 bucket_writes = stat(ZN_STAT_BUCKET_WRITE_COUNT);
    const i64 cycle_writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
    ASSERT_EQ(zn_cycle_cache_add_after_lookup(cache_, &e, state, 77, key, bucket_), 0u);
    EXPECT_EQ(state[ZN_LOOKUP_KEY], 0u);
    EXPECT_EQ(stat(ZN_STAT_BUCKET_WRITE_COUNT) - bucket_writes, 1);
    EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT), cycle_writes);
    // A full cycle makes room by overwriting the home bucket's oldest entry.
    EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), c.full_reads == 0 ? 1u : 0u);

    // Only the insertion bucket changed, and it holds the new pair.
    u8* after = stored(kCycle);
    u8* changed = zn_cycle_get_bucket(after, c.insertion);
    bool holds_pair = false;
    for (u32 s = 0; s < zn_bucket_get_count(changed); ++s) {
      holds_pair |= zn_bucket_get_key(changed, s) == key && zn_bucket_get_cluster(changed, s) == 77;
    }
    EXPECT_TRUE(holds_pair);
    for (u32 b = 0; b < 15; ++b) {
      if (b == c.insertion) continue;
      EXPECT_EQ(std::memcmp(zn_cycle_get_bucket(after, b), zn_cycle_get_bucket(before, b),
                            ZN_BUCKET_SIZE),
                0)
          << "bucket " << b;
    }
    zn_cycle_destroy(after);
    zn_cycle_destroy(before);
  }
}

TEST_F(CycleCache, AnAddToAFullCycleReplacesTheOldestEntryOfItsHomeBucket) {
  for (u32 mode : {ZN_CACHE_MODE_DISK, ZN_CACHE_MODE_MEMORY}) {
    SCOPED_TRACE(mode_name(mode));
    u8* full = zn_cycle_create(settings_, kCycle, 0, 0);
    for (u32 b = 0; b < 15; ++b) {
      for (u32 n = 0; n < ZN_BUCKET_SLOTS; ++n) zn_cycle_insert(full, nullptr, 1 + n, key_in(b, n));
    }
    ASSERT_EQ(zn_cycle_write(nullptr, nullptr, array_, full), 0u);
    zn_cycle_destroy(full);
    make(mode, 630);
    ASSERT_EQ(add(99, key_in(6, 999)), 0u);
    EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 630u);
    EXPECT_TRUE(holds(key_in(6, 999), 99));
    EXPECT_FALSE(holds(key_in(6, 0), 1));  // the oldest of bucket 6
    EXPECT_TRUE(holds(key_in(6, 1), 2));
  }
}

// ------------------------------------------------------------ lookups without disk reads

TEST_F(CycleCache, WhatALookupWithoutDiskReadsMayAnswerInEachMode) {
  const u64 present = key_in(2, 1);
  const u64 absent = key_in(2, 2);
  struct Case {
    u32 mode;
    u32 present_result, absent_result;
    bool reads;          // whether the lookup read buckets
    bool found_on_disk;  // what the disk half of a lookup finds of the present key
  };
  const Case cases[] = {
      {ZN_CACHE_MODE_DISK, ZN_CYCLE_UNKNOWN, ZN_CYCLE_UNKNOWN, false, true},
      {ZN_CACHE_MODE_EXTENDED, ZN_CYCLE_FOUND, ZN_CYCLE_ABSENT, true, false},
      {ZN_CACHE_MODE_MEMORY, ZN_CYCLE_FOUND, ZN_CYCLE_ABSENT, false, false},
      {ZN_CACHE_MODE_COMPACT, ZN_CYCLE_FOUND, ZN_CYCLE_ABSENT, false, false},
  };
  zn_blob_budget* budget =
      zn_blob_budget_create(16384, 100, 100, u64{1} << ZN_BLOB_BUDGET_INDEX_BUCKET_READS);
  for (const Case& c : cases) {
    SCOPED_TRACE(mode_name(c.mode));
    store(kCycle, {{present, 9}});
    make(c.mode);
    ASSERT_EQ(load(), 0u);
    const zn_cycle_env e = env();
    for (const auto& [key, expected] :
         {std::pair{present, c.present_result}, std::pair{absent, c.absent_result}}) {
      const i64 reads = stat(ZN_STAT_BUCKET_READ_COUNT);
      u32 result = 99;
      u32 cluster = 0;
      u64 state[2] = {};
      ASSERT_EQ(zn_cycle_cache_find_cached(cache_, &e, nullptr, key, accept_any, nullptr, &result,
                                           &cluster, state, bucket_),
                0u);
      EXPECT_EQ(result, expected);
      EXPECT_EQ(cluster, result == ZN_CYCLE_FOUND ? 9u : 0u);
      EXPECT_EQ(stat(ZN_STAT_BUCKET_READ_COUNT) > reads, c.reads);
    }
    // The full lookup of a disk mode charges the budget; the Extended
    // lookup without disk reads above did not.
    const i64 allowance = budget->read_allowance;
    bool found = false;
    u32 cluster = 0;
    u64 state[2] = {};
    ASSERT_EQ(zn_cycle_cache_find(cache_, &e, budget, nullptr, present, accept_any, nullptr, &found,
                                  &cluster, state, bucket_),
              0u);
    EXPECT_TRUE(found);
    EXPECT_EQ(allowance - budget->read_allowance, c.reads || c.mode == ZN_CACHE_MODE_DISK ? 1 : 0);
    ASSERT_EQ(zn_cycle_cache_find_on_disk(cache_, &e, nullptr, nullptr, present, accept_any,
                                          nullptr, &found, &cluster, state, bucket_),
              0u);
    EXPECT_EQ(found, c.found_on_disk);
  }
  zn_blob_budget_destroy(budget);
}

// ------------------------------------------------------------ hybrid

TEST_F(CycleCache, AHybridBitmapRejectionReadsNothing) {
  store(kCycle, {{key_in(1, 1), 5}, {key_in(2, 2), 6}, {key_in(3, 3), 7}});
  make(ZN_CACHE_MODE_HYBRID);
  ASSERT_EQ(load(), 0u);
  const zn_cycle_env e = env();
  // Some key of the first hundred is rejected by a 1 KiB bitmap of three keys.
  u64 rejected = 0;
  for (u32 n = 100; n < 200 && rejected == 0; ++n) {
    u32 result = 0;
    u32 cluster = 0;
    u64 state[2] = {};
    ASSERT_EQ(zn_cycle_cache_find_cached(cache_, &e, nullptr, key_in(4, n), accept_any, nullptr,
                                         &result, &cluster, state, bucket_),
              0u);
    if (result == ZN_CYCLE_ABSENT) rejected = key_in(4, n);
  }
  ASSERT_NE(rejected, 0u);
  const i64 reads = stat(ZN_STAT_BUCKET_READ_COUNT);
  const i64 tests = stat(ZN_STAT_BITMAP_TEST_COUNT);
  const i64 hits = stat(ZN_STAT_BITMAP_HIT_COUNT);
  EXPECT_FALSE(holds(rejected, 5));
  EXPECT_EQ(stat(ZN_STAT_BUCKET_READ_COUNT), reads);
  EXPECT_EQ(stat(ZN_STAT_BITMAP_TEST_COUNT) - tests, 1);
  EXPECT_EQ(stat(ZN_STAT_BITMAP_HIT_COUNT), hits);
  // A stored key passes the bitmap and is read from disk.
  EXPECT_TRUE(holds(key_in(2, 2), 6));
  EXPECT_GT(stat(ZN_STAT_BUCKET_READ_COUNT), reads);
  EXPECT_EQ(stat(ZN_STAT_BITMAP_HIT_COUNT) - hits, 1);
}

TEST_F(CycleCache, AHybridPendingRemovalHidesWhatTheDiskStillHolds) {
  const u64 key = key_in(6, 1);
  store(kCycle, {{key, 5}});
  make(ZN_CACHE_MODE_HYBRID);
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 1u);
  ASSERT_EQ(remove(5, key), 0u);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 0u);
  const i64 reads = stat(ZN_STAT_BUCKET_READ_COUNT);
  EXPECT_FALSE(holds(key, 5));
  EXPECT_EQ(stat(ZN_STAT_BUCKET_READ_COUNT), reads);
  u8* cycle = stored(kCycle);
  EXPECT_GE(zn_cycle_find(cycle, 5, key), 0);  // not written back yet
  zn_cycle_destroy(cycle);

  ASSERT_EQ(flush(), 0u);
  cycle = stored(kCycle);
  EXPECT_LT(zn_cycle_find(cycle, 5, key), 0);
  zn_cycle_destroy(cycle);
  // Removed and added again before a write-back: the removal goes first.
  ASSERT_EQ(add(5, key), 0u);
  ASSERT_EQ(remove(5, key), 0u);
  ASSERT_EQ(add(5, key), 0u);
  ASSERT_EQ(flush(), 0u);
  cycle = stored(kCycle);
  EXPECT_EQ(zn_cycle_find_all(cycle, key), std::vector<u32>{5});
  zn_cycle_destroy(cycle);
}

TEST_F(CycleCache, AFullHybridWriteCacheIsWrittenBackAndAFailedWriteKeepsIt) {
  store(kCycle, {});
  make(ZN_CACHE_MODE_HYBRID);
  ASSERT_EQ(load(), 0u);
  const u32 capacity = zn_index_write_cache_get_capacity(settings_, kCycle);
  // The cache is full when one more entry would fill it.
  for (u32 n = 0; n + 1 < capacity; ++n) ASSERT_EQ(add(100 + n, key_in(n % 15, n)), 0u);
  EXPECT_TRUE(zn_cycle_cache_should_write_back(cache_));

  // The write-back before the next add fails: nothing is lost.
  const hx_seam_plan plan = {1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  EXPECT_NE(add(9999, key_in(0, 9999)), 0u);
  hx_crash_seam_disarm();
  EXPECT_TRUE(holds(key_in(3, 3), 103));
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), capacity - 1);

  const i64 writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
  ASSERT_EQ(add(9999, key_in(0, 9999)), 0u);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, 1);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), capacity);
  u8* cycle = stored(kCycle);
  EXPECT_EQ(zn_cycle_count_entries(cycle), capacity - 1);  // the last add is pending
  zn_cycle_destroy(cycle);
}

// ------------------------------------------------------------ the disk cache

TEST_F(CycleCache, PendingChangesKeptInTheDiskCacheReachEveryMode) {
  const u64 kept = key_in(1, 1), gone = key_in(1, 2), fresh = key_in(1, 3);
  for (u32 mode : {ZN_CACHE_MODE_DISK, ZN_CACHE_MODE_HYBRID, ZN_CACHE_MODE_MEMORY,
                   ZN_CACHE_MODE_COMPACT, ZN_CACHE_MODE_EXTENDED}) {
    SCOPED_TRACE(mode_name(mode));
    store(kCycle, {{kept, 1}, {gone, 2}});
    open_disk_cache();
    make(ZN_CACHE_MODE_HYBRID);
    ASSERT_EQ(remove(2, gone), 0u);
    ASSERT_EQ(add(3, fresh), 0u);
    const i64 writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
    ASSERT_EQ(flush(true), 0u);
    EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT), writes);  // kept in the disk cache instead
    EXPECT_FALSE(zn_cycle_cache_is_loaded(cache_));
    EXPECT_FALSE(zn_index_disk_cache_is_empty(disk_));
    close_disk_cache();

    open_disk_cache();
    make(mode, 2);
    ASSERT_EQ(load(), 0u);
    EXPECT_TRUE(holds(kept, 1));
    EXPECT_FALSE(holds(gone, 2));
    EXPECT_TRUE(holds(fresh, 3));
    ASSERT_EQ(flush(), 0u);
    zn_cycle_cache_destroy(cache_);
    cache_ = nullptr;
    close_disk_cache();

    // Consumed: a reopened disk cache gives nothing back.
    open_disk_cache();
    zn_disk_cache_cycle image;
    ASSERT_EQ(zn_index_disk_cache_read_cycle(disk_, nullptr, kCycle, true, &image), 0u);
    EXPECT_EQ(zn_disk_cache_cycle_get_count(&image), 0u);
    zn_disk_cache_cycle_finalise(&image);
    close_disk_cache();
    u8* cycle = stored(kCycle);
    EXPECT_GE(zn_cycle_find(cycle, 1, kept), 0);
    EXPECT_LT(zn_cycle_find(cycle, 2, gone), 0);
    EXPECT_EQ(zn_cycle_find_all(cycle, fresh), std::vector<u32>{3});
    zn_cycle_destroy(cycle);
  }
}

TEST_F(CycleCache, AFailedLoadLeavesTheCacheUnloadedAndTheChangesPending) {
  const u64 kept = key_in(4, 1), fresh = key_in(4, 2);
  for (u32 mode : {ZN_CACHE_MODE_DISK, ZN_CACHE_MODE_MEMORY, ZN_CACHE_MODE_COMPACT}) {
    SCOPED_TRACE(mode_name(mode));
    store(kCycle, {{kept, 1}});
    open_disk_cache();
    make(ZN_CACHE_MODE_HYBRID);
    ASSERT_EQ(add(2, fresh), 0u);
    ASSERT_EQ(flush(true), 0u);

    // The write that makes the changes part of the cycle fails: the
    // operation that loaded implicitly returns the error.
    make(mode, 1);
    const hx_seam_plan plan = {1, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = add(3, key_in(4, 3));
    hx_crash_seam_disarm();
    ASSERT_NE(es, 0u);
    es_free(es);
    EXPECT_FALSE(zn_cycle_cache_is_loaded(cache_));
    EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 1u);

    // The disk cache still holds them; the next use takes them.
    EXPECT_TRUE(holds(fresh, 2));
    EXPECT_TRUE(holds(kept, 1));
    EXPECT_FALSE(holds(key_in(4, 3), 3));
    close_disk_cache();
  }
}

TEST_F(CycleCache, AHybridLoadTakesMoreThan32767PendingChanges) {
  // The largest write caches the rules allow: a cycle whose capacity lies
  // above 32767 keeps that many pending changes in the disk cache.
  zn_settings_set_integer(settings_, ZN_SETTING_IndexCycleWriteCacheSize_, 512 * 1024);
  u32 number = 0;
  while (zn_index_write_cache_get_capacity(settings_, number) <= 33000) ++number;
  const u32 pending = 33000;
  store(number, {});
  open_disk_cache();
  auto* cache = zn_cycle_cache_create(ZN_CACHE_MODE_HYBRID, number, 0, kThreshold);
  zn_cycle_env e = env();
  for (u32 n = 0; n < pending; ++n) {
    ASSERT_EQ(zn_cycle_cache_add_entry(cache, &e, 1 + n, key_in(n % 15, n), bucket_), 0u);
  }
  ASSERT_EQ(zn_cycle_cache_flush(cache, &e, true), 0u);
  zn_cycle_cache_destroy(cache);
  close_disk_cache();

  open_disk_cache();
  e = env();
  cache = zn_cycle_cache_create(ZN_CACHE_MODE_HYBRID, number, 0, kThreshold);
  ASSERT_EQ(zn_cycle_cache_load(cache, &e, nullptr), 0u);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache), pending);
  for (u32 n : {0u, 1u, pending / 2, pending - 1}) {
    u32 cluster = 1 + n;
    bool found = false;
    u32 got = 0;
    u64 state[2] = {};
    ASSERT_EQ(zn_cycle_cache_find(cache, &e, nullptr, nullptr, key_in(n % 15, n), accept_cluster,
                                  &cluster, &found, &got, state, bucket_),
              0u);
    EXPECT_TRUE(found) << n;
  }
  zn_cycle_cache_destroy(cache);
}

TEST_F(CycleCache, PendingChangesBeyondTheWriteCachesRoomGoIntoTheCycle) {
  // Kept under larger write caches; the file keeps its record size, and
  // the reloading cycle's write cache is smaller than the record.
  zn_settings_set_integer(settings_, ZN_SETTING_IndexCycleWriteCacheSize_, 4096);
  const u32 pending = 200;
  ASSERT_GT(pending + 1, zn_index_write_cache_get_max_capacity(SmallSettings()));
  store(kCycle, {});
  open_disk_cache();
  make(ZN_CACHE_MODE_HYBRID);
  for (u32 n = 0; n < pending; ++n) ASSERT_EQ(add(1 + n, key_in(n % 15, n)), 0u);
  ASSERT_EQ(flush(true), 0u);
  close_disk_cache();

  zn_settings_small_testing::apply(settings_);
  open_disk_cache();
  const i64 writes = stat(ZN_STAT_CYCLE_WRITE_COUNT);
  make(ZN_CACHE_MODE_HYBRID);
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(stat(ZN_STAT_CYCLE_WRITE_COUNT) - writes, 1);
  EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), pending);
  u8* cycle = stored(kCycle);
  EXPECT_EQ(zn_cycle_count_entries(cycle), pending);
  zn_cycle_destroy(cycle);
  for (u32 n : {0u, pending - 1}) EXPECT_TRUE(holds(key_in(n % 15, n), 1 + n));
}

TEST_F(CycleCache, CyclesOnSeveralThreadsShareTheArrayAndTheDiskCache) {
  // Each thread holds its own cycle, as the cycle locks would have it; the
  // array, the disk cache and the statistics are shared.
  constexpr u32 kThreads = 4;
  constexpr u32 kAdds = 150;  // past every write cache: write-backs run side by side
  for (u32 t = 0; t < kThreads; ++t) store(t, {});
  open_disk_cache();
  std::vector<std::thread> threads;
  std::vector<u64> failures(kThreads, 0);
  for (u32 t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      const zn_cycle_env e = env();
      alignas(512) u8 bucket[ZN_BUCKET_SIZE] = {};
      zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_HYBRID, t, 0, kThreshold);
      for (u32 n = 0; n < kAdds && failures[t] == 0; ++n) {
        failures[t] = zn_cycle_cache_add_entry(cache, &e, 1 + t, key_in(n % 15, n), bucket);
      }
      if (failures[t] == 0) failures[t] = zn_cycle_cache_flush(cache, &e, true);
      zn_cycle_cache_destroy(cache);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (u64 es : failures) EXPECT_EQ(es, 0u);
  close_disk_cache();

  open_disk_cache();
  for (u32 t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    cache_ = zn_cycle_cache_create(ZN_CACHE_MODE_MEMORY, t, 0, kThreshold);
    ASSERT_EQ(load(), 0u);
    EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), kAdds);
    for (u32 n = 0; n < kAdds; ++n) EXPECT_TRUE(holds(key_in(n % 15, n), 1 + t)) << n;
    zn_cycle_cache_destroy(cache_);
    cache_ = nullptr;
  }
}

// ------------------------------------------------------------ memory figures

TEST_F(CycleCache, MemoryFiguresFollowTheMode) {
  store(kCycle, {{key_in(1, 1), 1}});
  const u64 cycle_size = zn_cycle_size(settings_);
  const u64 write_cache = 12 * zn_index_write_cache_get_capacity(settings_, kCycle) + 32;
  struct Case {
    u32 mode;
    bool cycle_data, write_cache_and_bitmap;
  };
  for (const Case& c :
       {Case{ZN_CACHE_MODE_DISK, false, false}, Case{ZN_CACHE_MODE_HYBRID, false, true},
        Case{ZN_CACHE_MODE_MEMORY, true, false}}) {
    SCOPED_TRACE(mode_name(c.mode));
    make(c.mode);
    zn_cycle_memory_figures unloaded = {};
    zn_cycle_cache_get_statistics(cache_, settings_, &unloaded);
    EXPECT_GT(unloaded.total, 0u);
    EXPECT_EQ(unloaded.cycle_data + unloaded.write_cache + unloaded.bitmap, 0u);
    ASSERT_EQ(load(), 0u);
    zn_cycle_memory_figures loaded = {};
    zn_cycle_cache_get_statistics(cache_, settings_, &loaded);
    if (c.mode == ZN_CACHE_MODE_COMPACT) {
      // One entry takes one bucket, far below a full cycle.
      EXPECT_LT(loaded.cycle_data, cycle_size / 4);
    } else {
      EXPECT_EQ(loaded.cycle_data, c.cycle_data ? cycle_size : 0);
    }
    EXPECT_EQ(loaded.cycle_data > 0, c.cycle_data);
    EXPECT_EQ(loaded.write_cache, c.write_cache_and_bitmap ? write_cache : 0);
    EXPECT_EQ(loaded.bitmap > 0, c.write_cache_and_bitmap);
    EXPECT_GE(loaded.total,
              unloaded.total + loaded.cycle_data + loaded.write_cache + loaded.bitmap);
  }
}

// ------------------------------------------------------------ check out and in

TEST_F(CycleCache, CheckOutGivesTheCurrentCycleAndCheckInWritesIt) {
  for (u32 mode :
       {ZN_CACHE_MODE_DISK, ZN_CACHE_MODE_HYBRID, ZN_CACHE_MODE_MEMORY, ZN_CACHE_MODE_COMPACT}) {
    SCOPED_TRACE(mode_name(mode));
    store(kCycle, {{key_in(1, 1), 1}});
    make(mode);
    ASSERT_EQ(add(2, key_in(1, 2)), 0u);
    const zn_cycle_env e = env();
    u8* cycle = nullptr;
    ASSERT_EQ(zn_cycle_cache_check_out(cache_, &e, &cycle), 0u);
    EXPECT_TRUE(zn_cycle_cache_is_checked_out(cache_));
    EXPECT_EQ(zn_cycle_count_entries(cycle), 2u);
    EXPECT_EQ(hx::assertion_message([&] { zn_cycle_cache_unload(cache_); }),
              "Cycle is checked out.");
    u8* again = nullptr;
    EXPECT_EQ(hx::assertion_message([&] { (void)zn_cycle_cache_check_out(cache_, &e, &again); }),
              "Cycle is already checked out.");
    zn_cycle_insert(cycle, nullptr, 3, key_in(1, 3));
    ASSERT_EQ(zn_cycle_cache_check_in(cache_, &e, cycle), 0u);
    EXPECT_FALSE(zn_cycle_cache_is_checked_out(cache_));
    EXPECT_EQ(zn_cycle_cache_get_entry_count(cache_), 3u);
    EXPECT_TRUE(holds(key_in(1, 3), 3));
    zn_cycle_lock lock;
    zn_cycle_lock_init(&lock, cache_);
    EXPECT_EQ(zn_cycle_lock_get_cycle_number(&lock), kCycle);
    zn_cycle_lock_release(&lock);
    u8* on_disk = stored(kCycle);
    EXPECT_EQ(zn_cycle_count_entries(on_disk), 3u);
    zn_cycle_destroy(on_disk);
  }
}

// The buffer may hold anything: another cycle, or the zeros a fresh cycle
// buffer holds (the whole cycle is built in it, never only its header).
TEST_F(CycleCache, FlushIntoBuildsTheCurrentCycleInTheCallersBuffer) {
  for (u32 mode : {ZN_CACHE_MODE_HYBRID, ZN_CACHE_MODE_MEMORY, ZN_CACHE_MODE_COMPACT})
    for (bool zeroed : {false, true}) {
      SCOPED_TRACE(std::string(mode_name(mode)) + (zeroed ? " zeroed buffer" : " cycle buffer"));
      store(kCycle, {{key_in(1, 1), 1}, {key_in(1, 2), 2}});
      make(mode);
      ASSERT_EQ(add(3, key_in(1, 3)), 0u);
      ASSERT_EQ(remove(1, key_in(1, 1)), 0u);
      const zn_cycle_env e = env();
      u8* mine = zn_cycle_create(settings_, kCycle + 1, 0, 0);
      if (zeroed) std::memset(mine, 0, zn_cycle_cache_testing::kCycleBytes);
      ASSERT_EQ(zn_cycle_cache_flush_into(cache_, &e, mine), 0u);
      u8* on_disk = stored(kCycle);
      for (u8* cycle : {mine, on_disk}) {
        EXPECT_EQ(zn_cycle_count_entries(cycle), 2u);
        EXPECT_LT(zn_cycle_find(cycle, 1, key_in(1, 1)), 0);
        EXPECT_GE(zn_cycle_find(cycle, 3, key_in(1, 3)), 0);
      }
      zn_cycle_destroy(on_disk);
      zn_cycle_destroy(mine);
      EXPECT_TRUE(holds(key_in(1, 2), 2));
      EXPECT_FALSE(holds(key_in(1, 1), 1));
    }
}

TEST_F(CycleCache, MisuseAsserts) {
  store(kCycle, {});
  const zn_cycle_env e = env();
  // Each misuse puts the buffers it made in `made`, so that the test frees
  // what the assertion left behind.
  using Misuse = void (*)(zn_cycle_cache*, const zn_cycle_env*, u8*, std::vector<u8*>*);
  struct Case {
    const char* message;
    u32 mode;
    Misuse misuse;
  };
  const Case cases[] = {
      {"The cycle cache is caching a different cycle!", ZN_CACHE_MODE_DISK,
       [](zn_cycle_cache* cache, const zn_cycle_env* e, u8*, std::vector<u8*>* made) {
         u8* mine = nullptr;
         ASSERT_EQ(zn_cycle_cache_check_out(cache, e, &mine), 0u);
         made->push_back(mine);
         zn_cycle_set_number(mine, kCycle + 1);
         (void)zn_cycle_cache_check_in(cache, e, mine);
       }},
      {"Cycle is not checked out.", ZN_CACHE_MODE_DISK,
       [](zn_cycle_cache* cache, const zn_cycle_env* e, u8*, std::vector<u8*>* made) {
         made->push_back(zn_cycle_create(e->settings, kCycle, 0, 0));
         (void)zn_cycle_cache_check_in(cache, e, made->back());
       }},
      {"Attempting to put wrong index cycle.", ZN_CACHE_MODE_MEMORY,
       [](zn_cycle_cache* cache, const zn_cycle_env* e, u8*, std::vector<u8*>* made) {
         u8* lent = nullptr;
         ASSERT_EQ(zn_cycle_cache_check_out(cache, e, &lent), 0u);
         made->push_back(zn_cycle_create(e->settings, kCycle, 0, 0));
         (void)zn_cycle_cache_check_in(cache, e, made->back());
       }},
      {"Context does not match blocklet.", ZN_CACHE_MODE_MEMORY,
       [](zn_cycle_cache* cache, const zn_cycle_env* e, u8* bucket, std::vector<u8*>*) {
         u64 state[2] = {key_in(1, 1), 0};
         (void)zn_cycle_cache_add_after_lookup(cache, e, state, 1, key_in(1, 2), bucket);
       }},
      {"Unknown cache mode.", 7,
       [](zn_cycle_cache* cache, const zn_cycle_env* e, u8*, std::vector<u8*>*) {
         (void)zn_cycle_cache_load(cache, e, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    zn_cycle_cache* cache = zn_cycle_cache_create(c.mode, kCycle, 0, kThreshold);
    std::vector<u8*> made;
    EXPECT_EQ(hx::assertion_message([&] { c.misuse(cache, &e, bucket_, &made); }), c.message);
    // A check in ends the check-out before it looks at the cycle.
    EXPECT_FALSE(zn_cycle_cache_is_checked_out(cache));
    zn_cycle_cache_destroy(cache);
    for (u8* cycle : made) zn_cycle_destroy(cycle);
  }
}

}  // namespace zn_cycle_cache_test
