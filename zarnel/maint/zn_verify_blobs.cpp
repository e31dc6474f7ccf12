#include "zarnel/maint/zn_verify_blobs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/view/zn_cluster_view.h"

// ================================================================== names and texts

namespace {

struct named {
  u32 value;
  const char* name;
};

constexpr named kActions[] = {
    {ZN_VERIFY_CLUSTERS, "Clusters"},
    {ZN_VERIFY_BLOB_INDEX, "BLOB Index"},
    {ZN_VERIFY_BLOB_DATA, "BLOB Data"},
    {ZN_VERIFY_INDEX_BLOCKLET_REFERENCES, "Index Blocklet References"},
    {ZN_VERIFY_INDEX_CLUSTER_REFERENCES, "Index Cluster References"},
    {ZN_VERIFY_BLOCKLET_REFERENCES, "Blocklet References"},
    {ZN_VERIFY_CLUSTER_TABLE, "Cluster Table"},
    {ZN_VERIFY_CLUSTERS_FAST, "Clusters (fast)"},
    {ZN_VERIFY_INDEX_FAST, "Index (fast)"},
    {ZN_VERIFY_REPOPULATE_INDEX, "Repopulate Index"},
    {ZN_VERIFY_BLOB_DATA_FAST, "BLOB Data (fast)"},
    {ZN_VERIFY_STATISTICS, "Statistics"},
    {ZN_VERIFY_CLUSTER, "Cluster"},
    {ZN_VERIFY_CLUSTER_FAST, "Cluster (fast)"},
    {ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE, "Blocklet References Online"},
    {ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME, "Blocklet References Online (resume)"},
};

// The stage numbers a verify passes, in the order its stages run. The
// stage lists place each display stage by this order rather than by its
// number: the numbers do not follow the run (the fast index check, 0x100,
// runs first; the statistics fix, 5, runs after the online references,
// 0x4000), and comparing numbers would list stages as completed before
// they ran. The cluster-table stage (64) stands where the clusters run.
constexpr u32 kRunOrder[] = {0,
                             ZN_VERIFY_INDEX_FAST,
                             ZN_VERIFY_CLUSTERS,
                             ZN_VERIFY_BLOB_INDEX,
                             ZN_VERIFY_BLOB_DATA,
                             ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE,
                             ZN_VERIFY_CLUSTERS | ZN_VERIFY_BLOB_DATA,
                             ZN_VERIFY_STATISTICS,
                             ZN_VERIFY_INDEX_BLOCKLET_REFERENCES,
                             ZN_VERIFY_INDEX_CLUSTER_REFERENCES,
                             ZN_VERIFY_REPOPULATE_INDEX,
                             ZN_VERIFY_BLOCKLET_REFERENCES};

// The display stages in their shown order.
constexpr named kDisplayStages[] = {
    {ZN_VERIFY_CLUSTERS, "Clusters"},
    {ZN_VERIFY_BLOB_INDEX, "BLOB Index"},
    {ZN_VERIFY_BLOB_DATA, "BLOB Data"},
    {ZN_VERIFY_CLUSTERS | ZN_VERIFY_BLOB_DATA, "Statistics"},
    {ZN_VERIFY_INDEX_BLOCKLET_REFERENCES, "Index Blocklet References"},
    {ZN_VERIFY_INDEX_CLUSTER_REFERENCES, "Index Cluster References"},
    {ZN_VERIFY_BLOCKLET_REFERENCES, "Blocklet References"},
    {ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE, "Blocklet References Online"},
};

u32 run_rank(u32 stage) {
  if (stage == ZN_VERIFY_CLUSTER_TABLE) stage = ZN_VERIFY_CLUSTERS;
  for (u32 i = 0; i < sizeof kRunOrder / sizeof kRunOrder[0]; i++)
    if (kRunOrder[i] == stage) return i;
  HX_ASSERT(false, "Unknown verify stage %u.", stage);
  return 0;
}

// Whether the display stage is part of a run of `mask`: the statistics
// fix needs both the clusters and the BLOB data.
bool stage_present(u32 mask, u32 stage) {
  if (stage == (ZN_VERIFY_CLUSTERS | ZN_VERIFY_BLOB_DATA)) return (mask & stage) == stage;
  return (mask & stage) != 0;
}

void append(std::string* list, const char* name) {
  if (!list->empty()) *list += ", ";
  *list += name;
}

}  // namespace

const char* zn_verify_action_name(u32 action) {
  for (const named& a : kActions)
    if (a.value == action) return a.name;
  return nullptr;
}

