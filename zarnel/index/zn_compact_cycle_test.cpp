// The compact cycle: its sizing table, growth from one bucket, a random
// sequence of adds and removes against a std::multiset model (keys forced
// into few home buckets), lookups that only offer used slots, the Warning
// of a missed remove, touch under sift method 6, expand and compact again,
// a load that takes the disk cache's pending changes, flush and check in
// through the data array, and the memory it holds beside a full cycle.
#include "zarnel/index/zn_compact_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/index/zn_index_write_cache.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "testsupport/test_size.h"

namespace zn_compact_cycle_test {

using hx_disk_test::CapturedLog;
using zn_settings_small_testing::SmallSettings;
using Pair = std::pair<u64, u32>;  // {key, cluster}

constexpr u32 kCycleBytes = 8192;  // the small profile: 15 buckets, 630 entries

// Accepts every cluster; counts the calls and the clusters offered.
struct Offered {
  u32 calls = 0;
  u32 zero_clusters = 0;
  u32 wanted = 0;  // 0: any cluster matches
};

u64 offer(void* context, log_object*, void*, u32 cluster, bool* matched) {
  auto* o = static_cast<Offered*>(context);
  o->calls++;
  if (cluster == 0) o->zero_clusters++;
  *matched = o->wanted == 0 || o->wanted == cluster;
  return 0;
}

bool holds(zn_compact_cycle* cc, u64 key, u32 cluster) {
  Offered o;
  o.wanted = cluster;
  bool found = false;
  u32 got = 0;
  u64 state[2];
  EXPECT_EQ(
      zn_compact_cycle_find(cc, nullptr, nullptr, nullptr, key, offer, &o, &found, &got, state),
      0u);
  return found && got == cluster;
}

std::multiset<Pair> entries_of_cycle(u8* cycle) {
  std::multiset<Pair> out;
  for (u32 b = 0; b < zn_cycle_get_bucket_count(cycle); b++) {
    u8* bucket = zn_cycle_get_bucket(cycle, b);
    for (u32 s = 0; s < zn_bucket_get_count(bucket); s++) {
      out.insert({zn_bucket_get_key(bucket, s), zn_bucket_get_cluster(bucket, s)});
    }
  }
  return out;
}

TEST(CompactSizing, TheTableAtTheDefaults) {
  struct Row {
    u64 n;
    u32 buckets, grow, shrink;
  } rows[] = {
      {0, 1, 40, 36},         // ceil(0.95 x 42), ceil(0.85 x 42)
      {40, 2, 80, 72},        // 44 / 42 rounds up
      {42, 2, 80, 72},        //
      {1000, 27, 1078, 964},  // ceil(1100 / 42); ceil(95 x 11.34), ceil(85 x 11.34)
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    const u32 b = zn_compact_cycle_buckets_for(r.n, 90);
    EXPECT_EQ(b, r.buckets);
    EXPECT_EQ(zn_compact_cycle_grow_threshold(b, 90, 5), r.grow);
    EXPECT_EQ(zn_compact_cycle_shrink_threshold(b, 90, 5), r.shrink);
  }
  // The settings allow 95 + 10: the array still never counts past its slots.
  EXPECT_EQ(zn_compact_cycle_grow_threshold(3, 95, 10), 3u * 42);
}

class Compact : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    stats_ = zn_statistics_create();
    bool created = false;
    ASSERT_EQ(zn_disk_array_open(stats_, nullptr, &array_, nullptr, p("index_data").c_str(), "", 1,
                                 1, kCycleBytes, 0, 0, &created),
              0u);
  }
  void TearDown() override {
    hx_crash_seam_disarm();
    if (cc_ != nullptr) zn_compact_cycle_unload(cc_);
    if (cache_ != nullptr) {
      EXPECT_EQ(zn_index_disk_cache_close(cache_, nullptr), 0u);
    }
    if (array_ != nullptr) {
      EXPECT_EQ(zn_disk_array_close(nullptr, nullptr, array_), 0u);
    }
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    hx_disk_test::ScratchTest::TearDown();
  }
  // Loads cycle n from the caller's copy of `cycle` (or from the array).
  void load(u32 n, u8* cycle) {
    if (cc_ != nullptr) zn_compact_cycle_unload(cc_);
    cc_ = nullptr;
    ASSERT_EQ(zn_compact_cycle_load(nullptr, settings_, stats_, cache_, array_, n, cycle, &cc_),
              0u);
  }
  void load_empty() {
    u8* cycle = zn_cycle_create(settings_, 0, 0, 0);
    load(0, cycle);
    zn_cycle_destroy(cycle);
  }

  SmallSettings settings_;
  zn_statistics* stats_ = nullptr;
  hx_disk_array* array_ = nullptr;
  zn_index_disk_cache* cache_ = nullptr;
  zn_compact_cycle* cc_ = nullptr;
};

