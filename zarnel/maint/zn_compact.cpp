/*
 * Drives a compaction batch by batch: start takes the transaction's operation and makes an
 * iterator over the flagged clusters, run pulls a batch of numbers from it, and stop gives
 * everything back. Within a run the numbers are opened in the session journal, compacted by the
 * threads or by the caller, then closed in the journal, and the view is flushed. The context
 * carries the totals from run to run, and its ended flag turns later runs into no-ops. After a
 * successful start, stop is needed whatever the runs answered, since a run that ends neither joins
 * the threads nor finishes the operation.
 */
#include "zarnel/maint/zn_compact.h"

#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/maint/zn_compact_thread.h"
#include "zarnel/pool/zn_rcvol_phase.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

// Object kind "compact context".
struct zn_compact_context {
  u32 mag1;                                 // ZN_COMPACT_CONTEXT_MAG1 while alive
  zn_transaction* transaction;              // the caller's; holds the compaction operation
  zn_zarnel* pool;                          // the transaction's
  zn_session_journal* journal;              // the transaction's
  zn_cluster_view* view;                    // the transaction's
  zn_cluster_iterator* iterator;            // the clusters flagged compact
  // Counts attempts: a cluster whose compaction failed is included, though it adds nothing to
  // reclaimed.
  u32 compacted;                            // clusters compacted so far
  u64 reclaimed;                            // bytes reclaimed so far
  hx_progress* progress;                    // "Compacting zarnel"
  log_object* log;                          // borrowed
  // Stays 1 when compacting in the caller, while the threads vector is then empty; a run picks its
  // path by the vector, not by this.
  u32 thread_count;                         // CompactThreadCount at start; 1: in the caller
  mutex_variable* active;                   // "compact active thread count variable"
  std::vector<zn_compact_thread*> threads;  // empty when compacting in the caller
  // A cancel sets it too, although that run leaves *finished false.
  bool ended;                               // the last run finished or failed
  u32 mag2;                                 // ZN_COMPACT_CONTEXT_MAG2 while alive
};