const char* zn_verify_depth_name(u32 mask) {
  switch (mask) {
    case ZN_VERIFY_DEPTH_DATA:
      return "Data";
    case ZN_VERIFY_DEPTH_INDEX:
      return "Index";
    case ZN_VERIFY_DEPTH_FULL:
      return "Full";
    default:
      return nullptr;
  }
}

u64 zn_verify_status_text(void* status, char* value) {
  const u32 s = __atomic_load_n(static_cast<const u32*>(status), __ATOMIC_RELAXED);
  const char* text = nullptr;
  switch (s) {
    case ZN_VERIFY_STATUS_OK:
      text = "OK";
      break;
    case ZN_VERIFY_STATUS_CORRUPT:
      text = "Corrupt";
      break;
    case ZN_VERIFY_STATUS_ERROR:
      text = "Error";
      break;
    default:
      break;
  }
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%s", text != nullptr ? text : "Unavailable");
  if (text != nullptr) return 0;
  return es_create(static_cast<u32>(ZN_VERIFY_UNKNOWN_STATUS_CODE), "Unknown Verify Status.");
}

void zn_verify_publish_stages(hx_observe_t* observe, u32 mask, u32 stage) {
  HX_ASSERT((mask & ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE) == 0 ||
                (mask & ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME) == 0,
            "RCVOL resume and normal actions should not both be set.");
  if (observe == nullptr) return;
  if ((mask & ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME) != 0)
    mask |= ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE;
  if (stage == ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME)
    stage = ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE;
  std::string completed, current, pending;
  if (stage == 0) append(&current, "Initialising");
  const u32 now = run_rank(stage);
  for (const named& d : kDisplayStages) {
    if (!stage_present(mask, d.value)) continue;
    const u32 rank = run_rank(d.value);
    if (stage == 0 || rank > now)
      append(&pending, d.name);
    else if (rank == now)
      append(&current, d.name);
    else
      append(&completed, d.name);
  }
  hx_observe_set_value(observe, ZN_VERIFY_KEY_COMPLETED, completed.c_str(), 0);
  hx_observe_set_value(observe, ZN_VERIFY_KEY_PENDING, pending.c_str(), 0);
  hx_observe_set_value(observe, ZN_VERIFY_KEY_CURRENT, current.c_str(), 0);
}

// ================================================================== helpers

u64 zn_verify_merge_errors(u64 a, u64 b) {
  if (a == 0) return b;
  if (b == 0) return a;
  const auto gathered = [](u64 es) {
    const u32 code = es_code(es);
    return code == ZN_ERROR_BLOB_NOT_FOUND || code == ZN_ERROR_CORRUPTION;
  };
  if (!gathered(a)) {
    es_free(b);
    return a;
  }
  if (!gathered(b)) {
    es_free(a);
    return b;
  }
  es_free(b);
  return a;
}

void zn_verify_add_blob_statistics(zn_blob* blob, log_object* log, const zn_settings* settings,
                                   zn_statistics* s) {
  const i64 r = zn_blob_get_blob_reference_count(blob);
  const i64 length = static_cast<i64>(zn_blob_get_length(blob));
  const i64 n = static_cast<i64>(zn_blob_get_blocklet_count(blob));
  const i64 tenure = zn_settings_get_integer(settings, ZN_SETTING_BLOBTenureThreshold_);
  const u32 flags = zn_blob_get_flags(blob);
  zn_statistics_add3(s, log, ZN_STAT_INPUT_BYTES, r * length, ZN_STAT_INPUT_BLOCKLETS, r * n,
                     ZN_STAT_INPUT_BLOBS, r);
  if (r >= tenure) zn_statistics_add(s, log, ZN_STAT_TENURE_BLOBS, 1);
  if ((flags & ZN_BLOB_FLAG_FILTERED) != 0) zn_statistics_add(s, log, ZN_STAT_FILTERED_BLOBS, r);
  if ((flags & ZN_BLOB_FLAG_BUDGET_LIMITED) != 0)
    zn_statistics_add(s, log, ZN_STAT_BUDGET_LIMITED_BLOBS, 1);
  if ((flags & ZN_BLOB_FLAG_NEW_STATS) != 0) {
    zn_statistics_add_fragmentation(s, log, static_cast<u64>(length),
                                    zn_blob_get_unique_cluster_count(blob));
    zn_statistics_add3(s, log, zn_statistics_blob_size_id(static_cast<u64>(length)), r,
                       ZN_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, r * length,
                       ZN_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                       r * static_cast<i64>(zn_blob_get_non_linear_segment_count(blob)));
  }
}

