// The object pool: released objects of one kind kept for reuse, last in
// first out.
//
// The pool holds pointers only; it neither creates nor destroys the objects.
// Whoever takes an object out owns it; an object put in belongs to the pool
// until it is taken again. A pool must be empty when it is destroyed.
//
// Failures are assertions (programming errors): putting NULL, taking from an
// empty pool, destroying a pool that still holds objects.
//
// Thread safety: none. A pool belongs to one user at a time (the mutex
// space, for example, uses its pool under its main lock).
#ifndef HALVEX_FOUNDATION_HX_OBJECT_POOL_H
#define HALVEX_FOUNDATION_HX_OBJECT_POOL_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 OBJECT_POOL_MAG1 = 0x54A9C21F;
inline constexpr u32 OBJECT_POOL_MAG2 = 0x9EC30A04;
// Slots added each time a full pool receives an object.
inline constexpr u64 OBJECT_POOL_GROWTH = 100;

struct object_pool;

// A pool with room for `capacity` objects before its first growth.
object_pool* object_pool_create(u64 capacity);
// Asserts "object_pool_check: NULL.", "object_pool_check: Mag1.",
// "object_pool_check: Mag2." and "object_pool_check: Pool size is greater
// than array size."; true when all is well.
bool object_pool_check(const object_pool* pool);
// Frees the pool ("object_pool_destroy: Pool is not empty." while it holds
// objects). Stores 0 in both guard words.
void object_pool_destroy(object_pool* pool);

// Keeps `object` ("object_pool_put_object: Object is NULL." for NULL); a
// full pool first grows by OBJECT_POOL_GROWTH slots.
void object_pool_put_object(object_pool* pool, void* object);
// Takes the most recently put object into *object ("object_pool_get_object:
// Pool is empty." when empty; *object is then NULL).
void object_pool_get_object(object_pool* pool, void** object);

u64 object_pool_get_count(const object_pool* pool);
// 40 + 8 per slot.
u64 object_pool_get_memory_size(const object_pool* pool);

#endif
