/*
 * Exercises the index that maps blocklet keys to the numbers of the clusters holding them, by
 * comparing its answers with what the test itself put in. Small clusters are built from seeded
 * data, so that the test knows each blocklet's key and reference state, and are then added to and
 * removed from the index as whole clusters, ranges or unreferenced parts. Lookups come back as
 * sorted lists of cluster numbers, to be compared with literal lists or with a model kept beside
 * the index. The fixture owns one pool, one log and one index; a test calls create first and
 * TearDown destroys what it made. The last test shares that index between threads, each working on
 * a cluster of its own.
 */
#include "zarnel/cluster/zn_cluster_cache_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_blocklet_map.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "testsupport/test_size.h"

namespace {
namespace zn_cluster_cache_index_test {

using zn_cluster_testing::Bytes;
using zn_cluster_testing::Log;
using zn_cluster_testing::Pool;

// The blocklet's key as the layout defines it: the first 8 hash bytes,
// little-endian.
u64 key_of(const Bytes& hash) {
  // Going from byte 7 down to byte 0 leaves hash[0] in the lowest bits: a hash starting 01 02 and
  // then six zero bytes gives 0x0201.
  u64 key = 0;
  for (int i = 7; i >= 0; i--) key = (key << 8) | hash[static_cast<size_t>(i)];
  return key;
}

// A real cluster of the small profile whose blocklets the test knows:
// their keys (from the hash of their data) and whether each is referenced.
class TestCluster {
 public:
  // The pool is kept by reference and must outlive the cluster. The tests meet this by using the
  // fixture's pool, which is destroyed after the test body's locals.
  TestCluster(const Pool& pool, u32 number) : pool_(pool), cluster_(pool.cluster(number)) {}
  ~TestCluster() { zn_cluster_destroy(cluster_); }
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // Adds the blocklet of `seed`'s data with one reference or none.
  void add(u32 seed, bool referenced) {
    // The data depends on the seed, so two clusters given the same seed hold blocklets with the
    // same key. Several tests use this to make one key belong to two clusters.
    const Bytes data = zn_cluster_testing::text_data(96, seed);
    const Bytes hash = pool_.hash(data);
    // A failed ASSERT leaves only this function, before the two vectors grow, so they keep
    // describing just the blocklets that were stored.
    ASSERT_EQ(zn_cluster_add_blocklet(cluster_, nullptr, ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                                      static_cast<u32>(data.size()), static_cast<u32>(data.size()),
                                      hash.data(), 0, referenced ? 1 : 0, nullptr),
              1u);
    // Both vectors grow together in the order of adding, so position i in them stands for blocklet
    // i of the cluster.
    keys_.push_back(key_of(hash));
    referenced_.push_back(referenced);
  }
  // Uses the seeds first_seed to first_seed + n - 1. Clusters meant to have different keys need
  // ranges that do not overlap: starts of 100 and 300 allow at most 200 blocklets in the first.
  void add_many(u32 first_seed, u32 n) {
    for (u32 i = 0; i < n; i++) add(first_seed + i, true);
  }
  zn_cluster* get() const { return cluster_; }
  u32 number() const { return zn_cluster_get_number(cluster_); }
  u32 count() const { return static_cast<u32>(keys_.size()); }
  u64 key(u32 i) const { return keys_[i]; }
  bool referenced(u32 i) const { return referenced_[i]; }

 private:
  const Pool& pool_;
  zn_cluster* cluster_;
  std::vector<u64> keys_;
  std::vector<bool> referenced_;
};

class ClusterCacheIndex : public ::testing::Test {
 protected:
  // Runs while pool_ and log_ still exist, and also after a test that never called create, when
  // index_ is still null.
  void TearDown() override { zn_cluster_cache_index_destroy(index_); }

