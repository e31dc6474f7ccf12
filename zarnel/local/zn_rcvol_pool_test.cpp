// The online reference verification on whole pools: scrambled counts come
// back equal to what the store counted, and an offline recount afterwards
// finds nothing to fix; the rebuild's batches; a start that only prepares;
// the cluster list's checks; BLOB lists naming clusters that cannot hold
// their blocklets; and a process killed in each phase, resumed by the next
// start.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvex/containers/hx_list.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_rcvol.h"
#include "zarnel/maint/zn_verify_references.h"
#include "zarnel/pool/zn_rcvol_phase.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_rcvol_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// Every cluster's blocklet counts by key.
using Counts = std::map<u32, std::map<u64, u32>>;

i64 phase_of(zn_zarnel* pool) { return zn_states_get(pool->states, ZN_STATES_RCVOL_PHASE); }

// The queued verification job: its number and handle (0 and NULL when
// none is queued).
std::pair<u64, void*> queued_job(zn_zarnel* pool) {
  zn_work_queue* q = zn_zarnel_get_work_queue(pool);
  std::pair<u64, void*> out{0, nullptr};
  hx_mutex_lock(q->mutex);
  for (link_t* l = link_get_next(&q->entries, &q->entries); l != nullptr;
       l = link_get_next(&q->entries, l)) {
    auto* e = reinterpret_cast<zn_work_entry*>(reinterpret_cast<char*>(l) -
                                               offsetof(zn_work_entry, link));
    if (e->type == ZN_WORK_TYPE_RCVOL) out = {e->job_number, e->handle};
  }
  hx_mutex_unlock(q->mutex);
  return out;
}

u64 next_job_number(zn_work_queue* q) {
  hx_mutex_lock(q->mutex);
  const u64 n = q->next_job_number;
  hx_mutex_unlock(q->mutex);
  return n;
}

// Starts (or resumes) on a transaction of its own; with `wait` the job it
// queued is waited for, to the end of its destroy (the only jobs of these
// pools are the verification's). Plain returns, so a forked child may
// call it.
u64 start(zn_zarnel* pool, log_object* log, array_t* list, bool run, bool wait) {
  zn_work_queue* q = zn_zarnel_get_work_queue(pool);
  const u64 job = next_job_number(q);
  zn_transaction* t = nullptr;
  u64 es = zn_transaction_create(pool, log, &t);
  if (es) return es;
  es = zn_verify_references_online_start(t, log, zn_zarnel_get_statistics(pool), list, run);
  es = es_merge(es, zn_transaction_destroy(t, log));
  if (es == 0 && wait && next_job_number(q) != job) zn_work_queue_wait(q, job, log);
  return es;
}

// Every cluster's counts, read through a view of its own; `each` may
// change a checked-out cluster (it is written back).
Counts counts(zn_zarnel* pool, log_object* log, const std::function<void(zn_cluster*)>& each = {}) {
  Counts out;
  zn_transaction* t = nullptr;
  if (code_of(zn_transaction_create(pool, log, &t)) != 0) return out;
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
  for (u32 n = 1; n <= highest; n++) {
    zn_cluster* c = nullptr;
    if (code_of(zn_cluster_view_check_out(view, log, n, 0, &c)) != 0 || c == nullptr) continue;
    if (each) each(c);
    const zn_cluster_blocklets* table = zn_cluster_get_blocklets(c);
    for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++)
      out[n][zn_cluster_blocklets_get_hash_key(table, i)] = zn_cluster_get_reference_count(c, i);
    code_of(zn_cluster_view_check_in(view, c, 0));
  }
  code_of(zn_transaction_destroy(t, log));
  return out;
}

// Stop-the-world kill at the k-th progress step taken in `phase`: the
// child dies where a crash would leave the pool.
struct KillAt {
  zn_zarnel* pool;
  i64 phase;
  u64 step;
  u64 seen;
};
void kill_at_step(u64, void* context) {
  auto* k = static_cast<KillAt*>(context);
  if (phase_of(k->pool) == k->phase && ++k->seen == k->step) raise(SIGKILL);
}

