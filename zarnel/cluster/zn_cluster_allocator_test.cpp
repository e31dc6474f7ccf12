// The cluster allocator over a real cluster table of runs of 128: the
// quick-reuse stack (last released first, full at 10000), the fill
// cluster pick, a failed allocation undone, the limit range held for
// good, and destroy's check that nothing is still handed out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvex/containers/hx_range_list.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_allocator.h"
#include "zarnel/cluster/zn_cluster_reuse_table.h"
#include "zarnel/cluster/zn_cluster_table_testing.h"

namespace {
namespace zn_cluster_allocator_test {

using namespace zn_cluster_table_testing;
using Numbers = std::vector<u32>;

Numbers values_of(const array_t* a) {
  Numbers out(array_get_length(a));
  if (!out.empty()) std::memcpy(out.data(), array_get_data(a), out.size() * sizeof(u32));
  return out;
}

void fill_array(array_t* a, const Numbers& values) {
  array_set_length(a, 0);
  for (u32 v : values) array_append(a, &v);
}

// The ranges of a range list, as "a-b a-b".
std::string ranges_of(const hx_range_list* list) {
  std::string out;
  hx_range_list_iterator it = nullptr;
  hx_range_list_iterator_start(list, 0, &it);
  u32 first = 0;
  u32 last = 0;
  while (hx_range_list_iterator_next(list, &it, &first, &last))
    out += (out.empty() ? "" : " ") + std::to_string(first) + "-" + std::to_string(last);
  return out;
}

class ClusterAllocator : public TableTest {
 protected:
  void TearDown() override {
    if (allocator_ != nullptr) zn_cluster_allocator_destroy(allocator_);
    array_destroy(numbers_);
    TableTest::TearDown();
  }

  void set_setting(u32 id, i64 value) { zn_settings_set_integer(pool_.settings(), id, value); }

  // A table up to `highest` whose clusters are all in use but `reusable`,
  // nothing cached, and the allocator over it.
  void make(u32 highest, std::initializer_list<u32> reusable) {
    open_in_use(highest, reusable);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ok(zn_cluster_allocator_create(&allocator_, table_, log_.get(), pool_.settings())));
  }

  // n more numbers appended to numbers_; the new ones returned.
  Numbers allocate(u32 n, u32* fill = nullptr) {
    const u64 before = array_get_length(numbers_);
    u32 f = 0;
    EXPECT_TRUE(ok(zn_cluster_allocator_allocate(allocator_, n, &f, numbers_)));
    if (fill != nullptr) *fill = f;
    const Numbers all = values_of(numbers_);
    return Numbers(all.begin() + static_cast<long>(before), all.end());
  }
  // Releases every number of numbers_ (none a fill cluster) and empties it.
  void release_all(bool keep) {
    zn_cluster_allocator_release_unused(allocator_, 0, numbers_, keep);
    array_set_length(numbers_, 0);
  }
  std::string handed_out() const { return ranges_of(allocator_->handed_out); }

