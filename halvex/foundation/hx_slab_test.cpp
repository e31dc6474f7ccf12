/*
 * Checks the slab's placement of runs, its rounding, its walk over used frames and its refusal of
 * wrong frees. Most tests share a fixture that builds a slab over a plain vector and records the
 * live allocations, so that teardown can empty the slab before destroying it. The remaining tests
 * make their own region, for creation errors, the hand-back of the region and the guard words.
 * Misuse is observed through hx::assertion_message, which yields the assertion's text for
 * comparison.
 */
#include "halvex/foundation/hx_slab.h"

#include <gtest/gtest.h>

#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Any non-zero size works, since the slab only divides and multiplies by it and asks for no
// alignment.
constexpr u64 kFrame = 256;

// A slab of ten 256-byte frames over a region of the test's own.
class SlabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2660 bytes: dividing by 256 gives 10 frames and leaves 100 bytes that belong to the region
    // but to no frame.
    region_.resize(10 * kFrame + 100);  // a tail shorter than a frame
    slab_ = mb_slab_create(region_.data(), region_.size(), kFrame);
    ASSERT_NE(slab_, nullptr);
  }
  void TearDown() override {
    // Null when creation failed in SetUp; gtest runs TearDown even then.
    if (slab_ != nullptr) {
      // Free whatever a test left, so destroy sees an empty slab.
      for (void* p : live_) mb_slab_free(slab_, p);
      mb_slab_destroy(slab_, nullptr);
    }
  }
  u8* frame(u64 i) { return region_.data() + i * kFrame; }
  // Records successful allocations only. A test that calls mb_slab_allocate directly has to free
  // the result itself, or the destroy in TearDown is refused.
  void* take(u64 frames) {
    void* p = mb_slab_allocate_frames(slab_, frames);
    if (p != nullptr) live_.push_back(p);
    return p;
  }
  void give_back(void* p) {
    mb_slab_free(slab_, p);
    // Forgets the address, otherwise TearDown would free it a second time.
    std::erase(live_, p);
  }

  std::vector<u8> region_;
  mb_slab* slab_ = nullptr;
  std::vector<void*> live_;
};

TEST_F(SlabTest, FiguresOfANewSlab) {
  EXPECT_EQ(mb_slab_get_frame_count(slab_), 10u);
  EXPECT_EQ(mb_slab_get_frame_size(slab_), kFrame);
  EXPECT_EQ(mb_slab_get_size(slab_), 10 * kFrame + 100);
  EXPECT_EQ(mb_slab_get_free_frames(slab_), 10u);
  EXPECT_EQ(mb_slab_next_allocated_frame(slab_, nullptr), nullptr);
}

TEST_F(SlabTest, AllocatesTheLowestFreeRunThatFits) {
  ASSERT_EQ(take(2), frame(0));
  void* hole = take(2);
  ASSERT_EQ(hole, frame(2));
  ASSERT_EQ(take(1), frame(4));
  give_back(hole);  // frames 0-1 and 4 in use

  EXPECT_EQ(take(2), frame(2));
  // Frames 0-4 are in use again, so the run is 5-7, which brings the count to 8.
  EXPECT_EQ(take(3), frame(5));
  EXPECT_EQ(mb_slab_get_allocated_frames(slab_), 8u);
  EXPECT_EQ(take(3), nullptr);  // only frames 8-9 remain
  EXPECT_EQ(take(2), frame(8));
  EXPECT_EQ(take(1), nullptr);
  EXPECT_EQ(mb_slab_allocate_frames(slab_, 0), nullptr);
}

// 257 bytes need 257 / 256 = 1 frame plus one for the remainder, while exactly 256 need just one.
TEST_F(SlabTest, BytesRoundUpToWholeFrames) {
  struct Case {
    u64 bytes;
    u64 frames;
  } cases[] = {{1, 1}, {kFrame, 1}, {kFrame + 1, 2}, {3 * kFrame, 3}};
  for (const Case& c : cases) {
    void* p = mb_slab_allocate(slab_, c.bytes);
    ASSERT_NE(p, nullptr) << c.bytes;
    EXPECT_EQ(mb_slab_get_allocation_size(slab_, p), c.frames * kFrame) << c.bytes;
    mb_slab_free(slab_, p);
  }
  EXPECT_EQ(mb_slab_get_allocated_frames(slab_), 0u);
}

// The address returned last is the cursor for the next step. Frame 1 shows up although no
// allocation starts there, and the freed frame 2 is passed over.
TEST_F(SlabTest, NextAllocatedFrameVisitsEveryFrameInUse) {
  take(2);              // 0-1
  void* gap = take(1);  // 2
  take(1);              // 3
  give_back(gap);
  std::vector<void*> seen;
  for (void* p = mb_slab_next_allocated_frame(slab_, nullptr); p != nullptr;
       p = mb_slab_next_allocated_frame(slab_, p))
    seen.push_back(p);
  EXPECT_EQ(seen, (std::vector<void*>{frame(0), frame(1), frame(3)}));
}

