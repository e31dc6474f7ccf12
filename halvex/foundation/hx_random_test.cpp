// MT19937 against its reference outputs, and the derived draws.
#include "halvex/foundation/hx_random.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "halvex/foundation/hx_assert.h"

namespace {

TEST(Random, InitialisationByArrayMatchesTheReference) {
  // First outputs of the MT19937 reference program (mt19937ar) for the key
  // {0x123, 0x234, 0x345, 0x456}.
  const u32 key[4] = {0x123, 0x234, 0x345, 0x456};
  const u32 expected[5] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
  // The object starts uninitialised, which is allowed because the init functions write the guard
  // words without checking them first.
  hx_random r;
  hx_random_init_by_array(&r, key, 4);
  for (u32 want : expected) EXPECT_EQ(hx_random_u32(&r), want);
  hx_random_finalise(&r);
}

TEST(Random, UnseededUsesTheDefaultSeed) {
  hx_random* r = hx_random_create_unseeded();
  std::mt19937 reference;  // seed 5489
  // 2000 draws span more than three blocks of 624 words, so the comparison covers the lazy seeding
  // as well as several regenerations.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(hx_random_u32(r), reference()) << i;
  hx_random_destroy(r);

  r = hx_random_create_unseeded();
  u32 last = 0;
  for (int i = 0; i < 10000; ++i) last = hx_random_u32(r);
  EXPECT_EQ(last, 4123659995u);  // the 10000th output for seed 5489
  hx_random_destroy(r);
}

TEST(Random, SeedIsATwoWordKeyHighWordFirst) {
  const u64 seed = 0x0123456789ABCDEFull;
  const u32 key[2] = {0x01234567u, 0x89ABCDEFu};
  hx_random* a = hx_random_create(seed);
  hx_random b;
  hx_random_init_by_array(&b, key, 2);
  hx_random c;
  // Reseeding needs valid guard words, hence the init with another seed. Matching the other two
  // generators afterwards shows that nothing of the first seed remains.
  hx_random_init(&c, 1);
  hx_random_reseed(&c, seed);
  for (int i = 0; i < 1000; ++i) {
    u32 x = hx_random_u32(a);
    ASSERT_EQ(x, hx_random_u32(&b));
    ASSERT_EQ(x, hx_random_u32(&c));
  }
  hx_random_destroy(a);
  hx_random_finalise(&b);
  hx_random_finalise(&c);
}

TEST(Random, DerivedDrawsConsumeTheSequenceAsSpecified) {
  hx_random r, twin;
  hx_random_init(&r, 42);
  // The twin replays the same raw 32-bit draws. Comparing step by step checks the derived values
  // and also how many draws each function uses: one too many or too few would put the later
  // comparisons out of step.
  hx_random_init(&twin, 42);
  auto range_of = [](u32 draw, u64 n) {
    // Dividing by 2^32 is exact in binary floating point, so this gives the same double as the
    // multiplication in hx_random_range.
    return static_cast<u64>(static_cast<double>(draw) / 4294967296.0 * static_cast<double>(n)) + 1;
  };

  // fill_fast of 6 bytes: one whole draw for 4 bytes, two range draws for 2.
  u8 bytes[6];
  hx_random_fill_fast(&r, bytes, 6);
  u32 word = hx_random_u32(&twin);
  EXPECT_EQ(bytes[0], word & 0xFF);
  EXPECT_EQ(bytes[3], word >> 24);
  EXPECT_EQ(bytes[4], range_of(hx_random_u32(&twin), 256) - 1);
  EXPECT_EQ(bytes[5], range_of(hx_random_u32(&twin), 256) - 1);

  // u64: eight range draws, the first in the lowest byte.
  u64 value = hx_random_u64(&r);
  u64 want = 0;
  for (int i = 0; i < 8; ++i) want |= (range_of(hx_random_u32(&twin), 256) - 1) << (8 * i);
  EXPECT_EQ(value, want);

  double d = hx_random_double(&r);
  // Exact comparison is valid here: a 32-bit draw plus 0.5 fits in a double, and scaling by a
  // power of two does not round.
  EXPECT_EQ(d, (hx_random_u32(&twin) + 0.5) / 4294967296.0);
  EXPECT_EQ(hx_random_coin(&r), range_of(hx_random_u32(&twin), 2) == 1);
  hx_random_finalise(&r);
  hx_random_finalise(&twin);
}

TEST(Random, RangesStayInBounds) {
  hx_random r;
  hx_random_init(&r, 7);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(hx_random_range(&r, 1), 1u);
  for (int i = 0; i < 1000; ++i) {
    u64 v = hx_random_range(&r, 6);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 6u);
  }
  for (int i = 0; i < 1000; ++i) ASSERT_LE(hx_random_range(&r, ~u64{0}), ~u64{0});
  // With min, mean and max equal the range is 1, so the starting bound of 1 already exceeds half
  // of it. The loop ends without a coin draw and the result is 5.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(hx_random_skewed(&r, 5, 5, 5), 5u);
  int below = 0;
  for (int i = 0; i < 4000; ++i) {
    u64 v = hx_random_skewed(&r, 10, 20, 1000);
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 1000u);
    // The limit is 32. A first doubled bound of 22 yields only 10..31, which is below it, and
    // larger bounds can also land there. The threshold of 1600 out of 4000 leaves room for chance.
    if (v < 2 * (20 - 10 + 1) + 10) ++below;
  }
  EXPECT_GT(below, 1600);  // about half, by construction
  // The range is 2^64 - 1 here. Doubling from 1 reaches 2^63, which is more than half the range,
  // so the whole range is taken before the bound could overflow.
  EXPECT_EQ(hx_random_skewed(&r, 1, 1, ~u64{0}) >= 1, true);
  hx_random_finalise(&r);
}

