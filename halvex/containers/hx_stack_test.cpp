// Stacks: last-in first-out order, the buffer falling back as the stack
// empties, and the failure texts.
#include "halvex/containers/hx_stack.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Pushes 1 to 1000 and then a null, which must read back as zero, and checks the reverse order on
// the way out.
TEST(HxStack, LastInFirstOut) {
  const u64 blocks = mb_get_block_count(nullptr);
  const u64 bytes = mb_get_allocated_bytes(nullptr);
  hx_stack_t* s = hx_stack_create(sizeof(u64));
  EXPECT_TRUE(hx_stack_is_empty(s));
  // Taken while the stack is empty but already allocated, as the baseline for the shrink check
  // below.
  const u64 empty_bytes = mb_get_allocated_bytes(nullptr);
  for (u64 v = 1; v <= 1000; v++) hx_stack_push(s, &v);
  hx_stack_push(s, nullptr);
  EXPECT_EQ(hx_stack_get_count(s), 1001u);
  EXPECT_EQ(hx_stack_peek(s), 0u);
  // Starts at a nonzero value so that the zero popped next proves the buffer was written.
  u64 out = 99;
  hx_stack_pop(s, &out);
  EXPECT_EQ(out, 0u);
  for (u64 v = 1000; v >= 1; v--) {
    EXPECT_EQ(hx_stack_peek(s), v);
    hx_stack_pop(s, &out);
    EXPECT_EQ(out, v);
  }
  EXPECT_TRUE(hx_stack_is_empty(s));
  // The buffer fell back by halves to a few elements.
  EXPECT_LE(mb_get_allocated_bytes(nullptr), empty_bytes + 4 * sizeof(u64));
  hx_stack_destroy(s);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
  EXPECT_EQ(mb_get_allocated_bytes(nullptr), bytes);
}

TEST(HxStack, PreconditionsAssertWithTheirTexts) {
  hx_stack_t* s = hx_stack_create(sizeof(u64));
  u64 v = 0;
  EXPECT_EQ(hx::assertion_message([&] { hx_stack_pop(s, &v); }), "hx_stack_pop: Stack is empty!");
  EXPECT_EQ(hx::assertion_message([&] { hx_stack_peek(s); }), "hx_stack_peek: Stack is empty!");
  // The text is that of hx_stack_check, which push runs before it touches the array.
  EXPECT_EQ(hx::assertion_message([] { hx_stack_push(nullptr, nullptr); }),
            "stack_check: stack is NULL.");
  hx_stack_destroy(s);
}

}  // namespace
