#include "zarnel/store/zn_retrieve_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_blocklet_quarantine.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "zarnel/store/zn_retrieve_blocklets.h"
#include "zarnel/store/zn_retrieve_queue.h"
#include "zarnel/store/zn_retrieve_stream_request.h"
#include "zarnel/store/zn_stream_buffer.h"

namespace {

// One issued request in the queue.
struct request_entry {
  zn_retrieve_stream_request* request;  // owned by the stream until collected
  u32 state;                            // kEntryNew, kEntryQueued, kEntryInService
};

// One whole blocklet cut by a pass boundary, kept for the next pass.
struct blocklet_buffer {
  bool valid = false;     // holds blocklet `index`
  u64 index = 0;          // position in the BLOB's list
  u32 length = 0;         // its stored bytes
  std::vector<u8> bytes;  // MaximumBlockletLength bytes
};

}  // namespace

struct zn_retrieve_stream {
  u32 mag1;                            // ZN_RETRIEVE_STREAM_MAG1
  zn::session_port* session;           // the local session; not owned
  zn_transaction* transaction;         // the session's; not owned
  zn_zarnel* pool;                     // the session's pool; not owned
  zn_retrieve_queue* queue;            // the pool's; not owned
  zn_blob_tag* tag;                    // owned
  u64 tag_type;                        // BLOBTag: 0 Hash, 1 HashOfHashes, 2 Sequence
  u32 buffer_mode;                     // ZN_RETRIEVE_STREAM_DIRECT or _BUFFERED
  u64 read_ahead_size;                 // RetrieveStreamBufferSize
  u64 maximum_blocklet;                // MaximumBlockletLength: a blocklet buffer's size
  zn_blob* blob;                       // owned, unlocked; replaced by a copy on retry
  zn_blob_iterator* copies;            // the tag's instances, from the first retry; owned
  zn_blob_blocklet* scratch;           // one element of the list; owned
  u64 offset;                          // the reader's (tell)
  u64 working_offset;                  // where the next pass starts
  u64 working_blocklet;                // the position holding it
  u64 working_inner;                   // its offset inside that blocklet's span
  std::unique_ptr<u8[]> read_ahead;    // buffered mode, allocated at first use
  u64 read_ahead_capacity;             // its bytes
  u64 read_ahead_offset;               // BLOB offset of its first byte
  u64 read_ahead_length;               // valid bytes in it
  blocklet_buffer a;                   // cut by the pass's start (or reused)
  blocklet_buffer b;                   // cut by the pass's end, for the next pass
  std::vector<u8> working;             // meta-data blocklets read by a pass
  zn_meta_data_array* meta;            // records of the bytes the filters removed; owned
  std::atomic<bool> error;             // the stream has failed
  std::atomic<u64> observed_offset;    // for the observe object's thread
  std::atomic<u64> observed_length;    // the same
  hx_observe_t* observe;               // or NULL; not owned
  zn_blocklet_quarantine* quarantine;  // owned
  // The request service. The queue lock guards thread_state, requests,
  // served and tokens; the condition is broadcast on every change of them.
  hx_thread* thread;                   // "retrieve_stream", from the first issue; or NULL
  std::deque<request_entry> requests;  // issued and not collected, oldest first
  std::mutex queue_lock;               // "Retrieve stream request queue"
  log_object* log;                     // given at create; the request thread's; may be NULL
  std::mutex inner;                    // "Retrieve stream inner": every read
  u32 thread_state;                    // kNotStarted, kRunning, kFinished
  std::condition_variable changed;     // bound to queue_lock
  u64 served;                          // entries at the head served, not collected
  u64 request_limit;                   // RetrieveStreamRequestLimit
  u64 tokens;                          // tokens handed out so far
  u64 buffer_limit;                    // RetrieveStreamNetworkBufferSize; ~0 no limit
  u64 buffer_used;                     // plain buffer bytes allocated, not released
  u32 mag2;                            // ZN_RETRIEVE_STREAM_MAG2
};

