// The index write cache on the small profile (capacities 56-112): pending
// additions and removals as a hybrid cycle sees them, entries folded before
// a reset still found, capacities per cycle, a random sequence against a
// model, and the misuses that assert.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_random.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_index_write_cache.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace {
namespace zn_index_write_cache_test {

using zn_settings_small_testing::SmallSettings;

// The match function of the tests: accepts the clusters in the set the
// context points to, or every cluster with no context.
u64 accept(void* context, log_object*, void*, u32 cluster, bool* matched) {
  const auto* accepted = static_cast<const std::set<u32>*>(context);
  *matched = accepted == nullptr || accepted->count(cluster) != 0;
  return 0;
}

// Leaves matched untouched, so the lookup has to stop on the returned error alone.
u64 refuse_with_error(void*, log_object*, void*, u32, bool*) {
  return es_create(10007, "Cluster unreadable.");
}

// A write cache of cycle 0 under the small profile, finalised at the end.
struct Cache {
  SmallSettings settings;
  zn_index_write_cache c;
  // Runs after settings is constructed, because members are built in the order they are declared.
  explicit Cache(u64 cycle = 0) { zn_index_write_cache_init(&c, settings, cycle); }
  ~Cache() { zn_index_write_cache_finalise(&c); }
  // A copy would share the slots, and both destructors would free them.
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  std::pair<u32, u32> find(u64 key, const std::set<u32>* accepted = nullptr,
                           zn_statistics* s = nullptr) {
    // 99 is none of the three states, so a find that forgot to set the state would fail the
    // comparison.
    u32 state = 99, cluster = 99;
    // The match context is a plain void pointer, hence the cast; accept only reads the set.
    const u64 es =
        zn_index_write_cache_find(&c, nullptr, key, nullptr, accept,
                                  const_cast<std::set<u32>*>(accepted), s, &state, &cluster);
    EXPECT_EQ(es, 0u);
    // find does not write the cluster for ABSENT, so it is given as 0 here to let tests compare
    // the whole pair.
    return {state, state == ZN_WRITE_CACHE_ABSENT ? 0 : cluster};
  }
};

constexpr u64 kKey = 0x1122334455667788ULL;

TEST(WriteCache, PendingAdditionsAndRemovalsAsTheCycleSeesThem) {
  struct Step {
    const char* what;
    std::function<void(zn_index_write_cache*)> act;
    u32 additions, removals;
    u32 state, cluster;  // of a find of kKey accepting every cluster
  };
  // The steps share one cache, so each row expects what all acts up to it have left. In slots: 7
  // goes into slot 0, its removal clears that slot and fills the top one, 9 takes slot 0 again,
  // the reset keeps it there with both counts at 0, and the last addition overwrites it.
  const Step steps[] = {
      {"empty", [](zn_index_write_cache*) {}, 0, 0, ZN_WRITE_CACHE_ABSENT, 0},
      {"add {k, 7}", [](zn_index_write_cache* c) { zn_index_write_cache_add(c, 7, kKey); }, 1, 0,
       ZN_WRITE_CACHE_FOUND, 7},
      {"remove {k, 7} cancels the addition, still recorded",
       [](zn_index_write_cache* c) { zn_index_write_cache_remove(c, 7, kKey); }, 0, 1,
       ZN_WRITE_CACHE_REMOVED, 0},
      {"removing it again records it once",
       [](zn_index_write_cache* c) { zn_index_write_cache_remove(c, 7, kKey); }, 0, 1,
       ZN_WRITE_CACHE_REMOVED, 0},
      {"a new addition of the key wins over the removal",
       [](zn_index_write_cache* c) { zn_index_write_cache_add(c, 9, kKey); }, 1, 1,
       ZN_WRITE_CACHE_FOUND, 9},
      {"reset: the folded addition is still found",
       [](zn_index_write_cache* c) { zn_index_write_cache_reset(c); }, 0, 0, ZN_WRITE_CACHE_FOUND,
       9},
      {"a new addition overwrites slot 0",
       [](zn_index_write_cache* c) { zn_index_write_cache_add(c, 3, kKey + 1); }, 1, 0,
       ZN_WRITE_CACHE_ABSENT, 0},
  };
  Cache cache;
  zn_statistics* stats = zn_statistics_create();
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.act(&cache.c);
    EXPECT_EQ(zn_index_write_cache_get_added_count(&cache.c), st.additions);
    EXPECT_EQ(zn_index_write_cache_get_removed_count(&cache.c), st.removals);
    EXPECT_EQ(zn_index_write_cache_get_count(&cache.c), st.additions + st.removals);
    // Read just before the find, so that the difference below is the hit of this one lookup.
    const i64 hits = zn_statistics_get(stats, ZN_STAT_WRITE_CACHE_HITS);
    EXPECT_EQ(cache.find(kKey, nullptr, stats), std::make_pair(st.state, st.cluster));
    EXPECT_EQ(zn_statistics_get(stats, ZN_STAT_WRITE_CACHE_HITS) - hits,
              st.state == ZN_WRITE_CACHE_ABSENT ? 0 : 1);
  }
  zn_statistics_destroy(stats);
}

