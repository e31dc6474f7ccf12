// The index object: entries added in every cache mode are found, split
// across cycles that own them, and survive a close; the add after a lookup
// of a pair marked stale keeps the pair; lock by hash holds the owner while
// another thread splits; more disk-kind locks than the slab's buckets;
// sampling; the wait for the loaded flag; closing to the disk cache.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_wrap.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/index/zn_index_cache.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/index/zn_index_object_testing.h"

namespace zn_index_test {

using namespace zn_index_object_testing;

constexpr u32 kEntries = 3000;  // about five cycles' worth: several splits

u32 cluster_of(u64 i) { return static_cast<u32>(i % 100000) + 1; }

struct ModeCase {
  const char* name;
  u32 mode;
};

class IndexModes : public IndexTest, public ::testing::WithParamInterface<ModeCase> {};

// Adds enough to split, deletes every third, closes and reopens: what was
// added and not deleted is found, in the cycle that owns it, and the
// counts add up.
TEST_P(IndexModes, AddFindDeleteSurviveReopen) {
  bool created = false;
  ASSERT_TRUE(ok(open(GetParam().mode, &created)));
  EXPECT_TRUE(created);
  EXPECT_EQ(zn_index_get_cycle_count(x_), 4u);
  for (u64 i = 0; i < kEntries; ++i) ASSERT_TRUE(ok(add(x_, spread_key(i), cluster_of(i)))) << i;
  EXPECT_GT(zn_index_get_cycle_count(x_), 4u);
  for (u64 i = 0; i < kEntries; i += 3) ASSERT_TRUE(ok(remove(x_, spread_key(i), cluster_of(i))));
  EXPECT_EQ(zn_index_get_entry_count(x_), kEntries - (kEntries + 2) / 3);
  const u32 cycles = zn_index_get_cycle_count(x_);
  EXPECT_TRUE(every_entry_owned(x_));

  ASSERT_TRUE(ok(open(GetParam().mode, &created)));
  EXPECT_FALSE(created);
  EXPECT_EQ(zn_index_get_cycle_count(x_), cycles);
  EXPECT_EQ(zn_index_get_entry_count(x_), kEntries - (kEntries + 2) / 3);
  for (u64 i = 0; i < kEntries; ++i)
    EXPECT_EQ(has(x_, spread_key(i), cluster_of(i)), i % 3 != 0) << i;
  EXPECT_FALSE(has(x_, spread_key(kEntries + 1), 1));
  EXPECT_TRUE(every_entry_owned(x_));
}

INSTANTIATE_TEST_SUITE_P(EveryMode, IndexModes,
                         ::testing::Values(ModeCase{"Disk", ZN_CACHE_MODE_DISK},
                                           ModeCase{"Hybrid", ZN_CACHE_MODE_HYBRID},
                                           ModeCase{"Memory", ZN_CACHE_MODE_MEMORY},
                                           ModeCase{"Compact", ZN_CACHE_MODE_COMPACT},
                                           ModeCase{"Extended", ZN_CACHE_MODE_EXTENDED}),
                         [](const auto& info) { return std::string(info.param.name); });

using IndexObject = IndexTest;

// A pair the lock marked stale and then added after the lookup stays: the
// add only drops the mark, so the unlock does not delete it.
TEST_F(IndexObject, AddAfterLookupOfStalePairKeepsIt) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  const Hash kept(spread_key(1)), gone(spread_key(2));
  ASSERT_TRUE(ok(add(x_, spread_key(1), 7)));
  ASSERT_TRUE(ok(add(x_, spread_key(2), 8)));
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(x_, nullptr, kept.data(), &lock);
  zn_cycle_lock_add_stale_entry(&lock, kept.data(), 7);
  zn_cycle_lock_add_stale_entry(&lock, gone.data(), 8);
  ASSERT_TRUE(ok(zn_index_add_entry_after_lookup(x_, nullptr, &lock, 7, kept.data())));
  zn_index_delete_stale_entries(x_, nullptr, &lock);
  EXPECT_TRUE(has(x_, spread_key(1), 7));
  EXPECT_FALSE(has(x_, spread_key(2), 8));
  EXPECT_EQ(zn_index_get_entry_count(x_), 1u);
}

