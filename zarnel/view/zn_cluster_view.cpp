/*
 * Lends clusters out of a shared cluster cache to one user of it and remembers which ones were
 * changed until a flush has written them. A store asks for a cluster, which comes from the list
 * already held or from allocator batches that are journaled open before use; check-in returns it
 * to the cache and notes its number if modified. Flush takes the noted numbers, gives back the
 * held clusters and writes the noted ones. The mutex guards the modified set, its flag and its
 * threshold; the held list and the current number are used without it, so calls that touch those
 * must not overlap.
 */
#include "zarnel/view/zn_cluster_view.h"

#include <algorithm>
#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_allocator.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_flags.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/pool/zn_rcvol_phase.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// The cluster-table bits a header decides, in the order they are corrected.
constexpr u32 kCorrectedFlags[] = {ZN_CLUSTER_FLAG_SKIPPED_COMPACTION,
                                   ZN_CLUSTER_FLAG_SKIPPED_COMPRESSION,
                                   ZN_CLUSTER_FLAG_SKIPPED_DEDUPE, ZN_CLUSTER_FLAG_CORRUPT};

// Copies the element out with memcpy, so the array's storage needs no particular alignment; the
// array must hold 4-byte elements and i must be below its length.
u32 number_at(const array_t* numbers, u64 i) {
  u32 c = 0;
  std::memcpy(&c, array_get_element(numbers, i), sizeof c);
  return c;
}

// Linear scan for the first occurrence; on a miss *index keeps whatever the caller had in it.
bool find_number(const array_t* numbers, u32 cluster, u64* index) {
  const u64 n = array_get_length(numbers);
  for (u64 i = 0; i < n; ++i) {
    if (number_at(numbers, i) == cluster) {
      *index = i;
      return true;
    }
  }
  return false;
}

// For paths that cannot go on without an allocator. An error from the cache is freed here, not
// returned, because the assertion on the pointer is what decides; callers that can report the
// failure ask the cache directly.
zn_cluster_allocator* allocator_of(zn_cluster_view* view) {
  zn_cluster_allocator* allocator = nullptr;
  const u64 es = zn_cluster_cache_get_allocator(view->cache, &allocator);
  if (es != 0) es_free(es);
  HX_ASSERT(allocator != nullptr, "Cluster allocator must be created at this point.");
  return allocator;
}

// REQUIRES: the view mutex held. Settled clusters are already written and
// queued nowhere, so a flush has nothing to do for them: dropping them keeps
// the set (and the flush's walk over it) bounded by what is in flight.
void add_modified_locked(zn_cluster_view* view, u32 cluster) {
  // Pruning runs only when the set has reached the threshold. With a threshold of 100 and 100
  // entries, 30 of them settled, 70 stay and the threshold is kept; if none is settled, it becomes
  // 200 and the next pruning waits until the set has grown that far.
  if (hash_table_get_count(view->modified) >= view->threshold) {
    u64 index = 0;
    hash_table_iterate_start(view->modified, &index);
    while (const void* key = hash_table_iterate_next(view->modified, &index, nullptr)) {
      u32 number = 0;
      std::memcpy(&number, key, sizeof number);
      if (!zn_cluster_cache_is_cluster_settled(view->cache, number)) continue;
      // Removal goes by the copied number, not by key, which points into the entry being removed;
      // the iteration index is passed along so that the walk can continue after the removal.
      const bool removed = hash_table_remove_iterating(view->modified, &number, &index);
      HX_ASSERT(removed, "The entry in the hash table has just disappeared.");
    }
    // Pruning that frees too little would run again at every check-in.
    if (hash_table_get_count(view->modified) >= view->threshold) view->threshold *= 2;
  }
  // Inserted after the pruning, so the number just reported is never tested for being settled in
  // this call.
  hash_table_insert(view->modified, &cluster, nullptr);
  view->modified_flag = true;
}

