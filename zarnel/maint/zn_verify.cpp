#include "zarnel/maint/zn_verify.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/maint/zn_rcvol.h"
#include "zarnel/maint/zn_verify_blobs.h"
#include "zarnel/maint/zn_verify_index.h"
#include "zarnel/maint/zn_verify_references.h"
#include "zarnel/maint/zn_verify_work.h"
#include "zarnel/maint/zn_verify_workers.h"
#include "zarnel/maint/zn_work_entry.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_file.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/store/zn_integrity.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// The statistics the fix compares, in the order it logs them: the scalar
// counters first, then the histograms element by element.
struct checked_table {
  u32 ids[ZN_VERIFY_CHECKED_STATISTICS];
  constexpr checked_table() : ids() {
    const u32 scalars[] = {ZN_STAT_INPUT_BYTES,
                           ZN_STAT_INPUT_BLOCKLETS,
                           ZN_STAT_INPUT_BLOBS,
                           ZN_STAT_DATA_BYTES,
                           ZN_STAT_DATA_BLOCKLETS,
                           ZN_STAT_DATA_BLOBS,
                           ZN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES,
                           ZN_STAT_TENURE_BYTES,
                           ZN_STAT_TENURE_BLOCKLETS,
                           ZN_STAT_TENURE_BLOBS,
                           ZN_STAT_FILTERED_BYTES,
                           ZN_STAT_FILTERED_BLOCKLETS,
                           ZN_STAT_FILTERED_BLOBS,
                           ZN_STAT_DUPLICATE_BYTES,
                           ZN_STAT_DUPLICATE_BLOCKLETS,
                           ZN_STAT_DELETED_BYTES,
                           ZN_STAT_DELETED_BLOCKLETS,
                           ZN_STAT_DELETED_CLUSTERS,
                           ZN_STAT_COMPRESS_INPUT_BYTES,
                           ZN_STAT_COMPRESS_OUTPUT_BYTES,
                           ZN_STAT_COMPRESS_BLOCKLETS,
                           ZN_STAT_COMPRESS_TOTAL_INPUT_BYTES,
                           ZN_STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
                           ZN_STAT_COMPRESS_TOTAL_BLOCKLETS,
                           ZN_STAT_BUDGET_LIMITED_BYTES,
                           ZN_STAT_BUDGET_LIMITED_BLOCKLETS,
                           ZN_STAT_BUDGET_LIMITED_BLOBS,
                           ZN_STAT_DISK,
                           ZN_STAT_SERIALISED_PRE_DATA_BYTES,
                           ZN_STAT_SERIALISED_POST_DATA_BYTES,
                           ZN_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT,
                           ZN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                           ZN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES};
    struct run {
      u32 first;
      u32 count;
    };
    const run runs[] = {{ZN_STAT_FRAGMENTATION, 220},
                        {ZN_STAT_FRAGMENTATION_SUMMARY, 10},
                        {ZN_STAT_BLOB_SIZE, 22},
                        {ZN_STAT_CLUSTER_USAGE_REFERENCED, 16},
                        {ZN_STAT_CLUSTER_USAGE_TRUNCATED, 16},
                        {ZN_STAT_CLUSTER_USAGE_SERIALSED, 16}};
    u32 n = 0;
    for (u32 id : scalars) ids[n++] = id;
    for (const run& r : runs)
      for (u32 i = 0; i < r.count; i++) ids[n++] = r.first + i;
  }
};
constexpr checked_table kChecked;
static_assert(kChecked.ids[32] == ZN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES);
static_assert(kChecked.ids[ZN_VERIFY_CHECKED_STATISTICS - 1] ==
              ZN_STAT_CLUSTER_USAGE_SERIALSED + 15);

i64 non_negative(i64 value) { return value < 0 ? 0 : value; }

// The test hook of zn_verify_set_stage_hook; per thread, since a verify runs
// on its caller's thread and test programs run cases side by side.
thread_local zn_verify_stage_hook stage_hook = nullptr;
thread_local void* stage_hook_context = nullptr;

