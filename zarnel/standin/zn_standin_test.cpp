#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/standin/zn_blob_standin.h"
#include "zarnel/standin/zn_maint_standin.h"
#include "zarnel/standin/zn_pool_standin.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

struct Call {
  const char* name;
  std::function<u64()> run;
};

TEST(ZnStandin, ErrorStackServicesAnswerNotSupportedNamingThemselves) {
  zn_store_stream* stream = nullptr;
  const std::vector<Call> calls = {
      {"zn_store_stream_create",
       [&] {
         stream = reinterpret_cast<zn_store_stream*>(0x1);
         return zn_store_stream_create(nullptr, nullptr, nullptr, nullptr, nullptr, &stream);
       }},
      {"zn_store_parsed_finish", [] { return zn_store_parsed_finish(nullptr, nullptr, nullptr); }},
      {"zn_trans_report_server", [] { return zn_trans_report_server(nullptr, nullptr); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    u64 es = c.run();
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(es_count(es), 3u);
    EXPECT_STREQ(es_message(es, 0), "Internal reference #5741D1E0.");
    EXPECT_STREQ(es_message(es, 1), c.name);
    EXPECT_STREQ(es_message(es, 2), "This operation is not supported.");
    es_free(es);
  }
  // Creators leave nothing behind.
  EXPECT_EQ(stream, nullptr);
}

TEST(ZnStandin, OtherServicesAreAssertions) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"zn_store_stream_tell", [] { zn_store_stream_tell(nullptr); }},
      {"zn_verify_scrub_destroy", [] { zn_verify_scrub_destroy(nullptr); }},
  };
  for (const auto& [name, call] : calls)
    EXPECT_EQ(hx::assertion_message(call), std::string(name) + " is not supported.");
}

// The registration every fake interface uses: one fake per interface, for
// one scope.
struct ProbeFake {
  virtual ~ProbeFake() = default;
};

TEST(ZnStandin, ARegisteredFakeIsFoundForOneScope) {
  EXPECT_EQ(zn::standin_fake<ProbeFake>(), nullptr);
  {
    ProbeFake fake;
    zn::scoped_standin_fake<ProbeFake> registered(&fake);
    EXPECT_EQ(zn::standin_fake<ProbeFake>(), &fake);
    ProbeFake second;
    EXPECT_EQ(hx::assertion_message([&] { zn::scoped_standin_fake<ProbeFake> again(&second); }),
              "A stand-in fake is already registered.");
    EXPECT_EQ(zn::standin_fake<ProbeFake>(), &fake);
  }
  EXPECT_EQ(zn::standin_fake<ProbeFake>(), nullptr);
}

// A pool record over default settings and fresh statistics.
class PoolRecord : public ::testing::Test {
 protected:
  PoolRecord() {
    pool_.settings = zn_settings_create();
    pool_.statistics = zn_statistics_create();
  }
  ~PoolRecord() override {
    zn_statistics_destroy(pool_.statistics);
    zn_settings_destroy(pool_.settings);
  }
  zn_zarnel pool_;
};

TEST_F(PoolRecord, DiskUsageFailsOnceTheDiskStatisticReachesMaxDisk) {
  struct Row {
    i64 max_disk, used;
    bool exceeded;
  };
  const Row rows[] = {
      {0, 1 << 30, false},  // 0: unlimited
      {1000, 999, false},
      {1000, 1000, true},  // reaching the limit is enough
      {1000, 5000, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.used);
    zn_settings_set_integer(pool_.settings, ZN_SETTING_MaxDisk, r.max_disk);
    zn_statistics_add(pool_.statistics, nullptr, ZN_STAT_DISK,
                      r.used - zn_statistics_get(pool_.statistics, ZN_STAT_DISK));
    const u64 es = zn_zarnel_check_disk_usage(&pool_, nullptr);
    if (!r.exceeded) {
      EXPECT_EQ(es, 0u);
      continue;
    }
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_DISK_LIMIT);
    EXPECT_EQ(std::string(es_message(es, 0)),
              "Zarnel disk usage limit exceeded: Current usage = " + std::to_string(r.used) +
                  " bytes, MaxDisk = " + std::to_string(r.max_disk) + " bytes.");
    es_free(es);
  }
}

