// The reference recount on whole pools: counts scrambled through the
// cluster API (too high, too low, a BLOB gone from the tree with its
// references left behind, a blocklet compacted away under a BLOB) come
// back equal to what the store counted, whatever the batches and threads;
// the cluster list's checks, the tenure ceiling, a pool without reference
// counting, and the clusters a reference array cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_compact.h"
#include "zarnel/maint/zn_verify_references.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_verify_references_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// One blocklet as its cluster holds it.
struct Held {
  u32 count = 0;
  bool placeholder = false;
  bool operator==(const Held&) const = default;
};
// Every cluster's blocklets by key.
using Pool = std::map<u32, std::map<u64, Held>>;
using Counters = zn_verify_references_counters;

bool among(const std::vector<std::pair<u32, u64>>& keys, u32 cluster, u64 key) {
  return std::find(keys.begin(), keys.end(), std::make_pair(cluster, key)) != keys.end();
}

// The keys one pool holds that another does not.
std::vector<std::pair<u32, u64>> added(const Pool& before, const Pool& after) {
  std::vector<std::pair<u32, u64>> out;
  for (const auto& [cluster, blocklets] : after)
    for (const auto& [key, held] : blocklets) {
      auto c = before.find(cluster);
      if (c == before.end() || c->second.count(key) == 0) out.emplace_back(cluster, key);
    }
  return out;
}

class VerifyReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    zn_verify_references_set_array_capacity_for_testing(0);
    zn_verify_references_set_unreadable_blocklet_for_testing(~u64{0});
    zn_threads_set_create(nullptr);
    if (pool_ && pool_->is_open()) code_of(pool_->close(true, log_.get()));
  }

  // The phases run on the test's one worker unless `configure` asks for
  // more: the threaded runs are VerifyReferencesThreads'.
  void make_pool(const std::function<void(zn_settings*)>& configure = {}) {
    const auto configure_pool = [&](zn_settings* settings) {
      zn_settings_set_integer(settings, ZN_SETTING_VerifyBlockletsThreadCount, 1);
      if (configure) configure(settings);
    };
    ASSERT_EQ(zn_pool_testing::create_and_open(scratch_.pool_root("p"), log_.get(), configure_pool,
                                               &pool_),
              "");
  }
  zn_zarnel* pool() const { return pool_->get(); }

  Bytes store(const Bytes& data) {
    Bytes tag;
    EXPECT_EQ(text_of(zn_pool_testing::store_blob(pool(), data, &tag, log_.get())), "");
    return tag;
  }

  // Every cluster's blocklets, read through a view of its own; `each` may
  // change a checked-out cluster (it is written back).
  Pool clusters(const std::function<void(zn_cluster*, zn_cluster_view*)>& each = {}) {
    Pool out;
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
    if (t == nullptr) return out;
    zn_cluster_view* view = zn_transaction_get_cluster_view(t);
    const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
    for (u32 n = 1; n <= highest; n++) {
      zn_cluster* c = nullptr;
      if (code_of(zn_cluster_view_check_out(view, log_.get(), n, 0, &c)) != 0 || c == nullptr)
        continue;
      if (each) each(c, view);
      // A compaction in `each` checked it in already.
      if (c == nullptr) continue;
      const zn_cluster_blocklets* table = zn_cluster_get_blocklets(c);
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++)
        out[n][zn_cluster_blocklets_get_hash_key(table, i)] = {
            zn_cluster_get_reference_count(c, i), zn_cluster_blocklets_is_placeholder(table, i)};
      EXPECT_EQ(code_of(zn_cluster_view_check_in(view, c, 0)), 0u);
    }
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
    return out;
  }

  // Sets the counts of the blocklets named (cluster, key) to `count`.
  void set_counts(const std::vector<std::pair<u32, u64>>& which, u32 count) {
    clusters([&](zn_cluster* c, zn_cluster_view*) {
      for (const auto& [cluster, key] : which) {
        if (cluster != zn_cluster_get_number(c)) continue;
        const i64 at = zn_cluster_find_blocklet_key(c, key);
        ASSERT_GE(at, 0);
        zn_cluster_set_reference_count(c, zn_zarnel_get_statistics(pool()), log_.get(),
                                       static_cast<u32>(at), count);
        zn_cluster_mark_modified(c, 2);
      }
    });
  }

  // The blocklet is taken out of its cluster as a compaction takes an
  // unreferenced one: the BLOBs still name it.
  void lose(u32 cluster, u64 key) {
    set_counts({{cluster, key}}, 0);
    zn_transaction* t = nullptr;
    ASSERT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
    zn_cluster_view* view = zn_transaction_get_cluster_view(t);
    bool compacted = false;
    EXPECT_EQ(text_of(zn_delete_compact_cluster_number(pool(), view, cluster, 0, &compacted,
                                                       log_.get(), nullptr)),
              "");
    EXPECT_TRUE(compacted);
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
  }

  // The BLOB leaves the tree; its blocklets keep the references it held.
  void drop_from_tree(const Bytes& tag) {
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool());
    zn_blob* blob = nullptr;
    ASSERT_EQ(
        code_of(zn_blob_tree_find_blob(tree, tag.data(), ZN_BLOB_LOCK_DELETE, 0,
                                       ZN_BLOB_TREE_FAIL_UNAVAILABLE, log_.get(), nullptr, &blob)),
        0u);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(code_of(zn_blob_tree_delete_blob(tree, blob, log_.get())), 0u);
    zn_blob_destroy(blob);
  }

  bool possibly_corrupt(const Bytes& tag) {
    u8 found = 0;
    u32 flags = 0;
    EXPECT_EQ(code_of(zn_blob_tree_query_blob(zn_zarnel_get_blob_tree(pool()), tag.data(), 0,
                                              log_.get(), &found, nullptr, nullptr, &flags, nullptr,
                                              nullptr, nullptr, nullptr)),
              0u);
    return found != 0 && (flags & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
  }

  void set(u32 id, i64 value) {
    zn_settings_set_integer(zn_zarnel_get_settings(pool()), id, value);
  }
  // A cache that holds `k` clusters' arrays.
  void clusters_per_batch(u64 k) {
    const u64 capacity = zn_cluster_blocklets_get_maximum_count(zn_zarnel_get_settings(pool()),
                                                                zn_zarnel_get_states(pool()));
    set(ZN_SETTING_ReferenceCountVerifyCacheSize, static_cast<i64>(k * (12 * capacity + 161)));
  }
  u32 highest() {
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
    const u32 h = zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
    return h;
  }
  void suspect_states(i64 value) {
    for (u32 id : {ZN_STATES_REFERENCE_COUNTS_SUSPECT, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT,
                   ZN_STATES_COMPACT_DISABLED})
      zn_states_set(zn_zarnel_get_states(pool()), id, value);
  }
  std::vector<i64> states() {
    std::vector<i64> out;
    for (u32 id : {ZN_STATES_REFERENCE_COUNTS_SUSPECT, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT,
                   ZN_STATES_COMPACT_DISABLED})
      out.push_back(zn_states_get(zn_zarnel_get_states(pool()), id));
    return out;
  }

  // A recount on a transaction of its own (flushed at its end), over
  // `list` (every cluster when empty).
  u64 recount(Counters* counters, const std::vector<u32>& list = {}, bool skip_compact = false,
              hx_observe_t* observer = nullptr) {
    zn_transaction* t = nullptr;
    u64 es = zn_transaction_create(pool(), log_.get(), &t);
    if (es) return es;
    array_t* numbers = nullptr;
    if (!list.empty()) {
      numbers = array_create_with_capacity(sizeof(u32), list.size());
      for (u32 n : list) array_append(numbers, &n);
    }
    es = zn_verify_references_for_clusters(pool(), log_.get(), zn_transaction_get_cluster_view(t),
                                           skip_compact, observer, numbers, counters);
    if (numbers != nullptr) array_destroy(numbers);
    const u64 ended = zn_transaction_destroy(t, log_.get());
    return es != 0 ? es_merge(es, ended) : ended;
  }

  bool log_has(const std::string& text) { return log_.text().find(text) != std::string::npos; }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
};

