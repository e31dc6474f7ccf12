/*
 * Maps 64-bit hash keys to the numbers of the clusters that contain them, by wrapping a blocklet
 * map with a capacity limit, a shared mutex and a sticky full flag. Adds and removals walk a
 * cluster's blocklet table, take each key from it and pass key and cluster number to the map;
 * lookups go straight to the map. These calls hold the mutex shared, since what it protects is the
 * map pointer and capacity, which resize replaces under the exclusive mode. Capacity comes from
 * one formula used by both create and resize.
 */
#include "zarnel/cluster/zn_cluster_cache_index.h"

#include <new>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_blocklet_map.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_header.h"

namespace {

void check_guard(const zn_cluster_cache_index* index) {
  HX_GUARD_CHECK(index, ZN_KIND_CLUSTER_CACHE_INDEX, ZN_CLUSTER_CACHE_INDEX_MAG2,
                 "Cluster cache index is NULL.", "Cluster cache index mag1.",
                 "Cluster cache index mag2.");
}

// Multiplies in 64 bits, so the product is not cut to 32. With at most 1000 blocklets per cluster
// and 8 slots the result is 8000. Zero slots give capacity 0, and then the first add already
// counts as full.
u64 capacity_for(const zn_settings* settings, zn_states* states, u64 header_slots) {
  return u64{zn_cluster_blocklets_get_maximum_count(settings, states)} * header_slots;
}

// Holds the index's shared mutex in one mode for a scope.
class Hold {
 public:
  // The mode is kept because the destructor must unlock in the same mode that was locked.
  Hold(mutex_shared* mutex, u32 mode) : mutex_(mutex), mode_(mode) {
    mutex_shared_lock(mutex_, mode_);
  }
  ~Hold() { mutex_shared_unlock(mutex_, mode_); }
  // A copy would unlock the mutex a second time when it left scope.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  mutex_shared* mutex_;
  u32 mode_;
};

// The first adder to find the index full says so; the flag keeps the
// others quiet.
void mark_full(zn_cluster_cache_index* index) {
  // The exchange returns the previous value, so among concurrent callers exactly one sees 0 and
  // logs.
  if (index->full.exchange(1) == 0) {
    log_printf(index->log, LOG_WARNING, __FILE__, "", __LINE__, "Cluster cache index is full.");
  }
}

// The blocklets of [first, first + count) that the selection takes.
template <class F>
void for_selected(zn_cluster* cluster, u32 first, u32 count, bool all, F&& each) {
  // Walks the table in index order and stops as soon as the callback returns false. First 4 and
  // count 3 visit blocklets 4, 5 and 6; count 0 visits none. The range is not checked here, so
  // callers must keep it inside the cluster's blocklets.
  const zn_cluster_header* header = zn_cluster_get_header(cluster);
  const zn_cluster_blocklets* table = zn_cluster_header_get_blocklets_const(header);
  for (u32 i = first; i < first + count; i++) {
    if (!all && !zn_cluster_header_is_referenced(header, i)) continue;
    if (!each(zn_cluster_blocklets_get_hash_key(table, i))) return;
  }
}

}  // namespace

