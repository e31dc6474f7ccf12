// Whole pools on disk: made, opened by the opening code, filled through
// local sessions, closed and opened again; held by another process; left
// behind by a process that was killed while it held one.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_array.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/local/zn_zarnel_settings.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_file.h"
#include "zarnel/store/zn_integrity.h"

namespace {
namespace zn_zarnel_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::file_bytes;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// The counters a store and a retrieve move and an open leaves alone: they
// must come back from the statistics file as they were at the close.
const u32 kKeptStatistics[] = {ZN_STAT_OP_STORE_BLOB_COUNT, ZN_STAT_OP_RETRIEVE_BLOB_COUNT,
                               ZN_STAT_STORED_CLUSTER_NEW, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT};

std::vector<i64> states_of(zn_states* states) {
  std::vector<i64> out;
  for (u32 id = 0; id < ZN_STATES_COUNT; id++) out.push_back(zn_states_get(states, id));
  return out;
}

// The states a states file holds (its primary copy only).
std::vector<i64> saved_states(const std::string& path) {
  zn_states* states = zn_states_create();
  zn_statistics* scratch = zn_statistics_create();
  EXPECT_EQ(text_of(zn_states_load(states, nullptr, scratch, path.c_str(), true)), "");
  std::vector<i64> out = states_of(states);
  zn_statistics_destroy(scratch);
  zn_states_destroy(states);
  return out;
}

std::map<u32, i64> kept_statistics(const zn_statistics* s) {
  std::map<u32, i64> out;
  for (u32 id : kKeptStatistics) out[id] = zn_statistics_get(s, id);
  return out;
}

std::map<u32, i64> saved_statistics(const std::string& path) {
  zn_statistics* s = zn_statistics_create();
  EXPECT_EQ(text_of(zn_statistics_load(s, nullptr, path.c_str())), "");
  std::map<u32, i64> out = kept_statistics(s);
  zn_statistics_destroy(s);
  return out;
}

// Every file under the pool's admin/ directory with its bytes.
std::map<std::string, Bytes> admin_files(const std::string& root) {
  std::map<std::string, Bytes> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root + "admin", ec))
    if (entry.is_regular_file()) out[entry.path().filename().string()] = file_bytes(entry.path());
  return out;
}

// A pool made in a scratch root on the small profile, not yet opened.
class ZarnelPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    root_ = scratch_.pool_root("pool");
    zn_settings* settings = zn_pool_testing::small_settings();
    ASSERT_EQ(text_of(zn_pool_testing::create_pool(root_, settings, log_.get())), "");
    zn_settings_destroy(settings);
  }

  std::string admin(const char* name) const { return root_ + "admin/" + name; }

  zn_pool_testing::ScratchRoot scratch_;
  std::string root_;
  zn_pool_testing::Log log_;
};

// The cases with a forked process holding the pool: the child starts the
// pool's threads after the fork, which ThreadSanitizer does not follow, so
// the suite's name keeps them to the other trees.
class ZarnelPoolCrash : public ZarnelPool {};

