// Operations on single 64-bit words, shared by the bitmaps and the slab
// allocator's frame maps. Bit 0 is the least significant bit.
//
// Pure functions, thread-safe. Only hx_bit_insert_zero can assert.
#ifndef HALVEX_FOUNDATION_HX_BIT_H
#define HALVEX_FOUNDATION_HX_BIT_H

#include "halvex/foundation/hx_types.h"

// `word` with bits 0 .. n-1 moved up one place and bit 0 cleared: the old
// bit n is dropped, bits above n are unchanged. REQUIRES: n <= 63, else
// asserts "Bit is out of range.".
u64 hx_bit_insert_zero(u64 word, u32 n);

// Number of set bits.
u32 hx_bit_count(u64 word) noexcept;

// Index of the highest set bit, -1 when the word is 0.
int hx_bit_highest(u64 word) noexcept;

#endif