  zn_cluster_allocator* allocator_ = nullptr;
  array_t* numbers_ = array_create(sizeof(u32));
};

// Kept numbers come back before any other, the last released first, and
// stay handed out while stacked; the limit range is held throughout and
// given back by destroy.
TEST_F(ClusterAllocator, KeptNumbersComeBackLastReleasedFirst) {
  set_setting(ZN_SETTING_ClusterTableReuseClusters_, 0);
  set_setting(ZN_SETTING_MaxClusterCount, 1000);
  make(10, {});
  EXPECT_EQ(handed_out(), "1001-4294967295");
  EXPECT_EQ(allocate(3), (Numbers{11, 12, 13}));
  zn_cluster_allocator_release(allocator_, 12, true);
  zn_cluster_allocator_release(allocator_, 11, true);
  zn_cluster_allocator_release(allocator_, 13, false);
  EXPECT_EQ(handed_out(), "11-12 1001-4294967295");
  array_set_length(numbers_, 0);
  EXPECT_EQ(allocate(3), (Numbers{11, 12, 14}));
  release_all(true);  // last to first: 14, 12, 11 stacked
  EXPECT_EQ(allocate(2), (Numbers{11, 12}));
  release_all(true);
  // destroy (TearDown) gives the stacked numbers and the limit range back
}

// A full stack frees a further kept number instead of stacking it.
TEST_F(ClusterAllocator, AFullStackFreesTheNextKeptNumber) {
  set_setting(ZN_SETTING_ClusterTableReuseClusters_, 0);
  make(0, {});
  const u32 n = ZN_CLUSTER_ALLOCATOR_STACK_SIZE + 1;
  ASSERT_EQ(allocate(n).size(), n);
  for (u32 c = 1; c <= n; c++) zn_cluster_allocator_release(allocator_, c, true);
  EXPECT_EQ(allocator_->stack_count, ZN_CLUSTER_ALLOCATOR_STACK_SIZE);
  EXPECT_EQ(handed_out(), "1-10000");
  array_set_length(numbers_, 0);
}

// The fill cluster: the list's first entry, replaced in list order by a
// later one above it and not above the first number handed out now; the
// pick leaves the list, and is given only when nobody holds it.
TEST_F(ClusterAllocator, TheFillClusterIsTheHighestNotAboveTheFirstNumber) {
  set_setting(ZN_SETTING_ClusterTableReuseClusters_, 0);
  make(100, {});
  struct Case {
    const char* name;
    Numbers fill_list;
    Numbers held;  // handed out besides
    u32 expected;
    Numbers left;
  };
  // Every allocation below starts at 101.
  const Case cases[] = {
      {"the highest at or below the first number",
       {10, 30, 20, 150, 100},
       {},
       100,
       {10, 30, 20, 150}},
      {"an entry above the first number is passed over", {10, 150, 30}, {}, 30, {10, 150}},
      {"the first entry when none later is higher", {90, 40, 50}, {}, 90, {40, 50}},
      {"a held pick is dropped without being given", {10, 30}, {30}, 0, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill_array(allocator_->fill, c.fill_list);
    for (u32 h : c.held) hx_range_list_add(allocator_->handed_out, h, h);
    u32 fill = 99;
    EXPECT_EQ(allocate(1, &fill), (Numbers{101}));
    EXPECT_EQ(fill, c.expected);
    EXPECT_EQ(values_of(allocator_->fill), c.left);
    if (fill != 0) zn_cluster_allocator_release(allocator_, fill, false);
    for (u32 h : c.held) zn_cluster_allocator_release(allocator_, h, false);
    release_all(false);
    // The reuse table moved on: bring 101 back to the front.
    allocator_->reuse->next_unused = 101;
  }
  array_set_length(allocator_->fill, 0);
}

// What a store does with the numbers it did not use: every one but the
// fill cluster goes back as asked, the fill cluster is kept on the stack
// and listed.
TEST_F(ClusterAllocator, ReleaseUnusedKeepsTheFillCluster) {
  set_setting(ZN_SETTING_ClusterTableReuseClusters_, 0);
  make(0, {});
  EXPECT_EQ(allocate(4), (Numbers{1, 2, 3, 4}));
  zn_cluster_allocator_release_unused(allocator_, 3, numbers_, false);
  EXPECT_EQ(handed_out(), "3-3");
  EXPECT_EQ(values_of(allocator_->fill), (Numbers{3}));
  EXPECT_EQ(allocator_->stack_count, 1u);
  array_set_length(numbers_, 0);
  // It comes back first, from the stack; listed as held, it is not given
  // a second time as the fill cluster.
  u32 fill = 99;
  EXPECT_EQ(allocate(2, &fill), (Numbers{3, 5}));
  EXPECT_EQ(fill, 0u);
  EXPECT_TRUE(values_of(allocator_->fill).empty());
  release_all(false);
}

// A cluster-table failure on the third of five numbers: the error comes
// back, the array and the handed-out set are as they were before the
// call, and the first two numbers are free again (they come out first
// once the disk answers). The failure: a run cache of two runs, the run
// being reused pinned, the other changed and unwritten; the third number
// needs the next run read, which must write that one first.
TEST_F(ClusterAllocator, AFailedAllocationLeavesArrayAndHandedOutSetAsBefore) {
  set_setting(ZN_SETTING_MaxClusterCount, 100000);
  set_setting(ZN_SETTING_ClusterTableReuseThreshold_, 1);
  set_setting(ZN_SETTING_ClusterTableCacheSize_, 2 * 16);
  set_setting(ZN_SETTING_ClusterTableFlushPercent_, 100);
  make(300, {5, 9, 200});
  // The reuse table settles on run 1 (a first number taken and given back).
  EXPECT_EQ(allocate(1), (Numbers{5}));
  release_all(false);
  const u32 earlier = 77;
  hx_range_list_add(allocator_->handed_out, earlier, earlier);
  array_append(numbers_, &earlier);
  ASSERT_TRUE(ok(set(1, ZN_CLUSTER_TABLE_COMPACT)));
  const std::string before = handed_out();
  EXPECT_EQ(before, "77-77 100001-4294967295");

  const hx_seam_plan plan{1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  u32 fill = 99;
  const u64 es = zn_cluster_allocator_allocate(allocator_, 5, &fill, numbers_);
  const u64 operations = hx_crash_seam_count();
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  es_free(es);
  EXPECT_EQ(operations, 1u);  // the one write, while reading for the third number
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(values_of(numbers_), (Numbers{77}));
  EXPECT_EQ(handed_out(), before);

  EXPECT_EQ(allocate(5), (Numbers{5, 9, 200, 301, 302}));
  zn_cluster_allocator_release(allocator_, earlier, false);
  array_delete(numbers_, 0);
  release_all(false);
}

// Exhaustion is the reuse table's 10016, returned after the undo.
TEST_F(ClusterAllocator, ExhaustionIsReturnedAfterTheUndo) {
  set_setting(ZN_SETTING_ClusterTableReuseClusters_, 0);
  set_setting(ZN_SETTING_MaxClusterCount, 12);
  make(10, {});
  u32 fill = 0;
  const u64 es = zn_cluster_allocator_allocate(allocator_, 3, &fill, numbers_);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_FULL);
  EXPECT_NE(std::string(es_text(es, ES_LAYOUT_WIRE)).find("Zarnel is full."), std::string::npos);
  es_free(es);
  EXPECT_TRUE(values_of(numbers_).empty());
  EXPECT_EQ(handed_out(), "13-4294967295");
}

// Reusability goes through to the reuse table under the caller's reason.
TEST_F(ClusterAllocator, ReusabilityIsForwardedToTheReuseTable) {
  make(300, {});
  ASSERT_TRUE(ok(zn_cluster_allocator_set_reusable(allocator_, 7, true,
                                                   ZN_CLUSTER_TABLE_REASON_HEADER_EMPTY)));
  EXPECT_FALSE(get(7, ZN_CLUSTER_TABLE_REUSE));
  EXPECT_TRUE(log_.has(LOG_WARNING, "Cluster table: cluster 7 flag \"Skip Reuse\" is stale"));
  log_.clear();
  ASSERT_TRUE(ok(zn_cluster_allocator_correct(allocator_, 7, false)));
  EXPECT_TRUE(get(7, ZN_CLUSTER_TABLE_REUSE));
  EXPECT_TRUE(log_.has(LOG_DEBUG, "cluster 7, incorrectly recorded as reusable"));
  EXPECT_FALSE(log_.has(LOG_WARNING, "stale"));
}

TEST_F(ClusterAllocator, MisuseAsserts) {
  set_setting(ZN_SETTING_ClusterTableReuseClusters_, 0);
  make(0, {});
  u32 fill = 0;
  array_t* bytes = array_create(1);
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"zero", [&] { zn_cluster_allocator_allocate(allocator_, 0, &fill, numbers_); },
       "Asked to allocate 0 clusters."},
      {"no array", [&] { zn_cluster_allocator_allocate(allocator_, 1, &fill, nullptr); },
       "Cluster number array is NULL."},
      {"bytes", [&] { zn_cluster_allocator_allocate(allocator_, 1, &fill, bytes); },
       "Cluster number array elements are wrong type."},
      {"release bytes", [&] { zn_cluster_allocator_release_unused(allocator_, 0, bytes, false); },
       "Array is not an array of cluster numbers."},
      {"NULL", [] { zn_cluster_allocator_check(nullptr); }, "Cluster allocator is NULL."},
  };
  for (const auto& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message) << c.name;
  array_destroy(bytes);

