#include "zarnel/maint/zn_verify_recovery.h"

#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/maint/zn_verify_workers.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/store/zn_integrity.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// The cluster tree verify over what `it` yields; the iterator is freed on
// every path. A run that finds the online reference verification in its
// last phase ("Verifying cluster table") ends it: right for that phase's
// verify of the whole table, wrong for the few clusters recovery looks at,
// which would end the phase with the table unverified. The phase is hidden
// from the run and given back after it, in memory only (nothing writes the
// states in between, so the file keeps the phase throughout).
u64 verify_clusters(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                    zn_cluster_iterator* it, bool recovery, bool table_only, bool full,
                    hx_observe_t* observer) {
  zn_states* states = zn_zarnel_get_states(pool);
  const i64 phase = zn_states_get(states, ZN_STATES_RCVOL_PHASE);
  const bool hidden = phase == ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE;
  if (hidden) zn_states_set(states, ZN_STATES_RCVOL_PHASE, ZN_RCVOL_PHASE_IDLE);
  const u64 es = zn_verify_cluster_tree_run(pool, log, view, it, nullptr, recovery, table_only,
                                            full, observer);
  if (hidden) zn_states_set(states, ZN_STATES_RCVOL_PHASE, phase);
  zn_cluster_iterator_destroy(it);
  return es;
}

// One cluster at a time over the journal's clusters, after the threads'
// run stopped at a cluster it could not load (6): such a cluster is
// marked corrupt in the cluster table, so that the BLOB checks look at it,
// and the others still get their check. Left to the threads' run, one
// cluster torn by the crash would fail every later open.
u64 verify_one_by_one(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                      zn_master_journal* journal) {
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create_from_journal(view, journal, &it);
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(zn_zarnel_get_cluster_cache(pool));
  while (es == 0) {
    es = zn_wrap_check_hard_termination(ZN_ERROR_CANCELLED, "3C7B60D2");
    u32 number = 0;
    if (es == 0) es = zn_cluster_iterator_next(it, &number);
    if (es != 0 || number == 0) break;
    bool still_corrupt = false;
    const u64 one = zn_verify_cluster_body(pool, view, nullptr, true, false, true, nullptr, number,
                                           true, &still_corrupt, log);
    if (one == 0) continue;
    if (es_code(one) != ZN_ERROR_CORRUPTION) {
      es = one;
      break;
    }
    log_printf_errstack(log, LOG_WARNING, one, __FILE__, __func__, __LINE__,
                        "Cluster %u could not be verified. Marked corrupt.", number);
    es_free(one);
    bool changed = false;
    if (table != nullptr)
      es = zn_cluster_table_update_flag(table, number, ZN_CLUSTER_TABLE_CORRUPT, true, &changed);
  }
  zn_cluster_iterator_destroy(it);
  return es;
}

// Step 1. *status becomes 1 when a cluster could not be loaded.
u64 verify_journaled_clusters(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                              zn_master_journal* journal, hx_observe_t* observer, u32* status) {
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create_from_journal(view, journal, &it);
  if (es == 0) es = verify_clusters(pool, log, view, it, true, false, true, observer);
  if (es == 0 || es_code(es) != ZN_ERROR_CORRUPTION) return es;
  es_free(es);
  *status = 1;
  return verify_one_by_one(pool, log, view, journal);
}

// Step 4: the journal's BLOBs, every BLOB (fast) when the journal cannot
// say which were in flight.
u64 verify_journaled_blobs(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                           zn_master_journal* journal, hx_observe_t* observer, u32* status) {
  zn_blob_iterator* it = nullptr;
  u64 es = zn_blob_iterator_create_journal(zn_zarnel_get_blob_tree(pool), journal, nullptr,
                                           ZN_BLOB_LOCK_UNLOCKED, log, &it);
  if (es != 0) return es;
  const bool fast = zn_master_journal_is_incomplete(journal);
  es = zn_verify_blob_lists(pool, log, view, it, nullptr, observer, status, fast);
  zn_blob_iterator_destroy(it);
  return es;
}

// Step 5: every BLOB left at a reference count of 0 by a deletion that
// never finished. Taking it out of the tree is all that is left to do:
// whatever references its blocklets still carry are the reference
// verification's to put right, as for any deletion that lost its counts.
u64 remove_partial_deletes(zn_zarnel* pool, log_object* log, bool* incomplete) {
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
  const u64 width = zn_zarnel_get_tag_width(pool);
  zn_blob_iterator* it =
      zn_blob_iterator_create_skip_unavailable(tree, nullptr, ZN_BLOB_LOCK_UNLOCKED);
  u64 es = 0;
  for (;;) {
    es = zn_wrap_check_hard_termination(ZN_ERROR_CANCELLED, "5A0E91C4");
    if (es != 0) break;
    zn_blob* blob = nullptr;
    es = zn_blob_iterator_next(it, log, &blob);
    if (es != 0 || blob == nullptr) break;
    u8 tag[64] = {};
    zn_blob_get_tag(blob, tag);
    const std::string text = zn_hex_text(tag, width);
    const u64 removed = zn_blob_tree_delete_blob(tree, blob, log);
    zn_blob_destroy(blob);
    if (removed == 0) {
      log_optional(log, LOG_WARNING, "Removed partially deleted BLOB %s.", text.c_str());
      continue;
    }
    const u32 code = es_code(removed);
    if (code != ZN_ERROR_CORRUPTION && code != ZN_ERROR_TEMPORARILY_UNAVAILABLE) {
      es = removed;
      break;
    }
    log_printf_errstack(log, LOG_WARNING, removed, __FILE__, __func__, __LINE__,
                        "Failed to remove a partially deleted BLOB %s. Error ignored.",
                        text.c_str());
    es_free(removed);
  }
  zn_blob_iterator_destroy(it);
  if (es != 0 && es_code(es) == ZN_ERROR_TEMPORARILY_UNAVAILABLE) {
    log_printf_errstack(log, LOG_WARNING, es, __FILE__, __func__, __LINE__,
                        "Transient error detected while cleaning up unreferenced BLOBs. Cleanup "
                        "did not complete.");
    es_free(es);
    es = 0;
    *incomplete = true;
  }
  return es;
}

