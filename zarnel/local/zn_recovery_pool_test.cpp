// Recovery at open on whole pools: a process killed in the middle of a
// deletion (its BLOB saved at count 0, the BLOB and its clusters in its
// session journal) is cleaned up by the next open before it returns; a
// journal file the crash left corrupt makes that a scan of every cluster;
// a journaled cluster the crash tore is salvaged, marked corrupt, and the
// open goes on, and a BLOB stored again afterwards does not lean on what
// the cluster lost; a damaged BLOB sub-tree is repaired before the open returns; the
// online reference verification's last phase survives it; a changed
// cluster reuse setting gets the reuse table's check once; and
// a recovery killed at its own file operations is done again by the next
// open.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_array.h"
#include "testsupport/test_size.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/local/zn_zarnel_settings.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_integrity.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {
namespace zn_recovery_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::text_of;

constexpr const char* kRemoved = "Removed partially deleted BLOB ";
constexpr const char* kReuse = "Cluster reuse table verify required due to settings change.";

std::string hex_of(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (u8 b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// How many kill points the recovery's own test tries: ZN_RECOVERY_CRASH_POINTS,
// else 3 (2 under a sanitizer); every operation with KORVANE_CRASH_EVERY_POINT=1.
u64 points_wanted(u64 operations) {
  return test_size::CrashPoints(operations, "ZN_RECOVERY_CRASH_POINTS", 3, 2);
}

// What a deletion has done when it is killed after its first batch was
// journaled: the tag and the clusters of `tag`'s BLOB open in the session
// journal, the BLOB saved at reference count 0 and on disk. Plain returns:
// it runs in a forked child. `clusters` gets the BLOB's cluster numbers.
int half_delete(zn_zarnel* pool, log_object* log, const Bytes& tag, Bytes* clusters) {
  // The session is never ended: the kill finds its journal holding both.
  auto* session = new zn_pool_testing::Session(pool, log);
  if (code_of(session->begin()) != 0) return 1;
  zn_transaction* t = session->transaction();
  if (code_of(zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
                                             ZN_ACCESS_WAIT)) != 0)
    return 2;
  zn_session_journal* journal = zn_transaction_get_session_journal(t);
  if (code_of(zn_session_journal_open_blob(journal, log, tag.data())) != 0) return 3;
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
  zn_blob* blob = nullptr;
  if (code_of(zn_blob_tree_find_blob(tree, tag.data(), ZN_BLOB_LOCK_UNLOCKED, 0,
                                     ZN_BLOB_TREE_FAIL_UNAVAILABLE, log, nullptr, &blob)) != 0 ||
      blob == nullptr)
    return 4;
  std::set<u32> numbers;
  zn_blob_blocklet* one = zn_blob_create_blocklet(blob);
  for (u64 i = 0; i < zn_blob_get_blocklet_count(blob); i++) {
    if (code_of(zn_blob_get_blocklet(blob, i, log, one)) != 0) return 5;
    numbers.insert(zn_blob_blocklet_get_cluster_number(one));
  }
  zn_blob_blocklet_destroy(one);
  numbers.erase(0u);
  zn_blob_set_reference_counts(blob, log, 0, 0);
  if (code_of(zn_blob_save(blob, log)) != 0) return 6;
  zn_blob_destroy(blob);
  if (code_of(zn_blob_tree_flush(tree, log, true)) != 0) return 7;
  array_t* array = array_create(sizeof(u32));
  for (u32 n : numbers) array_append(array, &n);
  const u32 opened = code_of(zn_session_journal_open_clusters(journal, log, array));
  array_destroy(array);
  if (opened != 0) return 8;
  for (u32 n : numbers) {
    const u8* at = reinterpret_cast<const u8*>(&n);
    clusters->insert(clusters->end(), at, at + sizeof n);
  }
  return 0;
}

class RecoveryPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    crash_root_ = scratch_.path() + "crash";
    ASSERT_TRUE(std::filesystem::create_directory(crash_root_));
    root_ = crash_root_ + "/pool/";
  }

  // The pool with `configure` applied, two BLOBs stored (kept_ and doomed_),
  // closed with save.
  void make_pool(const std::function<void(zn_settings*)>& configure = {}) {
    zn_settings* s = zn_pool_testing::small_settings(configure);
    ASSERT_EQ(text_of(zn_pool_testing::create_pool(root_, s, log_.get())), "");
    zn_settings_destroy(s);
    zn_pool_testing::Pool pool(root_);
    ASSERT_EQ(text_of(pool.open(log_.get())), "");
    kept_data_ = zn_pool_testing::random_bytes(96 * 1024, 11);
    doomed_data_ = zn_pool_testing::random_bytes(128 * 1024, 12);
    ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool.get(), kept_data_, &kept_, log_.get())), "");
    ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool.get(), doomed_data_, &doomed_, log_.get())),
              "");
    ASSERT_EQ(text_of(pool.close(true, log_.get())), "");
  }

  // A holder half-deletes doomed_ and is killed.
  void kill_during_deletion() {
    const Bytes tag = doomed_;
    zn_pool_testing::HeldPool holder(root_, [&tag](zn_zarnel* pool, log_object* log, Bytes* out) {
      return half_delete(pool, log, tag, out);
    });
    ASSERT_EQ(holder.answer(), 0);
    EXPECT_EQ(holder.kill(), 1000 + SIGKILL);
    const Bytes& report = holder.report();
    journaled_.resize(report.size() / sizeof(u32));
    std::copy(report.begin(), report.end(), reinterpret_cast<u8*>(journaled_.data()));
    ASSERT_FALSE(journaled_.empty());
  }

  // make_pool() then kill_during_deletion(), made once for the program and
  // copied into each case's root: the store and the forked holder are the
  // cost of these cases, the more so under a sanitizer.
  void killed_pool() {
    // Removed at the program's exit (forked children leave with _exit).
    static std::unique_ptr<::zn_pool_testing::ScratchRoot> kept_root;
    static Bytes kept, kept_data, doomed, doomed_data;
    static std::vector<u32> journaled;
    if (kept_root == nullptr) {
      make_pool();
      kill_during_deletion();
      if (HasFatalFailure()) return;
      kept_root = std::make_unique<::zn_pool_testing::ScratchRoot>();
      ASSERT_TRUE(kept_root->ok());
      std::filesystem::copy(root_, kept_root->pool_root("pool"),
                            std::filesystem::copy_options::recursive);
      kept = kept_;
      kept_data = kept_data_;
      doomed = doomed_;
      doomed_data = doomed_data_;
      journaled = journaled_;
      return;
    }
    std::filesystem::copy(kept_root->pool_root("pool"), root_,
                          std::filesystem::copy_options::recursive);
    kept_ = kept;
    kept_data_ = kept_data;
    doomed_ = doomed;
    doomed_data_ = doomed_data;
    journaled_ = journaled;
  }

  // The integrity tags of clusters 1 to the highest, after the open.
  static std::vector<i64> cluster_tags(zn_zarnel* pool, log_object* log) {
    std::vector<i64> tags;
    zn_transaction* t = nullptr;
    if (code_of(zn_transaction_create(pool, log, &t)) != 0) return tags;
    const u32 highest =
        zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
    zn_cluster_cache* cache = zn_zarnel_get_cluster_cache(pool);
    for (u32 n = 1; n <= highest; n++) {
      zn_cluster* c = nullptr;
      if (code_of(zn_cluster_cache_check_out_unlimited(cache, log, n, 0, &c)) != 0) {
        tags.push_back(-1);
        continue;
      }
      tags.push_back(static_cast<i64>(zn_cluster_get_integrity_tag(c)));
      code_of(zn_cluster_cache_check_in(cache, c, 0));
    }
    code_of(zn_transaction_destroy(t, log));
    return tags;
  }

  // What every recovered pool shows: journal empty, the unclean mark
  // cleared in memory and on disk, the doomed BLOB gone, the kept one
  // byte-exact. "" when it holds.
  std::string recovered(zn_zarnel* pool, log_object* log) {
    std::string wrong;
    if (!zn_master_journal_is_empty(zn_zarnel_get_master_journal(pool))) wrong += "journal; ";
    if (zn_master_journal_is_incomplete(zn_zarnel_get_master_journal(pool)))
      wrong += "incomplete; ";
    if (zn_states_get(zn_zarnel_get_states(pool), ZN_STATES_UNCLEAN_SHUTDOWN) != 0)
      wrong += "state 1; ";
    if (zn_integrity_is_checking(zn_zarnel_get_integrity(pool))) wrong += "checking; ";
    if (stored_state(ZN_STATES_UNCLEAN_SHUTDOWN) != 0) wrong += "state 1 on disk; ";
    Bytes back;
    const u64 es = zn_pool_testing::retrieve_blob(pool, doomed_, &back, log);
    const u32 code = es == 0 ? 0 : es_code(es);
    const std::string answer = text_of(es);
    if (code != 5) wrong += "doomed BLOB answers \"" + answer + "\"; ";
    back.clear();
    const std::string read = text_of(zn_pool_testing::retrieve_blob(pool, kept_, &back, log));
    if (!read.empty() || back != kept_data_) wrong += "kept BLOB: " + read + "; ";
    return wrong;
  }

  i64 stored_state(u32 id) const {
    zn_statistics* statistics = zn_statistics_create();
    zn_states* states = zn_states_create();
    i64 value = -1;
    if (code_of(zn_states_load(states, nullptr, statistics, (root_ + "admin/states.dat").c_str(),
                               true)) == 0)
      value = zn_states_get(states, id);
    zn_states_destroy(states);
    zn_statistics_destroy(statistics);
    return value;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::string crash_root_;
  std::string root_;
  Bytes kept_, kept_data_;
  Bytes doomed_, doomed_data_;
  std::vector<u32> journaled_;
};

