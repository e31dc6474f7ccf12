// The index checks of a repository verify on a small pool: the index
// damaged through its own API (an entry whose cluster lacks the key, one
// above the highest cluster, a blocklet's entry removed, the whole index
// emptied) is put right by the check that owns the direction, and a second
// run finds nothing; the header links check resumes by its state and a
// cancel records where it stood; repopulation refuses a non-empty index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify_index.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_verify_index_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// One blocklet the index should list: its cluster and hash.
struct Link {
  u32 cluster;
  Bytes hash;
};

u64 key_of(const Bytes& hash) {
  u64 key = 0;
  for (int i = 7; i >= 0; --i) key = key << 8 | hash[i];
  return key;
}

class VerifyIndexPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    zn_progress_set_step_hook(nullptr, nullptr);
    if (pool_ && pool_->is_open()) code_of(pool_->close(true, log_.get()));
    if (observe_ != nullptr) hx_observe_destroy(observe_);
  }

  // A pool sampling one hash in `frequency`, holding three BLOBs over a
  // handful of clusters.
  void make_pool(i64 frequency = 1) {
    ASSERT_EQ(zn_pool_testing::create_and_open(
                  scratch_.pool_root("p"), log_.get(),
                  [&](zn_settings* s) {
                    zn_settings_set_integer(s, ZN_SETTING_BlockletIndexFrequency, frequency);
                  },
                  &pool_),
              "");
    for (u64 seed = 1; seed <= 3; ++seed) {
      Bytes tag;
      ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool(), random_bytes(96 * 1024, seed), &tag,
                                                    log_.get())),
                "");
    }
  }
  zn_zarnel* pool() const { return pool_->get(); }
  zn_index* index() const { return zn_zarnel_get_index(pool()); }
  zn_states* states() const { return zn_zarnel_get_states(pool()); }

  // Runs `check` on the view of a transaction of its own (destroyed, so
  // flushed, after); answers the error's text and keeps the log lines the
  // run wrote in lines_.
  std::string run(u64 (*check)(zn_zarnel*, log_object*, zn_cluster_view*, hx_observe_t*)) {
    const u64 before = log_.text().size();
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
    if (t == nullptr) return "no transaction";
    const std::string answer =
        text_of(check(pool(), log_.get(), zn_transaction_get_cluster_view(t), observe_));
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
    lines_ = log_.text().substr(before);
    return answer;
  }

  u32 highest() {
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
    const u32 n = zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
    return n;
  }

  // The clusters in the header links check's order.
  std::vector<u32> cluster_order() {
    std::vector<u32> out;
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
    zn_cluster_iterator* it = nullptr;
    EXPECT_EQ(code_of(zn_cluster_iterator_create(zn_transaction_get_cluster_view(t), &it)), 0u);
    for (u32 c = 0; code_of(zn_cluster_iterator_next(it, &c)) == 0 && c != 0;) out.push_back(c);
    zn_cluster_iterator_destroy(it);
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
    return out;
  }

  // Every blocklet of every cluster, in table order, with `each` offered
  // each checked-out cluster first (it is written back when marked).
  std::vector<Link> blocklets(bool indexed_only,
                              const std::function<void(zn_cluster*)>& each = {}) {
    std::vector<Link> out;
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
    zn_cluster_view* view = zn_transaction_get_cluster_view(t);
    const u32 width = zn_zarnel_get_hash_width(pool());
    for (u32 n = 1; n <= zn_cluster_view_get_highest_cluster_number(view); ++n) {
      zn_cluster* c = nullptr;
      if (code_of(zn_cluster_view_check_out(view, log_.get(), n, 0, &c)) != 0 || c == nullptr)
        continue;
      if (each) each(c);
      const zn_cluster_blocklets* table = zn_cluster_get_blocklets(c);
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); ++i) {
        if (indexed_only && zn_cluster_blocklets_test_flags(table, i, ZN_BLOCKLET_FLAG_EXCLUDED))
          continue;
        const u8* h = zn_cluster_blocklets_get_hash(table, i);
        out.push_back({n, Bytes(h, h + width)});
      }
      EXPECT_EQ(code_of(zn_cluster_view_check_in(view, c, 0)), 0u);
    }
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
    return out;
  }

  // The clusters the index lists for the hash's key.
  std::vector<u32> listed(const Bytes& hash) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(index(), log_.get(), hash.data(), &lock);
    u8* cycle = nullptr;
    std::vector<u32> out;
    EXPECT_EQ(code_of(zn_index_check_out_cycle(index(), log_.get(), &lock, &cycle)), 0u);
    if (cycle != nullptr) {
      out = zn_cycle_find_all(cycle, key_of(hash));
      EXPECT_EQ(code_of(zn_index_check_in_cycle(index(), log_.get(), &lock, cycle)), 0u);
    }
    zn_index_delete_stale_entries(index(), log_.get(), &lock);
    return out;
  }
  bool lists(const Link& link) {
    const std::vector<u32> clusters = listed(link.hash);
    return std::count(clusters.begin(), clusters.end(), link.cluster) == 1;
  }

  // Every cycle checked out once: each used slot's {key, cluster}, after
  // `each` (may be NULL) had the cycle to change (it is recounted then).
  std::multiset<std::pair<u64, u32>> entries(const std::function<void(u8*)>& each = {}) {
    std::multiset<std::pair<u64, u32>> out;
    for (u32 c = 0; c < zn_index_get_cycle_count(index()); ++c) {
      zn_cycle_lock lock{};
      zn_index_lock_cycle(index(), c, &lock);
      u8* cycle = nullptr;
      EXPECT_EQ(code_of(zn_index_check_out_cycle(index(), log_.get(), &lock, &cycle)), 0u);
      if (cycle != nullptr) {
        if (each) {
          each(cycle);
          zn_index_recount_cycle(index(), log_.get(), &lock, cycle);
        }
        for (u32 b = 0; b < zn_cycle_get_bucket_count(cycle); ++b) {
          u8* bucket = zn_cycle_get_bucket(cycle, b);
          for (u32 slot = 0; slot < zn_bucket_get_count(bucket); ++slot)
            out.emplace(zn_bucket_get_key(bucket, slot), zn_bucket_get_cluster(bucket, slot));
        }
        EXPECT_EQ(code_of(zn_index_check_in_cycle(index(), log_.get(), &lock, cycle)), 0u);
      }
      zn_index_delete_stale_entries(index(), log_.get(), &lock);
    }
    return out;
  }
  static bool holds(const std::multiset<std::pair<u64, u32>>& all, const Link& link) {
    return all.count({key_of(link.hash), link.cluster}) == 1;
  }

  void add_entry(const Link& link) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(index(), log_.get(), link.hash.data(), &lock);
    EXPECT_EQ(
        code_of(zn_index_add_entry(index(), log_.get(), &lock, link.cluster, link.hash.data())),
        0u);
    zn_index_delete_stale_entries(index(), log_.get(), &lock);
  }
  void remove_entry(const Link& link) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(index(), log_.get(), link.hash.data(), &lock);
    EXPECT_EQ(
        code_of(zn_index_delete_entry(index(), log_.get(), &lock, link.hash.data(), link.cluster)),
        0u);
    zn_index_delete_stale_entries(index(), log_.get(), &lock);
  }

  // The first indexed blocklets of two clusters: for each, its first hash
  // and its second.
  void pick(const std::vector<Link>& all, std::vector<Link>* first, std::vector<Link>* second) {
    for (u64 i = 0; i + 1 < all.size() && first->size() < 2; ++i) {
      const bool starts = i == 0 || all[i - 1].cluster != all[i].cluster;
      if (starts && all[i + 1].cluster == all[i].cluster) {
        first->push_back(all[i]);
        second->push_back(all[i + 1]);
      }
    }
    ASSERT_EQ(first->size(), 2u) << "the pool holds too few clusters";
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
  hx_observe_t* observe_ = nullptr;
  std::promise<void> checked_out_;  // the taker thread holds its cluster
  std::string lines_;               // the log lines of the last run
};

