// The index tree: the file's bytes from its layout, ownership against key
// prefixes through random splits, thresholds as a function of the cycle
// number, the canonical order, merge, the rebuild from cycle headers and
// fix-cycle as a table.
#include "zarnel/index/zn_index_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "halvex/containers/hx_queue.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_index_cache.h"
#include "zarnel/index/zn_index_tree_testing.h"

namespace {
namespace zn_index_tree_test {

using zn_index_tree_testing::branch;
using zn_index_tree_testing::expect_one_owner_each;
using zn_index_tree_testing::leaf;
using zn_index_tree_testing::read_bytes;
using zn_index_tree_testing::tree_file;

constexpr u64 kTop = 1ull << 63;
constexpr u64 kSecond = 1ull << 62;

class IndexTree : public zn_index_tree_testing::TreeFixture {
 protected:
  // Splits cycle c through a cycle buffer, as the index does; the new number.
  u32 split(u32 c) {
    u8* cycle = zn_cycle_create(settings_, c, 0, 0);
    zn_index_tree_init_cycle_header(tree_, cycle, c);
    const u32 added = zn_index_tree_split(tree_, cycle);
    EXPECT_EQ(zn_cycle_get_mask_bits(cycle), zn_index_tree_get_mask_bits(tree_, c));
    EXPECT_EQ(zn_cycle_get_mask(cycle), zn_index_tree_get_mask(tree_, c));
    zn_cycle_destroy(cycle);
    return added;
  }
  // Cycles 0 .. 2^levels - 1 by splitting level by level, each level's
  // leaves breadth first (as growing the index does), or in number order.
  void grow_levels(u32 levels, bool breadth_first = true) {
    zn_index_tree_build(tree_, 1);
    for (u32 l = 0; l < levels; ++l) {
      hx_queue_t* queue = hx_queue_create(sizeof(u32));
      zn_index_tree_queue_leaves(tree_, queue);
      for (u32 i = 0; hx_queue_get_count(queue) != 0; ++i) {
        u32 c = 0;
        hx_queue_pop(queue, &c);
        split(breadth_first ? c : i);
      }
      hx_queue_destroy(queue);
    }
  }
  bool ordered() {
    bool in_order = false;
    zn_index_tree_get_order(tree_, &in_order);
    return in_order;
  }
};

// ------------------------------------------------------------ the file

TEST_F(IndexTree, OneCycleFileIsThirtyThreeBytesOfTheLayout) {
  zn_index_tree_build(tree_, 1);
  zn_index_tree_set_entries(tree_, nullptr, 0, 5);
  ASSERT_EQ(zn_index_tree_write(tree_, log_.get(), false), 0u);
  const std::vector<u8> expected = tree_file(1, {leaf(0, 5)});
  ASSERT_EQ(expected.size(), 33u);
  EXPECT_EQ(read_bytes(file()), expected);
  EXPECT_EQ(zn_index_tree_get_file_size(tree_), 33u);

  zn_index_tree* back = zn_index_tree_create(nullptr, settings_, (dir_ + "/").c_str());
  bool valid = false;
  ASSERT_EQ(zn_index_tree_read(back, log_.get(), &valid), 0u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(zn_index_tree_get_cycle_count(back), 1u);
  EXPECT_EQ(zn_index_tree_get_entries(back, 0), 5u);
  EXPECT_EQ(zn_index_tree_get_mask_bits(back, 0), 0u);
  EXPECT_TRUE(zn_index_tree_owns_hash(back, 0, ~0ull));
  EXPECT_TRUE(zn_index_tree_owns_hash(back, 0, 0));
  zn_index_tree_destroy(back);
}

// Three cycles: the bit-1 side a single leaf, the bit-0 side two; canonical
// numbering makes the end of the left spine cycle 0.
TEST_F(IndexTree, BuiltThreeCycleTreeIsCanonicalAndWritesItsLayout) {
  zn_index_tree_build(tree_, 3);
  EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, 0), 1u);
  EXPECT_EQ(zn_index_tree_get_mask(tree_, 0), kTop);
  EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, 1), 2u);
  EXPECT_EQ(zn_index_tree_get_mask(tree_, 1), kSecond);
  EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, 2), 2u);
  EXPECT_EQ(zn_index_tree_get_mask(tree_, 2), 0u);
  EXPECT_TRUE(ordered());
  EXPECT_EQ(zn_index_tree_get_sibling(tree_, 0), ~0u);  // its sibling is a branch
  EXPECT_EQ(zn_index_tree_get_sibling(tree_, 1), 2u);
  for (u32 c = 0; c < 3; ++c) zn_index_tree_set_entries(tree_, nullptr, c, 7 + c);
  ASSERT_EQ(zn_index_tree_write(tree_, log_.get(), false), 0u);
  EXPECT_EQ(read_bytes(file()),
            tree_file(3, {branch(), leaf(0, 7), branch(), leaf(1, 8), leaf(2, 9)}));

  hx_queue_t* queue = hx_queue_create(sizeof(u32));
  zn_index_tree_queue_leaves(tree_, queue);
  std::vector<u32> leaves;
  while (hx_queue_get_count(queue) != 0) {
    u32 c = 0;
    hx_queue_pop(queue, &c);
    leaves.push_back(c);
  }
  hx_queue_destroy(queue);
  EXPECT_EQ(leaves, (std::vector<u32>{0, 1, 2}));
}

