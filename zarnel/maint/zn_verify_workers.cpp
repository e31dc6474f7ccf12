#include "zarnel/maint/zn_verify_workers.h"

#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/maint/zn_cluster_worker.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/store/zn_repair_cluster.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

// Object kind "verify thread". The worker's kept error is written only
// while it works and read by the coordinator only while it is idle: its
// state variable orders them (zn_cluster_worker.h).
struct zn_verify_thread {
  u32 mag1;                     // ZN_VERIFY_THREAD_MAG1 while alive
  zn_cluster_worker worker;     // "verify_cluster", "verify thread awake variable"
  zn_zarnel* pool;              // borrowed
  zn_cluster_view* view;        // borrowed, shared with the other threads
  zn_statistics* computed;      // borrowed, may be NULL
  bool recovery;                // trust the placeholder flags
  bool table_only;              // cluster-table flags only
  bool full;                    // every blocklet's data checked
  zn_cluster_context* context;  // owned: this thread's reads
  log_object* log;              // borrowed
  u32 mag2;                     // ZN_VERIFY_THREAD_MAG2 while alive
};

static_assert(ZN_VERIFY_THREAD_IDLE == ZN_CLUSTER_WORKER_IDLE &&
              ZN_VERIFY_THREAD_WORKING == ZN_CLUSTER_WORKER_WORKING);

namespace {

constexpr u32 kMaximumThreads = 32;
// ZN_STATES_CLUSTER_TABLE_VERIFY once the table is known to match the
// clusters (the state's default).
constexpr i64 kClusterTableVerified = 0x0D80313E;

// ------------------------------------------------------------ one cluster

// Whether a blocklet that counts as referenced is a placeholder: data a
// BLOB needs is missing from the cluster.
bool misses_referenced_data(const zn_cluster* cluster) {
  const zn_cluster_header* header = zn_cluster_get_header(cluster);
  const u32 count = zn_cluster_get_blocklet_count(cluster);
  for (u32 i = 0; i < count; i++) {
    zn_cluster_blocklet_entry e{};
    zn_cluster_get_blocklet_entry(cluster, i, &e);
    if ((e.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0 && zn_cluster_header_is_referenced(header, i))
      return true;
  }
  return false;
}

// Whether the checked-out cluster's data is damaged. Code 6 is the
// answer "corrupt", never a failure; other errors are returned.
// `unreadable` says the body itself could not be read: no rebuilt header
// then marks what is lost with placeholders.
u64 find_damage(zn_cluster_view* view, zn_cluster* cluster, bool recovery, bool full,
                zn_cluster_context* context, log_object* log, bool* corrupt, bool* unreadable) {
  *corrupt = false;
  *unreadable = false;
  u64 es = 0;
  if (recovery) {
    *corrupt = zn_cluster_has_placeholders(cluster);
  } else {
    es = zn_cluster_view_read_body(view, log, cluster);
    if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
      // A body cut short or gone still holds what lies before the cut.
      // Completed with repair, the header is rebuilt from it: what is left
      // is kept and the rest becomes placeholders, which the repair from
      // copies, the BLOB checks and every later read then see. Left
      // unread, the cluster would carry only a table flag that its next
      // check-out takes for stale, and every BLOB on it would pass.
      es_free(es);
      es = zn_cluster_view_salvage_body(view, log, cluster);
    }
    if (es == 0) es = zn_cluster_view_commit_temporary(view, log, zn_cluster_get_number(cluster));
    if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) *unreadable = true;
    if (es == 0 && zn_cluster_is_verified(cluster)) {
      // Checked (or rebuilt) since its last change: a second scan would
      // only find again what the placeholders already say.
      *corrupt = zn_cluster_has_placeholders(cluster);
    } else if (es == 0) {
      es = zn_cluster_view_verify_cluster(view, log, context, cluster, full ? 1 : 0, corrupt);
    }
  }
  if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
    es_free(es);
    es = 0;
    *corrupt = true;
  }
  return es;
}

}  // namespace

