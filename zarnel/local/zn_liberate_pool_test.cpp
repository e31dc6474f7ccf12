// Liberation on whole pools without reference counts (ReferenceCounting_
// 0): BLOBs deleted leave the tree and their clusters unchanged, and a
// liberation proves what is still referenced, releases the rest and
// compacts it. What the cases pin: the space comes back and every BLOB that
// stays reads back byte-exact; a verify-only run changes nothing; a cancel
// answers 10017 and the engine starts again; a BLOB being stored across a
// pass keeps the blocklets it shares with a deleted one; the slices and
// their descriptions; the list's repeats dropped and its bad numbers
// refused; a process killed in the middle of a pass leaves every kept BLOB
// whole; a kept BLOB whose header moves during the build stays whole; one
// liberation of a pool at a time; a refused start keeps the caller's grant.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_liberate.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_retrieve_blocklets.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {
namespace zn_liberate_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// One cluster as a liberation may change it: its blocklets' counts and its
// used length.
struct ClusterShape {
  u32 number;
  std::vector<u32> counts;
  u64 used;
  bool operator==(const ClusterShape& o) const {
    return number == o.number && counts == o.counts && used == o.used;
  }
};

// An array of u32 cluster numbers (the caller's, destroyed with the object).
struct Numbers {
  explicit Numbers(const std::vector<u32>& v) : array(array_create(sizeof(u32))) {
    for (u32 n : v) array_append(array, &n);
  }
  ~Numbers() { array_destroy(array); }
  Numbers(const Numbers&) = delete;
  Numbers& operator=(const Numbers&) = delete;
  array_t* array;
};

bool on_thread(const char* prefix) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string(name).rfind(prefix, 0) == 0;
}

// Progress step hook: asks the engine in `context` to stop at the first step.
void cancel_at_first_step(u64, void* context) {
  zn_liberate_request_cancel(static_cast<zn_liberate*>(context));
}

// A small-profile pool without reference counts, `threads` workers per
// phase, and a session whose transaction the liberations run in.
class LiberatePool : public ::testing::Test {
 protected:
  void open(i64 threads = 2, i64 sub_trees = 1) {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    const std::string root = scratch_.pool_root("p");
    const auto configure_pool = [&](zn_settings* t) {
      zn_settings_set_integer(t, ZN_SETTING_ReferenceCounting_, 0);
      zn_settings_set_integer(t, ZN_SETTING_VerifyBlockletsThreadCount, threads);
      zn_settings_set_integer(t, ZN_SETTING_BLOBTreeMaximumSubTrees, sub_trees);
    };
    ASSERT_EQ(zn_pool_testing::create_and_open(root, log_.get(), configure_pool, &pool_), "");
    ASSERT_NE(zn_zarnel_get_blocklet_filter(pool()), nullptr);
    session_ = std::make_unique<zn_pool_testing::Session>(pool(), log_.get());
    ASSERT_EQ(text_of(session_->begin()), "");
  }
  void TearDown() override {
    zn_progress_set_step_hook(nullptr, nullptr);
    session_.reset();
    if (pool_) {
      EXPECT_EQ(text_of(pool_->close(true, log_.get())), "");
    }
  }

