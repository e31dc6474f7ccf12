#include "zarnel/maint/zn_verify_work.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/maint/zn_verify_workers.h"
#include "zarnel/maint/zn_work_entry.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

// Object kind "verify cluster".
struct zn_verify_cluster {
  u32 mag1;                     // ZN_KIND_VERIFY_CLUSTER while alive
  u32 cluster;                  // the cluster to check
  hx_mutex* mutex;              // "Verify cluster mutex": the whole check
  bool done;                    // the check ran (or failed)
  zn_zarnel* pool;              // bound pool, or NULL
  zn_transaction* transaction;  // bound transaction, or NULL
  log_object* log;              // the log to use with the transaction
  u32 action;                   // 0x1000 or 0x2000
  u64 error;                    // the stored error
  array_t* waiters;             // u64* slots, or NULL
  u32 mag2;                     // ZN_VERIFY_CLUSTER_MAG2 while alive
};

// Object kind "verify clusters".
struct zn_verify_clusters {
  u32 mag1;                       // ZN_KIND_VERIFY_CLUSTERS while alive
  zn_zarnel* pool;                // borrowed
  zn_cluster_table* table;        // the pool's
  zn_statistics* computed;        // the caller's, or NULL
  u8 recovery;                    // the master journal's clusters, placeholders trusted
  u8 table_only;                  // cluster-table flags only
  u8 decompress;                  // every blocklet's data
  zn_transaction* transaction;    // own
  zn_cluster_view* view;          // the transaction's
  zn_cluster_iterator* iterator;  // own
  u64 done;                       // clusters checked
  u32 remaining;                  // clusters still to check
  hx_mutex* mutex;                // "Verify cluster mutex"; guards every field below
  u32 status;                     // ZN_VERIFY_CLUSTERS_*
  zn_cluster_context** contexts;  // context_count, one per cluster in flight
  u64 context_count;              // VerifyThreadCount at creation
  hx_bitmap_t* busy;              // the contexts in use
  u64 error;                      // the stored error
  array_t* waiters;               // u64* slots, or NULL
  u32 mag2;                       // ZN_VERIFY_CLUSTERS_MAG2 while alive
};

// Object kind "verify BLOBs".
struct zn_verify_blobs {
  u32 mag1;                     // ZN_KIND_VERIFY_BLOBS while alive
  bool recovery;                // the master journal's BLOBs
  zn_zarnel* pool;              // borrowed
  u64 done;                     // BLOBs checked
  u64 remaining;                // BLOBs still to check
  hx_mutex* mutex;              // "Verify BLOBs mutex"; guards every field below, a batch long
  bool started;                 // the first batch made the transaction
  zn_transaction* transaction;  // own, from the first batch
  u8* next_tag;                 // where the next batch starts (owned), or NULL
  bool completed;               // the end was reached or an error stored
  u64 running;                  // batches running
  u64 error;                    // the stored error
  array_t* waiters;             // u64* slots, or NULL
  u32 mag2;                     // ZN_VERIFY_BLOBS_MAG2 while alive
};