TEST_F(Compact, AnEmptyCycleHasOneBucketAndGrowsAtItsThreshold) {
  load_empty();
  EXPECT_EQ(zn_compact_cycle_get_bucket_count(cc_), 1u);
  for (u32 i = 0; i < 40; i++) zn_compact_cycle_add(cc_, nullptr, i + 1, u64{i} * 7919);
  EXPECT_EQ(zn_compact_cycle_get_bucket_count(cc_), 1u);
  zn_compact_cycle_add(cc_, nullptr, 41, 40 * 7919);
  EXPECT_EQ(zn_compact_cycle_get_bucket_count(cc_), 2u);
  for (u32 i = 0; i <= 40; i++) EXPECT_TRUE(holds(cc_, u64{i} * 7919, i + 1)) << i;
}

// Adds and removes in random order, many keys sharing a few home buckets
// in every array size, checked against a model after each step.
TEST_F(Compact, ARandomSequenceMatchesAMultisetModel) {
  load_empty();
  std::mt19937_64 random(77);
  std::multiset<Pair> model;
  std::vector<Pair> live;
  for (int step = 0; step < 3000; step++) {
    const bool add = live.empty() || model.size() < 600 ? random() % 3 != 0 : random() % 3 == 0;
    if (add) {
      // Low words from a tiny set: multiples of 2 x 3 x 5 x 7 crowd homes.
      const u64 key = (random() << 32) | (210 * (random() % 6));
      const u32 cluster = 1 + static_cast<u32>(random() % 50);
      zn_compact_cycle_add(cc_, nullptr, cluster, key);
      model.insert({key, cluster});
      live.push_back({key, cluster});
    } else {
      const u64 at = random() % live.size();
      const Pair gone = live[at];
      live[at] = live.back();
      live.pop_back();
      EXPECT_TRUE(zn_compact_cycle_remove(cc_, nullptr, gone.second, gone.first, true));
      model.erase(model.find(gone));
    }
    ASSERT_EQ(zn_compact_cycle_get_entry_count(cc_), model.size()) << "step " << step;
    const u32 b = zn_compact_cycle_get_bucket_count(cc_);
    EXPECT_LE(model.size(), u64{zn_compact_cycle_grow_threshold(b, 90, 5)});
    if (step % 97 == 0) {
      for (const Pair& e : model) ASSERT_TRUE(holds(cc_, e.first, e.second)) << "step " << step;
      u8* full = nullptr;
      zn_compact_cycle_check_out(cc_, settings_, &full);
      EXPECT_EQ(entries_of_cycle(full), model);
      zn_cycle_destroy(full);
    }
  }
}

TEST_F(Compact, RemovingBelowTheShrinkThresholdRehashesAndKeepsTheRest) {
  load_empty();
  for (u32 i = 0; i < 300; i++) zn_compact_cycle_add(cc_, nullptr, i + 1, u64{i} * 1000003);
  const u32 big = zn_compact_cycle_get_bucket_count(cc_);
  for (u32 i = 0; i < 250; i++)
    zn_compact_cycle_remove(cc_, nullptr, i + 1, u64{i} * 1000003, true);
  EXPECT_LT(zn_compact_cycle_get_bucket_count(cc_), big);
  for (u32 i = 250; i < 300; i++) EXPECT_TRUE(holds(cc_, u64{i} * 1000003, i + 1)) << i;
}

