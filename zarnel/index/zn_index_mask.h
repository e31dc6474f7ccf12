// The bit fields of a blocklet's hash key (the first 8 bytes of its hash,
// read little-endian). Each reader of the key owns a field that no other
// reader uses, so that routing, sampling, bucket choice and the run bitmap
// stay independent of one another:
//
//   bits 63 .. 64-n   a cycle's hash mask (n <= 32), the index tree's routing
//   bits 32 ..        sample bits of BlockletIndexFrequency (log2 F of them)
//   bits  0 .. 31     bucket selector: (low word) mod bucket count
//   bits 28 .. 31     run selector of the run bitmap
//   bits  0 .. 27     seed of the run bitmap's bit positions
//
// Pure functions; no state, safe from any thread.
#ifndef ZARNEL_INDEX_ZN_INDEX_MASK_H
#define ZARNEL_INDEX_ZN_INDEX_MASK_H

#include "halvex/foundation/hx_types.h"

// The run selector of the run bitmap within the low word.
inline constexpr u32 ZN_INDEX_MASK_RUN_BITS = 0xF0000000u;

// The hash key of a blocklet hash: its first 8 bytes, little-endian.
// REQUIRES: hash holds at least 8 bytes.
u64 zn_index_mask_key_of_hash(const u8* hash);

// `mask` with only its top `bits` bits kept (0 for bits = 0). Asserts "Hash
// mask bit count too high." for bits above 32.
u64 zn_index_mask_normalise(u64 mask, u32 bits);

// The most mask bits a cycle may have when the sample bits are
// `frequency_mask` (BlockletIndexFrequency - 1, low byte): 32 minus its set
// bits, which keeps the tree's routing bits clear of the sample bits.
u32 zn_index_mask_max_bits(u8 frequency_mask);

// True when the key lies outside the sampled part of the index.
bool zn_index_mask_skips_key(u8 frequency_mask, u64 key);

u32 zn_index_mask_high_word(u64 key);
u32 zn_index_mask_low_word(u64 key);
u32 zn_index_mask_run_field(u64 key);   // bits 28..31, as 0..15
u32 zn_index_mask_seed_field(u64 key);  // bits 0..27

#endif