// BLOBs stored in two transactions, one sharing another's leading bytes and
// one a repeat, come back byte for byte after a close and a reopen, with the
// states the close saved and the store's counters as they were.
TEST_F(ZarnelPool, StoredBlobsSurviveACloseAndAReopen) {
  const Bytes a = random_bytes(300 * 1024, 1);
  const Bytes b = random_bytes(200 * 1024, 2);
  Bytes c(a.begin(), a.begin() + 128 * 1024);  // shares a's first blocklets
  const Bytes tail = random_bytes(96 * 1024, 3);
  c.insert(c.end(), tail.begin(), tail.end());
  std::map<Bytes, Bytes> stored;  // tag -> bytes

  std::map<u32, i64> statistics_at_close;
  {
    zn_pool_testing::Pool pool(root_);
    ASSERT_EQ(text_of(pool.open(log_.get())), "");
    {
      zn_pool_testing::Session first(pool.get(), log_.get());
      ASSERT_EQ(text_of(first.begin()), "");
      for (const Bytes* data : {&a, &b}) {
        Bytes tag;
        ASSERT_EQ(text_of(first.store(*data, &tag)), "");
        stored[tag] = *data;
      }
    }
    zn_pool_testing::Session second(pool.get(), log_.get());
    ASSERT_EQ(text_of(second.begin()), "");
    const i64 new_clusters = zn_statistics_get(pool.get()->statistics, ZN_STAT_STORED_CLUSTER_NEW);
    Bytes tag_c;
    ASSERT_EQ(text_of(second.store(c, &tag_c)), "");
    stored[tag_c] = c;
    // The same bytes again: the same tag, a second reference, no new BLOB.
    Bytes again;
    ASSERT_EQ(text_of(second.store(a, &again)), "");
    EXPECT_EQ(stored.count(again), 1u);
    EXPECT_EQ(stored[again], a);
    ASSERT_EQ(text_of(second.end()), "");
    // c's shared part went to the clusters a filled: c added fewer new
    // bytes than it holds.
    EXPECT_LE(zn_statistics_get(pool.get()->statistics, ZN_STAT_STORED_CLUSTER_NEW) - new_clusters,
              2);

    statistics_at_close = kept_statistics(pool.get()->statistics);
    ASSERT_EQ(text_of(pool.close(true, log_.get())), "");
  }
  EXPECT_FALSE(zn_pool_testing::path_exists(admin("file_lock.txt")));
  // The close itself moves states (the header index's tail, flushed with
  // the cluster cache) before it saves them: the file is the reference.
  const std::vector<i64> states_saved = saved_states(admin("states.dat"));
  EXPECT_EQ(saved_statistics(admin("statistics.dat")), statistics_at_close);
  EXPECT_EQ(statistics_at_close[ZN_STAT_OP_STORE_BLOB_COUNT], 4);

  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log_.get())), "");
  EXPECT_EQ(states_of(pool.get()->states), states_saved);
  EXPECT_EQ(kept_statistics(pool.get()->statistics), statistics_at_close);
  EXPECT_EQ(zn_states_get(pool.get()->states, ZN_STATES_UNCLEAN_SHUTDOWN), 0);
  EXPECT_FALSE(zn_integrity_is_checking(pool.get()->integrity));

  std::vector<Bytes> tags;
  ASSERT_EQ(text_of(zn_pool_testing::list_blobs(pool.get(), log_.get(), &tags)), "");
  std::vector<Bytes> expected;
  for (const auto& [tag, data] : stored) expected.push_back(tag);
  EXPECT_EQ(tags, expected);
  for (const auto& [tag, data] : stored) {
    Bytes back;
    ASSERT_EQ(text_of(zn_pool_testing::retrieve_blob(pool.get(), tag, &back, log_.get())), "");
    EXPECT_TRUE(back == data) << "BLOB of " << data.size() << " bytes came back as " << back.size();
  }
  EXPECT_EQ(text_of(pool.close(true, log_.get())), "");
}

// A close that does not save writes none of the admin files, whatever the
// states and statistics hold in memory, and the lock file goes.
TEST_F(ZarnelPool, ACloseWithoutSaveLeavesTheAdminFilesAsTheyWere) {
  {
    zn_pool_testing::Pool pool(root_);
    ASSERT_EQ(text_of(pool.open(log_.get())), "");
    ASSERT_EQ(text_of(pool.close(true, log_.get())), "");
  }
  const std::map<std::string, Bytes> before = admin_files(root_);
  ASSERT_EQ(before.count("states.dat"), 1u);
  ASSERT_EQ(before.count("statistics.dat"), 1u);
  ASSERT_EQ(before.count("settings.dat"), 1u);

  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log_.get())), "");
  EXPECT_TRUE(zn_pool_testing::path_exists(admin("file_lock.txt")));
  zn_states_set(pool.get()->states, ZN_STATES_MAX_CLUSTER_RUN_SIZE, 12345);
  zn_statistics_add(pool.get()->statistics, nullptr, ZN_STAT_OP_STORE_BLOB_COUNT, 7);
  ASSERT_EQ(text_of(pool.close(false, log_.get())), "");
  EXPECT_EQ(admin_files(root_), before);
}

