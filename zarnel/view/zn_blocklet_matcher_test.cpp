// The blocklet matcher on a real pool (view/zn_store_rig_testing.h: index,
// cluster cache with its index, view): which method finds a blocklet in
// each path's order, read off the I/O counters (a certainly absent hash
// never reaches the disk, the disk only when the in-memory index cannot
// tell), with no cluster left held but the one answered; the budget kinds
// each path asks; stale index entries counted and deleted, with the
// compacted-entry rule; clusters that cannot exist; a denied header
// write; the other copy skipping its excluded cluster; index_has_entry
// reading no cluster; the cycle-lock discipline with a second thread; and
// the answers the ZNP4 match reads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/index/zn_index_rig_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_blocklet_matcher_check.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace zn_blocklet_matcher_test {

using zn_view_testing::StorePool;
using zn_view_testing::StoreStream;
using zn_view_testing::take_text;

#define MATCH_EXPECT_OK(e) EXPECT_EQ(take_text(e), "")
#define MATCH_ASSERT_OK(e) ASSERT_EQ(take_text(e), "")

constexpr u32 kLength = 2000;

// One blocklet's bytes and its parsed record (which points into them).
struct Blocklet {
  std::vector<u8> data;
  zn_parsed_blocklet parsed{};
  const u8* hash() const { return parsed.hash.bytes; }
};

// What one match answered.
struct Answer {
  bool found = false;
  u32 cluster = 0;  // the current cluster's number after the call, 0 none
  u32 index = ZN_MATCH_NO_BLOCKLET;
  bool collision = false;
  bool unavailable = false;
};

class BlockletMatcher : public ::testing::Test {
 protected:
  // A pool whose cluster cache keeps its index (method 4), the index in
  // `mode`, one stream's view.
  void open(u32 mode) {
    options_.index_mode = mode;
    options_.configure = [](zn_settings* s) {
      zn_settings_set_integer(s, ZN_SETTING_ClusterCacheIndexMode, 1);
    };
    ASSERT_EQ(pool_.open(options_), "");
    stream_ = std::make_unique<StoreStream>(pool_);
    ASSERT_EQ(stream_->open_error(), "");
    scratch_ = array_create(sizeof(u32));
  }
  // As a later session finds the store: the index written to its cycles
  // (a Hybrid cycle's memory then knows nothing of the entries but the
  // run bitmap's bits), the clusters on disk, the caches empty.
  void reopen() {
    MATCH_ASSERT_OK(zn_index_flush(pool_.index(), log()));
    MATCH_ASSERT_OK(stream_->close());
    stream_.reset();
    ASSERT_EQ(pool_.close(), "");
    options_.root = pool_.root();
    ASSERT_EQ(pool_.open(options_), "");
    stream_ = std::make_unique<StoreStream>(pool_);
    ASSERT_EQ(stream_->open_error(), "");
  }
  void TearDown() override {
    if (scratch_ != nullptr) array_destroy(scratch_);
    if (stream_ != nullptr) {
      MATCH_EXPECT_OK(stream_->close());
    }
    stream_.reset();
    EXPECT_EQ(pool_.close(), "");
  }

  zn_zarnel* pool() { return pool_.pool(); }
  zn_cluster_view* view() { return stream_->view(); }
  log_object* log() { return pool_.log(); }
  i64 stat(u32 id) { return zn_statistics_get(pool_.statistics(), id); }

  // Text bytes made from `seed`, `length` long.
  Blocklet make(u32 seed, u32 length = kLength) {
    Blocklet b;
    b.data.resize(length);
    u32 x = seed * 2654435761u + 1;
    for (u32 i = 0; i < length; ++i) {
      x = x * 1103515245u + 12345u;
      b.data[i] = static_cast<u8>('a' + (x >> 16) % 26);
    }
    const zn_blocklet_hash h = pool_.hash(b.data.data(), length);
    zn_parsed_blocklet_initialise_checked(&b.parsed, b.data.data(), length, 0, length, length,
                                          ZN_BLOCKLET_SKIPPED_FILTER, 0, 0, h.bytes, h.width);
    return b;
  }