  zn_zarnel* pool() { return pool_->get(); }
  zn_transaction* t() { return session_->transaction(); }
  i64 stat(u32 id) { return zn_statistics_get(zn_zarnel_get_statistics(pool()), id); }
  void set(u32 id, i64 value) {
    zn_settings_set_integer(zn_zarnel_get_settings(pool()), id, value);
  }
  u32 highest() {
    return zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t()));
  }

  void store(const Bytes& data, Bytes* tag) {
    ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool(), data, tag, log_.get())), "");
  }
  void remove(const Bytes& tag) {
    zn_pool_testing::Session s(pool(), log_.get());
    ASSERT_EQ(text_of(s.begin()), "");
    zn_delete_request request{tag.data(), 1, 0, 0};
    ASSERT_EQ(text_of(zn_delete_blob(s.transaction(), log_.get(), &request, nullptr)), "");
    ASSERT_EQ(text_of(s.end()), "");
  }
  void expect_whole(const Bytes& tag, const Bytes& data) {
    Bytes back;
    EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool(), tag, &back, log_.get())), "");
    EXPECT_TRUE(back == data);
  }
  // Every cluster of the pool as it is now, read through a transaction of
  // its own.
  std::vector<ClusterShape> shapes() {
    std::vector<ClusterShape> out;
    zn_transaction* own = nullptr;
    EXPECT_EQ(text_of(zn_transaction_create(pool(), log_.get(), &own)), "");
    if (own == nullptr) return out;
    zn_cluster_view* view = zn_transaction_get_cluster_view(own);
    const u32 top = zn_cluster_view_get_highest_cluster_number(view);
    for (u32 n = 1; n <= top; n++) {
      zn_cluster* c = nullptr;
      if (code_of(zn_cluster_view_check_out(view, log_.get(), n, 0, &c)) != 0 || c == nullptr)
        continue;
      ClusterShape shape{n, {}, zn_cluster_get_used_length(c)};
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++)
        shape.counts.push_back(zn_cluster_get_reference_count(c, i));
      EXPECT_EQ(text_of(zn_cluster_view_check_in(view, c, 0)), "");
      out.push_back(shape);
    }
    EXPECT_EQ(text_of(zn_transaction_destroy(own, log_.get())), "");
    return out;
  }
  static u64 held(const std::vector<ClusterShape>& v) {
    u64 n = 0;
    for (const auto& s : v)
      for (u32 c : s.counts) n += c != 0;
    return n;
  }
  static u64 used(const std::vector<ClusterShape>& v) {
    u64 n = 0;
    for (const auto& s : v) n += s.used;
    return n;
  }
  // The clusters an all-clusters liberation walks.
  u64 cluster_count() {
    zn_cluster_iterator* it = nullptr;
    EXPECT_EQ(
        text_of(zn_cluster_iterator_create_unfiltered(zn_transaction_get_cluster_view(t()), &it)),
        "");
    u64 n = 0;
    EXPECT_EQ(text_of(zn_cluster_iterator_count(it, &n)), "");
    zn_cluster_iterator_destroy(it);
    return n;
  }

  // Six BLOBs of random data, then three of them deleted: `kept_` holds
  // the others. The last kept one begins with the first deleted one's
  // first half, so it shares those blocklets with it.
  void populate() {
    for (u64 i = 0; i < 6; i++) {
      Bytes data = random_bytes(96 * 1024, 100 + i);
      if (i == 5) std::copy(gone_data_.begin(), gone_data_.begin() + 48 * 1024, data.begin());
      Bytes tag;
      store(data, &tag);
      if (i % 2 == 0) {
        if (i == 0) gone_data_ = data;
        gone_.push_back(tag);
      } else {
        kept_.push_back({tag, data});
      }
    }
    for (const Bytes& tag : gone_) remove(tag);
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
  std::unique_ptr<zn_pool_testing::Session> session_;
  Bytes gone_data_;
  std::vector<Bytes> gone_;
  std::vector<std::pair<Bytes, Bytes>> kept_;
};

class LiberatePoolThreads : public LiberatePool, public ::testing::WithParamInterface<i64> {};