u64 zn_verify_cluster_body(zn_zarnel* pool, zn_cluster_view* view, zn_statistics* computed,
                           bool recovery, bool table_only, bool full, zn_cluster_context* context,
                           u32 number, bool check_out_flag, bool* still_corrupt, log_object* log) {
  *still_corrupt = false;
  zn_cluster* cluster = nullptr;
  u64 es = zn_cluster_view_check_out(
      view, log, number, check_out_flag ? ZN_CLUSTER_CACHE_CHECK_OUT_RELOAD : 0, &cluster);
  if (es != 0) return es;
  if (!table_only) {
    bool corrupt = false, unreadable = false;
    es = find_damage(view, cluster, recovery, full, context, log, &corrupt, &unreadable);
    if (es != 0) return es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
    if (corrupt) {
      // The repair reads copies from other clusters and writes into this
      // one: it must hold no cluster itself.
      es = zn_cluster_view_check_in(view, cluster, 0);
      cluster = nullptr;
      u32 status = ZN_REPAIR_NONE;
      if (es == 0) es = zn_repair_cluster_blocklets(pool, view, number, &status, log);
      if (es == 0) es = zn_cluster_view_check_out(view, log, number, 0, &cluster);
      if (es != 0) return es;  // nothing is held
      // The repair answers "none" also when nothing needed it: damage only
      // to blocklets nobody refers to leaves no data missing, and the
      // cluster is sound once rebuilt. A body that could not be read left
      // no placeholder to say what is missing: all of it may be.
      if (status != ZN_REPAIR_ALL && (unreadable || misses_referenced_data(cluster)))
        *still_corrupt = true;
    }
    if (computed != nullptr)
      zn_verify_add_cluster_statistics(cluster, log, zn_zarnel_get_settings(pool), computed);
    zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_SHRINK);
  }
  es = zn_cluster_view_correct_cluster_flags(view, cluster, log);
  if (es == 0 && *still_corrupt && !zn_cluster_has_placeholders(cluster)) {
    // The header's flags know nothing of an unreadable body: the table
    // keeps the cluster corrupt so that the fast BLOB checks look at it.
    zn_cluster_table* table = zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(pool));
    bool changed = false;
    if (table != nullptr)
      es = zn_cluster_table_update_flag(table, number, ZN_CLUSTER_TABLE_CORRUPT, true, &changed);
  }
  return es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
}