// One repository verify: what its stages share.
struct verify_run {
  zn_transaction* t;
  log_object* log;
  u32 actions;
  zn_zarnel* pool;
  zn_cluster_view* view;
  hx_observe_t* observe;  // NULL: nothing is published
  u32 status;             // read by the "Verify Status" observation
  bool registered;        // "Verify Status" is registered
  // The operation kind of its grants: verify, which keeps a second verify
  // out, until the online reference verification's job takes that kind
  // over (see verify_references_online).
  u32 kind = ZN_OPERATION_VERIFY;

  void set_status(u32 value) { __atomic_store_n(&status, value, __ATOMIC_RELEASE); }

  void set_depth(const char* depth) {
    if (observe != nullptr) hx_observe_set_value(observe, ZN_VERIFY_KEY_DEPTH, depth, 0);
  }
  // The stage lists (when observed), then the test hook.
  void publish(u32 stage) {
    if (observe != nullptr) zn_verify_publish_stages(observe, actions, stage);
    if (stage_hook != nullptr) stage_hook(stage, stage_hook_context);
  }
  void count() { zn_statistics_add(pool->statistics, log, ZN_STAT_OP_VERIFY_COUNT, 1); }
  void depth_line(const char* depth) {
    log_optional(log, LOG_NOTICE, "Verifying depth %s...", depth);
    set_depth(depth);
  }

  // Gives the grant back (when one is held) and takes one in `mode`.
  u64 switch_operation(u32 mode, u32 wait_style) {
    if (zn_transaction_in_operation(t)) zn_transaction_finish_operation(t);
    return zn_transaction_start_operation(t, log, mode, kind, wait_style);
  }
};

// The observations a verify starts with; a failed registration is the
// verify's error.
u64 observe_start(verify_run& v) {
  if (v.observe == nullptr) return 0;
  hx_observe_attach(v.observe, &v.status);
  v.set_depth("Unavailable");
  v.publish(0);
  const u64 es =
      hx_observe_register(v.observe, zn_verify_status_text, &v.status, ZN_VERIFY_KEY_STATUS, 0);
  v.registered = es == 0;
  return es;
}

void observe_end(verify_run& v) {
  if (v.observe == nullptr) return;
  for (const char* key : {ZN_VERIFY_KEY_DEPTH, ZN_VERIFY_KEY_COMPLETED, ZN_VERIFY_KEY_PENDING,
                          ZN_VERIFY_KEY_CURRENT}) {
    if (u64 es = hx_observe_remove(v.observe, key, 0)) es_free(es);
  }
  if (v.registered) {
    if (u64 es = hx_observe_deregister(v.observe, &v.status, ZN_VERIFY_KEY_STATUS, true, 0))
      es_free(es);
  }
  hx_observe_detach(v.observe, &v.status);
}

// A corruption found by a BLOB stage is the verify's status, not its error.
u64 corruption_to_status(verify_run& v, u64 es) {
  if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
    es_free(es);
    v.set_status(ZN_VERIFY_STATUS_CORRUPT);
    return 0;
  }
  return es;
}

// The clusters the tree verify left flagged corrupt. One whose header
// holds placeholders says what it lost: when a BLOB stage follows, the
// BLOBs that need those blocklets are found corrupt there, and those no
// BLOB needs (counts a crash left behind, which the recount drops) cost
// nothing, so the status is that stage's. A body that could not be read
// at all leaves no placeholder, so the BLOB checks that follow would find
// every record and pass: its cluster makes the status Corrupt here, as
// does every flagged cluster when no BLOB stage follows.
u64 report_corrupt_clusters(verify_run& v) {
  const bool blob_stage = (v.actions & (ZN_VERIFY_BLOB_DATA | ZN_VERIFY_BLOB_DATA_FAST)) != 0;
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create_flagged(v.view, ZN_CLUSTER_TABLE_CORRUPT, &it);
  while (es == 0) {
    u32 number = 0;
    es = zn_cluster_iterator_next(it, &number);
    if (es != 0 || number == 0) break;
    if (blob_stage) {
      zn_cluster* cluster = nullptr;
      es = zn_cluster_view_check_out(v.view, v.log, number, 0, &cluster);
      if (es != 0) break;
      const bool placeholders = zn_cluster_has_placeholders(cluster);
      es = zn_cluster_view_check_in(v.view, cluster, 0);
      if (es != 0 || placeholders) continue;
    }
    log_optional(v.log, LOG_WARNING, "Cluster %u is corrupt.", number);
    v.set_status(ZN_VERIFY_STATUS_CORRUPT);
  }
  if (it != nullptr) zn_cluster_iterator_destroy(it);
  return es;
}