class Rcvol : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    if (pool_ && pool_->is_open()) code_of(pool_->close(true, log_.get()));
  }

  void make_pool(const std::function<void(zn_settings*)>& configure = {}) {
    ASSERT_EQ(
        zn_pool_testing::create_and_open(scratch_.pool_root("p"), log_.get(), configure, &pool_),
        "");
  }
  zn_zarnel* pool() const { return pool_->get(); }
  log_object* log() const { return log_.get(); }

  Bytes store(const Bytes& data) {
    Bytes tag;
    EXPECT_EQ(text_of(zn_pool_testing::store_blob(pool(), data, &tag, log())), "");
    return tag;
  }

  // A few BLOBs that share blocklets (one stored twice, one holding half
  // of another): counts of 1 and 2 to rebuild.
  void populate() {
    const Bytes a = random_bytes(96 * 1024, 1);
    store(a);
    store(a);
    Bytes d(a.begin(), a.begin() + 48 * 1024);
    const Bytes tail = random_bytes(48 * 1024, 2);
    d.insert(d.end(), tail.begin(), tail.end());
    store(d);
    store(random_bytes(64 * 1024, 3));
  }

  // Counts a verification must not trust: some too high, some 0.
  void scramble() {
    u32 k = 0;
    counts(pool(), log(), [&](zn_cluster* c) {
      for (u32 i = 0; i < zn_cluster_get_blocklet_count(c); i++, k++)
        if (k % 3 != 2) {
          zn_cluster_set_reference_count(c, nullptr, log(), i, k % 3 == 0 ? 7 : 0);
          zn_cluster_mark_modified(c, ZN_CLUSTER_MODIFIED_HEADER);
        }
    });
  }

  u32 highest() {
    zn_transaction* t = nullptr;
    EXPECT_EQ(code_of(zn_transaction_create(pool(), log(), &t)), 0u);
    const u32 h = zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log())), 0u);
    return h;
  }

  u32 flagged(u32 flag) {
    u32 n = 0;
    zn_blob_iterator* it =
        zn_blob_iterator_create_flagged(zn_zarnel_get_blob_tree(pool()), nullptr, 0, flag, 1);
    for (;;) {
      zn_blob_header* h = nullptr;
      if (code_of(zn_blob_iterator_next_header(it, log(), &h, nullptr)) != 0 || h == nullptr) break;
      zn_blob_header_destroy(h);
      n++;
    }
    zn_blob_iterator_destroy(it);
    return n;
  }

  // An offline recount after the online one finds every count right.
  void expect_recount_fixes_nothing() {
    zn_transaction* t = nullptr;
    ASSERT_EQ(code_of(zn_transaction_create(pool(), log(), &t)), 0u);
    zn_verify_references_counters counters{};
    EXPECT_EQ(
        text_of(zn_verify_references_for_clusters(pool(), log(), zn_transaction_get_cluster_view(t),
                                                  true, nullptr, nullptr, &counters)),
        "");
    EXPECT_EQ(code_of(zn_transaction_destroy(t, log())), 0u);
    EXPECT_EQ(counters.orphans, 0u);
    EXPECT_EQ(counters.high, 0u);
    EXPECT_EQ(counters.low, 0u);
  }

  bool logged(const std::string& text) { return zn_pool_testing::has(log_.text(), text); }
  size_t logged_count(const std::string& text) {
    const std::string all = log_.text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
};

// The cases of one suite; the job of a list's run on the pool's work-queue
// thread beside the test's stands for them in ThreadSanitizer's tree.
class RcvolPool : public Rcvol {};
class RcvolPoolThreads : public Rcvol {};