void zn_verify_add_cluster_statistics(zn_cluster* cluster, log_object* log,
                                      const zn_settings* settings, zn_statistics* s) {
  const u64 tenure =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BlockletTenureThreshold_));
  i64 duplicate_blocklets = 0, duplicate_bytes = 0;
  i64 filtered_blocklets = 0, filtered_bytes = 0;
  i64 tenure_blocklets = 0, tenure_bytes = 0;
  i64 data_blocklets = 0, data_bytes = 0;
  i64 budget_blocklets = 0, budget_bytes = 0;
  i64 pre_bytes = 0, post_bytes = 0;
  i64 compress_blocklets = 0, compress_input = 0, compress_output = 0;
  i64 deleted_blocklets = 0, deleted_bytes = 0;
  i64 total_blocklets = 0, total_input = 0, total_output = 0;
  const u32 count = zn_cluster_get_blocklet_count(cluster);
  for (u32 i = 0; i < count; i++) {
    zn_cluster_blocklet_entry e{};
    zn_cluster_get_blocklet_entry(cluster, i, &e);
    const u64 r = e.reference_count;
    const i64 d = e.data_length;
    const i64 plain = i64{e.length} + 4;  // the element before compression
    const i64 stored = e.serialised_length;
    const u32 f = e.flags;
    const bool compressed = (f & ZN_BLOCKLET_FLAG_COMPRESSED) != 0;
    if ((f & ZN_BLOCKLET_FLAG_DUPLICATED) != 0 && (f & ZN_BLOCKLET_FLAG_DUPLICATE) == 0) {
      duplicate_blocklets += 1;
      duplicate_bytes += d;
    }
    if ((f & ZN_BLOCKLET_FLAG_META_DATA) != 0 && r < tenure) {
      filtered_blocklets += static_cast<i64>(r);
      filtered_bytes += static_cast<i64>(r) * d;
    }
    if (r >= tenure) {
      tenure_blocklets += 1;
      tenure_bytes += d;
    }
    if (r > 0) {
      data_blocklets += 1;
      data_bytes += d;
      if ((f & ZN_BLOCKLET_FLAG_BUDGET_LIMITED) != 0) {
        budget_blocklets += 1;
        budget_bytes += d;
      }
      pre_bytes += plain;
      if (compressed) {
        compress_blocklets += 1;
        compress_input += plain;
        compress_output += stored;
        post_bytes += stored;
      } else {
        post_bytes += plain;
      }
    } else {
      deleted_blocklets += 1;
      deleted_bytes += stored;
    }
    if (compressed) {
      total_blocklets += 1;
      total_input += plain;
      total_output += stored;
    }
  }
  const zn_statistics_entry list[] = {
      {ZN_STAT_DUPLICATE_BLOCKLETS, duplicate_blocklets},
      {ZN_STAT_DUPLICATE_BYTES, duplicate_bytes},
      {ZN_STAT_FILTERED_BLOCKLETS, filtered_blocklets},
      {ZN_STAT_FILTERED_BYTES, filtered_bytes},
      {ZN_STAT_TENURE_BLOCKLETS, tenure_blocklets},
      {ZN_STAT_TENURE_BYTES, tenure_bytes},
      {ZN_STAT_DATA_BLOCKLETS, data_blocklets},
      {ZN_STAT_DATA_BYTES, data_bytes},
      {ZN_STAT_BUDGET_LIMITED_BLOCKLETS, budget_blocklets},
      {ZN_STAT_BUDGET_LIMITED_BYTES, budget_bytes},
      {ZN_STAT_SERIALISED_PRE_DATA_BYTES, pre_bytes},
      {ZN_STAT_SERIALISED_POST_DATA_BYTES, post_bytes},
      {ZN_STAT_COMPRESS_BLOCKLETS, compress_blocklets},
      {ZN_STAT_COMPRESS_INPUT_BYTES, compress_input},
      {ZN_STAT_COMPRESS_OUTPUT_BYTES, compress_output},
      {ZN_STAT_DELETED_BLOCKLETS, deleted_blocklets},
      {ZN_STAT_DELETED_BYTES, deleted_bytes},
      {ZN_STAT_COMPRESS_TOTAL_BLOCKLETS, total_blocklets},
      {ZN_STAT_COMPRESS_TOTAL_INPUT_BYTES, total_input},
      {ZN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, total_output},
      {ZN_STAT_DELETED_CLUSTERS, deleted_blocklets > 0 ? 1 : 0},
      {ZN_STAT_DISK, static_cast<i64>(zn_cluster_get_stored_body_length(cluster))},
      {zn_statistics_cluster_usage_id(ZN_STAT_CLUSTER_USAGE_REFERENCED,
                                      zn_cluster_get_referenced_length(cluster)),
       1},
      {zn_statistics_cluster_usage_id(ZN_STAT_CLUSTER_USAGE_TRUNCATED,
                                      zn_cluster_get_referenced_end(cluster)),
       1},
      {zn_statistics_cluster_usage_id(ZN_STAT_CLUSTER_USAGE_SERIALSED,
                                      zn_cluster_get_used_length(cluster)),
       1},
      {ZN_STAT_END, 0},
  };
  zn_statistics_add_list(s, log, list);
}

// ------------------------------------------------------------ verify threads

namespace {

u64 verify_work(void* owner, u32 cluster) {
  auto* thread = static_cast<zn_verify_thread*>(owner);
  bool still_corrupt = false;
  return zn_verify_cluster_body(thread->pool, thread->view, thread->computed, thread->recovery,
                                thread->table_only, thread->full, thread->context, cluster,
                                !thread->table_only, &still_corrupt, thread->log);
}

}  // namespace

