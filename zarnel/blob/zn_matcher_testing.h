// A fake blocklet matcher for the parsed store's tests written against it
// (the real one is zarnel/view/zn_blocklet_matcher.h): the four methods
// over the cluster view (or the cluster fake the test registered,
// zarnel/cluster/zn_cluster_store_testing.h) and a real index
// (zarnel/index/zn_index_rig_testing.h), reached as the real matcher
// reaches them, with knobs the real one has not. Registered through the
// matcher's test seam (zn_matcher_seam_testing.h: a program including
// this links the target zarnel_matcher_fake_seam). Header-only:
//
//   zn_matcher_testing::FakeMatcher matcher(rig.index());
//   zn::scoped_seam_fake<zn::matcher_fake> on(&matcher);
//   matcher.set_cached({3});            // clusters the cache lists (method 4)
//   matcher.set_disk_only(key);          // only method 8 finds this key
//
// The methods, in the store path's order: 1 the cluster in hand; 2 the
// index in memory, under the hash's cycle lock (found, certainly absent,
// or unknown for a disk-only key); 4 the listed cached clusters; 8, only
// when method 2 could not decide, the index with disk reads, unless the
// test denies the budget (then unavailable). Methods 2 and 8 are the
// index's full find under the lock, whose match function checks each
// candidate cluster: a candidate matches when the cluster holds the full
// hash with the same length and neither placeholder (0x2) nor duplicate
// (0x10) flag; the same hash with another length is a collision; an
// index entry whose cluster lacks the key is put on the lock's stale
// list. A held cluster is checked in before the matcher waits for a cycle
// lock it could not try-lock.
//
// The index is the one given at construction, whatever pool the caller
// names (the tests call with none).
//
// Thread safety: the knobs and counts sit under one mutex; a match runs
// on the caller's thread, as the real one.
#ifndef ZARNEL_BLOB_ZN_MATCHER_TESTING_H
#define ZARNEL_BLOB_ZN_MATCHER_TESTING_H

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/blob/zn_matcher_seam_testing.h"
#include "zarnel/cluster/zn_cluster_view_seam_testing.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_matcher_testing {

// Which method found the blocklets, and what the matcher was asked.
struct MatchCounts {
  u64 calls = 0;
  u64 by_method[9] = {};  // found by method 1, 2, 4 or 8 (other slots unused)
  u64 budget_denied = 0;  // method 8 refused by the budget knob
  u64 stale = 0;          // entries put on the lock's stale list
  u64 waited = 0;         // cycle locks waited for after checking the held cluster in
};

class FakeMatcher final : public zn::matcher_fake {
 public:
  explicit FakeMatcher(zn_index* index) : index_(index) {}
  FakeMatcher(const FakeMatcher&) = delete;
  FakeMatcher& operator=(const FakeMatcher&) = delete;

  void set_cached(std::vector<u32> clusters) {
    std::lock_guard<std::mutex> lock(mutex_);
    cached_ = std::move(clusters);
  }
  void set_disk_only(u64 key) {
    std::lock_guard<std::mutex> lock(mutex_);
    disk_only_.insert(key);
  }
  void deny_disk_lookups(bool deny) {
    std::lock_guard<std::mutex> lock(mutex_);
    deny_disk_ = deny;
  }
  MatchCounts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

  u64 match_parsed(zn_zarnel*, zn_cluster_view* view, log_object* log, zn_blob_budget*, array_t*,
                   const zn_parsed_blocklet* blocklet, bool, u32 methods, zn_cycle_lock* lock,
                   bool* found, zn_cluster** current, u32* index, bool* collision,
                   bool* unavailable) override {
    HX_ASSERT(blocklet != nullptr, "trace data must have blocklet object.");
    Search s{view, log,    blocklet->hash.bytes, blocklet->hash.width, blocklet->length,
             lock, current};
    const u64 es = run(s, methods);
    *found = s.found;
    *index = s.index;
    *collision = s.collision;
    *unavailable = s.unavailable;
    return es;
  }
  u64 match(zn_zarnel*, zn_cluster_view* view, log_object* log, zn_blob_budget*, array_t*,
            const u8* hash, u64 length, u32 methods, bool, zn_cluster** current, u32* index,
            bool* found, bool* collision, bool* unavailable) override {
    zn_cycle_lock own{};
    const u64 width = hash_width();
    Search s{view, log, hash, width, length, &own, current};
    const u64 es = run(s, methods);
    if (zn_cycle_lock_is_locked(&own)) zn_index_delete_stale_entries(index_, log, &own);
    *found = s.found;
    *index = s.index;
    if (collision != nullptr) *collision = s.collision;
    if (unavailable != nullptr) *unavailable = s.unavailable;
    return es;
  }

  // The hash path has no parsed blocklet to tell the hash's width: the
  // width it compares, 32 unless set.
  void set_hash_width(u64 width) {
    std::lock_guard<std::mutex> lock(mutex_);
    hash_width_ = width;
  }

 private:
  struct Search {
    zn_cluster_view* view;
    log_object* log;
    const u8* hash;
    u64 width;
    u64 length;
    zn_cycle_lock* lock;
    zn_cluster** current;
    FakeMatcher* matcher = nullptr;  // whose check the index's match function runs
    bool found = false;
    bool collision = false;
    bool unavailable = false;
    u32 index = 0xFFFFFFFF;
  };

