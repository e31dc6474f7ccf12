// Compaction on whole pools: the flagged clusters of a pool on disk walked
// batch by batch, in the caller's thread or on "compact_cluster" workers.
// Most cases put a counting stand-in behind the per-cluster work
// (zn_compact_set_cluster_hook) over clusters flagged in the real cluster
// table, so that what they pin is the walk, the threads and the figures;
// the last cases compact for real, after a deletion.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_convert.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_compact.h"
#include "zarnel/maint/zn_compact_thread.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {
namespace zn_compact_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// What the stand-in saw: each cluster with the thread that compacted it,
// and the most clusters in flight at once. The first `gate` arrivals wait
// for each other, so that many workers are proven to run at once.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<u32, std::thread::id>> seen;
  u32 in_flight = 0;
  u32 most_in_flight = 0;
  u32 arrived = 0;
  u32 gate = 0;
  u32 fail_cluster = 0;              // this cluster answers code 11
  volatile u8* terminate = nullptr;  // set on the compacting thread at the first cluster

  static u64 hook(zn_zarnel*, zn_cluster_view*, u32 cluster, log_object*, u64* reclaimed,
                  void* context) {
    auto* r = static_cast<Recorder*>(context);
    {
      std::unique_lock<std::mutex> lock(r->mutex);
      r->seen.emplace_back(cluster, std::this_thread::get_id());
      r->most_in_flight = std::max(r->most_in_flight, ++r->in_flight);
      if (r->arrived < r->gate) {
        r->arrived++;
        r->changed.notify_all();
        r->changed.wait(lock, [r] { return r->arrived >= r->gate; });
      }
      r->in_flight--;
    }
    if (r->terminate != nullptr) ms_set_thread_terminate_flag(r->terminate);
    if (cluster == r->fail_cluster)
      return es_create(ZN_ERROR_FILE_IO, "Cluster %u failed.", cluster);
    *reclaimed = 1000 + cluster;  // distinct per cluster, so sums show each counted once
    return 0;
  }
  std::vector<u32> clusters() {
    std::vector<u32> out;
    for (const auto& s : seen) out.push_back(s.first);
    return out;
  }
};

// A pool on the small profile with `threads` as its CompactThreadCount and
// at least `clusters` (empty) clusters, a session on it whose transaction a
// compaction runs in, and the stand-in registered for the test's life
// unless `real`.
class CompactPool : public ::testing::Test {
 protected:
  void open(i64 threads, u32 clusters, bool real = false) {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    const std::string root = scratch_.pool_root("p");
    const auto configure_pool = [&](zn_settings* t) {
      zn_settings_set_integer(t, ZN_SETTING_CompactThreadCount, threads);
    };
    ASSERT_EQ(zn_pool_testing::create_and_open(root, log_.get(), configure_pool, &pool_), "");
    session_ = std::make_unique<zn_pool_testing::Session>(pool_->get(), log_.get());
    ASSERT_EQ(text_of(session_->begin()), "");
    if (clusters > 0) make_clusters(clusters);
    if (!real) zn_compact_set_cluster_hook(Recorder::hook, &recorder_);
  }
  void TearDown() override {
    zn_compact_set_cluster_hook(nullptr, nullptr);
    session_.reset();
    if (pool_) {
      EXPECT_EQ(text_of(pool_->close(true, log_.get())), "");
    }
    if (observe_) hx_observe_destroy(observe_);
  }