  void create(u64 header_slots) {
    ASSERT_EQ(zn_cluster_cache_index_create(pool_.settings(), pool_.states(), log_.get(),
                                            header_slots, &index_),
              0u);
  }
  u64 maximum() const {
    return zn_cluster_blocklets_get_maximum_count(pool_.settings(), pool_.states());
  }
  // Gathers the answer in an array made for this call, so threads can call it side by side. The
  // returned count must agree with the array's length. Sorting makes the result independent of the
  // order in which the index finds its entries, while duplicates stay visible.
  std::vector<u32> lookup(u64 key) {
    array_t* found = array_create(sizeof(u32));
    const u64 n = zn_cluster_cache_index_lookup(index_, pool_.statistics(), key, found);
    std::vector<u32> clusters;
    for (u64 i = 0; i < array_get_length(found); i++)
      clusters.push_back(*static_cast<u32*>(array_get_element(found, i)));
    array_destroy(found);
    EXPECT_EQ(n, clusters.size());
    std::sort(clusters.begin(), clusters.end());
    return clusters;
  }
  u64 full_warnings() const {
    u64 n = 0;
    for (const auto& line : log_.lines())
      if (line.first == LOG_WARNING && line.second.find("Cluster cache index is full.") == 0) n++;
    return n;
  }

