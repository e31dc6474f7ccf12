// MT19937 pseudo-random numbers.
#include "halvex/foundation/hx_random.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// Constants of the published MT19937 reference.
constexpr u64 kN = HX_RANDOM_STATE_WORDS;
constexpr u64 kM = 397;
constexpr u32 kMatrixA = 0x9908B0DFu;
constexpr u32 kUpperMask = 0x80000000u;
constexpr u32 kLowerMask = 0x7FFFFFFFu;
// Both marker values are at least kN, so the single comparison in hx_random_u32 catches a used-up
// block and an unseeded generator alike.
constexpr u64 kRegenerate = kN;
constexpr u64 kUnseeded = kN + 1;
constexpr u32 kDefaultSeed = 5489u;

// Fills the state from one word, each later word being computed from the one before it. The index
// is left at kRegenerate so that the first draw mixes the block before any word is handed out.
void init_genrand(hx_random* r, u32 seed) {
  r->state[0] = seed;
  for (u64 i = 1; i < kN; ++i)
    r->state[i] = 1812433253u * (r->state[i - 1] ^ (r->state[i - 1] >> 30)) + static_cast<u32>(i);
  r->index = kRegenerate;
}

// Mixes a key into a fixed starting state in two passes. The first runs max(624, n) rounds, so
// every key word is used at least once and a short key is repeated: with n = 2 the words alternate
// over 624 rounds. The order of the steps determines the sequence for a given seed.
void seed_by_array(hx_random* r, const u32* key, u64 n) {
  init_genrand(r, 19650218u);
  u64 i = 1, j = 0;
  for (u64 k = kN > n ? kN : n; k != 0; --k) {
    // An empty key adds nothing (the reference would read past it).
    u32 word = n != 0 ? key[j] : 0;
    r->state[i] = (r->state[i] ^ ((r->state[i - 1] ^ (r->state[i - 1] >> 30)) * 1664525u)) + word +
                  static_cast<u32>(j);
    ++i;
    if (n != 0) ++j;
    // Word 0 is never mixed directly. It receives a copy of the last word, so that the round at i
    // = 1, which reads state[i - 1], continues the chain across the wrap.
    if (i >= kN) {
      r->state[0] = r->state[kN - 1];
      i = 1;
    }
    if (j >= n) j = 0;
  }
  for (u64 k = kN - 1; k != 0; --k) {
    r->state[i] = (r->state[i] ^ ((r->state[i - 1] ^ (r->state[i - 1] >> 30)) * 1566083941u)) -
                  static_cast<u32>(i);
    ++i;
    if (i >= kN) {
      r->state[0] = r->state[kN - 1];
      i = 1;
    }
  }
  // A set top bit in word 0 guarantees a state that is not all zero; from an all-zero state the
  // recurrence would yield only zeros.
  r->state[0] = 0x80000000u;
  r->index = kRegenerate;
}

void seed_two_words(hx_random* r, u64 seed) {
  // The high word comes first, so seed 1 becomes the key {0, 1}. Swapping the words would change
  // the sequence of nearly every seed.
  const u32 key[2] = {static_cast<u32>(seed >> 32), static_cast<u32>(seed & 0xFFFFFFFFu)};
  seed_by_array(r, key, 2);
}

// Replaces all 624 words in place and rewinds the index. The words must be handled in ascending
// order, because later ones read results already written in this pass.
void regenerate(hx_random* r) {
  if (r->index == kUnseeded) init_genrand(r, kDefaultSeed);
  u32* mt = r->state;
  u64 k = 0;
  auto twist = [](u32 y) { return (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u); };
  // For k below 227 the partner word k + 397 still holds its old value. From k = 227 on, the next
  // loop wraps to k - 227 and reads words that are already new.
  for (; k < kN - kM; ++k)
    mt[k] = mt[k + kM] ^ twist((mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask));
  for (; k < kN - 1; ++k)
    mt[k] = mt[k + kM - kN] ^ twist((mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask));
  // The last word has no right-hand neighbour, so it takes its low bits from the new mt[0].
  mt[kN - 1] = mt[kM - 1] ^ twist((mt[kN - 1] & kUpperMask) | (mt[0] & kLowerMask));
  r->index = 0;
}

hx_random* allocate_generator() { return static_cast<hx_random*>(mb_allocate(sizeof(hx_random))); }

}  // namespace

// ----------------------------------------------------------------- create

void hx_random_init(hx_random* r, u64 seed) {
  if (r == nullptr) {
    HX_FAIL("NULL random object!");
    return;
  }
  std::memset(r->state, 0, sizeof r->state);
  seed_two_words(r, seed);
  hx_guard_set(r, HX_RANDOM_MAG1, HX_RANDOM_MAG2);
}

hx_random* hx_random_create(u64 seed) {
  hx_random* r = allocate_generator();
  hx_random_init(r, seed);
  return r;
}

hx_random* hx_random_create_unseeded() {
  hx_random* r = allocate_generator();
  std::memset(r->state, 0, sizeof r->state);
  r->index = kUnseeded;
  hx_guard_set(r, HX_RANDOM_MAG1, HX_RANDOM_MAG2);
  return r;
}

