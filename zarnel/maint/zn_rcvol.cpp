/*
 * Recomputes the blocklet reference counts of a live pool in stages, moved along by a phase kept
 * in the pool's states. Starting first zeroes the counts of the chosen clusters and flags the
 * BLOBs under an exclusive grant, then queues a job. The job's slices walk the flagged BLOBs, add
 * their references back and take the flag off, sharing one iterator, one cluster bitmap and one
 * error under the context's mutex. The job's destroy callback closes the run with a cluster-table
 * verify. Because phase and flags are flushed as the work advances, an interrupted run can be
 * taken up again from them.
 */
#include "zarnel/maint/zn_rcvol.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_flags.h"
#include "zarnel/engine/zn_access_mode.h"
#include "zarnel/maint/zn_verify_workers.h"
#include "zarnel/pool/zn_rcvol_phase.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/base/zn_util.h"

// Object kind "verify references online": the rebuild job's handle.
struct zn_verify_references_online {
  u32 mag1;                   // ZN_RCVOL_MAG1 while alive
  zn_transaction* t;          // own, in a shared-write verify grant for the job's life
  zn_statistics* statistics;  // the caller's, or NULL
  u64 processed;              // BLOBs handled (mutex)
  u64 total;                  // BLOBs in the pool when the job was made
  zn_blob_iterator* blobs;    // the BLOBs flagged 1024 (mutex)
  hx_mutex* mutex;            // "RCVOL"
  // Owned by the job and freed in free_context. Bits are only cleared while the job runs, when a
  // cluster turns out not to be prepared.
  hx_bitmap_t* clusters;      // bit c - 1: cluster c takes part (mutex)
  u64 error;                  // the recorded error (mutex)
  u64 batch;                  // VerifyReferencesOnlineBatchSize
  hx_progress* progress;      // "... rebuilding references"
  log_object* log;            // the starter's
  u8 counting;                // ReferenceCounting_ is 1
  // Not fields of the stored shape but of the job's life: the flagged
  // BLOBs ran out (mutex), and the handle was merged into a queued job.
  bool finished;
  // Set on the handle that lost the merge, so that its destroy skips the closing verify and the
  // notices and only frees.
  bool merged;
  u32 mag2;  // ZN_RCVOL_MAG2 while alive
};

namespace {

#define RV_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

constexpr const char* kRebuildingText = "Reference count verify online - rebuilding references";
constexpr const char* kPreparingClustersText = "Reference count verify online - preparing clusters";
constexpr const char* kPreparingBlobsText = "Reference count verify online - preparing BLOBs";
// Size in bytes of the stack buffers that receive a tag or a blocklet hash.
constexpr u64 kLargestHash = 64;

// The queue hands contexts back as void pointers, so the callbacks pass through here to have the
// guard words and members checked before use.
zn_verify_references_online* as_context(void* handle) {
  auto* c = static_cast<zn_verify_references_online*>(handle);
  zn_verify_references_online_check(c);
  return c;
}

i64 phase_of(zn_zarnel* pool) { return zn_states_get(pool->states, ZN_STATES_RCVOL_PHASE); }

void set_phase(zn_zarnel* pool, i64 phase) {
  zn_states_set(pool->states, ZN_STATES_RCVOL_PHASE, phase);
}

std::string tag_text(zn_blob* blob) {
  u8 tag[kLargestHash] = {};
  const u64 width = std::min<u64>(zn_blob_get_tag_width(blob), kLargestHash);
  zn_blob_get_tag(blob, tag);
  return zn_hex_text(tag, width, true);
}

// A bitmap of `highest` bits (bit c - 1 for cluster c); never empty, so a
// pool without clusters still has a map to ask.
hx_bitmap_t* make_bitmap(u32 highest) { return hx_bitmap_create(std::max<u64>(highest, 1)); }

// The listed clusters' bits, or 8 naming the first number out of range.
u64 bitmap_of_list(array_t* clusters, u32 highest, hx_bitmap_t** out) {
  *out = nullptr;
  // The list is walked twice: the first pass only validates, so a bad number is refused before a
  // bitmap exists that would have to be freed.
  const u64 n = array_get_length(clusters);
  for (u64 i = 0; i < n; i++) {
    u32 c = 0;
    std::memcpy(&c, array_get_element(clusters, i), sizeof c);
    // With a highest cluster of 10, number 10 passes and becomes bit 9, while 11 is refused.
    if (c > highest)
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "%u is not a valid cluster number. The highest cluster number in the "
                       "zarnel is %u.",
                       c, highest);
    // Zero has no bit: c - 1 would wrap to 4294967295 in the second pass.
    if (c == 0)
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "%u is not a valid cluster number. Cluster numbers start at %u.", c, 1u);
  }
  hx_bitmap_t* map = make_bitmap(highest);
  for (u64 i = 0; i < n; i++) {
    u32 c = 0;
    std::memcpy(&c, array_get_element(clusters, i), sizeof c);
    // A number listed twice just sets the same bit again.
    hx_bitmap_set_bit(map, c - 1);
  }
  *out = map;
  return 0;
}

