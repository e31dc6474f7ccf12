// The verification jobs on whole pools, run by the pool's own work queue
// with the rows the opening code installed: a verify-BLOBs batch keeps the
// instances of a tag together, a verify-clusters scrub skips and flags
// clusters, a second verify-cluster request joins the first, and every
// waiter hears the job's error.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/maint/zn_verify_work.h"
#include "zarnel/maint/zn_verify_workers.h"
#include "zarnel/maint/zn_work_entry.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {
namespace zn_verify_work_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

constexpr i64 kUnset = 0xFFFFFFFF;  // the default of states 32 to 35

// A pool on the small profile with two work-queue threads, holding a few
// stored BLOBs (their clusters written), and the jobs' helpers.
class VerifyWorkThreads : public ::testing::Test {
 protected:
  void open(i64 batch_size = 100, bool store = true) {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    root_ = scratch_.pool_root("p");
    const auto configure_pool = [&](zn_settings* t) {
      zn_settings_set_integer(t, ZN_SETTING_WorkQueueThreadCount, 2);
      zn_settings_set_integer(t, ZN_SETTING_VerifyBLOBsBatchSize, batch_size);
    };
    ASSERT_EQ(zn_pool_testing::create_and_open(root_, log_.get(), configure_pool, &pool_), "");
    for (u64 i = 0; store && i < 4; i++) {
      Bytes tag;
      ASSERT_EQ(text_of(zn_pool_testing::store_blob(p(), random_bytes(96 * 1024, 40 + i), &tag,
                                                    log_.get())),
                "");
    }
  }
  void TearDown() override {
    if (pool_) {
      EXPECT_EQ(text_of(pool_->close(true, log_.get())), "");
    }
  }