// After the reset the span is still one slot, min(capacity, max(0, 1)), so remove meets the folded
// pair in slot 0. With no live additions it clears the slot in place, leaves the additions count
// at 0 and records the removal at the top.
TEST(WriteCache, AFoldedEntryRemovedAfterTheResetIsNoLongerFound) {
  Cache cache;
  zn_index_write_cache_add(&cache.c, 7, kKey);
  zn_index_write_cache_reset(&cache.c);
  zn_index_write_cache_remove(&cache.c, 7, kKey);
  EXPECT_EQ(cache.find(kKey), std::make_pair(u32{ZN_WRITE_CACHE_REMOVED}, 0u));
  EXPECT_TRUE(zn_index_write_cache_is_removed(&cache.c, 7, kKey));
  // Same key, other cluster: is_removed compares the whole pair, where find would go by the key.
  EXPECT_FALSE(zn_index_write_cache_is_removed(&cache.c, 8, kKey));
  const zn_cycle_entry* removed = zn_index_write_cache_get_removed(&cache.c);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->key, kKey);
  EXPECT_EQ(removed->cluster, 7u);
  EXPECT_EQ(zn_index_write_cache_get_added(&cache.c), nullptr);
}

// Two additions share one key. With only 5 accepted, the search has to pass over 4 in slot 0 and
// go on; with none accepted it runs out and, as no removal is pending, ends as ABSENT.
TEST(WriteCache, TheMatchFunctionDecides) {
  Cache cache;
  zn_index_write_cache_add(&cache.c, 4, kKey);
  zn_index_write_cache_add(&cache.c, 5, kKey);
  const std::set<u32> none, five = {5};
  EXPECT_EQ(cache.find(kKey, &none), std::make_pair(u32{ZN_WRITE_CACHE_ABSENT}, 0u));
  EXPECT_EQ(cache.find(kKey, &five), std::make_pair(u32{ZN_WRITE_CACHE_FOUND}, 5u));
  u32 state = 99, cluster = 99;
  const u64 es = zn_index_write_cache_find(&cache.c, nullptr, kKey, nullptr, refuse_with_error,
                                           nullptr, nullptr, &state, &cluster);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 10007u);
  // find hands the match function's error on without freeing it, so it is freed here, after its
  // code has been read.
  es_free(es);
}

TEST(WriteCache, CapacitiesPerCycleAreDeterministicAndBounded) {
  // low is the base and high twice the base; max rounds separately and can be one more. 512 KiB
  // hold 43690 entries: base 29126, twice that 58252, but 43690 x 4 / 3 is 58253.
  const struct {
    i64 bytes;
    u32 low, high, max;
  } cases[] = {
      {1024, 56, 112, 113},               // the small profile
      {16384, 910, 1820, 1820},           // the default
      {512 * 1024, 29126, 58252, 58253},  // the largest the rules allow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    SmallSettings s;
    zn_settings_set_integer(s, ZN_SETTING_IndexCycleWriteCacheSize_, c.bytes);
    EXPECT_EQ(zn_index_write_cache_get_max_capacity(s), c.max);
    u32 seen_low = ~0u, seen_high = 0;
    for (u64 cycle = 0; cycle < 2000; ++cycle) {
      const u32 capacity = zn_index_write_cache_get_capacity(s, cycle);
      EXPECT_EQ(capacity, zn_index_write_cache_get_capacity(s, cycle));
      seen_low = std::min(seen_low, capacity);
      seen_high = std::max(seen_high, capacity);
    }
    // Bounds and not equalities, since 2000 draws need not reach either end of the range.
    EXPECT_GE(seen_low, c.low);
    EXPECT_LE(seen_high, c.high);
    EXPECT_LT(seen_low, seen_high);  // not one value for every cycle
  }
  // Any cycle but the default shows that init passes its argument on to the capacity.
  Cache cache(17);
  EXPECT_EQ(cache.c.capacity, zn_index_write_cache_get_capacity(cache.settings, 17));
  EXPECT_EQ(zn_index_write_cache_get_memory_size(&cache.c), 12u * cache.c.capacity + 32);
}