  zn_transaction* t() { return session_->transaction(); }
  zn_zarnel* pool() { return pool_->get(); }
  zn_cluster_view* view() { return zn_transaction_get_cluster_view(t()); }
  i64 stat(u32 id) { return zn_statistics_get(zn_zarnel_get_statistics(pool()), id); }
  u32 highest() { return zn_cluster_view_get_highest_cluster_number(view()); }
  // Empty clusters made cheaply: each taken to store into and given back
  // at once, so the next take makes another; until the highest is `n`.
  void make_clusters(u32 n) {
    ASSERT_EQ(text_of(zn_transaction_start_operation(t(), log_.get(), ZN_ACCESS_SHARED_WRITE,
                                                     ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
              "");
    for (u32 i = 0; highest() < n && i < 4 * n; i++) {
      u8 bytes[20] = {};
      memcpy(bytes, &i, sizeof i);
      zn_blocklet_hash hash;
      zn_blocklet_hash_initialise(&hash, bytes, sizeof bytes);
      zn_cluster* cluster = nullptr;
      bool matched = false;
      ASSERT_EQ(text_of(zn_cluster_view_get_store_cluster(view(), log_.get(), &hash, false,
                                                          &cluster, &matched)),
                "");
      ASSERT_EQ(text_of(zn_cluster_view_release_cluster(view(), log_.get(), cluster)), "");
    }
    zn_transaction_finish_operation(t());
    ASSERT_EQ(text_of(zn_transaction_flush(t(), log_.get())), "");
    ASSERT_GE(highest(), n);
  }
  void flag(const std::vector<u32>& clusters) {
    zn_cluster_table* table =
        zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(pool()));
    for (u32 c : clusters)
      ASSERT_EQ(text_of(zn_cluster_table_set_flag(table, c, ZN_CLUSTER_TABLE_COMPACT, true,
                                                  ZN_CLUSTER_TABLE_REASON_UPDATE)),
                "");
  }
  // The bytes of the pool's cluster body files as they are on disk.
  u64 body_file_bytes() {
    u64 n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             pool_->root() + "clusters/cluster_bodies", ec))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }
  void cancel_by_client() {
    ASSERT_EQ(hx_observe_create(&observe_), 0u);
    zn_transaction_set_observe(t(), observe_);
    hx_observe_set_value(observe_, ZN_PROGRESS_CANCEL_KEY, ZN_PROGRESS_CANCEL_VALUE, 0);
  }
  // Runs batches until finished or failed: the last answer.
  u64 run_all(zn_compact_context* c, u32 batch, u32* runs) {
    bool finished = false;
    u64 es = 0;
    *runs = 0;
    while (es == 0 && !finished) {
      es = zn_compact_run(c, batch, &finished);
      ++*runs;
    }
    return es;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
  std::unique_ptr<zn_pool_testing::Session> session_;
  hx_observe_t* observe_ = nullptr;
  Recorder recorder_;
};

std::string zero_text() {
  char text[64];
  return misc_size_to_approx_text(0, text);
}

// Nothing flagged: the first run finishes, logging the completion line with
// no clusters and the zero size; the operation is taken and given back.
TEST_F(CompactPool, NoFlaggedClusterFinishesAtOnce) {
  open(1, 0, true);
  const i64 before = stat(ZN_STAT_OP_COMPACT_COUNT);
  zn_compact_context* c = nullptr;
  ASSERT_EQ(text_of(zn_compact_start(t(), 0, &c, log_.get())), "");
  EXPECT_TRUE(zn_transaction_in_operation(t()));
  bool finished = false;
  EXPECT_EQ(text_of(zn_compact_run(c, 100, &finished)), "");
  EXPECT_TRUE(finished);
  zn_compact_cluster_stat st{1, 1, 1};
  EXPECT_EQ(text_of(zn_compact_get_cluster_stat(c, &st)), "");
  EXPECT_EQ(st.space_reclaimed, 0u);
  EXPECT_EQ(st.clusters_compacted, 0u);
  EXPECT_EQ(st.clusters_remaining, 0u);
  EXPECT_EQ(text_of(zn_compact_stop(c)), "");
  EXPECT_FALSE(zn_transaction_in_operation(t()));
  EXPECT_EQ(stat(ZN_STAT_OP_COMPACT_COUNT), before + 1);
  const std::string text = log_.text();
  EXPECT_TRUE(has(text, "Compact started using 1 threads. Expecting to compact 0 of ")) << text;
  EXPECT_TRUE(has(
      text, "Compaction performed for 0 clusters. Reclaimed approximately " + zero_text() + "."))
      << text;
}