// A lock answers for the keys its cycle owns and for no other: of four
// cycles, some of 64 spread keys belong elsewhere.
TEST_F(IndexObject, LockHoldsOnlyTheKeysOfItsCycle) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  const Hash h(spread_key(0));
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(x_, nullptr, h.data(), &lock);
  EXPECT_TRUE(zn_index_lock_holds_hash(x_, &lock, h.data()));
  u32 others = 0;
  for (u64 i = 1; i < 64; ++i) {
    const Hash other(spread_key(i));
    hx_mutex_lock(x_->mutex);
    const bool owned =
        zn_index_tree_owns_hash(x_->tree, zn_cycle_lock_get_cycle_number(&lock), spread_key(i));
    hx_mutex_unlock(x_->mutex);
    EXPECT_EQ(zn_index_lock_holds_hash(x_, &lock, other.data()), owned) << i;
    others += owned ? 0 : 1;
  }
  zn_index_delete_stale_entries(x_, nullptr, &lock);
  EXPECT_GT(others, 0u);
}

// The finds as a lock's holder sees them: outputs cleared, the key kept for
// the add after the lookup, and the memory-only find's three answers.
TEST_F(IndexObject, FindsAndAddAfterLookup) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  const Hash h(spread_key(5));
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(x_, nullptr, h.data(), &lock);
  u8 found = 9;
  u32 cluster = 9, wanted = 42, state = 9;
  ASSERT_TRUE(ok(zn_index_find_entry(x_, nullptr, nullptr, &lock, h.data(), &match_cluster, &wanted,
                                     &found, &cluster)));
  EXPECT_EQ(found, 0);
  EXPECT_EQ(cluster, 0u);
  ASSERT_TRUE(ok(zn_index_add_entry_after_lookup(x_, nullptr, &lock, 42, h.data())));
  ASSERT_TRUE(ok(zn_index_find_cached_entry(x_, nullptr, &lock, h.data(), &match_cluster, &wanted,
                                            &state, &cluster)));
  EXPECT_EQ(state, ZN_CYCLE_FOUND);
  EXPECT_EQ(cluster, 42u);
  ASSERT_TRUE(ok(zn_index_find_disk_entry(x_, nullptr, nullptr, &lock, h.data(), &match_cluster,
                                          &wanted, &found, &cluster)));
  EXPECT_EQ(found, 0) << "a memory cycle has no disk form to search";
  zn_index_delete_stale_entries(x_, nullptr, &lock);
  EXPECT_TRUE(has(x_, spread_key(5), 42));
}

