#include "zarnel/store/zn_delete.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/index/zn_cycle_lock.h"
#include "zarnel/index/zn_index.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/store/zn_blocklet_quarantine.h"
#include "zarnel/store/zn_flush.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_blocklet_matcher.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/base/zn_util.h"

#define DELETE_WARN(log, ...) \
  log_printf((log), LOG_WARNING, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kKeyTag = "BLOB Tag";
constexpr const char* kKeyAmount = "Deletion Amount";
constexpr const char* kKeyReferences = "BLOB References";
constexpr const char* kReasonInconsistent = "Blocklet partial hash inconsistency was found";
constexpr const char* kReasonLow = "Blocklet reference counts were found to be low";
// The copy clean-up meets a copy it cannot take away: one that is not
// marked as a copy, or one that something else still refers to.
constexpr const char* kReasonCopy = "Blocklet copy was found still in use";

std::string tag_text(zn_zarnel* pool, const u8* tag) {
  return zn_hex_text(tag, zn_zarnel_get_tag_width(pool));
}

zn_statistics* statistics_of(zn_zarnel* pool) { return zn_zarnel_get_statistics(pool); }

u64 setting(zn_zarnel* pool, u32 id) { return static_cast<u64>(zn_zarnel_get_setting(pool, id)); }

// What a range takes off the store's statistics: the input and filtered
// amounts of the blocklets it processed (multiplied by the range's
// multiplier), and the filtered copies the clean-up took away.
struct statistics_list {
  i64 input_bytes = 0;
  i64 input_blocklets = 0;
  i64 filtered_bytes = 0;
  i64 filtered_blocklets = 0;
  i64 copy_filtered_bytes = 0;
  i64 copy_filtered_blocklets = 0;
};

void apply_list(zn_zarnel* pool, log_object* log, const statistics_list& l, u32 multiplier) {
  const i64 m = multiplier;
  const zn_statistics_entry entries[] = {
      {ZN_STAT_INPUT_BYTES, m * l.input_bytes},
      {ZN_STAT_INPUT_BLOCKLETS, m * l.input_blocklets},
      {ZN_STAT_FILTERED_BYTES, m * l.filtered_bytes},
      {ZN_STAT_FILTERED_BLOCKLETS, m * l.filtered_blocklets},
      {ZN_STAT_FILTERED_BYTES, l.copy_filtered_bytes},
      {ZN_STAT_FILTERED_BLOCKLETS, l.copy_filtered_blocklets},
      {ZN_STAT_END, 0},
  };
  zn_statistics_subtract_list(statistics_of(pool), log, entries);
  if (const u64 es = zn_flush_statistics_if_changed(pool, log)) {
    DELETE_WARN(log, "%s", es_text(es, 3));
    es_free(es);
  }
}

// One blocklet of a batch.
struct delete_item {
  u64 partial;
  u32 cluster;
  u32 log_offset;
  u32 spare;
  u64 number;    // the blocklet's number in the BLOB
  u64 position;  // where the BLOB lists it
  bool done;
};

// The state of one range deletion.
struct range {
  zn_zarnel* pool;
  zn_cluster_view* view;
  zn_session_journal* journal;
  zn_transaction* transaction;
  zn_blob* blob;
  log_object* log;
  u32 decrement;
  bool no_compaction;
  zn_operation_statistics* statistics;
  statistics_list list;
  bool missing = false;
  zn_blocklet_quarantine* quarantine = nullptr;
  bool low = false;  // the batch found a count lower than it took
  // The cluster in hand and what finishing it owes.
  zn_cluster* cluster = nullptr;
  bool has_zero = false;
  std::vector<zn_blocklet_hash> release;
};

u64 compact_unavailable_ignored(u64 es) {
  if (es != 0 && es_code(es) == ZN_ERROR_TEMPORARILY_UNAVAILABLE) {
    es_free(es);
    return 0;
  }
  return es;
}

// Lowers the count of a copy the index names for a blocklet this deletion
// released, under the hash's cycle lock. The values are read from disk, so
// a copy that is not marked as one, or that keeps other references, is
// left with its index entry and count, recorded and logged: taking it away
// would lose data something still refers to.
u64 release_copy(range* r, const zn_blocklet_hash& hash, u32 owner, u32* copy_number) {
  zn_index* index = zn_zarnel_get_index(r->pool);
  zn_cycle_lock lock{};
  zn_index_lock_cycle_of_hash(index, r->log, hash.bytes, &lock);
  zn_cluster* copy = nullptr;
  u32 at = ZN_MATCH_NO_BLOCKLET;
  bool collision = false;
  u64 es = zn_blocklet_matcher_find_duplicate_copy(r->pool, r->view, r->log, nullptr, owner,
                                                   hash.bytes, &lock, &copy, &at, &collision);
  if (copy != nullptr && (es != 0 || at == ZN_MATCH_NO_BLOCKLET)) {
    // A cluster the search left in hand without a copy in it.
    es = es_merge(es, zn_cluster_view_check_in(r->view, copy, 0));
  } else if (es == 0 && copy != nullptr) {
    *copy_number = zn_cluster_get_number(copy);
    zn_cluster_blocklet_entry be;
    zn_cluster_get_blocklet_entry(copy, at, &be);
    if ((be.flags & ZN_BLOCKLET_FLAG_DUPLICATE) == 0 || be.reference_count > 1) {
      DELETE_WARN(
          r->log, "Blocklet copy %s in cluster %u was kept: flags 0x%X, reference count %u.",
          zn_hex_text(hash.bytes, hash.width).c_str(), *copy_number, be.flags, be.reference_count);
      zn_blocklet_quarantine_record(r->quarantine, r->log, copy, at, kReasonCopy,
                                    rope_create_printf("copy has flags 0x%X and reference count %u",
                                                       be.flags, be.reference_count));
    } else {
      es = zn_index_delete_entry(index, r->log, &lock, hash.bytes, *copy_number);
      if (es == 0) {
        bool suspect = false;
        if (be.reference_count < 1) {
          r->low = true;
          zn_blocklet_quarantine_record(
              r->quarantine, r->log, copy, at, kReasonLow,
              rope_create_printf("reference count was %u and we tried to decrement by %u",
                                 be.reference_count, 1u));
        }
        zn_cluster_decrement_reference_count(r->log, copy, statistics_of(r->pool), at, 1,
                                             r->statistics, &suspect);
        if ((be.flags & ZN_BLOCKLET_FLAG_META_DATA) != 0) {
          r->list.copy_filtered_bytes += be.data_length;
          r->list.copy_filtered_blocklets += 1;
        }
      }
    }
    es = es_merge(es, zn_cluster_view_check_in(r->view, copy, 0));
  }
  zn_index_delete_stale_entries(index, r->log, &lock);
  return es;
}

// Finishes the cluster in hand: compacted when it holds a blocklet at 0
// (unless compaction waits), else checked in; then the copies of the
// blocklets it released.
u64 finish_cluster(range* r) {
  if (r->cluster == nullptr) return 0;
  zn_cluster* cluster = r->cluster;
  const u32 number = zn_cluster_get_number(cluster);
  r->cluster = nullptr;
  u64 es = 0;
  if (!r->no_compaction && r->has_zero) {
    bool compacted = false;
    es = compact_unavailable_ignored(
        zn_delete_compact_cluster(r->pool, r->view, cluster, 0, &compacted, r->log, true, nullptr));
  } else {
    es = zn_cluster_view_check_in(r->view, cluster, 0);
  }
  r->has_zero = false;
  // Each copy is let go whatever happened before it: the blocklets it
  // stands for are already checked in without their flag, so no later
  // deletion would look for it again. The first error is the answer.
  u32 previous = 0;
  bool have_previous = false;
  for (const zn_blocklet_hash& hash : r->release) {
    u32 copy = 0;
    const u64 released = release_copy(r, hash, number, &copy);
    if (released == 0 && copy != 0) {
      if (have_previous && copy != previous && !r->no_compaction) {
        bool compacted = false;
        es = es_merge(es, compact_unavailable_ignored(zn_delete_compact_cluster_number(
                              r->pool, r->view, previous, 0, &compacted, r->log, nullptr)));
      }
      previous = copy;
      have_previous = true;
    }
    es = es_merge(es, released);
  }
  if (have_previous && !r->no_compaction) {
    bool compacted = false;
    es = es_merge(es, compact_unavailable_ignored(zn_delete_compact_cluster_number(
                          r->pool, r->view, previous, 0, &compacted, r->log, nullptr)));
  }
  r->release.clear();
  return es;
}

// One item: the blocklet found in its cluster by the partial hash, checked
// against the BLOB's hash, its count lowered. *skipped when it was left.
u64 delete_item_blocklet(range* r, const delete_item& item, const zn_blob_blocklet* bb) {
  if (item.cluster > zn_cluster_view_get_highest_cluster_number(r->view)) {
    r->missing = true;
    return 0;
  }
  if (r->cluster != nullptr && zn_cluster_get_number(r->cluster) != item.cluster) {
    if (const u64 es = finish_cluster(r)) return es;
  }
  if (r->cluster == nullptr) {
    if (const u64 es = zn_cluster_view_check_out(r->view, r->log, item.cluster, 0, &r->cluster))
      return es;
  }
  zn_cluster* cluster = r->cluster;
  const i64 found = zn_cluster_find_blocklet_key(cluster, item.partial);
  if (found < 0) {
    const u64 p = item.partial;
    u8 bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<u8>(p >> (8 * (7 - i)));
    DELETE_WARN(r->log,
                "Error deleting blocklet with partial hash %s in cluster %u: blocklet is missing.",
                zn_hex_text(bytes, 8, true).c_str(), item.cluster);
    r->missing = true;
    return 0;
  }
  const u32 at = static_cast<u32>(found);
  if (zn_blob_test_flag(r->blob, ZN_BLOB_FLAG_REFERENCES_REQUIRED) &&
      zn_cluster_awaits_reference_rebuild(cluster))
    return 0;
  zn_cluster_blocklet_entry be;
  zn_cluster_get_blocklet_entry(cluster, at, &be);
  const u64 width = zn_zarnel_get_hash_width(r->pool);
  if (zn_blob_get_hash_width(r->blob) == width) {
    u8 expected[ZN_BLOCKLET_HASH_MAX_WIDTH] = {};
    zn_blob_blocklet_get_hash(bb, expected, width);
    if (std::memcmp(expected, be.hash.bytes, width) != 0) {
      char line[512];
      std::snprintf(line, sizeof line,
                    "partial hash %" PRIX64
                    " matched blocklet %u in cluster %u with full hash %s. BLOB being deleted "
                    "expected a blocklet with full hash %s.",
                    item.partial, at, item.cluster, zn_hex_text(be.hash.bytes, width).c_str(),
                    zn_hex_text(expected, width).c_str());
      DELETE_WARN(r->log, "Inconsistency found while deleting blocklet: %s", line);
      zn_blocklet_quarantine_record(r->quarantine, r->log, cluster, at, kReasonInconsistent,
                                    rope_create(line));
      return 0;
    }
  }
  if (be.reference_count < r->decrement) {
    r->low = true;
    zn_blocklet_quarantine_record(
        r->quarantine, r->log, cluster, at, kReasonLow,
        rope_create_printf("reference count was %u and we tried to decrement by %u",
                           be.reference_count, r->decrement));
  }
  bool suspect = false;
  const u32 now = zn_cluster_decrement_reference_count(r->log, cluster, statistics_of(r->pool), at,
                                                       r->decrement, r->statistics, &suspect);
  if (now == 0) r->has_zero = true;
  const u64 threshold = setting(r->pool, ZN_SETTING_DeduplicateThreshold);
  if ((now == 0 || now <= threshold) && (be.flags & ZN_BLOCKLET_FLAG_DUPLICATED) != 0) {
    zn_cluster_set_blocklet_flags(cluster, at, ZN_BLOCKLET_FLAG_DUPLICATED, false);
    zn_blocklet_hash hash;
    zn_blocklet_hash_initialise(&hash, be.hash.bytes, be.hash.width);
    r->release.push_back(hash);
  }
  r->list.input_bytes += be.data_length;
  r->list.input_blocklets += 1;
  if ((be.flags & ZN_BLOCKLET_FLAG_META_DATA) != 0) {
    r->list.filtered_bytes += be.data_length;
    r->list.filtered_blocklets += 1;
  }
  return 0;
}

// Rebuilds a BLOB cut short by a cancellation: an instance of the
// positions not processed, holding multiplier BLOB and decrement blocklet
// references, so that deleting it again takes exactly what is left. A
// stored BLOB's list cannot be cut where it lies, so the rest is written
// as a new instance and the original, at 0, leaves the tree with the
// deletion. It stays under the BLOB's own tag, with the flags its
// statistics were counted with, so that the same deletion asked again
// finds and completes it: the cancelled flag would hide it from every
// look-up by tag. Only a BLOB that answered to no tag already (a
// cancelled or unfinished one) is rebuilt cancelled, for the clean-up of
// cancelled BLOBs. *length gets the rebuilt BLOB's length.
u64 rebuild_cancelled(range* r, const std::vector<u64>& positions, u32 multiplier, u64* length) {
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(r->pool);
  zn_blob* rebuilt = nullptr;
  u64 es =
      zn_blob_tree_new_blob(tree, r->log, zn_blob_get_hash_width(r->blob),
                            zn_blob_test_flag(r->blob, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR), &rebuilt);
  if (es != 0) return es;
  // Runs of consecutive positions, read from the original in windows.
  for (size_t i = 0; i < positions.size() && es == 0;) {
    size_t j = i + 1;
    while (j < positions.size() && positions[j] == positions[j - 1] + 1) j++;
    es = zn_blob_append_blocklets_from(rebuilt, r->blob, positions[i], j - i, r->log);
    i = j;
  }
  if (es == 0) {
    zn_blob_set_reference_counts(rebuilt, r->log, multiplier, r->decrement);
    zn_blob_set_flag(rebuilt, r->log, ZN_BLOB_FLAG_PARTIAL, false);
    if (zn_blob_test_flag(r->blob, ZN_BLOB_FLAG_CANCELLED) ||
        zn_blob_test_flag(r->blob, ZN_BLOB_FLAG_PARTIAL)) {
      zn_blob_set_flag(rebuilt, r->log, ZN_BLOB_FLAG_CANCELLED, true);
    } else {
      for (u32 flag :
           {ZN_BLOB_FLAG_POSSIBLY_CORRUPT, ZN_BLOB_FLAG_FILTERED, ZN_BLOB_FLAG_SKIPPED_FILTER,
            ZN_BLOB_FLAG_BUDGET_LIMITED, ZN_BLOB_FLAG_REFERENCES_REQUIRED})
        if (zn_blob_test_flag(r->blob, flag)) zn_blob_set_flag(rebuilt, r->log, flag, true);
      u8 tag[ZN_BLOB_TAG_MAX_WIDTH] = {};
      zn_blob_get_tag(r->blob, tag);
      zn_blob_set_tag(rebuilt, tag);
    }
    es = zn_blob_save(rebuilt, r->log);
  }
  if (es == 0) *length = zn_blob_get_length(rebuilt);
  zn_blob_destroy(rebuilt);
  return es;
}

bool less_forwards(const delete_item& a, const delete_item& b) {
  if (a.log_offset != b.log_offset) return a.log_offset < b.log_offset;
  if (a.cluster != b.cluster) return a.cluster < b.cluster;
  return a.number < b.number;
}

bool less_backwards(const delete_item& a, const delete_item& b) { return a.number > b.number; }

}  // namespace

