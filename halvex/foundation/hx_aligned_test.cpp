/*
 * Exercises the aligned entries on top of the real library allocator: address, stored size, kept
 * contents, and the assertions for bad alignments and foreign blocks. The first test also compares
 * the allocator's block count before and after, so a thin block left behind by any alignment and
 * size pair would show. Assertion texts are captured with hx::assertion_message and compared
 * exactly.
 */
#include "halvex/foundation/hx_aligned.h"

#include <gtest/gtest.h>

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

TEST(Aligned, EveryPermittedAlignmentHoldsWithRoomForTheHeader) {
  u64 blocks = mb_get_block_count(nullptr);
  for (u64 alignment = 2; alignment <= MB_ALIGNED_MAX_ALIGNMENT; alignment *= 2) {
    for (u64 size : {u64{0}, u64{1}, u64{100}, u64{70000}}) {
      void* p = mb_aligned_allocate(size, alignment);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<u64>(p) % alignment, 0u) << alignment;
      EXPECT_EQ(mb_aligned_get_size(p), size);
      u64 footprint = mb_aligned_get_footprint(p);
      // The offset is at least 32, because the header must fit in front of the block, and less
      // than alignment + 32; the footprint adds another 32.
      EXPECT_GE(footprint, size + 2 * MB_ALIGNED_HEADER_SIZE);
      EXPECT_LE(footprint, size + alignment + 2 * MB_ALIGNED_HEADER_SIZE);
      std::memset(p, 0xEE, size);
      mb_aligned_free(p);
    }
  }
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
}

TEST(Aligned, HundredBytesAt4096) {
  void* p = mb_aligned_allocate(100, 4096);
  EXPECT_EQ(reinterpret_cast<u64>(p) % 4096, 0u);
  EXPECT_EQ(mb_aligned_get_size(p), 100u);
  EXPECT_EQ(mb_aligned_round_size(100, 4096), 100u);
  mb_aligned_free(p);
}

TEST(Aligned, InvalidAlignmentsAssert) {
  for (u64 alignment : {u64{0}, u64{1}, u64{3}, u64{48}, u64{0x200000}}) {
    EXPECT_EQ(hx::assertion_message([&] { mb_aligned_allocate(10, alignment); }),
              "Invalid alignment.")
        << alignment;
    // A try entry returns NULL quietly only when memory is short; a bad alignment still asserts.
    EXPECT_EQ(hx::assertion_message([&] { mb_aligned_try_allocate_no_heap(10, alignment); }),
              "Invalid alignment.")
        << alignment;
  }
}

TEST(Aligned, ReallocationKeepsAlignmentAndContents) {
  for (u64 alignment : {u64{8}, u64{512}, u64{65536}}) {
    u8* p = static_cast<u8*>(mb_aligned_allocate(1000, alignment));
    for (int i = 0; i < 1000; ++i) p[i] = static_cast<u8>(i);
    void* block = p;
    for (u64 size : {u64{200000}, u64{300}, u64{5000000}}) {
      mb_aligned_reallocate(&block, size);
      EXPECT_EQ(reinterpret_cast<u64>(block) % alignment, 0u);
      EXPECT_EQ(mb_aligned_get_size(block), size);
      const u8* q = static_cast<const u8*>(block);
      // Only 300 bytes are compared because the shrink to 300 gives up the rest, and the later
      // growth does not bring them back.
      for (int i = 0; i < 300; ++i) ASSERT_EQ(q[i], static_cast<u8>(i)) << size;
    }
    ASSERT_TRUE(mb_aligned_try_reallocate(&block, 64));
    mb_aligned_free(block);
  }
}

TEST(Aligned, NoHeapBlocksAreAlignedToo) {
  void* p = mb_aligned_allocate_no_heap(2 * 1024 * 1024, 4096);
  EXPECT_EQ(reinterpret_cast<u64>(p) % 4096, 0u);
  std::memset(p, 1, 2 * 1024 * 1024);
  mb_aligned_free(p);
}

TEST(Aligned, ForeignOrFreedBlocksAreRefused) {
  // The header is read from the 32 bytes before the pointer, so junk + 64 keeps that read inside
  // the array, where the zeros fail the magic test.
  alignas(64) u8 junk[128] = {};
  EXPECT_EQ(hx::assertion_message([&] { mb_aligned_get_size(junk + 64); }),
            "Not an aligned memory block.");
  EXPECT_EQ(hx::assertion_message([&] { mb_aligned_free(junk + 64); }),
            "Not an aligned memory block.");
}

}  // namespace