// A second pool object on a root this process holds open is refused with
// 10019 naming the root; the first goes on serving.
TEST_F(ZarnelPool, ASecondOpenInOneProcessIsRefused) {
  zn_pool_testing::Pool first(root_);
  ASSERT_EQ(text_of(first.open(log_.get())), "");
  EXPECT_TRUE(zn_zarnel_open_holds_root(root_.c_str()));
  zn_pool_testing::Pool second(root_);
  const u64 es = second.open(log_.get());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_BUSY);
  EXPECT_NE(text_of(es).find(root_.substr(0, root_.size() - 1)), std::string::npos);
  EXPECT_TRUE(zn_pool_testing::path_exists(admin("file_lock.txt")));

  Bytes tag;
  Bytes back;
  const Bytes data = random_bytes(40 * 1024, 4);
  ASSERT_EQ(text_of(zn_pool_testing::store_blob(first.get(), data, &tag, log_.get())), "");
  ASSERT_EQ(text_of(zn_pool_testing::retrieve_blob(first.get(), tag, &back, log_.get())), "");
  EXPECT_TRUE(back == data);
  EXPECT_EQ(text_of(first.close(true, log_.get())), "");
  EXPECT_FALSE(zn_zarnel_open_holds_root(root_.c_str()));
}

// Another process holding the pool: 10002 naming its process id; once it
// closed, the pool opens here.
TEST_F(ZarnelPoolCrash, AnotherProcessHoldingThePoolIsNamed) {
  zn_pool_testing::HeldPool holder(root_, {});
  ASSERT_EQ(holder.answer(), 0);
  {
    zn_pool_testing::Pool pool(root_);
    const u64 es = pool.open(log_.get());
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_CONCURRENT_ACCESS);
    EXPECT_NE(text_of(es).find("process ID of " + std::to_string(holder.pid())), std::string::npos);
  }
  EXPECT_EQ(holder.release(), 0);
  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log_.get())), "");
  EXPECT_EQ(zn_states_get(pool.get()->states, ZN_STATES_UNCLEAN_SHUTDOWN), 0);
  EXPECT_EQ(text_of(pool.close(true, log_.get())), "");
}

