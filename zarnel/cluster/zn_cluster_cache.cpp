// The cluster cache: start and its undo, check-out, check-in, the header and
// body caches with eviction and body room, write-back, settings, sizing,
// memory usage and destruction. The services on the same object are in
// zn_cluster_cache_services.cpp.
#include "zarnel/cluster/zn_cluster_cache.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/containers/hx_cache.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_space.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_allocator.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache_index.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_creator.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/cluster/zn_cluster_preallocator.h"
#include "zarnel/cluster/zn_cluster_queue.h"
#include "zarnel/cluster/zn_cluster_queue_testing.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_rcvol_phase.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

#define CC_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

namespace {

// Every cluster lock here is taken exclusively, so its holder has the cluster to itself even while
// the mutex is released.
constexpr u32 kLock = MUTEX_SHARED_LOCK_EXCLUSIVE;  // the "clusters" space is plain
constexpr u32 kBudgetHeaderRead = 0;                // ClusterHeaderReads
constexpr u32 kRcvolBlockletFlag = 0x40000;
// The sum is 30. Bit 1 is left out because it tells whether the cluster can be reused and goes to
// the allocator instead. Bit 32 is left out too, so registering a cluster read from disk keeps
// that bit as the table has it, while a new cluster uses the mask of 62 and clears it.
constexpr u32 kTableFlagsExisting = 2 | 4 | 8 | 16;
constexpr u32 kTableFlagsAll = 2 | 4 | 8 | 16 | 32;
// Either bit means write_body has work to do. ZN_CLUSTER_CACHE_BODY_SAFE is not among them, as it
// only chooses the order of the writes.
constexpr u32 kBodyBits = ZN_CLUSTER_CACHE_BODY_CHANGED | ZN_CLUSTER_CACHE_BODY_SHORTENED;

u32 g_fail_start_step = 0;  // the test seam of the start

u64 system_now_ms(void*) { return dt_monotonic_ms(); }
bool system_wait_ms(void*, condition* c, u64 ms) { return condition_timed_wait(c, ms); }

// The acquire load pairs with the release store at the end of start_locked. A thread that sees 1
// here without the mutex therefore also sees every machinery pointer that was set before it.
bool is_started(const zn_cluster_cache* cache) {
  return __atomic_load_n(&cache->started, __ATOMIC_ACQUIRE) != 0;
}

u64 setting(const zn_settings* settings, u32 id) {
  return static_cast<u64>(zn_settings_get_integer(settings, id));
}

u64 count_of(hx_cache* c) { return hx_cache_get_count(c); }

// The numbers of a cache's items in aging order, the one the aging
// algorithm discards first at the front. Walks take a snapshot because each
// step may release the mutex, under which the cache changes.
std::vector<u32> oldest_first(hx_cache* c, bool records) {
  std::vector<u32> numbers;
  numbers.reserve(count_of(c));
  hx_cache_iterator it;
  hx_cache_iterator_initialise(c, HX_CACHE_FROM_TAIL, &it);
  while (void* data = hx_cache_iterator_next(&it)) {
    // The two caches hold different values: the header cache a whole record, whose cluster gives
    // the number, and the body cache just the number itself. A wrong `records` argument would read
    // one as the other.
    if (records) {
      numbers.push_back(
          zn_cluster_get_number(static_cast<zn_cluster_cache_record*>(data)->cluster));
    } else {
      u32 n;
      std::memcpy(&n, data, sizeof n);
      numbers.push_back(n);
    }
  }
  hx_cache_iterator_finalise(&it);
  return numbers;
}

// Only the entry goes. The bytes are given back by zn_cluster_cache_release_body_room, and a body
// that leaves the cache needs both calls, or body_bytes no longer matches the bodies held.
void remove_from_body_cache(zn_cluster_cache* cache, u32 number) {
  HX_ASSERT(hx_cache_peek(cache->body_cache, &number) != nullptr,
            "Cached cluster should also be in data cache.");
  hx_cache_remove(cache->body_cache, &number);
}

// ------------------------------------------------------------ the start

void destroy_machinery(zn_cluster_cache* cache, log_object* log, u64* es) {
  auto merge = [es](u64 e) { *es = es_merge(*es, e); };
  if (cache->index != nullptr) zn_cluster_cache_index_destroy(cache->index);
  cache->index = nullptr;
  if (cache->queue != nullptr) merge(zn_cluster_queue_destroy(cache->queue, log));
  cache->queue = nullptr;
  if (cache->allocator != nullptr) zn_cluster_allocator_destroy(cache->allocator);
  cache->allocator = nullptr;
  zn_cluster_cache_upgrade_destroy(cache);
  if (cache->table != nullptr) merge(zn_cluster_table_destroy(cache->table));
  cache->table = nullptr;
  if (cache->creator != nullptr) zn_cluster_creator_destroy(cache->creator);
  cache->creator = nullptr;
  if (cache->header_log != nullptr) merge(zn_cluster_header_log_destroy(cache->header_log, log));
  cache->header_log = nullptr;
  if (cache->preallocator != nullptr) merge(zn_cluster_preallocator_destroy(cache->preallocator));
  cache->preallocator = nullptr;
  if (cache->body_tree != nullptr) merge(zn_cluster_body_tree_destroy(cache->body_tree, log, true));
  cache->body_tree = nullptr;
  if (cache->pool != nullptr) zn_cluster_pool_destroy(cache->pool, log);
  cache->pool = nullptr;
  if (cache->cluster_locks != nullptr) mutex_space_destroy(cache->cluster_locks);
  cache->cluster_locks = nullptr;
  if (cache->cache_condition != nullptr) condition_destroy(cache->cache_condition);
  cache->cache_condition = nullptr;
  if (cache->body_cache != nullptr) hx_cache_destroy(cache->body_cache);
  cache->body_cache = nullptr;
  if (cache->header_cache != nullptr) hx_cache_destroy(cache->header_cache);
  cache->header_cache = nullptr;
  // Last: the bodies destroyed above went back to the pool, which frees
  // what no open store keeps room for.
  if (cache->pool_buffers != 0)
    zn_cluster_body_pool_release(cache->pool_buffer_size, cache->pool_buffers);
  cache->pool_buffers = 0;
}

// The body buffers the pool keeps for this store: as many as its body
// cache and its queue may hold at once.
void reserve_pool_buffers(zn_cluster_cache* cache) {
  const u64 size = zn_cluster_body_get_allocation_size(cache->settings);
  const u64 queue = setting(cache->settings, ZN_SETTING_ClusterQueueSize);
  cache->pool_buffer_size = size;
  cache->pool_buffers = (cache->body_limit + size - 1) / size + (queue + size - 1) / size;
  zn_cluster_body_pool_reserve(size, cache->pool_buffers);
}

// Steps count from 1, so the initial value 0 of g_fail_start_step matches none of them and nothing
// is injected.
u64 injected(u32 step) {
  if (__atomic_load_n(&g_fail_start_step, __ATOMIC_RELAXED) != step) return 0;
  return es_create(ZN_ERROR_INVALID_ARGUMENT, "Injected start failure at step %u.", step);
}

// The machinery in its order (mutex held). On failure everything made is
// taken apart again, so that a later operation starts afresh.
u64 start_locked(zn_cluster_cache* cache) {
  // Tested again under the mutex: of several threads that found the cache not started, the first
  // builds it and the others leave here.
  if (is_started(cache)) return 0;
  log_object* log = cache->log;
  const zn_settings* settings = cache->settings;
  u64 es = 0;
  // One slot count sizes the header cache, the body cache, the cluster pool and the index. The
  // body cache never needs more entries than the header cache, since a cached body always belongs
  // to a cached header.
  const u64 slots = zn_cluster_cache_get_header_slots(settings, cache->states);
  const u32 aging = static_cast<u32>(setting(settings, ZN_SETTING_ClusterCacheAgingAlgorithm_));
  cache->header_cache = hx_cache_create(slots, sizeof(u32), sizeof(zn_cluster_cache_record), aging);
  cache->body_bytes = 0;
  cache->body_limit = setting(settings, ZN_SETTING_ClusterBodyCacheSize);
  cache->body_cache = hx_cache_create(slots, sizeof(u32), sizeof(u32), aging);
  // The limit is a 32-bit field, so a larger slot count is cut to 0xFFFFFFFF instead of wrapping
  // round to a small one.
  cache->header_limit = static_cast<u32>(std::min<u64>(slots, 0xFFFFFFFF));
  cache->body_size = setting(settings, ZN_SETTING_ClusterBodySize);
  cache->header_memory = zn_cluster_get_memory_size(settings, cache->states);
  cache->transfer_size = setting(settings, ZN_SETTING_OptimumBlockTransferSize);
  cache->gap_limit = setting(settings, ZN_SETTING_RetrieveMaxGapSize);
  cache->header_overcommit = 0;
  cache->body_overcommit = 0;
  reserve_pool_buffers(cache);
  // From here on each step runs only while es is still 0, so the first failure skips all the
  // others and reaches the undo below. The order follows the dependencies: each part is handed
  // parts that were made before it.
  es = injected(1);
  if (es == 0) es = zn_wrap_condition_create(&cache->cache_condition, cache->mutex);
  if (es == 0) {
    es = zn_wrap_mutex_space_create(&cache->cluster_locks, "clusters", sizeof(u32),
                                    ZN_CLUSTER_CACHE_CLUSTER_LOCKS, ZN_CLUSTER_CACHE_CLUSTERS_LEVEL,
                                    MUTEX_SPACE_PLAIN);
  }
  if (es == 0) es = injected(2);
  if (es == 0) es = zn_cluster_pool_create(settings, cache->states, slots, log, &cache->pool);
  if (es == 0) es = injected(3);
  if (es == 0) {
    es = zn_cluster_body_tree_create(&cache->body_tree, cache->quarantine, log, settings,
                                     cache->states, cache->statistics, cache->root_directory);
  }
  // Not tied to the settings tested below, so it runs at each start, also when no preallocator is
  // then created.
  if (es == 0) es = zn_cluster_preallocator_remove_unused(cache->body_tree, log);
  if (es == 0) es = injected(4);
  if (es == 0) {
    es = zn_cluster_header_log_open(cache->body_tree, cache->pool, cache->quarantine, log, settings,
                                    cache->states, cache->statistics, cache->root_directory,
                                    &cache->header_log);
  }
  if (es == 0) es = injected(5);
  // Without a threshold or an allocation size the preallocator stays null. The rest of the code
  // takes that null as the sign that there is nothing to request or shrink.
  if (es == 0 && setting(settings, ZN_SETTING_ClusterAllocateHighThreshold) != 0 &&
      zn_cluster_body_tree_get_allocation_size(cache->body_tree) != 0) {
    es = zn_cluster_preallocator_create(&cache->preallocator, log, cache->body_tree,
                                        cache->statistics, settings);
  }
  if (es == 0) es = injected(6);
  if (es == 0) {
    es = zn_cluster_creator_create(settings, cache->states, cache->statistics, log,
                                   cache->header_log, cache->body_tree, cache->pool,
                                   &cache->creator);
  }
  if (es == 0) {
    // Opened after the header log because it is told the highest cluster number that the log
    // knows.
    es = zn_cluster_table_open(&cache->table, cache->statistics, log, cache->root_directory,
                               settings, cache->states, true,
                               zn_cluster_header_log_get_highest_cluster(cache->header_log));
  }
  if (es == 0) es = injected(7);
  if (es == 0) es = zn_cluster_cache_upgrade_prepare(cache);
  if (es == 0) es = injected(8);
  if (es == 0) es = zn_cluster_allocator_create(&cache->allocator, cache->table, log, settings);
  if (es == 0) {
    es = zn_cluster_queue_create_with(&cache->queue, log, cache->body_tree, cache->header_log,
                                      cache->statistics, settings, cache->states, cache->queue_io,
                                      nullptr);
  }
  if (es == 0) es = injected(9);
  if (es == 0 && zn_cluster_cache_index_is_enabled(settings)) {
    es = zn_cluster_cache_index_create(settings, cache->states, log, slots, &cache->index);
  }
  if (es == 0) es = injected(10);
  if (es == 0) es = injected(11);
  if (es != 0) {
    // Errors of the undo are dropped so that the caller gets the one that made the start fail.
    u64 undo = 0;
    destroy_machinery(cache, log, &undo);
    if (undo != 0) es_free(undo);
    es_add(es, "Error starting the cluster cache.");
    return es;
  }
  // Done once nothing can fail any more, so the header log is never left pointing at a cache whose
  // start was undone. Only after it does the release store let other threads use the machinery
  // without the mutex.
  zn_cluster_header_log_set_cache(cache->header_log, cache);
  __atomic_store_n(&cache->started, 1u, __ATOMIC_RELEASE);
  return 0;
}

// Called by operations that need the machinery, which makes the start lazy: a cache created with
// start_now false is built on first use, and a start that failed is tried again by the next such
// call. The test before the lock spares the mutex once the cache runs.
u64 start(zn_cluster_cache* cache) {
  if (is_started(cache)) return 0;
  hx::MutexLocker lock(cache->mutex);
  return start_locked(cache);
}

// ------------------------------------------------------------ eviction

// Evicts the oldest cluster that is not checked out (and, unless forced,
// clean). Mutex held. True when one was evicted; *error collects failures.
bool evict_oldest(zn_cluster_cache* cache, log_object* log, bool forced, u64* error) {
  // Walks a snapshot because a write-back inside the eviction releases the mutex. A cluster that
  // fails to be written stays cached and the next oldest is tried, so *error can be set even when
  // true is returned.
  for (u32 number : oldest_first(cache->header_cache, true)) {
    zn_cluster_cache_record* record = zn_cluster_cache_peek_record(cache, number);
    if (record == nullptr) continue;  // gone while the mutex was released
    // Only a try: a blocking wait with the mutex held would deadlock, as the holder needs the
    // mutex to check its cluster in.
    if (!zn_cluster_cache_try_lock_cluster(cache, number)) continue;
    record = zn_cluster_cache_peek_record(cache, number);
    bool evicted = false;
    if (record != nullptr && (forced || !zn_cluster_is_modified(record->cluster))) {
      const u64 es = zn_cluster_cache_evict_cluster(cache, log, record->cluster);
      if (es == 0) {
        evicted = true;
      } else {
        *error = es_merge(*error, es);
      }
    }
    // Unlocked whether or not the eviction worked. The broadcast that comes with it wakes threads
    // waiting for a free slot or for body room.
    zn_cluster_cache_unlock_cluster(cache, number, true);
    if (evicted) return true;
  }
  return false;
}

// 6a: drops a complete cluster's body, writing it back first when changed
// (cluster lock and mutex held).
u64 evict_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster);