// An entry naming a cluster that lacks the key, and one naming a cluster
// above the highest, are zeroed and their cycle recounted (the tree's
// entry count back where the store left it); the entries the store made
// stay. The cycle check drops the one above the highest on its own.
TEST_F(VerifyIndexPool, StaleEntriesAreZeroedAndTheirCycleRecounted) {
  make_pool();
  const std::vector<Link> stored = blocklets(true);
  ASSERT_GT(stored.size(), 10u);
  const u64 count = zn_index_get_entry_count(index());
  const u32 top = highest();
  const Link lacking{stored.front().cluster, random_bytes(16, 77)};
  const Link beyond{top + 5, random_bytes(16, 78)};

  struct Case {
    const char* check;
    u64 (*run)(zn_zarnel*, log_object*, zn_cluster_view*, hx_observe_t*);
    bool drops_lacking;
  } cases[] = {
      {"cycles", zn_verify_index_cycles, false},
      {"entry links", zn_verify_index_entry_links, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    add_entry(lacking);
    add_entry(beyond);
    ASSERT_EQ(zn_index_get_entry_count(index()), count + 2);
    EXPECT_EQ(run(c.run), "");
    EXPECT_FALSE(lists(beyond));
    EXPECT_EQ(lists(lacking), !c.drops_lacking);
    if (!c.drops_lacking) remove_entry(lacking);
    EXPECT_EQ(zn_index_get_entry_count(index()), count);
  }
  EXPECT_TRUE(has(lines_, "contained bad links. Fixed."));
  const auto after = entries();
  for (const Link& link : stored) ASSERT_TRUE(holds(after, link)) << link.cluster;

  EXPECT_EQ(run(zn_verify_index_entry_links), "");
  EXPECT_FALSE(has(lines_, "bad links")) << lines_;
  EXPECT_EQ(zn_index_get_entry_count(index()), count);
}

// Blocklets whose entries went missing get them back, one Warning per
// cluster; a second run finds nothing; the resume state ends at 0.
TEST_F(VerifyIndexPool, MissingLinksAreAddedBack) {
  make_pool();
  std::vector<Link> first, second;
  pick(blocklets(true), &first, &second);
  remove_entry(first[0]);
  remove_entry(second[1]);
  ASSERT_FALSE(lists(first[0]));

  EXPECT_EQ(run(zn_verify_cluster_header_links), "");
  for (const Link* link : {&first[0], &second[1]}) {
    EXPECT_TRUE(lists(*link));
    EXPECT_TRUE(
        has(lines_, "Index missing links to cluster " + std::to_string(link->cluster) + ". Fixed."))
        << lines_;
  }
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_REPOPULATE_INDEX_CLUSTER), 0);

  EXPECT_EQ(run(zn_verify_cluster_header_links), "");
  EXPECT_FALSE(has(lines_, "Index missing links")) << lines_;
}