// The locking form, for callers that do not hold the view mutex.
void add_modified(zn_cluster_view* view, u32 cluster) {
  hx::MutexLocker lock(view->mutex);
  add_modified_locked(view, cluster);
}

// Releases cluster `list[index]`, checked out by the caller: back to the
// allocator not reusable for now (kept off the quick-reuse stack, or the
// next batch would hand it straight back), checked in with its write-back
// started, closed in the journal when `journal`, and out of the list.
u64 release_from(zn_cluster_view* view, log_object* log, zn_cluster* cluster, array_t* list,
                 bool journal) {
  // Read first, because the number is still needed after the check-in below has handed the cluster
  // back to the cache.
  const u32 number = zn_cluster_get_number(cluster);
  u64 index = 0;
  HX_ASSERT(find_number(list, number, &index), "Cluster %u is not in cluster array.", number);
  zn_cluster_allocator* allocator = allocator_of(view);
  // From here on errors are merged and no step returns early: even if one fails, the cluster is
  // still checked in and leaves the list, so the caller must not touch it again.
  u64 es =
      zn_cluster_allocator_set_reusable(allocator, number, false, ZN_CLUSTER_TABLE_REASON_UPDATE);
  zn_cluster_allocator_release(allocator, number, false);
  // A released cluster must not stay current, or usable() would judge it by the looser rule for
  // the current cluster and the next batch would be asked for with its number.
  if (view->current == number) view->current = 0;
  es = es_merge(es, zn_cluster_view_check_in(view, cluster, ZN_CLUSTER_CACHE_CHECK_IN_WRITE));
  if (journal) es = es_merge(es, zn_session_journal_close_cluster(view->journal, log, number));
  array_delete(list, index);
  return es;
}

// Usable for storing: the current cluster while it has room, any other
// while it is open for storing; neither with placeholders to fill first.
bool usable(const zn_cluster_view* view, const zn_cluster* cluster) {
  // The current cluster is judged by its room alone, not by whether it is open for storing, so a
  // stream can go on filling the cluster it has already started.
  if (zn_cluster_get_number(cluster) == view->current)
    return !zn_cluster_is_full(cluster) && !zn_cluster_has_placeholders(cluster);
  return zn_cluster_is_reusable(cluster);
}

