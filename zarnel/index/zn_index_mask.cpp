#include "zarnel/index/zn_index_mask.h"

#include "halvex/foundation/hx_assert.h"

u64 zn_index_mask_key_of_hash(const u8* hash) {
  u64 key = 0;
  for (int i = 7; i >= 0; i--) key = (key << 8) | hash[i];
  return key;
}

u64 zn_index_mask_normalise(u64 mask, u32 bits) {
  HX_ASSERT(bits <= 32, "Hash mask bit count too high.");
  if (bits == 0) return 0;
  return mask & (~u64{0} << (64 - bits));
}

u32 zn_index_mask_max_bits(u8 frequency_mask) {
  return 32 - static_cast<u32>(__builtin_popcount(frequency_mask));
}

bool zn_index_mask_skips_key(u8 frequency_mask, u64 key) {
  return ((key >> 32) & frequency_mask) != 0;
}

u32 zn_index_mask_high_word(u64 key) { return static_cast<u32>(key >> 32); }
u32 zn_index_mask_low_word(u64 key) { return static_cast<u32>(key); }
u32 zn_index_mask_run_field(u64 key) {
  return (static_cast<u32>(key) & ZN_INDEX_MASK_RUN_BITS) >> 28;
}
u32 zn_index_mask_seed_field(u64 key) { return static_cast<u32>(key) & 0x0FFFFFFFu; }