// The cluster tree, fully, fast or the table alone.
u64 verify_clusters(verify_run& v, zn_statistics* computed) {
  u64 es = zn_verify_check_pool_type(v.pool);
  if (es != 0) return es;
  zn_cluster_iterator* it = nullptr;
  es = zn_cluster_iterator_create_unfiltered(v.view, &it);
  if (es != 0) return es;
  const bool table_only = (v.actions & 0x41) == ZN_VERIFY_CLUSTER_TABLE;
  v.publish(table_only ? ZN_VERIFY_CLUSTER_TABLE : ZN_VERIFY_CLUSTERS);
  v.count();
  es = zn_verify_cluster_tree_run(v.pool, v.log, v.view, it, computed, false, table_only,
                                  (v.actions & ZN_VERIFY_CLUSTERS) != 0, v.observe);
  zn_cluster_iterator_destroy(it);
  if (es == 0) zn_verify_after_cluster_tree(v.pool);
  if (es == 0 && !table_only) es = report_corrupt_clusters(v);
  return es;
}

// Every BLOB's blocklet list.
u64 verify_blob_data(verify_run& v, zn_statistics* computed) {
  const bool fast = (v.actions & ZN_VERIFY_BLOB_DATA_FAST) != 0;
  zn_blob_iterator* it =
      zn_blob_iterator_create_all(v.pool->blob_tree, nullptr, ZN_BLOB_LOCK_UNLOCKED);
  v.publish(ZN_VERIFY_BLOB_DATA);
  v.count();
  u32 found = ZN_VERIFY_STATUS_OK;
  u64 es = zn_verify_blob_lists(v.pool, v.log, v.view, it, computed, v.observe, &found, fast);
  zn_blob_iterator_destroy(it);
  if (es == 0 && found == ZN_VERIFY_STATUS_CORRUPT) v.set_status(ZN_VERIFY_STATUS_CORRUPT);
  return corruption_to_status(v, es);
}

// The online reference verification started or resumed, with the
// checks that keep a client's request from starting it in a wrong phase.
u64 verify_references_online(verify_run& v, array_t* clusters) {
  zn_states* states = zn_zarnel_get_states(v.pool);
  const i64 phase = zn_states_get(states, ZN_STATES_RCVOL_PHASE);
  const bool rebuilding_or_verifying =
      phase == ZN_RCVOL_PHASE_REBUILDING || phase == ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE;
  if ((v.actions & ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE) != 0) {
    if (clusters != nullptr) {
      const u64 es = zn_verify_check_cluster_list_allowed(states);
      if (es != 0) return es;
    }
    if (rebuilding_or_verifying) {
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "RCVOL is rebuilding or verifying and must be resumed using the \"+R\" "
                       "argument.");
    }
  } else if (!rebuilding_or_verifying) {
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "RCVOL cannot be resumed with the \"+R\" argument because it isn't "
                     "rebuilding or verifying.");
  }
  v.publish(ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE);
  v.count();
  zn_transaction_finish_operation(v.t);
  u64 es = zn_verify_references_online_start(v.t, v.log, v.pool->statistics, clusters, true);
  // The rebuild's job holds a verify grant of its own until it ends, and
  // the access object admits one verify at a time: a verify grant asked
  // for now would wait for the whole rebuild, for ever on a queue that
  // does not run it. The job keeps other verifies out meanwhile, so the
  // rest of this one goes on under grants of no kind.
  v.kind = ZN_OPERATION_NONE;
  if (es == 0) es = v.switch_operation(ZN_ACCESS_SHARED_READ, ZN_ACCESS_WAIT);
  return es;
}