// The next open removes the BLOB, verifies the journaled clusters (their
// headers bear the run's new integrity tag), empties the journal and clears
// the unclean mark before it returns. A second open finds nothing to do.
TEST_F(RecoveryPool, AKilledDeletionIsCleanedUpByTheNextOpen) {
  killed_pool();
  ASSERT_FALSE(HasFatalFailure());
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log.get())), "");
  EXPECT_TRUE(has(log.text(), "The Zarnel was uncleanly shut down."));
  EXPECT_TRUE(has(log.text(), kRemoved + hex_of(doomed_) + "."));
  const i64 tag_now = zn_states_get(zn_zarnel_get_states(pool.get()), ZN_STATES_INTEGRITY_TAG);
  const std::vector<i64> tags = cluster_tags(pool.get(), log.get());
  for (u32 n : journaled_) {
    ASSERT_LE(n, tags.size());
    EXPECT_EQ(tags[n - 1], tag_now) << "journaled cluster " << n;
  }
  EXPECT_EQ(recovered(pool.get(), log.get()), "");
  EXPECT_EQ(text_of(pool.close(true, log.get())), "");

  zn_pool_testing::Log again;
  ASSERT_EQ(text_of(pool.open(again.get())), "");
  EXPECT_FALSE(has(again.text(), kRemoved));
  EXPECT_FALSE(has(again.text(), "uncleanly"));
  EXPECT_EQ(zn_states_get(zn_zarnel_get_states(pool.get()), ZN_STATES_INTEGRITY_TAG), tag_now)
      << "a clean open takes no new tag";
  EXPECT_EQ(text_of(pool.close(true, again.get())), "");
}