namespace {

constexpr i64 kAnalysisPool = 1;
constexpr u32 kMaximumThreads = 32;

// Releases whatever a context holds (each member may be missing), the
// operation last; the threads' kept errors merged.
u64 release(zn_compact_context* c) {
  u64 es = 0;
  if (c->iterator) zn_cluster_iterator_destroy(c->iterator);
  if (c->progress) zn_progress_destroy(c->progress);
  // The threads are joined before the active variable goes, because a worker still decrements it
  // after turning idle, and before the operation finishes, because a cluster in hand still uses
  // the transaction's view.
  es = es_merge(es,
                zn_compact_destroy_threads(c->threads.data(), static_cast<u32>(c->threads.size())));
  if (c->active) mutex_variable_destroy(c->active);
  if (zn_transaction_in_operation(c->transaction)) zn_transaction_finish_operation(c->transaction);
  hx_guard_clear(c, ZN_COMPACT_CONTEXT_MAG1, ZN_COMPACT_CONTEXT_MAG2);
  delete c;
  return es;
}

// *es is overwritten, not merged, so it must hold no error yet when this is called.
u32 flagged_count(zn_compact_context* c, u64* es) {
  u64 count = 0;
  *es = zn_cluster_iterator_count(c->iterator, &count);
  return static_cast<u32>(count);
}

// Hands the batch's clusters to the threads, at most thread_count in
// flight, then waits for all of them. The errors the threads kept are
// merged into the result; *compactions and *reclaimed are what the
// threads did.
u64 compact_on_threads(zn_compact_context* c, const array_t* numbers, u32* compactions,
                       u64* reclaimed) {
  HX_ASSERT(!c->threads.empty(), "There are no background compact threads.");
  u64 es = 0;
  const u64 n = array_get_length(numbers);
  for (u64 i = 0; i < n; i++) {
    const u32 cluster = *static_cast<const u32*>(array_get_element(numbers, i));
    // The active count is raised before a thread works and lowered only after it is idle, so it
    // may exceed the number of busy threads but is not below it. A count under the number of
    // threads therefore proves one is idle. With 4 threads, the first four clusters go out at once
    // and the fifth waits until the count is 3 or less.
    mutex_variable_wait_below(c->active, c->threads.size());
    zn_compact_thread* idle_thread = nullptr;
    for (zn_compact_thread* thread : c->threads) {
      bool idle = false;
      // Polling an idle thread also takes the error of its previous cluster. That error is merged
      // and the hand-over goes on, so one failed cluster does not keep the rest of the batch from
      // being tried.
      es = es_merge(es, zn_compact_thread_poll(thread, &idle));
      if (idle) {
        idle_thread = thread;
        break;
      }
    }
    HX_ASSERT(idle_thread != nullptr, "No idle thread found.");
    if (idle_thread == nullptr) break;
    zn_compact_thread_start_cluster(idle_thread, cluster);
  }
  for (zn_compact_thread* thread : c->threads) {
    // The search above stops at the first idle thread, so errors and counters of the last clusters
    // are still with the threads. Each must be idle before its counters are read, or the read
    // asserts.
    zn_compact_thread_wait_idle(thread);
    bool idle = false;
    es = es_merge(es, zn_compact_thread_poll(thread, &idle));
    u32 done = 0;
    u64 bytes = 0;
    // Collecting resets the thread's counters, so these sums cover this batch alone.
    es = es_merge(es, zn_compact_thread_get_counters(thread, &done, &bytes));
    *compactions += done;
    *reclaimed += bytes;
  }
  return es;
}

// The counterpart of compact_on_threads for an empty threads vector, with the same counting: each
// attempt counts, bytes only on success, and a failure does not end the loop. With three clusters
// of which the second fails, *compactions grows by 3, *reclaimed by the bytes of the first and
// third, and the second's error is returned.
u64 compact_in_caller(zn_compact_context* c, const array_t* numbers, u32* compactions,
                      u64* reclaimed) {
  u64 es = 0;
  const u64 n = array_get_length(numbers);
  for (u64 i = 0; i < n; i++) {
    const u32 cluster = *static_cast<const u32*>(array_get_element(numbers, i));
    ++*compactions;
    u64 bytes = 0;
    const u64 cs = zn_compact_one_cluster(c->pool, c->view, cluster, c->log, &bytes);
    if (cs)
      es = es_merge(es, cs);
    else
      *reclaimed += bytes;
  }
  return es;
}

}  // namespace

u64 zn_compact_start(zn_transaction* t, u32 flags, zn_compact_context** out, log_object* log) {
  HX_ASSERT(out != nullptr, "Compact context out pointer is NULL.");
  *out = nullptr;
  zn_transaction_check(t);
  if (flags > 1) return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown compact flags.");
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  const zn_settings* settings = zn_zarnel_get_settings(pool);
  if (zn_settings_get_integer(settings, ZN_SETTING_PoolType_) == kAnalysisPool) {
    u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #C0A7E5D1.");
    es_add(es, "%s is unsupported on an analysis Zarnel.", "Compact");
    return es;
  }
  u64 es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_COMPACT,
                                          ZN_ACCESS_WAIT);
  if (es) return es;
  // Counted once the operation is held, so a start refused before that leaves the statistic alone.
  zn_statistics_add(zn_zarnel_get_statistics(pool), log, ZN_STAT_OP_COMPACT_COUNT, 1);

  auto* c = new zn_compact_context();
  hx_guard_set(c, ZN_COMPACT_CONTEXT_MAG1, ZN_COMPACT_CONTEXT_MAG2);
  c->transaction = t;
  c->pool = pool;
  c->journal = zn_transaction_get_session_journal(t);
  c->view = zn_transaction_get_cluster_view(t);
  c->log = log;
  // The rules bound the setting to 1..32; anything else read here is
  // clamped rather than trusted, 0 meaning the caller's thread.
  const i64 threads = zn_settings_get_integer(settings, ZN_SETTING_CompactThreadCount);
  // The range is tested on the signed 64-bit value, before the cast could wrap it: -1 and 0 give
  // 1, 8 stays 8, 100 gives 32.
  c->thread_count =
      threads < 1 ? 1 : static_cast<u32>(threads > kMaximumThreads ? kMaximumThreads : threads);

  u32 flagged = 0;
  es = zn_cluster_iterator_create_flagged(c->view, ZN_CLUSTER_TABLE_COMPACT, &c->iterator);
  // A figure taken once, for the log line and the progress total; zn_compact_get_remaining asks
  // the iterator again.
  if (es == 0) flagged = flagged_count(c, &es);
  if (es == 0)
    es = zn_wrap_mutex_variable_create(0, "compact active thread count variable", &c->active);
  if (es == 0 && c->thread_count > 1) {
    // Filled with NULL first, so that when creating thread i fails, release can walk the whole
    // vector and skip the entries not made.
    c->threads.assign(c->thread_count, nullptr);
    for (u32 i = 0; es == 0 && i < c->thread_count; i++)
      es = zn_compact_thread_create(&c->threads[i], pool, c->view, c->active, log);
  }
  if (es) {
    // The error that stopped the start is the one returned; whatever the cleanup reports is freed
    // so it does not leak.
    if (u64 rs = release(c)) es_free(rs);
    return es;
  }
  log_optional(log, LOG_INFORMATION,
               "Compact started using %lu threads. Expecting to compact %u of %u clusters.",
               static_cast<unsigned long>(c->thread_count), flagged,
               zn_cluster_view_get_created_count(c->view));
  c->progress =
      zn_progress_create(log, "Compacting zarnel", flagged, zn_transaction_get_observe(t));
  zn_progress_start(c->progress);
  *out = c;
  return 0;
}