// The body a write hands to the queue: the cluster's own (detached), or,
// when the cluster keeps its body in the cache, a second body over the same
// buffer. Reads of the cluster meanwhile read the cache's, which holds the
// same bytes; a change to them (an append over the padding, compaction, a
// repair) first takes a copy of its own (zn_cluster_body_prepare_write).
// The queue writes the bytes of this moment, and a full cluster, which
// nothing changes after its last write, is never copied.
u64 hand_over_body(zn_cluster* cluster, log_object* log, bool copy, zn_cluster_body** out) {
  (void)log;
  *out =
      copy ? zn_cluster_body_share(zn_cluster_get_body(cluster)) : zn_cluster_detach_body(cluster);
  return 0;
}

// A write the queue refused: a shared body is dropped, the cluster's own
// body goes back to it, still modified, so the next write-back tries again.
void take_body_back(zn_cluster* cluster, log_object* log, zn_cluster_body* body, bool copy,
                    u32 state) {
  if (copy) {
    zn_cluster_body_destroy(body);
    return;
  }
  // On success the cluster owns the body again. The state read before the hand-over is then put
  // back, so the cluster counts as modified with the same bits as before and will be written
  // later.
  const u64 back = zn_cluster_attach_body(cluster, log, body, false);
  HX_ASSERT(back == 0, "This can't fail.");
  zn_cluster_mark_modified(cluster, state);
}

// 9b: the body write, with the mutex released around the queue.
u64 write_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster, bool blocking,
               bool copy) {
  // Noted before the hand-over, which may take the body away. The comparison after the write tells
  // whether the body left, and so whether its cache entry and its room must go.
  const bool was_complete = zn_cluster_is_complete(cluster);
  const u32 state = zn_cluster_get_modified_type(cluster);
  const u32 number = zn_cluster_get_number(cluster);
  hx_mutex_unlock(cache->mutex);
  u64 es = 0;
  // A changed body is written whole, which makes a separate shrink needless, so this test comes
  // first when both bits are set.
  if ((state & ZN_CLUSTER_CACHE_BODY_CHANGED) != 0) {
    zn_cluster_pad_body(cluster);
    zn_cluster_body* body = nullptr;
    es = hand_over_body(cluster, log, copy, &body);
    if (es == 0) {
      const bool safe = (state & ZN_CLUSTER_CACHE_BODY_SAFE) != 0;
      const bool shrink = cache->preallocator != nullptr && !safe;
      es = zn_cluster_queue_write_body(cache->queue, log, cluster, body, shrink, safe, blocking);
      if (es != 0) take_body_back(cluster, log, body, copy, state);
    }
  } else if ((state & ZN_CLUSTER_CACHE_BODY_SHORTENED) != 0) {
    if (cache->preallocator != nullptr) {
      es = zn_cluster_queue_shrink_allocate(cache->queue, log, number);
    }
    // The stored body is the cluster's: the loaded copy is not needed.
    if (es == 0 && was_complete) zn_cluster_body_destroy(zn_cluster_detach_body(cluster));
  } else {
    HX_FAIL("Cluster body hasn't been modified!");
  }
  hx_mutex_lock(cache->mutex);
  // Covers both ways a body can leave: detached for the queue, or dropped after a shortening.
  // After a refused write the body is attached again, or was only shared, so the cluster is still
  // complete and keeps its room.
  if (was_complete && !zn_cluster_is_complete(cluster)) {
    zn_cluster_cache_release_body_room(cache);
    remove_from_body_cache(cache, number);
  }
  return es;
}

// Leaves the header cached. A cluster without a body returns at once, and an unchanged body is
// simply destroyed. On a failed write the error is returned with the body still in place, so no
// change is lost.
u64 evict_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster) {
  if (!zn_cluster_is_complete(cluster)) return 0;
  u64 es = 0;
  const u32 state = zn_cluster_get_modified_type(cluster);
  if ((state & kBodyBits) != 0) {
    // A safe rewrite waits in the queue for its header, which must
    // therefore go with it now rather than when the header leaves.
    es = (state & ZN_CLUSTER_CACHE_BODY_SAFE) != 0
             ? zn_cluster_cache_write_cluster(cache, log, cluster, true, false)
             : write_body(cache, log, cluster, true, false);
    if (es != 0) return es;
    if (zn_cluster_is_complete(cluster)) {
      // Only shortened without a pre-allocator: nothing was queued.
      zn_cluster_body_destroy(zn_cluster_detach_body(cluster));
      zn_cluster_cache_release_body_room(cache);
      remove_from_body_cache(cache, zn_cluster_get_number(cluster));
    }
  } else {
    zn_cluster_body_destroy(zn_cluster_detach_body(cluster));
    zn_cluster_cache_release_body_room(cache);
    remove_from_body_cache(cache, zn_cluster_get_number(cluster));
  }
  HX_ASSERT(!zn_cluster_is_complete(cluster), "Should be incomplete.");
  return 0;
}

