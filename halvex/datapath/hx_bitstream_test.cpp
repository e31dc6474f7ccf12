// Bit streams: bit order inside bytes, multi-bit fields least significant
// first, counting, insertion into a rope.
#include "halvex/datapath/hx_bitstream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

TEST(BitstreamTest, ReadWriteAndPositions) {
  u8 byte = 0xA0;  // bits 1 0 1 0 0 0 0 0
  bitstream s;
  bitstream_init(&s, &byte, 1, 8);
  // Starts full, so only the three bits read are replaced and the check masks the rest.
  u8 value = 0xFF;
  bitstream_read_bits(&s, 3, &value);
  EXPECT_EQ(value & 0x07, 5);  // first bit read is the least significant
  EXPECT_EQ(bitstream_get_position(&s), 3u);
  EXPECT_EQ(bitstream_remaining(&s), 5u);
  // No set bit follows, so the count stops at the end of the stream.
  EXPECT_EQ(bitstream_count_zeros(&s), 5u);
  EXPECT_TRUE(bitstream_at_end(&s));

  u8 out = 0;
  bitstream_init(&s, &out, 1, 8);
  u8 six = 6;
  bitstream_write_bits(&s, 3, &six);  // bits 0 1 1
  EXPECT_EQ(out, 0x60);
  bitstream_rewind(&s, 3);
  EXPECT_FALSE(bitstream_read_bit(&s));
  bitstream_seek(&s, 1);
  // The two set bits are at 1 and 2, but the scan runs on over the clear ones to position 8.
  EXPECT_EQ(bitstream_count_ones(&s), 2u);
  EXPECT_EQ(bitstream_get_position(&s), 8u);

  u8 a[2] = {0x12, 0x34}, b[2] = {0x12, 0x35};
  bitstream sa, sb;
  bitstream_init(&sa, a, 2, 15);
  bitstream_init(&sb, b, 2, 15);
  EXPECT_TRUE(bitstream_equal(&sa, &sb));  // they differ only in bit 15
  bitstream_init(&sb, b, 2, 16);
  // The first 15 bits agree, but streams of different lengths are unequal before a bit is
  // compared.
  EXPECT_FALSE(bitstream_equal(&sa, &sb));
}

TEST(BitstreamTest, InsertingIntoARopeMovesTheTailAndWritesZeros) {
  rope* r = rope_create_bytes("\xFF\xFF", 2);
  bitstream s;
  bitstream_init_rope(&s, r, 16);
  bitstream_seek(&s, 4);
  // 16 + 40 = 56 bits make 7 bytes. The first four bits stay and the other twelve move from 4 to
  // 44, which gives 0xF0, four zero bytes, 0x0F and 0xFF.
  bitstream_insert_bits(&s, 40);
  EXPECT_EQ(bitstream_get_position(&s), 4u);
  EXPECT_EQ(bitstream_get_length(&s), 56u);
  ASSERT_EQ(rope_length(r), 7u);
  const u8 expected[7] = {0xF0, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xFF};
  EXPECT_EQ(std::memcmp(rope_data(r), expected, 7), 0);
  rope_destroy(r);

  u8 plain[1] = {0};
  bitstream p;
  bitstream_init(&p, plain, 1, 8);
  EXPECT_EQ(hx::assertion_message([&] { bitstream_insert_bits(&p, 1); }),
            "bitstream_insert_bits: Insert only works for ropes.");
}

}  // namespace