  zn_cluster* check_out(u32 number, u32 flags = ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE) {
    zn_cluster* c = nullptr;
    EXPECT_EQ(take_text(zn_cluster_view_check_out(view(), log(), number, flags, &c)), "");
    return c;
  }
  void check_in(zn_cluster* c) { MATCH_EXPECT_OK(zn_cluster_view_check_in(view(), c, 0)); }

  // Stores the blocklets in cluster `number` (made when new) with `flags`.
  void put(u32 number, const std::vector<const Blocklet*>& blocklets, u32 flags = 0) {
    zn_cluster* c = check_out(number);
    ASSERT_NE(c, nullptr);
    for (const Blocklet* b : blocklets)
      EXPECT_EQ(
          zn_cluster_add_blocklet(c, pool_.statistics(), ZN_CLUSTER_OWN_COMPRESSION, b->data.data(),
                                  static_cast<u32>(b->data.size()),
                                  static_cast<u32>(b->data.size()), b->hash(), flags, 1, log()),
          1u);
    check_in(c);
  }
  // The index entry hash -> cluster, as an earlier store left it.
  void enter(const u8* hash, u32 cluster) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(pool_.index(), log(), hash, &lock);
    MATCH_EXPECT_OK(zn_index_add_entry(pool_.index(), log(), &lock, cluster, hash));
    zn_index_delete_stale_entries(pool_.index(), log(), &lock);
  }
  // Whether the index holds exactly hash -> cluster.
  bool indexed(const u8* hash, u32 cluster) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(pool_.index(), log(), hash, &lock);
    zn_cluster* current = nullptr;
    bool found = false;
    MATCH_EXPECT_OK(zn_blocklet_matcher_index_has_entry(pool(), view(), log(), cluster, hash,
                                                        &current, &lock, &found));
    zn_index_delete_stale_entries(pool_.index(), log(), &lock);
    return found;
  }
  // Writes every cluster back and empties the caches: method 4 finds
  // nothing until a cluster is read again.
  void evict_all() {
    MATCH_EXPECT_OK(zn_cluster_cache_flush_modified(pool_.cache(), log()));
    MATCH_EXPECT_OK(zn_cluster_cache_drain_queue(pool_.cache()));
    MATCH_EXPECT_OK(zn_cluster_cache_evict_clean(pool_.cache(), log()));
  }

  // The store path under a lock of its own, unlocked (stale entries
  // deleted) before returning; `current` checked in afterwards.
  Answer store_path(const Blocklet& b, u32 methods, zn_cluster* current = nullptr,
                    zn_blob_budget* budget = nullptr) {
    Answer a;
    zn_cycle_lock lock{};
    MATCH_EXPECT_OK(zn_blocklet_matcher_match_parsed(
        pool(), view(), log(), budget, scratch_, &b.parsed, false, methods, &lock, &a.found,
        &current, &a.index, &a.collision, &a.unavailable));
    if (zn_cycle_lock_is_locked(&lock)) zn_index_delete_stale_entries(pool_.index(), log(), &lock);
    return finish(a, current);
  }
  Answer hash_path(const Blocklet& b, u32 methods, zn_cluster* current = nullptr,
                   zn_blob_budget* budget = nullptr, u64 length = kLength, bool accept = false) {
    Answer a;
    MATCH_EXPECT_OK(zn_blocklet_matcher_match(pool(), view(), log(), budget, scratch_, b.hash(),
                                              length, methods, accept, &current, &a.index, &a.found,
                                              &a.collision, &a.unavailable));
    return finish(a, current);
  }
  // Every other cluster was checked back in: the matcher holds at most
  // the one it answers with. (Only meaningful while no cluster is
  // modified, as after reopen: a modified one is not settled either.)
  bool others_settled(const zn_cluster* current) {
    const u32 highest = zn_cluster_view_get_highest_cluster_number(view());
    for (u32 n = 1; n <= highest; ++n) {
      if (current != nullptr && zn_cluster_get_number(current) == n) continue;
      if (!zn_cluster_cache_is_cluster_settled(pool_.cache(), n)) return false;
    }
    return true;
  }
  Answer finish(Answer a, zn_cluster* current) {
    if (check_settled_) {
      EXPECT_TRUE(others_settled(current));
    }
    if (current != nullptr) {
      a.cluster = zn_cluster_get_number(current);
      check_in(current);
    }
    return a;
  }

  bool check_settled_ = false;  // finish checks that only the answer is held
  zn_view_testing::StoreRigOptions options_;
  StorePool pool_;
  std::unique_ptr<StoreStream> stream_;
  array_t* scratch_ = nullptr;
};

