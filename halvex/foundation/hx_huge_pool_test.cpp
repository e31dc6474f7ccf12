/*
 * Tests the huge-page pool on top of the real huge-page package, with only the System V calls
 * faked. The fake's call counts show when the pool asks for its region, and the frame figures show
 * how requests are carved from it. The tests cover the disabled pool, sharing one region,
 * exhaustion, oversized requests, a refused region and its return at finalisation.
 */
#include "halvex/foundation/hx_huge_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_huge_page.h"
#include "halvex/foundation/hx_huge_page_fake.h"
#include "halvex/foundation/hx_mem.h"

namespace {

constexpr u64 kMiB = 1024 * 1024;

// Static because the log writer is a plain function without a context argument.
std::vector<std::string>& pool_log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
void capture_pool_log(int, const char* line) { pool_log_lines().push_back(line); }

class HugePoolTest : public ::testing::Test {
 protected:
  // The page package comes up before the pool, which takes its region from it and gives it back in
  // finalise; TearDown therefore runs in the opposite order.
  void SetUp() override {
    pool_log_lines().clear();
    low_log_set_writer(capture_pool_log);
    mb_hp_initialise();
    ASSERT_TRUE(huge_pool_initialise());
  }
  void TearDown() override {
    huge_pool_finalise();
    mb_hp_finalise();
    low_log_set_writer(nullptr);
  }
  hx_test::FakeShm shm_;
};

TEST_F(HugePoolTest, DisabledPoolFallsBackToAlignedMemory) {
  void* p = huge_pool_alloc(3 * kMiB);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<u64>(p) % 4096, 0u);
  EXPECT_FALSE(huge_pool_is_huge(p));
  EXPECT_EQ(huge_pool_get_size(p), 3 * kMiB);
  // With a limit of 0 the pool never asks for a region.
  EXPECT_EQ(shm_.gets, 0);
  EXPECT_EQ(huge_pool_get_frame_count(), 0u);
  huge_pool_free(p);
}

TEST_F(HugePoolTest, FramesComeFromOneRegion) {
  ASSERT_EQ(huge_pool_set_limit(8 * kMiB), 0u);
  EXPECT_EQ(mb_hp_get_limit(), 8 * kMiB);
  void* a = huge_pool_alloc(1);         // 1 frame
  void* b = huge_pool_alloc(3 * kMiB);  // 2 frames
  EXPECT_EQ(shm_.gets, 1);
  // The first block holds one frame, so the second starts exactly 2 MiB after it.
  EXPECT_EQ(static_cast<u8*>(b) - static_cast<u8*>(a), static_cast<long>(2 * kMiB));
  EXPECT_TRUE(huge_pool_is_huge(b));
  // Inside the region the size is that of the frames: 3 MiB takes two, so 4 MiB is reported.
  EXPECT_EQ(huge_pool_get_size(b), 4 * kMiB);
  EXPECT_EQ(huge_pool_get_frame_count(), 4u);
  EXPECT_EQ(huge_pool_get_allocated_frames(), 3u);
  EXPECT_EQ(huge_pool_get_free_frames(), 1u);

  // The pool is exhausted: the next request falls back.
  void* c = huge_pool_alloc(4 * kMiB);
  EXPECT_FALSE(huge_pool_is_huge(c));
  for (void* p : {a, b, c}) huge_pool_free(p);
  EXPECT_EQ(huge_pool_get_allocated_frames(), 0u);
}

// 6 MiB exceeds the 4 MiB limit, so both requests fall back before a region is tried. Both entries
// share one warned flag, hence a single line.
TEST_F(HugePoolTest, TooLargeRequestWarnsOnceAndFallsBack) {
  ASSERT_EQ(huge_pool_set_limit(4 * kMiB), 0u);
  void* a = huge_pool_alloc(6 * kMiB);
  void* b = huge_pool_try_alloc(6 * kMiB);
  EXPECT_FALSE(huge_pool_is_huge(a));
  EXPECT_FALSE(huge_pool_is_huge(b));
  int warnings = 0;
  for (const std::string& l : pool_log_lines())
    warnings +=
        l.find("Attempt to allocate size larger than huge page memory pool.") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  huge_pool_free(a);
  huge_pool_free(b);
}

TEST_F(HugePoolTest, RegionRefusedDisablesThePool) {
  shm_.get_errno = ENOMEM;
  ASSERT_EQ(huge_pool_set_limit(4 * kMiB), 0u);
  void* a = huge_pool_alloc(kMiB);
  EXPECT_FALSE(huge_pool_is_huge(a));
  // Creation would succeed from here on, so the count of 1 below proves that the first refusal set
  // the limit to 0.
  shm_.get_errno = 0;
  void* b = huge_pool_alloc(kMiB);  // disabled now: no second attempt
  EXPECT_FALSE(huge_pool_is_huge(b));
  EXPECT_EQ(shm_.gets, 1);
  huge_pool_free(a);
  huge_pool_free(b);
}

TEST_F(HugePoolTest, FinaliseGivesTheRegionBack) {
  ASSERT_EQ(huge_pool_set_limit(4 * kMiB), 0u);
  // Freeing the last block returns its frame to the slab but keeps the region attached; only
  // finalising detaches it.
  huge_pool_free(huge_pool_alloc(kMiB));
  EXPECT_EQ(shm_.attached_count(), 1);
  huge_pool_finalise();
  EXPECT_EQ(shm_.attached_count(), 0);
  EXPECT_EQ(mb_hp_get_huge_bytes(), 0u);
  ASSERT_TRUE(huge_pool_initialise());  // for TearDown
}

}  // namespace
