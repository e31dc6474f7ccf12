#include "zarnel/index/zn_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_random.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_cycle_test {

using hx_disk_test::CapturedLog;
using zn_settings_small_testing::SmallSettings;

constexpr u32 kBuckets = 15;  // the small profile's B

// A cycle destroyed at the end of its scope.
struct Cycle {
  u8* c;
  Cycle(const zn_settings* s, u32 number = 0, u32 bits = 0, u64 mask = 0)
      : c(zn_cycle_create(s, number, bits, mask)) {}
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;
  ~Cycle() { zn_cycle_destroy(c); }
  operator u8*() const { return c; }
};

struct Random {
  hx_random r;
  explicit Random(u64 seed) { hx_random_init(&r, seed); }
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;
  ~Random() { hx_random_finalise(&r); }
  hx_random* operator&() { return &r; }
  // Uniform in [0, n) (the generator's range draw is 1-based).
  u32 below(u64 n) { return static_cast<u32>(hx_random_range(&r, n) - 1); }
};

// A key whose home bucket is `home`, told apart by `n`.
u64 key_in(u32 home, u32 n) { return (u64{n} << 40) | (u64{n} * kBuckets + home); }

// The cycle's entries as a multiset of pairs, over the used slots.
std::multiset<std::pair<u64, u32>> entries_of(u8* cycle) {
  std::multiset<std::pair<u64, u32>> all;
  for (u32 b = 0; b < zn_cycle_get_bucket_count(cycle); b++) {
    u8* bucket = zn_cycle_get_bucket(cycle, b);
    for (u32 s = 0; s < zn_bucket_get_count(bucket); s++)
      all.emplace(zn_bucket_get_key(bucket, s), zn_bucket_get_cluster(bucket, s));
  }
  return all;
}

// The layout's invariant: an entry lies in its home bucket or past a run of
// full buckets starting there; slots past the count are zero; and every
// entry is found, in its own bucket or, for a pair held twice, on the way
// to it.
void expect_sound(u8* cycle) {
  const u32 buckets = zn_cycle_get_bucket_count(cycle);
  for (u32 b = 0; b < buckets; b++) {
    u8* bucket = zn_cycle_get_bucket(cycle, b);
    const u32 count = zn_bucket_get_count(bucket);
    for (u32 s = 0; s < ZN_BUCKET_SLOTS; s++) {
      if (s >= count) {
        ASSERT_EQ(zn_bucket_get_cluster(bucket, s), 0u) << "bucket " << b << " slot " << s;
        continue;
      }
      const u64 key = zn_bucket_get_key(bucket, s);
      for (u32 i = zn_cycle_home_bucket(cycle, key); i != b; i = zn_cycle_next_bucket(cycle, i))
        ASSERT_TRUE(zn_bucket_is_full(zn_cycle_get_bucket(cycle, i)))
            << "entry in bucket " << b << " passed a bucket with room, " << i;
      const i64 found = zn_cycle_find(cycle, zn_bucket_get_cluster(bucket, s), key);
      ASSERT_GE(found, 0);
      const u32 home = zn_cycle_home_bucket(cycle, key);
      ASSERT_LE((static_cast<u32>(found) + buckets - home) % buckets,
                (b + buckets - home) % buckets);
    }
  }
}

TEST(Cycle, SmallProfileSizes) {
  SmallSettings s;
  EXPECT_EQ(zn_cycle_bucket_count(s), 15u);
  EXPECT_EQ(zn_cycle_capacity(s), 630u);
  EXPECT_EQ(zn_cycle_size(s), 8192u);
  zn_settings* defaults = zn_settings_create();
  EXPECT_EQ(zn_cycle_bucket_count(defaults), 1023u);
  EXPECT_EQ(zn_cycle_size(defaults), 524288u);
  zn_settings_destroy(defaults);
}