namespace {

#define VW_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

// A job's mutex comes before the access object's grants and every lock the
// checks take.
constexpr u32 kJobMutexLevel = 5;
constexpr u32 kMaximumTagWidth = 64;

i32 order(u64 a, u64 b) { return a < b ? -1 : a > b ? 1 : 0; }

void set_time_state(zn_zarnel* pool, u32 id) {
  zn_states_set(pool->states, id, static_cast<i64>(dt_now()));
}

// Stores the job's first error and reports it; a later one is logged.
void store_error(u64* stored, array_t* waiters, u64 es, log_object* log) {
  if (*stored != 0) {
    zn_work_entry_log_error(es, log);
    return;
  }
  *stored = es;
  zn_work_entry_report_error(waiters, es, log);
}

// The added job's slots become the kept job's: the queue destroys the
// added one next, and an unfinished job's destroy reports to its waiters.
void hand_over_waiters(array_t** added, hx_mutex* mutex, const u64* error, array_t** waiters) {
  zn_work_entry_merge_waiters(*added, mutex, error, waiters);
  zn_work_entry_destroy_waiters(*added);
  *added = nullptr;
}

zn_verify_cluster* as_cluster(void* job) {
  auto* j = static_cast<zn_verify_cluster*>(job);
  zn_verify_cluster_check(j);
  return j;
}

zn_verify_clusters* as_clusters(void* job) {
  auto* j = static_cast<zn_verify_clusters*>(job);
  zn_verify_clusters_check(j);
  return j;
}

zn_verify_blobs* as_blobs(void* job) {
  auto* j = static_cast<zn_verify_blobs*>(job);
  zn_verify_blobs_check(j);
  return j;
}

// ------------------------------------------------------------ verify cluster

// The check itself, on `t`; the job's mutex held.
u64 check_one_cluster(zn_verify_cluster* j, zn_transaction* t, log_object* log) {
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  // The number comes from a client: 0 names no cluster, and the cache
  // would assert on it.
  if (j->cluster == 0 || j->cluster > zn_cluster_view_get_highest_cluster_number(view)) {
    const u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Internal reference #B9730C72.");
    es_add(es, "The cluster is not in the zarnel.");
    return es;
  }
  u64 es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                          ZN_ACCESS_TRY_ONCE);
  if (es != 0) return es;
  zn_statistics_add(pool->statistics, log, ZN_STAT_OP_VERIFY_CLUSTER_COUNT, 1);
  if (pool->operation_logging)
    VW_LOG(log, LOG_INFORMATION, "Verifying %s with cluster number %u.",
           zn_verify_action_name(j->action), j->cluster);
  bool still_corrupt = false;
  es = zn_verify_cluster_body(pool, view, nullptr, false, false, j->action == ZN_VERIFY_CLUSTER,
                              nullptr, j->cluster, true, &still_corrupt, log);
  if (es == 0 && still_corrupt)
    es = es_create(ZN_ERROR_CORRUPTION, "BLOB or blocklet data is missing or corrupt.");
  zn_transaction_finish_operation(t);
  return es;
}

// ------------------------------------------------------------ verify clusters

const char* const kClustersDescriptions[8] = {
    "non-recovery, non-cluster-table-only, non-decompress",
    "non-recovery, non-cluster-table-only, decompress",
    "non-recovery, cluster-table-only, non-decompress",
    "non-recovery, cluster-table-only, decompress",
    "recovery, non-cluster-table-only, non-decompress",
    "recovery, non-cluster-table-only, decompress",
    "recovery, cluster-table-only, non-decompress",
    "recovery, cluster-table-only, decompress",
};

// Releases what a verify-clusters job holds (each member may be missing).
void free_clusters(zn_verify_clusters* j, log_object* log) {
  if (j->transaction != nullptr && zn_transaction_in_operation(j->transaction))
    zn_transaction_finish_operation(j->transaction);
  for (u64 i = 0; i < j->context_count; i++) zn_cluster_context_destroy(j->contexts[i]);
  mb_free(j->contexts);
  if (j->busy != nullptr) hx_bitmap_destroy(j->busy);
  // The iterator reads through the transaction's view.
  zn_cluster_iterator_destroy(j->iterator);
  if (j->transaction != nullptr) {
    const u64 es = zn_transaction_destroy(j->transaction, log);
    if (es != 0) {
      VW_LOG(log, LOG_ERROR, "Failed to destroy verify clusters transaction.");
      es_free(es);
    }
  }
  zn_work_entry_destroy_waiters(j->waiters);
  if (j->mutex != nullptr) hx_mutex_destroy(j->mutex);
  if (j->error != 0) es_free(j->error);
  hx_guard_clear(j, ZN_KIND_VERIFY_CLUSTERS, ZN_VERIFY_CLUSTERS_MAG2);
  mb_free(j);
}

// Step 2 of a call: the job's operation, taken by the first call.
u64 start_clusters(zn_verify_clusters* j, log_object* log) {
  if (zn_transaction_in_operation(j->transaction)) return 0;
  const u64 es =
      zn_transaction_start_operation(j->transaction, log, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                     j->recovery ? ZN_ACCESS_WAIT : ZN_ACCESS_TRY_ONCE);
  if (es != 0) return es;
  VW_LOG(log, LOG_INFORMATION, "Verify clusters (%s) is started.", zn_verify_clusters_describe(j));
  set_time_state(j->pool, ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME);
  return 0;
}