  zn_zarnel* p() { return pool_->get(); }
  zn_work_queue* queue() { return zn_zarnel_get_work_queue(p()); }
  log_object* log() { return log_.get(); }
  zn_cluster_table* table() {
    return zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(p()));
  }

  // Nothing executes at 0 %: jobs added meanwhile stay queued.
  void throttle(i64 percent) {
    zn_settings_set_integer(p()->settings, ZN_SETTING_WorkQueueThrottlePercent, percent);
    zn_work_queue_settings_changed(queue(), log());
  }

  // The pool's clusters (those with a header) and its highest number.
  std::vector<u32> clusters(u32* highest = nullptr) {
    std::vector<u32> out;
    zn_transaction* t = nullptr;
    EXPECT_EQ(text_of(zn_transaction_create(p(), log(), &t)), "");
    zn_cluster_view* view = zn_transaction_get_cluster_view(t);
    if (highest != nullptr) *highest = zn_cluster_view_get_highest_cluster_number(view);
    zn_cluster_iterator* it = nullptr;
    EXPECT_EQ(text_of(zn_cluster_iterator_create(view, &it)), "");
    for (u32 c = 0;;) {
      EXPECT_EQ(text_of(zn_cluster_iterator_next(it, &c)), "");
      if (c == 0) break;
      out.push_back(c);
    }
    zn_cluster_iterator_destroy(it);
    EXPECT_EQ(text_of(zn_transaction_destroy(t, log())), "");
    return out;
  }
  bool verified(u32 cluster) {
    bool set = false;
    EXPECT_EQ(
        text_of(zn_cluster_table_get_flag(table(), cluster, ZN_CLUSTER_TABLE_VERIFIED, true, &set)),
        "");
    return set;
  }
  void set_verified(u32 cluster, bool value) {
    bool changed = false;
    EXPECT_EQ(text_of(zn_cluster_table_update_flag(table(), cluster, ZN_CLUSTER_TABLE_VERIFIED,
                                                   value, &changed)),
              "");
  }
  i64 state(u32 id) { return zn_states_get(p()->states, id); }

  // Runs a verify-clusters job through the queue; its error.
  u64 scrub_clusters(zn_statistics* computed, bool table_only) {
    u64 error = 0;
    zn_verify_clusters* job = nullptr;
    EXPECT_EQ(text_of(zn_verify_clusters_create(p(), computed, false, table_only, false, log(),
                                                &error, &job)),
              "");
    const u64 n = zn_work_queue_add(queue(), ZN_WORK_TYPE_VERIFY_SCRUB_CLUSTERS_FAST, nullptr,
                                    ZN_WORK_PRIORITY_NORMAL, job, false, log());
    EXPECT_NE(n, 0u);
    return zn_work_entry_wait(queue(), n, &error, log());
  }

  // Runs a verify-BLOBs job through the queue; its error.
  u64 scrub_blobs() {
    u64 error = 0;
    zn_verify_blobs* job = nullptr;
    EXPECT_EQ(text_of(zn_verify_blobs_create(p(), false, log(), &error, &job)), "");
    const u64 n = zn_work_queue_add(queue(), ZN_WORK_TYPE_VERIFY_SCRUB_BLOBS_FAST, nullptr,
                                    ZN_WORK_PRIORITY_NORMAL, job, false, log());
    EXPECT_NE(n, 0u);
    return zn_work_entry_wait(queue(), n, &error, log());
  }

  // Adds an instance of `tag` with the same blocklet list: both carry
  // "References required", so the tree keeps it beside the first instead
  // of counting it into it.
  void add_instance(const Bytes& tag) {
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(p());
    zn_blob* source = nullptr;
    ASSERT_EQ(
        text_of(zn_blob_tree_find_blob(tree, tag.data(), ZN_BLOB_LOCK_WRITE, 0,
                                       ZN_BLOB_TREE_FAIL_UNAVAILABLE, log(), nullptr, &source)),
        "");
    ASSERT_NE(source, nullptr);
    zn_blob_set_flag(source, log(), ZN_BLOB_FLAG_REFERENCES_REQUIRED, true);
    EXPECT_EQ(text_of(zn_blob_update_header(source, false, false, log())), "");
    zn_blob* blob = nullptr;
    ASSERT_EQ(
        text_of(zn_blob_tree_new_blob(tree, log(), zn_blob_get_hash_width(source), true, &blob)),
        "");
    EXPECT_EQ(text_of(zn_blob_append_blocklets_from(blob, source, 0,
                                                    zn_blob_get_blocklet_count(source), log())),
              "");
    zn_blob_destroy(source);
    zn_blob_set_flag(blob, log(), ZN_BLOB_FLAG_PARTIAL, false);
    zn_blob_set_flag(blob, log(), ZN_BLOB_FLAG_REFERENCES_REQUIRED, true);
    zn_blob_set_tag(blob, tag.data());
    zn_blob_record* r = zn_blob_tree_protect_tag(tree, tag.data(), ZN_BLOB_LOCK_WRITE);
    EXPECT_EQ(
        text_of(zn_blob_tree_insert_blob(tree, nullptr, false, blob, ZN_BLOB_LOCK_WRITE, log())),
        "");
    zn_blob_tree_unprotect_tag(tree, r, tag.data(), ZN_BLOB_LOCK_WRITE);
    zn_blob_destroy(blob);
  }

  std::string body_file(u32 cluster) {
    zn_cluster_body_tree* bodies = nullptr;
    EXPECT_EQ(text_of(zn_cluster_cache_get_body_tree(zn_zarnel_get_cluster_cache(p()), &bodies)),
              "");
    if (bodies == nullptr) return "";
    rope* path = zn_cluster_body_tree_get_path(bodies, cluster);
    const std::string file = rope_cstr(path);
    rope_destroy(path);
    return file;
  }

  // Flips a byte in the middle of the cluster's body file.
  void flip_body_byte(u32 cluster) {
    const std::string file = body_file(cluster);
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << file;
    std::fseek(f, 0, SEEK_END);
    const long middle = std::ftell(f) / 2;
    std::fseek(f, middle, SEEK_SET);
    const int byte = std::fgetc(f);
    std::fseek(f, middle, SEEK_SET);
    std::fputc(byte ^ 0x5A, f);
    std::fclose(f);
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::string root_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
};

