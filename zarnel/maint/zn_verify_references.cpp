#include "zarnel/maint/zn_verify_references.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/maint/zn_blob_order_iterator.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_delete.h"
#include "zarnel/view/zn_cluster_iterator.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

constexpr const char* kRunText = "Verifying blocklet reference counts";
constexpr u64 kRecordSize = 12;
constexpr u64 kSlotOverhead = 161;
constexpr u64 kBlobsPerCheck = 1024;
constexpr u64 kLargestHash = 64;

// What one BLOB's references on one blocklet add up to, against the
// blocklet's key: the counts are kept packed, as the cache budget assumes.
struct reference_record {
  u64 key;
  u32 counted;
} __attribute__((packed));
static_assert(sizeof(reference_record) == kRecordSize, "a reference record is 12 bytes");

// One cluster of the current batch.
struct cluster_slot {
  u32 cluster;                // 0 when unused
  reference_record* records;  // `capacity` records, `length` used, sorted by key
  u32 length;
  u32 capacity;
  hx_bitmap_t* placeholders;  // bit i: record i is a placeholder blocklet
  hx_mutex* mutex;            // "Cluster references: %lu", the slot's number from 1
  bool placeholder_failed;    // a placeholder could not be added: later counts pinned
  bool left_out;              // too many blocklets for the array: not recounted
  u32 left_out_blocklets;     // the blocklets such a cluster holds
};

u32 g_capacity_for_testing = 0;
u64 g_unreadable_at_for_testing = ~u64{0};

// ------------------------------------------------------------ slots

void free_slot(cluster_slot* s) {
  std::free(s->records);
  if (s->placeholders != nullptr) hx_bitmap_destroy(s->placeholders);
  if (s->mutex != nullptr) hx_mutex_destroy(s->mutex);
  delete s;
}

u64 make_slot(u64 number, u32 capacity, cluster_slot** out) {
  auto* s = new cluster_slot();
  s->capacity = capacity;
  s->records =
      static_cast<reference_record*>(std::malloc(std::max<u64>(capacity, 1) * kRecordSize));
  if (s->records == nullptr) {
    delete s;
    return es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Out of memory or other system resources.");
  }
  s->placeholders = hx_bitmap_create(std::max<u64>(capacity, 1));
  u64 es = zn_wrap_mutex_create(&s->mutex, HX_MUTEX_NO_LEVEL, "Cluster references: %lu",
                                static_cast<unsigned long>(number));
  if (es) {
    free_slot(s);
    return es;
  }
  *out = s;
  return 0;
}

void clear_slot(cluster_slot* s) {
  s->cluster = 0;
  s->length = 0;
  s->placeholder_failed = false;
  s->left_out = false;
  s->left_out_blocklets = 0;
  hx_bitmap_clear_all(s->placeholders);
}

// The position of `key` in the slot's records, or -1.
i64 find_record(const cluster_slot* s, u64 key) {
  u64 low = 0;
  u64 high = s->length;
  while (low < high) {
    const u64 mid = low + (high - low) / 2;
    const u64 k = s->records[mid].key;
    if (k == key) return static_cast<i64>(mid);
    if (k < key)
      low = mid + 1;
    else
      high = mid;
  }
  return -1;
}

// The record goes before the first larger key and its bit moves in at the
// same place, so records and bits stay side by side.
void zn_verify_references_insert_placeholder(cluster_slot* slot, u64 key, u32 count, bool bit) {
  HX_ASSERT(slot->length < slot->capacity, "This array must not grow.");
  HX_ASSERT(slot->length < hx_bitmap_get_size(slot->placeholders),
            "This array must not exceed the bitmap range.");
  HX_ASSERT(slot->cluster != 0, "Unused cluster.");
  u64 at = 0;
  while (at < slot->length && slot->records[at].key <= key) at++;
  std::memmove(&slot->records[at + 1], &slot->records[at], (slot->length - at) * kRecordSize);
  slot->records[at].key = key;
  slot->records[at].counted = count;
  slot->length++;
  hx_bitmap_insert_bit(slot->placeholders, at, bit);
}

void zn_verify_references_shrink_batch(std::vector<cluster_slot*>* slots, u64 length) {
  HX_ASSERT(length < slots->size(), "Array must shrink.");
  for (u64 i = length; i < slots->size(); i++) free_slot((*slots)[i]);
  slots->resize(length);
}

void zn_verify_references_destroy_batch(std::vector<cluster_slot*>* slots) {
  for (cluster_slot* s : *slots) free_slot(s);
  slots->clear();
}

