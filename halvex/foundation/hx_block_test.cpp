// Memory blocks: byte-range operations against simple reference loops, the
// descriptor's invariant and its assertions.
#include "halvex/foundation/hx_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

using Bytes = std::vector<u8>;

// Checks the block operations against standard algorithms, plain reference loops and hand-worked
// values. Every test runs between SetUp, which records the heap's block count, and TearDown, which
// expects the same count again, so a test has to free the descriptors, buffers and ropes it
// creates. A throwing assertion handler stays installed for the life of the fixture, and tests of
// bad arguments compare the text from hx::assertion_message with the exact expected message. Many
// descriptors here are built over local arrays or vectors, and those must never go through
// hx_block_destroy.
class BlockTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_) << "leaked blocks"; }

  hx::ScopedAssertionHandler handler_{as_throwing_handler};
  u64 blocks_ = 0;
};

// Fills a buffer for each mix of pattern length, size and start offset, checks it byte by byte,
// then hands the same bytes to the matcher, so both functions are held to one reference.
TEST_F(BlockTest, FillPatternMatchesReference) {
  // Lengths around the 16-byte windows and pattern lengths of every kind,
  // at several alignments of the destination.
  for (u64 plen : {1u, 2u, 3u, 4u, 7u, 8u, 16u, 17u, 40u}) {
    Bytes pattern(plen);
    // Pattern bytes run from 1 to at most 40, so none can be mistaken for the 0xEE filler.
    std::iota(pattern.begin(), pattern.end(), 1);
    for (u64 n : {0u, 1u, 5u, 62u, 63u, 64u, 65u, 100u, 1000u}) {
      for (u64 skew : {0u, 3u}) {
        // The one extra byte after the filled range keeps 0xEE and reveals a write past the end.
        Bytes out(n + skew + 1, 0xEE);
        hx_block_fill_pattern_bytes(out.data() + skew, n, pattern.data(), plen);
        for (u64 i = 0; i < n; i++)
          ASSERT_EQ(out[skew + i], pattern[i % plen]) << plen << "/" << n << "@" << i;
        EXPECT_EQ(out[skew + n], 0xEE) << "wrote past the end";
        EXPECT_TRUE(hx_block_matches_pattern_bytes(out.data() + skew, n, pattern.data(), plen));
        // With n = 0 there is no last byte to spoil, and an empty range matches any pattern.
        if (n > 0) {
          // Inverting the last byte makes a mismatch at the very end, which a matcher that skips
          // the tail of a range would miss.
          out[skew + n - 1] ^= 0xFF;
          EXPECT_FALSE(hx_block_matches_pattern_bytes(out.data() + skew, n, pattern.data(), plen));
        }
      }
    }
  }
}

TEST_F(BlockTest, FillPatternEdgeCases) {
  const u8 p4[] = {1, 2, 3, 4};
  Bytes out(100);
  hx_block_fill_pattern_bytes(out.data(), 100, p4, 4);
  // 100 is a multiple of 4, so the last four bytes are one whole pattern; the five-byte case below
  // stops in the middle of its second pattern instead.
  EXPECT_EQ(Bytes(out.begin() + 96, out.end()), (Bytes{1, 2, 3, 4}));
  const u8 p3[] = {1, 2, 3};
  Bytes five(5);
  hx_block_fill_pattern_bytes(five.data(), 5, p3, 3);
  EXPECT_EQ(five, (Bytes{1, 2, 3, 1, 2}));
  const u8 p2[] = {9, 8};
  const u8 half[] = {9, 8, 9, 8, 9};
  EXPECT_TRUE(hx_block_matches_pattern_bytes(half, 5, p2, 2));
  EXPECT_TRUE(hx_block_matches_pattern_bytes(half, 0, p2, 2));
  EXPECT_EQ(hx::assertion_message([&] { hx_block_fill_pattern_bytes(five.data(), 5, p3, 0); }),
            "Sequence length must be greater than zero.");
  EXPECT_EQ(hx::assertion_message([&] { hx_block_matches_pattern_bytes(half, 5, p2, 0); }),
            "Sequence length must be greater than zero.");
}