TEST_F(SlabTest, ContainsIsTheWholeRegion) {
  EXPECT_TRUE(mb_slab_contains(slab_, frame(0)));
  // The last byte of the 100-byte tail: contained in the region, although freeing an address there
  // is refused.
  EXPECT_TRUE(mb_slab_contains(slab_, region_.data() + region_.size() - 1));
  EXPECT_FALSE(mb_slab_contains(slab_, region_.data() + region_.size()));
  EXPECT_FALSE(mb_slab_contains(slab_, region_.data() - 1));
}

// Frees that do not name a live allocation are refused, and the refused
// free changes nothing.
TEST_F(SlabTest, RefusesFreesThatNameNoLiveAllocation) {
  void* a = take(2);  // 0-1
  void* b = take(2);  // 2-3
  give_back(a);
  give_back(b);
  // Gets the same address as `a`, so only `b` can serve as a stale address below. The length is
  // recorded at frame 0 alone; frame 2 is in use with no record, hence "Frame not found."
  void* c = take(4);  // 0-3 covers the frames of both stale addresses

  struct Case {
    const char* what;
    void* address;
    const char* message;
  } cases[] = {
      {"stale address inside a later allocation", b, "Frame not found."},
      {"middle of a live allocation", frame(1), "Frame not found."},
      {"frame never allocated", frame(7), "Frame not allocated."},
      {"outside the region", region_.data() + region_.size(), nullptr},
      {"tail that is no whole frame", frame(10), nullptr},
  };
  for (const Case& k : cases) {
    std::string msg = hx::assertion_message([&] { mb_slab_free(slab_, k.address); });
    // A null message marks the rows whose text ends in a pointer value, so only the prefix is
    // compared.
    if (k.message != nullptr)
      EXPECT_EQ(msg, k.message) << k.what;
    else
      EXPECT_EQ(msg.rfind("Invalid slab frame: ", 0), 0u) << k.what << ": " << msg;
    EXPECT_EQ(mb_slab_get_allocated_frames(slab_), 4u) << k.what;
    EXPECT_EQ(mb_slab_get_allocation_size(slab_, c), 4 * kFrame) << k.what;
  }
}

TEST_F(SlabTest, DoubleFreeIsRefused) {
  void* a = take(3);
  give_back(a);
  // Here frame 0 is clear, so the free reports that. The size query looks at the length record
  // alone and says "Frame not found." for the same address.
  EXPECT_EQ(hx::assertion_message([&] { mb_slab_free(slab_, a); }), "Frame not allocated.");
  EXPECT_EQ(hx::assertion_message([&] { mb_slab_get_allocation_size(slab_, a); }),
            "Frame not found.");
  EXPECT_EQ(mb_slab_get_allocated_frames(slab_), 0u);
  EXPECT_TRUE(mb_slab_check(slab_, MB_SLAB_CHECK_FULL));
}

// The refusal comes before the guard words are cleared or anything is freed, so TearDown can still
// free the frame and destroy the slab.
TEST_F(SlabTest, DestroyWithFramesInUseAsserts) {
  take(1);
  EXPECT_EQ(hx::assertion_message([&] { mb_slab_destroy(slab_, nullptr); }),
            "Destroying slab with 1 allocated frame(s).");
}

TEST(Slab, CreationRefusesImpossibleGeometry) {
  u8 region[100];
  EXPECT_EQ(hx::assertion_message([&] { mb_slab_create(region, sizeof region, 0); }),
            "Frame size 0.");
  // 100 / 101 is 0 frames. Both refusals happen before the first allocation, so nothing is left to
  // free.
  EXPECT_EQ(hx::assertion_message([&] { mb_slab_create(region, sizeof region, 101); }),
            "Frame count invalid.");
}

TEST(Slab, DestroyHandsTheRegionBackAndVoidsThePointer) {
  u64 blocks = mb_get_block_count(nullptr);
  hx_block region = {mb_allocate(4096), 4096};
  mb_slab* slab = mb_slab_create_on_block(&region, 512);
  ASSERT_NE(slab, nullptr);
  EXPECT_EQ(mb_slab_get_frame_count(slab), 8u);
  hx_block back = {nullptr, 0};
  mb_slab_destroy(slab, &back);
  EXPECT_EQ(back.address, region.address);
  EXPECT_EQ(back.length, region.length);
  // Destroying the slab frees its bookkeeping only; the region stays the caller's, and the block
  // count balances only after this call.
  mb_free(back.address);
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
}

TEST(Slab, GuardWordsAreChecked) {
  EXPECT_EQ(hx::assertion_message([] { mb_slab_check(nullptr, MB_SLAB_CHECK_QUICK); }), "Is NULL.");
  u8 junk[64] = {};
  EXPECT_EQ(hx::assertion_message(
                [&] { mb_slab_check(reinterpret_cast<mb_slab*>(junk), MB_SLAB_CHECK_QUICK); }),
            "MAG1.");
}

}  // namespace
