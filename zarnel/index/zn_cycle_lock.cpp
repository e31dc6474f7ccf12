/*
 * Keeps the caller's record of one locked cycle. Init fills it and sets a guard word near each
 * end; release swaps both for their complements, so a later accessor asserts instead of using old
 * fields. In between, the stale list grows by appending and shrinks by compacting in place.
 * Release alone frees that list, so each init needs its release before the record is reused or
 * dropped.
 */
#include "zarnel/index/zn_cycle_lock.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/index/zn_index_mask.h"

void zn_cycle_lock_init(zn_cycle_lock* lock, zn_cycle_cache* cycle) {
  HX_ASSERT(cycle != nullptr, "Cycle cache must not be NULL.");
  lock->mag1 = ZN_KIND_CYCLE_LOCK;
  lock->cycle = cycle;
  lock->context[0] = 0;
  lock->context[1] = 0;
  lock->stale = nullptr;
  lock->stale_count = 0;
  lock->stale_capacity = 0;
  lock->bucket = nullptr;
  lock->mag2 = ZN_CYCLE_LOCK_MAG2;
  zn_cycle_lock_check(lock);
}

void zn_cycle_lock_check(const zn_cycle_lock* lock) {
  HX_GUARD_CHECK(lock, ZN_KIND_CYCLE_LOCK, ZN_CYCLE_LOCK_MAG2, "Cycle lock is NULL.",
                 "Cycle lock mag1.", "Cycle lock mag2.");
}

bool zn_cycle_lock_is_locked(const zn_cycle_lock* lock) {
  // NULL is tested before any field is read, and the cycle pointer is compared but not followed,
  // so arbitrary bytes can be asked about.
  return lock != nullptr && lock->mag1 == ZN_KIND_CYCLE_LOCK && lock->mag2 == ZN_CYCLE_LOCK_MAG2 &&
         lock->cycle != nullptr;
}

void zn_cycle_lock_release(zn_cycle_lock* lock) {
  HX_ASSERT(zn_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
  // The cycle and bucket pointers keep their values; the guard words alone mark the record as
  // unlocked.
  lock->mag1 = ~ZN_KIND_CYCLE_LOCK;
  lock->mag2 = ~ZN_CYCLE_LOCK_MAG2;
  mb_free(lock->stale);
  lock->stale = nullptr;
  lock->stale_count = 0;
  lock->stale_capacity = 0;
}

zn_cycle_cache* zn_cycle_lock_get_cycle(const zn_cycle_lock* lock) {
  zn_cycle_lock_check(lock);
  return lock->cycle;
}

u64* zn_cycle_lock_get_context(zn_cycle_lock* lock) {
  zn_cycle_lock_check(lock);
  return lock->context;
}

void zn_cycle_lock_add_stale_entry(zn_cycle_lock* lock, const u8* hash, u32 cluster) {
  zn_cycle_lock_check(lock);
  // Also true at 0 == 0, before the first allocation. Room goes 4, 8, 16, so the fifth and ninth
  // additions reallocate and may move the list.
  if (lock->stale_count == lock->stale_capacity) {
    // A lookup meets a few stale candidates at most: start small, double.
    const u32 room = lock->stale_capacity == 0 ? 4 : lock->stale_capacity * 2;
    void* grown = lock->stale;
    if (grown == nullptr) {
      grown = mb_allocate(room * sizeof(zn_cycle_entry));
    } else {
      mb_reallocate(&grown, room * sizeof(zn_cycle_entry));
    }
    lock->stale = static_cast<zn_cycle_entry*>(grown);
    lock->stale_capacity = room;
  }
  lock->stale[lock->stale_count++] = {zn_index_mask_key_of_hash(hash), cluster};
}

bool zn_cycle_lock_has_stale_entry(const zn_cycle_lock* lock, const u8* hash, u32 cluster) {
  zn_cycle_lock_check(lock);
  // Hashes that share their first 8 bytes count as the same entry when the cluster matches too.
  const u64 key = zn_index_mask_key_of_hash(hash);
  for (u32 i = 0; i < lock->stale_count; ++i) {
    if (lock->stale[i].key == key && lock->stale[i].cluster == cluster) return true;
  }
  return false;
}

void zn_cycle_lock_remove_stale_entry(zn_cycle_lock* lock, const u8* hash, u32 cluster) {
  zn_cycle_lock_check(lock);
  HX_ASSERT(lock->stale != nullptr, "Cycle lock contains no stale entries.");
  const u64 key = zn_index_mask_key_of_hash(hash);
  u32 kept = 0;
  for (u32 i = 0; i < lock->stale_count; ++i) {
    if (lock->stale[i].key == key && lock->stale[i].cluster == cluster) continue;
    // kept never passes i, so this overwrites only entries already examined, and the order holds.
    // Removing A from A, B, A leaves B and a count of 1.
    lock->stale[kept++] = lock->stale[i];
  }
  HX_ASSERT(kept < lock->stale_count, "Cycle lock does not contain stale entry.");
  // The memory stays, so a further removal from an emptied list fails the second assertion, not
  // the first.
  lock->stale_count = kept;
}

const zn_cycle_entry* zn_cycle_lock_get_stale_entries(const zn_cycle_lock* lock, u32* count) {
  zn_cycle_lock_check(lock);
  *count = lock->stale_count;
  return lock->stale;
}

u8* zn_cycle_lock_get_bucket(const zn_cycle_lock* lock) {
  zn_cycle_lock_check(lock);
  return lock->bucket;
}

void zn_cycle_lock_set_bucket(zn_cycle_lock* lock, u8* bucket) {
  zn_cycle_lock_check(lock);
  HX_ASSERT(lock->bucket == nullptr, "Cycle lock bucket can only be set once.");
  lock->bucket = bucket;
}
