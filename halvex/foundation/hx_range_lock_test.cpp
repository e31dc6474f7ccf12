/*
 * Drives hx::RangeLock over a small space and checks from outside which mutexes of the array it
 * really holds. The table cases each build a fresh array and lock, run their steps, compare
 * messages or held mutexes with the expected ones, and then confirm that an explicit release or
 * the destructor leaves nothing locked. Two smaller tests look at the bounds and coverage of a
 * wrapped range and at spaces the constructor must refuse. The tests start no threads: they check
 * bookkeeping and lock order, not contention.
 */
#include "halvex/foundation/hx_range_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"

namespace {

// 16 points over 4 mutexes: point p is guarded by mutex p / 4.
constexpr u64 kPoints = 16;
constexpr u32 kShift = 2;

// Which mutexes are held, seen from the holding thread: an error-checking
// mutex refuses a try by its holder.
std::vector<bool> held_mutexes(hx::MutexArray* array) {
  std::vector<bool> held;
  for (u64 i = 0; i < array->size(); i++) {
    // A successful try means the mutex was free, so it is unlocked again at once and the probe
    // leaves the array as it found it.
    const bool taken = array->try_lock(i);
    if (taken) array->unlock(i);
    held.push_back(!taken);
  }
  return held;
}

TEST(RangeLock, HoldsTheMutexesOfItsRange) {
  struct Case {
    const char* name;
    std::function<void(hx::RangeLock&)> steps;
    std::vector<bool> held;
    bool wrapped;
  };
  const std::vector<Case> cases = {
      {"one point", [](hx::RangeLock& r) { r.acquire(5); }, {false, true, false, false}, false},
      {"extended upward",
       [](hx::RangeLock& r) {
         r.acquire(5);
         // Point 6 shares mutex 1 with point 5; only point 9 (9 >> 2 = 2) brings in a new mutex.
         r.extend(6, 9);
       },
       {false, true, true, false},
       false},
      {"downward within the first mutex",
       [](hx::RangeLock& r) {
         r.acquire(6);
         r.extend(4, 5);
       },
       {false, true, false, false},
       false},
      {"wrapped from the bottom",
       [](hx::RangeLock& r) {
         r.acquire(0);
         r.extend(1, 2);
         // 13 >> 2 = 3, so the wrap takes mutex 3 alone and leaves the gap, mutexes 1 and 2, free.
         r.wrap(13);
       },
       {true, false, false, true},
       true},
      {"wrapped onto a mutex already held",
       [](hx::RangeLock& r) {
         r.acquire(0);
         r.extend(1, 6);
         // Point 7 belongs to mutex 1, which the range up to 6 already holds, so locking resumes
         // at mutex 2 instead of taking 1 twice.
         r.wrap(7);
       },
       {true, true, true, true},
       true},
      {"everything", [](hx::RangeLock& r) { r.acquire_all(); }, {true, true, true, true}, false},
  };
  for (const Case& c : cases) {
    hx::MutexArray array(4, HX_MUTEX_NO_LEVEL, "mutex array mutex");
    hx::RangeLock range(&array, kPoints, kShift);
    c.steps(range);
    EXPECT_EQ(held_mutexes(&array), c.held) << c.name;
    EXPECT_EQ(range.wrapped(), c.wrapped) << c.name;
    range.release();
    EXPECT_FALSE(range.held()) << c.name;
    EXPECT_EQ(held_mutexes(&array), std::vector<bool>(4, false)) << c.name;
  }
}

TEST(RangeLock, WrappedRangeEndsAndCovers) {
  hx::MutexArray array(4, HX_MUTEX_NO_LEVEL, "mutex array mutex");
  hx::RangeLock range(&array, kPoints, kShift);
  range.acquire(0);
  range.extend(1, 2);
  range.wrap(13);
  EXPECT_EQ(range.first(), 13u);
  EXPECT_EQ(range.last(), 2u);
  // Coverage goes by mutex, not by point: 3 and 12 lie outside the range {13, 2} but share mutexes
  // 0 and 3 with it.
  for (u64 p : {0, 3, 12, 15}) EXPECT_TRUE(range.covers(p)) << p;
  for (u64 p : {4, 11, 16}) EXPECT_FALSE(range.covers(p)) << p;
}

TEST(RangeLock, BrokenRulesAreFatal) {
  struct Case {
    std::function<void(hx::RangeLock&)> steps;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](hx::RangeLock& r) { r.acquire(16); }, "Point must be within range."},
      {[](hx::RangeLock& r) {
         r.acquire(1);
         r.acquire(9);
       },
       "Must not hold any locks."},
      {[](hx::RangeLock& r) { r.extend(1, 2); }, "Can only \"extend\" if we already hold locks."},
      {[](hx::RangeLock& r) { r.wrap(9); }, "Can only \"extend\" if we already hold locks."},
      {[](hx::RangeLock& r) {
         r.acquire(5);
         r.extend(9, 8);
       },
       "Range must not wrap."},
      {[](hx::RangeLock& r) {
         r.acquire(5);
         r.extend(6, 16);
       },
       "Range out of bounds."},
      {[](hx::RangeLock& r) {
         r.acquire(5);
         r.extend(8, 9);
       },
       "Range must be adjacent existing locked range."},
      {[](hx::RangeLock& r) {
         r.acquire(5);
         // Point 4 is adjacent to 5, but point 2 needs mutex 0, which is below the held mutex 1.
         r.extend(2, 4);
       },
       "Lock order violation."},
      {[](hx::RangeLock& r) {
         r.acquire(3);
         // A wrap must start from a range that begins at point 0; this one begins at 3.
         r.wrap(12);
       },
       "Range must be adjacent existing locked range."},
      {[](hx::RangeLock& r) {
         r.acquire(0);
         r.extend(1, 5);
         r.wrap(5);
       },
       "Range must be adjacent existing locked range."},
      {[](hx::RangeLock& r) {
         r.acquire(0);
         r.wrap(12);
         // Point 1 does follow the last point 0, so only the wrapped state refuses this step.
         r.extend(1, 1);
       },
       "Cannot extend the range of a wrapped guard."},
      {[](hx::RangeLock& r) {
         r.acquire(0);
         r.wrap(12);
         r.wrap(11);
       },
       "Cannot extend the range of a wrapped guard."},
  };
  for (const Case& c : cases) {
    hx::MutexArray array(4, HX_MUTEX_NO_LEVEL, "mutex array mutex");
    {
      // The inner scope ends the lock before the probe below, so its destructor has already
      // released what the earlier steps took.
      hx::RangeLock range(&array, kPoints, kShift);
      EXPECT_EQ(hx::assertion_message([&] { c.steps(range); }), c.message);
    }
    // A refused step takes nothing: what the range held goes with it.
    EXPECT_EQ(held_mutexes(&array), std::vector<bool>(4, false)) << c.message;
  }
}

TEST(RangeLock, SpaceMustFitTheArray) {
  hx::MutexArray array(4, HX_MUTEX_NO_LEVEL, "mutex array mutex");
  EXPECT_EQ(hx::assertion_message([&] { hx::RangeLock r(&array, 0, 0); }),
            "Range lock space size must be more than zero.");
  // 17 points need mutex index 16 >> 2 = 4, one past the last of the four.
  EXPECT_EQ(hx::assertion_message([&] { hx::RangeLock r(&array, kPoints + 1, kShift); }),
            "Array index out of bounds.");
}

}  // namespace