// The job handles 100 BLOBs a slice: 250 flagged BLOBs are two full
// slices and a last one that runs out. Its end verifies the cluster table,
// which brings the phase back to Idle with the counts the store had.
TEST_F(RcvolPool, TheRebuildRunsInBatchesAndEndsIdleWithTheTrueCounts) {
  make_pool(
      [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_WorkQueueThrottlePercent, 0); });
  {
    zn_pool_testing::Session session(pool(), log());
    ASSERT_EQ(code_of(session.begin()), 0u);
    for (u64 i = 0; i < 250; i++) {
      Bytes tag;
      ASSERT_EQ(code_of(session.store(random_bytes(100 + i % 7, 100 + i / 2), &tag)), 0u);
    }
    ASSERT_EQ(code_of(session.end()), 0u);
  }
  const Counts truth = counts(pool(), log());
  zn_statistics* statistics = zn_zarnel_get_statistics(pool());
  const std::vector<i64> figures = {zn_statistics_get(statistics, ZN_STAT_DATA_BLOCKLETS),
                                    zn_statistics_get(statistics, ZN_STAT_DATA_BYTES),
                                    zn_statistics_get(statistics, ZN_STAT_DELETED_BLOCKLETS)};
  scramble();
  ASSERT_NE(counts(pool(), log()), truth);

  ASSERT_EQ(text_of(start(pool(), log(), nullptr, true, false)), "");
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_REBUILDING);
  EXPECT_EQ(flagged(ZN_BLOB_FLAG_REFERENCES_REQUIRED), 250u);
  EXPECT_TRUE(logged("RCVOL has been triggered."));
  EXPECT_TRUE(logged("Reference count verify online - preparing clusters"));
  EXPECT_TRUE(logged("Reference count verify online - preparing BLOBs"));
  const auto [job, handle] = queued_job(pool());
  ASSERT_NE(job, 0u);
  EXPECT_TRUE(logged("Verifying blocklet reference counts online - job number " +
                     std::to_string(job) + "."));

  std::vector<u32> statuses;
  for (int i = 0; i < 3; i++)
    statuses.push_back(zn_verify_references_online_execute(handle, log()));
  EXPECT_EQ(statuses, (std::vector<u32>{ZN_WORK_STATUS_CONTINUE, ZN_WORK_STATUS_CONTINUE,
                                        ZN_WORK_STATUS_COMPLETED}));
  u64 done = 0;
  u64 remaining = 0;
  zn_verify_references_online_progress(handle, &done, &remaining);
  EXPECT_EQ(done, 250u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_verify_references_online_progress(handle, nullptr, &remaining); }),
            "p_work_units_done is NULL.");
  EXPECT_EQ(
      hx::assertion_message([&] { zn_verify_references_online_progress(handle, &done, nullptr); }),
      "p_work_units_remaining is NULL.");
  EXPECT_EQ(hx::assertion_message([] { zn_verify_references_online_check(nullptr); }),
            "NULL context.");
  EXPECT_EQ(flagged(ZN_BLOB_FLAG_REFERENCES_REQUIRED), 0u);

  // The queue's end of the job: its destroy.
  zn_work_queue_cancel(zn_zarnel_get_work_queue(pool()), job, log());
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_IDLE);
  EXPECT_EQ(counts(pool(), log()), truth);
  EXPECT_EQ((std::vector<i64>{zn_statistics_get(statistics, ZN_STAT_DATA_BLOCKLETS),
                              zn_statistics_get(statistics, ZN_STAT_DATA_BYTES),
                              zn_statistics_get(statistics, ZN_STAT_DELETED_BLOCKLETS)}),
            figures);
  EXPECT_EQ(flagged(ZN_BLOB_FLAG_POSSIBLY_CORRUPT), 0u);
  EXPECT_TRUE(logged("RCVOL has been completed by a cluster table verify."));
  EXPECT_FALSE(logged("RCVOL has not completed"));
  expect_recount_fixes_nothing();
}

// With `run` clear the pool is prepared and nothing is queued; a later
// start with `run` queues the job without preparing again. A job the queue
// ends before the BLOBs ran out leaves the phase Rebuilding.
TEST_F(RcvolPool, AStartWithoutRunOnlyPreparesAndACancelKeepsRebuilding) {
  make_pool(
      [](zn_settings* s) { zn_settings_set_integer(s, ZN_SETTING_WorkQueueThrottlePercent, 0); });
  populate();
  const Counts truth = counts(pool(), log());

  ASSERT_EQ(text_of(start(pool(), log(), nullptr, false, false)), "");
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_REBUILDING);
  EXPECT_EQ(queued_job(pool()).first, 0u);
  EXPECT_EQ(flagged(ZN_BLOB_FLAG_REFERENCES_REQUIRED), 3u);  // the twice-stored one is one BLOB
  for (const auto& [cluster, blocklets] : counts(pool(), log()))
    for (const auto& [key, count] : blocklets) EXPECT_EQ(count, 0u) << cluster << " " << key;

  ASSERT_EQ(text_of(start(pool(), log(), nullptr, true, false)), "");
  const u64 job = queued_job(pool()).first;
  ASSERT_NE(job, 0u);
  EXPECT_EQ(logged_count("RCVOL is preparing the pool."), 1u);
  EXPECT_TRUE(logged("RCVOL is rebuilding reference counts."));
  zn_work_queue_cancel(zn_zarnel_get_work_queue(pool()), job, log());
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_REBUILDING);
  EXPECT_TRUE(
      logged("RCVOL has not completed rebuilding reference counts. It can be resumed "
             "using \"zarnel verify +Dblocklet_references_online +R\"."));

  zn_settings_set_integer(zn_zarnel_get_settings(pool()), ZN_SETTING_WorkQueueThrottlePercent, 100);
  zn_work_queue_settings_changed(zn_zarnel_get_work_queue(pool()), log());
  ASSERT_EQ(text_of(start(pool(), log(), nullptr, true, true)), "");
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_IDLE);
  EXPECT_EQ(counts(pool(), log()), truth);
}