TEST_F(IndexTree, WriteCountsTheChangeOfLengthAndReadRestoresTheTree) {
  zn_statistics* stats = zn_statistics_create();
  zn_index_tree* t = zn_index_tree_create(stats, settings_, (dir_ + "/").c_str());
  zn_index_tree_build(t, 5);
  for (u32 c = 0; c < 5; ++c) zn_index_tree_set_entries(t, nullptr, c, 100 + c);
  ASSERT_EQ(zn_index_tree_write(t, log_.get(), true), 0u);
  EXPECT_EQ(zn_statistics_get(stats, ZN_STAT_DISK), 24 + 9 * 9);

  // Merge the last cycle into its sibling: two nodes fewer, 18 bytes less.
  const u32 sibling = zn_index_tree_get_sibling(t, 4);
  ASSERT_NE(sibling, ~0u);
  u8* survivor = zn_cycle_create(settings_, sibling, 0, 0);
  u8* last = zn_cycle_create(settings_, 4, 0, 0);
  zn_index_tree_init_cycle_header(t, survivor, sibling);
  zn_index_tree_init_cycle_header(t, last, 4);
  EXPECT_EQ(zn_index_tree_merge(t, survivor, last), sibling);
  zn_cycle_destroy(survivor);
  zn_cycle_destroy(last);
  ASSERT_EQ(zn_index_tree_write(t, log_.get(), true), 0u);
  EXPECT_EQ(zn_statistics_get(stats, ZN_STAT_DISK), 24 + 9 * 7);

  bool valid = false;
  ASSERT_EQ(zn_index_tree_read(tree_, log_.get(), &valid), 0u);
  ASSERT_TRUE(valid);
  ASSERT_EQ(zn_index_tree_get_cycle_count(tree_), 4u);
  for (u32 c = 0; c < 4; ++c) {
    EXPECT_EQ(zn_index_tree_get_mask(tree_, c), zn_index_tree_get_mask(t, c));
    EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, c), zn_index_tree_get_mask_bits(t, c));
    EXPECT_EQ(zn_index_tree_get_entries(tree_, c), zn_index_tree_get_entries(t, c));
    EXPECT_EQ(zn_index_tree_get_split_threshold(tree_, c), zn_index_tree_get_split_threshold(t, c));
  }
  EXPECT_EQ(zn_index_tree_get_file_size(tree_), 24u + 9 * 7);
  zn_index_tree_destroy(t);
  zn_statistics_destroy(stats);
}

TEST_F(IndexTree, MissingFileIsNoTreeAndOtherReadFailuresAreErrors) {
  zn_index_tree_build(tree_, 2);
  bool valid = true;
  ASSERT_EQ(zn_index_tree_read(tree_, log_.get(), &valid), 0u);
  EXPECT_FALSE(valid);
  EXPECT_TRUE(warned("The index tree was missing."));
  EXPECT_EQ(zn_index_tree_get_cycle_count(tree_), 0u);

  // A directory where the file should be cannot be read: an error, no tree.
  ASSERT_EQ(mkdir(file().c_str(), 0755), 0);
  valid = true;
  const u64 es = zn_index_tree_read(tree_, log_.get(), &valid);
  EXPECT_NE(es, 0u);
  EXPECT_FALSE(valid);
  if (es != 0) es_free(es);

  // Nor written over: the failure is returned and the recorded size stays.
  zn_index_tree_build(tree_, 2);
  const u64 write_es = zn_index_tree_write(tree_, log_.get(), false);
  EXPECT_NE(write_es, 0u);
  if (write_es != 0) es_free(write_es);
  EXPECT_EQ(zn_index_tree_get_file_size(tree_), 0u);
}

