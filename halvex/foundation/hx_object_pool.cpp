/*
 * Keeps pointers in a growing array used as a stack: put stores at index count and raises it, get
 * lowers count and hands out that slot. Each operation first runs object_pool_check, which tests
 * the guard words and that count does not exceed capacity. The pool owns its array but not the
 * objects, which is why destroy refuses while some are still held.
 */
#include "halvex/foundation/hx_object_pool.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

struct object_pool {
  u32 mag1;        // OBJECT_POOL_MAG1; 0 once destroyed
  u64 count;       // objects held
  u64 capacity;    // slots in `objects`
  void** objects;  // [0, count) held; slots above count are NULL
  u32 mag2;        // OBJECT_POOL_MAG2; 0 once destroyed
};

object_pool* object_pool_create(u64 capacity) {
  object_pool* pool = static_cast<object_pool*>(mb_allocate(sizeof(object_pool)));
  pool->count = 0;
  pool->capacity = capacity;
  pool->objects = static_cast<void**>(mb_allocate(capacity * sizeof(void*)));
  std::memset(pool->objects, 0, capacity * sizeof(void*));
  // Set after the fields are filled, so the check that follows sees a complete record.
  hx_guard_set(pool, OBJECT_POOL_MAG1, OBJECT_POOL_MAG2);
  object_pool_check(pool);
  return pool;
}

bool object_pool_check(const object_pool* pool) {
  if (!HX_GUARD_CHECK(pool, OBJECT_POOL_MAG1, OBJECT_POOL_MAG2, "object_pool_check: NULL.",
                      "object_pool_check: Mag1.", "object_pool_check: Mag2."))
    return false;
  if (pool->count > pool->capacity) {
    HX_FAIL("object_pool_check: Pool size is greater than array size.");
    return false;
  }
  return true;
}

void object_pool_destroy(object_pool* pool) {
  if (!object_pool_check(pool)) return;
  if (pool->count != 0) {
    HX_FAIL("object_pool_destroy: Pool is not empty.");
    return;
  }
  // Both words are cleared while the record is still allocated; after mb_free it may no longer be
  // written.
  pool->mag1 = 0;
  pool->mag2 = 0;
  mb_free(pool->objects);
  mb_free(pool);
}

void object_pool_put_object(object_pool* pool, void* object) {
  if (!object_pool_check(pool)) return;
  if (object == nullptr) {
    HX_FAIL("object_pool_put_object: Object is NULL.");
    return;
  }
  // A pool created with 1 slot grows at the second put to 101 slots and is next full after 101
  // objects.
  if (pool->count == pool->capacity) {
    u64 grown = pool->capacity + OBJECT_POOL_GROWTH;
    void* objects = pool->objects;
    mb_reallocate(&objects, grown * sizeof(void*));
    // Reallocation may move the array, so the pointer is taken back before the new slots are
    // cleared.
    pool->objects = static_cast<void**>(objects);
    // Uses the old capacity to find the first new slot, so capacity is raised only afterwards.
    std::memset(pool->objects + pool->capacity, 0, OBJECT_POOL_GROWTH * sizeof(void*));
    pool->capacity = grown;
  }
  pool->objects[pool->count++] = object;
}

void object_pool_get_object(object_pool* pool, void** object) {
  *object = nullptr;
  if (!object_pool_check(pool)) return;
  if (pool->count == 0) {
    HX_FAIL("object_pool_get_object: Pool is empty.");
    return;
  }
  // The newest object lies at count - 1, so count is lowered before the slot is read.
  --pool->count;
  *object = pool->objects[pool->count];
  pool->objects[pool->count] = nullptr;
}

u64 object_pool_get_count(const object_pool* pool) {
  object_pool_check(pool);
  return pool->count;
}

u64 object_pool_get_memory_size(const object_pool* pool) {
  object_pool_check(pool);
  // 40 is the size of the record with 8-byte pointers: three 8-byte fields, plus two guard words
  // that alignment pads to 8 bytes each.
  return 40 + 8 * pool->capacity;
}
