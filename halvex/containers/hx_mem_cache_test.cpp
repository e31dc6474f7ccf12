// Slab object caches: frames per slab at any alignment, the order frames
// come in, and the frees that must be refused (mid-frame, double, foreign)
// even when user data imitates a free link.
#include "halvex/containers/hx_mem_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

alignas(16) u8 g_region_a[1024];
alignas(16) u8 g_region_b[1024];

TEST(MemCacheTest, FramesAtAnyAlignmentAndLowestSlabFirst) {
  mem_cache* c = mem_cache_create(40);  // frame size 48
  EXPECT_EQ(mem_cache_get_frame_size(c), 48u);
  EXPECT_EQ(mem_cache_get_slab_size(c, 20), 20u * 48 + 15);
  // 1,000 bytes at an address ending in 8: 8 bytes lost to alignment.
  mem_cache_add_slab(c, g_region_a + 8, 1000);
  EXPECT_EQ(mem_cache_get_capacity(c), 20u);
  std::vector<void*> a;
  while (void* f = mem_cache_allocate(c)) a.push_back(f);
  ASSERT_EQ(a.size(), 20u);
  EXPECT_EQ(a[0], g_region_a + 16);  // address order
  EXPECT_EQ(a[1], g_region_a + 64);
  mem_cache_add_slab(c, g_region_b, 480);
  void* b0 = mem_cache_allocate(c);
  EXPECT_EQ(b0, g_region_b);
  // Freeing a frame of the earlier slab makes it the source again.
  mem_cache_free(c, a[7]);
  EXPECT_EQ(mem_cache_allocate(c), a[7]);
  EXPECT_EQ(mem_cache_get_allocated_count(c), 21u);
  EXPECT_EQ(mem_cache_get_free_count(c), 9u);
  EXPECT_TRUE(mem_cache_is_frame_start(c, a[3]));
  EXPECT_FALSE(mem_cache_is_frame_start(c, static_cast<u8*>(a[3]) + 8));

  // The allocated frames in slab then address order.
  std::vector<void*> walk;
  for (void* f = mem_cache_next_allocated(c, nullptr); f != nullptr;
       f = mem_cache_next_allocated(c, f))
    walk.push_back(f);
  std::vector<void*> expected = a;
  expected.push_back(b0);
  EXPECT_EQ(walk, expected);

  EXPECT_EQ(mem_cache_remove_empty_slab(c), nullptr);
  mem_cache_free(c, b0);
  EXPECT_EQ(mem_cache_remove_empty_slab(c), g_region_b);
  for (void* f : a) mem_cache_free(c, f);
  EXPECT_EQ(mem_cache_remove_empty_slab(c), g_region_a + 8);
  mem_cache_destroy(c);
}

TEST(MemCacheTest, BadFreesAreRefusedAndLeaveTheFreeListWhole) {
  mem_cache* c = mem_cache_create(16);
  mem_cache_add_slab(c, g_region_a, 16 * 8);
  std::vector<u8*> f;
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<u8*>(mem_cache_allocate(c)));
  // User data that looks exactly like free links of this slab.
  for (int i = 0; i < 8; ++i) {
    u8* next = i + 1 < 8 ? f[i + 1] : nullptr;
    std::memcpy(f[i], &next, 8);
  }
  mem_cache_free(c, f[2]);
  u8 local[16];
  struct {
    const char* what;
    void* frame;
  } bad[] = {{"mid-frame", f[3] + 8}, {"double free", f[2]}, {"foreign", local}};
  for (auto& b : bad) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "Invalid slab frame: %p.", b.frame);
    EXPECT_EQ(hx::assertion_message([&] { mem_cache_free(c, b.frame); }), expected) << b.what;
  }
  EXPECT_EQ(
      hx::assertion_message([&] { mem_cache_next_allocated(c, local); }),
      std::string("Invalid slab frame: ") + [&] {
        char t[32];
        std::snprintf(t, sizeof t, "%p.", static_cast<void*>(local));
        return std::string(t);
      }());
  // Allocated frames are told by their bits, not their first 8 bytes.
  std::set<void*> walk;
  for (void* x = mem_cache_next_allocated(c, nullptr); x != nullptr;
       x = mem_cache_next_allocated(c, x))
    walk.insert(x);
  EXPECT_EQ(walk.size(), 7u);
  EXPECT_EQ(walk.count(f[2]), 0u);
  // The free list holds exactly the one freed frame.
  EXPECT_EQ(mem_cache_allocate(c), f[2]);
  EXPECT_EQ(mem_cache_allocate(c), nullptr);
  for (u8* x : f) mem_cache_free(c, x);
  EXPECT_EQ(mem_cache_get_free_count(c), 8u);
  mem_cache_remove_empty_slab(c);
  mem_cache_destroy(c);
}

TEST(MemCacheTest, FailureTexts) {
  EXPECT_EQ(hx::assertion_message([] { mem_cache_create(0); }), "Frame size is too small.");
  mem_cache* c = mem_cache_create(64);
  mem_cache_add_slab(c, g_region_a, 200);
  EXPECT_EQ(hx::assertion_message([&] { mem_cache_add_slab(c, g_region_a, 200); }),
            "Slab already added.");
  EXPECT_EQ(hx::assertion_message([&] { mem_cache_add_slab(c, g_region_b + 1, 64); }),
            "No frames can be stored on this slab.");
  EXPECT_EQ(hx::assertion_message([&] { mem_cache_destroy(c); }),
            "Destroying cache with 1 allocated slab(s).");
  mem_cache_remove_empty_slab(c);
  mem_cache_destroy(c);
}

}  // namespace