// Resuming (state 2 set), a cluster whose first hash is listed counts as
// linked and its later gaps stay; one whose first hash is missing is
// walked whole. The state is 0 after the run.
TEST_F(VerifyIndexPool, AResumedCheckTrustsAClusterWhoseFirstHashIsListed) {
  make_pool();
  std::vector<Link> first, second;
  pick(blocklets(true), &first, &second);
  remove_entry(second[0]);  // cluster A: first listed, second missing
  remove_entry(first[1]);   // cluster B: both missing
  remove_entry(second[1]);
  zn_states_set(states(), ZN_STATES_REPOPULATE_INDEX_CLUSTER, 1);

  EXPECT_EQ(run(zn_verify_cluster_header_links), "");
  EXPECT_FALSE(lists(second[0]));
  EXPECT_TRUE(lists(first[1]));
  EXPECT_TRUE(lists(second[1]));
  EXPECT_FALSE(has(lines_, "links to cluster " + std::to_string(first[0].cluster) + "."));
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_REPOPULATE_INDEX_CLUSTER), 0);

  // Not resuming, the gap the resumed run trusted away is found.
  EXPECT_EQ(run(zn_verify_cluster_header_links), "");
  EXPECT_TRUE(lists(second[0]));
}

// A client's cancel after the second cluster answers 10017 and leaves that
// cluster in state 2, so the next run resumes.
TEST_F(VerifyIndexPool, ACancelStoresTheClusterInHand) {
  make_pool();
  const std::vector<u32> order = cluster_order();
  ASSERT_GE(order.size(), 3u);
  ASSERT_EQ(hx_observe_create(&observe_), 0u);
  zn_progress_set_step_hook(
      [](u64 done, void* observe) {
        if (done == 2)
          hx_observe_set_value(static_cast<hx_observe_t*>(observe), ZN_PROGRESS_CANCEL_KEY,
                               ZN_PROGRESS_CANCEL_VALUE, 0);
      },
      observe_);

  EXPECT_TRUE(has(run(zn_verify_cluster_header_links), "Transaction has been canceled."));
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_REPOPULATE_INDEX_CLUSTER), order[1]);
}