// ================================================================== the range engine

namespace {

// The range engine; a range that is not `stoppable` never stops for a
// hard termination. *rebuilt (may be NULL) tells whether a cancelled range
// left what it did not reach in a rebuilt BLOB.
u64 delete_range(zn_zarnel* pool, zn_cluster_view* view, zn_session_journal* journal,
                 zn_transaction* t, zn_blob* blob, u64 first, u64 count, u32 multiplier,
                 u32 decrement, bool no_compaction, bool backwards, bool apply_statistics,
                 zn_operation_statistics* statistics, log_object* log, bool stoppable,
                 bool* rebuilt) {
  if (rebuilt != nullptr) *rebuilt = false;
  if (setting(pool, ZN_SETTING_ReferenceCounting_) == 0 || count == 0) return 0;
  u64 batch = std::max<u64>(1, setting(pool, ZN_SETTING_DeleteBufferSize_) / 32);
  batch = std::min(batch, count);

  range r;
  r.pool = pool;
  r.view = view;
  r.journal = journal;
  r.transaction = t;
  r.blob = blob;
  r.log = log;
  r.decrement = decrement;
  r.no_compaction = no_compaction;
  r.statistics = statistics;
  u64 es = 0;
  bool list_corrupt = false;
  bool cancelled = false;
  std::vector<u64> left;  // positions not processed, when cancelled
  for (u64 k = 0; k * batch < count && es == 0 && !list_corrupt; k++) {
    const u64 n = std::min(batch, count - k * batch);
    const u64 start = backwards ? first + count - k * batch - n : first + k * batch;
    // a. The batch's blocklets.
    std::vector<delete_item> items;
    std::vector<zn_blob_blocklet*> kept;
    // The batch's pattern blocklets: counted as they are read, they are
    // still the rest's when the batch is cancelled.
    std::vector<std::pair<u64, u32>> patterns;  // position, data length
    for (u64 i = 0; i < n; i++) {
      const u64 position = start + i;
      zn_blob_blocklet* one = zn_blob_blocklet_create(zn_blob_get_hash_width(blob));
      u64 read = zn_blob_get_blocklet(blob, position, log, one);
      u64 number = position;
      if (read == 0) read = zn_blob_get_blocklet_number(blob, position, log, &number);
      if (read != 0) {
        zn_blob_blocklet_destroy(one);
        if (es_code(read) == ZN_ERROR_CORRUPTION) {
          es_free(read);
          DELETE_WARN(log, "Error deleting blocklets, blocklet list corrupt. Ignored.");
          list_corrupt = true;
          break;
        }
        es = read;
        break;
      }
      if ((zn_blob_blocklet_get_flags(one) & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0) {
        r.list.input_bytes += zn_blob_blocklet_get_data_length(one);
        r.list.input_blocklets += 1;
        patterns.emplace_back(position, zn_blob_blocklet_get_data_length(one));
        zn_blob_blocklet_destroy(one);
        continue;
      }
      delete_item item{zn_blob_blocklet_get_partial_hash(one),
                       zn_blob_blocklet_get_cluster_number(one),
                       0,
                       0,
                       number,
                       position,
                       false};
      if (const u64 o =
              zn_cluster_view_get_header_log_offset(view, item.cluster, &item.log_offset)) {
        es_free(o);
        item.log_offset = 0xFFFFFFFF;
      }
      items.push_back(item);
      kept.push_back(one);
    }
    if (es != 0) {
      for (auto* one : kept) zn_blob_blocklet_destroy(one);
      break;
    }
    // b. The order clusters are visited in; each item keeps its blocklet.
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return backwards ? less_backwards(items[a], items[b]) : less_forwards(items[a], items[b]);
    });
    // c, d. The batch's quarantine record and its clusters open in the journal.
    es = zn_blocklet_quarantine_create(t, blob, log, &r.quarantine);
    array_t* numbers = array_create(sizeof(u32));
    for (const delete_item& item : items) {
      bool seen = false;
      for (u64 j = 0; j < array_get_length(numbers) && !seen; j++)
        seen = *static_cast<u32*>(array_get_element(numbers, j)) == item.cluster;
      if (!seen) array_append(numbers, &item.cluster);
    }
    if (es == 0 && array_get_length(numbers) != 0)
      es = zn_session_journal_open_clusters(journal, log, numbers);
    // e, f. Each item.
    for (size_t i = 0; i < order.size() && es == 0; i++) {
      delete_item& item = items[order[i]];
      if (stoppable) es = zn_wrap_check_hard_termination(ZN_ERROR_CANCELLED, "85313D3A");
      if (es == 0) es = delete_item_blocklet(&r, item, kept[order[i]]);
      if (es == 0) item.done = true;
    }
    // g. The batch's end.
    es = es_merge(es, finish_cluster(&r));
    if (array_get_length(numbers) != 0)
      es = es_merge(es, zn_session_journal_close_clusters(journal, log, numbers));
    array_destroy(numbers);
    if (r.quarantine != nullptr) {
      // Only low counts make the counts untrusted: the record also holds
      // hash inconsistencies and copies that were kept.
      if (r.low)
        DELETE_WARN(log,
                    "Blocklet reference counts were detected as untrusted while deleting BLOB %s "
                    "with serial %u and sequence number %lu, from BLOB tree %u.",
                    tag_text(pool,
                             [&] {
                               static thread_local u8 tag[64];
                               zn_blob_get_tag(blob, tag);
                               return tag;
                             }())
                        .c_str(),
                    zn_blob_get_serial_number(blob),
                    static_cast<unsigned long>(zn_blob_get_sequence_number(blob)),
                    zn_blob_get_sub_tree_id(blob));
      zn_blocklet_quarantine_report_low_references(r.quarantine);
      r.quarantine = nullptr;
      r.low = false;
    }
    if (es != 0 && es_code(es) == ZN_ERROR_CANCELLED) {
      cancelled = true;
      for (size_t i = 0; i < items.size(); i++)
        if (!items[i].done) left.push_back(items[i].position);
      for (const auto& [position, length] : patterns) {
        left.push_back(position);
        r.list.input_bytes -= length;
        r.list.input_blocklets -= 1;
      }
      // The later batches are not processed at all.
      const u64 processed_end = (k + 1) * batch;
      for (u64 j = processed_end; j < count; j++)
        left.push_back(backwards ? first + count - 1 - j : first + j);
      std::sort(left.begin(), left.end());
    }
    for (auto* one : kept) zn_blob_blocklet_destroy(one);
  }