void zn_compact_check(const zn_compact_context* context) {
  HX_GUARD_CHECK(context, ZN_COMPACT_CONTEXT_MAG1, ZN_COMPACT_CONTEXT_MAG2,
                 "Compact context is NULL.", "Compact context MAG1.", "Compact context MAG2.");
}

u64 zn_compact_run(zn_compact_context* c, u32 batch, bool* finished) {
  zn_compact_check(c);
  *finished = false;
  // A run after the end (finished, failed or cancelled) has nothing left
  // to do; the report was already finished.
  if (c->ended) {
    *finished = true;
    return 0;
  }
  if (batch == 0) batch = 1;
  array_t* numbers = array_create_with_capacity(sizeof(u32), batch);
  bool exhausted = false;
  u64 es = 0;
  // A full batch ends the loop without asking whether more follows. With 4 flagged clusters and a
  // batch of 2, the second run still answers not finished, and a third, which takes nothing, finds
  // the end; with 5, the third run compacts one cluster and finishes.
  while (array_get_length(numbers) < batch) {
    u32 cluster = 0;
    es = zn_cluster_iterator_next(c->iterator, &cluster);
    // Numbers already taken are then not compacted: the error skips the journal and the compaction
    // below and ends the whole compaction.
    if (es) break;
    if (cluster == 0) {
      exhausted = true;
      break;
    }
    array_append(numbers, &cluster);
  }
  const u32 taken = static_cast<u32>(array_get_length(numbers));
  u32 compactions = 0;
  u64 reclaimed = 0;
  if (taken > 0) {
    // If opening fails, nothing is compacted or closed, and js becomes the run's error.
    u64 js = es ? 0 : zn_session_journal_open_clusters(c->journal, c->log, numbers);
    if (es == 0 && js == 0) {
      es = c->threads.empty() ? compact_in_caller(c, numbers, &compactions, &reclaimed)
                              : compact_on_threads(c, numbers, &compactions, &reclaimed);
      // Both paths count attempts, so a batch without an error must have tried exactly the
      // clusters taken; after an error only the upper bound is checked.
      if (es == 0)
        HX_ASSERT(compactions == taken, "Invalid number of cluster compactions.");
      else
        HX_ASSERT(compactions <= taken, "Number of cluster compactions is greater than required.");
      // Done after a failed compaction as well, since the clusters were opened and others of the
      // batch may have been compacted.
      es = es_merge(es, zn_session_journal_close_clusters(c->journal, c->log, numbers));
      es = es_merge(es, zn_cluster_view_flush(c->view, c->log));
    }
    es = es_merge(es, js);
  }
  array_destroy(numbers);
  // Added before the error is looked at, so the totals include what a failed batch achieved.
  c->compacted += compactions;
  c->reclaimed += reclaimed;

  if (es) {
    es_add(es, "Error compacting the repository.");
    zn_progress_finish(c->progress, es);
    c->ended = true;
    *finished = true;
    return es;
  }
  if (exhausted) {
    zn_progress_finish(c->progress, 0);
    char text[64];
    log_optional(c->log, LOG_INFORMATION,
                 "Compaction performed for %u clusters. Reclaimed approximately %s.", c->compacted,
                 misc_size_to_approx_text(c->reclaimed, text));
    c->ended = true;
    *finished = true;
    return 0;
  }
  // Reached only when the iterator has not shown its end; a run that finds the end finishes
  // without looking for a cancel.
  es = zn_progress_update_check_cancel(c->progress, c->compacted, false, c->log);
  if (es) {
    es_add(es, "Error compacting the repository.");
    zn_progress_finish(c->progress, es);
    c->ended = true;
  }
  return es;
}

