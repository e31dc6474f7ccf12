// The key hash: CityHash64 of the published CityHash version 1.1.
//
// Hash tables place keys by it, and other modules (the metrics map, the
// block store's own maps) rely on its exact values, so it must never change:
// the values equal those of the published algorithm, unseeded, on every
// platform (bytes are read little-endian whatever the host order).
#ifndef HALVEX_FOUNDATION_HX_CITYHASH_H
#define HALVEX_FOUNDATION_HX_CITYHASH_H

#include <cstring>

#include "halvex/foundation/hx_types.h"

// Hash of `length` bytes at `bytes` (which may be NULL when length is 0).
// Pure function: thread-safe, never fails.
u64 cityhash64(const void* bytes, u64 length) noexcept;

// cityhash64 of exactly 8 bytes, inline for the hash tables' commonest key
// (the algorithm's path for inputs of 8 to 16 bytes, with both of its
// 8-byte reads on the same word).
inline u64 cityhash64_8(const void* bytes) noexcept {
  constexpr u64 k2 = 0x9ae16a3b2f90404fULL;
  constexpr u64 mul = k2 + 8 * 2;
  u64 word;
  std::memcpy(&word, bytes, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  const u64 a = word + k2;
  const u64 b = word;
  const u64 c = ((b >> 37) | (b << 27)) * mul + a;
  const u64 d = (((a >> 25) | (a << 39)) + b) * mul;
  u64 x = (c ^ d) * mul;
  x ^= x >> 47;
  u64 y = (d ^ x) * mul;
  y ^= y >> 47;
  return y * mul;
}

#endif