  Pool pool_;
  Log log_;
  zn_cluster_cache_index* index_ = nullptr;
};

TEST_F(ClusterCacheIndex, SizedForTheLargestClustersOfTheHeaderSlots) {
  // Capacity is the slot count times the most blocklets one cluster can have. The memory figure is
  // that of a single map of this size plus the object itself, and must stay within three
  // per-cluster predictions.
  create(3);
  EXPECT_EQ(zn_cluster_cache_index_get_capacity(index_), 3 * maximum());
  EXPECT_EQ(zn_cluster_cache_index_get_count(index_), 0u);
  EXPECT_FALSE(zn_cluster_cache_index_is_full(index_));
  EXPECT_EQ(zn_cluster_cache_index_get_cluster_memory(pool_.settings(), pool_.states()),
            zn_blocklet_map_predict_memory(maximum()));
  EXPECT_EQ(zn_cluster_cache_index_get_memory(index_),
            zn_blocklet_map_predict_memory(3 * maximum()) + sizeof(zn_cluster_cache_index));
  EXPECT_LE(zn_cluster_cache_index_get_memory(index_),
            3 * zn_cluster_cache_index_get_cluster_memory(pool_.settings(), pool_.states()) +
                sizeof(zn_cluster_cache_index));
}

// The memory check of creation holds for every slot count at the
// defaults too (1070 blocklets a cluster), the rounding of a large map's
// slots never costing more than that of the per-cluster prediction.
TEST(ClusterCacheIndexSizing, WithinThePredictionAtTheDefaults) {
  zn_states* states = zn_states_create();
  zn_settings* defaults = zn_settings_create();
  zn_settings_set_defaults(defaults);
  const u64 per_cluster = zn_cluster_cache_index_get_cluster_memory(defaults, states);
  // Pins the figure the rest of the test multiplies by; three slots, for instance, must then give
  // a capacity of 3210.
  EXPECT_EQ(per_cluster, zn_blocklet_map_predict_memory(1070));
  for (u64 slots : {1, 2, 3, 7, 100, 1000}) {
    zn_cluster_cache_index* index = nullptr;
    ASSERT_EQ(zn_cluster_cache_index_create(defaults, states, nullptr, slots, &index), 0u);
    EXPECT_EQ(zn_cluster_cache_index_get_capacity(index), 1070 * slots);
    EXPECT_LE(zn_cluster_cache_index_get_memory(index),
              slots * per_cluster + sizeof(zn_cluster_cache_index))
        << slots;
    zn_cluster_cache_index_destroy(index);
  }
  zn_settings_destroy(defaults);
  zn_states_destroy(states);
}

TEST_F(ClusterCacheIndex, AFailedCreationLeavesNothing) {
  // The switch is on for this one call only, since left on it could make later creations fail too.
  // The error is the caller's to free, while the null output pointer shows there is no index to
  // destroy.
  zn_wrap_set_test_creators_fail(true);
  zn_cluster_cache_index* index = nullptr;
  const u64 es =
      zn_cluster_cache_index_create(pool_.settings(), pool_.states(), log_.get(), 2, &index);
  zn_wrap_set_test_creators_fail(false);
  EXPECT_NE(es, 0u);
  EXPECT_EQ(index, nullptr);
  es_free(es);
}

TEST_F(ClusterCacheIndex, AKeyOfTwoClustersFindsBothAndCountsAHit) {
  create(2);
  TestCluster a(pool_, 11), b(pool_, 12);
  a.add(1, true);
  a.add(2, true);
  b.add(2, true);  // the same data: the same key as a's second blocklet
  b.add(3, true);
  zn_cluster_cache_index_add_cluster(index_, a.get(), true);
  zn_cluster_cache_index_add_cluster(index_, b.get(), true);
  // Four entries for three different keys: an entry is a pair of key and cluster, so the shared
  // blocklet counts once for each cluster.
  EXPECT_EQ(zn_cluster_cache_index_get_count(index_), 4u);
  EXPECT_EQ(lookup(a.key(1)), (std::vector<u32>{11, 12}));
  // The statistic counts successful lookups, not clusters found: two clusters came back, yet it
  // rose by one. The miss below leaves it alone.
  EXPECT_EQ(pool_.stat(ZN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), 1);
  EXPECT_TRUE(lookup(a.key(1) + 1).empty());
  EXPECT_EQ(pool_.stat(ZN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), 1);
}

// At its capacity the index adds nothing and says so once; later additions
// are as quiet while the count stays there.
TEST_F(ClusterCacheIndex, AtCapacityAddsNothingAndWarnsOnce) {
  create(1);
  TestCluster a(pool_, 1), b(pool_, 2), c(pool_, 3);
  a.add_many(100, static_cast<u32>(maximum()));
  b.add_many(300, 2);
  c.add_many(400, 2);
  zn_cluster_cache_index_add_cluster(index_, a.get(), true);
  EXPECT_EQ(zn_cluster_cache_index_get_count(index_), maximum());
  // Reaching the capacity does not set the flag. It is set by the next addition, which finds no
  // room, here that of b.
  EXPECT_FALSE(zn_cluster_cache_index_is_full(index_));
  zn_cluster_cache_index_add_cluster(index_, b.get(), true);
  EXPECT_TRUE(zn_cluster_cache_index_is_full(index_));
  EXPECT_EQ(full_warnings(), 1u);
  zn_cluster_cache_index_add_cluster(index_, c.get(), true);
  EXPECT_EQ(zn_cluster_cache_index_get_count(index_), maximum());
  EXPECT_EQ(full_warnings(), 1u);
  EXPECT_TRUE(lookup(b.key(0)).empty());
  EXPECT_EQ(lookup(a.key(0)), std::vector<u32>{1});
}

// The capacity test is made once per call, so one call (or concurrent
// adders together) may fill every slot of the map: the insertion that finds
// none stops the call with the full flag and one Warning, and a lookup of a
// key that is not there comes back after one circle.
TEST_F(ClusterCacheIndex, AMapWithoutAnEmptySlotStopsTheAddition) {
  create(1);
  // With a maximum of 100, half would be 75. After a the count is 75, still below the capacity, so
  // b's call passes the capacity test and goes on inserting beyond 100 until the map has no slot
  // left.
  const u32 half = static_cast<u32>(maximum()) * 3 / 4;  // two halves overfill the slots
  const u64 slots = zn_blocklet_map_slot_count_for(maximum());
  // If both halves fitted into the slots, the insertion that finds none would never happen and the
  // expectations below would mean nothing.
  ASSERT_GT(2 * half, slots);
  TestCluster a(pool_, 1), b(pool_, 2);
  a.add_many(100, half);
  b.add_many(300, half);
  zn_cluster_cache_index_add_cluster(index_, a.get(), true);
  EXPECT_FALSE(zn_cluster_cache_index_is_full(index_));
  zn_cluster_cache_index_add_cluster(index_, b.get(), true);
  EXPECT_TRUE(zn_cluster_cache_index_is_full(index_));
  EXPECT_EQ(full_warnings(), 1u);
  EXPECT_EQ(zn_cluster_cache_index_get_count(index_), slots);
  for (u32 i = 0; i < half; i++) {
    // Blocklets go in by ascending index, so the first slots - half of b are present and the rest
    // are not. With half at 75 and 128 slots, blocklets 0 to 52 would be found and 53 onwards
    // would not.
    EXPECT_EQ(lookup(b.key(i)), i < slots - half ? std::vector<u32>{2} : std::vector<u32>{}) << i;
  }
  EXPECT_TRUE(lookup(12345).empty());
  zn_cluster_cache_index_add_cluster(index_, b.get(), true);
  EXPECT_EQ(full_warnings(), 1u);
}

TEST_F(ClusterCacheIndex, MisuseIsFatal) {
  create(1);
  TestCluster zero(pool_, 0);
  zero.add(1, true);
  EXPECT_EQ(
      hx::assertion_message([&] { zn_cluster_cache_index_add_cluster(index_, zero.get(), true); }),
      "Bad cluster number.");
  // The index writes u32 cluster numbers, so an array with 8-byte elements must be refused.
  array_t* wide = array_create(sizeof(u64));
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_cache_index_lookup(index_, nullptr, 1, wide); }),
            "Element size mismatch.");
  array_destroy(wide);
  EXPECT_EQ(hx::assertion_message([] { zn_cluster_cache_index_get_count(nullptr); }),
            "Cluster cache index is NULL.");
}

