#include "halvex/foundation/hx_bit.h"

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {

struct InsertCase {
  u64 word;
  u32 n;
  u64 expected;
};

TEST(HxBit, InsertZero) {
  const InsertCase cases[] = {
      {0b1011, 2, 0b1110},               // bits 0-1 move up, old bit 2 dropped
      {0b1011, 0, 0b1010},               // only bit 0 cleared
      {0b0111, 3, 0b1110},               // bit 3 receives old bit 2
      {~u64{0}, 63, ~u64{0} << 1},       // the whole word shifts
      {u64{1} << 63, 62, u64{1} << 63},  // bits above n unchanged
      {u64{1} << 40, 40, 0},             // old bit n lost
  };
  for (const InsertCase& c : cases) {
    EXPECT_EQ(hx_bit_insert_zero(c.word, c.n), c.expected)
        << std::hex << c.word << " n=" << std::dec << c.n;
  }
}

TEST(HxBit, InsertZeroRejectsBitPastWord) {
  EXPECT_EQ(hx::assertion_message([] { hx_bit_insert_zero(1, 64); }), "Bit is out of range.");
}

TEST(HxBit, CountAndHighest) {
  const struct {
    u64 word;
    u32 count;
    int highest;
  } cases[] = {
      {0, 0, -1}, {1, 1, 0}, {0b1011, 3, 3}, {u64{1} << 63, 1, 63}, {~u64{0}, 64, 63},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hx_bit_count(c.word), c.count) << c.word;
    EXPECT_EQ(hx_bit_highest(c.word), c.highest) << c.word;
  }
}

}  // namespace
