// The header log's append policy and its reader thread "CHL_read".
//
// Space ahead of the tail is freed only by copying the oldest live entries
// forward (rewriting), which lets the head advance. The reader reads those
// entries into a ring ahead of need, in runs of sequential entries, while
// the log is below its low-space mark; the append interleaves the rewrites
// it finds there with the new headers, more of them the less space is left.
//
// Locking: everything runs under the log mutex except disk I/O and the
// cluster cache. The reader holds a run's clusters in the locked-cluster
// set while it reads them; it checks clusters out of the cache only with
// "try" and "cached only", never waiting for a cluster lock while it holds
// header-log locks (a loader holding a cluster lock waits for the log, and
// an evictor holding one waits for queue space while the append waits for
// the reader).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_header_index.h"
#include "zarnel/cluster/zn_cluster_header_log.h"
#include "zarnel/cluster/zn_cluster_header_log_internal.h"
#include "zarnel/cluster/zn_cluster_log_record.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

using log_t = zn_cluster_header_log;
using element_t = zn_cluster_header_log_element;

constexpr u32 kReaderCheckOut = ZN_CLUSTER_CACHE_CHECK_OUT_CACHED_ONLY |
                                ZN_CLUSTER_CACHE_CHECK_OUT_PEEK | ZN_CLUSTER_CACHE_CHECK_OUT_TRY;

void count(log_t* l, log_object* log, u32 id, i64 n) {
  if (l->statistics != nullptr) zn_statistics_add(l->statistics, log, id, n);
}

u32 setting_u32(const log_t* l, u32 id) {
  return static_cast<u32>(zn_settings_get_integer(l->settings, id));
}

u8* slot_at(log_t* l, u64 slot) { return l->ring + slot * l->entry_size; }

}  // namespace

// The ratio of rewrites to new entries (in percent) while the log is in
// low space: doubled at each of `grades` steps from L down to K.
u32 zn_cluster_header_log_rewrite_ratio(const log_t* l) {
  HX_ASSERT(!zn_cluster_header_log_has_space(l, l->low),
            "The cluster header log shall be in low space.");
  const u64 free = zn_cluster_header_log_free_count(l);
  const u64 grade = (l->low - free) * l->grades / (l->low - l->critical);
  return l->ratio_base << grade;
}

namespace {}  // namespace

// Entries the reader may put in the ring now, from the write slot. Runs
// shorter than R are not started in the space before the oldest buffered
// entry, so that the disk sees long reads.
u64 zn_cluster_header_log_ring_room(const log_t* l) {
  const u64 b = l->buffer_entries;
  if (l->buffered_count == b) return 0;
  if (l->buffered_count == 0) return b - l->write_slot;
  const u64 first = l->segments.front().slot;
  HX_ASSERT(first != l->write_slot, "Read and write shall not overlap.");
  if (first < l->write_slot) return b - l->write_slot;
  const u64 room = first - l->write_slot;
  return room < l->min_read ? 0 : room;
}