// The deleted BLOBs' unique blocklets are released and compacted away, the
// blocklets shared with a kept BLOB stay, and every kept BLOB reads back
// whole; a second liberation finds nothing more to take. One worker per
// phase, and four sharing the filter and the view.
TEST_P(LiberatePoolThreads, DeletedBlobsSpaceComesBackKeptBlobsStayWhole) {
  open(GetParam());
  populate();
  const auto before = shapes();
  // Without counts a deletion leaves the clusters as they were.
  ASSERT_EQ(held(before), [&] {
    u64 n = 0;
    for (const auto& s : before) n += s.counts.size();
    return n;
  }());

  ASSERT_EQ(text_of(zn_liberate_run(t(), log_.get(), nullptr, nullptr, false)), "");
  const auto after = shapes();
  // Each deleted BLOB held 96 KiB of its own (less the half the last kept
  // one shares): about 240 KiB of blocklets leave the clusters.
  EXPECT_LT(held(after), held(before));
  EXPECT_GE(used(before) - used(after), 200u * 1024);
  EXPECT_EQ(stat(ZN_STAT_LIBERATE_BLOBS_PROCESSED), static_cast<i64>(kept_.size()));
  EXPECT_GT(stat(ZN_STAT_LIBERATE_CLUSTERS_MODIFIED), 0);
  EXPECT_EQ(stat(ZN_STAT_LIBERATE_CLUSTERS_PROCESSED), static_cast<i64>(cluster_count()));
  for (const auto& [tag, data] : kept_) expect_whole(tag, data);

  // Nothing is left to take: a second pass changes no cluster.
  ASSERT_EQ(text_of(zn_liberate_run(t(), log_.get(), nullptr, nullptr, false)), "");
  EXPECT_TRUE(shapes() == after);
  for (const auto& [tag, data] : kept_) expect_whole(tag, data);
}

INSTANTIATE_TEST_SUITE_P(Threads, LiberatePoolThreads, ::testing::Values(1, 4));

// A verify-only liberation reports what it would release and changes no
// cluster: every count and length as before. Its BLOBs are read through a
// read-ahead buffer, whose figures reach the statistics.
TEST_F(LiberatePool, VerifyOnlyChangesNothing) {
  open();
  populate();
  set(ZN_SETTING_LiberateBLOBBufferSize, 1 << 20);
  const auto before = shapes();
  zn_liberate* e = zn_liberate_create();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(text_of(zn_liberate_start(e, t(), log_.get(), nullptr, nullptr, true)), "");
  EXPECT_EQ(text_of(zn_liberate_wait(e, log_.get())), "");
  zn_liberate_status status{};
  zn_liberate_get_status(e, &status);
  zn_liberate_destroy(e);
  EXPECT_EQ(status.state, ZN_LIBERATE_IDLE);
  EXPECT_EQ(status.passes, 1u);
  EXPECT_EQ(status.clusters_visited, cluster_count());
  EXPECT_GT(status.blocklets_released, 0u);
  EXPECT_EQ(stat(ZN_STAT_LIBERATE_CLUSTERS_MODIFIED), 0);
  EXPECT_EQ(stat(ZN_STAT_LIBERATE_BLOBS_PROCESSED), static_cast<i64>(kept_.size()));
  EXPECT_GE(stat(ZN_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED), 1 << 20);
  EXPECT_TRUE(shapes() == before);
  for (const auto& [tag, data] : kept_) expect_whole(tag, data);
}

// A cancel asked for at the first progress step ends the liberation with
// 10017 "Liberate cancelled by user.", the operation given back; the same
// engine then runs a whole liberation.
TEST_F(LiberatePool, CancelAnswers10017AndTheEngineStartsAgain) {
  open();
  populate();
  const auto before = shapes();
  zn_liberate* e = zn_liberate_create();
  ASSERT_NE(e, nullptr);
  zn_progress_set_step_hook(cancel_at_first_step, e);
  ASSERT_EQ(text_of(zn_liberate_start(e, t(), log_.get(), nullptr, nullptr, false)), "");
  const u64 es = zn_liberate_wait(e, log_.get());
  zn_progress_set_step_hook(nullptr, nullptr);
  EXPECT_EQ(es == 0 ? 0u : es_code(es), ZN_ERROR_CANCELLED);
  EXPECT_TRUE(has(text_of(es), "Liberate cancelled by user."));
  EXPECT_FALSE(zn_transaction_in_operation(t()));
  zn_liberate_status status{};
  zn_liberate_get_status(e, &status);
  EXPECT_EQ(status.state, ZN_LIBERATE_IDLE);
  // Stopped in the filter's build: no cluster was visited.
  EXPECT_EQ(status.clusters_visited, 0u);
  EXPECT_TRUE(shapes() == before);

  ASSERT_EQ(text_of(zn_liberate_start(e, t(), log_.get(), nullptr, nullptr, false)), "");
  EXPECT_EQ(text_of(zn_liberate_wait(e, log_.get())), "");
  EXPECT_LT(held(shapes()), held(before));
  for (const auto& [tag, data] : kept_) expect_whole(tag, data);

  // A client's cancel on the transaction stops it at its first step too,
  // with the progress's own 10017.
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  zn_transaction_set_observe(t(), observe);
  hx_observe_set_value(observe, ZN_PROGRESS_CANCEL_KEY, ZN_PROGRESS_CANCEL_VALUE, 0);
  ASSERT_EQ(text_of(zn_liberate_start(e, t(), log_.get(), nullptr, nullptr, false)), "");
  const u64 client = zn_liberate_wait(e, log_.get());
  EXPECT_EQ(client == 0 ? 0u : es_code(client), ZN_ERROR_CANCELLED);
  EXPECT_TRUE(has(text_of(client), "Transaction has been canceled."));
  zn_transaction_set_observe(t(), nullptr);
  hx_observe_destroy(observe);
  zn_liberate_destroy(e);
}

