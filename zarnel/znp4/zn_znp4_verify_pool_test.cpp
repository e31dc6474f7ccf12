// The verify pool answers for every blocklet of a batch what the
// one-by-one check answers, whatever the number of workers and the batch's
// size, and whether the caller waits in verify() or works between start()
// and finish(); it leaves each compressed blocklet's plain bytes in its
// slot.
#include "zarnel/znp4/zn_znp4_verify_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_session_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_verify_pool_test {

using zn_session_testing::text_of;

constexpr u64 kMax = 8192;
constexpr u64 kSlot = kMax + ZN_PARSED_BLOCKLET_PREFIX;

// What happens to blocklet i of a batch: (i % 8) picks it.
enum class Damage { kNone, kHash, kCompressedHash, kUndecodable, kNoData };
Damage damage_of(u64 i) {
  switch (i % 8) {
    case 3:
      return Damage::kHash;
    case 5:
      return Damage::kCompressedHash;
    case 6:
      return Damage::kUndecodable;
    case 7:
      return Damage::kNoData;
    default:
      return Damage::kNone;
  }
}

// Blocklet i: text-like bytes (compressible), compressed when i is even or
// its damage needs it; each owns its bytes.
struct Blocklet {
  std::vector<u8> plain;
  std::vector<u8> block;  // the compressed form
  zn_parsed_blocklet record{};
};

Blocklet make(u64 i) {
  Blocklet b;
  std::mt19937 rng(static_cast<u32>(i + 1));
  const u64 n = 1000 + (i * 611) % 7000;
  for (u64 k = 0; k < n; k++) b.plain.push_back(static_cast<u8>('a' + rng() % 4));
  zn_parsed_blocklet& r = b.record;
  r.data = b.plain.data();
  r.length = r.input_length = r.unfiltered_length = n;
  r.hash.width = 16;
  signature* s = sg_create(SG_MD5);
  sg_whole(s, b.plain.data(), n, r.hash.bytes);
  sg_destroy(s);
  const Damage d = damage_of(i);
  if (i % 2 == 0 || d == Damage::kCompressedHash || d == Damage::kUndecodable) {
    std::vector<u8> work(n + ZN_PARSED_BLOCKLET_PREFIX);
    b.block.resize(n + 256);
    EXPECT_EQ(zn_parsed_blocklet_compress(&r, compress_name_to_id("LZJB"), 2, work.data(),
                                          work.size(), b.block.data(), b.block.size()),
              0u);
    EXPECT_TRUE(r.flags & ZN_BLOCKLET_COMPRESSED);
  }
  if (d == Damage::kHash || d == Damage::kCompressedHash) r.hash.bytes[0] ^= 1;
  if (d == Damage::kUndecodable) b.block[r.compressed_length - 1] ^= 0x55;
  if (d == Damage::kNoData) r.data = nullptr;
  return b;
}

TEST(Znp4VerifyPool, AgreesWithTheOneByOneCheck) {
  zn_session_testing::start_halvex();
  struct Case {
    u32 workers;
    u64 count;
  };
  const Case cases[] = {{1, 1}, {1, 64}, {2, 16}, {4, 1},  {4, 7},
                        {4, 8}, {4, 33}, {4, 40}, {4, 64}, {3, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE("workers " + std::to_string(c.workers) + ", count " + std::to_string(c.count));
    std::vector<Blocklet> batch;
    for (u64 i = 0; i < c.count; i++) batch.push_back(make(i));
    std::vector<zn_parsed_blocklet*> records;
    for (Blocklet& b : batch) records.push_back(&b.record);
    std::vector<u8> slots(kSlot * c.count);
    std::vector<u64> errors(c.count);
    zn_znp4_verify_pool pool(SG_MD5, kMax, c.workers);
    EXPECT_EQ(pool.workers(), c.workers);
    // Three times over the same pool, reusing the threads: verify(), then
    // start() and finish() with the caller away in between (its own one
    // by one checks below), then verify() again after them.
    for (int round = 0; round < 3; round++) {
      std::vector<zn_parsed_blocklet> before;
      for (Blocklet& b : batch) before.push_back(b.record);
      if (round == 1) {
        pool.start(records.data(), c.count, 1 << 20, slots.data(), kSlot, errors.data());
        EXPECT_TRUE(pool.started());
      } else {
        pool.verify(records.data(), c.count, 1 << 20, slots.data(), kSlot, errors.data());
      }
      std::vector<std::string> one_by_one;
      for (u64 i = 0; i < c.count; i++) {
        zn_znp4_received_check one(SG_MD5, kMax);
        zn_parsed_blocklet copy = before[i];
        one_by_one.push_back(text_of(one.check(&copy, 1 << 20)));
      }
      if (round == 1) {
        pool.finish();
        EXPECT_FALSE(pool.started());
      }
      for (u64 i = 0; i < c.count; i++) {
        SCOPED_TRACE(i);
        const std::string& expected = one_by_one[i];
        EXPECT_EQ(text_of(errors[i]), expected);
        EXPECT_EQ(expected.empty(), damage_of(i) == Damage::kNone) << expected;
        if (!expected.empty()) continue;
        const zn_parsed_blocklet& r = batch[i].record;
        EXPECT_FALSE(r.flags & ZN_BLOCKLET_COMPRESSED);
        ASSERT_EQ(r.length, batch[i].plain.size());
        EXPECT_EQ(std::memcmp(r.data, batch[i].plain.data(), r.length), 0);
        if (before[i].flags & ZN_BLOCKLET_COMPRESSED) {
          EXPECT_EQ(r.data, slots.data() + i * kSlot + ZN_PARSED_BLOCKLET_PREFIX);
        }
      }
      for (u64 i = 0; i < c.count; i++) batch[i].record = before[i];
    }
  }
}

TEST(Znp4VerifyPool, SizedFromTheCoresAtMostFourUnlessSet) {
  const u32 cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(zn_znp4_verify_pool::workers_for(0), std::min(cores, 4u));
  EXPECT_EQ(zn_znp4_verify_pool::workers_for(1), 1u);
  EXPECT_EQ(zn_znp4_verify_pool::workers_for(7), 7u);
}

}  // namespace zn_znp4_verify_pool_test
}  // namespace
