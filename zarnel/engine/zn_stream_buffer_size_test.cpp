// The staging-buffer sizes: share of the budget, whole blocks, whole huge
// pages, each rounding step visible in one row.
#include "zarnel/engine/zn_stream_buffer_size.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 kMiB = u64{1} << 20;

TEST(StreamBufferSize, StoreTakesAHalfOrAThirdInWholeBlocksAndPages) {
  struct Row {
    u64 memory, block_size;
    u32 stream_type;
    u64 size;
  };
  const Row rows[] = {
      {0x1e00000, 4096, 1, 0x1000000},  // the default 30 MiB: 15 MiB, up to 16 MiB
      {0x1e00000, 4096, 3, 0xa00000},   // a third: 10 MiB, already whole pages
      {12 * kMiB, 4096, 1, 6 * kMiB},
      {10000000, 512, 0, 4 * kMiB},    // 3333333 -> 3333120 in blocks -> two pages
      {3 * kMiB + 6, 1, 2, 2 * kMiB},  // a page and two bytes -> one page up
      {1000, 512, 1, 0},               // no whole block: no buffer
      {0, 4096, 1, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(zn_store_buffer_size(r.memory, r.block_size, r.stream_type), r.size)
        << r.memory << " type " << r.stream_type;
    EXPECT_EQ(zn_store_stream_buffer_size(r.memory, r.block_size, r.stream_type), r.size)
        << r.memory << " type " << r.stream_type;
  }
}

TEST(StreamBufferSize, RetrieveTakesHalfInWholeUnitsAndPages) {
  struct Row {
    u64 size, unit, half;
  };
  const Row rows[] = {
      {40 * kMiB, 1, 20 * kMiB},  // already whole pages
      {5 * kMiB, 1, 4 * kMiB},    // 2.5 MiB, up to 4 MiB
      {0x2800000, 4096, 20 * kMiB},
      {kMiB, 4096, 2 * kMiB},
      {8 * kMiB + 1000, 4096, 4 * kMiB},  // the odd bytes fall below one unit
      {1000, 4096, 0},
      {~u64{0}, 1, u64{1} << 63},  // the largest budget does not wrap
  };
  for (const Row& r : rows) {
    EXPECT_EQ(zn_retrieve_half_buffer_size(r.size, r.unit), r.half) << r.size;
    EXPECT_EQ(zn_retrieve_stream_buffer_size(r.size, r.unit), r.half) << r.size;
  }
}

}  // namespace