// Each event of the cache's update table, one after the other; after each,
// every key of every cluster looks up to exactly the clusters that the
// event sequence leaves holding it.
TEST_F(ClusterCacheIndex, LookupsFollowEveryEventOfTheCache) {
  create(2);
  TestCluster a(pool_, 21), b(pool_, 22), c(pool_, 23);
  // a: referenced, not, referenced, not, referenced; b shares a's first two
  // blocklets (seeds 1 and 2), one of them unreferenced in b.
  const bool a_refs[] = {true, false, true, false, true};
  for (u32 i = 0; i < 5; i++) a.add(1 + i, a_refs[i]);
  b.add(1, true);
  b.add(2, false);
  b.add(50, true);
  b.add(51, false);
  for (u32 i = 0; i < 3; i++) c.add(70 + i, true);

  // Ordered by key and then by cluster number, which is the order lookup returns after sorting. A
  // multiset keeps a pair inserted twice, as the index would hold two entries for it.
  std::multiset<std::pair<u64, u32>> model;
  // Holds the keys of clusters not yet added too, so that each round also checks for keys that
  // must find nothing.
  std::set<u64> keys;
  for (const TestCluster* t : {&a, &b, &c})
    for (u32 i = 0; i < t->count(); i++) keys.insert(t->key(i));
  auto model_add = [&](const TestCluster& t, u32 first, u32 count, bool all) {
    for (u32 i = first; i < first + count; i++)
      if (all || t.referenced(i)) model.insert({t.key(i), t.number()});
  };
  auto model_remove = [&](const TestCluster& t, bool unreferenced_only) {
    for (u32 i = 0; i < t.count(); i++) {
      if (unreferenced_only && t.referenced(i)) continue;
      auto it = model.find({t.key(i), t.number()});
      // Erasing through the iterator takes out one copy; erasing by value would drop all equal
      // pairs. A pair that is absent is skipped, as when b leaves after only its referenced
      // blocklets were added.
      if (it != model.end()) model.erase(it);
    }
  };
  // A whole cluster into the index and out of it, as the cache's events
  // do, with the model following.
  auto add_cluster = [&](const TestCluster& t, bool all) {
    zn_cluster_cache_index_add_cluster(index_, t.get(), all);
    model_add(t, 0, t.count(), all);
  };
  auto remove_cluster = [&](const TestCluster& t) {
    zn_cluster_cache_index_remove_cluster(index_, t.get());
    model_remove(t, false);
  };
  auto resize = [&](u64 slots) {
    ASSERT_EQ(
        zn_cluster_cache_index_resize(log_.get(), index_, pool_.settings(), pool_.states(), slots),
        0u);
  };

  struct Event {
    const char* name;
    std::function<void()> run;
  };
  // The order matters, since each event starts from what the one before left. The entry counts
  // after them are 5, 7, 10 then 12 with c grown, 10, 12, 12 for the three resizes, 9, 12 and 12.
  const std::vector<Event> events = {
      {"a newly loaded: all", [&] { add_cluster(a, true); }},
      {"b newly loaded with flag 8: referenced only", [&] { add_cluster(b, false); }},
      {"c loaded, then grown by two and checked in: the range from the old count",
       [&] {
         add_cluster(c, true);
         c.add(80, true);
         c.add(81, false);
         // c held three blocklets, so the new ones are at 3 and 4. Passing true takes in the
         // unreferenced one as well. Adding the whole cluster again would give the first three a
         // second entry.
         zn_cluster_cache_index_add_range(index_, c.get(), 3, 2, true);
         model_add(c, 3, 2, true);
         for (u32 i = 3; i < 5; i++) keys.insert(c.key(i));
       }},
      {"a compacted: its unreferenced removed",
       [&] {
         // Takes out a's blocklets 1 and 3 only. The entries of b stay, although the two clusters
         // share keys.
         zn_cluster_cache_index_remove_unreferenced(index_, a.get());
         model_remove(a, true);
       }},
      {"b's body loaded: removed, then added whole",
       [&] {
         // Two entries leave and four come in. Without the removal, b's two referenced blocklets
         // would be in the index twice.
         remove_cluster(b);
         add_cluster(b, true);
       }},
      {"header slots up", [&] { resize(6); }},
      {"header slots the same", [&] { resize(6); }},
      {"header slots down below the entries", [&] { resize(0); }},
      {"a evicted", [&] { remove_cluster(a); }},
      {"a liberated into the cache: referenced only", [&] { add_cluster(a, false); }},
      {"c verified: removed, then added whole",
       [&] {
         remove_cluster(c);
         add_cluster(c, true);
       }},
  };
  for (const Event& e : events) {
    e.run();
    for (u64 key : keys) {
      std::vector<u32> expected;
      // Cluster number 0 sorts before the numbers in use, so the search starts at the key's first
      // pair.
      for (auto it = model.lower_bound({key, 0}); it != model.end() && it->first == key; ++it)
        expected.push_back(it->second);
      EXPECT_EQ(lookup(key), expected) << e.name << ", key " << key;
    }
    // Catches entries that no lookup would show, such as one left under a key outside the set.
    EXPECT_EQ(zn_cluster_cache_index_get_count(index_), model.size()) << e.name;
    EXPECT_FALSE(zn_cluster_cache_index_is_full(index_)) << e.name;
  }
}