// A journal file the crash left corrupt: its lists cannot say what was in
// flight, so every cluster is verified (all bear the new tag); the
// unfinished deletion is still found, and the journal comes out whole.
TEST_F(RecoveryPool, ACorruptJournalFileMakesItAFullScan) {
  killed_pool();
  ASSERT_FALSE(HasFatalFailure());
  u64 damaged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "journal/")) {
    if (entry.path().extension() != ".dat" || entry.file_size() <= 512) continue;
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);  // inside the header's filler: its digest no longer holds
    f.put('\x5A');
    damaged++;
  }
  ASSERT_GT(damaged, 0u);
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log.get())), "");
  EXPECT_TRUE(has(log.text(), kRemoved + hex_of(doomed_) + "."));
  const i64 tag_now = zn_states_get(zn_zarnel_get_states(pool.get()), ZN_STATES_INTEGRITY_TAG);
  const std::vector<i64> tags = cluster_tags(pool.get(), log.get());
  ASSERT_FALSE(tags.empty());
  for (size_t i = 0; i < tags.size(); i++) EXPECT_EQ(tags[i], tag_now) << "cluster " << i + 1;
  EXPECT_EQ(recovered(pool.get(), log.get()), "");
  EXPECT_EQ(text_of(pool.close(true, log.get())), "");
}