// ------------------------------------------------------------ preparation

// Every reference count of the chosen clusters to 0 and their blocklets
// marked, so the rebuild can tell what it must count. A cluster of a list
// that an earlier run prepared joins the list: its counts are already 0.
u64 prepare_clusters(zn_transaction* t, log_object* log, zn_statistics* statistics,
                     hx_bitmap_t* map, u64* blocklets, u64* bytes) {
  // A null map means the whole pool. The blocklet and byte totals are added to what the caller
  // passes in, so they must start at 0.
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create(view, &it);
  if (es) return es;
  u64 total = 0;
  // A failed count is not returned here: it keeps the loop from starting and reaches the common
  // clean-up below, where the progress is finished with it.
  es = zn_cluster_iterator_count(it, &total);
  hx_progress* progress =
      zn_progress_create(log, kPreparingClustersText, total, zn_transaction_get_observe(t));
  zn_progress_start(progress);
  u64 done = 0;
  while (es == 0) {
    u32 number = 0;
    es = zn_cluster_iterator_next(it, &number);
    // Cluster number 0 marks the end of the walk.
    if (es || number == 0) break;
    zn_cluster* cluster = nullptr;
    es = zn_cluster_view_check_out(view, log, number, 0, &cluster);
    if (es) break;
    bool included = true;
    if (map != nullptr) {
      // The size test comes first because the map was sized from the highest cluster known
      // earlier. With 10 bits, cluster 10 asks for bit 9, and cluster 11 is left out without
      // asking the map.
      included = number <= hx_bitmap_get_size(map) && hx_bitmap_test_bit(map, number - 1);
      if (!included && (zn_cluster_get_cluster_flags(cluster) & ZN_CLUSTER_FLAG_RCVOL) != 0 &&
          number <= hx_bitmap_get_size(map)) {
        RV_LOG(log, LOG_INFORMATION,
               "Cluster number %u will also be verified because it was prepared by a previous "
               "RCVOL operation.",
               number);
        // The caller's own map is changed, and it is the map later handed to the job, so the
        // rebuild covers this cluster too.
        hx_bitmap_set_bit(map, number - 1);
        included = true;
      }
    }
    if (included) {
      zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
      // The table's override is taken off before the loop sets the counts blocklet by blocklet.
      zn_cluster_blocklets_set_reference_count_override(table, ZN_CLUSTER_BLOCKLETS_NO_OVERRIDE);
      const u32 n = zn_cluster_get_blocklet_count(cluster);
      for (u32 i = 0; i < n; i++) {
        zn_cluster_set_blocklet_flags(cluster, i, ZN_BLOCKLET_FLAG_RCVOL, true);
        zn_cluster_set_reference_count(cluster, statistics, log, i, 0);
        *bytes += zn_cluster_blocklets_get_serialised_length(table, i);
        // The suspicion concerned the old count, which has just been discarded and will be rebuilt
        // from the BLOBs.
        zn_cluster_set_blocklet_flags(cluster, i, ZN_BLOCKLET_FLAG_SUSPECT, false);
      }
      *blocklets += n;
      // The changes are made in the checked-out cluster; prepare flushes the transaction after
      // this function succeeds.
      zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
    }
    es = zn_cluster_view_check_in(view, cluster, 0);
    // Clusters left out also count as done, since the progress total covers every cluster the
    // iterator counted. A cancel comes back as an error and ends the loop.
    if (es == 0) es = zn_progress_update_check_cancel(progress, ++done, false, log);
  }
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  zn_cluster_iterator_destroy(it);
  return es;
}

// Flag 1024 on every BLOB: the rebuild walks exactly these.
u64 prepare_blobs(zn_transaction* t, log_object* log) {
  // Runs after the counts are zeroed and under the same exclusive grant, so the flags describe
  // exactly the references still to be added back.
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  zn_blob_iterator* it =
      zn_blob_iterator_create_from_tag(pool->blob_tree, nullptr, ZN_BLOB_LOCK_WRITE);
  hx_progress* progress = zn_progress_create(
      log, kPreparingBlobsText, zn_blob_iterator_get_total(it), zn_transaction_get_observe(t));
  zn_progress_start(progress);
  u64 es = 0;
  u64 done = 0;
  while (es == 0) {
    zn_blob* blob = nullptr;
    es = zn_blob_iterator_next(it, log, &blob);
    if (es || blob == nullptr) break;
    // A BLOB still flagged by an earlier, interrupted preparation needs no second header write.
    if (!zn_blob_test_flag(blob, ZN_BLOB_FLAG_REFERENCES_REQUIRED)) {
      zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_REFERENCES_REQUIRED, true);
      es = zn_blob_update_header(blob, false, false, log);
    }
    zn_blob_destroy(blob);
    if (es == 0) es = zn_progress_update_check_cancel(progress, ++done, false, log);
  }
  zn_blob_iterator_destroy(it);
  // The flags must reach the disk before the phase becomes Rebuilding: a BLOB whose flag was lost
  // would be passed over and its references never counted.
  if (es == 0) es = zn_blob_tree_flush(pool->blob_tree, log, true);
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  return es;
}

