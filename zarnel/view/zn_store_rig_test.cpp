// The store-path rig on its own: what it stores through the view and the
// matcher is there after a flush, a close and a reopen, one copy per hash
// with a reference per occurrence, in both index modes, from one stream or
// from several at once.
#include "zarnel/view/zn_store_rig_testing.h"

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zn_view_testing::StorePool;
using zn_view_testing::StoreRigOptions;
using zn_view_testing::StoreStream;
using zn_view_testing::take_text;
using Bytes = std::vector<u8>;

// `count` distinct blocklets of random bytes (incompressible) of 1500 to
// 3000 bytes: a 64 KiB cluster holds about thirty, so forty fill one and
// spill into the next.
std::vector<Bytes> distinct_blocklets(u32 count, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> out(count);
  for (Bytes& b : out) {
    b.resize(1500 + rng() % 1501);
    for (u8& byte : b) byte = static_cast<u8>(rng());
  }
  return out;
}

zn_parsed_blocklet parsed(StorePool& pool, const Bytes& data, zn_blocklet_hash* hash) {
  *hash = pool.hash(data.data(), data.size());
  zn_parsed_blocklet b{};
  zn_parsed_blocklet_initialise_checked(&b, data.data(), data.size(), 0, data.size(), data.size(),
                                        0, 0, 0, hash->bytes, hash->width);
  return b;
}

// Stores `order` (indices into `blocklets`) through `stream`; expects the
// first occurrence of each stored anew and every later one deduplicated
// onto the same place.
void store_all(StorePool& pool, StoreStream& stream, const std::vector<Bytes>& blocklets,
               const std::vector<u32>& order) {
  std::map<u32, StoreStream::Stored> first;
  for (u32 i : order) {
    zn_blocklet_hash hash;
    const zn_parsed_blocklet b = parsed(pool, blocklets[i], &hash);
    StoreStream::Stored s;
    ASSERT_EQ(take_text(stream.store(&b, &s)), "") << "blocklet " << i;
    EXPECT_FALSE(s.collision);
    EXPECT_FALSE(s.unavailable);
    EXPECT_NE(s.cluster, 0u);
    auto known = first.find(i);
    if (known == first.end()) {
      EXPECT_FALSE(s.deduplicated) << "blocklet " << i;
      first[i] = s;
    } else {
      EXPECT_TRUE(s.deduplicated) << "blocklet " << i;
      EXPECT_EQ(s.cluster, known->second.cluster) << "blocklet " << i;
      EXPECT_EQ(s.index, known->second.index) << "blocklet " << i;
    }
  }
}

// Every blocklet is found through the index with `references[i]`
// references and its bytes read back through the view.
void expect_found(StorePool& pool, const std::vector<Bytes>& blocklets,
                  const std::vector<u32>& references) {
  StoreStream reader(pool);
  ASSERT_EQ(reader.open_error(), "");
  for (u32 i = 0; i < blocklets.size(); i++) {
    const zn_blocklet_hash hash = pool.hash(blocklets[i].data(), blocklets[i].size());
    StoreStream::Found f;
    ASSERT_EQ(take_text(reader.find(hash.bytes, &f)), "") << "blocklet " << i;
    ASSERT_TRUE(f.found) << "blocklet " << i;
    EXPECT_EQ(f.references, references[i]) << "blocklet " << i;
    EXPECT_TRUE(f.data == blocklets[i]) << "blocklet " << i;
  }
  EXPECT_EQ(take_text(reader.close()), "");
}

// What the log says at Error or worse, one line each.
std::string errors_of(StorePool& pool) {
  std::string out;
  for (const auto& line : pool.captured().lines())
    if (line.first >= LOG_ERROR) out += line.second + "\n";
  return out;
}

class StoreRig : public ::testing::TestWithParam<u32> {
 protected:
  StoreRigOptions options() const {
    StoreRigOptions o;
    o.index_mode = GetParam();
    return o;
  }
};

// Forty blocklets, ten of them three times over and interleaved: two
// clusters' worth, the first released when full. After the flush, the
// stream's close and the pool's, a reopened pool finds every hash with a
// reference per occurrence.
TEST_P(StoreRig, WhatIsStoredAndFlushedIsFoundAfterAReopen) {
  const std::vector<Bytes> blocklets = distinct_blocklets(40, 1);
  std::vector<u32> order, references(blocklets.size(), 0);
  for (u32 i = 0; i < blocklets.size(); i++) {
    order.push_back(i);
    if (i % 4 == 0) order.push_back(i / 2);  // an earlier one again
    if (i % 8 == 0) order.push_back(i);      // itself at once
  }
  for (u32 i : order) references[i]++;

  StorePool pool;
  ASSERT_EQ(pool.open(options()), "");
  {
    StoreStream stream(pool);
    ASSERT_EQ(stream.open_error(), "");
    store_all(pool, stream, blocklets, order);
    ASSERT_EQ(take_text(stream.flush()), "");
    expect_found(pool, blocklets, references);  // before the close too
    EXPECT_EQ(take_text(stream.close()), "");
  }
  ASSERT_EQ(pool.close(), "");

  StoreRigOptions again = options();
  again.root = pool.root();
  ASSERT_EQ(pool.open(again), "");
  EXPECT_FALSE(pool.created());
  EXPECT_TRUE(zn_master_journal_is_empty(pool.master_journal()));
  expect_found(pool, blocklets, references);
  EXPECT_EQ(pool.close(), "");
  EXPECT_EQ(errors_of(pool), "");
}

INSTANTIATE_TEST_SUITE_P(IndexModes, StoreRig,
                         ::testing::Values(u32{ZN_CACHE_MODE_MEMORY}, u32{ZN_CACHE_MODE_HYBRID}),
                         [](const ::testing::TestParamInfo<u32>& info) {
                           return info.param == ZN_CACHE_MODE_MEMORY ? "Memory" : "Hybrid";
                         });

// Four streams on four threads store the same blocklets in different
// orders: each hash ends stored once with four references, whichever
// stream came first.
TEST(StoreRigThreads, StreamsAtOnceShareOneCopyOfEachBlocklet) {
  constexpr u32 kStreams = 4;
  const std::vector<Bytes> blocklets = distinct_blocklets(48, 2);
  StorePool pool;
  ASSERT_EQ(pool.open(StoreRigOptions{}), "");
  std::vector<std::string> failures(kStreams);
  std::vector<std::thread> threads;
  for (u32 t = 0; t < kStreams; t++) {
    threads.emplace_back([&, t] {
      std::vector<u32> order(blocklets.size());
      for (u32 i = 0; i < order.size(); i++) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      StoreStream stream(pool);
      std::string& failure = failures[t];
      failure = stream.open_error();
      for (u32 i : order) {
        if (!failure.empty()) break;
        zn_blocklet_hash hash;
        const zn_parsed_blocklet b = parsed(pool, blocklets[i], &hash);
        StoreStream::Stored s;
        failure = take_text(stream.store(&b, &s));
      }
      if (failure.empty()) failure = take_text(stream.flush());
      if (failure.empty()) failure = take_text(stream.close());
    });
  }
  for (std::thread& t : threads) t.join();
  for (u32 t = 0; t < kStreams; t++) EXPECT_EQ(failures[t], "") << "stream " << t;
  expect_found(pool, blocklets, std::vector<u32>(blocklets.size(), kStreams));
  EXPECT_EQ(pool.close(), "");
  EXPECT_EQ(errors_of(pool), "");
}

}  // namespace
