// Conditions, mutex variables, latches and atomics.
#include "halvex/foundation/hx_cond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// ------------------------------------------------------------- conditions

TEST(Condition, DeadlineArithmetic) {
  // Each row adds ms to sec and nsec. Nanoseconds that reach 1000000000 carry into the seconds:
  // 999999999 + 1000000 = 1000999999 becomes one more second and 999999 ns.
  struct Case {
    time_t sec;
    long nsec;
    u64 ms;
    time_t want_sec;
    long want_nsec;
  } cases[] = {
      {43200, 800000000, 1500, 43202, 300000000},  // 12:00:00.8 + 1.5 s = 12:00:02.3
      {10, 0, 0, 10, 0},
      {10, 999999999, 1, 11, 999999},
      {10, 500000000, 999, 11, 499000000},
      {10, 0, 86400000, 86410, 0},
  };
  for (const Case& c : cases) {
    struct timespec now = {c.sec, c.nsec};
    struct timespec deadline = condition_deadline(now, c.ms);
    EXPECT_EQ(deadline.tv_sec, c.want_sec) << c.ms;
    EXPECT_EQ(deadline.tv_nsec, c.want_nsec) << c.ms;
  }
  struct timespec now = {1000, 0};
  struct timespec far = condition_deadline(now, ~u64{0});
  EXPECT_GT(far.tv_sec, now.tv_sec);  // saturates instead of wrapping
}

TEST(Condition, SignalWakesAWaiter) {
  hx_mutex m;
  hx_mutex_init(&m, "cond", HX_MUTEX_NO_LEVEL);
  condition* c = condition_create(&m);
  ASSERT_NE(c, nullptr);
  bool ready = false;
  std::thread waiter([&] {
    // The flag is tested under the mutex, so either thread may come first: a waiter that locks
    // late finds ready already true and skips the wait, and one that waits early is woken by the
    // signal. The loop covers wake-ups that come without a change.
    hx_mutex_lock(&m);
    while (!ready) condition_wait(c);
    hx_mutex_unlock(&m);
  });
  hx_mutex_lock(&m);
  ready = true;
  condition_signal(c);
  hx_mutex_unlock(&m);
  // The waiter uses the mutex, the condition and the flag by reference, so it must end before they
  // are finalised.
  waiter.join();

  hx_mutex_lock(&m);
  EXPECT_FALSE(condition_timed_wait(c, 0));  // nobody signals: times out
  hx_mutex_unlock(&m);
  condition_destroy(c);
  hx_mutex_finalise(&m);
}

TEST(Condition, ChecksItsGuardWords) {
  hx_mutex m;
  hx_mutex_init(&m, "cond", HX_MUTEX_NO_LEVEL);
  condition embedded;
  condition_init(&embedded, &m);
  // The copy is taken while both guard words are still good, so clearing mag2 leaves mag1 intact
  // and the check gets as far as the second word. A copy made after condition_finalise would fail
  // on mag1 instead.
  condition broken = embedded;
  broken.mag2 = 0;
  condition_finalise(&embedded);
  EXPECT_EQ(hx::assertion_message([] { condition_check(nullptr); }), "Thread cond is NULL!");
  EXPECT_EQ(hx::assertion_message([&] { condition_check(&embedded); }), "Mag1 failed.");
  EXPECT_EQ(hx::assertion_message([&] { condition_check(&broken); }), "Mag2 failed.");
  hx_mutex_finalise(&m);
}

// -------------------------------------------------------- mutex variables

class MutexVariable : public ::testing::Test {
 protected:
  void SetUp() override { mv_ = mutex_variable_create(3, "work count"); }
  void TearDown() override { mutex_variable_destroy(mv_); }
  mutex_variable* mv_ = nullptr;
};