// One thread: no worker, the clusters in ascending order on the caller's
// thread, batch by batch, with the figures in step after each batch.
TEST_F(CompactPool, OneThreadCompactsInOrderOnTheCallersThread) {
  open(1, 9);
  flag({5, 2, 9, 3, 7});
  zn_compact_context* c = nullptr;
  ASSERT_EQ(text_of(zn_compact_start(t(), 1, &c, log_.get())), "");
  EXPECT_EQ(zn_compact_get_thread_count(c), 0u);
  bool finished = false;
  EXPECT_EQ(text_of(zn_compact_run(c, 2, &finished)), "");
  EXPECT_FALSE(finished);
  zn_compact_cluster_stat st{};
  EXPECT_EQ(text_of(zn_compact_get_cluster_stat(c, &st)), "");
  EXPECT_EQ(st.clusters_compacted, 2u);
  EXPECT_EQ(st.clusters_remaining, 3u);
  EXPECT_EQ(st.space_reclaimed, 1002u + 1003u);
  u32 runs = 0;
  EXPECT_EQ(text_of(run_all(c, 2, &runs)), "");
  EXPECT_EQ(runs, 2u);  // 5 and 7, then 9 and the end
  EXPECT_EQ(zn_compact_get_compacted(c), 5u);
  EXPECT_EQ(zn_compact_get_reclaimed(c), 5u * 1000 + 2 + 3 + 5 + 7 + 9);
  EXPECT_EQ(text_of(zn_compact_stop(c)), "");
  EXPECT_EQ(recorder_.clusters(), (std::vector<u32>{2, 3, 5, 7, 9}));
  for (const auto& s : recorder_.seen) EXPECT_EQ(s.second, std::this_thread::get_id());
  EXPECT_TRUE(has(log_.text(), "Compaction performed for 5 clusters.")) << log_.text();
}