namespace {

// Whether the reader has read up to the tail since the ring last emptied.
bool reader_at_tail(const log_t* l) {
  if (l->buffered_count == 0 || l->next_read == ZN_CLUSTER_HEADER_LOG_NO_HEAD) return false;
  if (l->next_read == l->tail) return true;
  return l->tail == 0 && l->next_read == l->count;
}

// A guard only: the writer tells the index where a run went, and moves T,
// U and H, in one hold of the log mutex, so the start the reader found is
// always a committed live entry. Should that ever not hold (the start dead,
// or a live entry in the free space ahead of the tail or beyond U), the
// reader waits for the writer's unlock instead of reading from there.
bool in_flight(const log_t* l, u64 start) {
  if (start == ZN_CLUSTER_HEADER_LOG_NO_HEAD || l->head == ZN_CLUSTER_HEADER_LOG_NO_HEAD)
    return false;
  if (start >= l->count) return true;
  if (zn_cluster_header_index_get_cluster(l->index, start) == 0) return true;
  const u64 t = l->tail, h = l->head;
  if (t < h) return start >= t && start < h;
  if (t > h) return start >= t || start < h;
  return false;  // T == H with a head: the log is full, nothing is free
}

// Inserts the run's clusters into the locked-cluster set in order, up to
// the first one already held; returns the entries up to the last one taken.
u64 lock_run(log_t* l, u64 n) {
  u64 taken = 0;
  for (u64 i = 0; i < n; i++) {
    const u32 c = l->ring_clusters[i];
    if (c == 0) continue;
    if (!zn_cluster_header_log_try_lock(l, c)) break;
    taken = i + 1;
  }
  return taken;
}

void unlock_run(log_t* l, u64 n) {
  for (u64 i = 0; i < n; i++) {
    const u32 c = l->ring_clusters[i];
    if (c != 0) zn_cluster_header_log_unlock(l, c);
  }
}

// Fills `n` ring slots from `slot` with the entries at `start` (mutex not
// held; the run's clusters are ours). Clusters resident and settled in the
// cache (nothing of them in flight: not modified, no write queued) are
// serialised from memory, up to the first that is not; the rest is read
// from disk.
u64 fill_run(log_t* l, log_object* log, zn_cluster_cache* cache, u64 start, u64 n, u64 slot) {
  u64 i = 0;
  if (cache != nullptr && zn_cluster_cache_is_started(cache)) {
    for (; i < n; i++) {
      u8* entry = slot_at(l, slot + i);
      const u32 c = l->ring_clusters[i];
      if (c == 0) {
        std::fill(entry, entry + l->entry_size, 0);
        continue;
      }
      // A cluster with a write still queued is clean in memory while its
      // body may not be on disk: its memory header must not reach the log
      // first. The log's copy of it is consistent with the body on disk.
      if (!zn_cluster_cache_is_cluster_settled(cache, c)) break;
      zn_cluster* cluster = nullptr;
      const u64 es = zn_cluster_cache_check_out_unlimited(cache, log, c, kReaderCheckOut, &cluster);
      if (es != 0) return es;
      if (cluster == nullptr) break;
      // A modified cluster's header in memory is not what the log should
      // hold yet: its body may not be written. The log's copy is.
      if (zn_cluster_is_modified(cluster)) {
        const u64 in = zn_cluster_cache_check_in(cache, cluster, 0);
        if (in != 0) return in;
        break;
      }
      const zn_cluster_log_record record{start + i, 0, c, 0, 0};
      zn_cluster_log_record_encode(&record, entry);
      std::fill(entry + ZN_CLUSTER_LOG_RECORD_SIZE, entry + l->entry_size, 0);
      zn_cluster_serialise_header(cluster, entry + ZN_CLUSTER_LOG_RECORD_SIZE);
      const u64 in = zn_cluster_cache_check_in(cache, cluster, 0);
      if (in != 0) return in;
    }
  }
  if (i == n) return 0;
  return zn_cluster_header_log_read_entries(l, log, start + i, n - i, slot_at(l, slot + i), true);
}

// Reads runs into the ring while the log is in low space and the ring has
// room (mutex held, released around the reads).
void read_runs(log_t* l, log_object* log) {
  for (;;) {
    if (l->reader_error != 0 || l->reader_stop) return;
    // No run is read while the append writes one: the run's clusters and
    // the entries it kills settle first (also a guard for the index).
    if (l->run_writing) {
      condition_wait(l->cond);
      continue;
    }
    if (zn_cluster_header_log_has_space(l, l->low)) return;
    const u64 room = zn_cluster_header_log_ring_room(l);
    if (room == 0 || reader_at_tail(l)) return;
    HX_ASSERT(room >= 1, "Must be able to read at least 1 cluster.");
    HX_ASSERT(l->write_slot + room <= l->buffer_entries,
              "Background thread would write past the buffer limit.");
    HX_ASSERT(l->reader_error == 0, "Shouldn't call this on error.");
    u64 start = l->head;
    if (l->buffered_count != 0) {
      const u32 next = zn_cluster_header_index_find_valid_offset(l->index, l->next_read);
      start = next == ZN_CLUSTER_HEADER_INDEX_NONE ? ZN_CLUSTER_HEADER_LOG_NO_HEAD : next;
    }
    if (in_flight(l, start)) {
      condition_wait(l->cond);
      continue;
    }
    HX_ASSERT(start != ZN_CLUSTER_HEADER_LOG_NO_HEAD, "No valid clusters headers in log.");
    HX_ASSERT(start < l->count, "Log offset is out of range.");
    u64 n = zn_cluster_header_log_run_length(l, start, room);
    for (u64 i = 0; i < n; i++)
      l->ring_clusters[i] = zn_cluster_header_index_get_cluster(l->index, start + i);
    n = lock_run(l, n);
    if (n == 0) {
      condition_wait(l->cond);
      continue;
    }
    const u64 slot = l->write_slot;
    zn_cluster_cache* cache = l->cache;
    hx_mutex_unlock(l->mutex);
    const u64 es = fill_run(l, log, cache, start, n, slot);
    hx_mutex_lock(l->mutex);
    unlock_run(l, n);
    if (es != 0) {
      l->reader_error = es;
      return;
    }
    std::fill(l->ring_stale.begin() + static_cast<std::ptrdiff_t>(slot),
              l->ring_stale.begin() + static_cast<std::ptrdiff_t>(slot + n), 0);
    l->segments.push_back({static_cast<u32>(slot), start, static_cast<u32>(n), 0});
    l->next_read = start + n;
    l->buffered_count += n;
    l->write_slot += n;
    if (l->write_slot == l->buffer_entries) l->write_slot = 0;
  }
}

void reader_main(void* arg) {
  auto* l = static_cast<log_t*>(arg);
  log_object* log = l->open_log;
  hx::MutexLocker lock(l->mutex);
  l->reader_running = true;
  condition_broadcast(l->cond);
  while (!l->reader_stop) {
    l->reader_idle = true;
    condition_broadcast(l->cond);
    condition_wait(l->reader_cond);
    l->reader_idle = false;
    if (l->reader_stop) break;
    read_runs(l, log);
    condition_broadcast(l->cond);
  }
  l->reader_idle = true;
  condition_broadcast(l->cond);
}

}  // namespace

