// The parsed store's operations for callers that know more than a
// blocklet's data: a peer that sends hashes before data, a peer that names
// the cluster holding a blocklet, a probe that stores nothing, and the
// reference increment of a BLOB stored already. They share the store's
// cluster slots, periodic check, appending step and rollback
// (zn_store_parsed_internal.h).
#include <cinttypes>
#include <string>

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_blob_budget.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_store_parsed_internal.h"

namespace {

// The matcher's index and cluster-cache lookups, without the current
// cluster (already searched by the caller).
constexpr u32 kMatcherModes = 14;

zn_statistics* statistics_of(const zn_zarnel* pool) { return zn_zarnel_get_statistics(pool); }

bool is_pattern(const zn_parsed_blocklet* b) { return (b->flags & ZN_BLOCKLET_PATTERN) != 0; }

// The index in `cluster` of a blocklet with b's hash and length (a length
// of 0 takes the stored one), or -1. A placeholder holds no data: storing
// a reference to it would make a BLOB that cannot be read, so the caller
// sends the data instead.
i64 find_same(zn_cluster* cluster, const zn_parsed_blocklet* b) {
  const i64 at = zn_cluster_find_blocklet(cluster, b->hash.bytes);
  if (at < 0) return -1;
  zn_cluster_blocklet_entry be;
  zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &be);
  if ((be.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0) return -1;
  if (b->length != 0 && be.length != b->length) return -1;
  return at;
}

void unlock_cycle(zn_store_parsed* s, log_object* log, zn_cycle_lock* lock) {
  if (zn_cycle_lock_is_locked(lock))
    zn_index_delete_stale_entries(zn_zarnel_get_index(s->pool), log, lock);
}

// Asks the blocklet matcher with the index and cache modes, the store's
// held cluster checked in first. *current is the cluster the matcher left
// checked out (the caller puts it in a slot), with the blocklet at *index
// when *found.
u64 ask_matcher(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b, bool* found,
                zn_cluster** current, u32* index) {
  *found = false;
  *current = nullptr;
  if (u64 es = zn_store_parsed_flush(s, log)) return es;
  // The open cluster's number stays: the next new blocklet goes there.
  s->matched_number = 0;
  s->probed_number = 0;
  bool collision = false;
  bool unavailable = false;
  u64 es = 0;
  if (b->data == nullptr) {
    // A peer's blocklet known by its hash alone: the store path's parsed
    // check needs the bytes (to compare, to fill a placeholder), so it is
    // the hash path's question, by hash and length, a placeholder no match.
    // That path takes and leaves its own cycle lock.
    es = zn_blocklet_matcher_match(s->pool, s->view, log, s->budget, s->candidates, b->hash.bytes,
                                   b->length, kMatcherModes, false, current, index, found,
                                   &collision, &unavailable);
  } else {
    zn_cycle_lock lock{};
    es = zn_blocklet_matcher_match_parsed(s->pool, s->view, log, s->budget, s->candidates, b,
                                          s->options.check_data != 0, kMatcherModes, &lock, found,
                                          current, index, &collision, &unavailable);
    // Nothing is added here: the cycle lock the matcher leaves for an add
    // is not needed.
    unlock_cycle(s, log, &lock);
  }
  if (es != 0) *found = false;
  return es;
}

void count_denied_header_write(zn_store_parsed* s, log_object* log) {
  log_optional(log, LOG_DEBUG, "BLOB budget denied a write to a checked out cluster.");
  zn_statistics_add(statistics_of(s->pool), log, ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
}

// The search of zn_store_parsed_hashes: the current cluster, then the
// hinted one, else the matcher; a match is stored by reference.
u64 store_by_hash(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b, u32 hint,
                  bool* matched) {
  bool refused = false;
  zn_cluster* current = zn_store_parsed_current_cluster(s);
  if (current != nullptr) {
    const i64 at = find_same(current, b);
    if (at >= 0) {
      if (zn_blob_budget_allows_cluster_header_write(s->budget, zn_cluster_get_number(current))) {
        *matched = true;
        return zn_store_parsed_store_reference(s, log, b, current, static_cast<u32>(at));
      }
      count_denied_header_write(s, log);
      refused = true;
    }
  }
  if (hint != 0 && !refused) {
    if (!zn_blob_budget_allows_cluster_header_write(s->budget, hint)) {
      count_denied_header_write(s, log);
      return 0;
    }
    if (u64 es = zn_store_parsed_check_out_matched(s, log, hint)) return es;
    const i64 at = find_same(s->matched, b);
    if (at >= 0) {
      *matched = true;
      return zn_store_parsed_store_reference(s, log, b, s->matched, static_cast<u32>(at));
    }
    return zn_store_parsed_flush(s, log);
  }
  if (refused) return 0;
  bool found = false;
  u32 index = 0;
  const u64 es = ask_matcher(s, log, b, &found, &current, &index);
  if (current != nullptr) {
    s->matched = current;
    s->matched_number = zn_cluster_get_number(current);
  }
  if (es != 0 || !found) return es;
  *matched = true;
  return zn_store_parsed_store_reference(s, log, b, current, index);
}

// The missing-blocklet error of a named cluster: code 6, three lines.
u64 missing_in(u32 cluster, const zn_parsed_blocklet* b) {
  const u64 es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #5B1E0C94.");
  es_add(es, "Cluster %u does not contain blocklet: '%s'.", cluster,
         zn_hex_text(b->hash.bytes, b->hash.width).c_str());
  es_add(es, "BLOB or blocklet data is missing or corrupt.");
  return es;
}

// Appends a blocklet the named cluster lacks as if it were there, so that
// the BLOB keeps its shape; the BLOB is marked possibly corrupt for
// verification to find.
u64 store_missing(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b, u32 cluster) {
  u32 flags = 0;
  if ((b->flags & ZN_BLOCKLET_META_DATA) != 0) flags |= ZN_BLOB_BLOCKLET_FLAG_METADATA;
  if ((b->flags & ZN_BLOCKLET_HOLE_FILLER) != 0) flags |= ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER;
  if (u64 es = zn_store_parsed_append(s, log, b, cluster, 0, b->length, flags)) return es;
  log_optional(log, LOG_WARNING, "Cluster %u does not contain blocklet: '%s'.", cluster,
               zn_hex_text(b->hash.bytes, b->hash.width).c_str());
  zn_blob_set_flag(s->blob, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  const i64 r = s->reference_count;
  s->statistics.input += s->reference_count * b->input_length;
  s->statistics.valid = true;
  zn_statistics_add2(statistics_of(s->pool), log, ZN_STAT_INPUT_BLOCKLETS, r, ZN_STAT_INPUT_BYTES,
                     r * static_cast<i64>(b->length));
  return 0;
}

}  // namespace

u64 zn_store_parsed_hashes(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
                           u32 cluster_hint, bool* matched) {
  zn_store_parsed_assert_usable(s, false);
  HX_ASSERT(s->options.check_data == 0, "I can't check data without the data!");
  HX_ASSERT((b->flags & ZN_BLOCKLET_COLLIDED) == 0, "Cannot hash-match collided blocklets.");
  HX_ASSERT(b->data == nullptr, "Call zn_store_parsed_data() instead.");
  *matched = false;
  u64 es = zn_store_parsed_periodic_check(s, log, 0);
  if (es == 0) {
    if (is_pattern(b) && s->full_hashes) {
      es = zn_store_parsed_store_pattern(s, log, b);
      *matched = es == 0;
    } else {
      es = store_by_hash(s, log, b, cluster_hint, matched);
    }
  }
  if (es != 0) {
    *matched = false;
    return zn_store_parsed_fail(s, log, es);
  }
  if (*matched) zn_store_parsed_advance(s, b);
  return 0;
}

u64 zn_store_parsed_in_cluster(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
                               u32 cluster, bool tolerate_missing, bool* flagged) {
  zn_store_parsed_assert_usable(s, false);
  *flagged = false;
  u64 es = zn_store_parsed_periodic_check(s, log, 0);
  if (es == 0 && is_pattern(b)) es = zn_store_parsed_store_pattern(s, log, b);
  if (es == 0 && !is_pattern(b)) {
    es = zn_store_parsed_check_out_matched(s, log, cluster);
    if (es == 0) {
      const i64 at = zn_cluster_find_blocklet(s->matched, b->hash.bytes);
      if (at >= 0) {
        zn_cluster_blocklet_entry be;
        zn_cluster_get_blocklet_entry(s->matched, static_cast<u32>(at), &be);
        *flagged = (be.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0;
        // The caller decides whether a missing source blocklet ends the
        // store: the store stays usable.
        if (*flagged && !tolerate_missing) return missing_in(cluster, b);
        es = zn_store_parsed_store_reference(s, log, b, s->matched, static_cast<u32>(at));
        if (es == 0 && *flagged)
          zn_blob_set_flag(s->blob, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
      } else {
        if (!tolerate_missing) return missing_in(cluster, b);
        es = store_missing(s, log, b, cluster);
      }
    }
  }
  if (es != 0) return zn_store_parsed_fail(s, log, es);
  zn_store_parsed_advance(s, b);
  return 0;
}

u64 zn_store_parsed_match(zn_store_parsed* s, log_object* log, const zn_parsed_blocklet* b,
                          bool* found, u32* cluster) {
  zn_store_parsed_assert_usable(s, true);
  *found = false;
  *cluster = 0;
  if (is_pattern(b) && s->full_hashes && s->options.check_data == 0) {
    *found = true;
    return 0;
  }
  u64 es = 0;
  if (s->probed_number != 0) {
    const u32 number = s->probed_number;
    zn_cluster* held = zn_store_parsed_current_cluster(s);
    if (held == nullptr || zn_cluster_get_number(held) != number) {
      es = zn_store_parsed_flush(s, log);
      zn_cluster* probed = nullptr;
      if (es == 0) es = zn_cluster_view_check_out(s->view, log, number, 1, &probed);
      zn_store_parsed_clear_slots(s);
      if (es == 0) {
        s->probed = probed;
        s->probed_number = number;
        held = probed;
      }
    }
    if (es == 0 && find_same(held, b) >= 0) {
      *found = true;
      *cluster = number;
      return 0;
    }
  }
  if (es == 0) {
    zn_cluster* current = nullptr;
    u32 index = 0;
    es = ask_matcher(s, log, b, found, &current, &index);
    if (current != nullptr) {
      s->probed = current;
      s->probed_number = zn_cluster_get_number(current);
      if (*found) *cluster = s->probed_number;
    }
  }
  if (es != 0) {
    *found = false;
    *cluster = 0;
    es_add(es, "Error storing BLOB.");
    s->failed = true;
  }
  return es;
}

// ================================================================== references to a stored BLOB

namespace {

constexpr i64 kSequenceTags = 2;

u64 not_in_pool(zn_zarnel* pool, const u8* tag) {
  zn_blob_tag shown;
  zn_blob_tag_initialise(&shown, tag, zn_zarnel_get_tag_width(pool));
  const u64 es = es_create(ZN_ERROR_BLOB_NOT_FOUND, "Internal reference #3F0A57D1.");
  zn_error_add_blob_not_found(es, &shown);
  zn_blob_tag_finalise(&shown);
  return es;
}

u64 corrupt_blob() {
  const u64 es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #8E24B6A3.");
  es_add(es, "Blob corrupt flag set.");
  es_add(es, "BLOB or blocklet data is missing or corrupt.");
  return es;
}

// Every blocklet of a cluster marked corrupt must still be there: a BLOB
// that gains references must be readable.
u64 verify_blocklets(zn_transaction* transaction, log_object* log, zn_blob* blob) {
  zn_cluster_view* view = zn_transaction_get_cluster_view(transaction);
  zn_blob_blocklet* bb = zn_blob_create_blocklet(blob);
  u64 es = 0;
  const u64 count = zn_blob_get_blocklet_count(blob);
  for (u64 i = 0; es == 0 && i < count; i++) {
    es = zn_blob_get_blocklet(blob, i, log, bb);
    if (es != 0) break;
    const u32 number = zn_blob_blocklet_get_cluster_number(bb);
    if (number == 0) continue;  // a pattern
    bool corrupt = false;
    es = zn_cluster_view_get_cluster_table_flag(view, number, ZN_CLUSTER_TABLE_CORRUPT, true,
                                                &corrupt);
    if (es != 0) break;
    if (!corrupt) continue;
    zn_cluster* cluster = nullptr;
    es = zn_cluster_view_check_out(view, log, number, 1, &cluster);
    if (es != 0) break;
    const u64 key = zn_blob_blocklet_get_partial_hash(bb);
    const i64 at = zn_cluster_find_blocklet_key(cluster, key);
    bool missing = at < 0;
    if (!missing) {
      zn_cluster_blocklet_entry be;
      zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &be);
      missing = (be.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0;
    }
    es = zn_cluster_view_check_in(view, cluster, 0);
    if (missing) {
      if (es != 0) es_free(es);
      es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #C47D1E08.");
      es_add(es, "Cluster %u does not contain blocklet with partial hash %" PRIx64 ".", number,
             key);
      es_add(es, "BLOB or blocklet data is missing or corrupt.");
    }
  }
  zn_blob_blocklet_destroy(bb);
  return es;
}

void count_increment(zn_zarnel* pool, log_object* log, zn_blob* blob, u32 count) {
  zn_statistics* st = statistics_of(pool);
  const i64 r = count;
  const i64 length = static_cast<i64>(zn_blob_get_length(blob));
  zn_statistics_add(st, log, ZN_STAT_INPUT_BLOBS, r);
  zn_statistics_add(st, log, ZN_STAT_INPUT_BLOCKLETS,
                    r * static_cast<i64>(zn_blob_get_blocklet_count(blob)));
  zn_statistics_add(st, log, ZN_STAT_INPUT_BYTES, r * length);
  if (zn_blob_test_flag(blob, ZN_BLOB_FLAG_FILTERED)) {
    zn_statistics_add(st, log, ZN_STAT_FILTERED_BLOBS, r);
    zn_statistics_add(st, log, ZN_STAT_FILTERED_BLOCKLETS,
                      r * static_cast<i64>(zn_blob_get_metadata_blocklet_count(blob)));
    zn_statistics_add(st, log, ZN_STAT_FILTERED_BYTES,
                      r * static_cast<i64>(zn_blob_get_metadata_length(blob)));
  }
  if (zn_blob_test_flag(blob, ZN_BLOB_FLAG_NEW_STATS)) {
    zn_statistics_add(st, log, ZN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, r * length);
    zn_statistics_add(st, log, ZN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                      r * static_cast<i64>(zn_blob_get_non_linear_segment_count(blob)));
    zn_statistics_add(st, log, zn_statistics_blob_size_id(zn_blob_get_length(blob)), r);
  }
}

// The increment with the operation started; the BLOB found is freed here.
u64 increment(zn_transaction* transaction, log_object* log, const u8* tag, u32 count,
              bool skip_verify, bool log_flag, bool header_flag,
              zn_operation_statistics* statistics) {
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  const u64 width = zn_zarnel_get_tag_width(pool);
  // The Write lock makes concurrent increments of one tag take turns: each
  // reads the count the other wrote, so none is lost (a lost one would let
  // the BLOB be deleted while something still refers to it).
  zn_blob* blob = nullptr;
  u64 es = zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(pool), tag, ZN_BLOB_LOCK_WRITE, 0,
                                  ZN_BLOB_TREE_SKIP_UNAVAILABLE, log, nullptr, &blob);
  if (es != 0) return es;
  if (blob == nullptr) return not_in_pool(pool, tag);
  const bool corrupt = zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT);
  const bool unfinished = zn_blob_test_flag(blob, ZN_BLOB_FLAG_CANCELLED) ||
                          zn_blob_test_flag(blob, ZN_BLOB_FLAG_PARTIAL);
  if (corrupt && (!skip_verify || unfinished)) es = corrupt_blob();
  if (es == 0 && unfinished) es = not_in_pool(pool, tag);
  if (es == 0) {
    if (corrupt)
      log_optional(log, LOG_WARNING, "Incrementing reference count of corrupt BLOB %s.",
                   zn_hex_text(tag, width).c_str());
    if (pool->operation_logging && log_flag)
      log_optional(log, LOG_INFORMATION, "Incrementing %u BLOB %s.", count,
                   zn_hex_text(tag, width).c_str());
  }
  if (es == 0 && count != 0) {
    if (statistics != nullptr) {
      statistics->input += zn_blob_get_length(blob) * count;
      statistics->valid = true;
    }
    if (!skip_verify) es = verify_blocklets(transaction, log, blob);
    if (es == 0) {
      zn_blob_add_reference_counts(blob, log, count, 0);
      count_increment(pool, log, blob, count);
      // header_flag leaves the header for the sub-tree's next flush: a
      // replication target that adds many references flushes once.
      es = zn_blob_write_header(blob, header_flag, false, log);
    }
  }
  zn_blob_destroy(blob);
  return es;
}

}  // namespace

u64 zn_store_parsed_increment_reference_count(zn_transaction* transaction, log_object* log,
                                              const u8* tag, u32 count, bool skip_verify,
                                              bool log_flag, bool header_flag,
                                              zn_operation_statistics* statistics) {
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  const u64 width = zn_zarnel_get_tag_width(pool);
  u64 es = 0;
  if (zn_zarnel_get_setting(pool, ZN_SETTING_BLOBTag) == kSequenceTags) {
    es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #71D0A3E5.");
    es_add(es, "This operation is not supported for Zarnels using BLOB sequence tags.");
  } else if ((es = zn_transaction_start_operation(transaction, log, ZN_ACCESS_SHARED_WRITE,
                                                  ZN_OPERATION_NONE, ZN_ACCESS_WAIT)) == 0) {
    zn_statistics_add(statistics_of(pool), log, ZN_STAT_OP_STORE_BLOB_COUNT, 1);
    es = increment(transaction, log, tag, count, skip_verify, log_flag, header_flag, statistics);
    zn_transaction_finish_operation(transaction);
  }
  if (es != 0) es_add(es, "Error storing BLOB %s.", zn_hex_text(tag, width).c_str());
  return es;
}