// Right after a full preparation no blocklet has a reference, so the whole content of the clusters
// is entered as deleted and the live figures as 0. The rebuild then passes the same statistics
// object along with each count it changes.
void set_full_statistics(zn_statistics* s, log_object* log, u64 blocklets, u64 bytes) {
  for (u32 id :
       {ZN_STAT_TENURE_BLOCKLETS, ZN_STAT_TENURE_BYTES, ZN_STAT_BUDGET_LIMITED_BLOCKLETS,
        ZN_STAT_BUDGET_LIMITED_BYTES, ZN_STAT_COMPRESS_BLOCKLETS, ZN_STAT_COMPRESS_INPUT_BYTES,
        ZN_STAT_COMPRESS_OUTPUT_BYTES, ZN_STAT_DATA_BLOCKLETS, ZN_STAT_DATA_BYTES})
    zn_statistics_set(s, log, id, 0);
  zn_statistics_set(s, log, ZN_STAT_DELETED_BLOCKLETS, static_cast<i64>(blocklets));
  zn_statistics_set(s, log, ZN_STAT_DELETED_BYTES, static_cast<i64>(bytes));
  for (u32 id : {ZN_STAT_DUPLICATE_BLOCKLETS, ZN_STAT_DUPLICATE_BYTES,
                 ZN_STAT_SERIALISED_PRE_DATA_BYTES, ZN_STAT_SERIALISED_POST_DATA_BYTES})
    zn_statistics_set(s, log, id, 0);
}