// 9c: a modified cluster written back, blocking.
u64 write_if_modified(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster, bool copy) {
  if (zn_cluster_get_modified_type(cluster) == ZN_CLUSTER_CACHE_CLEAN) return 0;
  return zn_cluster_cache_write_cluster(cache, log, cluster, true, copy);
}

// 9d: one cached cluster by number (its lock held; takes the mutex).
u64 flush_one(zn_cluster_cache* cache, log_object* log, u32 number) {
  hx::MutexLocker lock(cache->mutex);
  zn_cluster_cache_record* record = zn_cluster_cache_peek_record(cache, number);
  if (record == nullptr) return 0;
  return write_if_modified(cache, log, record->cluster, true);
}

// 9e: the listed clusters; busy ones are waited for after the others.
u64 flush_list(zn_cluster_cache* cache, log_object* log, const std::vector<u32>& numbers) {
  u64 es = 0;
  std::vector<u32> busy;
  for (u32 number : numbers) {
    if (!zn_cluster_cache_try_lock_cluster(cache, number)) {
      busy.push_back(number);
      continue;
    }
    es = es_merge(es, flush_one(cache, log, number));
    zn_cluster_cache_unlock_cluster(cache, number);
  }
  for (u32 number : busy) {
    zn_cluster_cache_lock_cluster(cache, number);
    es = es_merge(es, flush_one(cache, log, number));
    zn_cluster_cache_unlock_cluster(cache, number);
  }
  return es;
}

// The cached clusters that are checked out, or modified (mutex held).
std::vector<u32> busy_or_modified(zn_cluster_cache* cache, bool include_busy) {
  // Whether a cluster is modified can be judged only under its lock. A busy one is therefore
  // either listed unseen, as the destruction wants, or left out, as
  // zn_cluster_cache_flush_modified wants.
  std::vector<u32> noted;
  for (u32 number : oldest_first(cache->header_cache, true)) {
    if (!zn_cluster_cache_try_lock_cluster(cache, number)) {
      if (include_busy) noted.push_back(number);
      continue;
    }
    zn_cluster_cache_record* record = zn_cluster_cache_peek_record(cache, number);
    if (record != nullptr && zn_cluster_is_modified(record->cluster)) noted.push_back(number);
    zn_cluster_cache_unlock_cluster(cache, number, true);
  }
  return noted;
}

// ------------------------------------------------------------ check-out

// 3.2: a cluster the creator has not handed out yet (cluster lock held,
// mutex not held).
u64 check_out_new(zn_cluster_cache* cache, log_object* log, u32 number, zn_cluster** out) {
  zn_cluster* cluster = nullptr;
  hx_mutex_lock(cache->mutex);
  // Room comes first because a new cluster is complete from the start and enters the body cache
  // below. Until then the room is only counted in body_bytes, so each failure after this point has
  // to give it back.
  u64 es = zn_cluster_cache_reserve_body_room(cache, log);
  if (es != 0) {
    hx_mutex_unlock(cache->mutex);
    return es;
  }
  es = zn_cluster_creator_create_cluster(cache->creator, log, number, &cluster);
  if (es == 0 && cache->preallocator != nullptr) {
    es = zn_cluster_preallocator_request(cache->preallocator, number);
    if (es != 0) {
      zn_cluster_creator_abandon_cluster(cache->creator, cluster);
      // Cleared so that the error path below does not abandon the same cluster a second time.
      cluster = nullptr;
    }
  }
  hx_mutex_unlock(cache->mutex);
  zn_cluster_cache_record record{};
  // The table and allocator updates run without the mutex. The cluster lock held by the caller
  // keeps other threads away from this number meanwhile.
  if (es == 0) es = zn_cluster_cache_fill_record(cache, cluster, true, &record);
  hx_mutex_lock(cache->mutex);
  if (es == 0) es = zn_cluster_cache_insert_record(cache, log, record);
  if (es != 0) {
    if (cluster != nullptr) zn_cluster_creator_abandon_cluster(cache->creator, cluster);
    zn_cluster_cache_release_body_room(cache);
    hx_mutex_unlock(cache->mutex);
    return es;
  }
  zn_cluster_cache_add_to_body_cache(cache, cluster);
  hx_mutex_unlock(cache->mutex);
  // The cluster joins each usage group at length 0 with a count of 1. Later check-ins move it from
  // the figures in its record to its new ones.
  for (u32 group : {ZN_STAT_CLUSTER_USAGE_REFERENCED, ZN_STAT_CLUSTER_USAGE_TRUNCATED,
                    ZN_STAT_CLUSTER_USAGE_SERIALSED}) {
    zn_statistics_add_cluster_usage(cache->statistics, log, group, 0, 1);
  }
  *out = cluster;
  return 0;
}

u64 load_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster, bool reindex,
              bool salvage);

// 3.3 to 3.7: an existing cluster (cluster lock held, mutex not held).
u64 check_out_existing(zn_cluster_cache* cache, log_object* log, zn_blob_budget* budget, u32 number,
                       u32 flags, zn_cluster** out) {
  hx_mutex_lock(cache->mutex);
  const bool peek = (flags & ZN_CLUSTER_CACHE_CHECK_OUT_PEEK) != 0;
  const bool reload = (flags & ZN_CLUSTER_CACHE_CHECK_OUT_RELOAD) != 0;
  const bool cached_only = (flags & ZN_CLUSTER_CACHE_CHECK_OUT_CACHED_ONLY) != 0;
  const bool complete = (flags & ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE) != 0;
  // A peek leaves the aging order alone, so a background walk that uses it does not make every
  // cluster it touches look recently used. The use count in the record still rises in both cases.
  auto* record =
      static_cast<zn_cluster_cache_record*>(peek ? hx_cache_peek(cache->header_cache, &number)
                                                 : hx_cache_lookup(cache->header_cache, &number));
  u64 es = 0;
  if (record != nullptr && reload) {
    // A reload evicts first, which also writes back a modified cluster, and then goes on as if the
    // number had never been cached. Together with CACHED_ONLY it ends below with no cluster and no
    // error.
    es = zn_cluster_cache_evict_cluster(cache, log, record->cluster);
    record = nullptr;
    if (es != 0) {
      hx_mutex_unlock(cache->mutex);
      return es;
    }
  } else if (record != nullptr) {
    record->uses++;
  }
  zn_cluster* cluster = record != nullptr ? record->cluster : nullptr;
  bool newly_loaded = false;
  if (cluster == nullptr) {
    if (cached_only) {
      hx_mutex_unlock(cache->mutex);
      return 0;
    }
    es = zn_cluster_cache_read_header(cache, log, budget, number, &cluster);
    // A null cluster without an error means that the budget refused the read. It is passed on as a
    // plain 0 with *out still null.
    if (es != 0 || cluster == nullptr) {
      hx_mutex_unlock(cache->mutex);
      return es;
    }
    hx_mutex_unlock(cache->mutex);
    zn_cluster_cache_record fresh{};
    // The mutex is dropped for the table and allocator updates. No other thread can load the same
    // number in the gap, since that takes the cluster lock, so the insertion below finds no
    // duplicate.
    es = zn_cluster_cache_fill_record(cache, cluster, false, &fresh);
    hx_mutex_lock(cache->mutex);
    if (es == 0) es = zn_cluster_cache_insert_record(cache, log, fresh);
    if (es != 0) {
      // The cluster is in no cache yet, so handing it back to the pool is all the cleaning up
      // there is.
      zn_cluster_pool_put(cache->pool, cluster);
      hx_mutex_unlock(cache->mutex);
      return es;
    }
    newly_loaded = true;
  } else if (zn_cluster_is_complete(cluster) && !peek) {
    hx_cache_lookup(cache->body_cache, &number);  // a use of the body too
  }
  HX_ASSERT(!(cached_only && complete) || zn_cluster_is_complete(cluster),
            "Cluster should be complete.");

  // The integrity object lives above; it is asked without the mutex.
  hx_mutex_unlock(cache->mutex);
  const bool verify = cache->calls != nullptr && cache->calls->needs_check != nullptr &&
                      cache->calls->needs_check(cache->integrity, cluster);
  hx_mutex_lock(cache->mutex);
  zn_cluster_cache_upgrade_apply(cache, cluster);
  // Loaded on request or because the check below reads the body. CACHED_ONLY rules out both, as it
  // must not cause a read. If the load fails, the header stays cached and the caller gets the
  // error without the cluster.
  if ((complete || verify) && !zn_cluster_is_complete(cluster) && !cached_only) {
    es = zn_cluster_cache_load_body(cache, log, cluster);
    // Only corruption leads to the second load with repair. Any other failure, such as a failed
    // write-back while making room, is returned as it is.
    if (verify && es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
      // A cluster the integrity object names may have been torn by a kill:
      // its header appended, its body never written. Refused here, it would
      // stay indexed as whole, and a store that matched its blocklets would
      // be acknowledged over data that is not there. Taken with repair,
      // what the body lacks becomes placeholders.
      es_free(es);
      es = load_body(cache, log, cluster, true, true);
    }
  }
  hx_mutex_unlock(cache->mutex);
  // The index is updated without the mutex, as it is everywhere in this code. The cluster lock is
  // still held, so the cluster cannot be evicted before it has been added.
  if (es == 0 && newly_loaded && cache->index != nullptr) {
    zn_cluster_cache_index_add_cluster(cache->index, cluster,
                                       (flags & ZN_CLUSTER_CACHE_CHECK_OUT_INDEX_REFERENCED) == 0);
  }
  if (es == 0 && verify && zn_cluster_is_complete(cluster)) {
    bool corrupt = false;
    es = zn_cluster_cache_verify_cluster(cache, log, nullptr, cluster, 0, &corrupt);
  }
  // The count spares the walk over clusters that have no such blocklets. Where there are some, the
  // flag is cleared on every blocklet of the cluster, unless the states report a rebuild in
  // progress.
  if (es == 0 && zn_cluster_blocklets_get_rcvol_count(zn_cluster_get_blocklets(cluster)) != 0 &&
      !zn_verify_references_online_is_rebuilding(cache->states)) {
    const u32 count = zn_cluster_get_blocklet_count(cluster);
    for (u32 i = 0; i < count; i++)
      zn_cluster_set_blocklet_flags(cluster, i, kRcvolBlockletFlag, false);
  }
  if (es != 0) return es;
  *out = cluster;
  return 0;
}

}  // namespace