// The cases whose point is a code, a state, a text or an assertion rather
// than the queue's threads beside the waiters (the sanitizer run leaves
// them out of ThreadSanitizer).
class VerifyWorkPool : public VerifyWorkThreads {};

TEST_F(VerifyWorkThreads, AVerifyBlobsBatchNeverSplitsTheInstancesOfATag) {
  open(1);
  std::vector<Bytes> tags;
  ASSERT_EQ(text_of(zn_pool_testing::list_blobs(p(), log(), &tags)), "");
  ASSERT_EQ(tags.size(), 4u);
  add_instance(tags[0]);
  add_instance(tags[0]);

  u64 error = 0;
  zn_verify_blobs* job = nullptr;
  ASSERT_EQ(text_of(zn_verify_blobs_create(p(), false, log(), &error, &job)), "");
  u64 done = 0, remaining = 0;
  zn_verify_blobs_progress(job, &done, &remaining);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(remaining, 6u) << "every instance is counted";
  // The first batch by hand, with a batch size of 1: the three instances
  // of the lowest tag.
  EXPECT_EQ(verify_loop(job, log()), ZN_WORK_STATUS_CONTINUE);
  zn_verify_blobs_progress(job, &done, &remaining);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(remaining, 3u);
  EXPECT_TRUE(has(log_.text(), "Verify BLOBs (non-recovery) has started."));
  EXPECT_NE(state(ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME), kUnset);
  EXPECT_EQ(state(ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), kUnset);
  // The rest through the queue, one tag a batch.
  const u64 n = zn_work_queue_add(queue(), ZN_WORK_TYPE_VERIFY_SCRUB_BLOBS_FAST, nullptr,
                                  ZN_WORK_PRIORITY_NORMAL, job, false, log());
  ASSERT_NE(n, 0u);
  EXPECT_EQ(text_of(zn_work_entry_wait(queue(), n, &error, log())), "");
  EXPECT_TRUE(has(log_.text(), "Verify BLOBs (non-recovery) is finished."));
  EXPECT_FALSE(has(log_.text(), "corruption in BLOB"));
  EXPECT_NE(state(ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), kUnset);
}

// A thread count of 0 passes the rules; the scrub still moves on, one
// batch at a time, instead of answering WouldBlock for ever.
TEST_F(VerifyWorkPool, ABlobsScrubWithNoThreadCountStillRunsItsBatches) {
  open(1);
  zn_settings_set_integer(p()->settings, ZN_SETTING_VerifyBLOBsThreadCount, 0);
  zn_verify_blobs* job = nullptr;
  ASSERT_EQ(text_of(zn_verify_blobs_create(p(), false, log(), nullptr, &job)), "");
  EXPECT_EQ(verify_loop(job, log()), ZN_WORK_STATUS_CONTINUE);
  u64 done = 0, remaining = 0;
  zn_verify_blobs_progress(job, &done, &remaining);
  EXPECT_EQ(done, 1u);
  const u64 n = zn_work_queue_add(queue(), ZN_WORK_TYPE_VERIFY_SCRUB_BLOBS_FAST, nullptr,
                                  ZN_WORK_PRIORITY_NORMAL, job, false, log());
  ASSERT_NE(n, 0u);
  zn_work_queue_wait(queue(), n, log());
  EXPECT_TRUE(has(log_.text(), "Verify BLOBs (non-recovery) is finished."));
}