// Steps from the exclusive grant to the phase Rebuilding. The phase is
// Preparing from the first change on, so a failure or a crash anywhere
// here makes the next start prepare again.
u64 prepare(zn_transaction* t, log_object* log, zn_statistics* statistics, hx_bitmap_t* map) {
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  // Tried once instead of waiting: if the exclusive grant is not to be had, the call fails before
  // anything in the pool has changed.
  u64 es = zn_transaction_start_operation(t, log, ZN_ACCESS_EXCLUSIVE, ZN_OPERATION_VERIFY,
                                          ZN_ACCESS_TRY_ONCE);
  if (es) return es;
  RV_LOG(log, LOG_DEBUG, "RCVOL is preparing the pool.");
  set_phase(pool, ZN_RCVOL_PHASE_PREPARING);
  // Puts the phase on disk before the first count is zeroed. Otherwise a crash could leave zeroed
  // counts behind with a phase that still says Idle.
  es = zn_transaction_flush(t, log);
  u64 blocklets = 0;
  u64 bytes = 0;
  if (es == 0) es = prepare_clusters(t, log, statistics, map, &blocklets, &bytes);
  if (es == 0) {
    zn_states_set(pool->states, ZN_STATES_REFERENCE_COUNTS_SUSPECT, 0);
    zn_states_set(pool->states, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
    es = zn_transaction_flush(t, log);
  }
  // Only a whole-pool run can reset the figures, because with a list the other clusters keep their
  // counts and their share in the statistics.
  if (es == 0 && map == nullptr && statistics != nullptr)
    set_full_statistics(statistics, log, blocklets, bytes);
  if (es == 0) es = prepare_blobs(t, log);
  if (es == 0) es = zn_transaction_flush(t, log);
  // The exclusive grant is given back on success and failure alike; the job later asks for a
  // shared one of its own.
  zn_transaction_finish_operation(t);
  if (es) return es;
  // Reached only once the zeroed counts and the BLOB flags are flushed, since from this phase on a
  // restart trusts them and does not prepare again.
  set_phase(pool, ZN_RCVOL_PHASE_REBUILDING);
  return zn_transaction_flush(t, log);
}

// ------------------------------------------------------------ the job

void free_context(zn_verify_references_online* c) {
  // Also takes a half-built context, hence the null tests. It does not touch the transaction:
  // callers destroy that first, because afterwards no pointer to it is left.
  if (c->blobs != nullptr) zn_blob_iterator_destroy(c->blobs);
  if (c->progress != nullptr) zn_progress_destroy(c->progress);
  if (c->clusters != nullptr) hx_bitmap_destroy(c->clusters);
  if (c->error != 0) es_free(c->error);
  if (c->mutex != nullptr) hx_mutex_destroy(c->mutex);
  hx_guard_clear(c, ZN_RCVOL_MAG1, ZN_RCVOL_MAG2);
  mb_free(c);
}

// The job on a transaction of its own in a shared-write verify grant, so
// readers and writers keep using the pool while it runs. Takes `map`.
u64 make_context(zn_zarnel* pool, log_object* log, zn_statistics* statistics, hx_bitmap_t* map,
                 zn_verify_references_online** out) {
  *out = nullptr;
  auto* c =
      static_cast<zn_verify_references_online*>(mb_allocate(sizeof(zn_verify_references_online)));
  *c = zn_verify_references_online{};
  hx_guard_set(c, ZN_RCVOL_MAG1, ZN_RCVOL_MAG2);
  // From here the map belongs to the context, so the failure path below frees it and the caller
  // must not.
  c->clusters = map;
  c->statistics = statistics;
  c->log = log;
  u64 es = zn_wrap_mutex_create(&c->mutex, HX_MUTEX_NO_LEVEL, "RCVOL");
  if (es == 0) es = zn_transaction_create(pool, log, &c->t);
  // Unlike the preparation this waits for its grant, so starting the job may block while another
  // operation holds the pool.
  if (es == 0)
    es = zn_transaction_start_operation(c->t, log, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_VERIFY,
                                        ZN_ACCESS_WAIT);
  if (es) {
    // Destroying the transaction can fail as well; both errors travel back in one stack.
    if (c->t != nullptr) es = es_merge(es, zn_transaction_destroy(c->t, log));
    free_context(c);
    return es;
  }
  // Unlocked: a slice locks its BLOB itself once the context mutex is
  // given back, since a BLOB's lock is held while the slice asks the
  // context about clusters.
  c->blobs = zn_blob_iterator_create_flagged(pool->blob_tree, nullptr, ZN_BLOB_LOCK_UNLOCKED,
                                             ZN_BLOB_FLAG_REFERENCES_REQUIRED, 1);
  zn_blob_iterator* all = zn_blob_iterator_create_from_tag(pool->blob_tree, nullptr, 0);
  // Taken over all BLOBs, not just the flagged ones. Resuming in a pool of 1000 BLOBs of which 600
  // are already rebuilt gives a total of 1000, while processed climbs to about 400.
  c->total = zn_blob_iterator_get_total(all);
  zn_blob_iterator_destroy(all);
  c->batch = static_cast<u64>(
      zn_settings_get_integer(pool->settings, ZN_SETTING_VerifyReferencesOnlineBatchSize));
  // When false, add_reference sets a count of 1 instead of summing the references.
  c->counting = zn_settings_get_integer(pool->settings, ZN_SETTING_ReferenceCounting_) == 1;
  c->progress =
      zn_progress_create(log, kRebuildingText, c->total, zn_transaction_get_observe(c->t));
  zn_progress_start(c->progress);
  *out = c;
  return 0;
}

// The cluster must lie between 1 and the map's size, which rebuild_blob has tested. The mutex is
// needed because another slice may be clearing a bit at the same moment.
bool takes_part(zn_verify_references_online* c, u32 cluster) {
  hx_mutex_lock(c->mutex);
  const bool in = hx_bitmap_test_bit(c->clusters, cluster - 1);
  hx_mutex_unlock(c->mutex);
  return in;
}

// Takes a cluster out of the run for all slices, so later blocklets in it are skipped without a
// check-out.
void leaves(zn_verify_references_online* c, u32 cluster) {
  hx_mutex_lock(c->mutex);
  hx_bitmap_clear_bit(c->clusters, cluster - 1);
  hx_mutex_unlock(c->mutex);
}

// This BLOB's reference on one blocklet of a prepared cluster; *missing
// grows when the cluster has no data for it.
void add_reference(zn_verify_references_online* c, zn_cluster* cluster, zn_blob_blocklet* bb,
                   u32 references, log_object* log, u64* missing) {
  // Looks the blocklet up by partial hash, and on a miss enters a placeholder and looks again, so
  // the reference is recorded even though the data is not there.
  const u64 key = zn_blob_blocklet_get_partial_hash(bb);
  i64 at = zn_cluster_find_blocklet_key(cluster, key);
  bool placeholder = false;
  if (at < 0) {
    RV_LOG(log, LOG_WARNING, "Partial hash %lX not found in cluster %u.",
           static_cast<unsigned long>(key), zn_cluster_get_number(cluster));
    u8 hash[kLargestHash] = {};
    const u64 width = zn_blob_blocklet_get_hash_width(bb);
    // A hash wider than the buffer is not fetched, and the placeholder is then made with zero
    // bytes.
    if (width <= kLargestHash) zn_blob_blocklet_get_hash(bb, hash, width);
    if (zn_cluster_add_placeholder_hash(
            cluster, log, zn_blob_blocklet_get_data_length(bb), hash,
            zn_blob_blocklet_test_flag(bb, ZN_BLOB_BLOCKLET_FLAG_METADATA), 0) == 1) {
      zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
      at = zn_cluster_find_blocklet_key(cluster, key);
    }
    // Set even when no placeholder could be added. In that case the next test counts the blocklet
    // and returns, so it is not counted twice.
    placeholder = true;
  }
  if (at < 0) {
    (*missing)++;
    return;
  }
  const u32 index = static_cast<u32>(at);
  // The entry may be a placeholder made for an earlier BLOB. If two BLOBs need the same lost
  // blocklet, the first adds the placeholder and the second finds it by key, yet both must report
  // it missing.
  if (zn_cluster_blocklets_test_flags(zn_cluster_get_blocklets(cluster), index,
                                      ZN_BLOCKLET_FLAG_PLACEHOLDER))
    placeholder = true;
  // With counting on, two BLOBs carrying 2 and 3 references leave a count of 5 on a blocklet they
  // share; with counting off it stays 1 however many BLOBs use it.
  if (c->counting)
    zn_cluster_add_reference_count(cluster, c->statistics, log, index, references);
  else
    zn_cluster_set_reference_count(cluster, c->statistics, log, index, 1);
  zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_HEADER);
  if (placeholder) (*missing)++;
}

