// Seeded damage to stored cycles, taken through every cycle cache operation
// in every mode: a cycle image with bytes forged anywhere (count bytes past
// 42, used slots without a cluster, keys piled into one bucket, a hostile
// header) answers each load, lookup, add, removal, check out and in, flush
// and unload with success or a code, never an assertion or an access
// outside its buffers (the sanitizer trees run it too).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/index/zn_cycle_cache_testing.h"
#include "testsupport/test_size.h"

namespace zn_cycle_cache_fuzz_test {

using zn_cycle_cache_testing::accept_any;

constexpr u32 kCycle = 1;

// A cycle of some valid entries, then `edits` forged fields anywhere in it.
std::vector<u8> damaged_cycle(const zn_settings* settings, std::mt19937_64& random) {
  u8* cycle = zn_cycle_create(settings, kCycle, 0, 0);
  const u32 entries = static_cast<u32>(random() % 500);
  for (u32 n = 0; n < entries; ++n) {
    // Few distinct home buckets half of the time, so buckets overflow.
    const u64 key = random() % 2 == 0 ? random() : (random() << 32) | (random() % 3);
    zn_cycle_insert(cycle, nullptr, 1 + static_cast<u32>(random() % 1000), key);
  }
  std::vector<u8> bytes(cycle, cycle + zn_cycle_size(settings));
  zn_cycle_destroy(cycle);
  const int edits = 1 + static_cast<int>(random() % 12);
  for (int e = 0; e < edits; ++e) {
    const u64 at = random() % 4 == 0 ? random() % 32  // the header
                                     : ZN_CYCLE_HEADER_SIZE + (random() % 15) * ZN_BUCKET_SIZE +
                                           (random() % 3 == 0 ? 0 : random() % ZN_BUCKET_SIZE);
    const u32 width = 1 + static_cast<u32>(random() % 8);
    const u64 value = random() % 3 == 0 ? random() : random() % 64;
    for (u32 i = 0; i < width && at + i < bytes.size(); ++i) {
      bytes[at + i] = static_cast<u8>(value >> (8 * i));
    }
  }
  return bytes;
}

class CycleCacheFuzz : public zn_cycle_cache_testing::CycleCacheFixture {};

TEST_F(CycleCacheFuzz, DamagedCyclesMeetOnlyCodes) {
  std::mt19937_64 random(20261215);
  const int rounds = test_size::Rounds(250);
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  for (int round = 0; round < rounds; ++round) {
    const std::vector<u8> image = damaged_cycle(settings_, random);
    const u32 mode = static_cast<u32>(round % 5);
    SCOPED_TRACE("round " + std::to_string(round) + " mode " + std::to_string(mode));
    // Written through the array, as a damaged block of the file reads.
    u8* block = zn_cycle_create(settings_, kCycle, 0, 0);
    std::copy(image.begin(), image.end(), block);
    zn_cycle_set_number(block, kCycle);  // the block the write goes to
    ASSERT_EQ(zn_cycle_write(nullptr, nullptr, array_, block), 0u);
    zn_cycle_destroy(block);

    zn_cycle_cache* cache = zn_cycle_cache_create(mode, kCycle, 0, 400);
    const zn_cycle_env e = env();
    u64 state[2] = {};
    try {
      for (int op = 0; op < 40; ++op) {
        const u64 key = random() % 2 == 0 ? random() : (random() << 32) | (random() % 3);
        const u32 cluster = 1 + static_cast<u32>(random() % 1000);
        bool found = false;
        u32 got = 0;
        u32 result = 0;
        u64 es = 0;
        switch (random() % 9) {
          case 0:
            es = zn_cycle_cache_find(cache, &e, nullptr, nullptr, key, accept_any, nullptr, &found,
                                     &got, state, bucket_);
            if (es == 0 && random() % 2 == 0) {
              es = zn_cycle_cache_add_after_lookup(cache, &e, state, cluster, key, bucket_);
            }
            break;
          case 1:
            es = zn_cycle_cache_find_cached(cache, &e, nullptr, key, accept_any, nullptr, &result,
                                            &got, state, bucket_);
            break;
          case 2:
            es = zn_cycle_cache_find_on_disk(cache, &e, nullptr, nullptr, key, accept_any, nullptr,
                                             &found, &got, state, bucket_);
            break;
          case 3:
            es = zn_cycle_cache_add_entry(cache, &e, cluster, key, bucket_);
            break;
          case 4:
            es = zn_cycle_cache_remove_entry(cache, &e, cluster, key, bucket_, true);
            break;
          case 5: {
            u8* out = nullptr;
            es = zn_cycle_cache_check_out(cache, &e, &out);
            if (es == 0) es = zn_cycle_cache_check_in(cache, &e, out);
            break;
          }
          case 6:
            es = zn_cycle_cache_flush(cache, &e, false);
            break;
          case 7:
            zn_cycle_cache_unload(cache);
            break;
          default:
            zn_cycle_cache_set_mode(cache, static_cast<u32>(random() % 5));
            break;
        }
        EXPECT_EQ(es, 0u) << (es != 0 ? es_message(es, es_count(es) - 1) : std::string());
        if (es != 0) es_free(es);
      }
    } catch (const hx::AssertionError& failure) {
      ADD_FAILURE() << failure.message();
    }
    if (!zn_cycle_cache_is_checked_out(cache)) zn_cycle_cache_destroy(cache);
  }
}

}  // namespace zn_cycle_cache_fuzz_test
