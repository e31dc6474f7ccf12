#include "halvex/foundation/hx_bit.h"

#include "halvex/foundation/hx_assert.h"

u64 hx_bit_insert_zero(u64 word, u32 n) {
  HX_ASSERT(n <= 63, "Bit is out of range.");
  if (n > 63) return word;
  // Bits 0..n take part in the shift; everything above stays put.
  const u64 moving = n == 63 ? ~u64{0} : ((u64{1} << (n + 1)) - 1);
  return (word & ~moving) | ((word << 1) & moving);
}

u32 hx_bit_count(u64 word) noexcept { return static_cast<u32>(__builtin_popcountll(word)); }

int hx_bit_highest(u64 word) noexcept { return word == 0 ? -1 : 63 - __builtin_clzll(word); }