// One flagged BLOB's references added back. The list and the clusters
// come from disk: a cluster number that cannot hold a non-pattern
// blocklet (0, or beyond the clusters the run covers) counts the blocklet
// missing instead of being trusted, as does what an unreadable list or
// cluster (6) leaves uncounted.
u64 rebuild_blob(zn_verify_references_online* c, zn_cluster_view* view, zn_blob* blob,
                 log_object* log) {
  // The caller holds the BLOB in read lock. One cluster is kept checked out between blocklets, so
  // a run of blocklets in the same cluster costs a single check-out.
  const u64 n = zn_blob_get_blocklet_count(blob);
  const u32 references = zn_blob_get_blocklet_reference_count(blob);
  // Read without the mutex, since the slices change bits of the map but not its size.
  const u64 bits = hx_bitmap_get_size(c->clusters);
  zn_blob_blocklet* bb = zn_blob_create_blocklet(blob);
  zn_cluster* held = nullptr;
  u64 missing = 0;
  u64 es = 0;
  for (u64 j = 0; j < n; j++) {
    es = zn_blob_get_blocklet(blob, j, log, bb);
    // Pattern blocklets are passed over before the cluster number is looked at, as they have no
    // count in a cluster to rebuild.
    if (es == 0 && zn_blob_blocklet_test_flag(bb, ZN_BLOB_BLOCKLET_FLAG_PATTERN)) continue;
    const u32 number = es == 0 ? zn_blob_blocklet_get_cluster_number(bb) : 0;
    if (es == 0 && (number == 0 || number > bits)) {
      missing++;
      continue;
    }
    // Clusters outside the run kept their counts, so adding to them would count this BLOB a second
    // time.
    if (es == 0 && !takes_part(c, number)) continue;
    // For blocklets in clusters 3, 3 and 5, cluster 3 is checked out once and returned when 5
    // comes up.
    if (es == 0 && held != nullptr && zn_cluster_get_number(held) != number) {
      es = zn_cluster_view_check_in(view, held, 0);
      held = nullptr;
    }
    if (es == 0 && held == nullptr) es = zn_cluster_view_check_out(view, log, number, 0, &held);
    // Failures of the read, the check-in and the check-out all arrive here. Anything but
    // corruption ends the BLOB with its flag still set, so a resumed run meets it again.
    if (es) {
      if (es_code(es) != ZN_ERROR_CORRUPTION) break;
      es_free(es);
      es = 0;
      // The failing blocklet and those after it are given up: with n = 10 and a failure at j = 7,
      // blocklets 7, 8 and 9 make 3 missing.
      missing += n - j;
      break;
    }
    // A resumed run starts with every bit set, as the original list is not kept. A cluster without
    // this flag was not prepared and still has its old counts, so it drops out here on first
    // contact.
    if ((zn_cluster_get_cluster_flags(held) & ZN_CLUSTER_FLAG_RCVOL) == 0) {
      leaves(c, number);
      es = zn_cluster_view_check_in(view, held, 0);
      held = nullptr;
      if (es) break;
      continue;
    }
    add_reference(c, held, bb, references, log, &missing);
  }
  zn_blob_blocklet_destroy(bb);
  // The held cluster goes back on the error path too, and a failing check-in joins the error
  // already there.
  if (held != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, held, 0));
  // Returning before the header update keeps the BLOB flagged, so its references are not taken for
  // rebuilt.
  if (es) return es;
  if (missing != 0)
    RV_LOG(log, LOG_WARNING, "BLOB %s has %lu missing blocklets.", tag_text(blob).c_str(),
           static_cast<unsigned long>(missing));
  es = zn_cluster_view_flush(view, log);
  if (es) return es;
  // The counts are on disk before the mark goes: a crash in between counts
  // the BLOB twice on resume, which keeps its data, never loses it.
  es = zn_blob_change_lock(blob, log, ZN_BLOB_LOCK_READ, ZN_BLOB_LOCK_WRITE);
  if (es == 0) {
    // Both flag changes go out in one header write, so the BLOB does not lose its place in the
    // rebuild without also showing that data is missing.
    if (missing != 0) zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_REFERENCES_REQUIRED, false);
    es = zn_blob_update_header(blob, false, false, log);
  }
  // Deleted meanwhile: its delete gave its references back.
  if (es != 0 && es_code(es) == ZN_ERROR_BLOB_NOT_FOUND) {
    es_free(es);
    es = 0;
  }
  return es;
}

