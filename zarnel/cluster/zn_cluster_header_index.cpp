// The cluster header index. The maps are chunked so that a log of many
// millions of entries needs no single large allocation; the file is
// written sequentially with the log, in whole transfer-size batches, and an
// incomplete batch stays pending so that the next write rewrites it whole
// at the same aligned position.
#include "zarnel/cluster/zn_cluster_header_index.h"

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array2.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_buffered_disk_array.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_log_record.h"
#include "zarnel/pool/zn_memory_report.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// Map chunks: 0x100000 elements (4 MiB) for a log of a million entries or
// more, which needs no larger single allocation; a smaller log gets chunks
// of its own size (at least 4096 elements), so it does not pay 8 MiB of
// zeroed maps for a few entries.
constexpr u64 kElementsPerChunk = 0x100000;
constexpr u64 kLeastElementsPerChunk = 4096;

// Doubles from 4096 until the log fits in one chunk or the upper limit is reached, so the result
// is a power of two: 5000 entries give 8192, 3,000,000 give 1048576, and an empty log gives 4096.
u64 chunk_for(u64 log_entry_count) {
  u64 n = kLeastElementsPerChunk;
  while (n < log_entry_count && n < kElementsPerChunk) n *= 2;
  return n;
}

constexpr u32 kRecord = ZN_CLUSTER_LOG_RECORD_SIZE;
constexpr const char* kCorrupt = "Cluster header log index is corrupt.";

}  // namespace

// The maps are inverses of each other: for a cluster c above 0, cluster_map[c - 1] == p goes with
// offset_map[p] == c. They follow an append at once, while its record may still sit in pending, so
// a lookup can name a position whose record the index file does not hold yet. Pending holds the
// records from position written on, without gaps, so the next append belongs at written +
// pending.size().
struct zn_cluster_header_index {
  u32 mag1;                                    // ZN_KIND_CLUSTER_HEADER_INDEX
  zn_statistics* statistics;                   // the store's; may be NULL
  zn_states* states;                           // tail and time-stamp states
  const zn_settings* settings;                 // read at open
  hx_mutex* mutex;                             // guards everything below
  hx_disk_array* file;                         // the index file
  hx_buffered_disk_array* buffered;            // aligned writes over `file`
  array2_t* cluster_map;                       // u32 offset of cluster c at c - 1
  array2_t* offset_map;                        // u32 cluster at offset p (0: none)
  u32 mapped_count;                            // clusters with an offset
  u32 highest_cluster;                         // highest number ever mapped or set
  // Lies past written while an incomplete batch is both in the file and still pending. With
  // batches of 64, written 192 and 8 records pending, a flush sets this to 200 and leaves written
  // at 192.
  u64 tail;                                    // position after the last record in the file
  u64 written;                                 // records persisted up to here
  u64 next_time_stamp;                         // the next non-dummy record's
  u64 file_record_count;                       // records the file holds
  std::vector<zn_cluster_log_record> pending;  // records not yet written whole
  u32 batch_size;                              // records per write
  u64 read_records;                            // records per read at open
  u64 cluster_limit;                           // no cluster read back lies above it
  u64 log_entry_count;                         // the log's, at open
  u32 mag2;                                    // ZN_CLUSTER_HEADER_INDEX_MAG2
};

