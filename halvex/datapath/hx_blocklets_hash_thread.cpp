/*
 * Hashes one thread's share of the blocklets, every T-th one, away from the parsing thread.
 * Callers raise the pending count; body sleeps until there is work and work drains it in rounds,
 * filling records from the array and passing them to sg_many. After a round the progress is
 * published in a fixed order: hashed, then pending, then the shared counter. The mutex guards the
 * sleep and wake state, while hashed is atomic so that is_hashed needs no lock.
 */
#include "halvex/datapath/hx_blocklets_hash_thread.h"

#include <atomic>

#include "halvex/datapath/hx_blocklets_array.h"
#include "halvex/datapath/hx_blocklets_counter.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_thread.h"

namespace {
constexpr u64 MAX_ROUND = 256;
}

struct blocklets_hash_thread {
  u32 mag1;                    // BLOCKLETS_HASH_THREAD_MAG1
  hx_mutex mutex;              // "Blocklets hash thread mutex."; guards pending, stop, sleeping
  condition cond;              // the thread sleeps on it
  sg_many_record* records;     // R records, owned
  u64 round;                   // R = min(B, 256)
  u8 stop;                     // set by destroy
  u64 pending;                 // handed to this thread and not yet hashed
  // Advanced by the thread without the mutex. That works because reset writes it only while
  // pending is 0, when the thread is not hashing.
  u64 next;                    // number of the next blocklet to hash
  std::atomic<u64> hashed;     // this thread's blocklets hashed since the reset
  u8 sleeping;                 // waiting on cond
  blocklets_array* array;      // not owned
  blocklets_counter* counter;  // not owned
  u64 block_count;             // B
  u64 stride;                  // T
  u64 index;                   // k: this thread takes k, k + T, ...
  u32 id;                      // signature function
  hx_thread* thread;           // "blocklets_hasher"
  u32 mag2;                    // BLOCKLETS_HASH_THREAD_MAG2
};

namespace {

// Hashes while anything is pending, holding the array's shared lock.
void work(blocklets_hash_thread* t) {
  blocklets_array_lock_shared(t->array);
  for (;;) {
    hx_mutex_lock(&t->mutex);
    // The count is read afresh for each round, so blocklets added meanwhile are picked up without
    // a signal. With B = 64 and 150 pending the rounds are 64, 64 and 22.
    const u64 r = t->pending < t->round ? t->pending : t->round;
    hx_mutex_unlock(&t->mutex);
    if (r == 0) break;
    for (u64 i = 0; i < r; ++i) {
      blocklet_entry* e = blocklets_array_get(t->array, t->next);
      t->records[i] = sg_many_record{e->data, e->length, e->hash()};
      t->next += t->stride;
    }
    sg_many(t->id, t->records, r);
    // Release pairs with the acquire in is_hashed: a reader that sees the new count also sees the
    // stored hashes. It comes before the counter update, so a waiter woken by that finds this
    // round already counted.
    t->hashed.fetch_add(r, std::memory_order_release);
    // Pending first: once the counter shows everything hashed, a reset may
    // look at this thread's pending count.
    hx_mutex_lock(&t->mutex);
    t->pending -= r;
    hx_mutex_unlock(&t->mutex);
    blocklets_counter_add_hashed(t->counter, static_cast<u32>(r));
  }
  blocklets_array_unlock_shared(t->array);
}

void body(void* argument) {
  auto* t = static_cast<blocklets_hash_thread*>(argument);
  for (;;) {
    hx_mutex_lock(&t->mutex);
    // The loop rechecks after each wake-up, since a condition wait may return with nothing to do.
    // Any pending count above 0 ends it; the threshold of B lies in add_pending, which decides
    // when to signal.
    while (t->pending == 0 && !t->stop) {
      t->sleeping = 1;
      condition_wait(&t->cond);
    }
    t->sleeping = 0;
    // A stop request with work left still goes through work; the thread ends on a later pass, once
    // pending is 0.
    const bool stop = t->stop && t->pending == 0;
    hx_mutex_unlock(&t->mutex);
    if (stop) return;
    work(t);
  }
}

}  // namespace