// Errors gather in the context, where execute reads them before taking another BLOB and destroy
// before moving the phase on.
void record(zn_verify_references_online* c, u64 es) {
  hx_mutex_lock(c->mutex);
  c->error = es_merge(c->error, es);
  hx_mutex_unlock(c->mutex);
}

// The cluster-table verify that ends the run. Its own run sets the phase
// back to Idle when it succeeds.
u64 verify_cluster_table(zn_verify_references_online* c, log_object* log) {
  zn_zarnel* pool = zn_transaction_get_zarnel(c->t);
  zn_cluster_view* view = zn_transaction_get_cluster_view(c->t);
  zn_cluster_iterator* it = nullptr;
  u64 es = zn_cluster_iterator_create(view, &it);
  if (es == 0)
    es = zn_verify_cluster_tree_run(pool, log, view, it, nullptr, false, true, false,
                                    zn_transaction_get_observe(c->t));
  zn_cluster_iterator_destroy(it);
  if (es == 0) {
    HX_ASSERT(phase_of(pool) == ZN_RCVOL_PHASE_IDLE,
              "Successful cluster table verify should set RCVOL to idle.");
  } else {
    RV_LOG(log, LOG_ERROR, "Unable to verify cluster table for RCVOL");
  }
  return es;
}

}  // namespace

// ------------------------------------------------------------ start