// While one thread splits cycles (adding keys of every prefix), others lock
// by hash: every lock they get holds the cycle that owns their key.
TEST_F(IndexObject, LockByHashHoldsTheOwnerWhileCyclesSplit) {
  bounds(1);
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  std::atomic<bool> done{false};
  std::atomic<u64> wrong{0}, locks{0};
  std::vector<std::thread> lockers;
  for (u32 t = 0; t < 3; ++t)
    lockers.emplace_back([&, t] {
      for (u64 i = 0; !done.load(); ++i) {
        const u64 key = spread_key(1000000 + i * 3 + t);
        Hash h(key);
        zn_cycle_lock lock{};
        zn_index_lock_cycle_of_hash(x_, nullptr, h.data(), &lock);
        const u32 cycle = zn_cycle_lock_get_cycle_number(&lock);
        // The holder of a cycle's lock is the only one who may split it, so
        // what the tree says now holds for as long as the lock does.
        hx_mutex_lock(x_->mutex);
        if (!zn_index_tree_owns_hash(x_->tree, cycle, key)) wrong.fetch_add(1);
        hx_mutex_unlock(x_->mutex);
        zn_index_delete_stale_entries(x_, nullptr, &lock);
        locks.fetch_add(1);
      }
    });
  for (u64 i = 0; i < kEntries; ++i) ASSERT_TRUE(ok(add(x_, spread_key(i), cluster_of(i))));
  done.store(true);
  for (auto& t : lockers) t.join();
  EXPECT_GT(zn_index_get_cycle_count(x_), 2u);
  EXPECT_GT(locks.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
}

// 1501 disk-kind locks at once, each holding a bucket after a find: the
// 1501st gets a bucket of its own instead of ending the process, counted,
// and every bucket goes back at unlock.
TEST_F(IndexObject, MoreDiskLocksThanSlabBuckets) {
  constexpr u32 kLocks = ZN_INDEX_SLAB_BUCKETS + 1;
  bounds(kLocks);
  zn_settings_set_integer(settings_, ZN_SETTING_IndexMutexCount_, 2048);
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_DISK)));
  ASSERT_EQ(zn_index_get_cycle_count(x_), kLocks);
  std::vector<zn_cycle_lock> locks(kLocks);
  u32 wanted = 1;
  for (u32 c = 0; c < kLocks; ++c) {
    zn_index_lock_cycle(x_, c, &locks[c]);
    const Hash h(c);
    u8 found = 0;
    u32 cluster = 0;
    ASSERT_TRUE(ok(zn_index_find_entry(x_, nullptr, nullptr, &locks[c], h.data(), &match_cluster,
                                       &wanted, &found, &cluster)));
    ASSERT_NE(zn_cycle_lock_get_bucket(&locks[c]), nullptr);
  }
  EXPECT_EQ(zn_index_get_bucket_allocations(x_), 1u);
  for (auto& lock : locks) zn_index_delete_stale_entries(x_, nullptr, &lock);
  // The slab has every bucket back: another round takes none from the heap.
  for (u32 c = 0; c < ZN_INDEX_SLAB_BUCKETS; ++c) {
    zn_index_lock_cycle(x_, c, &locks[c]);
    const Hash h(c);
    u8 found = 0;
    u32 cluster = 0;
    ASSERT_TRUE(ok(zn_index_find_entry(x_, nullptr, nullptr, &locks[c], h.data(), &match_cluster,
                                       &wanted, &found, &cluster)));
  }
  for (u32 c = 0; c < ZN_INDEX_SLAB_BUCKETS; ++c)
    zn_index_delete_stale_entries(x_, nullptr, &locks[c]);
  EXPECT_EQ(zn_index_get_bucket_allocations(x_), 1u);
}

// BlockletIndexFrequency 256: the mask is 255 and one key in 256 is
// indexed; the states keep the smallest and largest frequency seen.
TEST_F(IndexObject, SamplingByFrequency) {
  zn_settings_set_integer(settings_, ZN_SETTING_BlockletIndexFrequency, 256);
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  EXPECT_EQ(x_->frequency_mask, 255);
  EXPECT_FALSE(zn_index_skips_hash(x_, Hash(u64{0x100} << 32).data()));
  EXPECT_TRUE(zn_index_skips_hash(x_, Hash(u64{0x101} << 32).data()));
  EXPECT_FALSE(zn_index_is_complete(x_));
  zn_settings_set_integer(settings_, ZN_SETTING_BlockletIndexFrequency, 1);
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  EXPECT_EQ(zn_states_get(states_, ZN_STATES_MIN_INDEX_FREQUENCY), 1);
  EXPECT_EQ(zn_states_get(states_, ZN_STATES_MAX_INDEX_FREQUENCY), 256);
  EXPECT_FALSE(zn_index_is_complete(x_)) << "entries left out once stay out";
}