TEST_F(BlockTest, RotateEveryMiddle) {
  for (u64 n : {0u, 1u, 5u, 12u}) {
    // mid runs from 0 up to and including n; both ends leave the order unchanged, and n = 0 covers
    // an empty range.
    for (u64 mid = 0; mid <= n; mid++) {
      Bytes v(n);
      std::iota(v.begin(), v.end(), 1);
      Bytes expected = v;
      std::rotate(expected.begin(), expected.begin() + mid, expected.end());
      hx_block_rotate_bytes(v.data(), v.data() + mid, v.data() + n);
      EXPECT_EQ(v, expected) << n << "/" << mid;
    }
  }
  Bytes v{1, 2, 3, 4, 5};
  hx_block_rotate_bytes(v.data(), v.data() + 2, v.data() + 5);
  EXPECT_EQ(v, (Bytes{3, 4, 5, 1, 2}));
  // Start lies at offset 3 and middle at offset 2, which breaks start <= middle.
  EXPECT_EQ(hx::assertion_message(
                [&] { hx_block_rotate_bytes(v.data() + 3, v.data() + 2, v.data() + 5); }),
            "Args out of order.");
}

TEST_F(BlockTest, SearchesAndCounts) {
  const Bytes b{7, 1, 7, 2, 7, 7};
  EXPECT_EQ(hx_block_count_byte(b.data(), b.size(), 7), 4u);
  EXPECT_EQ(hx_block_first_index_bytes(b.data(), b.size(), 2), 3u);
  // No byte is 9, so the search returns the length, 6; callers must compare with the length before
  // using the result as an index.
  EXPECT_EQ(hx_block_first_index_bytes(b.data(), b.size(), 9), 6u);
  EXPECT_EQ(hx_block_last_index_bytes(b.data(), b.size(), 1), 1u);
  EXPECT_EQ(hx_block_last_index_bytes(b.data(), b.size(), 9), 6u);
  // For an empty range the "absent" answer is the length again, which is 0.
  EXPECT_EQ(hx_block_last_index_bytes(b.data(), 0, 7), 0u);
  // Indexes 4 and 5 both hold 7, so the last differing byte is the 2 at index 3.
  EXPECT_EQ(hx_block_last_other_index_bytes(b.data(), b.size(), 7), 3u);
  EXPECT_EQ(hx_block_last_other_index_bytes(b.data(), 1, 7), HX_NONE64);
  EXPECT_EQ(hx_block_last_other_index_bytes(b.data(), 0, 7), HX_NONE64);
  EXPECT_TRUE(hx_block_bytes_all_equal(b.data() + 4, 2, 7));
  EXPECT_FALSE(hx_block_bytes_all_equal(b.data(), 3, 7));
  EXPECT_TRUE(hx_block_bytes_all_equal(nullptr, 0, 7));
  EXPECT_EQ(hx_block_compare_bytes_nocase("ABC", 3, "abd", 3), -1);
  EXPECT_EQ(hx_block_compare_bytes_nocase("ABC", 3, "ab", 2), 1);
  EXPECT_EQ(hx_block_compare_bytes_nocase("ABC", 3, "abc", 3), 0);
}

TEST_F(BlockTest, XorAndSwap) {
  Bytes a{0x0F, 0xF0, 0xAA}, b{0xFF, 0xFF, 0x55}, d(3);
  hx_block_xor_bytes(d.data(), a.data(), b.data(), 3);
  EXPECT_EQ(d, (Bytes{0xF0, 0x0F, 0xFF}));
  // XOR with the same operand twice cancels out: F0 0F FF combined with b gives back a.
  EXPECT_EQ(hx_block_xor_into_bytes(d.data(), b.data(), 3), 3u);
  EXPECT_EQ(d, a);
  Bytes big_a(1000, 1), big_b(1000, 2);
  hx_block_swap_bytes(big_a.data(), big_b.data(), 1000);
  EXPECT_EQ(big_a, Bytes(1000, 2));
  EXPECT_EQ(big_b, Bytes(1000, 1));
  // The ranges are [0, 11) and [10, 21), which share just byte 10; a length of 10 would make them
  // adjacent and legal.
  EXPECT_EQ(
      hx::assertion_message([&] { hx_block_swap_bytes(big_a.data(), big_a.data() + 10, 11); }),
      "Overlapping argument blocks.");
}