namespace {

constexpr const char* kMissing = "BLOB or blocklet data is missing or corrupt.";
constexpr u32 kAnalysisPool = 1;
constexpr u64 kTagTypeHash = 0;
// A working buffer grown past this by one pass is given back after it.
constexpr u64 kWorkingKeep = 0x100000;
// The working offset of a stream that must position before its next pass.
constexpr u64 kUnpositioned = ~u64{0};
constexpr hx_compress_set kPlain = ~hx_compress_set{0};
// Bytes read at a time when the engine rehashes a BLOB itself.
constexpr u64 kRehashChunk = 0x100000;
constexpr const char* kStreamType = "Stream Type";
constexpr const char* kBlobTag = "BLOB Tag";
constexpr const char* kLength = "Length";
constexpr const char* kOffset = "Offset";

// The request thread's states.
constexpr u32 kNotStarted = 0x01d464c2;
constexpr u32 kRunning = 0x042d3f55;
constexpr u32 kFinished = 0x0df9a9c8;
// A queue entry's states.
constexpr u32 kEntryNew = 0x03369ffc;
constexpr u32 kEntryQueued = 0x0fcdd77a;
constexpr u32 kEntryInService = 0x06c37d31;
// A next without a timeout still wakes this often to look for a hard
// termination.
constexpr i64 kNextSliceMs = 5000;

void drop(u64 es) {
  if (es != 0) es_free(es);
}

// Stored data that contradicts itself: code 6, its reason, and the line a
// reader of the log looks for.
u64 corrupt(const char* site, const char* reason) {
  u64 es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #%s.", site);
  es_add(es, "%s", reason);
  es_add(es, "%s", kMissing);
  return es;
}

void require_live(const zn_retrieve_stream* s) {
  zn_retrieve_stream_check(s);
  HX_ASSERT(!s->error.load(), "Attempt to continue on error.");
}

u64 annotate(const zn_retrieve_stream* s, u64 es) {
  if (es == 0) return 0;
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_to_hex(s->tag, hex);
  es_add(es, "Error retrieving BLOB %s.", hex);
  return es;
}

void set_failed(zn_retrieve_stream* s) { s->error.store(true); }

void publish_offset(zn_retrieve_stream* s) {
  s->observed_offset.store(s->offset, std::memory_order_relaxed);
}

// Every failed pass and positioning: a corruption marks the BLOB on disk,
// so that this stream's retry and every later reader pass it over. A
// failed marking replaces the error; anything but a corruption fails the
// stream.
u64 failure_check(zn_retrieve_stream* s, u64 es, log_object* log) {
  if (es_code_or_zero(es) == ZN_ERROR_CORRUPTION) {
    if (u64 marking =
            zn_retrieve_set_blob_flag(s->blob, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true)) {
      es_free(es);
      es = marking;
    }
  }
  if (es_code_or_zero(es) != ZN_ERROR_CORRUPTION) set_failed(s);
  return es;
}

u64 run_jobs(zn_retrieve_stream* s, std::vector<zn_retrieve_job>* jobs) {
  if (jobs->empty()) return 0;
  const u64 number =
      zn_retrieve_queue_add_local(s->queue, s->transaction, kPlain, jobs->data(), jobs->size());
  return zn_retrieve_queue_wait(s->queue, number);
}

void add_job(zn_retrieve_stream* s, std::vector<zn_retrieve_job>* jobs, void* destination,
             u64 length) {
  zn_retrieve_job job;
  zn_retrieve_job_init(&job, nullptr, destination, zn_blob_blocklet_get_partial_hash(s->scratch),
                       zn_blob_blocklet_get_cluster_number(s->scratch),
                       zn_blob_blocklet_get_pattern(s->scratch), length, s->quarantine);
  jobs->push_back(job);
}

// Sizes the working buffer; a failed allocation names the request site.
u64 size_working(zn_retrieve_stream* s, u64 length) {
  if (s->working.size() >= length) return 0;
  try {
    s->working.assign(length, 0);
  } catch (const std::bad_alloc&) {
    u64 es = es_create(ZN_ERROR_OUT_OF_MEMORY, "Internal reference #6A0C3E57.");
    es_add(es, "Out of memory allocating %lu bytes for the retrieve stream's working buffer.",
           length);
    return es;
  }
  return 0;
}

void invalidate_buffers(zn_retrieve_stream* s) {
  s->a.valid = false;
  s->b.valid = false;
}

// Reads the meta-data blocklets [first, first + count) into the working
// buffer, one job each, and adds their records to the meta-data array in
// list order.
u64 read_meta_run(zn_retrieve_stream* s, u64 first, u64 count, log_object* log) {
  std::vector<u64> lengths;
  std::vector<zn_retrieve_job> jobs;
  u64 total = 0;
  for (u64 k = first; k < first + count; k++) {
    if (u64 es = zn_blob_get_blocklet(s->blob, k, log, s->scratch)) return es;
    if (!zn_blob_blocklet_test_flag(s->scratch, ZN_BLOB_BLOCKLET_FLAG_METADATA))
      return corrupt("2F9D41B6", "Not a meta-data blocklet.");
    const u64 length = zn_blob_blocklet_get_data_length(s->scratch);
    if (length > s->maximum_blocklet)
      return corrupt("8C1E07A2", "Meta-data blocklet longer than any blocklet.");
    lengths.push_back(length);
    total += length;
  }
  if (u64 es = size_working(s, total)) return es;
  u64 at = 0;
  for (u64 k = first; k < first + count; k++) {
    if (u64 es = zn_blob_get_blocklet(s->blob, k, log, s->scratch)) return es;
    add_job(s, &jobs, s->working.data() + at, lengths[k - first]);
    at += lengths[k - first];
  }
  if (u64 es = run_jobs(s, &jobs)) return es;
  at = 0;
  for (u64 length : lengths) {
    if (u64 es = zn_meta_data_array_deserialise(s->meta, s->working.data() + at, length)) return es;
    at += length;
  }
  return 0;
}

// Sets the working position to `offset`; for a filtered BLOB also reads
// the meta-data run that belongs to the blocklet holding it.
u64 position_raw(zn_retrieve_stream* s, u64 offset, log_object* log) {
  // Until it succeeds no pass may start from what is half set up.
  s->working_offset = kUnpositioned;
  zn_meta_data_array_clear(s->meta);
  if (offset >= zn_blob_get_length(s->blob)) {
    s->working_offset = offset;
    s->working_blocklet = zn_blob_get_blocklet_count(s->blob);
    s->working_inner = 0;
    return 0;
  }
  u64 position = 0;
  u64 within = 0;
  if (u64 es = zn_blob_find_offset(s->blob, offset, log, &position, &within)) return es;
  if (zn_blob_test_flag(s->blob, ZN_BLOB_FLAG_FILTERED) &&
      position < zn_blob_get_blocklet_count(s->blob)) {
    u64 first = 0;
    u64 count = 0;
    if (u64 es = zn_blob_find_meta_data_blocklets(s->blob, position, log, &first, &count))
      return es;
    if (count > 0) {
      if (u64 es = read_meta_run(s, first, count, log)) return es;
    }
  }
  s->working_offset = offset;
  s->working_blocklet = position;
  s->working_inner = within;
  zn_meta_data_array_drop_before(s->meta, offset - within);
  return 0;
}

// Where a data blocklet of a pass is read to.
enum class place { direct, buffer_a, buffer_b };

// A data blocklet of a pass, remembered for the assembly.
struct piece {
  u64 index;       // position in the list
  u64 offset;      // its first BLOB offset
  u64 unfiltered;  // W: the span of the stream it covers
  u64 stored;      // U: its stored bytes
  u64 skip;        // bytes of its span before the pass (the first only)
  u64 take;        // bytes of its span in the pass
  u64 at;          // where they go in the destination
  place where;     // where its stored bytes are
};

// The bytes [skip, skip + take) of a blocklet's span, given its stored
// (stripped) bytes, into `out`, meta-data records put back. `direct`: the
// stored bytes already sit at `out`.
u64 assemble(zn_retrieve_stream* s, const piece& p, const u8* stored, u8* out) {
  const u64 start = p.offset + p.skip;
  const u64 removed_before = zn_meta_data_array_overlap(s->meta, p.offset, p.skip);
  const u64 removed_inside = zn_meta_data_array_overlap(s->meta, start, p.take);
  const u64 from = p.skip - removed_before;
  const u64 count = p.take - removed_inside;
  // A blocklet read in place must fill its span exactly: its stored bytes
  // plus what was removed from it.
  const bool fits = p.where == place::direct ? count == p.stored && from == 0
                                             : from <= p.stored && count <= p.stored - from;
  if (!fits) return corrupt("E4A7193C", "Meta-data does not fit the BLOB.");
  if (stored != out) std::memcpy(out, stored + from, count);
  if (removed_inside == 0) return 0;
  u64 es = zn_meta_data_array_reinsert(s->meta, 0, out, start, p.take);
  if (es != 0) es_add(es, "%s", kMissing);
  return es;
}

// One pass of at most `length` bytes into `destination`; *produced the
// bytes made.
u64 pass(zn_retrieve_stream* s, log_object* log, u8* destination, u64 length, u64* produced) {
  *produced = 0;
  if (s->b.valid) {
    std::swap(s->a, s->b);
    s->b.valid = false;
  }
  const u64 count = zn_blob_get_blocklet_count(s->blob);
  // The list ends short of the header's length: another copy may be whole.
  if (s->working_blocklet >= count && s->working_offset < zn_blob_get_length(s->blob))
    return corrupt("B1F60D28", "BLOB blocklet list ends before the BLOB's length.");
  std::vector<zn_retrieve_job> jobs;
  std::vector<std::pair<u64, u64>> meta_jobs;  // (job index, length), in list order
  std::vector<piece> pieces;
  u64 meta_total = 0;
  u64 made = 0;
  u64 inner = s->working_inner;
  u64 at = s->working_blocklet;
  while (at < count && made < length) {
    if (u64 es = zn_blob_get_blocklet(s->blob, at, log, s->scratch)) return es;
    const u64 stored = zn_blob_blocklet_get_data_length(s->scratch);
    if (zn_blob_blocklet_test_flag(s->scratch, ZN_BLOB_BLOCKLET_FLAG_METADATA)) {
      if (inner != 0) return corrupt("5C3B8E91", "Unfiltered offset.");
      if (stored > s->maximum_blocklet)
        return corrupt("8C1E07A3", "Meta-data blocklet longer than any blocklet.");
      meta_jobs.emplace_back(jobs.size(), stored);
      add_job(s, &jobs, nullptr, stored);
      meta_total += stored;
      at++;
      continue;
    }
    u64 unfiltered = 0;
    if (u64 es = zn_blob_get_unfiltered_length(s->blob, at, log, &unfiltered)) return es;
    if (inner > unfiltered) return corrupt("0D7E52AF", "Round length too big.");
    const u64 room = length - made;
    piece p{
        at,           zn_blob_blocklet_get_offset(s->scratch), unfiltered, stored, inner, 0, made,
        place::direct};
    // Spans follow each other without gaps: a list that skips or repeats
    // bytes would hand out other bytes than were stored.
    if (p.offset + inner != s->working_offset + made)
      return corrupt("5C3B8E92", "Unfiltered offset.");
    if (s->a.valid && s->a.index == at) {
      p.where = place::buffer_a;
      if (s->a.length != stored) return corrupt("3E90B6C4", "Blocklet buffer mismatch.");
    } else {
      const bool first = pieces.empty();
      if (first) invalidate_buffers(s);
      const bool cut = (first && inner != 0) || room < unfiltered;
      if (cut) {
        blocklet_buffer& buffer = first ? s->a : s->b;
        if (stored > s->maximum_blocklet)
          return corrupt("7A2C5D10", "Blocklet longer than any blocklet.");
        buffer.valid = true;
        buffer.index = at;
        buffer.length = static_cast<u32>(stored);
        p.where = first ? place::buffer_a : place::buffer_b;
        add_job(s, &jobs, buffer.bytes.data(), stored);
      } else {
        // Read in place: its stored bytes must fit its span.
        if (stored > unfiltered) return corrupt("C85F2E07", "Blocklet longer than its span.");
        add_job(s, &jobs, destination + made, stored);
      }
    }
    const u64 contribution = unfiltered - inner;
    if (room < contribution) {
      p.take = room;
      inner += room;
    } else {
      p.take = contribution;
      inner = 0;
      at++;
    }
    made += p.take;
    pieces.push_back(p);
  }
  if (made == 0) return corrupt("91B4C7E3", "Returned no data.");
  if (made > length) return corrupt("0D7E52B0", "Round length too big.");
  if (u64 es = size_working(s, meta_total)) return es;
  u64 meta_at = 0;
  for (const auto& [job, bytes] : meta_jobs) {
    jobs[job].destination = s->working.data() + meta_at;
    meta_at += bytes;
  }
  // The queue sorts the jobs; the meta-data keeps its order in meta_jobs.
  if (u64 es = run_jobs(s, &jobs)) return es;
  meta_at = 0;
  for (const auto& [job, bytes] : meta_jobs) {
    if (u64 es = zn_meta_data_array_deserialise(s->meta, s->working.data() + meta_at, bytes))
      return es;
    meta_at += bytes;
  }
  for (const piece& p : pieces) {
    u8* out = destination + p.at;
    const u8* stored = p.where == place::direct     ? out
                       : p.where == place::buffer_a ? s->a.bytes.data()
                                                    : s->b.bytes.data();
    if (u64 es = assemble(s, p, stored, out)) return es;
  }
  s->working_blocklet = at;
  s->working_inner = inner;
  s->working_offset += made;
  zn_meta_data_array_drop_before(s->meta, s->working_offset - inner);
  if (s->working.size() > kWorkingKeep) std::vector<u8>().swap(s->working);
  *produced = made;
  return 0;
}

bool retried(u64 es) {
  const u32 code = es_code_or_zero(es);
  return code == ZN_ERROR_CORRUPTION || code == ZN_ERROR_BLOB_NOT_FOUND ||
         code == ZN_ERROR_TEMPORARILY_UNAVAILABLE;
}

// Switches to the next instance of the tag not marked corrupt that
// positions cleanly at `offset`. *found false when none is left.
u64 switch_copy(zn_retrieve_stream* s, u64 offset, log_object* log, bool* found) {
  *found = false;
  if (s->copies == nullptr)
    s->copies = zn_blob_iterator_create_for_tag_skip_unavailable(
        zn_zarnel_get_blob_tree(s->pool), zn_blob_tag_get_bytes(s->tag), ZN_BLOB_LOCK_READ,
        ZN_BLOB_ITERATOR_FORWARD);
  for (;;) {
    zn_blob* next = nullptr;
    if (u64 es = zn_blob_iterator_next(s->copies, log, &next)) return es;
    if (next == nullptr) return 0;
    zn_blob_unlock(next);
    if (zn_blob_test_flag(next, ZN_BLOB_FLAG_POSSIBLY_CORRUPT)) {
      zn_blob_destroy(next);
      continue;
    }
    zn_blob_destroy(s->blob);
    s->blob = next;
    invalidate_buffers(s);
    u64 es = position_raw(s, offset, log);
    if (es != 0) es = failure_check(s, es, log);
    if (es == 0) {
      *found = true;
      return 0;
    }
    const u32 code = es_code_or_zero(es);
    if (code != ZN_ERROR_CORRUPTION && code != ZN_ERROR_TEMPORARILY_UNAVAILABLE) return es;
    es_free(es);
  }
}

// After a failure `es` (already through failure_check) of a pass or a
// positioning that started at `offset`: switches to another instance of
// the tag positioned there and answers 0 (es freed), or fails the stream
// and answers the error to return.
u64 retry_elsewhere(zn_retrieve_stream* s, u64 es, u64 offset, log_object* log) {
  if (!retried(es)) {
    set_failed(s);
    return es;
  }
  if (s->session == nullptr || zn_local_session_get_transaction(s->session) == nullptr) {
    drop(es);
    set_failed(s);
    return zn_error_create_not_supported("D0A83F5E", "Operation only supported on local Zarnel.");
  }
  bool found = false;
  if (u64 other = switch_copy(s, offset, log, &found)) {
    drop(other);
    set_failed(s);
    return es;
  }
  if (!found) {
    set_failed(s);
    return es;
  }
  es_free(es);
  s->error.store(false);
  if (log != nullptr)
    log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
               "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...");
  return 0;
}