// Wakes the reader and waits until the ring holds entries or the reader
// has nothing more to do (mutex held).
void zn_cluster_header_log_wait_for_reader(log_t* l, log_object* log) {
  if (l->reader_idle) {
    condition_signal(l->reader_cond);
    l->reader_idle = false;
  }
  if (l->buffered_count != 0) return;
  HX_ASSERT(!l->reader_idle, "Waiting for read thread, but it isn't awake.");
  count(l, log, ZN_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT, 1);
  while (l->buffered_count == 0 && !l->reader_idle) condition_wait(l->cond);
}

namespace {

void wake_reader(log_t* l) {
  if (!l->reader_idle) return;
  condition_signal(l->reader_cond);
  l->reader_idle = false;
}

// Forensics run without the log mutex (they read the log around the
// entry); the caller's ring slot stays put, the reader never writes a slot
// that is still buffered.
bool forensics(log_t* l, log_object* log, u32 cluster, u64 offset, const u8* entry,
               const char* format, ...) __attribute__((format(printf, 6, 7)));
bool forensics(log_t* l, log_object* log, u32 cluster, u64 offset, const u8* entry,
               const char* format, ...) {
  char description[256];
  va_list args;
  va_start(args, format);
  vsnprintf(description, sizeof description, format, args);
  va_end(args);
  hx_mutex_unlock(l->mutex);
  const bool made =
      zn_cluster_header_log_collect_forensics(l, log, description, cluster, offset, entry);
  hx_mutex_lock(l->mutex);
  return made;
}

// Where the index has a cluster's entry, for a Warning (4294967295: none).
// A damaged entry may name cluster 0, which no entry holds.
u32 offset_of(log_t* l, u32 cluster) {
  return cluster == 0 ? ZN_CLUSTER_HEADER_INDEX_NONE
                      : zn_cluster_header_index_lookup(l->index, cluster);
}

}  // namespace