// The atomic replace: a write that fails before the rename leaves the old
// file whole and the recorded size as it was.
TEST_F(IndexTree, FailedWriteLeavesTheOldFile) {
  zn_index_tree_build(tree_, 3);
  ASSERT_EQ(zn_index_tree_write(tree_, log_.get(), false), 0u);
  const std::vector<u8> before = read_bytes(file());
  split(0);
  zn_wrap_set_test_replace_fail_before_rename(true);
  const u64 es = zn_index_tree_write(tree_, log_.get(), false);
  zn_wrap_set_test_replace_fail_before_rename(false);
  EXPECT_NE(es, 0u);
  if (es != 0) es_free(es);
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(zn_index_tree_get_file_size(tree_), before.size());
  bool valid = false;
  ASSERT_EQ(zn_index_tree_read(tree_, log_.get(), &valid), 0u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(zn_index_tree_get_cycle_count(tree_), 3u);
}

// ------------------------------------------------------------ ownership

TEST_F(IndexTree, RandomSplitsKeepOneOwnerPerKeyAndPrefixMasks) {
  std::mt19937_64 random(561021);
  zn_index_tree_build(tree_, 1);
  for (int s = 0; s < 60; ++s) {
    const u32 n = zn_index_tree_get_cycle_count(tree_);
    const u32 c = static_cast<u32>(random() % n);
    if (!zn_index_tree_can_split(tree_, c, 0)) continue;
    const u32 bits = zn_index_tree_get_mask_bits(tree_, c);
    const u64 mask = zn_index_tree_get_mask(tree_, c);
    const u64 threshold = zn_index_tree_get_split_threshold(tree_, c);
    ASSERT_EQ(split(c), n);
    // The old number takes the bit-1 side and keeps its threshold; the new
    // number the bit-0 side.
    EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, c), bits + 1);
    EXPECT_EQ(zn_index_tree_get_mask(tree_, c), mask | (kTop >> bits));
    EXPECT_EQ(zn_index_tree_get_mask(tree_, n), mask);
    EXPECT_EQ(zn_index_tree_get_split_threshold(tree_, c), threshold);
    EXPECT_EQ(zn_index_tree_get_sibling(tree_, n), c);
    EXPECT_EQ(zn_index_tree_get_sibling(tree_, c), n);
    zn_index_tree_check(tree_, 2);
  }
  EXPECT_GT(zn_index_tree_get_cycle_count(tree_), 40u);
  expect_one_owner_each(tree_, 7, 2000);
  // A key built from a leaf's mask is that leaf's.
  for (u32 c = 0; c < zn_index_tree_get_cycle_count(tree_); ++c) {
    const u32 bits = zn_index_tree_get_mask_bits(tree_, c);
    const u64 below = ~0ull >> bits;
    EXPECT_EQ(zn_index_tree_get_cycle_of_hash(tree_, zn_index_tree_get_mask(tree_, c) | below), c);
    EXPECT_EQ(zn_index_tree_get_cycle_of_hash(tree_, zn_index_tree_get_mask(tree_, c)), c);
  }
}

// Lookups start from a table of routes over the upper levels; splits and
// merges (down to one cycle) must keep every key with its one owner.
TEST_F(IndexTree, LookupsFollowSplitsAndMergesDownToOneCycle) {
  std::mt19937_64 random(5612);
  zn_index_tree_build(tree_, 16);
  for (int s = 0; s < 12; ++s) split(static_cast<u32>(random() % 16));
  expect_one_owner_each(tree_, 1, 300);
  u8* survivor = zn_cycle_create(settings_, 0, 0, 0);
  u8* last = zn_cycle_create(settings_, 0, 0, 0);
  while (zn_index_tree_get_cycle_count(tree_) > 1) {
    zn_index_tree_apply_order(tree_, zn_index_tree_get_order(tree_, nullptr));
    const u32 l = zn_index_tree_get_cycle_count(tree_) - 1;
    const u32 s = zn_index_tree_get_sibling(tree_, l);
    ASSERT_NE(s, ~0u) << l + 1 << " cycles";  // canonical: the last one's sibling is a leaf
    zn_index_tree_init_cycle_header(tree_, survivor, s);
    zn_index_tree_init_cycle_header(tree_, last, l);
    ASSERT_EQ(zn_index_tree_merge(tree_, survivor, last), s);
    zn_index_tree_check(tree_, 2);
    expect_one_owner_each(tree_, l, 100);
  }
  EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, 0), 0u);
  zn_cycle_destroy(survivor);
  zn_cycle_destroy(last);
}