TEST_F(VerifyWorkThreads, AClustersScrubSkipsVerifiedClustersAndTableOnlyMarksNone) {
  open();
  const std::vector<u32> all = clusters();
  ASSERT_GE(all.size(), 2u);

  // Table-only: the flags are brought in line, none is marked verified.
  EXPECT_EQ(text_of(scrub_clusters(nullptr, true)), "");
  for (u32 c : all) EXPECT_FALSE(verified(c)) << c;
  EXPECT_NE(state(ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME), kUnset);
  EXPECT_NE(state(ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME), kUnset);

  // A whole scrub checks and marks every cluster.
  zn_statistics* whole = zn_statistics_create();
  EXPECT_EQ(text_of(scrub_clusters(whole, false)), "");
  for (u32 c : all) EXPECT_TRUE(verified(c)) << c;
  const i64 all_blocklets = zn_statistics_get(whole, ZN_STAT_DATA_BLOCKLETS);
  EXPECT_GT(all_blocklets, 0);

  // With one cluster no longer marked, the next scrub checks it alone.
  set_verified(all[0], false);
  zn_statistics* one = zn_statistics_create();
  EXPECT_EQ(text_of(scrub_clusters(one, false)), "");
  EXPECT_TRUE(verified(all[0]));
  const i64 one_blocklets = zn_statistics_get(one, ZN_STAT_DATA_BLOCKLETS);
  EXPECT_GT(one_blocklets, 0);
  EXPECT_LT(one_blocklets, all_blocklets);
  EXPECT_TRUE(has(log_.text(),
                  "Verify clusters (non-recovery, non-cluster-table-only, non-decompress) is "
                  "finished."));
  zn_statistics_destroy(one);
  zn_statistics_destroy(whole);
}

// A scrub that fails has not verified the tree: the state that records a
// verified cluster table stays as it was, and the waiter hears why.
TEST_F(VerifyWorkPool, AFailedClustersScrubLeavesTheTreeUnverified) {
  open();
  constexpr i64 kTableVerified = 0x0D80313E;
  zn_states_set(p()->states, ZN_STATES_CLUSTER_TABLE_VERIFY, 0);
  // An exclusive grant held elsewhere refuses the scrub's operation.
  zn_transaction* holder = nullptr;
  ASSERT_EQ(text_of(zn_transaction_create(p(), log(), &holder)), "");
  ASSERT_EQ(text_of(zn_transaction_start_operation(holder, log(), ZN_ACCESS_EXCLUSIVE,
                                                   ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "");
  const u64 es = scrub_clusters(nullptr, false);
  zn_transaction_finish_operation(holder);
  EXPECT_EQ(text_of(zn_transaction_destroy(holder, log())), "");
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_BUSY);
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Verify clusters error reported.");
  es_free(es);
  EXPECT_EQ(state(ZN_STATES_CLUSTER_TABLE_VERIFY), 0);
  for (u32 c : clusters()) EXPECT_FALSE(verified(c)) << c;
  // The same scrub, unhindered, settles it.
  EXPECT_EQ(text_of(scrub_clusters(nullptr, false)), "");
  EXPECT_EQ(state(ZN_STATES_CLUSTER_TABLE_VERIFY), kTableVerified);
}

// Every waiter of a verify-cluster job hears its end: those merged into it
// while it was queued, one joining after it failed, and the waiter of a
// job cancelled before it ran (which must not read as a success).
TEST_F(VerifyWorkThreads, EveryWaiterOfAVerifyClusterHearsItsError) {
  open();
  u32 highest = 0;
  const std::vector<u32> all = clusters(&highest);
  ASSERT_FALSE(all.empty());
  const u32 beyond = highest + 1;
  auto job = [&](u32 cluster, u32 action, u64* slot) {
    return zn_verify_cluster_create_for_pool(cluster, action, p(), log(), slot);
  };
  auto add = [&](zn_verify_cluster* j) {
    return zn_work_queue_add(queue(), ZN_WORK_TYPE_VERIFY_CLUSTER, nullptr, ZN_WORK_PRIORITY_NORMAL,
                             j, false, log());
  };
  {
    SCOPED_TRACE("a second request while the first is queued");
    throttle(0);
    u64 first = 0, second = 0, fast = 0;
    const u64 n = add(job(beyond, ZN_VERIFY_CLUSTER, &first));
    EXPECT_EQ(add(job(beyond, ZN_VERIFY_CLUSTER, &second)), n);
    const u64 other = add(job(beyond, ZN_VERIFY_CLUSTER_FAST, &fast));
    EXPECT_NE(other, n) << "another action is other work";
    throttle(100);
    for (u64* slot : {&first, &second}) {
      const u64 es = zn_work_entry_wait(queue(), n, slot, log());
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), ZN_ERROR_INVALID_ARGUMENT);
      ASSERT_EQ(es_count(es), 2u);
      EXPECT_STREQ(es_message(es, 0), "Internal reference #B9730C72.");
      EXPECT_STREQ(es_message(es, 1), "The cluster is not in the zarnel.");
      es_free(es);
    }
    EXPECT_EQ(code_of(zn_work_entry_wait(queue(), other, &fast, log())), ZN_ERROR_INVALID_ARGUMENT);
  }
  {
    SCOPED_TRACE("a request joining a job that already failed");
    u64 first = 0, late = 0;
    zn_verify_cluster* kept = job(beyond, ZN_VERIFY_CLUSTER, &first);
    // Run by hand so that the job is done and failed while still queued.
    throttle(0);
    EXPECT_EQ(zn_verify_cluster_work(kept, log()), ZN_WORK_STATUS_COMPLETED);
    const u64 n = add(kept);
    EXPECT_EQ(add(job(beyond, ZN_VERIFY_CLUSTER, &late)), n);
    EXPECT_EQ(code_of(late), ZN_ERROR_INVALID_ARGUMENT) << "before the queue ran anything";
    late = 0;
    throttle(100);
    EXPECT_EQ(code_of(zn_work_entry_wait(queue(), n, &first, log())), ZN_ERROR_INVALID_ARGUMENT);
  }
  {
    SCOPED_TRACE("a job cancelled before it ran");
    throttle(0);
    u64 error = 0;
    const u64 n = add(job(all[0], ZN_VERIFY_CLUSTER, &error));
    zn_work_queue_cancel(queue(), n, log());
    EXPECT_EQ(code_of(zn_work_entry_wait(queue(), n, &error, log())), ZN_ERROR_CANCELLED);
    throttle(100);
  }
}

