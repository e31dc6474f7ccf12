/*
 * Checks that locking one index leaves the others free, and that a bad index or an empty array
 * asserts with its exact message.
 */
#include "halvex/foundation/hx_mutex_array.h"

#include <gtest/gtest.h>

#include <thread>

#include "halvex/foundation/hx_assert.h"

namespace {

bool free_elsewhere(hx::MutexArray* array, u64 index) {
  bool taken = false;
  std::thread t([&] {
    taken = array->try_lock(index);
    // Given back on the thread that took it, since an unlock by another thread asserts; the probe
    // leaves the mutex as found.
    if (taken) array->unlock(index);
  });
  t.join();
  return taken;
}

TEST(MutexArray, EachIndexIsItsOwnMutex) {
  hx::MutexArray array(3, HX_MUTEX_NO_LEVEL, "mutex array mutex");
  EXPECT_EQ(array.size(), 3u);
  array.lock(1);
  EXPECT_TRUE(free_elsewhere(&array, 0));
  EXPECT_FALSE(free_elsewhere(&array, 1));
  EXPECT_TRUE(free_elsewhere(&array, 2));
  array.unlock(1);
  EXPECT_TRUE(free_elsewhere(&array, 1));
}

TEST(MutexArray, MisuseAsserts) {
  hx::MutexArray array(2, HX_MUTEX_NO_LEVEL, "mutex array mutex");
  // With two mutexes the valid indices are 0 and 1, so 2 is the first one rejected.
  EXPECT_EQ(hx::assertion_message([&] { array.lock(2); }), "Array index out of bounds.");
  EXPECT_EQ(hx::assertion_message([&] { array.try_lock(7); }), "Array index out of bounds.");
  EXPECT_EQ(hx::assertion_message([&] { hx::MutexArray none(0, 0, "none"); }),
            "Mutex array must hold at least one mutex.");
}

}  // namespace