// The next cluster not flagged verified; 0 at the end.
u64 next_unverified(zn_verify_clusters* j, u32* cluster) {
  for (;;) {
    u64 es = zn_cluster_iterator_next(j->iterator, cluster);
    if (es != 0 || *cluster == 0) return es;
    bool verified = false;
    es = zn_cluster_view_get_cluster_table_flag(j->view, *cluster, ZN_CLUSTER_TABLE_VERIFIED, true,
                                                &verified);
    if (es != 0 || !verified) return es;
  }
}

// Step 7: the job ends with `es`; the mutex held.
u32 clusters_failed(zn_verify_clusters* j, u64 es, log_object* log) {
  j->status = ZN_VERIFY_CLUSTERS_COMPLETED;
  es_add(es, "Verify clusters error reported.");
  store_error(&j->error, j->waiters, es, log);
  return ZN_WORK_STATUS_COMPLETED;
}

// ------------------------------------------------------------ verify BLOBs

// Step 2 of a batch: the first batch's transaction, log line and state.
u64 start_blobs(zn_verify_blobs* j, log_object* log) {
  if (j->started) return 0;
  const u64 es = zn_transaction_create(j->pool, log, &j->transaction);
  if (es != 0) return es;
  VW_LOG(log, LOG_INFORMATION, "Verify BLOBs (%s) has started.",
         j->recovery ? "recovery" : "non-recovery");
  set_time_state(j->pool, ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME);
  const u32 width = zn_blob_tree_get_tag_width(j->pool->blob_tree);
  // The zero tag: every stored tag is at or above it.
  j->next_tag = static_cast<u8*>(mb_allocate(width));
  std::memset(j->next_tag, 0, width);
  j->started = true;
  return 0;
}

std::pair<u32, u64> place_of(zn_blob* blob) {
  return {zn_blob_get_sub_tree_id(blob), zn_blob_get_disk_address(blob)};
}

// The check saves each BLOB's "Possibly Corrupt" flag: the BLOBs come
// write-locked.
u64 open_blob_iterator(zn_verify_blobs* j, const u8* start, log_object* log,
                       zn_blob_iterator** out) {
  zn_blob_tree* tree = j->pool->blob_tree;
  if (j->recovery)
    return zn_blob_iterator_create_journal(tree, j->pool->master_journal, start, ZN_BLOB_LOCK_WRITE,
                                           log, out);
  *out = zn_blob_iterator_create_from_tag(tree, start, ZN_BLOB_LOCK_WRITE);
  return 0;
}