// The wait for the loaded flag pauses through the seam; the flag set
// during a pause ends it.
TEST_F(IndexObject, WaitLoadedPausesUntilTheFlag) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  EXPECT_FALSE(zn_index_is_loaded(x_));
  struct Pauses {
    zn_index* x;
    u32 count;
  } pauses{x_, 0};
  zn_index_cache_clock clock{nullptr,
                             [](void* arg, u64 ms) {
                               auto* p = static_cast<Pauses*>(arg);
                               EXPECT_EQ(ms, 1000u);
                               if (++p->count == 3) zn_index_set_loaded(p->x);
                             },
                             &pauses};
  EXPECT_TRUE(ok(zn_index_wait_loaded(x_, &clock)));
  EXPECT_EQ(pauses.count, 3u);
  EXPECT_TRUE(ok(zn_index_wait_loaded(x_, &clock)));
  EXPECT_EQ(pauses.count, 3u);
}

// Closing keeps hybrid cycles' pending changes in the disk cache only when
// at least half the cycles are hybrid and IndexDiskCache is 1; either way
// they are found after reopening.
TEST_F(IndexObject, CloseUsesTheDiskCacheOnlyForHybridIndexes) {
  struct Case {
    u32 mode;
    i64 disk_cache;
    bool kept_in_disk_cache;
  };
  for (const Case& c : {Case{ZN_CACHE_MODE_HYBRID, 1, true}, Case{ZN_CACHE_MODE_HYBRID, 0, false},
                        Case{ZN_CACHE_MODE_MEMORY, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " IndexDiskCache " << c.disk_cache);
    ASSERT_TRUE(close());
    hx_disk_test::remove_tree(index_dir());
    zn_settings_set_integer(settings_, ZN_SETTING_IndexDiskCache, c.disk_cache);
    ASSERT_TRUE(ok(open(c.mode)));
    for (u64 i = 0; i < 20; ++i) ASSERT_TRUE(ok(add(x_, spread_key(i), 3)));
    ASSERT_TRUE(close());
    zn_index_disk_cache* disk = nullptr;
    ASSERT_TRUE(
        ok(zn_index_disk_cache_open(settings_, stats_, nullptr, index_dir().c_str(), &disk)));
    EXPECT_EQ(!zn_index_disk_cache_is_empty(disk), c.kept_in_disk_cache);
    ASSERT_TRUE(ok(zn_index_disk_cache_close(disk, nullptr)));
    ASSERT_TRUE(ok(open(c.mode)));
    for (u64 i = 0; i < 20; ++i) EXPECT_TRUE(has(x_, spread_key(i), 3)) << i;
  }
}

// The memory figures: the cache's own and the tree's 64 bytes per cycle,
// with the mean per cycle; the caller's total is left alone.
TEST_F(IndexObject, StatisticsAddTheTreeAndTheMean) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  zn_index_statistics record{};
  record.total = 77;
  record.overhead = 1000;
  zn_index_get_statistics(x_, &record);
  EXPECT_EQ(record.total, 77u);
  EXPECT_EQ(record.overhead, 56u);
  EXPECT_GE(record.index_memory, 4u * 64);
  EXPECT_EQ(record.mean_per_cycle, record.index_memory / 4);
}

// Queries over a fresh index of four cycles.
TEST_F(IndexObject, SizesOfAFreshIndex) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_COMPACT)));
  EXPECT_EQ(zn_index_get_cache_mode(x_), ZN_CACHE_MODE_COMPACT);
  EXPECT_EQ(zn_index_get_mode_cycle_count(x_, ZN_CACHE_MODE_COMPACT), 4u);
  EXPECT_EQ(zn_index_get_size(x_), 4 * kCycleBytes);
  EXPECT_EQ(zn_index_get_capacity(x_), 4u * zn_cycle_bucket_count(settings_));
  EXPECT_GE(zn_index_get_disk_usage(x_), 4 * kCycleBytes);
  EXPECT_EQ(zn_index_get_entry_count(x_), 0u);
  EXPECT_FALSE(zn_index_is_at_max_size(x_));
  EXPECT_TRUE(zn_index_is_complete(x_));
}