// ------------------------------------------------------------ the phases' contexts

struct populate_context {
  zn_cluster_view* view;
  hash_table_t* map;  // cluster number -> slot index
  std::vector<cluster_slot*>* slots;
  log_object* log;
  zn_cluster_iterator* walk;  // every cluster, shared by the threads
  hx_progress* progress;
  u64 done;
  hx_mutex mutex;  // "Populate_RCV_array"
  u64 error;
};

struct calculate_context {
  zn_zarnel* pool;
  log_object* log;
  std::vector<cluster_slot*>* slots;
  u32 batch;
  hash_table_t* map;
  u32 lowest;
  u32 highest;
  u64 blob_count;
  hx_mutex mutex;  // "calculate_references"
  hx_progress* progress;
  u64 error;
  zn_blob_order_iterator* order;
  zn_cluster_view* view;
  u64 next;  // the next element index to hand out
  u64 chunk;
  u32 tenure;      // BlockletTenureThreshold_
  u64 hash_width;  // the pool's
  // A BLOB's list could not be read to its end: what it holds beyond the
  // damage went uncounted, so nothing this batch finds unreferenced may be
  // thrown away.
  std::atomic<bool> unreadable_list;
};

struct update_context {
  zn_zarnel* pool;
  log_object* log;
  zn_cluster_view* view;
  bool skip_compact;
  u32 batch;
  std::vector<cluster_slot*>* slots;
  hx_mutex mutex;  // "update_references"
  hx_progress* progress;
  u64 next;  // the next slot index to hand out
  u64 done;
  u64 error;
  zn_verify_references_counters counters;
  bool counting;  // ReferenceCounting_ is 1
  bool judge;     // CompactBlockletsWithSuspectReferences is 1
  u32 tenure;     // BlockletTenureThreshold_
};

cluster_slot* slot_of(hash_table_t* map, std::vector<cluster_slot*>* slots, u32 cluster) {
  const void* value = hash_table_lookup(map, &cluster);
  if (value == nullptr) return nullptr;
  u64 index = 0;
  std::memcpy(&index, value, sizeof index);
  return (*slots)[index];
}

// ------------------------------------------------------------ populate

// The cluster's keys into its slot, sorted, its placeholders marked. A
// cluster holding more blocklets than an array has room for can only come
// from a header read without the load's validation; it is left out whole
// rather than trusted.
u64 populate_cluster(populate_context* c, cluster_slot* s) {
  zn_cluster* cluster = nullptr;
  u64 es = zn_cluster_view_check_out(c->view, c->log, s->cluster, 0, &cluster);
  if (es) return es;
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  const u32 n = zn_cluster_get_blocklet_count(cluster);
  if (n > s->capacity) {
    log_optional(c->log, LOG_WARNING,
                 "Cluster %u holds %u blocklets, more than the %u a reference array has room "
                 "for. Its reference counts are left as they are.",
                 s->cluster, n, s->capacity);
    s->left_out = true;
    s->left_out_blocklets = n;
    return zn_cluster_view_check_in(c->view, cluster, 0);
  }
  for (u32 i = 0; i < n; i++) {
    s->records[i].key = zn_cluster_blocklets_get_hash_key(table, i);
    s->records[i].counted = 0;
  }
  s->length = n;
  std::qsort(s->records, n, kRecordSize, zn_verify_references_compare_keys);
  for (u32 i = 0; i < n; i++) {
    if (!zn_cluster_blocklets_is_placeholder(table, i)) continue;
    const i64 at = find_record(s, zn_cluster_blocklets_get_hash_key(table, i));
    HX_ASSERT(at >= 0, "Cluster blocklet vanished.");
    if (at >= 0) hx_bitmap_set_bit(s->placeholders, static_cast<u64>(at));
  }
  return zn_cluster_view_check_in(c->view, cluster, 0);
}

void zn_verify_references_populate(void* arg) {
  auto* c = static_cast<populate_context*>(arg);
  for (;;) {
    cluster_slot* s = nullptr;
    hx_mutex_lock(&c->mutex);
    while (c->error == 0) {
      u32 cluster = 0;
      const u64 es = zn_cluster_iterator_next(c->walk, &cluster);
      if (es) {
        c->error = es_merge(c->error, es);
        break;
      }
      if (cluster == 0) break;
      s = slot_of(c->map, c->slots, cluster);
      if (s != nullptr) break;
    }
    hx_mutex_unlock(&c->mutex);
    if (s == nullptr) break;
    const u64 es = populate_cluster(c, s);
    hx_mutex_lock(&c->mutex);
    if (es) {
      c->error = es_merge(c->error, es);
    } else {
      c->done++;
      if (const u64 cs = zn_progress_update_check_cancel(c->progress, c->done, false, c->log))
        c->error = es_merge(c->error, cs);
    }
    hx_mutex_unlock(&c->mutex);
  }
}

