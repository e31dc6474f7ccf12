// The mutex pool: many indexed objects spread over a fixed set of mutexes.
//
// An object with index i is guarded by mutex number i mod count, so the
// pool bounds the number of mutexes while keeping unrelated objects mostly
// apart. The block store's index uses one.
//
// Failures are assertions: a NULL or foreign pool, and (as with any
// hx_mutex) relocking or unlocking a mutex one does not hold.
//
// Thread safety: any thread may lock and unlock; create and destroy run
// while no other thread uses the pool.
#ifndef HALVEX_FOUNDATION_HX_MUTEX_POOL_H
#define HALVEX_FOUNDATION_HX_MUTEX_POOL_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 MUTEX_POOL_MAG1 = 0xE29881BF;
inline constexpr u32 MUTEX_POOL_MAG2 = 0x94F7D7A3;

struct mutex_pool;

// `count` mutexes named "%s %u" (name, index from 0), each with `level`. The
// name is not copied and must outlive the pool. A count of 0 asserts
// "Mutex pool needs at least one mutex." (every index is reduced modulo the
// count) and answers NULL.
mutex_pool* mutex_pool_create(u32 count, u32 level, const char* name);
// Asserts "Mutex pool is NULL.", "Mutex pool mag1." or "Mutex pool mag2.".
bool mutex_pool_check(const mutex_pool* pool);
// Destroys the mutexes (all unlocked) and the pool.
void mutex_pool_destroy(mutex_pool* pool);

void mutex_pool_lock(mutex_pool* pool, u32 index);
bool mutex_pool_trylock(mutex_pool* pool, u32 index);
void mutex_pool_unlock(mutex_pool* pool, u32 index);

#endif