// A journaled cluster whose body the crash cut short is taken with
// repair: what the body lost becomes placeholders, the clean-up marks the
// cluster corrupt and goes on, so the open succeeds and the other clusters
// are verified; what the BLOB kept elsewhere reads back.
TEST_F(RecoveryPool, AClusterTornByTheCrashIsMarkedCorruptAndTheOpenGoesOn) {
  killed_pool();
  ASSERT_FALSE(HasFatalFailure());
  const u32 torn = *std::max_element(journaled_.begin(), journaled_.end());
  // Cluster n's body is file n - 1 of the first leaf (few clusters here).
  char name[32];
  std::snprintf(name, sizeof name, "%04u.dat", torn - 1);
  std::string body;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root_ + "clusters/cluster_bodies/"))
    if (entry.path().filename() == name) body = entry.path().string();
  ASSERT_FALSE(body.empty()) << name;
  std::filesystem::resize_file(body, 100);
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log.get())), "");
  EXPECT_TRUE(has(log.text(), "Cluster " + std::to_string(torn) +
                                  " contains corrupt data, cluster body size 100,"))
      << log.text();
  bool corrupt = false;
  zn_cluster_table* table =
      zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(pool.get()));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(
      text_of(zn_cluster_table_get_flag(table, torn, ZN_CLUSTER_TABLE_CORRUPT, false, &corrupt)),
      "");
  EXPECT_TRUE(corrupt);
  EXPECT_TRUE(has(log.text(), kRemoved + hex_of(doomed_) + "."));
  EXPECT_EQ(recovered(pool.get(), log.get()), "");
  EXPECT_EQ(text_of(pool.close(true, log.get())), "");
}

// A kill between a cluster's header append and its body's write leaves a
// journaled header naming blocklets whose body is empty. The BLOB stored
// again after the open finds the same blocklets; it must store them anew
// (or fill what the cluster lost) and never be acknowledged over data that
// is not there.
TEST_F(RecoveryPool, AStoreAfterTheOpenKeepsNoBlockletATornClusterLost) {
  killed_pool();
  ASSERT_FALSE(HasFatalFailure());
  const u32 torn = *std::max_element(journaled_.begin(), journaled_.end());
  char name[32];
  std::snprintf(name, sizeof name, "%04u.dat", torn - 1);
  std::string body;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root_ + "clusters/cluster_bodies/"))
    if (entry.path().filename() == name) body = entry.path().string();
  ASSERT_FALSE(body.empty()) << name;
  std::filesystem::resize_file(body, 0);
  Bytes again;
  {
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(root_);
    ASSERT_EQ(text_of(pool.open(log.get())), "");
    ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool.get(), doomed_data_, &again, log.get())),
              "");
    EXPECT_EQ(text_of(pool.close(true, log.get())), "");
  }
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log.get())), "");
  Bytes back;
  EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool.get(), again, &back, log.get())), "")
      << log.text();
  EXPECT_TRUE(back == doomed_data_);
  back.clear();
  EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool.get(), kept_, &back, log.get())), "");
  EXPECT_TRUE(back == kept_data_);
  EXPECT_EQ(text_of(pool.close(true, log.get())), "");
}

