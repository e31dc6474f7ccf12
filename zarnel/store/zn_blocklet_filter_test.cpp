// The blocklet filter on its own: what a rebuild covers and how it is laid
// out, membership (never a false negative, unknown clusters always "may
// contain"), the reference counts an update gives a cluster's blocklets,
// BLOBs added whole (pattern blocklets first, partial hashes refused, the
// partial BLOB list) and additions and queries from several threads.
#include "zarnel/store/zn_blocklet_filter.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_cityhash.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_testing.h"

namespace {
namespace zn_blocklet_filter_test {

using Hash = std::vector<u8>;
constexpr u64 kWidth = 16;
constexpr u64 kBitsPerCluster = 40;  // a small profile's blocklet table

// A filter for the scope of a test.
class Filter {
 public:
  Filter(u64 expected, u64 bits = kBitsPerCluster)
      : f_(zn_blocklet_filter_create(expected, bits)) {}
  ~Filter() { zn_blocklet_filter_destroy(f_); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  zn_blocklet_filter* get() const { return f_; }

  // Rebuilds for exactly `clusters`.
  u32 rebuild(const std::vector<u32>& clusters) const {
    array_t* a = array_create(sizeof(u32));
    for (u32 c : clusters) array_append(a, &c);
    const u32 code =
        zn_blob_store_testing::code_of(zn_blocklet_filter_add_clusters(f_, a, nullptr));
    array_destroy(a);
    return code;
  }
  u32 rebuild_all() const {
    return zn_blob_store_testing::code_of(zn_blocklet_filter_add_clusters(f_, nullptr, nullptr));
  }
  void add(const Hash& h, u32 cluster) const {
    zn_blocklet_filter_add_blocklet(f_, h.data(), h.size(), cluster);
  }
  bool may_contain(const Hash& h, u32 cluster) const {
    return zn_blocklet_filter_may_contain(f_, h.data(), h.size(), cluster);
  }

 private:
  zn_blocklet_filter* f_;
};

Hash random_hash(std::mt19937_64& rng, u64 width = kWidth) {
  Hash h(width);
  for (u8& b : h) b = static_cast<u8>(rng());
  return h;
}

std::vector<u32> range(u32 first, u32 count) {
  std::vector<u32> out(count);
  for (u32 i = 0; i < count; ++i) out[i] = first + i;
  return out;
}

// ------------------------------------------------------------ membership and layout

TEST(BlockletFilter, AnAddedBlockletIsContainedAndAClusterNoLongerCoveredAlwaysMayBe) {
  Filter f(3);
  ASSERT_EQ(f.rebuild({5, 7, 9}), 0u);
  std::mt19937_64 rng(7);
  const Hash added = random_hash(rng);
  const Hash other = random_hash(rng);
  f.add(added, 7);
  EXPECT_TRUE(f.may_contain(added, 7));
  EXPECT_FALSE(f.may_contain(other, 7));
  EXPECT_FALSE(f.may_contain(added, 5));  // a covered cluster nothing was added to

  // Unknown clusters are never released through the filter.
  ASSERT_EQ(f.rebuild({5, 9}), 0u);
  EXPECT_TRUE(f.may_contain(added, 7));
  EXPECT_TRUE(f.may_contain(other, 7));
  EXPECT_FALSE(f.may_contain(added, 5));
  // What was added before a rebuild is gone for the clusters it covers.
  ASSERT_EQ(f.rebuild({7}), 0u);
  EXPECT_FALSE(f.may_contain(added, 7));
}

TEST(BlockletFilter, ARebuildSharesAtMost128EntriesAmongItsClusters) {
  struct Row {
    std::vector<u32> clusters;
    u64 covered, entries, bits;  // bits = 7 x ceil(covered x 40 / entries)
  };
  const Row rows[] = {
      {range(1, 1000), 1000, 128, 7 * 313},
      {range(1, 128), 128, 128, 7 * 40},
      {range(1, 129), 129, 128, 7 * 41},
      {{4, 2, 9}, 3, 3, 7 * 40},
      {{11}, 1, 1, 7 * 40},
      // A cluster named twice is covered once (a copy of the list is
      // sorted and deduplicated).
      {{7, 3, 7, 7, 3}, 2, 2, 7 * 40},
      // No cluster: no entry (the sizing would divide by zero).
      {{}, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.covered);
    Filter f(2);
    ASSERT_EQ(f.rebuild(r.clusters), 0u);
    EXPECT_EQ(zn_blocklet_filter_get_cluster_count(f.get()), r.covered);
    EXPECT_EQ(zn_blocklet_filter_get_entry_count(f.get()), r.entries);
    EXPECT_EQ(zn_blocklet_filter_get_entry_bits(f.get()), r.bits);
    EXPECT_EQ(zn_blocklet_filter_get_expected_clusters(f.get()), std::max<u64>(2, r.covered));
  }
}

TEST(BlockletFilter, WithoutAListTheExpectedClustersFromZeroAreCovered) {
  Filter f(3);
  std::mt19937_64 rng(3);
  const Hash h = random_hash(rng);
  ASSERT_EQ(f.rebuild_all(), 0u);
  EXPECT_EQ(zn_blocklet_filter_get_cluster_count(f.get()), 3u);
  for (u32 c : {0u, 1u, 2u}) EXPECT_FALSE(f.may_contain(h, c)) << c;
  EXPECT_TRUE(f.may_contain(h, 3));
  // A longer list raises the expected clusters for later rebuilds.
  ASSERT_EQ(f.rebuild(range(10, 200)), 0u);
  ASSERT_EQ(f.rebuild_all(), 0u);
  EXPECT_EQ(zn_blocklet_filter_get_cluster_count(f.get()), 200u);
  EXPECT_FALSE(f.may_contain(h, 199));
}

TEST(BlockletFilter, AFilterCoveringNoClusterMayContainEverything) {
  Filter f(0);
  std::mt19937_64 rng(5);
  const Hash h = random_hash(rng);
  EXPECT_TRUE(f.may_contain(h, 1));  // before any rebuild
  ASSERT_EQ(f.rebuild({}), 0u);
  f.add(h, 1);
  EXPECT_TRUE(f.may_contain(h, 1));
  EXPECT_TRUE(f.may_contain(random_hash(rng), 1));
  ASSERT_EQ(f.rebuild_all(), 0u);  // zero expected clusters: still none
  EXPECT_EQ(zn_blocklet_filter_get_entry_count(f.get()), 0u);
  EXPECT_TRUE(f.may_contain(h, 0));
}

// Many random blocklets, about as many per cluster as a full blocklet
// table holds (the load the sizing is made for), over clusters sharing
// entries: every one added is contained in its cluster, and the filter
// still refuses most others (it does not answer true for everything).
// ZN_FILTER_PROPERTY_BLOCKLETS sets the count for a long run.
TEST(BlockletFilter, NoBlockletAddedIsEverReportedAbsent) {
  const char* env = std::getenv("ZN_FILTER_PROPERTY_BLOCKLETS");
  const u64 count = env != nullptr ? std::strtoull(env, nullptr, 10) : test_size::Rounds(12000);
  const u32 clusters = static_cast<u32>(std::max<u64>(1, count / kBitsPerCluster));
  Filter f(clusters);
  ASSERT_EQ(f.rebuild(range(1, clusters)), 0u);
  std::mt19937_64 rng(1234);
  std::vector<std::pair<Hash, u32>> added;
  for (u64 i = 0; i < count; ++i) {
    added.emplace_back(random_hash(rng, kWidth + i % 5), static_cast<u32>(1 + rng() % clusters));
    f.add(added.back().first, added.back().second);
  }
  u64 false_positives = 0;
  for (const auto& [h, c] : added) {
    ASSERT_TRUE(f.may_contain(h, c));
    false_positives += f.may_contain(random_hash(rng), c) ? 1 : 0;
  }
  EXPECT_LT(false_positives, count / 5 + 1);
}

// ------------------------------------------------------------ updating a cluster

class BlockletFilterCluster : public ::testing::Test {
 protected:
  ~BlockletFilterCluster() override {
    for (zn_cluster* c : clusters_) zn_cluster_destroy(c);
  }