// Searches `list` in order for a cluster to store into; *out stays NULL
// when none is. Unusable clusters leave the list (released, closed in the
// journal when `journal`); clusters with a colliding key stay in it.
u64 search(zn_cluster_view* view, log_object* log, const zn_blocklet_hash* hash, bool dedupe,
           array_t* list, bool journal, zn_cluster** out, bool* matched) {
  const u32 flags = view->compact_stores ? ZN_CLUSTER_CACHE_CHECK_OUT_INDEX_REFERENCED : 0;
  // Two lookups of different strength are used below: the full hash finds an identical blocklet to
  // share, while this partial key finds anything that would clash with the new entry in the
  // cluster's index.
  const u64 key = zn_blocklet_hash_get_partial_hash(hash);
  u64 i = 0;
  // The index moves on only past a colliding cluster; a released one is deleted from the list, so
  // the same index then names an unvisited one. With 7, 9 and 12, where 7 collides and 9 is
  // unusable, index 1 is first 9 and, after its removal, 12.
  while (i < array_get_length(list)) {
    const u32 number = number_at(list, i);
    zn_cluster* cluster = nullptr;
    u64 es = zn_cluster_cache_check_out_unlimited(view->cache, log, number, flags, &cluster);
    // A successful call without a cluster is turned into an error, so the branches below can use
    // the pointer whenever es is 0.
    if (es == 0 && cluster == nullptr) es = es_create(6, "Cluster %u was not checked out.", number);
    // A match needs no free room, so this test comes before usable() and a full cluster can be
    // returned for it. It looks only at the header; the body is read just for a cluster that has
    // the hash.
    if (es == 0 && dedupe && !zn_cluster_has_placeholders(cluster) &&
        zn_cluster_find_blocklet(cluster, zn_blocklet_hash_get_hash(hash)) >= 0) {
      es = zn_cluster_cache_read_body(view->cache, log, cluster);
      // Asked again because reading the body may change the answer. A cluster that now has
      // placeholders falls through to the release below.
      if (es == 0 && !zn_cluster_has_placeholders(cluster)) {
        zn_statistics_add(view->statistics, log, ZN_STAT_CHECKOUT_THIN_MATCH, 1);
        *matched = true;
        *out = cluster;
        return 0;
      }
    } else if (es == 0 && usable(view, cluster) &&
               zn_cluster_find_blocklet_key(cluster, key) >= 0) {
      // The key is present but no full match was taken, either because the hash differs or because
      // dedupe is off. The cluster stays held, since a blocklet with another key may still fit
      // into it.
      zn_statistics_add(view->statistics, log, ZN_STAT_CHECKOUT_THIN_COLLISION, 1);
      es = zn_cluster_view_check_in(view, cluster, 0);
      // Cleared so that the error path below does not check the same cluster in a second time.
      cluster = nullptr;
      if (es == 0) {
        ++i;
        continue;
      }
    } else if (es == 0 && usable(view, cluster)) {
      es = zn_cluster_cache_read_body(view->cache, log, cluster);
      // As for a match, the body read can reveal placeholders, so the cluster must pass the test
      // again before it is handed out.
      if (es == 0 && usable(view, cluster)) {
        zn_statistics_add(view->statistics, log, ZN_STAT_CHECKOUT_THIN_SUCCESS, 1);
        *out = cluster;
        return 0;
      }
    }
    // An error ends the whole search rather than skipping the cluster; what is still checked out
    // goes back first, without starting a write-back.
    if (es != 0) {
      if (cluster != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
      zn_statistics_add(view->statistics, log, ZN_STAT_CHECKOUT_THIN_ERROR, 1);
      return es;
    }
    // Reached by clusters that are full, closed for storing or have placeholders. Keeping them
    // would mean checking them out again at every later store.
    zn_statistics_add(view->statistics, log, ZN_STAT_CHECKOUT_THIN_NOT_THIN, 1);
    es = release_from(view, log, cluster, list, journal);
    if (es != 0) {
      zn_statistics_add(view->statistics, log, ZN_STAT_CHECKOUT_THIN_ERROR, 1);
      return es;
    }
  }
  // Running out of candidates is not an error: *out is still NULL and the caller goes on to ask
  // for more.
  return 0;
}

// Asks the allocator for batches until a candidate is found. The batch
// list gathers every number handed out (the answer among them); on an
// error the caller gives them back.
u64 search_batches(zn_cluster_view* view, log_object* log, const zn_blocklet_hash* hash,
                   bool dedupe, array_t* batch, zn_cluster** out, bool* matched) {
  // Fetched directly rather than through allocator_of, because a failure here can still be
  // returned to the store.
  zn_cluster_allocator* allocator = nullptr;
  u64 es = zn_cluster_cache_get_allocator(view->cache, &allocator);
  if (es != 0) return es;
  // One slot more than two batches leaves space for the fill cluster inserted in front; a batch of
  // 4 gives a capacity of 9.
  array_t* candidates = array_create_with_capacity(sizeof(u32), 2 * view->batch + 1);
  while (es == 0 && *out == nullptr) {
    // The current number is passed by address and read again below, so the allocator can name the
    // fill cluster for this batch there; 0 means there is none.
    es = zn_cluster_allocator_allocate(allocator, static_cast<u32>(view->batch), &view->current,
                                       candidates);
    if (es != 0) break;
    // The loop ends only with a candidate or an error, so a round that brings no new numbers could
    // repeat forever.
    HX_ASSERT(array_get_length(candidates) != 0,
              "Cluster allocator did not allocate us any clusters.");
    // The fill cluster goes first, so partly filled clusters fill up
    // before fresh ones are started.
    if (view->current != 0) array_insert(candidates, 0, &view->current);
    // These numbers are not yet open in the journal, so clusters dropped during this search must
    // not be closed there.
    es = search(view, log, hash, dedupe, candidates, false, out, matched);
    // What is left is kept for the stream, including clusters not looked at. With fill cluster 3
    // and new numbers 5, 6 and 7, if 3 is unusable and 5 is chosen, then 5, 6 and 7 go into the
    // batch.
    array_append_array(candidates, batch);
    array_clear(candidates);
  }
  array_destroy(candidates);
  return es;
}

}  // namespace

