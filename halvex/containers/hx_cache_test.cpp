// Keyed caches: the ageing orders, growth and refusal when full, insertion
// into a free frame allocating nothing, the texts.
#include "halvex/containers/hx_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Compares the block count around each test, so a cache or heap-made iterator left behind fails in
// TearDown.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

// Keys k1..k4 are u64 1..4; data is the key again.
hx_cache* four(u32 aging) {
  // A capacity of 4 means the cache is full on return, which the refusal test relies on.
  hx_cache* c = hx_cache_create(4, 8, 8, aging);
  for (u64 k = 1; k <= 4; ++k) hx_cache_insert(c, &k, &k);
  return c;
}

// Lists the data from front to tail; the tail is the entry that get_oldest names.
std::vector<u64> order(hx_cache* c) {
  std::vector<u64> out;
  hx_cache_iterator* it = hx_cache_iterator_create(c, HX_CACHE_FROM_FRONT);
  while (void* d = hx_cache_iterator_next(it)) out.push_back(*static_cast<u64*>(d));
  hx_cache_iterator_destroy(it);
  return out;
}

// The result is dereferenced directly, so the cache must not be empty.
u64 oldest(hx_cache* c) { return *static_cast<u64*>(hx_cache_get_oldest(c, false)); }

TEST_F(CacheTest, AgeingOrders) {
  u64 k1 = 1, k3 = 3;
  hx_cache* lru = four(HX_CACHE_LRU);
  // Inserts left 4, 3, 2, 1 from front to tail. The lookup moves 1 to the front, which leaves 2 at
  // the tail.
  hx_cache_lookup(lru, &k1);
  EXPECT_EQ(oldest(lru), 2u);
  EXPECT_EQ(order(lru), (std::vector<u64>{1, 4, 3, 2}));
  hx_cache_destroy(lru);

  hx_cache* lfu = four(HX_CACHE_LFU);
  // Two hits on 1 and one on 3 rank them first. Keys 2 and 4 have no hits and keep their insertion
  // order, so 4 is last.
  hx_cache_lookup(lfu, &k1);
  hx_cache_lookup(lfu, &k1);
  hx_cache_lookup(lfu, &k3);
  EXPECT_EQ(order(lfu), (std::vector<u64>{1, 3, 2, 4}));
  EXPECT_EQ(oldest(lfu), 4u);
  hx_cache_destroy(lfu);

  hx_cache* none = four(HX_CACHE_NONE);
  // Without ageing a lookup moves nothing, and new entries join at the tail, so the oldest is the
  // last one inserted.
  hx_cache_lookup(none, &k3);
  EXPECT_EQ(order(none), (std::vector<u64>{1, 2, 3, 4}));
  EXPECT_EQ(oldest(none), 4u);
  hx_cache_iterator back;  // embedded
  hx_cache_iterator_initialise(none, HX_CACHE_FROM_TAIL, &back);
  EXPECT_EQ(*static_cast<u64*>(hx_cache_iterator_next(&back)), 4u);
  // An embedded iterator is finalised and not destroyed, because its memory belongs to the test.
  hx_cache_iterator_finalise(&back);
  hx_cache_destroy(none);
}

TEST_F(CacheTest, FullCacheRefusesOrGrowsAndFreeFramesCostNothing) {
  hx_cache* c = four(HX_CACHE_LRU);
  u64 k5 = 5;
  // try_insert on a full cache neither evicts nor grows, so the count stays at 4; the plain insert
  // below grows the capacity to 8 instead.
  EXPECT_FALSE(hx_cache_try_insert(c, &k5, &k5));
  EXPECT_EQ(hx_cache_get_count(c), 4u);
  hx_cache_insert(c, &k5, &k5);
  EXPECT_EQ(hx_cache_get_capacity(c), 8u);
  // With free frames, insertion, lookup and removal allocate nothing.
  u64 blocks = mb_get_block_count(nullptr);
  // Five keys are held at this point, so these three fill the eight frames exactly.
  for (u64 k = 6; k <= 8; ++k) EXPECT_TRUE(hx_cache_try_insert(c, &k, &k));
  EXPECT_EQ(*static_cast<u64*>(hx_cache_lookup(c, &k5)), 5u);
  // Removal hands back the data, still readable here, and frees the frame that the next insert
  // takes.
  EXPECT_EQ(*static_cast<u64*>(hx_cache_remove(c, &k5)), 5u);
  EXPECT_TRUE(hx_cache_try_insert(c, &k5, &k5));
  EXPECT_EQ(mb_get_block_count(nullptr), blocks);
  u64 k9 = 9;
  EXPECT_FALSE(hx_cache_try_insert(c, &k9, &k9));
  // Overwriting a present key needs no frame.
  u64 v = 77;
  EXPECT_TRUE(hx_cache_try_insert(c, &k5, &v));
  EXPECT_EQ(*static_cast<u64*>(hx_cache_peek(c, &k5)), 77u);
  EXPECT_GT(hx_cache_get_memory_size(c), 8u * (24 + 8));
  hx_cache_clear(c);
  EXPECT_EQ(hx_cache_get_count(c), 0u);
  EXPECT_EQ(hx_cache_get_oldest(c, true), nullptr);
  hx_cache_destroy(c);
}