TEST_F(Compact, KeyZeroIsFoundAndEmptySlotsNeverReachTheMatchFunction) {
  load_empty();
  zn_compact_cycle_add(cc_, nullptr, 9, 0);
  Offered o;
  bool found = false;
  u32 cluster = 0;
  u64 state[2];
  ASSERT_EQ(
      zn_compact_cycle_find(cc_, nullptr, nullptr, nullptr, 0, offer, &o, &found, &cluster, state),
      0u);
  EXPECT_TRUE(found);
  EXPECT_EQ(cluster, 9u);
  EXPECT_EQ(o.calls, 1u);
  EXPECT_EQ(o.zero_clusters, 0u);
}

TEST_F(Compact, AMissedRemoveWarns) {
  load_empty();
  CapturedLog log;
  EXPECT_FALSE(zn_compact_cycle_remove(cc_, log.get(), 3, 33, true));
  EXPECT_TRUE(log.has(LOG_WARNING, "Error deleting cycle entry, entry is missing."));
}

TEST_F(Compact, SiftMethodSixMakesAFoundEntryTheNewestOfItsBucket) {
  load_empty();
  for (u32 i = 1; i <= 3; i++) zn_compact_cycle_add(cc_, nullptr, i, 42);
  zn_settings_set_integer(settings_, ZN_SETTING_IndexSiftMethod_, 6);
  Offered o;
  o.wanted = 1;
  bool found = false;
  u32 cluster = 0;
  u64 state[2];
  ASSERT_EQ(zn_compact_cycle_find(cc_, nullptr, settings_, nullptr, 42, offer, &o, &found, &cluster,
                                  state),
            0u);
  u8* full = nullptr;
  zn_compact_cycle_check_out(cc_, settings_, &full);
  // The full cycle gets them in compact slot order: the touched one last.
  u8* bucket = zn_cycle_get_bucket(full, zn_cycle_home_bucket(full, 42));
  EXPECT_EQ(zn_bucket_get_cluster(bucket, 2), 1u);
  zn_cycle_destroy(full);
}

