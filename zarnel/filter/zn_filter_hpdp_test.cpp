// The hpdp filter over a segment written by a test-only writer: segment
// header, blocks of each class with padding, the end-of-segment block;
// hostile blocks.
#include "zarnel/filter/zn_filter_hpdp.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_hpdp_test {

using namespace zn_testing;

void put(std::string* s, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A segment header of `segment` bytes whose blocks follow (pair BB/ABCD at
// 80), with a = b (no tail).
std::string segment_header(u32 segment) {
  std::string h(144, '\0');
  std::memcpy(&h[0], "nNBSABCD", 8);
  put(&h, 32, 1000);
  put(&h, 40, segment);
  put(&h, 80, 0xBBBBBBBB);
  put(&h, 84, 0x41424344);
  put(&h, 108, 0);
  put(&h, 112, 0);
  return h;
}

// A block of class word `which` (word 1 after 0xAAAAAAAA) and n bytes,
// padded to 8.
std::string block(u32 which, u32 n) {
  std::string b(std::max<u32>(n, 120), 'q');
  put(&b, 0, 0xAAAAAAAA);
  put(&b, 4, which);
  put(&b, 12, 1002);
  put(&b, 20, n);
  b.resize((std::max<u32>(n, 120) + 7) / 8 * 8, 'q');
  return b;
}

void hpdp_only(zn_filter_register_fn reg) {
  zn_filter_registration r = {};
  mivo_filter_hpdp_register(&r);
  reg(&r);
}

TEST(Hpdp, SegmentOfBlocks) {
  FilterRegistrar registrar(hpdp_only);
  // Segment of 8192: 224 bytes of headers, then blocks of 1000 (class 3,
  // word 0), 4000 (class 7: boundary, word 5) and the end block (class 8,
  // word 6) holding the rest.
  std::string s = segment_header(8192) + block(0, 1000) + block(5, 4000);
  u32 rest = 8192 - 224 - 1000 - 4000;
  std::string end = block(6, 120);
  end.resize(rest, 'e');
  s += end;
  std::vector<zn_filter_location> got = run_filter(s, ZN_FILTER_TYPE_UNKNOWN, s.size());
  std::vector<zn_filter_location> meta = of_kind(got, 1);
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0].offset, 0);  // segment header and the first block merged
  EXPECT_EQ(meta[0].length, 144u + 1000);
  EXPECT_EQ(meta[1].offset, 144 + 1000);
  EXPECT_EQ(meta[1].length, 4000u + rest);
  std::vector<zn_filter_location> bounds = of_kind(got, 0);
  ASSERT_EQ(bounds.size(), 1u);
  EXPECT_EQ(bounds[0].offset, 144 + 1000);
}

TEST(Hpdp, Refusals) {
  std::string h = segment_header(8192);
  put(&h, 40, 4096);  // segment too short
  EXPECT_EQ(examine_once(mivo_filter_hpdp_register, h).result.type, MIVO_FILTER_NONE);
  std::string odd = segment_header(8192);
  put(&odd, 32, 999);
  EXPECT_EQ(examine_once(mivo_filter_hpdp_register, odd).result.type, MIVO_FILTER_NONE);
  std::string b = block(0, 200);
  put(&b, 20, 0xFFFFFFFD);  // rounding up to 8 overflows
  EXPECT_EQ(examine_once(mivo_filter_hpdp_register, b).result.type, MIVO_FILTER_NONE);
}

TEST(Hpdp, HostileBlocks) {
  examine_mutations(mivo_filter_hpdp_register, segment_header(8192), 500);
  examine_mutations(mivo_filter_hpdp_register, block(2, 200), 300, 9);
}

}  // namespace zn_filter_hpdp_test
}  // namespace