// BLOBs deleted while the filter is being built (all of them, from the
// progress step of the first BLOB read) are skipped, not fatal: the pass
// finishes, counting only the one BLOB read.
TEST_F(LiberatePool, BlobsDeletedDuringTheBuildAreSkipped) {
  open(1);
  populate();
  struct Deleter {
    std::function<void()> remove_all;
    u64 steps = 0;
    static void step(u64, void* context) {
      auto* d = static_cast<Deleter*>(context);
      if (d->steps++ == 0) d->remove_all();
    }
  } deleter{[this] {
    for (const auto& kept : kept_) remove(kept.first);
  }};
  zn_progress_set_step_hook(Deleter::step, &deleter);
  ASSERT_EQ(text_of(zn_liberate_run(t(), log_.get(), nullptr, nullptr, false)), "");
  zn_progress_set_step_hook(nullptr, nullptr);
  EXPECT_EQ(stat(ZN_STAT_LIBERATE_BLOBS_PROCESSED), 1);
  std::vector<Bytes> tags;
  ASSERT_EQ(text_of(zn_pool_testing::list_blobs(pool(), log_.get(), &tags)), "");
  EXPECT_TRUE(tags.empty());
}

// A BLOB being stored while a liberation runs (begun before it, finished
// after) is on the filter's partial-BLOB list: the blocklets it shares with
// a BLOB deleted meanwhile are kept, and it reads back whole.
TEST_F(LiberatePool, AStoreAcrossALiberationStaysWhole) {
  open();
  const Bytes shared = random_bytes(128 * 1024, 7);
  Bytes gone_tag;
  store(shared, &gone_tag);
  Bytes data = shared;
  const Bytes tail = random_bytes(64 * 1024, 8);
  data.insert(data.end(), tail.begin(), tail.end());

  zn_pool_testing::Session storing(pool(), log_.get());
  ASSERT_EQ(text_of(storing.begin()), "");
  zn::store_stream_port* s = nullptr;
  ASSERT_EQ(text_of(storing.port()->create_store_stream({}, nullptr, &s)), "");
  for (u64 at = 0; at < shared.size(); at += 16 * 1024)
    ASSERT_EQ(text_of(s->write(data.data() + at, 16 * 1024)), "");
  remove(gone_tag);

  ASSERT_EQ(text_of(zn_liberate_run(t(), log_.get(), nullptr, nullptr, false)), "");

  ASSERT_EQ(text_of(s->write(data.data() + shared.size(), tail.size())), "");
  Bytes tag(storing.port()->tag_width());
  ASSERT_EQ(text_of(s->finish(tag.data())), "");
  s->destroy();
  ASSERT_EQ(text_of(storing.end()), "");
  expect_whole(tag, data);
}