u64 zn_verify_thread_create(zn_verify_thread** out, zn_zarnel* pool, zn_cluster_view* view,
                            zn_statistics* computed, bool recovery, bool table_only, bool full,
                            mutex_variable* active, log_object* log) {
  HX_ASSERT(out != nullptr, "Thread out pointer is NULL.");
  *out = nullptr;
  auto* thread = new zn_verify_thread();
  hx_guard_set(thread, ZN_VERIFY_THREAD_MAG1, ZN_VERIFY_THREAD_MAG2);
  thread->pool = pool;
  thread->view = view;
  thread->computed = computed;
  thread->recovery = recovery;
  thread->table_only = table_only;
  thread->full = full;
  thread->context = zn_cluster_context_create(zn_zarnel_get_settings(pool));
  thread->log = log;
  const u64 es =
      zn_cluster_worker_launch(&thread->worker, "verify_cluster", "verify thread awake variable",
                               active, verify_work, thread);
  if (es) {
    zn_cluster_context_destroy(thread->context);
    hx_guard_clear(thread, ZN_VERIFY_THREAD_MAG1, ZN_VERIFY_THREAD_MAG2);
    delete thread;
    return es;
  }
  *out = thread;
  return 0;
}

void zn_verify_thread_check(const zn_verify_thread* thread) {
  HX_GUARD_CHECK(thread, ZN_VERIFY_THREAD_MAG1, ZN_VERIFY_THREAD_MAG2, "Thread is NULL.", "Mag1.",
                 "Mag2.");
}

void zn_verify_thread_start(zn_verify_thread* thread, u32 cluster) {
  zn_verify_thread_check(thread);
  zn_cluster_worker_start(&thread->worker, cluster, "Attempt to verify when thread is busy.");
}

u64 zn_verify_thread_poll(zn_verify_thread* thread, bool* idle) {
  zn_verify_thread_check(thread);
  return zn_cluster_worker_poll(&thread->worker, idle);
}

u64 zn_verify_thread_wait(zn_verify_thread* thread) {
  zn_verify_thread_check(thread);
  zn_cluster_worker_wait_idle(&thread->worker);
  return zn_cluster_worker_take_error(&thread->worker);
}

u64 zn_verify_thread_destroy(zn_verify_thread* thread) {
  if (thread == nullptr) return 0;
  zn_verify_thread_check(thread);
  const u64 es = zn_cluster_worker_stop(&thread->worker);
  zn_cluster_context_destroy(thread->context);
  hx_guard_clear(thread, ZN_VERIFY_THREAD_MAG1, ZN_VERIFY_THREAD_MAG2);
  delete thread;
  return es;
}

u64 zn_verify_threads_destroy_all(zn_verify_thread** threads, u32 count) {
  u64 es = 0;
  for (u32 i = 0; i < count; i++) {
    es = es_merge(es, zn_verify_thread_destroy(threads[i]));
    threads[i] = nullptr;
  }
  return es;
}

// ------------------------------------------------------------ the tree

namespace {

const char* progress_text(bool table_only, bool full) {
  if (table_only) return "Verifying cluster table";
  return full ? "Verifying cluster tree" : "Verifying cluster tree (fast)";
}

// Hands the iterator's clusters to the threads, at most one each in
// flight; the threads' kept errors, an iterator failure or a cancel end
// the hand-out.
u64 dispatch(std::vector<zn_verify_thread*>& threads, mutex_variable* active,
             zn_cluster_iterator* it, hx_progress* progress, log_object* log) {
  const u64 n = threads.size();
  u64 handed = 0;
  for (;;) {
    u32 cluster = 0;
    u64 es = zn_cluster_iterator_next(it, &cluster);
    if (es != 0 || cluster == 0) return es;
    if (n == 0) {
      // The rules keep VerifyThreadCount at 1 or more; a pool that still
      // reads 0 would otherwise wait here for ever.
      return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES,
                       "No verify threads to check cluster %u with.", cluster);
    }
    mutex_variable_wait_below(active, n);
    HX_ASSERT(mutex_variable_get(active) < n, "All threads are busy!");
    zn_verify_thread* idle_thread = nullptr;
    for (zn_verify_thread* thread : threads) {
      bool idle = false;
      es = es_merge(es, zn_verify_thread_poll(thread, &idle));
      if (idle && idle_thread == nullptr) idle_thread = thread;
    }
    if (es != 0) return es;
    HX_ASSERT(idle_thread != nullptr, "No idle thread found.");
    zn_verify_thread_start(idle_thread, cluster);
    handed++;
    es = zn_progress_update_check_cancel(progress, handed, false, log);
    if (es != 0) return es;
  }
}

}  // namespace