// Steps 3 to 5: one batch from j->next_tag, which it consumes and, when the
// batch ended early, sets again. *checked is the BLOBs checked, *at_end
// whether the iterator ended.
u64 run_batch(zn_verify_blobs* j, log_object* log, u64* checked, bool* at_end) {
  *checked = 0;
  *at_end = false;
  u64 es =
      zn_transaction_start_operation(j->transaction, log, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                     j->recovery ? ZN_ACCESS_WAIT : ZN_ACCESS_TRY_ONCE);
  if (es != 0) return es;
  const u64 batch =
      static_cast<u64>(zn_settings_get_integer(j->pool->settings, ZN_SETTING_VerifyBLOBsBatchSize));
  HX_ASSERT(batch != 0, "Non-zero batch size.");
  const u32 width = zn_blob_tree_get_tag_width(j->pool->blob_tree);
  HX_ASSERT(width <= kMaximumTagWidth, "Tag width %u.", width);
  u8 start[kMaximumTagWidth];
  std::memcpy(start, j->next_tag, width);
  mb_free(j->next_tag);
  j->next_tag = nullptr;
  zn_blob_iterator* it = nullptr;
  es = open_blob_iterator(j, start, log, &it);
  zn_cluster_view* view = zn_transaction_get_cluster_view(j->transaction);
  u8 remembered[kMaximumTagWidth] = {};
  u8 tag[kMaximumTagWidth] = {};
  // A check that changes a BLOB's flag saves it anew, at a new place in its
  // sub-tree, where the walk may meet it again: the places checked, taken
  // after each check, are passed over.
  std::vector<std::pair<u32, u64>> checked_places;
  u64 k = 0;
  while (es == 0) {
    zn_blob* blob = nullptr;
    es = zn_blob_iterator_next(it, log, &blob);
    if (es != 0) break;
    if (blob == nullptr) {
      *at_end = true;
      break;
    }
    zn_blob_get_tag(blob, tag);
    // The journal's list starts again at its beginning for every batch:
    // what lies below the resume tag was checked by an earlier batch.
    if (std::memcmp(tag, start, width) < 0 ||
        std::find(checked_places.begin(), checked_places.end(), place_of(blob)) !=
            checked_places.end()) {
      zn_blob_destroy(blob);
      continue;
    }
    if (k >= batch && std::memcmp(tag, remembered, width) != 0) {
      j->next_tag = static_cast<u8*>(mb_allocate(width));
      std::memcpy(j->next_tag, tag, width);
      zn_blob_destroy(blob);
      break;
    }
    if (k == batch - 1) std::memcpy(remembered, tag, width);
    const bool pre_existing = zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT);
    const u64 check = zn_verify_blob_blocklets(j->pool, log, view, nullptr, blob, true, false);
    checked_places.push_back(place_of(blob));
    zn_blob_destroy(blob);
    k++;
    if (check == 0) continue;
    if (es_code(check) != ZN_ERROR_CORRUPTION) {
      es = check;
      break;
    }
    char hex[2 * kMaximumTagWidth + 1];
    misc_bintohex_buffer(tag, width, hex, sizeof hex);
    hex[2 * width] = '\0';
    VW_LOG(log, LOG_ERROR, "Verify BLOBs found %s corruption in BLOB %s.",
           pre_existing ? "pre-existing" : "new", hex);
    es_free(check);
  }
  if (es == 0)
    HX_ASSERT(*at_end == (j->next_tag == nullptr), "Contract violation from verify_loop().");
  zn_blob_iterator_destroy(it);
  zn_transaction_finish_operation(j->transaction);
  *checked = k;
  return es;
}

}  // namespace

// ------------------------------------------------------------ installation

void zn_verify_work_install() {
  zn_work_queue_set_type_calls(ZN_WORK_TYPE_VERIFY_CLUSTER, zn_verify_cluster_work,
                               zn_verify_cluster_progress, zn_verify_cluster_compare,
                               zn_verify_cluster_merge, zn_verify_cluster_destroy);
  zn_work_queue_set_type_calls(ZN_WORK_TYPE_VERIFY_SCRUB_CLUSTERS_FAST, zn_verify_clusters_work,
                               zn_verify_clusters_progress, zn_verify_clusters_compare,
                               zn_verify_clusters_merge, zn_verify_clusters_destroy);
  zn_work_queue_set_type_calls(ZN_WORK_TYPE_VERIFY_SCRUB_BLOBS_FAST, verify_loop,
                               zn_verify_blobs_progress, zn_verify_blobs_compare,
                               zn_verify_blobs_merge, zn_verify_blobs_destroy);
}

// ------------------------------------------------------------ verify cluster

zn_verify_cluster* zn_verify_cluster_create(u32 cluster, u32 action, zn_zarnel* pool,
                                            zn_transaction* transaction, log_object* log,
                                            u64* waiter) {
  HX_ASSERT((pool == nullptr) != (transaction == nullptr),
            "Invalid zarnel and transaction combination.");
  HX_ASSERT(zn_verify_actions_is_cluster(action), "Invalid verify action %u.", action);
  auto* j = static_cast<zn_verify_cluster*>(mb_allocate(sizeof(zn_verify_cluster)));
  *j = zn_verify_cluster{};
  j->cluster = cluster;
  j->mutex = hx_mutex_create("Verify cluster mutex", false, kJobMutexLevel);
  j->pool = pool;
  j->transaction = transaction;
  j->log = transaction != nullptr ? log : nullptr;
  j->action = action;
  j->waiters = zn_work_entry_create_waiters(waiter);
  hx_guard_set(j, ZN_KIND_VERIFY_CLUSTER, ZN_VERIFY_CLUSTER_MAG2);
  return j;
}