  // A cluster holding one blocklet per count, with those reference counts.
  zn_cluster* make(u32 number, const std::vector<u32>& counts) {
    zn_cluster* c = pool_.cluster(number);
    clusters_.push_back(c);
    for (u64 i = 0; i < counts.size(); ++i) {
      const auto data = zn_cluster_testing::random_data(100, static_cast<u32>(number * 100 + i));
      const Hash h = pool_.hash(data);
      EXPECT_EQ(zn_cluster_add_blocklet(c, pool_.statistics(), ZN_CLUSTER_OWN_COMPRESSION,
                                        data.data(), 100, 100, h.data(), 0, counts[i], nullptr),
                1u);
    }
    return c;
  }
  Hash hash(zn_cluster* c, u32 i) const {
    zn_cluster_blocklet_entry e{};
    zn_cluster_get_blocklet_entry(c, i, &e);
    return Hash(e.hash.bytes, e.hash.bytes + e.hash.width);
  }
  std::vector<u32> counts(zn_cluster* c) const {
    std::vector<u32> out;
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); ++i)
      out.push_back(zn_cluster_get_reference_count(c, i));
    return out;
  }
  void update(const Filter& f, zn_cluster* c) {
    zn_blocklet_filter_update_cluster(f.get(), c, nullptr, pool_.statistics());
  }

