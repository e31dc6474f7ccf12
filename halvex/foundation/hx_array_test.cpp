// Growable arrays: the two sizing rules, element copies, the failure texts.
#include "halvex/foundation/hx_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Every test must give back every block it took.
class ArrayTest : public ::testing::Test {
 protected:
  // The baseline is taken per test, so blocks the process already holds do not count against it.
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

array_t* u64_array(std::initializer_list<u64> values) {
  array_t* a = array_create(sizeof(u64));
  for (u64 v : values) array_append(a, &v);
  return a;
}

std::vector<u64> contents(const array_t* a) {
  std::vector<u64> out(array_get_length(a));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), array_get_data(a), out.size() * sizeof(u64));
  return out;
}

// One step of a sizing scenario: an operation, then the length and capacity
// it must leave.
struct Step {
  const char* what;
  std::function<void(array_t*)> op;
  u64 length;
  u64 capacity;
};

// All steps run on one array, so each expected length and capacity depends on the state the
// previous step left. Inserting or reordering a step changes the numbers after it.
void run_steps(const std::vector<Step>& steps) {
  array_t* a = array_create(sizeof(u64));
  EXPECT_EQ(array_get_capacity(a), 1u);
  for (const Step& s : steps) {
    s.op(a);
    EXPECT_EQ(array_get_length(a), s.length) << s.what;
    EXPECT_EQ(array_get_capacity(a), s.capacity) << s.what;
  }
  array_destroy(a);
}

// Appends one element at a time, so the growth rule is applied at every step rather than once for
// the whole count.
void append_n(array_t* a, u64 n) {
  for (u64 i = 0; i < n; i++) array_append(a, &i);
}

// The buffer halves only when the length falls below half the capacity: 4 of 8 keeps 8, while 3 of
// 8 drops to 4. One range delete can halve more than once: going from 17 to 7 elements takes 32
// through 16 to 8, and stops there because 4 would not hold 7. The final clear follows the length
// rule instead and goes straight to the minimum.
TEST_F(ArrayTest, GrowthRuleDoublesAndHalves) {
  run_steps({
      {"5 appends", [](array_t* a) { append_n(a, 5); }, 5, 8},
      {"delete 1 (target 4 = 8/2)", [](array_t* a) { array_delete(a, 0); }, 4, 8},
      {"delete 1 (target 3 < 4)", [](array_t* a) { array_delete(a, 0); }, 3, 4},
      {"delete 1 (target 2 = 4/2)", [](array_t* a) { array_delete(a, 0); }, 2, 4},
      {"delete 1 (target 1 never shrinks)", [](array_t* a) { array_delete(a, 0); }, 1, 4},
      {"insert 3 zeroed", [](array_t* a) { array_insert_zeroed(a, 0, 3); }, 4, 4},
      {"append past 4", [](array_t* a) { append_n(a, 1); }, 5, 8},
      {"append 12 more", [](array_t* a) { append_n(a, 12); }, 17, 32},
      {"delete 10 of them", [](array_t* a) { array_delete_range(a, 2, 10); }, 7, 8},
      {"clear", [](array_t* a) { array_clear(a); }, 0, 1},
  });
}

// Shows where the two rules meet. With a minimum of 100, deleting down to 1 element leaves the
// capacity at 100, and growing to 151 elements doubles it to 200. Lowering the minimum then
// resizes to exactly max(1, 151) = 151, not to a power of two.
TEST_F(ArrayTest, LengthRuleSizesExactly) {
  run_steps({
      {"set length 5", [](array_t* a) { array_set_length(a, 5); }, 5, 5},
      {"set length 3", [](array_t* a) { array_set_length(a, 3); }, 3, 3},
      {"minimum 100", [](array_t* a) { array_set_minimum_capacity(a, 100); }, 3, 100},
      {"deletes stay at the minimum", [](array_t* a) { array_delete_range(a, 0, 2); }, 1, 100},
      {"append 150", [](array_t* a) { append_n(a, 150); }, 151, 200},
      {"minimum 0 means 1: exact fit", [](array_t* a) { array_set_minimum_capacity(a, 0); }, 151,
       151},
      {"clear", [](array_t* a) { array_clear(a); }, 0, 1},
      {"minimum 100 on empty", [](array_t* a) { array_set_minimum_capacity(a, 100); }, 0, 100},
      {"minimum 0 on empty", [](array_t* a) { array_set_minimum_capacity(a, 0); }, 0, 1},
  });
}