TEST_F(VerifyWorkPool, AClusterStillCorruptFailsWithSixAndItsBlobsAreLoggedCorrupt) {
  open();
  const std::vector<u32> all = clusters();
  ASSERT_FALSE(all.empty());
  std::vector<Bytes> tags;
  ASSERT_EQ(text_of(zn_pool_testing::list_blobs(p(), log(), &tags)), "");
  add_instance(tags[0]);
  add_instance(tags[0]);
  flip_body_byte(all[0]);
  u64 error = 0;
  const u64 n = zn_work_queue_add(
      queue(), ZN_WORK_TYPE_VERIFY_CLUSTER, nullptr, ZN_WORK_PRIORITY_NORMAL,
      zn_verify_cluster_create_for_pool(all[0], ZN_VERIFY_CLUSTER, p(), log(), &error), false,
      log());
  const u64 es = zn_work_entry_wait(queue(), n, &error, log());
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_CORRUPTION);
  EXPECT_EQ(text_of(es), "BLOB or blocklet data is missing or corrupt.");
  // A scrub of the BLOBs logs each BLOB of that cluster as corrupt and goes
  // on, each BLOB checked once although the check saved it anew (run by
  // hand, to read its figures at the end); the next scrub finds the same
  // damage already recorded.
  zn_verify_blobs* job = nullptr;
  ASSERT_EQ(text_of(zn_verify_blobs_create(p(), false, log(), nullptr, &job)), "");
  u32 status = ZN_WORK_STATUS_CONTINUE;
  while (status == ZN_WORK_STATUS_CONTINUE) status = verify_loop(job, log());
  EXPECT_EQ(status, ZN_WORK_STATUS_COMPLETED);
  u64 done = 0, remaining = 0;
  zn_verify_blobs_progress(job, &done, &remaining);
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(remaining, 0u);
  zn_verify_blobs_destroy(job, log());
  EXPECT_TRUE(has(log_.text(), "Verify BLOBs found new corruption in BLOB "));
  EXPECT_FALSE(has(log_.text(), "Verify BLOBs found pre-existing corruption in BLOB "));
  EXPECT_NE(state(ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), kUnset)
      << "a corrupt BLOB does not fail the scrub";
  EXPECT_EQ(text_of(scrub_blobs()), "");
  EXPECT_TRUE(has(log_.text(), "Verify BLOBs found pre-existing corruption in BLOB "));
  // An undamaged cluster passes, checked on the caller's transaction.
  ASSERT_GT(all.size(), 1u);
  zn_transaction* t = nullptr;
  ASSERT_EQ(text_of(zn_transaction_create(p(), log(), &t)), "");
  const u64 m = zn_work_queue_add(
      queue(), ZN_WORK_TYPE_VERIFY_CLUSTER, nullptr, ZN_WORK_PRIORITY_NORMAL,
      zn_verify_cluster_create_for_transaction(all[1], ZN_VERIFY_CLUSTER, t, log(), &error), false,
      log());
  EXPECT_EQ(text_of(zn_work_entry_wait(queue(), m, &error, log())), "");
  EXPECT_FALSE(zn_transaction_in_operation(t)) << "the job gave its operation back";
  EXPECT_EQ(text_of(zn_transaction_destroy(t, log())), "");
}