// ================================================================ object

u64 zn_cluster_cache_create_with(zn_cluster_cache** out, log_object* log, zn_statistics* statistics,
                                 zn_states* states, const char* root_directory,
                                 const zn_settings* settings, zn_integrity* integrity,
                                 hx_quarantine* quarantine, zn_blocklet_extractor* extractor,
                                 const zn_cluster_cache_calls* calls, bool start_now,
                                 const zn_work_queue_clock* clock) {
  *out = nullptr;
  // Only the clock is copied. Settings, states, statistics, calls and the other pointers are
  // stored as given, so they must outlive the cache.
  auto* cache = static_cast<zn_cluster_cache*>(mb_allocate(sizeof(zn_cluster_cache)));
  *cache = zn_cluster_cache{};
  cache->mag1 = ZN_KIND_CLUSTER_CACHE;
  cache->mag2 = ZN_CLUSTER_CACHE_MAG2;
  cache->log = log;
  cache->statistics = statistics;
  cache->states = states;
  cache->settings = settings;
  cache->integrity = integrity;
  cache->quarantine = quarantine;
  cache->extractor = extractor;
  cache->calls = calls;
  cache->clock =
      clock != nullptr ? *clock : zn_work_queue_clock{system_now_ms, system_wait_ms, nullptr};
  // The stored path ends in exactly one slash, unless it is empty. "/data" has length 5 and takes
  // 7 bytes: the slash goes to index 5 and the end to index 6. For "/data/" the slash written at
  // index 6 is overwritten by the end mark, so the path stays as it was. An empty path becomes an
  // empty string and not "/".
  const size_t length = root_directory != nullptr ? std::strlen(root_directory) : 0;
  const bool slash = length > 0 && root_directory[length - 1] == '/';
  cache->root_directory = static_cast<char*>(mb_allocate(length + 2));
  if (length > 0) std::memcpy(cache->root_directory, root_directory, length);
  cache->root_directory[length] = '/';
  cache->root_directory[length + (slash ? 0 : 1)] = '\0';
  if (length == 0) cache->root_directory[0] = '\0';
  u64 es = zn_wrap_mutex_create(&cache->mutex, ZN_CLUSTER_CACHE_MUTEX_LEVEL, "cluster cache mutex");
  if (es == 0 && start_now) es = start(cache);
  // A failed start has already undone its own machinery, so only the mutex, the path and the
  // object itself are left to free. The mutex is null if its own creation failed.
  if (es != 0) {
    if (cache->mutex != nullptr) hx_mutex_destroy(cache->mutex);
    mb_free(cache->root_directory);
    hx_guard_clear(cache, ZN_KIND_CLUSTER_CACHE, ZN_CLUSTER_CACHE_MAG2);
    mb_free(cache);
    return es;
  }
  *out = cache;
  return 0;
}

u64 zn_cluster_cache_create(zn_cluster_cache** out, log_object* log, zn_statistics* statistics,
                            zn_states* states, const char* root_directory,
                            const zn_settings* settings, zn_integrity* integrity,
                            hx_quarantine* quarantine, zn_blocklet_extractor* extractor,
                            const zn_cluster_cache_calls* calls, bool start_now) {
  return zn_cluster_cache_create_with(out, log, statistics, states, root_directory, settings,
                                      integrity, quarantine, extractor, calls, start_now, nullptr);
}

void zn_cluster_cache_check(const zn_cluster_cache* cache) {
  HX_GUARD_CHECK(cache, ZN_KIND_CLUSTER_CACHE, ZN_CLUSTER_CACHE_MAG2, "Cluster cache is NULL.",
                 "Magic1.", "Magic2.");
}

void zn_cluster_cache_set_integrity(zn_cluster_cache* cache, zn_integrity* integrity) {
  zn_cluster_cache_check(cache);
  HX_ASSERT(!is_started(cache), "Cluster cache is already started.");
  HX_ASSERT(cache->integrity == nullptr, "Cluster cache has an integrity object.");
  cache->integrity = integrity;
}

// Allowed only before the start, because the queue receives the pointer when it is created and a
// later change would not reach it. The pointer is kept, not its contents.
void zn_cluster_cache_set_queue_io(zn_cluster_cache* cache, const zn_cluster_queue_io* io) {
  zn_cluster_cache_check(cache);
  HX_ASSERT(!is_started(cache), "Cluster cache is already started.");
  cache->queue_io = io;
}

// The step is one value for the whole process. It hits each cache that starts until it is set back
// to 0.
void zn_cluster_cache_fail_start_at(u32 step) {
  __atomic_store_n(&g_fail_start_step, step, __ATOMIC_RELAXED);
}

// ================================================================ cluster locks

void zn_cluster_cache_lock_cluster(zn_cluster_cache* cache, u32 cluster) {
  mutex_space_lock(cache->cluster_locks, kLock, &cluster);
}

bool zn_cluster_cache_try_lock_cluster(zn_cluster_cache* cache, u32 cluster) {
  return mutex_space_trylock(cache->cluster_locks, kLock, &cluster);
}

// The lock is released first, so that woken threads find it free. The broadcast is made under the
// mutex because a waiter keeps the mutex from its failed try until its wait begins. Without that,
// the broadcast could fall between the two and be missed. Passing mutex_held wrongly means either
// a second lock of the mutex or a broadcast without it.
void zn_cluster_cache_unlock_cluster(zn_cluster_cache* cache, u32 cluster, bool mutex_held) {
  mutex_space_unlock(cache->cluster_locks, kLock, &cluster);
  if (mutex_held) {
    condition_broadcast(cache->cache_condition);
    return;
  }
  hx::MutexLocker lock(cache->mutex);
  condition_broadcast(cache->cache_condition);
}

// ================================================================ records

zn_cluster_cache_record* zn_cluster_cache_peek_record(zn_cluster_cache* cache, u32 cluster) {
  return static_cast<zn_cluster_cache_record*>(hx_cache_peek(cache->header_cache, &cluster));
}

// These figures are the baseline for the next check-in, which reports the difference between them
// and the cluster's state at that time.
void zn_cluster_cache_store_figures(zn_cluster* cluster, zn_cluster_cache_record* record) {
  record->blocklet_count = zn_cluster_get_blocklet_count(cluster);
  record->referenced_bytes = zn_cluster_get_referenced_length(cluster);
  record->truncated_length = zn_cluster_get_referenced_end(cluster);
  record->serialised_length = zn_cluster_get_used_length(cluster);
  record->corrupt_count = zn_cluster_get_placeholder_count(cluster);
}

u64 zn_cluster_cache_fill_record(zn_cluster_cache* cache, zn_cluster* cluster, bool is_new,
                                 zn_cluster_cache_record* record) {
  *record = zn_cluster_cache_record{};
  record->cluster = cluster;
  // A new cluster starts with no flags, so it is registered as reusable and every bit of its table
  // entry is cleared. For an existing one with flags 35, bit 1 makes it not reusable, 35 & 30 = 2
  // goes to the table, and bit 32 there is not touched.
  record->flags = is_new ? 0 : static_cast<u8>(zn_cluster_get_cluster_flags(cluster));
  record->is_new = is_new ? 1 : 0;
  record->uses = 1;
  zn_cluster_cache_store_figures(cluster, record);
  const u32 number = zn_cluster_get_number(cluster);
  u32 reason = ZN_CLUSTER_TABLE_REASON_UPDATE;
  if (!is_new) {
    reason = record->blocklet_count == 0 ? ZN_CLUSTER_TABLE_REASON_HEADER_EMPTY
                                         : ZN_CLUSTER_TABLE_REASON_HEADER;
  }
  // While the compaction setting differs from the store's recorded one, the
  // reuse bits on disk may follow the old rule: no check then.
  const bool compact_setting = setting(cache->settings, ZN_SETTING_StoreCompactClusters) != 0;
  const bool compact_state = zn_states_get_store_compact_clusters(cache->states, cache->settings);
  const u32 allocator_reason =
      compact_setting != compact_state ? ZN_CLUSTER_TABLE_REASON_UPDATE : reason;
  // A clear bit 1 means reusable. The table is updated even if this call fails, and the two errors
  // are merged.
  u64 es = zn_cluster_allocator_set_reusable(cache->allocator, number, (record->flags & 1) == 0,
                                             allocator_reason);
  const u32 mask = is_new ? kTableFlagsAll : kTableFlagsExisting;
  es = es_merge(
      es, zn_cluster_table_set_flags(cache->table, number, record->flags & mask, mask, reason));
  return es;
}

