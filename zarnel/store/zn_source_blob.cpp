#include "zarnel/store/zn_source_blob.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/disk/hx_log.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_parsed.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_tag_calculator.h"

struct zn_source_blob {
  u32 mag1;                     // ZN_SOURCE_BLOB_MAG1
  zn_retrieve_parsed* parsed;   // owned, nested in the caller's operation
  u8* modify;                   // owned, made on first need: a blocklet being rewritten
  u32 modify_size;              // MaximumBlockletLength
  signature* hasher;            // owned, the pool's HashFunction
  zn::session_port* session;    // the local session, not owned
  u64 tag_width;                // bytes of a tag
  zn_statistics* statistics;    // the pool's, not owned
  u64 covered;                  // bytes of the current segment written
  u64 resume_offset;            // offset of the segment that set the resume point
  u64 resume_blocklet_offset;   // source offset of the meta-data run it passed last
  u64 resume_blocklet_number;   // index of that run's first blocklet
  bool resume_set;              // a resume point exists
  bool marked;                  // the source was marked possibly corrupt
  u64 read;                     // blocklets whose data was fetched
  u64 stitched;                 // blocklets written into new BLOBs
  array_t* batch;               // owned: described blocklets
  array_t* one;                 // owned: one described blocklet to read
  std::vector<u8> meta_buffer;  // a meta-data blocklet read back
  std::vector<u8> rebased;      // a meta-data blocklet rewritten
  zn_meta_data_array* records;  // owned: the meta-data run of a cut blocklet
  u32 mag2;                     // ZN_SOURCE_BLOB_MAG2
};

namespace {

constexpr u64 kBatch = 64;
constexpr hx_compress_set kPlain = ~hx_compress_set{0};

// A stored BLOB whose own description contradicts itself: code 6 so that
// it is treated as a damaged copy, never as the caller's mistake.
u64 contradiction(const char* site, const char* text) {
  u64 es = es_create(ZN_ERROR_CORRUPTION, "Internal reference #%s.", site);
  if (text != nullptr) es_add(es, "%s", text);
  return es;
}

// A Warning line, when the caller keeps a log.
void warn(log_object* log, const char* format, const char* hex) {
  if (log != nullptr) log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, format, hex);
}

void hex_of(zn_source_blob* r, char* hex) {
  zn_blob_tag_bytes_to_hex(zn_retrieve_parsed_get_tag(r->parsed), r->tag_width, hex);
}

// Where a segment lies in the source and where it goes.
struct Segment {
  u64 offset;  // in the source
  u64 end;     // offset + length
  u64 length;
  u64 destination;  // the parsed store's offset when the segment began
  bool whole;       // the whole source to destination 0: meta-data by reference
  bool allow_corrupt;
};

// Marks the source possibly corrupt on disk (once) and says so.
void mark_corrupt(zn_source_blob* r, zn_store_parsed* store, log_object* log) {
  if (r->marked) return;
  r->marked = true;
  if (u64 es = zn_store_parsed_flush(store, log)) es_free(es);
  if (u64 es =
          zn_retrieve_parsed_set_blob_flag(r->parsed, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true))
    es_free(es);
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  hex_of(r, hex);
  warn(log, "BLOB %s is corrupt.", hex);
}

// A contradiction found in the source's stored data: the source is marked
// possibly corrupt and *corrupt set either way; with allow-corrupt the
// error is dropped (0: the caller goes on), else returned.
u64 tolerate(zn_source_blob* r, zn_store_parsed* store, log_object* log, const Segment& s, u64 es,
             bool* corrupt) {
  *corrupt = true;
  mark_corrupt(r, store, log);
  if (!s.allow_corrupt) return es;
  es_free(es);
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  hex_of(r, hex);
  warn(log, "Writing corrupt BLOB %s data to new BLOB.", hex);
  return 0;
}

u8* modify_buffer(zn_source_blob* r) {
  if (r->modify == nullptr) r->modify = new u8[r->modify_size];
  return r->modify;
}

