/*
 * Exercises locks that are found by name: while one thread holds a name, others are kept off that
 * name but not off different ones. The parameterised tests run once for each kind, on a space that
 * SetUp creates and TearDown destroys; the two plain tests work without the fixture. Besides the
 * locking itself they follow the bookkeeping: the reference count of a name, the number of names
 * in the table and the number of free records. An unlocked name stays in the table with count 0
 * until a sweep removes it and its record becomes free again.
 */
#include "halvex/foundation/hx_mutex_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"

namespace {

constexpr u32 LOCK_SHARED = MUTEX_SHARED_LOCK_SHARED;
constexpr u32 LOCK_EXCLUSIVE = MUTEX_SHARED_LOCK_EXCLUSIVE;

// Lock names are 8-byte numbers, as the block store's cluster numbers.
struct Name {
  u64 n;
};

class MutexSpaceTest : public ::testing::TestWithParam<u32> {
 protected:
  void SetUp() override {
    space_ = mutex_space_create("test", sizeof(Name), 10, 20, GetParam());
    ASSERT_NE(space_, nullptr);
  }
  void TearDown() override { mutex_space_destroy(space_); }

  // Tries the name from another thread.
  bool try_elsewhere(const Name& name, u32 type) {
    // Written by the other thread and read after join(), so the two threads do not race on it.
    bool taken = false;
    std::thread t([&] {
      taken = mutex_space_trylock(space_, type, &name);
      // The thread that took the lock also releases it, so a successful try leaves the name
      // unlocked.
      if (taken) mutex_space_unlock(space_, type, &name);
    });
    t.join();
    return taken;
  }