u64 zn_verify_check_pool_type(zn_zarnel* pool) {
  constexpr i64 kAnalysisPool = 1;
  if (zn_zarnel_get_setting(pool, ZN_SETTING_PoolType_) != kAnalysisPool) return 0;
  const u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #E06C2124.");
  es_add(es, "%s is unsupported on an analysis Zarnel.", "Verify");
  return es;
}

// ================================================================== BLOB checks

namespace {

// One blocklet of a batch: what finds it in its cluster, and where the
// cluster's header lies in the header log, so that a batch reads the
// headers in disk order.
struct check_record {
  u64 partial;     // the first 8 bytes of the blocklet hash
  u32 cluster;     // the cluster holding it
  u32 log_offset;  // the cluster's place in the header log (all ones: none)
  u32 spare;       // 0
  u64 position;    // the blocklet's position in the BLOB
};

bool record_less(const check_record& a, const check_record& b) {
  if (a.log_offset != b.log_offset) return a.log_offset < b.log_offset;
  if (a.cluster != b.cluster) return a.cluster < b.cluster;
  return a.partial < b.partial;
}

u64 corruption(const char* reference) {
  return es_create(ZN_ERROR_CORRUPTION, "Internal reference #%s.", reference);
}

// The next batch: up to `size` records from `*next` on, pattern
// blocklets (which have no cluster) passed over; *next moves past what
// was read. A read error ends the batch and is returned.
u64 collect(zn_blob* blob, zn_cluster_view* view, log_object* log, u64 size, u64* next,
            std::vector<check_record>* batch) {
  batch->clear();
  const u64 count = zn_blob_get_blocklet_count(blob);
  zn_blob_blocklet* one = zn_blob_create_blocklet(blob);
  u64 es = 0;
  while (*next < count && batch->size() < size) {
    const u64 position = (*next)++;
    es = zn_blob_get_blocklet(blob, position, log, one);
    if (es != 0) break;
    if (zn_blob_blocklet_test_flag(one, ZN_BLOB_BLOCKLET_FLAG_PATTERN)) continue;
    check_record r{zn_blob_blocklet_get_partial_hash(one), zn_blob_blocklet_get_cluster_number(one),
                   ZN_CLUSTER_HEADER_LOG_NONE, 0, position};
    if (const u64 o = zn_cluster_view_get_header_log_offset(view, r.cluster, &r.log_offset)) {
      // A cluster without a place sorts last; its check says what is wrong.
      es_free(o);
      r.log_offset = ZN_CLUSTER_HEADER_LOG_NONE;
    }
    batch->push_back(r);
  }
  zn_blob_blocklet_destroy(one);
  return es;
}

// Sorts the batch into header-log order and keeps one record of each
// (cluster, partial hash) pair.
void order(std::vector<check_record>* batch) {
  std::sort(batch->begin(), batch->end(), record_less);
  size_t kept = 0;
  for (size_t i = 0; i < batch->size(); i++) {
    const check_record& r = (*batch)[i];
    if (kept > 0) {
      const check_record& last = (*batch)[kept - 1];
      HX_ASSERT(!record_less(r, last), "Not properly sorted.");
      if (last.cluster == r.cluster && last.partial == r.partial) continue;
    }
    (*batch)[kept++] = r;
  }
  batch->resize(kept);
}

// The walk of one batch over its clusters.
struct batch_walk {
  zn_zarnel* pool;
  zn_cluster_view* view;
  log_object* log;
  bool fast;
  bool verify_blocklets;
  u32 highest;
  zn_cluster* cluster = nullptr;  // checked out, or NULL
  u32 current = 0;                // the cluster the records in hand belong to
  bool have_current = false;
  bool skip = false;  // the current cluster's records are passed over
};

u64 check_in(batch_walk* w) {
  if (w->cluster == nullptr) return 0;
  const u64 es = zn_cluster_view_check_in(w->view, w->cluster, 0);
  w->cluster = nullptr;
  return es;
}

// Makes `number` the current cluster: checked out as the mode asks, or
// marked to be skipped. Corruption met here skips its records.
u64 enter(batch_walk* w, u32 number) {
  HX_ASSERT(w->cluster == nullptr || zn_cluster_get_number(w->cluster) != number,
            "Attempting to checkout and verify already checked out cluster.");
  u64 es = check_in(w);
  w->current = number;
  w->have_current = true;
  // Its records are passed over unless it is checked out below.
  w->skip = true;
  if (es != 0) return es;
  u32 flags = ZN_CLUSTER_CACHE_CHECK_OUT_RELOAD;
  if (w->fast) {
    bool flagged = false;
    es = zn_cluster_view_get_cluster_table_flag(w->view, number, ZN_CLUSTER_TABLE_CORRUPT, false,
                                                &flagged);
    if (es != 0 || !flagged) return es;
  } else if (w->verify_blocklets) {
    flags |= ZN_CLUSTER_CACHE_CHECK_OUT_COMPLETE;
  }
  es = zn_cluster_view_check_out(w->view, w->log, number, flags, &w->cluster);
  if (es == 0 && w->verify_blocklets) {
    // The scan turns what it finds damaged into placeholders, which the
    // records then meet; its finding itself is not the answer.
    bool corrupt = false;
    es = zn_cluster_view_verify_cluster(w->view, w->log, nullptr, w->cluster, 1, &corrupt);
    if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
      es_free(es);
      es = 0;
    }
  }
  if (es != 0)
    es = es_merge(es, check_in(w));
  else
    w->skip = w->cluster == nullptr;
  return es;
}