// A BLOB sub-tree found damaged in the recovering open is out of service
// (17) until its repair runs on the work queue, which the open makes after
// the recovery: the open waits for the repair and then finishes the
// clean-up the sub-tree held back, so the pool it hands out is recovered.
TEST_F(RecoveryPool, AnUnavailableBlobSubTreeIsRepairedBeforeTheOpenReturns) {
  killed_pool();
  ASSERT_FALSE(HasFatalFailure());
  // The sub-tree's heap header overwritten: the sub-tree is found damaged.
  const std::string heap = root_ + "blobs/00000000/blob_data.dat";
  ASSERT_TRUE(zn_pool_testing::path_exists(heap));
  {
    std::fstream f(heap, std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < 64; i++) f.put('\x5A');
  }
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log.get())), "");
  EXPECT_TRUE(has(log.text(), "Recovery could not check the BLOBs")) << log.text();
  EXPECT_EQ(recovered(pool.get(), log.get()), "") << log.text();
  EXPECT_EQ(text_of(pool.close(true, log.get())), "");
}

// The online reference verification killed in its last phase (the whole
// cluster table still to verify): recovery verifies a few clusters only
// and leaves the phase for the table's verify to end.
TEST_F(RecoveryPool, RecoveryLeavesTheReferenceVerificationsLastPhase) {
  killed_pool();
  ASSERT_FALSE(HasFatalFailure());
  const std::string path = root_ + "admin/states.dat";
  {
    zn_statistics* statistics = zn_statistics_create();
    zn_states* states = zn_states_create();
    ASSERT_EQ(text_of(zn_states_load(states, nullptr, statistics, path.c_str(), true)), "");
    zn_states_set(states, ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
    EXPECT_EQ(text_of(zn_states_save(states, nullptr, statistics, path.c_str(), true)), "");
    zn_states_destroy(states);
    zn_statistics_destroy(statistics);
  }
  zn_pool_testing::Log log;
  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log.get())), "");
  EXPECT_TRUE(has(log.text(), kRemoved + hex_of(doomed_) + "."));
  EXPECT_FALSE(has(log.text(), "RCVOL has been completed"));
  EXPECT_EQ(zn_states_get(zn_zarnel_get_states(pool.get()), ZN_STATES_RCVOL_PHASE),
            ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
  EXPECT_EQ(stored_state(ZN_STATES_RCVOL_PHASE), ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
  EXPECT_EQ(text_of(pool.close(true, log.get())), "");
}

// StoreCompactClusters changed for the next open: that open checks the
// reuse table and records the setting; the one after does not.
TEST_F(RecoveryPool, AChangedReuseSettingIsCheckedOnce) {
  make_pool([](zn_settings* s) {
    zn_settings_set_integer(s, ZN_SETTING_ClusterTableReuseClusters_, 1);
    zn_settings_set_integer(s, ZN_SETTING_StoreCompactClusters, 1);
  });
  ASSERT_EQ(stored_state(ZN_STATES_STORE_COMPACT_CLUSTERS), 1);
  {
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(root_);
    ASSERT_EQ(text_of(pool.open(log.get())), "");
    EXPECT_FALSE(has(log.text(), kReuse));
    zn_settings_array* change = zn_settings_array_create();
    zn_settings_array_set_integer(change, ZN_SETTING_StoreCompactClusters, 0);
    EXPECT_EQ(text_of(zn_zarnel_update_settings_locally(pool.get(), change, log.get(), true)), "");
    zn_settings_array_destroy(change);
    ASSERT_EQ(text_of(pool.close(true, log.get())), "");
  }
  for (int open = 0; open < 2; open++) {
    SCOPED_TRACE(open == 0 ? "the open after the change" : "the next one");
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(root_);
    ASSERT_EQ(text_of(pool.open(log.get())), "");
    EXPECT_EQ(has(log.text(), kReuse), open == 0);
    EXPECT_EQ(zn_states_get(zn_zarnel_get_states(pool.get()), ZN_STATES_STORE_COMPACT_CLUSTERS), 0);
    EXPECT_EQ(stored_state(ZN_STATES_STORE_COMPACT_CLUSTERS), 0);
    Bytes back;
    EXPECT_EQ(text_of(zn_pool_testing::retrieve_blob(pool.get(), kept_, &back, log.get())), "");
    EXPECT_TRUE(back == kept_data_);
    ASSERT_EQ(text_of(pool.close(true, log.get())), "");
  }
}

// The kill-point case has a suite of its own: its forked children are the
// crash harness's, which the sanitizer trees leave to the normal one.
class RecoveryCrash : public RecoveryPool {};

// The open that recovers is killed at points spread over its file
// operations: the open after it still finds the work to do, does it, and
// the pool ends as after an uninterrupted recovery.
TEST_F(RecoveryCrash, ARecoveryKilledPartWayIsDoneAgainByTheNextOpen) {
  killed_pool();
  ASSERT_FALSE(HasFatalFailure());
  const std::string saved = scratch_.path() + "after-kill";
  std::filesystem::copy(root_, saved, std::filesystem::copy_options::recursive);
  const auto restore = [&] {
    std::filesystem::remove_all(root_);
    std::filesystem::copy(saved, root_, std::filesystem::copy_options::recursive);
  };
  hx_crash::Options options;
  options.root = crash_root_;
  options.fault = HX_SEAM_EXIT;
  std::function<int()> open_only = [&] {
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(root_);
    return code_of(pool.open(log.get())) == 0 ? 0 : 1;
  };
  std::vector<hx_crash::Record> records;
  restore();
  const hx_crash::Outcome whole = hx_crash::run_once(options, 0, open_only, &records);
  ASSERT_TRUE(whole.completed && whole.result == 0);
  // The recovery's operations are the open's last ones: those from its
  // first write below "blobs/" (the deletion's removal) on, and a few
  // before it.
  u64 first = 1;
  for (u64 i = 0; i < records.size(); i++) {
    if (records[i].path.find("/blobs/") != std::string::npos) {
      first = std::max<u64>(1, i + 1 > 8 ? i + 1 - 8 : 1);
      break;
    }
  }
  const u64 last = whole.operations;
  ASSERT_GE(last, first);
  const u64 n = points_wanted(last - first + 1);
  std::vector<u64> points;
  for (u64 i = 0; i < n; i++)
    points.push_back(first + (last - first) * i / std::max<u64>(1, n - 1));
  points.erase(std::unique(points.begin(), points.end()), points.end());
  u64 repeated = 0;
  u64 fired = 0;
  for (u64 k : points) {
    SCOPED_TRACE("killed at " + std::to_string(k) + " of " + std::to_string(last));
    restore();
    // The verify threads may order their writes differently from the
    // counting run: a point past this run's end lets the open finish.
    const hx_crash::Outcome out = hx_crash::run_once(options, k, open_only, &records);
    if (out.fired) fired++;
    zn_pool_testing::Log log;
    zn_pool_testing::Pool pool(root_);
    ASSERT_EQ(text_of(pool.open(log.get())), "") << log.text();
    if (has(log.text(), kRemoved)) repeated++;
    EXPECT_EQ(recovered(pool.get(), log.get()), "");
    EXPECT_EQ(text_of(pool.close(true, log.get())), "");
  }
  EXPECT_GT(fired, 0u);
  EXPECT_GT(repeated, 0u) << "no kill fell before the removal was durable";
}

}  // namespace zn_recovery_pool_test
}  // namespace
