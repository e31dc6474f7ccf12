/*
 * Copies ranges of stored BLOBs into the BLOB being written, either at once or after holding them
 * back so that ranges of one source go out together. A stitch call first tries the deferred set;
 * when that refuses, the call writes its own range, then the waiting ranges of the same source,
 * then the rest. Finish drains the set and closes the cached readers, while flush drops what
 * waits. Both write paths take a reader from get_source and hand it back through put_source, so
 * the code is the same with and without a cache. A failed write sets a flag that bars further
 * stitches and obliges the caller to flush before destroying.
 */
#include "zarnel/store/zn_stitch_master.h"

#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_defer_blob_stitches.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_source_blob.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_tag_calculator.h"

struct zn_stitch_master {
  u32 mag1;                                                  // ZN_STITCH_MASTER_MAG1
  zn::session_port* session;                                 // the local session, not owned
  u64 segments;                                              // written through source readers
  u64 write_time;                                            // microseconds spent writing segments
  zn_defer_blob_stitches* deferred;                          // owned; NULL with deferral off
  u64 deferred_end;                                          // furthest end of a deferred stitch
  // Each entry holds one reference in the BLOB space, however many stitches of that source wait.
  // It is given back when the source's last deferred stitch is written, or by flush.
  std::map<std::string, zn_blob_record*> protected_sources;  // tag bytes -> space record
  zn_blob_tree* tree;                                        // the pool's, not owned
  zn_statistics* statistics;                                 // the pool's, not owned
  u32 tag_width;                                             // bytes of a tag
  bool cancelled;                                            // flushed
  bool failed;                                               // a write failed
  u64 cache_capacity;                 // CachedBLOBStitchSources (0: no cache)
  std::deque<zn_source_blob*> cache;  // owned readers, oldest first
  zn_blob_stitch_counts counts;       // read and stitched by closed readers
  u32 mag2;                           // ZN_STITCH_MASTER_MAG2
};