u64 zn_cluster_cache_index_create(const zn_settings* settings, zn_states* states, log_object* log,
                                  u64 header_slots, zn_cluster_cache_index** out) {
  HX_ASSERT(out != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  auto* index = static_cast<zn_cluster_cache_index*>(mb_allocate(sizeof(zn_cluster_cache_index)));
  // Value initialisation zeroes the fields, including the full flag, so the guard words have to be
  // set after it.
  new (index) zn_cluster_cache_index{};
  hx_guard_set(index, ZN_KIND_CLUSTER_CACHE_INDEX, ZN_CLUSTER_CACHE_INDEX_MAG2);
  index->log = log;
  index->capacity = capacity_for(settings, states, header_slots);
  u64 es = zn_wrap_shared_mutex_create(&index->mutex, "cluster cache index mutex",
                                       ZN_CLUSTER_CACHE_INDEX_MUTEX_LEVEL);
  if (es == 0) {
    es = zn_blocklet_map_create(index->capacity, log, &index->map);
    // Only the map failed here, so the mutex already exists and must be undone. If the mutex
    // itself failed, the map was never attempted.
    if (es != 0) mutex_shared_destroy(index->mutex);
  }
  if (es != 0) {
    es_add(es, "Error creating cluster cache index.");
    hx_guard_clear(index, ZN_KIND_CLUSTER_CACHE_INDEX, ZN_CLUSTER_CACHE_INDEX_MAG2);
    index->~zn_cluster_cache_index();
    mb_free(index);
    return es;
  }
  // The cache sizes its header slots with the per-cluster prediction; a
  // map above it would take memory the sizing never granted.
  if (header_slots > 0) {
    // With zero slots the bound would be 0 bytes, which is why that case skips the test.
    HX_ASSERT(zn_blocklet_map_get_memory(index->map) <=
                  header_slots * zn_cluster_cache_index_get_cluster_memory(settings, states),
              "Cluster cache index uses more memory than predicted.");
  }
  *out = index;
  return 0;
}

void zn_cluster_cache_index_check(const zn_cluster_cache_index* index) {
  check_guard(index);
  HX_ASSERT(mutex_shared_check(index->mutex), "Cluster cache index mutex is damaged.");
  zn_blocklet_map_check(index->map);
}

// Takes no lock, so the caller must ensure that no other call is still using the index.
void zn_cluster_cache_index_destroy(zn_cluster_cache_index* index) {
  if (index == nullptr) return;
  zn_cluster_cache_index_check(index);
  mutex_shared_destroy(index->mutex);
  zn_blocklet_map_destroy(index->map);
  hx_guard_clear(index, ZN_KIND_CLUSTER_CACHE_INDEX, ZN_CLUSTER_CACHE_INDEX_MAG2);
  index->~zn_cluster_cache_index();
  mb_free(index);
}

// The capacity test is made once per call, so concurrent adders may pass
// it together and one call may take the index past its capacity; a map
// without an empty slot then refuses the insertion and the call stops
// there, which is the same answer the capacity test gives.
void zn_cluster_cache_index_add_range(zn_cluster_cache_index* index, zn_cluster* cluster, u32 first,
                                      u32 count, bool all) {
  check_guard(index);
  const u32 number = zn_cluster_get_number(cluster);
  HX_ASSERT(number != 0, "Bad cluster number.");
  hx::metrics::Timed timed("cluster cache index add range");
  Hold hold(index->mutex, MUTEX_SHARED_LOCK_SHARED);
  // The test looks at the count before the call, not at what the call will add. With capacity 8000
  // and 7999 entries held, a call for 500 blocklets still starts, and then runs until it finishes
  // or the map refuses a key.
  if (zn_blocklet_map_get_count(index->map) >= index->capacity) {
    mark_full(index);
    return;
  }
  // Keys inserted before a refusal stay in the map, so a cluster can end up partly indexed.
  for_selected(cluster, first, count, all, [&](u64 key) {
    if (zn_blocklet_map_try_insert(index->map, key, number, nullptr)) return true;
    mark_full(index);
    return false;
  });
}

void zn_cluster_cache_index_add_cluster(zn_cluster_cache_index* index, zn_cluster* cluster,
                                        bool all) {
  zn_cluster_cache_index_add_range(index, cluster, 0, zn_cluster_get_blocklet_count(cluster), all);
}

void zn_cluster_cache_index_remove_cluster(zn_cluster_cache_index* index, zn_cluster* cluster) {
  check_guard(index);
  const u32 number = zn_cluster_get_number(cluster);
  HX_ASSERT(number != 0, "Bad cluster number.");
  hx::metrics::Timed timed("cluster cache index remove_cluster");
  Hold hold(index->mutex, MUTEX_SHARED_LOCK_SHARED);
  // Selects all blocklets whatever their referenced state, because that state may differ from when
  // they were added.
  for_selected(cluster, 0, zn_cluster_get_blocklet_count(cluster), true, [&](u64 key) {
    zn_blocklet_map_remove(index->map, key, number);
    return true;
  });
}

void zn_cluster_cache_index_remove_unreferenced(zn_cluster_cache_index* index,
                                                zn_cluster* cluster) {
  check_guard(index);
  const u32 number = zn_cluster_get_number(cluster);
  HX_ASSERT(number != 0, "Bad cluster number.");
  hx::metrics::Timed timed("cluster cache index remove unref");
  const zn_cluster_header* header = zn_cluster_get_header(cluster);
  const zn_cluster_blocklets* table = zn_cluster_header_get_blocklets_const(header);
  Hold hold(index->mutex, MUTEX_SHARED_LOCK_SHARED);
  for (u32 i = 0; i < zn_cluster_get_blocklet_count(cluster); i++) {
    // This is the opposite selection to for_selected, which skips unreferenced blocklets, so the
    // loop is written out here.
    if (zn_cluster_header_is_referenced(header, i)) continue;
    zn_blocklet_map_remove(index->map, zn_cluster_blocklets_get_hash_key(table, i), number);
  }
}

u64 zn_cluster_cache_index_lookup(zn_cluster_cache_index* index, zn_statistics* statistics, u64 key,
                                  array_t* clusters) {
  check_guard(index);
  HX_ASSERT(clusters != nullptr, "Array is NULL.");
  HX_ASSERT(array_get_element_size(clusters) == sizeof(u32), "Element size mismatch.");
  u64 found = 0;
  {
    // The inner scope releases the mutex before the statistics are updated.
    Hold hold(index->mutex, MUTEX_SHARED_LOCK_SHARED);
    found = zn_blocklet_map_lookup(index->map, key, clusters);
  }
  if (found != 0 && statistics != nullptr) {
    // Counts lookups that hit, not matches: a key found in three entries still adds 1.
    zn_statistics_add(statistics, index->log, ZN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT, 1);
  }
  return found;
}

u64 zn_cluster_cache_index_get_count(zn_cluster_cache_index* index) {
  check_guard(index);
  Hold hold(index->mutex, MUTEX_SHARED_LOCK_SHARED);
  return zn_blocklet_map_get_count(index->map);
}

bool zn_cluster_cache_index_is_full(zn_cluster_cache_index* index) {
  check_guard(index);
  // The flag is atomic, so no lock is needed. It tells that an addition was once turned away, not
  // that the index is full now; removals and resizes leave it set.
  return index->full.load() != 0;
}

u64 zn_cluster_cache_index_get_memory(zn_cluster_cache_index* index) {
  check_guard(index);
  Hold hold(index->mutex, MUTEX_SHARED_LOCK_SHARED);
  return zn_blocklet_map_get_memory(index->map) + sizeof(zn_cluster_cache_index);
}

u64 zn_cluster_cache_index_get_cluster_memory(const zn_settings* settings, zn_states* states) {
  return zn_blocklet_map_predict_memory(zn_cluster_blocklets_get_maximum_count(settings, states));
}

u64 zn_cluster_cache_index_get_capacity(zn_cluster_cache_index* index) {
  check_guard(index);
  // Resize rewrites the capacity under the exclusive mode, so even this single read takes the
  // mutex.
  Hold hold(index->mutex, MUTEX_SHARED_LOCK_SHARED);
  return index->capacity;
}

u64 zn_cluster_cache_index_resize(log_object* log, zn_cluster_cache_index* index,
                                  const zn_settings* settings, zn_states* states,
                                  u64 header_slots) {
  check_guard(index);
  // Exclusive mode keeps adders and removers out, so the count read next stays true until the new
  // map is in place.
  Hold hold(index->mutex, MUTEX_SHARED_LOCK_EXCLUSIVE);
  const u64 held = zn_blocklet_map_get_count(index->map);
  const u64 wanted = capacity_for(settings, states, header_slots);
  // Shrinking never drops entries: with 5000 held and 3000 wanted the capacity becomes 5000, with
  // 8000 wanted it becomes 8000.
  const u64 capacity = held > wanted ? held : wanted;
  if (capacity == index->capacity) return 0;
  zn_blocklet_map* map = nullptr;
  // The new map is built before the old one is touched, so a failure can return with the index
  // still usable.
  const u64 es = zn_blocklet_map_create(capacity, log, &map);
  if (es != 0) {
    es_add(es, "Error resizing cluster cache index.");
    return es;
  }
  // Sized for at least every entry held, the new map always has room.
  zn_blocklet_map_for_each(index->map, map, nullptr, [](void* context, u64 key, u32 cluster) {
    // The new map arrives through the context pointer, as the lambda captures nothing.
    zn_blocklet_map_insert(static_cast<zn_blocklet_map*>(context), key, cluster);
    return true;
  });
  // The old map may go only after its entries are copied. The pointer dangles until the next line,
  // which the exclusive hold hides from other threads.
  zn_blocklet_map_destroy(index->map);
  index->map = map;
  index->capacity = capacity;
  return 0;
}