TEST_F(BlockTest, DescriptorCreators) {
  hx_block* copy = hx_block_create_copy("abcd", 4);
  EXPECT_EQ(hx_block_get_length(copy), 4u);
  EXPECT_EQ(std::string(static_cast<char*>(hx_block_get_address(copy)), 4), "abcd");
  hx_block* dup = hx_block_duplicate(copy);
  // Different addresses with equal contents show that the duplicate has its own buffer, so both
  // can be destroyed.
  EXPECT_NE(hx_block_get_address(dup), hx_block_get_address(copy));
  EXPECT_TRUE(hx_block_equal(dup, copy));

  hx_block* empty = hx_block_create_copy(nullptr, 0);
  EXPECT_TRUE(hx_block_is_empty(empty));
  hx_block* zero = hx_block_create_zeroed(8);
  EXPECT_TRUE(hx_block_all_equal(zero, 0));

  char memory[4] = "xyz";
  hx_block* view = hx_block_create(memory, 3);
  EXPECT_TRUE(hx_block_is_end(view, memory + 3));
  hx_block_destroy_descriptor(view);  // the memory is not the block's

  // Freeing the data leaves the descriptor itself allocated, so dup is still destroyed with the
  // others below.
  hx_block_free_data(dup);
  EXPECT_TRUE(hx_block_is_empty(dup));
  for (hx_block* b : {copy, dup, empty, zero}) hx_block_destroy(b);
}

TEST_F(BlockTest, InvariantViolationsAssert) {
  hx_block b{};
  char c = 0;
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { hx_block_set(nullptr, &c, 1); }, "p_block is NULL"},
      {[&] { hx_block_set(&b, nullptr, 1); }, "Length is not 0, but blk_adr is NULL"},
      {[&] { hx_block_set(&b, &c, 0); }, "blk_adr is not NULL, but length is 0"},
      {[&] { hx_block_create_copy(&c, 0); }, "Block address is != NULL, but length is 0."},
      {[&] { hx_block_create_copy(nullptr, 3); }, "Block length is != 0, but address is NULL."},
      {[&] { hx_block_get_length(nullptr); }, "Passed NULL block object."},
      {[&] {
         // Aggregate initialisation builds the broken pair directly, because hx_block_set would
         // assert before storing it.
         hx_block broken{&c, 0};
         hx_block_is_empty(&broken);
       },
       "Block address is != NULL, but length is 0."},
      {[&] {
         hx_block broken{nullptr, 5};
         hx_block_get_address(&broken);
       },
       "Block length is != 0, but address is NULL."},
  };
  for (const Case& k : cases) EXPECT_EQ(hx::assertion_message(k.call), k.message);
  char memory[2];
  EXPECT_EQ(hx::assertion_message([&] { hx_block_create(memory, 0); }),
            "blk_adr is not NULL, but length is 0");
  // Fallback: the empty block when the handler returns.
  hx::ScopedAssertionHandler quiet([](const char*) -> u64 {
    as_clear_recursion_flag();
    return 0;
  });
  // This handler returns instead of throwing, so the call continues past its failed check and must
  // give an empty block, not one that refers to c.
  hx_block* e = hx_block_create_copy(&c, 0);
  EXPECT_EQ(e->address, nullptr);
  EXPECT_EQ(e->length, 0u);
  // Even an empty block has an allocated descriptor, which would otherwise upset the count in
  // TearDown.
  hx_block_destroy(e);
}

TEST_F(BlockTest, CopyBetweenDescriptors) {
  char d[10] = {}, s[4] = {'a', 'b', 'c', 'd'};
  hx_block dst, src;
  hx_block_set(&dst, d, 10);
  hx_block_set(&src, s, 4);
  hx_block_copy(&dst, &src, 0);  // the smaller length
  // The lengths are 10 and 4, so four bytes are copied and the fifth is still zero; the explicit
  // length 5 makes the string comparison include it.
  EXPECT_EQ(std::string(d, 5), std::string("abcd\0", 5));
  EXPECT_EQ(hx::assertion_message([&] { hx_block_copy(&dst, &src, 5); }),
            "Source length too short");
  // The roles are swapped here: five bytes fit in the 10-byte source but not in the 4-byte
  // destination.
  EXPECT_EQ(hx::assertion_message([&] { hx_block_copy(&src, &dst, 5); }),
            "Destination length too short");
  EXPECT_EQ(hx::assertion_message([&] { hx_block_copy_from_bytes(&src, nullptr, 1); }),
            "Source is NULL");
  EXPECT_EQ(hx::assertion_message([&] { hx_block_copy_from_bytes(&src, d, 5); }),
            "Destination length too short");
  hx_block_copy_from_bytes(&src, "WXYZ", 0);  // dst's whole length
  EXPECT_EQ(std::string(s, 4), "WXYZ");
  hx_block_copy_truncated(&dst, &src);
  EXPECT_EQ(std::string(d, 4), "WXYZ");
  // The first four bytes of both blocks are now equal, so XOR over the smaller length turns them
  // into zeros.
  EXPECT_EQ(hx_block_xor(&dst, &src), 4u);
  EXPECT_TRUE(hx_block_bytes_all_equal(d, 4, 0));
}