// A repopulation stops, successfully, once the index starts to sift (the
// step hook marks the sift after the first cluster): only that cluster's
// hashes are in. What it left is not empty, so a second repopulation is
// refused and changes nothing, not even the sift state it would reset.
TEST_F(VerifyIndexPool, RepopulationStopsAtASiftAndRefusesANonEmptyIndex) {
  make_pool();
  const std::vector<u32> order = cluster_order();
  ASSERT_GE(order.size(), 2u);
  entries([](u8* cycle) {
    for (u32 b = 0; b < zn_cycle_get_bucket_count(cycle); ++b)
      std::memset(zn_cycle_get_bucket(cycle, b), 0, ZN_BUCKET_SIZE);
  });
  ASSERT_EQ(zn_index_get_entry_count(index()), 0u);
  zn_progress_set_step_hook(
      [](u64 done, void* states) {
        if (done == 1)
          zn_states_set(static_cast<zn_states*>(states), ZN_STATES_HAS_SIFTED_INDEX, 1);
      },
      states());

  EXPECT_EQ(run(zn_verify_repopulate_index), "");
  zn_progress_set_step_hook(nullptr, nullptr);
  EXPECT_TRUE(has(lines_, "Index has started to sift. Stopping index repopulation...")) << lines_;
  u64 first = 0;
  for (const Link& link : blocklets(true)) first += link.cluster == order[0];
  const auto left = entries();
  EXPECT_EQ(left.size(), first);
  for (const auto& [key, cluster] : left) EXPECT_EQ(cluster, order[0]) << key;

  const u64 count = zn_index_get_entry_count(index());
  ASSERT_GT(count, 0u);
  const std::string answer = run(zn_verify_repopulate_index);
  EXPECT_TRUE(has(answer, "This operation can only repopulate an empty index.")) << answer;
  EXPECT_EQ(zn_index_get_entry_count(index()), count);
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_HAS_SIFTED_INDEX), 1);
  EXPECT_FALSE(has(lines_, "Repopulating index"));
}

// An emptied index, sampling one hash in two, is rebuilt with exactly the
// sampled blocklets, the excluded flags taken anew (one sampled blocklet
// wrongly excluded comes back, one unsampled wrongly included stays out),
// and the states record the frequency; the links checks then find nothing.
TEST_F(VerifyIndexPool, AnEmptiedIndexRepopulatedFindsEverySampledBlocklet) {
  make_pool(2);
  const std::vector<Link> all = blocklets(false);
  std::vector<Link> sampled, unsampled;
  for (const Link& link : all)
    (zn_index_skips_hash(index(), link.hash.data()) ? unsampled : sampled).push_back(link);
  ASSERT_FALSE(sampled.empty());
  ASSERT_FALSE(unsampled.empty());
  // Emptied through check-out and recount: every slot of every cycle.
  entries([](u8* cycle) {
    for (u32 b = 0; b < zn_cycle_get_bucket_count(cycle); ++b)
      std::memset(zn_cycle_get_bucket(cycle, b), 0, ZN_BUCKET_SIZE);
  });
  ASSERT_EQ(zn_index_get_entry_count(index()), 0u);
  const Link hidden = sampled.front(), shown = unsampled.front();
  blocklets(false, [&](zn_cluster* c) {
    for (const auto& [link, exclude] : {std::pair{&hidden, true}, std::pair{&shown, false}}) {
      if (zn_cluster_get_number(c) != link->cluster) continue;
      const i64 at = zn_cluster_find_blocklet(c, link->hash.data());
      ASSERT_GE(at, 0);
      zn_cluster_set_blocklet_flags(c, static_cast<u32>(at), ZN_BLOCKLET_FLAG_EXCLUDED, exclude);
      zn_cluster_mark_modified(c, 2);
    }
  });
  zn_states_set(states(), ZN_STATES_MIN_INDEX_FREQUENCY, 1);
  zn_states_set(states(), ZN_STATES_MAX_INDEX_FREQUENCY, 1);

  EXPECT_EQ(run(zn_verify_repopulate_index), "");
  EXPECT_TRUE(has(lines_, "Repopulating index"));
  const auto rebuilt = entries();
  for (const Link& link : sampled) ASSERT_TRUE(holds(rebuilt, link)) << link.cluster;
  for (const Link& link : unsampled) ASSERT_FALSE(holds(rebuilt, link)) << link.cluster;
  EXPECT_EQ(zn_index_get_entry_count(index()), sampled.size());
  const std::vector<Link> indexed = blocklets(true);
  EXPECT_EQ(indexed.size(), sampled.size());
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_MIN_INDEX_FREQUENCY), 2);
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_MAX_INDEX_FREQUENCY), 2);
  EXPECT_EQ(zn_states_get(states(), ZN_STATES_HAS_SIFTED_INDEX), 0);

  EXPECT_EQ(run(zn_verify_cluster_header_links), "");
  EXPECT_FALSE(has(lines_, "Index missing links")) << lines_;
  EXPECT_EQ(run(zn_verify_index_entry_links), "");
  EXPECT_FALSE(has(lines_, "bad links")) << lines_;
}