TEST(Cycle, HeaderAndBucketBytes) {
  // Built from the layout, not from the code: little-endian number, bits,
  // mask and bucket count; a bucket's count byte, 7 zeros, then 12-byte
  // slots.
  SmallSettings s;
  Cycle cycle(s, 0x01020304, 3, 0xE000000000000000ull);
  const u64 key = 0x1122334455667788ull;  // home: 0x55667788 mod 15 = 7
  ASSERT_EQ(zn_cycle_home_bucket(cycle, key), 7u);
  zn_cycle_insert(cycle, nullptr, 0xA1B2C3D4, key);
  zn_cycle_insert(cycle, nullptr, 9, key);

  u8 header[512] = {0x04, 0x03, 0x02, 0x01, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 15, 0, 0, 0};
  EXPECT_EQ(std::memcmp(cycle.c, header, sizeof header), 0);
  u8 bucket[512] = {2,    0,    0,    0,    0,    0,    0,    0,    0x88, 0x77, 0x66,
                    0x55, 0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1, 0x88, 0x77,
                    0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 9,    0,    0,    0};
  EXPECT_EQ(std::memcmp(zn_cycle_get_bucket(cycle, 7), bucket, sizeof bucket), 0);
  for (u32 b = 0; b < kBuckets; b++) {
    if (b == 7) continue;
    EXPECT_EQ(zn_bucket_get_count(zn_cycle_get_bucket(cycle, b)), 0u);
  }
}

TEST(Cycle, DamagedCountReadsAsFullAndIsRewritten) {
  SmallSettings s;
  Cycle cycle(s);
  for (u32 n = 0; n < ZN_BUCKET_SLOTS; n++) zn_cycle_insert(cycle, nullptr, n + 1, key_in(2, n));
  for (u8 damaged : {u8{43}, u8{200}, u8{255}}) {
    u8* bucket = zn_cycle_get_bucket(cycle, 2);
    bucket[0] = damaged;
    EXPECT_TRUE(zn_bucket_is_full(bucket));
    EXPECT_EQ(bucket[0], ZN_BUCKET_SLOTS);
    bucket[0] = damaged;
    EXPECT_EQ(zn_cycle_count_entries(cycle), 42u);
    EXPECT_EQ(bucket[0], ZN_BUCKET_SLOTS);
  }
  EXPECT_EQ(zn_cycle_find(cycle, 42, key_in(2, 41)), 2);
}

TEST(Cycle, OverflowWrapsAndRemovalPullsBack) {
  // Bucket 14 is the last: its overflow wraps to bucket 0.
  SmallSettings s;
  Cycle cycle(s);
  for (u32 n = 0; n < 45; n++) zn_cycle_insert(cycle, nullptr, n + 1, key_in(14, n));
  EXPECT_EQ(zn_bucket_get_count(zn_cycle_get_bucket(cycle, 14)), 42u);
  EXPECT_EQ(zn_bucket_get_count(zn_cycle_get_bucket(cycle, 0)), 3u);
  EXPECT_EQ(zn_cycle_find(cycle, 44, key_in(14, 43)), 0);
  zn_cycle_insert(cycle, nullptr, 100, key_in(0, 0));  // bucket 0's own key
  expect_sound(cycle);

  // Removing from the full home bucket pulls back an overflowed entry (not
  // bucket 0's own), so probes that stop at bucket 14 still find it.
  EXPECT_TRUE(zn_cycle_remove(cycle, nullptr, 1, key_in(14, 0), true));
  EXPECT_EQ(zn_bucket_get_count(zn_cycle_get_bucket(cycle, 14)), 42u);
  EXPECT_EQ(zn_bucket_get_count(zn_cycle_get_bucket(cycle, 0)), 3u);
  EXPECT_EQ(zn_cycle_find(cycle, 100, key_in(0, 0)), 0);
  expect_sound(cycle);

  // Removing from a bucket that was not full moves nothing.
  const auto before = entries_of(cycle);
  EXPECT_TRUE(zn_cycle_remove(cycle, nullptr, 100, key_in(0, 0), true));
  auto expected = before;
  expected.erase(expected.find({key_in(0, 0), 100}));
  EXPECT_EQ(entries_of(cycle), expected);
  EXPECT_EQ(zn_bucket_get_count(zn_cycle_get_bucket(cycle, 14)), 42u);
}