// Memory short: the index rolls its cycles over one request at a time,
// Memory to Hybrid, then Hybrid to Disk, and every entry stays found.
TEST_F(IndexObject, RollOverMovesCyclesToCheaperModesKeepingEntries) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  zn_index_cache_clock clock{[](void*) -> u64 { return 0; }, [](void*, u64) {}, nullptr};
  zn_index_cache_set_clock(x_->cache, &clock);
  for (u64 i = 0; i < 400; ++i) ASSERT_TRUE(ok(add(x_, spread_key(i), cluster_of(i))));
  const u32 n = zn_index_get_cycle_count(x_);
  u32 rolled = 0;
  while (rolled <= 2 * n && zn_index_roll_over(x_)) ++rolled;
  EXPECT_EQ(rolled, 2 * n) << "each cycle once to Hybrid, once to Disk";
  EXPECT_EQ(zn_index_get_mode_cycle_count(x_, ZN_CACHE_MODE_DISK), n);
  EXPECT_EQ(zn_index_get_cache_mode(x_), ZN_CACHE_MODE_DISK);
  for (u64 i = 0; i < 400; ++i) EXPECT_TRUE(has(x_, spread_key(i), cluster_of(i))) << i;
}

// Failures come back as error stacks and leave nothing behind: a mutex
// that cannot be made, and an index of 3 cycles over 2 files.
TEST_F(IndexObject, CreateAndOpenFailuresReturnErrors) {
  zn_wrap_set_test_creators_fail(true);
  zn_index* x = reinterpret_cast<zn_index*>(1);
  const u64 es = zn_index_create(nullptr, stats_, states_, index_dir().c_str(), settings_,
                                 ZN_CACHE_MODE_MEMORY, &x);
  zn_wrap_set_test_creators_fail(false);
  EXPECT_EQ(es_code_or_zero(es), 10009u);
  es_free(es);
  EXPECT_EQ(x, nullptr);

  zn_settings_set_integer(settings_, ZN_SETTING_IndexFileCount, 2);
  zn_settings_set_integer(settings_, ZN_SETTING_IndexFileCyclesPerRun, 1);
  bounds(3);
  const u64 unbalanced = open(ZN_CACHE_MODE_MEMORY);
  EXPECT_EQ(es_code_or_zero(unbalanced), 10007u);
  EXPECT_STREQ(es_message(unbalanced, 0), "Can not create an unbalanced index.");
  es_free(unbalanced);
  EXPECT_EQ(x_, nullptr);
}

// Check repairs a cycle holding an entry it does not own; recount takes
// the count from the cycle into the tree.
TEST_F(IndexObject, CheckDropsForeignEntriesAndRecountRecordsTheCount) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  const u64 mine = u64{0x10} << 56, foreign = u64{0xF0} << 56;  // first and last quarter
  ASSERT_TRUE(ok(add(x_, mine, 5)));
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(x_, nullptr, Hash(mine).data(), &lock);
  ASSERT_FALSE(zn_index_tree_owns_hash(x_->tree, zn_cycle_lock_get_cycle_number(&lock), foreign));
  u8* cycle = nullptr;
  ASSERT_TRUE(ok(zn_index_check_out_cycle(x_, nullptr, &lock, &cycle)));
  zn_cycle_insert(cycle, nullptr, 6, foreign);
  zn_index_recount_cycle(x_, nullptr, &lock, cycle);
  EXPECT_EQ(zn_index_get_entry_count(x_), 2u);
  ASSERT_TRUE(ok(zn_index_check_in_cycle(x_, nullptr, &lock, cycle)));
  bool fixed = false;
  ASSERT_TRUE(ok(zn_index_check_cycle(x_, nullptr, &lock, ~0u, &fixed)));
  EXPECT_TRUE(fixed);
  ASSERT_TRUE(ok(zn_index_check_cycle(x_, nullptr, &lock, ~0u, &fixed)));
  EXPECT_FALSE(fixed);
  zn_index_delete_stale_entries(x_, nullptr, &lock);
  EXPECT_EQ(zn_index_get_entry_count(x_), 1u);
  EXPECT_TRUE(has(x_, mine, 5));
  EXPECT_TRUE(every_entry_owned(x_));
}