// Positioning with the retry on other copies of the tag: a lookup into a
// damaged list is corruption like a damaged pass.
u64 position(zn_retrieve_stream* s, u64 offset, log_object* log) {
  u64 es = position_raw(s, offset, log);
  if (es == 0) return 0;
  invalidate_buffers(s);
  return retry_elsewhere(s, failure_check(s, es, log), offset, log);
}

// A pass with the retry on other copies of the tag.
u64 run_pass(zn_retrieve_stream* s, log_object* log, u8* destination, u64 length, u64* produced) {
  const u64 start = s->working_offset;
  u64 es = pass(s, log, destination, length, produced);
  while (es != 0) {
    // The failed pass may have filled buffers and records only partly.
    invalidate_buffers(s);
    s->working_offset = kUnpositioned;
    if (u64 failed = retry_elsewhere(s, failure_check(s, es, log), start, log)) return failed;
    es = pass(s, log, destination, length, produced);
  }
  return 0;
}

u64 read_locked(zn_retrieve_stream* s, log_object* log, u8* destination, u64 length, u64 offset,
                u64* bytes) {
  *bytes = 0;
  const u64 end = zn_blob_get_length(s->blob);
  if (offset >= end) return 0;
  u64 want = std::min(length, end - offset);
  // What the read-ahead holds of the range.
  if (s->read_ahead_length > 0 && offset >= s->read_ahead_offset &&
      offset < s->read_ahead_offset + s->read_ahead_length) {
    const u64 n = std::min(want, s->read_ahead_offset + s->read_ahead_length - offset);
    std::memcpy(destination, s->read_ahead.get() + (offset - s->read_ahead_offset), n);
    *bytes += n;
    offset += n;
    want -= n;
  }
  while (want > 0) {
    if (offset != s->working_offset) {
      if (u64 es = position(s, offset, log)) return es;
    }
    u64 made = 0;
    if (s->buffer_mode == ZN_RETRIEVE_STREAM_BUFFERED && want < s->read_ahead_size) {
      // Never more than the BLOB has left: a small restore must not pay
      // for the whole read-ahead. Not zeroed, as a pass overwrites what
      // it reports.
      const u64 span = std::min(s->read_ahead_size, end - offset);
      if (s->read_ahead_capacity < span) {
        s->read_ahead.reset(new u8[span]);
        s->read_ahead_capacity = span;
      }
      s->read_ahead_length = 0;
      if (u64 es = run_pass(s, log, s->read_ahead.get(), span, &made)) return es;
      s->read_ahead_offset = offset;
      s->read_ahead_length = made;
      made = std::min(made, want);
      std::memcpy(destination + *bytes, s->read_ahead.get(), made);
    } else {
      if (u64 es = run_pass(s, log, destination + *bytes, want, &made)) return es;
    }
    *bytes += made;
    offset += made;
    want -= made;
  }
  HX_ASSERT(*bytes <= length, "Returning too many bytes!");
  return 0;
}

