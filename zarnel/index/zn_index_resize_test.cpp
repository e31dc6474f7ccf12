// The resize on a real index of the small profile: growth splits breadth
// first, a shrink folds the last cycles into their siblings (after putting
// the cycles in canonical order when they are not), a tree that disagrees
// with the cycles ends the shrink early as a success, and too little free
// space fails the reorder before its copy exists. Every entry added before
// a resize is found after it, and after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_miscsys.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/index/zn_index_load.h"
#include "zarnel/index/zn_index_resize.h"
#include "zarnel/index/zn_index_resize_testing.h"

namespace zn_index_resize_test {

using hx_disk_test::CapturedLog;
using namespace zn_index_resize_testing;

// Tests that add entries do so with add(0, kEntries) and look the same range up with missing(0,
// kEntries), so an entry lost in a split, fold or copy shows up as a missing one.
constexpr u32 kEntries = 200;

class IndexResize : public hx_disk_test::MemoryScratchTest {
 protected:
  // The free space hook is global and outlives a test. A failed ASSERT returns before the test's
  // own reset, so it is undone here too, or later tests would see the fake answer.
  void TearDown() override {
    zn_index_resize_set_free_space(nullptr);
    hx_disk_test::ScratchTest::TearDown();
  }
  // The trailing slash matters: the free space test builds its expected message from this string
  // as it stands.
  std::string dir() const { return dir_ + "/index/"; }
  // Four cycles numbered out of canonical order: cycle 1 is split before
  // cycle 0, so "10" gets number 3 where the canonical order gives it 2.
  void make_unordered(OpenIndex& x) {
    // Expects an index of one cycle. After the three splits number 2 holds "11" and number 3 holds
    // "10", the reverse of the canonical numbering.
    ASSERT_EQ(x.split(0), 0u);
    ASSERT_EQ(x.split(1), 0u);
    ASSERT_EQ(x.split(0), 0u);
    bool ordered = true;
    zn_index_tree_get_order(zn_index_get_tree(x.get()), &ordered);
    ASSERT_FALSE(ordered);
  }
  // googletest builds a new fixture for each test, so a changed setting lasts for the rest of that
  // test, including later loop rounds, but doesn't reach the next one.
  IndexSettings settings_;
};

TEST_F(IndexResize, GrowthSplitsEveryLeafBeforeAnyNewOne) {
  struct Case {
    u32 target;
    u32 shallowest;  // every leaf's depth lies in [shallowest, shallowest + 1]
  };
  // Each case starts from one cycle, and shallowest is log2 of the target rounded down. For 5
  // cycles the four leaves of depth 2 come first and one of them is split again, giving depths 2,
  // 2, 2, 3, 3. Always splitting the newest leaf would give 1, 2, 3, 4, 4 and fail the bounds
  // below.
  const Case cases[] = {{2, 1}, {3, 1}, {5, 2}, {8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string d = dir_ + "/grow" + std::to_string(c.target) + "/";
    OpenIndex x(d, settings_.settings, ZN_CACHE_MODE_MEMORY, 1);
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(x.add(0, kEntries), 0u);
    CapturedLog log;
    ASSERT_EQ(zn_index_resize(x.get(), log.get(), c.target * kCycleBytes), 0u);
    // One cycle is 8K. The text stops before the new size because that differs per case.
    EXPECT_TRUE(log.has(LOG_NOTICE, "Growing index from 8K to"));
    ASSERT_EQ(x.cycles(), c.target);
    for (u32 depth : x.depths()) {
      EXPECT_GE(depth, c.shallowest);
      EXPECT_LE(depth, c.shallowest + 1);
    }
    EXPECT_TRUE(x.missing(0, kEntries).empty());
  }
}

TEST_F(IndexResize, GrowingALoadedIndexLoadsItAgain) {
  OpenIndex x(dir(), settings_.settings, ZN_CACHE_MODE_MEMORY, 1);
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x.add(0, kEntries), 0u);
  ASSERT_EQ(zn_index_load_parallel(x.get(), nullptr, nullptr, settings_.settings), 0u);
  ASSERT_EQ(zn_index_resize(x.get(), nullptr, 8 * kCycleBytes), 0u);
  EXPECT_TRUE(zn_index_is_loaded(x.get()));
  bool ordered = false;
  zn_index_tree_get_order(zn_index_get_tree(x.get()), &ordered);
  EXPECT_TRUE(ordered);  // level by level in number order is the canonical order
  // Going from 1 to 8 takes 1 + 2 + 4 splits, three full rounds, so every leaf ends at depth 3.
  EXPECT_EQ(x.depths(), std::vector<u32>(8, 3));
  EXPECT_TRUE(x.missing(0, kEntries).empty());
}

TEST_F(IndexResize, ShrinkingEightToTwoKeepsEveryEntry) {
  for (bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "unordered" : "ordered");
    const std::string d = dir_ + (reorder ? "/unordered/" : "/ordered/");
    {
      OpenIndex x(d, settings_.settings, ZN_CACHE_MODE_MEMORY, 1);
      ASSERT_TRUE(x.ok());
      if (reorder) {
        make_unordered(x);
        // Growing adds cycles without renumbering the existing ones, so the disorder survives into
        // the eight-cycle index that the shrink must then reorder.
        ASSERT_EQ(zn_index_resize(x.get(), nullptr, 8 * kCycleBytes), 0u);
        bool ordered = true;
        zn_index_tree_get_order(zn_index_get_tree(x.get()), &ordered);
        ASSERT_FALSE(ordered);
      } else {
        ASSERT_EQ(zn_index_resize(x.get(), nullptr, 8 * kCycleBytes), 0u);
      }
      ASSERT_EQ(x.cycles(), 8u);
      ASSERT_EQ(x.add(0, kEntries), 0u);
      // Created only after the growth, so it captures the messages of the shrink alone.
      CapturedLog log;
      ASSERT_EQ(zn_index_resize(x.get(), log.get(), 2 * kCycleBytes), 0u);
      EXPECT_EQ(log.has(LOG_NOTICE, "The index is already ordered."), !reorder);
      EXPECT_TRUE(log.has(LOG_NOTICE, "Shrinking index from 64K to 16K."));
      EXPECT_EQ(x.cycles(), 2u);
      EXPECT_EQ(zn_index_get_size(x.get()), 2 * kCycleBytes);
      EXPECT_EQ(x.depths(), (std::vector<u32>{1, 1}));
      EXPECT_TRUE(x.missing(0, kEntries).empty());
      // missing() would not notice an entry stored twice; the exact count does.
      EXPECT_EQ(zn_index_get_entry_count(x.get()), kEntries);
      EXPECT_TRUE(names_with(d, "reorder").empty());
      ASSERT_EQ(x.close(), 0u);
    }
    // The 1 is the cycle count for a new index only. This directory already holds one, so the two
    // cycles expected below come from disk.
    OpenIndex again(d, settings_.settings, ZN_CACHE_MODE_MEMORY, 1);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.cycles(), 2u);
    EXPECT_TRUE(again.missing(0, kEntries).empty());
  }
}