// A child that liberates the pool on one worker, flushing every second
// cluster, and is killed at the fifth cluster of the hold phase (the fifth
// progress step on the "updaterefs" thread; the pool's open reports
// progress too).
int killed_in_the_hold_phase(zn_zarnel* pool, log_object* log, Bytes*) {
  static u64 steps = 0;
  zn_progress_set_step_hook(
      [](u64, void*) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name).rfind("updaterefs", 0) == 0 && ++steps == 5) raise(SIGKILL);
      },
      nullptr);
  zn_settings_set_integer(zn_zarnel_get_settings(pool), ZN_SETTING_LiberateFlushCount, 2);
  zn_pool_testing::Session session(pool, log);
  if (code_of(session.begin()) != 0) return 1;
  code_of(zn_liberate_run(session.transaction(), log, nullptr, nullptr, false));
  return 1;  // not reached: the fifth cluster ends the process
}

class LiberateCrash : public LiberatePool {};

// A process killed in the middle of the hold phase, some clusters compacted
// and flushed, others changed only in its cache: the reopened pool reads
// every kept BLOB back whole, and a liberation run to its end reclaims the
// deleted BLOBs' space.
TEST_F(LiberateCrash, AProcessKilledMidPassLeavesEveryKeptBlobWhole) {
  open(1);
  populate();
  const auto before = shapes();
  session_.reset();
  ASSERT_EQ(text_of(pool_->close(true, log_.get())), "");
  {
    zn_pool_testing::HeldPool holder(pool_->root(), killed_in_the_hold_phase);
    EXPECT_EQ(holder.answer(), 0xFF);  // died in its work
    EXPECT_EQ(holder.kill(), 1000 + SIGKILL);
  }

  ASSERT_EQ(text_of(pool_->open(log_.get())), "");
  for (const auto& [tag, data] : kept_) expect_whole(tag, data);
  // The first clusters hold the first BLOB stored, a deleted one: what was
  // flushed of them before the kill stayed released.
  EXPECT_LT(held(shapes()), held(before));
  session_ = std::make_unique<zn_pool_testing::Session>(pool(), log_.get());
  ASSERT_EQ(text_of(session_->begin()), "");
  ASSERT_EQ(text_of(zn_liberate_run(t(), log_.get(), nullptr, nullptr, false)), "");
  EXPECT_GE(used(before) - used(shapes()), 200u * 1024);
  for (const auto& [tag, data] : kept_) expect_whole(tag, data);
}

// The slices of a liberation: LiberateClusterCount clusters each, described
// with the slice's number and their count, over every cluster or over a
// list (its repeats dropped first, so four entries naming three clusters
// are three slices of one). A pool allowed two sub-trees has its BLOB tree
// grown to two at start, and each pass builds the filter from both.
TEST_F(LiberatePool, ThreeSlicesAreDescribedOneOfThreeToThreeOfThree) {
  open(2, 2);
  populate();
  const u64 clusters = cluster_count();
  ASSERT_GE(clusters, 7u);
  set(ZN_SETTING_LiberateClusterCount, static_cast<i64>((clusters + 2) / 3));
  ASSERT_EQ(text_of(zn_liberate_run(t(), log_.get(), nullptr, nullptr, true)), "");
  for (const char* d : {"Verify holds all [1,3]: Building filters (subtree 0)",
                        "Verify holds all [2,3]: Updating holds", "Verify holds all [3,3]"})
    EXPECT_TRUE(has(log_.text(), d)) << d;
  EXPECT_FALSE(has(log_.text(), "[4,3]"));
  EXPECT_EQ(zn_blob_tree_get_sub_tree_count(zn_zarnel_get_blob_tree(pool())), 2u);
  EXPECT_TRUE(has(log_.text(), "Verify holds all [3,3]: Building filters (subtree 1)"));
  EXPECT_EQ(stat(ZN_STAT_LIBERATE_BLOBS_PROCESSED), 3 * static_cast<i64>(kept_.size()));

  set(ZN_SETTING_LiberateClusterCount, 1);
  Numbers list({3, 1, 3, 2});
  ASSERT_EQ(text_of(zn_liberate_run(t(), log_.get(), nullptr, list.array, true)), "");
  for (const char* d :
       {"Verify holds array [1,3]: Updating holds", "Verify holds array [2,3]: Updating holds",
        "Verify holds array [3,3]: Updating holds"})
    EXPECT_TRUE(has(log_.text(), d)) << d;
  EXPECT_FALSE(has(log_.text(), "array [1,4]"));
  // The caller's array is its own: not sorted in place.
  EXPECT_EQ(*static_cast<u32*>(array_get_element(list.array, 0)), 3u);
}