// Compares the cluster with the record of its last check-in and reports only what changed. The
// flags in the record are brought up to date here but its figures are not, so the caller must
// store those afterwards, or the next check-in would report the same change again.
u64 zn_cluster_cache_sync_statistics_and_flags(zn_cluster_cache* cache, zn_cluster* cluster,
                                               zn_cluster_cache_record* record) {
  zn_statistics* s = cache->statistics;
  log_object* log = cache->log;
  const u32 count = zn_cluster_get_blocklet_count(cluster);
  const u8 flags = static_cast<u8>(zn_cluster_get_cluster_flags(cluster));
  // A new cluster going from 0 to 10 blocklets counts as new. One that was emptied and goes from 0
  // to 5 counts as a reused empty one. Growth from 10 to 15 counts as neither.
  if (count > record->blocklet_count) {
    if (record->is_new != 0) {
      zn_statistics_add(s, log, ZN_STAT_STORED_CLUSTER_NEW, 1);
    } else if (record->blocklet_count == 0) {
      zn_statistics_add(s, log, ZN_STAT_STORED_CLUSTER_EMPTY, 1);
    }
  }
  const bool was_deleted = (record->flags & 2) != 0, is_deleted = (flags & 2) != 0;
  if (was_deleted != is_deleted) {
    zn_statistics_add(s, log, ZN_STAT_DELETED_CLUSTERS, is_deleted ? 1 : -1);
  }
  zn_statistics_move_cluster_usage(
      s, log, ZN_STAT_CLUSTER_USAGE_REFERENCED, ZN_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT,
      record->referenced_bytes, zn_cluster_get_referenced_length(cluster));
  zn_statistics_move_cluster_usage(
      s, log, ZN_STAT_CLUSTER_USAGE_TRUNCATED, ZN_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT,
      record->truncated_length, zn_cluster_get_referenced_end(cluster));
  zn_statistics_move_cluster_usage(s, log, ZN_STAT_CLUSTER_USAGE_SERIALSED,
                                   ZN_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT,
                                   record->serialised_length, zn_cluster_get_used_length(cluster));
  const u32 number = zn_cluster_get_number(cluster);
  u64 es = 0;
  const bool reusable = zn_cluster_is_reusable(cluster);
  if (((record->flags & 1) == 0) != reusable) {
    es = zn_cluster_allocator_set_reusable(cache->allocator, number, reusable,
                                           ZN_CLUSTER_TABLE_REASON_UPDATE);
  }
  // Only the bits that differ are sent. With 2 in the record and 6 in the cluster, changed is 4,
  // and the table is asked to set bit 4 and nothing else.
  const u32 changed = (record->flags ^ flags) & kTableFlagsAll;
  if (changed != 0) {
    es = es_merge(es, zn_cluster_table_set_flags(cache->table, number, flags & changed, changed,
                                                 ZN_CLUSTER_TABLE_REASON_UPDATE));
  }
  record->flags = flags;
  return es;
}

// Expects the mutex and the lock of the cluster being inserted. The mutex may be released on the
// way, by a write-back or by the wait. An error means that nothing was inserted, and the cluster
// still belongs to the caller.
u64 zn_cluster_cache_insert_record(zn_cluster_cache* cache, log_object* log,
                                   const zn_cluster_cache_record& record) {
  u64 deadline = 0;
  bool waiting = false;
  while (count_of(cache->header_cache) >= cache->header_limit) {
    u64 error = 0;
    const bool evicted = evict_oldest(cache, log, true, &error);
    // Looks at the count and not at the result of the eviction, since other threads may have freed
    // slots while the mutex was released. Once there is room, a failure met on the way is logged
    // and dropped. Without room it is returned, as waiting would not cure it.
    if (count_of(cache->header_cache) < cache->header_limit) {
      if (error != 0) {
        log_printf_errstack(log, LOG_WARNING, error, __FILE__, "", __LINE__,
                            "Error removing a cluster from the cluster header cache. Ignored.");
        es_free(error);
      }
      break;
    }
    if (error != 0) {
      es_add(error, "Error removing a cluster from the cluster header cache.");
      return error;
    }
    // An eviction without room means that the cache was over its limit by more than one, so the
    // next oldest cluster is tried at once.
    if (evicted) continue;
    if (cache->too_small == 0) {
      CC_LOG(log, LOG_WARNING, "Cluster header cache is too small.");
      cache->too_small = 1;
    }
    // Every cached cluster is checked out. A holder may want one more
    // cluster before it checks any in, so waiting without end could hang
    // them all: after a bounded wait one slot is over-committed, and later
    // insertions evict the surplus.
    const u64 now = cache->clock.now_ms(cache->clock.arg);
    // The deadline is set once, so wake-ups that bring no slot do not lengthen the total wait.
    // With a limit of 500 ms and a first try at 1000, a thread woken at 1300 waits at most 200 ms
    // more.
    if (!waiting) {
      waiting = true;
      deadline = now + ZN_CLUSTER_CACHE_WAIT_MS;
    }
    if (now >= deadline) break;
    cache->clock.wait_ms(cache->clock.arg, cache->cache_condition, deadline - now);
  }
  const u32 number = zn_cluster_get_number(record.cluster);
  HX_ASSERT(hx_cache_peek(cache->header_cache, &number) == nullptr, "Cluster is already cached.");
  hx_cache_insert(cache->header_cache, &number, &record);
  const u64 count = count_of(cache->header_cache);
  // The number of clusters above the limit: a limit of 100 with 101 cached gives 1, and 100 or
  // fewer gives 0.
  cache->header_overcommit =
      count > cache->header_limit ? static_cast<u32>(count - cache->header_limit) : 0;
  return 0;
}

// The caller holds the cluster lock and the mutex, and the mutex is released during the write and
// the index update. If the write fails, the cluster stays cached and modified. On success the
// cluster has gone back to the pool, so the pointer must not be used again.
u64 zn_cluster_cache_evict_cluster(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster) {
  const u32 number = zn_cluster_get_number(cluster);
  u64 es = write_if_modified(cache, log, cluster, false);
  if (es != 0) return es;
  HX_ASSERT(!zn_cluster_is_modified(cluster), "Cluster is modified.");
  // Reached with a body when the cluster was clean or only its header was written. A body handed
  // to the queue has already given up its entry and its room in the write.
  if (zn_cluster_is_complete(cluster)) {
    remove_from_body_cache(cache, number);
    zn_cluster_cache_release_body_room(cache);
  }
  if (cache->index != nullptr) {
    hx_mutex_unlock(cache->mutex);
    // The index must let go of the cluster before the pool takes it back, since the pool may hand
    // it out again for another number. While the mutex is free, the cluster lock keeps others from
    // checking it out.
    zn_cluster_cache_index_remove_cluster(cache->index, cluster);
    hx_mutex_lock(cache->mutex);
  }
  HX_ASSERT(zn_cluster_cache_peek_record(cache, number) != nullptr, "Cluster not in cache.");
  hx_cache_remove(cache->header_cache, &number);
  zn_cluster_pool_put(cache->pool, cluster);
  const u64 count = count_of(cache->header_cache);
  cache->header_overcommit =
      count > cache->header_limit ? static_cast<u32>(count - cache->header_limit) : 0;
  return 0;
}

// ================================================================ bodies

void zn_cluster_cache_add_to_body_cache(zn_cluster_cache* cache, zn_cluster* cluster) {
  HX_ASSERT(zn_cluster_is_complete(cluster),
            "Cluster is in the data cache iterator so it must have cached data.");
  const u32 number = zn_cluster_get_number(cluster);
  HX_ASSERT(zn_cluster_cache_peek_record(cache, number) != nullptr,
            "Cluster is in data cache so must be in header cache.");
  hx_cache_insert(cache->body_cache, &number, &number);
}

// Takes off the fixed body_size, the same amount that a reservation adds, whatever the real length
// of the body. The assertion catches a release without a reservation, which would wrap the
// unsigned count.
void zn_cluster_cache_release_body_room(zn_cluster_cache* cache) {
  HX_ASSERT(cache->body_bytes >= cache->body_size,
            "Body cache size decreasing too far, current: %lu, size: %lu.", cache->body_bytes,
            cache->body_size);
  cache->body_bytes -= cache->body_size;
  cache->body_overcommit =
      cache->body_bytes > cache->body_limit
          ? static_cast<u32>((cache->body_bytes - cache->body_limit) / cache->body_size)
          : 0;
}

// Expects the mutex, but releases it while a body is written or while waiting, so callers must not
// rely on records they looked up before. An error comes from writing back an evicted body, and
// then nothing has been reserved.
u64 zn_cluster_cache_reserve_body_room(zn_cluster_cache* cache, log_object* log) {
  const u64 n = cache->body_size;
  bool waited = false;
  while (cache->body_bytes + n > cache->body_limit) {
    const u64 before = cache->body_bytes;
    // A pass: the body of the oldest cluster whose lock is free. Bodies
    // reserved by loads still running are counted but not yet cached, so
    // an empty body cache is a pass that frees nothing, not a fault.
    for (u32 number : oldest_first(cache->body_cache, false)) {
      // The snapshot may be old once a write has released the mutex, so each number is checked
      // again.
      if (hx_cache_peek(cache->body_cache, &number) == nullptr) continue;
      if (!zn_cluster_cache_try_lock_cluster(cache, number)) continue;
      zn_cluster_cache_record* record = zn_cluster_cache_peek_record(cache, number);
      u64 es = 0;
      if (record != nullptr) es = evict_body(cache, log, record->cluster);
      zn_cluster_cache_unlock_cluster(cache, number, true);
      if (es != 0) return es;
      // One body per pass. The loop then compares the total again, so no more bodies are evicted
      // than needed.
      break;
    }
    if (cache->body_bytes + n <= cache->body_limit) break;
    // Less in use than before the pass means that evicting still helps, so another pass follows
    // without a wait.
    if (cache->body_bytes < before) continue;
    // Every cached body belongs to a checked-out cluster. Their holders
    // may need this body before they check anything in: after one wait
    // without progress, one body is over-committed; later reservations
    // evict the surplus.
    if (waited) {
      if (cache->body_too_small == 0) {
        CC_LOG(log, LOG_WARNING, "Cluster body cache is too small.");
        cache->body_too_small = 1;
      }
      break;
    }
    // Waits at most once, since `waited` is never reset. The wait ends early when a cluster is
    // checked in, and another pass then looks for a free body.
    cache->clock.wait_ms(cache->clock.arg, cache->cache_condition, ZN_CLUSTER_CACHE_WAIT_MS);
    waited = true;
  }
  cache->body_bytes += n;
  // Counts whole bodies over the limit, rounded down. With a limit of 100 and a size of 30, the
  // fourth body makes 120 and gives (120 - 100) / 30 = 0, the fifth makes 150 and gives 1.
  cache->body_overcommit = cache->body_bytes > cache->body_limit
                               ? static_cast<u32>((cache->body_bytes - cache->body_limit) / n)
                               : 0;
  return 0;
}