zn_verify_cluster* zn_verify_cluster_create_for_pool(u32 cluster, u32 action, zn_zarnel* pool,
                                                     log_object* log, u64* waiter) {
  return zn_verify_cluster_create(cluster, action, pool, nullptr, log, waiter);
}

zn_verify_cluster* zn_verify_cluster_create_for_transaction(u32 cluster, u32 action,
                                                            zn_transaction* transaction,
                                                            log_object* log, u64* waiter) {
  return zn_verify_cluster_create(cluster, action, nullptr, transaction, log, waiter);
}

void zn_verify_cluster_check(const zn_verify_cluster* job) {
  HX_GUARD_CHECK(job, ZN_KIND_VERIFY_CLUSTER, ZN_VERIFY_CLUSTER_MAG2, "Verify cluster is NULL.",
                 "Verify cluster MAG1.", "Verify cluster MAG2.");
}

u32 zn_verify_cluster_work(void* job, log_object* log) {
  zn_verify_cluster* j = as_cluster(job);
  if (!hx_mutex_trylock(j->mutex)) return ZN_WORK_STATUS_WOULD_BLOCK;
  if (j->done) {
    hx_mutex_unlock(j->mutex);
    return ZN_WORK_STATUS_COMPLETED;
  }
  zn_transaction* t = j->transaction;
  u64 es = 0;
  if (t != nullptr)
    log = j->log;
  else
    es = zn_transaction_create(j->pool, log, &t);
  if (es == 0) es = check_one_cluster(j, t, log);
  if (t != nullptr && t != j->transaction) es = es_merge(es, zn_transaction_destroy(t, log));
  if (es != 0) {
    HX_ASSERT(j->error == 0, "Error stack not NULL.");
    store_error(&j->error, j->waiters, es, log);
  }
  j->done = true;
  hx_mutex_unlock(j->mutex);
  return ZN_WORK_STATUS_COMPLETED;
}

i32 zn_verify_cluster_compare(void* job, void* other) {
  const zn_verify_cluster* a = as_cluster(job);
  const zn_verify_cluster* b = as_cluster(other);
  const i32 by_cluster = order(a->cluster, b->cluster);
  return by_cluster != 0 ? by_cluster : order(a->action, b->action);
}

void zn_verify_cluster_merge(void* kept, void* added) {
  zn_verify_cluster* k = as_cluster(kept);
  zn_verify_cluster* a = as_cluster(added);
  hand_over_waiters(&a->waiters, k->mutex, &k->error, &k->waiters);
}

void zn_verify_cluster_progress(void* job, u64* done, u64* remaining) {
  zn_verify_cluster* j = as_cluster(job);
  hx_mutex_lock(j->mutex);
  *done = j->done ? 1 : 0;
  *remaining = j->done ? 0 : 1;
  hx_mutex_unlock(j->mutex);
}

void zn_verify_cluster_destroy(void* job, log_object* log) {
  zn_verify_cluster* j = as_cluster(job);
  if (!j->done) zn_work_entry_report_unfinished(j->waiters, log);
  zn_work_entry_destroy_waiters(j->waiters);
  if (j->error != 0) es_free(j->error);
  hx_mutex_destroy(j->mutex);
  hx_guard_clear(j, ZN_KIND_VERIFY_CLUSTER, ZN_VERIFY_CLUSTER_MAG2);
  mb_free(j);
}

// ------------------------------------------------------------ verify clusters