// Fetches the data of blocklet `index` into `buffer` (`room` bytes) and
// its description into *out, leaving the hash cursor where it was.
u64 read_blocklet(zn_source_blob* r, log_object* log, u64 index, u8* buffer, u64 room,
                  zn_parsed_blocklet* out) {
  const u64 hash_position = zn_retrieve_parsed_get_hash_position(r->parsed);
  zn_retrieve_parsed_set_hash_position(r->parsed, index);
  u64 es = zn_retrieve_parsed_get_blocklets(r->parsed, 1, r->one, log);
  zn_retrieve_parsed_set_hash_position(r->parsed, hash_position);
  if (es != 0) return es;
  HX_ASSERT(array_get_length(r->one) == 1, "Incorrect blocklet number.");
  *out = *static_cast<zn_parsed_blocklet*>(array_get_element(r->one, 0));
  if (out->length > room)
    return contradiction("6C1A92E0", "Blocklet is longer than MaximumBlockletLength.");
  zn_retrieve_parsed_set_data_position(r->parsed, index);
  u64 count = 0;
  es = zn_retrieve_parsed_read(r->parsed, buffer, room, r->one, &count, log);
  if (es != 0) return es;
  if (count != 1) return contradiction("2B70E4A5", "Returned no data.");
  r->read++;
  *out = *static_cast<zn_parsed_blocklet*>(array_get_element(r->one, 0));
  return 0;
}

// Loads the meta-data run that goes with blocklet `index` into r->records.
// *unsound: a record of the run does not hold together (the error is then
// the source's contradiction, not a failed read).
u64 load_meta_data(zn_source_blob* r, log_object* log, u64 index, bool* unsound) {
  *unsound = false;
  zn_meta_data_array_clear(r->records);
  u64 first = 0;
  u64 count = 0;
  if (u64 es = zn_retrieve_parsed_find_meta_data(r->parsed, log, index, &first, &count)) return es;
  r->meta_buffer.resize(r->modify_size);
  for (u64 i = first; i < first + count; i++) {
    zn_parsed_blocklet p;
    if (u64 es = read_blocklet(r, log, i, r->meta_buffer.data(), r->meta_buffer.size(), &p))
      return es;
    if (u64 es = zn_meta_data_array_deserialise(r->records, r->meta_buffer.data(), p.length)) {
      *unsound = true;
      return es;
    }
  }
  return 0;
}

// Cuts a rewritten blocklet (data at *data, `*length` bytes standing for
// `*unfiltered` bytes at `cursor`) to the segment. The meta-data records
// say how many of the stream's bytes inside it are headers, not data.
u64 trim(zn_source_blob* r, const Segment& s, u64 cursor, const u8** data, u64* length,
         u64* unfiltered) {
  const u64 inside = zn_meta_data_array_overlap(r->records, cursor, *unfiltered);
  if (*unfiltered < *length || inside != *unfiltered - *length)
    return contradiction("9E5D13B8", "Meta-data blocklet length mismatch.");
  u64 start = cursor;
  u64 end = cursor + *unfiltered;
  if (end > s.end) {
    const u64 cut = end - s.end;
    const u64 headers = zn_meta_data_array_overlap(r->records, s.end, cut);
    if (headers > cut || cut - headers > *length)
      return contradiction("4F08C6D2", "Total removed length too large.");
    *length -= cut - headers;
    end = s.end;
  }
  if (start < s.offset) {
    const u64 cut = s.offset - start;
    const u64 headers = zn_meta_data_array_overlap(r->records, start, cut);
    if (headers > cut || cut - headers > *length)
      return contradiction("D31A7F54", "User data length too large.");
    *data += cut - headers;
    *length -= cut - headers;
    start = s.offset;
  }
  *unfiltered = end - start;
  if (*length > *unfiltered) return contradiction("71BE2A09", "Length fields inconsistent.");
  return 0;
}