// A pool of four BLOBs (one stored twice, one sharing half of another's
// data) whose counts are the truth, then a fifth BLOB dropped from the
// tree with its references left behind.
class ScrambledPool : public VerifyReferences {
 protected:
  void build(const std::function<void(zn_settings*)>& configure = {}) {
    make_pool(configure);
    const Bytes a = random_bytes(192 * 1024, 1);
    a_ = store(a);
    store(a);
    Bytes d(a.begin(), a.begin() + 96 * 1024);
    const Bytes tail = random_bytes(96 * 1024, 2);
    d.insert(d.end(), tail.begin(), tail.end());
    d_ = store(d);
    const Pool before_c = clusters();
    c_ = store(random_bytes(128 * 1024, 3));
    truth_ = clusters();
    c_keys_ = added(before_c, truth_);
    const Bytes e = store(random_bytes(64 * 1024, 4));
    e_keys_ = added(truth_, clusters());
    drop_from_tree(e);
    ASSERT_FALSE(c_keys_.empty());
    ASSERT_FALSE(e_keys_.empty());
  }

  // Two blocklets of the doubly stored BLOB counted 3 too high, one of the
  // half-shared BLOB's too low: the high and low counts of a recount.
  void scramble() {
    std::vector<std::pair<u32, u64>> high;
    std::vector<std::pair<u32, u64>> low;
    for (const auto& [cluster, blocklets] : truth_)
      for (const auto& [key, held] : blocklets) {
        if (held.count == 2 && high.size() < 2)
          high.emplace_back(cluster, key);
        else if (held.count == 1 && low.empty() && !among(e_keys_, cluster, key) &&
                 !among(c_keys_, cluster, key))
          low.emplace_back(cluster, key);
      }
    ASSERT_EQ(high.size(), 2u);
    ASSERT_EQ(low.size(), 1u);
    set_counts(high, 5);
    set_counts(low, 0);
  }

  Bytes a_, c_, d_;
  Pool truth_;
  std::vector<std::pair<u32, u64>> c_keys_;
  std::vector<std::pair<u32, u64>> e_keys_;
};

// Scrambled counts come back equal to the store's, with a placeholder
// where a BLOB's data is gone and that BLOB flagged; the counters say what
// was found; the suspect states are cleared after the whole run.
class VerifyReferencesThreads : public ScrambledPool, public ::testing::WithParamInterface<int> {};

TEST_P(VerifyReferencesThreads, ScrambledCountsConvergeToTheTruth) {
  build([](zn_settings* s) {
    zn_settings_set_integer(s, ZN_SETTING_VerifyBlockletsThreadCount, GetParam());
  });
  scramble();
  const auto [lost_cluster, lost_key] = c_keys_.front();
  lose(lost_cluster, lost_key);
  suspect_states(1);
  clusters_per_batch(3);

  Counters counters{};
  ASSERT_EQ(text_of(recount(&counters)), "");

  // Compaction was disabled: the orphans keep their place with count 0.
  Pool want = truth_;
  want[lost_cluster][lost_key].placeholder = true;
  for (const auto& [cluster, key] : e_keys_) want[cluster][key] = {0, false};
  EXPECT_EQ(clusters(), want);
  EXPECT_EQ(counters.orphans, e_keys_.size());
  EXPECT_EQ(counters.high, 2u);
  EXPECT_EQ(counters.low, 1u);
  EXPECT_EQ(counters.tenure, 0u);
  EXPECT_EQ(counters.missing, 0u);
  EXPECT_TRUE(possibly_corrupt(c_));
  EXPECT_FALSE(possibly_corrupt(a_));
  EXPECT_FALSE(possibly_corrupt(d_));
  EXPECT_EQ(states(), (std::vector<i64>{0, 0, 0}));
  EXPECT_TRUE(log_has("with high reference count 5, should be 2. Fixed."));
  EXPECT_TRUE(log_has("with low reference count 0, should be 1. Fixed."));
}

INSTANTIATE_TEST_SUITE_P(Threads, VerifyReferencesThreads, ::testing::Values(1, 4));