  if (es == 0 && r.missing)
    DELETE_WARN(
        log, "Error deleting BLOB %s blocklets %lu-%lu, some blocklets were missing. Ignored.",
        [&] {
          u8 tag[64];
          zn_blob_get_tag(blob, tag);
          return tag_text(pool, tag);
        }()
            .c_str(),
        0ul, static_cast<unsigned long>(count - 1));
  if (cancelled) {
    // What was processed is made durable first, so that the rebuilt BLOB
    // never names a blocklet whose count already went down.
    u64 more = zn_cluster_view_flush(view, log);
    u64 length = 0;
    if (more == 0) more = rebuild_cancelled(&r, left, multiplier, &length);
    if (more != 0) {
      es_add(more, "Error rebuilding cancelled BLOB.");
      es = es_merge(es, more);
    } else {
      if (rebuilt != nullptr) *rebuilt = true;
      // A BLOB's length runs to its last blocklet's end, so the rebuilt
      // one's deletion takes off the bytes of the blocklets processed here
      // as well, as long as it still reaches as far: only what lies past
      // its end is this range's to take off.
      const u64 whole = zn_blob_get_length(blob);
      r.list.input_bytes = static_cast<i64>(whole > length ? whole - length : 0);
    }
  }
  if (es != 0 || apply_statistics) apply_list(pool, log, r.list, multiplier);
  return es;
}

}  // namespace