TEST_F(BlockTest, ContainsRange) {
  // Four spare bytes on each side of the block keep the outside pointers, m - 1 and m + 9, within
  // the array.
  char memory[16];
  char* m = memory + 4;  // the block covers memory[4..12)
  hx_block b;
  hx_block_set(&b, m, 8);
  struct Case {
    const void* p;
    u64 n;
    bool inside;
  };
  // An empty range exactly at the end, m + 8, counts as inside, while one byte further does not.
  // Two bytes from m + 7 cross the end, and HX_NONE64 checks that a huge length is refused.
  const Case cases[] = {{m, 8, true},         {m + 8, 0, true},  {m + 7, 1, true},
                        {m + 7, 2, false},    {m - 1, 1, false}, {m + 9, 0, false},
                        {m, HX_NONE64, false}};
  for (const Case& c : cases) EXPECT_EQ(hx_block_contains_range(&b, c.p, c.n), c.inside);
  hx_block empty{};
  EXPECT_FALSE(hx_block_contains_range(&empty, m, 0));
  EXPECT_EQ(hx::assertion_message([&] { hx_block_contains_range(&b, nullptr, 0); }),
            "Pointer to check is NULL");
}

TEST_F(BlockTest, Comparisons) {
  struct Case {
    Bytes a, b;
    i32 binary, aligned;
  };
  // The two orders can disagree: 02 against 01 FF is greater bytewise, since 2 > 1, but smaller as
  // a number, 2 against 511. Likewise an empty block is a proper prefix of 00, yet both have the
  // value zero.
  const Case cases[] = {
      {{0, 0, 5}, {5}, -1, 0}, {{1, 2}, {1, 2, 3}, -1, -1}, {{2}, {1, 255}, 1, -1}, {{}, {}, 0, 0},
      {{}, {0}, -1, 0},
  };
  for (const Case& c : cases) {
    // An empty vector may still return a non-null data pointer, which would break the descriptor's
    // invariant, so NULL is passed explicitly.
    hx_block a{c.a.empty() ? nullptr : const_cast<u8*>(c.a.data()), c.a.size()};
    hx_block b{c.b.empty() ? nullptr : const_cast<u8*>(c.b.data()), c.b.size()};
    EXPECT_EQ(hx_block_binary_compare(&a, &b), c.binary);
    EXPECT_EQ(hx_block_compare_aligned(&a, &b), c.aligned);
    // Equality follows the bytewise order, so 00 00 05 and 05 are unequal although their aligned
    // comparison gives 0.
    EXPECT_EQ(hx_block_equal(&a, &b), c.binary == 0);
  }
}

TEST_F(BlockTest, SwapDescriptorsAndFill) {
  Bytes x(4, 1), y(4, 2), z(3, 3);
  hx_block a{x.data(), 4}, b{y.data(), 4}, c{z.data(), 3};
  hx_block_swap(&a, &b);
  EXPECT_EQ(x, Bytes(4, 2));
  EXPECT_EQ(hx::assertion_message([&] { hx_block_swap(&a, &c); }), "Different sized blocks.");
  hx_block_fill(&a, 9);
  EXPECT_EQ(hx_block_count(&a, 9), 4u);
  EXPECT_TRUE(hx_block_contains_byte(&a, 9));
  hx_block_zero(&a);
  EXPECT_TRUE(hx_block_has_nul(&a));
  EXPECT_EQ(hx_block_last_index(&a, 0), 3u);
}

TEST_F(BlockTest, GatherRopes) {
  rope* parts[] = {rope_create("ab"), rope_create(""), rope_create("cde")};
  char m[6] = "-----";
  hx_block b{m, 5};
  // The parts need 2 + 0 + 3 bytes and fill the block exactly; the terminator in m[5] lies outside
  // it and must survive for the string comparison.
  hx_block_gather_ropes(&b, parts, 3);
  EXPECT_EQ(std::string(m), "abcde");
  hx_block small{m, 4};
  std::memcpy(m, "-----", 5);
  EXPECT_EQ(hx::assertion_message([&] { hx_block_gather_ropes(&small, parts, 3); }),
            "Block too small");
  // After "ab" two bytes are left, and "cde" needs three, so that rope is refused whole while the
  // earlier one stays copied.
  EXPECT_EQ(std::string(m), "ab---");  // nothing past the end, nothing partial
  for (rope* r : parts) rope_destroy(r);
}

}  // namespace