u64 check_record_in(batch_walk* w, const check_record& r) {
  const i64 found = zn_cluster_find_blocklet_key(w->cluster, r.partial);
  if (found < 0) return corruption("18DE769B");
  zn_cluster_blocklet_entry entry;
  zn_cluster_get_blocklet_entry(w->cluster, static_cast<u32>(found), &entry);
  if ((entry.flags & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0) return corruption("03A740B8");
  return 0;
}

bool stops(u64 es) { return es != 0 && es_code(es) != ZN_ERROR_CORRUPTION; }

// Checks one sorted batch; the first error other than corruption ends it.
u64 walk_batch(batch_walk* w, const std::vector<check_record>& batch) {
  u64 es = 0;
  w->have_current = false;
  for (const check_record& r : batch) {
    if (r.cluster > w->highest) {
      es = zn_verify_merge_errors(es, corruption("670A8097"));
      continue;
    }
    if (!w->have_current || r.cluster != w->current) {
      es = zn_verify_merge_errors(es, enter(w, r.cluster));
      if (stops(es)) break;
    }
    if (w->skip) continue;
    es = zn_verify_merge_errors(es, check_record_in(w, r));
  }
  return zn_verify_merge_errors(es, check_in(w));
}

// Where an instance lies: its sub-tree and its strand's address.
std::pair<u32, u64> place_of(zn_blob* blob) {
  return {zn_blob_get_sub_tree_id(blob), zn_blob_get_disk_address(blob)};
}

}  // namespace

u64 zn_verify_blob_blocklets(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                             zn_statistics* computed, zn_blob* blob, bool fast,
                             bool verify_blocklets) {
  HX_ASSERT(!(fast && verify_blocklets),
            "verify_blocklets and fast_blob_verify cannot both be set.");
  const u64 count = zn_blob_get_blocklet_count(blob);
  const i64 buffer = zn_zarnel_get_setting(pool, ZN_SETTING_VerifyBufferSize_);
  const u64 size = std::min<u64>(std::max<i64>(1, buffer / 32), std::max<u64>(count, 1));
  if (computed != nullptr)
    zn_verify_add_blob_statistics(blob, log, zn_zarnel_get_settings(pool), computed);

  batch_walk w{
      pool, view, log, fast, verify_blocklets, zn_cluster_view_get_highest_cluster_number(view)};
  std::vector<check_record> batch;
  batch.reserve(size);
  u64 es = 0;
  u64 next = 0;
  while (next < count && !stops(es)) {
    const u64 read = collect(blob, view, log, size, &next, &batch);
    if (read != 0) {
      // A list that cannot be read on cannot be checked on: what follows
      // the damage is not known.
      es = zn_verify_merge_errors(es, read);
      break;
    }
    order(&batch);
    es = zn_verify_merge_errors(es, walk_batch(&w, batch));
  }
  if (stops(es)) return es;
  const bool corrupt = es != 0;
  zn_blob_set_flag(blob, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, corrupt);
  return zn_verify_merge_errors(es, zn_blob_save(blob, log));
}