namespace {

using index_t = zn_cluster_header_index;

// Neither accessor checks the index: the caller compares it with the array's length or grows the
// array first.
u32 u32_at(const array2_t* a, u64 i) { return *static_cast<const u32*>(array2_get_element(a, i)); }
void set_u32(array2_t* a, u64 i, u32 v) { array2_set_element(a, i, &v); }

// Grows a map to n elements, the new ones holding `fill`.
void grow(array2_t* a, u64 n, u32 fill) {
  // Growing is one-way here: a smaller n returns without touching the map, so callers may pass the
  // size they need without comparing first.
  const u64 old = array2_get_length(a);
  if (n <= old) return;
  array2_set_length(a, n);
  // A kept chunk gives back what it held before a shrink: set them all.
  for (u64 i = old; i < n; i++) set_u32(a, i, fill);
}

// Plain concatenation: the directory must already end with its separator.
std::string file_name(const char* directory) {
  return std::string(directory) + "cluster_header_index";
}

u64 corruption(const char* text) { return es_create(ZN_ERROR_CORRUPTION, "%s", text); }

// Mapping cluster c to offset p (every appended entry and every loaded one).
void map_cluster(index_t* x, u32 c, u64 p) {
  // For c = 0 this asks for length 0 and does nothing. The offset map is still extended to cover
  // p, so a position filled by a dummy can be asked about later.
  grow(x->cluster_map, c, ZN_CLUSTER_HEADER_INDEX_NONE);
  grow(x->offset_map, p + 1, 0);
  x->highest_cluster = std::max(x->highest_cluster, c);
  // Cluster 0 stands for a dummy, which has no slot in the cluster map; going on would index
  // element -1.
  if (c == 0) return;
  const u32 old = u32_at(x->cluster_map, c - 1);
  if (old == p) return;
  // The cluster moves: its old position is emptied before the new one is taken, which keeps the
  // maps inverse and the count unchanged. A cluster going from position 3 to 9 leaves
  // offset_map[3] = 0 and offset_map[9] = c.
  if (old != ZN_CLUSTER_HEADER_INDEX_NONE) {
    const u32 there = u32_at(x->offset_map, old);
    HX_ASSERT(there == c, "Mapping pointed to incorrect cluster number. Expect %u, while get %u.\n",
              c, there);
    set_u32(x->offset_map, old, 0);
  } else {
    x->mapped_count++;
  }
  // A position may be reused after the log wraps, but by then the cluster it held must have been
  // mapped elsewhere. Overwriting a live entry would leave that cluster's cluster_map slot
  // pointing at a position that now names another cluster.
  const u32 held = u32_at(x->offset_map, p);
  HX_ASSERT(held == 0, "New offset is not empty. Has cluster number %u.\n", held);
  set_u32(x->offset_map, p, c);
  set_u32(x->cluster_map, c - 1, static_cast<u32>(p));
}

// Cutting both maps to length 0 first makes the grow below refill the offset map from element 0.
// The offset map returns to the log's full length, so any position of the log can be asked about;
// the cluster map grows again as clusters are mapped.
void clear_maps(index_t* x) {
  array2_set_length(x->cluster_map, 0);
  array2_set_length(x->offset_map, 0);
  grow(x->offset_map, x->log_entry_count, 0);
  x->mapped_count = 0;
  x->highest_cluster = 0;
}

// Mode bits of write_pending.
enum : u32 {
  kWithIncomplete = 1,  // also write an incomplete last batch
  // Has an effect only together with kWithIncomplete: without that bit an incomplete batch is not
  // written at all, and full batches leave pending in either case.
  kKeepIncomplete = 2,  // and keep it pending
};

// Writes the pending records from the block numbered by the written count:
// every full batch in one transfer, then (kWithIncomplete) the rest. An
// error leaves every record it did not write pending.
u64 write_pending(index_t* x, log_object* log, u32 mode) {
  while (!x->pending.empty()) {
    const u64 have = x->pending.size();
    const bool incomplete = have < x->batch_size;
    if (incomplete && (mode & kWithIncomplete) == 0) return 0;
    // Takes the largest multiple of the batch size in one transfer. With a batch of 4 and 10
    // pending, the first pass writes 8 and the second finds 2 left, which are written or left
    // waiting as the mode asks.
    const u64 len = incomplete ? have : have - have % x->batch_size;
    std::vector<u8> bytes(len * kRecord);
    for (u64 i = 0; i < len; i++)
      zn_cluster_log_record_encode(&x->pending[i], bytes.data() + i * kRecord);
    u64 growth = 0;
    const u64 es =
        zn_buffered_disk_array_write_blocks(x->statistics, log, x->buffered, 0, bytes.data(),
                                            x->written, static_cast<u32>(len), &growth);
    // Returns before tail, written and pending change, so a later call repeats the same records at
    // the same position.
    if (es != 0) return es;
    if (x->statistics != nullptr && growth != 0)
      zn_statistics_add(x->statistics, log, ZN_STAT_DISK, static_cast<i64>(growth));
    // A kept batch moves the tail but not written: the records are in the file, yet the next write
    // starts again at the batch's first position and covers them together with what was added
    // since.
    if (incomplete && (mode & kKeepIncomplete) != 0) {
      x->tail = x->written + len;
    } else {
      x->written += len;
      x->tail = x->written;
      x->pending.erase(x->pending.begin(), x->pending.begin() + static_cast<i64>(len));
    }
    // Recorded after the write succeeded, so the state does not run ahead of what was handed to
    // the buffered file.
    zn_states_set(x->states, ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, static_cast<i64>(x->tail));
    // The maximum matters once the log has wrapped: the tail is then small while the file still
    // holds older records further on.
    x->file_record_count = std::max(x->file_record_count, x->tail);
    // Needed to end the loop: a kept batch stays in pending, and another pass would write it again
    // without end.
    if (incomplete) return 0;
  }
  return 0;
}

// Called with the mutex held. Full batches are written on the way in, before the new entries join
// pending, so the entries of this call reach the file on a later append or a flush. If that write
// fails, no entry has been mapped and no time stamp used.
u64 append_locked(index_t* x, log_object* log, const zn_cluster_header_index_entry* entries,
                  u64 count, u64 first) {
  // Position 0 means the log starts again at its beginning; any other position must continue
  // directly after the last appended record, since pending stores no gaps.
  if (first != 0) {
    HX_ASSERT(first == x->written + x->pending.size(), "Unexpected offset.");
    if (x->pending.size() >= x->batch_size) {
      const u64 es = write_pending(x, log, 0);
      if (es != 0) return es;
    }
  } else {
    // The incomplete batch is written without being kept: its positions are at the old end, and
    // what is appended next goes to position 0, so the two can never share a batch. Pending must
    // be empty before written is reset, or those records would be written at the wrong place.
    const u64 es = write_pending(x, log, kWithIncomplete);
    if (es != 0) return es;
    x->tail = 0;
    x->written = 0;
    zn_states_set(x->states, ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
  }
  for (u64 i = 0; i < count; i++) {
    const bool dummy = entries[i].kind == ZN_CLUSTER_HEADER_INDEX_DUMMY;
    zn_cluster_log_record r = {};
    r.offset = first + i;
    // A dummy takes no time stamp, so the stamps of real records stay consecutive across it: real,
    // dummy, real starting at 7 gives 7, the dummy stamp, 8. The order checks in load depend on
    // this.
    r.time_stamp = dummy ? ZN_CLUSTER_LOG_DUMMY_TIME_STAMP : x->next_time_stamp++;
    r.cluster = dummy ? 0 : entries[i].cluster;
    r.attribute = entries[i].attribute;
    map_cluster(x, r.cluster, r.offset);
    x->pending.push_back(r);
  }
  return 0;
}

// ------------------------------------------------------------ open

// Reads `count` records from position `first`.
u64 read_records(index_t* x, log_object* log, u64 first, u64 count, std::vector<u8>* bytes) {
  bytes->resize(count * kRecord);
  bool short_read = false;
  return zn_buffered_disk_array_read_blocks(x->statistics, log, x->buffered, 0, bytes->data(),
                                            &short_read, first, static_cast<u32>(count));
}

// Decodes record i of a read from `first`. A failed digest, or flags no
// writer sets, is corruption.
u64 decode(const std::vector<u8>& bytes, u64 i, u64 first, zn_cluster_log_record* r) {
  // The digest comes first: the flags of a record that fails it mean nothing.
  if (!zn_cluster_log_record_decode(bytes.data() + i * kRecord, r)) return corruption(kCorrupt);
  if (r->flags > ZN_CLUSTER_LOG_RECORD_MAX_FLAGS) {
    const u64 es = corruption(kCorrupt);
    es_add(es, "Record %lu has flags 0x%x.", static_cast<unsigned long>(first + i), r->flags);
    return es;
  }
  return 0;
}

// The run of records the log has committed, from the record before the
// recorded tail: sets x->tail and x->next_time_stamp.
u64 find_tail(index_t* x, log_object* log, u64 log_time_stamp) {
  const u64 frc = x->file_record_count;
  if (frc == 0) return 0;
  const u64 recorded = x->tail;
  // Starts one record before the recorded tail, so that record is itself checked. A state of 0 or
  // one beyond the file gives no usable start, and the scan begins at the file's last record
  // instead.
  u64 pos = (recorded == 0 || recorded > frc) ? frc - 1 : recorded - 1;
  u64 remaining = frc;
  bool begun = false;
  std::vector<u8> bytes;
  while (remaining > 0) {
    // A read stops at the end of the file, and the modulo below carries on at position 0.
    // Remaining limits the walk to one full turn.
    const u64 count = std::min({x->read_records, remaining, frc - pos});
    u64 es = read_records(x, log, pos, count, &bytes);
    if (es != 0) return es;
    for (u64 i = 0; i < count; i++) {
      zn_cluster_log_record r;
      es = decode(bytes, i, pos, &r);
      if (es != 0) return es;
      if (zn_cluster_log_record_is_dummy(&r)) continue;
      // A stamp below the one expected next means the scan has run past the newest record into
      // older ones. Example: 8 records, recorded tail 5, log stamp 12, and stamps 10, 11, 12, 5 at
      // positions 4 to 7: the scan stops at position 7 with tail 7 and next stamp 13.
      if (r.time_stamp < x->next_time_stamp) return 0;
      // The log has not committed this record. After the run has begun it marks the end; before
      // that it is passed over, because the recorded tail may itself lie beyond what the log
      // committed.
      if (r.time_stamp > log_time_stamp) {
        if (begun) return 0;
        continue;
      }
      x->tail = pos + i + 1;
      x->next_time_stamp = r.time_stamp + 1;
      begun = true;
    }
    pos = (pos + count) % frc;
    remaining -= count;
  }
  return 0;
}

// Reads every record from the tail (the oldest first), checks the order
// and maps what the log has committed. The records of the last incomplete
// batch before the tail go to *back.
u64 load(index_t* x, log_object* log, hx_progress* progress, u64 log_time_stamp,
         std::vector<zn_cluster_log_record>* back) {
  const u64 frc = x->file_record_count;
  // First position of the batch the tail falls into: with batches of 64 and written 200 this is
  // 192, and positions 192 to 199 go to *back. When the tail sits on a batch boundary nothing is
  // collected.
  const u64 take_from = x->written - x->written % x->batch_size;
  // The tail can equal the record count when the last write ended at the end of the file; the
  // modulo turns that into position 0. The caller ensures that the file holds records, as zero
  // here would divide by zero.
  u64 pos = x->tail % frc;
  u64 remaining = frc;
  u64 done = 0;
  bool seen = false, decreased = false;
  u64 previous_time_stamp = 0;
  u64 previous_position = 0;
  std::vector<u8> bytes;
  while (remaining > 0) {
    const u64 count = std::min({x->read_records, remaining, frc - pos});
    u64 es = read_records(x, log, pos, count, &bytes);
    if (es != 0) return es;
    for (u64 i = 0; i < count; i++) {
      zn_cluster_log_record r;
      es = decode(bytes, i, pos, &r);
      if (es != 0) return es;
      const u64 p = pos + i;
      // Each record stores its own position, so a record that is intact but lies in the wrong
      // place is still caught.
      if (r.offset != p)
        return corruption("Cluster header log index is invalid. Offsets not matched.");
      if (!zn_cluster_log_record_is_dummy(&r)) {
        // Checked before mapping because map_cluster grows the cluster map up to the number it is
        // given: at 4 bytes per cluster, a stray number of 4,000,000,000 would ask for about 16
        // GB.
        if (r.cluster > x->cluster_limit) {
          es = corruption(kCorrupt);
          es_add(es,
                 "Record %lu names cluster %u; the log and the cluster bodies justify at most "
                 "cluster %lu.",
                 static_cast<unsigned long>(p), r.cluster,
                 static_cast<unsigned long>(x->cluster_limit));
          return es;
        }
        if (seen) {
          // One decrease is accepted, for instance where records the log never committed follow
          // the tail and older ones come after them. A second cannot come from a single turn of
          // the log. A repeated stamp falls through to the last branch and is rejected as not
          // continuous.
          if (r.time_stamp < previous_time_stamp) {
            if (decreased)
              return corruption("Cluster header log index is invalid. Time stamps are decreasing.");
            decreased = true;
          } else if (r.time_stamp == previous_time_stamp + 1) {
            if (p != previous_position + 1 && p != 0 && previous_position != frc - 1)
              return corruption("Cluster header log index is invalid. Offsets are not continuous.");
          } else {
            return corruption(
                "Cluster header log index is invalid. Time stamps are not continuous.");
          }
        }
        seen = true;
        previous_time_stamp = r.time_stamp;
        // Reading oldest first matters here: when a cluster has several records, the later call
        // moves it, so the newest position remains. Records above the log's stamp are checked for
        // order but not mapped.
        if (r.time_stamp <= log_time_stamp) map_cluster(x, r.cluster, p);
      }
      // Dummies keep the time stamps continuous across the offsets they fill.
      previous_position = p;
      // Dummies are collected as well, since the pending records must cover the batch's positions
      // without gaps.
      if (p >= take_from && p < x->written) back->push_back(r);
    }
    done += count;
    pos = (pos + count) % frc;
    remaining -= count;
    es = zn_progress_update_check_cancel(progress, done, false, log);
    if (es != 0) return es;
  }
  return 0;
}

}  // namespace

namespace {

void warn(log_object* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warn(log_object* log, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(log, LOG_WARNING, __FILE__, "zn_cluster_header_index_open", __LINE__, format, args);
  va_end(args);
}

void warn_too_big(log_object* log, u64 had, u64 now, const char* site) {
  warn(log,
       "The cluster header index is too big. Index had %lu log entries, changed it to match the "
       "cluster header log of %lu log entries. Internal reference #%s.",
       static_cast<unsigned long>(had), static_cast<unsigned long>(now), site);
}

// The states are signed; a negative value becomes a huge unsigned one. As a tail, -1 lies beyond
// any file and makes find_tail start from the last record.
u64 state_of(zn_states* states, u32 id) { return static_cast<u64>(zn_states_get(states, id)); }

// Zeroes every record of the file. The buffered array has written nothing
// yet at open, so it holds no chunk the zeros would contradict.
u64 zero_file(index_t* x, log_object* log) {
  if (x->file_record_count == 0) return 0;
  const u64 es = zn_disk_array_clear_blocks(x->statistics, log, x->file, 0, x->file_record_count);
  if (es != 0) return es;
  // From here the file counts as holding no records, and write_pending raises the count again as
  // records are written.
  x->file_record_count = 0;
  return 0;
}

// Also takes an index that open has only partly built, which is why each pointer is tested. The
// buffered array goes before the file it writes over. An error already in *first_error is kept and
// a close error is then freed, so the caller ends up with one error stack to release.
void destroy(index_t* x, log_object* log, u64* first_error) {
  if (x->buffered != nullptr) zn_buffered_disk_array_destroy(x->buffered);
  if (x->file != nullptr) {
    const u64 es = zn_disk_array_close(x->statistics, log, x->file);
    if (es != 0 && *first_error == 0)
      *first_error = es;
    else if (es != 0)
      es_free(es);
  }
  if (x->cluster_map != nullptr) array2_destroy(x->cluster_map);
  if (x->offset_map != nullptr) array2_destroy(x->offset_map);
  if (x->mutex != nullptr) hx_mutex_destroy(x->mutex);
  hx_guard_clear(x, ZN_KIND_CLUSTER_HEADER_INDEX, ZN_CLUSTER_HEADER_INDEX_MAG2);
  delete x;
}

// Destroy receives the nonzero error, so a failing close cannot replace the reason the open
// failed.
u64 fail_open(index_t* x, log_object* log, u64 es) {
  destroy(x, log, &es);
  return es;
}

// Finds the tail, checks it, and loads a consistent file. Errors of code 6
// are the caller's to answer by emptying.
u64 recover(index_t* x, log_object* log) {
  const u64 L = state_of(x->states, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
  const u64 T = state_of(x->states, ZN_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
  u64 es = find_tail(x, log, L);
  if (es != 0) return es;
  // An index that lags behind the log passes if its position and stamp fit the log's; one that
  // does not fit is treated as holding nothing by setting the next stamp back to 1.
  if (!zn_cluster_header_index_is_consistent(x->tail, x->next_time_stamp, L, T,
                                             x->log_entry_count)) {
    if (x->next_time_stamp > 1)
      warn(log, "The entire cluster header index is out of date. Skip loading index.");
    x->next_time_stamp = 1;
  }
  // Reached both for a rejected index and when find_tail found no committed record. The old
  // records are zeroed so that a later open cannot take them for part of a new run.
  if (x->next_time_stamp == 1) {
    x->tail = 0;
    if (x->file_record_count > 0) {
      const u64 had = x->file_record_count;
      es = zero_file(x, log);
      if (es != 0) return es;
      warn_too_big(log, had, 0, "092E679D");
    }
  }
  const u64 recorded = state_of(x->states, ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  if (recorded != x->tail) {
    warn(log, "The cluster header log index tail offset state %lu is invalid. Found %lu. Fixed.",
         static_cast<unsigned long>(recorded), static_cast<unsigned long>(x->tail));
    zn_states_set(x->states, ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, static_cast<i64>(x->tail));
  }
  // Load works from this value to find the incomplete batch, so it must be set to the tail found,
  // not the one recorded, before load runs.
  x->written = x->tail;
  if (x->next_time_stamp == 1) return 0;

  std::vector<zn_cluster_log_record> back;
  hx_progress* progress =
      zn_progress_create(log, "Loading cluster header log index", x->file_record_count, nullptr);
  zn_progress_start(progress);
  es = load(x, log, progress, L, &back);
  if (es != 0) es_add(es, "Error loading cluster header log index.");
  zn_progress_finish(progress, es);
  zn_progress_destroy(progress);
  if (es != 0) return es;
  // The next write rewrites the last incomplete batch whole.
  x->written -= back.size();
  x->pending = std::move(back);
  return 0;
}

// An index with nothing mapped and nothing in its file.
u64 empty(index_t* x, log_object* log) {
  x->tail = 0;
  x->written = 0;
  x->next_time_stamp = 1;
  x->pending.clear();
  clear_maps(x);
  const u64 es = zero_file(x, log);
  if (es != 0) return es;
  zn_states_set(x->states, ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
  return 0;
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 zn_cluster_header_index_open(const zn_settings* settings, log_object* log,
                                 zn_statistics* statistics, zn_states* states,
                                 const char* directory, u64 log_entry_count, u32 highest_body,
                                 zn_cluster_header_index** out) {
  *out = nullptr;
  // The parentheses matter: they zero the plain members, and destroy relies on null pointers for
  // whatever has not been created when an open fails early.
  index_t* x = new index_t();
  hx_guard_set(x, ZN_KIND_CLUSTER_HEADER_INDEX, ZN_CLUSTER_HEADER_INDEX_MAG2);
  x->statistics = statistics;
  x->states = states;
  x->settings = settings;
  x->batch_size = zn_cluster_header_index_batch_size(settings);
  x->read_records = zn_cluster_header_index_read_records(settings);
  x->cluster_limit = zn_cluster_header_index_cluster_limit(settings, log_entry_count, highest_body);
  x->log_entry_count = log_entry_count;
  u64 es = zn_wrap_mutex_create(&x->mutex, ZN_CLUSTER_HEADER_INDEX_LOCK_LEVEL,
                                "cluster header index mutex");
  if (es != 0) return fail_open(x, log, es);
  x->cluster_map = array2_create(sizeof(u32), chunk_for(log_entry_count));
  x->offset_map = array2_create(sizeof(u32), chunk_for(log_entry_count));
  // Sized to the whole log up front, so a position without a cluster answers 0 instead of counting
  // as out of range.
  grow(x->offset_map, log_entry_count, 0);
  x->tail = state_of(states, ZN_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  x->written = x->tail;
  x->next_time_stamp = 1;

  bool created = false;
  const std::string name = file_name(directory);
  es = zn_disk_array_open(
      statistics, log, &x->file, nullptr, name.c_str(), ".dat", 1, 1, kRecord,
      static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_ClusterHeaderIndexFileGrowth)),
      0, &created);
  if (es != 0) return fail_open(x, log, es);
  if (created) warn(log, "The cluster header index is missing or damaged. Recreating...");
  x->buffered = zn_buffered_disk_array_create(
      x->file, 0,
      static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_OptimumBlockTransferSize)));
  x->file_record_count = zn_disk_array_get_block_count(x->file);
  // A log that has become shorter leaves index records for positions it no longer has. They are
  // cleared before recover runs, because its scans wrap at the file's record count. The warning
  // needs the old count, so the assignment comes after it.
  if (x->file_record_count > log_entry_count) {
    es = zn_disk_array_clear_blocks(statistics, log, x->file, log_entry_count,
                                    x->file_record_count - log_entry_count);
    if (es != 0) return fail_open(x, log, es);
    warn_too_big(log, x->file_record_count, log_entry_count, "FA174ACC");
    x->file_record_count = log_entry_count;
  }

  es = recover(x, log);
  // The index is emptied and the open goes on when its content is corrupt. Errors with another
  // code, such as a failed read, end the open instead of discarding the file's records.
  if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
    if (log != nullptr) log_errstack(log, LOG_WARNING, __FILE__, __func__, __LINE__, es);
    es_free(es);
    es = empty(x, log);
  }
  if (es != 0) return fail_open(x, log, es);
  const u64 L = state_of(states, ZN_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
  // Compared in 128 bits, as L + 1 would wrap to 0 if the state held the largest 64-bit value.
  HX_ASSERT(
      static_cast<unsigned __int128>(x->next_time_stamp) <= static_cast<unsigned __int128>(L) + 1,
      "Invalid index time stamp.");
  HX_ASSERT(x->file_record_count <= log_entry_count, "Invalid index entry count.");
  *out = x;
  return 0;
}

void zn_cluster_header_index_check(const zn_cluster_header_index* index, hx_check_strength level) {
  if (!HX_GUARD_CHECK(index, ZN_KIND_CLUSTER_HEADER_INDEX, ZN_CLUSTER_HEADER_INDEX_MAG2,
                      "Cluster header index is NULL.", "Cluster header index MAG1.",
                      "Cluster header index MAG2."))
    return;
  if (level != HX_CHECK_LIGHT)
    HX_ASSERT(index->file != nullptr, "Cluster header index disk array is NULL.");
}

// The index is gone afterwards even when an error is returned. A flush error takes precedence over
// one from closing the file.
u64 zn_cluster_header_index_close(zn_cluster_header_index* index, log_object* log) {
  zn_cluster_header_index_check(index);
  u64 es = zn_cluster_header_index_flush(index, log);
  destroy(index, log, &es);
  return es;
}

// ------------------------------------------------------------ writing

u64 zn_cluster_header_index_flush(zn_cluster_header_index* index, log_object* log) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  // The incomplete batch is written but kept pending, so appends can go on filling it. The sync
  // follows only when the write succeeded.
  const u64 es = write_pending(index, log, kWithIncomplete | kKeepIncomplete);
  if (es != 0) return es;
  return zn_buffered_disk_array_sync(log, index->buffered);
}

u64 zn_cluster_header_index_append(zn_cluster_header_index* index, log_object* log,
                                   const zn_cluster_header_index_entry* entries, u64 count,
                                   u64 first_offset) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  return append_locked(index, log, entries, count, first_offset);
}

// Repeats the two conditions under which append_locked writes first; a change to one must be made
// in the other. The mutex is released on return, so the answer holds only as long as no other
// thread appends or flushes.
bool zn_cluster_header_index_append_would_write(zn_cluster_header_index* index, u64 first_offset) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  if (first_offset == 0) return !index->pending.empty();
  return index->pending.size() >= index->batch_size;
}

u64 zn_cluster_header_index_append_dummies(zn_cluster_header_index* index, log_object* log,
                                           u64 count, u64 first_offset) {
  zn_cluster_header_index_check(index);
  HX_ASSERT(count >= 1, "Zero dummy count.");
  hx::MutexLocker held(index->mutex);
  // Dummies are appended in pieces of at most read_records, which bounds the array of entries and
  // lets full batches leave pending between the pieces. If a piece fails, the earlier ones stay
  // appended.
  const u64 chunk = std::min(count, index->read_records);
  std::vector<zn_cluster_header_index_entry> dummies(chunk, {0, ZN_CLUSTER_HEADER_INDEX_DUMMY, 0});
  for (u64 done = 0; done < count;) {
    const u64 n = std::min(chunk, count - done);
    // With first_offset 0 only the first piece takes the wrap path; the later ones have a nonzero
    // position and continue after it.
    const u64 es = append_locked(index, log, dummies.data(), n, first_offset + done);
    if (es != 0) return es;
    done += n;
  }
  return 0;
}

// ------------------------------------------------------------ questions

u32 zn_cluster_header_index_lookup(zn_cluster_header_index* index, u32 cluster) {
  zn_cluster_header_index_check(index);
  if (cluster == 0) {
    HX_FAIL("Can't find non-existent cluster.");
    HX_FAIL("Bad cluster number.");
    return ZN_CLUSTER_HEADER_INDEX_NONE;
  }
  hx::MutexLocker held(index->mutex);
  // Numbers beyond the map were never mapped, so this is an ordinary "none" and not a failure.
  // Equality is still inside, because cluster c is stored at c - 1.
  if (cluster > array2_get_length(index->cluster_map)) return ZN_CLUSTER_HEADER_INDEX_NONE;
  return u32_at(index->cluster_map, cluster - 1);
}

u32 zn_cluster_header_index_get_cluster(zn_cluster_header_index* index, u64 offset) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  // Out of range is a failure, whereas 0 for a position inside the map just means that no
  // cluster's current record is there.
  if (offset >= array2_get_length(index->offset_map)) {
    HX_FAIL("Offset is not in index.");
    return 0;
  }
  return u32_at(index->offset_map, offset);
}

bool zn_cluster_header_index_has_cluster(zn_cluster_header_index* index, u64 offset, u32* cluster) {
  *cluster = zn_cluster_header_index_get_cluster(index, offset);
  return *cluster != 0;
}

// Searches from the given position, itself included, and wraps once at the end of the map. With 8
// positions and a single cluster at 2, asking from 5 visits 5, 6, 7, 0, 1 and returns 2.
u32 zn_cluster_header_index_find_valid_offset(zn_cluster_header_index* index, u64 offset) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  const u64 length = array2_get_length(index->offset_map);
  if (offset >= length) offset = 0;
  // Must come before the loop, which ends only by finding a mapped position or by wrapping twice.
  // The second wrap is reached only if mapped_count disagrees with the offset map.
  if (index->mapped_count == 0) return ZN_CLUSTER_HEADER_INDEX_NONE;
  u64 p = offset;
  for (u32 wraps = 0;;) {
    if (p >= length) {
      if (++wraps == 2) {
        HX_FAIL("Where is the valid cluster?");
        return 0;
      }
      p = 0;
    }
    if (u32_at(index->offset_map, p) != 0) return static_cast<u32>(p);
    p++;
  }
}

