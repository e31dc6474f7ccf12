// Conditions, mutex variables, latches and atomics: the waiting and counting
// primitives of Halvex.
//
// Time-outs: every timed wait measures time on the monotonic clock (a change
// of the wall clock neither shortens nor stretches it), and a timed wait of a
// mutex variable has one deadline for the whole call: wake-ups that leave the
// test unmet do not restart the time-out.
//
// Failures of the underlying POSIX calls are assertions (texts below), except
// in condition_timed_wait, which answers false, and in the creators, which
// answer NULL when the system refuses.
#ifndef HALVEX_FOUNDATION_HX_COND_H
#define HALVEX_FOUNDATION_HX_COND_H

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_types.h"

// ------------------------------------------------------------- conditions

inline constexpr u32 CONDITION_MAG1 = 0xD532E5B3;
inline constexpr u32 CONDITION_MAG2 = 0xE6CE36A5;

// A POSIX condition variable bound for life to one hx_mutex. It lives at most
// as long as that mutex.
struct condition {
  u32 mag1;             // CONDITION_MAG1 while usable
  hx_mutex* mutex;      // released and retaken by every wait; never changes
  pthread_cond_t cond;  // waits measure the monotonic clock
  u32 mag2;             // CONDITION_MAG2 while usable
};

// Sets up an embedded condition bound to m; a refusal of the system asserts
// "pthread_cond_init() failed with code %d.".
void condition_init(condition* c, hx_mutex* m);
// Allocates and sets up; NULL when the system refuses.
condition* condition_create(hx_mutex* m);
// Wake every / one waiter; may be called with or without the mutex held.
void condition_broadcast(condition* c);
void condition_signal(condition* c);
// The caller holds the bound mutex; it is released while waiting and held
// again on return. May return without a wake-up: re-test in a loop.
void condition_wait(condition* c);
// As condition_wait for at most `milliseconds`: true when woken, false on
// time-out or any failure of the wait.
bool condition_timed_wait(condition* c, u64 milliseconds);
// As condition_wait until `deadline` on CLOCK_MONOTONIC (see
// condition_deadline): true when woken, false on time-out or failure.
bool condition_timed_wait_until(condition* c, const struct timespec* deadline);
// `now` plus `milliseconds`, normalised; saturates instead of overflowing.
struct timespec condition_deadline(const struct timespec& now, u64 milliseconds);
// Ends an embedded condition (does not touch the mutex).
void condition_finalise(condition* c);
void condition_destroy(condition* c);
// Asserts "Thread cond is NULL!", "Mag1 failed.", "Mag2 failed.".
void condition_check(const condition* c);

// -------------------------------------------------------- mutex variables

// A u64 guarded by its own mutex and condition; every change wakes all
// waiters. Fully thread-safe. Destroy it only when no thread waits on it.
struct mutex_variable;

inline constexpr u32 MUTEX_VARIABLE_MAG1 = 0xAC35CFB1;
inline constexpr u32 MUTEX_VARIABLE_MAG2 = 0x16686E57;

// `name` is not copied and must outlive the variable. NULL when the
// condition cannot be made.
mutex_variable* mutex_variable_create(u64 initial_value, const char* name);
void mutex_variable_destroy(mutex_variable* mv);
// Asserts "mutex_variable_check: NULL" and "mutex_variable_check: Mag1."
// (for either guard word).
void mutex_variable_check(const mutex_variable* mv);

void mutex_variable_set(mutex_variable* mv, u64 value);
u64 mutex_variable_get(mutex_variable* mv);
// Value 0 asserts "mutex_variable_decrement: Attempted decrement when zero".
void mutex_variable_decrement(mutex_variable* mv);
// value < n asserts "mutex_variable_subtract: Subtraction would result in
// negative value".
void mutex_variable_subtract(mutex_variable* mv, u64 n);
// Returns the value before; a sum above 2^64 - 1 asserts "Addition would
// result in value greater than UWIDE_MAX".
u64 mutex_variable_add(mutex_variable* mv, u64 n);
u64 mutex_variable_add_get(mutex_variable* mv, u64 n);
void mutex_variable_increment(mutex_variable* mv);
u64 mutex_variable_increment_get(mutex_variable* mv);

// Return when the value meets the test (at once when it already does).
void mutex_variable_wait_equal(mutex_variable* mv, u64 target);
void mutex_variable_wait_below(mutex_variable* mv, u64 bound);
void mutex_variable_wait_above(mutex_variable* mv, u64 bound);
void mutex_variable_wait_at_least(mutex_variable* mv, u64 bound);
// The same with at most timeout_ms for the whole call (negative: no limit,
// and the answer is true). True when the test holds, false on time-out.
bool mutex_variable_timed_wait_equal(mutex_variable* mv, i32 timeout_ms, u64 target);
bool mutex_variable_timed_wait_below(mutex_variable* mv, i32 timeout_ms, u64 bound);
bool mutex_variable_timed_wait_above(mutex_variable* mv, i32 timeout_ms, u64 bound);
bool mutex_variable_timed_wait_at_least(mutex_variable* mv, i32 timeout_ms, u64 bound);