  u64 hash_width() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hash_width_;
  }

  u64 run(Search& s, u32 methods) {
    s.matcher = this;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++counts_.calls;
    }
    const u64 key = hx_le_get64(s.hash);
    if ((methods & 1) && *s.current != nullptr) {
      if (u64 es = check(s, zn_cluster_get_number(*s.current), false)) return es;
      if (s.found) return counted(1);
    }
    u32 result = 2;  // unknown until an index method decides
    if (methods & 2) {
      if (u64 es = take_lock(s)) return es;
      if (!disk_only(key)) {
        result = 1;
        if (u64 es = index_lookup(s)) return es;
        if (s.found) return counted(2);
      } else if (u64 es = undecided_lookup(s)) {
        return es;
      }
    }
    if (methods & 4) {
      for (u32 c : cached()) {
        if (u64 es = check(s, c, false)) return es;
        if (s.found) return counted(4);
      }
    }
    if (result != 2 || !(methods & 8)) return 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (deny_disk_) {
        ++counts_.budget_denied;
        s.unavailable = true;
        return 0;
      }
    }
    if (u64 es = take_lock(s)) return es;
    if (u64 es = index_lookup(s)) return es;
    return s.found ? counted(8) : 0;
  }

  u64 counted(u32 method) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_.by_method[method];
    return 0;
  }
  bool disk_only(u64 key) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return disk_only_.count(key) != 0;
  }
  std::vector<u32> cached() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return cached_;
  }

  // Never waits for a cycle lock while holding a cluster.
  u64 take_lock(Search& s) {
    if (zn_cycle_lock_is_locked(s.lock)) return 0;
    if (*s.current != nullptr) {
      if (zn_index_try_lock_cycle_of_hash(index_, s.hash, s.lock)) return 0;
      const u64 es = zn_cluster_view_check_in(s.view, *s.current, 0);
      *s.current = nullptr;
      if (es != 0) return es;
      std::lock_guard<std::mutex> guard(mutex_);
      ++counts_.waited;
    }
    zn_index_lock_cycle_of_hash(index_, s.log, s.hash, s.lock);
    return 0;
  }

  // The index's find under the held lock; each candidate is checked as
  // the real match function checks it, and the search stops at a match
  // or a collision.
  u64 index_lookup(Search& s) {
    u8 found = 0;
    u32 cluster = 0;
    return zn_index_find_entry(index_, s.log, nullptr, s.lock, s.hash, offered, &s, &found,
                               &cluster);
  }
  // The cached lookup that cannot tell: the index is asked (so the lock
  // knows where the key belongs, as after any lookup under it), and no
  // candidate is taken.
  u64 undecided_lookup(Search& s) {
    u8 found = 0;
    u32 cluster = 0;
    return zn_index_find_entry(index_, s.log, nullptr, s.lock, s.hash, declined, nullptr, &found,
                               &cluster);
  }
  static u64 declined(void*, log_object*, void*, u32, bool* matched) {
    *matched = false;
    return 0;
  }
  static u64 offered(void* context, log_object*, void*, u32 cluster, bool* matched) {
    Search& s = *static_cast<Search*>(context);
    const u64 es = s.matcher->check(s, cluster, true);
    *matched = es == 0 && (s.found || s.collision);
    return es;
  }

  // Checks cluster c, making it the current one when it holds a match.
  u64 check(Search& s, u32 c, bool from_index) {
    zn_cluster* cluster = nullptr;
    const bool held = *s.current != nullptr && zn_cluster_get_number(*s.current) == c;
    if (held) {
      cluster = *s.current;
    } else {
      if (*s.current != nullptr) {
        const u64 es = zn_cluster_view_check_in(s.view, *s.current, 0);
        *s.current = nullptr;
        if (es != 0) return es;
      }
      if (u64 es = zn_cluster_view_check_out(s.view, s.log, c, 0, &cluster)) return es;
    }
    const i64 at = zn_cluster_find_blocklet_key(cluster, hx_le_get64(s.hash));
    bool match = false;
    if (at >= 0) {
      zn_cluster_blocklet_entry be;
      zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &be);
      const bool same_hash = std::memcmp(be.hash.bytes, s.hash, s.width) == 0;
      if (same_hash && s.length != 0 && be.length != s.length) {
        s.collision = true;
      } else if (same_hash && (be.flags & 0x12) == 0) {
        match = true;
        s.index = static_cast<u32>(at);
      }
    } else if (from_index && zn_cycle_lock_is_locked(s.lock)) {
      zn_cycle_lock_add_stale_entry(s.lock, s.hash, c);
      std::lock_guard<std::mutex> guard(mutex_);
      ++counts_.stale;
    }
    if (match) {
      s.found = true;
      *s.current = cluster;
      return 0;
    }
    if (held) return 0;
    return zn_cluster_view_check_in(s.view, cluster, 0);
  }

  zn_index* index_;           // the index behind methods 2 and 8 (not owned)
  mutable std::mutex mutex_;  // guards everything below
  std::vector<u32> cached_;   // clusters method 4 lists
  std::set<u64> disk_only_;   // keys only method 8 finds
  bool deny_disk_ = false;    // the budget refuses method 8
  u64 hash_width_ = 32;       // width the hash path compares
  MatchCounts counts_;        // what was asked and found
};

}  // namespace zn_matcher_testing

#endif