TEST_F(PoolRecord, DiskUsageSavesTheStatisticsOnceATrackedCounterMovedFarEnough) {
  char directory[] = "/tmp/zn_pool_record_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  pool_.statistics_path = std::string(directory) + "/statistics.dat";
  zn_statistics_add(pool_.statistics, nullptr, ZN_STAT_INPUT_BYTES, 1000);
  EXPECT_EQ(zn_zarnel_check_disk_usage(&pool_, nullptr), 0u);
  EXPECT_NE(access(pool_.statistics_path.c_str(), F_OK), 0);  // moved too little
  zn_statistics_add(pool_.statistics, nullptr, ZN_STAT_INPUT_BYTES, ZN_STATISTICS_SAVE_THRESHOLD);
  EXPECT_EQ(zn_zarnel_check_disk_usage(&pool_, nullptr), 0u);
  EXPECT_EQ(access(pool_.statistics_path.c_str(), F_OK), 0);
  unlink(pool_.statistics_path.c_str());
  rmdir(directory);
}

TEST_F(PoolRecord, AccessorsAnswerFromTheSettings) {
  EXPECT_EQ(zn_zarnel_get_hash_function(&pool_), 0u);
  EXPECT_EQ(zn_zarnel_get_hash_width(&pool_), zn_settings_get_hash_width(pool_.settings));
  EXPECT_EQ(zn_zarnel_get_tag_width(&pool_), zn_settings_get_tag_width(pool_.settings));
  EXPECT_EQ(zn_zarnel_get_setting(&pool_, ZN_SETTING_MaximumBlockletLength), 32768);
  EXPECT_FALSE(zn_zarnel_get_operation_logging(&pool_));
}

TEST_F(PoolRecord, TransactionHoldsOneOperationAtATime) {
  zn_transaction t;
  t.pool = &pool_;
  EXPECT_FALSE(zn_transaction_in_operation(&t));
  ASSERT_EQ(zn_transaction_start_operation(&t, nullptr, 0, 1, 0, 0), 0u);
  EXPECT_TRUE(zn_transaction_in_operation(&t));
  const u64 es = zn_transaction_start_operation(&t, nullptr, 0, 1, 0, 0);
  EXPECT_EQ(es_code(es), ZN_ERROR_CALL_ORDER);
  EXPECT_STREQ(es_message(es, 0), "Already in operation.");
  es_free(es);
  EXPECT_EQ(hx::assertion_message([&] { zn_transaction_wait_access(&t, nullptr); }),
            "Cannot wait for access while in operation.");
  EXPECT_EQ(zn_transaction_finish_operation(&t), 0u);
  EXPECT_EQ(hx::assertion_message([&] { zn_transaction_finish_operation(&t); }),
            "Not in operation.");
}

TEST_F(PoolRecord, ExclusiveOperationAndWaitersProceedWhenTheHolderFinishes) {
  zn_transaction holder, exclusive, waiter;
  holder.pool = exclusive.pool = waiter.pool = &pool_;
  ASSERT_EQ(zn_transaction_start_operation(&holder, nullptr, 0, 1, 0, 0), 0u);
  std::thread wait_thread([&] { EXPECT_EQ(zn_transaction_wait_access(&waiter, nullptr), 0u); });
  std::thread exclusive_thread([&] {
    EXPECT_EQ(
        zn_transaction_start_operation(&exclusive, nullptr, 0, ZN_ACCESS_MODE_EXCLUSIVE, 0, 0), 0u);
    // Alone: the holder has finished.
    {
      std::lock_guard<std::mutex> lock(pool_.access_mutex);
      EXPECT_EQ(pool_.running, 1u);
    }
    EXPECT_EQ(zn_transaction_finish_operation(&exclusive), 0u);
  });
  EXPECT_EQ(zn_transaction_finish_operation(&holder), 0u);
  exclusive_thread.join();
  wait_thread.join();
  std::lock_guard<std::mutex> lock(pool_.access_mutex);
  EXPECT_EQ(pool_.running, 0u);
  EXPECT_FALSE(pool_.exclusive);
}

}  // namespace