class VerifyReferencesPool : public ScrambledPool {};

// However the clusters are cut into batches, the pool comes out the same:
// one cluster a batch (a cache smaller than one cluster's array), eight,
// two, and all in one.
TEST_F(VerifyReferencesPool, EveryBatchSizeGivesTheSamePool) {
  build();
  const u32 n = highest();
  ASSERT_GE(n, 8u);
  Counters first{};
  ASSERT_EQ(text_of(recount(&first)), "");
  const Pool truth = clusters();
  // The dropped BLOB's blocklets were orphans, compacted away.
  EXPECT_EQ(first.orphans, e_keys_.size());
  EXPECT_EQ(truth, truth_);
  struct Case {
    u64 cache;  // bytes; 0: sized for `k` clusters
    u64 k;
    u32 batches;
  };
  const Case cases[] = {
      {1, 0, n},
      {0, (n + 7) / 8, static_cast<u32>((n + (n + 7) / 8 - 1) / ((n + 7) / 8))},
      {0, (n + 1) / 2, 2},
      {0, n, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batches);
    scramble();
    if (c.cache != 0)
      set(ZN_SETTING_ReferenceCountVerifyCacheSize, static_cast<i64>(c.cache));
    else
      clusters_per_batch(c.k);
    Counters counters{};
    ASSERT_EQ(text_of(recount(&counters)), "");
    EXPECT_EQ(clusters(), truth);
    EXPECT_EQ(counters.high + counters.low, 3u);
    const std::string last = "Verifying blocklet reference counts: Batch " +
                             std::to_string(c.batches) + " of " + std::to_string(c.batches);
    EXPECT_TRUE(log_has(last)) << last;
  }
}

// A list naming 0 or a number past the highest cluster is refused before
// any work, whatever else it names.
TEST_F(VerifyReferencesPool, AListOutsideTheClustersIsRefused) {
  make_pool();
  store(random_bytes(64 * 1024, 5));
  const u32 h = highest();
  const std::string past = std::to_string(h + 3) +
                           " is not a valid cluster number. The highest cluster number in the "
                           "zarnel is " +
                           std::to_string(h) + ".";
  const std::string zero = "0 is not a valid cluster number. Cluster numbers start at 1.";
  struct Case {
    std::vector<u32> list;
    std::string text;
  };
  const Case cases[] = {
      {{0}, zero},           {{h + 3}, past},           {{2, 0, 1}, zero},
      {{1, h + 3, 0}, past}, {{h, h + 1, h + 3}, past},
  };
  suspect_states(1);
  const Pool before = clusters();
  for (const Case& c : cases) {
    Counters counters{1, 1, 1, 1, 1};
    const u64 es = recount(&counters, c.list);
    EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(text_of(es).find(c.text), std::string::npos) << c.text;
    EXPECT_EQ(counters.orphans + counters.high + counters.low + counters.tenure + counters.missing,
              0u);
  }
  EXPECT_EQ(clusters(), before);
  EXPECT_EQ(states(), (std::vector<i64>{1, 1, 1}));
}

// A list naming a cluster twice recounts it once (a copy sorted and
// deduplicated), and only the listed clusters change.
TEST_F(VerifyReferencesPool, AClusterListedTwiceIsRecountedOnce) {
  build();
  const Pool clean = clusters();
  scramble();
  const Pool scrambled = clusters();
  std::vector<u32> changed;
  for (const auto& [cluster, blocklets] : clean)
    if (blocklets != scrambled.at(cluster)) changed.push_back(cluster);
  ASSERT_FALSE(changed.empty());
  const u32 listed = changed.front();
  set(ZN_SETTING_ReferenceCountVerifyCacheSize, 1);  // one cluster a batch
  Counters counters{};
  ASSERT_EQ(text_of(recount(&counters, {listed, listed, listed})), "");
  EXPECT_TRUE(log_has("Verifying blocklet reference counts: Batch 1 of 1"));
  EXPECT_FALSE(log_has("Batch 1 of 3"));
  Pool want = scrambled;
  want[listed] = clean.at(listed);
  for (const auto& [cluster, key] : e_keys_)
    if (cluster == listed) want[listed].erase(key);  // orphans, compacted
  if (want[listed].empty()) want.erase(listed);
  EXPECT_EQ(clusters(), want);
}