// ------------------------------------------------------------ methods and orders

// Blocklet a and b in cluster 1, c in cluster 2, d nowhere, as a later
// session finds them: the in-memory half of a Hybrid cycle can only say
// "unknown" for a, b and c (the run bitmap hits) and "certainly absent"
// for d. Cluster 1 is read again (the cluster cache index lists it),
// cluster 2 is not.
struct OrderCase {
  const char* name;
  bool hash_path;
  u32 methods;
  char blocklet;        // 'a', 'c' or 'd'
  bool hold_cluster_1;  // cluster 1 is current (method 1)
  u32 found_in;         // 0: not found
  i64 bitmap_tests;     // in-memory index lookups (method 2)
  bool bucket_reads;    // the index read the disk (method 8)
  i64 header_reads;     // cluster headers read from disk
};

class BlockletMatcherOrder : public BlockletMatcher,
                             public ::testing::WithParamInterface<OrderCase> {};

TEST_P(BlockletMatcherOrder, MethodsInOrder) {
  const OrderCase& k = GetParam();
  open(ZN_CACHE_MODE_HYBRID);
  const Blocklet a = make(1), b = make(2), c = make(3), d = make(4);
  put(1, {&a, &b});
  put(2, {&c});
  enter(a.hash(), 1);
  enter(b.hash(), 1);
  enter(c.hash(), 2);
  reopen();
  zn_cluster* held = check_out(1, 0);  // read again: cached and listed
  if (!k.hold_cluster_1) {
    check_in(held);
    held = nullptr;
  }
  const Blocklet& sought = k.blocklet == 'a' ? a : k.blocklet == 'c' ? c : d;
  check_settled_ = true;
  const i64 bitmap = stat(ZN_STAT_BITMAP_TEST_COUNT);
  const i64 buckets = stat(ZN_STAT_BUCKET_READ_COUNT);
  const i64 headers = stat(ZN_STAT_CLUSTER_HEADER_READ_COUNT);

  const Answer got =
      k.hash_path ? hash_path(sought, k.methods, held) : store_path(sought, k.methods, held);
  EXPECT_EQ(got.found, k.found_in != 0);
  EXPECT_EQ(got.cluster, k.found_in);
  EXPECT_FALSE(got.unavailable);
  EXPECT_EQ(stat(ZN_STAT_BITMAP_TEST_COUNT) - bitmap, k.bitmap_tests);
  EXPECT_EQ(stat(ZN_STAT_BUCKET_READ_COUNT) - buckets > 0, k.bucket_reads);
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_HEADER_READ_COUNT) - headers, k.header_reads);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockletMatcherOrder,
    ::testing::Values(
        // The store path: 1, 2, 4, 8.
        OrderCase{"StoreHeldCluster", false, 1, 'a', true, 1, 0, false, 0},
        OrderCase{"StoreAbsentNeverReadsDisk", false, 15, 'd', false, 0, 1, false, 0},
        OrderCase{"StoreUnknownThenCached", false, 15, 'a', false, 1, 1, false, 0},
        OrderCase{"StoreUnknownThenDisk", false, 15, 'c', false, 2, 1, true, 1},
        OrderCase{"StoreUnknownWithoutDiskMethod", false, 7, 'c', false, 0, 1, false, 0},
        OrderCase{"StoreDiskAlone", false, 8, 'c', false, 2, 0, true, 1},
        OrderCase{"StoreHeldClusterGivenUp", false, 15, 'c', true, 2, 1, true, 1},
        // The hash path: 1, 4, 2, 8; the cached cluster answers before the
        // index is asked at all.
        OrderCase{"HashHeldCluster", true, 15, 'a', true, 1, 0, false, 0},
        OrderCase{"HashCachedBeforeIndex", true, 14, 'a', false, 1, 0, false, 0},
        OrderCase{"HashAbsentNeverReadsDisk", true, 14, 'd', false, 0, 1, false, 0},
        OrderCase{"HashUnknownThenDisk", true, 14, 'c', false, 2, 1, true, 1},
        OrderCase{"HashHeldClusterGivenUp", true, 15, 'c', true, 2, 1, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ budgets

// Each path asks its own budget kind before the disk lookup: the store
// path ClusterHeaderReads (a denial counted as a denied lookup), the hash
// path IndexBucketReads (no statistic). A budget spent on the other kind
// does not stop them. A hash the in-memory index knows absent asks no
// budget at all.
TEST_F(BlockletMatcher, BudgetKindsBeforeTheDiskLookup) {
  open(ZN_CACHE_MODE_HYBRID);
  const Blocklet c = make(3), d = make(4);
  put(2, {&c});
  enter(c.hash(), 2);
  reopen();
  struct Case {
    const char* name;
    bool hash_path;
    u32 spent;  // the one operation the budget limits, with nothing left
    const Blocklet* sought;
    bool found;
    bool unavailable;
    i64 denied_lookups;
  };
  const Case cases[] = {
      {"store, header reads spent", false, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS, &c, false, true, 1},
      {"store, absent, header reads spent", false, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS, &d, false,
       false, 0},
      {"hash, bucket reads spent", true, ZN_BLOB_BUDGET_INDEX_BUCKET_READS, &c, false, true, 0},
      {"hash, header reads spent", true, ZN_BLOB_BUDGET_CLUSTER_HEADER_READS, &c, true, false, 0},
      {"hash, absent, bucket reads spent", true, ZN_BLOB_BUDGET_INDEX_BUCKET_READS, &d, false,
       false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    zn_blob_budget* budget =
        zn_blob_budget_create(1 << 20, 0, ZN_BLOB_BUDGET_UNLIMITED, u64{1} << k.spent);
    const i64 denied = stat(ZN_STAT_BUDGET_DENIED_INDEX_LOOKUP);
    const Answer got = k.hash_path ? hash_path(*k.sought, 14, nullptr, budget)
                                   : store_path(*k.sought, 15, nullptr, budget);
    EXPECT_EQ(got.found, k.found);
    EXPECT_EQ(got.unavailable, k.unavailable);
    EXPECT_EQ(stat(ZN_STAT_BUDGET_DENIED_INDEX_LOOKUP) - denied, k.denied_lookups);
    zn_blob_budget_destroy(budget);
  }
}

// A budget that refuses cluster header writes keeps the matcher from
// checking a cluster out: the match is unavailable, and finalising counts
// exactly one denied header write however many candidates were refused.
TEST_F(BlockletMatcher, DeniedHeaderWriteIsUnavailableAndCountedOnce) {
  open(ZN_CACHE_MODE_MEMORY);
  const Blocklet a = make(1);
  put(1, {&a});
  put(2, {&a});
  enter(a.hash(), 1);
  enter(a.hash(), 2);
  zn_blob_budget* budget = zn_blob_budget_create(1 << 20, ZN_BLOB_BUDGET_UNLIMITED, 0,
                                                 u64{1} << ZN_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
  const i64 denied = stat(ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE);
  const Answer store = store_path(a, 15, nullptr, budget);
  EXPECT_FALSE(store.found);
  EXPECT_TRUE(store.unavailable);
  EXPECT_EQ(stat(ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE) - denied, 1);
  // The cluster in hand needs no header write.
  zn_cluster* held = check_out(1, 0);
  const Answer in_hand = store_path(a, 15, held, budget);
  EXPECT_TRUE(in_hand.found);
  EXPECT_EQ(in_hand.cluster, 1u);
  EXPECT_EQ(stat(ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE) - denied, 1);
  zn_blob_budget_destroy(budget);
}

// The hash path's disk lookup may touch a cluster whose header write the
// budget refuses: once, without waiting, and straight back in, so the
// cluster is cached for the next match; the match itself stays
// unavailable and counts one denied header write. A number that cannot
// be a cluster is never touched: the cache would make it a new one.
TEST_F(BlockletMatcher, DeniedDiskCandidateTouchedOnce) {
  open(ZN_CACHE_MODE_HYBRID);
  const Blocklet c = make(3), x = make(4);
  put(2, {&c});
  enter(c.hash(), 2);
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view());
  enter(x.hash(), highest + 3);
  reopen();
  zn_blob_budget* budget = zn_blob_budget_create(1 << 20, ZN_BLOB_BUDGET_UNLIMITED, 0,
                                                 u64{1} << ZN_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
  const i64 denied = stat(ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE);
  const i64 headers = stat(ZN_STAT_CLUSTER_HEADER_READ_COUNT);
  const Answer got = hash_path(c, 8, nullptr, budget);
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.unavailable);
  EXPECT_EQ(stat(ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE) - denied, 1);
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_HEADER_READ_COUNT) - headers, 1);
  const Answer cached = hash_path(c, 4);
  EXPECT_TRUE(cached.found);
  EXPECT_EQ(cached.cluster, 2u);
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_HEADER_READ_COUNT) - headers, 1);

  EXPECT_TRUE(hash_path(x, 8, nullptr, budget).unavailable);
  EXPECT_EQ(zn_cluster_view_get_highest_cluster_number(view()), highest);
  zn_blob_budget_destroy(budget);
}