TEST_F(MutexVariable, Arithmetic) {
  // All three calls return the value from before the change, the two ending in _get included: 3
  // becomes 7, then 8, then 9. The next three steps give 10, 5 and 4.
  EXPECT_EQ(mutex_variable_add(mv_, 4), 3u);
  EXPECT_EQ(mutex_variable_add_get(mv_, 1), 7u);
  EXPECT_EQ(mutex_variable_increment_get(mv_), 8u);
  mutex_variable_increment(mv_);
  mutex_variable_subtract(mv_, 5);
  mutex_variable_decrement(mv_);
  EXPECT_EQ(mutex_variable_get(mv_), 4u);
  mutex_variable_set(mv_, 0);
  EXPECT_EQ(hx::assertion_message([&] { mutex_variable_decrement(mv_); }),
            "mutex_variable_decrement: Attempted decrement when zero");
  EXPECT_EQ(hx::assertion_message([&] { mutex_variable_subtract(mv_, 2); }),
            "mutex_variable_subtract: Subtraction would result in negative value");
  // The value is now 2^64 - 2, so adding 2 gives 2^64, just one more than fits.
  mutex_variable_set(mv_, ~u64{0} - 1);
  EXPECT_EQ(hx::assertion_message([&] { mutex_variable_add(mv_, 2); }),
            "Addition would result in value greater than UWIDE_MAX");
  // A failed change leaves the value and the lock as they were.
  EXPECT_EQ(mutex_variable_get(mv_), ~u64{0} - 1);
}

TEST_F(MutexVariable, WaitsThatAreAlreadyMetReturnAtOnce) {
  // The value is 3 and no other thread changes it, so an untimed wait whose test is not met would
  // hang here. Below and above are strict, while at_least accepts equality.
  mutex_variable_wait_equal(mv_, 3);
  mutex_variable_wait_below(mv_, 4);
  mutex_variable_wait_above(mv_, 2);
  mutex_variable_wait_at_least(mv_, 3);
  EXPECT_TRUE(mutex_variable_timed_wait_equal(mv_, 0, 3));
  EXPECT_FALSE(mutex_variable_timed_wait_below(mv_, 0, 3));  // one wait of zero length
  EXPECT_FALSE(mutex_variable_timed_wait_above(mv_, 0, 3));
}

TEST_F(MutexVariable, HandsWorkOverBetweenThreads) {
  mutex_variable_set(mv_, 0);
  mutex_variable* done = mutex_variable_create(0, "done");
  std::thread producer([&] {
    // The two counters work as a strict hand-over. In round i the producer needs done below i,
    // raises mv_ to i and waits until the consumer has raised done to i, so mv_ is never more than
    // one ahead of done.
    for (u64 i = 1; i <= 100; ++i) {
      mutex_variable_wait_below(done, i);  // the consumer took the previous one
      mutex_variable_increment(mv_);
      mutex_variable_wait_at_least(done, i);
    }
  });
  for (u64 i = 1; i <= 100; ++i) {
    EXPECT_TRUE(mutex_variable_timed_wait_at_least(mv_, -1, i));
    mutex_variable_increment(done);
  }
  // The producer still reads done after the consumer's last increment, so it must be joined before
  // done is destroyed.
  producer.join();
  EXPECT_EQ(mutex_variable_get(mv_), 100u);
  mutex_variable_destroy(done);
}

TEST_F(MutexVariable, TimeoutIsOneDeadlineForTheWholeCall) {
  // A busy writer wakes the waiter over and over without meeting its test.
  // With a time-out restarted at every wake-up the wait would never end.
  std::atomic<bool> stop{false};
  // The writer stores 3 each time, so the wait for 4 below can end only through its time-out.
  std::thread writer([&] {
    while (!stop.load()) {
      mutex_variable_set(mv_, 3);
      std::this_thread::yield();
    }
  });
  EXPECT_FALSE(mutex_variable_timed_wait_equal(mv_, 50, 4));
  // The writer runs until told to stop, and it must be joined before TearDown destroys the
  // variable it writes to.
  stop.store(true);
  writer.join();
}

TEST_F(MutexVariable, TimedWaitSeesTheChange) {
  // The writer may run before or during the wait, and both orders must give true. The large
  // time-out is only an upper bound for a slow machine.
  std::thread writer([&] { mutex_variable_set(mv_, 10); });
  EXPECT_TRUE(mutex_variable_timed_wait_at_least(mv_, 600000, 10));
  writer.join();
}

TEST(MutexVariableCheck, NullAndStale) {
  EXPECT_EQ(hx::assertion_message([] { mutex_variable_check(nullptr); }),
            "mutex_variable_check: NULL");
  EXPECT_EQ(hx::assertion_message([] { mutex_variable_get(nullptr); }),
            "mutex_variable_check: NULL");
}

