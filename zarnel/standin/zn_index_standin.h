// Stand-ins of the local store's blocklet index and cycles: the cluster
// iterator and the index object (the blocklet matcher, in
// zn_matcher_standin.h, comes with this header). Each answers as
// zn_standin.h says; the index's cycle locking and entries first ask the
// fake a test registered (zn::index_standin_fake; the fake index of
// zarnel/index/zn_index_testing.h is one). Deleted by the commit that lands
// the index.
#ifndef ZARNEL_STANDIN_ZN_INDEX_STANDIN_H
#define ZARNEL_STANDIN_ZN_INDEX_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_matcher_standin.h"
#include "zarnel/standin/zn_standin.h"

struct array_t;
struct log_object;
struct zn_blob_budget;
struct zn_cluster;
struct zn_cluster_iterator;
struct zn_cluster_view;
struct zn_cycle_lock;
struct zn_index;
struct zn_index_statistics;
struct zn_session_handle;
struct zn_zarnel;

inline zn_cluster_iterator* zn_cluster_iterator_create_unfiltered(zn_zarnel*) {
  return ZN_STANDIN_ASSERT(zn_cluster_iterator*);
}
inline u64 zn_cluster_iterator_count(const zn_cluster_iterator*) { return ZN_STANDIN_ASSERT(u64); }
// The next cluster number, 0 at the end.
inline u32 zn_cluster_iterator_next(zn_cluster_iterator*) { return ZN_STANDIN_ASSERT(u32); }
inline void zn_cluster_iterator_destroy(zn_cluster_iterator*) { ZN_STANDIN_ASSERT(void); }

// ------------------------------------------------------------------ cycle locks and entries

namespace zn {

// What a test puts behind the index's cycle-lock and entry stand-ins
// (zn_standin.h, scoped_standin_fake). Each method answers for the stand-in
// of the same name; one it does not override answers as the stand-in would.
// Called from any thread: a fake guards itself.
class index_standin_fake {
 public:
  virtual ~index_standin_fake() = default;
  virtual bool lock_cycle_of_hash(zn_index*, log_object*, const u8* /*hash*/, zn_cycle_lock*) {
    return zn_standin_unsupported<bool>("zn_index_lock_cycle_of_hash");
  }
  virtual bool try_lock_cycle_of_hash(zn_index*, const u8* /*hash*/, zn_cycle_lock*) {
    return zn_standin_unsupported<bool>("zn_index_try_lock_cycle_of_hash");
  }
  virtual void delete_stale_entries(zn_index*, log_object*, zn_cycle_lock*) {
    zn_standin_unsupported<void>("zn_index_delete_stale_entries");
  }
  virtual u64 add_entry(zn_index*, log_object*, zn_cycle_lock*, u32 /*cluster*/,
                        const u8* /*hash*/) {
    return zn_standin_not_supported("zn_index_add_entry");
  }
  virtual u64 add_entry_after_lookup(zn_index*, log_object*, zn_cycle_lock*, u32 /*cluster*/,
                                     const u8* /*hash*/) {
    return zn_standin_not_supported("zn_index_add_entry_after_lookup");
  }
  virtual u64 delete_entry(zn_index*, log_object*, zn_cycle_lock*, const u8* /*hash*/,
                           u32 /*cluster*/) {
    return zn_standin_not_supported("zn_index_delete_entry");
  }
};

}  // namespace zn

inline zn::index_standin_fake* zn_index_standin_fake() {
  return zn::standin_fake<zn::index_standin_fake>();
}

// Locks the cycle that owns the hash's key (waiting for it) and fills the
// caller's lock; always true. REQUIRES: the lock not locked ("Cycle lock
// object must not be locked.").
inline bool zn_index_lock_cycle_of_hash(zn_index* index, log_object* log, const u8* hash,
                                        zn_cycle_lock* lock) {
  if (auto* fake = zn_index_standin_fake()) return fake->lock_cycle_of_hash(index, log, hash, lock);
  return ZN_STANDIN_ASSERT(bool);
}
// The same without waiting: false, and the lock left unlocked, when the
// cycle is busy.
inline bool zn_index_try_lock_cycle_of_hash(zn_index* index, const u8* hash, zn_cycle_lock* lock) {
  if (auto* fake = zn_index_standin_fake()) return fake->try_lock_cycle_of_hash(index, hash, lock);
  return ZN_STANDIN_ASSERT(bool);
}
// The unlock: deletes the stale entries the lock collected from the index,
// then releases the lock. REQUIRES: locked.
inline void zn_index_delete_stale_entries(zn_index* index, log_object* log, zn_cycle_lock* lock) {
  if (auto* fake = zn_index_standin_fake()) return fake->delete_stale_entries(index, log, lock);
  ZN_STANDIN_ASSERT(void);
}
// Adds the entry hash -> cluster to the locked cycle. REQUIRES: the lock
// holds the hash's cycle.
inline u64 zn_index_add_entry(zn_index* index, log_object* log, zn_cycle_lock* lock, u32 cluster,
                              const u8* hash) {
  if (auto* fake = zn_index_standin_fake()) return fake->add_entry(index, log, lock, cluster, hash);
  return ZN_STANDIN_ERROR();
}
// The same where the last lookup under this lock left off; a pair on the
// lock's stale list is taken off it instead (the existing entry stays).
inline u64 zn_index_add_entry_after_lookup(zn_index* index, log_object* log, zn_cycle_lock* lock,
                                           u32 cluster, const u8* hash) {
  if (auto* fake = zn_index_standin_fake())
    return fake->add_entry_after_lookup(index, log, lock, cluster, hash);
  return ZN_STANDIN_ERROR();
}
// Deletes the entry hash -> cluster from the locked cycle.
inline u64 zn_index_delete_entry(zn_index* index, log_object* log, zn_cycle_lock* lock,
                                 const u8* hash, u32 cluster) {
  if (auto* fake = zn_index_standin_fake())
    return fake->delete_entry(index, log, lock, hash, cluster);
  return ZN_STANDIN_ERROR();
}

// ------------------------------------------------------------------ the index object

// Saves and frees the index.
inline u64 zn_index_close(zn_index*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u64 zn_index_flush(zn_index*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u32 zn_index_get_cache_mode(const zn_index*) { return ZN_STANDIN_ASSERT(u32); }
inline u64 zn_index_get_mode_cycle_count(const zn_index*, u32 /*mode*/) {
  return ZN_STANDIN_ASSERT(u64);
}
inline void zn_index_get_statistics(const zn_index*, zn_index_statistics* /*record*/) {
  ZN_STANDIN_ASSERT(void);
}
// Releases cached cycles; true when something was released.
inline bool zn_index_release_memory(zn_index*) { return ZN_STANDIN_ASSERT(bool); }

#endif