// A blocklet referenced more often than the tenure threshold ends at the
// threshold; a second recount finds it in tenure and leaves it.
TEST_F(VerifyReferencesPool, CountsStopAtTheTenureThreshold) {
  make_pool(
      [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_BlockletTenureThreshold_, 2); });
  const Bytes data = random_bytes(64 * 1024, 6);
  for (int i = 0; i < 3; i++) store(data);
  const Pool stored = clusters();
  std::vector<std::pair<u32, u64>> all;
  for (const auto& [cluster, blocklets] : stored)
    for (const auto& [key, held] : blocklets) all.emplace_back(cluster, key);
  set_counts(all, 1);
  Counters counters{};
  ASSERT_EQ(text_of(recount(&counters)), "");
  EXPECT_EQ(counters.low, all.size());
  for (const auto& [cluster, blocklets] : clusters())
    for (const auto& [key, held] : blocklets) EXPECT_EQ(held.count, 2u);
  ASSERT_EQ(text_of(recount(&counters)), "");
  EXPECT_EQ(counters.tenure, all.size());
  EXPECT_EQ(counters.low + counters.high, 0u);
}

// Without reference counting every referenced blocklet ends with count 1,
// and one no BLOB references with 0, whatever was stored.
TEST_F(VerifyReferencesPool, WithoutReferenceCountingEveryReferencedCountIsOne) {
  make_pool([](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_ReferenceCounting_, 0); });
  const Bytes data = random_bytes(96 * 1024, 7);
  store(data);
  store(data);
  const Pool kept = clusters();
  const Bytes gone = store(random_bytes(32 * 1024, 8));
  const auto unreferenced = added(kept, clusters());
  drop_from_tree(gone);
  std::vector<std::pair<u32, u64>> all;
  for (const auto& [cluster, blocklets] : kept)
    for (const auto& [key, held] : blocklets) all.emplace_back(cluster, key);
  set_counts({all.begin(), all.begin() + all.size() / 2}, 5);
  set_counts({all.begin() + all.size() / 2, all.end()}, 0);
  Counters counters{};
  ASSERT_EQ(text_of(recount(&counters)), "");
  EXPECT_EQ(counters.orphans, 0u);
  Pool want = kept;
  for (auto& [cluster, blocklets] : want)
    for (auto& [key, held] : blocklets) held.count = 1;
  for (const auto& [cluster, key] : unreferenced) want[cluster][key] = {0, false};
  EXPECT_EQ(clusters(), want);
}

// No thread of a phase can start: 10009 naming the phase, nothing changed.
TEST_F(VerifyReferencesPool, NoThreadStartedIsAnError) {
  make_pool();
  store(random_bytes(64 * 1024, 9));
  suspect_states(1);
  zn_threads_set_create([](hx_thread_fn, void*, const char*) -> hx_thread* { return nullptr; });
  Counters counters{};
  const u64 es = recount(&counters);
  zn_threads_set_create(nullptr);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_NE(text_of(es).find("Cannot start any \"pop_refs\" threads."), std::string::npos);
  EXPECT_EQ(states(), (std::vector<i64>{1, 1, 1}));
}

