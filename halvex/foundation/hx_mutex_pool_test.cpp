/*
 * Tests that indices are reduced modulo the pool's size and that misuse asserts, probing from a
 * second thread because the test thread itself holds the mutex under test.
 */
#include "halvex/foundation/hx_mutex_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "halvex/foundation/hx_assert.h"

namespace {

bool try_elsewhere(mutex_pool* pool, u32 index) {
  bool taken = false;
  std::thread t([&] {
    taken = mutex_pool_trylock(pool, index);
    if (taken) mutex_pool_unlock(pool, index);
  });
  t.join();
  return taken;
}

TEST(MutexPool, IndicesShareMutexesModuloTheCount) {
  mutex_pool* pool = mutex_pool_create(4, 0x7FFFFFFF, "pool");
  mutex_pool_lock(pool, 5);  // mutex 1
  struct Case {
    u32 index;
    bool free;
  } cases[] = {{1, false}, {9, false}, {0, true}, {2, true}, {3, true}, {4, true}};
  // With 4 mutexes, 9 mod 4 is 1, the held one, while 4 mod 4 is 0, which is free.
  for (const Case& c : cases) EXPECT_EQ(try_elsewhere(pool, c.index), c.free) << c.index;
  // Index 1 releases what index 5 locked, since both reduce to mutex 1.
  mutex_pool_unlock(pool, 1);
  EXPECT_TRUE(try_elsewhere(pool, 5));
  mutex_pool_destroy(pool);
}

TEST(MutexPool, MisuseAsserts) {
  EXPECT_EQ(hx::assertion_message([] { mutex_pool_create(0, 0, "empty"); }),
            "Mutex pool needs at least one mutex.");
  EXPECT_EQ(hx::assertion_message([] { mutex_pool_lock(nullptr, 0); }), "Mutex pool is NULL.");
}

}  // namespace