u64 zn_delete_blocklets(zn_zarnel* pool, zn_cluster_view* view, zn_session_journal* journal,
                        zn_transaction* t, zn_blob* blob, u64 first, u64 count, u32 multiplier,
                        u32 decrement, bool no_compaction, bool backwards, bool apply_statistics,
                        zn_operation_statistics* statistics, log_object* log) {
  return delete_range(pool, view, journal, t, blob, first, count, multiplier, decrement,
                      no_compaction, backwards, apply_statistics, statistics, log, true, nullptr);
}

// A store's rollback is what a termination relies on to leave the counts
// as they were before the store: stopping it part-way would keep the
// references it was taking back, so it runs to its end.
u64 zn_delete_blocklets_all(zn_zarnel* pool, zn_cluster_view* view, zn_session_journal* journal,
                            zn_transaction* t, zn_blob* blob, u32 multiplier, u32 decrement,
                            bool no_compaction, bool backwards, log_object* log) {
  return delete_range(pool, view, journal, t, blob, 0, zn_blob_get_blocklet_count(blob), multiplier,
                      decrement, no_compaction, backwards, true, nullptr, log, false, nullptr);
}

// ================================================================== compaction of one cluster

u64 zn_delete_compact_cluster(zn_zarnel* pool, zn_cluster_view* view, zn_cluster* cluster,
                              u32 flags, bool* compacted, log_object* log, bool modified,
                              u64* reclaimed) {
  (void)modified;
  bool done = false;
  u64 bytes = 0;
  const u32 number = zn_cluster_get_number(cluster);
  // The hashes are taken before the blocklets go: once compacted, their
  // index entries would name data the cluster no longer holds.
  array_t* hashes = zn_cluster_get_unreferenced_count(cluster) != 0
                        ? zn_cluster_get_unreferenced_hashes(cluster)
                        : nullptr;
  u64 es = zn_cluster_view_compact(view, log, cluster, &bytes, &done);
  if (hashes != nullptr && (es != 0 || !done)) {
    array_destroy(hashes);
    hashes = nullptr;
  }
  es = es_merge(es, zn_cluster_view_check_in(view, cluster, flags));
  if (compacted != nullptr) *compacted = es == 0 && done;
  if (reclaimed != nullptr) *reclaimed = es == 0 ? bytes : 0;
  if (hashes != nullptr) {
    zn_index* index = zn_zarnel_get_index(pool);
    for (u64 i = 0; i < array_get_length(hashes) && es == 0; i++) {
      const u8* hash = static_cast<const u8*>(array_get_element(hashes, i));
      zn_cycle_lock lock{};
      zn_index_lock_cycle_of_hash(index, log, hash, &lock);
      es = zn_index_delete_entry(index, log, &lock, hash, number);
      zn_index_delete_stale_entries(index, log, &lock);
    }
    array_destroy(hashes);
  }
  return es;
}

