// Blocklet hashing threads ("blocklets_hasher"): T of them hash the
// blocklets of a blocklets object (hx_blocklets.h) in modes 2 and 3, thread
// k taking blocklets k, k + T, k + 2T, ... in that order, in rounds of up to
// min(B, 256) through sg_many. A companion of the blocklets object; nothing
// else uses it.
//
// A thread works while it has pending blocklets and sleeps otherwise. It is
// woken when its pending count reaches B, or by the flush at the end of a
// buffer whatever the count. While working it holds the array's shared
// lock, so the entry buffer cannot move under it; it lets go only while it
// sleeps.
//
// Readiness: each thread counts the blocklets it has hashed since the
// reset. Since it hashes its own blocklets in order, blocklet n is hashed
// exactly when thread n mod T has hashed more than n / T of them; the
// hashed count of the counter (a sum over threads) cannot tell that.
//
// Errors: creation returns an error stack when the system refuses the
// thread; everything else is an assertion.
//
// Thread safety: add_pending, wake and is_hashed may run on any thread;
// reset only while the thread has nothing pending (it asserts "Resetting
// hash thread which has not finished working." otherwise).
#ifndef HALVEX_DATAPATH_HX_BLOCKLETS_HASH_THREAD_H
#define HALVEX_DATAPATH_HX_BLOCKLETS_HASH_THREAD_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 BLOCKLETS_HASH_THREAD_MAG1 = 0xD1F30905;
inline constexpr u32 BLOCKLETS_HASH_THREAD_MAG2 = 0xF910CE20;

struct blocklets_array;
struct blocklets_counter;
struct blocklets_hash_thread;

// Thread `index` of `stride` (= T), hashing with signature `id` in batches
// of B = block_count. Neither the array nor the counter is owned; both must
// outlive the thread.
u64 blocklets_hash_thread_create(blocklets_array* array, blocklets_counter* counter, u64 index,
                                 u64 stride, u64 block_count, u32 id, blocklets_hash_thread** out);
// Asserts "Blocklets hash thread is NULL.", "Blocklets hash thread MAG1." or
// "Blocklets hash thread MAG2.".
void blocklets_hash_thread_check(const blocklets_hash_thread* t, hx_check_strength strength);
// Stops the thread (pending blocklets are hashed first) and joins it.
void blocklets_hash_thread_destroy(blocklets_hash_thread* t);

// n more blocklets of this thread were parsed; wakes it when B are pending.
void blocklets_hash_thread_add_pending(blocklets_hash_thread* t, u64 n);
// End of a buffer: wakes the thread if it sleeps with work pending.
void blocklets_hash_thread_wake(blocklets_hash_thread* t);
// Next blocklet `index` (its own number), hashed count 0.
void blocklets_hash_thread_reset(blocklets_hash_thread* t, u64 index);
// True when blocklet n (one of this thread's) has its hash stored.
bool blocklets_hash_thread_is_hashed(const blocklets_hash_thread* t, u64 n);

#endif