u64 seek_locked(zn_retrieve_stream* s, log_object* log, u64 offset) {
  if (offset == s->offset) return 0;
  if (u64 es = position(s, offset, log)) return annotate(s, es);
  s->offset = offset;
  publish_offset(s);
  return 0;
}

u64 check_final_hash_locked(zn_retrieve_stream* s, log_object* log, const u8* digest);

// ------------------------------------------------------------------ the request service

void require_running_stream(const zn_retrieve_stream* s) {
  HX_ASSERT(s->thread_state != kFinished, "Retrieve stream thread is finished.");
}

// The request thread: serves the queue's entries in order, one at a time,
// holding the queue lock only between them.
void request_thread(void* argument) {
  auto* s = static_cast<zn_retrieve_stream*>(argument);
  std::unique_lock<std::mutex> lock(s->queue_lock);
  s->thread_state = kRunning;
  s->changed.notify_all();
  for (;;) {
    s->changed.wait(lock,
                    [s] { return s->thread_state != kRunning || s->served < s->requests.size(); });
    if (s->thread_state != kRunning) return;
    request_entry& entry = s->requests[s->served];
    entry.state = kEntryInService;
    zn_retrieve_stream_request* r = entry.request;
    lock.unlock();

    // The request's buffer, offset and length were set before the issue
    // and nobody changes them while it is queued.
    zn_stream_buffer* buffer = zn_retrieve_stream_request_get_buffer(r);
    const u64 length = zn_retrieve_stream_request_get_length(r);
    void* destination = nullptr;
    u64 es = zn_stream_buffer_get_data(buffer, &destination);
    // Reading more than the buffer holds from its offset would write past
    // it: the request is refused instead.
    if (es == 0 && length > zn_stream_buffer_get_remaining(buffer)) {
      es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Internal reference #7C3E5A21.");
      es_add(es, "Request length %lu exceeds the buffer's %lu bytes.",
             static_cast<unsigned long>(length),
             static_cast<unsigned long>(zn_stream_buffer_get_remaining(buffer)));
    }
    u64 bytes = 0;
    if (es == 0)
      es = zn_retrieve_stream_read_at(s, s->log, destination, length,
                                      zn_retrieve_stream_request_get_offset(r), &bytes);

    lock.lock();
    zn_retrieve_stream_request_set_bytes(r, bytes);
    // A cancel's error stays unless the read failed.
    if (es != 0) zn_retrieve_stream_request_set_error(r, es);
    s->served++;
    s->changed.notify_all();
  }
}

