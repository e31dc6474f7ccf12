// The store-path rig on its own: what it stores through the view and the
// matcher is there after a flush, a close and a reopen, one copy per hash
// with a reference per occurrence, in both index modes, from one stream or
// from several at once.
#include "zarnel/view/zn_store_rig_testing.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zn_view_testing::StorePool;
using zn_view_testing::StoreRigOptions;
using zn_view_testing::StoreStream;
using zn_view_testing::take_text;
using Bytes = std::vector<u8>;

// `count` distinct blocklets of 1500 to 3000 bytes, every third text
// (compressible), the others random bytes: a 64 KiB cluster holds twenty
// to forty, so forty-eight fill one and spill into the next.
std::vector<Bytes> distinct_blocklets(u32 count, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> out(count);
  for (u32 i = 0; i < count; i++) {
    const u32 length = 1500 + rng() % 1501;
    if (i % 3 == 0) {
      out[i] = zn_cluster_testing::text_data(length, rng());
    } else {
      out[i].resize(length);
      for (u8& byte : out[i]) byte = static_cast<u8>(rng());
    }
  }
  return out;
}

// A parsed blocklet over `data` (which must outlive it), handed over
// compressed (LZJB) when asked: the store takes such a one in plain.
struct Parsed {
  Parsed(StorePool& pool, const Bytes& data, bool compressed) {
    hash = pool.hash(data.data(), data.size());
    zn_parsed_blocklet_initialise_checked(&record, data.data(), data.size(), 0, data.size(),
                                          data.size(), 0, 0, 0, hash.bytes, hash.width);
    if (!compressed) return;
    work.resize(data.size() + 4);
    block.resize(data.size() + 4 + 64);
    EXPECT_EQ(take_text(zn_parsed_blocklet_compress(&record, COMPRESS_LZ_JB, 2, work.data(),
                                                    work.size(), block.data(), block.size())),
              "");
    EXPECT_NE(record.flags & ZN_BLOCKLET_COMPRESSED, 0u);
  }
  zn_blocklet_hash hash;
  zn_parsed_blocklet record{};
  Bytes work, block;
};

// Stores `order` (indices into `blocklets`) through `stream`; expects the
// first occurrence of each stored anew and every later one deduplicated
// onto the same place; the clusters used go into `clusters`.
void store_all(StorePool& pool, StoreStream& stream, const std::vector<Bytes>& blocklets,
               const std::vector<u32>& order, std::set<u32>* clusters) {
  std::map<u32, StoreStream::Stored> first;
  for (u32 i : order) {
    const Parsed b(pool, blocklets[i], i % 3 == 0);
    StoreStream::Stored s;
    ASSERT_EQ(take_text(stream.store(&b.record, &s)), "") << "blocklet " << i;
    EXPECT_FALSE(s.collision);
    EXPECT_FALSE(s.unavailable);
    EXPECT_NE(s.cluster, 0u);
    clusters->insert(s.cluster);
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

// Forty-eight blocklets, a third of them handed over compressed, some of them
// again at once and some again later: two clusters' worth, the first
// released when full. After the flush, the
// stream's close and the pool's, a reopened pool finds every hash with a
// reference per occurrence.
TEST_P(StoreRig, WhatIsStoredAndFlushedIsFoundAfterAReopen) {
  const std::vector<Bytes> blocklets = distinct_blocklets(48, 1);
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
    std::set<u32> clusters;
    store_all(pool, stream, blocklets, order, &clusters);
    EXPECT_GE(clusters.size(), 2u);  // a table holds 40 blocklets at most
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

// A blocklet whose hash is stored with bytes of another length is a
// collision: stored apart, marked 0x1 (the view skips the cluster holding
// the key), never a reference to the other bytes, which still read back.
TEST_P(StoreRig, ACollidingHashIsStoredApart) {
  const std::vector<Bytes> blocklets = distinct_blocklets(2, 3);
  StorePool pool;
  ASSERT_EQ(pool.open(options()), "");
  StoreStream stream(pool);
  ASSERT_EQ(stream.open_error(), "");
  const Parsed first(pool, blocklets[0], false);
  Parsed second(pool, blocklets[1], false);
  second.record.hash = first.hash;  // the other bytes under the same hash
  StoreStream::Stored a, b;
  ASSERT_EQ(take_text(stream.store(&first.record, &a)), "");
  ASSERT_EQ(take_text(stream.store(&second.record, &b)), "");
  EXPECT_FALSE(a.collision);
  EXPECT_TRUE(b.collision);
  EXPECT_FALSE(b.deduplicated);
  ASSERT_NE(b.cluster, a.cluster);
  ASSERT_EQ(take_text(stream.flush()), "");

  zn_cluster* c = nullptr;
  ASSERT_EQ(take_text(zn_cluster_view_check_out(stream.view(), pool.log(), b.cluster,
                                                ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c)),
            "");
  zn_cluster_blocklet_entry entry;
  zn_cluster_get_blocklet_entry(c, b.index, &entry);
  EXPECT_EQ(entry.length, blocklets[1].size());
  EXPECT_NE(entry.flags & 0x1u, 0u);
  ASSERT_EQ(take_text(zn_cluster_view_check_in(stream.view(), c, 0)), "");

  ASSERT_EQ(take_text(zn_cluster_view_check_out(stream.view(), pool.log(), a.cluster,
                                                ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE, &c)),
            "");
  Bytes read(blocklets[0].size());
  zn_cluster_blocklet_request request{read.data(), read.size(), a.index, false, 0, 0};
  EXPECT_EQ(take_text(zn_cluster_view_read_blocklets(stream.view(), pool.log(), c,
                                                     ~hx_compress_set{0}, nullptr, &request, 1)),
            "");
  EXPECT_TRUE(read == blocklets[0]);
  ASSERT_EQ(take_text(zn_cluster_view_check_in(stream.view(), c, 0)), "");
  EXPECT_EQ(take_text(stream.close()), "");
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
        const Parsed b(pool, blocklets[i], false);
        StoreStream::Stored s;
        failure = take_text(stream.store(&b.record, &s));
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
