#include "zarnel/local/zn_zarnel_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "halvex/containers/hx_kvparam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_file.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string t = es_text(es, 1);
  es_free(es);
  return t;
}

// The messages of a stack, oldest first, with its code; the stack freed.
struct Failure {
  u32 code = 0;
  std::vector<std::string> messages;
};
Failure failure_of(u64 es) {
  Failure f;
  if (es == 0) return f;
  f.code = es_code(es);
  for (u64 i = 0; i < es_count(es); i++) f.messages.emplace_back(es_message(es, i));
  es_free(es);
  return f;
}

// The profile pools are created with passes every rule and the header
// log's own check, and is small where it matters.
TEST(SmallValidProfile, PassesEveryRuleAndTheHeaderLogCheck) {
  zn_settings* s = zn_settings_create();
  zn_settings_small_testing::apply_valid(s);
  u32 first = 0;
  EXPECT_EQ(text_of(zn_settings_verify_all(s, &first)), "") << "setting " << first;
  EXPECT_EQ(first, zn_settings_count(s));
  zn_states* states = zn_states_create();
  EXPECT_EQ(text_of(zn_cluster_header_log_validate_settings(s, states, nullptr)), "");
  zn_states_destroy(states);
  EXPECT_LE(zn_settings_get_integer(s, ZN_SETTING_ClusterQueueSize), 262144);
  EXPECT_LE(zn_settings_get_integer(s, ZN_SETTING_ClusterBodyCacheSize), 262144);
  EXPECT_LE(zn_settings_get_integer(s, ZN_SETTING_ClusterHeaderCacheSize), 1048576);
  zn_settings_destroy(s);
}

// A pool object as the opening code leaves it for the settings code: the
// small valid profile, statistics and states, the settings file written, a
// root with "admin/"; no index or cluster cache.
class ZarnelSettings : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    MemoryScratchTest::SetUp();
    if (dir_.empty()) return;
    ASSERT_EQ(mkdir(p("admin").c_str(), 0755), 0);
    if (!hx::kvparam::is_initialised()) {
      hx_kvparam_initialise();
      own_kvparam_ = true;
    }
    pool_ = zn_zarnel_create((dir_ + "/").c_str());
    zn_settings_small_testing::apply_valid(pool_->settings);
    // Tenures below their ceiling, so a test can raise them.
    zn_settings_set_integer(pool_->settings, ZN_SETTING_BlockletTenureThreshold_, 100);
    zn_settings_set_integer(pool_->settings, ZN_SETTING_BLOBTenureThreshold_, 100);
    zn_settings_copy(pool_->settings, pool_->pending_settings);  // as the opening code does
    pool_->statistics = zn_statistics_create();
    pool_->states = zn_states_create();
    zn_states_set(pool_->states, ZN_STATES_INITIAL_COMPRESSION_FUNCTION,
                  zn_settings_get_integer(pool_->settings, ZN_SETTING_CompressionFunction));
    ASSERT_EQ(zn_settings_save(pool_->statistics, nullptr, pool_->settings,
                               zn_zarnel_get_settings_path(pool_)),
              0u);
    array_ = zn_settings_array_create();
  }
  void TearDown() override {
    if (array_ != nullptr) zn_settings_array_destroy(array_);
    if (pool_ != nullptr) {
      if (pool_->work_queue != nullptr) {
        zn_work_queue_terminate(pool_->work_queue, log_.get());
        zn_work_queue_destroy(pool_->work_queue);
      }
      zn_states_destroy(pool_->states);
      zn_statistics_destroy(pool_->statistics);
      zn_zarnel_destroy(pool_);
    }
    if (own_kvparam_) hx_kvparam_finalise();
    MemoryScratchTest::TearDown();
  }
  // The integer setting `id` as the settings file holds it now.
  i64 saved(u32 id) {
    zn_settings* s = zn_settings_create();
    EXPECT_EQ(text_of(zn_settings_load(pool_->statistics, nullptr, s,
                                       zn_zarnel_get_settings_path(pool_))),
              "");
    const i64 v = zn_settings_get_integer(s, id);
    zn_settings_destroy(s);
    return v;
  }
  i64 current(u32 id) { return zn_settings_get_integer(pool_->settings, id); }
  // State `id` as the states file holds it now.
  i64 saved_state(u32 id) {
    zn_states* states = zn_states_create();
    zn_statistics* scratch = zn_statistics_create();
    EXPECT_EQ(
        text_of(zn_states_load(states, log_.get(), scratch, p("admin/states.dat").c_str(), true)),
        "");
    const i64 v = zn_states_get(states, id);
    zn_statistics_destroy(scratch);
    zn_states_destroy(states);
    return v;
  }

  zn_zarnel* pool_ = nullptr;
  zn_settings_array* array_ = nullptr;
  hx_disk_test::CapturedLog log_;
  bool own_kvparam_ = false;
};

