// The rman filters over blocks from a test-only writer: three consistent
// data blocks are not enough, the fourth is, or one with a good checksum;
// a piece header's meta-data ends at its version's tail; hostile blocks.
#include "zarnel/filter/zn_filter_rman.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_rman_test {

using namespace zn_testing;

constexpr u32 kSize = 2048;

void put16(std::string* s, u64 at, u16 v) {
  (*s)[at] = static_cast<char>(v >> 8);
  (*s)[at + 1] = static_cast<char>(v);
}
void put32(std::string* s, u64 at, u32 v) {
  put16(s, at, static_cast<u16>(v >> 16));
  put16(s, at + 2, static_cast<u16>(v));
}

// A 2K block with word w, consistent check fields; `checksum` sets flag bit
// 2 and makes the XOR of its words 0.
std::string block(u32 w, bool checksum = false) {
  std::string b(kSize, 'r');
  put32(&b, 0, w);
  put16(&b, 8, 0x1234);
  put16(&b, kSize - 2, 0x1234);
  b[kSize - 3] = b[0];
  b[15] = checksum ? 4 : 1;
  if (checksum) {
    put16(&b, 16, 0);
    u16 x = 0;
    for (u32 i = 0; i < kSize; i += 2) x ^= zn_filter_be16(reinterpret_cast<const u8*>(&b[i]));
    put16(&b, 16, x);
  }
  return b;
}

constexpr u32 kData = 0x01620000;   // a 2K data block
constexpr u32 kPiece = 0x06620000;  // a 2K piece header block

TEST(Rman, DataBlocksNeedFourOrAChecksum) {
  std::string three = block(kData) + block(kData) + block(kData);
  EXPECT_EQ(examine_once(mivo_filter_rman2K_register, three).result.type, MIVO_FILTER_NONE);
  Examined four = examine_once(mivo_filter_rman2K_register, three + block(kData), 500);
  EXPECT_EQ(four.result.type, MIVO_FILTER_SKIP);
  EXPECT_EQ(four.result.next_header_offset, 500 + kSize);
  EXPECT_EQ(examine_once(mivo_filter_rman2K_register, block(kData, true)).result.type,
            MIVO_FILTER_SKIP);
  EXPECT_EQ(examine_once(mivo_filter_rman2K_register, block(kData).substr(0, 2000)).result.type,
            MIVO_FILTER_PARTIAL);
}

TEST(Rman, PieceHeaderEndsAtItsVersionTail) {
  std::string h = block(kPiece, true);
  // 0xFFFF at 104, version 0x10200 (tail 114) before it, padding count 20.
  put32(&h, 100, 0x10200);
  put16(&h, 104, 0xFFFF);
  put16(&h, 109, 20);
  put16(&h, 16, 0);
  u16 x = 0;
  for (u32 i = 0; i < kSize; i += 2) x ^= zn_filter_be16(reinterpret_cast<const u8*>(&h[i]));
  put16(&h, 16, x);
  Examined e = examine_once(mivo_filter_rman2K_register, h);
  ASSERT_EQ(e.result.type, MIVO_FILTER_HEADER);
  EXPECT_EQ(e.result.header_length, 104u + 114 - 96);
  EXPECT_EQ(e.result.next_header_offset, kSize - 4);
  EXPECT_EQ(e.result.marker_type, MIVO_MARKER_PADDING);
  EXPECT_EQ(e.result.marker_length, 20u);
}

TEST(Rman, HostileBlocks) {
  examine_mutations(mivo_filter_rman2K_register, block(kPiece, true), 60);
  examine_mutations(mivo_filter_rman2K_register, block(kData) + block(kData), 30, 4);
}

}  // namespace zn_filter_rman_test
}  // namespace