// After the cluster and BLOB walks: the statistics they computed applied
// under an exclusive write, then the integrity record cleared, since every
// cluster and every BLOB was just checked.
u64 settle_after_walks(verify_run& v, const zn_statistics* snapshot, zn_statistics* computed) {
  v.publish(5);
  u64 es = v.switch_operation(ZN_ACCESS_EXCLUSIVE_WRITE, ZN_ACCESS_WAIT);
  if (es != 0) return es;
  zn_verify_fix_statistics(v.log, snapshot, v.pool->statistics, computed);
  es = v.switch_operation(ZN_ACCESS_SHARED_READ, ZN_ACCESS_WAIT);
  if (es != 0) return es;
  es = zn_cluster_view_flush(v.view, v.log);
  if (es != 0) return es;
  if (v.pool->integrity != nullptr) return zn_integrity_complete(v.pool->integrity, v.log);
  // A pool opened without integrity tracking keeps the same record.
  es = zn_master_journal_clear(v.pool->master_journal, v.log);
  if (es == 0) zn_states_set(zn_zarnel_get_states(v.pool), ZN_STATES_UNCLEAN_SHUTDOWN, 0);
  return es;
}

// The statistics stage's BLOB walk. Every instance counts as a stored BLOB, as the
// store counts it when it writes one and as the BLOB-data walk counts it:
// counted once per tag here, a tag stored twice would have this stage and
// the fix after the walks correct each other on every run.
u64 add_blob_statistics(verify_run& v, zn_statistics* computed) {
  zn_blob_iterator* it =
      zn_blob_iterator_create_from_tag(v.pool->blob_tree, nullptr, ZN_BLOB_LOCK_UNLOCKED);
  const zn_settings* settings = zn_zarnel_get_settings(v.pool);
  hx_progress* progress = zn_progress_create(v.log, "Verifying BLOB statistics",
                                             zn_blob_iterator_get_total(it), v.observe);
  zn_progress_start(progress);
  u64 done = 0;
  u64 es = 0;
  for (;;) {
    zn_blob* blob = nullptr;
    es = zn_blob_iterator_next(it, v.log, &blob);
    if (es != 0 || blob == nullptr) break;
    zn_statistics_add(computed, v.log, ZN_STAT_DATA_BLOBS, 1);
    if (zn_blob_test_flag(blob, ZN_BLOB_FLAG_FULL_HASH))
      zn_statistics_add(computed, v.log, ZN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
    zn_verify_add_blob_statistics(blob, v.log, settings, computed);
    zn_blob_destroy(blob);
    es = zn_progress_update_check_cancel(progress, ++done, false, v.log);
    if (es != 0) break;
  }
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  zn_blob_iterator_destroy(it);
  return es;
}

// The statistics stage's cluster walk.
u64 add_cluster_statistics(verify_run& v, zn_statistics* computed) {
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create_unfiltered(v.view, &it);
  if (es != 0) return es;
  u64 total = 0;
  es = zn_cluster_iterator_count(it, &total);
  hx_progress* progress =
      zn_progress_create(v.log, "Verifying blocklet statistics", total, v.observe);
  zn_progress_start(progress);
  const zn_settings* settings = zn_zarnel_get_settings(v.pool);
  u64 done = 0;
  while (es == 0) {
    u32 number = 0;
    es = zn_cluster_iterator_next(it, &number);
    if (es != 0 || number == 0) break;
    zn_cluster* cluster = nullptr;
    es =
        zn_cluster_view_check_out(v.view, v.log, number, ZN_CLUSTER_CACHE_CHECK_OUT_PEEK, &cluster);
    if (es != 0) break;
    if (cluster != nullptr) {
      zn_verify_add_cluster_statistics(cluster, v.log, settings, computed);
      es = zn_cluster_view_check_in(v.view, cluster, 0);
    }
    if (es == 0) es = zn_progress_update_check_cancel(progress, ++done, false, v.log);
  }
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  zn_cluster_iterator_destroy(it);
  return es;
}

// The statistics stage: the statistics recomputed from every BLOB and cluster under an
// exclusive write.
u64 verify_statistics(verify_run& v) {
  v.publish(ZN_VERIFY_STATISTICS);
  u64 es = v.switch_operation(ZN_ACCESS_EXCLUSIVE_WRITE, ZN_ACCESS_TRY_ONCE);
  if (es != 0) return es;
  zn_statistics* snapshot = zn_statistics_copy(v.pool->statistics);
  zn_statistics* computed = zn_statistics_create();
  log_optional(v.log, LOG_NOTICE, "Verifying statistics...");
  es = zn_verify_compute_disk_usage(v.pool, v.log, v.view, computed);
  if (es == 0) es = add_blob_statistics(v, computed);
  if (es == 0) es = add_cluster_statistics(v, computed);
  if (es == 0) {
    zn_verify_fix_statistics(v.log, snapshot, v.pool->statistics, computed);
    es = zn_flush_structures(v.pool, ZN_FLUSH_STATISTICS, false, v.log, false);
  }
  zn_statistics_destroy(computed);
  zn_statistics_destroy(snapshot);
  return es;
}

// Index blocklet references: the index cycle check, then the cluster header links check when
// the index is expected to hold every blocklet.
u64 verify_index_references(verify_run& v) {
  if (v.actions == ZN_VERIFY_DEPTH_INDEX || v.actions == ZN_VERIFY_DEPTH_FULL) {
    v.depth_line("Index");
    v.publish(ZN_VERIFY_INDEX_BLOCKLET_REFERENCES);
  }
  if ((v.actions & ZN_VERIFY_INDEX_BLOCKLET_REFERENCES) == 0) return 0;
  v.publish(ZN_VERIFY_INDEX_BLOCKLET_REFERENCES);
  v.count();
  u64 es = zn_verify_index_cycles(v.pool, v.log, v.view, v.observe);
  if (es != 0) return es;
  const bool complete = zn_index_is_complete(v.pool->index);
  const bool limited = zn_zarnel_get_setting(v.pool, ZN_SETTING_IndexMaxSize) != 0;
  if (complete && limited) {
    log_optional(v.log, LOG_NOTICE,
                 "The cluster links check will be performed since the index has not been\n"
                 "sifted, despite the IndexMaxSize setting not being Unlimited.");
  } else if (!complete && !limited) {
    log_optional(v.log, LOG_NOTICE,
                 "The index has been sifted but now the IndexMaxSize is Unlimited. The\n"
                 "cluster links check will be performed to build the index to completeness.\n"
                 "Expect missing blocklet warnings.");
  } else if (!complete && limited) {
    log_optional(v.log, LOG_NOTICE,
                 "Cluster header links check skipped since index is not expected to be "
                 "complete.");
    return 0;
  }
  return zn_verify_cluster_header_links(v.pool, v.log, v.view, v.observe);
}

// The stages that need the store to themselves. They run
// alone, or (index entry links and the offline reference verification)
// within the Full depth; beside any other stage they are skipped, since
// the exclusive read they need would stop every session for the length of
// a check the client did not ask to run alone.
u64 verify_exclusive_stages(verify_run& v, bool skip_compact, array_t* clusters) {
  const u32 a = v.actions;
  const bool full = a == ZN_VERIFY_DEPTH_FULL;
  if (!full && a != ZN_VERIFY_INDEX_CLUSTER_REFERENCES && a != ZN_VERIFY_BLOCKLET_REFERENCES &&
      a != ZN_VERIFY_REPOPULATE_INDEX)
    return 0;
  u64 es = v.switch_operation(ZN_ACCESS_EXCLUSIVE, ZN_ACCESS_TRY_ONCE);
  if (es != 0) return es;
  if (full || a == ZN_VERIFY_INDEX_CLUSTER_REFERENCES) {
    if (full) v.depth_line("Full");
    v.publish(ZN_VERIFY_INDEX_CLUSTER_REFERENCES);
    v.count();
    es = zn_verify_index_entry_links(v.pool, v.log, v.view, v.observe);
    if (es != 0) return es;
  }
  if ((a & ZN_VERIFY_REPOPULATE_INDEX) != 0) {
    v.publish(ZN_VERIFY_REPOPULATE_INDEX);
    v.count();
    es = zn_verify_repopulate_index(v.pool, v.log, v.view, v.observe);
    if (es != 0) return es;
  }
  if ((a & ZN_VERIFY_BLOCKLET_REFERENCES) != 0) {
    v.publish(ZN_VERIFY_BLOCKLET_REFERENCES);
    if (clusters != nullptr) {
      es = zn_verify_check_cluster_list_allowed(zn_zarnel_get_states(v.pool));
      if (es != 0) return es;
    }
    v.count();
    es = zn_verify_references_for_clusters(v.pool, v.log, v.view, skip_compact, v.observe, clusters,
                                           nullptr);
  }
  return es;
}

// Every stage of the mask in order; the caller ends the verify.
u64 run_stages(verify_run& v, bool skip_compact, array_t* clusters) {
  u64 es = zn_transaction_start_operation(v.t, v.log, ZN_ACCESS_SHARED_READ, ZN_OPERATION_VERIFY,
                                          ZN_ACCESS_TRY_ONCE);
  if (es != 0) return es;
  v.set_depth("Unavailable");
  v.publish(0);

  const u32 a = v.actions;
  zn_statistics* snapshot = zn_statistics_copy(v.pool->statistics);
  zn_statistics* computed = zn_statistics_create();
  es = zn_verify_compute_disk_usage(v.pool, v.log, v.view, computed);

  if (es == 0) {
    if (a == ZN_VERIFY_DEPTH_DATA || a == ZN_VERIFY_DEPTH_INDEX || a == ZN_VERIFY_DEPTH_FULL) {
      v.depth_line("Data");
    } else if ((a & ZN_VERIFY_INDEX_FAST) != 0) {
      v.publish(ZN_VERIFY_INDEX_FAST);
      v.count();
      es = zn_verify_index_cycles(v.pool, v.log, v.view, v.observe);
    }
  }
  if (es == 0 &&
      (a & (ZN_VERIFY_CLUSTERS | ZN_VERIFY_CLUSTER_TABLE | ZN_VERIFY_CLUSTERS_FAST)) != 0)
    es = verify_clusters(v, computed);
  if (es == 0 && (a & ZN_VERIFY_BLOB_INDEX) != 0) {
    v.publish(ZN_VERIFY_BLOB_INDEX);
    v.count();
    es = corruption_to_status(v, zn_blob_tree_verify_sub_trees(v.pool->blob_tree, false, v.log));
  }
  if (es == 0 && (a & (ZN_VERIFY_BLOB_DATA | ZN_VERIFY_BLOB_DATA_FAST)) != 0)
    es = verify_blob_data(v, computed);
  if (es == 0 && (a & (ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE |
                       ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME)) != 0)
    es = verify_references_online(v, clusters);
  if (es == 0 && (a & ZN_VERIFY_CLUSTERS) != 0 && (a & ZN_VERIFY_BLOB_DATA) != 0)
    es = settle_after_walks(v, snapshot, computed);
  zn_statistics_destroy(computed);
  zn_statistics_destroy(snapshot);

  if (es == 0 && (a & ZN_VERIFY_STATISTICS) != 0) es = verify_statistics(v);
  if (es == 0) es = v.switch_operation(ZN_ACCESS_SHARED_READ, ZN_ACCESS_TRY_ONCE);
  if (es == 0) es = verify_index_references(v);
  if (es == 0) es = verify_exclusive_stages(v, skip_compact, clusters);
  return es;
}

}  // namespace

