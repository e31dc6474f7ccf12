// Pinned blocklet boundaries: Fixed and every Flex5 implementation cut
// fixed inputs exactly where a naive transcription of their definitions
// (hx_pf_reference_testing.h, sharing no code with the library) cuts them,
// for the default lengths and for unusual ones; and a few short inputs cut
// where the rule puts them by hand. Boundaries are stored data: a change to
// the cut rule (the rolling value, the prime split, the CRC-32 stage) moves
// every blocklet the block store has kept, even when the four Flex5
// implementations still agree with each other.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_pf_fixed.h"
#include "halvex/datapath/hx_pf_flex5.h"
#include "halvex/datapath/hx_pf_reference_testing.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"

namespace {

using bytes = std::vector<u8>;
using cuts = std::vector<u64>;
namespace ref = hx_pf_reference;

struct Lengths {
  u64 min, mean, max;
};

// Defaults; the set whose stage-2 divisor is 2; and an odd set with a
// short minimum and a long tail, whose stage 2 keeps about one candidate
// in four.
constexpr Lengths kFlex5Sets[] = {{512, 2048, 8192}, {2048, 8192, 32768}, {80, 12000, 60000}};

// Fixed inputs made here, not by the library: pseudo-random bytes from a
// 64-bit LCG, and low-entropy "text" (short repeating words with a slowly
// changing byte), where the rolling value meets long stretches of equal
// windows.
bytes random_input(u64 n, u64 seed) {
  bytes out(n);
  u64 x = seed;
  for (u8& b : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<u8>(x >> 56);
  }
  return out;
}

bytes text_input(u64 n) {
  static const char kWords[] = "the quick brown fox jumps over the lazy dog ";
  bytes out(n);
  for (u64 i = 0; i < n; ++i)
    out[i] = static_cast<u8>(kWords[i % (sizeof kWords - 1)] + (i / 4099) % 7);
  return out;
}

// Cut positions (offsets after each blocklet) of a whole buffer.
template <class Parse>
cuts cut_all(const bytes& data, Parse parse) {
  cuts out;
  for (u64 pos = 0; pos < data.size();) {
    const u64 n = parse(data.data() + pos, data.size() - pos);
    if (n == 0) break;  // a parser that stalls ends the list (and fails the test)
    pos += n;
    out.push_back(pos);
  }
  return out;
}

cuts library_cuts(blocklet_parser_fn fn, const Lengths& l, const bytes& data) {
  blocklet_parser* p = blocklet_parser_create(fn);
  const u64 es = blocklet_parser_set_lengths(p, l.min, l.mean, l.max);
  EXPECT_EQ(es, 0u) << l.min << "/" << l.mean << "/" << l.max;
  if (es != 0) es_free(es);
  cuts out = cut_all(data, [&](const u8* d, u64 n) { return blocklet_parser_parse(p, d, n); });
  blocklet_parser_destroy(p);
  return out;
}

cuts flex5_reference_cuts(const Lengths& l, const bytes& data) {
  return cut_all(data,
                 [&](const u8* d, u64 n) { return ref::flex5_parse(d, n, l.min, l.mean, l.max); });
}

struct Impl {
  const char* name;
  blocklet_parser_fn fn;
};
constexpr Impl kFlex5Impls[] = {{"Flex5-01", pf_flex5_01},
                                {"Flex5-02", pf_flex5_02},
                                {"Flex5-03", pf_flex5_03},
                                {"Flex5-CK", pf_flex5_ck}};

// The transcription itself against values worked out from the definition:
// the CRC-32 check value, and the divisors of the defaults (d 1549, one
// stage) and of 2048/8192/32768 (d 6197: s2 2, s1 3099, d1 3109).
TEST(PinnedBoundaries, ReferenceMeetsWorkedValues) {
  const char* check = "123456789";
  EXPECT_EQ(ref::crc32(reinterpret_cast<const u8*>(check), 9), 0xCBF43926u);
  EXPECT_EQ(ref::mean_distance(512, 2048, 8192), 1549u);
  EXPECT_EQ(ref::mean_distance(128, 2048, 8192), 1951u);
  const ref::flex5_divisors defaults = ref::flex5_prepare(512, 2048, 8192);
  EXPECT_EQ(defaults.d1, 1549u);
  EXPECT_EQ(defaults.s2, 1u);
  const ref::flex5_divisors large = ref::flex5_prepare(2048, 8192, 32768);
  EXPECT_EQ(large.d, 6197u);
  EXPECT_EQ(large.s2, 2u);
  EXPECT_EQ(large.s1, 3099u);
  EXPECT_EQ(large.d1, 3109u);
  const ref::flex5_divisors odd = ref::flex5_prepare(80, 12000, 60000);
  EXPECT_GT(odd.s2, 2u) << "the odd set should exercise a stage-2 divisor above 2";
}

TEST(PinnedBoundaries, Flex5CutsWhereTheDefinitionCuts) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  const bytes inputs[] = {random_input(400000, 13), random_input(150000, 0x5EED),
                          text_input(200000)};
  for (const Lengths& l : kFlex5Sets) {
    for (const bytes& data : inputs) {
      const cuts expected = flex5_reference_cuts(l, data);
      ASSERT_GT(expected.size(), 3u);
      for (const Impl& impl : kFlex5Impls) {
        if (!blocklet_parser_is_supported(impl.fn)) continue;
        EXPECT_EQ(library_cuts(impl.fn, l, data), expected)
            << impl.name << " " << l.min << "/" << l.mean << "/" << l.max << " on " << data.size()
            << " bytes";
      }
    }
  }
}

