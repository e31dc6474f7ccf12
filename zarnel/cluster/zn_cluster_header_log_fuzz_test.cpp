// The header log's open over arbitrary logs, index files and states:
// believable logs (entries of random clusters that wrapped or not, time
// stamp i + 1 at offset i mod U) with up to four disturbances of entry
// headers, header records and index records, their digests recomputed so
// that most get past the checksums, some left damaged on purpose; index
// files missing, lagging, too big or forged; random states. Oracle: the
// open succeeds (damage is skipped, repaired or rebuilt, never fatal) and
// never asserts; every cluster then loads or answers a code; two appends
// and a flush go through; a second open of what the first left succeeds.
// Rounds from testsupport/test_size.h; ZN_HEADER_LOG_FUZZ_ROUNDS for more.
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"
#include "testsupport/test_size.h"
#include "zarnel/cluster/zn_cluster_header_log_crash_testing.h"
#include "zarnel/cluster/zn_cluster_log_record_testing.h"

namespace {
namespace zn_cluster_header_log_fuzz_test {

namespace t = zn_cluster_log_record_testing;
namespace r = zn_cluster_record_testing;
using zn_cluster_header_log_crash_testing::Bytes;
using zn_cluster_header_log_crash_testing::Store;
using zn_cluster_header_log_crash_testing::text_of;

constexpr u32 kBound = 64;  // F^D of the store's body tree

class HeaderLogFuzz : public ::testing::Test {
 protected:
  // Opens, loads every cluster, appends two headers and flushes, closes.
  void open_and_use(u64 seed, int pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    ASSERT_EQ(text_of(s_.open()), "");
    zn_cluster_header_log* l = s_.header_log();
    for (u32 c = 1; c <= kBound; c++) {
      zn_cluster* cluster = nullptr;
      const u64 es = zn_cluster_header_log_read(l, s_.log(), c, &cluster);
      if (es != 0) es_free(es);
      if (cluster != nullptr) zn_cluster_pool_put(s_.pool(), cluster);
    }
    std::vector<Bytes> entries = {s_.entry(1 + seed % kBound, 1), s_.entry(kBound, 2)};
    zn_cluster_header_log_element e[2] = {
        {static_cast<u32>(1 + seed % kBound), 0, entries[0].data(), 0, 0},
        {kBound, 0, entries[1].data(), 0, 0}};
    EXPECT_EQ(text_of(zn_cluster_header_log_append(l, s_.log(), e, 2)), "");
    EXPECT_EQ(text_of(zn_cluster_header_log_flush(l, s_.log(), true)), "");
    EXPECT_EQ(text_of(s_.close()), "");
  }

  Store s_;
};

TEST_F(HeaderLogFuzz, OpenRepairsOrRebuildsArbitraryLogsIndexFilesAndStates) {
  ASSERT_FALSE(s_.directory().empty());
  s_.set(ZN_SETTING_ClusterHeaderFileCount, 1);  // one file: the log's bytes as written
  s_.set(ZN_SETTING_ClusterHeaderFileBlocksPerRun, 1);
  const r::Layout layout = r::layout_of(s_.settings(), s_.states());
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  const char* env = getenv("ZN_HEADER_LOG_FUZZ_ROUNDS");
  const u64 rounds = env != nullptr ? strtoull(env, nullptr, 10) : test_size::Rounds<u64>(64);
  for (u64 seed = 1; seed <= rounds; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](u64 n) { return std::uniform_int_distribution<u64>(0, n - 1)(rng); };
    ASSERT_EQ(text_of(s_.make(static_cast<u32>(pick(kBound + 1)))), "");
    s_.set(ZN_SETTING_ClusterHeaderExtraChecking, static_cast<i64>(pick(2)));

    // The log: U entries, W written.
    const u64 U = 1 + pick(200);
    const u64 W = pick(3 * U + 1);
    const u64 clusters = 1 + pick(kBound);
    std::vector<Bytes> log(std::min(W, U));
    for (u64 i = W > U ? W - U : 0; i < W; i++) {
      const u32 c = static_cast<u32>(1 + pick(clusters));
      Bytes e = s_.entry(c, static_cast<u32>(i + 1));
      const Bytes h = t::record(i % U, i + 1, c, static_cast<u32>(pick(3)));
      std::copy(h.begin(), h.end(), e.begin());
      log[i % U] = e;
    }
    // The index: the entries' headers, as the log wrote them.
    std::vector<Bytes> index;
    for (const Bytes& e : log) index.push_back(Bytes(e.begin(), e.begin() + 64));

    for (u64 n = pick(5); n > 0 && !log.empty(); n--) {
      Bytes& e = log[pick(log.size())];
      Bytes header(e.begin(), e.begin() + 64);
      switch (pick(10)) {
        case 0:  // damage the digests catch
          e[pick(e.size())] ^= static_cast<u8>(1 + pick(255));
          break;
        case 1:
          header = t::forged(header, 24, 2 + pick(6), 4);  // flags
          break;
        case 2:
          header = t::forged(header, 16, pick(2 * kBound), 4);  // cluster
          break;
        case 3:
          header = t::forged(header, 0, pick(U + 4), 8);  // offset
          break;
        case 4:
          header = t::forged(header, 8, pick(4 * U + 4), 8);  // time stamp
          break;
        case 5:
          header = t::forged(t::forged(header, 8, t::kDummy, 8), 16, 0, 4);
          break;
        case 6:
          e.assign(e.size(), 0);
          header.assign(64, 0);
          break;
        case 7:  // the record names another cluster, its digests resealed
          r::put(e, 64, 4, pick(2 * kBound));
          r::reseal(layout, e);
          break;
        case 8:
          e = log[pick(log.size())];
          header.assign(e.begin(), e.begin() + 64);
          break;
        default:
          index[pick(index.size())] = t::forged(header, 8, pick(4 * U + 4), 8);
          break;
      }
      std::copy(header.begin(), header.end(), e.begin());
    }
    Bytes bytes;
    for (const Bytes& e : log) bytes.insert(bytes.end(), e.begin(), e.end());
    t::write_file(s_.root() + "cluster_headers.dat", bytes);

    switch (pick(4)) {
      case 0:
        unlink((s_.root() + "cluster_header_index.dat").c_str());
        break;
      case 1:  // lagging, or too big
        if (pick(2) == 0 && !index.empty()) {
          index.resize(pick(index.size()));
        } else {
          for (u64 k = pick(8); k > 0; k--)
            index.push_back(t::record(index.size(), index.size() + 1, 1));
        }
        [[fallthrough]];
      default: {
        Bytes file;
        for (const Bytes& x : index) file.insert(file.end(), x.begin(), x.end());
        t::write_file(s_.root() + "cluster_header_index.dat", file);
      }
    }
    const u64 tail = W == 0 ? 0 : W % U;
    s_.set_state(ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET,
                 static_cast<i64>(pick(4) == 0 ? pick(U + 2) : tail));
    s_.set_state(ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                 static_cast<i64>(pick(4) == 0 ? pick(4 * U) : W));
    s_.set_state(ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET,
                 static_cast<i64>(pick(3) == 0 ? pick(U + 10) : tail));
    try {
      open_and_use(seed, 1);
      open_and_use(seed, 2);
    } catch (const hx::AssertionError& e) {
      ADD_FAILURE() << "assertion: " << e.message();
      const u64 es = s_.close();
      if (es != 0) es_free(es);
    }
  }
}

}  // namespace zn_cluster_header_log_fuzz_test
}  // namespace