// Stores rewritten bytes as a new parsed blocklet and feeds the tag.
u64 store_rewritten(zn_source_blob* r, log_object* log, zn_store_parsed* store,
                    zn_tag_calculator* calculator, const u8* data, u64 length, u64 input_length,
                    u64 unfiltered, u32 flags) {
  u8 hash[ZN_BLOCKLET_HASH_MAX_WIDTH];
  sg_whole(r->hasher, data, length, hash);
  zn_parsed_blocklet p;
  if (u64 es = zn_parsed_blocklet_initialise(&p, data, length, 0, input_length, unfiltered, flags,
                                             0, 0, hash, sg_get_width(r->hasher)))
    return es;
  const u64 at = zn_store_parsed_get_offset(store);
  if (u64 es = zn_store_parsed_data(store, log, &p)) return es;
  zn_tag_calculator_add_blocklet(calculator, &p.hash, unfiltered, at);
  r->stitched++;
  return 0;
}

// A meta-data blocklet of a segment that does not start the new BLOB at
// the source's own offset: its records cut to the segment and moved to
// where the segment lands.
u64 rebase_meta_data(zn_source_blob* r, log_object* log, zn_store_parsed* store,
                     zn_tag_calculator* calculator, const Segment& s, u64 index, bool* corrupt) {
  // The reads go through the retrieve queue, whose fetch may need the
  // cluster the store holds.
  if (u64 es = zn_store_parsed_flush(store, log)) return es;
  zn_parsed_blocklet p;
  u8* buffer = modify_buffer(r);
  if (u64 es = read_blocklet(r, log, index, buffer, r->modify_size, &p)) return es;
  if (!zn_meta_data_array_check_buffer(buffer, p.length)) {
    // Allowed: its headers are lost, the data around them is not.
    return tolerate(r, store, log, s,
                    contradiction("C4E27B61", "Meta-data blocklet records are not valid."),
                    corrupt);
  }
  r->rebased.clear();
  u64 kept = 0;
  for (u64 at = 0; at < p.length;) {
    zn_meta_data record;
    const bool ok = zn_meta_data_deserialise(&record, buffer + at, p.length - at);
    HX_ASSERT(ok, "Meta-data records checked above.");
    at += ZN_META_DATA_HEADER_SIZE + record.length;
    const u64 from = std::max(record.offset, s.offset);
    const u64 to = std::min(record.offset + record.length, s.end);
    if (from >= to) continue;
    zn_meta_data cut = record;
    cut.data = record.data + (from - record.offset);
    cut.offset = s.destination + (from - s.offset);
    cut.length = to - from;
    const size_t old = r->rebased.size();
    r->rebased.resize(old + ZN_META_DATA_HEADER_SIZE + cut.length);
    zn_meta_data_serialise(&cut, r->rebased.data() + old, ZN_META_DATA_HEADER_SIZE + cut.length);
    kept += cut.length;
  }
  if (r->rebased.empty()) return 0;  // nothing of it lies in the segment
  return store_rewritten(r, log, store, calculator, r->rebased.data(), r->rebased.size(), kept, 0,
                         ZN_BLOCKLET_META_DATA);
}

