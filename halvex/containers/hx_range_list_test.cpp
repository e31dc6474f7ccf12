// Range lists: the merging and splitting cases as a table, a random model
// test against a bit set at both ends of the u32 range, iterators, values.
#include "halvex/containers/hx_range_list.h"

#include <gtest/gtest.h>

#include <bitset>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

using Ranges = std::vector<std::pair<u32, u32>>;

// Compares the allocator's block count before and after each test, so a test that leaves a list or
// array undestroyed fails in TearDown.
class RangeListTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

// Starting at value 0 puts the iterator on the lowest range, so the result is the whole list in
// ascending order.
Ranges ranges_of(const hx_range_list* l) {
  Ranges out;
  hx_range_list_iterator it;
  hx_range_list_iterator_start(l, 0, &it);
  u32 f, t;
  while (hx_range_list_iterator_next(l, &it, &f, &t)) out.push_back({f, t});
  return out;
}

// Builds through hx_range_list_add, so overlapping or touching input arrives merged. The caller
// destroys the list.
hx_range_list* list_of(const Ranges& rs) {
  hx_range_list* l = hx_range_list_create(0);
  for (auto [f, t] : rs) hx_range_list_add(l, f, t);
  return l;
}

// Each row builds a fresh list, applies one add or remove, and compares all remaining ranges. Rows
// at 0 and MAX exercise the lookups of -1 and 4294967296.
TEST_F(RangeListTest, AddAndRemoveCases) {
  constexpr u32 MAX = 0xFFFFFFFF;
  struct Case {
    const char* what;
    Ranges start;
    bool add;
    u32 first, last;
    Ranges expected;
  } cases[] = {
      {"touching on the right merges", {{5, 10}}, true, 11, 12, {{5, 12}}},
      {"a gap of one stays", {{5, 10}}, true, 1, 3, {{1, 3}, {5, 10}}},
      {"touching on the left merges", {{5, 10}}, true, 1, 4, {{1, 10}}},
      {"inside changes nothing", {{5, 10}}, true, 6, 9, {{5, 10}}},
      {"bridging three", {{1, 2}, {5, 6}, {9, 10}}, true, 3, 8, {{1, 10}}},
      {"covering three and more", {{1, 2}, {5, 6}, {9, 10}}, true, 0, 20, {{0, 20}}},
      {"the whole u32 range", {{5, 10}, {MAX - 3, MAX}}, true, 0, MAX, {{0, MAX}}},
      {"zero and the top", {}, true, 0, 0, {{0, 0}}},
      {"top touching", {{MAX, MAX}}, true, MAX - 5, MAX - 1, {{MAX - 5, MAX}}},
      {"split in the middle", {{5, 10}}, false, 7, 8, {{5, 6}, {9, 10}}},
      {"the whole range", {{5, 10}}, false, 5, 10, {}},
      {"the tail", {{5, 10}}, false, 6, 10, {{5, 5}}},
      {"the head", {{5, 10}}, false, 5, 8, {{9, 10}}},
      {"a gap", {{5, 10}}, false, 0, 3, {{5, 10}}},
      {"from an empty list", {}, false, 0, 3, {}},
      {"across ranges", {{1, 4}, {6, 8}, {10, 14}}, false, 3, 11, {{1, 2}, {12, 14}}},
      {"everything", {{0, 4}, {MAX - 1, MAX}}, false, 0, MAX, {}},
      {"at the top", {{MAX - 9, MAX}}, false, MAX - 2, MAX, {{MAX - 9, MAX - 3}}},
      {"at zero", {{0, 9}}, false, 0, 0, {{1, 9}}},
  };
  for (const Case& c : cases) {
    hx_range_list* l = list_of(c.start);
    if (c.add)
      hx_range_list_add(l, c.first, c.last);
    else
      hx_range_list_remove(l, c.first, c.last);
    // The full check walks the tree's own order and spacing before the contents are compared.
    hx_range_list_check(l, HX_CHECK_FULL);
    EXPECT_EQ(ranges_of(l), c.expected) << c.what;
    hx_range_list_destroy(l);
  }
  // The second range swallows [3-4], leaving one range whose count needs more than 32 bits.
  hx_range_list* all = list_of({{3, 4}, {0, 0xFFFFFFFF}});
  EXPECT_EQ(hx_range_list_count_values(all), 4294967296u);
  hx_range_list_destroy(all);
}