TEST_F(IndexTree, CanSplitLeavesRoomForTheSampleBits) {
  // A leaf's depth counted in nodes must stay below 32 less the sample bits.
  struct {
    u32 bits;
    u32 frequency_mask;
    bool can;
  } cases[] = {{0, 0, true},   {30, 0, true},    {31, 0, false},   {28, 3, true},
               {29, 3, false}, {22, 0xFF, true}, {23, 0xFF, false}};
  for (const auto& k : cases) {
    zn_index_tree_build(tree_, 1);
    for (u32 b = 0; b < k.bits; ++b) split(0);
    ASSERT_EQ(zn_index_tree_get_mask_bits(tree_, 0), k.bits);
    EXPECT_EQ(zn_index_tree_can_split(tree_, 0, k.frequency_mask), k.can)
        << "bits " << k.bits << " frequency mask " << k.frequency_mask;
  }
}

TEST_F(IndexTree, IsDeepestFollowsSplitsAndMerges) {
  grow_levels(2);  // four cycles at depth 2
  for (u32 c = 0; c < 4; ++c) EXPECT_TRUE(zn_index_tree_is_deepest(tree_, c));
  split(1);  // cycles 1 and 4 at depth 3
  EXPECT_TRUE(zn_index_tree_is_deepest(tree_, 4));
  EXPECT_FALSE(zn_index_tree_is_deepest(tree_, 0));
  u8* survivor = zn_cycle_create(settings_, 1, 0, 0);
  u8* last = zn_cycle_create(settings_, 4, 0, 0);
  zn_index_tree_init_cycle_header(tree_, survivor, 1);
  zn_index_tree_init_cycle_header(tree_, last, 4);
  zn_index_tree_merge(tree_, survivor, last);
  EXPECT_EQ(zn_cycle_get_mask_bits(survivor), 2u);
  zn_cycle_destroy(survivor);
  zn_cycle_destroy(last);
  for (u32 c = 0; c < 4; ++c) EXPECT_TRUE(zn_index_tree_is_deepest(tree_, c));
}

// ------------------------------------------------------------ thresholds

TEST_F(IndexTree, ThresholdsBelongToNumbersWithinTheirBounds) {
  // Small profile: E = 15 x 42 = 630, so [283, 567].
  zn_index_tree* other = zn_index_tree_create(nullptr, settings_, (dir_ + "/").c_str());
  zn_index_tree_build(other, 1);
  for (u32 l = 0; l < 6; ++l) {
    const u32 n = zn_index_tree_get_cycle_count(other);
    for (u32 c = 0; c < n; ++c) {
      u8* cycle = zn_cycle_create(settings_, c, 0, 0);
      zn_index_tree_init_cycle_header(other, cycle, c);
      zn_index_tree_split(other, cycle);
      zn_cycle_destroy(cycle);
    }
  }
  zn_index_tree_build(tree_, 64);
  ASSERT_EQ(zn_index_tree_get_cycle_count(other), 64u);
  u64 lowest = ~0ull;
  u64 highest = 0;
  for (u32 c = 0; c < 64; ++c) {
    const u64 t = zn_index_tree_get_split_threshold(tree_, c);
    EXPECT_EQ(t, zn_index_tree_get_split_threshold(other, c)) << "cycle " << c;
    lowest = std::min(lowest, t);
    highest = std::max(highest, t);
  }
  EXPECT_GE(lowest, 283u);
  EXPECT_LE(highest, 567u);
  EXPECT_LT(lowest, highest);  // drawn, not one value
  zn_index_tree_destroy(other);

  zn_index_tree_set_entries(tree_, nullptr, 3, zn_index_tree_get_split_threshold(tree_, 3));
  EXPECT_FALSE(zn_index_tree_needs_split(tree_, 3));
  zn_index_tree_set_entries(tree_, nullptr, 3, zn_index_tree_get_split_threshold(tree_, 3) + 1);
  EXPECT_TRUE(zn_index_tree_needs_split(tree_, 3));
}