namespace {

// Step 7 with the index refreshed or not (a cluster loaded by this check-out
// is indexed by its caller).
// With `salvage` a body of the wrong size is completed with repair instead
// of refused.
u64 load_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster, bool reindex,
              bool salvage = false) {
  u64 es = zn_cluster_cache_reserve_body_room(cache, log);
  if (es != 0) return es;
  hx_mutex_unlock(cache->mutex);
  reindex = reindex && cache->index != nullptr;
  // Taken out of the index for the time in which attaching the body may change the cluster. It is
  // put back even after a failed load, so a cluster left with only its header can still be found.
  if (reindex) zn_cluster_cache_index_remove_cluster(cache->index, cluster);
  zn_cluster_body* body = zn_cluster_body_create();
  es = zn_cluster_queue_read_body(cache->queue, log, cluster, body);
  if (es == 0) es = zn_cluster_attach_body(cluster, log, body, salvage);
  if (reindex) zn_cluster_cache_index_add_cluster(cache->index, cluster, true);
  hx_mutex_lock(cache->mutex);
  // The body belongs to the cluster only once it has been attached, so a failed load destroys it
  // here. It never entered the body cache, and only the reserved room has to be returned.
  if (es != 0) {
    zn_cluster_body_destroy(body);
    zn_cluster_cache_release_body_room(cache);
    return es;
  }
  zn_cluster_cache_add_to_body_cache(cache, cluster);
  return 0;
}

}  // namespace

u64 zn_cluster_cache_load_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster) {
  return load_body(cache, log, cluster, true);
}

// Expects the mutex and holds it again on return. A result of 0 with *out null means that the
// budget refused the read. The refusal applies only while the header cache has a free slot; a full
// cache reads on even with the budget spent.
u64 zn_cluster_cache_read_header(zn_cluster_cache* cache, log_object* log, zn_blob_budget* budget,
                                 u32 cluster, zn_cluster** out) {
  *out = nullptr;
  if (budget != nullptr) {
    const bool full = count_of(cache->header_cache) >= cache->header_limit;
    if (!zn_blob_budget_allows(budget, kBudgetHeaderRead) && !full) {
      zn_statistics_add(cache->statistics, log, ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ, 1);
      return 0;
    }
  }
  hx_mutex_unlock(cache->mutex);
  zn_cluster* read = nullptr;
  const u64 es = zn_cluster_queue_read_header(cache->queue, log, cluster, &read);
  hx_mutex_lock(cache->mutex);
  // Charged after the read whatever its result, so failed reads use up the budget too.
  if (budget != nullptr) zn_blob_budget_charge(budget, kBudgetHeaderRead);
  if (es != 0) return es;
  // While the stored reference counts are marked suspect, each cluster read from disk works with
  // the tenure threshold, cut to 32 bits, in place of its own counts.
  if (zn_states_get(cache->states, ZN_STATES_REFERENCE_COUNTS_SUSPECT) == 1) {
    const u64 tenure = setting(cache->settings, ZN_SETTING_BlockletTenureThreshold_);
    zn_cluster_blocklets_set_reference_count_override(zn_cluster_get_blocklets(read),
                                                      tenure & 0xFFFFFFFFu);
  }
  *out = read;
  return 0;
}

// ================================================================ write-back

namespace {

// A rewrite below the stored length replaces bytes the header on disk
// names, so neither the body nor the header may go first in place. The new
// body is staged whole and durable under its temporary name, then the
// header is queued, then the swap, which the queue runs once that header
// is appended and the log synced: a crash finds the old header over the
// old body, or the new header over the new body (or over its durable
// temporary, which the header read settles).
u64 write_safely(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster, bool blocking,
                 bool copy) {
  const bool was_complete = zn_cluster_is_complete(cluster);
  const u32 state = zn_cluster_get_modified_type(cluster);
  const u32 number = zn_cluster_get_number(cluster);
  hx_mutex_unlock(cache->mutex);
  // Padded to the transfer size before the header is queued: a cluster read
  // back takes its stored length from the header, and the disk statistic
  // counts the padded write, so the header must name the padded length.
  zn_cluster_pad_body(cluster);
  zn_cluster_body* body = nullptr;
  u64 es = hand_over_body(cluster, log, copy, &body);
  if (es == 0) es = zn_cluster_queue_stage_body(cache->queue, log, cluster, body, blocking);
  bool header_queued = false;
  if (es == 0) {
    // Raised before the header is queued, so that the header written carries the new count.
    zn_cluster_increment_write_count(cluster);
    es = zn_cluster_queue_write_header(cache->queue, cluster, blocking, log);
    header_queued = es == 0;
  }
  if (header_queued)
    es = zn_cluster_queue_write_body(cache->queue, log, cluster, body, false, true, blocking);
  if (es != 0 && body != nullptr) take_body_back(cluster, log, body, copy, state);
  hx_mutex_lock(cache->mutex);
  // A detached body is now with the queue, so its cache entry and its room go. A shared or
  // returned body leaves the cluster complete and stays counted.
  if (was_complete && !zn_cluster_is_complete(cluster)) {
    zn_cluster_cache_release_body_room(cache);
    remove_from_body_cache(cache, number);
  }
  if (es == 0) zn_cluster_mark_unmodified(cluster);
  return es;
}

}  // namespace

// Expects the cluster lock and the mutex, which is released around each queue call. Any early
// return leaves the cluster modified, so the next write-back starts over. With `blocking` false a
// full queue may refuse the write.
u64 zn_cluster_cache_write_cluster(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                                   bool blocking, bool copy) {
  const u32 state = zn_cluster_get_modified_type(cluster);
  if ((state & ZN_CLUSTER_CACHE_BODY_CHANGED) != 0 && (state & ZN_CLUSTER_CACHE_BODY_SAFE) != 0)
    return write_safely(cache, log, cluster, blocking, copy);
  // A cut of the stored body (a compaction's) takes away bytes the header
  // on disk may still name. Its header goes to the queue first, and the
  // queue holds the cut until that header is appended and the log synced.
  // Other body writes go first, so that a new header rarely names bytes not
  // yet written.
  const bool cut = (state & ZN_CLUSTER_CACHE_BODY_CHANGED) == 0 &&
                   zn_cluster_get_body_length(cluster) < zn_cluster_get_stored_body_length(cluster);
  const bool header_first = cut || (state & ZN_CLUSTER_CACHE_BODY_SAFE) != 0;
  if (!header_first && (state & kBodyBits) != 0) {
    const u64 es = write_body(cache, log, cluster, blocking, copy);
    if (es != 0) return es;
  }
  if ((state & ZN_CLUSTER_CACHE_HEADER_CHANGED) != 0) {
    hx_mutex_unlock(cache->mutex);
    zn_cluster_increment_write_count(cluster);
    const u64 es = zn_cluster_queue_write_header(cache->queue, cluster, blocking, log);
    hx_mutex_lock(cache->mutex);
    if (es != 0) return es;
  }
  if (cut) {
    hx_mutex_unlock(cache->mutex);
    const u64 es = zn_cluster_queue_truncate_body(cache->queue, log, cluster);
    hx_mutex_lock(cache->mutex);
    if (es != 0) return es;
  }
  if (header_first && (state & kBodyBits) != 0) {
    const u64 es = write_body(cache, log, cluster, blocking, copy);
    if (es != 0) return es;
  }
  // Reached only when each part has been accepted by the queue. That is all it promises: the bytes
  // may still be waiting there, which is why the flush and settled calls also ask the queue.
  zn_cluster_mark_unmodified(cluster);
  return 0;
}

// ================================================================ public