TEST(Cycle, MissingRemoveLogsOnlyWhenAsked) {
  SmallSettings s;
  Cycle cycle(s);
  CapturedLog log;
  zn_cycle_insert(cycle, log.get(), 7, 70);
  EXPECT_FALSE(zn_cycle_remove(cycle, log.get(), 8, 70, false));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(zn_cycle_remove(cycle, log.get(), 8, 70, true));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.has(LOG_DEBUG, "Error deleting cycle entry, entry is missing."));
  EXPECT_EQ(hx::assertion_message([&] { zn_cycle_remove(cycle, log.get(), 0, 70, true); }),
            "Cluster none.");
  EXPECT_EQ(hx::assertion_message([&] { zn_cycle_insert(cycle, log.get(), 0, 70); }),
            "Cluster none.");
}

TEST(Cycle, FullCycleClobbersSlotZeroOfTheHomeBucket) {
  SmallSettings s;
  Cycle cycle(s);
  u32 cluster = 1;
  for (u32 b = 0; b < kBuckets; b++)
    for (u32 n = 0; n < ZN_BUCKET_SLOTS; n++)
      zn_cycle_insert(cycle, nullptr, cluster++, key_in(b, n));
  ASSERT_EQ(zn_cycle_count_entries(cycle), 630u);
  CapturedLog log;
  const u64 oldest = zn_bucket_get_key(zn_cycle_get_bucket(cycle, 6), 0);
  zn_cycle_insert(cycle, log.get(), 9999, key_in(6, 77));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.has(LOG_DEBUG, "Adding entry to full index bucket. Clobbering old entry."));
  EXPECT_EQ(zn_cycle_count_entries(cycle), 630u);
  EXPECT_EQ(zn_bucket_get_key(zn_cycle_get_bucket(cycle, 6), 0), key_in(6, 77));
  EXPECT_EQ(zn_bucket_get_cluster(zn_cycle_get_bucket(cycle, 6), 0), 9999u);
  EXPECT_TRUE(zn_cycle_find_all(cycle, oldest).empty());
}

TEST(Cycle, FindAllAndTouch) {
  SmallSettings s;
  Cycle cycle(s);
  // The same key in 44 clusters: the home bucket fills and one overflows.
  for (u32 c = 1; c <= 44; c++) zn_cycle_insert(cycle, nullptr, c, key_in(3, 0));
  zn_cycle_insert(cycle, nullptr, 500, key_in(3, 1));
  std::vector<u32> expected;
  for (u32 c = 1; c <= 44; c++) expected.push_back(c);
  EXPECT_EQ(zn_cycle_find_all(cycle, key_in(3, 0)), expected);

  u8* bucket = zn_cycle_get_bucket(cycle, 3);
  zn_bucket_touch(bucket, 0);  // the oldest becomes the newest
  EXPECT_EQ(zn_bucket_get_cluster(bucket, 0), 2u);
  EXPECT_EQ(zn_bucket_get_cluster(bucket, 41), 1u);
  EXPECT_EQ(zn_bucket_get_count(bucket), 42u);
  zn_bucket_touch(bucket, 41);  // the newest stays
  EXPECT_EQ(zn_bucket_get_cluster(bucket, 41), 1u);
  expect_sound(cycle);
}

