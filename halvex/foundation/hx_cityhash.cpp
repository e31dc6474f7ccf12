// CityHash64, version 1.1, written from the published description of the
// algorithm. Inputs of up to 64 bytes take one of four short paths; longer
// inputs are consumed 64 bytes at a time into a 56-byte state, with the last
// 64 bytes of the input hashed into the initial state first.
#include "halvex/foundation/hx_cityhash.h"

#include <cstring>
#include <utility>

namespace {

// Primes between 2^63 and 2^64 fixed by the algorithm.
constexpr u64 k0 = 0xc3a5c85c97cb3127ULL;
constexpr u64 k1 = 0xb492b66fbe98f273ULL;
constexpr u64 k2 = 0x9ae16a3b2f90404fULL;
// Multiplier of the 128-to-64 bit reduction.
constexpr u64 kMul = 0x9ddfea08eb382d69ULL;

inline u64 fetch64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline u32 fetch32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline u64 rotate(u64 v, int shift) {
  return shift == 0 ? v : ((v >> shift) | (v << (64 - shift)));
}

inline u64 shift_mix(u64 v) { return v ^ (v >> 47); }

inline u64 hash_len16(u64 u, u64 v, u64 mul) {
  u64 a = (u ^ v) * mul;
  a ^= (a >> 47);
  u64 b = (v ^ a) * mul;
  b ^= (b >> 47);
  b *= mul;
  return b;
}

inline u64 hash_len16(u64 u, u64 v) { return hash_len16(u, v, kMul); }

u64 hash_len0to16(const u8* s, u64 len) {
  if (len >= 8) {
    u64 mul = k2 + len * 2;
    u64 a = fetch64(s) + k2;
    u64 b = fetch64(s + len - 8);
    u64 c = rotate(b, 37) * mul + a;
    u64 d = (rotate(a, 25) + b) * mul;
    return hash_len16(c, d, mul);
  }
  if (len >= 4) {
    u64 mul = k2 + len * 2;
    u64 a = fetch32(s);
    return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
  }
  if (len > 0) {
    u8 a = s[0];
    u8 b = s[len >> 1];
    u8 c = s[len - 1];
    u32 y = static_cast<u32>(a) + (static_cast<u32>(b) << 8);
    u32 z = static_cast<u32>(len) + (static_cast<u32>(c) << 2);
    return shift_mix(y * k2 ^ z * k0) * k2;
  }
  return k2;
}

u64 hash_len17to32(const u8* s, u64 len) {
  u64 mul = k2 + len * 2;
  u64 a = fetch64(s) * k1;
  u64 b = fetch64(s + 8);
  u64 c = fetch64(s + len - 8) * mul;
  u64 d = fetch64(s + len - 16) * k2;
  return hash_len16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

u64 hash_len33to64(const u8* s, u64 len) {
  u64 mul = k2 + len * 2;
  u64 a = fetch64(s) * k2;
  u64 b = fetch64(s + 8);
  u64 c = fetch64(s + len - 24);
  u64 d = fetch64(s + len - 32);
  u64 e = fetch64(s + 16) * k2;
  u64 f = fetch64(s + 24) * 9;
  u64 g = fetch64(s + len - 8);
  u64 h = fetch64(s + len - 16) * mul;
  u64 u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
  u64 v = ((a + g) ^ d) + f + 1;
  u64 w = __builtin_bswap64((u + v) * mul) + h;
  u64 x = rotate(e + f, 42) + c;
  u64 y = (__builtin_bswap64((v + w) * mul) + g) * mul;
  u64 z = e + f + c;
  a = __builtin_bswap64((x + z) * mul + y) + b;
  b = shift_mix((z + a) * mul + d + h) * mul;
  return b + x;
}

// Two 64-bit lanes mixed from 32 bytes and two seeds.
std::pair<u64, u64> weak_hash_len32_with_seeds(u64 w, u64 x, u64 y, u64 z, u64 a, u64 b) {
  a += w;
  b = rotate(b + a + z, 21);
  u64 c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}

std::pair<u64, u64> weak_hash_len32_with_seeds(const u8* s, u64 a, u64 b) {
  return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a,
                                    b);
}

}  // namespace

u64 cityhash64(const void* bytes, u64 length) noexcept {
  const u8* s = static_cast<const u8*>(bytes);
  u64 len = length;
  if (len <= 32) {
    return len <= 16 ? hash_len0to16(s, len) : hash_len17to32(s, len);
  }
  if (len <= 64) return hash_len33to64(s, len);

  // The state starts from the last 64 bytes, so that every input byte counts
  // even though the loop below only takes whole 64-byte blocks.
  u64 x = fetch64(s + len - 40);
  u64 y = fetch64(s + len - 16) + fetch64(s + len - 56);
  u64 z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
  std::pair<u64, u64> v = weak_hash_len32_with_seeds(s + len - 64, len, z);
  std::pair<u64, u64> w = weak_hash_len32_with_seeds(s + len - 32, y + k1, x);
  x = x * k1 + fetch64(s);

  // Whole blocks before the last (possibly partial) one.
  len = (len - 1) & ~static_cast<u64>(63);
  do {
    x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
    y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + fetch64(s + 40);
    z = rotate(z + w.first, 33) * k1;
    v = weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
    w = weak_hash_len32_with_seeds(s + 32, z + w.second, y + fetch64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z,
                    hash_len16(v.second, w.second) + x);
}