TEST_F(ArrayTest, CreationVariants) {
  array_t* a = array_create_with_length(4, 6);
  EXPECT_EQ(array_get_length(a), 6u);
  EXPECT_EQ(array_get_capacity(a), 6u);
  // Creating with a length does not raise the minimum, so this buffer may later shrink below 6
  // elements.
  EXPECT_EQ(array_get_minimum_capacity(a), 1u);
  for (u64 i = 0; i < 6; i++) EXPECT_EQ(*static_cast<u32*>(array_get_element(a, i)), 0u);
  array_destroy(a);

  a = array_create_with_length(4, 0);
  EXPECT_EQ(array_get_length(a), 0u);
  EXPECT_EQ(array_get_capacity(a), 1u);
  array_destroy(a);

  a = array_create_with_capacity(8, 16);
  EXPECT_EQ(array_get_length(a), 0u);
  EXPECT_EQ(array_get_capacity(a), 16u);
  EXPECT_EQ(array_get_minimum_capacity(a), 16u);
  // Only the element size carries over; the capacity and minimum of 16 do not.
  array_t* like = array_create_like(a);
  EXPECT_EQ(array_get_element_size(like), 8u);
  EXPECT_EQ(array_get_capacity(like), 1u);
  array_destroy(like);
  array_destroy(a);

  a = array_try_create_with_length(8, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(array_get_length(a), 3u);
  array_destroy(a);
  // 16 x 2^62 is 2^66 bytes, which does not fit in 64 bits. The try-variant reports this as NULL,
  // where array_create_with_length would assert.
  EXPECT_EQ(array_try_create_with_length(16, u64{1} << 62), nullptr);  // bytes overflow
}

TEST_F(ArrayTest, MemorySizeFollowsCapacity) {
  array_t* a = array_create(8);
  const u64 empty = array_get_memory_size(a);
  append_n(a, 5);
  // Subtracting the empty size cancels the array object's own bytes, leaving the 7 added elements
  // of 8 bytes.
  EXPECT_EQ(array_get_memory_size(a), empty + 7 * 8);  // capacity 1 -> 8
  array_destroy(a);
}

TEST_F(ArrayTest, NewElementsAreZero) {
  array_t* a = u64_array({7, 8, 9});
  array_append(a, nullptr);
  EXPECT_EQ(contents(a), (std::vector<u64>{7, 8, 9, 0}));
  // Elements beyond a shrunk length come back as zeros.
  array_set_length(a, 1);
  array_set_length(a, 3);
  EXPECT_EQ(contents(a), (std::vector<u64>{7, 0, 0}));
  array_insert_zeroed(a, array_get_length(a), 2);  // at the end: appends
  EXPECT_EQ(contents(a), (std::vector<u64>{7, 0, 0, 0, 0}));
  array_destroy(a);
}

TEST_F(ArrayTest, InsertAndDeleteKeepOrder) {
  array_t* a = u64_array({1, 2, 3, 4, 5});
  u64 v = 10;
  array_insert(a, 0, &v);
  v = 11;
  // Index 3 counts the element just inserted at the front, so 11 lands between 2 and 3.
  array_insert(a, 3, &v);
  v = 12;
  // An index equal to the length is allowed and appends.
  array_insert(a, array_get_length(a), &v);
  EXPECT_EQ(contents(a), (std::vector<u64>{10, 1, 2, 11, 3, 4, 5, 12}));
  array_insert_zeroed(a, 2, 2);
  EXPECT_EQ(contents(a), (std::vector<u64>{10, 1, 0, 0, 2, 11, 3, 4, 5, 12}));
  // Removes indexes 1 to 4, here the values 1, 0, 0 and 2.
  array_delete_range(a, 1, 4);
  EXPECT_EQ(contents(a), (std::vector<u64>{10, 11, 3, 4, 5, 12}));
  array_delete_range(a, 3, 0);  // nothing
  // The last element goes first: deleting index 0 beforehand would leave 5 elements and put index
  // 5 out of bounds.
  array_delete(a, 5);
  array_delete(a, 0);
  EXPECT_EQ(contents(a), (std::vector<u64>{11, 3, 4, 5}));
  EXPECT_EQ(*static_cast<u64*>(array_get_first(a)), 11u);
  EXPECT_EQ(*static_cast<u64*>(array_get_last(a)), 5u);
  v = 99;
  array_set_element(a, 1, &v);
  EXPECT_EQ(contents(a), (std::vector<u64>{11, 99, 4, 5}));
  array_destroy(a);
}

TEST_F(ArrayTest, SourceInsideTheArraySurvivesGrowth) {
  array_t* a = u64_array({1, 2, 3, 4});  // full: capacity 4
  // The append has to grow the buffer while its source points into it, so the value 2 must survive
  // the move.
  array_append(a, array_get_element(a, 1));
  EXPECT_EQ(contents(a), (std::vector<u64>{1, 2, 3, 4, 2}));
  // 5 + 5 elements do not fit in capacity 8, so the source is again inside a buffer that has to
  // grow.
  array_append_elements(a, array_get_data(a), 5);  // doubles the buffer
  EXPECT_EQ(contents(a), (std::vector<u64>{1, 2, 3, 4, 2, 1, 2, 3, 4, 2}));
  // Sizes the buffer to exactly 4, so it is full and the insert below must both grow it and shift
  // its elements.
  array_set_length(a, 4);
  // The source value 4 sits at index 3 before the call and at index 4 once slot 0 is opened; the
  // copy must still be 4.
  array_insert(a, 0, array_get_element(a, 3));  // source moves up too
  EXPECT_EQ(contents(a), (std::vector<u64>{4, 1, 2, 3, 4}));
  array_set_element(a, 0, array_get_element(a, 2));
  EXPECT_EQ(contents(a), (std::vector<u64>{2, 1, 2, 3, 4}));
  array_destroy(a);
}

TEST_F(ArrayTest, TryAppendDoublesWhenFull) {
  array_t* a = array_create(sizeof(u64));
  for (u64 i = 0; i < 9; i++) ASSERT_TRUE(array_try_append(a, &i));
  EXPECT_EQ(array_get_capacity(a), 16u);
  EXPECT_EQ(contents(a), (std::vector<u64>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Under a memory limit the doubling is refused and nothing changes.
  array_set_length(a, 16);
  const u64 limit = mb_get_memory_limit();
  // With the limit equal to the bytes already allocated, there is no room for a larger buffer.
  mb_set_memory_limit(mb_get_allocated_bytes(nullptr));
  u64 v = 42;
  EXPECT_FALSE(array_try_append(a, &v));
  // The limit is allocator-wide, so it is restored before anything else needs memory. The same
  // append then succeeds, showing that the refusal left the array usable.
  mb_set_memory_limit(limit);
  EXPECT_EQ(array_get_length(a), 16u);
  EXPECT_EQ(array_get_capacity(a), 16u);
  EXPECT_TRUE(array_try_append(a, &v));
  EXPECT_EQ(*static_cast<u64*>(array_get_last(a)), 42u);
  array_destroy(a);
}

TEST_F(ArrayTest, CopiesAndEquality) {
  array_t* a = u64_array({1, 2, 3, 4, 5});
  // A minimum of 12 differs from anything that 5 elements alone would give, so the duplicate's
  // capacity and minimum must really come from `a`.
  array_set_minimum_capacity(a, 12);
  array_t* d = array_duplicate(a);
  EXPECT_TRUE(array_equal(a, d));
  EXPECT_EQ(array_get_capacity(d), 12u);
  EXPECT_EQ(array_get_minimum_capacity(d), 12u);

  // The element size of 2 is deliberately wrong: array_copy must replace it along with the
  // contents.
  array_t* c = array_create(2);
  array_copy(c, a);
  EXPECT_TRUE(array_equal(a, c));
  EXPECT_EQ(array_get_element_size(c), sizeof(u64));

  array_t* r = array_copy_range(a, 1, 3);
  EXPECT_EQ(contents(r), (std::vector<u64>{2, 3, 4}));
  // Starting at the length is valid when n is 0, since 5 + 0 does not exceed 5.
  array_t* empty = array_copy_range(a, 5, 0);
  EXPECT_EQ(array_get_length(empty), 0u);
  array_t* other_empty = array_create(sizeof(u64));
  EXPECT_TRUE(array_equal(empty, other_empty));
  EXPECT_FALSE(array_equal(a, r));
  u64 v = 9;
  array_set_element(c, 4, &v);
  // Had the copy shared its buffer with `a`, this write would show in both and they would still be
  // equal.
  EXPECT_FALSE(array_equal(a, c));

  array_t* source = u64_array({7, 8});
  array_t* destination = u64_array({1, 2, 3});  // capacity 4: too small for 5
  array_append_array(source, destination);
  EXPECT_EQ(contents(destination), (std::vector<u64>{1, 2, 3, 7, 8}));
  // Doubling would have given 8; 5 shows that the exact length rule was used.
  EXPECT_EQ(array_get_capacity(destination), 5u);
  array_set_minimum_capacity(destination, 10);
  array_append_array(source, destination);  // fits: only the length changes
  EXPECT_EQ(array_get_capacity(destination), 10u);
  EXPECT_EQ(contents(destination), (std::vector<u64>{1, 2, 3, 7, 8, 7, 8}));

  for (array_t* x : {a, d, c, r, empty, other_empty, source, destination}) array_destroy(x);
}

TEST_F(ArrayTest, FindAndContains) {
  array_t* a = u64_array({5, 6, 7, 6});
  // Follows the array_match_fn convention: 0 means found, the opposite of a boolean test.
  auto equals = [](void* context, const void* element) {
    return *static_cast<const u64*>(element) == *static_cast<u64*>(context) ? 0 : 1;
  };
  u64 wanted = 6;
  u64 index = 99;
  EXPECT_TRUE(array_find(a, &wanted, equals, &index));
  // 6 is stored at indexes 1 and 3, and the search must stop at the first.
  EXPECT_EQ(index, 1u);
  wanted = 8;
  // 99 is not a valid index here, so finding it unchanged afterwards shows that a failed search
  // stores nothing.
  index = 99;
  EXPECT_FALSE(array_find(a, &wanted, equals, &index));
  EXPECT_EQ(index, 99u);
  EXPECT_FALSE(array_contains(a, &wanted, equals));
  wanted = 7;
  EXPECT_TRUE(array_contains(a, &wanted, equals));
  array_destroy(a);
}

TEST_F(ArrayTest, SortAndShuffle) {
  array_t* a = u64_array({5, 3, 9, 1, 7});
  array_sort(a, [](const void* x, const void* y) {
    const u64 l = *static_cast<const u64*>(x);
    const u64 r = *static_cast<const u64*>(y);
    // Compares instead of subtracting: the difference of two u64 values wraps and, narrowed to
    // int, could have the wrong sign.
    return l < r ? -1 : (l > r ? 1 : 0);
  });
  EXPECT_EQ(contents(a), (std::vector<u64>{1, 3, 5, 7, 9}));
  array_destroy(a);

  // The fixed seed gives the same permutation for the same length, and a
  // permutation it is.
  array_t* x = array_create(sizeof(u64));
  array_t* y = array_create(sizeof(u64));
  // Both arrays have the same length and y holds three times x at each index, so equal
  // permutations keep py[i] = 3 x px[i] after the shuffle.
  for (u64 i = 0; i < 50; i++) {
    u64 v = i * 3;
    array_append(x, &i);
    array_append(y, &v);
  }
  array_shuffle_fixed_seed(x);
  array_shuffle_fixed_seed(y);
  std::vector<u64> px = contents(x);
  std::vector<u64> py = contents(y);
  for (u64 i = 0; i < 50; i++) EXPECT_EQ(py[i], px[i] * 3);
  // Sorting a copy back to 0..49 proves that no element was lost or duplicated.
  std::vector<u64> sorted = px;
  std::sort(sorted.begin(), sorted.end());
  std::vector<u64> identity(50);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(sorted, identity);
  // Not a matter of chance: the seed is fixed, so the outcome is the same on every run.
  EXPECT_NE(px, identity);
  array_destroy(x);
  array_destroy(y);

  array_t* one = u64_array({4});
  array_shuffle_fixed_seed(one);
  EXPECT_EQ(contents(one), (std::vector<u64>{4}));
  array_destroy(one);
}

struct FailureCase {
  const char* name;
  std::function<void(array_t*)> op;  // on an array of the u64s 1, 2, 3
  std::string message;
};

// The indexes sit on the edge of a 3-element array: reading, setting or deleting at 3 is refused,
// while inserting at 3 would be legal, so the insert cases use 4. The range cases exceed the
// length by one, as in 2 + 2 = 4. The too-large case asks for 2^62 elements of 8 bytes, which is
// 2^65 bytes.
TEST_F(ArrayTest, PreconditionsAssertWithTheirTexts) {
  const std::vector<FailureCase> cases = {
      {"get at length", [](array_t* a) { array_get_element(a, 3); }, "Out of bounds (3 >= 3)."},
      {"set past end",
       [](array_t* a) {
         u64 v = 0;
         array_set_element(a, 3, &v);
       },
       "Out of bounds."},
      {"set NULL", [](array_t* a) { array_set_element(a, 0, nullptr); }, "Data pointer is NULL."},
      {"insert past end",
       [](array_t* a) {
         u64 v = 0;
         array_insert(a, 4, &v);
       },
       "Out of bounds."},
      {"insert NULL", [](array_t* a) { array_insert(a, 0, nullptr); }, "Data pointer is NULL."},
      {"insert zeroed past end", [](array_t* a) { array_insert_zeroed(a, 4, 1); },
       "Out of bounds."},
      {"delete at length", [](array_t* a) { array_delete(a, 3); }, "Out of bounds."},
      {"delete range past end", [](array_t* a) { array_delete_range(a, 2, 2); }, "Out of bounds."},
      {"copy range past end", [](array_t* a) { array_destroy(array_copy_range(a, 3, 1)); },
       "Out of bounds"},
      {"copy onto itself", [](array_t* a) { array_copy(a, a); },
       "Source and destination must be different."},
      {"append to itself", [](array_t* a) { array_append_array(a, a); },
       "Attempt to add an array to itself."},
      {"append other size",
       [](array_t* a) {
         array_t* b = array_create(4);
         // Captures the failure here so that `b` can be destroyed first; an assertion leaving this
         // lambda directly would leak it and upset the block count. The text is then raised again
         // for the outer check to compare.
         std::string m = hx::assertion_message([&] { array_append_array(b, a); });
         array_destroy(b);
         if (!m.empty()) HX_FAIL("%s", m.c_str());
       },
       "Arrays have different element sizes"},
      {"try append NULL", [](array_t* a) { array_try_append(a, nullptr); },
       "Data pointer is NULL."},
      {"too large", [](array_t* a) { array_set_length(a, u64{1} << 62); },
       "Requested array size is too large."},
      {"zero minimum capacity", [](array_t*) { array_create_with_capacity(8, 0); },
       "Minimum array length check."},
  };
  for (const FailureCase& c : cases) {
    // Each case gets a fresh array, so one case cannot affect the next.
    array_t* a = u64_array({1, 2, 3});
    EXPECT_EQ(hx::assertion_message([&] { c.op(a); }), c.message) << c.name;
    // A refused operation leaves the array as it was.
    EXPECT_EQ(contents(a), (std::vector<u64>{1, 2, 3})) << c.name;
    array_destroy(a);
  }
  // The cases above all start from three elements, so the empty-array failures need an array of
  // their own.
  array_t* empty = array_create(8);
  EXPECT_EQ(hx::assertion_message([&] { array_get_first(empty); }), "Array is empty.");
  EXPECT_EQ(hx::assertion_message([&] { array_get_last(empty); }), "Array is empty.");
  array_destroy(empty);
}

}  // namespace