// A store path handed a lock of another cycle than its hash's would file
// or miss entries under the wrong cycle: it asserts. (An index alone: the
// child of the death test forks from a process without worker threads.)
TEST(BlockletMatcherDeathTest, ConflictingCycleLockAsserts) {
  zn_index_rig_testing::IndexRig rig;
  ASSERT_EQ(zn_index_rig_testing::error_text(rig.open()), "");
  // A pool object naming the index alone (its root is never touched).
  zn_zarnel* pool = zn_zarnel_create("/nonexistent/");
  pool->index = rig.index();
  auto hash_of = [](u32 seed) {
    std::vector<u8> h(32, 0);
    for (u32 b = 0; b < 32; ++b) h[b] = static_cast<u8>((seed * 2654435761u) >> (b % 4 * 8));
    return h;
  };
  const std::vector<u8> held = hash_of(1);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(rig.index(), nullptr, held.data(), &lock);
  u32 seed = 2;
  while (zn_index_lock_holds_hash(rig.index(), &lock, hash_of(seed).data())) ++seed;
  const std::vector<u8> other = hash_of(seed);
  zn_parsed_blocklet elsewhere{};
  const u8 data[1] = {0};
  zn_parsed_blocklet_initialise_checked(&elsewhere, data, 1, 0, 1, 1, ZN_BLOCKLET_SKIPPED_FILTER, 0,
                                        0, other.data(), 32);
  zn_cluster* current = nullptr;
  Answer got;
  EXPECT_DEATH(zn_blocklet_matcher_match_parsed(pool, nullptr, nullptr, nullptr, nullptr,
                                                &elsewhere, false, 2, &lock, &got.found, &current,
                                                &got.index, &got.collision, &got.unavailable),
               "Conflicting cycle locks.");
  zn_index_delete_stale_entries(rig.index(), nullptr, &lock);
  pool->index = nullptr;
  zn_zarnel_destroy(pool);
}