  // New for each test, so the count of unlocks that leads to a sweep starts afresh each time.
  mutex_space* space_ = nullptr;
};

TEST_P(MutexSpaceTest, SameNameExcludesDifferentNamesDoNot) {
  Name a{1}, b{2};
  mutex_space_lock(space_, LOCK_EXCLUSIVE, &a);
  EXPECT_FALSE(try_elsewhere(a, LOCK_EXCLUSIVE));
  EXPECT_TRUE(try_elsewhere(b, LOCK_EXCLUSIVE));
  mutex_space_unlock(space_, LOCK_EXCLUSIVE, &a);
  EXPECT_TRUE(try_elsewhere(a, LOCK_EXCLUSIVE));
}

TEST_P(MutexSpaceTest, FailedTryLeavesTheCountAsItWas) {
  Name a{7};
  mutex_space_lock(space_, LOCK_EXCLUSIVE, &a);
  EXPECT_EQ(mutex_space_get_reference_count(space_, &a), 1u);
  EXPECT_FALSE(try_elsewhere(a, LOCK_EXCLUSIVE));
  // The failed try must take back any reference it added; a count left at 2 would keep the name in
  // use after the holder's unlock.
  EXPECT_EQ(mutex_space_get_reference_count(space_, &a), 1u);
  mutex_space_unlock(space_, LOCK_EXCLUSIVE, &a);
  EXPECT_EQ(mutex_space_get_reference_count(space_, &a), 0u);  // idle until a sweep
}

TEST_P(MutexSpaceTest, HundredthUnlockSweepsIdleNames) {
  u64 free_at_start = mutex_space_get_free_count(space_);
  EXPECT_EQ(free_at_start, 110u);
  // One unlock short of the sweep. The names i % 30 run through 0 to 29 three times and through 0
  // to 8 once more, so 99 rounds leave 30 distinct names.
  for (u64 i = 0; i < 99; ++i) {
    Name n{i % 30};
    mutex_space_lock(space_, LOCK_EXCLUSIVE, &n);
    mutex_space_unlock(space_, LOCK_EXCLUSIVE, &n);
  }
  EXPECT_EQ(mutex_space_get_name_count(space_), 30u);  // idle, still in the table
  EXPECT_EQ(mutex_space_get_free_count(space_), free_at_start - 30);

  Name held{1000};
  mutex_space_lock(space_, LOCK_EXCLUSIVE, &held);
  // Name 5 is already in the table from the loop, so locking it again adds no name.
  Name last{5};
  mutex_space_lock(space_, LOCK_EXCLUSIVE, &last);
  mutex_space_unlock(space_, LOCK_EXCLUSIVE, &last);  // the 100th unlock
  EXPECT_EQ(mutex_space_get_name_count(space_), 1u);  // only the held name stays
  EXPECT_EQ(mutex_space_get_reference_count(space_, &held), 1u);
  // 110 free at the start, 80 after the loop, 109 now: the sweep gave back the idle records and
  // the held name still uses one.
  EXPECT_EQ(mutex_space_get_free_count(space_), free_at_start - 1);
  mutex_space_unlock(space_, LOCK_EXCLUSIVE, &held);
}

TEST_P(MutexSpaceTest, ManyThreadsOnFewNamesKeepCountsRight) {
  constexpr int kThreads = 6, kRounds = 3000;
  // Plain longs without atomics: if two threads were ever inside the same name together, an
  // increment could be lost and the sum would fall below 6 * 3000 = 18000.
  long counters[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Adding t staggers the threads over the four names, so they meet on a name at shifting
        // moments.
        Name n{static_cast<u64>((i + t) % 4)};
        mutex_space_lock(space_, LOCK_EXCLUSIVE, &n);
        ++counters[n.n];
        mutex_space_unlock(space_, LOCK_EXCLUSIVE, &n);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counters[0] + counters[1] + counters[2] + counters[3], kThreads * kRounds);
  for (u64 i = 0; i < 4; ++i) {
    Name n{i};
    u32 refs = mutex_space_get_reference_count(space_, &n);
    // Either result is accepted once all threads have finished; any other count would mean a
    // reference that no unlock gave back.
    EXPECT_TRUE(refs == 0 || refs == HX_NONE32) << i;
  }
}

TEST_P(MutexSpaceTest, ReserveAddsFreeRecords) {
  u64 before = mutex_space_get_free_count(space_);
  // On the fixture's new space this takes the free count from 110 to 135.
  EXPECT_TRUE(mutex_space_reserve(space_, 25));
  EXPECT_EQ(mutex_space_get_free_count(space_), before + 25);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MutexSpaceTest,
                         ::testing::Values(MUTEX_SPACE_PLAIN, MUTEX_SPACE_SHARED),
                         [](const ::testing::TestParamInfo<u32>& info) {
                           // Becomes the suffix of the test name, so a failure shows which kind it
                           // came from.
                           return info.param == MUTEX_SPACE_PLAIN ? "Plain" : "Shared";
                         });

TEST(MutexSpace, SharedKindAdmitsReadersTogether) {
  mutex_space* space = mutex_space_create("readers", 4, 1, 0, MUTEX_SPACE_SHARED);
  u32 name = 42;
  mutex_space_lock(space, LOCK_SHARED, &name);
  // Both start at the value that would fail the expectations below, so the thread has to set them.
  bool reader = false, writer = true;
  std::thread t([&] {
    reader = mutex_space_trylock(space, LOCK_SHARED, &name);
    if (reader) mutex_space_unlock(space, LOCK_SHARED, &name);
    // The reader's own lock is released by now, so what refuses the writer is the shared lock that
    // the main thread still holds.
    writer = mutex_space_trylock(space, LOCK_EXCLUSIVE, &name);
    if (writer) mutex_space_unlock(space, LOCK_EXCLUSIVE, &name);
  });
  t.join();
  EXPECT_TRUE(reader);
  EXPECT_FALSE(writer);
  mutex_space_unlock(space, LOCK_SHARED, &name);
  mutex_space_destroy(space);
}

TEST(MutexSpace, CreationRefusesBadArguments) {
  // 3 is one below the smallest allowed name size; the next call has a valid size and fails on the
  // kind alone.
  EXPECT_EQ(hx::assertion_message([] { mutex_space_create("x", 3, 1, 0, MUTEX_SPACE_PLAIN); }),
            "Lockname_size must be at least 4.");
  EXPECT_EQ(hx::assertion_message([] { mutex_space_create("x", 8, 1, 0, 2); }),
            "Unknown mutex space kind.");
  EXPECT_EQ(hx::assertion_message([] { mutex_space_check(nullptr); }), "NULL.");
}

}  // namespace