TEST_F(ZarnelSettings, RaisingTenureIsRefusedWithEveryTextInOrder) {
  zn_settings_array_set_integer(array_, ZN_SETTING_BlockletTenureThreshold_, 200);
  zn_settings_array_set_integer(array_, ZN_SETTING_BLOBTenureThreshold_, 300);
  for (bool locally : {false, true}) {
    const Failure f =
        failure_of(locally ? zn_zarnel_update_settings_locally(pool_, array_, log_.get(), true)
                           : zn_zarnel_update_settings(pool_, array_, log_.get()));
    EXPECT_EQ(f.code, ZN_ERROR_BAD_SETTINGS);
    EXPECT_EQ(f.messages, (std::vector<std::string>{
                              "Blocklet tenure threshold cannot be increased (from 100 to 200).",
                              "BLOB tenure threshold cannot be increased (from 100 to 300).",
                              "The settings provided are invalid.",
                              "Error updating settings.",
                          }));
    EXPECT_EQ(current(ZN_SETTING_BLOBTenureThreshold_), 100);
    EXPECT_EQ(saved(ZN_SETTING_BLOBTenureThreshold_), 100);
  }
}

// Each rule by one change that breaks it; the first broken rule answers.
TEST_F(ZarnelSettings, ValidationRulesInOrder) {
  const struct {
    const char* what;
    u32 id;
    i64 value;
    u32 code;
    const char* first_message;
  } cases[] = {
      {"create-time", ZN_SETTING_HashFunction, 1, ZN_ERROR_BAD_SETTINGS,
       "Create-time settings are fixed and cannot be modified: HashFunction is different."},
      {"verify", ZN_SETTING_ClusterHeaderCacheSize, 1024, ZN_ERROR_BAD_SETTINGS,
       "The cluster header cache size must be at least 1M."},
      {"tenure", ZN_SETTING_BLOBTenureThreshold_, 101, ZN_ERROR_BAD_SETTINGS,
       "BLOB tenure threshold cannot be increased (from 100 to 101)."},
      {"lowered", ZN_SETTING_BLOBTreeMaximumSubTrees, 1, ZN_ERROR_BAD_SETTINGS,
       "BLOBTreeMaximumSubTrees is currently set to 2. It cannot be set lower than this."},
      {"tenure lowered", ZN_SETTING_BLOBTenureThreshold_, 99, 0, nullptr},
  };
  zn_settings_set_integer(pool_->settings, ZN_SETTING_BLOBTreeMaximumSubTrees, 2);
  for (const auto& c : cases) {
    zn_settings* next = zn_settings_create();
    zn_settings_copy(pool_->settings, next);
    zn_settings_set_integer(next, c.id, c.value);
    const Failure f = failure_of(zn_zarnel_validate_settings(pool_, log_.get(), next));
    EXPECT_EQ(f.code, c.code) << c.what;
    if (c.first_message != nullptr && !f.messages.empty()) {
      EXPECT_EQ(f.messages.front(), c.first_message) << c.what;
    }
    zn_settings_destroy(next);
  }
}