// Prepares the buffered entry of log offset `o` for rewriting: false when
// the offset no longer holds a live entry. A damaged entry is rewritten
// under the cluster the index expects there, its damage preserved once.
bool zn_cluster_header_log_prepare_entry(log_t* l, log_object* log, u64 o, u8* entry,
                                         element_t* out) {
  const u32 x = zn_cluster_header_index_get_cluster(l->index, o);
  if (x == 0) return false;
  zn_cluster_log_record header{};
  // Flags above 1 are damage, not a state: such an entry is repaired here.
  const bool valid = zn_cluster_log_record_decode(entry, &header) &&
                     header.flags <= ZN_CLUSTER_LOG_RECORD_MAX_FLAGS;
  u32 rewrite = ZN_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN;
  u32 flags = 0;
  const u8* record = entry + ZN_CLUSTER_LOG_RECORD_SIZE;
  if (valid) {
    rewrite = header.attribute;
    flags = header.flags;
    if (header.cluster != x) {
      log_optional(log, LOG_WARNING,
                   "Cluster log entry at offset %lu contains invalid cluster number %u(valid at "
                   "offset %lu), expected %u. Fixed.",
                   static_cast<unsigned long>(o), header.cluster,
                   static_cast<unsigned long>(offset_of(l, header.cluster)), x);
      if ((flags & 1) == 0 &&
          forensics(l, log, x, o, entry,
                    "cluster log entry at offset %lu contains invalid cluster number %u",
                    static_cast<unsigned long>(o), x))
        flags |= 1;
    }
  } else {
    const char* failed = nullptr;
    const u32 y = zn_cluster_verify_header_record(l->settings, l->states, log, record, &failed);
    if (y != 0) {
      log_optional(log, LOG_WARNING,
                   "Cluster %u log entry header is corrupt at offset %lu. Ignored.", y,
                   static_cast<unsigned long>(o));
      if (y != x) {
        log_optional(log, LOG_WARNING,
                     "Cluster log entry at offset %lu contains invalid cluster number %u(valid at "
                     "offset %lu), expected %u. Fixed.",
                     static_cast<unsigned long>(o), y, static_cast<unsigned long>(offset_of(l, y)),
                     x);
        if (forensics(l, log, x, o, entry,
                      "cluster log entry at offset %lu contains invalid cluster number %u",
                      static_cast<unsigned long>(o), x))
          flags |= 1;
      }
    } else {
      log_optional(log, LOG_WARNING,
                   "Cluster %u log entry and header are corrupt at offset %lu. Ignored.", x,
                   static_cast<unsigned long>(o));
      if (forensics(l, log, x, o, entry, "cluster %u and log entry at %u are corrupt", x,
                    static_cast<u32>(o)))
        flags |= 1;
    }
  }
  if (l->extra_checking) {
    const char* failed = nullptr;
    const u32 y = zn_cluster_verify_header_record(l->settings, l->states, log, record, &failed);
    if (y == 0) {
      log_optional(log, LOG_WARNING,
                   "Cluster header in log entry %u is corrupt, failed %s checksum. Ignoring.",
                   static_cast<u32>(o), failed);
      if ((flags & 1) == 0 &&
          forensics(l, log, x, o, entry,
                    "cluster header in log entry %u is corrupt, failed %s checksum",
                    static_cast<u32>(o), failed))
        flags |= 1;
    } else if (y != x) {
      log_optional(log, LOG_WARNING,
                   "Log entry for cluster header %u contains cluster header %u. "
                   "Ignoring.",
                   x, y);
    }
  }
  *out = {x, ZN_CLUSTER_HEADER_LOG_KIND_KNOWN, entry,
          rewrite == ZN_CLUSTER_HEADER_LOG_REWRITE_UNKNOWN ? 1 : rewrite + 1, flags};
  return true;
}