TEST_F(IndexResize, AHeaderTheTreeDisagreesWithEndsTheShrinkAsASuccess) {
  OpenIndex x(dir(), settings_.settings, ZN_CACHE_MODE_DISK, 4);
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x.cycles(), 4u);
  // The last cycle claims a depth the tree does not give it.
  u8* forged = zn_cycle_create(settings_.settings, 3, 5, 0);
  ASSERT_EQ(zn_cycle_write(nullptr, nullptr, x.get()->data, forged), 0u);
  zn_cycle_destroy(forged);
  CapturedLog log;
  ASSERT_EQ(zn_index_resize(x.get(), log.get(), kCycleBytes), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING, "Index is not yet ordered properly. Shrinking aborted."));
  EXPECT_EQ(x.cycles(), 4u);
  EXPECT_EQ(zn_index_get_size(x.get()), 4 * kCycleBytes);
}

TEST_F(IndexResize, PendingChangesOfTheDiskCacheAreMergedFirst) {
  // Hybrid cycles leave their pending changes in the disk cache at close.
  zn_settings_set_integer(settings_.settings, ZN_SETTING_IndexDiskCache, 1);
  // The index starts with two cycles, so 4 takes the growing path and 1 the shrinking path; both
  // must merge first.
  for (u32 target : {4u, 1u}) {
    SCOPED_TRACE(target);
    const std::string d = dir_ + "/hybrid" + std::to_string(target) + "/";
    {
      OpenIndex x(d, settings_.settings, ZN_CACHE_MODE_HYBRID, 2);
      ASSERT_TRUE(x.ok());
      ASSERT_EQ(x.add(0, kEntries), 0u);
      ASSERT_EQ(x.close(), 0u);
    }
    OpenIndex x(d, settings_.settings, ZN_CACHE_MODE_HYBRID, 2);
    ASSERT_TRUE(x.ok());
    // Without pending changes the merge would have nothing to prove, so the test stops here if the
    // close left none.
    ASSERT_FALSE(zn_index_disk_cache_is_empty(x.get()->disk_cache));
    CapturedLog log;
    ASSERT_EQ(zn_index_resize(x.get(), log.get(), target * kCycleBytes), 0u);
    EXPECT_TRUE(log.has(LOG_NOTICE, "Merging disk cache into index"));
    EXPECT_TRUE(zn_index_disk_cache_is_empty(x.get()->disk_cache));
    EXPECT_EQ(x.cycles(), target);
    // A pending change counted both in the cache and in the array would push this above kEntries.
    EXPECT_EQ(zn_index_get_entry_count(x.get()), kEntries);
    EXPECT_TRUE(x.missing(0, kEntries).empty());
  }
}