// A pattern or data blocklet the segment cuts: read (or filled), cut and
// stored as new bytes. Returns the unfiltered length it placed in *placed.
u64 cut_blocklet(zn_source_blob* r, log_object* log, zn_store_parsed* store,
                 zn_tag_calculator* calculator, const Segment& s, u64 index,
                 const zn_parsed_blocklet& described, u64 cursor, u64* placed, bool* corrupt) {
  *placed = 0;
  if (u64 es = zn_store_parsed_flush(store, log)) return es;
  u8* buffer = modify_buffer(r);
  u64 length = described.length;
  u64 unfiltered = described.unfiltered_length;
  zn_meta_data_array_clear(r->records);
  if (length != unfiltered) {
    bool unsound = false;
    if (u64 es = load_meta_data(r, log, index, &unsound)) {
      if (!unsound) return es;
      if (u64 kept = tolerate(r, store, log, s, es, corrupt)) return kept;
      zn_meta_data_array_clear(r->records);
    }
  }
  if (described.flags & ZN_BLOCKLET_PATTERN) {
    const u32 byte = described.pattern & 0xFF;
    if (described.pattern != byte * 0x01010101u) {
      return zn_error_create_not_supported(
          "0A93D5E7",
          "Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not "
          "supported.");
    }
    if (length > r->modify_size)
      return contradiction("E2864B1F", "Blocklet is longer than MaximumBlockletLength.");
    std::memset(buffer, static_cast<int>(byte), length);
  } else {
    zn_parsed_blocklet p;
    if (u64 es = read_blocklet(r, log, index, buffer, r->modify_size, &p)) return es;
    if (p.length != length) return contradiction("5A7C30D8", "Blocklet length changed.");
  }
  const u8* data = buffer;
  if (u64 es = trim(r, s, cursor, &data, &length, &unfiltered)) {
    if (u64 kept = tolerate(r, store, log, s, es, corrupt)) return kept;
    // Allowed: the stored bytes are taken as the stream's own, headers
    // ignored, and the part of the range they do not reach reads as zeros.
    const u64 front = s.offset > cursor ? s.offset - cursor : 0;
    const u64 end = std::min(cursor + described.unfiltered_length, s.end) - cursor;
    r->rebased.assign(end - front, 0);
    if (front < described.length)
      std::memcpy(r->rebased.data(), buffer + front, std::min(end, described.length) - front);
    *placed = end - front;
    return store_rewritten(r, log, store, calculator, r->rebased.data(), *placed, *placed, *placed,
                           0);
  }
  *placed = unfiltered;
  return store_rewritten(r, log, store, calculator, data, length, length, unfiltered, 0);
}