// ------------------------------------------------------------ calculate

// A BLOB referencing data its cluster lost, or a placeholder, is marked so
// verification and restores know it may not read back whole.
u64 flag_blob(calculate_context* c, zn_blob* blob) {
  u64 es = zn_blob_change_lock(blob, c->log, ZN_BLOB_LOCK_READ, ZN_BLOB_LOCK_WRITE);
  if (es) return es;
  if (zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT)) return 0;
  zn_blob_set_flag(blob, c->log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  return zn_blob_save(blob, c->log);
}

// A key the slot does not hold: the cluster itself is asked (under the
// slot's mutex, so one placeholder per key). Data it no longer holds gets a
// placeholder, so the references are kept and a later store may fill it.
u64 count_unknown_key(calculate_context* c, cluster_slot* s, zn_blob* blob,
                      const zn_blob_blocklet* bb, u64 key, u32 r, bool* flag) {
  zn_cluster* cluster = nullptr;
  u64 es = zn_cluster_view_check_out(c->view, c->log, s->cluster, 0, &cluster);
  if (es) return es;
  const u32 count = s->placeholder_failed ? c->tenure : r;
  const i64 found = zn_cluster_find_blocklet_key(cluster, key);
  if (found < 0) {
    // The placeholder holds this BLOB's references at once, so an unfinished
    // run never leaves it unreferenced for a compaction to take.
    u8 hash[kLargestHash] = {};
    const u64 width = zn_blob_blocklet_get_hash_width(bb);
    if (width <= kLargestHash) zn_blob_blocklet_get_hash(bb, hash, width);
    // A slot at capacity cannot take the record; the cluster's table is as
    // large, so it would refuse the placeholder as well.
    const bool added =
        s->length < s->capacity &&
        zn_cluster_add_placeholder_hash(
            cluster, c->log, zn_blob_blocklet_get_data_length(bb), hash,
            zn_blob_blocklet_test_flag(bb, ZN_BLOB_BLOCKLET_FLAG_METADATA), count) == 1;
    if (added) {
      zn_cluster_mark_modified(cluster, 2);
      zn_verify_references_insert_placeholder(s, key, count, true);
    } else {
      u8 tag[kLargestHash] = {};
      const u64 tag_width = std::min<u64>(zn_blob_get_tag_width(blob), kLargestHash);
      zn_blob_get_tag(blob, tag);
      log_optional(c->log, LOG_WARNING,
                   "BLOB %s was unable to add place holder blocklet %s to cluster %u.",
                   zn_hex_text(tag, tag_width, true).c_str(),
                   zn_hex_text(hash, std::min(width, kLargestHash), true).c_str(), s->cluster);
      s->placeholder_failed = true;
    }
    *flag = true;
  } else {
    const bool placeholder = zn_cluster_blocklets_is_placeholder(zn_cluster_get_blocklets(cluster),
                                                                 static_cast<u32>(found));
    if (s->length < s->capacity)
      zn_verify_references_insert_placeholder(s, key, count, placeholder);
    if (placeholder) *flag = true;
  }
  return zn_cluster_view_check_in(c->view, cluster, 0);
}

u64 count_blocklet(calculate_context* c, cluster_slot* s, zn_blob* blob, const zn_blob_blocklet* bb,
                   u32 r, bool* flag) {
  const u64 key = zn_blob_blocklet_get_partial_hash(bb);
  u64 es = 0;
  hx_mutex_lock(s->mutex);
  if (!s->left_out) {
    const i64 at = find_record(s, key);
    if (at >= 0) {
      reference_record& record = s->records[at];
      record.counted = zn_add_saturating(record.counted, r, c->tenure);
      if (hx_bitmap_test_bit(s->placeholders, static_cast<u64>(at))) *flag = true;
    } else {
      es = count_unknown_key(c, s, blob, bb, key, r, flag);
    }
  }
  hx_mutex_unlock(s->mutex);
  return es;
}