TEST_F(RangeListTest, ContainsAndIterators) {
  hx_range_list* l = list_of({{5, 10}, {20, 30}});
  EXPECT_FALSE(hx_range_list_contains(l, 5, 11));
  EXPECT_TRUE(hx_range_list_contains(l, 6, 10));
  EXPECT_FALSE(hx_range_list_contains(l, 11, 11));
  hx_range_list* inner = list_of({{6, 7}, {25, 30}});
  // Both ends of 9-21 are stored, but 11-19 are not, so looking at the ends alone would give the
  // wrong answer.
  hx_range_list* across = list_of({{9, 21}});
  hx_range_list* empty = hx_range_list_create(0);
  EXPECT_TRUE(hx_range_list_contains_list(l, inner));
  EXPECT_FALSE(hx_range_list_contains_list(l, across));
  EXPECT_TRUE(hx_range_list_contains_list(l, empty));

  struct Start {
    u32 value;
    Ranges rest;
  } starts[] = {
      {0, {{5, 10}, {20, 30}}},  // before everything
      {7, {{5, 10}, {20, 30}}},  // inside the first
      {11, {{20, 30}}},          // between
      {30, {{20, 30}}},          // inside the last
      {31, {}},                  // past the last
  };
  for (const Start& s : starts) {
    hx_range_list_iterator it;
    hx_range_list_iterator_start(l, s.value, &it);
    Ranges got;
    // The 99s show that the final call really stores zeros, even for start value 31, where the
    // very first call is already at the end.
    u32 f = 99, t = 99;
    while (hx_range_list_iterator_next(l, &it, &f, &t)) got.push_back({f, t});
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(got, s.rest) << s.value;
  }

  array_t* values = array_create(4);
  hx_range_list_append_values(l, values);
  // 5-10 gives 6 values and 20-30 gives 11. Index 5 is therefore the last value of the first range
  // and index 6 the first of the second.
  ASSERT_EQ(array_get_length(values), 17u);
  EXPECT_EQ(*static_cast<u32*>(array_get_element(values, 5)), 10u);
  EXPECT_EQ(*static_cast<u32*>(array_get_element(values, 6)), 20u);
  // Set to 6 before the first range and to 6 + 11 = 17 before the second.
  EXPECT_EQ(array_get_minimum_capacity(values), 17u);
  array_destroy(values);

  hx_range_list* copy = hx_range_list_duplicate(l);
  // 9-21 overlaps both ranges and bridges them into 5-30. The unchanged original shows that the
  // duplicate has a tree of its own.
  hx_range_list_add_list(copy, across);
  EXPECT_EQ(ranges_of(copy), (Ranges{{5, 30}}));
  EXPECT_EQ(ranges_of(l), (Ranges{{5, 10}, {20, 30}}));

  // Its 8-byte elements trigger the element size assertion.
  array_t* wide = array_create(8);
  struct Case {
    const char* message;
    std::function<void()> op;
  } failures[] = {
      {"Range list contains invalid range: [4-3]", [&] { hx_range_list_add(l, 4, 3); }},
      {"Range list contains invalid range: [9-1]", [&] { hx_range_list_remove(l, 9, 1); }},
      {"Iterator is NULL.", [&] { hx_range_list_iterator_start(l, 0, nullptr); }},
      {"Array elements wrong size.", [&] { hx_range_list_append_values(l, wide); }},
      {"NULL.", [] { hx_range_list_check(nullptr, HX_CHECK_LIGHT); }},
  };
  for (const Case& c : failures) EXPECT_EQ(hx::assertion_message(c.op), c.message);
  array_destroy(wide);
  for (hx_range_list* x : {l, inner, across, empty, copy}) hx_range_list_destroy(x);
}

// Model: 301 values at each end of the u32 range, kept in a bit set.
constexpr u32 WINDOW = 301;
// Maps indexes 0-300 to themselves and 301-601 to the top of the u32 range: 301 gives 0xFFFFFFFF -
// 300 and 601 gives 0xFFFFFFFF.
u32 value_at(u32 i) { return i < WINDOW ? i : u32(0xFFFFFFFFu - (2 * WINDOW - 1 - i)); }

// Applies each random operation to the list and to the bit set, then rebuilds the expected ranges
// from the bits. The fixed seed repeats the same sequence on each run, so a reported step can be
// reached again.
TEST_F(RangeListTest, RandomOperationsAgreeWithABitSet) {
  std::mt19937 rng(11);
  std::bitset<2 * WINDOW> model;
  hx_range_list* l = hx_range_list_create(0);
  for (int step = 0; step < 3000; ++step) {
    // Evaluates as (rng() % 2) * WINDOW, giving the first index of either window, 0 or 301.
    u32 window = rng() % 2 * WINDOW;
    u32 a = window + rng() % WINDOW;
    // About a third of the operations span up to 60 values and the others up to 5, so both wide
    // merges and small splits occur.
    u32 len = rng() % 3 == 0 ? rng() % 60 : rng() % 5;
    // Clamped to the window's last index. Crossing from 300 to 301 would turn a short index span
    // into nearly the whole u32 range, which the model cannot represent.
    u32 b = std::min(a + len, window + WINDOW - 1);
    bool add = rng() % 2 == 0;
    if (add)
      hx_range_list_add(l, value_at(a), value_at(b));
    else
      hx_range_list_remove(l, value_at(a), value_at(b));
    for (u32 i = a; i <= b; ++i) model[i] = add;

    hx_range_list_check(l, HX_CHECK_FULL);
    Ranges expected;
    for (u32 i = 0; i < 2 * WINDOW; ++i) {
      if (!model[i]) continue;
      // Extends j to the end of the run of set bits, but stops before index WINDOW: 300 and 301
      // are neighbouring indexes whose values are far apart, so they belong to separate ranges.
      u32 j = i;
      while (j + 1 < 2 * WINDOW && model[j + 1] && (j + 1) != WINDOW) ++j;
      expected.push_back({value_at(i), value_at(j)});
      // The loop's increment then continues with the index after the run.
      i = j;
    }
    ASSERT_EQ(ranges_of(l), expected) << "step " << step;
    // Each index stands for one distinct value, so the number of set bits equals the value count.
    ASSERT_EQ(hx_range_list_count_values(l), model.count());
    u32 probe = rng() % (2 * WINDOW);
    ASSERT_EQ(hx_range_list_contains(l, value_at(probe), value_at(probe)), model[probe]);
  }
  hx_range_list_destroy(l);
}

}  // namespace
