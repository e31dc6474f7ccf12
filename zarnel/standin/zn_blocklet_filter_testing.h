// A recording blocklet filter for the tests of a store on a pool that has
// one: the partial BLOBs linked, in order, and every {hash, cluster} told,
// answered exactly by may_contain (the real filter may also answer true
// for what was never added). Header-only; a test registers it for its
// scope:
//
//   zn_blocklet_filter_testing::RecordingFilter filter;
//   zn::scoped_standin_fake<zn::blocklet_filter_standin_fake> on(&filter);
//
// A BLOB linked twice, or taken out without being linked, is refused
// ("BLOB is already in the partial list.", "BLOB is not in the partial
// list."): a store that did so would corrupt the real list.
//
// Thread safety: one mutex over everything.
#ifndef ZARNEL_STANDIN_ZN_BLOCKLET_FILTER_TESTING_H
#define ZARNEL_STANDIN_ZN_BLOCKLET_FILTER_TESTING_H

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/standin/zn_blocklet_filter_standin.h"

namespace zn_blocklet_filter_testing {

class RecordingFilter final : public zn::blocklet_filter_standin_fake {
 public:
  RecordingFilter() = default;
  RecordingFilter(const RecordingFilter&) = delete;
  RecordingFilter& operator=(const RecordingFilter&) = delete;

  // The BLOBs linked and not yet taken out, oldest first.
  std::vector<zn_blob*> partial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return partial_;
  }
  // Blocklets told, duplicates counted once.
  u64 blocklet_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocklets_.size();
  }

  void add_partial_blob(zn_blocklet_filter*, zn_blob* blob) override {
    std::lock_guard<std::mutex> lock(mutex_);
    HX_ASSERT(std::find(partial_.begin(), partial_.end(), blob) == partial_.end(),
              "BLOB is already in the partial list.");
    partial_.push_back(blob);
  }
  void remove_partial_blob(zn_blocklet_filter*, zn_blob* blob) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(partial_.begin(), partial_.end(), blob);
    HX_ASSERT(it != partial_.end(), "BLOB is not in the partial list.");
    partial_.erase(it);
  }
  void add_blocklet(zn_blocklet_filter*, const u8* hash, u64 width, u32 cluster) override {
    std::lock_guard<std::mutex> lock(mutex_);
    blocklets_.emplace(std::vector<u8>(hash, hash + width), cluster);
  }
  bool may_contain(zn_blocklet_filter*, const u8* hash, u64 width, u32 cluster) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocklets_.count({std::vector<u8>(hash, hash + width), cluster}) != 0;
  }

 private:
  mutable std::mutex mutex_;                             // guards everything below
  std::vector<zn_blob*> partial_;                        // linked, oldest first
  std::set<std::pair<std::vector<u8>, u32>> blocklets_;  // {hash, cluster} told
};

}  // namespace zn_blocklet_filter_testing

#endif
