// Chunked arrays: chunk bookkeeping, stable element addresses, failures.
#include "halvex/foundation/hx_array2.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

class Array2Test : public ::testing::Test {
 protected:
  // Teardown compares the block count with this one, so a test that leaves a chunk, a list or an
  // object allocated fails.
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

u64 at(const array2_t* a, u64 i) { return *static_cast<u64*>(array2_get_element(a, i)); }

TEST_F(Array2Test, ChunksFollowTheLength) {
  array2_t* a = array2_create(sizeof(u64), 4);
  EXPECT_EQ(array2_get_length(a), 0u);
  EXPECT_EQ(array2_get_capacity(a), 4u);
  // With 4 elements per chunk, the appends at i = 4 and i = 8 find the array full and add a chunk
  // each.
  for (u64 i = 0; i < 9; i++) {
    u64 v = 100 + i;
    array2_append(a, &v);
  }
  EXPECT_EQ(array2_get_length(a), 9u);
  EXPECT_EQ(array2_get_capacity(a), 12u);  // 3 chunks
  for (u64 i = 0; i < 9; i++) EXPECT_EQ(at(a, i), 100 + i);

  // Capacity follows the rounded-up chunk count: 5 needs two chunks, 12 fills three exactly, 13
  // needs a fourth, and 3 drops back to one.
  const struct {
    u64 length;
    u64 capacity;
  } steps[] = {{0, 4}, {5, 8}, {12, 12}, {13, 16}, {3, 4}};
  array2_set_length(a, 0);
  EXPECT_EQ(array2_get_capacity(a), 4u);  // one chunk always stays
  // Elements 0-3 were kept in the surviving chunk; the new chunk is zeroed.
  array2_set_length(a, 5);
  for (u64 i = 0; i < 4; i++) EXPECT_EQ(at(a, i), 100 + i);
  // This slot held 104 before the shrink to 0; reading 0 shows that its old chunk was dropped and
  // a zeroed one took its place.
  EXPECT_EQ(at(a, 4), 0u);
  for (const auto& s : steps) {
    array2_set_length(a, s.length);
    EXPECT_EQ(array2_get_length(a), s.length);
    EXPECT_EQ(array2_get_capacity(a), s.capacity) << "length " << s.length;
  }
  array2_destroy(a);
}

TEST_F(Array2Test, ElementsNeverMove) {
  array2_t* a = array2_create(sizeof(u64), 3);
  u64 v = 1;
  array2_append(a, &v);
  const u64* first = static_cast<u64*>(array2_get_element(a, 0));
  // Element i ends up holding i + 1, spread over 334 chunks, so the chunk list itself has grown
  // many times while `first` must stay valid.
  for (v = 2; v <= 1000; v++) array2_append(a, &v);
  EXPECT_EQ(array2_get_element(a, 0), first);
  EXPECT_EQ(*first, 1u);
  // Appending an element of the array itself is safe: chunks stay put.
  array2_append(a, array2_get_element(a, 500));
  EXPECT_EQ(at(a, 1000), 501u);
  v = 7;
  array2_set_element(a, 999, &v);
  EXPECT_EQ(at(a, 999), 7u);
  const u64 size = array2_get_memory_size(a);
  // Only a lower bound, because the chunk list and the object are counted as well.
  EXPECT_GE(size, array2_get_capacity(a) * sizeof(u64));
  array2_destroy(a);
}

TEST_F(Array2Test, PreconditionsAssertWithTheirTexts) {
  array2_t* a = array2_create(sizeof(u64), 4);
  u64 v = 5;
  array2_append(a, &v);
  const struct {
    std::function<void()> op;
    std::string message;
  } cases[] = {
      {[&] { array2_get_element(a, 1); }, "Out of bounds (1 >= 1)."},
      {[&] { array2_set_element(a, 1, &v); }, "Out of bounds."},
      {[&] { array2_set_element(a, 0, nullptr); }, "Data pointer is NULL."},
      {[&] { array2_append(a, nullptr); }, "NULL data."},
      {[&] { array2_create(8, 0); }, "Elements per chunk must be > 0."},
  };
  for (const auto& c : cases) EXPECT_EQ(hx::assertion_message(c.op), c.message);
  // Neither the refused append nor the refused sets may change the length.
  EXPECT_EQ(array2_get_length(a), 1u);
  array2_destroy(a);
}

}  // namespace
