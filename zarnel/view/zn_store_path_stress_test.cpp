// The store path under many streams at once: streams of one pool store
// overlapping blocklets on threads of their own, each flushing as it goes,
// so that two streams meet on the same new hash, the same store cluster
// and the same cycle. Afterwards, and again after a close and reopen,
// every hash is found with its bytes and with as many references as it
// was stored. A second copy of a hash is allowed only where a store said
// a lookup could not decide (a cluster busy on another stream); then each
// copy holds the references its stores reported.
//
// Small by default; ZN_STORE_PATH_STRESS_STREAMS and
// ZN_STORE_PATH_STRESS_BLOCKLETS (stores a stream makes) run it bigger.
// Its suite starts threads and is named for ThreadSanitizer to run it
// (four to eight streams there).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/test_size.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace zn_store_path_stress_test {

using zn_view_testing::StorePool;
using zn_view_testing::StoreRigOptions;
using zn_view_testing::StoreStream;
using zn_view_testing::take_text;

u64 env_or(const char* name, u64 fallback) {
  const char* v = std::getenv(name);
  const u64 n = v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
  return n != 0 ? n : fallback;
}

const u32 kStreams =
    static_cast<u32>(env_or("ZN_STORE_PATH_STRESS_STREAMS", test_size::Pick(12, 6)));
const u64 kStoresPerStream = env_or("ZN_STORE_PATH_STRESS_BLOCKLETS", test_size::Pick(160, 64));
// Distinct blocklets: fewer than the stores, so that each is stored by
// several streams, and the streams start at different places in the set
// and walk it with a stride, so that they meet on new hashes too.
const u64 kDistinct = 96;
constexpr u64 kStride = 7;       // coprime with kDistinct
constexpr u64 kFlushEvery = 24;  // stores between a stream's flushes

// One distinct blocklet: its bytes (small-profile lengths, 256 to 6 KiB)
// and its parsed record pointing at them.
struct Blocklet {
  std::vector<u8> bytes;
  zn_parsed_blocklet parsed;
};

std::vector<Blocklet> make_blocklets(StorePool& pool) {
  std::vector<Blocklet> all(kDistinct);
  std::mt19937_64 rng(61);
  for (Blocklet& b : all) {
    b.bytes.resize(256 + rng() % (6 * 1024 - 256));
    for (u8& byte : b.bytes) byte = static_cast<u8>(rng());
  }
  for (Blocklet& b : all) {
    const zn_blocklet_hash h = pool.hash(b.bytes.data(), b.bytes.size());
    zn_parsed_blocklet_initialise_checked(&b.parsed, b.bytes.data(), b.bytes.size(), 0,
                                          b.bytes.size(), b.bytes.size(), 0, 0, 0, h.bytes,
                                          h.width);
  }
  return all;
}

// The blocklet a stream stores at step j.
u64 blocklet_of(u32 stream, u64 j) { return (stream * 13 + j * kStride) % kDistinct; }

// Where a blocklet was put, as the stores reported it.
using Place = std::pair<u32, u32>;  // cluster, table index

struct Tally {
  std::mutex mutex;
  std::map<u64, std::map<Place, u32>> references;  // blocklet: place: stores there
  std::vector<u32> unavailable;                    // by blocklet: stores that were
  std::vector<std::string> errors;
};