u32 zn_cluster_header_index_get_mapped_count(zn_cluster_header_index* index) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  return index->mapped_count;
}

u32 zn_cluster_header_index_get_highest_cluster(zn_cluster_header_index* index) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  return index->highest_cluster;
}

void zn_cluster_header_index_set_highest_cluster(zn_cluster_header_index* index, u32 cluster) {
  zn_cluster_header_index_check(index);
  HX_ASSERT(cluster > 0, "Invalid cluster number.");
  hx::MutexLocker held(index->mutex);
  // Replaces the value, so it can also lower it, while map_cluster only raises it.
  index->highest_cluster = cluster;
}

u64 zn_cluster_header_index_get_next_time_stamp(zn_cluster_header_index* index) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  return index->next_time_stamp;
}

void zn_cluster_header_index_set_next_time_stamp(zn_cluster_header_index* index, u64 time_stamp) {
  zn_cluster_header_index_check(index);
  HX_ASSERT(time_stamp > 0, "Unknown time stamp.");
  hx::MutexLocker held(index->mutex);
  // The next real record appended gets exactly this stamp, so a caller must keep it in step with
  // the records already there: load rejects a gap.
  index->next_time_stamp = time_stamp;
}

u64 zn_cluster_header_index_get_file_size(zn_cluster_header_index* index) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  return zn_disk_array_get_size(index->file);
}

