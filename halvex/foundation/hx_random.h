// Deterministic pseudo-random numbers: MT19937 (32-bit, 2002 initialisation
// by array) in a guarded object, with derived draws.
//
// The same seed gives the same sequence on every platform; users rely on it
// for reproducible data. Not for secrets. A generator has no lock: use it
// from one thread or under its owner's lock.
#ifndef HALVEX_FOUNDATION_HX_RANDOM_H
#define HALVEX_FOUNDATION_HX_RANDOM_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_RANDOM_MAG1 = 0x187404AA;
inline constexpr u32 HX_RANDOM_MAG2 = 0x69A9B7E6;
inline constexpr u64 HX_RANDOM_STATE_WORDS = 624;

// Embedded (hx_random_init ... hx_random_finalise) or allocated
// (hx_random_create* ... hx_random_destroy).
struct hx_random {
  u32 mag1;                          // HX_RANDOM_MAG1 while usable
  u32 state[HX_RANDOM_STATE_WORDS];  // MT19937 state
  u64 index;                         // next state word; 624: regenerate; 625: never seeded
  u32 mag2;                          // HX_RANDOM_MAG2 while usable
};

// Seeds by array with the key {seed >> 32, seed & 0xFFFFFFFF}. NULL asserts
// "NULL random object!".
void hx_random_init(hx_random* r, u64 seed);
hx_random* hx_random_create(u64 seed);
// Never seeded: the first draw seeds it with the default seed 5489.
hx_random* hx_random_create_unseeded();
// Seeds by array with an arbitrary key of n words (n above 624 asserts
// "Seed array length too large!").
void hx_random_init_by_array(hx_random* r, const u32* key, u64 n);
void hx_random_reseed(hx_random* r, u64 seed);

u32 hx_random_u32(hx_random* r);
// Uniform in [1, n]; n = 0 asserts "Argument is zero!".
u64 hx_random_range(hx_random* r, u64 n);
// Eight range draws over 256 (minus 1), lowest byte first.
u64 hx_random_u64(hx_random* r);
// In (0, 1).
double hx_random_double(hx_random* r);
bool hx_random_coin(hx_random* r);
// Each byte a range draw over 256, minus 1.
void hx_random_fill(hx_random* r, u8* buffer, u64 n);
// Whole groups of 4 bytes from one draw each (least significant byte first),
// the last 0-3 bytes as hx_random_fill.
void hx_random_fill_fast(hx_random* r, u8* buffer, u64 n);
// In [min, max]: below 2 * (mean - min + 1) + min with probability 1/2,
// each further doubling of that bound half as likely. Asserts "minval is
// zero!", "minval  > meanval!", "meanval > maxval!".
u64 hx_random_skewed(hx_random* r, u64 min, u64 mean, u64 max);

void hx_random_finalise(hx_random* r);
void hx_random_destroy(hx_random* r);
// Asserts "NULL random object!", "Random object magic1.", "Random object magic2.".
void hx_random_check(const hx_random* r);

#endif