// One BLOB: the references it holds on the batch's clusters counted.
// BLOBs gone since the snapshot (5) are skipped. An unreadable BLOB or
// list (6) is counted as far as it can be read; the BLOB is flagged and
// the batch keeps its orphans, since they may be the unread part's.
u64 calculate_blob(calculate_context* c, u64 index) {
  zn_blob* blob = nullptr;
  u64 es = zn_blob_order_iterator_get_blob(c->order, index, c->log, &blob);
  if (es) {
    const u32 code = es_code(es);
    if (code != ZN_ERROR_BLOB_NOT_FOUND && code != ZN_ERROR_CORRUPTION) return es;
    if (code == ZN_ERROR_CORRUPTION) c->unreadable_list = true;
    es_free(es);
    return 0;
  }
  if (blob == nullptr) return 0;
  const u32 lowest = zn_blob_get_lowest_cluster(blob);
  const u32 highest = zn_blob_get_highest_cluster(blob);
  if (lowest != 0 && highest != 0 && (highest < c->lowest || lowest > c->highest)) {
    zn_blob_destroy(blob);
    return 0;
  }
  const u32 r = zn_blob_get_blocklet_reference_count(blob);
  const u64 n = zn_blob_get_blocklet_count(blob);
  zn_blob_blocklet* bb = zn_blob_create_blocklet(blob);
  bool flag = false;
  for (u64 j = 0; j < n && es == 0; j++) {
    if (j == g_unreadable_at_for_testing)
      es = es_create(ZN_ERROR_CORRUPTION, "Blocklet list made unreadable by a test.");
    else
      es = zn_blob_get_blocklet(blob, j, c->log, bb);
    if (es) {
      if (es_code(es) == ZN_ERROR_CORRUPTION) {
        es_free(es);
        es = 0;
        flag = true;
        c->unreadable_list = true;
      }
      break;
    }
    if (zn_blob_blocklet_test_flag(bb, ZN_BLOB_BLOCKLET_FLAG_PATTERN)) continue;
    cluster_slot* s = slot_of(c->map, c->slots, zn_blob_blocklet_get_cluster_number(bb));
    if (s == nullptr) continue;
    es = count_blocklet(c, s, blob, bb, r, &flag);
  }
  zn_blob_blocklet_destroy(bb);
  // Flagging waits for the tag's write lock: done without the phase's
  // mutex, since another thread may hold a read lock on another instance
  // of the same tag and want that mutex before it lets go.
  if (es == 0 && flag && !zn_blob_test_flag(blob, ZN_BLOB_FLAG_POSSIBLY_CORRUPT)) {
    es = flag_blob(c, blob);
    if (es && es_code(es) == ZN_ERROR_BLOB_NOT_FOUND) {
      es_free(es);
      es = 0;
    }
  }
  zn_blob_destroy(blob);
  return es;
}

void zn_verify_references_calculate(void* arg) {
  auto* c = static_cast<calculate_context*>(arg);
  const u64 length = zn_blob_order_iterator_get_length(c->order);
  u64 es = 0;
  u64 since_check = 0;
  for (bool stop = false; !stop;) {
    hx_mutex_lock(&c->mutex);
    const u64 first = c->error != 0 ? length : c->next;
    const u64 end = std::min(length, first + c->chunk);
    if (first < end) c->next = end;
    hx_mutex_unlock(&c->mutex);
    if (first >= end) break;
    for (u64 i = first; i < end; i++) {
      es = calculate_blob(c, i);
      if (es) {
        stop = true;
        break;
      }
      if (++since_check < kBlobsPerCheck) continue;
      since_check = 0;
      hx_mutex_lock(&c->mutex);
      if (c->error != 0) stop = true;
      const u64 cs = zn_progress_update_check_cancel(c->progress, c->next, false, c->log);
      if (cs) {
        c->error = es_merge(c->error, cs);
        stop = true;
      }
      hx_mutex_unlock(&c->mutex);
      if (stop) break;
    }
  }
  hx_mutex_lock(&c->mutex);
  c->error = es_merge(c->error, es);
  hx_mutex_unlock(&c->mutex);
}

// ------------------------------------------------------------ update

std::string blocklet_hash_text(const zn_cluster_blocklets* table, u32 index) {
  rope* text = zn_cluster_blocklets_get_hash_text(table, index);
  std::string out = rope_cstr(text);
  rope_destroy(text);
  return out;
}

