// The blocklets counter: how many blocklets of the current buffer are
// parsed and how many hashed, whether the parser is working, and waits for
// either. A companion of the blocklets object (hx_blocklets.h); nothing
// else uses it.
//
// The counts are atomics that readers may read without the lock; the flags,
// wait targets and waiter counts are under the counter's mutex. Adders
// compare the new count with the lowest count a waiter waits for, and wake
// the waiters only when it is reached, so a steady stream of additions does
// not wake anybody in vain.
//
// A hashed count that is a sum over hash threads does not by itself tell
// whether one particular blocklet is hashed; blocklets_counter_wait_hashed
// therefore takes an optional readiness test, re-run after every wake-up.
//
// Errors: creation returns NULL when the system refuses the mutex or the
// condition; everything else is an assertion with the texts below.
//
// Thread safety: every operation may run on any thread; add_parsed and
// set_idle belong to the parsing thread.
#ifndef HALVEX_DATAPATH_HX_BLOCKLETS_COUNTER_H
#define HALVEX_DATAPATH_HX_BLOCKLETS_COUNTER_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 BLOCKLETS_COUNTER_MAG1 = 0xAEBB9453;
inline constexpr u32 BLOCKLETS_COUNTER_MAG2 = 0xBF375A03;

struct blocklets_counter;

// Answers whether blocklet n's hash is stored.
typedef bool (*blocklets_ready_fn)(const void* context, u64 n);

// Both counts 0, idle. NULL when the system refuses a lock.
blocklets_counter* blocklets_counter_create();
// Asserts "Blocklets counter is NULL.", "Blocklets counter MAG1." or
// "Blocklets counter MAG2.".
void blocklets_counter_check(const blocklets_counter* c, hx_check_strength strength);
// No thread may be waiting.
void blocklets_counter_destroy(blocklets_counter* c);

// Marks the parser idle (wakes every waiter) or busy.
void blocklets_counter_set_idle(blocklets_counter* c, bool idle);
bool blocklets_counter_is_idle(blocklets_counter* c);
// +1 parsed; asserts "Incrementing parse count while parser is idle." when
// idle.
void blocklets_counter_add_parsed(blocklets_counter* c);
// +n hashed.
void blocklets_counter_add_hashed(blocklets_counter* c, u32 n);
void blocklets_counter_get_counts(const blocklets_counter* c, u32* parsed, u32* hashed);

// True at once when blocklet n is parsed; otherwise waits until it is
// (true) or the parser goes idle without reaching it (false).
bool blocklets_counter_wait_parsed(blocklets_counter* c, u64 n);
// Waits until blocklet n is hashed: until `ready(context, n)` answers true,
// or, with ready NULL, until the hashed count exceeds n. The caller knows
// that blocklet n is (or will be) parsed.
void blocklets_counter_wait_hashed(blocklets_counter* c, u64 n, blocklets_ready_fn ready,
                                   const void* context);
// Waits until the parser is idle and, unless parse_only, until every parsed
// blocklet is hashed. Asserts "Postconditions violated." if that does not
// hold at the end.
void blocklets_counter_wait_idle(blocklets_counter* c, bool parse_only);
// Waits until no thread is inside a wait, then zeroes both counts and marks
// the parser idle. Asserts "Parse count waiter exists.", "Hash count waiter
// exists." or "Idle waiters exist." when waiters were left registered.
void blocklets_counter_reset(blocklets_counter* c);

#endif
