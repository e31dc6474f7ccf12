#include "zarnel/store/zn_store_parsed.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/pool/zn_rcvol_phase.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/store/zn_blocklet_filter.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_store_parsed_internal.h"

namespace {

u64 cancel_store(zn_store_parsed* s, log_object* log);

zn_statistics* statistics_of(const zn_store_parsed* s) { return zn_zarnel_get_statistics(s->pool); }

i64 setting(const zn_store_parsed* s, u32 id) { return zn_zarnel_get_setting(s->pool, id); }

bool counting_references(const zn_store_parsed* s) {
  return setting(s, ZN_SETTING_ReferenceCounting_) == 1;
}

// The bytes a new blocklet takes in a cluster: its stored form.
u32 stored_length(const zn_parsed_blocklet* b) {
  return static_cast<u32>((b->flags & ZN_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length
                                                                   : b->length);
}

bool needs_rollback(u32 code) {
  return code == ZN_ERROR_CORRUPTION || code == ZN_ERROR_FILE_IO ||
         code == ZN_ERROR_SHARED_BUFFER_CHANGED ||
         (code >= ZN_ERROR_DISK_LIMIT && code <= ZN_ERROR_CANCELLED);
}

// Checks in whatever cluster the store holds; all slots then hold none.
u64 check_in_held(zn_store_parsed* s) {
  zn_cluster* held = zn_store_parsed_current_cluster(s);
  s->matched = s->open = s->probed = nullptr;
  if (held == nullptr) return 0;
  return zn_cluster_view_check_in(s->view, held, 0);
}

// Takes the cycle lock of `hash`, never waiting while a cluster is held:
// a busy cycle makes the store check its cluster in first.
u64 lock_cycle(zn_store_parsed* s, log_object* log, const u8* hash, zn_cycle_lock* lock) {
  HX_ASSERT(!zn_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  zn_index* index = zn_zarnel_get_index(s->pool);
  if (zn_store_parsed_current_cluster(s) != nullptr) {
    if (zn_index_try_lock_cycle_of_hash(index, hash, lock)) return 0;
    if (u64 es = check_in_held(s)) return es;
  }
  zn_index_lock_cycle_of_hash(index, log, hash, lock);
  return 0;
}

void unlock_cycle(zn_store_parsed* s, log_object* log, zn_cycle_lock* lock) {
  if (lock != nullptr && zn_cycle_lock_is_locked(lock))
    zn_index_delete_stale_entries(zn_zarnel_get_index(s->pool), log, lock);
}

// Puts a cluster without room back to the allocator as full, so no store
// picks it again. The view opened it in the session journal when it handed
// it out and records it closed there at this release; the store writing
// the close as well would close what it never opened.
u64 close_cluster(zn_store_parsed* s, log_object* log, zn_cluster* cluster) {
  return zn_cluster_view_release_cluster(s->view, log, cluster);
}

// Called each time the store leaves its open cluster for lack of room. A
// closed cluster's write-back started at its release; what a flush adds is
// the wait for it and the syncs of the header log, the body directories
// and, at the next batch, the session journal. None of that acknowledges
// anything: only finish acknowledges the BLOB, and it flushes; a crash
// before it loses the BLOB whichever clusters reached the disk (recovery
// drops the partial BLOB), and every cluster not yet flushed stays in the
// session journal for recovery to check. So the view is flushed once per
// batch of clusters left, when the numbers journaled with the batch are
// used up anyway: that bounds what recovery checks and what waits in the
// cache for its write, and spares a flush (and a journal write) per
// cluster.
u64 flush_once_a_batch(zn_store_parsed* s, log_object* log) {
  if (++s->left_unflushed < s->left_per_flush) return 0;
  s->left_unflushed = 0;
  return zn_cluster_view_flush(s->view, log);
}

// A cluster with room for `need` bytes of the blocklet `hash`, checked out
// into the open slot. With `lock` held on entry it is held again on
// return; *relocked (may be NULL) says whether it was let go meanwhile,
// which ends what a lookup under it knew. *matched: the view says the
// cluster holds the hash already.
u64 find_cluster_with_room(zn_store_parsed* s, log_object* log, const zn_blocklet_hash* hash,
                           u32 need, bool allow_match, zn_cycle_lock* lock, zn_cluster** out,
                           bool* matched, bool* relocked = nullptr) {
  *out = nullptr;
  *matched = false;
  if (relocked != nullptr) *relocked = false;
  const u64 key = hx_le_get64(hash->bytes);
  if (s->open_number != 0) {
    zn_cluster* open = s->open;
    zn_cluster* held = zn_store_parsed_current_cluster(s);
    if (open == nullptr && held != nullptr && zn_cluster_get_number(held) == s->open_number) {
      // The open cluster is held in another slot (a reference into it came
      // between two new blocklets): move it back rather than check it out
      // again.
      s->matched = s->probed = nullptr;
      s->open = open = held;
      // Held for a reference or a match, it may have come without its body.
      if (!zn_cluster_is_complete(open)) {
        if (u64 es = zn_cluster_view_read_body(s->view, log, open)) return es;
      }
    } else if (open == nullptr) {
      if (u64 es = check_in_held(s)) return es;
      if (u64 es = zn_cluster_view_check_out(s->view, log, s->open_number, 1, &open)) return es;
      s->open = open;
    }
    if (zn_cluster_can_add(open, key, need)) {
      *out = open;
      return 0;
    }
    s->open = nullptr;
    s->open_number = 0;
    u64 es = zn_cluster_is_full(open) ? close_cluster(s, log, open)
                                      : zn_cluster_view_check_in(s->view, open, 0);
    if (es == 0) es = flush_once_a_batch(s, log);
    if (es != 0) return es;
  } else if (u64 es = check_in_held(s)) {
    return es;
  }
  const bool relock = lock != nullptr && zn_cycle_lock_is_locked(lock);
  for (;;) {
    // Never wait in the view while holding a cycle lock another store may
    // need to give its cluster back.
    unlock_cycle(s, log, lock);
    zn_cluster* cluster = nullptr;
    bool view_matched = false;
    u64 es =
        zn_cluster_view_get_store_cluster(s->view, log, hash, allow_match, &cluster, &view_matched);
    HX_ASSERT(es == 0 || cluster == nullptr, "Cluster must be NULL on failed checkout.");
    if (es != 0) return es;
    const u32 number = zn_cluster_get_number(cluster);
    if (relock) {
      es = zn_cluster_view_check_in(s->view, cluster, 0);
      if (es != 0) return es;
      zn_index_lock_cycle_of_hash(zn_zarnel_get_index(s->pool), log, hash->bytes, lock);
      if (relocked != nullptr) *relocked = true;
      es = zn_cluster_view_check_out(s->view, log, number, 1, &cluster);
      if (es != 0) {
        unlock_cycle(s, log, lock);
        return es;
      }
    }
    if (view_matched && zn_cluster_find_blocklet(cluster, hash->bytes) < 0) view_matched = false;
    if (!view_matched && !zn_cluster_can_add(cluster, key, need)) {
      es = close_cluster(s, log, cluster);
      if (es != 0) return es;
      if (relock) unlock_cycle(s, log, lock);
      continue;
    }
    if (zn_cluster_get_blocklet_count(cluster) > 0)
      zn_statistics_add(statistics_of(s), log, ZN_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
    s->open = cluster;
    s->open_number = number;
    *out = cluster;
    *matched = view_matched;
    return 0;
  }
}

void count_input(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b, u64 length) {
  const i64 r = s->reference_count;
  s->statistics.input += s->reference_count * b->input_length;
  s->statistics.valid = true;
  zn_statistics_add2(statistics_of(s), log, ZN_STAT_INPUT_BLOCKLETS, r, ZN_STAT_INPUT_BYTES,
                     r * static_cast<i64>(length));
  if ((b->flags & ZN_BLOCKLET_META_DATA) != 0)
    zn_statistics_add2(statistics_of(s), log, ZN_STAT_FILTERED_BLOCKLETS, r, ZN_STAT_FILTERED_BYTES,
                       r * static_cast<i64>(length));
}

// Copies blocklet `index` of the held `cluster` (its count just reached
// DuplicateThreshold) into another cluster and points the index at the
// copy, so that one damaged cluster cannot take every reference with it.
u64 duplicate(zn_store_parsed* s, log_object* log, zn_cluster* cluster, u32 index) {
  zn_cluster_set_blocklet_flags(cluster, index, ZN_BLOCKLET_FLAG_DUPLICATED, true);
  zn_cluster_blocklet_entry be;
  zn_cluster_get_blocklet_entry(cluster, index, &be);
  const i64 at = zn_cluster_find_blocklet_key(cluster, hx_le_get64(be.hash.bytes));
  if (at < 0) return 0;  // gone meanwhile: the cluster stays matched
  // The matcher may have handed the cluster out with its header only.
  if (!zn_cluster_is_complete(cluster)) {
    if (u64 es = zn_cluster_view_read_body(s->view, log, cluster)) return es;
  }
  std::vector<u8> data(be.length);
  if (u64 es = zn_cluster_get_blocklet_data(cluster, log, nullptr, static_cast<u32>(at),
                                            data.data(), be.length))
    return es;
  const zn_blocklet_hash hash = be.hash;
  const bool meta = (be.flags & ZN_BLOCKLET_FLAG_META_DATA) != 0;
  s->matched = nullptr;
  s->matched_number = 0;
  if (u64 es = zn_cluster_view_check_in(s->view, cluster, 0)) return es;
  zn_cluster* copy = nullptr;
  bool matched = false;
  if (u64 es =
          find_cluster_with_room(s, log, &hash, be.length + 4, false, nullptr, &copy, &matched))
    return es;
  HX_ASSERT(!matched, "Shouldn't match a full hash.");
  const u32 flags = ZN_BLOCKLET_FLAG_DUPLICATE | (meta ? u32{ZN_BLOCKLET_FLAG_META_DATA} : 0u);
  const u32 added =
      zn_cluster_add_blocklet(copy, statistics_of(s), ZN_CLUSTER_OWN_COMPRESSION, data.data(),
                              be.length, be.data_length, hash.bytes, flags, 1, log);
  HX_ASSERT(added == 1, "Couldn't add blocklet?");
  const u32 copy_number = zn_cluster_get_number(copy);
  if (u64 es = check_in_held(s)) return es;
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(zn_zarnel_get_index(s->pool), log, hash.bytes, &lock);
  const u64 es =
      zn_index_add_entry(zn_zarnel_get_index(s->pool), log, &lock, copy_number, hash.bytes);
  unlock_cycle(s, log, &lock);
  if (es != 0) return es;
  zn_statistics_add2(statistics_of(s), log, ZN_STAT_DUPLICATE_BLOCKLETS, 1, ZN_STAT_DUPLICATE_BYTES,
                     be.length);
  if (meta)
    zn_statistics_add2(statistics_of(s), log, ZN_STAT_FILTERED_BLOCKLETS, 1, ZN_STAT_FILTERED_BYTES,
                       be.length);
  return 0;
}

// Whether the pool's index leaves this hash out (BlockletIndexFrequency).
bool index_skips(const zn_store_parsed* s, const u8* hash) {
  const zn_index* index = zn_zarnel_get_index(s->pool);
  return index != nullptr && zn_index_skips_hash(index, hash);
}

// Match and store with search `modes` (1 current cluster, 2 index under
// the cycle lock, 4 cluster cache, 8 index through the budget).
u64 match_and_store(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b, u32 modes,
                    const zn::received_block* block) {
  if (s->probed != nullptr) {
    zn_cluster* probed = s->probed;
    s->probed = nullptr;
    if (u64 es = zn_cluster_view_check_in(s->view, probed, 0)) return es;
  }
  zn_cluster* before = zn_store_parsed_current_cluster(s);
  zn_cluster* current = before;
  zn_cycle_lock lock{};
  bool found = false;
  bool collision = false;
  bool unavailable = false;
  u32 index = 0;
  u64 es = zn_blocklet_matcher_match_parsed(s->pool, s->view, log, s->budget, s->candidates, b,
                                            s->options.check_data != 0, modes, &lock, &found,
                                            &current, &index, &collision, &unavailable);
  if (current != before) {
    // The matcher checked the old cluster in; the store holds the new one.
    zn_store_parsed_clear_slots(s);
    if (current != nullptr) {
      s->matched = current;
      s->matched_number = zn_cluster_get_number(current);
    }
  }
  if (es != 0) {
    unlock_cycle(s, log, &lock);
    return es;
  }
  if (found) {
    unlock_cycle(s, log, &lock);
    return zn_store_parsed_store_reference(s, log, b, current, index);
  }
  if (s->options.skip_deduplication != 0) {
    es = zn_store_parsed_add_new(s, log, b, nullptr, false, false, true, false, block);
    unlock_cycle(s, log, &lock);
    return es;
  }
  zn_parsed_blocklet copy = *b;
  if (collision) copy.flags |= ZN_BLOCKLET_COLLIDED;
  // A hash the index does not sample (BlockletIndexFrequency) gets no
  // entry: only the clusters in hand and in the cache find it again.
  if (index_skips(s, copy.hash.bytes)) {
    unlock_cycle(s, log, &lock);
    return zn_store_parsed_add_new(s, log, &copy, nullptr, false, unavailable, false, false, block);
  }
  // A lock the search of mode 8 left held still knows where in the index
  // the hash belongs: the entry goes in there, and a stale pair the search
  // found for the same cluster is kept rather than deleted and re-added.
  const bool searched = zn_cycle_lock_is_locked(&lock) && (modes & 8) != 0;
  if (!zn_cycle_lock_is_locked(&lock)) {
    if (u64 error = lock_cycle(s, log, copy.hash.bytes, &lock)) return error;
  }
  return zn_store_parsed_add_new(s, log, &copy, &lock, true, unavailable, false, searched, block);
}

void size_class(zn_store_parsed* s, log_object* log, i64 r) {
  zn_statistics_add(statistics_of(s), log, zn_statistics_blob_size_id(s->length), r);
}

}  // namespace

// ================================================================== lifecycle

u64 zn_store_parsed_create(zn_transaction* transaction, const zn::parsed_store_options* options,
                           log_object* log, zn_store_parsed** out) {
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL context required.");
  HX_ASSERT(transaction != nullptr && options != nullptr, "Parsed store needs a transaction.");
  u64 es = zn_transaction_start_operation(transaction, log, ZN_ACCESS_SHARED_WRITE,
                                          ZN_OPERATION_NONE, ZN_ACCESS_WAIT);
  if (es != 0) return es;
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  zn_statistics_add(zn_zarnel_get_statistics(pool), log, ZN_STAT_OP_STORE_BLOB_COUNT, 1);
  zn_blob* blob = nullptr;
  es = zn_zarnel_check_disk_usage(pool);
  if (es == 0) es = zn_flush_statistics_if_changed(pool, log);
  if (es == 0) es = zn_blob_tree_new_blob(zn_zarnel_get_blob_tree(pool), log, 0, true, &blob);
  if (es != 0) {
    zn_transaction_finish_operation(transaction);
    return es;
  }
  auto* s = new zn_store_parsed{};
  s->mag1 = ZN_STORE_PARSED_MAG1;
  s->mag2 = ZN_STORE_PARSED_MAG2;
  s->transaction = transaction;
  s->pool = pool;
  s->view = zn_transaction_get_cluster_view(transaction);
  s->journal = zn_transaction_get_session_journal(transaction);
  s->budget = options->budget_limited
                  ? zn_blob_budget_create_from_settings(zn_zarnel_get_settings(pool))
                  : zn_blob_budget_create_unlimited();
  s->candidates = array_create_with_capacity(sizeof(u32), ZN_STORE_PARSED_CANDIDATES);
  s->options.check_data = options->check_data;
  s->options.skip_compaction = options->skip_compaction;
  s->options.skip_compression = options->skip_compression;
  s->options.skip_deduplication = options->skip_deduplication;
  s->options.skipped_filter = options->skipped_filter;
  s->options.budget_limited = options->budget_limited;
  s->reference_count = options->initial_reference_count;
  s->skip_compression =
      options->skip_compression &&
      zn_zarnel_get_setting(pool, ZN_SETTING_CompressionFunction) != COMPRESS_NONE;
  s->full_hashes = zn_zarnel_get_setting(pool, ZN_SETTING_BLOBStoresFullHash) == 1;
  s->compact_reuse = zn_zarnel_get_setting(pool, ZN_SETTING_StoreCompactClusters) == 1;
  s->left_per_flush = static_cast<u32>(
      std::max<i64>(1, zn_zarnel_get_setting(pool, ZN_SETTING_ClusterAllocateBatchCount_)));
  zn_operation_statistics_initialise(&s->statistics);
  s->blob = blob;
  zn_blob_set_reference_counts(blob, log, s->reference_count, s->reference_count);
  s->filter = zn_zarnel_get_blocklet_filter(pool);
  if (s->filter != nullptr) zn_blocklet_filter_add_partial_blob(s->filter, blob);
  *out = s;
  return 0;
}

void zn_store_parsed_check(const zn_store_parsed* s) {
  HX_ASSERT(s != nullptr, "Parsed store is NULL.");
  HX_ASSERT(s->mag1 == ZN_STORE_PARSED_MAG1, "MAG1.");
  HX_ASSERT(s->mag2 == ZN_STORE_PARSED_MAG2, "MAG2.");
  const int held = (s->matched != nullptr) + (s->open != nullptr) + (s->probed != nullptr);
  HX_ASSERT(held <= 1, "A parsed store holds one cluster at most.");
}

void zn_store_parsed_destroy(zn_store_parsed* s) {
  if (s == nullptr) return;
  zn_store_parsed_check(s);
  HX_ASSERT(s->ended || s->failed, "Finish or cancel not called.");
  if (u64 es = check_in_held(s)) es_free(es);
  if (s->blob != nullptr) {
    if (s->filter != nullptr) zn_blocklet_filter_remove_partial_blob(s->filter, s->blob);
    zn_blob_destroy(s->blob);
  }
  zn_blob_budget_destroy(s->budget);
  array_destroy(s->candidates);
  zn_transaction* transaction = s->transaction;
  s->mag1 = ~ZN_STORE_PARSED_MAG1;
  s->mag2 = ~ZN_STORE_PARSED_MAG2;
  delete s;
  zn_transaction_finish_operation(transaction);
}

// ================================================================== common steps

zn_cluster* zn_store_parsed_current_cluster(const zn_store_parsed* s) {
  if (s->matched != nullptr) return s->matched;
  if (s->open != nullptr) return s->open;
  return s->probed;
}

u32 zn_store_parsed_current_number(const zn_store_parsed* s) {
  // A slot keeps its number after its cluster moved on: the held one wins.
  if (zn_cluster* held = zn_store_parsed_current_cluster(s)) return zn_cluster_get_number(held);
  if (s->matched_number != 0) return s->matched_number;
  if (s->open_number != 0) return s->open_number;
  return s->probed_number;
}

void zn_store_parsed_clear_slots(zn_store_parsed* s) {
  s->matched = s->open = s->probed = nullptr;
  s->matched_number = s->open_number = s->probed_number = 0;
}

u64 zn_store_parsed_check_out_matched(zn_store_parsed* s, log_object* log, u32 number) {
  zn_cluster* held = zn_store_parsed_current_cluster(s);
  if (held != nullptr && zn_cluster_get_number(held) == number) {
    s->matched = s->open = s->probed = nullptr;
    s->matched = held;
    s->matched_number = number;
    return 0;
  }
  if (u64 es = check_in_held(s)) return es;
  // A reference changes the header alone: reading the whole body here would
  // make a re-store read every cluster it names from disk. What needs the
  // bytes (the copy at DuplicateThreshold, new data into this cluster)
  // reads the body itself.
  zn_cluster* cluster = nullptr;
  if (u64 es = zn_cluster_view_check_out(s->view, log, number, 0, &cluster)) return es;
  s->matched = cluster;
  s->matched_number = number;
  return 0;
}

void zn_store_parsed_assert_usable(const zn_store_parsed* s, bool match_text) {
  zn_store_parsed_check(s);
  HX_ASSERT(!s->failed, "Attempt to continue on error.");
  if (match_text)
    HX_ASSERT(!s->ended, "The BLOB has already been stored/cancelled.");
  else
    HX_ASSERT(!s->ended, "The file has already been stored/cancelled.");
}

u64 zn_store_parsed_periodic_check(zn_store_parsed* s, log_object* log, u64 bytes) {
  if (ms_is_hard_terminating()) {
    // Leave the partial BLOB marked cancelled so that recovery drops it
    // instead of taking it for a store still running.
    u64 es = check_in_held(s);
    if (es == 0) es = zn_cluster_view_flush(s->view, log);
    if (es == 0) {
      zn_blob_set_flag(s->blob, log, ZN_BLOB_FLAG_CANCELLED, true);
      zn_blob_set_flag(s->blob, log, ZN_BLOB_FLAG_PARTIAL, false);
      es = zn_blob_save(s->blob, log);
    }
    if (es != 0) es_free(es);
    s->ended = true;
    return es_create(ZN_ERROR_CANCELLED,
                     "Internal reference #E398BDE2.\nHard terminating, "
                     "operation cancelled.");
  }
  // Every store of the pool counts here: the checks below run once per MiB
  // stored pool-wide, however many stores run. Order does not matter, only
  // that no addition is torn.
  std::atomic<u64>& paced = s->pool->store_pacing_bytes;
  if (paced.load(std::memory_order_relaxed) < ZN_STORE_PARSED_PACING) {
    paced.fetch_add(bytes, std::memory_order_relaxed);
    return 0;
  }
  paced.store(bytes, std::memory_order_relaxed);
  if (ms_is_soft_terminating())
    return es_create(ZN_ERROR_CANCELLED,
                     "Internal reference #92D222CC.\nSoft terminating, operation cancelled.");
  // The periodic check also saves the statistics once they moved far
  // enough, so a long store leaves them current on disk.
  if (u64 es = zn_zarnel_check_disk_usage(s->pool)) return es;
  return zn_flush_statistics_if_changed(s->pool, log);
}

u64 zn_store_parsed_append(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
                           u32 cluster, u32 pattern, u64 data_length, u32 blob_flags) {
  if (!zn_blob_can_store_range(s->blob, s->offset, b->unfiltered_length))
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Store does not support overwriting data.");
  if (u64 es = zn_blob_add_blocklet(s->blob, s->offset, cluster, pattern, b->hash.bytes,
                                    b->hash.width, static_cast<u32>(data_length),
                                    static_cast<u32>(b->unfiltered_length),
                                    static_cast<u8>(blob_flags), log))
    return es;
  if ((blob_flags & ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER) != 0) s->hole_count++;
  if ((blob_flags & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0) s->pattern_count++;
  if ((blob_flags & ZN_BLOB_BLOCKLET_FLAG_NEW) != 0) s->new_count++;
  if (cluster != 0) {
    if (s->lowest_cluster == 0 || cluster < s->lowest_cluster) s->lowest_cluster = cluster;
    if (cluster > s->highest_cluster) s->highest_cluster = cluster;
    if (s->filter != nullptr)
      zn_blocklet_filter_add_blocklet(s->filter, b->hash.bytes, b->hash.width, cluster);
  }
  return 0;
}

u64 zn_store_parsed_store_pattern(zn_store_parsed* s, log_object* log,
                                  const zn_parsed_blocklet* b) {
  HX_ASSERT(s->full_hashes && !s->options.check_data,
            "Can't store pattern blocklets when not storing complete hash.");
  HX_ASSERT((b->flags & ZN_BLOCKLET_PATTERN) != 0, "Not a pattern blocklet.");
  u32 flags = ZN_BLOB_BLOCKLET_FLAG_PATTERN;
  if ((b->flags & ZN_BLOCKLET_HOLE_FILLER) != 0) flags |= ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER;
  if (u64 es = zn_store_parsed_append(s, log, b, 0, b->pattern, b->length, flags)) return es;
  count_input(s, log, b, b->length);
  return 0;
}

u64 zn_store_parsed_store_reference(zn_store_parsed* s, log_object* log,
                                    const zn_parsed_blocklet* b, zn_cluster* cluster, u32 index) {
  HX_ASSERT(zn_zarnel_get_hash_width(s->pool) == b->hash.width, "Hash width conflict.");
  zn_cluster_blocklet_entry be;
  zn_cluster_get_blocklet_entry(cluster, index, &be);
  HX_ASSERT(std::memcmp(be.hash.bytes, b->hash.bytes, b->hash.width) == 0,
            "Passed incorrect cluster/record.");
  const u32 number = zn_cluster_get_number(cluster);
  // The cluster becomes the matched one whatever happens next: it is held.
  if (zn_store_parsed_current_cluster(s) != cluster) {
    HX_ASSERT(zn_store_parsed_current_cluster(s) == nullptr,
              "A parsed store holds one cluster at most.");
  }
  s->matched = s->open = s->probed = nullptr;
  s->matched = cluster;
  s->matched_number = number;
  u32 flags = 0;
  if ((b->flags & ZN_BLOCKLET_META_DATA) != 0) flags |= ZN_BLOB_BLOCKLET_FLAG_METADATA;
  if ((b->flags & ZN_BLOCKLET_HOLE_FILLER) != 0) flags |= ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER;
  // The list records the blocklet's own length, as the cluster holds it;
  // the data length the cluster keeps is what the statistics count.
  if (u64 es = zn_store_parsed_append(s, log, b, number, 0, be.length, flags)) return es;
  u32 count = 0;
  if (!counting_references(s)) {
    zn_cluster_set_reference_count(cluster, statistics_of(s), log, index, 1);
    count = 1;
  } else {
    count =
        zn_cluster_add_reference_count(cluster, statistics_of(s), log, index, s->reference_count);
  }
  const i64 r = s->reference_count;
  s->statistics.input += s->reference_count * b->input_length;
  s->statistics.valid = true;
  zn_statistics_add2(statistics_of(s), log, ZN_STAT_INPUT_BLOCKLETS, r, ZN_STAT_INPUT_BYTES,
                     r * static_cast<i64>(be.data_length));
  if ((be.flags & ZN_BLOCKLET_FLAG_META_DATA) != 0)
    zn_statistics_add2(statistics_of(s), log, ZN_STAT_FILTERED_BLOCKLETS, r, ZN_STAT_FILTERED_BYTES,
                       r * static_cast<i64>(be.data_length));
  zn_blob_budget_charge_cluster_header_write(s->budget, number);
  const i64 threshold = setting(s, ZN_SETTING_DuplicateThreshold);
  if (counting_references(s) && threshold > 0 && count >= static_cast<u64>(threshold) &&
      (be.flags & (ZN_BLOCKLET_FLAG_DUPLICATED | ZN_BLOCKLET_FLAG_PLACEHOLDER)) == 0)
    return duplicate(s, log, cluster, index);
  return 0;
}

u64 zn_store_parsed_add_new(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
                            zn_cycle_lock* lock, bool index_entry, bool budget_limited, bool quiet,
                            bool after_lookup, const zn::received_block* block) {
  HX_ASSERT(
      !((b->flags & ZN_BLOCKLET_COMPRESSED) != 0 && (b->flags & ZN_BLOCKLET_INCOMPRESSIBLE) != 0),
      "Compressed blocklet flagged as incompressible.");
  // A compressed blocklet goes into the cluster plain: the cluster
  // compresses its elements itself and checks them on read.
  zn_parsed_blocklet plain = *b;
  std::vector<u8> expanded;
  if ((b->flags & ZN_BLOCKLET_COMPRESSED) != 0) {
    expanded.resize(b->length + ZN_PARSED_BLOCKLET_PREFIX);
    if (u64 es = zn_parsed_blocklet_decompress(&plain, expanded.data(), expanded.size())) {
      unlock_cycle(s, log, lock);
      return es;
    }
  }
  zn_cluster* cluster = nullptr;
  bool matched = false;
  bool allow_match = s->options.check_data == 0;
  u64 es = 0;
  for (;;) {
    bool relocked = false;
    es = find_cluster_with_room(s, log, &plain.hash, stored_length(&plain) + 4, allow_match, lock,
                                &cluster, &matched, &relocked);
    // A lock let go while a cluster was found is a fresh one: the lookup's
    // place in the cycle and its stale pairs are gone (the pairs deleted
    // at that unlock), and the index asserts on an add after a lookup it
    // did not see. The entry goes in plainly.
    if (relocked) after_lookup = false;
    if (es != 0) break;
    if (!matched) break;
    // Another store added the hash meanwhile: refer to its copy.
    const i64 at = zn_cluster_find_blocklet(cluster, plain.hash.bytes);
    HX_ASSERT(at >= 0, "We just found this blocklet, where is it?");
    zn_cluster_blocklet_entry be;
    zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &be);
    if (be.length == plain.length && (be.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) == 0) {
      if (!quiet)
        log_optional(log, LOG_DEBUG,
                     "Cluster %u already contains the blocklet %s we are trying to add. Matching "
                     "blocklet instead.",
                     zn_cluster_get_number(cluster),
                     zn_hex_text(plain.hash.bytes, plain.hash.width).c_str());
      unlock_cycle(s, log, lock);
      s->open = nullptr;
      s->open_number = 0;
      return zn_store_parsed_store_reference(s, log, b, cluster, static_cast<u32>(at));
    }
    s->open = nullptr;
    s->open_number = 0;
    es = zn_cluster_view_check_in(s->view, cluster, 0);
    if (es != 0) break;
    allow_match = false;
  }
  if (es != 0) {
    unlock_cycle(s, log, lock);
    return es;
  }
  const u32 number = zn_cluster_get_number(cluster);
  if (index_entry) {
    HX_ASSERT(lock != nullptr && zn_cycle_lock_is_locked(lock),
              "Cycle lock object must be locked.");
    zn_index* index = zn_zarnel_get_index(s->pool);
    es = after_lookup ? zn_index_add_entry_after_lookup(index, log, lock, number, plain.hash.bytes)
                      : zn_index_add_entry(index, log, lock, number, plain.hash.bytes);
  }
  unlock_cycle(s, log, lock);
  if (es != 0) return es;
  const bool meta = (b->flags & ZN_BLOCKLET_META_DATA) != 0;
  u32 blob_flags = ZN_BLOB_BLOCKLET_FLAG_NEW;
  if (meta) blob_flags |= ZN_BLOB_BLOCKLET_FLAG_METADATA;
  if (budget_limited) {
    blob_flags |= ZN_BLOB_BLOCKLET_FLAG_BUDGET_LIMITED;
    s->budget_limited = true;
  }
  if ((b->flags & ZN_BLOCKLET_HOLE_FILLER) != 0) blob_flags |= ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER;
  if ((es = zn_store_parsed_append(s, log, b, number, 0, plain.length, blob_flags)) != 0) return es;
  u32 flags = 0;
  if ((b->flags & ZN_BLOCKLET_COLLIDED) != 0) flags |= 1;
  if (meta) flags |= ZN_BLOCKLET_FLAG_META_DATA;
  const bool incompressible = (b->flags & ZN_BLOCKLET_INCOMPRESSIBLE) != 0;
  if (s->skip_compression && !incompressible) flags |= ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION;
  if (s->options.skip_deduplication != 0)
    flags |= ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE | ZN_BLOCKLET_FLAG_EXCLUDED;
  if (!index_entry) flags |= ZN_BLOCKLET_FLAG_EXCLUDED;
  if (budget_limited) flags |= ZN_BLOCKLET_FLAG_BUDGET_LIMITED;
  if (s->options.skipped_filter != 0) flags |= 0x4000;
  if (incompressible) flags |= ZN_BLOCKLET_FLAG_INCOMPRESSIBLE;
  // The block its source sent is the one the cluster would make from the
  // plain bytes (its function, the form it writes): it goes in as it came,
  // instead of the same compression again on the connection's thread.
  // Compressing a first backup's new blocklets twice was most of that
  // thread's time.
  const bool as_received =
      block != nullptr && block->data != nullptr && (b->flags & ZN_BLOCKLET_COMPRESSED) == 0 &&
      (flags & (ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION | ZN_BLOCKLET_FLAG_INCOMPRESSIBLE)) == 0 &&
      zn_cluster_writes_block(cluster, block->data, block->length, static_cast<u32>(plain.length));
  const u32 added =
      as_received
          ? zn_cluster_add_compressed_blocklet(
                cluster, statistics_of(s), block->data, static_cast<u32>(plain.length),
                static_cast<u32>(b->input_length), static_cast<u32>(block->length),
                plain.hash.bytes, flags | ZN_BLOCKLET_FLAG_COMPRESSED, s->reference_count, log)
          : zn_cluster_add_blocklet(cluster, statistics_of(s), ZN_CLUSTER_OWN_COMPRESSION,
                                    plain.data, static_cast<u32>(plain.length),
                                    static_cast<u32>(b->input_length), plain.hash.bytes, flags,
                                    s->reference_count, log);
  HX_ASSERT(added == 1, "Couldn't add blocklet?");
  s->statistics.unique_before += plain.length;
  s->statistics.unique_after += stored_length(b);
  s->open = cluster;
  s->open_number = number;
  zn_blob_budget_charge_cluster_header_write(s->budget, number);
  count_input(s, log, b, b->input_length);
  if (budget_limited)
    zn_statistics_add2(statistics_of(s), log, ZN_STAT_BUDGET_LIMITED_BLOCKLETS, 1,
                       ZN_STAT_BUDGET_LIMITED_BYTES, static_cast<i64>(b->input_length));
  return 0;
}

void zn_store_parsed_advance(zn_store_parsed* s, const zn_parsed_blocklet* b) {
  s->offset += b->unfiltered_length;
  if (s->offset > s->length) s->length = s->offset;
  zn_blob_budget_add_bytes(s->budget, b->unfiltered_length);
  if ((b->flags & ZN_BLOCKLET_META_DATA) != 0) s->meta_data_seen = true;
}

void zn_store_parsed_rollback(zn_store_parsed* s, log_object* log, u64 error) {
  HX_ASSERT(error != 0, "Rollback should only be called in error.");
  if (s->ended || !needs_rollback(es_code(error))) return;
  if (u64 es = cancel_store(s, log)) es_free(es);
}

u64 zn_store_parsed_fail(zn_store_parsed* s, log_object* log, u64 error) {
  es_add(error, "Error storing BLOB.");
  zn_store_parsed_rollback(s, log, error);
  s->failed = true;
  return error;
}

// ================================================================== storing

namespace {

u64 store_data(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
               const zn::received_block* block) {
  if ((b->flags & ZN_BLOCKLET_PATTERN) != 0 && s->full_hashes && !s->options.check_data)
    return zn_store_parsed_store_pattern(s, log, b);
  return match_and_store(s, log, b, s->options.skip_deduplication != 0 ? 1 : 15, block);
}

u64 store_limited(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
                  bool store_as_new, const zn::received_block* block) {
  if (store_as_new) {
    zn_cycle_lock lock{};
    if (u64 es = lock_cycle(s, log, b->hash.bytes, &lock)) return es;
    return zn_store_parsed_add_new(s, log, b, &lock, true, true, true, false, block);
  }
  // Unsampled hashes are not in the index: the cluster cache answers instead.
  return match_and_store(s, log, b, index_skips(s, b->hash.bytes) ? 5 : 3, block);
}

}  // namespace

u64 zn_store_parsed_data(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
                         const zn::received_block* block) {
  zn_store_parsed_check(s);
  u64 es = zn_store_parsed_periodic_check(s, log, b->length);
  if (es == 0) es = store_data(s, log, b, block);
  if (es != 0) return zn_store_parsed_fail(s, log, es);
  zn_store_parsed_advance(s, b);
  return 0;
}

u64 zn_store_parsed_data_array(zn_store_parsed* s, log_object* log,
                               const zn_parsed_blocklet* blocklets, u64 count) {
  HX_ASSERT(count != 0 && blocklets != nullptr, "Empty blocklet array passed in.");
  for (u64 i = 0; i < count; i++)
    if (u64 es = zn_store_parsed_data(s, log, &blocklets[i])) return es;
  return 0;
}

u64 zn_store_parsed_data_limited(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
                                 bool store_as_new, const zn::received_block* block) {
  zn_store_parsed_check(s);
  u64 es = zn_store_parsed_periodic_check(s, log, b->length);
  if (es == 0) es = store_limited(s, log, b, store_as_new, block);
  if (es != 0) return zn_store_parsed_fail(s, log, es);
  zn_store_parsed_advance(s, b);
  return 0;
}

u64 zn_store_parsed_data_limited_array(zn_store_parsed* s, log_object* log,
                                       const zn_parsed_blocklet* blocklets, u64 count) {
  HX_ASSERT(count != 0 && blocklets != nullptr, "Empty blocklet array passed in.");
  for (u64 i = 0; i < count; i++)
    if (u64 es = zn_store_parsed_data_limited(s, log, &blocklets[i], false)) return es;
  return 0;
}

// ================================================================== blocklets from a peer

u64 zn_store_parsed_refuse(const zn_store_parsed* s, const zn_parsed_blocklet* b, u32 way) {
  zn_store_parsed_check(s);
  auto refuse = [](const char* text) { return es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", text); };
  if (b->hash.width != zn_zarnel_get_hash_width(s->pool)) return refuse("Hash width conflict.");
  if ((b->flags & ZN_BLOCKLET_COMPRESSED) != 0 && (b->flags & ZN_BLOCKLET_INCOMPRESSIBLE) != 0)
    return refuse("Compressed blocklet flagged as incompressible.");
  if (b->length > static_cast<u64>(setting(s, ZN_SETTING_MaximumBlockletLength)))
    return refuse("Blocklet is bigger than maximum blocklet length.");
  const bool pattern = (b->flags & ZN_BLOCKLET_PATTERN) != 0;
  const bool pattern_kept = s->full_hashes && s->options.check_data == 0;
  if (way == ZN_STORE_PARSED_BY_DATA) {
    if (b->data == nullptr && !(pattern && pattern_kept))
      return refuse("Blocklet carries no data.");
    // The matcher compares stored data with plain bytes only and asserts
    // otherwise; a peer's compressed blocklet must not reach it.
    if (s->options.check_data != 0 && b->data != nullptr &&
        (b->flags & ZN_BLOCKLET_COMPRESSED) != 0)
      return refuse("Checking compressed blocklet data is not currently supported.");
    return 0;
  }
  if (way == ZN_STORE_PARSED_BY_HASH) {
    if (s->options.check_data != 0) return refuse("I can't check data without the data!");
    if ((b->flags & ZN_BLOCKLET_COLLIDED) != 0)
      return refuse("Cannot hash-match collided blocklets.");
    if (b->data != nullptr) return refuse("Call zn_store_parsed_data() instead.");
  }
  if (pattern && !pattern_kept)
    return refuse("Can't store pattern blocklets when not storing complete hash.");
  return 0;
}

u64 zn_store_parsed_refuse_finish(zn_store_parsed* s) {
  zn_store_parsed_check(s);
  u64 start = 0;
  u64 length = 0;
  if (s->blob != nullptr && zn_blob_find_hole(s->blob, 0, &start, &length))
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Cannot store a BLOB with holes.");
  return 0;
}

// ================================================================== position and BLOB

void zn_store_parsed_set_offset(zn_store_parsed* s, u64 offset) {
  zn_store_parsed_assert_usable(s, false);
  s->offset = offset;
}

u64 zn_store_parsed_get_offset(zn_store_parsed* s) {
  zn_store_parsed_assert_usable(s, false);
  return s->offset;
}

u64 zn_store_parsed_get_length(zn_store_parsed* s) {
  zn_store_parsed_check(s);
  return s->length;
}

u64 zn_store_parsed_get_blocklet_count(zn_store_parsed* s) {
  zn_store_parsed_assert_usable(s, false);
  return zn_blob_get_blocklet_count(s->blob);
}

zn_blob* zn_store_parsed_get_blob(zn_store_parsed* s) {
  zn_store_parsed_check(s);
  return s->blob;
}

u32 zn_store_parsed_get_blob_flags(zn_store_parsed* s) {
  zn_store_parsed_assert_usable(s, false);
  return zn_blob_get_flags(s->blob);
}

void zn_store_parsed_set_blob_flag(zn_store_parsed* s, log_object* log, u32 flag, bool on) {
  zn_store_parsed_assert_usable(s, false);
  zn_blob_set_flag(s->blob, log, flag, on);
}

bool zn_store_parsed_find_hole(zn_store_parsed* s, u64 from, u64* start, u64* length) {
  zn_store_parsed_check(s);
  return zn_blob_find_hole(s->blob, from, start, length);
}

u64 zn_store_parsed_read_blocklet(zn_store_parsed* s, log_object* log, u64 offset, u64 k,
                                  bool* found, bool* more, zn_blob_blocklet* blocklet) {
  zn_store_parsed_check(s);
  *found = false;
  *more = false;
  if (offset >= s->length && !(offset == s->length && s->meta_data_seen)) return 0;
  if (!zn_blob_covers_offset(s->blob, offset) && offset != s->length) return 0;
  u64 es = zn_blob_find_blocklet_at_offset(s->blob, offset, k, log, more, blocklet);
  if (es != 0) {
    // No blocklet there is an answer, not an error.
    if (es_code(es) == ZN_ERROR_CORRUPTION) {
      es_free(es);
      return 0;
    }
    return es;
  }
  HX_ASSERT(zn_blob_blocklet_get_offset(blocklet) == offset,
            "Blocklet does not start at given offset.");
  *found = true;
  return 0;
}

u64 zn_store_parsed_flush(zn_store_parsed* s, log_object*) {
  zn_store_parsed_check(s);
  return check_in_held(s);
}

// ================================================================== ending

namespace {

// Takes back every reference the store added, and the BLOB.
u64 cancel_store(zn_store_parsed* s, log_object* log) {
  u64 es = check_in_held(s);
  if (es == 0) es = zn_cluster_view_flush(s->view, log);
  // Drained whatever came before: the writes already queued go to disk
  // before the references are taken back. A drain that failed for any
  // reason but a full disk leaves writes failed in the queue, and ends the
  // store as the flush's errors do.
  es = es_merge(es, zn_cluster_view_drain_queue(s->view));
  if (es != 0 && es_code(es) == ZN_ERROR_STORE_DISK_FULL) {
    // Nothing more can be written: take the references back regardless.
    es_free(es);
    es = 0;
  }
  if (es != 0) {
    s->ended = true;
    return es;
  }
  es = zn_delete_blocklets_all(s->pool, s->view, s->journal, s->transaction, s->blob,
                               zn_blob_get_blob_reference_count(s->blob), s->reference_count,
                               s->options.skip_compaction != 0, false, log);
  if (es == 0) es = zn_blob_tree_delete_blob(zn_zarnel_get_blob_tree(s->pool), s->blob, log);
  s->ended = true;
  return es;
}

}  // namespace

u64 zn_store_parsed_cancel(zn_store_parsed* s, log_object* log) {
  zn_store_parsed_assert_usable(s, false);
  return cancel_store(s, log);
}

u64 zn_store_parsed_finish(zn_store_parsed* s, log_object* log, const u8* tag) {
  zn_store_parsed_check(s);
  u64 hole_start = 0;
  u64 hole_length = 0;
  HX_ASSERT(!zn_blob_find_hole(s->blob, 0, &hole_start, &hole_length),
            "Cannot store a BLOB with holes.");
  zn_store_parsed_assert_usable(s, false);
  const u64 width = zn_zarnel_get_tag_width(s->pool);
  u64 es = check_in_held(s);
  if (es == 0) es = zn_cluster_view_flush(s->view, log);
  if (es != 0) {
    zn_store_parsed_rollback(s, log, es);
    s->failed = true;
  } else {
    zn_blob* blob = s->blob;
    if (s->meta_data_seen) zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_FILTERED, true);
    if (s->options.skipped_filter) zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_SKIPPED_FILTER, true);
    if (s->budget_limited) zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_BUDGET_LIMITED, true);
    zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_PARTIAL, false);
    zn_blob_set_tag(blob, tag);
    zn_blob_set_cluster_statistics(
        blob, log, static_cast<u32>(zn_blob_budget_written_cluster_count(s->budget)),
        s->lowest_cluster, s->highest_cluster);
    if (zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT))
      log_optional(log, LOG_WARNING, "Storing corrupt BLOB %s.", zn_hex_text(tag, width).c_str());
    es = zn_session_journal_open_blob(s->journal, log, tag);
    if (es == 0) {
      zn_blob_tree* tree = zn_zarnel_get_blob_tree(s->pool);
      zn_blob_record* record = zn_blob_tree_protect_tag(tree, tag, ZN_BLOB_LOCK_WRITE);
      es = zn_blob_tree_insert_blob(tree, s->view, s->options.check_data != 0, blob,
                                    ZN_BLOB_LOCK_WRITE, log);
      zn_blob_tree_unprotect_tag(tree, record, tag, ZN_BLOB_LOCK_WRITE);
      es = es_merge(es, zn_session_journal_close_blob(s->journal, log, tag));
    }
    // A BLOB the tree did not take (a full disk, say) is a failed store
    // like any other: the references it added go back on the codes that
    // ask for it, or counts would keep blocklets no BLOB names.
    if (es != 0) {
      zn_store_parsed_rollback(s, log, es);
      s->failed = true;
    }
    const u64 segments = zn_blob_get_non_linear_segment_count(blob);
    if (s->filter != nullptr) zn_blocklet_filter_remove_partial_blob(s->filter, blob);
    zn_blob_destroy(blob);
    s->blob = nullptr;
    if (es == 0) {
      const i64 r = s->reference_count;
      zn_statistics* st = statistics_of(s);
      zn_statistics_add(st, log, ZN_STAT_INPUT_BLOBS, r);
      if (s->meta_data_seen) zn_statistics_add(st, log, ZN_STAT_FILTERED_BLOBS, r);
      size_class(s, log, r);
      zn_statistics_add(st, log, ZN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
                        r * static_cast<i64>(s->length));
      zn_statistics_add(st, log, ZN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                        r * static_cast<i64>(segments));
      if (s->budget_limited) zn_statistics_add(st, log, ZN_STAT_BUDGET_LIMITED_BLOBS, 1);
      s->ended = true;
      return 0;
    }
  }
  es_add(es, "Error storing BLOB %s.", zn_hex_text(tag, width).c_str());
  s->ended = true;
  return es;
}

bool zn_store_parsed_has_ended(const zn_store_parsed* s) {
  zn_store_parsed_check(s);
  return s->failed || s->ended;
}

void zn_store_parsed_get_statistics(const zn_store_parsed* s, zn_operation_statistics* out) {
  zn_store_parsed_check(s);
  // While references are rebuilt, a reference the store counts may be
  // counted again by the rebuild: the figures would overstate what the
  // store added, so none are given.
  if (zn_verify_references_online_is_rebuilding(zn_zarnel_get_states(s->pool))) {
    zn_operation_statistics_initialise(out);
    return;
  }
  *out = s->statistics;
}

void zn_store_parsed_get_counts(zn_store_parsed* s, zn_blob_store_counts* out) {
  zn_store_parsed_assert_usable(s, false);
  out->b = zn_blob_get_blocklet_count(s->blob);
  out->n = s->new_count;
  out->md = zn_blob_get_metadata_blocklet_count(s->blob);
  out->p = s->pattern_count;
  out->h = s->hole_count;
  out->u = zn_blob_budget_written_cluster_count(s->budget);
  out->nl = zn_blob_get_non_linear_segment_count(s->blob);
  out->c = zn_blob_test_flag(s->blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT) ? 1 : 0;
}