// ------------------------------------------------------------ stale entries

// An index entry whose cluster no longer holds the key is counted as
// followed and removed: by the hash path at its end, by the store path
// only when its caller unlocks.
TEST_F(BlockletMatcher, StaleEntryDeletedAtTheRightUnlock) {
  open(ZN_CACHE_MODE_MEMORY);
  const Blocklet a = make(1), x = make(9);
  put(1, {&a});
  enter(x.hash(), 1);

  const i64 followed = stat(ZN_STAT_STALE_ENTRIES_FOLLOWED);
  const i64 removed = stat(ZN_STAT_STALE_ENTRIES_REMOVED);
  zn_cycle_lock lock{};
  zn_cluster* current = nullptr;
  Answer s;
  MATCH_ASSERT_OK(zn_blocklet_matcher_match_parsed(pool(), view(), log(), nullptr, scratch_,
                                                   &x.parsed, false, 2, &lock, &s.found, &current,
                                                   &s.index, &s.collision, &s.unavailable));
  EXPECT_FALSE(s.found);
  EXPECT_EQ(current, nullptr);
  ASSERT_TRUE(zn_cycle_lock_is_locked(&lock)) << "the caller adds under the lock";
  EXPECT_TRUE(zn_cycle_lock_has_stale_entry(&lock, x.hash(), 1));
  zn_index_delete_stale_entries(pool_.index(), log(), &lock);
  EXPECT_FALSE(indexed(x.hash(), 1));
  EXPECT_EQ(stat(ZN_STAT_STALE_ENTRIES_FOLLOWED) - followed, 1);
  EXPECT_EQ(stat(ZN_STAT_STALE_ENTRIES_REMOVED) - removed, 1);

  enter(x.hash(), 1);
  EXPECT_FALSE(hash_path(x, 2).found);
  EXPECT_FALSE(indexed(x.hash(), 1)) << "the hash path deletes at its own unlock";
  EXPECT_EQ(stat(ZN_STAT_STALE_ENTRIES_FOLLOWED) - followed, 2);
}