// ---------------------------------------------------------------- latches

TEST(Latch, MovesAwayFromItsInitialValueOnly) {
  hx_latch latch;
  hx_latch_init(&latch, 0);
  struct Step {
    u8 set;
    u8 expect;
  } steps[] = {{0, 0}, {1, 1}, {0, 1}, {2, 2}, {0, 2}};
  // A set equal to the initial value 0 is ignored, and other values replace the current one: after
  // 1 is stored, setting 0 leaves 1, setting 2 gives 2, and setting 0 again leaves 2.
  for (const Step& s : steps) {
    hx_latch_set(&latch, s.set);
    EXPECT_EQ(hx_latch_value(&latch), s.expect);
  }
  EXPECT_EQ(hx_latch_initial(&latch), 0);
  hx_latch_destroy(&latch);
  EXPECT_EQ(latch.mag1, 0xA0067E93u);
  EXPECT_EQ(latch.mag2, 0x5C475FC2u);
  EXPECT_EQ(hx::assertion_message([&] { hx_latch_value(&latch); }), "Invalid latch leading magic.");
  // Restoring only the leading word lets the check pass it and reach the trailing one, which still
  // holds its destroyed value.
  latch.mag1 = HX_LATCH_MAG1;
  EXPECT_EQ(hx::assertion_message([&] { hx_latch_value(&latch); }),
            "Invalid latch trailing magic.");
  EXPECT_EQ(hx::assertion_message([] { hx_latch_init(nullptr, 1); }), "NULL latch object.");
}

// ---------------------------------------------------------------- atomics

TEST(Atomics, ThirtyTwoBit) {
  hx_atomic32 a;
  hx_atomic_init_32(&a, 1);
  EXPECT_EQ(hx_atomic_decrement_fetch_32(&a), 0u);
  hx_atomic_add_32(&a, 10);
  hx_atomic_add_32(&a, -3);
  EXPECT_EQ(hx_atomic_get_32(&a), 7u);
  EXPECT_EQ(hx_atomic_add_fetch_32(&a, -7), 0u);
  hx_atomic_set_32(&a, 5);
  // The arguments are the expected value, then the new one. The result is the value found in
  // either case, so a caller detects success by comparing it with the expected value.
  EXPECT_EQ(hx_atomic_compare_exchange_32(&a, 4, 9), 5u);  // not stored
  EXPECT_EQ(hx_atomic_compare_exchange_32(&a, 5, 9), 5u);  // stored
  EXPECT_EQ(hx_atomic_get_32(&a), 9u);
  hx_atomic_decrement_32(&a);
  EXPECT_EQ(hx_atomic_get_32(&a), 8u);
  hx_atomic_destroy_32(&a);
}

TEST(Atomics, SixtyFourBitAndPointer) {
  hx_atomic64 a;
  // A value above 32 bits would expose an operation that truncates to 32 bits.
  hx_atomic_init_64(&a, 1ull << 40);
  EXPECT_EQ(hx_atomic_add_fetch_64(&a, 1), (1ull << 40) + 1);
  EXPECT_EQ(hx_atomic_compare_exchange_64(&a, 0, 5), (1ull << 40) + 1);
  EXPECT_EQ(hx_atomic_compare_exchange_64(&a, (1ull << 40) + 1, 5), (1ull << 40) + 1);
  EXPECT_EQ(hx_atomic_decrement_fetch_64(&a), 4u);

  int x = 0, y = 0;
  hx_atomic_ptr p;
  hx_atomic_init_ptr(&p, &x);
  EXPECT_EQ(hx_atomic_compare_exchange_ptr(&p, &y, nullptr), &x);
  EXPECT_EQ(hx_atomic_compare_exchange_ptr(&p, &x, &y), &x);
  EXPECT_EQ(hx_atomic_get_ptr(&p), &y);

  std::vector<std::thread> threads;
  hx_atomic_set_64(&a, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) hx_atomic_add_64(&a, 1);
    });
  // The sum is exact only if no increment is lost between threads: 4 x 10000 = 40000. All threads
  // must have ended before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(hx_atomic_get_64(&a), 40000u);
}

}  // namespace