u64 zn_verify_clusters_create(zn_zarnel* pool, zn_statistics* computed, bool recovery,
                              bool table_only, bool decompress, log_object* log, u64* waiter,
                              zn_verify_clusters** out) {
  *out = nullptr;
  auto* j = static_cast<zn_verify_clusters*>(mb_allocate(sizeof(zn_verify_clusters)));
  *j = zn_verify_clusters{};
  hx_guard_set(j, ZN_KIND_VERIFY_CLUSTERS, ZN_VERIFY_CLUSTERS_MAG2);
  j->pool = pool;
  j->table = zn_cluster_cache_get_cluster_table(pool->cluster_cache);
  j->computed = computed;
  j->recovery = recovery;
  j->table_only = table_only;
  j->decompress = decompress;
  j->mutex = hx_mutex_create("Verify cluster mutex", false, kJobMutexLevel);
  j->waiters = zn_work_entry_create_waiters(waiter);
  u64 es = zn_transaction_create(pool, log, &j->transaction);
  if (es == 0) {
    j->view = zn_transaction_get_cluster_view(j->transaction);
    es = recovery
             ? zn_cluster_iterator_create_from_journal(j->view, pool->master_journal, &j->iterator)
             : zn_cluster_iterator_create(j->view, &j->iterator);
  }
  u64 count = 0;
  if (es == 0) es = zn_cluster_iterator_count(j->iterator, &count);
  if (es != 0) {
    free_clusters(j, log);
    return es;
  }
  j->remaining = static_cast<u32>(count);
  j->context_count =
      static_cast<u64>(zn_settings_get_integer(pool->settings, ZN_SETTING_VerifyThreadCount));
  j->contexts =
      static_cast<zn_cluster_context**>(mb_allocate((j->context_count + 1) * sizeof(void*)));
  for (u64 i = 0; i < j->context_count; i++)
    j->contexts[i] = zn_cluster_context_create(pool->settings);
  j->busy = hx_bitmap_create(j->context_count);
  *out = j;
  return 0;
}

void zn_verify_clusters_check(const zn_verify_clusters* job) {
  HX_GUARD_CHECK(job, ZN_KIND_VERIFY_CLUSTERS, ZN_VERIFY_CLUSTERS_MAG2, "Verify clusters is NULL.",
                 "Verify clusters MAG1.", "Verify clusters MAG2.");
}

u32 zn_verify_clusters_work(void* job, log_object* log) {
  zn_verify_clusters* j = as_clusters(job);
  hx_mutex_lock(j->mutex);
  if (j->status != ZN_VERIFY_CLUSTERS_RUNNING) {
    const u32 status = j->status;
    hx_mutex_unlock(j->mutex);
    return status;
  }
  u64 es = start_clusters(j, log);
  if (es != 0) {
    const u32 status = clusters_failed(j, es, log);
    hx_mutex_unlock(j->mutex);
    return status;
  }
  u64 slot = 0;
  if (!hx_bitmap_find_value(j->busy, false, &slot)) {
    j->status = ZN_VERIFY_CLUSTERS_BLOCKED;
    hx_mutex_unlock(j->mutex);
    return ZN_WORK_STATUS_WOULD_BLOCK;
  }
  u32 cluster = 0;
  es = next_unverified(j, &cluster);
  if (es != 0) {
    const u32 status = clusters_failed(j, es, log);
    hx_mutex_unlock(j->mutex);
    return status;
  }
  if (cluster == 0) {
    j->remaining = 0;
    j->status = ZN_VERIFY_CLUSTERS_COMPLETED;
    hx_mutex_unlock(j->mutex);
    return ZN_WORK_STATUS_COMPLETED;
  }
  hx_bitmap_set_bit(j->busy, slot);
  hx_mutex_unlock(j->mutex);
  bool still_corrupt = false;
  es =
      zn_verify_cluster_body(j->pool, j->view, j->computed, j->recovery, j->table_only,
                             j->decompress, j->contexts[slot], cluster, false, &still_corrupt, log);
  hx_mutex_lock(j->mutex);
  hx_bitmap_clear_bit(j->busy, slot);
  if (es == 0) {
    j->done++;
    if (j->remaining > 0) j->remaining--;
    // A cluster still corrupt is not verified: the next scrub tries again.
    if (!j->table_only && !still_corrupt) {
      bool changed = false;
      es = zn_cluster_table_update_flag(j->table, cluster, ZN_CLUSTER_TABLE_VERIFIED, true,
                                        &changed);
    }
  }
  if (es != 0) {
    const u32 status = clusters_failed(j, es, log);
    hx_mutex_unlock(j->mutex);
    return status;
  }
  if (j->status == ZN_VERIFY_CLUSTERS_BLOCKED) j->status = ZN_VERIFY_CLUSTERS_RUNNING;
  const u32 status = j->status;
  hx_mutex_unlock(j->mutex);
  return status;
}