// A list rebuilds its clusters only: the others keep their counts, even
// wrong ones, since no BLOB's walk touches them.
TEST_F(RcvolPoolThreads, AListRebuildsOnlyTheListedCluster) {
  make_pool();
  populate();
  const Counts truth = counts(pool(), log());
  scramble();
  const Counts scrambled = counts(pool(), log());
  u32 listed = 0;
  for (const auto& [cluster, blocklets] : truth)
    if (listed == 0 && scrambled.at(cluster) != blocklets) listed = cluster;
  ASSERT_NE(listed, 0u);

  array_t* list = array_create_with_capacity(sizeof(u32), 1);
  array_append(list, &listed);
  ASSERT_EQ(text_of(start(pool(), log(), list, true, true)), "");
  array_destroy(list);
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_IDLE);
  Counts want = scrambled;
  want[listed] = truth.at(listed);
  EXPECT_EQ(counts(pool(), log()), want);
}

// A list naming 0 or a number above the highest cluster is refused with 8
// before anything changes.
TEST_F(RcvolPool, AClusterListOutOfRangeChangesNothing) {
  make_pool();
  populate();
  const Counts truth = counts(pool(), log());
  const u32 h = highest();
  struct Case {
    std::vector<u32> list;
    std::string text;
  };
  const Case cases[] = {
      {{1, 0}, "0 is not a valid cluster number. Cluster numbers start at 1."},
      {{h + 1},
       std::to_string(h + 1) +
           " is not a valid cluster number. The highest cluster number in "
           "the zarnel is " +
           std::to_string(h) + "."},
  };
  for (const Case& c : cases) {
    array_t* list = array_create_with_capacity(sizeof(u32), c.list.size());
    for (u32 n : c.list) array_append(list, &n);
    const u64 es = start(pool(), log(), list, true, true);
    array_destroy(list);
    EXPECT_EQ(es != 0 ? es_code(es) : 0u, 8u) << c.text;
    EXPECT_TRUE(zn_pool_testing::has(text_of(es), c.text)) << c.text;
    EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_IDLE);
    EXPECT_EQ(flagged(ZN_BLOB_FLAG_REFERENCES_REQUIRED), 0u);
    EXPECT_EQ(counts(pool(), log()), truth);
  }
}

// A BLOB list comes from disk: a non-pattern blocklet naming cluster 0,
// or a cluster beyond the highest, is counted missing and its BLOB flagged
// "Possibly Corrupt"; the rebuild goes on and ends Idle.
TEST_F(RcvolPool, AListNamingNoUsableClusterCountsTheBlockletMissing) {
  make_pool();
  populate();
  const Counts truth = counts(pool(), log());
  const u32 beyond = highest() + 5;
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool());
  const u64 tag_width = zn_zarnel_get_tag_width(pool());
  const Bytes hash = random_bytes(8, 9);
  // Cluster 0 cannot be added through the list's rules: the element is
  // written as stored bytes and read back.
  zn_blob_blocklet_list* good = zn_blob_blocklet_list_create(8, true);
  zn_blob_blocklet_list_add(good, 0, hash.data(), 8, 1, 0, 4096, 4096, 0);
  Bytes stored(zn_blob_blocklet_list_serialised_size(good));
  u8* cursor = stored.data();
  zn_blob_blocklet_list_serialise(good, &cursor);
  zn_blob_blocklet_list_destroy(good);
  for (int i = 0; i < 4; i++) stored[8 + 8 + i] = 0;  // the cluster field
  for (u32 cluster : {0u, beyond}) {
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_new_blob(tree, log(), 8, true, &blob)), 0u);
    if (cluster == 0) {
      zn_blob_blocklet_list* forged = zn_blob_blocklet_list_create(8, true);
      const u8* in = stored.data();
      ASSERT_EQ(code_of(zn_blob_blocklet_list_deserialise(forged, 1, &in, stored.size())), 0u);
      ASSERT_EQ(code_of(zn_blob_append_blocklet_list(blob, forged, log())), 0u);
      zn_blob_blocklet_list_destroy(forged);
    } else {
      ASSERT_EQ(
          code_of(zn_blob_add_blocklet(blob, 0, cluster, 0, hash.data(), 8, 4096, 4096, 0, log())),
          0u);
    }
    Bytes tag(tag_width, 0xF0);
    tag[1] = static_cast<u8>(cluster == 0);
    zn_blob_set_tag(blob, tag.data());
    zn_blob_set_flag(blob, log(), ZN_BLOB_FLAG_PARTIAL, false);
    ASSERT_EQ(
        code_of(zn_blob_tree_insert_blob(tree, nullptr, false, blob, ZN_BLOB_LOCK_WRITE, log())),
        0u);
    zn_blob_destroy(blob);
  }

  ASSERT_EQ(text_of(start(pool(), log(), nullptr, true, true)), "");
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_IDLE);
  EXPECT_EQ(logged_count("has 1 missing blocklets."), 2u);
  EXPECT_EQ(flagged(ZN_BLOB_FLAG_POSSIBLY_CORRUPT), 2u);
  EXPECT_EQ(flagged(ZN_BLOB_FLAG_REFERENCES_REQUIRED), 0u);
  EXPECT_EQ(counts(pool(), log()), truth);
}

