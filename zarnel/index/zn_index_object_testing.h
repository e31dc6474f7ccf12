// What the index object's tests share: a scratch directory with the small
// profile's settings, statistics and states, an index opened in it, hashes
// made from keys, and the three things a test asks of the index (add,
// find one pair, every pair's cycle owns it). Header-only, for tests.
#ifndef ZARNEL_INDEX_ZN_INDEX_OBJECT_TESTING_H
#define ZARNEL_INDEX_ZN_INDEX_OBJECT_TESTING_H

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/index/zn_index_internal.h"
#include "zarnel/index/zn_index_tree.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_index_object_testing {

inline constexpr u64 kCycleBytes = 8192;  // the small profile's cycle

// A blocklet hash whose key (its first 8 bytes, little-endian) is `key`.
struct Hash {
  std::array<u8, 20> bytes{};
  explicit Hash(u64 key) {
    for (u32 i = 0; i < 8; ++i) bytes[i] = static_cast<u8>(key >> (8 * i));
    bytes[8] = static_cast<u8>(key * 31);
  }
  const u8* data() const { return bytes.data(); }
};

// Keys spread over the whole key space (the tree divides it by top bits).
inline u64 spread_key(u64 i) {
  u64 z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Accepts only the cluster *context names.
inline u64 match_cluster(void* context, log_object*, void*, u32 cluster, bool* matched) {
  *matched = cluster == *static_cast<const u32*>(context);
  return 0;
}

// Frees an error stack and says whether it was success.
inline bool ok(u64 es) {
  if (es == 0) return true;
  es_free(es);
  return false;
}

inline u64 add(zn_index* x, u64 key, u32 cluster) {
  Hash h(key);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(x, nullptr, h.data(), &lock);
  const u64 es = zn_index_add_entry(x, nullptr, &lock, cluster, h.data());
  zn_index_delete_stale_entries(x, nullptr, &lock);
  return es;
}

inline u64 remove(zn_index* x, u64 key, u32 cluster) {
  Hash h(key);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(x, nullptr, h.data(), &lock);
  const u64 es = zn_index_delete_entry(x, nullptr, &lock, h.data(), cluster);
  zn_index_delete_stale_entries(x, nullptr, &lock);
  return es;
}

// Whether the index finds {key, cluster}; a lookup error counts as absent.
inline bool has(zn_index* x, u64 key, u32 cluster) {
  Hash h(key);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(x, nullptr, h.data(), &lock);
  u8 found = 0;
  u32 got = 0;
  u32 wanted = cluster;
  const u64 es = zn_index_find_entry(x, nullptr, nullptr, &lock, h.data(), &match_cluster, &wanted,
                                     &found, &got);
  zn_index_delete_stale_entries(x, nullptr, &lock);
  return ok(es) && found == 1 && got == cluster;
}

// Every entry of every cycle is owned by its cycle; false on the first that
// is not, or when a cycle cannot be read.
inline bool every_entry_owned(zn_index* x) {
  const u32 n = zn_index_get_cycle_count(x);
  for (u32 c = 0; c < n; ++c) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle(x, c, &lock);
    u8* cycle = nullptr;
    bool owned = ok(zn_index_check_out_cycle(x, nullptr, &lock, &cycle));
    for (u32 b = 0; owned && b < zn_cycle_get_bucket_count(cycle); ++b) {
      u8* bucket = zn_cycle_get_bucket(cycle, b);
      for (u32 s = 0; s < zn_bucket_get_count(bucket); ++s)
        if (!zn_index_tree_owns_hash(zn_index_get_tree(x), c, zn_bucket_get_key(bucket, s)))
          owned = false;
    }
    if (cycle != nullptr) owned &= ok(zn_index_check_in_cycle(x, nullptr, &lock, cycle));
    zn_index_delete_stale_entries(x, nullptr, &lock);
    if (!owned) return false;
  }
  return true;
}

// A scratch directory whose "index/" the index lives in; settings of the
// small profile with the size bounds at `cycles` cycles, so open makes that
// many and does not resize.
class IndexTest : public hx_disk_test::MemoryScratchTest {
 public:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    stats_ = zn_statistics_create();
    states_ = zn_states_create();
    bounds(4);
  }
  void TearDown() override {
    if (x_ != nullptr) {
      EXPECT_TRUE(ok(zn_index_close(x_, nullptr)));
    }
    x_ = nullptr;
    if (states_ != nullptr) zn_states_destroy(states_);
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    hx_disk_test::ScratchTest::TearDown();
  }

  std::string index_dir() const { return dir_ + "/index/"; }
  void bounds(u64 cycles, u64 max_cycles = 0) {
    cycles_ = cycles;
    zn_settings_set_integer(settings_, ZN_SETTING_IndexMinSize,
                            static_cast<i64>(cycles * kCycleBytes));
    zn_settings_set_integer(settings_, ZN_SETTING_IndexMaxSize,
                            static_cast<i64>(max_cycles * kCycleBytes));
  }
  // Creates and opens the index (closing one already open); the open's
  // error stack (0: opened).
  u64 open(u32 mode, bool* created = nullptr, log_object* log = nullptr) {
    close();
    u64 es = zn_index_create(log, stats_, states_, index_dir().c_str(), settings_, mode, &x_);
    if (es != 0) return es;
    bool made = false;
    es = zn_index_open(x_, log, cycles_ * kCycleBytes, &made, nullptr);
    if (created != nullptr) *created = made;
    if (es != 0) {
      zn_index_close(x_, nullptr);
      x_ = nullptr;
    }
    return es;
  }
  bool close() {
    const bool closed = x_ == nullptr || ok(zn_index_close(x_, nullptr));
    x_ = nullptr;
    return closed;
  }

  zn_settings_small_testing::SmallSettings settings_;
  zn_statistics* stats_ = nullptr;
  zn_states* states_ = nullptr;
  zn_index* x_ = nullptr;
  u64 cycles_ = 4;
};

}  // namespace zn_index_object_testing

#endif