u64 zn_verify_cluster_tree_run(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                               zn_cluster_iterator* it, zn_statistics* computed, bool recovery,
                               bool table_only, bool full, hx_observe_t* observe) {
  const zn_settings* settings = zn_zarnel_get_settings(pool);
  const i64 setting = zn_settings_get_integer(settings, ZN_SETTING_VerifyThreadCount);
  const u32 count =
      setting < 0 ? 0 : static_cast<u32>(setting > kMaximumThreads ? kMaximumThreads : setting);
  mutex_variable* active = nullptr;
  u64 es = zn_wrap_mutex_variable_create(0, "active verify thread count variable", &active);
  if (es != 0) return es;
  std::vector<zn_verify_thread*> threads(count, nullptr);
  for (u32 i = 0; i < count; i++) {
    es = zn_verify_thread_create(&threads[i], pool, view, computed, recovery, table_only, full,
                                 active, log);
    if (es != 0) {
      if (u64 ds = zn_verify_threads_destroy_all(threads.data(), i)) es_free(ds);
      mutex_variable_destroy(active);
      return es;
    }
  }

  zn_states* states = zn_zarnel_get_states(pool);
  const i64 phase = zn_states_get(states, ZN_STATES_RCVOL_PHASE);
  u64 total = 0;
  es = zn_cluster_iterator_count(it, &total);
  hx_progress* progress = zn_progress_create(log, progress_text(table_only, full), total, observe);
  zn_progress_start(progress);
  if (es == 0) es = dispatch(threads, active, it, progress, log);
  for (zn_verify_thread* thread : threads) es = es_merge(es, zn_verify_thread_wait(thread));
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  es = es_merge(es, zn_verify_threads_destroy_all(threads.data(), count));
  mutex_variable_destroy(active);

  if (es == 0 && phase == ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE) {
    HX_ASSERT(
        zn_states_get(states, ZN_STATES_RCVOL_PHASE) == ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE,
        "RCVOL should still be in verifying phase.");
    log_optional(log, LOG_NOTICE, "RCVOL has been completed by a cluster table verify.");
    zn_states_set(states, ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_IDLE);
    es = zn_flush_structures(pool, ZN_FLUSH_STATES, false, log, false);
  }
  return es;
}

// ------------------------------------------------------------ after the tree

void zn_verify_reset_store_compact_state(const zn_settings* settings, zn_states* states) {
  zn_states_set(states, ZN_STATES_STORE_COMPACT_CLUSTERS,
                zn_settings_get_integer(settings, ZN_SETTING_StoreCompactClusters) == 1 ? 1 : 0);
}

void zn_verify_after_cluster_tree(zn_zarnel* pool) {
  zn_states* states = zn_zarnel_get_states(pool);
  zn_cluster_cache* cache = zn_zarnel_get_cluster_cache(pool);
  zn_verify_reset_store_compact_state(zn_zarnel_get_settings(pool), states);
  // Every cluster was seen: the statistics the cache was rebuilding from
  // the clusters it checked out need no more correcting.
  if (zn_states_get(states, ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
    zn_cluster_cache_finish_deleted_bytes_upgrade(cache);
    zn_states_set(states, ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 0);
  }
  if (zn_states_get(states, ZN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
    zn_cluster_cache_finish_deleted_clusters_upgrade(cache);
    zn_states_set(states, ZN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 0);
  }
  if (zn_states_get(states, ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
    zn_cluster_cache_finish_usage_upgrade(cache);
    zn_states_set(states, ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS, 0);
  }
  if (zn_states_get(states, ZN_STATES_CLUSTER_TABLE_VERIFY) != kClusterTableVerified)
    zn_states_set(states, ZN_STATES_CLUSTER_TABLE_VERIFY, kClusterTableVerified);
  if (zn_states_get(states, ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY) != 0)
    zn_states_set(states, ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 0);
}