TEST_F(IndexTree, ThresholdsAtTheDefaultsLieInTheirRange) {
  zn_settings* defaults = zn_settings_create();
  zn_settings_set_defaults(defaults);
  zn_index_tree* t = zn_index_tree_create(nullptr, defaults, (dir_ + "/").c_str());
  zn_index_tree_build(t, 200);
  for (u32 c = 0; c < 200; ++c) {
    EXPECT_GE(zn_index_tree_get_split_threshold(t, c), 19334u);
    EXPECT_LE(zn_index_tree_get_split_threshold(t, c), 38669u);
  }
  zn_index_tree_destroy(t);
  zn_settings_destroy(defaults);
}

TEST_F(IndexTree, CountsAboveCapacityAreClamped) {
  zn_index_tree_build(tree_, 2);
  zn_index_tree_set_entries(tree_, log_.get(), 1, 630);
  EXPECT_FALSE(warned("cycle count too high"));
  zn_index_tree_set_entries(tree_, log_.get(), 1, 631);
  EXPECT_TRUE(warned("Index tree cycle count too high."));
  EXPECT_EQ(zn_index_tree_get_entries(tree_, 1), 630u);
  EXPECT_EQ(zn_index_tree_get_total_entries(tree_), 630u);
}

TEST_F(IndexTree, StatisticsCountSixtyFourBytesPerCycle) {
  zn_index_tree_build(tree_, 6);
  zn_index_statistics record{};
  record.index_memory = 10;
  zn_index_tree_add_statistics(tree_, &record);
  EXPECT_EQ(record.index_memory, 10u + 6 * 64);
}

// ------------------------------------------------------------ order

TEST_F(IndexTree, BreadthFirstGrowthIsCanonicalOthersAreRenumbered) {
  for (u32 levels = 0; levels <= 4; ++levels) {
    grow_levels(levels);
    EXPECT_TRUE(ordered()) << levels << " levels";
  }
  // Splitting in number order agrees up to four cycles, not at eight: a
  // shrink then reorders first.
  grow_levels(2, false);
  EXPECT_TRUE(ordered());
  grow_levels(3, false);
  EXPECT_FALSE(ordered());
  // Two cycles; split 1 then 0: "10" gets number 3 where the order wants 2.
  grow_levels(1);
  split(1);
  split(0);
  bool in_order = true;
  std::vector<zn_cycle_map_record> order = zn_index_tree_get_order(tree_, &in_order);
  EXPECT_FALSE(in_order);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[2].mask, kTop);  // "10"
  EXPECT_EQ(order[2].old_number, 3u);
  EXPECT_EQ(order[3].old_number, 2u);  // "00"
  zn_index_tree_set_entries(tree_, nullptr, 3, 33);
  const u64 threshold_of_2 = zn_index_tree_get_split_threshold(tree_, 2);
  zn_index_tree_apply_order(tree_, order);
  EXPECT_TRUE(ordered());
  EXPECT_EQ(zn_index_tree_get_mask(tree_, 2), kTop);
  EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, 2), 2u);
  EXPECT_EQ(zn_index_tree_get_entries(tree_, 2), 33u);  // entries go with the leaf
  EXPECT_EQ(zn_index_tree_get_split_threshold(tree_, 2), threshold_of_2);
  // Canonical and balanced: the last cycle's sibling is a lower left leaf.
  EXPECT_EQ(zn_index_tree_get_sibling(tree_, 3), 1u);
}

// ------------------------------------------------------------ split entries

TEST_F(IndexTree, SplitEntriesMovesEachEntryToItsOwner) {
  grow_levels(1);  // cycle 0 owns "1", cycle 1 "0"
  u8* old_cycle = zn_cycle_create(settings_, 0, 0, 0);
  zn_index_tree_init_cycle_header(tree_, old_cycle, 0);
  std::mt19937_64 random(99);
  std::vector<zn_cycle_entry> entries;
  for (u32 i = 0; i < 200; ++i) {
    const zn_cycle_entry e{random() | kTop, 1 + i};
    entries.push_back(e);
    zn_cycle_insert(old_cycle, nullptr, e.cluster, e.key);
  }
  zn_cycle_insert(old_cycle, nullptr, 999, 0x1234);  // damage: owned by neither side
  const u32 added = zn_index_tree_split(tree_, old_cycle);
  ASSERT_EQ(added, 2u);
  u8* new_cycle = zn_cycle_create(settings_, added, 0, 0);
  zn_index_tree_init_cycle_header(tree_, new_cycle, added);
  u64 old_count = 0;
  u64 new_count = 0;
  zn_index_tree_split_entries(tree_, log_.get(), old_cycle, new_cycle, &old_count, &new_count);
  EXPECT_EQ(old_count + new_count, entries.size());
  EXPECT_EQ(zn_cycle_count_entries(old_cycle), old_count);
  EXPECT_EQ(zn_cycle_count_entries(new_cycle), new_count);
  EXPECT_GT(old_count, 50u);
  EXPECT_GT(new_count, 50u);
  for (const zn_cycle_entry& e : entries) {
    const u32 owner = zn_index_tree_get_cycle_of_hash(tree_, e.key);
    EXPECT_GE(zn_cycle_find(owner == 0 ? old_cycle : new_cycle, e.cluster, e.key), 0);
  }
  EXPECT_LT(zn_cycle_find(old_cycle, 999, 0x1234), 0);
  EXPECT_TRUE(warned("Cycle 0 body corrupt. Fixed."));
  zn_cycle_destroy(old_cycle);
  zn_cycle_destroy(new_cycle);
}

