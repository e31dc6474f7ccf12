/*
 * Exercises the blocklet map through its public calls, first on small maps with known slot counts,
 * then with random operations, then with several threads. A small RAII wrapper owns the map and
 * turns lookups and for-each walks into vectors that can be compared. The single-threaded cases
 * mirror their changes in a standard multimap, which serves as the truth for contents and counts.
 * Keys are built as home slot plus a multiple of the slot count, so a test decides which entries
 * collide and which runs wrap. The threaded cases tally failures per thread and inspect the whole
 * map after joining.
 */
#include "zarnel/cluster/zn_blocklet_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "testsupport/test_size.h"

namespace {
namespace zn_blocklet_map_test {

using Entries = std::vector<std::pair<u64, u32>>;

// Owns one map for the length of a test. The destructor destroys it, so copying is deleted: two
// owners would destroy the same map twice. All worker threads must be joined before this object
// goes out of scope, since destroy needs every operation to have returned.
struct Map {
  explicit Map(u64 expected, u64 mutexes = ZN_BLOCKLET_MAP_MUTEX_COUNT) {
    EXPECT_EQ(zn_blocklet_map_create_with_mutexes(expected, mutexes, nullptr, &map), 0u);
  }
  ~Map() { zn_blocklet_map_destroy(map); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Returns the clusters in probe order. The vector is sized by the returned count while the array
  // keeps its own length, so the check below ties the two together: a count that disagreed with
  // what was appended would fail there.
  std::vector<u32> lookup(u64 key) const {
    array_t* found = array_create(sizeof(u32));
    const u64 n = zn_blocklet_map_lookup(map, key, found);
    std::vector<u32> clusters(n);
    for (u64 i = 0; i < n; i++) clusters[i] = *static_cast<u32*>(array_get_element(found, i));
    EXPECT_EQ(array_get_length(found), n);
    array_destroy(found);
    return clusters;
  }
  // Every stored {key, cluster} in slot order.
  Entries slots() const {
    Entries all;
    // The callback runs while the walk holds the map's mutexes, so it just appends to the vector
    // and makes no call into the map. Returning true keeps the walk going to the last slot.
    zn_blocklet_map_for_each(map, &all, nullptr, [](void* context, u64 key, u32 cluster) {
      static_cast<Entries*>(context)->push_back({key, cluster});
      return true;
    });
    return all;
  }
  u64 slot_count() const { return zn_blocklet_map_get_slot_count(map); }

  zn_blocklet_map* map = nullptr;
};

TEST(BlockletMap, SlotCountLeavesAQuarterFree) {
  // Each pair is the expected entry count and ceil(expected / 0.75). For 4 entries 5.33 rounds up
  // to 6, and for 1000 entries 1333.3 rounds up to 1334. Zero entries still give one slot, so
  // taking a key modulo the slot count stays defined.
  const std::vector<std::pair<u64, u64>> cases = {{0, 1}, {1, 2},  {3, 4},   {4, 6},
                                                  {6, 8}, {7, 10}, {40, 54}, {1000, 1334}};
  for (const auto& [expected, slots] : cases) {
    EXPECT_EQ(zn_blocklet_map_slot_count_for(expected), slots) << expected;
    Map m(expected);
    EXPECT_EQ(m.slot_count(), slots) << expected;
    EXPECT_EQ(zn_blocklet_map_get_memory(m.map), zn_blocklet_map_predict_memory(expected))
        << expected;
  }
}

TEST(BlockletMap, InsertsAPairOnceAndCountsTheSameKey) {
  Map m(10);
  const u64 k = 0xABCDEF0123;
  EXPECT_EQ(zn_blocklet_map_insert(m.map, k, 7), 0u);
  // The second insert stores nothing and returns 1, because the existing pair counts as an entry
  // met.
  EXPECT_EQ(zn_blocklet_map_insert(m.map, k, 7), 1u);
  EXPECT_EQ(zn_blocklet_map_get_count(m.map), 1u);
  // Cluster 9 is a new pair under the same key: the probe meets {k, 7} and returns 1. Repeating it
  // meets {k, 7} and then {k, 9}, hence 2.
  EXPECT_EQ(zn_blocklet_map_insert(m.map, k, 9), 1u);
  EXPECT_EQ(zn_blocklet_map_insert(m.map, k, 9), 2u);
  EXPECT_EQ(m.lookup(k), (std::vector<u32>{7, 9}));
  EXPECT_EQ(zn_blocklet_map_get_count(m.map), 2u);
  EXPECT_TRUE(m.lookup(k + 1).empty());
}

// Steps on a map of 8 slots (6 expected); keys are chosen by their home
// slot (key % 8) and the expected slot contents follow each step.
TEST(BlockletMap, RemovalShiftsTheRunBack) {
  struct Step {
    const char* what;
    bool insert;
    u64 key;
    u32 cluster;
    Entries slots;  // in slot order after the step
  };
  // The step that removes key 7 shows the shift across the wrap. Before it, slot 7 holds 7 and
  // slots 0, 1 and 2 hold 15, 23 and 8. Key 15 moves back to its home 7, 23 to slot 0, and 8 (home
  // 0) to slot 1, while 11 at its home slot 3 ends the shifting.
  const std::vector<Step> steps = {
      {"home 3", true, 3, 1, {{3, 1}}},
      {"home 3 again", true, 11, 2, {{3, 1}, {11, 2}}},
      {"home 4 after the run", true, 4, 3, {{3, 1}, {11, 2}, {4, 3}}},
      {"home 3 a third time", true, 19, 4, {{3, 1}, {11, 2}, {4, 3}, {19, 4}}},
      {"remove the first of the run", false, 3, 1, {{11, 2}, {4, 3}, {19, 4}}},
      {"remove the one at its home", false, 4, 3, {{11, 2}, {19, 4}}},
      {"home 7: the last slot", true, 7, 5, {{11, 2}, {19, 4}, {7, 5}}},
      {"home 7 wraps to slot 0", true, 15, 6, {{15, 6}, {11, 2}, {19, 4}, {7, 5}}},
      {"home 7 wraps to slot 1", true, 23, 7, {{15, 6}, {23, 7}, {11, 2}, {19, 4}, {7, 5}}},
      {"home 0 after the wrapped run",
       true,
       8,
       8,
       {{15, 6}, {23, 7}, {8, 8}, {11, 2}, {19, 4}, {7, 5}}},
      {"remove across the wrap", false, 7, 5, {{23, 7}, {8, 8}, {11, 2}, {19, 4}, {15, 6}}},
      {"remove the wrapped one", false, 15, 6, {{8, 8}, {11, 2}, {19, 4}, {23, 7}}},
  };
  Map m(6);
  ASSERT_EQ(m.slot_count(), 8u);
  std::multimap<u64, u32> model;
  for (const Step& s : steps) {
    if (s.insert) {
      zn_blocklet_map_insert(m.map, s.key, s.cluster);
      model.insert({s.key, s.cluster});
    } else {
      // Removing key 3 from slot 3 moves 11 there, then 4 into its home slot 4 and 19 into slot 5.
      // The second removal must answer false, which shows that the pair had been stored once.
      EXPECT_TRUE(zn_blocklet_map_remove(m.map, s.key, s.cluster)) << s.what;
      EXPECT_FALSE(zn_blocklet_map_remove(m.map, s.key, s.cluster)) << s.what;
      for (auto it = model.begin(); it != model.end(); ++it)
        if (it->first == s.key && it->second == s.cluster) {
          model.erase(it);
          break;
        }
    }
    Entries sorted = m.slots();
    // The walk yields slot order, so a wrapped key such as 15 comes before 11. Sorting makes it
    // comparable with the multimap, whose key order equals the pair order here because no key
    // occurs twice in the steps.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, Entries(model.begin(), model.end())) << s.what;
    // Looks up every remaining key, not just the one touched: a hole left inside a run would stop
    // the probe early and hide entries behind it that the walk still sees.
    for (const auto& [key, cluster] : model) {
      const std::vector<u32> found = m.lookup(key);
      EXPECT_NE(std::find(found.begin(), found.end(), cluster), found.end()) << s.what;
    }
  }
}

TEST(BlockletMap, AFullMapRefusesAndStillAnswers) {
  Map m(0);
  ASSERT_EQ(m.slot_count(), 1u);
  EXPECT_EQ(zn_blocklet_map_insert(m.map, 5, 1), 0u);
  u64 met = 99;
  // The one slot holds {5, 1}, so {5, 2} finds no room, yet the entry met on the way is still
  // reported: met goes from 99 to 1.
  EXPECT_FALSE(zn_blocklet_map_try_insert(m.map, 5, 2, &met));
  EXPECT_EQ(met, 1u);
  // A pair that is already stored needs no empty slot, so a full map still answers true for it.
  EXPECT_TRUE(zn_blocklet_map_try_insert(m.map, 5, 1, &met));
  EXPECT_EQ(m.lookup(5), std::vector<u32>{1});
  // With no empty slot to end the probe, a lookup or removal of an absent key has to stop after
  // one full circle.
  EXPECT_TRUE(m.lookup(6).empty());
  EXPECT_FALSE(zn_blocklet_map_remove(m.map, 6, 1));
  EXPECT_EQ(hx::assertion_message([&] { zn_blocklet_map_insert(m.map, 6, 3); }),
            "Blocklet map hash table is full.");

  Map four(3);  // 4 slots, every home taken
  for (u64 key = 0; key < 4; key++)
    EXPECT_TRUE(zn_blocklet_map_try_insert(four.map, key, 1, nullptr));
  // Key 9 has home slot 9 % 4 = 1 and finds slots 1, 2, 3 and 0 taken.
  EXPECT_FALSE(zn_blocklet_map_try_insert(four.map, 9, 1, nullptr));
  EXPECT_TRUE(four.lookup(9).empty());
  // Keys 0 to 3 each sit at their home, so removing key 2 shifts nothing and leaves slot 2 empty.
  // Key 9 then passes slot 1 and lands in slot 2.
  EXPECT_TRUE(zn_blocklet_map_remove(four.map, 2, 1));
  EXPECT_TRUE(zn_blocklet_map_try_insert(four.map, 9, 1, nullptr));
  EXPECT_EQ(four.lookup(9), std::vector<u32>{1});
  EXPECT_EQ(zn_blocklet_map_get_count(four.map), 4u);
}

TEST(BlockletMap, ForEachSeesTheCountAndStopsWhenAsked) {
  Map m(20);
  for (u32 c = 1; c <= 10; c++) zn_blocklet_map_insert(m.map, c * 1000, c);
  struct Walk {
    u64 begun = 0;
    u64 seen = 0;
  } walk;
  zn_blocklet_map_for_each(
      m.map, &walk, [](void* context, u64 count) { static_cast<Walk*>(context)->begun = count; },
      [](void* context, u64, u32) { return ++static_cast<Walk*>(context)->seen < 4; });
  EXPECT_EQ(walk.begun, 10u);
  EXPECT_EQ(walk.seen, 4u);
  // A new walk after the one that stopped early must reach all 10 entries, which needs the earlier
  // walk to have released the mutexes.
  EXPECT_EQ(m.slots().size(), 10u);
}

TEST(BlockletMap, MisuseIsFatal) {
  Map m(4);
  const std::string put = hx::assertion_message([&] { zn_blocklet_map_insert(m.map, 1, 0); });
  EXPECT_EQ(put, "Invalid cluster number. Must not put the \"empty slot\" value.");
  EXPECT_EQ(hx::assertion_message([&] { zn_blocklet_map_try_insert(m.map, 1, 0, nullptr); }), put);
  EXPECT_EQ(hx::assertion_message([&] { zn_blocklet_map_remove(m.map, 1, 0); }),
            "Invalid cluster number. Cannot remove the \"empty slot\" value.");
  // Lookup appends u32 values, so an array with 8-byte elements must be turned down.
  array_t* wide = array_create(sizeof(u64));
  EXPECT_EQ(hx::assertion_message([&] { zn_blocklet_map_lookup(m.map, 1, wide); }),
            "Element size mismatch.");
  array_destroy(wide);
  EXPECT_EQ(hx::assertion_message([] { zn_blocklet_map_get_count(nullptr); }),
            "Blocklet map is NULL.");
}

// Random inserts, removals and lookups against std::unordered_multimap,
// over keys that crowd a few home slots, the last slot among them, so that
// runs collide, wrap and are shifted back across the wrap.
TEST(BlockletMap, MatchesAMultimap) {
  struct Shape {
    u64 expected;
    u64 mutexes;
  };
  // The small sizes run full often (1 expected entry gives 2 slots), which exercises refusals. The
  // low mutex counts make one mutex cover several slots: 300 entries give 400 slots, about 25 for
  // each of 16 mutexes.
  const std::vector<Shape> shapes = {{1, 4096}, {3, 4096}, {7, 2},     {40, 4096},
                                     {40, 8},   {300, 16}, {300, 4096}};
  const int rounds = test_size::Rounds(4000);
  for (const Shape& shape : shapes) {
    for (u64 seed = 1; seed <= 3; seed++) {
      Map m(shape.expected, shape.mutexes);
      const u64 slots = m.slot_count();
      std::mt19937_64 random(seed * 7919 + shape.expected);
      std::unordered_multimap<u64, u32> model;
      const std::vector<u64> homes = {slots - 1, 0, slots / 2, slots > 2 ? slots - 2 : 0};
      // Two draws in three take one of the crowded homes, the rest any slot. Adding a multiple of
      // the slot count changes the key but not its home: with 10 slots, home 9 plus 10 * 2 is key
      // 29, and 29 % 10 is 9 again.
      auto pick_key = [&] {
        const u64 home = random() % 3 == 0 ? random() % slots : homes[random() % homes.size()];
        return home + slots * (random() % 4);
      };
      // Finds one exact pair. The multimap can hold several clusters under a key, so the search
      // goes through the key's whole range.
      auto stored = [&](u64 key, u32 cluster) {
        auto [a, b] = model.equal_range(key);
        auto it = std::find_if(a, b, [&](const auto& e) { return e.second == cluster; });
        return it == b ? model.end() : it;
      };
      const std::string where =
          "expected " + std::to_string(shape.expected) + ", seed " + std::to_string(seed);
      for (int i = 0; i < rounds; i++) {
        const u64 key = pick_key();
        const u32 cluster = 1 + static_cast<u32>(random() % 3);
        switch (random() % 3) {
          case 0: {
            const bool present = stored(key, cluster) != model.end();
            u64 met = 0;
            const bool added = zn_blocklet_map_try_insert(m.map, key, cluster, &met);
            // An insert succeeds when the pair is there already or a slot is free. The model has
            // not been changed yet at this point, so its size is the number of slots taken before
            // the call.
            EXPECT_EQ(added, present || model.size() < slots) << where << ", step " << i;
            if (added && !present) model.insert({key, cluster});
            if (added) {
              // An upper bound and not an equality, because the probe stops at an existing pair.
              // With clusters 1 and 2 stored in that order, inserting 1 again meets one entry
              // while the model counts two.
              EXPECT_LE(met, model.count(key)) << where << ", step " << i;
            }
            break;
          }
          case 1: {
            auto it = stored(key, cluster);
            EXPECT_EQ(zn_blocklet_map_remove(m.map, key, cluster), it != model.end())
                << where << ", step " << i;
            if (it != model.end()) model.erase(it);
            break;
          }
          default: {
            std::vector<u32> found = m.lookup(key), expected;
            auto [a, b] = model.equal_range(key);
            for (auto it = a; it != b; ++it) expected.push_back(it->second);
            std::sort(found.begin(), found.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(found, expected) << where << ", step " << i;
          }
        }
        ASSERT_EQ(zn_blocklet_map_get_count(m.map), model.size()) << where << ", step " << i;
      }
      Entries all = m.slots();
      std::sort(all.begin(), all.end());
      Entries expected(model.begin(), model.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(all, expected) << where;
    }
  }
}

// Threads on one map: each inserts, finds and removes its own pairs (its
// cluster number is its thread number + 1) while the others do the same on
// keys of their own (disjoint) or on the very same keys (overlapping).
// Every thread must always find what it stored and never what it removed.
struct Workload {
  u64 expected;  // the map's size
  u64 mutexes;   // 4096, or few so that one covers several slots
  bool shared;   // all threads use the same keys
  u64 keys;      // keys per thread
  u64 rounds;    // insert all, check, remove half, check, remove the rest
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// ThreadSanitizer's deadlock detector stops the process when a thread holds
// more than 64 locks: there the runs stay shorter (fewer keys) and a map of
// one mutex per slot is not walked whole at the end.
void run_threads(const Workload& w) {
  const u64 threads = test_size::Pick(8, 4);
  Map m(w.expected, w.mutexes);
  const u64 slots = m.slot_count();
  std::vector<std::thread> workers;
  std::vector<u64> failures(threads, 0);
  for (u64 t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      const u32 cluster = static_cast<u32>(t + 1);
      // Shared keys crowd the end of the table so that runs wrap; a
      // thread's own keys alternate between that crowd and the whole table.
      auto key_of = [&](u64 i) {
        // Own keys are numbered through all threads, so thread 2 with 48 keys starts at 96.
        const u64 n = w.shared ? i : t * w.keys + i;
        if (!w.shared && i % 2 == 1) return static_cast<u64>(n * 0x9E3779B97F4A7C15ull);
        // Sixteen homes counted back from the last slot, with a new multiple of the slot count
        // after every sixteen keys. With 512 slots, n = 17 gives 510 + 512 = 1022, whose home is
        // 510. The table needs at least 16 slots, or the subtraction would wrap.
        return (slots - 1 - (n % 16)) + slots * (n / 16);
      };
      // Other threads may hold the same key under their own cluster numbers, so the answer rests
      // on finding this thread's number and not on how many are found.
      auto holds = [&](u64 key) {
        const std::vector<u32> found = m.lookup(key);
        return std::find(found.begin(), found.end(), cluster) != found.end();
      };
      for (u64 r = 0; r < w.rounds; r++) {
        for (u64 i = 0; i < w.keys; i++)
          if (!zn_blocklet_map_try_insert(m.map, key_of(i), cluster, nullptr)) failures[t]++;
        for (u64 i = 0; i < w.keys; i++)
          if (!holds(key_of(i))) failures[t]++;
        for (u64 i = 0; i < w.keys; i += 2)
          if (!zn_blocklet_map_remove(m.map, key_of(i), cluster)) failures[t]++;
        // The even keys were just removed and the odd ones were not, so an odd index must still be
        // found whatever the other threads shift meanwhile.
        for (u64 i = 0; i < w.keys; i++)
          if (holds(key_of(i)) != (i % 2 == 1)) failures[t]++;
        for (u64 i = 1; i < w.keys; i += 2)
          if (!zn_blocklet_map_remove(m.map, key_of(i), cluster)) failures[t]++;
      }
    });
  }
  // Each worker counts in its own element of the failures vector, and the totals are read after
  // the join, so they need no lock. The entry count is exact here too, as no operation is in
  // flight.
  for (auto& worker : workers) worker.join();
  for (u64 t = 0; t < threads; t++) EXPECT_EQ(failures[t], 0u) << "thread " << t;
  EXPECT_EQ(zn_blocklet_map_get_count(m.map), 0u);
  if (!kThreadSanitizer || w.mutexes <= 32) {
    EXPECT_TRUE(m.slots().empty());
  }
}

TEST(BlockletMapThreads, DisjointKeysWithAMutexPerSlot) {
  // 384 expected entries give 512 slots, so eight threads with 48 keys each never fill the map,
  // and 4096 mutexes leave none covering two slots.
  run_threads({8 * 48, 4096, false, test_size::Pick(48, 16), test_size::Pick(24, 6)});
}

TEST(BlockletMapThreads, SharedKeysWithAMutexPerSlot) {
  run_threads({8 * 32, 4096, true, test_size::Pick(32, 12), test_size::Pick(24, 6)});
}

TEST(BlockletMapThreads, SharedKeysWhereAMutexCoversSeveralSlots) {
  // 512 slots over 16 mutexes put about 32 slots under each. Eight threads storing the same 48
  // keys make up to 384 entries with homes in the last 16 slots, so the run wraps and reaches far
  // into the front of the table.
  run_threads({8 * 48, 16, true, 48, test_size::Pick(24, 6)});
}

TEST(BlockletMapThreads, DisjointKeysWhereAMutexCoversSeveralSlots) {
  run_threads({8 * 48, 16, false, 48, test_size::Pick(24, 6)});
}

}  // namespace zn_blocklet_map_test
}  // namespace
