#include "zarnel/cluster/zn_cluster_preallocator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_body_tree_testing.h"

namespace {
namespace zn_cluster_preallocator_test {

using zn_cluster_body_tree_testing::Bench;
using zn_cluster_body_tree_testing::file_exists;
using zn_cluster_body_tree_testing::file_size;
using zn_cluster_body_tree_testing::Shape;
using zn_cluster_body_tree_testing::take_text;
using zn_cluster_body_tree_testing::write_file;

// The batches the thread ran, in order, through the test seam: each is
// recorded, failed when its call number is in `fail_calls` (before any
// file is touched), else run by the real tree when `real` is set.
class Batches {
 public:
  explicit Batches(bool real) : real_(real) {
    zn_cluster_preallocator_set_batch_function(&Batches::run, this);
  }
  ~Batches() { zn_cluster_preallocator_set_batch_function(nullptr, nullptr); }
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;

  std::set<u32> fail_calls;  // 1-based; set before the pre-allocator starts

  std::vector<std::pair<u32, u32>> list() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }

 private:
  static u64 run(void* context, zn_cluster_body_tree* tree, log_object* log, u32 first, u32 count,
                 u64 size) {
    auto* self = static_cast<Batches*>(context);
    u32 call = 0;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->list_.emplace_back(first, count);
      call = static_cast<u32>(self->list_.size());
    }
    if (self->fail_calls.count(call) != 0) return es_create(10014, "Disk full by the test.");
    return self->real_ ? zn_cluster_body_tree_preallocate(tree, log, first, count, size) : 0;
  }

  bool real_;
  std::mutex mutex_;
  std::vector<std::pair<u32, u32>> list_;
};

class ClusterPreallocator : public ::testing::Test {
 protected:
  void SetUp() override { bench_.set(ZN_SETTING_MaxClusterCount, 64); }
  void TearDown() override {
    if (p_ != nullptr) {
      EXPECT_EQ(take_text(zn_cluster_preallocator_destroy(p_)), "");
    }
  }

  void start(u32 low, u32 high) {
    bench_.set(ZN_SETTING_ClusterAllocateLowThreshold, low);
    bench_.set(ZN_SETTING_ClusterAllocateHighThreshold, high);
    if (bench_.tree() == nullptr) bench_.open_tree();
    ASSERT_EQ(take_text(zn_cluster_preallocator_create(&p_, bench_.log(), bench_.tree(),
                                                       bench_.statistics(), bench_.settings())),
              "");
  }
  std::pair<u32, u32> counters() {
    std::pair<u32, u32> c;
    zn_cluster_preallocator_get_counters(p_, &c.first, &c.second);
    return c;
  }
  bool exists(u32 cluster, bool count_preallocated) {
    bool e = false;
    EXPECT_EQ(take_text(zn_cluster_body_tree_exists(bench_.tree(), bench_.log(), cluster,
                                                    count_preallocated, &e)),
              "");
    return e;
  }
  void write_body(u32 cluster, u8 fill) {
    zn_cluster_body* body = zn_cluster_body_create();
    const std::vector<u8> data(1024, fill);
    ASSERT_EQ(take_text(zn_cluster_body_set_content(body, bench_.log(), "TEST", data.data(),
                                                    data.size())),
              "");
    i64 change = 1024;
    EXPECT_EQ(take_text(zn_cluster_body_tree_write(bench_.tree(), bench_.log(), cluster, body,
                                                   false, &change)),
              "");
    zn_cluster_body_destroy(body);
  }

  Bench bench_{Shape::kSmall};
  zn_cluster_preallocator* p_ = nullptr;
};

// Batches follow one another from 1 with no gap and no overlap; the last
// number they reach.
u32 end_of_contiguous(const std::vector<std::pair<u32, u32>>& batches) {
  u32 next = 1;
  for (const auto& b : batches) {
    EXPECT_EQ(b.first, next);
    next = b.first + b.second;
  }
  return next - 1;
}