TEST_F(CacheTest, TextsAndFailures) {
  struct {
    const char* text;
    u32 aging;
  } names[] = {{"lfu", 1}, {"LRU", 0}, {"none", 2}, {"LRU ", 3}, {"", 3}};
  // Case is ignored but a trailing space is not, so "LRU " gives 3, the value that hx_cache_create
  // refuses below.
  for (auto& n : names) EXPECT_EQ(hx_cache_aging_from_text(n.text), n.aging) << n.text;
  EXPECT_STREQ(hx_cache_aging_to_text(2), "None");
  EXPECT_EQ(hx::assertion_message([] { hx_cache_aging_to_text(3); }), "Unknown cache enumeration!");
  EXPECT_EQ(hx::assertion_message([] { hx_cache_create(0, 8, 8, 0); }),
            "Attempt to create 0 size cache!");
  EXPECT_EQ(hx::assertion_message([] { hx_cache_create(1, 8, 8, 3); }),
            "Unknown cache aging algorithm.");
  EXPECT_EQ(hx::assertion_message([] { hx_cache_create(1, 0, 8, 0); }), "Key size must by >0.");
  hx_cache* c = four(HX_CACHE_LRU);
  u64 absent = 99;
  EXPECT_EQ(hx::assertion_message([&] { hx_cache_remove(c, &absent); }),
            "Attempt to remove non-existent key.");
  EXPECT_EQ(hx::assertion_message([&] { hx_cache_iterator_create(c, 2); }),
            "Unknown iteration type.");
  hx_cache_destroy(c);
}

// The key map against std::map: many keys close together, removals in the
// middle of probe runs, growth by slabs, clear. Eight-byte keys take the
// word path, twelve-byte keys the byte path.
TEST_F(CacheTest, RandomInsertsRemovesAndLookupsAgreeWithAMap) {
  // The key size also seeds the generator, so each size has its own repeatable run.
  for (u64 key_size : {8u, 12u}) {
    SCOPED_TRACE(key_size);
    std::mt19937_64 rng(key_size);
    hx_cache* c = hx_cache_create(16, key_size, 8, HX_CACHE_LRU);
    std::map<u64, u64> model;
    // The bytes after the first eight are the same in every key, so twelve-byte keys differ only
    // in the part copied from k.
    auto key_of = [&](u64 k) {
      std::vector<u8> key(key_size, 0xA5);
      std::memcpy(key.data(), &k, 8);
      return key;
    };
    for (int step = 0; step < 20000; ++step) {
      // Clearing late leaves 5000 steps that run on a cache already grown and emptied.
      if (step == 15000) {
        hx_cache_clear(c);
        model.clear();
      }
      // With 300 possible keys and room for 16 at first, the cache has to grow several times.
      const u64 k = rng() % 300;
      std::vector<u8> key = key_of(k);
      switch (rng() % 3) {
        case 0: {
          u64 value = rng();
          hx_cache_insert(c, key.data(), &value);
          model[k] = value;
          break;
        }
        case 1:
          // Removing an absent key asserts, so the model decides whether the cache is called.
          if (model.erase(k) != 0) {
            EXPECT_NE(hx_cache_remove(c, key.data()), nullptr);
          }
          break;
        default: {
          void* d = hx_cache_lookup(c, key.data());
          auto it = model.find(k);
          ASSERT_EQ(d != nullptr, it != model.end()) << k;
          if (d != nullptr) {
            EXPECT_EQ(*static_cast<u64*>(d), it->second);
          }
        }
      }
      ASSERT_EQ(hx_cache_get_count(c), model.size());
    }
    // A last pass over the model finds keys lost by a removal that the random lookups did not
    // happen to hit.
    for (auto& [k, value] : model) {
      std::vector<u8> key = key_of(k);
      void* d = hx_cache_peek(c, key.data());
      ASSERT_NE(d, nullptr) << k;
      EXPECT_EQ(*static_cast<u64*>(d), value);
    }
    hx_cache_destroy(c);
  }
}

}  // namespace
