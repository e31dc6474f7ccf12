// A fake of the deferred BLOB stitches for the tests of the stitch master
// and what stores through it: every set it creates behind the stand-ins of
// zn_stitch_standin.h, bounded as the real set is (sources and stitches),
// each source's stitches first in, first out, and counts of what was asked.
// Header-only; a test registers it for its scope:
//
//   zn_defer_stitches_testing::FakeDeferredStitches stitches;
//   zn::scoped_standin_fake<zn::stitch_standin_fake> on(&stitches);
//
// "Some source" (zn_defer_blob_stitches_get_source) is the smallest tag
// here; the real set's table order is its own, and callers rely on no
// order. The misuses the real set refuses are refused with its texts.
//
// Thread safety: one mutex over every set; a set is meant for one thread,
// as the real one.
#ifndef ZARNEL_STANDIN_ZN_DEFER_STITCHES_TESTING_H
#define ZARNEL_STANDIN_ZN_DEFER_STITCHES_TESTING_H

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/standin/zn_stitch_standin.h"

namespace zn_defer_stitches_testing {

// One deferred stitch as added.
struct Stitch {
  u64 source_offset = 0;
  u64 target_offset = 0;
  u64 length = 0;
  u8 flag = 0;
};

// What the sets were asked, over all of them.
struct StitchCounts {
  u64 sets = 0;       // created
  u64 added = 0;      // adds that deferred a stitch
  u64 refused = 0;    // adds answered false
  u64 removed = 0;    // stitches taken back
  u64 destroyed = 0;  // sets destroyed
};

class FakeDeferredStitches final : public zn::stitch_standin_fake {
 public:
  FakeDeferredStitches() = default;
  ~FakeDeferredStitches() override = default;
  FakeDeferredStitches(const FakeDeferredStitches&) = delete;
  FakeDeferredStitches& operator=(const FakeDeferredStitches&) = delete;

  StitchCounts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // Stitches held by the set, over all its sources.
  u64 held(zn_defer_blob_stitches* set) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return of(set).in_use;
  }
  // Sets created and not destroyed.
  u64 live_sets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_.size();
  }

  zn_defer_blob_stitches* create(u64 maximum_sources, u64 maximum_stitches,
                                 u32 tag_width) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto set = std::make_unique<Set>();
    set->maximum_sources = maximum_sources;
    set->maximum_stitches = maximum_stitches;
    set->tag_width = tag_width;
    auto* handle = reinterpret_cast<zn_defer_blob_stitches*>(set.get());
    sets_.emplace(handle, std::move(set));
    ++counts_.sets;
    return handle;
  }
  bool add(zn_defer_blob_stitches* handle, const u8* source_tag, u64 source_offset,
           u64 target_offset, u64 length, u8 flag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Set& set = of(handle);
    HX_ASSERT(length != 0, "Invalid length.");
    const Tag tag = tag_of(set, source_tag);
    const bool new_source = set.sources.find(tag) == set.sources.end();
    if (set.in_use >= set.maximum_stitches ||
        (new_source && set.sources.size() >= set.maximum_sources)) {
      ++counts_.refused;
      return false;
    }
    set.sources[tag].push_back(Stitch{source_offset, target_offset, length, flag});
    ++set.in_use;
    ++counts_.added;
    return true;
  }
  bool get_source(zn_defer_blob_stitches* handle, u8* tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Set& set = of(handle);
    if (set.sources.empty()) return false;
    std::memcpy(tag, set.sources.begin()->first.data(), set.tag_width);
    return true;
  }
  bool has_source(zn_defer_blob_stitches* handle, const u8* tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Set& set = of(handle);
    return set.sources.count(tag_of(set, tag)) != 0;
  }
  bool remove(zn_defer_blob_stitches* handle, const u8* source_tag, u64* source_offset,
              u64* target_offset, u64* length, u8* flag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Set& set = of(handle);
    auto it = set.sources.find(tag_of(set, source_tag));
    if (it == set.sources.end()) return false;
    const Stitch s = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) set.sources.erase(it);
    --set.in_use;
    ++counts_.removed;
    *source_offset = s.source_offset;
    *target_offset = s.target_offset;
    *length = s.length;
    *flag = s.flag;
    return true;
  }
  void clear(zn_defer_blob_stitches* handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Set& set = of(handle);
    for (const auto& [tag, list] : set.sources) counts_.removed += list.size();
    set.sources.clear();
    set.in_use = 0;
  }
  void destroy(zn_defer_blob_stitches* handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Set& set = of(handle);
    HX_ASSERT(set.sources.empty(),
              "Destroying zn_defer_blob_stitches_t with %zu BLOB(s) that have deferred stitches.",
              set.sources.size());
    sets_.erase(handle);
    ++counts_.destroyed;
  }

 private:
  using Tag = std::vector<u8>;
  struct Set {
    u64 maximum_sources = 0;
    u64 maximum_stitches = 0;
    u32 tag_width = 0;
    u64 in_use = 0;                             // stitches held
    std::map<Tag, std::deque<Stitch>> sources;  // each non-empty, oldest first
  };

  // REQUIRES: mutex_ held.
  Set& of(zn_defer_blob_stitches* handle) const {
    auto it = sets_.find(handle);
    HX_ASSERT(it != sets_.end(), "Defer BLOB stitches object Mag1.");
    return *it->second;
  }
  static Tag tag_of(const Set& set, const u8* tag) { return Tag(tag, tag + set.tag_width); }

  mutable std::mutex mutex_;                                      // guards everything below
  std::map<zn_defer_blob_stitches*, std::unique_ptr<Set>> sets_;  // live sets by handle
  StitchCounts counts_;                                           // what was asked
};

}  // namespace zn_defer_stitches_testing

#endif