void zn_cluster_header_index_get_memory(zn_cluster_header_index* index, zn_memory_report* report) {
  zn_cluster_header_index_check(index);
  hx::MutexLocker held(index->mutex);
  report->cluster_header_log += array2_get_memory_size(index->cluster_map) +
                                array2_get_memory_size(index->offset_map) +
                                index->pending.capacity() * sizeof(zn_cluster_log_record);
}

u64 zn_cluster_header_index_verify(zn_cluster_header_index* index, log_object*) {
  zn_cluster_header_index_check(index);
  return 0;
}

u64 zn_cluster_header_index_create_file(zn_statistics* statistics, log_object* log,
                                        const char* directory) {
  const std::string name = file_name(directory);
  u64 growth = 0;
  const u64 es = zn_disk_array_create(statistics, log, nullptr, name.c_str(), ".dat", 1, 1, kRecord,
                                      0, &growth);
  if (es == 0 && statistics != nullptr && growth != 0)
    zn_statistics_add(statistics, log, ZN_STAT_DISK, static_cast<i64>(growth));
  return es;
}

// ------------------------------------------------------------ sizes and the formula

bool zn_cluster_header_index_is_consistent(u64 t, u64 n, u64 L, u64 T, u64 E) {
  // In 128 bits: the states are read back from disk and may hold anything.
  using w = unsigned __int128;
  // Stamps start at 1, so a tail at position t needs a next stamp of at least t + 1.
  if (static_cast<w>(n) < static_cast<w>(t) + 1) return false;
  const w next_of_log = static_cast<w>(L) + 1;
  // The index is level with the log, so both tails must be the same position.
  if (n == next_of_log) return T == t;
  if (n > next_of_log) return false;
  // The number of records by which the index is behind. At a full turn of the log or more, the
  // missing positions would cover everything the index holds.
  const w lag = next_of_log - n;
  if (lag >= E) return false;
  // The log's tail must lie lag positions further on, less one turn if it wrapped. With E = 100, t
  // = 95, n = 196 and L = 205, the lag is 10, ahead is 105, and a log tail of 5 matches.
  const w ahead = static_cast<w>(t) + lag;
  return T == ahead || (ahead >= E && T == ahead - E);
}