// ------------------------------------------------------------ repository

u64 zn_verify_repository(zn_transaction* t, log_object* log, u32 actions, bool skip_compact,
                         array_t* clusters, u32* status) {
  HX_ASSERT(zn_verify_actions_valid(actions), "Unknown verify actions.");
  // Both requests come from a client's mask: refused as arguments, not
  // left to the stage lists' assertion.
  const u32 online = ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE;
  const u32 resume = ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME;
  u64 refused = 0;
  if ((actions & online) != 0 && (actions & resume) != 0) {
    refused = es_create(ZN_ERROR_INVALID_ARGUMENT,
                        "RCVOL resume and normal actions should not both be set.");
  } else if ((actions & resume) != 0 && clusters != nullptr) {
    refused = es_create(ZN_ERROR_INVALID_ARGUMENT, "Cluster list not allowed when resuming RCVOL.");
  }
  if (refused != 0) {
    es_add(refused, "Error verifying the repository.");
    *status = ZN_VERIFY_STATUS_ERROR;
    return refused;
  }

  verify_run v{t,
               log,
               actions,
               zn_transaction_get_zarnel(t),
               zn_transaction_get_cluster_view(t),
               zn_transaction_get_observe(t),
               ZN_VERIFY_STATUS_OK,
               false};
  u64 es = observe_start(v);
  if (es == 0) es = run_stages(v, skip_compact, clusters);

  // Whatever ran, the view's work reaches the disk.
  es = es_merge(es, zn_cluster_view_flush(v.view, log));
  if (zn_transaction_in_operation(t)) zn_transaction_finish_operation(t);

  if (es == 0) {
    zn_states_set(zn_zarnel_get_states(v.pool), ZN_STATES_UNCLEAN_SHUTDOWN, 0);
    zn_cluster_table_clear_upgrade(zn_cluster_cache_get_cluster_table(v.pool->cluster_cache));
    log_optional(log, LOG_NOTICE, "Verify complete.");
  } else {
    log_optional(log, LOG_WARNING, "Verify failed.");
  }
  observe_end(v);
  if (es != 0) {
    es_add(es, "Error verifying the repository.");
    v.set_status(ZN_VERIFY_STATUS_ERROR);
  }
  *status = v.status;
  return es;
}