  zn_cluster_testing::Pool pool_;
  std::vector<zn_cluster*> clusters_;
};

TEST_F(BlockletFilterCluster, ContainedBlockletsHoldOneReferenceAtLeastAndTheOthersNone) {
  zn_cluster* c = make(7, {0, 2, 0, 3, 1});
  Filter f(1);
  ASSERT_EQ(f.rebuild({7}), 0u);
  f.add(hash(c, 0), 7);
  f.add(hash(c, 1), 7);
  f.add(hash(c, 4), 7);
  zn_cluster_mark_unmodified(c);
  update(f, c);
  // Contained: 0 becomes 1, a count kept; absent: every count goes.
  EXPECT_EQ(counts(c), (std::vector<u32>{1, 2, 0, 0, 1}));
  EXPECT_TRUE(zn_cluster_is_modified(c));
}

TEST_F(BlockletFilterCluster, AClusterWhoseBitWasNeverSetLosesEveryReference) {
  // Clusters 1 and 129 share entry 0; 129's blocklets are added under 1,
  // so their hash bits are set but 129's cluster bit is not.
  zn_cluster* c = make(129, {1, 4, 0});
  Filter f(129);
  ASSERT_EQ(f.rebuild(range(1, 129)), 0u);
  const u64 m = zn_blocklet_filter_get_entry_bits(f.get());
  const u32 one = 1, other = 129;
  ASSERT_NE(cityhash64(&one, 4) % m, cityhash64(&other, 4) % m);
  for (u32 i = 0; i < 3; ++i) f.add(hash(c, i), 1);
  update(f, c);
  EXPECT_EQ(counts(c), (std::vector<u32>{0, 0, 0}));
}

TEST_F(BlockletFilterCluster, AClusterTheFilterDoesNotCoverKeepsItsCounts) {
  zn_cluster* c = make(9, {0, 5});
  zn_cluster_mark_unmodified(c);
  Filter covering_others(2);
  ASSERT_EQ(covering_others.rebuild({7, 8}), 0u);
  update(covering_others, c);
  Filter covering_nothing(2);
  ASSERT_EQ(covering_nothing.rebuild({}), 0u);
  update(covering_nothing, c);
  EXPECT_EQ(counts(c), (std::vector<u32>{0, 5}));
  EXPECT_FALSE(zn_cluster_is_modified(c));
}

// ------------------------------------------------------------ BLOBs

class BlockletFilterBlob : public zn_blob_store_testing::BlobObjectTest {
 protected:
  void TearDown() override {
    for (zn_blob* b : blobs_) zn_blob_destroy(b);
    BlobObjectTest::TearDown();
  }
  // A new BLOB with hashes of `width` bytes (8: partial hashes).
  zn_blob* fresh(u64 width) {
    zn_blob* b = zn_blob_create(settings_, statistics_, nullptr, space_, tree_, width, false);
    blobs_.push_back(b);
    return b;
  }
  u64 width() const { return zn_settings_get_hash_width(settings_); }
  // Appends a blocklet of `cluster` (0: a pattern blocklet) with `h`.
  void add(zn_blob* b, const Hash& h, u32 cluster) {
    const u64 offset = zn_blob_get_length(b);
    const u8 flags = cluster == 0 ? ZN_BLOB_BLOCKLET_FLAG_PATTERN : 0;
    ASSERT_EQ(zn_blob_store_testing::code_of(
                  zn_blob_add_blocklet(b, offset, cluster, cluster == 0 ? 0x41 : 0, h.data(),
                                       h.size(), 100, 100, flags, nullptr)),
              0u);
  }
  std::vector<zn_blob*> blobs_;
};

TEST_F(BlockletFilterBlob, LeadingPatternBlockletsAddNothingAndTheRestLandInTheirClusters) {
  ASSERT_GE(width(), kWidth);
  std::mt19937_64 rng(11);
  zn_blob* b = fresh(width());
  const Hash p1 = random_hash(rng, width()), p2 = random_hash(rng, width());
  const Hash a1 = random_hash(rng, width()), a2 = random_hash(rng, width());
  const Hash c1 = random_hash(rng, width());
  add(b, p1, 0);
  add(b, p2, 0);
  add(b, a1, 5);
  add(b, a2, 5);
  add(b, c1, 6);
  Filter f(8);
  ASSERT_EQ(f.rebuild_all(), 0u);  // clusters 0 to 7, cluster 0 among them
  ASSERT_EQ(zn_blob_store_testing::code_of(zn_blocklet_filter_add_blob(f.get(), b, nullptr)), 0u);
  for (const Hash& h : {a1, a2}) EXPECT_TRUE(f.may_contain(h, 5));
  EXPECT_TRUE(f.may_contain(c1, 6));
  for (const Hash& h : {p1, p2}) EXPECT_FALSE(f.may_contain(h, 0));
  EXPECT_FALSE(f.may_contain(c1, 5));
}

TEST_F(BlockletFilterBlob, ABlobOfPartialHashesIsRefusedNotSummarised) {
  std::mt19937_64 rng(13);
  zn_blob* b = fresh(8);
  const Hash h = random_hash(rng, 8);
  add(b, h, 3);
  Filter f(4);
  ASSERT_EQ(f.rebuild_all(), 0u);
  const u64 es = zn_blocklet_filter_add_blob(f.get(), b, nullptr);
  EXPECT_EQ(es_code_or_zero(es), 7u);
  EXPECT_NE(zn_blob_store_testing::text_of(es).find("Hash width is too small."), std::string::npos);
}

TEST_F(BlockletFilterBlob, EveryRebuildAddsTheBlobsBeingStored) {
  std::mt19937_64 rng(17);
  zn_blob* first = fresh(width());
  zn_blob* second = fresh(width());
  const Hash a = random_hash(rng, width()), b = random_hash(rng, width());
  add(first, a, 2);
  add(second, b, 3);
  Filter f(4);
  zn_blocklet_filter_add_partial_blob(f.get(), first);
  zn_blocklet_filter_add_partial_blob(f.get(), second);
  EXPECT_EQ(zn_blocklet_filter_get_partial_blob_count(f.get()), 2u);
  ASSERT_EQ(f.rebuild({2, 3}), 0u);
  EXPECT_TRUE(f.may_contain(a, 2));
  EXPECT_TRUE(f.may_contain(b, 3));

  // Taken out (its store finished): the next rebuild no longer adds it.
  zn_blocklet_filter_remove_partial_blob(f.get(), first);
  EXPECT_EQ(zn_blocklet_filter_get_partial_blob_count(f.get()), 1u);
  ASSERT_EQ(f.rebuild({2, 3}), 0u);
  EXPECT_FALSE(f.may_contain(a, 2));
  EXPECT_TRUE(f.may_contain(b, 3));
  zn_blocklet_filter_remove_partial_blob(f.get(), second);
}

// ------------------------------------------------------------ threads

// BLOBs added and blocklets queried from four threads at once while a
// store adds single blocklets: every answer for what was added is true,
// and the partial list changes beside them.
class BlockletFilterThreads : public BlockletFilterBlob {};

TEST_F(BlockletFilterThreads, AdditionsAndQueriesFromSeveralThreadsLoseNothing) {
  constexpr u32 kClusters = 40;
  constexpr int kThreads = 4;
  const u64 per_blob = test_size::Pick(200, 50);
  Filter f(kClusters);
  ASSERT_EQ(f.rebuild(range(1, kClusters)), 0u);
  std::vector<std::vector<std::pair<Hash, u32>>> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937_64 rng(100 + t);
    zn_blob* b = fresh(width());
    for (u64 i = 0; i < per_blob; ++i) {
      const u32 cluster = static_cast<u32>(1 + (i / 7 + t) % kClusters);
      expected[t].emplace_back(random_hash(rng, width()), cluster);
      add(b, expected[t].back().first, cluster);
    }
  }
  std::vector<std::thread> threads;
  std::vector<int> misses(kThreads * 2, 0);
  for (int t = 0; t < kThreads; ++t) {
    zn_blob* b = blobs_[t];
    threads.emplace_back([&, t, b] {
      u64 es = zn_blocklet_filter_add_blob(f.get(), b, nullptr);
      if (es != 0) {
        es_free(es);
        misses[t]++;
      }
      for (const auto& [h, c] : expected[t]) misses[t] += f.may_contain(h, c) ? 0 : 1;
    });
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(200 + t);
      zn_blob* partial = blobs_[(t + 1) % kThreads];
      for (u64 i = 0; i < per_blob; ++i) {
        const Hash h = random_hash(rng);
        const u32 c = static_cast<u32>(1 + i % kClusters);
        f.add(h, c);
        misses[kThreads + t] += f.may_contain(h, c) ? 0 : 1;
        if (t == 0 && i % 50 == 0) {
          zn_blocklet_filter_add_partial_blob(f.get(), partial);
          zn_blocklet_filter_remove_partial_blob(f.get(), partial);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses, std::vector<int>(kThreads * 2, 0));
}

}  // namespace zn_blocklet_filter_test
}  // namespace