// A blocklet stored as it is: by reference to its cluster, or a whole
// pattern as a pattern.
u64 refer(zn_source_blob* r, log_object* log, zn_store_parsed* store, zn_tag_calculator* calculator,
          const Segment& s, zn_parsed_blocklet p, bool* corrupt) {
  const u64 at = zn_store_parsed_get_offset(store);
  if (p.flags & ZN_BLOCKLET_PATTERN) {
    // A one-byte pattern goes through the data path so that a store that
    // checks data has the bytes; others are stored patterns.
    const u32 byte = p.pattern & 0xFF;
    if (p.pattern == byte * 0x01010101u && p.length <= r->modify_size) {
      std::memset(modify_buffer(r), static_cast<int>(byte), p.length);
      p.data = r->modify;
    }
    if (u64 es = zn_store_parsed_data(store, log, &p)) return es;
  } else {
    // A blocklet its cluster no longer holds is stored all the same when
    // allowed, and says so only by flagging the new BLOB.
    const bool was_corrupt =
        (zn_store_parsed_get_blob_flags(store) & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    bool flagged = false;
    u64 es = zn_store_parsed_in_cluster(store, log, &p, p.cluster, s.allow_corrupt, &flagged);
    if (es == 0 && !was_corrupt &&
        (zn_store_parsed_get_blob_flags(store) & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) != 0)
      flagged = true;
    if (es != 0 && es_code(es) == ZN_ERROR_CORRUPTION) {
      mark_corrupt(r, store, log);
      *corrupt = true;
      es_add(es, "Source BLOB is corrupt.");
    }
    if (es != 0) return es;
    if (flagged) {
      mark_corrupt(r, store, log);
      *corrupt = true;
      char hex[ZN_BLOB_TAG_HEX_SIZE];
      hex_of(r, hex);
      warn(log, "Writing corrupt BLOB %s data to new BLOB.", hex);
    }
  }
  zn_tag_calculator_add_blocklet(calculator, &p.hash, p.unfiltered_length, at);
  r->stitched++;
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ lifecycle

u64 zn_source_blob_create(zn::session_port* session, log_object* log, const u8* tag,
                          zn_source_blob** out) {
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL pointer expected in create.");
  zn_transaction* transaction = zn_local_session_get_transaction(session);
  if (transaction == nullptr)
    return zn_error_create_not_supported("3B8E51D0", "Stitching needs a local session.");
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  const u64 tag_width = zn_zarnel_get_tag_width(pool);
  zn_retrieve_parsed* parsed = nullptr;
  if (u64 es = zn_retrieve_parsed_open_local(session, tag, tag_width, kPlain, true, &parsed, log))
    return es;
  auto* r = new zn_source_blob{};
  r->mag1 = ZN_SOURCE_BLOB_MAG1;
  r->mag2 = ZN_SOURCE_BLOB_MAG2;
  r->parsed = parsed;
  r->modify_size = static_cast<u32>(
      zn_settings_get_integer(zn_zarnel_get_settings(pool), ZN_SETTING_MaximumBlockletLength));
  r->hasher = sg_create(zn_settings_get_hash_function(zn_zarnel_get_settings(pool)));
  r->session = session;
  r->tag_width = tag_width;
  r->statistics = zn_zarnel_get_statistics(pool);
  r->batch = array_create(sizeof(zn_parsed_blocklet));
  r->one = array_create(sizeof(zn_parsed_blocklet));
  r->records = zn_meta_data_array_create();
  zn_statistics_add(r->statistics, log, ZN_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
  *out = r;
  return 0;
}

void zn_source_blob_check(const zn_source_blob* r) {
  HX_ASSERT(r != nullptr, "Source BLOB is NULL.");
  HX_ASSERT(r->mag1 == ZN_SOURCE_BLOB_MAG1, "Source BLOB MAG1.");
  HX_ASSERT(r->mag2 == ZN_SOURCE_BLOB_MAG2, "Source BLOB MAG2.");
  HX_ASSERT(r->parsed != nullptr, "No retrieve parsed object.");
}

void zn_source_blob_destroy(zn_source_blob* r) {
  if (r == nullptr) return;
  zn_source_blob_check(r);
  zn_retrieve_parsed_destroy(r->parsed);
  delete[] r->modify;
  sg_destroy(r->hasher);
  array_destroy(r->batch);
  array_destroy(r->one);
  zn_meta_data_array_destroy(r->records);
  r->mag1 = 0;
  delete r;
}

// ------------------------------------------------------------------ writing

u64 zn_source_blob_write_segment(zn_source_blob* r, log_object* log, zn_store_parsed* store,
                                 zn_tag_calculator* calculator, u64 offset, u64 length,
                                 bool allow_corrupt, u64* written, bool* corrupt) {
  zn_source_blob_check(r);
  *written = 0;
  *corrupt = false;
  const u64 source_length = zn_retrieve_parsed_get_length(r->parsed);
  if (length == 0 && offset < source_length) length = source_length - offset;
  if (length == 0 || offset >= source_length || length > source_length - offset) {
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "The requested segment is not in the source BLOB. Segment offset is %lu, "
                     "length is %lu. Source BLOB length is %lu.",
                     offset, length, source_length);
  }
  *written = length;

  const u32 flags = zn_retrieve_parsed_get_blob_flags(r->parsed);
  HX_ASSERT((flags & (ZN_BLOB_FLAG_CANCELLED | ZN_BLOB_FLAG_PARTIAL)) == 0,
            "Adding cancelled or partial BLOB.");
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  hex_of(r, hex);
  if (flags & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) {
    *corrupt = true;
    if (!allow_corrupt) return es_create(ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
    warn(log, "Writing corrupt BLOB %s data to new BLOB.", hex);
  }
  for (u32 carried : {ZN_BLOB_FLAG_POSSIBLY_CORRUPT, ZN_BLOB_FLAG_FILTERED,
                      ZN_BLOB_FLAG_SKIPPED_FILTER, ZN_BLOB_FLAG_BUDGET_LIMITED}) {
    if (flags & carried) zn_store_parsed_set_blob_flag(store, log, carried, true);
  }

  Segment s{offset, offset + length, length, zn_store_parsed_get_offset(store),
            false,  allow_corrupt};
  s.whole = offset == 0 && length == source_length && s.destination == 0;

  // Position: resume from the last meta-data run passed when the segment
  // lies at or after the one that set it.
  u64 index = 0;
  u64 cursor = 0;
  if (r->resume_set && offset >= r->resume_offset) {
    index = r->resume_blocklet_number;
    cursor = r->resume_blocklet_offset;
  }
  zn_retrieve_parsed_set_hash_position(r->parsed, index);
  r->covered = 0;

  const u64 total = zn_retrieve_parsed_get_blocklet_count(r->parsed);
  std::vector<std::pair<u64, zn_parsed_blocklet>> run;  // meta-data before the first blocklet
  bool positioned = false;
  bool last_was_meta = false;
  while (index < total && (s.whole || r->covered < length)) {
    if (u64 es = zn_retrieve_parsed_get_blocklets(r->parsed, kBatch, r->batch, log)) {
      if (es_code(es) == ZN_ERROR_CORRUPTION) {
        *corrupt = true;
        mark_corrupt(r, store, log);
      }
      if (r->covered == length && !s.whole) {
        es_free(es);
        break;
      }
      return es;
    }
    const u64 n = array_get_length(r->batch);
    if (n == 0) break;
    for (u64 i = 0; i < n && index < total && (s.whole || r->covered < length); i++, index++) {
      const zn_parsed_blocklet p =
          *static_cast<zn_parsed_blocklet*>(array_get_element(r->batch, i));
      const bool meta = (p.flags & ZN_BLOCKLET_META_DATA) != 0;
      if (!positioned) {
        if (meta) {
          if (!last_was_meta) {
            run.clear();
            r->resume_set = true;
            r->resume_offset = offset;
            r->resume_blocklet_offset = cursor;
            r->resume_blocklet_number = index;
          }
          run.emplace_back(index, p);
          last_was_meta = true;
          continue;
        }
        last_was_meta = false;
        if (cursor + p.unfiltered_length <= offset) {
          run.clear();
          cursor += p.unfiltered_length;
          continue;
        }
        positioned = true;
        // The meta-data run before the first blocklet goes first, its
        // source offsets left alone: only the cut moves them.
        for (auto& [at, m] : run) {
          u64 es = s.whole ? refer(r, log, store, calculator, s, m, corrupt)
                           : rebase_meta_data(r, log, store, calculator, s, at, corrupt);
          if (es != 0) return es;
        }
        run.clear();
      }
      if (meta) {
        u64 es = s.whole ? refer(r, log, store, calculator, s, p, corrupt)
                         : rebase_meta_data(r, log, store, calculator, s, index, corrupt);
        if (es != 0) return es;
        continue;
      }
      if (p.unfiltered_length == 0 || cursor >= s.end || cursor + p.unfiltered_length <= s.offset)
        return contradiction("B8D04E13", "Blocklet is not in BLOB segment.");
      const bool inside = s.offset <= cursor && cursor + p.unfiltered_length <= s.end;
      u64 placed = p.unfiltered_length;
      u64 es = inside
                   ? refer(r, log, store, calculator, s, p, corrupt)
                   : cut_blocklet(r, log, store, calculator, s, index, p, cursor, &placed, corrupt);
      if (es != 0) {
        if (es_code(es) == ZN_ERROR_CORRUPTION) {
          *corrupt = true;
          mark_corrupt(r, store, log);
        }
        return es;
      }
      r->covered += placed;
      cursor += p.unfiltered_length;
    }
    // The cursor of descriptions moves with the batch; a blocklet left
    // unprocessed is described again by the next segment.
    zn_retrieve_parsed_set_hash_position(r->parsed, index);
  }
  if (r->covered != length)
    return contradiction("3D9F61AC", "Did not store correct amount of data into BLOB.");
  zn_statistics_add(r->statistics, log, ZN_STAT_BLOB_STITCH_COUNT, 1);
  return 0;
}

// ------------------------------------------------------------------ accessors

const u8* zn_source_blob_get_tag(zn_source_blob* r) {
  zn_source_blob_check(r);
  return zn_retrieve_parsed_get_tag(r->parsed);
}

bool zn_source_blob_has_tag(zn_source_blob* r, const u8* tag) {
  zn_source_blob_check(r);
  return std::memcmp(zn_retrieve_parsed_get_tag(r->parsed), tag, r->tag_width) == 0;
}

void zn_source_blob_add_counts(const zn_source_blob* r, zn_blob_stitch_counts* counts) {
  zn_source_blob_check(r);
  counts->r += r->read;
  counts->s += r->stitched;
}