// A random sequence against a model: live additions as a multiset, the
// removals as a set. Each fold (reset) starts a new key range, so entries
// folded before are never asked for and the model needs no slots.
TEST(WriteCache, RandomSequenceAgreesWithAModel) {
  Cache cache;
  hx_random random;
  hx_random_init(&random, 5);
  std::multimap<u64, u32> added;
  std::set<std::pair<u64, u32>> removed;
  u64 epoch = 0;
  for (int step = 0; step < 5000; ++step) {
    // The draw of 1 to 6 stays within the low 8 bits, so keys of different epochs never meet:
    // epoch 2 gives 513 to 518.
    const u64 key = (epoch << 8) | hx_random_range(&random, 6);
    // Drawn from 1 to 3, so never the 0 that add and remove refuse. The 18 possible pairs of an
    // epoch make repeated additions and removals common.
    const u32 cluster = static_cast<u32>(hx_random_range(&random, 3));
    // Tested before an action is chosen, because add and remove both assert on a full cache.
    if (zn_index_write_cache_is_full(&cache.c)) {
      EXPECT_FALSE(zn_index_write_cache_has_room(&cache.c, 1));
      zn_index_write_cache_reset(&cache.c);
      added.clear();
      removed.clear();
      ++epoch;
      continue;
    }
    switch (hx_random_range(&random, 3)) {
      case 1:
        zn_index_write_cache_add(&cache.c, cluster, key);
        added.emplace(key, cluster);
        break;
      case 2: {
        zn_index_write_cache_remove(&cache.c, cluster, key);
        // One copy goes, because remove stops at its first match: a pair added twice is still
        // there once afterwards.
        auto range = added.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
          if (it->second == cluster) {
            added.erase(it);
            break;
          }
        }
        removed.emplace(key, cluster);
        break;
      }
      default: {
        // Accepting a single cluster makes the result independent of slot order, which remove
        // changes when it fills a hole with the last addition.
        const std::set<u32> only = {cluster};
        const auto [state, found] = cache.find(key, &only);
        bool has_addition = false, has_removal = false;
        auto range = added.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) has_addition |= it->second == cluster;
        // Matched by key alone, as in find: a removal of key 1 with cluster 2 also gives REMOVED
        // when cluster 3 is asked for.
        for (const auto& r : removed) has_removal |= r.first == key;
        SCOPED_TRACE(step);
        if (has_addition) {
          EXPECT_EQ(state, ZN_WRITE_CACHE_FOUND);
          EXPECT_EQ(found, cluster);
        } else {
          EXPECT_EQ(state, has_removal ? ZN_WRITE_CACHE_REMOVED : ZN_WRITE_CACHE_ABSENT);
        }
      }
    }
    // ASSERT, so that a wrong count ends the test at the step that caused it, before later steps
    // build on it.
    ASSERT_EQ(zn_index_write_cache_get_added_count(&cache.c), added.size());
    ASSERT_EQ(zn_index_write_cache_get_removed_count(&cache.c), removed.size());
  }
  EXPECT_GT(epoch, 10u);  // the sequence filled and folded the cache many times
  hx_random_finalise(&random);
}

TEST(WriteCache, MisusesAssert) {
  // Failed assertions throw while this is in scope, which lets the loop below catch each one and
  // go on.
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  const struct {
    const char* message;
    std::function<void(zn_index_write_cache*)> misuse;
  } cases[] = {
      {"Can't add ZN_CLUSTER_NONE.",
       [](zn_index_write_cache* c) { zn_index_write_cache_add(c, 0, kKey); }},
      {"Can't add ZN_CLUSTER_NONE.",
       [](zn_index_write_cache* c) { zn_index_write_cache_remove(c, 0, kKey); }},
      {"Cache is already full.",
       [](zn_index_write_cache* c) {
         while (!zn_index_write_cache_is_full(c)) zn_index_write_cache_add(c, 1, kKey);
         // The loop above stops with one slot still free, yet this asserts: fullness is tested
         // before the pair is searched for, even though it is among the additions.
         zn_index_write_cache_remove(c, 1, kKey);
       }},
      {"Index write cache is NULL.",
       [](zn_index_write_cache*) { zn_index_write_cache_check(nullptr); }},
      {"Index write cache mag1.",
       [](zn_index_write_cache* c) {
         c->mag1 ^= 1;
         zn_index_write_cache_get_count(c);
       }},
      {"Index write Cache is overfull.",
       [](zn_index_write_cache* c) {
         // Makes the sum capacity + 1. mag1 is left intact because check tests it before the
         // counts.
         c->removals = c->capacity;
         c->additions = 1;
         zn_index_write_cache_get_count(c);
       }},
      {"Index write cache mag2.",
       [](zn_index_write_cache* c) {
         c->mag2 ^= 1;
         zn_index_write_cache_get_count(c);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SmallSettings s;
    zn_index_write_cache cache;
    // Each case gets its own record, so the damage done by one does not reach the next.
    zn_index_write_cache_init(&cache, s, 3);
    try {
      c.misuse(&cache);
      ADD_FAILURE() << "no assertion";
    } catch (const hx::AssertionError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // finalise runs the same check, so the marks and counts are put right first; otherwise it
    // would assert outside the try block and the slots would not be freed.
    cache.mag1 = ZN_KIND_INDEX_WRITE_CACHE;
    cache.mag2 = ZN_INDEX_WRITE_CACHE_MAG2;
    cache.additions = cache.removals = 0;
    zn_index_write_cache_finalise(&cache);
  }
}

}  // namespace zn_index_write_cache_test
}  // namespace