TEST_F(ClusterCacheIndex, ResizeKeepsRoomForWhatItHolds) {
  create(2);
  TestCluster a(pool_, 5);
  a.add_many(10, 6);
  zn_cluster_cache_index_add_cluster(index_, a.get(), true);
  struct Case {
    u64 slots;
    u64 capacity;
  };
  // Each case starts from the size the previous one left: unchanged, grown, unchanged, shrunk,
  // grown. Zero slots would mean no capacity, so the six entries held set the lower bound of 6.
  const std::vector<Case> cases = {
      {2, 2 * maximum()}, {4, 4 * maximum()}, {4, 4 * maximum()}, {0, 6}, {1, maximum()}};
  for (const Case& c : cases) {
    const u64 memory_before = zn_cluster_cache_index_get_memory(index_);
    const u64 capacity_before = zn_cluster_cache_index_get_capacity(index_);
    ASSERT_EQ(zn_cluster_cache_index_resize(log_.get(), index_, pool_.settings(), pool_.states(),
                                            c.slots),
              0u);
    EXPECT_EQ(zn_cluster_cache_index_get_capacity(index_), c.capacity) << c.slots;
    // A resize to the capacity already in place must leave the memory figure alone; otherwise it
    // must match the prediction for a new map of the requested capacity.
    EXPECT_EQ(zn_cluster_cache_index_get_memory(index_),
              capacity_before == c.capacity
                  ? memory_before
                  : zn_blocklet_map_predict_memory(c.capacity) + sizeof(zn_cluster_cache_index))
        << c.slots;
    EXPECT_EQ(zn_cluster_cache_index_get_count(index_), 6u) << c.slots;
    for (u32 i = 0; i < a.count(); i++) EXPECT_EQ(lookup(a.key(i)), std::vector<u32>{5});
  }
}