// Refusals leave no operation held and nothing counted.
TEST_F(CompactPool, RefusalsHoldNothing) {
  open(1, 0);
  const i64 before = stat(ZN_STAT_OP_COMPACT_COUNT);
  zn_compact_context* c = nullptr;
  EXPECT_EQ(text_of(zn_compact_start(t(), 2, &c, log_.get())), "Unknown compact flags.");
  EXPECT_EQ(c, nullptr);
  zn_settings* settings = zn_zarnel_get_settings(pool());
  zn_settings_set_integer(settings, ZN_SETTING_PoolType_, 1);
  u64 es = zn_compact_start(t(), 0, &c, log_.get());
  zn_settings_set_integer(settings, ZN_SETTING_PoolType_, 0);
  EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(has(text_of(es), "Compact is unsupported on an analysis Zarnel."));
  bool cancelled = true;
  zn_settings_set_integer(settings, ZN_SETTING_PoolType_, 1);
  EXPECT_EQ(code_of(zn_compact_all(t(), &cancelled, log_.get())), ZN_ERROR_NOT_SUPPORTED);
  zn_settings_set_integer(settings, ZN_SETTING_PoolType_, 0);
  EXPECT_FALSE(cancelled);
  // A transaction already in an operation cannot take the compaction's.
  ASSERT_EQ(text_of(zn_transaction_start_operation(t(), log_.get(), ZN_ACCESS_SHARED_READ,
                                                   ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "");
  EXPECT_EQ(code_of(zn_compact_start(t(), 0, &c, log_.get())), ZN_ERROR_CALL_ORDER);
  zn_transaction_finish_operation(t());
  EXPECT_FALSE(zn_transaction_in_operation(t()));
  EXPECT_EQ(stat(ZN_STAT_OP_COMPACT_COUNT), before);

  ASSERT_EQ(text_of(zn_compact_start(t(), 0, &c, log_.get())), "");
  EXPECT_EQ(text_of(zn_compact_get_remaining(c, nullptr)), "Count pointer is NULL.");
  EXPECT_EQ(text_of(zn_compact_get_cluster_stat(c, nullptr)), "Cluster stat is NULL");
  EXPECT_EQ(text_of(zn_compact_stop(c)), "");
}

// The rules keep CompactThreadCount in 1..32; a value that reaches a
// compaction past them is clamped: 0 compacts in the caller's thread
// (instead of meeting a threaded path with no thread), above 32 takes 32.
TEST_F(CompactPool, AThreadCountPastTheRulesIsClamped) {
  open(1, 3);
  flag({2, 3});
  struct Row {
    i64 setting;
    u32 threads;  // workers started; 0: the caller's thread
  };
  for (const Row& r : {Row{0, 0}, Row{33, 32}}) {
    SCOPED_TRACE(r.setting);
    zn_settings_set_integer(zn_zarnel_get_settings(pool()), ZN_SETTING_CompactThreadCount,
                            r.setting);
    zn_compact_context* c = nullptr;
    ASSERT_EQ(text_of(zn_compact_start(t(), 0, &c, log_.get())), "");
    EXPECT_EQ(zn_compact_get_thread_count(c), r.threads);
    u32 runs = 0;
    EXPECT_EQ(text_of(run_all(c, 10, &runs)), "");
    EXPECT_EQ(zn_compact_get_compacted(c), 2u);
    EXPECT_EQ(text_of(zn_compact_stop(c)), "");
  }
}

// A failed cluster ends the run with its error under "Error compacting the
// repository.", the batch's other clusters still compacted and counted;
// in the caller's thread and on workers.
class CompactFailureThreads : public CompactPool, public ::testing::WithParamInterface<i64> {};

TEST_P(CompactFailureThreads, AFailedClusterEndsTheRunWithItsError) {
  open(GetParam(), 6);
  flag({2, 3, 4, 5, 6});
  recorder_.fail_cluster = 4;
  zn_compact_context* c = nullptr;
  ASSERT_EQ(text_of(zn_compact_start(t(), 0, &c, log_.get())), "");
  bool finished = false;
  const u64 es = zn_compact_run(c, 10, &finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(es_code(es), ZN_ERROR_FILE_IO);
  const std::string text = text_of(es);
  EXPECT_TRUE(has(text, "Cluster 4 failed.")) << text;
  EXPECT_TRUE(has(text, "Error compacting the repository.")) << text;
  EXPECT_EQ(zn_compact_get_compacted(c), 5u);
  EXPECT_EQ(zn_compact_get_reclaimed(c), 4u * 1000 + 2 + 3 + 5 + 6);
  // The context is ended: another run has nothing to do.
  EXPECT_EQ(text_of(zn_compact_run(c, 10, &finished)), "");
  EXPECT_TRUE(finished);
  EXPECT_EQ(text_of(zn_compact_stop(c)), "");
  EXPECT_EQ(recorder_.seen.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(InCallerAndOnWorkers, CompactFailureThreads, ::testing::Values(1, 4));

// A termination between batches stops zn_compact_all early: not an error,
// the cancelled answer set, the context stopped.
TEST_F(CompactPool, ATerminationSetsCancelled) {
  open(1, 6);
  zn_settings_set_integer(zn_zarnel_get_settings(pool()), ZN_SETTING_CompactClustersBatchCount_, 2);
  flag({2, 3, 4, 5, 6});
  volatile u8 stop = 1;
  recorder_.terminate = &stop;
  bool cancelled = false;
  const u64 es = zn_compact_all(t(), &cancelled, log_.get());
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(text_of(es), "");
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(recorder_.clusters(), (std::vector<u32>{2, 3}));
  EXPECT_FALSE(zn_transaction_in_operation(t()));

  // Without one, the same call compacts everything.
  recorder_.terminate = nullptr;
  recorder_.seen.clear();
  EXPECT_EQ(text_of(zn_compact_all(t(), &cancelled, log_.get())), "");
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(recorder_.clusters(), (std::vector<u32>{2, 3, 4, 5, 6}));
}

using CompactPoolThreads = CompactPool;

// Four workers and a batch of a hundred: four clusters are proven in flight
// at once on four workers (the first four wait for each other), never more,
// none on the caller's thread, and the batch's figures add up.
TEST_F(CompactPoolThreads, FourThreadsAndABatchOfAHundred) {
  open(4, 101);
  std::vector<u32> flagged;
  for (u32 c = 2; c <= 101; c++) flagged.push_back(c);
  flag(flagged);
  recorder_.gate = 4;
  zn_compact_context* c = nullptr;
  ASSERT_EQ(text_of(zn_compact_start(t(), 0, &c, log_.get())), "");
  EXPECT_EQ(zn_compact_get_thread_count(c), 4u);
  bool finished = false;
  EXPECT_EQ(text_of(zn_compact_run(c, 100, &finished)), "");
  EXPECT_FALSE(finished);  // the iterator's end is met by the next run
  zn_compact_cluster_stat st{};
  EXPECT_EQ(text_of(zn_compact_get_cluster_stat(c, &st)), "");
  EXPECT_EQ(st.clusters_compacted, 100u);
  EXPECT_EQ(st.clusters_remaining, 0u);
  EXPECT_EQ(st.space_reclaimed, 100u * 1000 + (2 + 101) * 100 / 2);
  EXPECT_EQ(text_of(zn_compact_run(c, 100, &finished)), "");
  EXPECT_TRUE(finished);
  EXPECT_EQ(text_of(zn_compact_stop(c)), "");

  std::vector<u32> seen = recorder_.clusters();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, flagged);  // each exactly once
  EXPECT_EQ(recorder_.most_in_flight, 4u);
  std::set<std::thread::id> workers;
  for (const auto& s : recorder_.seen) workers.insert(s.second);
  EXPECT_EQ(workers.size(), 4u);
  EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);
  EXPECT_TRUE(has(log_.text(), "Compact started using 4 threads. Expecting to compact 100 of "));
}

// A client's cancel ("Cancel Transaction" = "TRUE") ends the run after its
// batch with 10017; stop still joins the workers, and no cluster is
// compacted after the cancel.
TEST_F(CompactPoolThreads, AClientCancelEndsTheRunAndStopJoins) {
  open(4, 9);
  flag({2, 3, 4, 5, 6, 7, 8, 9});
  cancel_by_client();
  zn_compact_context* c = nullptr;
  ASSERT_EQ(text_of(zn_compact_start(t(), 0, &c, log_.get())), "");
  bool finished = true;
  const u64 es = zn_compact_run(c, 3, &finished);
  EXPECT_FALSE(finished);
  EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED);
  const std::string text = text_of(es);
  EXPECT_TRUE(has(text, "Transaction has been canceled.")) << text;
  EXPECT_TRUE(has(text, "Error compacting the repository.")) << text;
  EXPECT_EQ(zn_compact_get_compacted(c), 3u);
  EXPECT_EQ(text_of(zn_compact_stop(c)), "");
  EXPECT_EQ(recorder_.seen.size(), 3u);
  EXPECT_FALSE(zn_transaction_in_operation(t()));
  EXPECT_TRUE(has(log_.text(), "Compacting zarnel failed after")) << log_.text();
}

// One worker on its own, the per-cluster work stood in for (no pool): the
// hand-over keeps the shared count in step, a failure is kept until a poll
// of the idle worker takes it or destroy hands it back, and the counters
// reset when collected.
class CompactThreadHandOverThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_EQ(text_of(zn_wrap_mutex_variable_create(0, "test active variable", &active_)), "");
    zn_compact_set_cluster_hook(Recorder::hook, &recorder_);
  }
  void TearDown() override {
    zn_compact_set_cluster_hook(nullptr, nullptr);
    if (active_) mutex_variable_destroy(active_);
  }
  mutex_variable* active_ = nullptr;
  Recorder recorder_;
};

