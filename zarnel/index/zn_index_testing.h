// A fake blocklet index for the tests of what locks index cycles and adds,
// finds and deletes entries through the index stand-ins (the parsed store,
// the matcher, the deletion): a multiset of {key, cluster} entries split
// into cycles by key, with one mutex per cycle. Header-only; a test
// registers it for its scope:
//
//   zn_index_testing::FakeIndex index(4);   // four cycles
//   zn::scoped_standin_fake<zn::index_standin_fake> on(&index);
//   zn_cycle_lock lock{};
//   zn_index_lock_cycle_of_hash(nullptr, log, hash, &lock);
//   zn_index_add_entry(nullptr, log, &lock, cluster, hash);
//   zn_index_delete_stale_entries(nullptr, log, &lock);   // the unlock
//
// The locks are the real cycle-lock records (zn_cycle_lock.h); the cycle
// they name is the fake's own per-cycle record, not a cycle cache: nothing
// that asks the cycle cache of a lock's cycle may run against this fake.
// The key is the hash's first 8 bytes, little-endian; the cycle of a key is
// key % cycle count.
//
// Misuse the real index refuses by assertion is refused here with the same
// texts: locking a locked lock ("Cycle lock object must not be locked."),
// working through an unlocked one ("Cycle lock object must be locked."),
// an entry of a cycle the lock does not hold ("Lock/cycle mismatch.").
//
// Thread safety: the per-cycle mutexes give the exclusion the real index
// gives; the entries and counts sit under one more mutex of their own, so
// the views below may be read from any thread.
#ifndef ZARNEL_INDEX_ZN_INDEX_TESTING_H
#define ZARNEL_INDEX_ZN_INDEX_TESTING_H

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/standin/zn_index_standin.h"

namespace zn_index_testing {

// What the index was asked.
struct IndexCounts {
  u64 locks = 0;          // cycles locked, waiting or not
  u64 busy = 0;           // try-locks that found the cycle held
  u64 adds = 0;           // entries added
  u64 stale_kept = 0;     // adds after a lookup that took a pair off the stale list
  u64 deletes = 0;        // entries deleted by zn_index_delete_entry
  u64 stale_deleted = 0;  // entries deleted at unlock
};

class FakeIndex final : public zn::index_standin_fake {
 public:
  explicit FakeIndex(u32 cycle_count = 4) : cycles_(cycle_count) {
    HX_ASSERT(cycle_count > 0, "A fake index needs a cycle.");
    for (auto& c : cycles_) c = std::make_unique<Cycle>();
  }
  FakeIndex(const FakeIndex&) = delete;
  FakeIndex& operator=(const FakeIndex&) = delete;

  static u64 key_of(const u8* hash) { return hx_le_get64(hash); }
  u32 cycle_of(const u8* hash) const { return static_cast<u32>(key_of(hash) % cycles_.size()); }

  // ------------------------------------------------------------ building and views

  // Puts an entry in without a lock, as a pool opened with it would hold.
  void seed(const u8* hash, u32 cluster) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace(key_of(hash), cluster);
  }
  // The clusters entered under the hash's key, each as often as entered,
  // in ascending order.
  std::vector<u32> clusters_of(const u8* hash) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<u32> out;
    auto [first, last] = entries_.equal_range(key_of(hash));
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    return out;
  }
  u64 entry_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  IndexCounts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // The next `times` additions fail with `code` and add nothing.
  void fail_adds(u32 code, u32 times = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_code_ = code;
    fail_times_ = times;
  }

  // ------------------------------------------------------------ the stand-ins' answers

  bool lock_cycle_of_hash(zn_index*, log_object*, const u8* hash, zn_cycle_lock* lock) override {
    HX_ASSERT(!zn_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
    Cycle& c = *cycles_[cycle_of(hash)];
    c.mutex.lock();
    locked(lock, c);
    return true;
  }
  bool try_lock_cycle_of_hash(zn_index*, const u8* hash, zn_cycle_lock* lock) override {
    HX_ASSERT(!zn_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
    Cycle& c = *cycles_[cycle_of(hash)];
    if (!c.mutex.try_lock()) {
      std::lock_guard<std::mutex> guard(mutex_);
      ++counts_.busy;
      return false;
    }
    locked(lock, c);
    return true;
  }
  void delete_stale_entries(zn_index*, log_object*, zn_cycle_lock* lock) override {
    HX_ASSERT(zn_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    Cycle* c = cycle_held(lock);
    u32 count = 0;
    const zn_cycle_entry* stale = zn_cycle_lock_get_stale_entries(lock, &count);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (u32 i = 0; i < count; ++i)
        if (erase_one(stale[i].key, stale[i].cluster)) ++counts_.stale_deleted;
    }
    zn_cycle_lock_release(lock);
    c->mutex.unlock();
  }
  u64 add_entry(zn_index*, log_object*, zn_cycle_lock* lock, u32 cluster, const u8* hash) override {
    held_for(lock, hash);
    return add(hash, cluster);
  }
  u64 add_entry_after_lookup(zn_index*, log_object*, zn_cycle_lock* lock, u32 cluster,
                             const u8* hash) override {
    held_for(lock, hash);
    if (zn_cycle_lock_has_stale_entry(lock, hash, cluster)) {
      zn_cycle_lock_remove_stale_entry(lock, hash, cluster);
      std::lock_guard<std::mutex> guard(mutex_);
      ++counts_.stale_kept;
      return 0;
    }
    return add(hash, cluster);
  }
  u64 delete_entry(zn_index*, log_object*, zn_cycle_lock* lock, const u8* hash,
                   u32 cluster) override {
    held_for(lock, hash);
    std::lock_guard<std::mutex> guard(mutex_);
    if (erase_one(key_of(hash), cluster)) ++counts_.deletes;
    return 0;
  }

 private:
  struct Cycle {
    std::mutex mutex;  // held from lock to unlock, as the index cache's per-cycle mutex
  };

  // The lock names the fake's cycle record in place of a cycle cache.
  void locked(zn_cycle_lock* lock, Cycle& c) {
    zn_cycle_lock_init(lock, reinterpret_cast<zn_cycle_cache*>(&c));
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_.locks;
  }
  static Cycle* cycle_held(const zn_cycle_lock* lock) {
    return reinterpret_cast<Cycle*>(zn_cycle_lock_get_cycle(lock));
  }
  void held_for(const zn_cycle_lock* lock, const u8* hash) const {
    HX_ASSERT(zn_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    HX_ASSERT(cycle_held(lock) == cycles_[cycle_of(hash)].get(), "Lock/cycle mismatch.");
  }
  u64 add(const u8* hash, u32 cluster) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fail_times_ > 0) {
      --fail_times_;
      return es_create(fail_code_, "Fake index: injected failure.");
    }
    entries_.emplace(key_of(hash), cluster);
    ++counts_.adds;
    return 0;
  }
  // REQUIRES: mutex_ held.
  bool erase_one(u64 key, u32 cluster) {
    auto [first, last] = entries_.equal_range(key);
    for (auto it = first; it != last; ++it)
      if (it->second == cluster) {
        entries_.erase(it);
        return true;
      }
    return false;
  }

  std::vector<std::unique_ptr<Cycle>> cycles_;  // one per cycle, by number
  mutable std::mutex mutex_;                    // guards everything below
  std::multimap<u64, u32> entries_;             // key -> cluster, duplicates kept
  IndexCounts counts_;                          // what was asked
  u32 fail_code_ = 0;                           // code of the injected add failures
  u32 fail_times_ = 0;                          // additions still to fail
};

}  // namespace zn_index_testing

#endif