i32 zn_verify_clusters_compare(void* job, void* other) {
  const zn_verify_clusters* a = as_clusters(job);
  const zn_verify_clusters* b = as_clusters(other);
  if (a->recovery != b->recovery) return order(a->recovery, b->recovery);
  if (a->table_only != b->table_only) return order(a->table_only, b->table_only);
  if (a->decompress != b->decompress) return order(a->decompress, b->decompress);
  return order(reinterpret_cast<u64>(a->computed), reinterpret_cast<u64>(b->computed));
}

void zn_verify_clusters_merge(void* kept, void* added) {
  zn_verify_clusters* k = as_clusters(kept);
  zn_verify_clusters* a = as_clusters(added);
  hand_over_waiters(&a->waiters, k->mutex, &k->error, &k->waiters);
}

void zn_verify_clusters_progress(void* job, u64* done, u64* remaining) {
  zn_verify_clusters* j = as_clusters(job);
  hx_mutex_lock(j->mutex);
  *done = j->done;
  *remaining = j->remaining;
  hx_mutex_unlock(j->mutex);
}

void zn_verify_clusters_destroy(void* job, log_object* log) {
  zn_verify_clusters* j = as_clusters(job);
  if (j->status == ZN_VERIFY_CLUSTERS_COMPLETED) {
    // A scrub that failed part-way has not verified the tree: the states
    // that record a whole verification stay as they were.
    if (!j->recovery && j->error == 0) zn_verify_after_cluster_tree(j->pool);
    VW_LOG(log, LOG_INFORMATION, "Verify clusters (%s) is finished.",
           zn_verify_clusters_describe(j));
    set_time_state(j->pool, ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME);
  } else {
    zn_work_entry_report_unfinished(j->waiters, log);
  }
  free_clusters(j, log);
}

const char* zn_verify_clusters_describe(const zn_verify_clusters* job) {
  zn_verify_clusters_check(job);
  return kClustersDescriptions[(job->recovery ? 4 : 0) + (job->table_only ? 2 : 0) +
                               (job->decompress ? 1 : 0)];
}

u32 zn_verify_clusters_get_status(zn_verify_clusters* job) {
  zn_verify_clusters_check(job);
  hx_mutex_lock(job->mutex);
  const u32 status = job->status;
  hx_mutex_unlock(job->mutex);
  return status;
}

// ------------------------------------------------------------ verify BLOBs

u64 zn_verify_blobs_create(zn_zarnel* pool, bool recovery, log_object* log, u64* waiter,
                           zn_verify_blobs** out) {
  HX_ASSERT(out != nullptr, "pp_verify_blobs is NULL.");
  if (out == nullptr) return 0;
  *out = nullptr;
  // The count of the iterator the batches will use, read once for the
  // progress.
  zn_blob_iterator* it = nullptr;
  const u64 es = recovery
                     ? zn_blob_iterator_create_journal(pool->blob_tree, pool->master_journal,
                                                       nullptr, ZN_BLOB_LOCK_UNLOCKED, log, &it)
                     : 0;
  if (es != 0) return es;
  if (!recovery) it = zn_blob_iterator_create_from_tag(pool->blob_tree, nullptr, 0);
  auto* j = static_cast<zn_verify_blobs*>(mb_allocate(sizeof(zn_verify_blobs)));
  *j = zn_verify_blobs{};
  j->recovery = recovery;
  j->pool = pool;
  j->remaining = zn_blob_iterator_get_total(it);
  zn_blob_iterator_destroy(it);
  j->mutex = hx_mutex_create("Verify BLOBs mutex", false, kJobMutexLevel);
  j->waiters = zn_work_entry_create_waiters(waiter);
  hx_guard_set(j, ZN_KIND_VERIFY_BLOBS, ZN_VERIFY_BLOBS_MAG2);
  *out = j;
  return 0;
}