// ------------------------------------------------------------ one BLOB

u64 zn_verify_one_blob(zn_transaction* t, log_object* log, const u8* tag, u32* valid) {
  *valid = 0;
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  const std::string text = zn_hex_text(tag, zn_zarnel_get_tag_width(pool));
  u64 es = zn_verify_check_pool_type(pool);
  if (es == 0)
    es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                        ZN_ACCESS_TRY_ONCE);
  if (es == 0) {
    zn_statistics_add(pool->statistics, log, ZN_STAT_OP_VERIFY_BLOB_COUNT, 1);
    if (zn_zarnel_get_operation_logging(pool))
      log_optional(log, LOG_INFORMATION, "Verifying BLOB %s.", text.c_str());
    es = zn_verify_blob_instances(pool, log, zn_transaction_get_cluster_view(t), tag, nullptr,
                                  false, true);
    zn_transaction_finish_operation(t);
    if (es == 0) *valid = 1;
  }
  if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
    es_free(es);
    return 0;
  }
  if (es != 0) es_add(es, "Error verifying BLOB %s.", text.c_str());
  return es;
}

// ------------------------------------------------------------ one cluster

u64 zn_verify_one_cluster(zn_transaction* t, log_object* log, u32 actions, u32 cluster, bool wait,
                          u32* status) {
  HX_ASSERT(zn_verify_actions_is_cluster(actions), "Invalid or unsupported actions %u.", actions);
  *status = ZN_VERIFY_STATUS_OK;
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  u64 es = zn_verify_check_pool_type(pool);
  // Cluster 0 names no cluster: a queued job would only log the refusal,
  // the client is told now.
  if (es == 0 && (cluster == 0 || cluster > zn_cluster_view_get_highest_cluster_number(
                                                zn_transaction_get_cluster_view(t)))) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Internal reference #771A44CA.");
    es_add(es, "The cluster is not in the zarnel.");
  }
  zn_work_queue* queue = zn_zarnel_get_work_queue(pool);
  if (es == 0 && queue == nullptr)
    es = es_create(ZN_ERROR_NOT_SUPPORTED, "The zarnel has no work queue.");
  if (es == 0) {
    char description[64];
    snprintf(description, sizeof description, "Verify Cluster %u", cluster);
    u64 slot = 0;
    zn_verify_cluster* job =
        wait ? zn_verify_cluster_create_for_transaction(cluster, actions, t, log, &slot)
             : zn_verify_cluster_create_for_pool(cluster, actions, pool, log, nullptr);
    const u64 number = zn_work_queue_add(queue, ZN_WORK_TYPE_VERIFY_CLUSTER, description,
                                         ZN_WORK_PRIORITY_HIGH, job, false, log);
    if (number == 0) {
      // The queue is stopping and left the job with us.
      zn_verify_cluster_destroy(job, log);
      if (slot != 0) es_free(slot);
      es = es_create(ZN_ERROR_CANCELLED, "The work queue is stopping.");
    } else if (wait) {
      es = zn_work_entry_wait(queue, number, &slot, log);
    } else {
      *status = ZN_VERIFY_STATUS_REQUESTED;
    }
  }
  if (es != 0) {
    es_add(es, "Error verifying cluster %u.", cluster);
    *status = ZN_VERIFY_STATUS_ERROR;
  }
  return es;
}