// A cluster holding more blocklets than a reference array has room for
// is left out: a Warning names it, its counts stay as they were, its
// blocklets count as missing, the others are recounted, and the suspect
// states stay since the recount was not whole.
TEST_F(VerifyReferencesPool, AClusterTooLargeForTheArrayIsLeftOut) {
  build();
  scramble();
  const Pool scrambled = clusters();
  // The array is one short of the first scrambled cluster's blocklets.
  u32 big = 0;
  for (const auto& [cluster, blocklets] : scrambled)
    if (blocklets != truth_.at(cluster)) {
      big = cluster;
      break;
    }
  ASSERT_NE(big, 0u);
  const u32 capacity = static_cast<u32>(scrambled.at(big).size()) - 1;
  zn_verify_references_set_array_capacity_for_testing(capacity);
  suspect_states(1);
  Counters counters{};
  ASSERT_EQ(text_of(recount(&counters)), "");

  Pool want;
  u64 missing = 0;
  for (const auto& [cluster, blocklets] : scrambled) {
    if (blocklets.size() > capacity) {
      want[cluster] = blocklets;
      missing += blocklets.size();
      EXPECT_TRUE(log_has("Cluster " + std::to_string(cluster) + " holds " +
                          std::to_string(blocklets.size()) + " blocklets, more than the " +
                          std::to_string(capacity)));
      continue;
    }
    want[cluster] = truth_.count(cluster) ? truth_.at(cluster) : std::map<u64, Held>{};
    for (const auto& [c, key] : e_keys_)
      if (c == cluster) want[cluster][key] = {0, false};  // compaction is disabled
  }
  EXPECT_NE(want, scrambled);  // some clusters were recounted
  EXPECT_EQ(clusters(), want);
  EXPECT_EQ(counters.missing, missing);
  EXPECT_EQ(states(), (std::vector<i64>{1, 1, 1}));
}

// A client's cancel ends the run at its first progress step with 10017:
// nothing is written, the suspect states stay.
TEST_F(VerifyReferencesPool, ACancelEndsTheRunWithoutChanges) {
  build();
  scramble();
  suspect_states(1);
  const Pool before = clusters();
  hx_observe_t* observer = nullptr;
  ASSERT_EQ(hx_observe_create(&observer), 0u);
  hx_observe_set_value(observer, ZN_PROGRESS_CANCEL_KEY, ZN_PROGRESS_CANCEL_VALUE, 0);
  Counters counters{};
  const u64 es = recount(&counters, {}, false, observer);
  hx_observe_destroy(observer);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_CANCELLED);
  code_of(es);
  EXPECT_EQ(clusters(), before);
  EXPECT_EQ(states(), (std::vector<i64>{1, 1, 1}));
}

// A placeholder the cluster cannot take is logged, and the BLOB that
// references the lost data is flagged all the same. The arrays are cut
// to the cluster's blocklets through the test seam, so the full one
// refuses the placeholder.
TEST_F(VerifyReferencesPool, APlaceholderRefusedStillFlagsTheBlob) {
  build();
  const auto [cluster, key] = c_keys_.front();
  lose(cluster, key);
  const u32 left = static_cast<u32>(clusters().at(cluster).size());
  zn_verify_references_set_array_capacity_for_testing(left);
  Counters counters{};
  ASSERT_EQ(text_of(recount(&counters, {cluster})), "");
  EXPECT_TRUE(log_has("was unable to add place holder blocklet"));
  EXPECT_TRUE(log_has(" to cluster " + std::to_string(cluster) + "."));
  EXPECT_TRUE(possibly_corrupt(c_));
  EXPECT_EQ(clusters().at(cluster).count(key), 0u);
}

// Orphans a run does not compact (asked to skip, or compaction disabled
// while it ran) keep their place with count 0 and go at the next
// compaction.
TEST_F(VerifyReferencesPool, OrphansLeftByARunGoAtTheNextCompaction) {
  make_pool();
  store(random_bytes(64 * 1024, 10));
  struct Case {
    const char* name;
    bool skip_compact;
    i64 compact_disabled;
  };
  const Case cases[] = {{"skipped", true, 0}, {"disabled", false, 1}};
  u64 seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pool kept = clusters();
    const Bytes gone = store(random_bytes(48 * 1024, seed++));
    const auto orphans = added(kept, clusters());
    ASSERT_FALSE(orphans.empty());
    drop_from_tree(gone);
    zn_states_set(zn_zarnel_get_states(pool()), ZN_STATES_COMPACT_DISABLED, c.compact_disabled);
    Counters counters{};
    ASSERT_EQ(text_of(recount(&counters, {}, c.skip_compact)), "");
    EXPECT_EQ(counters.orphans, orphans.size());
    Pool want = kept;
    for (const auto& [cluster, key] : orphans) want[cluster][key] = {0, false};
    EXPECT_EQ(clusters(), want);
    EXPECT_EQ(zn_states_get(zn_zarnel_get_states(pool()), ZN_STATES_COMPACT_DISABLED), 0);

    zn_pool_testing::Session session(pool(), log_.get());
    ASSERT_EQ(code_of(session.begin()), 0u);
    bool cancelled = false;
    EXPECT_EQ(text_of(zn_compact_all(session.transaction(), &cancelled, log_.get())), "");
    EXPECT_EQ(code_of(session.end()), 0u);
    EXPECT_EQ(clusters(), kept);
  }
}