// ---------------------------------------------------------------- latches

inline constexpr u32 HX_LATCH_MAG1 = 0x5FF9816C;
inline constexpr u32 HX_LATCH_MAG2 = 0xA3B8A03D;

// A sticky one-byte flag in the caller's memory: it moves away from its
// initial value and never back. No lock: one writer.
struct hx_latch {
  u32 mag1;    // HX_LATCH_MAG1 while usable
  u8 initial;  // value given at init
  u8 current;  // present value
  u32 mag2;    // HX_LATCH_MAG2 while usable
};

void hx_latch_init(hx_latch* l, u8 value);
// current = value unless value equals the initial value.
void hx_latch_set(hx_latch* l, u8 value);
u8 hx_latch_value(hx_latch* l);
u8 hx_latch_initial(hx_latch* l);
void hx_latch_destroy(hx_latch* l);
// Asserts "NULL latch object.", "Invalid latch leading magic.", "Invalid
// latch trailing magic.".
void hx_latch_check(const hx_latch* l);

// ---------------------------------------------------------------- atomics
// Naturally aligned lock-free words. Read-modify-writes are sequentially
// consistent; get and set are single loads (acquire) and stores (release).

struct hx_atomic32 {
  std::atomic<u32> value;
};
struct hx_atomic64 {
  std::atomic<u64> value;
};
struct hx_atomic_ptr {
  std::atomic<void*> value;
};

inline void hx_atomic_init_32(hx_atomic32* a, u32 v) {
  a->value.store(v, std::memory_order_relaxed);
}
inline void hx_atomic_init_64(hx_atomic64* a, u64 v) {
  a->value.store(v, std::memory_order_relaxed);
}
inline void hx_atomic_init_ptr(hx_atomic_ptr* a, void* v) {
  a->value.store(v, std::memory_order_relaxed);
}
inline void hx_atomic_destroy_32(hx_atomic32*) {}
inline void hx_atomic_destroy_64(hx_atomic64*) {}
inline void hx_atomic_destroy_ptr(hx_atomic_ptr*) {}
inline void hx_atomic_set_32(hx_atomic32* a, u32 v) {
  a->value.store(v, std::memory_order_release);
}
inline void hx_atomic_set_64(hx_atomic64* a, u64 v) {
  a->value.store(v, std::memory_order_release);
}
inline void hx_atomic_set_ptr(hx_atomic_ptr* a, void* v) {
  a->value.store(v, std::memory_order_release);
}
inline u32 hx_atomic_get_32(const hx_atomic32* a) {
  return a->value.load(std::memory_order_acquire);
}
inline u64 hx_atomic_get_64(const hx_atomic64* a) {
  return a->value.load(std::memory_order_acquire);
}
inline void* hx_atomic_get_ptr(const hx_atomic_ptr* a) {
  return a->value.load(std::memory_order_acquire);
}
// A negative n subtracts.
inline void hx_atomic_add_32(hx_atomic32* a, i32 n) { a->value.fetch_add(static_cast<u32>(n)); }
inline void hx_atomic_add_64(hx_atomic64* a, i64 n) { a->value.fetch_add(static_cast<u64>(n)); }
inline u32 hx_atomic_add_fetch_32(hx_atomic32* a, i32 n) {
  return a->value.fetch_add(static_cast<u32>(n)) + static_cast<u32>(n);
}
inline u64 hx_atomic_add_fetch_64(hx_atomic64* a, i64 n) {
  return a->value.fetch_add(static_cast<u64>(n)) + static_cast<u64>(n);
}
inline void hx_atomic_decrement_32(hx_atomic32* a) { a->value.fetch_sub(1); }
inline void hx_atomic_decrement_64(hx_atomic64* a) { a->value.fetch_sub(1); }
inline u32 hx_atomic_decrement_fetch_32(hx_atomic32* a) { return a->value.fetch_sub(1) - 1; }
inline u64 hx_atomic_decrement_fetch_64(hx_atomic64* a) { return a->value.fetch_sub(1) - 1; }
// Stores `desired` when the word equals `expected`; returns the value before
// either way.
inline u32 hx_atomic_compare_exchange_32(hx_atomic32* a, u32 expected, u32 desired) {
  a->value.compare_exchange_strong(expected, desired);
  return expected;
}
inline u64 hx_atomic_compare_exchange_64(hx_atomic64* a, u64 expected, u64 desired) {
  a->value.compare_exchange_strong(expected, desired);
  return expected;
}
inline void* hx_atomic_compare_exchange_ptr(hx_atomic_ptr* a, void* expected, void* desired) {
  a->value.compare_exchange_strong(expected, desired);
  return expected;
}

#endif