// A body file cut to half its size cannot be read at all: no rebuilt
// header marks what is lost, and the repair has nothing to start from.
// Every check still reports the cluster corrupt: the one-cluster job
// (full and fast) with 6, the table's "corrupt" flag, a scrub that does
// not mark it verified, and a tree verify that leaves the flag set.
TEST_F(VerifyWorkPool, AClusterWhoseBodyCannotBeReadStaysCorrupt) {
  open();
  const std::vector<u32> all = clusters();
  ASSERT_GT(all.size(), 1u);
  const u32 cut = all[0];
  // Reopened so that the body is read from the file again.
  ASSERT_EQ(text_of(pool_->close(true, log())), "");
  ASSERT_EQ(text_of(pool_->open(log())), "");
  const std::string file = body_file(cut);
  const Bytes bytes = zn_pool_testing::file_bytes(file);
  ASSERT_GT(bytes.size(), 1u);
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr) << file;
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size() / 2, f), bytes.size() / 2);
  std::fclose(f);
  for (const u32 action : {ZN_VERIFY_CLUSTER, ZN_VERIFY_CLUSTER_FAST}) {
    SCOPED_TRACE(action);
    u64 error = 0;
    zn_verify_cluster* job = zn_verify_cluster_create_for_pool(cut, action, p(), log(), &error);
    EXPECT_EQ(zn_verify_cluster_work(job, log()), ZN_WORK_STATUS_COMPLETED);
    zn_verify_cluster_destroy(job, log());
    EXPECT_EQ(text_of(error), "BLOB or blocklet data is missing or corrupt.");
    bool corrupt = false;
    EXPECT_EQ(
        text_of(zn_cluster_table_get_flag(table(), cut, ZN_CLUSTER_TABLE_CORRUPT, true, &corrupt)),
        "");
    EXPECT_TRUE(corrupt);
  }
  EXPECT_EQ(text_of(scrub_clusters(nullptr, false)), "");
  EXPECT_FALSE(verified(cut));
  EXPECT_TRUE(verified(all[1]));
  // The tree verify, the flag cleared first, sets it again.
  bool changed = false;
  ASSERT_EQ(text_of(zn_cluster_table_update_flag(table(), cut, ZN_CLUSTER_TABLE_CORRUPT, false,
                                                 &changed)),
            "");
  zn_transaction* t = nullptr;
  ASSERT_EQ(text_of(zn_transaction_create(p(), log(), &t)), "");
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  ASSERT_EQ(text_of(zn_transaction_start_operation(t, log(), ZN_ACCESS_SHARED_WRITE,
                                                   ZN_OPERATION_NONE, ZN_ACCESS_WAIT)),
            "");
  zn_cluster_iterator* it = nullptr;
  ASSERT_EQ(text_of(zn_cluster_iterator_create(view, &it)), "");
  EXPECT_EQ(text_of(zn_verify_cluster_tree_run(p(), log(), view, it, nullptr, false, false, true,
                                               nullptr)),
            "");
  zn_cluster_iterator_destroy(it);
  zn_transaction_finish_operation(t);
  EXPECT_EQ(text_of(zn_transaction_destroy(t, log())), "");
  bool corrupt = false;
  EXPECT_EQ(
      text_of(zn_cluster_table_get_flag(table(), cut, ZN_CLUSTER_TABLE_CORRUPT, true, &corrupt)),
      "");
  EXPECT_TRUE(corrupt);
}