// Called by destroy: ends the thread, then frees what was never collected.
void stop_requests(zn_retrieve_stream* s) {
  std::unique_lock<std::mutex> lock(s->queue_lock);
  if (s->thread == nullptr) return;
  require_running_stream(s);
  s->thread_state = kFinished;
  s->changed.notify_all();
  lock.unlock();
  hx_thread_join(s->thread);
  s->thread = nullptr;
  lock.lock();
  if (!s->requests.empty() && s->log != nullptr)
    log_printf(s->log, LOG_WARNING, __FILE__, __func__, __LINE__,
               "Retrieve stream destroyed while holding at least one retrieve stream request.");
  for (request_entry& entry : s->requests) {
    zn_stream_buffer_destroy(zn_retrieve_stream_request_get_buffer(entry.request), s->log);
    zn_retrieve_stream_request_destroy(entry.request);
  }
  s->requests.clear();
  s->served = 0;
  s->changed.notify_all();
}

// ------------------------------------------------------------------ observe

u64 observe_length(void* context, char* value) {
  auto* s = static_cast<zn_retrieve_stream*>(context);
  if (s->error.load())
    std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "Unavailable");
  else
    std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%lu",
                  static_cast<unsigned long>(s->observed_length.load(std::memory_order_relaxed)));
  return 0;
}

u64 observe_offset(void* context, char* value) {
  auto* s = static_cast<zn_retrieve_stream*>(context);
  if (s->error.load())
    std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "Unavailable");
  else
    std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%lu",
                  static_cast<unsigned long>(s->observed_offset.load(std::memory_order_relaxed)));
  return 0;
}

u64 observe_tag(void* context, char* value) {
  auto* s = static_cast<zn_retrieve_stream*>(context);
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_to_hex(s->tag, hex);
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%s", hex);
  return 0;
}

u64 observe_start(zn_retrieve_stream* s) {
  hx_observe_attach(s->observe, s);
  hx_observe_set_value(s->observe, kStreamType, "Retrieve", 0);
  u64 es = hx_observe_register(s->observe, observe_tag, s, kBlobTag, 0);
  if (es == 0) es = hx_observe_register(s->observe, observe_length, s, kLength, 0);
  if (es == 0) es = hx_observe_register(s->observe, observe_offset, s, kOffset, 0);
  return es;
}

u64 observe_end(zn_retrieve_stream* s) {
  u64 es = hx_observe_remove(s->observe, kStreamType, 0);
  for (const char* item : {kBlobTag, kOffset, kLength}) {
    const u64 step = hx_observe_deregister(s->observe, s, item, true, 0);
    if (es == 0)
      es = step;
    else
      drop(step);
  }
  hx_observe_detach(s->observe, s);
  return es;
}

// Frees what the stream holds; the session's operation is the caller's.
void release(zn_retrieve_stream* s) {
  if (s->quarantine != nullptr) zn_blocklet_quarantine_report_low_references(s->quarantine);
  if (s->scratch != nullptr) zn_blob_blocklet_destroy(s->scratch);
  if (s->meta != nullptr) zn_meta_data_array_destroy(s->meta);
  if (s->copies != nullptr) zn_blob_iterator_destroy(s->copies);
  if (s->blob != nullptr) zn_blob_destroy(s->blob);
  if (s->tag != nullptr) zn_blob_tag_destroy(s->tag);
  s->mag2 = ~ZN_RETRIEVE_STREAM_MAG2;
  delete s;
}

}  // namespace

// ------------------------------------------------------------------ create, destroy

u64 zn_retrieve_stream_create(zn::session_port* session, log_object* log, const u8* tag,
                              u64 tag_length, u32 buffer_mode, hx_observe_t* observe,
                              zn_retrieve_stream** out) {
  *out = nullptr;
  zn_transaction* transaction = zn_local_session_get_transaction(session);
  if (transaction == nullptr)
    return zn_error_create_not_supported("D0A83F5F", "Operation only supported on local Zarnel.");
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  const zn_settings* settings = zn_zarnel_get_settings(pool);
  HX_ASSERT(tag_length == zn_zarnel_get_tag_width(pool), "Inconsistent BLOB tag width.");
  if (zn_settings_get_integer(settings, ZN_SETTING_PoolType_) == kAnalysisPool) {
    u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #5E2A9C04.");
    es_add(es, "%s is unsupported on an analysis Zarnel.", "Retrieve");
    return es;
  }
  if (u64 es = session->operation_start(ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE, ZN_ACCESS_WAIT))
    return es;
  zn_statistics_add(zn_zarnel_get_statistics(pool), log, ZN_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
  auto* s = new zn_retrieve_stream();
  s->mag1 = ZN_RETRIEVE_STREAM_MAG1;
  s->mag2 = ZN_RETRIEVE_STREAM_MAG2;
  s->session = session;
  s->transaction = transaction;
  s->pool = pool;
  s->tag = zn_blob_tag_create(tag, tag_length);
  s->tag_type = static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BLOBTag));
  s->buffer_mode = buffer_mode;
  s->read_ahead_size =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_RetrieveStreamBufferSize));
  s->maximum_blocklet =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  s->queue = zn_zarnel_get_retrieve_queue(pool);
  s->meta = zn_meta_data_array_create();
  s->log = log;
  s->thread_state = kNotStarted;
  s->request_limit =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_RetrieveStreamRequestLimit));
  // -1 (no limit) reads as the largest budget.
  s->buffer_limit = static_cast<u64>(
      zn_settings_get_integer(settings, ZN_SETTING_RetrieveStreamNetworkBufferSize));
  u64 es = zn_local_session_find_blob(session, tag, ZN_BLOB_LOCK_READ, log, &s->blob, nullptr);
  if (es == 0) {
    zn_blob_unlock(s->blob);
    HX_ASSERT(
        buffer_mode == ZN_RETRIEVE_STREAM_DIRECT || buffer_mode == ZN_RETRIEVE_STREAM_BUFFERED,
        "Unknown buffer mode.");
    if (zn_settings_is_playback_parser(settings) &&
        zn_blob_test_flag(s->blob, ZN_BLOB_FLAG_FILTERED)) {
      es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #5E2A9C05.");
      es_add(es,
             "Retrieving filtered BLOBs from a pool with the playback parser is not supported.");
    }
  }
  if (es == 0 && s->queue == nullptr) {
    es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #5E2A9C06.");
    es_add(es, "The pool has no retrieve queue.");
  }
  if (es == 0) es = zn_blocklet_quarantine_create(transaction, s->blob, log, &s->quarantine);
  if (es == 0) {
    s->scratch = zn_blob_blocklet_create(zn_blob_get_hash_width(s->blob));
    s->a.bytes.assign(s->maximum_blocklet, 0);
    s->b.bytes.assign(s->maximum_blocklet, 0);
    s->observed_length.store(zn_blob_get_length(s->blob));
    s->observe = observe;
    if (observe != nullptr) es = observe_start(s);
    if (es != 0) drop(observe_end(s));
  }
  if (es != 0) {
    release(s);
    return es_merge(es, session->operation_finish());
  }
  if (log != nullptr && zn_zarnel_get_operation_logging(pool)) {
    char hex[ZN_BLOB_TAG_HEX_SIZE];
    zn_blob_tag_to_hex(s->tag, hex);
    log_printf(log, LOG_INFORMATION, __FILE__, __func__, __LINE__, "Retrieving BLOB %s.", hex);
  }
  *out = s;
  return 0;
}

