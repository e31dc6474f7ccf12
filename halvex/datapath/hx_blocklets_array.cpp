/*
 * Keeps variable-width records in one growable byte buffer, addressed by index times stride. A
 * buffer's size is first announced, which reserves room, and then blocklets are appended one by
 * one. An append normally runs under the shared lock, beside threads that fill in hashes, and
 * takes the exclusive lock only when the reserve is used up. The atomic count publishes each
 * record once its data and length are written. Clearing resets the count but keeps the memory, so
 * later buffers reuse it.
 */
#include "halvex/datapath/hx_blocklets_array.h"

#include <atomic>
#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_shared.h"

struct blocklets_array {
  u32 mag1;                // BLOCKLETS_ARRAY_MAG1
  log_object* log;         // the caller's log, NULL for none
  mutex_shared lock;       // "Blocklets array mutex."
  u8* entries;             // capacity x stride bytes; moves only under the exclusive lock
  u64 capacity;            // entries the buffer holds
  std::atomic<u64> count;  // entries appended since the clear
  u64 stride;              // bytes per entry: record and hash, 8-byte aligned
  u64 width;               // hash bytes
  u64 anticipated;         // bytes announced for the current buffer
  u64 mean;                // the parser's mean blocklet length
  u32 mag2;                // BLOCKLETS_ARRAY_MAG2
};

u64 blocklets_array_create(log_object* log, u64 width, u64 mean, blocklets_array** out) {
  *out = nullptr;
  // capacity_for divides by the mean, so zero has to be refused here.
  if (mean == 0) {
    HX_FAIL("Mean blocklet length must not be zero.");
    return es_create(ES_INVALID_ARGUMENT, "Mean blocklet length must not be zero.");
  }
  auto* a = static_cast<blocklets_array*>(mb_allocate(sizeof(blocklets_array)));
  if (!mutex_shared_init(&a->lock, "Blocklets array mutex.", HX_MUTEX_NO_LEVEL)) {
    mb_free(a);
    u64 es = es_create(ES_OUT_OF_RESOURCES, "Internal reference #4B1E7A20.");
    es_add(es, "Error creating shared mutex \"Blocklets array mutex.\".");
    return es;
  }
  a->log = log;
  a->entries = nullptr;
  a->capacity = 0;
  a->count.store(0, std::memory_order_relaxed);
  // The hash is padded to a multiple of 8 so that the next record's pointer and length stay
  // aligned: a width of 20 takes 24 bytes, a width of 16 stays 16.
  a->stride = sizeof(blocklet_entry) + ((width + 7) & ~u64{7});
  a->width = width;
  a->anticipated = 0;
  a->mean = mean;
  // The guards go in last, so the checks accept the object only once its fields are filled.
  hx_guard_set(a, BLOCKLETS_ARRAY_MAG1, BLOCKLETS_ARRAY_MAG2);
  *out = a;
  return 0;
}

void blocklets_array_check(const blocklets_array* a, hx_check_strength) {
  HX_GUARD_CHECK(a, BLOCKLETS_ARRAY_MAG1, BLOCKLETS_ARRAY_MAG2, "Blocklets array is NULL.",
                 "Blocklets MAG1.", "Blocklets MAG2.");
}

void blocklets_array_destroy(blocklets_array* a) {
  if (a == nullptr) return;
  blocklets_array_check(a, HX_CHECK_LIGHT);
  hx_guard_clear(a, BLOCKLETS_ARRAY_MAG1, BLOCKLETS_ARRAY_MAG2);
  mutex_shared_finalise(&a->lock);
  mb_free(a->entries);
  mb_free(a);
}

namespace {

// Called under the exclusive lock.
void ensure_capacity(blocklets_array* a, u64 wanted) {
  if (wanted <= a->capacity) return;
  void* p = a->entries;
  mb_reallocate(&p, wanted * a->stride);
  a->entries = static_cast<u8*>(p);
  a->capacity = wanted;
}

// Counts the entries already present, so a second buffer since the clear gets its full reserve
// too. With 100 entries, 1048576 bytes and a mean of 512, expected is 8192 and the result 8292;
// with a mean of 8192, expected is only 512, so the floor of 1024 gives 1124.
u64 capacity_for(const blocklets_array* a, u64 bytes) {
  const u64 expected = 4 * bytes / a->mean;
  return a->count.load(std::memory_order_relaxed) + (expected > 1024 ? expected : 1024);
}

}  // namespace