// One cluster's stored counts set to the counted ones.
u64 update_cluster(update_context* c, cluster_slot* s, zn_verify_references_counters* totals) {
  zn_verify_references_counters n{};
  if (s->left_out) {
    n.missing = s->left_out_blocklets;
    log_optional(c->log, LOG_WARNING, "Cluster %u is missing %u referenced blocklets. NOT fixed.",
                 s->cluster, s->left_out_blocklets);
    zn_verify_references_add_counts(totals, &n);
    return 0;
  }
  zn_cluster* cluster = nullptr;
  u64 es = zn_cluster_view_check_out(c->view, c->log, s->cluster, 0, &cluster);
  if (es) return es;
  zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  zn_statistics* statistics = zn_zarnel_get_statistics(c->pool);
  zn_cluster_blocklets_set_reference_count_override(table, ZN_CLUSTER_BLOCKLETS_NO_OVERRIDE);
  bool modified = false;
  for (u32 k = 0; k < s->length; k++) {
    const i64 found = zn_cluster_find_blocklet_key(cluster, s->records[k].key);
    if (found < 0) {
      n.missing++;
      continue;
    }
    const u32 at = static_cast<u32>(found);
    const u32 stored = zn_cluster_get_reference_count(cluster, at);
    const bool referenced = zn_cluster_blocklets_is_referenced(table, at, c->judge);
    u32 counted = s->records[k].counted;
    bool compare = true;
    if (c->counting) {
      if (referenced && counted == 0) {
        n.orphans++;
        compare = false;
      }
    } else if (counted > 0) {
      counted = 1;
      s->records[k].counted = 1;
    } else if (referenced) {
      compare = false;
    }
    if (compare) {
      if (stored < c->tenure) {
        if (counted < stored) {
          n.high++;
          log_optional(c->log, LOG_INFORMATION,
                       "Cluster %u contains a blocklet with hash %s, with high reference count "
                       "%u, should be %u. Fixed.",
                       s->cluster, blocklet_hash_text(table, at).c_str(), stored, counted);
        } else if (counted > stored) {
          n.low++;
          log_optional(c->log, LOG_INFORMATION,
                       "Cluster %u contains a blocklet with hash %s, with low reference count "
                       "%u, should be %u. Fixed.",
                       s->cluster, blocklet_hash_text(table, at).c_str(), stored, counted);
        }
      } else {
        n.tenure++;
      }
    }
    if (counted != stored) {
      zn_cluster_set_reference_count(cluster, statistics, c->log, at, counted);
      zn_cluster_mark_modified(cluster, 2);
      modified = true;
    }
    if (zn_cluster_blocklets_test_flags(table, at, ZN_BLOCKLET_FLAG_SUSPECT)) {
      zn_cluster_header_set_blocklet_flags(zn_cluster_get_header(cluster), at,
                                           ZN_BLOCKLET_FLAG_SUSPECT, false);
      zn_cluster_mark_modified(cluster, 2);
      modified = true;
    }
  }
  if (n.orphans > 0 && !c->skip_compact) {
    bool compacted = false;
    es = zn_delete_compact_cluster(c->pool, c->view, cluster, 0, &compacted, c->log, modified,
                                   nullptr);
  } else {
    es = zn_cluster_view_check_in(c->view, cluster, 0);
  }
  if (n.orphans != 0 || n.high != 0 || n.low != 0 || n.tenure != 0)
    log_optional(c->log, LOG_WARNING,
                 "Cluster %u had %u orphan blocklets, %u blocklets with high reference counts, %u "
                 "blocklets with low reference counts and %u blocklets in tenure. Fixed.",
                 s->cluster, static_cast<u32>(n.orphans), static_cast<u32>(n.high),
                 static_cast<u32>(n.low), static_cast<u32>(n.tenure));
  if (n.missing != 0)
    log_optional(c->log, LOG_WARNING, "Cluster %u is missing %u referenced blocklets. NOT fixed.",
                 s->cluster, static_cast<u32>(n.missing));
  zn_verify_references_add_counts(totals, &n);
  return es;
}

void zn_verify_references_update(void* arg) {
  auto* c = static_cast<update_context*>(arg);
  zn_verify_references_counters totals{};
  for (;;) {
    hx_mutex_lock(&c->mutex);
    const u64 index = c->error != 0 ? c->slots->size() : c->next;
    if (index < c->slots->size()) c->next++;
    hx_mutex_unlock(&c->mutex);
    if (index >= c->slots->size()) break;
    const u64 es = update_cluster(c, (*c->slots)[index], &totals);
    hx_mutex_lock(&c->mutex);
    bool stop = false;
    if (es) {
      c->error = es_merge(c->error, es);
      stop = true;
    } else if (c->error != 0) {
      stop = true;
    } else {
      c->done++;
      if (const u64 cs = zn_progress_update_check_cancel(c->progress, c->done, false, c->log)) {
        c->error = es_merge(c->error, cs);
        stop = true;
      }
    }
    hx_mutex_unlock(&c->mutex);
    if (stop) break;
  }
  hx_mutex_lock(&c->mutex);
  zn_verify_references_add_counts(&c->counters, &totals);
  hx_mutex_unlock(&c->mutex);
}