// The header log's own check runs on the new settings: thresholds a byte
// apart pass the setting rules, but the log counts whole entries and finds
// them equal.
TEST_F(ZarnelSettings, HeaderLogConsistencyIsARule) {
  zn_settings* next = zn_settings_create();
  zn_settings_copy(pool_->settings, next);
  zn_settings_set_integer(next, ZN_SETTING_ClusterHeaderCriticalSpaceThreshold, 1048577);
  zn_settings_set_integer(next, ZN_SETTING_ClusterHeaderLowSpaceThreshold, 1048578);
  zn_settings_set_integer(next, ZN_SETTING_ClusterHeaderMinimumCapacity, 2097152);
  const Failure f = failure_of(zn_zarnel_validate_settings(pool_, log_.get(), next));
  EXPECT_EQ(f.code, ZN_ERROR_BAD_SETTINGS);
  ASSERT_FALSE(f.messages.empty());
  EXPECT_EQ(f.messages.front().rfind("The ClusterHeaderLowSpaceThreshold setting is too small.", 0),
            0u)
      << f.messages.front();
  zn_settings_destroy(next);
}

TEST_F(ZarnelSettings, CompressionWarningsStopNothing) {
  const struct {
    i64 initial, next;
    const char* warning;
  } cases[] = {
      {0, 7, "Turning on compression in a repository created with compression\ndisabled"},
      {7, 0, "Turning off compression in a repository created with compression\nenabled"},
  };
  for (const auto& c : cases) {
    zn_states_set(pool_->states, ZN_STATES_INITIAL_COMPRESSION_FUNCTION, c.initial);
    zn_settings* next = zn_settings_create();
    zn_settings_copy(pool_->settings, next);
    zn_settings_set_integer(next, ZN_SETTING_CompressionFunction, c.next);
    EXPECT_EQ(text_of(zn_zarnel_validate_settings(pool_, log_.get(), next)), "");
    EXPECT_TRUE(log_.has(LOG_WARNING, c.warning)) << c.warning;
    zn_settings_destroy(next);
  }
}