u64 zn_delete_compact_cluster_number(zn_zarnel* pool, zn_cluster_view* view, u32 cluster_number,
                                     u32 flags, bool* compacted, log_object* log, u64* reclaimed) {
  if (compacted != nullptr) *compacted = false;
  if (reclaimed != nullptr) *reclaimed = 0;
  zn_cluster* cluster = nullptr;
  const u64 es = zn_cluster_view_check_out(
      view, log, cluster_number,
      ZN_CLUSTER_CACHE_CHECK_OUT_INDEX_REFERENCED | ZN_CLUSTER_CACHE_CHECK_OUT_TRY, &cluster);
  if (es != 0 || cluster == nullptr) return es;
  return zn_delete_compact_cluster(pool, view, cluster, flags, compacted, log, false, reclaimed);
}

// ================================================================== BLOBs

namespace {

// What of one instance's figures a deletion of n references takes off the
// store's statistics.
enum class counted {
  all,
  // The range ended in error: it already took off the input and filtered
  // amounts of the blocklets it processed, and the rest stays referenced.
  without_blocklets,
  // The range was cancelled and what it did not reach was rebuilt: the
  // rebuilt instance carries the references, the flags and the rest of
  // the amounts, and its own deletion takes them off. Only the figures of
  // the cluster statistics, which it does not carry, go now.
  cluster_statistics,
};

// Takes n references of one instance off the store's statistics.
void count_deleted(zn_zarnel* pool, zn_cluster_view* view, log_object* log, zn_blob* blob, u64 n,
                   bool lost_all, counted what, zn_operation_statistics* statistics) {
  zn_statistics* st = statistics_of(pool);
  const i64 r = static_cast<i64>(n);
  const i64 length = static_cast<i64>(zn_blob_get_length(blob));
  const u32 flags = zn_blob_get_flags(blob);
  if (what == counted::all) {
    zn_statistics_subtract(st, log, ZN_STAT_INPUT_BLOCKLETS,
                           r * static_cast<i64>(zn_blob_get_blocklet_count(blob)));
    zn_statistics_subtract(st, log, ZN_STAT_INPUT_BYTES, r * length);
    zn_statistics_subtract(st, log, ZN_STAT_FILTERED_BLOCKLETS,
                           r * static_cast<i64>(zn_blob_get_metadata_blocklet_count(blob)));
    zn_statistics_subtract(st, log, ZN_STAT_FILTERED_BYTES,
                           r * static_cast<i64>(zn_blob_get_metadata_length(blob)));
  }
  if (what != counted::cluster_statistics) {
    zn_statistics_subtract(st, log, ZN_STAT_INPUT_BLOBS, r);
    if ((flags & ZN_BLOB_FLAG_FILTERED) != 0)
      zn_statistics_subtract(st, log, ZN_STAT_FILTERED_BLOBS, r);
    if ((flags & ZN_BLOB_FLAG_BUDGET_LIMITED) != 0 && lost_all)
      zn_statistics_subtract(st, log, ZN_STAT_BUDGET_LIMITED_BLOBS, 1);
  }
  if ((flags & ZN_BLOB_FLAG_NEW_STATS) != 0) {
    zn_statistics_subtract(st, log, zn_statistics_blob_size_id(zn_blob_get_length(blob)), r);
    zn_statistics_subtract(st, log, ZN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, r * length);
    zn_statistics_subtract(st, log, ZN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                           r * static_cast<i64>(zn_blob_get_non_linear_segment_count(blob)));
  }
  if (statistics != nullptr && what != counted::cluster_statistics) {
    if (zn_cluster_view_is_rebuilding(view)) {
      statistics->valid = false;
    } else {
      statistics->input += n * static_cast<u64>(length);
      statistics->valid = true;
    }
  }
}

// How an instance's deletion counts, from how its range ended.
counted counted_after(u64 range_error, bool rebuilt) {
  if (range_error == 0) return counted::all;
  return rebuilt ? counted::cluster_statistics : counted::without_blocklets;
}

// An instance that keeps references but whose blocklets could not all be
// read: flagged possibly corrupt so that verification looks at it.
u64 mark_corrupt_kept(zn_zarnel* pool, zn_blob* blob, const u8* tag, log_object* log) {
  zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  const u64 es = zn_blob_update_header(blob, false, false, log);
  DELETE_WARN(log,
              "BLOB blocklets or blocklet list was found to be corrupt while deleting BLOB %s. Not "
              "all blocklets could be deleted. May leak space in Zarnel.",
              tag_text(pool, tag).c_str());
  return es;
}

// The end of one instance's step: an instance left without references
// leaves the tree after success, a cancellation whose rest was rebuilt,
// or corruption. A cancelled one whose rest could not be rebuilt stays
// (at 0, a deletion in progress): it is the only record of what is left.
u64 end_instance(zn_zarnel* pool, zn_blob* blob, const u8* tag, u64 es, bool rebuilt,
                 log_object* log) {
  const u32 code = es == 0 ? 0 : es_code(es);
  if (zn_blob_get_blob_reference_count(blob) == 0) {
    HX_ASSERT(zn_blob_get_blocklet_reference_count(blob) == 0,
              "BLOB with no reference count owns blocklets.");
    if (code == 0 || (code == ZN_ERROR_CANCELLED && rebuilt) || code == ZN_ERROR_CORRUPTION)
      es = es_merge(es, zn_blob_tree_delete_blob(zn_zarnel_get_blob_tree(pool), blob, log));
    if (code == ZN_ERROR_CORRUPTION) {
      es_free(es);
      es = 0;
    }
  } else if (code == ZN_ERROR_CORRUPTION) {
    es_free(es);
    es = mark_corrupt_kept(pool, blob, tag, log);
  }
  return es;
}

struct observation {
  hx_observe_t* observe;
  void set(const char* key, const std::string& value) {
    if (observe != nullptr) hx_observe_set_value(observe, key, value.c_str(), 0);
  }
  ~observation() {
    if (observe == nullptr) return;
    for (const char* key : {kKeyTag, kKeyAmount, kKeyReferences})
      if (const u64 es = hx_observe_remove(observe, key, 0)) es_free(es);
  }
};

u64 compaction_unavailable() {
  const u64 es = es_create(ZN_ERROR_TEMPORARILY_UNAVAILABLE, "Internal reference #6E0C5B21.");
  es_add(es, "Compact operations are temporarily unavailable.");
  return es;
}

u64 not_in_pool(zn_zarnel* pool, const u8* tag) {
  zn_blob_tag shown;
  zn_blob_tag_initialise(&shown, tag, zn_zarnel_get_tag_width(pool));
  const u64 es = es_create(ZN_ERROR_BLOB_NOT_FOUND, "Internal reference #9B64E0C7.");
  zn_error_add_blob_not_found(es, &shown);
  zn_blob_tag_finalise(&shown);
  return es;
}

// zn_delete_blob with the operation held and the tag protected.
u64 delete_references(zn_transaction* t, log_object* log, const zn_delete_request* request,
                      zn_operation_statistics* statistics, observation* seen) {
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
  const u8* tag = request->tag;
  u8 found = 0;
  u64 total = 0;
  u64 es = zn_blob_tree_query_blob(tree, tag, ZN_BLOB_LOCK_UNLOCKED, log, &found, &total, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  if (es != 0) return es;
  seen->set(kKeyReferences, std::to_string(total));
  if (found == 0) return not_in_pool(pool, tag);
  if (request->amount > total) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Internal reference #2C7F19A4.");
    es_add(es, "The delete reference count argument is higher than the BLOB reference count.");
    return es;
  }
  const u64 tenure = setting(pool, ZN_SETTING_BLOBTenureThreshold_);
  if (total >= tenure) return 0;

  zn_session_journal* journal = zn_transaction_get_session_journal(t);
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  if ((es = zn_session_journal_open_blob(journal, log, tag)) != 0) return es;
  u64 remaining = request->amount;
  while (remaining != 0 && es == 0) {
    zn_blob* blob = nullptr;
    es = zn_blob_tree_find_blob(tree, tag, ZN_BLOB_LOCK_UNLOCKED, 0, ZN_BLOB_TREE_FAIL_UNAVAILABLE,
                                log, nullptr, &blob);
    if (es != 0) break;
    if (blob == nullptr) {
      // The query counted references no instance holds any more.
      es = es_create(ZN_ERROR_INTERNAL, "Internal reference #51D8A0F3.");
      es_add(es, "BLOB %s has fewer references than its query counted.",
             tag_text(pool, tag).c_str());
      break;
    }
    const u32 count = zn_blob_get_blob_reference_count(blob);
    HX_ASSERT(count < tenure, "Attempting to delete tenured BLOB.");
    const u32 n = static_cast<u32>(std::min<u64>(remaining, count));
    bool rebuilt = false;
    if (n == count) {
      const u32 blocklet_count = zn_blob_get_blocklet_reference_count(blob);
      zn_blob_subtract_reference_counts(blob, n, blocklet_count);
      es = zn_blob_save(blob, log);
      if (es == 0) {
        if (blocklet_count > 0)
          es = delete_range(pool, view, journal, t, blob, 0, zn_blob_get_blocklet_count(blob), n,
                            blocklet_count, request->no_compaction != 0, false, false, statistics,
                            log, true, &rebuilt);
        count_deleted(pool, view, log, blob, n, true, counted_after(es, rebuilt), statistics);
      }
    } else {
      zn_blob_subtract_reference_counts(blob, n, 0);
      es = zn_blob_save(blob, log);
      if (es == 0) count_deleted(pool, view, log, blob, n, false, counted::all, statistics);
    }
    es = end_instance(pool, blob, tag, es, rebuilt, log);
    zn_blob_destroy(blob);
    remaining -= n;
  }
  es = es_merge(es, zn_session_journal_close_blob(journal, log, tag));
  return es;
}

u64 delete_all(zn_transaction* t, log_object* log, const u8* tag, bool no_compaction,
               zn_operation_statistics* statistics) {
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
  zn_session_journal* journal = zn_transaction_get_session_journal(t);
  zn_cluster_view* view = zn_transaction_get_cluster_view(t);
  u64 es = zn_session_journal_open_blob(journal, log, tag);
  if (es != 0) return es;
  const u64 blocklet_tenure = setting(pool, ZN_SETTING_BlockletTenureThreshold_);
  zn_blob_iterator* it =
      zn_blob_iterator_create_for_tag(tree, tag, ZN_BLOB_LOCK_UNLOCKED, ZN_BLOB_ITERATOR_FORWARD);
  while (es == 0) {
    zn_blob* blob = nullptr;
    if ((es = zn_blob_iterator_next(it, log, &blob)) != 0 || blob == nullptr) break;
    const u32 blob_count = zn_blob_get_blob_reference_count(blob);
    const u32 blocklet_count = zn_blob_get_blocklet_reference_count(blob);
    zn_blob_set_reference_counts(blob, log, 0, 0);
    es = zn_blob_save(blob, log);
    bool rebuilt = false;
    if (es == 0) {
      if (blocklet_count > 0 && blocklet_count < blocklet_tenure)
        es = delete_range(pool, view, journal, t, blob, 0, zn_blob_get_blocklet_count(blob),
                          blob_count, blocklet_count, no_compaction, false, false, statistics, log,
                          true, &rebuilt);
      count_deleted(pool, view, log, blob, blob_count, true, counted_after(es, rebuilt),
                    statistics);
    }
    es = end_instance(pool, blob, tag, es, rebuilt, log);
    zn_blob_destroy(blob);
  }
  zn_blob_iterator_destroy(it);
  es = es_merge(es, zn_session_journal_close_blob(journal, log, tag));
  return es;
}

}  // namespace