u64 zn_retrieve_stream_destroy(zn_retrieve_stream* s) {
  if (s == nullptr) return 0;
  zn_retrieve_stream_check(s);
  stop_requests(s);
  u64 es = s->observe != nullptr ? observe_end(s) : 0;
  zn::session_port* session = s->session;
  s->mag1 = ~ZN_RETRIEVE_STREAM_MAG1;
  release(s);
  drop(session->operation_finish());
  return es;
}

void zn_retrieve_stream_check(const zn_retrieve_stream* s) {
  HX_ASSERT(s != nullptr, "Retrieve stream is NULL.");
  HX_ASSERT(s->mag1 == ZN_RETRIEVE_STREAM_MAG1, "Retrieve stream mag1.");
  HX_ASSERT(s->mag2 == ZN_RETRIEVE_STREAM_MAG2, "Retrieve stream mag2.");
}

// ------------------------------------------------------------------ reading

u64 zn_retrieve_stream_read_at(zn_retrieve_stream* s, log_object* log, void* destination,
                               u64 length, u64 offset, u64* bytes) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->inner);
  const u64 es = read_locked(s, log, static_cast<u8*>(destination), length, offset, bytes);
  if (es != 0) set_failed(s);
  return annotate(s, es);
}

u64 zn_retrieve_stream_read(zn_retrieve_stream* s, log_object* log, void* destination, u64 length,
                            u64* bytes) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->inner);
  const u64 es = read_locked(s, log, static_cast<u8*>(destination), length, s->offset, bytes);
  s->offset += *bytes;
  publish_offset(s);
  if (es != 0) set_failed(s);
  return annotate(s, es);
}

// The queries take the inner lock too: the request thread's read may
// fail the stream or replace its BLOB by another copy at any time.
u64 zn_retrieve_stream_seek(zn_retrieve_stream* s, log_object* log, u64 offset) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->inner);
  require_live(s);
  return seek_locked(s, log, offset);
}

u64 zn_retrieve_stream_tell(zn_retrieve_stream* s) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->inner);
  require_live(s);
  return s->offset;
}

u64 zn_retrieve_stream_get_length(zn_retrieve_stream* s) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->inner);
  require_live(s);
  return zn_blob_get_length(s->blob);
}

bool zn_retrieve_stream_is_finished(zn_retrieve_stream* s) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->inner);
  require_live(s);
  return s->offset >= zn_blob_get_length(s->blob);
}

bool zn_retrieve_stream_test_blob_flag(zn_retrieve_stream* s, u32 flag) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->inner);
  require_live(s);
  return (zn_blob_get_flags(s->blob) & flag) == flag;
}

bool zn_retrieve_stream_has_failed(zn_retrieve_stream* s) {
  zn_retrieve_stream_check(s);
  return s->error.load();
}

// ------------------------------------------------------------------ the final hash

u64 zn_retrieve_stream_check_final_hash(zn_retrieve_stream* s, log_object* log, const u8* digest) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->inner);
  require_live(s);
  return check_final_hash_locked(s, log, digest);
}

namespace {

u64 check_final_hash_locked(zn_retrieve_stream* s, log_object* log, const u8* digest) {
  HX_ASSERT(s->tag_type == kTagTypeHash, "Unexpected BLOB tag type.");
  const u64 width = zn_blob_tag_get_width(s->tag);
  const bool same = std::memcmp(digest, zn_blob_tag_get_bytes(s->tag), width) == 0;
  u64 es = zn_retrieve_set_blob_flag(s->blob, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, !same);
  if (es == 0 && !same) {
    es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #4B8D2E61.");
    es_add(es, "Final hash check failed.");
    es_add(es, "%s", kMissing);
  }
  return annotate(s, es);
}

}  // namespace

// ------------------------------------------------------------------ asynchronous requests

u64 zn_retrieve_stream_issue_request(zn_retrieve_stream* s,
                                     zn_retrieve_stream_request* const* requests, u64 count) {
  zn_retrieve_stream_check(s);
  HX_ASSERT(requests != nullptr || count == 0, "NULL array object.");
  if (count == 0) return 0;
  std::unique_lock<std::mutex> lock(s->queue_lock);
  require_running_stream(s);
  if (s->thread_state == kNotStarted) {
    HX_ASSERT(s->thread == nullptr, "Background thread already active.");
    // A thread that never starts must not be waited for: the issue fails,
    // the state stays not started, and the next issue tries again.
    if (u64 es = zn_wrap_thread_launch(&s->thread, request_thread, s, "retrieve_stream")) {
      s->thread = nullptr;
      return es;
    }
    s->changed.wait(lock, [s] { return s->thread_state != kNotStarted; });
  }
  if (count > s->request_limit || s->requests.size() > s->request_limit - count) {
    lock.unlock();
    u64 es = es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Internal reference #3B9E6D14.");
    es_add(es, "Retrieve stream queue limit reached.");
    return es;
  }
  for (u64 i = 0; i < count; i++) {
    request_entry entry{requests[i], kEntryNew};
    zn_retrieve_stream_request_set_token(requests[i], ++s->tokens);
    entry.state = kEntryQueued;
    s->requests.push_back(entry);
  }
  s->changed.notify_all();
  return 0;
}