// A BLOB sub-tree out of service (17: found damaged in this open, its
// repair queued only once the work queue exists) ends the BLOB steps
// without failing the open: the open goes on, the repair runs, and the
// journal and the unclean mark stay so that the next open repeats the
// clean-up over what this one could not reach.
bool deferred_by_sub_tree(log_object* log, u64* es) {
  if (*es == 0 || es_code(*es) != ZN_ERROR_TEMPORARILY_UNAVAILABLE) return false;
  log_printf_errstack(log, LOG_WARNING, *es, __FILE__, __func__, __LINE__,
                      "Recovery could not check the BLOBs: a BLOB sub-tree is unavailable. The "
                      "next open repeats it.");
  es_free(*es);
  *es = 0;
  return true;
}

// Step 6: what the clean-up changed, on disk. Every step runs; the first
// error is kept.
u64 make_durable(zn_zarnel* pool, log_object* log, zn_cluster_view* view, bool* deferred) {
  u64 es = zn_cluster_view_flush(view, log);
  u64 blobs = zn_blob_tree_flush(zn_zarnel_get_blob_tree(pool), log, true);
  if (deferred_by_sub_tree(log, &blobs)) *deferred = true;
  es = zn_verify_merge_errors(es, blobs);
  es = zn_verify_merge_errors(es,
                              zn_flush_structures(pool, ZN_FLUSH_CLUSTER_TABLE, false, log, false));
  return es;
}

}  // namespace

u64 zn_verify_cleanup_partial_deletes(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                      zn_master_journal* journal, hx_observe_t* observer,
                                      u32* status) {
  *status = 0;
  u64 es = verify_journaled_clusters(pool, log, view, journal, observer, status);
  if (es != 0) return es;
  zn_integrity* integrity = zn_zarnel_get_integrity(pool);
  // The journal's clusters are verified now: the cache need not check
  // them again at their next check-out.
  zn_integrity_drop_list(integrity);
  es = zn_blob_tree_verify_sub_trees(zn_zarnel_get_blob_tree(pool), true, log);
  bool deferred = deferred_by_sub_tree(log, &es);
  u32 blobs = 0;
  if (es == 0 && !deferred) {
    es = verify_journaled_blobs(pool, log, view, journal, observer, &blobs);
    deferred = deferred_by_sub_tree(log, &es);
  }
  if (blobs != 0) *status = blobs;
  if (es == 0) es = remove_partial_deletes(pool, log, &deferred);
  if (es == 0) es = make_durable(pool, log, view, &deferred);
  if (es != 0 || deferred) return es;
  // Only now may the record that asks for this clean-up go: a kill before
  // this line leaves the journal and the unclean mark for the next open.
  es = zn_integrity_complete(integrity, log);
  if (es == 0) es = zn_flush_structures(pool, ZN_FLUSH_STATES, false, log, false);
  return es;
}

bool zn_verify_reuse_table_needed(zn_zarnel* pool) {
  zn_states* states = zn_zarnel_get_states(pool);
  const zn_settings* settings = zn_zarnel_get_settings(pool);
  if (zn_states_get(states, ZN_STATES_STORE_COMPACT_CLUSTERS) == ZN_STATES_NOT_SET) {
    zn_states_get_store_compact_clusters(states, settings);
    return false;
  }
  const i64 wanted =
      zn_settings_get_integer(settings, ZN_SETTING_StoreCompactClusters) == 1 ? 1 : 0;
  return zn_states_get(states, ZN_STATES_STORE_COMPACT_CLUSTERS) != wanted;
}

u64 zn_verify_reuse_table(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                          hx_observe_t* observer) {
  log_optional(log, LOG_NOTICE, "Cluster reuse table verify required due to settings change.");
  zn_cluster_iterator* clusters = nullptr;
  u64 es = zn_cluster_iterator_create_flagged(view, ZN_CLUSTER_TABLE_COMPACT, &clusters);
  if (es == 0) es = verify_clusters(pool, log, view, clusters, false, true, false, observer);
  if (es == 0) es = zn_cluster_view_flush(view, log);
  if (es == 0) es = zn_flush_structures(pool, ZN_FLUSH_CLUSTER_TABLE, false, log, false);
  if (es != 0) return es;
  zn_verify_reset_store_compact_state(zn_zarnel_get_settings(pool), zn_zarnel_get_states(pool));
  return zn_flush_structures(pool, ZN_FLUSH_STATES, false, log, false);
}