// ------------------------------------------------------------ rebuild

class IndexTreeRebuild : public IndexTree {
 protected:
  struct header {
    u32 bits;
    u64 mask;
    u64 entries;
  };
  // The headers of eight cycles grown level by level, with 10 + c entries.
  std::vector<header> eight() {
    grow_levels(3);
    std::vector<header> h;
    for (u32 c = 0; c < 8; ++c) {
      h.push_back(
          {zn_index_tree_get_mask_bits(tree_, c), zn_index_tree_get_mask(tree_, c), 10 + c});
      thresholds_.push_back(zn_index_tree_get_split_threshold(tree_, c));
    }
    return h;
  }
  std::vector<u64> thresholds_;  // of cycles 0 to 7
  std::vector<u32> rebuild_from(const std::vector<header>& h, const std::vector<u32>& order) {
    zn_index_tree_build(tree_, 1);
    for (u32 c : order) {
      zn_index_tree_record_cycle(tree_, c, h[c].bits, h[c].mask, h[c].entries);
      // The index registers each cycle as it records it, placed or not.
      EXPECT_EQ(zn_index_tree_get_split_threshold(tree_, c), thresholds_[c]);
    }
    std::vector<u32> changed = zn_index_tree_rebuild(tree_, log_.get());
    zn_index_tree_check(tree_, 2);
    expect_one_owner_each(tree_, 3, 500);
    return changed;
  }
};

TEST_F(IndexTreeRebuild, ShuffledHeadersGiveTheSameTree) {
  const std::vector<header> h = eight();
  std::vector<u32> order{0, 1, 2, 3, 4, 5, 6, 7};
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  EXPECT_TRUE(rebuild_from(h, order).empty());
  EXPECT_TRUE(warned("Index tree rebuilt."));
  EXPECT_FALSE(warned("Unfortunately"));
  ASSERT_EQ(zn_index_tree_get_cycle_count(tree_), 8u);
  for (u32 c = 0; c < 8; ++c) {
    EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, c), h[c].bits);
    EXPECT_EQ(zn_index_tree_get_mask(tree_, c), h[c].mask);
    EXPECT_EQ(zn_index_tree_get_entries(tree_, c), h[c].entries);
  }
  EXPECT_EQ(zn_index_tree_get_file_size(tree_), 24u + 9 * 15);
}

