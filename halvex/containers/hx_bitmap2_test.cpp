// Two-level bitmaps: chunking, searching across chunks, and shrinking then
// growing again showing only clear bits.
#include "halvex/containers/hx_bitmap2.h"

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

TEST(Bitmap2Test, SearchAcrossChunks) {
  bitmap2* b = bitmap2_create(100, 4);  // 4 chunks of 32 bits
  u64 bit = 0;
  // Bit 40 is offset 8 of chunk 1, so this search starts inside a chunk and must go on through
  // chunks 2 and 3.
  bitmap2_find_value_from(b, true, 40, &bit);
  EXPECT_EQ(bit, HX_NONE64);
  bitmap2_set_bit(b, 99);
  bitmap2_find_value_from(b, true, 40, &bit);
  EXPECT_EQ(bit, 99u);
  EXPECT_TRUE(bitmap2_test_bit(b, 99));
  bitmap2_clear_bit(b, 99);
  // Clear bits past n in the last chunk are not found.
  for (u64 i = 0; i < 100; ++i) bitmap2_set_bit(b, i);
  bitmap2_find_value(b, false, &bit);
  EXPECT_EQ(bit, HX_NONE64);
  // Bit 64 is the first bit of chunk 2. The search from 3 finds it only if the offset drops back
  // to 0 after the first chunk.
  bitmap2_clear_bit(b, 64);
  bitmap2_find_value_from(b, false, 3, &bit);
  EXPECT_EQ(bit, 64u);
  EXPECT_GT(bitmap2_get_memory_size(b), 4 * 4u);
  EXPECT_EQ(hx::assertion_message([&] { bitmap2_set_bit(b, 100); }),
            "Bit out of range. Attempt to set bit 100 of 100.");
  EXPECT_EQ(hx::assertion_message([&] { bitmap2_find_value_from(b, true, 100, &bit); }),
            "Bit out of range. Start: 100 Length: 100.");
  EXPECT_EQ(hx::assertion_message([&] { bitmap2_test_bit(b, 100); }), "Bit out of range.");
  bitmap2_destroy(b);
}

TEST(Bitmap2Test, ShrinkThenRegrowReadsClear) {
  bitmap2* b = bitmap2_create(100, 4);
  for (u64 i = 0; i < 100; ++i) bitmap2_set_bit(b, i);
  bitmap2_set_size(b, 40);  // keeps chunk 1 (bits 32..63), cutting 40..63
  bitmap2_set_size(b, 100);
  // Covers three cases: bits 0..39 keep their values, 40..63 were cleared inside the kept chunk,
  // and 64..99 come from newly created chunks.
  for (u64 i = 0; i < 100; ++i) EXPECT_EQ(bitmap2_test_bit(b, i), i < 40) << i;
  bitmap2_set_size(b, 0);
  EXPECT_EQ(bitmap2_get_size(b), 0u);
  // An empty bitmap has no valid start, so even a search from 0 asserts.
  EXPECT_EQ(hx::assertion_message([&] {
              u64 x;
              bitmap2_find_value(b, true, &x);
            }),
            "Bit out of range. Start: 0 Length: 0.");
  // Grows from no chunks at all to three (69 / 32 + 1).
  bitmap2_set_size(b, 70);
  u64 bit;
  bitmap2_find_value(b, true, &bit);
  EXPECT_EQ(bit, HX_NONE64);
  bitmap2_check(b, HX_CHECK_FULL);
  bitmap2_destroy(b);
}

}  // namespace