// What each request asks of the thread: (cluster, requested after). A
// request asks when fewer than the low threshold were asked for beyond its
// number, and then up to its number + the high threshold, capped at the
// maximum.
TEST_F(ClusterPreallocator, RequestsAskAheadByTheThresholds) {
  struct Case {
    u32 low, high, maximum;
    std::vector<std::pair<u32, u32>> steps;
  };
  const Case cases[] = {
      {4, 16, 64, {{1, 17}, {13, 17}, {14, 30}, {30, 46}, {60, 64}, {64, 64}, {2, 64}}},
      {100, 1000, 2000, {{1500, 2000}, {2000, 2000}}},
      // Thresholds at the top of their range ask as the rule says, not
      // wrapped round to nothing.
      {0xFFFFFFFFu, 16, 64, {{1, 17}, {2, 18}}},
      {4, 0xFFFFFFFFu, 64, {{1, 64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum);
    Batches batches(false);
    bench_.set(ZN_SETTING_MaxClusterCount, c.maximum);
    start(c.low, c.high);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.first);
      ASSERT_EQ(take_text(zn_cluster_preallocator_request(p_, s.first)), "");
      EXPECT_EQ(counters().second, s.second);
      EXPECT_GE(counters().first, s.first);
    }
    // The last ask may still be unserved when the thread stops.
    EXPECT_EQ(take_text(zn_cluster_preallocator_destroy(p_)), "");
    p_ = nullptr;
    const u32 end = end_of_contiguous(batches.list());
    EXPECT_GE(end, c.steps.back().first);
    EXPECT_LE(end, c.steps.back().second);
  }
}

// Against the real tree: the bodies asked for are placeholders on disk,
// bodies already on disk are never asked for again, and destroy removes
// the placeholders nobody wrote, leaving the written bodies.
TEST_F(ClusterPreallocator, MakesPlaceholdersAfterTheBodiesOnDiskAndRemovesTheUnused) {
  bench_.open_tree();
  ASSERT_EQ(take_text(zn_cluster_body_tree_prepare(bench_.tree(), bench_.log(), 3)), "");
  for (u32 c = 1; c <= 3; c++) write_body(c, static_cast<u8>(c));
  Batches batches(true);
  start(4, 16);
  EXPECT_EQ(counters(), std::make_pair(3u, 3u));

  ASSERT_EQ(take_text(zn_cluster_preallocator_request(p_, 4)), "");
  EXPECT_EQ(batches.list(), (std::vector<std::pair<u32, u32>>{{4, 17}}));
  for (u32 c = 4; c <= 20; c++) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(exists(c, false));
    EXPECT_TRUE(exists(c, true));
    EXPECT_EQ(file_size(bench_.path(c)), 0);
  }
  write_body(4, 4);

  EXPECT_EQ(take_text(zn_cluster_preallocator_destroy(p_)), "");
  p_ = nullptr;
  for (u32 c = 1; c <= 4; c++) EXPECT_EQ(file_size(bench_.path(c)), 1024) << c;
  for (u32 c = 5; c <= 20; c++) EXPECT_FALSE(file_exists(bench_.path(c))) << c;
}

// A failed batch is kept: the request waiting for it gets a copy, the
// thread tries no more, and the next request clears it and waits for the
// retried batch.
TEST_F(ClusterPreallocator, AFailedBatchIsKeptClearedAndRetriedByTheNextRequest) {
  Batches batches(true);
  batches.fail_calls = {1};
  start(4, 16);
  const u64 es = zn_cluster_preallocator_request(p_, 5);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 10014u);
  EXPECT_STREQ(es_message(es, 0), "Disk full by the test.");
  EXPECT_STREQ(es_message(es, 1), "Preallocation failed for cluster 1 with count 21.");
  es_free(es);
  EXPECT_TRUE(
      bench_.captured().has(LOG_ERROR, "Preallocation failed for cluster 1 with count 21."));
  EXPECT_EQ(counters(), std::make_pair(0u, 21u));

  ASSERT_EQ(take_text(zn_cluster_preallocator_request(p_, 3)), "");
  EXPECT_EQ(batches.list(), (std::vector<std::pair<u32, u32>>{{1, 21}, {1, 21}}));
  EXPECT_EQ(counters(), std::make_pair(21u, 21u));
  EXPECT_TRUE(exists(21, true));
}

