// The mtf filter over streams from a test-only writer (little-endian
// headers with their XOR checksums): a STAN stream's header, data cut and
// the blocks up to the next data stream as one meta-data marker; a
// continuation is not cut; a walk that runs out of bytes; hostile blocks.
#include "zarnel/filter/zn_filter_mtf.h"

#include <gtest/gtest.h>

#include <string>

#include "zarnel/filter/zn_filter_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_filter_mtf_test {

using namespace zn_testing;

void put16(std::string* s, u64 at, u16 v) {
  (*s)[at] = static_cast<char>(v);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

std::string stream_header(const char* tag, u64 length, u16 fs = 0, u16 media = 0) {
  std::string h(22, '\0');
  std::memcpy(&h[0], tag, 4);
  put16(&h, 4, fs);
  put16(&h, 6, media);
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<char>(length >> (8 * i));
  u16 x = 0;
  for (int i = 0; i < 10; ++i) x ^= zn_filter_le16(reinterpret_cast<const u8*>(&h[2 * i]));
  put16(&h, 20, x);
  return h;
}

TEST(Mtf, StanHeaderDataAndFollowingBlocks) {
  std::string s = stream_header("STAN", 100) + std::string(100, 'd') + stream_header("CSUM", 8) +
                  std::string(8, 'c') + stream_header("STAN", 10) + std::string(10, 'e');
  Examined e = examine_once(mivo_filter_mtf_register, s, 1000);
  ASSERT_EQ(e.result.type, MIVO_FILTER_HEADER);
  EXPECT_EQ(e.result.header_length, 22u);
  EXPECT_EQ(e.result.next_header_offset, 1000 + 152);
  EXPECT_EQ(e.result.boundary, 1);
  EXPECT_EQ(e.result.boundary_offset, 1000 + 122);
  EXPECT_EQ(e.result.marker_type, MIVO_MARKER_METADATA);
  EXPECT_EQ(e.result.marker_offset, 1000 + 122);
  EXPECT_EQ(e.result.marker_length, 30u);
}

TEST(Mtf, ContinuationIsNotCut) {
  std::string s = stream_header("STAN", 100, 0, 2) + std::string(100, 'd');
  Examined e = examine_once(mivo_filter_mtf_register, s);
  ASSERT_EQ(e.result.type, MIVO_FILTER_HEADER);
  EXPECT_EQ(e.result.boundary, 0);
}

TEST(Mtf, WalkThatRunsOutReportsTheBlocksSoFar) {
  // An empty STAN (file-system attribute bit 3) only marks structure; the
  // bytes end inside the next header.
  std::string s = stream_header("STAN", 0, 8) + stream_header("CSUM", 4).substr(0, 10);
  Examined e = examine_once(mivo_filter_mtf_register, s);
  ASSERT_EQ(e.result.type, MIVO_FILTER_HEADER);
  EXPECT_EQ(e.result.header_length, 22u);
  EXPECT_EQ(examine_once(mivo_filter_mtf_register, s.substr(0, 21)).result.type,
            MIVO_FILTER_PARTIAL);
}

TEST(Mtf, Refusals) {
  std::string bad_sum = stream_header("STAN", 100) + std::string(100, 'd');
  bad_sum[20] ^= 1;
  EXPECT_EQ(examine_once(mivo_filter_mtf_register, bad_sum).result.type, MIVO_FILTER_NONE);
  // The largest stream length: its data end b + 22 + L does not fit i64.
  std::string huge = stream_header("STAN", 0x7FFFFFFFFFFFFFFEull) + std::string(64, 'd');
  EXPECT_EQ(examine_once(mivo_filter_mtf_register, huge).result.type, MIVO_FILTER_NONE);
  EXPECT_EQ(examine_once(mivo_filter_mtf_register, stream_header("STAN", 5, 0, 4)).result.type,
            MIVO_FILTER_NONE);  // media attributes AND 6 = 4
}

TEST(Mtf, HostileBlocks) {
  std::string s = stream_header("STAN", 40) + std::string(40, 'd') + stream_header("CSUM", 8) +
                  std::string(8, 'c') + stream_header("SPAD", 6) + std::string(6, 0);
  examine_mutations(mivo_filter_mtf_register, s, 500);
}

}  // namespace zn_filter_mtf_test
}  // namespace