TEST_F(IndexResize, OpenResizesIntoTheConfiguredRange) {
  {
    OpenIndex x(dir(), settings_.settings, ZN_CACHE_MODE_MEMORY, 2);
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(x.add(0, kEntries), 0u);
    ASSERT_EQ(x.close(), 0u);
  }
  struct Case {
    u64 min_cycles;
    u64 max_cycles;  // 0: unlimited
    u32 cycles;
  };
  // The order matters, as each case reopens the index the one before left. Two cycles grow to the
  // minimum of 8, shrink to the maximum of 4, stay at 4 because that lies within the range, then
  // shrink to 1.
  const Case cases[] = {{8, 0, 8}, {1, 4, 4}, {1, 0, 4}, {1, 1, 1}};
  for (const Case& c : cases) {
    // Packs both limits into one number: 104 means a minimum of 1 and a maximum of 4.
    SCOPED_TRACE(c.min_cycles * 100 + c.max_cycles);
    zn_settings_set_integer(settings_.settings, ZN_SETTING_IndexMinSize,
                            static_cast<i64>(c.min_cycles * kCycleBytes));
    zn_settings_set_integer(settings_.settings, ZN_SETTING_IndexMaxSize,
                            static_cast<i64>(c.max_cycles * kCycleBytes));
    OpenIndex x(dir(), settings_.settings, ZN_CACHE_MODE_MEMORY, 2);
    ASSERT_TRUE(x.ok()) << x.open_code();
    EXPECT_EQ(x.cycles(), c.cycles);
    EXPECT_TRUE(x.missing(0, kEntries).empty());
  }
}

TEST_F(IndexResize, ATerminationStillWritesTheTree) {
  OpenIndex x(dir(), settings_.settings, ZN_CACHE_MODE_MEMORY, 1);
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x.add(0, kEntries), 0u);
  volatile u8 terminate = 1;  // this thread was told to stop
  ms_set_thread_terminate_flag(&terminate);
  CapturedLog log;
  const u64 es = zn_index_resize(x.get(), log.get(), 4 * kCycleBytes);
  // Cleared before the first assertion that can return, because the flag points at a local
  // variable of this test.
  ms_set_thread_terminate_flag(nullptr);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 10017u);
  es_free(es);
  // One split was made before the check; the file says so.
  ASSERT_EQ(x.cycles(), 2u);
  // A second tree object read from the directory shows what the file holds, not what the open
  // index has in memory.
  zn_index_tree* saved = zn_index_tree_create(nullptr, settings_.settings, dir().c_str());
  bool valid = false;
  ASSERT_EQ(zn_index_tree_read(saved, nullptr, &valid), 0u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(zn_index_tree_get_cycle_count(saved), 2u);
  zn_index_tree_destroy(saved);
  EXPECT_TRUE(x.missing(0, kEntries).empty());
}

u64 little_free_space(const char*, u64* bytes) {
  *bytes = 4096;
  // Reports success, so the resize fails on the small number and not on the query itself.
  return 0;
}

TEST_F(IndexResize, TooLittleFreeSpaceFailsBeforeTheReorderArrayExists) {
  {
    OpenIndex x(dir(), settings_.settings, ZN_CACHE_MODE_MEMORY, 1);
    ASSERT_TRUE(x.ok());
    // An index already in order skips the reorder and would never ask for the free space.
    make_unordered(x);
    ASSERT_EQ(x.add(0, kEntries), 0u);
    zn_index_resize_set_free_space(little_free_space);
    const u64 es = zn_index_resize(x.get(), nullptr, 2 * kCycleBytes);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), 10007u);
    char text[ES_TEXT_SIZE];
    u64 length = 0;
    es_format_text(es, text, sizeof text, &length, 1);
    // The space needed is that of the whole array, 4 x 8192 = 32768 bytes, not of the two cycles
    // asked for.
    EXPECT_NE(std::string(text).find("Only 4096 bytes are available at " + dir() +
                                     ", but reordering the index requires at least 32768 bytes."),
              std::string::npos)
        << text;
    EXPECT_NE(std::string(text).find("Error reordering index cycles."), std::string::npos);
    EXPECT_NE(std::string(text).find("Error resizing index."), std::string::npos);
    es_free(es);
    // After a failed reorder the index may only be closed, so the checks look at the directory and
    // leave the entries to the reopen.
    EXPECT_TRUE(names_with(dir(), "reorder").empty());
    ASSERT_EQ(x.close(), 0u);
  }
  zn_index_resize_set_free_space(nullptr);
  OpenIndex again(dir(), settings_.settings, ZN_CACHE_MODE_MEMORY, 1);
  ASSERT_TRUE(again.ok());
  // Still four cycles with every entry: the refused reorder left the old array in place and folded
  // nothing.
  EXPECT_EQ(again.cycles(), 4u);
  EXPECT_TRUE(again.missing(0, kEntries).empty());
}

}  // namespace zn_index_resize_test