namespace {

// Step 1's refusal: compaction at once while the pool's states turn it off.
bool compaction_refused(zn_zarnel* pool, bool no_compaction) {
  return !no_compaction &&
         zn_states_get(zn_zarnel_get_states(pool), ZN_STATES_COMPACT_DISABLED) == 1;
}

// Protects the tag for the deletion, waiting for it or answering 10019.
u64 protect(zn_blob_tree* tree, const u8* tag, bool wait, zn_blob_record** record) {
  if (wait) {
    *record = zn_blob_tree_protect_tag(tree, tag, ZN_BLOB_LOCK_DELETE);
    return 0;
  }
  if (zn_blob_tree_try_protect_tag(tree, tag, ZN_BLOB_LOCK_DELETE, record)) return 0;
  *record = nullptr;
  const u64 es = es_create(ZN_ERROR_BUSY, "Internal reference #7D2E4B90.");
  es_add(es, "BLOB is in use by another operation.");
  return es;
}

}  // namespace

u64 zn_delete_blob(zn_transaction* t, log_object* log, const zn_delete_request* request,
                   zn_operation_statistics* statistics) {
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  const std::string text = tag_text(pool, request->tag);
  u64 es = 0;
  if (request->amount == 0) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Internal reference #0A93E6D4.");
    es_add(es, "Reference count is zero.");
  } else if (compaction_refused(pool, request->no_compaction != 0)) {
    es = compaction_unavailable();
  } else if ((es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
                                                  ZN_ACCESS_WAIT)) == 0) {
    zn_statistics_add(statistics_of(pool), log, ZN_STAT_OP_DELETE_BLOB_COUNT, 1);
    if (zn_zarnel_get_operation_logging(pool))
      log_optional(log, LOG_INFORMATION, "Deleting %u BLOB %s.", request->amount, text.c_str());
    observation seen{zn_transaction_get_observe(t)};
    seen.set(kKeyTag, text);
    seen.set(kKeyAmount, std::to_string(request->amount));
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
    zn_blob_record* record = nullptr;
    es = protect(tree, request->tag, request->wait != 0, &record);
    if (es == 0) {
      es = delete_references(t, log, request, statistics, &seen);
      zn_blob_tree_unprotect_tag(tree, record, request->tag, ZN_BLOB_LOCK_DELETE);
    }
    zn_transaction_finish_operation(t);
  }
  if (es != 0) es_add(es, "Error deleting BLOB %s.", text.c_str());
  return es;
}