// A cluster that lost the sought key to compaction has likely lost others
// the index still files under it: every compacted entry not excluded from
// the unreferenced list (0x1000) and not live again goes with it. When the
// sought key's compacted entry skipped dedupe (0x200), the index never
// filed the others through it, and only the sought pair goes.
TEST_F(BlockletMatcher, CompactedClusterTakesItsStaleEntriesAlong) {
  struct Case {
    const char* name;
    u32 sought_flags;
    i64 removed;
    bool other_gone;
  };
  const Case cases[] = {
      {"sought entry deduplicated", 0, 2, true},
      {"sought entry skipped dedupe", ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE, 1, false},
  };
  open(ZN_CACHE_MODE_MEMORY);
  u32 number = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++number;
    const Blocklet live = make(100 * number), sought = make(100 * number + 1),
                   other = make(100 * number + 2), excluded = make(100 * number + 3);
    zn_cluster* c = check_out(number);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(zn_cluster_add_blocklet(c, pool_.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                      live.data.data(), kLength, kLength, live.hash(), 0, 1, log()),
              1u);
    zn_cluster_header* h = zn_cluster_get_header(c);
    zn_cluster_header_add_compacted(h, kLength, kLength, sought.hash(), k.sought_flags);
    zn_cluster_header_add_compacted(h, kLength, kLength, other.hash(), 0);
    zn_cluster_header_add_compacted(h, kLength, kLength, excluded.hash(),
                                    ZN_BLOCKLET_FLAG_EXCLUDED);
    zn_cluster_header_add_compacted(h, kLength, kLength, live.hash(), 0);
    zn_cluster_mark_modified(c, ZN_CLUSTER_MODIFIED_HEADER);
    check_in(c);
    for (const Blocklet* b : {&live, &sought, &other, &excluded}) enter(b->hash(), number);

    const i64 followed = stat(ZN_STAT_STALE_ENTRIES_FOLLOWED);
    const i64 removed = stat(ZN_STAT_STALE_ENTRIES_REMOVED);
    EXPECT_FALSE(hash_path(sought, 2).found);
    EXPECT_EQ(stat(ZN_STAT_STALE_ENTRIES_FOLLOWED) - followed, 1);
    EXPECT_EQ(stat(ZN_STAT_STALE_ENTRIES_REMOVED) - removed, k.removed);
    EXPECT_FALSE(indexed(sought.hash(), number));
    EXPECT_EQ(indexed(other.hash(), number), !k.other_gone);
    EXPECT_TRUE(indexed(excluded.hash(), number));
    EXPECT_TRUE(indexed(live.hash(), number));
  }
}

// ------------------------------------------------------------ clusters that cannot exist

// An index entry naming a cluster above the highest number (a cluster
// lost with its header) is ignored with the Warning: no match, nothing
// checked out, unavailable. (The index refuses to hold cluster 0.)
TEST_F(BlockletMatcher, NonExistentClusterIgnoredWithWarning) {
  open(ZN_CACHE_MODE_MEMORY);
  const Blocklet a = make(1);
  put(1, {&a});
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view());
  for (u32 number : {highest + 1, highest + 1000}) {
    SCOPED_TRACE(number);
    const Blocklet x = make(1000 + number);
    enter(x.hash(), number);
    pool_.captured().clear();
    const Answer got = hash_path(x, 2);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.cluster, 0u);
    EXPECT_TRUE(got.unavailable);
    EXPECT_TRUE(pool_.captured().has(
        LOG_WARNING, "Request for non-existent cluster " + std::to_string(number) + ". Ignored."));
  }
}