// ------------------------------------------------------------ the run

struct run_settings {
  u64 cache_size;
  u64 threads;
  u32 tenure;
  bool counting;
  bool judge;
  u32 capacity;
  bool compact_disabled;  // ZN_STATES_COMPACT_DISABLED at the start
};

run_settings read_settings(zn_zarnel* pool) {
  const zn_settings* s = zn_zarnel_get_settings(pool);
  run_settings r{};
  r.cache_size =
      static_cast<u64>(zn_settings_get_integer(s, ZN_SETTING_ReferenceCountVerifyCacheSize));
  const i64 threads = zn_settings_get_integer(s, ZN_SETTING_VerifyBlockletsThreadCount);
  // The rules keep the count at 1 and above; zn_threads_start takes at
  // most ZN_THREADS_MAX.
  r.threads = threads < 1 ? 1 : std::min<u64>(static_cast<u64>(threads), ZN_THREADS_MAX);
  r.tenure = static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BlockletTenureThreshold_));
  r.counting = zn_settings_get_integer(s, ZN_SETTING_ReferenceCounting_) == 1;
  r.judge = zn_settings_get_integer(s, ZN_SETTING_CompactBlockletsWithSuspectReferences) == 1;
  r.capacity = zn_cluster_blocklets_get_maximum_count(s, zn_zarnel_get_states(pool));
  if (g_capacity_for_testing != 0) r.capacity = g_capacity_for_testing;
  // Compaction refuses every cluster (17) while the state is set, and the
  // recount is what clears it: orphans found then get count 0 and wait for
  // the next compaction instead of failing the run that restores trust.
  r.compact_disabled = zn_states_get(zn_zarnel_get_states(pool), ZN_STATES_COMPACT_DISABLED) == 1;
  return r;
}

struct batch {
  zn_zarnel* pool;
  log_object* log;
  zn_cluster_view* view;
  hx_observe_t* observer;
  bool skip_compact;
  const run_settings* settings;
  std::vector<cluster_slot*>* slots;
  hash_table_t* map;
  u32 number;
  bool unreadable_list;  // set by the calculation, see calculate_context
  char text[1024];
  u64* blob_count;
};

u64 run_populate(batch* b) {
  populate_context c{};
  c.view = b->view;
  c.map = b->map;
  c.slots = b->slots;
  c.log = b->log;
  u64 es = zn_cluster_iterator_create_unfiltered(b->view, &c.walk);
  if (es) return es;
  hx_mutex_init(&c.mutex, "Populate_RCV_array", HX_MUTEX_NO_LEVEL);
  c.progress = zn_progress_create_format(b->log, hash_table_get_count(b->map), b->observer,
                                         "%s: Populating references array", b->text);
  zn_progress_start(c.progress);
  es = zn_threads_start(zn_verify_references_populate, &c, "pop_refs", b->settings->threads);
  es = es_merge(es, c.error);
  zn_progress_finish(c.progress, es);
  zn_progress_destroy(c.progress);
  hx_mutex_finalise(&c.mutex);
  zn_cluster_iterator_destroy(c.walk);
  return es;
}

u64 run_calculate(batch* b, u32 lowest, u32 highest) {
  calculate_context c{};
  c.pool = b->pool;
  c.log = b->log;
  c.slots = b->slots;
  c.batch = b->number;
  c.map = b->map;
  c.lowest = lowest;
  c.highest = highest;
  c.blob_count = *b->blob_count;
  c.view = b->view;
  c.tenure = b->settings->tenure;
  u64 es = zn_blob_order_iterator_load_all(zn_zarnel_get_blob_tree(b->pool), b->log, &c.order);
  if (es) return es;
  const u64 length = zn_blob_order_iterator_get_length(c.order);
  c.chunk = std::max<u64>(1, (length + b->settings->threads - 1) / b->settings->threads);
  hx_mutex_init(&c.mutex, "calculate_references", HX_MUTEX_NO_LEVEL);
  c.progress = zn_progress_create_format(b->log, c.blob_count, b->observer,
                                         "%s: Calculating references", b->text);
  zn_progress_start(c.progress);
  es = zn_threads_start(zn_verify_references_calculate, &c, "calc_refs", b->settings->threads);
  es = es_merge(es, c.error);
  zn_progress_finish(c.progress, es);
  zn_progress_destroy(c.progress);
  hx_mutex_finalise(&c.mutex);
  if (es == 0) *b->blob_count = std::max<u64>(1, std::min(c.next, length));
  b->unreadable_list = c.unreadable_list;
  zn_blob_order_iterator_destroy(c.order);
  return es;
}