void blocklets_array_announce(blocklets_array* a, u64 bytes) {
  mutex_shared_lock(&a->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  a->anticipated = bytes;
  ensure_capacity(a, capacity_for(a, bytes));
  mutex_shared_unlock(&a->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

u64 blocklets_array_append(blocklets_array* a, const u8* data, u64 length) {
  // Relaxed is enough, as only the parsing thread changes the count and the capacity.
  const u64 i = a->count.load(std::memory_order_relaxed);
  if (i < a->capacity) {
    // Room: hash threads may go on reading other entries meanwhile.
    mutex_shared_lock(&a->lock, MUTEX_SHARED_LOCK_SHARED);
    const u8* before = a->entries;
    auto* e = reinterpret_cast<blocklet_entry*>(a->entries + i * a->stride);
    e->data = data;
    e->length = length;
    // The release store pairs with the acquire in blocklets_array_count: whoever sees i + 1 also
    // sees this entry's data and length. It must therefore stay after both writes.
    a->count.store(i + 1, std::memory_order_release);
    if (a->entries != before) HX_FAIL("Blocklet array data has moved.");
    mutex_shared_unlock(&a->lock, MUTEX_SHARED_LOCK_SHARED);
    return i;
  }
  // Full: waits until every hash thread has left the array.
  mutex_shared_lock(&a->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  if (a->log != nullptr) {
    log_printf(a->log, LOG_DEBUG, __FILE__, __func__, __LINE__,
               "Blocklets array resizing. Anticipated %lu blocklets in %lu bytes.",
               static_cast<unsigned long>(i), static_cast<unsigned long>(a->anticipated));
  }
  u64 wanted = capacity_for(a, a->anticipated);
  if (wanted <= i) wanted = i + 1024;
  ensure_capacity(a, wanted);
  auto* e = reinterpret_cast<blocklet_entry*>(a->entries + i * a->stride);
  e->data = data;
  e->length = length;
  a->count.store(i + 1, std::memory_order_release);
  mutex_shared_unlock(&a->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return i;
}

u64 blocklets_array_count(const blocklets_array* a) {
  return a->count.load(std::memory_order_acquire);
}

void blocklets_array_clear(blocklets_array* a) {
  blocklets_array_check(a, HX_CHECK_LIGHT);
  // Waits until the holders of the shared lock have left, so no entry is dropped while in use.
  mutex_shared_lock(&a->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  a->count.store(0, std::memory_order_release);
  mutex_shared_unlock(&a->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

// While this is held, a growing append and a clear have to wait, so the holder must call neither
// itself.
void blocklets_array_lock_shared(blocklets_array* a) {
  mutex_shared_lock(&a->lock, MUTEX_SHARED_LOCK_SHARED);
}

void blocklets_array_unlock_shared(blocklets_array* a) {
  mutex_shared_unlock(&a->lock, MUTEX_SHARED_LOCK_SHARED);
}

blocklet_entry* blocklets_array_get(blocklets_array* a, u64 i) {
  return reinterpret_cast<blocklet_entry*>(a->entries + i * a->stride);
}

// Does not test whether the hash has been written; the caller must have waited for that, or it
// gets whatever bytes stand there.
void blocklets_array_copy_out(blocklets_array* a, u64 i, u64* length, void* hash) {
  mutex_shared_lock(&a->lock, MUTEX_SHARED_LOCK_SHARED);
  // Tested under the lock, so that a clear cannot come between the test and the copy.
  if (i >= a->count.load(std::memory_order_acquire)) {
    mutex_shared_unlock(&a->lock, MUTEX_SHARED_LOCK_SHARED);
    HX_FAIL("Blocklet %lu is beyond the array.", static_cast<unsigned long>(i));
    return;
  }
  const blocklet_entry* e = blocklets_array_get(a, i);
  *length = e->length;
  if (hash != nullptr) std::memcpy(hash, e->hash(), a->width);
  mutex_shared_unlock(&a->lock, MUTEX_SHARED_LOCK_SHARED);
}