TEST_F(CompactThreadHandOverThreads, ErrorsAndCountersAreKeptUntilCollected) {
  zn_compact_thread* thread = nullptr;
  ASSERT_EQ(text_of(zn_compact_thread_create(&thread, nullptr, nullptr, active_, nullptr)), "");
  recorder_.fail_cluster = 7;
  for (u32 cluster : {3u, 7u, 5u}) {
    zn_compact_thread_start_cluster(thread, cluster);
    zn_compact_thread_wait_idle(thread);
    mutex_variable_wait_equal(active_, 0);  // the worker's decrement follows its idle state
  }
  bool idle = false;
  u64 es = zn_compact_thread_poll(thread, &idle);
  EXPECT_TRUE(idle);
  EXPECT_EQ(text_of(es), "Cluster 7 failed.");
  EXPECT_EQ(text_of(zn_compact_thread_poll(thread, &idle)), "");  // taken once
  EXPECT_EQ(text_of(zn_compact_thread_get_counters(thread, nullptr, nullptr)),
            "p_compactions_performed is NULL.");
  u32 compactions = 0;
  EXPECT_EQ(text_of(zn_compact_thread_get_counters(thread, &compactions, nullptr)),
            "p_space_reclaimed is NULL.");
  u64 space = 0;
  EXPECT_EQ(text_of(zn_compact_thread_get_counters(thread, &compactions, &space)), "");
  EXPECT_EQ(compactions, 3u);  // the failed one counts as performed
  EXPECT_EQ(space, 1003u + 1005u);
  EXPECT_EQ(text_of(zn_compact_thread_get_counters(thread, &compactions, &space)), "");
  EXPECT_EQ(compactions, 0u);
  EXPECT_EQ(space, 0u);

  // A failure nobody polled comes back from destroy, which joins.
  zn_compact_thread_start_cluster(thread, 7);
  EXPECT_EQ(text_of(zn_compact_destroy_threads(&thread, 1)), "Cluster 7 failed.");
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(mutex_variable_get(active_), 0u);
  EXPECT_EQ(recorder_.clusters(), (std::vector<u32>{3, 7, 5, 7}));
}