TEST_F(Compact, AnAddAfterLookupGoesWhereTheLookupEnded) {
  load_empty();
  for (u32 i = 1; i <= 30; i++) zn_compact_cycle_add(cc_, nullptr, i, u64{i} << 40);
  Offered o;
  bool found = false;
  u32 cluster = 0;
  u64 state[2];
  ASSERT_EQ(
      zn_compact_cycle_find(cc_, nullptr, nullptr, nullptr, 77, offer, &o, &found, &cluster, state),
      0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(state[0], 77u);
  zn_compact_cycle_add_after_lookup(cc_, nullptr, state, 5, 77);
  EXPECT_TRUE(holds(cc_, 77, 5));
  EXPECT_EQ(zn_compact_cycle_get_entry_count(cc_), 31u);
}

// The settings rules allow a target of 95 with a tolerance of 10: the
// load used to assert on it.
TEST_F(Compact, TheLargestTargetAndToleranceTheRulesAllowLoadAndGrow) {
  zn_settings_set_integer(settings_, ZN_SETTING_IndexCompactTarget_, 95);
  zn_settings_set_integer(settings_, ZN_SETTING_IndexCompactTolerance_, 10);
  load_empty();
  for (u32 i = 0; i < 500; i++) zn_compact_cycle_add(cc_, nullptr, i + 1, u64{i} * 2654435761u);
  for (u32 i = 0; i < 500; i += 37) EXPECT_TRUE(holds(cc_, u64{i} * 2654435761u, i + 1)) << i;
}

TEST_F(Compact, ExpandedAndCompactedAgainKeepsEveryEntry) {
  u8* cycle = zn_cycle_create(settings_, 4, 1, 0x8000000000000000ull);
  std::mt19937_64 random(5);
  for (u32 i = 0; i < 400; i++) {
    zn_cycle_insert(cycle, nullptr, i + 1, 0x8000000000000000ull | (random() >> 1));
  }
  const std::multiset<Pair> before = entries_of_cycle(cycle);
  load(4, cycle);
  zn_cycle_destroy(cycle);
  u8* out = nullptr;
  zn_compact_cycle_check_out(cc_, settings_, &out);
  EXPECT_EQ(entries_of_cycle(out), before);
  ASSERT_EQ(zn_compact_cycle_check_in(cc_, nullptr, stats_, array_, out), 0u);
  u8* back = zn_cycle_create(settings_, 4, 0, 0);
  ASSERT_EQ(zn_cycle_read(stats_, nullptr, settings_, array_, back, 4), 0u);
  EXPECT_EQ(entries_of_cycle(back), before);
  zn_cycle_destroy(back);
  EXPECT_EQ(zn_compact_cycle_get_entry_count(cc_), before.size());
}

// A load from the data array takes the cycle's record from the disk cache
// and consumes it; a flush writes what the compact form then holds.
TEST_F(Compact, ALoadAppliesAndConsumesTheDiskCacheRecordAndAFlushWritesIt) {
  u8* cycle = zn_cycle_create(settings_, 2, 0, 0);
  zn_cycle_insert(cycle, nullptr, 10, 100);
  zn_cycle_insert(cycle, nullptr, 11, 101);
  ASSERT_EQ(zn_cycle_write(stats_, nullptr, array_, cycle), 0u);
  zn_cycle_destroy(cycle);
  ASSERT_EQ(zn_index_disk_cache_open(settings_, stats_, nullptr, p("").c_str(), &cache_), 0u);
  zn_index_write_cache wc;
  zn_index_write_cache_init(&wc, settings_, 2);
  zn_index_write_cache_add(&wc, 12, 102);
  zn_index_write_cache_remove(&wc, 10, 100);
  ASSERT_EQ(zn_index_disk_cache_write_cycle(cache_, nullptr, 2, &wc), 0u);
  zn_index_write_cache_finalise(&wc);

  load(2, nullptr);
  EXPECT_TRUE(zn_index_disk_cache_is_empty(cache_));
  EXPECT_EQ(zn_compact_cycle_get_entry_count(cc_), 2u);
  EXPECT_FALSE(holds(cc_, 100, 10));
  EXPECT_TRUE(holds(cc_, 102, 12));
  zn_compact_cycle_add(cc_, nullptr, 13, 103);
  ASSERT_EQ(zn_compact_cycle_flush(cc_, nullptr, settings_, stats_, array_), 0u);
  u8* back = zn_cycle_create(settings_, 2, 0, 0);
  ASSERT_EQ(zn_cycle_read(stats_, nullptr, settings_, array_, back, 2), 0u);
  EXPECT_EQ(entries_of_cycle(back), (std::multiset<Pair>{{101, 11}, {102, 12}, {103, 13}}));
  zn_cycle_destroy(back);
}

// A check in whose write fails still holds the cycle's entries in the
// compact form, and a failed flush changes nothing.
TEST_F(Compact, AFailedWriteIsReturnedAndTheEntriesStay) {
  load_empty();
  for (u32 i = 1; i <= 50; i++) zn_compact_cycle_add(cc_, nullptr, i, u64{i} * 31);
  u8* out = nullptr;
  zn_compact_cycle_check_out(cc_, settings_, &out);
  zn_cycle_insert(out, nullptr, 99, 9999);
  const hx_seam_plan plan = {1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  const u64 es = zn_compact_cycle_check_in(cc_, nullptr, stats_, array_, out);
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_EQ(zn_compact_cycle_get_entry_count(cc_), 51u);
  EXPECT_TRUE(holds(cc_, 9999, 99));
  hx_crash_seam_arm(&plan);
  const u64 flushed = zn_compact_cycle_flush(cc_, nullptr, settings_, stats_, array_);
  hx_crash_seam_disarm();
  ASSERT_NE(flushed, 0u);
  es_free(flushed);
  EXPECT_EQ(zn_compact_cycle_get_entry_count(cc_), 51u);
}

// Damaged bytes can give a cycle whose every slot is used; the next add
// used to stop the process with "Entry count too high".
TEST_F(Compact, AnAddToACycleLoadedFullDropsAnOldEntryInstead) {
  u8* cycle = zn_cycle_create(settings_, 0, 0, 0);
  for (u32 b = 0; b < zn_cycle_get_bucket_count(cycle); b++) {
    for (u32 s = 0; s < ZN_BUCKET_SLOTS; s++) {
      zn_bucket_add(zn_cycle_get_bucket(cycle, b), nullptr, 1 + s, u64{s} << 32 | b);
    }
  }
  load(0, cycle);
  zn_cycle_destroy(cycle);
  const u64 full = zn_compact_cycle_get_entry_count(cc_);
  ASSERT_EQ(full, 630u);
  CapturedLog log;
  zn_compact_cycle_add(cc_, log.get(), 99, 0xABCDEF);
  EXPECT_EQ(zn_compact_cycle_get_entry_count(cc_), full);
  EXPECT_TRUE(holds(cc_, 0xABCDEF, 99));
  EXPECT_TRUE(log.has(LOG_DEBUG, "Clobbering old entry."));
  u64 state[2];
  Offered o;
  bool found = false;
  u32 cluster = 0;
  ASSERT_EQ(zn_compact_cycle_find(cc_, nullptr, nullptr, nullptr, 0x123456, offer, &o, &found,
                                  &cluster, state),
            0u);
  zn_compact_cycle_add_after_lookup(cc_, nullptr, state, 98, 0x123456);
  EXPECT_EQ(zn_compact_cycle_get_entry_count(cc_), full);
  EXPECT_TRUE(holds(cc_, 0x123456, 98));
  u8* out = nullptr;
  zn_compact_cycle_check_out(cc_, settings_, &out);
  EXPECT_EQ(zn_cycle_count_entries(out), full);
  zn_cycle_destroy(out);
}

// Cycle images of random bytes (header forced as a read forces it) loaded
// and put through every operation: answers, never an assertion or a read
// outside the arrays.
TEST_F(Compact, RandomCycleImagesMeetOnlyAnswers) {
  std::mt19937_64 random(1215);
  const int rounds = test_size::Rounds(120);
  for (int round = 0; round < rounds; round++) {
    u8* cycle = zn_cycle_create(settings_, 3, 0, 0);
    const u64 size = zn_cycle_size(settings_);
    const int style = round % 3;  // random bytes, counts of 42, sparse
    for (u64 i = ZN_CYCLE_HEADER_SIZE; i < size; i++) {
      cycle[i] = style == 2 && random() % 4 != 0 ? 0 : static_cast<u8>(random());
    }
    if (style == 1) {
      for (u32 b = 0; b < zn_cycle_get_bucket_count(cycle); b++) {
        zn_cycle_get_bucket(cycle, b)[0] = 42 + static_cast<u8>(random() % 200);
      }
    }
    zn_cycle_force_header(cycle, settings_, 3);
    load(3, cycle);
    for (int op = 0; op < 200; op++) {
      const u64 key = random() % 4 == 0 ? random() % 64 : random();
      const u32 cluster = 1 + static_cast<u32>(random() % 8);
      switch (random() % 3) {
        case 0:
          zn_compact_cycle_add(cc_, nullptr, cluster, key);
          break;
        case 1:
          zn_compact_cycle_remove(cc_, nullptr, cluster, key, false);
          break;
        default:
          holds(cc_, key, cluster);
      }
      ASSERT_LE(zn_compact_cycle_get_entry_count(cc_), 630u);
    }
    u8* out = nullptr;
    zn_compact_cycle_check_out(cc_, settings_, &out);
    EXPECT_EQ(zn_cycle_count_entries(out), zn_compact_cycle_get_entry_count(cc_));
    zn_cycle_destroy(out);
    zn_cycle_destroy(cycle);
  }
}

// What a loaded cycle costs in memory: the compact form beside the full
// cycle the Memory mode holds, at the defaults' target.
TEST_F(Compact, TheMemoryFigureFollowsTheEntriesNotTheCycleSize) {
  load_empty();
  const u64 record = zn_compact_cycle_get_memory_size(cc_) - ZN_BUCKET_SIZE;
  for (u32 i = 0; i < 400; i++) zn_compact_cycle_add(cc_, nullptr, i + 1, u64{i} * 0x9E3779B9u);
  const u32 b = zn_compact_cycle_get_bucket_count(cc_);
  EXPECT_EQ(zn_compact_cycle_get_memory_size(cc_), u64{b} * ZN_BUCKET_SIZE + record);
  // 400 entries fill at least 85 % of the slots.
  EXPECT_LE(u64{b} * 42 * 85, 400u * 100 + 42 * 85);
  EXPECT_LT(zn_compact_cycle_get_memory_size(cc_), zn_cycle_size(settings_));
}

}  // namespace zn_compact_cycle_test