u64 zn_verify_blob_instances(zn_zarnel* pool, log_object* log, zn_cluster_view* view, const u8* tag,
                             zn_statistics* computed, bool fast, bool verify_blocklets) {
  const std::string text = zn_hex_text(tag, zn_zarnel_get_tag_width(pool));
  zn_blob_iterator* it = zn_blob_iterator_create_for_tag(
      zn_zarnel_get_blob_tree(pool), tag, ZN_BLOB_LOCK_WRITE, ZN_BLOB_ITERATOR_FORWARD);
  u64 es = 0;
  u64 checked = 0, corrupt = 0;
  bool passed = false;
  // A saved instance is written anew, as a new entry of its sub-tree, and
  // comes round again later in the same walk: where each checked instance
  // lies after its check is kept, and an instance found there is passed
  // over. No other instance can lie there while the checked one does.
  std::vector<std::pair<u32, u64>> seen;
  for (;;) {
    zn_blob* blob = nullptr;
    const u64 step = zn_blob_iterator_next(it, log, &blob);
    if (step != 0 || blob == nullptr) {
      es = zn_verify_merge_errors(es, step);
      break;
    }
    if (std::find(seen.begin(), seen.end(), place_of(blob)) != seen.end()) {
      zn_blob_destroy(blob);
      continue;
    }
    if (computed != nullptr) {
      zn_statistics_add(computed, log, ZN_STAT_DATA_BLOBS, 1);
      if (zn_blob_test_flag(blob, ZN_BLOB_FLAG_FULL_HASH))
        zn_statistics_add(computed, log, ZN_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
    }
    const u64 one =
        zn_verify_blob_blocklets(pool, log, view, computed, blob, fast, verify_blocklets);
    seen.push_back(place_of(blob));
    // Released before the next instance is locked: the walk's lock is
    // exclusive and the iterator takes it again for the next one.
    zn_blob_destroy(blob);
    checked++;
    if (one == 0) {
      passed = true;
      continue;
    }
    const bool is_corrupt = es_code(one) == ZN_ERROR_CORRUPTION;
    if (is_corrupt) corrupt++;
    es = zn_verify_merge_errors(es, one);
    if (!is_corrupt) break;
  }
  zn_blob_iterator_destroy(it);
  if (es == 0 && checked == 0) {
    es = es_create(ZN_ERROR_BLOB_NOT_FOUND, "Internal reference #18F53A20.");
    es_add(es, "BLOB %s is not in the zarnel.", text.c_str());
    return es;
  }
  if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
    if (!passed) {
      if (log != nullptr)
        log_printf_errstack(log, LOG_WARNING, es, __FILE__, __func__, __LINE__,
                            "BLOB %s is corrupt.", text.c_str());
      return es;
    }
    es_free(es);
    es = 0;
  }
  if (corrupt > 0 && checked >= 2)
    log_optional(log, LOG_DEBUG, "BLOB %s has %lu corrupt instances out of %lu total.",
                 text.c_str(), static_cast<unsigned long>(corrupt),
                 static_cast<unsigned long>(checked));
  return es;
}

u64 zn_verify_blob_lists(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                         zn_blob_iterator* it, zn_statistics* computed, hx_observe_t* observer,
                         u32* status, bool fast) {
  *status = ZN_VERIFY_STATUS_OK;
  if (!fast) {
    if (const u64 es = zn_verify_check_pool_type(pool)) return es;
  }
  hx_progress* progress = zn_progress_create(log, "Verifying BLOBs' blocklet lists",
                                             zn_blob_iterator_get_total(it), observer);
  zn_progress_start(progress);
  const u64 width = zn_zarnel_get_tag_width(pool);
  std::vector<u8> tag(width);
  u64 es = 0;
  u64 done = 0;
  for (;;) {
    zn_blob_header* header = nullptr;
    es = zn_blob_iterator_next_header(it, log, &header, nullptr);
    if (es != 0 || header == nullptr) break;
    std::memcpy(tag.data(), zn_blob_header_get_tag(header), width);
    zn_blob_header_destroy(header);
    const u64 one = zn_verify_blob_instances(pool, log, view, tag.data(), computed, fast, false);
    if (one != 0) {
      const u32 code = es_code(one);
      if (code == ZN_ERROR_CORRUPTION) *status = ZN_VERIFY_STATUS_CORRUPT;
      if (code != ZN_ERROR_CORRUPTION && code != ZN_ERROR_BLOB_NOT_FOUND) {
        es = one;
        break;
      }
      es_free(one);
    }
    es = zn_progress_update_check_cancel(progress, ++done, false, log);
    if (es != 0) break;
  }
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  return es;
}