void run_stream(StorePool& pool, const std::vector<Blocklet>& all, u32 t, std::atomic<u32>* ready,
                Tally* tally) {
  StoreStream stream(pool);
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> hold(tally->mutex);
    tally->errors.push_back("stream " + std::to_string(t) + ": " + what);
  };
  if (!stream.open_error().empty()) {
    ready->fetch_add(1);
    return fail(stream.open_error());
  }
  // Every stream set up before any stores: they start together.
  ready->fetch_add(1);
  while (ready->load() < kStreams) std::this_thread::yield();
  std::map<u64, std::map<Place, u32>> mine;
  std::map<u64, u32> unavailable;
  for (u64 j = 0; j < kStoresPerStream; ++j) {
    const u64 id = blocklet_of(t, j);
    StoreStream::Stored stored;
    const std::string error = take_text(stream.store(&all[id].parsed, &stored));
    if (!error.empty()) return fail("store " + std::to_string(j) + ": " + error);
    if (stored.collision) return fail("a collision on blocklet " + std::to_string(id));
    mine[id][Place{stored.cluster, stored.index}]++;
    if (stored.unavailable) unavailable[id]++;
    if ((j + 1) % kFlushEvery == 0 || j + 1 == kStoresPerStream) {
      const std::string flushed = take_text(stream.flush());
      if (!flushed.empty()) return fail("flush: " + flushed);
    }
  }
  std::lock_guard<std::mutex> hold(tally->mutex);
  for (const auto& [id, places] : mine)
    for (const auto& [place, count] : places) tally->references[id][place] += count;
  for (const auto& [id, count] : unavailable) tally->unavailable[id] += count;
}

// Every blocklet found by its hash with its bytes; the copy found holds
// the references the stores put there, and a blocklet stored in one place
// holds one a store.
void expect_every_hash(StorePool& pool, const std::vector<Blocklet>& all, Tally& tally,
                       const char* when) {
  StoreStream reader(pool);
  ASSERT_EQ(reader.open_error(), "") << when;
  u64 copies = 0, unavailable = 0;
  for (u64 id = 0; id < kDistinct; ++id) {
    const auto& places = tally.references[id];
    if (places.empty()) continue;
    copies += places.size() - 1;
    unavailable += tally.unavailable[id];
    StoreStream::Found found;
    ASSERT_EQ(take_text(reader.find(all[id].parsed.hash.bytes, &found)), "") << when;
    ASSERT_TRUE(found.found) << when << ": blocklet " << id;
    EXPECT_EQ(found.data, all[id].bytes) << when << ": blocklet " << id;
    const auto at = places.find(Place{found.cluster, found.index});
    ASSERT_NE(at, places.end()) << when << ": blocklet " << id << " found in cluster "
                                << found.cluster << " entry " << found.index
                                << ", where no store put it";
    EXPECT_EQ(found.references, at->second) << when << ": blocklet " << id;
  }
  // A second copy costs a lookup that could not decide.
  EXPECT_LE(copies, unavailable) << when;
}

class StorePathStressThreads : public ::testing::TestWithParam<u32> {};

TEST_P(StorePathStressThreads, OverlappingStreamsKeepOneCopyAndEveryReference) {
  StorePool pool;
  StoreRigOptions options;
  options.index_mode = GetParam();
  ASSERT_EQ(pool.open(options), "");
  const std::vector<Blocklet> all = make_blocklets(pool);

  Tally tally;
  tally.unavailable.assign(kDistinct, 0);
  std::atomic<u32> ready{0};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < kStreams; ++t)
    threads.emplace_back(run_stream, std::ref(pool), std::cref(all), t, &ready, &tally);
  for (std::thread& th : threads) th.join();
  for (const std::string& e : tally.errors) ADD_FAILURE() << e;
  ASSERT_TRUE(tally.errors.empty()) << pool.log_text();

  // Every store is accounted for: the places' counts add up to them.
  u64 stores = 0;
  for (const auto& [id, places] : tally.references)
    for (const auto& [place, count] : places) stores += count;
  EXPECT_EQ(stores, u64{kStreams} * kStoresPerStream);

  expect_every_hash(pool, all, tally, "after the streams");
  ASSERT_EQ(pool.close(), "");
  StoreRigOptions again = options;
  again.root = pool.root();
  ASSERT_EQ(pool.open(again), "");
  expect_every_hash(pool, all, tally, "after reopening");
  EXPECT_EQ(pool.close(), "");
}

INSTANTIATE_TEST_SUITE_P(IndexModes, StorePathStressThreads,
                         ::testing::Values(u32{ZN_CACHE_MODE_MEMORY}, u32{ZN_CACHE_MODE_HYBRID}),
                         [](const ::testing::TestParamInfo<u32>& info) {
                           return info.param == ZN_CACHE_MODE_HYBRID ? "Hybrid" : "Memory";
                         });

}  // namespace zn_store_path_stress_test