// A list naming 0 or a number above the highest cluster is refused with 8
// before anything is taken; the engine stays startable.
TEST_F(LiberatePool, BadClusterNumbersAreRefused) {
  open();
  Bytes tag;
  store(random_bytes(32 * 1024, 9), &tag);
  const u32 top = highest();
  ASSERT_GE(top, 1u);
  const std::string above = std::to_string(top + 1) +
                            " is not a valid cluster number. The highest cluster number in the "
                            "zarnel is " +
                            std::to_string(top) + ".";
  const std::string zero = "0 is not a valid cluster number. Cluster numbers start at 1.";
  struct Case {
    std::vector<u32> list;
    std::string text;
  };
  const Case cases[] = {
      {{0, 1}, zero},
      {{1, top + 1}, above},
      {{top + 1, 0}, above},  // the highest is looked at first
  };
  zn_liberate* e = zn_liberate_create();
  ASSERT_NE(e, nullptr);
  for (const Case& c : cases) {
    Numbers list(c.list);
    const u64 es = zn_liberate_start(e, t(), log_.get(), nullptr, list.array, false);
    EXPECT_EQ(es == 0 ? 0u : es_code(es), ZN_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(has(text_of(es), c.text)) << c.text;
    EXPECT_FALSE(zn_transaction_in_operation(t()));
  }
  Numbers good({top, 1});
  ASSERT_EQ(text_of(zn_liberate_start(e, t(), log_.get(), nullptr, good.array, true)), "");
  EXPECT_EQ(text_of(zn_liberate_wait(e, log_.get())), "");
  zn_liberate_destroy(e);
}

// A kept BLOB whose header is rewritten while the filter is built (a flag
// set, as a retrieve's hash check or a corruption marking does) has its
// head at a new address, not at the place the order recorded: the pass
// still keeps its blocklets, and every kept BLOB reads back whole.
TEST_F(LiberatePool, AKeptBlobWhoseHeaderMovesDuringTheBuildStaysWhole) {
  open(1);
  populate();
  auto flag = [&](const Bytes& tag, bool value) {
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool());
    zn_blob* blob = nullptr;
    EXPECT_EQ(text_of(zn_blob_tree_find_blob(tree, tag.data(), 0, 0, ZN_BLOB_TREE_SKIP_UNAVAILABLE,
                                             log_.get(), nullptr, &blob)),
              "");
    if (blob == nullptr) return u64{0};
    const u64 address = zn_blob_get_disk_address(blob);
    EXPECT_EQ(
        text_of(zn_retrieve_set_blob_flag(blob, log_.get(), ZN_BLOB_FLAG_POSSIBLY_CORRUPT, value)),
        "");
    zn_blob_destroy(blob);
    return address;
  };
  struct Hook {
    std::function<void()> act;
    u64 steps = 0;
    static void step(u64, void* context) {
      auto* h = static_cast<Hook*>(context);
      if (on_thread("buildfltr") && h->steps++ == 0) h->act();
    }
  } hook;
  u64 moved = 0;
  hook.act = [&] {
    for (u64 i = 1; i < kept_.size(); i++) {
      const u64 before = flag(kept_[i].first, true);
      const u64 after = flag(kept_[i].first, false);
      moved += before != after;
    }
  };
  zn_progress_set_step_hook(Hook::step, &hook);
  EXPECT_EQ(text_of(zn_liberate_run(t(), log_.get(), nullptr, nullptr, false)), "");
  zn_progress_set_step_hook(nullptr, nullptr);
  EXPECT_EQ(moved, kept_.size() - 1);
  for (const auto& [tag, data] : kept_) expect_whole(tag, data);
}