u64 zn_verify_references_online_start(zn_transaction* t, log_object* log, zn_statistics* statistics,
                                      array_t* clusters, bool run) {
  // Idle and Preparing lead through a preparation, the two later phases are resumed as they stand,
  // and in any other phase the call returns 0 without queuing a job.
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  i64 phase = phase_of(pool);
  hx_bitmap_t* map = nullptr;
  const bool resuming =
      phase == ZN_RCVOL_PHASE_REBUILDING || phase == ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE;
  if (resuming) {
    HX_ASSERT(clusters == nullptr, "Cluster list not allowed when resuming RCVOL.");
    // Backs up the assertion with an error. The clusters were settled when the pool was prepared,
    // and a new list could not undo that.
    if (clusters != nullptr)
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Cluster list not allowed when resuming RCVOL.");
  } else {
    if (phase == ZN_RCVOL_PHASE_IDLE) RV_LOG(log, LOG_DEBUG, "RCVOL has been triggered.");
    if (phase == ZN_RCVOL_PHASE_IDLE || phase == ZN_RCVOL_PHASE_PREPARING) {
      const u32 highest =
          zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
      u64 es = clusters != nullptr ? bitmap_of_list(clusters, highest, &map) : 0;
      if (es == 0 && clusters != nullptr) {
        // These states say that counts may be wrong anywhere in the pool, which a run over some
        // clusters could not put right.
        const bool whole_needed =
            zn_states_get(pool->states, ZN_STATES_COMPACT_DISABLED) != 0 ||
            zn_states_get(pool->states, ZN_STATES_REFERENCE_COUNTS_SUSPECT) != 0 ||
            zn_states_get(pool->states, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 0;
        HX_ASSERT(zn_states_get(pool->states, ZN_STATES_COMPACT_DISABLED) == 0,
                  "Full RCVOL is needed if compact is disabled.");
        HX_ASSERT(zn_states_get(pool->states, ZN_STATES_REFERENCE_COUNTS_SUSPECT) == 0,
                  "Full RCVOL is needed if reference counts are suspect.");
        HX_ASSERT(zn_states_get(pool->states, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 0,
                  "Full RCVOL is needed if cluster reference counts are suspect.");
        if (whole_needed)
          es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Full RCVOL is needed for this zarnel.");
      }
      if (es == 0) es = prepare(t, log, statistics, map);
      if (es) {
        if (es_code(es) == ZN_ERROR_BUSY)
          RV_LOG(log, LOG_NOTICE,
                 "RCVOL could not start preparing the pool because an exclusive lock could not "
                 "be obtained. Please try again later.");
        else
          RV_LOG(log, LOG_NOTICE,
                 "RCVOL has not completed preparing the pool. It can be restarted using "
                 "\"zarnel verify +Dblocklet_references_online\".");
        // No context has taken the map yet, so it is still freed here.
        if (map != nullptr) hx_bitmap_destroy(map);
        return es;
      }
      // Read again because a successful preparation has just moved it to Rebuilding.
      phase = phase_of(pool);
    }
  }

  // The caller wanted the preparation only. The phase is already flushed, so a later call with run
  // set resumes from here.
  if (phase == ZN_RCVOL_PHASE_REBUILDING && !run) {
    if (map != nullptr) hx_bitmap_destroy(map);
    return 0;
  }
  if (phase == ZN_RCVOL_PHASE_REBUILDING) {
    RV_LOG(log, LOG_DEBUG, "RCVOL is rebuilding reference counts.");
  } else if (phase != ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE) {
    if (map != nullptr) hx_bitmap_destroy(map);
    return 0;
  }

  const u32 highest =
      zn_cluster_view_get_highest_cluster_number(zn_transaction_get_cluster_view(t));
  // No map means a full run or a resumed one. In the phase that verifies the cluster table the job
  // is queued as well: its execute finishes at once and its destroy does the verify.
  if (map == nullptr) {
    map = make_bitmap(highest);
    hx_bitmap_set_all(map);
  }
  zn_verify_references_online* c = nullptr;
  u64 es = make_context(pool, log, statistics, map, &c);
  // make_context has already freed the map along with the context, so there is nothing to release.
  if (es) return es;
  const u64 job = zn_work_queue_add(pool->work_queue, ZN_WORK_TYPE_RCVOL, nullptr,
                                    ZN_WORK_PRIORITY_NORMAL, c, false, log);
  // A refused job never reaches the queue's destroy callback, so the grant, the transaction and
  // the context are undone here in that order. Once a job number comes back, the context is the
  // queue's to destroy.
  if (job == 0) {
    zn_transaction_finish_operation(c->t);
    es = es_create(ZN_ERROR_CANCELLED, "The work queue takes no more jobs.");
    es = es_merge(es, zn_transaction_destroy(c->t, log));
    c->t = nullptr;
    free_context(c);
    return es;
  }
  RV_LOG(log, LOG_NOTICE, "Verifying blocklet reference counts online - job number %lu.",
         static_cast<unsigned long>(job));
  return 0;
}

// Has to run before the queue handles a job of this type, since these calls are how it executes,
// merges and frees one.
void zn_rcvol_install() {
  zn_work_queue_set_type_calls(
      ZN_WORK_TYPE_RCVOL, zn_verify_references_online_execute, zn_verify_references_online_progress,
      zn_verify_references_online_compare, zn_verify_references_online_merge,
      zn_verify_references_online_destroy);
}

// ------------------------------------------------------------ the job's callbacks

u32 zn_verify_references_online_execute(void* context, log_object* log) {
  // Handles up to one batch of BLOBs and asks to be called again. With a batch of 100 and 250
  // flagged BLOBs, the slices take 100, 100 and 50, and the last one meets the end and completes.
  zn_verify_references_online* c = as_context(context);
  if (log == nullptr) log = c->log;
  zn_zarnel* pool = zn_transaction_get_zarnel(c->t);
  // Nothing is left to rebuild, for instance on a resume in the cluster-table phase. Marking the
  // job finished is what lets destroy go on to the verify.
  if (phase_of(pool) != ZN_RCVOL_PHASE_REBUILDING) {
    hx_mutex_lock(c->mutex);
    c->finished = true;
    hx_mutex_unlock(c->mutex);
    return ZN_WORK_STATUS_COMPLETED;
  }
  // A view of the slice's own: several slices run at once, and each
  // flushes what its BLOBs changed before their marks go.
  zn_transaction* slice = nullptr;
  u64 es = zn_transaction_create(pool, log, &slice);
  if (es) {
    record(c, es);
    return ZN_WORK_STATUS_COMPLETED;
  }
  zn_cluster_view* view = zn_transaction_get_cluster_view(slice);
  u64 handled = 0;
  bool ran_out = false;
  while (es == 0 && handled < c->batch) {
    zn_blob* blob = nullptr;
    hx_mutex_lock(c->mutex);
    // The iterator is shared, so it advances under the mutex and no two slices get the same step.
    // After an error or the end it is not asked again, and the null BLOB stops this slice.
    if (c->error == 0 && !c->finished) es = zn_blob_iterator_next(c->blobs, log, &blob);
    if (es == 0 && blob == nullptr) {
      // A slice stopping because another one failed must not look like the end of the walk.
      c->finished = c->error == 0;
      ran_out = true;
    }
    hx_mutex_unlock(c->mutex);
    if (es || blob == nullptr) break;
    es = zn_blob_lock(blob, log, ZN_BLOB_LOCK_READ);
    if (es == 0) {
      es = rebuild_blob(c, view, blob, log);
    } else if (es_code(es) == ZN_ERROR_BLOB_NOT_FOUND) {
      // Deleted since the walk found it: nothing of it to count.
      es_free(es);
      es = 0;
    }
    zn_blob_destroy(blob);
    // A BLOB deleted in the meantime counts as handled too, so it uses up a place in the batch.
    if (es == 0) handled++;
  }
  es = es_merge(es, zn_transaction_destroy(slice, log));
  hx_mutex_lock(c->mutex);
  c->processed += handled;
  if (es == 0) es = zn_progress_update_check_cancel(c->progress, c->processed, false, log);
  if (es) {
    c->error = es_merge(c->error, es);
    // Another slice may already have seen the end and set this. The failure here means some BLOB
    // may still be uncounted, so the run must not pass for complete.
    c->finished = false;
  }
  const bool stop = ran_out || c->error != 0;
  hx_mutex_unlock(c->mutex);
  return stop ? ZN_WORK_STATUS_COMPLETED : ZN_WORK_STATUS_CONTINUE;
}

// Any two of these jobs compare equal, whatever their clusters or statistics, so a second one can
// be merged into the one already queued.
i32 zn_verify_references_online_compare(void* context, void* other) {
  as_context(context);
  as_context(other);
  return 0;
}

void zn_verify_references_online_merge(void* kept, void* added) {
  as_context(kept);
  // Runs under the queue's mutex: only the added handle's own mark.
  as_context(added)->merged = true;
}

void zn_verify_references_online_progress(void* context, u64* done, u64* remaining) {
  HX_ASSERT(done != nullptr, "p_work_units_done is NULL.");
  HX_ASSERT(remaining != nullptr, "p_work_units_remaining is NULL.");
  zn_verify_references_online* c = as_context(context);
  // Both figures come from one locked reading. The remainder stops at 0: with a total of 5 and 7
  // processed, the unsigned subtraction would otherwise wrap to a huge number.
  hx_mutex_lock(c->mutex);
  *done = c->processed;
  *remaining = c->total > c->processed ? c->total - c->processed : 0;
  hx_mutex_unlock(c->mutex);
}

void zn_verify_references_online_destroy(void* context, log_object* log) {
  // The job's last callback. It runs the closing verify if the rebuild is complete, and on each
  // path it releases the grant, the transaction and the context.
  zn_verify_references_online* c = as_context(context);
  if (log == nullptr) log = c->log;
  zn_zarnel* pool = zn_transaction_get_zarnel(c->t);
  // Only a rebuild that reached the end of the flagged BLOBs moves on: a
  // cancelled or failed one stays Rebuilding, since counts it did not
  // rebuild would read as unreferenced to compaction.
  if (!c->merged && c->finished && c->error == 0) {
    const i64 phase = phase_of(pool);
    HX_ASSERT(phase == ZN_RCVOL_PHASE_REBUILDING ||
                  phase == ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE || phase == ZN_RCVOL_PHASE_IDLE,
              "The zarnel must have finished rebuilding references for RCVOL.");
    // Idle: a cluster-table verify of its own ended the run meanwhile.
    if (phase != ZN_RCVOL_PHASE_IDLE) {
      set_phase(pool, ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE);
      zn_states_set(pool->states, ZN_STATES_COMPACT_DISABLED, 0);
      if (c->statistics != nullptr)
        zn_statistics_set(c->statistics, log, ZN_STAT_RESURRECTED_BLOCKLETS, 0);
      // The new phase is flushed before the verify starts, so an interruption during the verify
      // resumes with the verify and not with another count.
      u64 es = zn_transaction_flush(c->t, log);
      if (es == 0) {
        RV_LOG(log, LOG_DEBUG, "RCVOL is verifying the cluster table.");
        es = verify_cluster_table(c, log);
      }
      if (es) c->error = es_merge(c->error, es);
    }
  }
  if (!c->merged) {
    // Read again because a successful verify has set it to Idle, in which case neither notice
    // applies.
    const i64 phase = phase_of(pool);
    if (phase == ZN_RCVOL_PHASE_REBUILDING)
      RV_LOG(log, LOG_NOTICE,
             "RCVOL has not completed rebuilding reference counts. It can be resumed using "
             "\"zarnel verify +Dblocklet_references_online +R\".");
    else if (phase == ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE)
      RV_LOG(log, LOG_NOTICE,
             "RCVOL has not completed verifying the cluster table. It can be resumed using "
             "\"zarnel verify +Dblocklet_references_online +R\" or by performing a cluster "
             "table verify.");
  }
  // The progress is finished while the error is still held, and the transaction goes before
  // free_context, which does not release it. The mutex is given back before that call destroys it.
  hx_mutex_lock(c->mutex);
  zn_progress_finish(c->progress, c->error);
  zn_transaction_finish_operation(c->t);
  const u64 es = zn_transaction_destroy(c->t, log);
  c->t = nullptr;
  hx_mutex_unlock(c->mutex);
  // The callback returns nothing, so this error can only be logged, and its stack is then freed
  // here.
  if (es) {
    log_printf_errstack(log, LOG_ERROR, es, __FILE__, "", __LINE__,
                        "Failed to destroy the RCVOL transaction.");
    es_free(es);
  }
  free_context(c);
}

// Holds for a context from the success of make_context until destroy lets go of the transaction; a
// half-built one would fail the member checks.
void zn_verify_references_online_check(const zn_verify_references_online* context) {
  HX_ASSERT(context != nullptr, "NULL context.");
  // Keeps the guard words from being read through a null pointer should the assertion return.
  if (context == nullptr) return;
  HX_ASSERT(context->mag1 == ZN_RCVOL_MAG1 && context->mag2 == ZN_RCVOL_MAG2, "Invalid magic.");
  HX_ASSERT(context->t != nullptr, "NULL transaction member.");
  HX_ASSERT(context->blobs != nullptr, "NULL blob iterator member.");
  HX_ASSERT(context->mutex != nullptr, "NULL mutex member.");
  HX_ASSERT(context->clusters != nullptr, "NULL verify bitmap member.");
  HX_ASSERT(context->log != nullptr, "NULL log member.");
}