// ------------------------------------------------------------ life cycle

u64 zn_cluster_view_create(zn_cluster_view** out, log_object* log, zn_cluster_cache* cache,
                           const zn_settings* settings, zn_statistics* statistics,
                           zn_states* states, zn_session_journal* journal) {
  (void)log;
  HX_ASSERT(out != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  auto* view = static_cast<zn_cluster_view*>(mb_allocate(sizeof(zn_cluster_view)));
  *view = zn_cluster_view{};
  // The mutex is the only step whose failure is returned, so it comes before the tables are
  // allocated and a failure has just the view itself to free.
  const u64 es =
      zn_wrap_mutex_create(&view->mutex, ZN_CLUSTER_VIEW_MUTEX_LEVEL, "cluster view mutex");
  if (es != 0) {
    mb_free(view);
    return es;
  }
  hx_guard_set(view, ZN_KIND_CLUSTER_VIEW, ZN_CLUSTER_VIEW_MAG2);
  // The cache, statistics and journal are borrowed: destroy does not free them, so they must
  // outlive the view.
  view->cache = cache;
  view->statistics = statistics;
  view->journal = journal;
  // Twice the number of header slots, but not below the minimum: 5000 slots give 10000 unless the
  // minimum is larger. The pruning in add_modified_locked may double it later.
  view->threshold = std::max<u64>(ZN_CLUSTER_VIEW_MODIFIED_MINIMUM,
                                  2 * zn_cluster_cache_get_header_slots(settings, states));
  // Entries have a 4-byte key and no value, so the table serves as a set of cluster numbers.
  view->modified =
      hash_table_create(HASH_TABLE_LINEAR, ZN_CLUSTER_VIEW_MODIFIED_MINIMUM, sizeof(u32), 0);
  // A setting of 0 or below becomes 1. The clamp is done on the signed value, since a negative one
  // cast to unsigned first would ask for an enormous batch.
  view->batch = static_cast<u64>(
      std::max<i64>(1, zn_settings_get_integer(settings, ZN_SETTING_ClusterAllocateBatchCount_)));
  view->allocated = array_create_with_capacity(sizeof(u32), 2 * view->batch);
  view->compact_stores = zn_settings_get_boolean(settings, ZN_SETTING_StoreCompactClusters);
  // Sampled once, and states may be null, which counts as not rebuilding; the query functions
  // below return this stored answer.
  view->rebuilding = states != nullptr && zn_verify_references_online_is_rebuilding(states);
  *out = view;
  return 0;
}

// Accepts null. Held clusters must have been given back by a flush or release before this call,
// and numbers still in the modified set are discarded without being written.
void zn_cluster_view_destroy(zn_cluster_view* view) {
  if (view == nullptr) return;
  zn_cluster_view_check(view);
  HX_ASSERT(array_get_length(view->allocated) == 0, "Clusters are still allocated.");
  hx_guard_clear(view, ZN_KIND_CLUSTER_VIEW, ZN_CLUSTER_VIEW_MAG2);
  hash_table_destroy(view->modified);
  array_destroy(view->allocated);
  hx_mutex_destroy(view->mutex);
  mb_free(view);
}

void zn_cluster_view_check(const zn_cluster_view* view) {
  HX_GUARD_CHECK(view, ZN_KIND_CLUSTER_VIEW, ZN_CLUSTER_VIEW_MAG2, "Cluster view is NULL.",
                 "Magic1.", "Magic2.");
}

// ------------------------------------------------------------ check-out and check-in

u64 zn_cluster_view_check_out(zn_cluster_view* view, log_object* log, u32 cluster, u32 flags,
                              zn_cluster** out) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_check_out_unlimited(view->cache, log, cluster, flags, out);
}

