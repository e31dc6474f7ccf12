/*
 * Counts up and down on a shared 64-bit word by retrying one compare-and-swap. A failed swap
 * returns the value it found, which becomes the next guess, so the loops need no separate reload.
 */
#include "plugin/xcomm/ost_atomic.h"

uint64_t ost_atomic_cas(uint64_t* p, uint64_t expected, uint64_t desired) {
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

uint64_t ost_atomic_inc(uint64_t* p) {
  uint64_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  for (;;) {
    uint64_t found = ost_atomic_cas(p, old, old + 1);
    if (found == old) return old + 1;
    old = found;
  }
}

uint64_t ost_atomic_dec(uint64_t* p) {
  uint64_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  for (;;) {
    uint64_t found = ost_atomic_cas(p, old, old - 1);
    if (found == old) return old - 1;
    old = found;
  }
}