// A process killed in each phase leaves the phase on disk; the next start
// in another process finishes the job, with the counts the store had.
TEST_F(RcvolPool, AKillInEachPhaseIsResumedByTheNextStart) {
  make_pool([](zn_settings* s) {
    zn_settings_set_integer(s, ZN_SETTING_VerifyReferencesOnlineBatchSize, 1);
  });
  populate();
  const Counts truth = counts(pool(), log());
  scramble();
  ASSERT_EQ(code_of(pool_->close(true, log())), 0u);

  struct Case {
    i64 phase;
    u64 step;
  };
  for (const Case& c : {Case{ZN_RCVOL_PHASE_PREPARING, 2}, Case{ZN_RCVOL_PHASE_REBUILDING, 3},
                        Case{ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE, 1}}) {
    const std::string name = zn_rcvol_phase_name(c.phase);
    {
      zn_pool_testing::HeldPool child(pool_->root(), [&](zn_zarnel* p, log_object* l, Bytes*) {
        KillAt kill{p, c.phase, c.step, 0};
        zn_progress_set_step_hook(kill_at_step, &kill);
        return code_of(start(p, l, nullptr, true, true)) == 0 ? 0 : 1;
      });
      EXPECT_EQ(child.answer(), 0xFF) << name << ": the child was not killed";
      EXPECT_EQ(child.kill(), 1000 + SIGKILL) << name;
    }
    ASSERT_EQ(code_of(pool_->open(log())), 0u) << name;
    EXPECT_EQ(phase_of(pool()), c.phase) << name;
    ASSERT_EQ(text_of(start(pool(), log(), nullptr, true, true)), "") << name;
    EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_IDLE) << name;
    EXPECT_EQ(counts(pool(), log()), truth) << name;
    scramble();
    ASSERT_EQ(code_of(pool_->close(true, log())), 0u);
  }
}

// A preparation killed after its clusters pass leaves the listed cluster
// marked on disk: the next start, for another list, takes it in again,
// since its counts are 0 until some run rebuilds them.
TEST_F(RcvolPool, AClusterAnEarlierRunPreparedJoinsTheNextList) {
  make_pool();
  populate();
  const Counts truth = counts(pool(), log());
  scramble();
  const Counts scrambled = counts(pool(), log());
  std::vector<u32> wrong;
  for (const auto& [cluster, blocklets] : truth)
    if (scrambled.at(cluster) != blocklets) wrong.push_back(cluster);
  ASSERT_GE(wrong.size(), 2u);
  const u64 clusters = truth.size();
  ASSERT_EQ(code_of(pool_->close(true, log())), 0u);

  {
    zn_pool_testing::HeldPool child(pool_->root(), [&](zn_zarnel* p, log_object* l, Bytes*) {
      // The first step of the BLOBs pass: the clusters are on disk.
      KillAt kill{p, ZN_RCVOL_PHASE_PREPARING, clusters + 1, 0};
      zn_progress_set_step_hook(kill_at_step, &kill);
      array_t* list = array_create_with_capacity(sizeof(u32), 1);
      array_append(list, &wrong[0]);
      const u64 es = start(p, l, list, true, true);
      array_destroy(list);
      return code_of(es) == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.answer(), 0xFF) << "the child was not killed";
    child.kill();
  }
  ASSERT_EQ(code_of(pool_->open(log())), 0u);
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_PREPARING);
  array_t* list = array_create_with_capacity(sizeof(u32), 1);
  array_append(list, &wrong[1]);
  ASSERT_EQ(text_of(start(pool(), log(), list, true, true)), "");
  array_destroy(list);
  EXPECT_TRUE(logged("Cluster number " + std::to_string(wrong[0]) +
                     " will also be verified because it was prepared by a previous RCVOL "
                     "operation."));
  EXPECT_EQ(phase_of(pool()), ZN_RCVOL_PHASE_IDLE);
  Counts want = scrambled;
  want[wrong[0]] = truth.at(wrong[0]);
  want[wrong[1]] = truth.at(wrong[1]);
  EXPECT_EQ(counts(pool(), log()), want);
}

}  // namespace zn_rcvol_pool_test
