// What the cycle cache's tests share: a scratch index data array with its
// statistics and cycle environment, an optional index disk cache and
// writer, a bucket buffer, and match functions. Header-only, for tests.
#ifndef ZARNEL_INDEX_ZN_CYCLE_CACHE_TESTING_H
#define ZARNEL_INDEX_ZN_CYCLE_CACHE_TESTING_H

#include <gtest/gtest.h>

#include <string>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_cycle_writer.h"
#include "zarnel/index/zn_index_disk_cache.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_cycle_cache_testing {

// Accepts every candidate: the tests' own entries are the truth.
inline u64 accept_any(void*, log_object*, void*, u32, bool* matched) {
  *matched = true;
  return 0;
}

// Accepts only the cluster *context names, so a find asks after one pair.
inline u64 accept_cluster(void* context, log_object*, void*, u32 cluster, bool* matched) {
  *matched = cluster == *static_cast<const u32*>(context);
  return 0;
}

inline constexpr u32 kCycleBytes = 8192;  // the small profile's cycle

// A scratch directory holding the index data array "index_data" and, when
// opened, the disk cache "index_cache.dat"; env() is what the cycle
// operations take.
class CycleCacheFixture : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    stats_ = zn_statistics_create();
    open_array();
  }
  void TearDown() override {
    hx_crash_seam_disarm();
    close_disk_cache();
    zn_cycle_writer_destroy(writer_);
    if (array_ != nullptr) {
      EXPECT_EQ(zn_disk_array_close(nullptr, nullptr, array_), 0u);
    }
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    hx_disk_test::ScratchTest::TearDown();
  }

  void open_array() {
    bool created = false;
    ASSERT_EQ(zn_disk_array_open(stats_, nullptr, &array_, nullptr, p("index_data").c_str(), "", 1,
                                 1, kCycleBytes, 0, 0, &created),
              0u);
  }
  void open_disk_cache() {
    ASSERT_EQ(zn_index_disk_cache_open(settings_, stats_, nullptr, (dir_ + "/").c_str(), &disk_),
              0u);
  }
  void close_disk_cache() {
    if (disk_ != nullptr) {
      EXPECT_EQ(zn_index_disk_cache_close(disk_, nullptr), 0u);
    }
    disk_ = nullptr;
  }

  zn_cycle_env env(log_object* log = nullptr) {
    return zn_cycle_env{log, settings_, stats_, disk_, array_, writer_};
  }
  i64 stat(u32 id) const { return zn_statistics_get(stats_, id); }

  // Cycle n as the array holds it (the caller destroys it).
  u8* stored(u32 n) {
    u8* cycle = zn_cycle_create(settings_, n, 0, 0);
    EXPECT_EQ(zn_cycle_read(nullptr, nullptr, settings_, array_, cycle, n), 0u);
    return cycle;
  }
  // Writes cycle n holding the given pairs.
  void store(u32 n, std::initializer_list<zn_cycle_entry> entries) {
    u8* cycle = zn_cycle_create(settings_, n, 0, 0);
    for (const zn_cycle_entry& e : entries) zn_cycle_insert(cycle, nullptr, e.cluster, e.key);
    EXPECT_EQ(zn_cycle_write(nullptr, nullptr, array_, cycle), 0u);
    zn_cycle_destroy(cycle);
  }

  zn_settings_small_testing::SmallSettings settings_;
  zn_statistics* stats_ = nullptr;
  hx_disk_array* array_ = nullptr;
  zn_index_disk_cache* disk_ = nullptr;
  zn_cycle_writer* writer_ = nullptr;  // the test's, when it writes back in the background
  alignas(512) u8 bucket_[ZN_BUCKET_SIZE] = {};
};

}  // namespace zn_cycle_cache_testing

#endif