u32 zn_cluster_header_index_batch_size(const zn_settings* settings) {
  const u64 transfer =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_OptimumBlockTransferSize));
  // Rounds up, so a batch covers at least one transfer: a transfer of ten records and one byte
  // gives 11.
  return static_cast<u32>(std::max<u64>(1, (transfer + kRecord - 1) / kRecord));
}

u64 zn_cluster_header_index_read_records(const zn_settings* settings) {
  const u64 batch = zn_cluster_header_index_batch_size(settings);
  const u64 records =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterHeaderIndexBufferSize)) /
      kRecord;
  // Rounds down to whole batches, but never below one. With batches of 64, a buffer of 1000
  // records gives 960, and one of 50 gives 64.
  return std::max(batch, records - records % batch);
}

// Computes f to the power d, capped at 2^32, past the range of a 32-bit cluster number. The
// division tests for overflow before multiplying: f = 1000 and d = 4 reaches 10^9 after three
// steps, and the fourth yields the cap. The test for f = 0 avoids dividing by zero.
u64 zn_cluster_header_index_cluster_bound(const zn_settings* settings) {
  const u64 f =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterTreeFurcation));
  const u64 d = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_ClusterTreeDepth));
  constexpr u64 kAll = u64{1} << 32;
  u64 bound = 1;
  for (u64 i = 0; i < d && bound < kAll; i++) bound = f != 0 && bound > kAll / f ? kAll : bound * f;
  return bound;
}

u64 zn_cluster_header_index_cluster_limit(const zn_settings* settings, u64 log_entry_count,
                                          u32 highest_body) {
  constexpr u64 kGapRoom = 65536;
  // log_entry_count is a file's block count: the sum stays far below 2^64.
  const u64 justified = 2 * std::max<u64>(log_entry_count, highest_body) + kGapRoom;
  return std::min(justified, zn_cluster_header_index_cluster_bound(settings));
}
