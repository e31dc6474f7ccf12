// The cluster header log. The mutex is never held during disk I/O: a writer
// works on entries whose clusters it holds in the locked-cluster set, and
// T, S and the index change only after the write succeeded, so a failed
// write leaves the log as it was (bar the range it may have half written,
// which is invalidated before the next write).
#include "zarnel/cluster/zn_cluster_header_log.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "halvex/containers/hx_bitmap2.h"
#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_buffered_disk_array.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_header_index.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/cluster/zn_cluster_log_record.h"
#include "zarnel/cluster/zn_cluster_maintenance.h"
#include "zarnel/cluster/zn_cluster_pool.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_file.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_text.h"

using chl = zn_cluster_header_log;

struct zn_cluster_header_log_iterator {
  u32 mag1;             // ZN_KIND_CLUSTER_HEADER_LOG_ITERATOR
  chl* header_log;      // not owned
  bitmap2* seen;        // bit c: cluster c returned (bit 0 always set)
  u64 hint;             // the highest cluster asked for at creation
  u64 log_cursor;       // next offset of the log phase, NO_HEAD before the first
  u64 number_cursor;    // lowest number the number phase may return
  bool log_phase_done;  // the log phase has ended
  bool all_clusters;    // numbers the index does not know too
  u32 mag2;             // ZN_CLUSTER_HEADER_LOG_ITERATOR_MAG2
};