// Real compaction after a deletion that left its clusters for later: the
// bytes reclaimed leave the pool's disk figure, the BLOB that stays reads
// back whole, the deleted one is gone, and nothing is left flagged; in the
// caller's thread and on workers sharing the view.
class CompactReclaimThreads : public CompactPool, public ::testing::WithParamInterface<i64> {};

TEST_P(CompactReclaimThreads, ReclaimedBytesLeaveTheDiskFigure) {
  open(GetParam(), 0, true);
  const Bytes gone = random_bytes(256 * 1024, 1);
  const Bytes kept = random_bytes(256 * 1024, 2);
  Bytes gone_tag, kept_tag;
  ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool(), gone, &gone_tag, log_.get())), "");
  ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool(), kept, &kept_tag, log_.get())), "");
  {
    zn_pool_testing::Session s(pool(), log_.get());
    ASSERT_EQ(text_of(s.begin()), "");
    zn_delete_request request{gone_tag.data(), 1, 1, 1};  // no compaction now
    ASSERT_EQ(text_of(zn_delete_blob(s.transaction(), log_.get(), &request, nullptr)), "");
    ASSERT_EQ(text_of(s.end()), "");  // the deletion flushed
  }
  const i64 disk = stat(ZN_STAT_DISK);
  const u64 bodies = body_file_bytes();

  zn_compact_context* c = nullptr;
  ASSERT_EQ(text_of(zn_compact_start(t(), 0, &c, log_.get())), "");
  u32 flagged = 0;
  EXPECT_EQ(text_of(zn_compact_get_remaining(c, &flagged)), "");
  EXPECT_GE(flagged, 1u);
  u32 runs = 0;
  EXPECT_EQ(text_of(run_all(c, 2, &runs)), "");
  const u64 reclaimed = zn_compact_get_reclaimed(c);
  EXPECT_EQ(zn_compact_get_compacted(c), flagged);
  EXPECT_EQ(text_of(zn_compact_stop(c)), "");
  // Every byte of the deleted BLOB's data (random, so shared with nothing),
  // and the body files shorter by as much, up to each body's 512-byte end.
  EXPECT_GE(reclaimed, gone.size());
  EXPECT_LT(reclaimed, gone.size() + gone.size() / 16);
  const u64 shorter = bodies - body_file_bytes();
  EXPECT_GE(shorter, reclaimed);
  EXPECT_LE(shorter, reclaimed + 512 * u64{flagged});
  // The disk figure falls by what the bodies lost, less what the header
  // log gained by writing the compacted clusters' headers (a few percent
  // here).
  const i64 fallen = disk - stat(ZN_STAT_DISK);
  EXPECT_LE(fallen, static_cast<i64>(shorter));
  EXPECT_GE(fallen, static_cast<i64>(reclaimed - reclaimed / 10));

  Bytes back;
  EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool(), kept_tag, &back, log_.get())), "");
  EXPECT_TRUE(back == kept);
  EXPECT_NE(code_of(zn_pool_testing::retrieve_blob(pool(), gone_tag, &back, log_.get())), 0u);

  bool cancelled = true;
  EXPECT_EQ(text_of(zn_compact_all(t(), &cancelled, log_.get())), "");
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(has(log_.text(), "Expecting to compact 0 of ")) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(InCallerAndOnWorkers, CompactReclaimThreads, ::testing::Values(1, 4));