  // A number still handed out (not stacked) at destroy.
  EXPECT_EQ(allocate(2), (Numbers{1, 2}));
  zn_cluster_allocator_release(allocator_, 1, true);
  EXPECT_EQ(hx::assertion_message([&] { zn_cluster_allocator_destroy(allocator_); }),
            "Clusters are still allocated.");
  zn_cluster_allocator_release(allocator_, 2, false);
  array_set_length(numbers_, 0);
}

// Stores on four threads take batches, give some back kept, some not,
// leave fill clusters and make numbers reusable, all at once: no number is
// ever held by two of them, and at the end nothing is handed out but the
// stack's numbers (destroy checks that).
class ClusterAllocatorThreads : public TableTest {};

TEST_F(ClusterAllocatorThreads, NoNumberIsHeldTwice) {
  zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableReuseThreshold_, 8);
  open(600);
  ASSERT_TRUE(ok(zn_cluster_table_set_flag_range(table_, 1, 600, ZN_CLUSTER_TABLE_REUSE, true,
                                                 ZN_CLUSTER_TABLE_REASON_UPDATE)));
  for (u32 c = 1; c <= 600; c += 7) ASSERT_TRUE(ok(set(c, ZN_CLUSTER_TABLE_REUSE, false)));
  zn_cluster_allocator* allocator = nullptr;
  ASSERT_TRUE(ok(zn_cluster_allocator_create(&allocator, table_, log_.get(), pool_.settings())));

  std::mutex held_mutex;
  std::set<u32> held;
  std::atomic<u32> twice{0};
  std::atomic<u32> failures{0};
  // Takes the numbers into the holders' set, counting any already there.
  auto take = [&](const std::vector<u32>& numbers) {
    std::lock_guard<std::mutex> lock(held_mutex);
    for (u32 c : numbers)
      if (c != 0 && !held.insert(c).second) twice.fetch_add(1);
  };
  auto give = [&](const std::vector<u32>& numbers) {
    std::lock_guard<std::mutex> lock(held_mutex);
    for (u32 c : numbers) held.erase(c);
  };

  std::vector<std::thread> threads;
  for (u32 t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      array_t* numbers = array_create(sizeof(u32));
      for (u32 round = 0; round < 60; round++) {
        array_set_length(numbers, 0);
        u32 fill = 0;
        const u64 es = zn_cluster_allocator_allocate(allocator, 6, &fill, numbers);
        if (es != 0) {
          es_free(es);
          failures.fetch_add(1);
          continue;
        }
        std::vector<u32> got = values_of(numbers);
        got.push_back(fill);
        take(got);
        // The first number is "created": in use from now on.
        const u32 used = got[0];
        if (zn_cluster_allocator_set_reusable(allocator, used, false,
                                              ZN_CLUSTER_TABLE_REASON_UPDATE) != 0)
          failures.fetch_add(1);
        // Everything but the first goes back, the second as a fill cluster
        // every other round; the fill cluster given is simply released.
        const bool keep = (round + t) % 2 == 0;
        const u32 next_fill = round % 2 == 0 ? got[1] : 0;
        give(std::vector<u32>(got.begin() + 1, got.end()));
        array_delete(numbers, 0);
        zn_cluster_allocator_release_unused(allocator, next_fill, numbers, keep);
        if (fill != 0) zn_cluster_allocator_release(allocator, fill, keep);
        // Emptied again later on: reusable, and no longer held.
        give({used});
        zn_cluster_allocator_release(allocator, used, false);
        if (zn_cluster_allocator_set_reusable(allocator, used, true,
                                              ZN_CLUSTER_TABLE_REASON_UPDATE) != 0)
          failures.fetch_add(1);
      }
      array_destroy(numbers);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(twice.load(), 0u);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_TRUE(held.empty());
  zn_cluster_allocator_destroy(allocator);
}

}  // namespace zn_cluster_allocator_test
}  // namespace