// Random inserts and removes of keys crowded into three home buckets
// (13, 14 and 0, so probes wrap), against a multimap.
TEST(Cycle, MatchesAMultimapModel) {
  SmallSettings s;
  Cycle cycle(s);
  Random random(7);
  std::multimap<u64, u32> model;
  const u32 homes[] = {13, 14, 0};
  for (int step = 0; step < 4000; step++) {
    const u64 key = key_in(homes[random.below(3)], random.below(40));
    const u32 cluster = 1 + random.below(3);
    const bool add = model.size() < 60 || (model.size() < 120 && hx_random_coin(&random));
    if (add) {
      zn_cycle_insert(cycle, nullptr, cluster, key);
      model.emplace(key, cluster);
    } else {
      auto range = model.equal_range(key);
      auto it = std::find_if(range.first, range.second,
                             [cluster](const auto& e) { return e.second == cluster; });
      const bool present = it != range.second;
      ASSERT_EQ(zn_cycle_remove(cycle, nullptr, cluster, key, false), present) << step;
      if (present) model.erase(it);
    }
    ASSERT_EQ(zn_cycle_count_entries(cycle), model.size()) << step;
    std::multiset<std::pair<u64, u32>> expected(model.begin(), model.end());
    ASSERT_EQ(entries_of(cycle), expected) << step;
    ASSERT_NO_FATAL_FAILURE(expect_sound(cycle)) << step;
  }
}

TEST(Cycle, RehashRecoversSlotsPastADamagedCount) {
  SmallSettings s;
  Cycle cycle(s, 4, 2, 0xC000000000000000ull);
  for (u32 n = 0; n < 50; n++) zn_cycle_insert(cycle, nullptr, n + 1, key_in(n % 4, n));
  u8* bucket = zn_cycle_get_bucket(cycle, 1);
  const u32 count = zn_bucket_get_count(bucket);
  bucket[0] = 1;  // the other entries of the bucket are hidden
  EXPECT_EQ(zn_cycle_rehash(cycle, nullptr, s), 50u);
  EXPECT_EQ(zn_cycle_count_entries(cycle), 50u);
  EXPECT_EQ(zn_bucket_get_count(zn_cycle_get_bucket(cycle, 1)), count);
  EXPECT_EQ(zn_cycle_get_number(cycle), 4u);
  EXPECT_EQ(zn_cycle_get_mask_bits(cycle), 2u);
  EXPECT_EQ(zn_cycle_get_mask(cycle), 0xC000000000000000ull);
  expect_sound(cycle);
}

// Twenty entries in one bucket, slot order 0..19; entry i has cluster
// 20 - i (so cluster order is the reverse of age) and sample bits set on
// the even ones.
void fill_for_sift(u8* cycle) {
  for (u32 i = 0; i < 20; i++) {
    const u64 sample = (i % 2 == 0) ? (u64{1} << 32) : 0;
    zn_cycle_insert(cycle, nullptr, 20 - i, sample | (u64{i} << 40) | 4);
  }
}

std::vector<u32> clusters_in_order(u8* cycle) {
  std::vector<u32> out;
  u8* bucket = zn_cycle_get_bucket(cycle, 4);
  for (u32 s = 0; s < zn_bucket_get_count(bucket); s++)
    out.push_back(zn_bucket_get_cluster(bucket, s));
  return out;
}