// Adders, removers and lookups on four threads while a fifth resizes: each
// thread always finds its own cluster's keys after adding them and never
// after removing them, whatever map the index holds at the time.
class ClusterCacheIndexThreads : public ClusterCacheIndex {};

TEST_F(ClusterCacheIndexThreads, AddRemoveAndLookUpBesideAResize) {
  create(4);
  constexpr u32 kThreads = 4;
  const u32 rounds = static_cast<u32>(test_size::Pick(60, 15));
  // Held by pointer because a TestCluster can be neither copied nor moved.
  std::vector<std::unique_ptr<TestCluster>> clusters;
  for (u32 t = 0; t < kThreads; t++) {
    // Numbers start at 1 because the index refuses cluster 0. The seed ranges, 1000 to 1009, 2000
    // to 2009 and so on, do not overlap, so no two threads work on the same data.
    clusters.push_back(std::make_unique<TestCluster>(pool_, t + 1));
    clusters.back()->add_many(1000 * (t + 1), 10);
  }
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<u32> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (u32 t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      const TestCluster& mine = *clusters[t];
      auto holds = [&](u64 key) {
        const std::vector<u32> found = lookup(key);
        return std::find(found.begin(), found.end(), t + 1) != found.end();
      };
      // A round ends with the cluster removed, so the next addition cannot double its entries and
      // the final count can be zero.
      for (u32 r = 0; r < rounds; r++) {
        zn_cluster_cache_index_add_cluster(index_, mine.get(), true);
        for (u32 i = 0; i < mine.count(); i++) failures[t] += holds(mine.key(i)) ? 0 : 1;
        zn_cluster_cache_index_remove_cluster(index_, mine.get());
        for (u32 i = 0; i < mine.count(); i++) failures[t] += holds(mine.key(i)) ? 1 : 0;
      }
    });
  }
  u64 resize_errors = 0;
  threads.emplace_back([&] {
    for (u32 r = 0; r < rounds; r++) {
      // The slots go 2, 3, 4 and back to 2, so the map both grows and shrinks while the other
      // threads use it.
      const u64 es = zn_cluster_cache_index_resize(log_.get(), index_, pool_.settings(),
                                                   pool_.states(), 2 + r % 3);
      if (es != 0) {
        resize_errors++;
        es_free(es);
      }
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(resize_errors, 0u);
  for (u32 t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0u) << "thread " << t;
  // Each addition was matched by a removal, so anything left would be an entry that a resize had
  // duplicated or brought back.
  EXPECT_EQ(zn_cluster_cache_index_get_count(index_), 0u);
}

}  // namespace zn_cluster_cache_index_test
}  // namespace
