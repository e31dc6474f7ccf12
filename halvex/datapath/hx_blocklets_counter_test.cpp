// The blocklets counter: waits for parsed and hashed blocklets and for the
// idle parser, across threads.
#include "halvex/datapath/hx_blocklets_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "halvex/foundation/hx_assert.h"

namespace {

class CounterTest : public ::testing::Test {
 protected:
  void SetUp() override { c_ = blocklets_counter_create(); }
  void TearDown() override { blocklets_counter_destroy(c_); }
  hx::ScopedAssertionHandler handler_{as_throwing_handler};
  blocklets_counter* c_ = nullptr;
};

TEST_F(CounterTest, WaitParsedAnswersWhenReachedOrIdle) {
  blocklets_counter_set_idle(c_, false);
  std::thread parser([&] {
    for (int i = 0; i < 1000; ++i) blocklets_counter_add_parsed(c_);
    blocklets_counter_set_idle(c_, true);
  });
  EXPECT_TRUE(blocklets_counter_wait_parsed(c_, 999));
  EXPECT_FALSE(blocklets_counter_wait_parsed(c_, 1000));  // the parser goes idle at 1000
  parser.join();
  u32 parsed, hashed;
  blocklets_counter_get_counts(c_, &parsed, &hashed);
  EXPECT_EQ(parsed, 1000u);
  EXPECT_EQ(hashed, 0u);
}

TEST_F(CounterTest, WaitHashedAndIdleWithSeveralWaiters) {
  blocklets_counter_set_idle(c_, false);
  for (int i = 0; i < 300; ++i) blocklets_counter_add_parsed(c_);
  blocklets_counter_set_idle(c_, true);
  std::atomic<int> woken{0};
  std::thread waiters[] = {
      std::thread([&] { blocklets_counter_wait_hashed(c_, 10, nullptr, nullptr), ++woken; }),
      std::thread([&] { blocklets_counter_wait_hashed(c_, 250, nullptr, nullptr), ++woken; }),
      std::thread([&] { blocklets_counter_wait_idle(c_, false), ++woken; }),
  };
  for (int i = 0; i < 30; ++i) blocklets_counter_add_hashed(c_, 10);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  // Everything left the waits: a reset finds no registered waiter.
  blocklets_counter_reset(c_);
  u32 parsed, hashed;
  blocklets_counter_get_counts(c_, &parsed, &hashed);
  EXPECT_EQ(parsed, 0u);
  EXPECT_EQ(hashed, 0u);
  EXPECT_TRUE(blocklets_counter_is_idle(c_));
}

// A readiness test decides, not the sum of the hashed counts.
TEST_F(CounterTest, WaitHashedUsesTheReadinessTest) {
  std::atomic<bool> stored{false};
  bool seen = false;
  std::thread waiter([&] {
    blocklets_counter_wait_hashed(
        c_, 0,
        [](const void* context, u64) {
          return static_cast<const std::atomic<bool>*>(context)->load();
        },
        &stored);
    seen = stored.load();
  });
  blocklets_counter_add_hashed(c_, 5);  // other threads' blocklets: not enough
  stored = true;
  blocklets_counter_add_hashed(c_, 1);  // the wake-up that finds it stored
  waiter.join();
  EXPECT_TRUE(seen);
}

TEST_F(CounterTest, ParsingWhileIdleAsserts) {
  EXPECT_EQ(hx::assertion_message([&] { blocklets_counter_add_parsed(c_); }),
            "Incrementing parse count while parser is idle.");
  EXPECT_EQ(hx::assertion_message([] { blocklets_counter_check(nullptr, HX_CHECK_LIGHT); }),
            "Blocklets counter is NULL.");
}

}  // namespace