// The variant charged to the caller's budget. The plain check-out and the store search use the
// cache's unlimited call instead.
u64 zn_cluster_view_check_out_budgeted(zn_cluster_view* view, log_object* log,
                                       zn_blob_budget* budget, u32 cluster, u32 flags,
                                       zn_cluster** out) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_check_out(view->cache, log, budget, cluster, flags, out);
}

u64 zn_cluster_view_check_in(zn_cluster_view* view, zn_cluster* cluster, u32 flags) {
  zn_cluster_view_check(view);
  // Both facts are taken before the check-in, after which the cluster belongs to the cache again
  // and may no longer be read here.
  const bool modified = zn_cluster_is_modified(cluster);
  const u32 number = zn_cluster_get_number(cluster);
  const u64 es = zn_cluster_cache_check_in(view->cache, cluster, flags);
  // Even a failed check-in leaves the cluster modified in the cache: the
  // next flush must still write it.
  if (modified) add_modified(view, number);
  return es;
}

// ------------------------------------------------------------ store clusters

u64 zn_cluster_view_get_store_cluster(zn_cluster_view* view, log_object* log,
                                      const zn_blocklet_hash* hash, bool dedupe, zn_cluster** out,
                                      bool* matched) {
  // On success the caller owns the check-out of *out, whose number is on the held list. When
  // *matched is true, the cluster already contains the blocklet and nothing has to be added.
  zn_cluster_view_check(view);
  HX_ASSERT(out != nullptr && matched != nullptr, "Out pointer is NULL.");
  *out = nullptr;
  *matched = false;
  zn_cluster* found = nullptr;
  u64 es = 0;
  // Held clusters are tried first; they are already open in the journal, so any that are dropped
  // get closed there too.
  if (array_get_length(view->allocated) != 0)
    es = search(view, log, hash, dedupe, view->allocated, true, &found, matched);
  array_t* batch = array_create(sizeof(u32));
  if (es == 0 && found == nullptr)
    es = search_batches(view, log, hash, dedupe, batch, &found, matched);
  // The numbers are journaled open before the caller changes any of them.
  if (es == 0 && array_get_length(batch) != 0) {
    // The journal comes before the held list. If opening fails, the numbers never reach that list,
    // so a later release does not try to close entries that were not opened.
    es = zn_session_journal_open_clusters(view->journal, log, batch);
    if (es == 0) array_append_array(batch, view->allocated);
  }
  if (es != 0) {
    // Checked in before its number goes back, so nobody is handed a
    // cluster this stream still holds.
    if (found != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, found, 0));
    // Only this call's batch is returned, with 0 because no fill cluster is offered; clusters held
    // from earlier calls stay with the stream.
    if (array_get_length(batch) != 0) {
      zn_cluster_allocator* allocator = allocator_of(view);
      zn_cluster_allocator_release_unused(allocator, 0, batch, true);
    }
    // It may name a cluster of the batch just given back, so it cannot be kept.
    view->current = 0;
    *matched = false;
    array_destroy(batch);
    return es;
  }
  array_destroy(batch);
  HX_ASSERT(found != nullptr, "No cluster returned.");
  // The next store may then continue in this cluster for as long as it has room.
  view->current = zn_cluster_get_number(found);
  zn_statistics_add_cluster_usage(view->statistics, log, ZN_STAT_CLUSTER_REUSE_REFERENCED,
                                  zn_cluster_get_referenced_length(found), 1);
  zn_statistics_add_cluster_usage(view->statistics, log, ZN_STAT_CLUSTER_REUSE_TRUNCATE,
                                  zn_cluster_get_referenced_end(found), 1);
  zn_statistics_add(view->statistics, log, ZN_STAT_CLUSTER_REUSE_ALLOC_COUNT, 1);
  *out = found;
  return 0;
}