void hx_random_init_by_array(hx_random* r, const u32* key, u64 n) {
  if (r == nullptr) {
    HX_FAIL("NULL random object!");
    return;
  }
  if (n > kN) {
    HX_FAIL("Seed array length too large!");
    return;
  }
  // The length check comes first, so a key that is too long leaves an existing generator and its
  // guard words untouched.
  std::memset(r->state, 0, sizeof r->state);
  seed_by_array(r, key, n);
  hx_guard_set(r, HX_RANDOM_MAG1, HX_RANDOM_MAG2);
}

void hx_random_check(const hx_random* r) {
  HX_GUARD_CHECK(r, HX_RANDOM_MAG1, HX_RANDOM_MAG2, "NULL random object!", "Random object magic1.",
                 "Random object magic2.");
}

void hx_random_reseed(hx_random* r, u64 seed) {
  // Unlike hx_random_init, this requires a live object, so raw memory or a finalised generator has
  // to go through an init function instead.
  hx_random_check(r);
  seed_two_words(r, seed);
}

// ------------------------------------------------------------------ draws

u32 hx_random_u32(hx_random* r) {
  if (r->index >= kN) regenerate(r);
  u32 y = r->state[r->index++];
  // These shifts and masks scramble only the local copy. The stored word must stay as it is, since
  // the next regeneration reads it.
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

u64 hx_random_range(hx_random* r, u64 n) {
  if (n == 0) {
    HX_FAIL("Argument is zero!");
    return 1;
  }
  // Scales the draw to [0, n) and truncates. For n = 6, draw 0 gives 1 and draw 4294967295 gives
  // 5.99..., hence 6.
  double scaled =
      static_cast<double>(hx_random_u32(r)) * (1.0 / 4294967296.0) * static_cast<double>(n);
  u64 value = static_cast<u64>(scaled) + 1;
  // For n beyond double precision the product can round up to n itself.
  return value > n ? n : value;
}

u64 hx_random_u64(hx_random* r) {
  u64 value = 0;
  // Subtracting 1 turns 1..256 into a byte value 0..255. One call uses eight draws.
  for (u32 i = 0; i < 8; ++i) value |= (hx_random_range(r, 256) - 1) << (8 * i);
  return value;
}

double hx_random_double(hx_random* r) {
  // The added half keeps both ends out: draw 0 gives 0.5 / 2^32, and the largest draw stays half a
  // step below 1.
  return (static_cast<double>(hx_random_u32(r)) + 0.5) * (1.0 / 4294967296.0);
}

bool hx_random_coin(hx_random* r) { return hx_random_range(r, 2) == 1; }

void hx_random_fill(hx_random* r, u8* buffer, u64 n) {
  for (u64 i = 0; i < n; ++i) buffer[i] = static_cast<u8>(hx_random_range(r, 256) - 1);
}

void hx_random_fill_fast(hx_random* r, u8* buffer, u64 n) {
  u64 i = 0;
  for (; i + 4 <= n; i += 4) {
    u32 word = hx_random_u32(r);
    buffer[i] = static_cast<u8>(word);
    buffer[i + 1] = static_cast<u8>(word >> 8);
    buffer[i + 2] = static_cast<u8>(word >> 16);
    buffer[i + 3] = static_cast<u8>(word >> 24);
  }
  // The remaining 0 to 3 bytes cost one draw each, so the buffer length affects where the sequence
  // stands afterwards.
  hx_random_fill(r, buffer + i, n - i);
}

u64 hx_random_skewed(hx_random* r, u64 min, u64 mean, u64 max) {
  if (min == 0) {
    HX_FAIL("minval is zero!");
    return min;
  }
  if (min > mean) {
    HX_FAIL("minval  > meanval!");
    return min;
  }
  if (mean > max) {
    HX_FAIL("meanval > maxval!");
    return min;
  }
  // min is at least 1 here, so the count fits in 64 bits even when max is 2^64 - 1.
  const u64 range = max - min + 1;
  // For min 10, mean 20, max 1000 the range is 991 and the bound starts at 11. The first doubling
  // makes it 22, and half the time the loop stops there, giving a result in 10..31.
  u64 bound = mean - min + 1;
  for (;;) {
    // Doubling past the range (or past 2^64) takes the whole range.
    if (bound > range / 2) {
      bound = range;
      break;
    }
    bound *= 2;
    if (hx_random_range(r, 2) == 2) break;
  }
  u64 result = min - 1 + hx_random_range(r, bound);
  if (result < min) HX_FAIL("Result is too small.");
  if (result > max) HX_FAIL("Result is too big.");
  return result;
}

// ---------------------------------------------------------------- destroy

void hx_random_finalise(hx_random* r) {
  // The check precedes the wipe, so a second finalise is reported through the changed guard words.
  hx_random_check(r);
  r->index = 0;
  std::memset(r->state, 0, sizeof r->state);
  hx_guard_clear(r, HX_RANDOM_MAG1, HX_RANDOM_MAG2);
}

void hx_random_destroy(hx_random* r) {
  // Only for generators from the create functions, since the block goes back to mb_free. The guard
  // words are checked while the memory is still held.
  hx_random_finalise(r);
  mb_free(r);
}