u64 zn_cluster_cache_check_out(zn_cluster_cache* cache, log_object* log, zn_blob_budget* budget,
                               u32 cluster, u32 flags, zn_cluster** out) {
  zn_cluster_cache_check(cache);
  HX_ASSERT(cluster != 0, "Bad cluster number.");
  *out = nullptr;
  u64 es = start(cache);
  if (es != 0) return es;
  zn_statistics_add(cache->statistics, log, ZN_STAT_CLUSTER_HEADER_GET_REQUESTS, 1);
  if ((flags & ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE) != 0) {
    zn_statistics_add(cache->statistics, log, ZN_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
  }
  if ((flags & ZN_CLUSTER_CACHE_CHECK_OUT_TRY) != 0) {
    // The lock was not obtained, so there is nothing to release. The request has already been
    // counted in the statistics.
    if (!zn_cluster_cache_try_lock_cluster(cache, cluster)) return 0;
  } else {
    zn_cluster_cache_lock_cluster(cache, cluster);
  }
  zn_cluster* got = nullptr;
  // Decided under the cluster lock, so two threads asking for the same new number cannot both
  // create it. The second one finds it cached.
  if (zn_cluster_creator_is_new(cache->creator, cluster)) {
    es = check_out_new(cache, log, cluster, &got);
  } else {
    es = check_out_existing(cache, log, budget, cluster, flags, &got);
  }
  if (es != 0) {
    HX_ASSERT(got == nullptr, "Must not return a cluster on error.");
    zn_cluster_cache_unlock_cluster(cache, cluster);
    return es;
  }
  if (got == nullptr) {
    HX_ASSERT((flags & ZN_CLUSTER_CACHE_CHECK_OUT_CACHED_ONLY) != 0 || budget != nullptr,
              "No cluster and no budget.");
    zn_cluster_cache_unlock_cluster(cache, cluster);
    return 0;
  }
  HX_ASSERT(zn_cluster_get_number(got) == cluster, "Cluster number mismatch.");
  HX_ASSERT((flags & ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE) == 0 || zn_cluster_is_complete(got),
            "Cluster should be complete.");
  *out = got;
  return 0;
}

u64 zn_cluster_cache_check_out_unlimited(zn_cluster_cache* cache, log_object* log, u32 cluster,
                                         u32 flags, zn_cluster** out) {
  return zn_cluster_cache_check_out(cache, log, nullptr, cluster, flags, out);
}

// Ends the check-out. On every path, also after an error, the cluster lock is released and the
// cluster must not be used again.
u64 zn_cluster_cache_check_in(zn_cluster_cache* cache, zn_cluster* cluster, u32 flags) {
  zn_cluster_cache_check(cache);
  HX_ASSERT(is_started(cache), "Cluster cache is not started.");
  const u32 number = zn_cluster_get_number(cluster);
  // An unmodified cluster has nothing to report, so its record, the table and the index are left
  // alone.
  if (zn_cluster_get_modified_type(cluster) == ZN_CLUSTER_CACHE_CLEAN) {
    zn_cluster_cache_unlock_cluster(cache, number);
    return 0;
  }
  log_object* log = cache->log;
  zn_cluster_cache_record record;
  {
    hx::MutexLocker lock(cache->mutex);
    zn_cluster_cache_record* cached = zn_cluster_cache_peek_record(cache, number);
    HX_ASSERT(cached != nullptr, "Cluster is not in cache.");
    // Works on a copy because the statistics, table and index calls that follow run without the
    // mutex, and the pointer into the cache may not be kept across that time.
    record = *cached;
  }
  const u32 old_count = record.blocklet_count;
  u64 es = zn_cluster_cache_sync_statistics_and_flags(cache, cluster, &record);
  const u32 count = zn_cluster_get_blocklet_count(cluster);
  if (count > old_count && cache->index != nullptr) {
    // Only the blocklets added since the last check-in are indexed. Growing from 10 to 14 adds 4,
    // beginning at position 10.
    zn_cluster_cache_index_add_range(cache->index, cluster, old_count, count - old_count, true);
  }
  zn_cluster_cache_forensics(cache, log, cluster, record);
  zn_cluster_cache_store_figures(cluster, &record);
  // Cleared with the first blocklets, so the cluster counts as new only once in the statistics.
  if (count > 0) record.is_new = 0;
  hx_mutex_lock(cache->mutex);
  zn_cluster_cache_record* cached = zn_cluster_cache_peek_record(cache, number);
  HX_ASSERT(cached != nullptr, "Cluster is not in cache.");
  // The copy was taken before the mutex was released, so the current use count is kept and not
  // overwritten with the older one. The record is stored even when es is set: the statistics have
  // already moved, and the next check-in must start from the new figures.
  record.uses = cached->uses;
  *cached = record;
  if (es != 0) {
    hx_mutex_unlock(cache->mutex);
    zn_cluster_cache_unlock_cluster(cache, number);
    es_add(es, "An error occurred while checking in cluster %u.", number);
    return es;
  }
  if ((flags & ZN_CLUSTER_CACHE_CHECK_IN_WRITE) != 0) {
    // A refusal by a full queue leaves the cluster modified and cached.
    const u64 write = zn_cluster_cache_write_cluster(cache, log, cluster, false, false);
    if (write != 0) es_free(write);
  }
  zn_cluster_cache_unlock_cluster(cache, number, true);
  hx_mutex_unlock(cache->mutex);
  return 0;
}

// For a cluster the caller has checked out. The request is counted even if the body is already
// there.
u64 zn_cluster_cache_read_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster) {
  zn_cluster_cache_check(cache);
  zn_statistics_add(cache->statistics, log, ZN_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
  if (zn_cluster_is_complete(cluster)) return 0;
  u64 es = 0;
  {
    hx::MutexLocker lock(cache->mutex);
    es = zn_cluster_cache_load_body(cache, log, cluster);
  }
  if (es != 0) return es;
  HX_ASSERT(zn_cluster_is_complete(cluster), "Cluster should be complete.");
  return 0;
}

// Like zn_cluster_cache_read_body, but a body of the wrong size is repaired instead of refused,
// and the request is not counted in the statistics.
u64 zn_cluster_cache_salvage_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster) {
  zn_cluster_cache_check(cache);
  if (zn_cluster_is_complete(cluster)) return 0;
  u64 es = 0;
  {
    hx::MutexLocker lock(cache->mutex);
    es = load_body(cache, log, cluster, true, true);
  }
  if (es != 0) return es;
  HX_ASSERT(zn_cluster_is_complete(cluster), "Cluster should be complete.");
  return 0;
}

// Two stages: the cache hands its changes to the queue, then the queue is flushed for the same
// clusters. If a hand-over fails, the second stage is skipped and the error is returned.
u64 zn_cluster_cache_flush_clusters(zn_cluster_cache* cache, log_object* log,
                                    const array_t* clusters) {
  zn_cluster_cache_check(cache);
  if (!is_started(cache) || array_get_length(clusters) == 0) return 0;
  const u32* first = static_cast<const u32*>(array_get_data(clusters));
  const std::vector<u32> numbers(first, first + array_get_length(clusters));
  u64 es = flush_list(cache, log, numbers);
  if (es != 0) return es;
  return zn_cluster_queue_flush_clusters(cache->queue, clusters);
}

// Hands modified clusters to the queue but does not wait until the queue has written them.
// Clusters that are checked out while the list is made are left out.
u64 zn_cluster_cache_flush_modified(zn_cluster_cache* cache, log_object* log) {
  zn_cluster_cache_check(cache);
  if (!is_started(cache)) return 0;
  std::vector<u32> noted;
  {
    hx::MutexLocker lock(cache->mutex);
    noted = busy_or_modified(cache, false);
  }
  return flush_list(cache, log, noted);
}

u64 zn_cluster_cache_evict_clean(zn_cluster_cache* cache, log_object* log) {
  zn_cluster_cache_check(cache);
  if (!is_started(cache)) return 0;
  hx::MutexLocker lock(cache->mutex);
  u64 es = 0;
  // Each round takes a fresh snapshot and evicts one cluster. It ends when only modified or
  // checked-out clusters are left, or at the first error.
  while (es == 0 && evict_oldest(cache, log, false, &es)) {
  }
  return es;
}

u64 zn_cluster_cache_drain_queue(zn_cluster_cache* cache) {
  zn_cluster_cache_check(cache);
  const u64 es = start(cache);
  if (es != 0) return es;
  return zn_cluster_queue_flush(cache->queue);
}

bool zn_cluster_cache_queue_draining(zn_cluster_cache* cache) {
  zn_cluster_cache_check(cache);
  if (!is_started(cache)) return false;
  return zn_cluster_queue_is_draining(cache->queue);
}

// Settled means unmodified in the cache and with no write waiting in the queue. A checked-out
// cluster counts as not settled, since it may change at any moment, and a cache that was never
// started has nothing outstanding.
bool zn_cluster_cache_is_cluster_settled(zn_cluster_cache* cache, u32 cluster) {
  zn_cluster_cache_check(cache);
  if (!is_started(cache)) return true;
  if (!zn_cluster_cache_try_lock_cluster(cache, cluster)) return false;
  bool modified = false;
  {
    hx::MutexLocker lock(cache->mutex);
    zn_cluster_cache_record* record = zn_cluster_cache_peek_record(cache, cluster);
    modified = record != nullptr && zn_cluster_is_modified(record->cluster);
  }
  // The queue's own mutex is taken with the cluster still held, so that no
  // write of it can be queued in between.
  const bool settled = !modified && !zn_cluster_queue_has_pending_write(cache->queue, cluster);
  zn_cluster_cache_unlock_cluster(cache, cluster);
  return settled;
}

// The mutex is held only to read the length; the queue is called without it. A cluster that is not
// cached returns 0 and its temporary is left alone.
u64 zn_cluster_cache_commit_temporary(zn_cluster_cache* cache, log_object* log, u32 cluster) {
  zn_cluster_cache_check(cache);
  const u64 es = start(cache);
  if (es != 0) return es;
  // The length the body had when last stored is the one the header on disk
  // names; a cluster the cache does not hold has nothing to decide by.
  u64 stored = 0;
  {
    hx::MutexLocker lock(cache->mutex);
    zn_cluster_cache_record* record = zn_cluster_cache_peek_record(cache, cluster);
    if (record == nullptr) return 0;
    stored = zn_cluster_get_stored_body_length(record->cluster);
  }
  return zn_cluster_queue_delete_temporary(cache->queue, log, cluster, stored);
}

// Applies a new header cache size while the cache is running. body_limit and body_size keep the
// values read at the start.
u64 zn_cluster_cache_update_settings(zn_cluster_cache* cache, log_object* log) {
  zn_cluster_cache_check(cache);
  if (!is_started(cache)) return 0;
  hx::MutexLocker lock(cache->mutex);
  const u64 slots = zn_cluster_cache_get_header_slots(cache->settings, cache->states);
  u64 es = 0;
  if (slots != cache->header_limit) {
    cache->header_limit = static_cast<u32>(std::min<u64>(slots, 0xFFFFFFFF));
    const u64 count = count_of(cache->header_cache);
    const u64 surplus = count > cache->header_limit ? count - cache->header_limit : 0;
    // The surplus is a fixed number of tries, and the loop ends early when every remaining cluster
    // is checked out. Going from 100 to 60 slots with 90 cached asks for 30 evictions. If only 20
    // succeed, the limit becomes 70, so that the pool and the index are never sized below what is
    // in use.
    for (u64 i = 0; i < surplus && es == 0; i++) {
      if (!evict_oldest(cache, log, true, &es)) break;
    }
    if (es != 0) return es;
    if (count_of(cache->header_cache) > cache->header_limit) {
      cache->header_limit = static_cast<u32>(count_of(cache->header_cache));
      CC_LOG(log, LOG_INFORMATION, "Cluster header cache is too small. Increasing cache size.");
    }
    es = zn_cluster_pool_resize(cache->pool, cache->header_limit);
    if (es == 0 && cache->index != nullptr) {
      es = zn_cluster_cache_index_resize(log, cache->index, cache->settings, cache->states,
                                         cache->header_limit);
    }
    if (es != 0) return es;
  }
  zn_cluster_body_tree_update_settings(cache->body_tree, log);
  zn_cluster_header_log_settings_changed(cache->header_log);
  return 0;
}

