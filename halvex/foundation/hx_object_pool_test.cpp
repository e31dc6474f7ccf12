/*
 * Drives the pool through one growth and a full emptying in reverse order, then through its misuse
 * reports, checking that the pool stays usable after each refused call.
 */
#include "halvex/foundation/hx_object_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "halvex/foundation/hx_assert.h"

namespace {

TEST(ObjectPool, GrowsByHundredAndReturnsLastInFirstOut) {
  object_pool* pool = object_pool_create(1);
  EXPECT_EQ(object_pool_get_memory_size(pool), 48u);
  std::vector<int> objects(101);
  // The pool has one slot, so the second put grows it to 101 and the last put fills it exactly: 40
  // + 8 * 101 = 848 bytes.
  for (int& o : objects) object_pool_put_object(pool, &o);
  EXPECT_EQ(object_pool_get_count(pool), 101u);
  EXPECT_EQ(object_pool_get_memory_size(pool), 40u + 8 * 101);
  for (int i = 100; i >= 0; --i) {
    void* o = nullptr;
    object_pool_get_object(pool, &o);
    ASSERT_EQ(o, &objects[i]);
  }
  EXPECT_TRUE(object_pool_check(pool));
  object_pool_destroy(pool);
}

TEST(ObjectPool, MisuseAsserts) {
  object_pool* pool = object_pool_create(4);
  // Any non-NULL value will do; it lets the test see that the failed get stores NULL.
  void* o = &o;
  EXPECT_EQ(hx::assertion_message([&] { object_pool_get_object(pool, &o); }),
            "object_pool_get_object: Pool is empty.");
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(hx::assertion_message([&] { object_pool_put_object(pool, nullptr); }),
            "object_pool_put_object: Object is NULL.");
  int x;
  object_pool_put_object(pool, &x);
  EXPECT_EQ(hx::assertion_message([&] { object_pool_destroy(pool); }),
            "object_pool_destroy: Pool is not empty.");
  // The refused destroy left the object in the pool; taking it out makes the next destroy legal.
  object_pool_get_object(pool, &o);
  object_pool_destroy(pool);
  EXPECT_EQ(hx::assertion_message([] { object_pool_check(nullptr); }), "object_pool_check: NULL.");
}

}  // namespace
