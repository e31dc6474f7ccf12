// What the resize and load tests share: a real index on the small profile
// (8 KiB cycles of 630 entries) in a scratch directory, opened and closed
// as the store would, with entries added, found and counted through the
// index's own calls. Header-only, for tests.
#ifndef ZARNEL_INDEX_ZN_INDEX_RESIZE_TESTING_H
#define ZARNEL_INDEX_ZN_INDEX_RESIZE_TESTING_H

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/index/zn_index_internal.h"
#include "zarnel/index/zn_index_tree.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_index_resize_testing {

inline constexpr u64 kCycleBytes = 8192;  // the small profile's cycle
inline constexpr u32 kHashBytes = 20;

// The hash whose key is `key`: the key little-endian in the first 8 bytes.
struct Hash {
  u8 bytes[kHashBytes] = {};
  explicit Hash(u64 key) {
    for (u32 i = 0; i < 8; i++) bytes[i] = static_cast<u8>(key >> (8 * i));
  }
};

// Keys spread over the whole key space (the top bits route to cycles).
inline u64 key_of(u32 i) { return (u64{i} * 0x9E3779B97F4A7C15ull) | 1; }
inline u32 cluster_of(u32 i) { return 1000 + i; }

// Accepts only the cluster *context names.
inline u64 match_cluster(void* context, log_object*, void*, u32 cluster, bool* matched) {
  *matched = cluster == *static_cast<const u32*>(context);
  return 0;
}

// Settings of one index: the small profile, sizes bounded so an open
// leaves any count of cycles from `min_cycles` on alone.
struct IndexSettings {
  zn_settings_small_testing::SmallSettings settings;
  explicit IndexSettings(u64 min_cycles = 1) {
    zn_settings_set_integer(settings, ZN_SETTING_IndexMinSize,
                            static_cast<i64>(min_cycles * kCycleBytes));
    zn_settings_set_integer(settings, ZN_SETTING_IndexMaxSize, 0);
  }
};

// One open index over `directory` (ends with '/'); closed by close() or
// the destructor. ok() says whether create and open succeeded.
class OpenIndex {
 public:
  OpenIndex(const std::string& directory, const zn_settings* settings, u32 mode, u64 initial_cycles,
            log_object* log = nullptr)
      : stats_(zn_statistics_create()), states_(zn_states_create()) {
    u64 es = zn_index_create(log, stats_, states_, directory.c_str(), settings, mode, &index_);
    bool created = false;
    if (es == 0) es = zn_index_open(index_, log, initial_cycles * kCycleBytes, &created, nullptr);
    open_error_ = es;
  }
  OpenIndex(const OpenIndex&) = delete;
  OpenIndex& operator=(const OpenIndex&) = delete;
  ~OpenIndex() { drop(close()); }

  // 0 after a successful create and open; the error stays the object's.
  u32 open_code() const { return es_code_or_zero(open_error_); }
  bool ok() const { return open_error_ == 0; }
  zn_index* get() const { return index_; }
  zn_states* states() const { return states_; }

  u64 close() {
    u64 es = 0;
    if (index_ != nullptr) es = zn_index_close(index_, nullptr);
    index_ = nullptr;
    if (open_error_ != 0) es_free(open_error_);
    open_error_ = 0;
    if (states_ != nullptr) zn_states_destroy(states_);
    states_ = nullptr;
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    stats_ = nullptr;
    return es;
  }

  // Adds entries first .. first + count - 1 (key_of, cluster_of); the
  // first error, which the caller owns.
  u64 add(u32 first, u32 count) {
    for (u32 i = first; i < first + count; i++) {
      Hash h(key_of(i));
      zn_cycle_lock lock{};
      zn_index_lock_cycle_of_hash(index_, nullptr, h.bytes, &lock);
      const u64 es = zn_index_add_entry(index_, nullptr, &lock, cluster_of(i), h.bytes);
      zn_index_delete_stale_entries(index_, nullptr, &lock);
      if (es != 0) return es;
    }
    return 0;
  }
  // Whether entry i is found under the cycle that owns its key.
  bool has(u32 i) {
    Hash h(key_of(i));
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(index_, nullptr, h.bytes, &lock);
    u32 wanted = cluster_of(i);
    u8 found = 0;
    u32 cluster = 0;
    const u64 es = zn_index_find_entry(index_, nullptr, nullptr, &lock, h.bytes, match_cluster,
                                       &wanted, &found, &cluster);
    zn_index_delete_stale_entries(index_, nullptr, &lock);
    if (es != 0) {
      es_free(es);
      return false;
    }
    return found != 0 && cluster == wanted;
  }
  // Entries first .. first + count - 1 that are not found.
  std::vector<u32> missing(u32 first, u32 count) {
    std::vector<u32> out;
    for (u32 i = first; i < first + count; i++) {
      if (!has(i)) out.push_back(i);
    }
    return out;
  }

  u32 cycles() const { return zn_index_get_cycle_count(index_); }
  u32 depth(u32 cycle) const {
    return zn_index_tree_get_mask_bits(zn_index_get_tree(index_), cycle);
  }
  // The depths of every leaf, by cycle number.
  std::vector<u32> depths() const {
    std::vector<u32> out;
    for (u32 c = 0; c < cycles(); c++) out.push_back(depth(c));
    return out;
  }
  // Splits cycle `c` as the index does when it fills.
  u64 split(u32 c) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle(index_, c, &lock);
    u8* cycle = nullptr;
    u64 es = zn_index_check_out_cycle(index_, nullptr, &lock, &cycle);
    if (es == 0) {
      hx_mutex_lock(index_->mutex);
      es = zn_index_split_cycle(index_, nullptr, &lock, cycle);
      hx_mutex_unlock(index_->mutex);
    }
    zn_index_delete_stale_entries(index_, nullptr, &lock);
    return es;
  }

 private:
  static void drop(u64 es) {
    if (es != 0) es_free(es);
  }
  zn_statistics* stats_;
  zn_states* states_;
  zn_index* index_ = nullptr;
  u64 open_error_ = 0;
};

// The names in a directory that contain `part`.
inline std::vector<std::string> names_with(const std::string& directory, const std::string& part) {
  std::vector<std::string> out;
  DIR* d = opendir(directory.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  closedir(d);
  return out;
}

}  // namespace zn_index_resize_testing

#endif