// Starts the cache if needed. The error of a failed start is dropped and null returned, so callers
// must test the result. The table stays the property of the cache and ends with it.
zn_cluster_table* zn_cluster_cache_get_cluster_table(zn_cluster_cache* cache) {
  zn_cluster_cache_check(cache);
  const u64 es = start(cache);
  if (es != 0) {
    es_free(es);
    return nullptr;
  }
  return cache->table;
}

u64 zn_cluster_cache_get_body_tree(zn_cluster_cache* cache, zn_cluster_body_tree** out) {
  zn_cluster_cache_check(cache);
  *out = nullptr;
  const u64 es = start(cache);
  if (es == 0) *out = cache->body_tree;
  return es;
}

u64 zn_cluster_cache_get_header_log(zn_cluster_cache* cache, zn_cluster_header_log** out) {
  zn_cluster_cache_check(cache);
  *out = nullptr;
  const u64 es = start(cache);
  if (es == 0) *out = cache->header_log;
  return es;
}

u64 zn_cluster_cache_get_allocator(zn_cluster_cache* cache, zn_cluster_allocator** out) {
  zn_cluster_cache_check(cache);
  *out = nullptr;
  const u64 es = start(cache);
  if (es == 0) *out = cache->allocator;
  return es;
}

u32 zn_cluster_cache_get_created_count(zn_cluster_cache* cache) {
  zn_cluster_cache_check(cache);
  const u64 es = start(cache);
  if (es != 0) {
    es_free(es);
    return 0;
  }
  return zn_cluster_creator_get_count(cache->creator);
}

u32 zn_cluster_cache_get_highest_cluster(zn_cluster_cache* cache) {
  zn_cluster_cache_check(cache);
  const u64 es = start(cache);
  if (es != 0) {
    es_free(es);
    return 0;
  }
  return zn_cluster_creator_get_highest(cache->creator);
}

// Returns the number of cached headers. It does not start the cache: before the start all results
// are 0 or false. Either pointer may be null if the caller does not want that figure.
u64 zn_cluster_cache_get_counts(zn_cluster_cache* cache, u64* pool_count, bool* index_full) {
  zn_cluster_cache_check(cache);
  if (pool_count != nullptr) *pool_count = 0;
  if (index_full != nullptr) *index_full = false;
  if (!is_started(cache)) return 0;
  hx::MutexLocker lock(cache->mutex);
  if (pool_count != nullptr) *pool_count = zn_cluster_pool_get_total(cache->pool);
  if (index_full != nullptr && cache->index != nullptr) {
    *index_full = zn_cluster_cache_index_is_full(cache->index);
  }
  return count_of(cache->header_cache);
}

void zn_cluster_cache_get_memory_usage(zn_cluster_cache* cache, zn_memory_report* report) {
  zn_cluster_cache_check(cache);
  // Starting is part of the query. If it fails, the report is left as it was handed in.
  const u64 es = start(cache);
  if (es != 0) {
    es_free(es);
    return;
  }
  {
    hx::MutexLocker lock(cache->mutex);
    report->cluster_headers = zn_cluster_pool_get_memory_size(cache->pool) +
                              hx_cache_get_memory_size(cache->header_cache);
    report->cluster_cache_index =
        cache->index != nullptr ? zn_cluster_cache_index_get_memory(cache->index) : 0;
    // Counts each body at the full body_size, including room reserved for loads that are still
    // running, so this is the claim on memory and not the sum of the real lengths.
    report->cluster_bodies = cache->body_bytes + hx_cache_get_memory_size(cache->body_cache);
  }
  zn_cluster_header_log_get_statistics(cache->header_log, report);
  zn_cluster_queue_get_memory_usage(cache->queue, report);
  zn_cluster_table_get_memory_usage(cache->table, report);
}

// The index entry is part of the price of a cached cluster when the index is enabled, so turning
// the index on leaves fewer header slots for the same memory.
u64 zn_cluster_cache_get_cluster_memory(const zn_settings* settings, zn_states* states) {
  u64 memory = zn_cluster_get_memory_size(settings, states);
  if (zn_cluster_cache_index_is_enabled(settings)) {
    memory += zn_cluster_cache_index_get_cluster_memory(settings, states);
  }
  return memory;
}

// Rounded down but never below 1. A setting of 1000 with 300 per cluster gives 3 slots, and with
// 400 per cluster, index included, 2. A setting smaller than one cluster still gives 1, since a
// cache with no slot could hold nothing.
u64 zn_cluster_cache_get_header_slots(const zn_settings* settings, zn_states* states) {
  const u64 slots = setting(settings, ZN_SETTING_ClusterHeaderCacheSize) /
                    zn_cluster_cache_get_cluster_memory(settings, states);
  return std::max<u64>(slots, 1);
}

// Works from the settings alone and never returns 0. The running cache limits bodies by bytes, not
// by this count.
u64 zn_cluster_cache_get_body_slots(const zn_settings* settings) {
  const u64 slots = setting(settings, ZN_SETTING_ClusterBodyCacheSize) /
                    setting(settings, ZN_SETTING_ClusterBodySize);
  return std::max<u64>(slots, 1);
}

bool zn_cluster_cache_is_started(zn_cluster_cache* cache) {
  zn_cluster_cache_check(cache);
  return is_started(cache);
}

// The error is dropped because a failed start is undone completely: the next operation that needs
// the machinery tries again and returns the error itself.
void zn_cluster_cache_ensure_started(zn_cluster_cache* cache) {
  zn_cluster_cache_check(cache);
  const u64 es = start(cache);
  if (es != 0) es_free(es);
}

// Returns 0 both when nothing was found and when there is no index, either because it is disabled
// or because the cache has not been started.
u64 zn_cluster_cache_find_blocklet(zn_cluster_cache* cache, zn_statistics* statistics, u64 key,
                                   array_t* clusters) {
  zn_cluster_cache_check(cache);
  if (!is_started(cache) || cache->index == nullptr) return 0;
  return zn_cluster_cache_index_lookup(cache->index, statistics, key, clusters);
}

u64 zn_cluster_cache_get_index_count(zn_cluster_cache* cache) {
  zn_cluster_cache_check(cache);
  if (!is_started(cache) || cache->index == nullptr) return 0;
  return zn_cluster_cache_index_get_count(cache->index);
}

// ================================================================ destroy

u64 zn_cluster_cache_destroy(zn_cluster_cache* cache, log_object* log) {
  zn_cluster_cache_check(cache);
  u64 es = 0;
  if (is_started(cache)) {
    std::vector<u32> noted;
    {
      hx::MutexLocker lock(cache->mutex);
      // Includes the busy clusters, as their holders may still change them. The loop below waits
      // for each to be checked in and then writes it.
      noted = busy_or_modified(cache, true);
    }
    if (!noted.empty()) {
      hx_progress* progress =
          zn_progress_create(log, "Flushing cluster cache", noted.size(), nullptr);
      zn_progress_start(progress);
      u64 done = 0;
      for (u32 number : noted) {
        zn_cluster_cache_lock_cluster(cache, number);
        es = es_merge(es, flush_one(cache, log, number));
        zn_cluster_cache_unlock_cluster(cache, number);
        zn_progress_update(progress, ++done);
      }
      zn_progress_finish(progress, es);
      zn_progress_destroy(progress);
    }
    es = es_merge(es, zn_cluster_queue_flush(cache->queue));
    es = es_merge(es, zn_cluster_body_tree_sync(cache->body_tree, log));
    // Undoes the last step of the start before the clusters go, so the header log no longer refers
    // to a cache that is being emptied.
    zn_cluster_header_log_set_cache(cache->header_log, nullptr);
    {
      hx::MutexLocker lock(cache->mutex);
      const std::vector<u32> cached = oldest_first(cache->header_cache, true);
      hx_progress* progress =
          zn_progress_create(log, "Emptying cluster cache", cached.size(), nullptr);
      zn_progress_start(progress);
      u64 done = 0;
      u64 emptied = 0;
      for (u32 number : cached) {
        HX_ASSERT(zn_cluster_cache_try_lock_cluster(cache, number), "Cluster %u is still busy.",
                  number);
        zn_cluster_cache_record* record = zn_cluster_cache_peek_record(cache, number);
        zn_cluster* cluster = record->cluster;
        // A failed body write does not end the loop. The error is kept, and the body is removed
        // below together with the cluster.
        emptied = es_merge(emptied, evict_body(cache, log, cluster));
        zn_cluster_cache_unlock_cluster(cache, number, true);
        if (zn_cluster_is_complete(cluster)) {
          // Its body could not be written: it goes with the cluster.
          remove_from_body_cache(cache, number);
          zn_cluster_cache_release_body_room(cache);
        }
        // Clusters are not taken out of the index one by one here, because the whole index is
        // destroyed right after.
        hx_cache_remove(cache->header_cache, &number);
        zn_cluster_pool_put(cache->pool, cluster);
        zn_progress_update(progress, ++done);
      }
      zn_progress_finish(progress, emptied);
      zn_progress_destroy(progress);
      // With all clusters gone, every reserved body must have been released. Anything left would
      // show a reservation without its release.
      if (emptied == 0) HX_ASSERT(cache->body_bytes == 0, "Cache size is too big.");
      es = es_merge(es, emptied);
    }
    destroy_machinery(cache, log, &es);
  }
  hx_mutex_destroy(cache->mutex);
  mb_free(cache->root_directory);
  // The guard values are cleared before the memory is freed, so a later use of the stale pointer
  // can be caught by zn_cluster_cache_check for as long as the memory is not reused.
  hx_guard_clear(cache, ZN_KIND_CLUSTER_CACHE, ZN_CLUSTER_CACHE_MAG2);
  mb_free(cache);
  return es;
}