// The cycle lock taken with a cluster checked out: a free cycle is locked
// with the cluster kept; a busy one makes the taker check the cluster in
// before it waits, so the holder of the cycle can take that cluster (the
// holder takes it while the taker still waits, then lets the cycle go).
using VerifyIndexThreads = VerifyIndexPool;

TEST_F(VerifyIndexThreads, ABusyCycleIsAwaitedWithTheClusterCheckedIn) {
  make_pool();
  const Link link = blocklets(true).front();
  const auto take = [&](bool* kept) {
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
    zn_cluster_view* view = zn_transaction_get_cluster_view(t);
    zn_cluster* held = nullptr;
    EXPECT_EQ(code_of(zn_cluster_view_check_out(view, log_.get(), link.cluster, 0, &held)), 0u);
    checked_out_.set_value();
    zn_cycle_lock lock{};
    EXPECT_EQ(code_of(zn_verify_lock_cycle_for_hash(index(), log_.get(), view, &held,
                                                    link.hash.data(), &lock)),
              0u);
    EXPECT_TRUE(zn_cycle_lock_is_locked(&lock));
    zn_index_delete_stale_entries(index(), log_.get(), &lock);
    *kept = held != nullptr;
    if (held != nullptr) {
      EXPECT_EQ(code_of(zn_cluster_view_check_in(view, held, 0)), 0u);
    }
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
  };

  bool kept = false;
  take(&kept);
  EXPECT_TRUE(kept) << "a free cycle needs no check-in";

  checked_out_ = std::promise<void>();
  zn_cycle_lock busy{};
  zn_index_lock_cycle_of_hash(index(), log_.get(), link.hash.data(), &busy);
  std::thread taker(take, &kept);
  checked_out_.get_future().wait();
  zn_transaction* t = nullptr;
  EXPECT_EQ(code_of(zn_transaction_create(pool(), log_.get(), &t)), 0u);
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  zn_cluster* mine = nullptr;
  // The taker holds the cluster until it meets the busy cycle. Every path
  // lets the cycle go, so the taker always ends and is joined.
  while (view != nullptr) {
    const u64 es = zn_cluster_view_check_out(view, log_.get(), link.cluster,
                                             ZN_CLUSTER_CACHE_CHECK_OUT_TRY, &mine);
    if (es != 0 || mine != nullptr) {
      EXPECT_EQ(text_of(es), "");
      break;
    }
    std::this_thread::yield();
  }
  if (mine != nullptr) {
    EXPECT_EQ(code_of(zn_cluster_view_check_in(view, mine, 0)), 0u);
  }
  zn_index_delete_stale_entries(index(), log_.get(), &busy);
  taker.join();
  EXPECT_NE(mine, nullptr);
  EXPECT_FALSE(kept);
  if (t != nullptr) {
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log_.get())), 0u);
  }
}

}  // namespace zn_verify_index_pool_test