u64 zn_retrieve_stream_next_request(zn_retrieve_stream* s, i32 timeout_ms,
                                    zn_retrieve_stream_request** out) {
  zn_retrieve_stream_check(s);
  HX_ASSERT(out != nullptr && *out == nullptr, "Request must be NULL.");
  HX_ASSERT(timeout_ms >= -1, "Invalid timeout value.");
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(s->queue_lock);
  require_running_stream(s);
  while (s->served == 0) {
    // Only a hard termination (or this thread's own) stops the wait: a
    // soft one lets the server finish what it serves.
    if (ms_is_hard_terminating() || ms_thread_terminate_requested()) {
      if (u64 es = zn_error_check_termination()) return es;
    }
    i64 slice = kNextSliceMs;
    if (timeout_ms >= 0) {
      const i64 elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      if (elapsed >= timeout_ms) {
        u64 es = es_create(ZN_ERROR_TIMED_OUT, "Internal reference #6A0D2F83.");
        es_add(es, "Timeout occurred waiting for a retrieve stream request.");
        return es;
      }
      slice = timeout_ms - elapsed;
    }
    s->changed.wait_for(lock, std::chrono::milliseconds(slice));
    require_running_stream(s);
  }
  *out = s->requests.front().request;
  s->requests.pop_front();
  s->served--;
  s->changed.notify_all();
  return 0;
}

u64 zn_retrieve_stream_cancel_request(zn_retrieve_stream* s, u64 token) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->queue_lock);
  require_running_stream(s);
  if (s->thread_state == kNotStarted) {
    u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #1E7B4C09.");
    es_add(es, "Retrieve requests may only be cancelled after a request has been issued.");
    return es;
  }
  for (request_entry& entry : s->requests) {
    if (zn_retrieve_stream_request_get_token(entry.request) != token) continue;
    if (entry.state == kEntryQueued) {
      u64 cancelled = es_create(ZN_ERROR_CANCELLED, "Internal reference #5D2A8E47.");
      es_add(cancelled, "Retrieve stream request cancelled by client.");
      zn_retrieve_stream_request_set_error(entry.request, cancelled);
    }
    return 0;
  }
  u64 es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Internal reference #4F6C1B32.");
  es_add(es, "Unknown retrieve stream token.");
  return es;
}

u64 zn_retrieve_stream_outstanding_requests(zn_retrieve_stream* s) {
  zn_retrieve_stream_check(s);
  std::lock_guard<std::mutex> lock(s->queue_lock);
  return s->requests.size();
}

namespace {

// 0 when `length` more bytes of plain buffers fit the stream's budget.
u64 check_budget(const zn_retrieve_stream* s, u64 length) {
  if (s->buffer_limit >= s->buffer_used && s->buffer_limit - s->buffer_used >= length) return 0;
  u64 es = es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Internal reference #2E8F5A63.");
  es_add(es,
         "Request would exceed the server's retrieve stream buffer memory limit. Limit %lu, "
         "used %lu, requested %lu.",
         static_cast<unsigned long>(s->buffer_limit), static_cast<unsigned long>(s->buffer_used),
         static_cast<unsigned long>(length));
  return es;
}

}  // namespace

u64 zn_stream_buffer_allocate(zn_retrieve_stream* s, zn_server_access* access, u32 type, u64 length,
                              u64 offset, u32 shared_memory_type, const char* key,
                              zn_stream_buffer** out) {
  zn_retrieve_stream_check(s);
  *out = nullptr;
  HX_ASSERT(type == ZN_STREAM_BUFFER_PLAIN || type == ZN_STREAM_BUFFER_SHARED,
            "Unknown stream buffer type.");
  // A client's length and offset answer here rather than at the buffer's
  // assertions.
  if (u64 es = zn_stream_buffer_valid_request(length, offset)) return es;
  zn_stream_buffer* buffer = nullptr;
  if (type == ZN_STREAM_BUFFER_PLAIN) {
    if (u64 es = check_budget(s, length)) return es;
    buffer = zn_stream_buffer_create_allocated(length);
    s->buffer_used += length;
  } else {
    buffer = zn_stream_buffer_create_shared(access, key, shared_memory_type, length);
  }
  zn_stream_buffer_set_offset(buffer, offset);
  *out = buffer;
  return 0;
}

void zn_stream_buffer_release(zn_retrieve_stream* s, zn_stream_buffer* buffer) {
  zn_retrieve_stream_check(s);
  if (buffer == nullptr) return;
  if (zn_stream_buffer_get_type(buffer) == ZN_STREAM_BUFFER_PLAIN) {
    const u64 length = zn_stream_buffer_get_length(buffer);
    HX_ASSERT(length <= s->buffer_used, "Releasing more buffer memory than was allocated.");
    s->buffer_used -= length;
  }
  zn_stream_buffer_destroy(buffer, s->log);
}

u64 zn_stream_buffer_used(const zn_retrieve_stream* s) {
  zn_retrieve_stream_check(s);
  return s->buffer_used;
}

// ------------------------------------------------------------------ the local port

namespace {

class local_retrieve_stream final : public zn::retrieve_stream_port {
 public:
  local_retrieve_stream(zn_retrieve_stream* stream, log_object* log) : s_(stream), log_(log) {}