u64 zn_compact_stop(zn_compact_context* c) {
  if (c == nullptr) return 0;
  zn_compact_check(c);
  return release(c);
}

// Passes through start, run and stop on the caller's behalf. Once start succeeded there is no
// early return, so the stop at the end is reached on errors and cancels alike.
u64 zn_compact_all(zn_transaction* t, bool* cancelled, log_object* log) {
  HX_ASSERT(cancelled != nullptr, "Cancelled pointer is NULL.");
  *cancelled = false;
  zn_compact_context* c = nullptr;
  u64 es = zn_compact_start(t, 1, &c, log);
  if (es) return es;
  if (zn_verify_references_online_is_rebuilding(zn_zarnel_get_states(c->pool)))
    log_optional(log, LOG_INFORMATION,
                 "RCVOL is preparing or rebuilding and may prevent some clusters from being "
                 "compacted.");
  u64 batch = static_cast<u64>(zn_settings_get_integer(zn_zarnel_get_settings(c->pool),
                                                       ZN_SETTING_CompactClustersBatchCount_));
  if (batch == 0) batch = 1;
  bool finished = false;
  while (es == 0 && !finished) {
    // The termination check is skipped after the finishing run, so a compaction that reached its
    // end is not reported as cancelled.
    es = zn_compact_run(c, static_cast<u32>(batch), &finished);
    if (es == 0 && !finished) es = zn_error_check_termination();
  }
  // A termination or a cancel before the end is how the caller learns it
  // stopped early; it is not a failure of the compaction.
  if (es && es_code(es) == ZN_ERROR_CANCELLED && !finished) {
    es_free(es);
    es = 0;
    *cancelled = true;
  }
  return es_merge(es, zn_compact_stop(c));
}

u32 zn_compact_get_compacted(const zn_compact_context* c) {
  zn_compact_check(c);
  return c->compacted;
}

u64 zn_compact_get_reclaimed(const zn_compact_context* c) {
  zn_compact_check(c);
  return c->reclaimed;
}

// The count is attempts subtracted from the iterator's total: 10 clusters with 4 tried gives 6. A
// total at or below the attempts gives 0 instead of wrapping.
u64 zn_compact_get_remaining(const zn_compact_context* c, u32* count) {
  zn_compact_check(c);
  if (count == nullptr) return es_create(ZN_ERROR_INVALID_ARGUMENT, "Count pointer is NULL.");
  u64 total = 0;
  // The flagged iterator counts the clusters it returned plus those still
  // to come, so clusters flagged meanwhile are included.
  if (u64 es = zn_cluster_iterator_count(c->iterator, &total)) return es;
  *count = total > c->compacted ? static_cast<u32>(total - c->compacted) : 0;
  return 0;
}

u64 zn_compact_get_cluster_stat(const zn_compact_context* c, zn_compact_cluster_stat* record) {
  zn_compact_check(c);
  if (record == nullptr) return es_create(ZN_ERROR_INVALID_ARGUMENT, "Cluster stat is NULL");
  u32 remaining = 0;
  // Asked for before the record is touched, so a failure leaves the caller's record as it was.
  if (u64 es = zn_compact_get_remaining(c, &remaining)) return es;
  record->space_reclaimed = c->reclaimed;
  record->clusters_compacted = c->compacted;
  record->clusters_remaining = remaining;
  return 0;
}

u32 zn_compact_get_thread_count(const zn_compact_context* c) {
  zn_compact_check(c);
  return static_cast<u32>(c->threads.size());
}