// ------------------------------------------------------------ other copies

// find_other_copy looks past the excluded cluster, in the cache and in the
// index alike; find_duplicate_copy only takes copies stored as duplicates.
TEST_F(BlockletMatcher, OtherCopySkipsTheExcludedCluster) {
  open(ZN_CACHE_MODE_MEMORY);
  const Blocklet a = make(1), b = make(2);
  put(1, {&a, &b});
  put(2, {&a});
  put(3, {&b}, ZN_BLOCKLET_FLAG_DUPLICATE);
  for (u32 n : {1u, 2u}) enter(a.hash(), n);
  for (u32 n : {1u, 3u}) enter(b.hash(), n);
  struct Case {
    const char* name;
    bool evicted;  // only the index can tell
    bool duplicate;
    const Blocklet* sought;
    u32 excluded;
    u32 found_in;
  };
  const Case cases[] = {
      {"cached, skip 1", false, false, &a, 1, 2},  {"cached, skip 2", false, false, &a, 2, 1},
      {"index, skip 1", true, false, &a, 1, 2},    {"index, skip 2", true, false, &a, 2, 1},
      {"duplicate, skip 1", true, true, &b, 1, 3}, {"duplicate, skip 3", true, true, &b, 3, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.evicted) evict_all();
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(pool_.index(), log(), k.sought->hash(), &lock);
    zn_cluster* current = nullptr;
    u32 index = 0;
    bool collision = true;
    auto find =
        k.duplicate ? zn_blocklet_matcher_find_duplicate_copy : zn_blocklet_matcher_find_other_copy;
    MATCH_EXPECT_OK(find(pool(), view(), log(), nullptr, k.excluded, k.sought->hash(), &lock,
                         &current, &index, &collision));
    zn_index_delete_stale_entries(pool_.index(), log(), &lock);
    EXPECT_EQ(index != ZN_MATCH_NO_BLOCKLET, k.found_in != 0);
    EXPECT_FALSE(collision);
    EXPECT_EQ(current != nullptr ? zn_cluster_get_number(current) : 0u, k.found_in);
    if (current != nullptr) check_in(current);
  }
}

// index_has_entry answers from the index alone: the exact pair, no
// cluster read (cluster 1 is not cached), the cluster in hand left as it
// is.
TEST_F(BlockletMatcher, IndexHasEntryReadsNoCluster) {
  open(ZN_CACHE_MODE_MEMORY);
  const Blocklet a = make(1), x = make(2);
  put(1, {&a});
  put(2, {&x});
  enter(a.hash(), 1);
  enter(x.hash(), 1);  // stale: cluster 1 lacks it, which is not looked at
  evict_all();
  struct Case {
    const Blocklet* sought;
    u32 cluster;
    bool found;
  };
  for (const Case& k : {Case{&a, 1, true}, Case{&a, 2, false}, Case{&x, 1, true}}) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(pool_.index(), log(), k.sought->hash(), &lock);
    zn_cluster* held = check_out(2, 0);
    zn_cluster* current = held;
    bool found = !k.found;
    const i64 headers = stat(ZN_STAT_CLUSTER_HEADER_READ_COUNT);
    MATCH_EXPECT_OK(zn_blocklet_matcher_index_has_entry(pool(), view(), log(), k.cluster,
                                                        k.sought->hash(), &current, &lock, &found));
    EXPECT_EQ(stat(ZN_STAT_CLUSTER_HEADER_READ_COUNT) - headers, 0);
    u32 stale = 0;
    EXPECT_EQ(zn_cycle_lock_get_stale_entries(&lock, &stale), nullptr);
    check_in(held);
    zn_index_delete_stale_entries(pool_.index(), log(), &lock);
    EXPECT_EQ(found, k.found);
    EXPECT_EQ(current, held);
  }
}

// ------------------------------------------------------------ the cycle-lock discipline

// The hash path holding a cluster meets a cycle lock another thread holds:
// it checks its cluster in before it waits, so the other thread, which
// needs that cluster before it lets the lock go, gets it. Holding on to
// the cluster would deadlock the two.
using BlockletMatcherThreads = BlockletMatcher;