namespace {

constexpr u32 kRecord = ZN_CLUSTER_LOG_RECORD_SIZE;
constexpr u64 kNone = ZN_CLUSTER_HEADER_LOG_NO_HEAD;
constexpr u64 kBitmapChunkBytes = 8192;

i64 integer(const zn_settings* s, u32 id) { return zn_settings_get_integer(s, id); }
u64 ceil_div(u64 a, u64 b) { return (a + b - 1) / b; }
unsigned long ul(u64 v) { return static_cast<unsigned long>(v); }

void say(log_object* log, u32 level, const char* function, u32 line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void say(log_object* log, u32 level, const char* function, u32 line, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, __FILE__, function, line, format, args);
  va_end(args);
}
#define CHL_WARN(log, ...) say(log, LOG_WARNING, __func__, __LINE__, __VA_ARGS__)
#define CHL_NOTICE(log, ...) say(log, LOG_NOTICE, __func__, __LINE__, __VA_ARGS__)
#define CHL_DEBUG(log, ...) say(log, LOG_DEBUG, __func__, __LINE__, __VA_ARGS__)

void count(chl* l, log_object* log, u32 id, i64 amount) {
  if (l->statistics != nullptr && amount != 0) zn_statistics_add(l->statistics, log, id, amount);
}

std::string array_name(const std::string& root) { return root + "cluster_headers"; }

u32 entry_size_of(const zn_settings* settings, zn_states* states) {
  return zn_cluster_blocklets_get_record_size(settings, states);
}

struct thresholds {
  u64 low, critical, gap, buffer;
};

thresholds thresholds_of(const zn_settings* s, u64 e) {
  thresholds t;
  t.low = ceil_div(static_cast<u64>(integer(s, ZN_SETTING_ClusterHeaderLowSpaceThreshold)), e);
  t.critical =
      ceil_div(static_cast<u64>(integer(s, ZN_SETTING_ClusterHeaderCriticalSpaceThreshold)), e);
  t.gap = ceil_div(static_cast<u64>(integer(s, ZN_SETTING_RetrieveMaxGapSize)), e);
  t.buffer = std::max<u64>(
      1, ceil_div(static_cast<u64>(integer(s, ZN_SETTING_ClusterHeaderBufferSize)), e));
  return t;
}

// A log header that can ever have been written: its digest matches, its
// flags are 0 or 1, and its time stamp lies after its offset (offsets
// restart at the wrap, time stamps never do) and is not the dummy value
// the index reserves. Anything else is a damaged entry, never an assertion.
bool sound_header(const u8* entry, zn_cluster_log_record* r) {
  if (!zn_cluster_log_record_decode(entry, r)) return false;
  if (r->flags > ZN_CLUSTER_LOG_RECORD_MAX_FLAGS) return false;
  if (r->time_stamp == ZN_CLUSTER_LOG_DUMMY_TIME_STAMP) return false;
  return r->time_stamp >= r->offset + 1;
}

bool all_zero(const u8* p, u64 n) {
  for (u64 i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

// ------------------------------------------------------------ locked clusters

bool try_insert(chl* l, u32 cluster) {
  bool existed = false;
  hash_table_try_insert(l->locked, &cluster, nullptr, &existed);
  if (existed) return false;
  if (hash_table_lookup(l->locked, &cluster) == nullptr) {
    // try_insert never grows; a full table grows through insert.
    hash_table_insert(l->locked, &cluster, nullptr);
  }
  return true;
}

bool is_locked(chl* l, u32 cluster) { return hash_table_lookup(l->locked, &cluster) != nullptr; }

// Inserts every distinct cluster of the runs, waiting while any is held.
void lock_all(chl* l, const std::vector<u32>& clusters) {
  for (;;) {
    bool free = true;
    for (u32 c : clusters)
      if (is_locked(l, c)) {
        free = false;
        break;
      }
    if (free) {
      for (u32 c : clusters) try_insert(l, c);
      return;
    }
    condition_wait(l->cond);
  }
}

// ------------------------------------------------------------ head and space

void move_head(chl* l, u64 from) {
  const u32 p = zn_cluster_header_index_find_valid_offset(l->index, from);
  l->head = p == ZN_CLUSTER_HEADER_INDEX_NONE ? kNone : p;
}

void store_states(chl* l) {
  zn_states_set(l->states, ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, static_cast<i64>(l->tail));
  zn_states_set(l->states, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                static_cast<i64>(l->next_time_stamp - 1));
}

// Whether a run of n entries from T stays before the guard: entries from
// the guard onward may have died after the last sync while their
// replacements are not durable yet.
bool within_guard(const chl* l, u64 n) {
  if (l->guard == kNone) return true;
  const u64 m = std::max<u64>(l->capacity, 1);
  u64 room = (l->guard + m - l->tail % m) % m;
  if (room == 0) room = m;
  return n <= room;
}

// The sync step of flush: the mutex is released during the sync; on
// success the guard moves to the head as it was before.
u64 sync_locked(chl* l, log_object* log) {
  const u64 head_before = l->head;
  hx_mutex_unlock(l->mutex);
  const u64 es = zn_buffered_disk_array_sync(log, l->buffered);
  hx_mutex_lock(l->mutex);
  if (es == 0) l->guard = head_before;
  return es;
}

// ------------------------------------------------------------ disk

u64 read_blocks(chl* l, log_object* log, u64 offset, u64 n, u8* buffer) {
  bool short_read = false;
  return zn_buffered_disk_array_read_blocks(l->statistics, log, l->buffered, 0, buffer, &short_read,
                                            offset, static_cast<u32>(n));
}

// Overwrites n entries from `first` with zeros: an all-zero entry has no
// valid log header and names no cluster, so neither the tail scan nor a
// rebuild can take it for a written one.
u64 invalidate(chl* l, log_object* log, u64 first, u64 n) {
  std::vector<u8> zeros(static_cast<size_t>(l->entry_size) * std::min<u64>(n, l->buffer_entries));
  for (u64 done = 0; done < n;) {
    const u64 k = std::min<u64>(n - done, l->buffer_entries);
    u64 growth = 0;
    const u64 es =
        zn_buffered_disk_array_write_blocks(l->statistics, log, l->buffered, 0, zeros.data(),
                                            first + done, static_cast<u32>(k), &growth);
    count(l, log, ZN_STAT_DISK, static_cast<i64>(growth));
    if (es != 0) return es;
    done += k;
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------ shared with the append

void zn_cluster_header_log_lock_wait(chl* l, u32 cluster) {
  while (!try_insert(l, cluster)) condition_wait(l->cond);
}

bool zn_cluster_header_log_try_lock(chl* l, u32 cluster) { return try_insert(l, cluster); }

void zn_cluster_header_log_unlock(chl* l, u32 cluster) {
  const bool removed = hash_table_remove(l->locked, &cluster);
  HX_ASSERT(removed, "Cluster was not locked.");
  condition_broadcast(l->cond);
}

u64 zn_cluster_header_log_free_count(const chl* l) {
  if (l->head == kNone) return l->capacity;
  if (l->tail > l->head) return l->capacity + l->head - l->tail;
  return l->head - l->tail;
}

bool zn_cluster_header_log_has_space(const chl* l, u64 n) {
  return l->head == kNone || zn_cluster_header_log_free_count(l) >= n;
}

u64 zn_cluster_header_log_compute_capacity(chl* l, log_object*, u64 new_clusters) {
  const u64 ratio = static_cast<u64>(integer(l->settings, ZN_SETTING_ClusterHeaderRatio));
  if (ratio <= 99)
    return es_create(ZN_ERROR_BAD_SETTINGS,
                     "Cluster header log ratio is too small to fit all cluster headers.");
  const u64 live = zn_cluster_header_index_get_mapped_count(l->index);
  const u64 minimum =
      static_cast<u64>(integer(l->settings, ZN_SETTING_ClusterHeaderMinimumCapacity)) /
      l->entry_size;
  const unsigned __int128 by_ratio =
      static_cast<unsigned __int128>(ratio) * (live + new_clusters) / 100;
  const unsigned __int128 candidate = l->low + std::max<unsigned __int128>(by_ratio, minimum);
  if (candidate > 0xFFFFFFFFu)
    return es_create(ZN_ERROR_BAD_SETTINGS, "Cluster header log is too large for 4 byte offsets.");
  const u64 m = std::max({l->capacity, l->count, static_cast<u64>(candidate)});
  if (m < l->count) return es_create(ZN_ERROR_INTERNAL, "Calculated max_entry_count is too small.");
  l->capacity = m;
  return 0;
}

void zn_cluster_header_log_roll_over(chl* l, log_object* log) {
  HX_ASSERT(l->tail <= l->capacity, "Tail offset has gone too far.");
  if (l->tail != l->capacity) return;
  l->tail = 0;
  CHL_DEBUG(log, "Cluster header log has rolled over.");
  count(l, log, ZN_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT, 1);
  if (!l->rollover_dump) return;
  // A record of when the log wrapped, for those who study a store's
  // history; it never stops the log.
  const std::string directory = l->root_directory + "cluster_headers_dump/";
  bool exists = false;
  const std::string bare = directory.substr(0, directory.size() - 1);
  u64 es = file_exists(bare.c_str(), &exists);
  if (es == 0 && !exists) {
    if (hx_sys_mkdir(bare.c_str(), 0700) != 0)
      es = es_create_errno("Error creating directory \"%s\".", directory.c_str());
    if (es == 0)
      CHL_NOTICE(log,
                 "The directory \"%s.\" is created for dumping the cluster header log every time "
                 "it rolls over.",
                 directory.c_str());
  }
  if (es != 0) {
    CHL_WARN(log, "Failed to check cluster header log roll over dump directory. Ignored.");
    es_free(es);
    return;
  }
  timeval now;
  gettimeofday(&now, nullptr);
  tm t;
  localtime_r(&now.tv_sec, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u%03u", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(now.tv_usec / 1000));
  const std::string name = directory + "cluster_header_log_dump" + stamp + ".txt";
  file_object* f = nullptr;
  es = file_open(&f, name.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_UNBUFFERED);
  if (es == 0) es = file_close(f);
  if (es != 0) {
    CHL_WARN(log, "Failed to dump cluster header log when it rolls over. Ignored.");
    es_free(es);
  }
}

u64 zn_cluster_header_log_write_entries(chl* l, log_object* log,
                                        zn_cluster_header_log_element* rewrites, u64 rewrite_count,
                                        zn_cluster_header_log_element* news, u64 new_count,
                                        bool lock) {
  const u64 n = rewrite_count + new_count;
  HX_ASSERT(n > 0, "Attempting to write zero cluster headers.");
  HX_ASSERT(l->tail + n <= l->capacity, "CHL shall not write past the end of the log.");
  count(l, log, ZN_STAT_CLUSTER_HEADER_WRITE_COUNT, static_cast<i64>(n));
  count(l, log, ZN_STAT_CLUSTER_HEADER_REWRITE_COUNT, static_cast<i64>(rewrite_count));
  if (n >= 2) {
    count(l, log, ZN_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT, 1);
    count(l, log, ZN_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH, static_cast<i64>(n));
  }
  auto element = [&](u64 i) -> zn_cluster_header_log_element& {
    return i < rewrite_count ? rewrites[i] : news[i - rewrite_count];
  };

  if (!within_guard(l, n)) {
    count(l, log, ZN_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT, 1);
    const u64 es = sync_locked(l, log);
    if (es != 0) {
      es_add(es, "Error writing cluster header log.");
      return es;
    }
    HX_ASSERT(within_guard(l, n), "Cluster header guard still active after flush.");
  }

  std::vector<u32> clusters;
  if (lock) {
    clusters.reserve(n);
    for (u64 i = 0; i < n; i++) clusters.push_back(element(i).cluster);
    std::sort(clusters.begin(), clusters.end());
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    clusters.erase(std::remove(clusters.begin(), clusters.end(), 0u), clusters.end());
    lock_all(l, clusters);
  }

  const u64 first = l->tail;
  const u64 time_stamp = l->next_time_stamp;
  const u64 free_before = zn_cluster_header_log_free_count(l);
  const u64 head_before = l->head;
  const bool damaged = l->damaged_run;
  const u64 damaged_first = l->damaged_first, damaged_count = l->damaged_count;
  hx_mutex_unlock(l->mutex);

  // What a failed run left is made unreadable before anything is written
  // after it: a shorter run over its start would otherwise make its
  // surviving entries look like the continuation of the log.
  u64 es = damaged ? invalidate(l, log, damaged_first, damaged_count) : 0;
  const bool invalidated = damaged && es == 0;
  bool synced = false;
  if (es == 0) {
    std::vector<zn_buffered_disk_array_piece> pieces(n);
    for (u64 i = 0; i < n; i++) {
      zn_cluster_header_log_element& e = element(i);
      zn_cluster_log_record r = {};
      r.offset = first + i;
      r.time_stamp = time_stamp + i;
      r.cluster = e.cluster;
      r.attribute = e.rewrite_count;
      r.flags = e.flags;
      zn_cluster_log_record_encode(&r, e.entry);
      pieces[i] = {e.entry, 1};
    }
    u64 growth = 0;
    es = zn_buffered_disk_array_write_pieces(l->statistics, log, l->buffered, 0, first,
                                             pieces.data(), static_cast<u32>(n), &growth);
    count(l, log, ZN_STAT_DISK, static_cast<i64>(growth));
    // The index writes its pending records, which describe entries of
    // earlier runs, before this one's: those entries are made durable
    // first, so that no record on disk ever maps a cluster to an entry a
    // power cut could still take back.
    if (es == 0 && zn_cluster_header_index_append_would_write(l->index, first)) {
      es = zn_buffered_disk_array_sync(log, l->buffered);
      synced = es == 0;
    }
  }

  hx_mutex_lock(l->mutex);
  for (u32 c : clusters) zn_cluster_header_log_unlock(l, c);
  // The index is told in the same hold that moves T, S, U and H: whoever
  // holds the log mutex sees the index and the log's offsets agree. Its
  // batch writes (under its own mutex, nested in ours) are the only I/O
  // done with the log mutex held.
  if (es == 0) {
    std::vector<zn_cluster_header_index_entry> records(n);
    for (u64 i = 0; i < n; i++)
      records[i] = {element(i).cluster, element(i).kind, element(i).rewrite_count};
    es = zn_cluster_header_index_append(l->index, log, records.data(), n, first);
  }
  // As after a flush: what was written before the sync is durable.
  if (synced) l->guard = head_before;
  if (invalidated) l->damaged_run = false;
  if (es != 0) {
    // Unless the earlier range is still to be invalidated (then this run
    // wrote nothing), some of this run may be on disk already.
    if (!damaged || invalidated) {
      l->damaged_run = true;
      l->damaged_first = first;
      l->damaged_count = n;
    }
    es_add(es, "Error writing cluster header log.");
    return es;
  }
  l->next_time_stamp += n;
  l->tail += n;
  l->count = std::max(l->count, l->tail);
  if (free_before < n) l->head = l->tail;
  move_head(l, l->head == kNone ? l->tail : l->head);
  store_states(l);
  return 0;
}

u64 zn_cluster_header_log_read_entries(chl* l, log_object* log, u64 offset, u64 n, u8* buffer,
                                       bool reread) {
  const u64 es = read_blocks(l, log, offset, n, buffer);
  if (reread) {
    count(l, log, ZN_STAT_CLUSTER_HEADER_REREAD_COUNT, static_cast<i64>(n));
    if (n >= 2) count(l, log, ZN_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
  } else {
    count(l, log, ZN_STAT_CLUSTER_HEADER_READ_COUNT, static_cast<i64>(n));
    if (n >= 2) {
      count(l, log, ZN_STAT_CLUSTER_HEADER_RUN_READ_COUNT, 1);
      count(l, log, ZN_STAT_CLUSTER_HEADER_RUN_READ_LENGTH, static_cast<i64>(n));
    }
  }
  if (es != 0) es_add(es, "Error reading cluster header log.");
  return es;
}

bool zn_cluster_header_log_collect_forensics(chl* l, log_object* log, const char* description,
                                             u32 cluster, u64 offset, const u8* entry) {
  hx_quarantine_event* event = nullptr;
  u64 es = hx_quarantine_event_create(l->quarantine, log, 0, description, &event);
  if (es == 0) es = zn_settings_quarantine_attach(l->settings, event, log);
  if (es == 0) es = zn_states_quarantine_attach(l->states, event, log);
  if (es == 0 && l->statistics != nullptr)
    es = zn_statistics_quarantine_attach(l->statistics, event, log);
  if (es == 0) {
    std::string what;
    if (entry != nullptr) {
      char text[128];
      snprintf(text, sizeof text, "original cluster header log entry for cluster %u at offset %lu",
               cluster, ul(offset));
      what = text;
    } else {
      char text[160];
      snprintf(text, sizeof text,
               "original cluster header log entry for cluster %u\nUnable to find cluster %u in "
               "the cluster header log index.",
               cluster, cluster);
      what = text;
    }
    es = hx_quarantine_event_attach(event, log, 0, what.c_str(), entry,
                                    entry != nullptr ? l->entry_size : 0);
  }
  if (es == 0 && offset != kNone && offset < zn_disk_array_get_block_count(l->array))
    es = hx_disk_array_quarantine_slice(l->array, event, offset, "Slice from CHL.", log);
  if (event != nullptr) {
    u64 used = 0;
    hx_quarantine_event_destroy(event, log, &used);
    count(l, log, ZN_STAT_QUARANTINE_DISK, static_cast<i64>(used));
    count(l, log, ZN_STAT_DISK, static_cast<i64>(used));
  }
  if (es != 0) {
    es_add(es, "Error collecting corruption forensics for cluster %u.", cluster);
    if (log != nullptr) log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
    es_free(es);
    return false;
  }
  return true;
}

// ------------------------------------------------------------ create, check, destroy

namespace {

void release(chl* l, log_object* log, u64* first_error) {
  auto keep = [&](u64 es) {
    if (es == 0) return;
    if (*first_error == 0)
      *first_error = es;
    else
      es_free(es);
  };
  zn_cluster_header_log_reader_stop(l, log);
  if (l->index != nullptr) keep(zn_cluster_header_index_close(l->index, log));
  if (l->buffered != nullptr) zn_buffered_disk_array_destroy(l->buffered);
  if (l->array != nullptr) keep(zn_disk_array_close(l->statistics, log, l->array));
  if (l->locked != nullptr) hash_table_destroy(l->locked);
  if (l->cond != nullptr) condition_destroy(l->cond);
  if (l->mutex != nullptr) hx_mutex_destroy(l->mutex);
  hx_guard_clear(l, ZN_KIND_CLUSTER_HEADER_LOG, ZN_CLUSTER_HEADER_LOG_MAG2);
  delete l;
}

// ------------------------------------------------------------ open: the tail

// Where the scan starts when the states say nothing. Every write is
// sequential in offset and time stamp, so the durable log reads as
// stretches of consecutive time stamps, the newest ending at the last
// synced entry (or past it). A power cut can drop one run and keep a later
// one: the later run then lies past a hole that still holds an older
// lap's entries, and starting among those (at the last entry, say) let the
// scan step over the hole into the kept run: T landed past entries never
// written, the hole's old entries counted as newer than the synced ones,
// and a flushed header lost to its older copy.
//
// So the start is the first entry of the newest stretch whose predecessor
// is not a sound entry older than it: the entry written before it was
// never overwritten by anything but a later lap. While the log has not
// wrapped, a stretch after a damaged entry is not taken either: the first
// lap is written from offset 0 on, and only a run whose predecessor never
// landed can follow a missing entry there. A zeroed entry in a wrapped log
// may be one the open invalidated ahead of the tail, so it proves nothing.
// The search reads log headers only; the scan from the start checks the
// records. Answers u when no stretch qualifies: nothing written survived.
u64 durable_start(chl* l, log_object* log, u64* start) {
  const u64 u = l->count;
  struct stretch {
    u64 first, first_time_stamp, last_time_stamp;
    u64 before;  // the time stamp of the entry before it, kNone if damaged
  };
  std::vector<stretch> stretches;
  std::vector<u8> buffer(static_cast<size_t>(l->buffer_entries) * l->entry_size);
  u64 previous = kNone;  // the time stamp at p - 1, kNone when damaged
  bool wrapped = false;
  for (u64 pos = 0; pos < u;) {
    const u64 n = std::min(l->buffer_entries, u - pos);
    const u64 es = read_blocks(l, log, pos, n, buffer.data());
    if (es != 0) return es;
    for (u64 i = 0; i < n; i++) {
      const u64 p = pos + i;
      zn_cluster_log_record r;
      const bool sound = sound_header(buffer.data() + i * l->entry_size, &r) && r.offset == p;
      const u64 ts = sound ? r.time_stamp : kNone;
      if (sound && r.time_stamp != p + 1) wrapped = true;
      if (sound && previous != kNone && ts == previous + 1) {
        stretches.back().last_time_stamp = ts;
      } else if (sound) {
        stretches.push_back({p, ts, ts, previous});
      }
      previous = ts;
    }
    pos += n;
  }
  if (stretches.empty()) {
    *start = u;
    return 0;
  }
  // Offset 0 follows the log's last written entry.
  stretch& front = stretches.front();
  const stretch& back = stretches.back();
  if (front.first == 0) {
    if (stretches.size() > 1 && back.last_time_stamp + 1 == front.first_time_stamp) {
      front.first = back.first;
      front.first_time_stamp = back.first_time_stamp;
      front.before = back.before;
      stretches.pop_back();
    } else {
      front.before = previous;
    }
  }
  const stretch* best = nullptr;
  for (const stretch& x : stretches) {
    bool written = true;
    if (x.first_time_stamp != 1) {
      if (x.before == kNone)
        written = wrapped;
      else
        written = x.before >= x.first_time_stamp;
    }
    if (written && (best == nullptr || x.last_time_stamp > best->last_time_stamp)) best = &x;
  }
  *start = best == nullptr ? u : best->first;
  return 0;
}

// Finds T and S: from the entry before the recorded tail (without one,
// from the durable start above), circularly, the stretch of ever newer
// entries. Once something newer was found, the first
// older entry ends it, and so does a damaged one: every write is
// sequential, so what lies beyond a damaged or missing entry of the newest
// stretch was written after it and never made durable with it.
//
// An entry that would extend the stretch has its header record checked
// too: a power cut can keep an entry's first sector (a sound log header)
// and lose the rest, and taking such an entry as the newest would kill the
// cluster's older, durable copy. The price: a record rotted inside the
// newest stretch now ends it as well, and the open's invalidation then
// clears what followed it. An entry whose damage was already preserved
// (flag bit 0) was written with its bad record on purpose and passes.
u64 find_tail(chl* l, log_object* log, u64 recorded_tail) {
  l->tail = 0;
  l->next_time_stamp = 1;
  const u64 u = l->count;
  if (u == 0) return 0;
  u64 pos = 0;
  if (recorded_tail == 0 || recorded_tail > u) {
    const u64 es = durable_start(l, log, &pos);
    if (es != 0 || pos == u) return es;
  } else {
    pos = recorded_tail - 1;
  }
  std::vector<u8> buffer(static_cast<size_t>(l->buffer_entries) * l->entry_size);
  bool found = false;
  for (u64 remaining = u; remaining > 0;) {
    const u64 n = std::min({l->buffer_entries, remaining, u - pos});
    const u64 es = read_blocks(l, log, pos, n, buffer.data());
    if (es != 0) return es;
    for (u64 i = 0; i < n; i++) {
      const u64 p = pos + i;
      const u8* entry = buffer.data() + i * l->entry_size;
      zn_cluster_log_record r;
      if (!sound_header(entry, &r)) {
        CHL_WARN(log, "Corrupt cluster header log entry found at offset %lu. Ignoring.", ul(p));
        if (found) return 0;
        continue;
      }
      if (r.offset != p) {
        CHL_WARN(log, "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
                 ul(p), ul(r.offset));
        if (found) return 0;
        continue;
      }
      if (r.time_stamp >= l->next_time_stamp) {
        const char* failed = nullptr;
        if ((r.flags & 1) == 0 && zn_cluster_verify_header_record(l->settings, l->states, log,
                                                                  entry + kRecord, &failed) == 0) {
          CHL_WARN(log,
                   "Cluster log entry at offset %lu contains a corrupt cluster header, failed %s "
                   "checksum. Ignoring.",
                   ul(p), failed != nullptr ? failed : "unknown");
          if (found) return 0;
          continue;
        }
        l->tail = p + 1;
        l->next_time_stamp = r.time_stamp + 1;
        found = true;
      } else if (found) {
        return 0;
      }
    }
    pos = (pos + n) % u;
    remaining -= n;
  }
  return 0;
}

// After a torn or failed run, entries of it may survive past T with time
// stamps at or above S; a later, shorter run would make them look like its
// continuation. No run is longer than an append batch with its rewrites
// (or the ring), so only that far past T can such entries lie.
u64 invalidate_beyond_tail(chl* l, log_object* log) {
  const u64 u = l->count;
  if (u == 0) return 0;
  const u64 batch = static_cast<u64>(
      std::max<i64>(0, integer(l->settings, ZN_SETTING_ClusterQueueMaxHeaderAppendBatch)));
  const u64 window = std::min(u, batch + l->buffer_entries + u / 4 + 1);
  u64 pos = l->tail >= u ? 0 : l->tail;
  std::vector<u8> buffer(static_cast<size_t>(l->buffer_entries) * l->entry_size);
  u64 invalidated = 0;
  for (u64 remaining = std::min(window, u); remaining > 0;) {
    const u64 n = std::min({l->buffer_entries, remaining, u - pos});
    u64 es = read_blocks(l, log, pos, n, buffer.data());
    if (es != 0) return es;
    for (u64 i = 0; i < n; i++) {
      zn_cluster_log_record r;
      const u8* entry = buffer.data() + i * l->entry_size;
      if (!zn_cluster_log_record_decode(entry, &r)) continue;
      if (r.time_stamp < l->next_time_stamp || r.time_stamp == ZN_CLUSTER_LOG_DUMMY_TIME_STAMP)
        continue;
      CHL_WARN(log,
               "Cluster header log entry at offset %lu was written after the tail offset %lu and "
               "never completed. Invalidated.",
               ul(pos + i), ul(l->tail));
      es = invalidate(l, log, pos + i, 1);
      if (es != 0) return es;
      invalidated++;
    }
    pos = (pos + n) % u;
    remaining -= n;
  }
  if (invalidated == 0) return 0;
  return zn_buffered_disk_array_sync(log, l->buffered);
}

void fix_states(chl* l, log_object* log, u64 recorded_tail, u64 recorded_time_stamp) {
  if (l->tail != recorded_tail) {
    CHL_WARN(log, "The cluster header log tail offset state %lu is invalid. Found %lu. Fixed.",
             ul(recorded_tail), ul(l->tail));
    zn_states_set(l->states, ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, static_cast<i64>(l->tail));
  }
  if (l->next_time_stamp != recorded_time_stamp + 1) {
    CHL_WARN(log, "The cluster header log time stamp state %lu is invalid. Found %lu. Fixed.",
             ul(recorded_time_stamp + 1), ul(l->next_time_stamp));
    zn_states_set(l->states, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                  static_cast<i64>(l->next_time_stamp - 1));
  }
}

// ------------------------------------------------------------ open: rebuilding the index

// The index record of one position of the log during a rebuild.
struct replayed {
  u32 cluster;
  u32 attribute;
  bool sound;  // a sound header written at this position
};

// A cluster number above the limit the log and the bodies justify is
// damage, not a number to size the index's maps by: the header record
// behind it (with digests of its own) names the cluster instead.
replayed replay_entry(chl* l, log_object* log, const u8* entry, u64 p, u64 bound) {
  zn_cluster_log_record r;
  if (sound_header(entry, &r) && r.offset == p) {
    if (r.cluster <= bound) return {r.cluster, r.attribute, true};
    CHL_WARN(log,
             "Cluster header log entry at offset %lu names cluster %u, above the %lu the log and "
             "the cluster bodies justify. Ignored.",
             ul(p), r.cluster, ul(bound));
  }
  const char* failed = nullptr;
  const u32 behind =
      zn_cluster_verify_header_record(l->settings, l->states, log, entry + kRecord, &failed);
  if (behind != 0 && behind <= bound) {
    CHL_WARN(log, "Cluster %u log entry header is corrupt at offset %lu. Ignored.", behind, ul(p));
    return {behind, 0, false};
  }
  if (!all_zero(entry, l->entry_size))
    CHL_WARN(log, "Corrupt cluster header log entry found at offset %lu. Ignoring.", ul(p));
  return {0, 0, false};
}

// Replays `n` positions from `start` (wrapping at U) into the index;
// unsound positions become dummies while `placeholders` remain.
u64 replay(chl* l, log_object* log, u64 start, u64 n, u64* placeholders, hx_progress* progress,
           u64* done) {
  const u64 u = l->count;
  const u64 bound = zn_cluster_header_index_cluster_limit(
      l->settings, u, zn_cluster_body_tree_get_highest_cluster(l->body_tree));
  std::vector<u8> buffer(static_cast<size_t>(l->buffer_entries) * l->entry_size);
  std::vector<zn_cluster_header_index_entry> records;
  u64 pos = start % u;
  for (u64 remaining = n; remaining > 0;) {
    const u64 k = std::min({l->buffer_entries, remaining, u - pos});
    u64 es = read_blocks(l, log, pos, k, buffer.data());
    if (es != 0) return es;
    records.clear();
    for (u64 i = 0; i < k; i++) {
      const replayed r = replay_entry(l, log, buffer.data() + i * l->entry_size, pos + i, bound);
      u32 kind = ZN_CLUSTER_HEADER_LOG_KIND_KNOWN;
      if (!r.sound && *placeholders > 0) {
        kind = ZN_CLUSTER_HEADER_LOG_KIND_PLACEHOLDER;
        (*placeholders)--;
      } else if (r.cluster != 0) {
        // The offset may still map a cluster whose newer copy was lost to
        // damage (a sound log moves it on before the offset is reused): the
        // entry here cannot replace it, and that cluster's load will find
        // another record and rebuild its header from its body.
        const u32 held = zn_cluster_header_index_get_cluster(l->index, pos + i);
        bool moves = held == 0 || held == r.cluster;
        for (u64 j = 0; j < i && !moves; j++) moves = records[j].cluster == held;
        if (!moves) {
          CHL_WARN(log,
                   "Cluster %u log entry at offset %lu is over the live entry of cluster %u. "
                   "Ignored.",
                   r.cluster, ul(pos + i), held);
          kind = ZN_CLUSTER_HEADER_LOG_KIND_PLACEHOLDER;
        }
      }
      records.push_back(
          {kind == ZN_CLUSTER_HEADER_LOG_KIND_PLACEHOLDER ? 0 : r.cluster, kind, r.attribute});
    }
    es = zn_cluster_header_index_append(l->index, log, records.data(), k, pos);
    if (es != 0) return es;
    hx_mutex_lock(l->mutex);
    move_head(l, l->head == kNone ? 0 : l->head);
    hx_mutex_unlock(l->mutex);
    *done += k;
    es = zn_progress_update_check_cancel(progress, *done, false, log);
    if (es != 0) return es;
    pos = (pos + k) % u;
    remaining -= k;
  }
  return 0;
}

u64 rebuild_index(chl* l, log_object* log) {
  const u64 u = l->count;
  const u64 s = l->next_time_stamp;
  const u64 t = l->tail;
  const u64 i = zn_cluster_header_index_get_next_time_stamp(l->index);
  if (u == 0) return es_create(ZN_ERROR_INTERNAL, "Can't rebuild index from an empty log.");
  const bool complete = i <= 1;
  u64 start = 0, n = 0, placeholders = 0;
  if (!complete) {
    n = s - i;
    start = (t + u - n % u) % u;
    if (n > u) n = u;
    CHL_WARN(log,
             "The entries are missing from the tail of the cluster header log index. Log count "
             "%lu, tail offset %lu, missing log count %lu. Disk sizes: Index %lu, Log %lu.",
             ul(u), ul(t), ul(s - i), ul(zn_cluster_header_index_get_file_size(l->index)),
             ul(zn_disk_array_get_size(l->array)));
  } else {
    if (s <= 1) return es_create(ZN_ERROR_INTERNAL, "No dummy clusters to add.");
    const u64 written = s - 1;
    if (written > u) {
      zn_cluster_header_index_set_next_time_stamp(l->index, s - u);
    } else {
      placeholders = u - written;
    }
    start = (t == 0 || t >= u) ? 0 : t;
    n = u;
    if (start > 0) {
      // The index takes records only in offset order.
      u64 es = zn_cluster_header_index_append_dummies(l->index, log, start, 0);
      if (es != 0) return es;
      hx_mutex_lock(l->mutex);
      move_head(l, 0);
      hx_mutex_unlock(l->mutex);
    }
  }
  hx_progress* progress =
      zn_progress_create(log, "Rebuilding cluster header log index", n, nullptr);
  zn_progress_start(progress);
  u64 done = 0;
  u64 es = replay(l, log, start, n, &placeholders, progress, &done);
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  if (es != 0) return es;
  if (placeholders != 0 || zn_cluster_header_index_get_next_time_stamp(l->index) != s) {
    // Only a damaged log gets here (sound ones replay exactly S - 1
    // entries): the index follows the log's time stamps from now on.
    CHL_WARN(log,
             "The cluster header log index rebuild ended at time stamp %lu, the log at %lu. "
             "Continuing from the log's.",
             ul(zn_cluster_header_index_get_next_time_stamp(l->index)), ul(s));
    zn_cluster_header_index_set_next_time_stamp(l->index, s);
  }
  es = zn_cluster_header_index_flush(l->index, log);
  if (es != 0) return es;
  CHL_WARN(log, "%s cluster header log index rebuild finished. %lu index entries rebuilt.",
           complete ? "Complete" : "Partial", ul(done));
  return 0;
}

// ------------------------------------------------------------ open: body count

u64 reconcile_cluster(chl* l, log_object* log, u32 c) {
  zn_cluster* cluster = nullptr;
  u64 es = zn_cluster_header_log_read(l, log, c, &cluster);
  if (es != 0) return es;
  zn_cluster_body* body = zn_cluster_body_create();
  bool exists = true;
  if (zn_cluster_get_blocklet_count(cluster) == 0)
    es = zn_cluster_body_tree_exists(l->body_tree, log, c, false, &exists);
  if (es == 0 && exists) es = zn_cluster_body_tree_read(l->body_tree, log, c, body);
  if (es == 0) {
    const u64 stored = zn_cluster_get_stored_body_length(cluster);
    es = zn_cluster_attach_body(cluster, log, body, true);
    if (es != 0) {
      zn_cluster_body_destroy(body);
    } else {
      const u32 modified = zn_cluster_get_modified_type(cluster);
      if (modified != ZN_CLUSTER_UNMODIFIED && (modified & ZN_CLUSTER_MODIFIED_BODY) != 0) {
        i64 change =
            static_cast<i64>(zn_cluster_get_body_length(cluster)) - static_cast<i64>(stored);
        es = zn_cluster_body_tree_write(l->body_tree, log, c, zn_cluster_get_body(cluster), false,
                                        &change);
        if (es == 0)
          zn_cluster_set_stored_body_length(cluster, zn_cluster_get_body_length(cluster));
      }
      if (es == 0 && modified != ZN_CLUSTER_UNMODIFIED &&
          (modified & ZN_CLUSTER_MODIFIED_HEADER) != 0) {
        u8* entry = zn_cluster_header_log_make_entry(l, cluster);
        zn_cluster_header_log_element e = {c, 0, entry, 0, 0};
        es = zn_cluster_header_log_append(l, log, &e, 1);
        delete[] entry;
      }
    }
  } else {
    zn_cluster_body_destroy(body);
  }
  zn_cluster_mark_unmodified(cluster);
  zn_cluster_pool_put(l->pool, cluster);
  return es;
}

u64 reconcile_body_count(chl* l, log_object* log) {
  const u32 bodies = zn_cluster_body_tree_get_highest_cluster(l->body_tree);
  const u32 highest = zn_cluster_header_index_get_highest_cluster(l->index);
  if (bodies > highest) {
    zn_cluster_header_index_set_highest_cluster(l->index, bodies);
    CHL_WARN(log,
             "The cluster header log is too small. Index had %u log entries, changed it to match "
             "the number of cluster bodies of %u.",
             highest, bodies);
    return 0;
  }
  if (bodies == highest || l->analysis || zn_settings_is_playback_parser(l->settings)) return 0;
  // A cluster without an entry above the body count has neither header nor
  // body, and reconciling it changes nothing: only those with an entry are
  // visited, found through the offsets (as many as the log holds entries,
  // however high a number a damaged entry named).
  std::vector<u32> clusters;
  for (u64 p = 0; p < l->count; p++) {
    const u32 c = zn_cluster_header_index_get_cluster(l->index, p);
    if (c > bodies) clusters.push_back(c);
  }
  std::sort(clusters.begin(), clusters.end());
  u64 es = 0;
  for (u64 i = 0; i < clusters.size() && es == 0; i++) es = reconcile_cluster(l, log, clusters[i]);
  zn_cluster_body_tree_set_highest_cluster(l->body_tree, highest);
  CHL_WARN(log,
           "Changed the cluster body count from %u to match the cluster header log count of %u.",
           bodies, highest);
  return es;
}

u64 fail_open(chl* l, log_object* log, u64 es) {
  release(l, log, &es);
  return es;
}

}  // namespace

u64 zn_cluster_header_log_open(zn_cluster_body_tree* body_tree, zn_cluster_pool* pool,
                               hx_quarantine* quarantine, log_object* log,
                               const zn_settings* settings, zn_states* states,
                               zn_statistics* statistics, const char* root_directory,
                               zn_cluster_header_log** out) {
  *out = nullptr;
  HX_ASSERT(integer(settings, ZN_SETTING_ClusterHeaderVersion_) == 2,
            "Unsupported cluster header format.");
  chl* l = new chl();
  hx_guard_set(l, ZN_KIND_CLUSTER_HEADER_LOG, ZN_CLUSTER_HEADER_LOG_MAG2);
  l->body_tree = body_tree;
  l->pool = pool;
  l->quarantine = quarantine;
  l->open_log = log;
  l->settings = settings;
  l->states = states;
  l->statistics = statistics;
  l->root_directory = root_directory;
  l->analysis = integer(settings, ZN_SETTING_PoolType_) == 1;
  l->rollover_dump = integer(settings, ZN_SETTING_ClusterHeaderLogRollOverDump_) == 1;
  l->extra_checking = integer(settings, ZN_SETTING_ClusterHeaderExtraChecking) == 1;
  l->head = kNone;
  l->guard = kNone;
  l->next_time_stamp = 1;
  l->next_read = kNone;
  u64 es =
      zn_wrap_mutex_create(&l->mutex, ZN_CLUSTER_HEADER_LOG_LOCK_LEVEL, "cluster header log mutex");
  if (es != 0) return fail_open(l, log, es);
  es = zn_wrap_condition_create(&l->cond, l->mutex);
  if (es != 0) return fail_open(l, log, es);
  l->locked = hash_table_create(HASH_TABLE_LINEAR, 1024, sizeof(u32), 0);
  l->entry_size = entry_size_of(settings, states);
  const thresholds th = thresholds_of(settings, l->entry_size);
  l->low = th.low;
  l->critical = th.critical;
  l->gap = th.gap;
  l->buffer_entries = th.buffer;

  bool created = false;
  const std::string name = array_name(l->root_directory);
  es = zn_disk_array_open(
      statistics, log, &l->array,
      integer(settings, ZN_SETTING_FileAffinities) != 0 ? "ZNCH" : nullptr, name.c_str(), ".dat",
      static_cast<u32>(integer(settings, ZN_SETTING_ClusterHeaderFileCount)),
      static_cast<u64>(integer(settings, ZN_SETTING_ClusterHeaderFileBlocksPerRun)), l->entry_size,
      static_cast<u32>(integer(settings, ZN_SETTING_ClusterHeaderFileGrowth)), 0, &created);
  if (es != 0) return fail_open(l, log, es);
  if (created) CHL_WARN(log, "The cluster header log is missing or damaged. Recreating...");
  l->buffered = zn_buffered_disk_array_create(
      l->array, 0, static_cast<u32>(integer(settings, ZN_SETTING_OptimumBlockTransferSize)));
  l->count = zn_disk_array_get_block_count(l->array);
  const u64 recorded_tail =
      static_cast<u64>(zn_states_get(states, ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET));
  const u64 recorded_time_stamp =
      static_cast<u64>(zn_states_get(states, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP));

  es = find_tail(l, log, recorded_tail);
  if (es == 0) es = invalidate_beyond_tail(l, log);
  if (es != 0) return fail_open(l, log, es);
  fix_states(l, log, recorded_tail, recorded_time_stamp);

  es = zn_cluster_header_index_open(settings, log, statistics, states, l->root_directory.c_str(),
                                    l->count, zn_cluster_body_tree_get_highest_cluster(body_tree),
                                    &l->index);
  if (es != 0) return fail_open(l, log, es);
  const u64 index_next = zn_cluster_header_index_get_next_time_stamp(l->index);
  if (index_next >= l->next_time_stamp) {
    HX_ASSERT(index_next == l->next_time_stamp, "Log/Index next time stamp didn't match.");
  } else {
    es = rebuild_index(l, log);
    if (es != 0) {
      es_add(es, "Error rebuilding cluster header log index.");
      return fail_open(l, log, es);
    }
  }

  hx_mutex_lock(l->mutex);
  l->guard = kNone;
  move_head(l, l->tail);
  es = zn_cluster_header_log_compute_capacity(l, log, 0);
  hx_mutex_unlock(l->mutex);
  if (es != 0) return fail_open(l, log, es);
  es = zn_cluster_header_log_reader_start(l, log);
  if (es != 0) return fail_open(l, log, es);

  hx_mutex_lock(l->mutex);
  const bool critical = !zn_cluster_header_log_has_space(l, l->critical + 1);
  hx_mutex_unlock(l->mutex);
  if (critical) {
    es = zn_cluster_header_log_relocate_at_open(l, log);
    if (es != 0) {
      es_add(es, "Error moving cluster header entries.");
      return fail_open(l, log, es);
    }
  }
  hx_mutex_lock(l->mutex);
  l->guard = l->tail;
  hx_mutex_unlock(l->mutex);

  es = reconcile_body_count(l, log);
  if (es != 0) return fail_open(l, log, es);
  l->settings_changed = 0;
  *out = l;
  return 0;
}

u64 zn_cluster_header_log_create(zn_statistics* statistics, const zn_settings* settings,
                                 zn_states* states, log_object* log, const char* root_directory) {
  u64 es = zn_cluster_header_log_validate_settings(settings, states, log);
  if (es != 0) return es;
  const std::string name = array_name(root_directory);
  u64 growth = 0;
  es = zn_disk_array_create(
      statistics, log, integer(settings, ZN_SETTING_FileAffinities) != 0 ? "ZNCH" : nullptr,
      name.c_str(), ".dat", static_cast<u32>(integer(settings, ZN_SETTING_ClusterHeaderFileCount)),
      static_cast<u64>(integer(settings, ZN_SETTING_ClusterHeaderFileBlocksPerRun)),
      entry_size_of(settings, states),
      static_cast<u64>(integer(settings, ZN_SETTING_ClusterHeaderFileGrowth)), &growth);
  if (es != 0) {
    es_add(es, "Error creating cluster header log on disk.");
    return es;
  }
  if (statistics != nullptr && growth != 0)
    zn_statistics_add(statistics, log, ZN_STAT_DISK, static_cast<i64>(growth));
  return 0;
}

u64 zn_cluster_header_log_validate_settings(const zn_settings* settings, zn_states* states,
                                            log_object*) {
  const u64 e = entry_size_of(settings, states);
  const thresholds th = thresholds_of(settings, e);
  if (th.critical >= th.low) {
    const i64 minimum =
        integer(settings, ZN_SETTING_ClusterHeaderLowSpaceThreshold) + static_cast<i64>(e);
    const std::string text =
        zn_settings_format_value(ZN_SETTING_ClusterHeaderLowSpaceThreshold, minimum)
            .value_or(std::to_string(minimum));
    return es_create(ZN_ERROR_BAD_SETTINGS,
                     "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe "
                     "value consistent with your other settings is %s.",
                     text.c_str());
  }
  if (static_cast<i64>(e) > integer(settings, ZN_SETTING_ClusterHeaderBufferSize)) {
    const std::string text =
        zn_settings_format_value(ZN_SETTING_ClusterHeaderBufferSize, static_cast<i64>(e))
            .value_or(std::to_string(e));
    return es_create(ZN_ERROR_BAD_SETTINGS,
                     "The ClusterHeaderBufferSize settings is too small. The minimum safe value "
                     "consistent with your other settings is %s.",
                     text.c_str());
  }
  return 0;
}

void zn_cluster_header_log_check_version(const zn_settings* settings) {
  const i64 version = integer(settings, ZN_SETTING_ClusterHeaderVersion_);
  HX_ASSERT(version == 2, "The detected cluster header version (%ld) is not supported.",
            static_cast<long>(version));
}

void zn_cluster_header_log_check(const chl* header_log) {
  HX_GUARD_CHECK(header_log, ZN_KIND_CLUSTER_HEADER_LOG, ZN_CLUSTER_HEADER_LOG_MAG2,
                 "Cluster header log is NULL.", "Cluster header log MAG1.",
                 "Cluster header log MAG2.");
}

u64 zn_cluster_header_log_destroy(chl* header_log, log_object* log) {
  zn_cluster_header_log_check(header_log);
  u64 es = 0;
  release(header_log, log, &es);
  return es;
}

// ------------------------------------------------------------ flush

u64 zn_cluster_header_log_flush(chl* header_log, log_object* log, bool flush_index) {
  zn_cluster_header_log_check(header_log);
  hx_mutex_lock(header_log->mutex);
  const u64 es = sync_locked(header_log, log);
  hx_mutex_unlock(header_log->mutex);
  if (es != 0 || !flush_index) return es;
  return zn_cluster_header_index_flush(header_log->index, log);
}

// ------------------------------------------------------------ load

namespace {

// Rebuilds the cluster's header from its body after preserving the entry.
u64 reconstruct(chl* l, log_object* log, u32 c, u64 offset, const u8* entry, zn_cluster* cluster) {
  char description[96];
  snprintf(description, sizeof description, "reconstructing cluster header %u", c);
  zn_cluster_header_log_collect_forensics(l, log, description, c, offset, entry);
  zn_cluster_body* body = zn_cluster_body_create();
  u64 es = zn_cluster_body_tree_read(l->body_tree, log, c, body);
  if (es != 0) {
    zn_cluster_body_destroy(body);
    return es;
  }
  es = zn_cluster_reconstruct_header(log, c, body, cluster, l->statistics);
  if (es != 0) return es;
  zn_cluster_set_stored_body_length(cluster, zn_cluster_get_body_length(cluster));
  if (zn_cluster_is_complete(cluster)) zn_cluster_body_destroy(zn_cluster_detach_body(cluster));
  return 0;
}

// The extra checks of a loaded entry's log header: logged, never acted on.
void extra_checks(log_object* log, u32 c, u64 offset, const u8* entry, u32 holds,
                  const char* failed) {
  zn_cluster_log_record r;
  if (!sound_header(entry, &r)) {
    CHL_WARN(log, "Corrupt cluster header log entry found at offset %lu. Ignoring.", ul(offset));
  } else {
    if (r.offset != offset)
      CHL_WARN(log, "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
               ul(offset), ul(r.offset));
    if (holds != 0 && r.cluster != holds)
      CHL_WARN(log,
               "Log entry for cluster header %u contains cluster header %u. Requested cluster "
               "header was %u. Ignoring.",
               r.cluster, holds, c);
  }
  if (holds == 0)
    CHL_WARN(log,
             "Cluster log entry at offset %lu contains a corrupt cluster header, failed %s "
             "checksum. Ignoring.",
             ul(offset), failed != nullptr ? failed : "unknown");
}

u64 load_cluster(chl* l, log_object* log, u32 c, u64 offset, const u8* entry, zn_cluster** out) {
  zn_cluster* cluster = zn_cluster_pool_get(l->pool, c, false);
  u64 es = 0;
  if (offset != kNone) {
    const char* failed = nullptr;
    const u32 holds =
        zn_cluster_verify_header_record(l->settings, l->states, log, entry + kRecord, &failed);
    if (l->extra_checking) extra_checks(log, c, offset, entry, holds, failed);
    if (holds == c) {
      es = zn_cluster_load_header(cluster, log, entry + kRecord);
      if (es == 0) {
        *out = cluster;
        return 0;
      }
      if (es_code(es) != ZN_ERROR_CORRUPTION) {
        zn_cluster_pool_put(l->pool, cluster);
        return es;
      }
      if (log != nullptr) {
        es_add(es, "Cluster header %u is corrupt.", c);
        log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
      }
      es_free(es);
    } else if (l->analysis) {
      CHL_WARN(log, "Cluster header %u is corrupt. Unable to repair in BAT.", c);
      *out = cluster;
      return 0;
    } else if (holds == 0) {
      CHL_WARN(log, "Cluster header %u is corrupt, failed %s checksum.", c,
               failed != nullptr ? failed : "unknown");
    } else {
      CHL_WARN(log, "Cluster header %u is corrupt. Expected %u but found %u.", c, c, holds);
    }
  } else {
    if (l->analysis) {
      *out = cluster;
      return 0;
    }
    bool exists = false;
    es = zn_cluster_body_tree_exists(l->body_tree, log, c, false, &exists);
    if (es != 0 || !exists) {
      if (es != 0) {
        zn_cluster_pool_put(l->pool, cluster);
        return es;
      }
      *out = cluster;
      return 0;
    }
    CHL_WARN(log, "Cluster header %u is missing.", c);
  }
  es = reconstruct(l, log, c, offset, offset != kNone ? entry : nullptr, cluster);
  if (es != 0) {
    zn_cluster_pool_put(l->pool, cluster);
    return es;
  }
  *out = cluster;
  return 0;
}

}  // namespace

u64 zn_cluster_header_log_load(chl* header_log, log_object* log, u32 cluster, u8** entry,
                               u64* offset, zn_cluster** out) {
  zn_cluster_header_log_check(header_log);
  chl* l = header_log;
  HX_ASSERT(cluster != 0, "Cluster is zero.");
  if (entry != nullptr) *entry = nullptr;
  if (offset != nullptr) *offset = ZN_CLUSTER_HEADER_LOG_NONE;
  if (out != nullptr) *out = nullptr;
  u8* buffer = new u8[l->entry_size]();
  hx_mutex_lock(l->mutex);
  zn_cluster_header_log_lock_wait(l, cluster);
  const u32 found = zn_cluster_header_index_lookup(l->index, cluster);
  hx_mutex_unlock(l->mutex);
  const u64 at = found == ZN_CLUSTER_HEADER_INDEX_NONE ? kNone : found;
  u64 es = 0;
  if (at != kNone) es = zn_cluster_header_log_read_entries(l, log, at, 1, buffer, false);
  if (es == 0 && out != nullptr) es = load_cluster(l, log, cluster, at, buffer, out);
  hx_mutex_lock(l->mutex);
  zn_cluster_header_log_unlock(l, cluster);
  hx_mutex_unlock(l->mutex);
  if (es == 0 && entry != nullptr && at != kNone) {
    *entry = buffer;
    buffer = nullptr;
  }
  if (es == 0 && offset != nullptr) *offset = at == kNone ? ZN_CLUSTER_HEADER_LOG_NONE : at;
  delete[] buffer;
  return es;
}

u64 zn_cluster_header_log_read(chl* header_log, log_object* log, u32 cluster, zn_cluster** out) {
  hx::metrics::Timed timed("cluster header read");
  return zn_cluster_header_log_load(header_log, log, cluster, nullptr, nullptr, out);
}

u64 zn_cluster_header_log_quarantine_entry(chl* header_log, hx_quarantine_event* event, u32 cluster,
                                           bool slice, log_object* log) {
  zn_cluster_header_log_check(header_log);
  u8* entry = nullptr;
  u64 offset = ZN_CLUSTER_HEADER_LOG_NONE;
  u64 es = zn_cluster_header_log_load(header_log, log, cluster, &entry, &offset, nullptr);
  if (es == 0) {
    char what[160];
    if (entry != nullptr)
      snprintf(what, sizeof what, "original cluster header log entry for cluster %u", cluster);
    else
      snprintf(what, sizeof what,
               "original cluster header log entry for cluster %u\nUnable to find cluster %u in "
               "the cluster header log index.",
               cluster, cluster);
    es = hx_quarantine_event_attach(event, log, 0, what, entry,
                                    entry != nullptr ? header_log->entry_size : 0);
  }
  if (es == 0 && slice && entry != nullptr)
    es = hx_disk_array_quarantine_slice(header_log->array, event, offset, "Slice from CHL.", log);
  delete[] entry;
  if (es != 0)
    es_add(es, "Error attaching cluster header log entry for cluster %u to quarantine event.",
           cluster);
  return es;
}

u8* zn_cluster_header_log_make_entry(chl* header_log, const zn_cluster* cluster) {
  zn_cluster_header_log_check(header_log);
  u8* entry = new u8[header_log->entry_size]();
  zn_cluster_serialise_header(const_cast<zn_cluster*>(cluster), entry + kRecord);
  return entry;
}

zn_cluster* zn_cluster_header_log_parse_entry(chl* header_log, u32 cluster, const u8* entry) {
  zn_cluster_header_log_check(header_log);
  zn_cluster* c = zn_cluster_pool_get(header_log->pool, cluster, false);
  const u64 es = zn_cluster_load_header(c, header_log->open_log, entry + kRecord);
  if (es != 0) {
    HX_FAIL("Invalid cluster header data block. Error: %s", es_text(es, 3));
    es_free(es);
  }
  HX_ASSERT(zn_cluster_get_number(c) == cluster, "Bad cluster number.");
  return c;
}

// ------------------------------------------------------------ getters

u32 zn_cluster_header_log_get_entry_size(const chl* header_log) {
  zn_cluster_header_log_check(header_log);
  return header_log->entry_size;
}

zn_cluster_pool* zn_cluster_header_log_get_pool(chl* header_log) {
  zn_cluster_header_log_check(header_log);
  return header_log->pool;
}

u32 zn_cluster_header_log_get_offset(chl* header_log, u32 cluster) {
  zn_cluster_header_log_check(header_log);
  return zn_cluster_header_index_lookup(header_log->index, cluster);
}

u32 zn_cluster_header_log_get_cluster_count(chl* header_log) {
  zn_cluster_header_log_check(header_log);
  hx::MutexLocker held(header_log->mutex);
  return zn_cluster_header_index_get_mapped_count(header_log->index);
}

u32 zn_cluster_header_log_get_highest_cluster(chl* header_log) {
  zn_cluster_header_log_check(header_log);
  hx::MutexLocker held(header_log->mutex);
  return zn_cluster_header_index_get_highest_cluster(header_log->index);
}

u64 zn_cluster_header_log_get_disk_size(chl* header_log) {
  zn_cluster_header_log_check(header_log);
  return zn_disk_array_get_size(header_log->array) +
         zn_cluster_header_index_get_file_size(header_log->index);
}

void zn_cluster_header_log_get_statistics(chl* header_log, zn_memory_report* report) {
  zn_cluster_header_log_check(header_log);
  {
    hx::MutexLocker held(header_log->mutex);
    if (header_log->ring != nullptr)
      report->cluster_header_log += header_log->buffer_entries * header_log->entry_size;
  }
  zn_cluster_header_index_get_memory(header_log->index, report);
}

std::string zn_cluster_header_log_get_entry_location(chl* header_log, u32 cluster,
                                                     u64* byte_offset) {
  zn_cluster_header_log_check(header_log);
  const u32 offset = zn_cluster_header_index_lookup(header_log->index, cluster);
  if (offset == ZN_CLUSTER_HEADER_INDEX_NONE) return {};
  char* path = hx_disk_array_get_block_location(header_log->array, offset, byte_offset);
  std::string name = path != nullptr ? path : "";
  mb_free(path);
  return name;
}

void zn_cluster_header_log_set_cache(chl* header_log, zn_cluster_cache* cache) {
  zn_cluster_header_log_check(header_log);
  hx::MutexLocker held(header_log->mutex);
  zn_cluster_header_log_reader_wait_idle(header_log);
  header_log->cache = cache;
}

void zn_cluster_header_log_settings_changed(chl* header_log) {
  zn_cluster_header_log_check(header_log);
  header_log->settings_changed = 1;
}

// ------------------------------------------------------------ iterator

zn_cluster_header_log_iterator* zn_cluster_header_log_iterator_create(chl* header_log,
                                                                      u32 highest_cluster,
                                                                      bool all_clusters) {
  HX_ASSERT(header_log != nullptr, "Cluster header log object is NULL.");
  zn_cluster_header_log_check(header_log);
  auto* it = new zn_cluster_header_log_iterator();
  hx_guard_set(it, ZN_KIND_CLUSTER_HEADER_LOG_ITERATOR, ZN_CLUSTER_HEADER_LOG_ITERATOR_MAG2);
  it->header_log = header_log;
  it->hint = highest_cluster;
  it->log_cursor = kNone;
  it->number_cursor = 1;
  it->all_clusters = all_clusters;
  const u64 highest = std::max<u64>(highest_cluster,
                                    zn_cluster_header_index_get_highest_cluster(header_log->index));
  it->seen = bitmap2_create(highest + 1, kBitmapChunkBytes);
  bitmap2_set_bit(it->seen, 0);
  return it;
}

namespace {

void iterator_check(const zn_cluster_header_log_iterator* it) {
  HX_ASSERT(it != nullptr, "NULL iterator.");
  HX_ASSERT(it->mag1 == ZN_KIND_CLUSTER_HEADER_LOG_ITERATOR, "Mag1.");
  HX_ASSERT(it->mag2 == ZN_CLUSTER_HEADER_LOG_ITERATOR_MAG2, "Mag2.");
  HX_ASSERT(it->header_log != nullptr, "Cluster header log object is NULL.");
}

// Whether p lies in the circular range [from, to); from == to is the
// whole circle (the guard at T right after open: nothing died since).
bool in_circular_range(u64 p, u64 from, u64 to) {
  if (from == kNone || p == kNone) return false;
  if (from == to) return true;
  if (from < to) return p >= from && p < to;
  return p >= from || p < to;
}

}  // namespace

u32 zn_cluster_header_log_iterator_next(zn_cluster_header_log_iterator* it) {
  iterator_check(it);
  chl* l = it->header_log;
  // The bitmap covers every number the index knows, also those added
  // since the last step.
  const u64 highest =
      std::max<u64>(it->hint, zn_cluster_header_index_get_highest_cluster(l->index));
  if (highest + 1 > bitmap2_get_size(it->seen)) bitmap2_set_size(it->seen, highest + 1);
  if (!it->log_phase_done) {
    u32 c = 0;
    {
      hx::MutexLocker held(l->mutex);
      const u64 from = l->guard != kNone ? l->guard : l->head;
      u64 start = in_circular_range(it->log_cursor, from, l->tail) ? it->log_cursor : l->head;
      const u32 p = start == kNone ? ZN_CLUSTER_HEADER_INDEX_NONE
                                   : zn_cluster_header_index_find_valid_offset(l->index, start);
      if (p != ZN_CLUSTER_HEADER_INDEX_NONE) {
        c = zn_cluster_header_index_get_cluster(l->index, p);
        HX_ASSERT(c != 0, "Invalid cluster number.");
        it->log_cursor = static_cast<u64>(p) + 1;
      }
    }
    if (c != 0 && c < bitmap2_get_size(it->seen) && !bitmap2_test_bit(it->seen, c)) {
      bitmap2_set_bit(it->seen, c);
      return c;
    }
    it->log_phase_done = true;
  }
  const u64 size = bitmap2_get_size(it->seen);
  while (it->number_cursor < size) {
    u64 bit = 0;
    bitmap2_find_value_from(it->seen, false, it->number_cursor, &bit);
    if (bit == HX_NONE64 || bit >= size) break;
    it->number_cursor = bit + 1;
    bitmap2_set_bit(it->seen, bit);
    if (!it->all_clusters && zn_cluster_header_index_lookup(l->index, static_cast<u32>(bit)) ==
                                 ZN_CLUSTER_HEADER_INDEX_NONE)
      continue;
    return static_cast<u32>(bit);
  }
  it->number_cursor = size;
  return 0;
}

u32 zn_cluster_header_log_iterator_get_count(zn_cluster_header_log_iterator* it) {
  iterator_check(it);
  return static_cast<u32>(bitmap2_get_size(it->seen) - 1);
}

void zn_cluster_header_log_iterator_destroy(zn_cluster_header_log_iterator* it) {
  iterator_check(it);
  bitmap2_destroy(it->seen);
  hx_guard_clear(it, ZN_KIND_CLUSTER_HEADER_LOG_ITERATOR, ZN_CLUSTER_HEADER_LOG_ITERATOR_MAG2);
  delete it;
}