// A process killed while it held the pool, after a store it was told had
// succeeded: the next open counts the unclean stop and recovers from it
// before it returns (a new integrity tag, the journal empty, the unclean
// mark cleared on disk); the acknowledged BLOB reads back.
TEST_F(ZarnelPoolCrash, AKilledHolderIsAnUncleanStopAndItsStoreReadsBack) {
  const Bytes data = random_bytes(160 * 1024, 5);
  zn_pool_testing::HeldPool holder(root_, [&](zn_zarnel* pool, log_object* log, Bytes* report) {
    // The session stays open until the kill: its transaction never
    // flushes, so its clusters stay journaled.
    auto* session = new zn_pool_testing::Session(pool, log);
    if (code_of(session->begin()) != 0) return 1;
    return code_of(session->store(data, report)) == 0 ? 0 : 1;
  });
  ASSERT_EQ(holder.answer(), 0);
  const Bytes tag = holder.report();
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(holder.kill(), 1000 + SIGKILL);
  ASSERT_TRUE(zn_pool_testing::path_exists(admin("file_lock.txt")));
  const i64 tag_before = saved_states(admin("states.dat"))[ZN_STATES_INTEGRITY_TAG];

  zn_pool_testing::Pool pool(root_);
  ASSERT_EQ(text_of(pool.open(log_.get())), "");
  zn_zarnel* p = pool.get();
  EXPECT_EQ(zn_statistics_get(p->statistics, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
  EXPECT_NE(log_.text().find("The Zarnel was uncleanly shut down."), std::string::npos);
  EXPECT_EQ(zn_states_get(p->states, ZN_STATES_UNCLEAN_SHUTDOWN), 0);
  EXPECT_FALSE(zn_integrity_is_checking(p->integrity));
  EXPECT_TRUE(zn_master_journal_is_empty(p->master_journal));
  const i64 tag_now = zn_states_get(p->states, ZN_STATES_INTEGRITY_TAG);
  EXPECT_NE(tag_now, tag_before);
  EXPECT_EQ(saved_states(admin("states.dat"))[ZN_STATES_UNCLEAN_SHUTDOWN], 0);

  Bytes back;
  ASSERT_EQ(text_of(zn_pool_testing::retrieve_blob(p, tag, &back, log_.get())), "");
  EXPECT_TRUE(back == data);
  EXPECT_EQ(text_of(pool.close(true, log_.get())), "");
}

// A holder changes ClusterFatBlockletPercent_ for the next open and is
// killed before any later save: the settings file holds the new value, and
// the states file the cluster-table verify that value asks for.
TEST_F(ZarnelPoolCrash, AKilledHolderKeepsTheVerifyItsLocalUpdateAsked) {
  zn_settings* settings = zn_pool_testing::small_settings();
  const i64 fat = zn_settings_get_integer(settings, ZN_SETTING_ClusterFatBlockletPercent_);
  zn_settings_destroy(settings);
  zn_pool_testing::HeldPool holder(root_, [fat](zn_zarnel* pool, log_object* log, Bytes*) {
    zn_settings_array* array = zn_settings_array_create();
    zn_settings_array_set_integer(array, ZN_SETTING_ClusterFatBlockletPercent_, fat - 10);
    const u32 code = code_of(zn_zarnel_update_settings_locally(pool, array, log, true));
    zn_settings_array_destroy(array);
    return code == 0 ? 0 : 1;
  });
  ASSERT_EQ(holder.answer(), 0);
  EXPECT_EQ(holder.kill(), 1000 + SIGKILL);

  zn_settings* saved = zn_settings_create();
  zn_statistics* scratch = zn_statistics_create();
  EXPECT_EQ(text_of(zn_settings_load(scratch, nullptr, saved, admin("settings.dat").c_str())), "");
  EXPECT_EQ(zn_settings_get_integer(saved, ZN_SETTING_ClusterFatBlockletPercent_), fat - 10);
  zn_statistics_destroy(scratch);
  zn_settings_destroy(saved);
  EXPECT_EQ(saved_states(admin("states.dat"))[ZN_STATES_CLUSTER_TABLE_VERIFY],
            ZN_ZARNEL_CLUSTER_TABLE_VERIFY_TRIGGERED);
}

// The defaults make, open, store, close and reopen too. Their index and
// caches are allocated and zeroed at the create and at each open: about 6
// CPU seconds, more than this program's share of CI, so the case runs when
// ZN_POOL_DEFAULTS=1 is set (by hand, in a soak).
TEST(ZarnelPoolDefaults, APoolAtTheDefaultsKeepsASmallBlob) {
  if (getenv("ZN_POOL_DEFAULTS") == nullptr)
    GTEST_SKIP() << "a pool at the defaults: set ZN_POOL_DEFAULTS=1 to run it";
  ASSERT_TRUE(zn_pool_testing::start_halvex());
  zn_pool_testing::ScratchRoot scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string root = scratch.pool_root("defaults");
  zn_pool_testing::Log log;
  zn_settings* settings = zn_pool_testing::default_settings();
  ASSERT_EQ(text_of(zn_pool_testing::create_pool(root, settings, log.get())), "");
  zn_settings_destroy(settings);
  const Bytes data = random_bytes(20 * 1024, 6);
  Bytes tag;
  {
    zn_pool_testing::Pool pool(root);
    ASSERT_EQ(text_of(pool.open(log.get())), "");
    ASSERT_EQ(text_of(zn_pool_testing::store_blob(pool.get(), data, &tag, log.get())), "");
    ASSERT_EQ(text_of(pool.close(true, log.get())), "");
  }
  zn_pool_testing::Pool pool(root);
  ASSERT_EQ(text_of(pool.open(log.get())), "");
  Bytes back;
  ASSERT_EQ(text_of(zn_pool_testing::retrieve_blob(pool.get(), tag, &back, log.get())), "");
  EXPECT_TRUE(back == data);
  EXPECT_EQ(text_of(pool.close(true, log.get())), "");
}

}  // namespace zn_zarnel_pool_test
}  // namespace