// A client's cluster number 0 names no cluster: refused as one above the
// highest is, never handed to the cache.
TEST_F(VerifyWorkPool, ClusterZeroIsRefusedAsOneAboveTheHighest) {
  open();
  u32 highest = 0;
  clusters(&highest);
  for (const u32 cluster : {0u, highest + 1}) {
    SCOPED_TRACE(cluster);
    u64 error = 0;
    zn_verify_cluster* job =
        zn_verify_cluster_create_for_pool(cluster, ZN_VERIFY_CLUSTER, p(), log(), &error);
    EXPECT_EQ(zn_verify_cluster_work(job, log()), ZN_WORK_STATUS_COMPLETED);
    zn_verify_cluster_destroy(job, log());
    ASSERT_NE(error, 0u);
    EXPECT_EQ(es_code(error), ZN_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(es_count(error), 2u);
    EXPECT_STREQ(es_message(error, 0), "Internal reference #B9730C72.");
    EXPECT_STREQ(es_message(error, 1), "The cluster is not in the zarnel.");
    es_free(error);
  }
}

TEST_F(VerifyWorkPool, TheClustersScrubIsDescribedByItsOptionsAndMisuseAsserts) {
  open(100, false);
  struct Case {
    bool recovery, table_only, decompress;
    const char* text;
  };
  const Case cases[] = {
      {false, false, false, "non-recovery, non-cluster-table-only, non-decompress"},
      {false, false, true, "non-recovery, non-cluster-table-only, decompress"},
      {false, true, false, "non-recovery, cluster-table-only, non-decompress"},
      {true, false, false, "recovery, non-cluster-table-only, non-decompress"},
      {true, true, true, "recovery, cluster-table-only, decompress"},
  };
  for (const Case& c : cases) {
    zn_verify_clusters* job = nullptr;
    ASSERT_EQ(text_of(zn_verify_clusters_create(p(), nullptr, c.recovery, c.table_only,
                                                c.decompress, log(), nullptr, &job)),
              "");
    EXPECT_STREQ(zn_verify_clusters_describe(job), c.text);
    zn_verify_clusters_destroy(job, log());
  }

  zn_transaction* t = nullptr;
  ASSERT_EQ(text_of(zn_transaction_create(p(), log(), &t)), "");
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_verify_cluster_create(1, ZN_VERIFY_CLUSTER, p(), t, log(), nullptr); }),
            "Invalid zarnel and transaction combination.");
  EXPECT_EQ(hx::assertion_message([&] {
              zn_verify_cluster_create(1, ZN_VERIFY_CLUSTER, nullptr, nullptr, log(), nullptr);
            }),
            "Invalid zarnel and transaction combination.");
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_verify_cluster_create_for_pool(1, 0x1, p(), log(), nullptr); }),
            "Invalid verify action 1.");
  EXPECT_EQ(
      hx::assertion_message([&] { zn_verify_blobs_create(p(), false, log(), nullptr, nullptr); }),
      "pp_verify_blobs is NULL.");
  EXPECT_EQ(text_of(zn_transaction_destroy(t, log())), "");
}

}  // namespace zn_verify_work_pool_test
}  // namespace