// Misuses assert, and leave the index usable.
TEST_F(IndexObject, MisusesAssert) {
  ASSERT_TRUE(ok(open(ZN_CACHE_MODE_MEMORY)));
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  const Hash h(spread_key(9));
  const struct {
    const char* message;
    std::function<void(IndexObject*, zn_cycle_lock*)> misuse;
  } cases[] = {
      {"Directory is empty.",
       [](IndexObject* t, zn_cycle_lock*) {
         zn_index* x = nullptr;
         zn_index_create(nullptr, t->stats_, t->states_, "", t->settings_, 2, &x);
       }},
      {"Unknown mode.",
       [](IndexObject* t, zn_cycle_lock*) {
         zn_index* x = nullptr;
         zn_index_create(nullptr, t->stats_, t->states_, "d/", t->settings_, 5, &x);
       }},
      {"Index frequency must be a power of 2.",
       [](IndexObject* t, zn_cycle_lock*) {
         zn_settings_set_integer(t->settings_, ZN_SETTING_BlockletIndexFrequency, 3);
         zn_index* x = nullptr;
         zn_index_create(nullptr, t->stats_, t->states_, "d/", t->settings_, 2, &x);
       }},
      {"Cycle lock object must not be locked.",
       [&](IndexObject* t, zn_cycle_lock* l) {
         zn_index_lock_cycle_of_hash(t->x_, nullptr, h.data(), l);
       }},
      {"Missing match function.",
       [&](IndexObject* t, zn_cycle_lock* l) {
         u8 found = 0;
         u32 cluster = 0;
         zn_index_find_entry(t->x_, nullptr, nullptr, l, h.data(), nullptr, nullptr, &found,
                             &cluster);
       }},
      {"Lock/cycle mismatch.",
       [](IndexObject* t, zn_cycle_lock* l) {
         u8* other = zn_cycle_create(t->settings_, zn_cycle_lock_get_cycle_number(l) + 1, 0, 0);
         struct Free {
           u8* c;
           ~Free() { zn_cycle_destroy(c); }
         } freed{other};
         zn_index_recount_cycle(t->x_, nullptr, l, other);
       }},
      {"Cycle is still checked out.",
       [](IndexObject* t, zn_cycle_lock* l) {
         u8* cycle = nullptr;
         ASSERT_TRUE(ok(zn_index_check_out_cycle(t->x_, nullptr, l, &cycle)));
         struct CheckIn {
           IndexObject* t;
           zn_cycle_lock* l;
           u8* c;
           ~CheckIn() { EXPECT_TRUE(ok(zn_index_check_in_cycle(t->x_, nullptr, l, c))); }
         } back{t, l, cycle};
         zn_index_delete_stale_entries(t->x_, nullptr, l);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(x_, nullptr, h.data(), &lock);
    try {
      c.misuse(this, &lock);
      ADD_FAILURE() << "no assertion";
    } catch (const hx::AssertionError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    zn_index_delete_stale_entries(x_, nullptr, &lock);
  }
  zn_settings_set_integer(settings_, ZN_SETTING_BlockletIndexFrequency, 1);
  EXPECT_TRUE(ok(add(x_, spread_key(9), 4)));
  EXPECT_TRUE(has(x_, spread_key(9), 4));
}

}  // namespace zn_index_test