// Bodies an earlier run pre-allocated and never wrote are removed at start,
// from the top down to the first body with data; the tree's highest
// cluster follows.
TEST(ClusterPreallocatorStart, UnusedBodiesAboveTheLastWrittenAreRemoved) {
  struct Case {
    const char* name;
    u32 first, count;       // pre-allocated by the earlier run
    u32 written;            // then written with data (0: none)
    u32 highest_after;      // the tree's highest cluster afterwards
    std::vector<u32> gone;  // removed, from the top
  };
  const Case cases[] = {
      {"above a written body", 97, 4, 97, 97, {100, 99, 98}},
      {"down to the bottom", 1, 2, 0, 0, {2, 1}},
      {"nothing unused", 5, 1, 5, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(Shape::kDefault);
    bench.set(ZN_SETTING_MaxClusterCount, 1000);
    zn_cluster_body_tree* tree = bench.open_tree();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(
        take_text(zn_cluster_body_tree_preallocate(tree, bench.log(), c.first, c.count,
                                                   zn_cluster_body_tree_get_allocation_size(tree))),
        "");
    if (c.written != 0) write_file(bench.path(c.written), std::vector<u8>(700, 0x33));
    bench.close_tree();
    tree = bench.open_tree();
    ASSERT_EQ(zn_cluster_body_tree_get_highest_cluster(tree), c.first + c.count - 1);
    bench.captured().clear();

    ASSERT_EQ(take_text(zn_cluster_preallocator_remove_unused(tree, bench.log())), "");
    EXPECT_EQ(zn_cluster_body_tree_get_highest_cluster(tree), c.highest_after);
    std::vector<std::string> expected;
    for (u32 g : c.gone) {
      expected.push_back("Cluster body " + std::to_string(g) + " pre-allocated but unused. Fixed.");
      EXPECT_FALSE(file_exists(bench.path(g))) << g;
    }
    if (!c.gone.empty())
      expected.push_back("Unused pre-allocated cluster bodies found. " +
                         std::to_string(c.gone.size()) + " were fixed.");
    std::vector<std::string> warnings;
    for (const auto& line : bench.captured().lines())
      if (line.first == LOG_WARNING) warnings.push_back(line.second);
    EXPECT_EQ(warnings, expected);
    if (c.written != 0) {
      EXPECT_EQ(file_size(bench.path(c.written)), 700);
    }
  }
}

TEST_F(ClusterPreallocator, MisuseAsserts) {
  bench_.open_tree();
  bench_.set(ZN_SETTING_ClusterAllocateHighThreshold, 16);
  zn_cluster_preallocator* none = nullptr;
  EXPECT_EQ(hx::assertion_message([&] {
              u64 es = zn_cluster_preallocator_create(&none, bench_.log(), bench_.tree(),
                                                      bench_.statistics(), bench_.settings());
              if (es != 0) es_free(es);
            }),
            "Do not instantiate the preallocator if it is disabled.");
  EXPECT_EQ(none, nullptr);

  Batches batches(false);
  start(4, 16);
  EXPECT_EQ(hx::assertion_message([&] { es_free(zn_cluster_preallocator_request(p_, 0)); }),
            "Bad cluster number 0");
  EXPECT_EQ(hx::assertion_message([&] { es_free(zn_cluster_preallocator_request(p_, 65)); }),
            "Too many clusters.");
  EXPECT_EQ(hx::assertion_message([] { zn_cluster_preallocator_check(nullptr); }),
            "Cluster preallocator is NULL.");
}

// Eight threads ask for every number at once while batches fail now and
// then: each request ends in success after at most a few retries, every
// body is made once, and the batches tile 1..64.
TEST(ClusterPreallocatorThreads, EightThreadsRequestWhileBatchesFail) {
  Bench bench(Shape::kSmall);
  bench.set(ZN_SETTING_MaxClusterCount, 64);
  bench.set(ZN_SETTING_ClusterAllocateLowThreshold, 4);
  bench.set(ZN_SETTING_ClusterAllocateHighThreshold, 16);
  zn_cluster_body_tree* tree = bench.open_tree();
  ASSERT_NE(tree, nullptr);
  Batches batches(true);
  batches.fail_calls = {2, 4};
  zn_cluster_preallocator* p = nullptr;
  ASSERT_EQ(take_text(zn_cluster_preallocator_create(&p, bench.log(), tree, bench.statistics(),
                                                     bench.settings())),
            "");
  std::vector<std::thread> threads;
  std::vector<u32> failures(8, 0);
  for (u32 t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (u32 c = t + 1; c <= 64; c += 8) {
        for (;;) {
          const u64 es = zn_cluster_preallocator_request(p, c);
          if (es == 0) break;
          failures[t]++;
          es_free(es);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  u32 done = 0;
  u32 requested = 0;
  zn_cluster_preallocator_get_counters(p, &done, &requested);
  EXPECT_EQ(done, 64u);
  EXPECT_EQ(requested, 64u);
  std::vector<std::pair<u32, u32>> list = batches.list();
  ASSERT_GE(list.size(), 4u);
  // The failed calls leave no mark: the batches that ran tile 1..64.
  std::vector<std::pair<u32, u32>> ran;
  for (u32 i = 0; i < list.size(); i++)
    if (batches.fail_calls.count(i + 1) == 0) ran.push_back(list[i]);
  EXPECT_EQ(end_of_contiguous(ran), 64u);
  bool e = false;
  for (u32 c = 1; c <= 64; c++) {
    ASSERT_EQ(take_text(zn_cluster_body_tree_exists(tree, bench.log(), c, true, &e)), "");
    EXPECT_TRUE(e) << c;
  }
  EXPECT_EQ(take_text(zn_cluster_preallocator_destroy(p)), "");
  for (u32 c = 1; c <= 64; c++) EXPECT_FALSE(file_exists(bench.path(c))) << c;
}

}  // namespace zn_cluster_preallocator_test
}  // namespace
