#include "zarnel/index/zn_index_mask.h"

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {

TEST(IndexMask, KeyIsTheFirstEightHashBytesLittleEndian) {
  const u8 hash[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF};
  EXPECT_EQ(zn_index_mask_key_of_hash(hash), 0xEFCDAB8967452301ull);
}

TEST(IndexMask, NormaliseKeepsTheTopBits) {
  struct Case {
    u64 mask;
    u32 bits;
    u64 expected;
  };
  const Case cases[] = {
      {0xFFFFFFFFFFFFFFFFull, 0, 0},
      {0xFFFFFFFFFFFFFFFFull, 1, 0x8000000000000000ull},
      {0x7FFFFFFFFFFFFFFFull, 1, 0},
      {0xDEADBEEFCAFEF00Dull, 32, 0xDEADBEEF00000000ull},
      {0xDEADBEEFCAFEF00Dull, 12, 0xDEA0000000000000ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zn_index_mask_normalise(c.mask, c.bits), c.expected) << c.bits;
  }
  EXPECT_EQ(hx::assertion_message([] { zn_index_mask_normalise(1, 33); }),
            "Hash mask bit count too high.");
}

TEST(IndexMask, SampleBitsLimitTheTreeAndSkipKeys) {
  // Frequency 16: four sample bits, so the tree routes on at most 28 bits,
  // and exactly one key in 16 (by bits 32..35) is inside the sample.
  EXPECT_EQ(zn_index_mask_max_bits(0), 32u);
  EXPECT_EQ(zn_index_mask_max_bits(15), 28u);
  EXPECT_EQ(zn_index_mask_max_bits(255), 24u);
  int kept = 0;
  for (u64 sample = 0; sample < 16; sample++) {
    if (!zn_index_mask_skips_key(15, (sample << 32) | 0xFFFFFFFFull)) kept++;
  }
  EXPECT_EQ(kept, 1);
  EXPECT_FALSE(zn_index_mask_skips_key(0, ~0ull));
}

TEST(IndexMask, FieldsSplitTheKey) {
  const u64 key = 0x12345678ABCDEF01ull;
  EXPECT_EQ(zn_index_mask_high_word(key), 0x12345678u);
  EXPECT_EQ(zn_index_mask_low_word(key), 0xABCDEF01u);
  EXPECT_EQ(zn_index_mask_run_field(key), 0xAu);
  EXPECT_EQ(zn_index_mask_seed_field(key), 0x0BCDEF01u);
}

}  // namespace
