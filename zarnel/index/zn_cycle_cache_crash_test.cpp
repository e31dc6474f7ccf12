// The cycle kinds under the crash seam: a load that takes pending changes
// from the index disk cache, a flush that keeps them there at close, a
// write-back, and the Disk mode's bucket writes, each killed, failed or cut
// off by a power cut at every operation. On reopen every pending change is
// in the cycle once or not at all, and once the disk cache has let go of a
// change (or the work completed) it is in the cycle.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/index/zn_cycle_cache_testing.h"

namespace zn_cycle_cache_crash_test {

using zn_cycle_cache_testing::kCycleBytes;
using zn_settings_small_testing::SmallSettings;

constexpr u32 kCycle = 2;
// Each pair in a home bucket of its own, so no change moves another entry.
constexpr zn_cycle_entry kKept = {(u64{1} << 32) | 1, 11};
constexpr zn_cycle_entry kGone = {(u64{2} << 32) | 2, 12};
constexpr zn_cycle_entry kFresh = {(u64{3} << 32) | 3, 13};

// One store on disk: the index data array and the disk cache of a
// directory, opened and closed as the index would.
class Store {
 public:
  Store(const std::string& dir, const zn_settings* settings) : dir_(dir), settings_(settings) {
    stats_ = zn_statistics_create();
    bool created = false;
    ok_ = zn_disk_array_open(stats_, nullptr, &array_, nullptr, (dir + "/index_data").c_str(), "",
                             1, 1, kCycleBytes, 0, 0, &created) == 0 &&
          zn_index_disk_cache_open(settings, stats_, nullptr, (dir + "/").c_str(), &disk_) == 0;
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() { close(); }
  // Closes both; false when either failed.
  bool close() {
    bool ok = ok_;
    if (disk_ != nullptr) ok &= zn_index_disk_cache_close(disk_, nullptr) == 0;
    if (array_ != nullptr) ok &= zn_disk_array_close(nullptr, nullptr, array_) == 0;
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    disk_ = nullptr;
    array_ = nullptr;
    stats_ = nullptr;
    return ok;
  }
  bool ok() const { return ok_; }
  zn_cycle_env env() { return {nullptr, settings_, stats_, disk_, array_, nullptr}; }
  hx_disk_array* array() { return array_; }

 private:
  std::string dir_;
  const zn_settings* settings_;
  zn_statistics* stats_ = nullptr;
  hx_disk_array* array_ = nullptr;
  zn_index_disk_cache* disk_ = nullptr;
  bool ok_ = false;
};

// Error stacks become a workload's exit value.
int failed(u64 es) {
  if (es == 0) return 0;
  es_free(es);
  return 1;
}

class CycleCacheCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    root_ = dir_ + "/root";
  }

  // The cycle holds kept and gone; with `pending`, the disk cache holds
  // the removal of gone and the addition of fresh, as a hybrid cycle left
  // them at close.
  void setup(bool pending) {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    Store store(root_, settings_);
    ASSERT_TRUE(store.ok());
    u8* cycle = zn_cycle_create(settings_, kCycle, 0, 0);
    for (const zn_cycle_entry& e : {kKept, kGone})
      zn_cycle_insert(cycle, nullptr, e.cluster, e.key);
    ASSERT_EQ(zn_cycle_write(nullptr, nullptr, store.array(), cycle), 0u);
    zn_cycle_destroy(cycle);
    if (pending) {
      zn_cycle_env e = store.env();
      zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_HYBRID, kCycle, 2, 400);
      ASSERT_EQ(zn_cycle_cache_remove_entry(cache, &e, kGone.cluster, kGone.key, bucket_, true),
                0u);
      ASSERT_EQ(zn_cycle_cache_add_entry(cache, &e, kFresh.cluster, kFresh.key, bucket_), 0u);
      ASSERT_EQ(zn_cycle_cache_flush(cache, &e, true), 0u);
      zn_cycle_cache_destroy(cache);
    }
    ASSERT_TRUE(store.close());
  }

  // How often each pair is in the cycle once a Memory load has taken what
  // the disk cache still holds; other pairs count under key 0.
  std::map<u64, int> reopened() {
    std::map<u64, int> seen;
    Store store(root_, settings_);
    EXPECT_TRUE(store.ok());
    zn_cycle_env e = store.env();
    zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_MEMORY, kCycle, 0, 400);
    EXPECT_EQ(zn_cycle_cache_load(cache, &e, nullptr), 0u);
    u8* cycle = nullptr;
    EXPECT_EQ(zn_cycle_cache_check_out(cache, &e, &cycle), 0u);
    for (u32 b = 0; cycle != nullptr && b < zn_cycle_get_bucket_count(cycle); ++b) {
      u8* bucket = zn_cycle_get_bucket(cycle, b);
      for (u32 s = 0; s < zn_bucket_get_count(bucket); ++s) {
        const u64 key = zn_bucket_get_key(bucket, s);
        const u32 cluster = zn_bucket_get_cluster(bucket, s);
        bool known = false;
        for (const zn_cycle_entry& k : {kKept, kGone, kFresh}) {
          known |= k.key == key && k.cluster == cluster;
        }
        seen[known ? key : 0] += 1;
      }
    }
    if (cycle != nullptr) {
      EXPECT_EQ(zn_cycle_cache_check_in(cache, &e, cycle), 0u);
    }
    zn_cycle_cache_destroy(cache);
    EXPECT_TRUE(store.close());
    return seen;
  }

  SmallSettings settings_;
  std::string root_;
  alignas(512) u8 bucket_[ZN_BUCKET_SIZE] = {};
};