TEST(PinnedBoundaries, FixedCutsWhereTheDefinitionCuts) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  const bytes data = random_input(100003, 7);
  for (u64 length : {u64{2048}, u64{100}}) {
    const cuts expected =
        cut_all(data, [&](const u8*, u64 n) { return ref::fixed_parse(n, length); });
    EXPECT_EQ(library_cuts(pf_fixed, {length, length, length}, data), expected) << length;
  }
}

// Short inputs cut by hand with the default lengths (512 / 2048 / 8192,
// d1 = 1549, one stage). The rolling value at q is sum of data[q-j] 2^(j-1)
// for j = 1..16, modulo 65536, and q is a boundary when it is 1 mod 1549.
TEST(PinnedBoundaries, HandWorkedFlex5Cuts) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  struct Case {
    const char* what;
    u64 size;
    u64 one_at;  // offset of the single byte 1 in zeros, or HX_NONE64
    cuts expected;
  };
  const Case cases[] = {
      // Every rolling value is 0: no candidate, cuts at the maximum and the
      // rest at the end.
      {"20000 zeros", 20000, HX_NONE64, {8192, 16384, 20000}},
      // data[999] = 1: h(1000) = 1, a boundary at 1000. Later windows hold
      // 2^k for k = 1..15, which modulo 1549 are 2..1024, 499, 998, 447,
      // 894, 239: never 1. The next blocklet's windows (from 1512) are all
      // zero, so it runs to the end (2000 bytes, below the maximum).
      {"a single 1 after the minimum", 3000, 999, {1000, 3000}},
      // data[299] = 1: h(300) = 1, but 300 is below the minimum; from 512
      // on the windows are zero again: one blocklet of everything.
      {"a single 1 before the minimum", 3000, 299, {3000}},
      // No more than the minimum: the whole input.
      {"512 bytes", 512, HX_NONE64, {512}},
      {"100 bytes", 100, HX_NONE64, {100}},
  };
  for (const Case& c : cases) {
    bytes data(c.size, 0);
    if (c.one_at != HX_NONE64) data[c.one_at] = 1;
    for (const Impl& impl : kFlex5Impls) {
      if (!blocklet_parser_is_supported(impl.fn)) continue;
      EXPECT_EQ(library_cuts(impl.fn, {512, 2048, 8192}, data), c.expected)
          << impl.name << ": " << c.what;
    }
    EXPECT_EQ(flex5_reference_cuts({512, 2048, 8192}, data), c.expected) << "reference: " << c.what;
  }
}

// Fixed by hand: 2048-byte blocklets and the remainder; 100-byte ones.
TEST(PinnedBoundaries, HandWorkedFixedCuts) {
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  EXPECT_EQ(library_cuts(pf_fixed, {2048, 2048, 2048}, bytes(5000, 9)), (cuts{2048, 4096, 5000}));
  EXPECT_EQ(library_cuts(pf_fixed, {100, 100, 100}, bytes(250, 9)), (cuts{100, 200, 250}));
}

}  // namespace
