// Merge sort: agreement with std::stable_sort over several record sizes,
// nothing allocated for 0 and 1 record, the size overflow refused.
#include "halvex/containers/hx_merge_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Records are compared by their first byte only, so the rest shows whether
// equal records kept their order.
int by_first_byte(const void* a, const void* b) {
  return int(*static_cast<const u8*>(a)) - int(*static_cast<const u8*>(b));
}

TEST(MergeSortTest, AgreesWithStableSortOverRecordSizes) {
  std::mt19937 rng(3);
  // 72: records past the insertion sort's buffer are split down to one.
  for (u64 size : {1, 3, 4, 8, 16, 32, 40, 72}) {
    for (u64 n : {2, 3, 7, 100, 1000, 1001}) {
      for (int order = 0; order < 3; ++order) {  // random, sorted, reversed
        std::vector<std::vector<u8>> recs(n, std::vector<u8>(size));
        for (u64 i = 0; i < n; ++i) {
          for (u64 j = 0; j < size; ++j) recs[i][j] = u8(rng());
          recs[i][0] = u8(rng() % 8);  // many equal keys
          if (order == 1) recs[i][0] = u8(i * 250 / n);
          if (order == 2) recs[i][0] = u8(250 - i * 250 / n);
        }
        std::vector<u8> flat;
        for (auto& r : recs) flat.insert(flat.end(), r.begin(), r.end());
        std::stable_sort(recs.begin(), recs.end(),
                         [](const auto& a, const auto& b) { return a[0] < b[0]; });
        hx_merge_sort(flat.data(), n, size, by_first_byte);
        std::vector<u8> expected;
        for (auto& r : recs) expected.insert(expected.end(), r.begin(), r.end());
        ASSERT_EQ(flat, expected) << "size " << size << " n " << n << " order " << order;
      }
    }
  }
}

TEST(MergeSortTest, ZeroAndOneRecordAllocateNothingAndChangeNothing) {
  u8 one[4] = {9, 8, 7, 6};
  u64 blocks = mb_get_block_count(nullptr);
  u64 peak_before = mb_get_peak_bytes(nullptr);
  hx_merge_sort(nullptr, 0, 4, by_first_byte);
  hx_merge_sort(one, 1, 4, by_first_byte);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
  EXPECT_EQ(mb_get_peak_bytes(nullptr), peak_before);
  EXPECT_EQ(one[0], 9);
  EXPECT_EQ(one[3], 6);
}

TEST(MergeSortTest, ASizeThatWrapsIsRefused) {
  u8 two[2] = {1, 0};
  EXPECT_EQ(hx::assertion_message([&] { hx_merge_sort(two, 2, u64{1} << 63, by_first_byte); }),
            "Merge sort size overflow.");
}

}  // namespace