// The corrected counts are on disk by the time the run answers with the
// suspect states cleared: any other transaction's end may write those
// states, so a crash image taken then, before the caller's transaction
// ends, must hold the counts the states now vouch for.
TEST_F(VerifyReferencesPool, TheCountsAreOnDiskBeforeTheStatesAreCleared) {
  build();
  scramble();
  suspect_states(1);
  zn_transaction* t = nullptr;
  ASSERT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
  Counters counters{};
  EXPECT_EQ(text_of(zn_verify_references_for_clusters(pool(), log_.get(),
                                                      zn_transaction_get_cluster_view(t), false,
                                                      nullptr, nullptr, &counters)),
            "");
  EXPECT_EQ(states(), (std::vector<i64>{0, 0, 0}));
  const std::string image = scratch_.pool_root("image");
  std::filesystem::copy(scratch_.pool_root("p"), image, std::filesystem::copy_options::recursive);
  EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
  EXPECT_EQ(text_of(pool_->close(true, log_.get())), "");
  pool_ = std::make_unique<zn_pool_testing::Pool>(image);
  ASSERT_EQ(text_of(pool_->open(log_.get())), "");
  Pool want = truth_;
  for (const auto& [cluster, key] : e_keys_) want[cluster][key] = {0, false};
  EXPECT_EQ(clusters(), want);
}

// A BLOB whose blocklet list cannot be read past its first blocklet: what
// it holds beyond goes uncounted, so the batch compacts no orphan (the
// BLOB's own unread blocklets among them), the BLOB is flagged, and the
// suspect states stay since the run was not whole.
TEST_F(VerifyReferencesPool, AnUnreadableListKeepsTheBatchsOrphans) {
  make_pool();
  const Bytes a = random_bytes(192 * 1024, 11);
  const Pool before = clusters();
  const Bytes a_tag = store(a);
  const Pool with_a = clusters();
  const auto a_keys = added(before, with_a);
  ASSERT_GT(a_keys.size(), 2u);
  const Bytes e = store(random_bytes(64 * 1024, 12));
  const auto e_keys = added(with_a, clusters());
  ASSERT_FALSE(e_keys.empty());
  drop_from_tree(e);
  zn_states* s = zn_zarnel_get_states(pool());
  zn_states_set(s, ZN_STATES_REFERENCE_COUNTS_SUSPECT, 1);
  zn_states_set(s, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
  zn_states_set(s, ZN_STATES_COMPACT_DISABLED, 0);
  zn_verify_references_set_unreadable_blocklet_for_testing(1);
  Counters counters{};
  EXPECT_EQ(text_of(recount(&counters)), "");
  zn_verify_references_set_unreadable_blocklet_for_testing(~u64{0});
  const Pool after = clusters();
  for (const auto& [cluster, key] : a_keys) EXPECT_TRUE(after.at(cluster).count(key)) << key;
  for (const auto& [cluster, key] : e_keys) {
    ASSERT_TRUE(after.at(cluster).count(key)) << key;
    EXPECT_EQ(after.at(cluster).at(key).count, 0u);
  }
  EXPECT_TRUE(possibly_corrupt(a_tag));
  EXPECT_EQ(states(), (std::vector<i64>{1, 1, 0}));
  EXPECT_TRUE(log_has("orphans are not compacted in this batch."));
  Bytes back;
  EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool(), a_tag, &back, log_.get())), "");
  EXPECT_TRUE(back == a);
}

}  // namespace zn_verify_references_pool_test