TEST_F(BlockletMatcherThreads, ChecksItsClusterInBeforeWaiting) {
  open(ZN_CACHE_MODE_MEMORY);
  const Blocklet a = make(1), b = make(2);
  put(1, {&a});
  put(2, {&b});
  enter(b.hash(), 2);

  zn_cluster* held = check_out(1, 0);
  std::mutex m;
  std::condition_variable changed;
  bool locked = false;
  zn_cycle_lock other{};
  std::thread holder([&] {
    zn_index_lock_cycle_of_hash(pool_.index(), nullptr, b.hash(), &other);
    {
      std::lock_guard<std::mutex> g(m);
      locked = true;
    }
    changed.notify_all();
    // Waits for cluster 1, which the matcher holds until it gives way.
    zn_cluster* c = nullptr;
    EXPECT_EQ(take_text(zn_cluster_view_check_out(view(), nullptr, 1, 0, &c)), "");
    if (c != nullptr) {
      EXPECT_EQ(take_text(zn_cluster_view_check_in(view(), c, 0)), "");
    }
    zn_index_delete_stale_entries(pool_.index(), nullptr, &other);
  });
  {
    std::unique_lock<std::mutex> g(m);
    changed.wait(g, [&] { return locked; });
  }
  const Answer got = hash_path(b, 3, held);
  holder.join();
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.cluster, 2u);
}

// ------------------------------------------------------------ answers

// The hash path's outputs as the ZNP4 match reads them.
TEST_F(BlockletMatcher, AnswersTheMatchReads) {
  open(ZN_CACHE_MODE_MEMORY);
  const Blocklet a = make(1), p = make(2);
  zn_cluster* c = check_out(4);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(zn_cluster_add_blocklet(c, pool_.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                    a.data.data(), kLength, kLength, a.hash(), 0, 1, log()),
            1u);
  ASSERT_EQ(zn_cluster_add_placeholder_hash(c, log(), kLength, p.hash(), false, 1), 1u);
  const u32 stored = 0, placeholder = 1;
  using zn::match_answer;
  struct Case {
    const char* name;
    bool found;
    u32 index;
    bool collision;
    bool unavailable;
    match_answer answer;
    u32 cluster;
  };
  const Case cases[] = {
      {"found", true, stored, false, false, match_answer::present, 4},
      {"found placeholder", true, placeholder, false, false, match_answer::flagged, 4},
      {"found, unavailable", true, stored, false, true, match_answer::unchecked, 0},
      {"found collision mark", true, stored, true, false, match_answer::collision, 0},
      {"found collision mark, unavailable", true, stored, true, true, match_answer::unchecked, 0},
      {"missing", false, 0, false, false, match_answer::missing, 0},
      {"collision", false, 0, true, false, match_answer::collision, 0},
      {"unavailable", false, 0, false, true, match_answer::unchecked, 0},
      {"collision, unavailable", false, 0, true, true, match_answer::unchecked, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const zn::match_entry e = zn_blocklet_matcher_answer(k.found, k.found ? c : nullptr, k.index,
                                                         k.collision, k.unavailable);
    EXPECT_EQ(e.answer, k.answer);
    EXPECT_EQ(e.cluster, k.cluster);
  }
  check_in(c);

  // Through the hash path: the placeholder matches only when accepted,
  // and is then flagged; another length is a collision.
  enter(a.hash(), 4);
  enter(p.hash(), 4);
  Answer got = hash_path(p, 2, nullptr, nullptr, kLength, true);
  EXPECT_TRUE(got.found);
  c = check_out(4, 0);
  EXPECT_EQ(
      zn_blocklet_matcher_answer(got.found, c, got.index, got.collision, got.unavailable).answer,
      match_answer::flagged);
  check_in(c);
  EXPECT_FALSE(hash_path(p, 2).found);
  got = hash_path(a, 2, nullptr, nullptr, kLength + 1);
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.collision);
  EXPECT_EQ(
      zn_blocklet_matcher_answer(got.found, nullptr, got.index, got.collision, got.unavailable)
          .answer,
      match_answer::collision);
}

}  // namespace zn_blocklet_matcher_test