// ------------------------------------------------------------ statistics

u64 zn_verify_compute_disk_usage(zn_zarnel* pool, log_object*, zn_cluster_view* view,
                                 zn_statistics* statistics) {
  u64 bytes = 0;
  u64 es = zn_cluster_view_get_disk_usage(view, &bytes);
  if (es != 0) return es;
  u64 tree = 0;
  if (pool->blob_tree != nullptr) {
    es = zn_blob_tree_get_disk_size(pool->blob_tree, &tree);
    if (es != 0) return es;
  }
  bytes += tree;
  if (pool->index != nullptr) bytes += zn_index_get_disk_usage(pool->index);
  if (pool->master_journal != nullptr) bytes += zn_master_journal_get_size(pool->master_journal);
  if (pool->quarantine != nullptr)
    bytes += static_cast<u64>(non_negative(hx_quarantine_get_disk_usage(pool->quarantine)));
  bytes += zn_statistics_serialised_size(pool->statistics);
  bytes += 2 * (zn_settings_serialised_size(pool->settings) +
                zn_states_serialised_size(zn_zarnel_get_states(pool)));
  bytes += 50;
  zn_statistics_set(statistics, nullptr, ZN_STAT_DISK, static_cast<i64>(bytes));
  return 0;
}

void zn_verify_fix_statistics(log_object* log, const zn_statistics* snapshot, zn_statistics* store,
                              zn_statistics* computed) {
  // What the store counted while the verify walked (other sessions' stores
  // and deletes) is not in the walk's figures: carried over, it is kept.
  for (u32 id : kChecked.ids) {
    const i64 moved =
        non_negative(zn_statistics_get(store, id)) - non_negative(zn_statistics_get(snapshot, id));
    if (moved != 0) {
      zn_statistics_set(computed, nullptr, id,
                        non_negative(non_negative(zn_statistics_get(computed, id)) + moved));
    }
  }
  u64 wrong = 0;
  for (u32 id : kChecked.ids) {
    const i64 was = non_negative(zn_statistics_get(store, id));
    const i64 should = non_negative(zn_statistics_get(computed, id));
    if (was == should) continue;
    wrong++;
    char name[ZN_STATISTICS_NAME_SIZE];
    if (!zn_statistics_get_name(id, name)) std::strcpy(name, "ZN_STAT_???");
    log_optional(log, LOG_DEBUG, "Statistic %s was %ld should be %ld. Fixed.", name, was, should);
  }
  if (wrong == 0) return;
  for (u32 id : kChecked.ids)
    zn_statistics_set(store, log, id, non_negative(zn_statistics_get(computed, id)));
  log_optional(log, LOG_DEBUG, "%lu statistics were incorrect. Fixed.", wrong);
}

const u32* zn_verify_checked_statistics() { return kChecked.ids; }

// ------------------------------------------------------------ reference verifications

u64 zn_verify_check_cluster_list_allowed(zn_states* states) {
  if (zn_states_get(states, ZN_STATES_COMPACT_DISABLED) == 1) {
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "RCV or RCVOL cannot be limited to specific clusters because the compact "
                     "disabled state is active. It must be performed on all clusters.");
  }
  if (zn_states_get(states, ZN_STATES_REFERENCE_COUNTS_SUSPECT) == 1 ||
      zn_states_get(states, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 1) {
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "RCV or RCVOL cannot be limited to specific clusters because blocklet "
                     "reference counts are in doubt. It must be performed on all clusters.");
  }
  return 0;
}

void zn_verify_set_stage_hook(zn_verify_stage_hook hook, void* context) {
  stage_hook = hook;
  stage_hook_context = context;
}
