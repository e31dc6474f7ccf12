// Blocklet sort records: each order on one table of records whose fields
// tie in turn, and the batch count.
#include "zarnel/blob/zn_sort_blocklet.h"

#include <gtest/gtest.h>

#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"

namespace {
namespace zn_sort_blocklet_test {

// Records named by their blocklet number; the fields tie in pairs so that
// every key of every order decides somewhere.
const zn_blocklet_sort_record kRecords[] = {
    // partial hash, cluster, header position, group key, blocklet number
    {0x30, 7, 2, 0, 0},          {0x10, 7, 2, 5, 1},
    {0x20, 3, 2, 9, 2},          {0xFFFFFFFFFFFFFFFF, 9, 1, 0xFFFFFFFFFFFFFFFF, 3},
    {0x05, 9, 0xFFFFFFFF, 1, 4}, {0x01, 1, 1, 7, 5},
};

std::vector<u64> sorted(void (*sort)(array_t*)) {
  array_t* a = array_create(sizeof(zn_blocklet_sort_record));
  for (const auto& r : kRecords) array_append(a, &r);
  sort(a);
  std::vector<u64> numbers;
  for (u64 i = 0; i < array_get_length(a); i++)
    numbers.push_back(
        static_cast<zn_blocklet_sort_record*>(array_get_element(a, i))->blocklet_number);
  array_destroy(a);
  return numbers;
}

TEST(ZnSortBlocklet, EachOrderSortsByItsKeys) {
  const struct {
    const char* name;
    void (*sort)(array_t*);
    std::vector<u64> numbers;
  } cases[] = {
      // position, then cluster, then partial hash
      {"by cluster", zn_sort_blocklets_by_cluster, {5, 3, 2, 1, 0, 4}},
      // position, then blocklet number
      {"by position", zn_sort_blocklets_by_position, {3, 5, 0, 1, 2, 4}},
      {"by number", zn_sort_blocklets_by_number, {0, 1, 2, 3, 4, 5}},
      // group key, highest first
      {"by group", zn_sort_blocklets_by_group, {3, 2, 5, 1, 4, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(c.sort), c.numbers) << c.name;
}

TEST(ZnSortBlocklet, OtherElementSizesAreRefused) {
  array_t* a = array_create(31);
  EXPECT_EQ(hx::assertion_message([&] { zn_sort_blocklets_by_number(a); }), "Invalid array size.");
  array_destroy(a);
}

TEST(ZnSortBlocklet, BatchCount) {
  const struct {
    u64 count, bytes, batch;
  } cases[] = {
      {10, 100, 3}, {10, 16, 1}, {2, 1048576, 2}, {0, 1048576, 0}, {100000, 1048576, 32768}};
  for (const auto& c : cases)
    EXPECT_EQ(zn_sort_blocklet_batch_count(c.count, c.bytes), c.batch) << c.count << " " << c.bytes;
}

}  // namespace zn_sort_blocklet_test
}  // namespace
