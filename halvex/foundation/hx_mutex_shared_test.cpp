/*
 * Tests which modes admit each other, that a waiting writer holds back later readers, that counted
 * updates are not lost, and that misuse asserts. The fixture sets up one embedded mutex per test
 * and finalises it afterwards, so each test must end with it unlocked. Probes run in a second
 * thread through try_elsewhere, which uses trylock and therefore reports a conflict instead of
 * hanging.
 */
#include "halvex/foundation/hx_mutex_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"

namespace {

constexpr u32 SHARED = MUTEX_SHARED_LOCK_SHARED;
constexpr u32 EXCLUSIVE = MUTEX_SHARED_LOCK_EXCLUSIVE;

class SharedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mutex_shared_init(&ms_, "test shared", 10)); }
  void TearDown() override { mutex_shared_finalise(&ms_); }

  // Tries `type` from another thread (a thread holds each hold it takes).
  bool try_elsewhere(u32 type) {
    bool taken = false;
    std::thread t([&] {
      taken = mutex_shared_trylock(&ms_, type);
      // The probe releases what it got, so each call leaves the lock as it found it and can be
      // repeated in a loop.
      if (taken) mutex_shared_unlock(&ms_, type);
    });
    t.join();
    return taken;
  }

  mutex_shared ms_;
};

TEST_F(SharedMutexTest, TryLockAgainstEachHeldMode) {
  struct Case {
    u32 held;       // mode held by this thread, or UNLOCKED
    u32 tried;      // mode tried by another thread
    bool expected;  // taken
  } cases[] = {
      {MUTEX_SHARED_UNLOCKED, SHARED, true},
      {MUTEX_SHARED_UNLOCKED, EXCLUSIVE, true},
      {SHARED, SHARED, true},
      {SHARED, EXCLUSIVE, false},
      {EXCLUSIVE, SHARED, false},
      {EXCLUSIVE, EXCLUSIVE, false},
  };
  for (const Case& c : cases) {
    if (c.held != MUTEX_SHARED_UNLOCKED) mutex_shared_lock(&ms_, c.held);
    EXPECT_EQ(try_elsewhere(c.tried), c.expected)
        << mutex_shared_lock_type_text(c.held) << " vs " << mutex_shared_lock_type_text(c.tried);
    if (c.held != MUTEX_SHARED_UNLOCKED) mutex_shared_unlock(&ms_, c.held);
  }
}

// Once a writer waits, a reader that arrives later cannot get in, although
// only readers hold the lock; it gets in after the writer is done.
TEST_F(SharedMutexTest, WaitingWriterStopsNewReaders) {
  mutex_shared_lock(&ms_, SHARED);  // the first reader

  // Stays 0 until the writer is in, is 1 while the writer holds the lock, and becomes 2 when the
  // test lets it go.
  std::atomic<int> step{0};
  // Only the writer appends, and the test reads it after joining the writer, so it needs no lock
  // of its own.
  std::vector<std::string> order;
  std::thread writer([&] {
    mutex_shared_lock(&ms_, EXCLUSIVE);
    order.push_back("writer");
    step = 1;
    while (step != 2) std::this_thread::yield();
    mutex_shared_unlock(&ms_, EXCLUSIVE);
  });

  // The writer is waiting once it holds the gate: a reader's try fails then.
  while (try_elsewhere(SHARED)) std::this_thread::yield();
  // The first reader still holds the rwlock, so the writer has the gate but not the lock.
  EXPECT_EQ(step.load(), 0);

  std::atomic<bool> late_reader_in{false};
  std::thread late_reader([&] {
    mutex_shared_lock(&ms_, SHARED);
    late_reader_in = true;
    mutex_shared_unlock(&ms_, SHARED);
  });

  mutex_shared_unlock(&ms_, SHARED);  // the writer goes first
  while (step != 1) std::this_thread::yield();
  // The writer now has both gate and rwlock and spins until step is 2, so the late reader cannot
  // be in, whether it is queued or has not started yet.
  EXPECT_FALSE(late_reader_in.load());
  EXPECT_FALSE(try_elsewhere(SHARED));
  step = 2;
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_in.load());
  EXPECT_EQ(order, std::vector<std::string>{"writer"});
}

TEST_F(SharedMutexTest, WritersExcludeEachOtherAndReaders) {
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        mutex_shared_lock(&ms_, EXCLUSIVE);
        // Reading and writing back are separate steps, so two writers inside at once could lose an
        // increment and leave the total short of 8000, which is 4 threads times 2000 rounds.
        long seen = counter;
        counter = seen + 1;
        mutex_shared_unlock(&ms_, EXCLUSIVE);
        mutex_shared_lock(&ms_, SHARED);
        // This thread has already added one itself, so even the earliest reader sees at least 1.
        EXPECT_GE(counter, 1);
        mutex_shared_unlock(&ms_, SHARED);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

// The refused lock and trylock return before they touch the gate, so ms_ is still free for
// TearDown to finalise.
TEST_F(SharedMutexTest, MisuseAsserts) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"text of unknown type", [] { mutex_shared_lock_type_text(5); }, "Unknown lock type 5."},
      {"lock as unlocked", [&] { mutex_shared_lock(&ms_, MUTEX_SHARED_UNLOCKED); },
       "Trying to lock shared mutex \"test shared\" with unlocked."},
      {"trylock as unlocked", [&] { mutex_shared_trylock(&ms_, MUTEX_SHARED_UNLOCKED); },
       "Trying to lock shared mutex \"test shared\" with unlocked."},
      {"check NULL", [] { mutex_shared_check(nullptr); }, "mutex_shared is NULL."},
      {"init NULL", [] { mutex_shared_init(nullptr, "x", 0); }, "NULL shared mutex object."},
  };
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message) << c.what;
  EXPECT_STREQ(mutex_shared_get_name(&ms_), "test shared");
}

TEST(SharedMutex, FinalisedMutexFailsItsCheck) {
  mutex_shared* ms = mutex_shared_create(nullptr, 0);
  ASSERT_NE(ms, nullptr);
  mutex_shared copy_after;
  mutex_shared_finalise(ms);
  // Copied before the memory is freed, so that the check below reads a live object. Only the guard
  // words of the copy are used, not its locks.
  copy_after = *ms;
  mb_free(ms);
  // Both guard words are wrong by now; the first one is what gets reported.
  EXPECT_EQ(hx::assertion_message([&] { mutex_shared_check(&copy_after); }), "Magic1 is wrong.");
}

}  // namespace