// A second liberation of the pool, started from another session while the
// first runs, is refused with 10019 (they would share the pool's one
// filter); the first completes and every kept BLOB reads back whole.
TEST_F(LiberatePool, ASecondLiberationOfThePoolIsRefusedWhileOneRuns) {
  open(1);
  populate();
  zn_pool_testing::Session other(pool(), log_.get());
  ASSERT_EQ(text_of(other.begin()), "");
  struct Second {
    zn_liberate* engine = zn_liberate_create();
    zn_transaction* transaction = nullptr;
    log_object* log = nullptr;
    std::atomic<bool> tried{false};
    u64 answer = 0;
    static void step(u64, void* context) {
      auto* s = static_cast<Second*>(context);
      if (s->tried.exchange(true)) return;
      s->answer = zn_liberate_start(s->engine, s->transaction, s->log, nullptr, nullptr, false);
    }
  } second;
  second.transaction = other.transaction();
  second.log = log_.get();
  zn_progress_set_step_hook(Second::step, &second);
  const u64 first = zn_liberate_run(t(), log_.get(), nullptr, nullptr, false);
  zn_progress_set_step_hook(nullptr, nullptr);
  EXPECT_EQ(text_of(first), "");
  ASSERT_TRUE(second.tried.load());
  const bool started = second.answer == 0;
  const u32 code = started ? 0 : es_code(second.answer);
  EXPECT_TRUE(has(text_of(second.answer), "Liberate operation is already running."));
  EXPECT_EQ(code, ZN_ERROR_BUSY);
  if (started) {
    EXPECT_EQ(text_of(zn_liberate_wait(second.engine, log_.get())), "");
  }
  EXPECT_FALSE(zn_transaction_in_operation(other.transaction()));
  zn_liberate_destroy(second.engine);
  for (const auto& [tag, data] : kept_) expect_whole(tag, data);
  // Once the first is done the pool takes a liberation again.
  EXPECT_EQ(text_of(zn_liberate_run(other.transaction(), log_.get(), nullptr, nullptr, false)), "");
  ASSERT_EQ(text_of(other.end()), "");
}

// A start refused with 10010 (the transaction already holds a grant, here
// a store stream's on the same session) leaves that grant with the
// transaction: the store finishes under it.
TEST_F(LiberatePool, AStartRefusedWith10010KeepsTheCallersGrant) {
  open(1);
  zn::store_stream_port* s = nullptr;
  ASSERT_EQ(text_of(session_->port()->create_store_stream({}, nullptr, &s)), "");
  const Bytes data = random_bytes(64 * 1024, 900);
  ASSERT_EQ(text_of(s->write(data.data(), data.size())), "");
  ASSERT_TRUE(zn_transaction_in_operation(t()));
  zn_liberate* e = zn_liberate_create();
  const u64 es = zn_liberate_start(e, t(), log_.get(), nullptr, nullptr, false);
  EXPECT_EQ(code_of(es), ZN_ERROR_CALL_ORDER);
  const bool still = zn_transaction_in_operation(t());
  EXPECT_TRUE(still);
  if (!still) {
    // Put one back, or the store's own release would assert.
    ASSERT_EQ(text_of(zn_transaction_start_operation(t(), log_.get(), ZN_ACCESS_SHARED_WRITE,
                                                     ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
              "");
  }
  if (es == 0) {
    EXPECT_EQ(text_of(zn_liberate_wait(e, log_.get())), "");
  }
  zn_liberate_destroy(e);
  Bytes tag(session_->port()->tag_width());
  ASSERT_EQ(text_of(s->finish(tag.data())), "");
  s->destroy();
  expect_whole(tag, data);
}

}  // namespace zn_liberate_pool_test
}  // namespace
