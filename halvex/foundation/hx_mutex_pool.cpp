/*
 * Guards objects by number with a fixed set of mutexes, so that indices with the same remainder
 * share one. Lock, trylock, unlock and destroy first check the guard words through
 * mutex_pool_check and then reach a mutex through mutex_at. The array of mutex pointers is filled
 * at creation and stays unchanged until destruction, so lookups read it without a lock of their
 * own.
 */
#include "halvex/foundation/hx_mutex_pool.h"

#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_order.h"
#include "halvex/foundation/hx_object.h"

struct mutex_pool {
  u32 mag1;          // MUTEX_POOL_MAG1
  const char* name;  // the caller's text, not copied
  array_t* mutexes;  // hx_mutex* elements, `count` of them
  u32 mag2;          // MUTEX_POOL_MAG2
};

namespace {

// Reduces the index modulo the pool's size: with 4 mutexes, index 5 gives mutex 1. The divisor is
// not 0, because mutex_pool_create refuses an empty pool.
hx_mutex* mutex_at(const mutex_pool* pool, u32 index) {
  u64 count = array_get_length(pool->mutexes);
  hx_mutex* m;
  std::memcpy(&m, array_get_element(pool->mutexes, index % count), sizeof m);
  return m;
}

}  // namespace

mutex_pool* mutex_pool_create(u32 count, u32 level, const char* name) {
  if (count == 0) {
    HX_FAIL("Mutex pool needs at least one mutex.");
    return nullptr;
  }
  mutex_pool* pool = static_cast<mutex_pool*>(mb_allocate(sizeof(mutex_pool)));
  pool->mag1 = MUTEX_POOL_MAG1;
  pool->name = name;
  pool->mutexes = array_create_with_capacity(sizeof(hx_mutex*), count);
  for (u32 i = 0; i < count; ++i) {
    hx_mutex* m = hx_mutex_create_printf(level, "%s %u", name != nullptr ? name : "(null)", i);
    // One class of mutex to the lock-order checker: its callers hold
    // several members at once, and order them themselves.
    hx_mutex_order_name(m, name);
    array_append(pool->mutexes, &m);
  }
  pool->mag2 = MUTEX_POOL_MAG2;
  mutex_pool_check(pool);
  return pool;
}

bool mutex_pool_check(const mutex_pool* pool) {
  return HX_GUARD_CHECK(pool, MUTEX_POOL_MAG1, MUTEX_POOL_MAG2, "Mutex pool is NULL.",
                        "Mutex pool mag1.", "Mutex pool mag2.");
}

void mutex_pool_destroy(mutex_pool* pool) {
  if (!mutex_pool_check(pool)) return;
  u64 count = array_get_length(pool->mutexes);
  // Here i stays below the count, so the modulo in mutex_at leaves it alone and each mutex is
  // destroyed once.
  for (u64 i = 0; i < count; ++i) hx_mutex_destroy(mutex_at(pool, static_cast<u32>(i)));
  array_destroy(pool->mutexes);
  pool->name = nullptr;
  hx_guard_clear(pool, MUTEX_POOL_MAG1, MUTEX_POOL_MAG2);
  mb_free(pool);
}

void mutex_pool_lock(mutex_pool* pool, u32 index) {
  if (mutex_pool_check(pool)) hx_mutex_lock(mutex_at(pool, index));
}

bool mutex_pool_trylock(mutex_pool* pool, u32 index) {
  return mutex_pool_check(pool) && hx_mutex_trylock(mutex_at(pool, index));
}

void mutex_pool_unlock(mutex_pool* pool, u32 index) {
  if (mutex_pool_check(pool)) hx_mutex_unlock(mutex_at(pool, index));
}
