// The cluster cache's services: partial body reads, compaction,
// verification, corruption forensics, liberation, the statistics upgrade and
// the quarantine of a header entry. They run on the caller's thread with the
// cluster checked out (liberation takes the lock itself, with a try) and take
// the cache mutex only where a step below says so.
#include <cstring>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_cache_index.h"
#include "zarnel/cluster/zn_cluster_cache_internal.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_header.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/cluster/zn_cluster_queue.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_file.h"

namespace {

// Partial reads go straight to the disk through direct I/O where the body
// tree uses it: page-aligned buffers suit every device.
constexpr u64 kReadAlignment = 4096;
// What a partial body holds where nothing was read: never a valid element
// header, so a stray use of those bytes shows.
constexpr u8 kUnreadFill = 0xFB;

struct Mutex {
  explicit Mutex(zn_cluster_cache* cache) : m(cache->mutex) { hx_mutex_lock(m); }
  ~Mutex() { hx_mutex_unlock(m); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  hx_mutex* m;
};

// Reads body bytes [start, start + length) of the cluster into `buffer`;
// *got (may be NULL) the bytes the stored body had.
u64 read_range(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster, u8* buffer, u64 start,
               u64 length, u64* got = nullptr) {
  u64 found = 0;
  const u64 es = zn_cluster_queue_read_random(cache->queue, log, zn_cluster_get_number(cluster),
                                              start, length, buffer, &found);
  if (got != nullptr) *got = found;
  return es;
}

// The buffer runs are read into, kept by its thread from one read to the
// next: a fresh one for every run came back from the kernel page by page on
// first touch (most of a retrieve thread's time on a virtual machine). The
// queue's read fills every byte it is given, padding past the stored end
// itself, so nothing needs clearing first. It is mapped rather than taken
// from the heap, which would keep its pages in the process once released.
struct RunBuffer {
  void* data = nullptr;
  u64 size = 0;
  bool busy = false;
  ~RunBuffer() { release(); }
  void release() {
    if (data != nullptr) mb_aligned_free(data);
    data = nullptr;
    size = 0;
  }
};
thread_local RunBuffer t_run_buffer;

// Reads the run into the thread's buffer (a fresh one should a run's use
// read another) and hands it to `use`.
u64 read_run(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
             const zn_cluster_cache_run& run, zn_cluster_cache_run_fn use, void* context) {
  u64 start = 0;
  u64 length = 0;
  zn_cluster_cache_run_align(run, cache->transfer_size, zn_cluster_get_body_length(cluster), &start,
                             &length);
  RunBuffer fresh;
  RunBuffer* b = t_run_buffer.busy ? &fresh : &t_run_buffer;
  if (b->size < length) {
    // Grown to the next power of two: runs grow by a little at a time, and
    // every new mapping comes back from the kernel page by page again.
    u64 size = b->size == 0 ? kReadAlignment : b->size;
    while (size < length) size *= 2;
    b->release();
    if (u64 es = zn_wrap_aligned_alloc_mapped("1514A674", size, kReadAlignment, &b->data))
      return es;
    b->size = size;
  }
  u8* data = static_cast<u8*>(b->data);
  b->busy = true;
  u64 es = read_range(cache, log, cluster, data, start, length);
  if (es == 0) es = use(context, data, start, length, run.first, run.count);
  b->busy = false;
  return es;
}

// What get_blocklets hands each run to: the extractor of the calls table.
struct Extraction {
  zn_cluster_cache* cache;
  log_object* log;
  zn_cluster* cluster;
  hx_compress_set set;
  zn_cluster_context* context;
  array_t* requests;
};

u64 extract_run(void* context, const u8* data, u64 start, u64 length, u64 first, u64 count) {
  auto* x = static_cast<Extraction*>(context);
  return x->cache->calls->get_data(x->cache->extractor, x->log, zn_cluster_get_header(x->cluster),
                                   x->set, x->context, data, start, length, x->requests, first,
                                   count);
}

// Without an extractor the runs are still read: what the body holds is
// fetched (and its read errors answered) as with one.
u64 ignore_run(void*, const u8*, u64, u64, u64, u64) { return 0; }

// Gives an incomplete cluster a body holding only its referenced blocklets
// (0xFB elsewhere), read run by run straight into place, and puts it in the
// body cache. The caller has reserved the body's room. On failure the
// cluster is as it was.
u64 build_partial_body(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster) {
  const zn_cluster_header* header = zn_cluster_get_header(cluster);
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  const u64 body_length = zn_cluster_get_body_length(cluster);
  zn_cluster_body* body = nullptr;
  u64 es = zn_cluster_body_create_sized(log, "5CB93951", body_length, &body);
  if (es != 0) return es;
  u8* data = zn_cluster_body_get_data(body);
  std::memset(data, kUnreadFill, body_length);

  const u32 n = zn_cluster_get_blocklet_count(cluster);
  zn_cluster_cache_run run{};
  bool open = false;
  auto flush = [&]() -> u64 {
    u64 start = 0;
    u64 length = 0;
    zn_cluster_cache_run_align(run, cache->transfer_size, body_length, &start, &length);
    u64 got = 0;
    const u64 es = read_range(cache, log, cluster, data + start, start, length, &got);
    // A random read pads what the stored body lacks, and compaction copies
    // elements unchecked: a short body must not become referenced data.
    if (es == 0 && start + got < run.start + run.length)
      return es_create(6, "Body of cluster %u ends at %lu, before its blocklets end at %lu.",
                       zn_cluster_get_number(cluster), start + got, run.start + run.length);
    return es;
  };
  for (u32 i = 0; i < n && es == 0; ++i) {
    if (!zn_cluster_header_is_referenced(header, i)) continue;
    if (zn_cluster_blocklets_is_placeholder(table, i)) continue;
    const u64 offset = zn_cluster_blocklets_get_offset(table, i);
    const u64 length = zn_cluster_blocklets_get_serialised_length(table, i);
    if (open && zn_cluster_cache_run_join(&run, offset, length, cache->gap_limit)) {
      ++run.count;
      continue;
    }
    if (open) es = flush();
    run = zn_cluster_cache_run{offset, length, i, 1};
    open = true;
  }
  if (es == 0 && open) es = flush();
  if (es == 0) es = zn_cluster_attach_body(cluster, log, body, false);
  if (es != 0) {
    zn_cluster_body_destroy(body);
    return es;
  }
  Mutex held(cache);
  zn_cluster_cache_add_to_body_cache(cache, cluster);
  return 0;
}

// The header's unreferenced serialised length: what liberation reports as
// freed when it grows.
u64 unreferenced_length(const zn_cluster* cluster) {
  return zn_cluster_header_get_unreferenced_length(zn_cluster_get_header(cluster));
}

}  // namespace

// ------------------------------------------------------------ runs

bool zn_cluster_cache_run_join(zn_cluster_cache_run* run, u64 offset, u64 length, u64 gap) {
  const u64 s = run->start;
  const u64 end = run->start + run->length;
  const bool joins = offset >= s ? offset <= end + gap : s <= offset + length + gap;
  if (!joins) return false;
  const u64 first = offset < s ? offset : s;
  const u64 last = offset + length > end ? offset + length : end;
  run->start = first;
  run->length = last - first;
  return true;
}

void zn_cluster_cache_run_align(const zn_cluster_cache_run& run, u64 transfer, u64 body_length,
                                u64* start, u64* length) {
  HX_ASSERT(run.start + run.length <= body_length, "Attempt to read past end of cluster body.");
  const u64 first = run.start - run.start % transfer;
  u64 last = run.start + run.length;
  last = (last + transfer - 1) / transfer * transfer;
  if (last > body_length) last = body_length;
  *start = first;
  *length = last - first;
}

// ------------------------------------------------------------ blocklet extraction

u64 zn_cluster_cache_get_blocklets(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                                   hx_compress_set set, zn_cluster_context* context,
                                   array_t* requests) {
  zn_cluster_cache_check(cache);
  const u64 count = array_get_length(requests);
  zn_statistics_add(cache->statistics, log, ZN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS,
                    static_cast<i64>(count));
  const bool extract = cache->calls != nullptr && cache->calls->get_data != nullptr;
  if (zn_cluster_is_complete(cluster)) {
    zn_statistics_add(cache->statistics, log, ZN_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS,
                      static_cast<i64>(count));
    if (!extract) return 0;
    const zn_cluster_body* body = zn_cluster_get_body(cluster);
    return cache->calls->get_data(cache->extractor, log, zn_cluster_get_header(cluster), set,
                                  context, zn_cluster_body_get_data(body), 0,
                                  zn_cluster_get_body_length(cluster), requests, 0, count);
  }

  if (count == 0) return 0;
  Extraction extraction{cache, log, cluster, set, context, requests};
  return zn_cluster_cache_read_runs(
      cache, log, cluster,
      static_cast<const zn_cluster_blocklet_request*>(array_get_element(requests, 0)), count,
      extract ? extract_run : ignore_run, &extraction);
}

u64 zn_cluster_cache_read_runs(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                               const zn_cluster_blocklet_request* requests, u64 count,
                               zn_cluster_cache_run_fn use, void* context) {
  zn_cluster_cache_check(cache);
  HX_ASSERT(use != nullptr, "Run function is NULL.");
  const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
  zn_cluster_cache_run run{};
  for (u64 i = 0; i < count; ++i) {
    const u32 index = requests[i].index;
    if ((zn_cluster_blocklets_get_flags(table, index) & ZN_BLOCKLET_FLAG_PLACEHOLDER) != 0)
      return es_create(6, "Internal reference #1AD947DD.");
    const u64 offset = zn_cluster_blocklets_get_offset(table, index);
    const u64 length = zn_cluster_blocklets_get_serialised_length(table, index);
    if (i > 0 && zn_cluster_cache_run_join(&run, offset, length, cache->gap_limit)) {
      ++run.count;
      continue;
    }
    if (i > 0) {
      const u64 es = read_run(cache, log, cluster, run, use, context);
      if (es != 0) return es;
    }
    run = zn_cluster_cache_run{offset, length, i, 1};
  }
  if (count == 0) return 0;
  return read_run(cache, log, cluster, run, use, context);
}

u64 zn_cluster_cache_thread_run_buffer_size() { return t_run_buffer.size; }

void zn_cluster_cache_release_thread_run_buffer() {
  HX_ASSERT(!t_run_buffer.busy, "Run buffer in use.");
  t_run_buffer.release();
}

// ------------------------------------------------------------ compaction

u64 zn_cluster_cache_compact(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                             u64* bytes, bool* done) {
  zn_cluster_cache_check(cache);
  if (bytes != nullptr) *bytes = 0;
  if (done != nullptr) *done = false;
  if (zn_states_get(cache->states, ZN_STATES_COMPACT_DISABLED) == 1)
    return es_create(17, "Compact operations are temporarily unavailable.");
  const u32 number = zn_cluster_get_number(cluster);
  if ((zn_cluster_get_cluster_flags(cluster) & ZN_CLUSTER_FLAG_SKIPPED_COMPACTION) == 0) {
    const u64 es = zn_cluster_table_set_flag(cache->table, number, ZN_CLUSTER_TABLE_COMPACT, false,
                                             ZN_CLUSTER_TABLE_REASON_UPDATE);
    if (done != nullptr) *done = true;
    return es;
  }
  if (zn_cluster_awaits_reference_rebuild(cluster)) return 0;
  zn_statistics_add(cache->statistics, log, ZN_STAT_CLUSTER_COMPACT_COUNT, 1);

  if (zn_cluster_body_tree_supports_truncation(cache->body_tree) &&
      zn_cluster_can_truncate(cluster)) {
    if (cache->index != nullptr) zn_cluster_cache_index_remove_unreferenced(cache->index, cluster);
    // Only the header changes here: the stored body is cut at write-back,
    // behind the header that no longer names the cut blocklets. Until then
    // the cut tail is still on disk, so a body written over it later must
    // go the safe way too.
    const u64 es = zn_cluster_truncate(cluster, cache->statistics, bytes, log);
    if (es == 0) zn_cluster_mark_modified(cluster, ZN_CLUSTER_MODIFIED_SAFE_REWRITE);
    if (es == 0 && done != nullptr) *done = true;
    return es;
  }

  // The body is needed. One of only the referenced blocklets is read when
  // none is loaded; the whole body when that fails.
  u64 load = 0;
  if (!zn_cluster_is_complete(cluster)) {
    u64 es = 0;
    {
      Mutex held(cache);
      es = zn_cluster_cache_reserve_body_room(cache, log);
    }
    if (es == 0) {
      es = build_partial_body(cache, log, cluster);
      if (es != 0) {
        Mutex held(cache);
        zn_cluster_cache_release_body_room(cache);
      }
    }
    if (es != 0) {
      es_free(es);
      Mutex held(cache);
      load = zn_cluster_cache_load_body(cache, log, cluster);
    }
  }
  if (cache->index != nullptr) zn_cluster_cache_index_remove_unreferenced(cache->index, cluster);
  if (load != 0) return load;
  const u64 es = zn_cluster_compact(cluster, cache->statistics, bytes, log);
  if (es == 0 && done != nullptr) *done = true;
  return es;
}

// ------------------------------------------------------------ verification

u64 zn_cluster_cache_verify_cluster(zn_cluster_cache* cache, log_object* log,
                                    zn_cluster_context* context, zn_cluster* cluster,
                                    u32 check_flag, bool* corrupt) {
  zn_cluster_cache_check(cache);
  if (corrupt != nullptr) *corrupt = false;
  zn_cluster_body_tree* tree = nullptr;
  u64 es = zn_cluster_cache_get_body_tree(cache, &tree);
  if (es != 0) return es;
  const u32 number = zn_cluster_get_number(cluster);
  es = zn_cluster_cache_commit_temporary(cache, log, number);
  if (es != 0) return es;

  if (cache->index != nullptr) zn_cluster_cache_index_remove_cluster(cache->index, cluster);
  zn_cluster_context* own =
      context == nullptr ? zn_cluster_context_create(cache->settings) : nullptr;
  es = zn_cluster_verify(cluster, log, context != nullptr ? context : own, check_flag != 0);
  if (own != nullptr) zn_cluster_context_destroy(own);
  if (cache->index != nullptr) zn_cluster_cache_index_add_cluster(cache->index, cluster, true);

  if (es != 0 && es_code(es) != 6) return es;
  if (es != 0) {
    // Damage found is this check's answer, not its failure: the verification
    // has rebuilt the header from what the body holds.
    es_free(es);
    if (corrupt != nullptr) *corrupt = true;
  }
  if (cache->calls != nullptr && cache->calls->mark_checked != nullptr)
    cache->calls->mark_checked(cache->integrity, cluster);
  return 0;
}

// ------------------------------------------------------------ corruption forensics

std::string zn_cluster_cache_forensics_description(u32 cluster, u32 recorded, u32 current) {
  char text[160];
  if (recorded == current)
    snprintf(text, sizeof text,
             "Corruption detection flag is set on cluster %u with a corrupt blocklet count of %u",
             cluster, current);
  else
    snprintf(text, sizeof text, "Corrupt blocklet count in cluster %u changed from %u to %u",
             cluster, recorded, current);
  return text;
}

void zn_cluster_cache_forensics(zn_cluster_cache* cache, log_object* log, zn_cluster* cluster,
                                const zn_cluster_cache_record& record) {
  zn_cluster_cache_check(cache);
  // The flag is taken whatever follows, so that one new placeholder leads to
  // one event at most.
  const bool flagged = zn_cluster_take_new_placeholder_flag(cluster);
  const u32 current = zn_cluster_get_placeholder_count(cluster);
  const bool cleared = current == 0 && record.corrupt_count != 0;
  if (!flagged && !cleared) return;
  if (zn_settings_get_integer(cache->settings, ZN_SETTING_ClusterBodyQuarantineQuota) == 0) return;

  const u32 number = zn_cluster_get_number(cluster);
  const std::string description =
      zn_cluster_cache_forensics_description(number, record.corrupt_count, current);
  u64 es = zn_cluster_queue_flush_cluster(cache->queue, number);
  if (es != 0) {
    es_add(es, "Error flushing cluster %u.", number);
  } else {
    hx_quarantine_event* event = nullptr;
    es = hx_quarantine_event_create(cache->quarantine, log, 0, description.c_str(), &event);
    if (es == 0) es = zn_cluster_body_tree_preserve(cache->body_tree, event, log, number);
    if (es == 0)
      es = zn_cluster_header_log_quarantine_entry(cache->header_log, event, number, false, log);
    if (es == 0) es = zn_settings_quarantine_attach(cache->settings, event, log);
    if (es == 0) es = zn_states_quarantine_attach(cache->states, event, log);
    if (es == 0) es = zn_statistics_quarantine_attach(cache->statistics, event, log);
    if (es == 0) es = zn_cluster_quarantine(cluster, event, log, "new");
    if (event != nullptr) {
      u64 used = 0;
      hx_quarantine_event_destroy(event, log, &used);
      zn_statistics_add2(cache->statistics, log, ZN_STAT_QUARANTINE_DISK, static_cast<i64>(used),
                         ZN_STAT_DISK, static_cast<i64>(used));
    }
  }
  if (es == 0) return;
  es_add(es, "Error collecting corruption forensics for cluster %u.", number);
  if (log != nullptr) log_errstack(log, LOG_WARNING, nullptr, nullptr, 0, es);
  es_free(es);
}

// ------------------------------------------------------------ liberation

u64 zn_cluster_cache_liberate_cluster(zn_cluster_cache* cache, zn_blocklet_filter* filter,
                                      log_object* log, u32 number, zn_statistics* statistics,
                                      bool keep, bool* modified, bool* compaction_candidate) {
  zn_cluster_cache_check(cache);
  HX_ASSERT(modified != nullptr, "NULL output parameter \"p_is_modified\"");
  *modified = false;
  zn_cluster_body_tree* tree = nullptr;
  u64 es = zn_cluster_cache_get_body_tree(cache, &tree);
  if (es != 0) return es;
  if (!zn_cluster_cache_try_lock_cluster(cache, number)) return 0;
  if (compaction_candidate != nullptr) *compaction_candidate = false;

  zn_cluster* cluster = nullptr;
  zn_cluster_cache_record own{};
  zn_cluster_cache_record* record = nullptr;
  {
    Mutex held(cache);
    record = zn_cluster_cache_peek_record(cache, number);
    if (record != nullptr) {
      cluster = record->cluster;
    } else {
      es = zn_cluster_cache_read_header(cache, log, nullptr, number, &cluster);
    }
  }
  // The record's calls reach the allocator, which ranks before the mutex.
  if (es == 0 && record == nullptr) {
    es = zn_cluster_cache_fill_record(cache, cluster, false, &own);
    if (es != 0) {
      Mutex held(cache);
      zn_cluster_pool_put(cache->pool, cluster);
    }
  }
  if (es != 0) {
    zn_cluster_cache_unlock_cluster(cache, number);
    return es;
  }
  bool cached = record != nullptr;
  // The record's address is only good under the mutex: work on a copy and
  // put it back.
  zn_cluster_cache_record work = cached ? *record : own;

  const bool was_modified = zn_cluster_is_modified(cluster);
  const u64 before = unreferenced_length(cluster);
  std::string counts;
  if (was_modified) {
    const u32 n = zn_cluster_get_blocklet_count(cluster);
    counts.resize(n * sizeof(u32));
    for (u32 i = 0; i < n; ++i) {
      const u32 c = zn_cluster_get_reference_count(cluster, i);
      std::memcpy(&counts[i * sizeof(u32)], &c, sizeof c);
    }
  }
  if (cache->calls != nullptr && cache->calls->filter_apply != nullptr)
    cache->calls->filter_apply(filter, cluster, log, statistics);
  zn_statistics_add(statistics, log, ZN_STAT_LIBERATE_CLUSTERS_PROCESSED, 1);

  // A cluster already modified in the cache changed only when the filter
  // moved a count: its write state alone cannot tell.
  bool changed = zn_cluster_is_modified(cluster);
  if (changed && was_modified) {
    const u32 n = zn_cluster_get_blocklet_count(cluster);
    changed = n * sizeof(u32) != counts.size();
    for (u32 i = 0; i < n && !changed; ++i) {
      u32 c = 0;
      std::memcpy(&c, &counts[i * sizeof(u32)], sizeof c);
      changed = zn_cluster_get_reference_count(cluster, i) != c;
    }
  }
  u64 result = 0;
  if (changed) {
    *modified = true;
    const u64 after = unreferenced_length(cluster);
    zn_statistics_add2(statistics, log, ZN_STAT_LIBERATE_CLUSTERS_MODIFIED, 1,
                       ZN_STAT_LIBERATE_BYTES_LIBERATED,
                       after > before ? static_cast<i64>(after - before) : 0);
    result = zn_cluster_cache_sync_statistics_and_flags(cache, cluster, &work);
  }
  const bool unreferenced = zn_cluster_get_unreferenced_count(cluster) > 0;
  if (cached || (keep && unreferenced)) zn_cluster_cache_store_figures(cluster, &work);
  if (keep && unreferenced) {
    if (!cached) {
      u64 inserted = 0;
      {
        Mutex held(cache);
        inserted = zn_cluster_cache_insert_record(cache, log, work);
      }
      if (inserted == 0) {
        cached = true;
        if (cache->index != nullptr)
          zn_cluster_cache_index_add_cluster(cache->index, cluster, false);
      } else {
        // The compaction that follows reads the cluster again.
        if (log != nullptr) log_errstack(log, LOG_WARNING, nullptr, nullptr, 0, inserted);
        es_free(inserted);
      }
    }
    if (compaction_candidate != nullptr) *compaction_candidate = true;
  }

  if (cached) {
    if (record != nullptr) {
      Mutex held(cache);
      if (zn_cluster_cache_record* now = zn_cluster_cache_peek_record(cache, number)) {
        work.uses = now->uses;
        *now = work;
      }
    }
    zn_cluster_cache_unlock_cluster(cache, number);
    return result;
  }
  {
    Mutex held(cache);
    if (zn_cluster_is_modified(cluster))
      result = es_merge(result, zn_cluster_cache_write_cluster(cache, log, cluster, true, false));
    zn_cluster_pool_put(cache->pool, cluster);
    zn_cluster_cache_unlock_cluster(cache, number, true);
  }
  return result;
}

// ------------------------------------------------------------ the statistics upgrade

u64 zn_cluster_cache_upgrade_prepare(zn_cluster_cache* cache) {
  zn_states* states = cache->states;
  cache->upgrade_deleted_bytes =
      zn_states_get(states, ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1;
  cache->upgrade_deleted_clusters =
      zn_states_get(states, ZN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1;
  cache->upgrade_usage = zn_states_get(states, ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1;
  zn_statistics* s = cache->statistics;
  log_object* log = cache->log;
  if (cache->upgrade_deleted_bytes) zn_statistics_set(s, log, ZN_STAT_DELETED_BYTES, 0);
  if (cache->upgrade_deleted_clusters) zn_statistics_set(s, log, ZN_STAT_DELETED_CLUSTERS, 0);
  if (cache->upgrade_usage) {
    zn_statistics_set_cluster_usage_group(s, log, ZN_STAT_CLUSTER_USAGE_REFERENCED, 0);
    zn_statistics_set_cluster_usage_group(s, log, ZN_STAT_CLUSTER_USAGE_TRUNCATED, 0);
    zn_statistics_set_cluster_usage_group(s, log, ZN_STAT_CLUSTER_USAGE_SERIALSED, 0);
  }
  const u32 highest = zn_cluster_header_log_get_highest_cluster(cache->header_log);
  if (highest == 0) {
    cache->upgrade_deleted_bytes = false;
    cache->upgrade_deleted_clusters = false;
    cache->upgrade_usage = false;
  }
  if (cache->upgrade_deleted_bytes || cache->upgrade_deleted_clusters || cache->upgrade_usage)
    cache->upgrade_bitmap = hx_bitmap_create(highest);
  return 0;
}

void zn_cluster_cache_upgrade_apply(zn_cluster_cache* cache, zn_cluster* cluster) {
  hx_bitmap_t* bitmap = cache->upgrade_bitmap;
  if (bitmap == nullptr) return;
  const u32 number = zn_cluster_get_number(cluster);
  if (number == 0 || number > hx_bitmap_get_size(bitmap)) return;
  if (hx_bitmap_test_and_set_bit(bitmap, number - 1)) return;
  zn_statistics* s = cache->statistics;
  log_object* log = cache->log;
  const bool unreferenced =
      (zn_cluster_get_cluster_flags(cluster) & ZN_CLUSTER_FLAG_SKIPPED_COMPACTION) != 0;
  if (cache->upgrade_deleted_bytes && unreferenced) {
    const zn_cluster_header* header = zn_cluster_get_header(cluster);
    const zn_cluster_blocklets* table = zn_cluster_get_blocklets(cluster);
    u64 bytes = 0;
    const u32 n = zn_cluster_get_blocklet_count(cluster);
    for (u32 i = 0; i < n; ++i) {
      if (!zn_cluster_header_is_referenced(header, i))
        bytes += zn_cluster_blocklets_get_serialised_length(table, i);
    }
    zn_statistics_add(s, log, ZN_STAT_DELETED_BYTES, static_cast<i64>(bytes));
  }
  if (cache->upgrade_deleted_clusters && unreferenced)
    zn_statistics_add(s, log, ZN_STAT_DELETED_CLUSTERS, 1);
  if (cache->upgrade_usage) {
    zn_statistics_add_cluster_usage(s, log, ZN_STAT_CLUSTER_USAGE_REFERENCED,
                                    zn_cluster_get_referenced_length(cluster), 1);
    zn_statistics_add_cluster_usage(s, log, ZN_STAT_CLUSTER_USAGE_TRUNCATED,
                                    zn_cluster_get_referenced_end(cluster), 1);
    zn_statistics_add_cluster_usage(s, log, ZN_STAT_CLUSTER_USAGE_SERIALSED,
                                    zn_cluster_get_used_length(cluster), 1);
  }
}

void zn_cluster_cache_upgrade_destroy(zn_cluster_cache* cache) {
  if (cache->upgrade_bitmap != nullptr) hx_bitmap_destroy(cache->upgrade_bitmap);
  cache->upgrade_bitmap = nullptr;
  cache->upgrade_deleted_bytes = false;
  cache->upgrade_deleted_clusters = false;
  cache->upgrade_usage = false;
}

namespace {

void finish_upgrade(zn_cluster_cache* cache, bool zn_cluster_cache::*flag) {
  zn_cluster_cache_check(cache);
  Mutex held(cache);
  cache->*flag = false;
  if (!cache->upgrade_deleted_bytes && !cache->upgrade_deleted_clusters && !cache->upgrade_usage)
    zn_cluster_cache_upgrade_destroy(cache);
}

}  // namespace

void zn_cluster_cache_finish_deleted_bytes_upgrade(zn_cluster_cache* cache) {
  finish_upgrade(cache, &zn_cluster_cache::upgrade_deleted_bytes);
}

void zn_cluster_cache_finish_deleted_clusters_upgrade(zn_cluster_cache* cache) {
  finish_upgrade(cache, &zn_cluster_cache::upgrade_deleted_clusters);
}

void zn_cluster_cache_finish_usage_upgrade(zn_cluster_cache* cache) {
  finish_upgrade(cache, &zn_cluster_cache::upgrade_usage);
}

// ------------------------------------------------------------ the header entry's quarantine

u64 zn_cluster_cache_quarantine_header_entry(zn_cluster_cache* cache, hx_quarantine_event* event,
                                             u32 cluster, log_object* log) {
  zn_cluster_cache_check(cache);
  zn_cluster_header_log* header_log = nullptr;
  const u64 es = zn_cluster_cache_get_header_log(cache, &header_log);
  if (es != 0) return es;
  return zn_cluster_header_log_quarantine_entry(header_log, event, cluster, false, log);
}