void zn_verify_blobs_check(const zn_verify_blobs* job) {
  HX_GUARD_CHECK(job, ZN_KIND_VERIFY_BLOBS, ZN_VERIFY_BLOBS_MAG2, "Verify BLOBs is NULL.",
                 "Verify BLOBs MAG1.", "Verify BLOBs MAG2.");
}

u32 verify_loop(void* job, log_object* log) {
  zn_verify_blobs* j = as_blobs(job);
  hx_mutex_lock(j->mutex);
  if (j->completed) {
    hx_mutex_unlock(j->mutex);
    return ZN_WORK_STATUS_COMPLETED;
  }
  // The rules let VerifyBLOBsThreadCount be 0; taken literally no batch
  // could ever start, and the queue thread that keeps being told WouldBlock
  // would spin on the job. A scrub that was queued runs one batch at a time.
  u64 threads = static_cast<u64>(
      zn_settings_get_integer(j->pool->settings, ZN_SETTING_VerifyBLOBsThreadCount));
  if (threads == 0) threads = 1;
  if (j->running >= threads) {
    hx_mutex_unlock(j->mutex);
    return ZN_WORK_STATUS_WOULD_BLOCK;
  }
  j->running++;
  u64 checked = 0;
  bool at_end = false;
  u64 es = start_blobs(j, log);
  if (es == 0) es = run_batch(j, log, &checked, &at_end);
  j->done += checked;
  j->remaining -= checked < j->remaining ? checked : j->remaining;
  j->running--;
  u32 status = ZN_WORK_STATUS_CONTINUE;
  if (es != 0) {
    j->completed = true;
    es_add(es, "Verify BLOBs error reported.");
    store_error(&j->error, j->waiters, es, log);
    status = ZN_WORK_STATUS_COMPLETED;
  } else if (at_end) {
    j->completed = true;
    status = ZN_WORK_STATUS_COMPLETED;
  } else {
    HX_ASSERT(!j->completed, "Verify BLOBs status is set to complete.");
  }
  hx_mutex_unlock(j->mutex);
  return status;
}

i32 zn_verify_blobs_compare(void* job, void* other) {
  const zn_verify_blobs* a = as_blobs(job);
  const zn_verify_blobs* b = as_blobs(other);
  return order(a->recovery, b->recovery);
}

void zn_verify_blobs_merge(void* kept, void* added) {
  zn_verify_blobs* k = as_blobs(kept);
  zn_verify_blobs* a = as_blobs(added);
  hand_over_waiters(&a->waiters, k->mutex, &k->error, &k->waiters);
}

void zn_verify_blobs_progress(void* job, u64* done, u64* remaining) {
  zn_verify_blobs* j = as_blobs(job);
  hx_mutex_lock(j->mutex);
  *done = j->done;
  *remaining = j->remaining;
  hx_mutex_unlock(j->mutex);
}

void zn_verify_blobs_destroy(void* job, log_object* log) {
  zn_verify_blobs* j = as_blobs(job);
  HX_ASSERT(j->running == 0, "Threads remain at destruction.");
  if (j->started) {
    VW_LOG(log, LOG_INFORMATION, "Verify BLOBs (%s) is finished.",
           j->recovery ? "recovery" : "non-recovery");
    if (j->completed && j->error == 0)
      set_time_state(j->pool, ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME);
    mb_free(j->next_tag);
    const u64 es = zn_transaction_destroy(j->transaction, log);
    if (es != 0) {
      VW_LOG(log, LOG_ERROR, "Failed to destroy verify BLOBs transaction.");
      es_free(es);
    }
  }
  if (!j->completed) zn_work_entry_report_unfinished(j->waiters, log);
  zn_work_entry_destroy_waiters(j->waiters);
  hx_mutex_destroy(j->mutex);
  if (j->error != 0) es_free(j->error);
  hx_guard_clear(j, ZN_KIND_VERIFY_BLOBS, ZN_VERIFY_BLOBS_MAG2);
  mb_free(j);
}