TEST(Random, MisuseAsserts) {
  hx_random r;
  hx_random_init(&r, 1);
  // One word more than the 624 allowed.
  u32 key[625] = {};
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { hx_random_range(&r, 0); }, "Argument is zero!"},
      {[&] { hx_random_skewed(&r, 0, 1, 2); }, "minval is zero!"},
      {[&] { hx_random_skewed(&r, 3, 2, 4); }, "minval  > meanval!"},
      {[&] { hx_random_skewed(&r, 1, 5, 4); }, "meanval > maxval!"},
      {[&] { hx_random_init_by_array(&r, key, 625); }, "Seed array length too large!"},
      {[] { hx_random_init(nullptr, 1); }, "NULL random object!"},
  };
  // The rejected calls leave r usable: the seed length is tested before anything is written, so
  // the finalise below still finds its guard words intact.
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message);
  hx_random_finalise(&r);
  // The finalised guard words are the bitwise complements of the live ones: 0x187404AA becomes
  // 0xE78BFB55.
  EXPECT_EQ(r.mag1, 0xE78BFB55u);
  EXPECT_EQ(r.mag2, 0x96564819u);
  // Both guard words are now wrong, and the report names the first.
  EXPECT_EQ(hx::assertion_message([&] { hx_random_reseed(&r, 1); }), "Random object magic1.");
}

TEST(Random, EmptyKeyIsSafe) {
  hx_random a, b;
  // With n = 0 the key pointer is not read, so NULL is accepted.
  hx_random_init_by_array(&a, nullptr, 0);
  const u32 zero = 0;
  // Each round adds key word 0 and index 0, exactly what the empty key adds, so both states come
  // out the same.
  hx_random_init_by_array(&b, &zero, 1);
  // Behaves as the one-word key {0}.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(hx_random_u32(&a), hx_random_u32(&b));
  hx_random_finalise(&a);
  hx_random_finalise(&b);
}

}  // namespace