namespace {

// Takes buffered entries, oldest first, until `want` records are prepared
// or the ring is spent; dead entries are taken too (skipped). Each segment
// notes what was taken; drop_taken removes it once the records are written.
// Segments are addressed by position: forensics release the mutex, and
// the reader may append segments meanwhile.
void collect_rewrites(log_t* l, log_object* log, u64 want, std::vector<element_t>* out) {
  out->clear();
  for (size_t s = 0; s < l->segments.size() && out->size() < want; s++) {
    while (out->size() < want) {
      auto& segment = l->segments[s];
      if (segment.taken == segment.count) break;
      const u64 o = segment.offset + segment.taken;
      const u64 slot = segment.slot + segment.taken;
      segment.taken++;
      if (l->ring_stale[slot] != 0) continue;  // its offset was written over: skipped
      element_t record;
      if (zn_cluster_header_log_prepare_entry(l, log, o, slot_at(l, slot), &record))
        out->push_back(record);
    }
  }
}

void drop_taken(log_t* l) {
  while (!l->segments.empty()) {
    auto& front = l->segments.front();
    if (front.taken == 0) return;
    l->buffered_count -= front.taken;
    if (front.taken == front.count) {
      l->segments.pop_front();
      continue;
    }
    front.slot += front.taken;
    front.offset += front.taken;
    front.count -= front.taken;
    front.taken = 0;
    return;
  }
}

// Buffered entries whose offsets a run of n entries at T covers: dead
// already (the run lies in free space), but a new entry may take the
// offset, and the slot's old bytes must never pass for it.
void mark_stale(log_t* l, u64 n) {
  const u64 first = l->tail;
  for (const auto& segment : l->segments)
    for (u64 j = segment.taken; j < segment.count; j++) {
      const u64 o = segment.offset + j;
      if (o >= first && o < first + n) l->ring_stale[segment.slot + j] = 1;
    }
}

// Writes the moved entries, then the new ones, as one run. On failure the
// moved entries are still live where they were: they go back to the ring as
// read (their log headers, which the write filled in, restored; nothing
// taken), so that the next pass moves them. Dropped, they would leave the
// head's entries out of the ring until it empties, and moving later
// entries alone eats the free space without freeing any.
u64 write_run(log_t* l, log_object* log, std::vector<element_t>* rewrites, element_t* news,
              u64 new_count) {
  if (rewrites->empty() && new_count == 0) {
    drop_taken(l);  // dead entries only
    return 0;
  }
  mark_stale(l, rewrites->size() + new_count);
  std::vector<u8> saved(rewrites->size() * ZN_CLUSTER_LOG_RECORD_SIZE);
  for (size_t i = 0; i < rewrites->size(); i++)
    std::copy_n((*rewrites)[i].entry, ZN_CLUSTER_LOG_RECORD_SIZE,
                saved.data() + i * ZN_CLUSTER_LOG_RECORD_SIZE);
  l->run_writing = true;
  const u64 es = zn_cluster_header_log_write_entries(l, log, rewrites->data(), rewrites->size(),
                                                     news, new_count, true);
  l->run_writing = false;
  condition_broadcast(l->cond);
  if (es == 0) {
    drop_taken(l);
    return 0;
  }
  for (size_t i = 0; i < rewrites->size(); i++)
    std::copy_n(saved.data() + i * ZN_CLUSTER_LOG_RECORD_SIZE, ZN_CLUSTER_LOG_RECORD_SIZE,
                (*rewrites)[i].entry);
  for (auto& segment : l->segments) segment.taken = 0;
  return es;
}

u64 take_reader_error(log_t* l) {
  const u64 es = l->reader_error;
  l->reader_error = 0;
  return es;
}

// Rewrites never pass the oldest live entries while there is free space:
// a run torn by a power cut must not lose both copies of an entry.
u64 rewrite_room(const log_t* l) {
  const u64 contiguous = l->capacity - l->tail;
  const u64 free = zn_cluster_header_log_free_count(l);
  return free == 0 ? contiguous : std::min(contiguous, free);
}

// Rewrites old live entries until L entries are free (mutex held).
u64 relieve_critical_space(log_t* l, log_object* log) {
  std::vector<element_t> rewrites;
  while (!zn_cluster_header_log_has_space(l, l->low)) {
    if (l->tail == l->capacity) zn_cluster_header_log_roll_over(l, log);
    zn_cluster_header_log_wait_for_reader(l, log);
    if (l->reader_error != 0) return take_reader_error(l);
    collect_rewrites(l, log, rewrite_room(l), &rewrites);
    count(l, log, ZN_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
    const u64 es = write_run(l, log, &rewrites, nullptr, 0);
    if (es != 0) return es;
  }
  return 0;
}

void reread_settings(log_t* l, log_object* log) {
  u32 one = 1;
  while (l->settings_changed.compare_exchange_strong(one, 0)) {
    const u32 base = setting_u32(l, ZN_SETTING_ClusterHeaderBaseRewriteRatio);
    const u32 grades = setting_u32(l, ZN_SETTING_ClusterHeaderLowSpaceGrades);
    if (base != l->ratio_base)
      log_optional(log, LOG_DEBUG,
                   "The cluster header logs rewrite ratio has changed from %u to %u.",
                   l->ratio_base, base);
    if (grades != l->grades)
      log_optional(log, LOG_DEBUG,
                   "The cluster header logs low space grades ratio has changed from %u to %u.",
                   l->grades, grades);
    l->ratio_base = base;
    l->grades = grades;
    one = 1;
  }
}

// Kinds: 1 for a cluster the index does not know, at its first occurrence
// in the batch; the count of those.
u64 mark_elements(log_t* l, element_t* elements, u64 n) {
  std::unordered_set<u32> fresh;
  for (u64 i = 0; i < n; i++) {
    const u32 c = elements[i].cluster;
    const bool unknown =
        zn_cluster_header_index_lookup(l->index, c) == ZN_CLUSTER_HEADER_INDEX_NONE;
    elements[i].kind = unknown && fresh.insert(c).second ? ZN_CLUSTER_HEADER_LOG_KIND_NEW
                                                         : ZN_CLUSTER_HEADER_LOG_KIND_KNOWN;
  }
  return fresh.size();
}

u64 append_locked(log_t* l, log_object* log, element_t* elements, u64 n) {
  reread_settings(l, log);
  const u64 fresh = mark_elements(l, elements, n);
  if (fresh != 0) {
    const u64 es = zn_cluster_header_log_compute_capacity(l, log, fresh);
    if (es != 0) return es;
  }
  std::vector<element_t> rewrites;
  u64 done = 0;
  u64 budget = 0;
  u64 rewritten = 0;
  while (done < n) {
    if (!zn_cluster_header_log_has_space(l, l->critical + 1)) {
      log_optional(log, LOG_DEBUG, "Invoking cluster header log critical low space handler.");
      const u64 es = relieve_critical_space(l, log);
      if (es != 0) return es;
      budget = 0;
      rewritten = 0;
    }
    const u64 remaining = n - done;
    u32 ratio = 0;
    if (!zn_cluster_header_log_has_space(l, l->low)) {
      ratio = zn_cluster_header_log_rewrite_ratio(l);
      if (budget == 0) budget = std::min((remaining * ratio + 99) / 100, l->count / 4);
      if (rewritten < budget) {
        zn_cluster_header_log_wait_for_reader(l, log);
      } else {
        ratio = 0;
      }
    }
    const bool paced = ratio != 0;
    if (l->tail == l->capacity) zn_cluster_header_log_roll_over(l, log);
    if (l->reader_error != 0) return take_reader_error(l);
    collect_rewrites(l, log, rewrite_room(l), &rewrites);
    rewritten += rewrites.size();
    const u64 free = zn_cluster_header_log_free_count(l);
    HX_ASSERT(free > l->critical, "No space to append log entries.");
    const u64 above = free - l->critical;
    if (above < remaining) count(l, log, ZN_STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT, 1);
    u64 fresh_now = std::min({above, l->capacity - l->tail - rewrites.size(), remaining});
    if (paced) fresh_now = std::min<u64>(fresh_now, rewrites.size() * 100 / ratio);
    // The run stays within the free space even when the ring holds more
    // than K entries (a buffer larger than the critical space): it never
    // covers a live entry, moved or not.
    fresh_now = std::min<u64>(fresh_now, free > rewrites.size() ? free - rewrites.size() : 0);
    const u64 es = write_run(l, log, &rewrites, elements + done, fresh_now);
    if (es != 0) return es;
    done += fresh_now;
    if (!zn_cluster_header_log_has_space(l, l->low) && l->reader_idle &&
        !(done < n && budget != 0 && rewritten >= budget)) {
      log_optional(log, LOG_DEBUG,
                   "Signalling cluster header log background thread due to low space.");
      wake_reader(l);
    }
  }
  return 0;
}

// Reads the run at the head and writes its live entries at the tail, in
// pieces that stop at the end of the log (mutex held, released for I/O).
u64 relocate_run(log_t* l, log_object* log, u8* buffer, std::vector<element_t>* records) {
  const u64 free = zn_cluster_header_log_free_count(l);
  const u64 limit = free == 0 ? l->buffer_entries : std::min(l->buffer_entries, free);
  const u64 start = l->head;
  const u64 n = zn_cluster_header_log_run_length(l, start, limit);
  hx_mutex_unlock(l->mutex);
  u64 es = zn_cluster_header_log_read_entries(l, log, start, n, buffer, true);
  hx_mutex_lock(l->mutex);
  if (es != 0) return es;
  records->clear();
  for (u64 i = 0; i < n; i++) {
    element_t record;
    if (zn_cluster_header_log_prepare_entry(l, log, start + i, buffer + i * l->entry_size, &record))
      records->push_back(record);
  }
  u64 written = 0;
  while (written < records->size()) {
    if (l->tail == l->capacity) zn_cluster_header_log_roll_over(l, log);
    const u64 piece = std::min<u64>(records->size() - written, l->capacity - l->tail);
    es = zn_cluster_header_log_write_entries(l, log, records->data() + written, piece, nullptr, 0,
                                             false);
    if (es != 0) return es;
    written += piece;
  }
  return 0;
}

}  // namespace

u64 zn_cluster_header_log_run_length(zn_cluster_header_log* l, u64 start, u64 limit) {
  const u64 end = start < l->tail ? l->tail : l->count;
  const u64 n = std::min(limit, end - start);
  HX_ASSERT(n != 0 && zn_cluster_header_index_get_cluster(l->index, start) != 0,
            "The first log index must have a valid entry.");
  u64 run = 0;
  u64 dead = 0;
  for (u64 i = 0; i < n; i++) {
    if (zn_cluster_header_index_get_cluster(l->index, start + i) != 0) {
      run = i + 1;
      dead = 0;
    } else if (++dead > l->gap) {
      break;
    }
  }
  HX_ASSERT(run != 0, "No valid entry is found.");
  return run;
}

u64 zn_cluster_header_log_reader_start(zn_cluster_header_log* l, log_object* log) {
  l->ratio_base = setting_u32(l, ZN_SETTING_ClusterHeaderBaseRewriteRatio);
  l->grades = setting_u32(l, ZN_SETTING_ClusterHeaderLowSpaceGrades);
  const u64 min_read =
      static_cast<u64>(zn_settings_get_integer(l->settings, ZN_SETTING_ClusterHeaderMinReadSize_));
  l->min_read = (min_read + l->entry_size - 1) / l->entry_size;
  l->ring = new u8[l->buffer_entries * l->entry_size]();
  l->ring_clusters.assign(l->buffer_entries, 0);
  l->ring_stale.assign(l->buffer_entries, 0);
  l->segments.clear();
  l->buffered_count = 0;
  l->write_slot = 0;
  l->next_read = ZN_CLUSTER_HEADER_LOG_NO_HEAD;
  l->reader_stop = false;
  l->reader_idle = false;
  l->reader_running = false;
  l->reader_error = 0;
  u64 es = zn_wrap_condition_create(&l->reader_cond, l->mutex);
  if (es == 0) es = zn_wrap_thread_launch(&l->reader, reader_main, l, "CHL_read");
  if (es != 0) {
    es_add(es, "Error starting the cluster header log reader.");
    log_optional(log, LOG_WARNING, "Error starting the cluster header log reader.");
    return es;
  }
  hx::MutexLocker lock(l->mutex);
  while (!l->reader_running) condition_wait(l->cond);
  return 0;
}

void zn_cluster_header_log_reader_stop(zn_cluster_header_log* l, log_object*) {
  if (l->reader != nullptr) {
    {
      hx::MutexLocker lock(l->mutex);
      l->reader_stop = true;
      condition_signal(l->reader_cond);
      condition_broadcast(l->cond);  // a reader waiting for a locked cluster
    }
    hx_thread_join(l->reader);
    l->reader = nullptr;
  }
  if (l->reader_cond != nullptr) condition_destroy(l->reader_cond);
  l->reader_cond = nullptr;
  delete[] l->ring;
  l->ring = nullptr;
  l->segments.clear();
  l->buffered_count = 0;
  if (l->reader_error != 0) es_free(l->reader_error);
  l->reader_error = 0;
}

void zn_cluster_header_log_reader_wait_idle(zn_cluster_header_log* l) {
  while (l->reader != nullptr && !l->reader_idle) condition_wait(l->cond);
}

u64 zn_cluster_header_log_append(zn_cluster_header_log* l, log_object* log,
                                 zn_cluster_header_log_element* elements, u64 count) {
  if (count == 0) return 0;
  hx::MutexLocker lock(l->mutex);
  HX_ASSERT(!l->append_in_progress, "zn_cluster_header_log_append() is not re-entrant safe.");
  l->append_in_progress = true;
  const u64 es = append_locked(l, log, elements, count);
  l->append_in_progress = false;
  return es;
}

u64 zn_cluster_header_log_relocate_at_open(zn_cluster_header_log* l, log_object* log) {
  hx::MutexLocker lock(l->mutex);
  if (zn_cluster_header_log_has_space(l, l->critical + 1)) return 0;
  log_optional(log, LOG_NOTICE, "The cluster header log is in critical low space during open.");
  log_optional(log, LOG_NOTICE,
               "Moving cluster header log entries to create more space after "
               "tail offset.");
  hx_progress* progress =
      zn_progress_create(log, "Moving cluster header log entries", l->critical + 1, nullptr);
  zn_progress_start(progress);
  std::vector<u8> buffer(l->buffer_entries * l->entry_size);
  std::vector<element_t> records;
  u64 es = 0;
  while (!zn_cluster_header_log_has_space(l, l->critical + 1)) {
    const u64 before = zn_cluster_header_log_free_count(l);
    es = relocate_run(l, log, buffer.data(), &records);
    if (es != 0) break;
    const u64 after = zn_cluster_header_log_free_count(l);
    HX_ASSERT(after >= before, "Less available space.");
    zn_progress_update(progress, std::min(after, l->critical + 1));
  }
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  if (es != 0) es_add(es, "Error moving cluster header entries.");
  return es;
}