  u64 read(void* buffer, u64 length, u64* count) override {
    return zn_retrieve_stream_read(s_, log_, buffer, length, count);
  }
  // The port's callers are peers and the API: a failed stream answers
  // rather than asserting. Each looks at the failure under the inner lock,
  // where the request thread may fail the stream between two calls.
  u64 seek(u64 offset) override {
    std::lock_guard<std::mutex> lock(s_->inner);
    return s_->error.load() ? failed() : seek_locked(s_, log_, offset);
  }
  u64 tell() override {
    std::lock_guard<std::mutex> lock(s_->inner);
    return s_->error.load() ? 0 : s_->offset;
  }
  u64 length() override {
    std::lock_guard<std::mutex> lock(s_->inner);
    return s_->error.load() ? 0 : zn_blob_get_length(s_->blob);
  }
  bool at_end() override {
    std::lock_guard<std::mutex> lock(s_->inner);
    return s_->error.load() || s_->offset >= zn_blob_get_length(s_->blob);
  }
  bool test_blob_flag(u32 flag) override {
    std::lock_guard<std::mutex> lock(s_->inner);
    return !s_->error.load() && (zn_blob_get_flags(s_->blob) & flag) == flag;
  }
  u64 check_hash(const u8* digest) override {
    if (s_->tag_type != kTagTypeHash && !zn_retrieve_stream_has_failed(s_))
      return zn_error_create_not_supported("6F1D3A92", "Unexpected BLOB tag type.");
    std::vector<u8> computed;
    if (digest == nullptr) {
      if (zn_retrieve_stream_has_failed(s_)) return failed();
      if (u64 es = rehash(&computed)) return es;
      digest = computed.data();
    }
    std::lock_guard<std::mutex> lock(s_->inner);
    return s_->error.load() ? failed() : check_final_hash_locked(s_, log_, digest);
  }
  // Each seam request travels as a request over a plain buffer on the
  // caller's memory, which carries the seam request back as its user
  // value.
  u64 issue(zn::retrieve_request* const* requests, u64 count) override {
    u64 bytes = 0;
    for (u64 i = 0; i < count; i++) {
      if (u64 es = valid(*requests[i])) return es;
      bytes += requests[i]->buffer.end;
    }
    if (u64 es = check_budget(s_, bytes)) return es;
    std::vector<zn_retrieve_stream_request*> made(count);
    for (u64 i = 0; i < count; i++) {
      const zn::retrieve_request& q = *requests[i];
      zn_stream_buffer* buffer = zn_stream_buffer_create(q.buffer.data, q.buffer.end);
      zn_stream_buffer_set_offset(buffer, q.buffer.offset);
      made[i] = zn_retrieve_stream_request_create();
      zn_retrieve_stream_request_set_buffer(made[i], buffer);
      zn_retrieve_stream_request_set_offset(made[i], q.blob_offset);
      zn_retrieve_stream_request_set_length(made[i], q.length);
      zn_retrieve_stream_request_set_user_value(made[i], reinterpret_cast<uintptr_t>(requests[i]));
    }
    if (u64 es = zn_retrieve_stream_issue_request(s_, made.data(), count)) {
      for (zn_retrieve_stream_request* r : made) free_request(r);
      return es;
    }
    s_->buffer_used += bytes;
    for (u64 i = 0; i < count; i++)
      requests[i]->token = zn_retrieve_stream_request_get_token(made[i]);
    return 0;
  }
  // The seam promises 8 when nothing is outstanding: waiting out the
  // timeout for a request that was never issued would only stall the
  // caller.
  u64 next(u32 timeout_ms, zn::retrieve_request** out) override {
    *out = nullptr;
    if (zn_retrieve_stream_outstanding_requests(s_) == 0)
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "No asynchronous request is outstanding.");
    // The wire's all-ones is "no limit"; other values past the service's
    // range wait as long as it allows.
    const i32 timeout = timeout_ms == ~u32{0}         ? -1
                        : timeout_ms > u32{INT32_MAX} ? INT32_MAX
                                                      : static_cast<i32>(timeout_ms);
    zn_retrieve_stream_request* r = nullptr;
    if (u64 es = zn_retrieve_stream_next_request(s_, timeout, &r)) return es;
    auto* q = reinterpret_cast<zn::retrieve_request*>(
        static_cast<uintptr_t>(zn_retrieve_stream_request_get_user_value(r)));
    q->data_length = static_cast<u32>(zn_retrieve_stream_request_get_bytes(r));
    q->error = zn_retrieve_stream_request_get_error(r);
    s_->buffer_used -= q->buffer.end;
    free_request(r);
    *out = q;
    return 0;
  }
  u64 cancel(u64 token) override { return zn_retrieve_stream_cancel_request(s_, token); }
  void destroy() override {
    drop(zn_retrieve_stream_destroy(s_));
    delete this;
  }

 private:
  ~local_retrieve_stream() override = default;

  // A buffer the service can hold, and a length it has room for.
  static u64 valid(const zn::retrieve_request& q) {
    if (u64 es = zn_stream_buffer_valid_request(q.buffer.end, q.buffer.offset)) return es;
    if (q.buffer.data == nullptr || q.length > q.buffer.end - q.buffer.offset) {
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "Invalid asynchronous retrieve buffer: end %u, offset %u, length %u.",
                       q.buffer.end, q.buffer.offset, q.length);
    }
    return 0;
  }

  // The buffer is over the caller's memory, which stays the caller's.
  static void free_request(zn_retrieve_stream_request* r) {
    zn_stream_buffer_destroy(zn_retrieve_stream_request_get_buffer(r), nullptr);
    zn_retrieve_stream_request_destroy(r);
  }

  static u64 failed() {
    u64 es = es_create(ZN_ERROR_CALL_ORDER, "Internal reference #2C5F8A1D.");
    es_add(es, "Attempt to continue on error.");
    return es;
  }

  // The BLOB hashed with the pool's hash function, read at offsets so the
  // reader's own offset stays where it is.
  u64 rehash(std::vector<u8>* out) {
    const u32 function = zn_settings_get_hash_function(zn_zarnel_get_settings(s_->pool));
    signature* hash = sg_create(function);
    std::vector<u8> chunk(kRehashChunk);
    const u64 total = length();
    u64 es = 0;
    for (u64 at = 0; es == 0 && at < total;) {
      u64 got = 0;
      es = zn_retrieve_stream_read_at(s_, log_, chunk.data(), chunk.size(), at, &got);
      if (es == 0 && got == 0) es = corrupt("A61E0F4C", "Returned no data.");
      if (es == 0) sg_add_block(hash, chunk.data(), got);
      at += got;
    }
    if (es == 0) {
      out->assign(std::max<u64>(sg_width_of(function), zn_blob_tag_get_width(s_->tag)), 0);
      sg_retrieve(hash, out->data());
    }
    sg_destroy(hash);
    return es;
  }

  zn_retrieve_stream* s_;  // owned
  log_object* log_;        // the session's; may be NULL
};

}  // namespace

u64 zn_local_retrieve_stream_create(zn::session_port* session, log_object* log, const u8* tag,
                                    u32 buffer_mode, hx_observe_t* observe,
                                    zn::retrieve_stream_port** out) {
  *out = nullptr;
  zn_retrieve_stream* s = nullptr;
  if (u64 es = zn_retrieve_stream_create(session, log, tag, session->tag_width(), buffer_mode,
                                         observe, &s))
    return es;
  *out = new local_retrieve_stream(s, log);
  return 0;
}