// A process killed in the middle of a batch, two clusters compacted in its
// cache and none of the batch closed in its journal: the reopened pool
// counts the unclean stop, the BLOB that stays reads back whole, the
// deleted one stays gone, and a compaction finishes what was left.
int kill_at_second_cluster_compacted(zn_zarnel* pool, log_object* log, Bytes*) {
  static u32 compacted = 0;
  zn_compact_set_cluster_hook(
      [](zn_zarnel* p, zn_cluster_view* v, u32 cluster, log_object* l, u64* reclaimed,
         void*) -> u64 {
        bool done = false;
        const u64 es = zn_delete_compact_cluster_number(p, v, cluster, 0, &done, l, reclaimed);
        if (++compacted == 2) raise(SIGKILL);
        return es;
      },
      nullptr);
  zn_pool_testing::Session session(pool, log);
  if (code_of(session.begin()) != 0) return 1;
  bool cancelled = false;
  code_of(zn_compact_all(session.transaction(), &cancelled, log));
  return 1;  // not reached: the second cluster ends the process
}

TEST_F(CompactPool, AProcessKilledMidBatchLeavesThePoolWhole) {
  open(1, 0, true);
  const Bytes gone = random_bytes(256 * 1024, 3);
  const Bytes kept = random_bytes(256 * 1024, 4);
  Bytes gone_tag, kept_tag;
  ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool(), gone, &gone_tag, log_.get())), "");
  ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool(), kept, &kept_tag, log_.get())), "");
  {
    zn_pool_testing::Session s(pool(), log_.get());
    ASSERT_EQ(text_of(s.begin()), "");
    zn_delete_request request{gone_tag.data(), 1, 1, 1};
    ASSERT_EQ(text_of(zn_delete_blob(s.transaction(), log_.get(), &request, nullptr)), "");
    ASSERT_EQ(text_of(s.end()), "");  // the deletion flushed
  }
  session_.reset();
  ASSERT_EQ(text_of(pool_->close(true, log_.get())), "");
  {
    zn_pool_testing::HeldPool holder(pool_->root(), kill_at_second_cluster_compacted);
    EXPECT_EQ(holder.answer(), 0xFF);  // died in its work
    EXPECT_EQ(holder.kill(), 1000 + SIGKILL);
  }

  ASSERT_EQ(text_of(pool_->open(log_.get())), "");
  EXPECT_EQ(stat(ZN_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
  Bytes back;
  EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool(), kept_tag, &back, log_.get())), "");
  EXPECT_TRUE(back == kept);
  EXPECT_NE(code_of(zn_pool_testing::retrieve_blob(pool(), gone_tag, &back, log_.get())), 0u);
  session_ = std::make_unique<zn_pool_testing::Session>(pool(), log_.get());
  ASSERT_EQ(text_of(session_->begin()), "");
  bool cancelled = true;
  EXPECT_EQ(text_of(zn_compact_all(t(), &cancelled, log_.get())), "");
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(text_of(zn_compact_all(t(), &cancelled, log_.get())), "");
  EXPECT_TRUE(has(log_.text(), "Expecting to compact 0 of ")) << log_.text();
  EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool(), kept_tag, &back, log_.get())), "");
  EXPECT_TRUE(back == kept);
}

}  // namespace zn_compact_pool_test
}  // namespace