TEST_F(IndexTreeRebuild, MissingAndContradictoryHeadersAreRehomed) {
  const std::vector<header> base = eight();
  struct {
    const char* name;
    std::vector<std::pair<u32, header>> edits;  // cycle, the header it reads as
    std::vector<u32> changed;
  } cases[] = {
      // A zeroed header claims every key: it loses its place, and takes the
      // hole it left.
      {"zeroed header", {{5, {0, 0, 0}}}, {5}},
      // Two cycles claim one leaf: the later keeps it, the other takes the
      // hole the later left.
      {"shared leaf", {{6, base[2]}}, {2}},
      // A header deeper than the leaf it falls in: the leaf's cycle moves.
      {"deeper claim", {{7, {4, base[1].mask, 1}}}, {1, 7}},
      // A bit count above 32 is clamped; the chain it made collapses.
      {"bits above 32", {{4, {40, ~0ull, 2}}}, {0, 4}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<header> h = base;
    for (const auto& e : k.edits) h[e.first] = e.second;
    const std::vector<u32> changed = rebuild_from(h, {0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(zn_index_tree_get_cycle_count(tree_), 8u);
    EXPECT_TRUE(warned("Unfortunately"));
    for (u32 c : k.changed) {
      EXPECT_TRUE(std::find(changed.begin(), changed.end(), c) != changed.end()) << "cycle " << c;
    }
    EXPECT_TRUE(std::is_sorted(changed.begin(), changed.end()));
    // An unchanged cycle kept its header's place.
    for (u32 c = 0; c < 8; ++c) {
      if (std::find(changed.begin(), changed.end(), c) != changed.end()) continue;
      EXPECT_EQ(zn_index_tree_get_mask(tree_, c), h[c].mask) << "cycle " << c;
    }
  }
}

// Every header zeroed (a data array whose headers were never written):
// each cycle but the last loses its place, and the rebuild, splitting the
// shallowest leaf each time, ends balanced.
TEST_F(IndexTreeRebuild, AllHeadersLostGiveABalancedTree) {
  constexpr u32 kCycles = 1u << 12;
  zn_index_tree_build(tree_, 1);
  for (u32 c = 0; c < kCycles; ++c) zn_index_tree_record_cycle(tree_, c, 0, 0, 7);
  EXPECT_EQ(zn_index_tree_rebuild(tree_, log_.get()).size(), kCycles);
  for (u32 c = 0; c < kCycles; ++c) ASSERT_EQ(zn_index_tree_get_mask_bits(tree_, c), 12u);
  EXPECT_EQ(zn_index_tree_get_total_entries(tree_), 7u);  // the root's cycle kept its count
  expect_one_owner_each(tree_, 12, 1000);
}

TEST_F(IndexTreeRebuild, OneSidedTreeCollapses) {
  // Both cycles recorded under bit 63 set: the root's bit carries nothing.
  zn_index_tree_build(tree_, 1);
  zn_index_tree_record_cycle(tree_, 0, 2, kTop | kSecond, 4);
  zn_index_tree_record_cycle(tree_, 1, 2, kTop, 5);
  EXPECT_EQ(zn_index_tree_rebuild(tree_, log_.get()), (std::vector<u32>{0, 1}));
  EXPECT_EQ(zn_index_tree_get_mask_bits(tree_, 0), 1u);
  EXPECT_EQ(zn_index_tree_get_mask(tree_, 0), kTop);
  EXPECT_EQ(zn_index_tree_get_mask(tree_, 1), 0u);
  EXPECT_EQ(zn_index_tree_get_entries(tree_, 1), 5u);
  EXPECT_TRUE(warned("Unfortunately 2 out of 2 cycles were lost."));
}

// ------------------------------------------------------------ fix cycle

// Slot bytes written directly, so damage the cycle's own operations would
// never make can be laid out.
void put_slot(u8* cycle, u32 bucket, u32 slot, u64 key, u32 cluster) {
  u8* p = cycle + ZN_CYCLE_HEADER_SIZE + ZN_BUCKET_SIZE * bucket + ZN_BUCKET_FIRST_SLOT +
          ZN_BUCKET_SLOT_SIZE * slot;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(key >> (8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<u8>(cluster >> (8 * i));
}
void put_count(u8* cycle, u32 bucket, u8 count) {
  cycle[ZN_CYCLE_HEADER_SIZE + ZN_BUCKET_SIZE * bucket] = count;
}

TEST_F(IndexTree, FixCycleTable) {
  // Cycle 0 owns keys with bit 63 set; bucket 1 starts with three good
  // entries. Every case also expects the Debug count line exactly when the
  // count changed and was asked to be reported.
  constexpr u64 kA = kTop | 0x10, kB = kTop | 0x20, kC = kTop | 0x30;
  struct {
    const char* name;
    void (*damage)(u8* cycle);
    u32 highest;
    bool report;
    bool header, body;
    u64 entries;
  } cases[] = {
      {"clean", [](u8*) {}, ~0u, true, false, false, 3},
      {"header mask", [](u8* c) { zn_cycle_set_mask(c, 0); }, ~0u, true, true, false, 3},
      {"header bits", [](u8* c) { zn_cycle_set_mask_bits(c, 5); }, ~0u, true, true, false, 3},
      {"duplicate",
       [](u8* c) {
         put_slot(c, 1, 3, kA, 1);
         put_count(c, 1, 4);
       },
       ~0u, true, false, true, 3},
      {"same key, other cluster",
       [](u8* c) {
         put_slot(c, 1, 3, kA, 9);
         put_count(c, 1, 4);
       },
       ~0u, true, false, false, 4},
      {"not owned",
       [](u8* c) {
         put_slot(c, 1, 3, 0x40, 4);
         put_count(c, 1, 4);
       },
       ~0u, true, false, true, 3},
      {"cluster past the limit", [](u8*) {}, 2, true, false, true, 2},
      {"used after empty", [](u8* c) { put_slot(c, 1, 5, kTop | 0x50, 5); }, ~0u, true, false, true,
       4},
      {"empty with a key", [](u8* c) { put_slot(c, 1, 7, kTop | 0x70, 0); }, ~0u, true, false, true,
       3},
      {"count byte", [](u8* c) { put_count(c, 1, 2); }, ~0u, true, false, true, 3},
      {"count only, unreported",
       [](u8* c) {
         put_slot(c, 1, 3, kTop | 0x80, 8);
         put_count(c, 1, 4);
       },
       ~0u, false, false, false, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    hx_disk_test::CapturedLog log;
    zn_index_tree_build(tree_, 2);
    zn_index_tree_set_entries(tree_, nullptr, 0, 3);
    u8* cycle = zn_cycle_create(settings_, 0, 0, 0);
    zn_index_tree_init_cycle_header(tree_, cycle, 0);
    put_slot(cycle, 1, 0, kA, 1);
    put_slot(cycle, 1, 1, kB, 2);
    put_slot(cycle, 1, 2, kC, 3);
    put_count(cycle, 1, 3);
    k.damage(cycle);
    const bool changed = zn_index_tree_fix_cycle(tree_, log.get(), cycle, k.report, k.highest);
    EXPECT_EQ(changed, k.header || k.body || k.entries != 3);
    EXPECT_EQ(log.has(LOG_WARNING, "Cycle 0 header corrupt. Fixed."), k.header);
    EXPECT_EQ(log.has(LOG_WARNING, "Cycle 0 body corrupt. Fixed."), k.body);
    EXPECT_EQ(log.has(LOG_DEBUG, "Cycle 0 had unexpected entry count. Fixed."),
              k.report && k.entries != 3);
    EXPECT_EQ(zn_index_tree_get_entries(tree_, 0), k.entries);
    EXPECT_EQ(zn_cycle_count_entries(cycle), k.entries);
    EXPECT_EQ(zn_cycle_get_mask_bits(cycle), 1u);
    EXPECT_EQ(zn_cycle_get_mask(cycle), kTop);
    EXPECT_GE(zn_cycle_find(cycle, 1, kA), 0);
    // Fixed once, a second pass finds nothing.
    EXPECT_FALSE(zn_index_tree_fix_cycle(tree_, log.get(), cycle, k.report, k.highest));
    zn_cycle_destroy(cycle);
  }
}

// ------------------------------------------------------------ misuse

TEST_F(IndexTree, MisuseAsserts) {
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  zn_index_tree_build(tree_, 4);
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const hx::AssertionError& failure) {
      return failure.message();
    }
    return std::string("no assertion");
  };
  EXPECT_NE(message([&] { zn_index_tree_build(tree_, 0); }).find("Must be at least 1 cycle."),
            std::string::npos);
  EXPECT_NE(message([&] { zn_index_tree_get_mask(tree_, 4); }).find("Cycle number is too large."),
            std::string::npos);
  u8* a = zn_cycle_create(settings_, 2, 0, 0);
  u8* b = zn_cycle_create(settings_, 1, 0, 0);
  // Cycle 2 ("10") is a right leaf; 1 is not the last cycle.
  EXPECT_NE(message([&] { zn_index_tree_merge(tree_, b, a); }).find("Not the last cycle number."),
            std::string::npos);
  zn_cycle_set_number(b, 3);
  EXPECT_NE(message([&] { zn_index_tree_merge(tree_, a, b); }).find("Not a left leaf node."),
            std::string::npos);
  zn_cycle_destroy(a);
  zn_cycle_destroy(b);
  zn_index_tree* empty = zn_index_tree_create(nullptr, settings_, "/nonexistent/");
  EXPECT_NE(message([&] {
              zn_index_tree_record_cycle(empty, 0, 0, 0, 0);
            }).find("Call zn_index_tree_build() first."),
            std::string::npos);
  zn_index_tree_destroy(empty);
}

}  // namespace zn_index_tree_test
}  // namespace