// The cluster must be checked out by the caller and be on the held list, which is asserted. The
// call checks it in, also when it returns an error.
u64 zn_cluster_view_release_cluster(zn_cluster_view* view, log_object* log, zn_cluster* cluster) {
  zn_cluster_view_check(view);
  return release_from(view, log, cluster, view->allocated, true);
}

u64 zn_cluster_view_release_clusters(zn_cluster_view* view, log_object* log) {
  zn_cluster_view_check(view);
  // With nothing held there is no number to return and no journal entry to close, so neither the
  // allocator nor the journal is called.
  if (array_get_length(view->allocated) == 0) {
    view->current = 0;
    return 0;
  }
  zn_cluster_allocator* allocator = allocator_of(view);
  // The current cluster goes back as a fill cluster: the next batch of any
  // stream starts with it, so a partly filled cluster is not left behind.
  zn_cluster_allocator_release_unused(allocator, view->current, view->allocated, true);
  view->current = 0;
  // The list is emptied even if closing fails: the numbers already belong to the allocator again,
  // and a second release would give them back twice.
  const u64 es = zn_session_journal_close_clusters(view->journal, log, view->allocated);
  array_clear(view->allocated);
  return es;
}

u64 zn_cluster_view_flush(zn_cluster_view* view, log_object* log) {
  zn_cluster_view_check(view);
  array_t* taken = nullptr;
  {
    // The set is taken and emptied under the lock, but the writing is done without it, so
    // check-ins can go on meanwhile and collect in the emptied set for the next flush.
    hx::MutexLocker lock(view->mutex);
    if (!view->modified_flag) {
      HX_ASSERT(hash_table_get_count(view->modified) == 0,
                "There should be no unmodified clusters.");
    } else {
      taken = hash_table_to_array(view->modified);
      hash_table_clear(view->modified);
    }
  }
  // Released even when nothing was modified: a stream whose store failed
  // still holds clusters, and the view cannot be destroyed until they go.
  u64 es = zn_cluster_view_release_clusters(view, log);
  // Nothing was modified, so the outcome of the release is the whole result.
  if (taken == nullptr) return es;
  const u64 flushed = zn_cluster_cache_flush_clusters(view->cache, log, taken);
  if (flushed == 0) {
    // Only written clusters leave the journal. Dropping them before the flush succeeded would lose
    // the record of clusters whose changes are not on disk yet.
    zn_session_journal_discard_clusters(view->journal, taken);
  } else {
    // Back into the set: the next flush must write them again before it
    // acknowledges, or it would report clusters durable that never were.
    hx::MutexLocker lock(view->mutex);
    // Joins whatever was checked in meanwhile: if 4 and 9 failed and 12 was added during the
    // write, the set becomes 4, 9 and 12. The flag is still true, because only full success
    // recomputes it.
    for (u64 i = 0; i < array_get_length(taken); ++i)
      hash_table_insert(view->modified, array_get_element(taken, i), nullptr);
  }
  array_destroy(taken);
  es = es_merge(es, flushed);
  // Recomputed rather than cleared, since a check-in during the write may have added numbers. If
  // only the release failed, the flag stays set and the next flush passes through the cache again,
  // possibly with an empty list.
  if (es == 0) {
    hx::MutexLocker lock(view->mutex);
    view->modified_flag = hash_table_get_count(view->modified) != 0;
  }
  return es;
}