struct Case {
  const char* what;
  bool pending;  // the disk cache holds the changes at the start
  bool durable;  // the changes survive every crash (the record is let go only after)
  int (*work)(Store* store, u8* bucket);
};
const Case kCases[] = {
    {"Disk load", true, true,
     [](Store* store, u8*) {
       zn_cycle_env e = store->env();
       zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_DISK, kCycle, 2, 400);
       const int r = failed(zn_cycle_cache_load(cache, &e, nullptr));
       zn_cycle_cache_destroy(cache);
       return r;
     }},
    {"Memory load and flush", true, true,
     [](Store* store, u8*) {
       zn_cycle_env e = store->env();
       zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_MEMORY, kCycle, 2, 400);
       int r = failed(zn_cycle_cache_load(cache, &e, nullptr));
       if (r == 0) r = failed(zn_cycle_cache_flush(cache, &e, false));
       zn_cycle_cache_destroy(cache);
       return r;
     }},
    // The hybrid write cache is memory: a crash after the load took the
    // changes over loses them, which the index allows.
    // The compact cycle takes the changes into memory at load, like the
    // hybrid write cache: a crash before the flush loses them.
    {"Compact load and flush", true, false,
     [](Store* store, u8*) {
       zn_cycle_env e = store->env();
       zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_COMPACT, kCycle, 2, 400);
       int r = failed(zn_cycle_cache_load(cache, &e, nullptr));
       if (r == 0) r = failed(zn_cycle_cache_flush(cache, &e, false));
       zn_cycle_cache_destroy(cache);
       return r;
     }},
    {"Hybrid load and write-back", true, false,
     [](Store* store, u8*) {
       zn_cycle_env e = store->env();
       zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_HYBRID, kCycle, 2, 400);
       int r = failed(zn_cycle_cache_load(cache, &e, nullptr));
       if (r == 0) r = failed(zn_cycle_cache_flush(cache, &e, false));
       zn_cycle_cache_destroy(cache);
       return r;
     }},
    {"Hybrid changes kept at close", false, false,
     [](Store* store, u8* bucket) {
       zn_cycle_env e = store->env();
       zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_HYBRID, kCycle, 2, 400);
       int r =
           failed(zn_cycle_cache_remove_entry(cache, &e, kGone.cluster, kGone.key, bucket, true));
       if (r == 0)
         r = failed(zn_cycle_cache_add_entry(cache, &e, kFresh.cluster, kFresh.key, bucket));
       if (r == 0) r = failed(zn_cycle_cache_flush(cache, &e, true));
       zn_cycle_cache_destroy(cache);
       return r;
     }},
    {"Disk bucket writes", false, false,
     [](Store* store, u8* bucket) {
       zn_cycle_env e = store->env();
       zn_cycle_cache* cache = zn_cycle_cache_create(ZN_CACHE_MODE_DISK, kCycle, 2, 400);
       int r =
           failed(zn_cycle_cache_remove_entry(cache, &e, kGone.cluster, kGone.key, bucket, true));
       if (r == 0)
         r = failed(zn_cycle_cache_add_entry(cache, &e, kFresh.cluster, kFresh.key, bucket));
       zn_cycle_cache_destroy(cache);
       return r;
     }},
};

class PendingChanges : public CycleCacheCrash, public ::testing::WithParamInterface<Case> {};

TEST_P(PendingChanges, ApplyOnceOrNotAtAll) {
  const Case& c = GetParam();
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO}) {
    SCOPED_TRACE(std::string(c.what) + " fault " + std::to_string(fault));
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2};
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { setup(c.pending); },
        [&] {
          Store store(root_, settings_);
          if (!store.ok()) return 2;
          const int r = c.work(&store, bucket_);
          return store.close() ? r : 3;
        },
        [&](const hx_crash::Outcome& out) {
          std::map<u64, int> seen = reopened();
          const std::string at = "k " + std::to_string(out.k) + " seed " + std::to_string(out.seed);
          EXPECT_EQ(seen[kKept.key], 1) << at;
          EXPECT_LE(seen[kGone.key], 1) << at;
          EXPECT_LE(seen[kFresh.key], 1) << at;
          // A power cut may tear a bucket write: its mixed bytes are a
          // stale entry no match accepts; nothing else is foreign.
          if (fault != HX_SEAM_POWER_CUT) {
            EXPECT_EQ(seen[0], 0) << at;
          }
          if (c.durable || (out.completed && out.result == 0)) {
            EXPECT_EQ(seen[kGone.key], 0) << at;
            EXPECT_EQ(seen[kFresh.key], 1) << at;
          }
        });
    EXPECT_NE(operations, HX_NONE64);
  }
}

INSTANTIATE_TEST_SUITE_P(CycleKinds, PendingChanges, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c != 0; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace zn_cycle_cache_crash_test