u64 blocklets_hash_thread_create(blocklets_array* array, blocklets_counter* counter, u64 index,
                                 u64 stride, u64 block_count, u32 id, blocklets_hash_thread** out) {
  *out = nullptr;
  // No constructor runs on this memory, so the fields are set one by one, and before
  // hx_thread_create, because body may read them at once.
  auto* t = static_cast<blocklets_hash_thread*>(mb_allocate(sizeof(blocklets_hash_thread)));
  hx_mutex_init(&t->mutex, "Blocklets hash thread mutex.", HX_MUTEX_NO_LEVEL);
  condition_init(&t->cond, &t->mutex);
  t->round = block_count < MAX_ROUND ? block_count : MAX_ROUND;
  t->records = static_cast<sg_many_record*>(mb_allocate(t->round * sizeof(sg_many_record)));
  t->stop = 0;
  t->pending = 0;
  t->next = index;
  t->hashed.store(0, std::memory_order_relaxed);
  t->sleeping = 0;
  t->array = array;
  t->counter = counter;
  t->block_count = block_count;
  t->stride = stride;
  t->index = index;
  t->id = id;
  hx_guard_set(t, BLOCKLETS_HASH_THREAD_MAG1, BLOCKLETS_HASH_THREAD_MAG2);
  t->thread = hx_thread_create(body, t, "blocklets_hasher");
  // Undoes the steps above in reverse. *out is still null, so the caller has nothing to destroy.
  if (t->thread == nullptr) {
    hx_guard_clear(t, BLOCKLETS_HASH_THREAD_MAG1, BLOCKLETS_HASH_THREAD_MAG2);
    condition_finalise(&t->cond);
    hx_mutex_finalise(&t->mutex);
    mb_free(t->records);
    mb_free(t);
    u64 es = es_create(ES_OUT_OF_RESOURCES, "Internal reference #5D03B2C1.");
    es_add(es, "Out of memory or other system resources.");
    es_add(es, "Error creating blocklets hash thread.");
    return es;
  }
  *out = t;
  return 0;
}

void blocklets_hash_thread_check(const blocklets_hash_thread* t, hx_check_strength) {
  HX_GUARD_CHECK(t, BLOCKLETS_HASH_THREAD_MAG1, BLOCKLETS_HASH_THREAD_MAG2,
                 "Blocklets hash thread is NULL.", "Blocklets hash thread MAG1.",
                 "Blocklets hash thread MAG2.");
}

void blocklets_hash_thread_destroy(blocklets_hash_thread* t) {
  if (t == nullptr) return;
  blocklets_hash_thread_check(t, HX_CHECK_LIGHT);
  hx_mutex_lock(&t->mutex);
  t->stop = 1;
  condition_signal(&t->cond);
  hx_mutex_unlock(&t->mutex);
  // Nothing may be freed before the join: the thread still uses the mutex, the records, the array
  // and the counter while it finishes its pending work.
  hx_thread_join(t->thread);
  hx_guard_clear(t, BLOCKLETS_HASH_THREAD_MAG1, BLOCKLETS_HASH_THREAD_MAG2);
  condition_finalise(&t->cond);
  hx_mutex_finalise(&t->mutex);
  mb_free(t->records);
  mb_free(t);
}

// The n entries must already be in the array, since an awake thread may fetch them as soon as the
// mutex is released.
void blocklets_hash_thread_add_pending(blocklets_hash_thread* t, u64 n) {
  hx_mutex_lock(&t->mutex);
  t->pending += n;
  if (t->sleeping && t->pending >= t->block_count) condition_signal(&t->cond);
  hx_mutex_unlock(&t->mutex);
}

void blocklets_hash_thread_wake(blocklets_hash_thread* t) {
  hx_mutex_lock(&t->mutex);
  if (t->sleeping && t->pending > 0) condition_signal(&t->cond);
  hx_mutex_unlock(&t->mutex);
}

void blocklets_hash_thread_reset(blocklets_hash_thread* t, u64 index) {
  blocklets_hash_thread_check(t, HX_CHECK_LIGHT);
  hx_mutex_lock(&t->mutex);
  const bool busy = t->pending != 0;
  if (!busy) {
    t->next = index;
    t->hashed.store(0, std::memory_order_release);
  }
  hx_mutex_unlock(&t->mutex);
  // Raised after the unlock, so a handler that throws does not leave the mutex held.
  if (busy) HX_FAIL("Resetting hash thread which has not finished working.");
}

bool blocklets_hash_thread_is_hashed(const blocklets_hash_thread* t, u64 n) {
  // n / T is the blocklet's position within its thread's own sequence. With T = 3, thread 1 takes
  // 1, 4, 7; blocklet 7 has position 2 and is ready once hashed reaches 3.
  return t->hashed.load(std::memory_order_acquire) > n / t->stride;
}