// Does not touch the modified set or the held clusters, so it does not replace a flush.
u64 zn_cluster_view_drain_queue(zn_cluster_view* view) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_drain_queue(view->cache);
}

// ------------------------------------------------------------ flags

bool zn_cluster_view_tolerates_zero_references(zn_cluster_view* view) {
  return zn_cluster_view_is_rebuilding(view);
}

bool zn_cluster_view_is_rebuilding(zn_cluster_view* view) {
  zn_cluster_view_check(view);
  return view->rebuilding;
}

// The header is taken as the truth, and the allocator's and table's copies are brought in line
// with it. The first error stops the work; corrections made before it remain.
u64 zn_cluster_view_correct_cluster_flags(zn_cluster_view* view, zn_cluster* cluster,
                                          log_object* log) {
  zn_cluster_view_check(view);
  const u32 number = zn_cluster_get_number(cluster);
  zn_cluster_allocator* allocator = allocator_of(view);
  u64 es = zn_cluster_allocator_correct(allocator, number, zn_cluster_is_reusable(cluster));
  if (es != 0) return es;
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(view->cache);
  // The allocator was obtained above, and the table is expected to exist once the allocator does.
  HX_ASSERT(table != nullptr, "Cluster table must be created at this point.");
  const u64 flags = zn_cluster_get_cluster_flags(cluster);
  for (const u32 flag : kCorrectedFlags) {
    const bool in_header = (flags & flag) != 0;
    bool changed = false;
    es = zn_cluster_table_update_flag(table, number, flag, in_header, &changed);
    if (es != 0) return es;
    // The message names the stale value in the table, the opposite of the header's: a flag set in
    // the header but missing in the table is logged as "clear".
    if (changed) {
      log_optional(log, LOG_DEBUG,
                   "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the "
                   "header. Correcting. Internal reference #%s.",
                   number, zn_cluster_flag_name(flag), in_header ? "clear" : "set", "7916F0E2");
    }
  }
  return 0;
}

// *out is false whenever an error is returned before the table is asked, so false alone does not
// prove that the flag is clear.
u64 zn_cluster_view_get_cluster_table_flag(zn_cluster_view* view, u32 cluster, u32 flags, bool all,
                                           bool* out) {
  zn_cluster_view_check(view);
  *out = false;
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(view->cache);
  if (table == nullptr) {
    // Asked only for its error, which says more about why there is no table than the general
    // message used when the call succeeds.
    zn_cluster_allocator* allocator = nullptr;
    const u64 es = zn_cluster_cache_get_allocator(view->cache, &allocator);
    return es != 0 ? es : es_create(6, "Cluster table is not available.");
  }
  return zn_cluster_table_get_flag(table, cluster, flags, all, out);
}

// ------------------------------------------------------------ pass-throughs

u64 zn_cluster_view_read_body(zn_cluster_view* view, log_object* log, zn_cluster* cluster) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_read_body(view->cache, log, cluster);
}

u64 zn_cluster_view_salvage_body(zn_cluster_view* view, log_object* log, zn_cluster* cluster) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_salvage_body(view->cache, log, cluster);
}

u64 zn_cluster_view_compact(zn_cluster_view* view, log_object* log, zn_cluster* cluster, u64* bytes,
                            bool* done) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_compact(view->cache, log, cluster, bytes, done);
}

u64 zn_cluster_view_verify_cluster(zn_cluster_view* view, log_object* log,
                                   zn_cluster_context* context, zn_cluster* cluster, u32 check_flag,
                                   bool* corrupt) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_verify_cluster(view->cache, log, context, cluster, check_flag, corrupt);
}

u64 zn_cluster_view_get_blocklets(zn_cluster_view* view, log_object* log, zn_cluster* cluster,
                                  hx_compress_set set, zn_cluster_context* context,
                                  array_t* requests) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_get_blocklets(view->cache, log, cluster, set, context, requests);
}