// A remote update may change run-time settings only; INIFilePath names a
// file on the server's machine and counts as local.
TEST_F(ZarnelSettings, RemoteUpdateRefusesWhatOnlyChangesLocally) {
  const struct {
    u32 id;
    const char* text;
    const char* message;
  } cases[] = {
      {ZN_SETTING_ClusterBodyCacheSize, "512K",
       "ClusterBodyCacheSize can only be changed locally."},
      {ZN_SETTING_INIFilePath, "extra.ini", "INIFilePath can only be changed locally."},
  };
  for (const auto& c : cases) {
    zn_settings_array* array = zn_settings_array_create();
    ASSERT_EQ(text_of(zn_settings_array_set_text(array, c.id, c.text)), "");
    const Failure f = failure_of(zn_zarnel_update_settings(pool_, array, log_.get()));
    EXPECT_EQ(f.code, ZN_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(f.messages, (std::vector<std::string>{c.message, "Error updating settings."}));
    zn_settings_array_destroy(array);
  }
  EXPECT_EQ(zn_settings_string(pool_->settings, ZN_SETTING_INIFilePath), "");
}

// A run-time change is saved, becomes current at once and reaches the
// work queue's throttle.
TEST_F(ZarnelSettings, RemoteUpdateAppliesRunTimeSettings) {
  ASSERT_EQ(
      zn_work_queue_create(pool_->settings, pool_->statistics, log_.get(), &pool_->work_queue), 0u);
  zn_settings_array_set_integer(array_, ZN_SETTING_MaxDisk, 1 << 30);
  zn_settings_array_set_integer(array_, ZN_SETTING_WorkQueueThrottlePercent, 50);
  EXPECT_EQ(text_of(zn_zarnel_update_settings(pool_, array_, log_.get())), "");
  EXPECT_EQ(current(ZN_SETTING_MaxDisk), 1 << 30);
  EXPECT_EQ(saved(ZN_SETTING_MaxDisk), 1 << 30);
  EXPECT_EQ(pool_->work_queue->throttle_percent, 50u);
  EXPECT_TRUE(log_.has(LOG_NOTICE, "MaxDisk has changed from"));
}

// A local update writes the file for the next open and leaves the current
// settings; a fat-blocklet change asks for a cluster table verify.
TEST_F(ZarnelSettings, LocalUpdateWritesForTheNextOpen) {
  const i64 fat = current(ZN_SETTING_ClusterFatBlockletPercent_);
  const i64 verify_before = zn_states_get(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY);
  ASSERT_NE(verify_before, ZN_ZARNEL_CLUSTER_TABLE_VERIFY_TRIGGERED);
  zn_settings_array_set_integer(array_, ZN_SETTING_BLOBTenureThreshold_, 50);
  EXPECT_EQ(text_of(zn_zarnel_update_settings_locally(pool_, array_, log_.get(), true)), "");
  EXPECT_EQ(current(ZN_SETTING_BLOBTenureThreshold_), 100);
  EXPECT_EQ(saved(ZN_SETTING_BLOBTenureThreshold_), 50);
  EXPECT_EQ(zn_states_get(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY), verify_before);

  zn_settings_array_set_integer(array_, ZN_SETTING_ClusterFatBlockletPercent_, fat - 10);
  EXPECT_EQ(text_of(zn_zarnel_update_settings_locally(pool_, array_, log_.get(), true)), "");
  EXPECT_EQ(zn_states_get(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY),
            ZN_ZARNEL_CLUSTER_TABLE_VERIFY_TRIGGERED);
  EXPECT_TRUE(log_.has(LOG_NOTICE,
                       "Setting ClusterFatBlockletPercent_ has changed. An automatic cluster "
                       "table verify has been triggered."));
  EXPECT_EQ(current(ZN_SETTING_ClusterFatBlockletPercent_), fat);
  EXPECT_EQ(saved(ZN_SETTING_ClusterFatBlockletPercent_), fat - 10);

  EXPECT_EQ(hx::assertion_message(
                [&] { zn_zarnel_update_settings_locally(pool_, array_, log_.get(), false); }),
            "Attempting to skip settings validation checks in non-debug build.");
}

// The verify a fat-blocklet change asks for is on disk before the setting
// is: the states file holds the trigger once the update returns.
TEST_F(ZarnelSettings, LocalUpdateSavesTheVerifyBeforeTheSetting) {
  const i64 fat = current(ZN_SETTING_ClusterFatBlockletPercent_);
  zn_settings_array_set_integer(array_, ZN_SETTING_ClusterFatBlockletPercent_, fat - 10);
  EXPECT_EQ(text_of(zn_zarnel_update_settings_locally(pool_, array_, log_.get(), true)), "");
  EXPECT_EQ(saved(ZN_SETTING_ClusterFatBlockletPercent_), fat - 10);
  EXPECT_EQ(saved_state(ZN_STATES_CLUSTER_TABLE_VERIFY), ZN_ZARNEL_CLUSTER_TABLE_VERIFY_TRIGGERED);
}

// The states file cannot be written (a non-empty directory stands in its
// place, which the replace cannot put a file over): the update fails, the
// settings file keeps its bytes and the state its value.
TEST_F(ZarnelSettings, LocalUpdateWhoseVerifyCannotBeSavedChangesNothing) {
  const i64 fat = current(ZN_SETTING_ClusterFatBlockletPercent_);
  const i64 verify_before = zn_states_get(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY);
  const std::string settings_before = hx_disk_test::read_text(zn_zarnel_get_settings_path(pool_));
  ASSERT_EQ(mkdir(p("admin/states.dat").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(p("admin/states.dat/x").c_str(), 0755), 0);
  zn_settings_array_set_integer(array_, ZN_SETTING_ClusterFatBlockletPercent_, fat - 10);
  const Failure f = failure_of(zn_zarnel_update_settings_locally(pool_, array_, log_.get(), true));
  ASSERT_FALSE(f.messages.empty());
  EXPECT_EQ(f.messages.back(), "Error updating settings.");
  EXPECT_NE(std::find(f.messages.begin(), f.messages.end(), "Error writing states to states file."),
            f.messages.end());
  EXPECT_EQ(hx_disk_test::read_text(zn_zarnel_get_settings_path(pool_)), settings_before);
  EXPECT_EQ(zn_states_get(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY), verify_before);
  EXPECT_FALSE(log_.has(LOG_NOTICE, "An automatic cluster table verify has been triggered."));
}

// The settings file cannot be written: the update fails and the trigger
// does not stay in memory; the states file, which took it first, gets the
// value of before back at the next states save.
TEST_F(ZarnelSettings, LocalUpdateWhoseSettingCannotBeSavedKeepsNoTrigger) {
  const i64 fat = current(ZN_SETTING_ClusterFatBlockletPercent_);
  const i64 verify_before = zn_states_get(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY);
  const std::string settings = zn_zarnel_get_settings_path(pool_);
  ASSERT_EQ(unlink(settings.c_str()), 0);
  ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((settings + "/x").c_str(), 0755), 0);
  zn_settings_array_set_integer(array_, ZN_SETTING_ClusterFatBlockletPercent_, fat - 10);
  const Failure f = failure_of(zn_zarnel_update_settings_locally(pool_, array_, log_.get(), true));
  ASSERT_FALSE(f.messages.empty());
  EXPECT_EQ(f.messages.back(), "Error updating settings.");
  EXPECT_EQ(zn_states_get(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY), verify_before);
  EXPECT_FALSE(log_.has(LOG_NOTICE, "An automatic cluster table verify has been triggered."));
  ASSERT_EQ(text_of(zn_states_save(pool_->states, log_.get(), pool_->statistics,
                                   p("admin/states.dat").c_str(), false)),
            "");
  EXPECT_EQ(saved_state(ZN_STATES_CLUSTER_TABLE_VERIFY), verify_before);
}

// SetSettings arrives from several connections at once: the updates of one
// pool take turns, so the file and the current settings end equal, on one
// of the values sent last.
class ZarnelSettingsThreads : public ZarnelSettings {};

TEST_F(ZarnelSettingsThreads, ConcurrentRemoteUpdatesTakeTurns) {
  constexpr int kUpdates = 20;
  auto run = [&](i64 base) {
    zn_settings_array* array = zn_settings_array_create();
    for (int i = 1; i <= kUpdates; i++) {
      zn_settings_array_set_integer(array, ZN_SETTING_MaxDisk, base + i);
      EXPECT_EQ(text_of(zn_zarnel_update_settings(pool_, array, nullptr)), "");
    }
    zn_settings_array_destroy(array);
  };
  std::thread a(run, 1000000);
  std::thread b(run, 2000000);
  a.join();
  b.join();
  const i64 last = current(ZN_SETTING_MaxDisk);
  EXPECT_TRUE(last == 1000000 + kUpdates || last == 2000000 + kUpdates) << last;
  EXPECT_EQ(saved(ZN_SETTING_MaxDisk), last);
}

// The cluster cache sizes its header cache from the current settings: a
// run-time change reaches a started cache at once, and the estimate then
// counts what the cache reports.
TEST_F(ZarnelSettings, RemoteUpdateReachesTheClusterCache) {
  const std::string root = dir_ + "/";
  ASSERT_EQ(text_of(hx_quarantine_create(nullptr, 0, p("quarantine").c_str(), 1 << 30,
                                         HX_QUARANTINE_EVENTS_UNLIMITED, &pool_->quarantine)),
            "");
  ASSERT_EQ(text_of(zn_cluster_header_log_create(pool_->statistics, pool_->settings, pool_->states,
                                                 log_.get(), root.c_str())),
            "");
  ASSERT_EQ(text_of(zn_cluster_cache_create(&pool_->cluster_cache, log_.get(), pool_->statistics,
                                            pool_->states, root.c_str(), pool_->settings, nullptr,
                                            pool_->quarantine, nullptr, nullptr, true)),
            "");
  const i64 size = current(ZN_SETTING_ClusterHeaderCacheSize);
  const u64 before = pool_->cluster_cache->header_limit;
  zn_settings_array_set_integer(array_, ZN_SETTING_ClusterHeaderCacheSize, 4 * size);
  EXPECT_EQ(text_of(zn_zarnel_update_settings(pool_, array_, log_.get())), "");
  EXPECT_EQ(pool_->cluster_cache->header_limit,
            zn_cluster_cache_get_header_slots(pool_->settings, pool_->states));
  EXPECT_GT(pool_->cluster_cache->header_limit, before);
  EXPECT_NE(zn_zarnel_get_cluster_body_tree(pool_), nullptr);

  zn_memory_report report{};
  EXPECT_EQ(zn_zarnel_get_memory_estimate(pool_, &report), 0u);
  EXPECT_GT(report.cluster_headers, 0u);

  EXPECT_EQ(text_of(zn_cluster_cache_destroy(pool_->cluster_cache, log_.get())), "");
  pool_->cluster_cache = nullptr;
  hx_quarantine_destroy(pool_->quarantine);
  pool_->quarantine = nullptr;
}

// What the pool asks of its index: the cache mode, the cycles held in a
// mode (the registry's call), and the index's figure in the estimate.
TEST_F(ZarnelSettings, IndexAnswers) {
  EXPECT_EQ(zn_zarnel_get_index_mode_cycle_count(pool_, 2), 0u);  // no index yet
  constexpr u32 kMemory = 2;
  ASSERT_EQ(
      text_of(zn_index_create(log_.get(), pool_->statistics, pool_->states,
                              (dir_ + "/index/").c_str(), pool_->settings, kMemory, &pool_->index)),
      "");
  bool created = false;
  const i64 cycle = current(ZN_SETTING_IndexCycleSize_);
  ASSERT_EQ(text_of(zn_index_open(pool_->index, log_.get(), 2 * cycle, &created, nullptr)), "");
  EXPECT_EQ(zn_zarnel_get_index_cache_mode(pool_), kMemory);
  EXPECT_EQ(zn_zarnel_get_index_mode_cycle_count(pool_, kMemory), 2u);
  EXPECT_EQ(zn_zarnel_get_index_mode_cycle_count(pool_, 0), 0u);
  zn_memory_report report{};
  EXPECT_EQ(zn_zarnel_get_memory_estimate(pool_, &report), 0u);
  EXPECT_GT(report.index, 0u);  // the tree at least; cycles load on first use
  EXPECT_GE(report.total, pool_->baseline_memory + report.index);
  EXPECT_EQ(text_of(zn_index_close(pool_->index, log_.get())), "");
  pool_->index = nullptr;
}

// Updates between two opens build on what the file holds: a later update
// of either kind keeps an earlier local one, and a refused update leaves
// nothing behind.
TEST_F(ZarnelSettings, UpdatesBetweenOpensKeepOneAnother) {
  const i64 body_cache = current(ZN_SETTING_ClusterBodyCacheSize);
  const i64 fat = current(ZN_SETTING_ClusterFatBlockletPercent_);
  auto update = [&](bool locally, u32 id, i64 value) {
    zn_settings_array* array = zn_settings_array_create();
    zn_settings_array_set_integer(array, id, value);
    const u64 es = locally ? zn_zarnel_update_settings_locally(pool_, array, log_.get(), true)
                           : zn_zarnel_update_settings(pool_, array, log_.get());
    zn_settings_array_destroy(array);
    return failure_of(es).code;
  };
  EXPECT_EQ(update(true, ZN_SETTING_ClusterBodyCacheSize, 2 * body_cache), 0u);
  EXPECT_EQ(update(false, ZN_SETTING_MaxDisk, 1 << 30), 0u);
  EXPECT_EQ(update(false, ZN_SETTING_BLOBTenureThreshold_, 101), ZN_ERROR_BAD_SETTINGS);
  EXPECT_EQ(update(false, ZN_SETTING_ClusterQueueThreadCount, 2), ZN_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(update(true, ZN_SETTING_ClusterFatBlockletPercent_, fat - 10), 0u);

  EXPECT_EQ(saved(ZN_SETTING_ClusterBodyCacheSize), 2 * body_cache);
  EXPECT_EQ(saved(ZN_SETTING_MaxDisk), 1 << 30);
  EXPECT_EQ(saved(ZN_SETTING_ClusterFatBlockletPercent_), fat - 10);
  EXPECT_EQ(saved(ZN_SETTING_BLOBTenureThreshold_), 100);
  EXPECT_EQ(saved(ZN_SETTING_ClusterQueueThreadCount), current(ZN_SETTING_ClusterQueueThreadCount));
  // Only the run-time change is current; the local ones wait for the open.
  EXPECT_EQ(current(ZN_SETTING_MaxDisk), 1 << 30);
  EXPECT_EQ(current(ZN_SETTING_ClusterBodyCacheSize), body_cache);
  EXPECT_EQ(current(ZN_SETTING_ClusterFatBlockletPercent_), fat);
}

TEST_F(ZarnelSettings, ExtraParameters) {
  hx_disk_test::write_text(p("admin/extra.ini"), "[zarnel_test]\nanswer = 42\n");
  hx_disk_test::write_text(p("absolute.ini"), "[zarnel_test]\nanswer = 43\n");
  auto answer = [] {
    rope* r = hx_kvparam_get_string("zarnel_test.answer");
    std::string v = r == nullptr ? "" : rope_cstr(r);
    if (r != nullptr) rope_destroy(r);
    return v;
  };
  const std::string root = dir_ + "/";
  const struct {
    std::string setting;
    std::string answer;
    u32 level;
    std::string logged;
  } cases[] = {
      {"admin/extra.ini", "42", LOG_NOTICE, "Loaded extra parameters from admin/extra.ini."},
      {p("absolute.ini"), "43", LOG_NOTICE, "Loaded extra parameters from " + p("absolute.ini")},
      {"admin/missing.ini", "43", LOG_WARNING, "missing.ini"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(
        text_of(zn_settings_set_string(pool_->settings, ZN_SETTING_INIFilePath, c.setting.c_str())),
        "");
    EXPECT_EQ(text_of(zn_zarnel_load_extra_parameters(log_.get(), root.c_str(), pool_->settings)),
              "")
        << c.setting;
    EXPECT_EQ(answer(), c.answer) << c.setting;
    EXPECT_TRUE(log_.has(c.level, c.logged)) << c.setting;
  }
  // An empty setting loads nothing and logs nothing.
  ASSERT_EQ(text_of(zn_settings_set_string(pool_->settings, ZN_SETTING_INIFilePath, "")), "");
  const size_t lines = log_.lines().size();
  EXPECT_EQ(text_of(zn_zarnel_load_extra_parameters(log_.get(), root.c_str(), pool_->settings)),
            "");
  EXPECT_EQ(log_.lines().size(), lines);
}

// Without an index or a started cache the estimate is the baseline, the
// caches, the queue and the largest buffer set.
TEST_F(ZarnelSettings, MemoryEstimateFromTheSettings) {
  zn_memory_report report;
  report.cluster_bodies = 12345;  // cleared first
  EXPECT_EQ(zn_zarnel_get_memory_estimate(pool_, &report), 0u);
  const zn_settings* s = pool_->settings;
  auto v = [&](u32 id) { return static_cast<u64>(zn_settings_get_integer(s, id)); };
  const u64 blocklets = v(ZN_SETTING_BlockletBufferSize);
  const u64 buffers = std::max(
      {v(ZN_SETTING_StoreBufferSize) + blocklets, v(ZN_SETTING_RetrieveBufferSize) + blocklets,
       v(ZN_SETTING_RetrieveStreamBufferSize), v(ZN_SETTING_DeleteBufferSize_) + blocklets});
  EXPECT_EQ(report.total, pool_->baseline_memory + v(ZN_SETTING_ClusterHeaderCacheSize) +
                              v(ZN_SETTING_ClusterBodyCacheSize) + v(ZN_SETTING_ClusterQueueSize) +
                              buffers);
  EXPECT_EQ(report.cluster_bodies, 0u);
  EXPECT_EQ(report.index, 0u);
}

}  // namespace