u64 zn_delete_blob_all(zn_transaction* t, log_object* log, const u8* tag, u32 tag_flags,
                       zn_operation_statistics* statistics) {
  zn_zarnel* pool = zn_transaction_get_zarnel(t);
  const std::string text = tag_text(pool, tag);
  const bool no_compaction = (tag_flags & ZN_DELETE_TAG_NO_COMPACTION) != 0;
  u64 es = 0;
  if (compaction_refused(pool, no_compaction)) {
    es = compaction_unavailable();
  } else if ((es = zn_transaction_start_operation(t, log, ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
                                                  ZN_ACCESS_WAIT)) == 0) {
    zn_statistics_add(statistics_of(pool), log, ZN_STAT_OP_DELETE_BLOB_COUNT, 1);
    if (zn_zarnel_get_operation_logging(pool))
      log_optional(log, LOG_INFORMATION, "Deleting all BLOB %s.", text.c_str());
    observation seen{zn_transaction_get_observe(t)};
    seen.set(kKeyTag, text);
    seen.set(kKeyAmount, "ALL");
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(pool);
    zn_blob_record* record = nullptr;
    es = protect(tree, tag, (tag_flags & ZN_DELETE_TAG_WAIT) != 0, &record);
    if (es == 0) {
      u8 found = 0;
      u64 total = 0;
      es = zn_blob_tree_query_blob(tree, tag, ZN_BLOB_LOCK_UNLOCKED, log, &found, &total, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
      if (es == 0) seen.set(kKeyReferences, std::to_string(total));
      if (es == 0 && found == 0) es = not_in_pool(pool, tag);
      if (es == 0) es = delete_all(t, log, tag, no_compaction, statistics);
      zn_blob_tree_unprotect_tag(tree, record, tag, ZN_BLOB_LOCK_DELETE);
    }
    zn_transaction_finish_operation(t);
  }
  if (es != 0) es_add(es, "Error deleting all BLOB %s.", text.c_str());
  return es;
}