namespace {

// The length is passed explicitly because a tag is raw bytes: a zero byte inside it must not end
// the key. Flush relies on this when it reads the tag back out of the key.
std::string key_of(const zn_stitch_master* m, const u8* tag) {
  return std::string(reinterpret_cast<const char*>(tag), m->tag_width);
}

// Adds the source's tag to the error stack and hands the same stack back, so a caller can return
// the result directly. Apply it once per error, with the tag of the source that was being written.
u64 with_source(const zn_stitch_master* m, u64 es, const u8* tag) {
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_bytes_to_hex(tag, m->tag_width, hex);
  es_add(es, "Error writing BLOB %s data to new BLOB.", hex);
  return es;
}

// The counts have to be taken before the reader is destroyed, as they live in it until then.
void close_reader(zn_stitch_master* m, zn_source_blob* reader) {
  zn_source_blob_add_counts(reader, &m->counts);
  zn_source_blob_destroy(reader);
}

void close_cache(zn_stitch_master* m) {
  for (zn_source_blob* reader : m->cache) close_reader(m, reader);
  m->cache.clear();
}

// The reader of a source: the cached one, or a new one (cached when there
// is a cache, the oldest evicted to make room).
u64 get_source(zn_stitch_master* m, log_object* log, const u8* tag, zn_source_blob** out) {
  HX_ASSERT(*out == nullptr, "Must be NULL source BLOB.");
  // A hit does not move the reader within the queue, so eviction goes by age of opening and not by
  // last use. With room for two, opening A and B, hitting A and then opening C closes A.
  for (zn_source_blob* reader : m->cache) {
    if (zn_source_blob_has_tag(reader, tag)) {
      zn_statistics_add(m->statistics, log, ZN_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT, 1);
      *out = reader;
      return 0;
    }
  }
  if (u64 es = zn_source_blob_create(m->session, log, tag, out)) return es;
  if (m->cache_capacity == 0) return 0;
  // Room is made before the new reader goes in, which keeps the size within the limit that
  // zn_stitch_master_check asserts. The evicted reader is destroyed, so no caller may still be
  // using one it got earlier.
  if (m->cache.size() >= m->cache_capacity) {
    HX_ASSERT(!m->cache.empty(), "No old source to remove.");
    close_reader(m, m->cache.front());
    m->cache.pop_front();
  }
  HX_ASSERT(m->cache.size() < m->cache_capacity, "The source BLOB cache should not be full.");
  m->cache.push_back(*out);
  return 0;
}

// Closes a reader the cache does not keep.
void put_source(zn_stitch_master* m, zn_source_blob* reader) {
  if (m->cache_capacity == 0) close_reader(m, reader);
}

// Writes one segment for a deferred stitch and accounts for it. The corrupt flag is only ever
// raised here, so one flag can gather the result of many segments. The length written is dropped,
// since the stitch reported it when it was deferred.
u64 timed_write(zn_stitch_master* m, zn_source_blob* reader, log_object* log,
                zn_store_parsed* store, zn_tag_calculator* calculator, u64 offset, u64 length,
                bool allow_corrupt, bool* corrupt) {
  const u64 start = dt_monotonic_ns();
  u64 written = 0;
  bool segment_corrupt = false;
  const u64 es = zn_source_blob_write_segment(reader, log, store, calculator, offset, length,
                                              allow_corrupt, &written, &segment_corrupt);
  // Each segment is rounded down to whole microseconds before it is added: two writes of 2,999 ns
  // count as 4, not 5. Failed writes add their time too, but not to the segment count.
  m->write_time += (dt_monotonic_ns() - start) / 1000;
  if (segment_corrupt) *corrupt = true;
  if (es == 0) m->segments++;
  return es;
}

void release_protection(zn_stitch_master* m, const u8* tag) {
  auto it = m->protected_sources.find(key_of(m, tag));
  HX_ASSERT(it != m->protected_sources.end(), "Source BLOB not protected.");
  zn_blob_space_release(m->tree->space, it->second, tag);
  m->protected_sources.erase(it);
}

// Writes the deferred stitches of one source through its reader, in the
// order they were added; the store's offset is moved to each.
u64 write_source_stitches(zn_stitch_master* m, zn_source_blob* reader, log_object* log,
                          zn_store_parsed* store, zn_tag_calculator* calculator, const u8* tag,
                          bool* corrupt) {
  if (m->deferred == nullptr) return 0;
  u64 source_offset = 0;
  u64 destination = 0;
  u64 length = 0;
  u8 allow = 0;
  // Each call takes one stitch of this tag out of the set, and the loop ends when none is left. A
  // stitch whose write fails is therefore already gone, but its source stays protected until flush
  // releases it.
  while (zn_defer_blob_stitches_remove(m->deferred, tag, &source_offset, &destination, &length,
                                       &allow)) {
    zn_store_parsed_set_offset(store, destination);
    if (u64 es = timed_write(m, reader, log, store, calculator, source_offset, length, allow != 0,
                             corrupt))
      return es;
    zn_statistics_add(m->statistics, log, ZN_STAT_BLOB_STITCH_DEFERRED_COUNT, 1);
  }
  // Only now does no stitch wait for the source, so its protection can go. The test is needed
  // because a stitch written at once comes through here as well, and its source may never have
  // been deferred.
  if (m->protected_sources.count(key_of(m, tag)) != 0) release_protection(m, tag);
  return 0;
}

// *corrupt set for a source marked corrupt, and code 6 "Source BLOB is
// corrupt." unless `allow_corrupt`, as a stitch written at once answers. A
// source not stored is left to the write, which names it.
u64 check_source_mark(zn_stitch_master* m, log_object* log, const u8* tag, bool allow_corrupt,
                      bool* corrupt) {
  u8 found = 0;
  u32 flags = 0;
  if (u64 es = zn_blob_tree_query_blob(m->tree, tag, ZN_BLOB_LOCK_UNLOCKED, log, &found, nullptr,
                                       nullptr, &flags, nullptr, nullptr, nullptr, nullptr))
    return es;
  // Only the stored mark is looked at, not the data. Damage nobody has marked yet comes to light
  // when the segment is written.
  if (found == 0 || (flags & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) == 0) return 0;
  *corrupt = true;
  return allow_corrupt ? 0 : es_create(ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
}

// Writes every deferred stitch, source by source.
u64 write_deferred(zn_stitch_master* m, log_object* log, zn_store_parsed* store,
                   zn_tag_calculator* calculator, bool* corrupt) {
  u8 tag[ZN_BLOB_TAG_MAX_WIDTH];
  // Each pass empties the set of one source, which is what brings the loop to its end. An error
  // has to leave at once, because the stitches of that source may still be in the set.
  while (m->deferred != nullptr && zn_defer_blob_stitches_get_source(m->deferred, tag)) {
    u64 es = zn_store_parsed_flush(store, log);
    zn_source_blob* reader = nullptr;
    if (es == 0) es = get_source(m, log, tag, &reader);
    if (es == 0) es = write_source_stitches(m, reader, log, store, calculator, tag, corrupt);
    if (es == 0) es = zn_store_parsed_flush(store, log);
    // The reader is handed back before the error is returned; without a cache nobody else would
    // close it.
    if (reader != nullptr) put_source(m, reader);
    if (es != 0) return with_source(m, es, tag);
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ lifecycle

u64 zn_stitch_master_create(zn::session_port* session, u64 stitch_count, u64 source_count,
                            log_object* log, zn_stitch_master** out) {
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL pointer expected in create.");
  (void)log;
  zn_transaction* transaction = zn_local_session_get_transaction(session);
  // This refusal and the one below come before the allocation, so they leave nothing to free and
  // *out stays NULL.
  if (transaction == nullptr)
    return zn_error_create_not_supported("3B8E51D1", "Stitching needs a local session.");
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  const zn_settings* settings = zn_zarnel_get_settings(pool);
  if (zn_settings_get_integer(settings, ZN_SETTING_BLOBTag) ==
      static_cast<i64>(ZN_TAG_ALGORITHM_HASH)) {
    return zn_error_create_not_supported(
        "7C25E0B9", "Writing another BLOB's data is not supported with the current BLOB tag type.");
  }
  auto* m = new zn_stitch_master{};
  m->mag1 = ZN_STITCH_MASTER_MAG1;
  m->mag2 = ZN_STITCH_MASTER_MAG2;
  m->session = session;
  m->tree = zn_zarnel_get_blob_tree(pool);
  m->statistics = zn_zarnel_get_statistics(pool);
  m->tag_width = static_cast<u32>(zn_zarnel_get_tag_width(pool));
  // A deferred stitch makes the next plain write non-linear, which a pool
  // without full hashes refuses: such pools never defer. Deferral off
  // needs no set at all.
  if (zn_settings_get_integer(settings, ZN_SETTING_BLOBStoresFullHash) == 0) stitch_count = 0;
  // If either count is 0 the set stays NULL, and the code that uses it tests for that. The set
  // takes the source count first, the reverse of this function's own order.
  if (stitch_count != 0 && source_count != 0)
    m->deferred = zn_defer_blob_stitches_create(source_count, stitch_count, m->tag_width);
  const i64 cached = zn_settings_get_integer(settings, ZN_SETTING_CachedBLOBStitchSources);
  // Zero and negative settings both mean no cache. Without the test, -1 would turn into the
  // largest u64 and the cache would never evict.
  m->cache_capacity = cached > 0 ? static_cast<u64>(cached) : 0;
  *out = m;
  return 0;
}

void zn_stitch_master_check(const zn_stitch_master* m) {
  HX_ASSERT(m != nullptr, "Stitch master is NULL.");
  HX_ASSERT(m->mag1 == ZN_STITCH_MASTER_MAG1, "Stitch master MAG1.");
  HX_ASSERT(m->mag2 == ZN_STITCH_MASTER_MAG2, "Stitch master MAG2.");
  HX_ASSERT(m->cache.size() <= m->cache_capacity, "Invalid cached source count.");
}

void zn_stitch_master_destroy(zn_stitch_master* m, log_object* log) {
  if (m == nullptr) return;
  zn_stitch_master_check(m);
  // After a failure, stitches and protected sources may be left over, and flush is what clears
  // them. A finish that succeeded has already released both.
  HX_ASSERT(!m->failed || m->cancelled, "Stitches must be cancelled on error.");
  HX_ASSERT(m->protected_sources.empty(), "All stitches must be cancelled or flushed.");
  HX_ASSERT(m->cache.empty(), "All cached source BLOBs must be removed.");
  // One sample is added per BLOB, to the counter chosen by the value: a master that wrote five
  // segments adds 1 to the counter for five.
  if (!m->cancelled && m->segments != 0) {
    zn_statistics_add(m->statistics, log, zn_statistics_stitch_count_id(m->segments), 1);
    zn_statistics_add(m->statistics, log, zn_statistics_stitch_time_id(m->write_time), 1);
  }
  if (m->deferred != nullptr) zn_defer_blob_stitches_destroy(m->deferred);
  m->mag1 = 0;
  delete m;
}

// ------------------------------------------------------------------ stitching

u64 zn_stitch_master_stitch(zn_stitch_master* m, zn_store_parsed* store,
                            zn_tag_calculator* calculator, log_object* log, const u8* tag,
                            bool allow_corrupt, u64 source_offset, u64 length, u64* written,
                            bool* corrupt) {
  zn_stitch_master_check(m);
  HX_ASSERT(!m->failed, "Cannot continue after error.");
  HX_ASSERT(!m->cancelled, "Cannot continue after cancel.");
  *written = 0;
  *corrupt = false;
  // Read before anything can move the offset. Deferring does not advance it, so the caller must
  // move it past the range itself, or the next stitch gets the same destination.
  const u64 destination = zn_store_parsed_get_offset(store);
  bool write_all = false;
  // Length 0 is never deferred: the real length is known only once the source is opened, and a
  // deferred stitch has to report its length at once.
  if (length != 0 && m->deferred != nullptr) {
    // The caller decides at this write what a corrupt source means to its
    // store: a stitch kept back would meet the mark only at finish, too late
    // to refuse the range or to tell the caller it copied a corrupt one.
    if (u64 es = check_source_mark(m, log, tag, allow_corrupt, corrupt)) {
      m->failed = true;
      return with_source(m, es, tag);
    }
    const std::string key = key_of(m, tag);
    const bool known = m->protected_sources.count(key) != 0;
    // The reference is taken before the stitch enters the set, so no stitch waits on an
    // unprotected source. A source already in the map needs no second one, and record stays NULL
    // for it.
    zn_blob_record* record = known ? nullptr : zn_blob_space_reference(m->tree->space, tag);
    if (zn_defer_blob_stitches_add(m->deferred, tag, source_offset, destination, length,
                                   allow_corrupt ? 1 : 0)) {
      if (!known) {
        const bool entered = m->protected_sources.emplace(key, record).second;
        HX_ASSERT(entered, "Too many BLOBs are protected.");
      }
      *written = length;
      if (destination + length > m->deferred_end) m->deferred_end = destination + length;
      return 0;
    }
    // The set refused the stitch, so a reference taken just for it goes back. A source protected
    // by earlier stitches keeps its own.
    if (record != nullptr) zn_blob_space_release(m->tree->space, record, tag);
    write_all = true;
  }

  u64 es = zn_store_parsed_flush(store, log);
  zn_source_blob* reader = nullptr;
  if (es == 0) es = get_source(m, log, tag, &reader);
  if (es == 0) {
    const u64 start = dt_monotonic_ns();
    // The caller's own pointers are passed, as *written must carry the real length when 0 was
    // asked for: a 16384-byte source from offset 8192 gives 8192.
    es = zn_source_blob_write_segment(reader, log, store, calculator, source_offset, length,
                                      allow_corrupt, written, corrupt);
    m->write_time += (dt_monotonic_ns() - start) / 1000;
    if (es == 0) {
      m->segments++;
      // The same reader serves the source's deferred stitches now.
      const u64 end = zn_store_parsed_get_offset(store);
      bool deferred_corrupt = false;
      es = write_source_stitches(m, reader, log, store, calculator, tag, &deferred_corrupt);
      if (deferred_corrupt) *corrupt = true;
      // The deferred stitches moved the offset to their own destinations. It goes back to the end
      // of this segment, so that the caller carries on after the range it just placed.
      if (es == 0 && zn_store_parsed_get_offset(store) != end)
        zn_store_parsed_set_offset(store, end);
    }
  }
  if (es == 0) es = zn_store_parsed_flush(store, log);
  // Without a cache this closes the reader; with one, write_deferred below may evict it. Either
  // way it must not be used past this point.
  if (reader != nullptr) put_source(m, reader);
  if (es == 0 && write_all) {
    // Emptying the whole set makes room to defer again. With four stitches held, two each of A and
    // B, a fifth of A is written first, then A's two through the same reader, and B's two here.
    es = write_deferred(m, log, store, calculator, corrupt);
    if (es != 0) {
      m->failed = true;
      // write_deferred has already named the source that failed, which need not be this call's, so
      // this call's tag is not added.
      return es;
    }
    return 0;
  }
  if (es != 0) {
    m->failed = true;
    return with_source(m, es, tag);
  }
  return 0;
}

u64 zn_stitch_master_finish(zn_stitch_master* m, zn_store_parsed* store,
                            zn_tag_calculator* calculator, log_object* log) {
  zn_stitch_master_check(m);
  HX_ASSERT(!m->failed, "Cannot continue after error.");
  HX_ASSERT(!m->cancelled, "Cannot continue after cancel.");
  bool corrupt = false;
  const u64 es = write_deferred(m, log, store, calculator, &corrupt);
  if (es != 0) m->failed = true;
  // Closed on failure too, which also brings the readers' counts into the totals. Stitches and
  // protections left by a failure stay for flush.
  close_cache(m);
  return es;
}

void zn_stitch_master_flush(zn_stitch_master* m, log_object* log) {
  zn_stitch_master_check(m);
  (void)log;
  // The stitches go before the protections, so none is left waiting on a source that may be
  // deleted. The parsed store is not touched; cancelling it is up to the caller.
  if (m->deferred != nullptr) zn_defer_blob_stitches_clear(m->deferred);
  for (auto& [key, record] : m->protected_sources)
    zn_blob_space_release(m->tree->space, record, reinterpret_cast<const u8*>(key.data()));
  m->protected_sources.clear();
  close_cache(m);
  m->cancelled = true;
}

u64 zn_stitch_master_get_length(const zn_stitch_master* m) {
  zn_stitch_master_check(m);
  // Stays 0 until a stitch is deferred and is not lowered when stitches are written or dropped.
  // Ranges written at once do not count.
  return m->deferred_end;
}

// Readers still in the cache are missing from the totals, so the figures are complete only after
// finish or flush, and must be fetched before destroy.
void zn_stitch_master_get_counts(const zn_stitch_master* m, zn_blob_stitch_counts* out) {
  zn_stitch_master_check(m);
  *out = m->counts;
}