u64 run_update(batch* b, zn_verify_references_counters* counters) {
  update_context c{};
  c.pool = b->pool;
  c.log = b->log;
  c.view = b->view;
  c.skip_compact = b->skip_compact || b->settings->compact_disabled || b->unreadable_list;
  c.batch = b->number;
  c.slots = b->slots;
  c.counting = b->settings->counting;
  c.judge = b->settings->judge;
  c.tenure = b->settings->tenure;
  hx_mutex_init(&c.mutex, "update_references", HX_MUTEX_NO_LEVEL);
  c.progress = zn_progress_create_format(b->log, b->slots->size(), b->observer,
                                         "%s: Updating clusters", b->text);
  zn_progress_start(c.progress);
  u64 es = zn_threads_start(zn_verify_references_update, &c, "up_refs", b->settings->threads);
  es = es_merge(es, c.error);
  zn_progress_finish(c.progress, es);
  zn_progress_destroy(c.progress);
  hx_mutex_finalise(&c.mutex);
  zn_verify_references_add_counts(counters, &c.counters);
  return es;
}

}  // namespace

u64 zn_verify_references_for_clusters(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                      bool skip_compact, hx_observe_t* observer, array_t* clusters,
                                      zn_verify_references_counters* out) {
  if (out != nullptr) *out = {};
  zn_cluster_iterator* it = nullptr;
  u64 es = 0;
  if (clusters != nullptr && array_get_length(clusters) > 0) {
    // A copy, sorted and with each number once: a number named twice would
    // otherwise be mapped to two slots of one batch.
    const u64 n = array_get_length(clusters);
    std::vector<u32> numbers(n);
    for (u64 i = 0; i < n; i++)
      std::memcpy(&numbers[i], array_get_element(clusters, i), sizeof(u32));
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
    if (numbers.back() > highest)
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "%u is not a valid cluster number. The highest cluster number in the "
                       "zarnel is %u.",
                       numbers.back(), highest);
    if (numbers.front() == 0)
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
    array_t* copy = array_create_with_capacity(sizeof(u32), numbers.size());
    for (u32 number : numbers) array_append(copy, &number);
    es = zn_cluster_iterator_create_from_array(view, copy, &it);
  } else {
    es = zn_cluster_iterator_create_unfiltered(view, &it);
  }
  if (es) return es;
  es = zn_verify_references_run(pool, log, view, it, skip_compact, observer, out);
  zn_cluster_iterator_destroy(it);
  return es;
}

