// A real blocklet index for the tests and benchmarks of what locks index
// cycles and adds, finds and deletes entries (the parsed store, the
// matcher, the deletion, the simulator's engine): created and opened in a
// scratch directory of its own on the small profile
// (settings/zn_settings_small_testing.h), in Memory mode unless told
// otherwise, and closed and removed with the rig. Header-only, no test
// framework, so a benchmark may use it too:
//
//   zn_index_rig_testing::IndexRig rig;
//   ASSERT_EQ(rig.open(), 0u);              // error stack, caller frees
//   pool.index = rig.index();               // what the store reaches
//   rig.seed(hash, 7);                      // as an earlier store left it
//   EXPECT_EQ(rig.clusters_of(hash), std::vector<u32>{7});
//
// The views lock the hash's cycle through the index as any caller does:
// the calling thread must not hold a lock of that cycle (or of a cycle
// sharing its per-cycle mutex), or it waits for itself.
//
// Thread safety: the views and seed may run on any thread, as the index's
// own operations may; open and the destructor on one thread while nothing
// else uses the index.
#ifndef ZARNEL_INDEX_ZN_INDEX_RIG_TESTING_H
#define ZARNEL_INDEX_ZN_INDEX_RIG_TESTING_H

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/index/zn_cycle_cache.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"
#include "testsupport/scratch_dir.h"

namespace zn_index_rig_testing {

// The text of an error stack, which it frees ("" for 0).
inline std::string error_text(u64 es) {
  if (es == 0) return "";
  std::string out = es_text(es, 3);
  es_free(es);
  return out;
}

// How the rig's index is made.
struct IndexRigOptions {
  u32 mode = ZN_CACHE_MODE_MEMORY;  // the cache mode every cycle gets
  u32 cycles = 4;                   // cycles at creation (a power of two)
  // Scratch directory pattern for mkdtemp; the rig removes what it made.
  std::string pattern = test_scratch::path("zn_index_rig_XXXXXX");
};

class IndexRig {
 public:
  IndexRig() = default;
  explicit IndexRig(IndexRigOptions options) : options_(std::move(options)) {}
  ~IndexRig() {
    if (u64 es = close()) es_free(es);
  }
  IndexRig(const IndexRig&) = delete;
  IndexRig& operator=(const IndexRig&) = delete;

  // Creates the scratch directory and a new index in it: 0, or an error
  // stack the caller frees (nothing stays open then). REQUIRES: not open.
  u64 open() {
    HX_ASSERT(index_ == nullptr, "Index rig is already open.");
    file_initialise();
    std::string name = options_.pattern;
    if (mkdtemp(name.data()) == nullptr)
      return es_create(ZN_ERROR_NOT_FOUND, "Index rig: no scratch directory from \"%s\".",
                       options_.pattern.c_str());
    directory_ = name + "/";
    zn_settings_small_testing::apply(settings_);
    const i64 size = zn_settings_small_testing::kIndexCycleSize * options_.cycles;
    zn_settings_set_integer(settings_, ZN_SETTING_IndexMinSize, size);
    statistics_ = zn_statistics_create();
    states_ = zn_states_create();
    u64 es = zn_index_create(nullptr, statistics_, states_, directory_.c_str(), settings_,
                             options_.mode, &index_);
    bool created = false;
    if (es == 0) es = zn_index_open(index_, nullptr, static_cast<u64>(size), &created, nullptr);
    if (es != 0) {
      if (u64 closed = close()) es_free(closed);
    }
    return es;
  }

  // Closes the index (saving it) and removes the scratch directory: the
  // close's error stack, which the caller frees, or 0. Nothing when closed.
  u64 close() {
    const u64 es = zn_index_close(index_, nullptr);
    index_ = nullptr;
    if (statistics_ != nullptr) zn_statistics_destroy(statistics_);
    statistics_ = nullptr;
    if (states_ != nullptr) zn_states_destroy(states_);
    states_ = nullptr;
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
    directory_.clear();
    return es;
  }

  // The index, NULL unless open. Valid until close.
  zn_index* index() const { return index_; }
  zn_statistics* statistics() const { return statistics_; }
  const std::string& directory() const { return directory_; }

  // Enters hash -> cluster as an earlier store would have left it: the
  // hash's cycle locked, the entry added, the cycle unlocked.
  void seed(const u8* hash, u32 cluster) {
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(index_, nullptr, hash, &lock);
    const u64 es = zn_index_add_entry(index_, nullptr, &lock, cluster, hash);
    zn_index_delete_stale_entries(index_, nullptr, &lock);
    HX_ASSERT(es == 0, "Index rig: seeding failed.");
  }

  // The clusters the index offers a lookup of the hash, each as often as
  // it is entered, ascending: a find whose match function takes every
  // candidate down and accepts none.
  std::vector<u32> clusters_of(const u8* hash) {
    std::vector<u32> out;
    zn_cycle_lock lock{};
    zn_index_lock_cycle_of_hash(index_, nullptr, hash, &lock);
    u8 found = 0;
    u32 cluster = 0;
    const u64 es =
        zn_index_find_entry(index_, nullptr, nullptr, &lock, hash, collect, &out, &found, &cluster);
    zn_index_delete_stale_entries(index_, nullptr, &lock);
    HX_ASSERT(es == 0, "Index rig: the lookup failed.");
    std::sort(out.begin(), out.end());
    return out;
  }

  // The entries of every cycle, as the index counts them.
  u64 entry_count() const { return zn_index_get_entry_count(index_); }

 private:
  static u64 collect(void* context, log_object*, void*, u32 cluster, bool* matched) {
    static_cast<std::vector<u32>*>(context)->push_back(cluster);
    *matched = false;
    return 0;
  }

  IndexRigOptions options_;
  zn_settings_small_testing::SmallSettings settings_;  // the small profile, the index's
  zn_statistics* statistics_ = nullptr;                // the index's, NULL when closed
  zn_states* states_ = nullptr;                        // the index's, NULL when closed
  std::string directory_;                              // scratch, ending with '/'; "" closed
  zn_index* index_ = nullptr;                          // NULL when closed
};

}  // namespace zn_index_rig_testing

#endif