TEST(Cycle, SiftMethods) {
  struct Case {
    i64 method, strength, frequency;
    std::vector<u32> kept;
    bool by_method;
  };
  const Case cases[] = {
      // Every second entry, oldest first.
      {1, 10, 1, {19, 17, 15, 13, 11, 9, 7, 5, 3, 1}, true},
      // The two oldest (10% of 20).
      {3, 10, 1, {18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, true},
      {6, 10, 1, {18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, true},
      // Strength 0 still drops one.
      {6, 0, 1, {19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, true},
      {4, 10, 1, {}, true},
      // The two lowest clusters, whatever their age; the rest in cluster order.
      {5, 10, 1, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, true},
      // Frequency 2: the two oldest unsampled entries (clusters 20, 18) go
      // first and meet the target.
      {6, 10, 2, {19, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, false},
      // A target of 15: all 10 unsampled entries, then the 5 oldest of the rest.
      {3, 75, 2, {9, 7, 5, 3, 1}, true},
      {5, 75, 2, {11, 13, 15, 17, 19}, true},
      // Method 1 has no pre-pass.
      {1, 75, 2, {19, 17, 15, 13, 11, 9, 7, 5, 3, 1}, true},
  };
  for (const Case& c : cases) {
    SmallSettings s;
    zn_settings_set_integer(s, ZN_SETTING_IndexSiftMethod_, c.method);
    zn_settings_set_integer(s, ZN_SETTING_IndexSiftStrength_, c.strength);
    zn_settings_set_integer(s, ZN_SETTING_BlockletIndexFrequency, c.frequency);
    Cycle cycle(s, 3, 1, 0x8000000000000000ull);
    fill_for_sift(cycle);
    Random random(1);
    bool by_method = !c.by_method;
    const u64 dropped = zn_cycle_sift(cycle, nullptr, s, &random, &by_method);
    const std::string label = "method " + std::to_string(c.method) + " strength " +
                              std::to_string(c.strength) + " frequency " +
                              std::to_string(c.frequency);
    EXPECT_EQ(clusters_in_order(cycle), c.kept) << label;
    EXPECT_EQ(dropped, 20 - c.kept.size()) << label;
    EXPECT_EQ(by_method, c.by_method) << label;
    EXPECT_EQ(zn_cycle_get_number(cycle), 3u) << label;
    EXPECT_EQ(zn_cycle_get_mask(cycle), 0x8000000000000000ull) << label;
  }
}

TEST(Cycle, SiftByCoinIsSeededAndASubset) {
  SmallSettings s;
  zn_settings_set_integer(s, ZN_SETTING_IndexSiftMethod_, 2);
  std::vector<u32> first;
  for (int round = 0; round < 2; round++) {
    Cycle cycle(s);
    fill_for_sift(cycle);
    Random random(99);
    zn_cycle_sift(cycle, nullptr, s, &random, nullptr);
    const std::vector<u32> kept = clusters_in_order(cycle);
    EXPECT_LT(kept.size(), 20u);
    EXPECT_TRUE(std::is_sorted(kept.rbegin(), kept.rend()));  // age order kept
    if (round == 0) {
      first = kept;
    } else {
      EXPECT_EQ(kept, first);
    }
  }
}

TEST(Cycle, SiftOverADamagedCountNeverWraps) {
  // Twenty entries of which a damaged count shows one: the sift works on
  // all twenty, keeps more than the count showed, and reports nothing
  // dropped rather than a wrapped number.
  SmallSettings s;
  Cycle cycle(s);
  fill_for_sift(cycle);
  zn_cycle_get_bucket(cycle, 4)[0] = 1;
  Random random(1);
  EXPECT_EQ(zn_cycle_sift(cycle, nullptr, s, &random, nullptr), 0u);
  EXPECT_EQ(zn_cycle_count_entries(cycle), 19u);  // the target, 10% of 1, is one
  expect_sound(cycle);
}

TEST(Cycle, SiftSettingsOutOfRangeAssert) {
  struct Case {
    i64 method, strength;
    const char* message;
  };
  const Case cases[] = {
      {0, 10, "Unknown sift method."},
      {7, 10, "Unknown sift method."},
      {6, -1, "Sift strength < 0."},
      {6, 101, "Sift strength > 100."},
  };
  for (const Case& c : cases) {
    SmallSettings s;
    zn_settings_set_integer(s, ZN_SETTING_IndexSiftMethod_, c.method);
    zn_settings_set_integer(s, ZN_SETTING_IndexSiftStrength_, c.strength);
    Cycle cycle(s);
    fill_for_sift(cycle);
    Random random(1);
    EXPECT_EQ(hx::assertion_message([&] { zn_cycle_sift(cycle, nullptr, s, &random, nullptr); }),
              c.message);
  }
}

TEST(Cycle, MergeSiftsBothToTheThresholdAndKeepsA) {
  SmallSettings s;
  Cycle a(s, 2, 1, 0);
  Cycle b(s, 3, 1, 0x8000000000000000ull);
  std::set<std::pair<u64, u32>> all;
  for (u32 n = 0; n < 200; n++) {
    zn_cycle_insert(a, nullptr, n + 1, key_in(n % kBuckets, n));
    all.emplace(key_in(n % kBuckets, n), n + 1);
    zn_cycle_insert(b, nullptr, n + 1001, key_in(n % kBuckets, n + 500));
    all.emplace(key_in(n % kBuckets, n + 500), n + 1001);
  }
  Random random(5);
  bool by_method = false;
  zn_cycle_merge(a, b, nullptr, s, &random, 300, &by_method);
  EXPECT_TRUE(by_method);
  const auto merged = entries_of(a);
  EXPECT_LE(merged.size(), 300u);
  EXPECT_GT(merged.size(), 250u);  // 10% sifts: a round never takes much more
  for (const auto& e : merged) EXPECT_TRUE(all.count(e)) << e.first;
  EXPECT_EQ(zn_cycle_get_number(a), 2u);
  expect_sound(a);

  // Under the threshold: nothing is sifted, every entry of both is kept.
  Cycle c(s, 4, 0, 0);
  Cycle d(s, 5, 0, 0);
  zn_cycle_insert(c, nullptr, 1, 10);
  zn_cycle_insert(d, nullptr, 2, 20);
  zn_cycle_merge(c, d, nullptr, s, &random, 100, nullptr);
  const std::multiset<std::pair<u64, u32>> both = {{10, 1}, {20, 2}};
  EXPECT_EQ(entries_of(c), both);

  EXPECT_EQ(hx::assertion_message([&] { zn_cycle_merge(c, d, nullptr, s, &random, 630, nullptr); }),
            "Invalid split threshold!");
}

// Cycle images of random bytes, header included, as a read leaves them
// (the header forced): every operation answers without an assertion or a
// reach past the cycle.
TEST(Cycle, RandomCycleBytesNeverAssert) {
  SmallSettings s;
  Random random(11);
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  for (int round = 0; round < 200; round++) {
    Cycle cycle(s, 1, 0, 0);
    hx_random_fill(&random, cycle.c, 8192);
    zn_cycle_force_header(cycle, s, static_cast<u32>(round));
    ASSERT_EQ(zn_cycle_get_bucket_count(cycle), kBuckets);
    ASSERT_LE(zn_cycle_get_mask_bits(cycle), 32u);
    u8* bucket = zn_cycle_get_bucket(cycle, random.below(kBuckets));
    const u64 key = zn_bucket_get_key(bucket, 0);
    const u32 cluster = zn_bucket_get_cluster(bucket, 0) | 1;
    zn_cycle_find(cycle, cluster, key);
    zn_cycle_find_all(cycle, key);
    zn_cycle_remove(cycle, nullptr, cluster, key, true);
    zn_cycle_insert(cycle, nullptr, cluster, key);
    zn_cycle_count_entries(cycle);
    if (zn_bucket_get_count(bucket) > 0) zn_bucket_touch(bucket, 0);
    zn_cycle_rehash(cycle, nullptr, s);
    const u64 before = zn_cycle_count_entries(cycle);
    ASSERT_LE(zn_cycle_sift(cycle, nullptr, s, &random, nullptr), before);
    ASSERT_LE(zn_cycle_count_entries(cycle), 630u);
    ASSERT_NO_FATAL_FAILURE(expect_sound(cycle)) << round;
  }
}

// One smoke run at the defaults: 1023 buckets, home wrap at the last one.
TEST(Cycle, DefaultsSmoke) {
  zn_settings* s = zn_settings_create();
  u8* cycle = zn_cycle_create(s, 0, 0, 0);
  for (u32 n = 0; n < 50; n++) zn_cycle_insert(cycle, nullptr, n + 1, (u64{n} << 32) | 1022);
  EXPECT_EQ(zn_cycle_find(cycle, 50, (u64{49} << 32) | 1022), 0);
  EXPECT_TRUE(zn_cycle_remove(cycle, nullptr, 1, 1022, true));
  EXPECT_EQ(zn_cycle_find(cycle, 43, (u64{42} << 32) | 1022), 1022);  // pulled back
  EXPECT_EQ(zn_cycle_find(cycle, 50, (u64{49} << 32) | 1022), 0);
  EXPECT_EQ(zn_cycle_count_entries(cycle), 49u);
  zn_cycle_destroy(cycle);
  zn_settings_destroy(s);
}

}  // namespace zn_cycle_test