u64 zn_verify_references_run(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                             zn_cluster_iterator* iterator, bool skip_compact,
                             hx_observe_t* observer, zn_verify_references_counters* out) {
  if (out != nullptr) *out = {};
  zn_verify_references_counters counters{};
  const run_settings settings = read_settings(pool);
  u64 n = 0;
  u64 es = zn_cluster_iterator_count(iterator, &n);
  if (es) return es;
  // An all-clusters walk yields every number up to the highest, while its
  // count is the header log's: clusters with a header outside the log
  // would fall past the last batch.
  if (zn_cluster_iterator_get_kind(iterator) == ZN_CLUSTER_ITERATOR_ALL)
    n = std::max<u64>(n, zn_cluster_view_get_highest_cluster_number(view));
  const u64 k = zn_verify_references_clusters_per_batch(settings.cache_size, settings.capacity);
  u64 blob_count = std::max<u64>(1, zn_blob_tree_get_blob_count(zn_zarnel_get_blob_tree(pool)));
  const u64 batches = std::max<u64>(1, (n + k - 1) / k);

  std::vector<cluster_slot*> slots;
  const u64 wanted = std::max<u64>(1, std::min(k, n));
  for (u64 i = 0; i < wanted && es == 0; i++) {
    cluster_slot* s = nullptr;
    es = make_slot(i + 1, settings.capacity, &s);
    if (es == 0) slots.push_back(s);
  }
  if (es) {
    zn_verify_references_destroy_batch(&slots);
    return es;
  }

  bool whole = true;  // no cluster was left out
  u64 taken = 0;
  for (u32 number = 1; es == 0; number++) {
    batch b{};
    b.pool = pool;
    b.log = log;
    b.view = view;
    b.observer = observer;
    b.skip_compact = skip_compact;
    b.settings = &settings;
    b.slots = &slots;
    b.number = number;
    b.blob_count = &blob_count;
    std::snprintf(b.text, sizeof b.text, "%s: Batch %u of %u", kRunText, number,
                  static_cast<u32>(batches));
    const u64 wanted_now = std::min<u64>(k, n > taken ? n - taken : 0);
    if (wanted_now > 0 && wanted_now < slots.size())
      zn_verify_references_shrink_batch(&slots, wanted_now);
    b.map = hash_table_create(HASH_TABLE_LINEAR, slots.size(), sizeof(u32), sizeof(u64));
    bool last = false;
    u64 filled = 0;
    for (u64 i = 0; i < slots.size(); i++) {
      u32 cluster = 0;
      es = zn_cluster_iterator_next(iterator, &cluster);
      if (es || cluster == 0) {
        last = true;
        break;
      }
      HX_ASSERT(slots[i]->cluster == 0, "Unused cluster.");
      hash_table_insert(b.map, &cluster, &i);
      slots[i]->cluster = cluster;
      filled++;
    }
    if (es == 0 && filled > 0) {
      es = run_populate(&b);
      u32 lowest = 0;
      u32 highest = 0;
      for (u64 i = 0; i < filled; i++) {
        const u32 c = slots[i]->cluster;
        if (lowest == 0 || c < lowest) lowest = c;
        if (c > highest) highest = c;
        if (slots[i]->left_out) whole = false;
      }
      HX_ASSERT(highest != 0, "No clusters in hash table.");
      if (es == 0) es = run_calculate(&b, lowest, highest);
      if (es == 0 && b.unreadable_list) {
        // Counts are still set from what could be read; the suspect
        // states stay, so the next recount looks again.
        whole = false;
        log_optional(log, LOG_WARNING,
                     "%s: a BLOB could not be read whole; orphans are not compacted in this "
                     "batch.",
                     b.text);
      }
      if (es == 0) {
        // Only the filled slots are updated: a last batch may leave some
        // unused.
        std::vector<cluster_slot*> used(slots.begin(), slots.begin() + filled);
        b.slots = &used;
        es = run_update(&b, &counters);
        b.slots = &slots;
      }
    }
    hash_table_destroy(b.map);
    taken += filled;
    for (cluster_slot* s : slots) clear_slot(s);
    if (last || taken >= n) break;
  }

  // The corrected counts reach disk before the states that call them
  // suspect are cleared: any transaction's end writes the states, and a
  // crash between the two would leave the old counts trusted.
  if (es == 0 && whole) es = zn_cluster_view_flush(view, log);
  if (es == 0 && whole) {
    zn_states* states = zn_zarnel_get_states(pool);
    zn_states_set(states, ZN_STATES_REFERENCE_COUNTS_SUSPECT, 0);
    zn_states_set(states, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
    zn_states_set(states, ZN_STATES_COMPACT_DISABLED, 0);
  }
  zn_verify_references_destroy_batch(&slots);
  if (out != nullptr) *out = counters;
  return es;
}

void zn_verify_references_set_array_capacity_for_testing(u32 capacity) {
  g_capacity_for_testing = capacity;
}

void zn_verify_references_set_unreadable_blocklet_for_testing(u64 position) {
  g_unreadable_at_for_testing = position;
}

u64 zn_verify_references_clusters_per_batch(u64 cache_size, u64 maximum_blocklets) {
  const u64 k = cache_size / (kRecordSize * maximum_blocklets + kSlotOverhead);
  if (k < 1) return 1;
  return k > 0xFFFFFFFFull ? 0xFFFFFFFFull : k;
}

int zn_verify_references_compare_keys(const void* a, const void* b) {
  u64 x = 0;
  u64 y = 0;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? -1 : (x > y ? 1 : 0);
}

void zn_verify_references_add_counts(zn_verify_references_counters* total,
                                     const zn_verify_references_counters* add) {
  total->orphans += add->orphans;
  total->high += add->high;
  total->low += add->low;
  total->tenure += add->tenure;
  total->missing += add->missing;
}
