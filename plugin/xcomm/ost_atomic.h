// 64-bit atomic counters of the transport and data-mover modules (sequentially
// consistent).
#ifndef KORVANE_PLUGIN_XCOMM_OST_ATOMIC_H_
#define KORVANE_PLUGIN_XCOMM_OST_ATOMIC_H_

#include <stdint.h>

// Atomic compare-and-swap of a 64-bit word: returns the value found (equal to
// `expected` when the swap happened).
uint64_t ost_atomic_cas(uint64_t* p, uint64_t expected, uint64_t desired);
// Add or subtract one atomically; return the new value.
uint64_t ost_atomic_inc(uint64_t* p);
uint64_t ost_atomic_dec(uint64_t* p);

#endif  // KORVANE_PLUGIN_XCOMM_OST_ATOMIC_H_