u64 zn_cluster_view_find_blocklet(zn_cluster_view* view, zn_statistics* statistics, u64 key,
                                  array_t* clusters) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_find_blocklet(view->cache, statistics, key, clusters);
}

u64 zn_cluster_view_quarantine_header_entry(zn_cluster_view* view, hx_quarantine_event* event,
                                            u32 cluster, log_object* log) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_quarantine_header_entry(view->cache, event, cluster, log);
}

u64 zn_cluster_view_commit_temporary(zn_cluster_view* view, log_object* log, u32 cluster) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_commit_temporary(view->cache, log, cluster);
}

u64 zn_cluster_view_liberate_cluster(zn_cluster_view* view, zn_blocklet_filter* filter,
                                     log_object* log, u32 cluster, zn_statistics* statistics,
                                     bool keep, bool* compaction_candidate) {
  zn_cluster_view_check(view);
  bool modified = false;
  const u64 es = zn_cluster_cache_liberate_cluster(view->cache, filter, log, cluster, statistics,
                                                   keep, &modified, compaction_candidate);
  // This change happens inside the cache without a check-in through the view, so the number has to
  // be noted here or the next flush would not write it.
  if (es == 0 && modified) add_modified(view, cluster);
  return es;
}

u32 zn_cluster_view_get_created_count(zn_cluster_view* view) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_get_created_count(view->cache);
}

u32 zn_cluster_view_get_highest_cluster_number(zn_cluster_view* view) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_get_highest_cluster(view->cache);
}

void zn_cluster_view_get_memory_usage(zn_cluster_view* view, zn_memory_report* report) {
  zn_cluster_view_check(view);
  zn_cluster_cache_get_memory_usage(view->cache, report);
}

u64 zn_cluster_view_get_counts(zn_cluster_view* view, u64* pool_count, bool* index_full) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_get_counts(view->cache, pool_count, index_full);
}

u64 zn_cluster_view_get_index_count(zn_cluster_view* view) {
  zn_cluster_view_check(view);
  return zn_cluster_cache_get_index_count(view->cache);
}

void zn_cluster_view_start_cache(zn_cluster_view* view) {
  zn_cluster_view_check(view);
  zn_cluster_cache_ensure_started(view->cache);
}

// A modified cluster checked in directly through this pointer is not noted in the view, and the
// view's flush would pass it over.
zn_cluster_cache* zn_cluster_view_get_cache(zn_cluster_view* view) {
  zn_cluster_view_check(view);
  return view->cache;
}

u64 zn_cluster_view_get_header_log_offset(zn_cluster_view* view, u32 cluster, u32* offset) {
  zn_cluster_view_check(view);
  *offset = ZN_CLUSTER_HEADER_LOG_NONE;
  zn_cluster_header_log* header_log = nullptr;
  // The offset already holds the "none" value at this point, so a caller that gets an error still
  // finds a defined result.
  const u64 es = zn_cluster_cache_get_header_log(view->cache, &header_log);
  if (es != 0) return es;
  *offset = zn_cluster_header_log_get_offset(header_log, cluster);
  return 0;
}

u64 zn_cluster_view_get_disk_usage(zn_cluster_view* view, u64* bytes) {
  zn_cluster_view_check(view);
  *bytes = 0;
  zn_cluster_header_log* header_log = nullptr;
  const u64 es = zn_cluster_cache_get_header_log(view->cache, &header_log);
  if (es != 0) return es;
  // A missing table just adds 0, whereas a missing header log is an error: a log of 4096 bytes
  // without a table reports 4096.
  zn_cluster_table* table = zn_cluster_cache_get_cluster_table(view->cache);
  *bytes = zn_cluster_header_log_get_disk_size(header_log) +
           (table != nullptr ? zn_cluster_table_get_disk_size(table) : 0);
  return 0;
}
