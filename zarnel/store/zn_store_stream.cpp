#include "zarnel/store/zn_store_stream.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/filter/zn_filter.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_stitch_master.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_tag_calculator.h"

struct zn_store_stream {
  u32 mag1;
  zn::session_port* session;             // the local session; not owned
  zn_transaction* transaction;           // the session's; not owned
  zn_zarnel* pool;                       // not owned
  zn::store_stream_options description;  // the caller's; the shift is filter_argument
  zn_store_parsed* store;                // owned
  zn_blob_parser* parser;                // owned
  u8 unbuffered;                         // the last unbuffered write left bytes with the caller
  u64 held;                              // how many (the caller presents them again)
  u64 tag_algorithm;                     // BLOBTag
  std::vector<u8>* buffer;  // taken in, not consumed: the parser's carry, then unparsed
  u64 carried;              // of the parse area's start: seen by the parser, not consumed
  hx_observe_t* observe;    // or NULL; not owned
  signature* zero_hasher;   // the pool's hash function, for zero chunks
  u8* zero_buffer;          // MaximumBlockletLength zeros, from the first hole filled with data
  u8 failed;                // an error of the tag path or a range write
  u8 tagged;                // tag holds the tag
  u8 tag[ZN_BLOB_TAG_MAX_WIDTH];
  u64 position;                      // where the next write lands
  u64 offset;                        // the end of what was taken in (a pending odd byte included)
  u64 highest;                       // the largest offset taken in
  u32 maximum;                       // MaximumBlockletLength
  u64 window;                        // a parse waits for this many bytes (but at the end)
  u64 largest;                       // and takes at most this many
  u16 shift;                         // added to every 16-bit word
  u8 has_odd;                        // a shifted stream's last byte waits for its partner
  u8 odd;                            // that byte, unshifted
  u8 full_hashes;                    // BLOBStoresFullHash
  zn_tag_calculator* calculator;     // owned
  zn_stitch_master* stitch;          // owned; exactly when the tag algorithm is not Hash
  std::atomic<u64> observed_length;  // the observations' values: a watcher reads them
  std::atomic<u64> observed_offset;  // on its own thread, under the observe lock only
  u32 mag2;
};

namespace {

constexpr const char* kStreamType = "Stream Type";
constexpr const char* kLength = "Length";
constexpr const char* kOffset = "Offset";

u64 ended_error() {
  return es_create(ZN_ERROR_CALL_ORDER, "The BLOB has already been stored or cancelled.");
}

// ------------------------------------------------------------------ ranges of other BLOBs
//
// The stitch master writes ranges of other BLOBs into the parsed store.
// Under Hash tags there is none: range writes are refused before they get
// here.

u64 stitch_range(zn_store_stream* s, log_object* log, const u8* tag, bool allow_corrupt, u64 offset,
                 u64 length, u64* written, bool* corrupt) {
  return zn_stitch_master_stitch(s->stitch, s->store, s->calculator, log, tag, allow_corrupt,
                                 offset, length, written, corrupt);
}
u64 stitch_finish(zn_store_stream* s, log_object* log) {
  if (s->stitch == nullptr) return 0;
  return zn_stitch_master_finish(s->stitch, s->store, s->calculator, log);
}
void stitch_drop(zn_store_stream* s, log_object* log) {
  if (s->stitch != nullptr) zn_stitch_master_flush(s->stitch, log);
}
u64 stitch_deferred_end(const zn_store_stream* s) {
  return s->stitch != nullptr ? zn_stitch_master_get_length(s->stitch) : 0;
}
zn_blob_stitch_counts stitch_counts(const zn_store_stream* s) {
  zn_blob_stitch_counts counts{};
  if (s->stitch != nullptr) zn_stitch_master_get_counts(s->stitch, &counts);
  return counts;
}

// ------------------------------------------------------------------ observations

u64 observe_length(void* context, char* value) {
  const auto* s = static_cast<const zn_store_stream*>(context);
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%lu",
                static_cast<unsigned long>(s->observed_length.load(std::memory_order_relaxed)));
  return 0;
}

u64 observe_offset(void* context, char* value) {
  const auto* s = static_cast<const zn_store_stream*>(context);
  std::snprintf(value, HX_OBSERVE_VALUE_SIZE, "%lu",
                static_cast<unsigned long>(s->observed_offset.load(std::memory_order_relaxed)));
  return 0;
}

void publish(zn_store_stream* s) {
  s->observed_length.store(zn_store_stream_get_length(s), std::memory_order_relaxed);
  s->observed_offset.store(s->position, std::memory_order_relaxed);
}

u64 observe_start(zn_store_stream* s) {
  hx_observe_attach(s->observe, s);
  hx_observe_set_value(s->observe, kStreamType, "Store", 0);
  u64 es = hx_observe_register(s->observe, observe_length, s, kLength, 0);
  if (es == 0) es = hx_observe_register(s->observe, observe_offset, s, kOffset, 0);
  return es;
}

u64 observe_end(zn_store_stream* s) {
  u64 es = hx_observe_remove(s->observe, kStreamType, 0);
  for (const char* item : {kOffset, kLength}) {
    const u64 e = hx_observe_deregister(s->observe, s, item, true, 0);
    if (es == 0) {
      es = e;
    } else if (e != 0) {
      es_free(e);
    }
  }
  hx_observe_detach(s->observe, s);
  return es;
}

// ------------------------------------------------------------------ parsing and storing

// Empties the parser after a blocklet could not be stored, so that it
// stays usable for the stream's end.
void drain(zn_blob_parser* parser) {
  zn_parsed_blocklet b;
  while (zn_blob_parser_next_blocklet(parser, &b) == 1) {
  }
}

// What a run of parses feeds: the parser, where its blocklets go, and its
// state between parses.
struct feed {
  zn_blob_parser* parser;
  zn_store_parsed* store;
  zn_tag_calculator* calculator;  // or NULL
  u64 window;                     // a parse waits for this many bytes, but at the end
  u64 largest;                    // and takes at most this many
  u64* carried;                   // seen by the parser at the area's start, not consumed
  u64* added;                     // blocklets stored, or NULL
  zn_store_segment_fn stored;     // told of each blocklet stored, or NULL
  void* context;                  // its argument
};

// Parses `area`: *f.carried bytes the parser saw and did not consume, then
// total - *f.carried bytes it has not seen. Only full windows are parsed
// until `final`, so that where a parse starts and ends depends on the
// stream alone, never on how the caller split its writes. (Unfiltered cuts
// depend on the bytes alone: there a parse may take more than a window at
// once, which saves the per-parse work and the held-back blocklet hashed
// again.) Each blocklet
// is reported to the tag calculator and stored. *consumed: the bytes of
// the area's start the parser is done with.
u64 parse_area(const feed& f, log_object* log, const u8* area, u64 total, bool final,
               u64* consumed) {
  u64 start = 0;
  u64& carried = *f.carried;
  *consumed = 0;
  for (;;) {
    const u64 waiting = total - start - carried;
    const u64 room = f.largest > carried ? f.largest - carried : 0;
    const u64 fresh = std::min(waiting, room);
    const bool last = final && fresh == waiting;
    if (!last && carried + waiting < f.window) break;
    if (last && fresh == 0 && carried == 0) break;
    if (!last && fresh == 0) break;
    u64 es = zn_blob_parser_parse(f.parser, area + start, carried, fresh, last);
    if (es) return es;
    zn_parsed_blocklet b;
    while (zn_blob_parser_next_blocklet(f.parser, &b) == 1) {
      const u64 at = zn_store_parsed_get_offset(f.store);
      if (f.calculator != nullptr) {
        zn_tag_calculator_add_blocklet(f.calculator, &b.hash, b.unfiltered_length, at);
      }
      es = zn_store_parsed_data(f.store, log, &b);
      if (es) {
        drain(f.parser);
        return es;
      }
      if (f.added != nullptr) ++*f.added;
      if (f.stored != nullptr) f.stored(f.context, &b, at);
    }
    const u64 used = zn_blob_parser_get_consumed(f.parser);
    HX_ASSERT(used <= carried + fresh, "Stored length too high.");
    start += used;
    carried = carried + fresh - used;
    *consumed = start;
    if (last) {
      HX_ASSERT(carried == 0, "Did not store all data.");
      break;
    }
  }
  return 0;
}

u64 parse_area(zn_store_stream* s, log_object* log, const u8* area, u64 total, bool final,
               u64* consumed) {
  const feed f{s->parser,   s->store, s->calculator, s->window, s->largest,
               &s->carried, nullptr,  nullptr,       nullptr};
  return parse_area(f, log, area, total, final, consumed);
}

// Bytes the parser takes at once: its look-ahead, and at least two
// blocklets, so that a parse that holds back its last blocklet still makes
// progress.
u64 window_of(const zn_settings* settings) {
  const u64 maximum =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  return std::max<u64>(zn_blob_parser_buffer_size(settings), 2 * maximum);
}

// The most one parse takes: a window for a filtered stream, whose
// meta-data blocklets depend on where parses start and end; far more for
// an unfiltered one.
u64 largest_of(const zn_settings* settings, u32 filter_type) {
  constexpr u64 kUnfiltered = u64{4} << 20;
  const u64 window = window_of(settings);
  return filter_type == 1 ? std::max(window, kUnfiltered) : window;
}

// Parses what the buffer holds; the consumed prefix is dropped once the
// tag calculator no longer reads it.
u64 parse_buffer(zn_store_stream* s, log_object* log, bool final) {
  std::vector<u8>& b = *s->buffer;
  u64 used = 0;
  const u64 es = parse_area(s, log, b.data(), b.size(), final, &used);
  zn_tag_calculator_wait(s->calculator);
  b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(used));
  if (es) {
    // What the parser held is lost with the store it failed.
    b.clear();
    s->carried = 0;
  }
  return es;
}

// Appends bytes taken in at stream offset `start` to the buffer, shifting
// 16-bit words counted from the BLOB's start; returns where the new bytes
// begin in it. A trailing odd byte waits in s->odd for its partner.
u64 take_in(zn_store_stream* s, const u8* data, u64 length, u64 start) {
  std::vector<u8>& b = *s->buffer;
  const u64 at = b.size();
  if (s->shift == 0) {
    b.insert(b.end(), data, data + length);
    return at;
  }
  u64 i = 0;
  if (length > 0 && s->has_odd) {
    const u8 pair[2] = {s->odd, data[0]};
    b.insert(b.end(), pair, pair + 2);
    zn_offset_u16_values(b.data() + at, 2, s->shift);
    s->has_odd = 0;
    i = 1;
  } else if (length > 0 && (start & 1) != 0) {
    // Its partner lies before a non-linear write's start: the byte stays
    // as it is, and words go on from the next one.
    b.push_back(data[0]);
    i = 1;
  }
  const u64 pairs = (length - i) / 2 * 2;
  const u64 from = b.size();
  b.insert(b.end(), data + i, data + i + pairs);
  zn_offset_u16_values(b.data() + from, pairs, s->shift);
  i += pairs;
  if (i < length) {
    s->odd = data[i];
    s->has_odd = 1;
  }
  return at;
}

// A waiting odd byte goes in as it is: its partner will not come. The
// stream's bytes taken in end at s->offset.
void release_odd(zn_store_stream* s) {
  if (!s->has_odd) return;
  s->has_odd = 0;
  // The hash thread may still read the buffer, which may move now.
  zn_tag_calculator_wait(s->calculator);
  s->buffer->push_back(s->odd);
  zn_tag_calculator_add_data(s->calculator, &s->buffer->back(), 1, s->offset - 1);
}

// The buffered write's work for the `length` bytes that end at s->offset
// (already moved on), without the position's checks.
u64 buffered(zn_store_stream* s, log_object* log, const u8* data, u64 length, bool final) {
  const u64 start = s->offset - length;
  const u64 pending_before = s->has_odd;
  if (s->buffer->empty() && s->shift == 0) {
    // Parsed straight from the caller's bytes; only the tail is copied.
    zn_tag_calculator_add_data(s->calculator, data, length, start);
    u64 used = 0;
    const u64 es = parse_area(s, log, data, length, final, &used);
    zn_tag_calculator_wait(s->calculator);
    if (es) {
      s->carried = 0;
      return es;
    }
    s->buffer->assign(data + used, data + length);
    return 0;
  }
  const u64 at = take_in(s, data, length, start);
  const u64 added = s->buffer->size() - at;
  zn_tag_calculator_add_data(s->calculator, s->buffer->data() + at, added, start - pending_before);
  if (final) release_odd(s);
  return parse_buffer(s, log, final);
}

// A non-linear write: what is buffered is stored to its end, then the
// parser and the parsed store restart at the position.
u64 reposition(zn_store_stream* s, log_object* log) {
  HX_ASSERT(!s->unbuffered,
            "The last write call had unbuffered data that this store stream context does not "
            "have. This data would be lost if an attempt to write at a non-contiguous offset is "
            "made.");
  if (s->tag_algorithm == ZN_TAG_ALGORITHM_HASH) {
    return zn_error_create_not_supported(
        "0C84D2A1", "Non-linear BLOB store is not supported with the current BLOB tag type.");
  }
  if (!s->full_hashes) {
    return zn_error_create_not_supported(
        "6E1F93B5", "Non-linear BLOB store is only supported with full BLOB blocklet hashes.");
  }
  release_odd(s);
  const u64 es = parse_buffer(s, log, true);
  s->buffer->clear();
  s->carried = 0;
  if (es) {
    s->offset = s->position;
    return es;
  }
  zn_blob_parser_set_position(s->parser, s->position);
  zn_store_parsed_set_offset(s->store, s->position);
  s->offset = s->position;
  return 0;
}

// The checks every write makes first.
u64 writable(zn_store_stream* s) {
  zn_store_stream_check(s);
  HX_ASSERT(!s->failed, "Attempt to continue on error.");
  if (s->tagged) {
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "Writing BLOB data after the tag has been retrieved is not supported.");
  }
  // A store that failed has rolled back or stopped: nothing may follow.
  if (zn_store_parsed_has_ended(s->store)) return ended_error();
  return 0;
}

// A failure of the tag path or of a range write ends the store.
u64 stream_error(zn_store_stream* s, log_object* log, u64 es) {
  s->failed = 1;
  if (!zn_store_parsed_has_ended(s->store)) {
    const u64 cancelled = zn_store_parsed_cancel(s->store, log);
    if (cancelled) es_free(cancelled);
    es_add(es, "Error storing BLOB.");
  }
  return es;
}

void moved(zn_store_stream* s) {
  s->highest = std::max(s->highest, s->offset);
  publish(s);
}

// ------------------------------------------------------------------ holes

// The zero chunk of `length` bytes as a blocklet: a zero pattern, or with
// check data a zero blocklet carrying data. Its digest is computed again
// only when the length changes.
void zero_chunk(zn_store_stream* s, u64 length, u64* digest_length, u8* digest,
                zn_parsed_blocklet* out) {
  if (*digest_length != length) {
    static const u8 kZeros[4096] = {};
    sg_reset(s->zero_hasher);
    for (u64 left = length; left > 0;) {
      const u64 n = std::min<u64>(left, sizeof kZeros);
      sg_add_block(s->zero_hasher, kZeros, n);
      left -= n;
    }
    sg_retrieve(s->zero_hasher, digest);
    *digest_length = length;
  }
  const u64 width = sg_get_width(s->zero_hasher);
  if (s->description.check_data) {
    zn_parsed_blocklet_initialise_checked(out, s->zero_buffer, length, 0, length, length,
                                          ZN_BLOCKLET_SKIPPED_FILTER | ZN_BLOCKLET_HOLE_FILLER, 0,
                                          0, digest, width);
  } else {
    zn_parsed_blocklet_initialise_checked(out, nullptr, length, 0, length, length,
                                          ZN_BLOCKLET_PATTERN | ZN_BLOCKLET_HOLE_FILLER, 0, 0,
                                          digest, width);
  }
}

// Stores one zero chunk: with check data through the data path (a store
// that checks data stores no blocklet by hash), else by hash as a zero
// pattern, which in a pool with full hashes needs no match and no I/O, so
// it is always stored.
u64 store_zero_chunk(zn_store_stream* s, log_object* log, const zn_parsed_blocklet* b) {
  if (s->description.check_data) return zn_store_parsed_data(s->store, log, b);
  bool matched = false;
  const u64 es = zn_store_parsed_hashes(s->store, log, b, 0, &matched);
  HX_ASSERT(es != 0 || matched, "A zero pattern was not stored.");
  return es;
}

// Covers every range no write reached with zero chunks of at most
// MaximumBlockletLength bytes.
u64 fill_holes(zn_store_stream* s, log_object* log) {
  u64 digest_length = 0;
  u8 digest[SG_MAX_WIDTH] = {};
  u64 start = 0;
  u64 length = 0;
  bool first = true;
  u64 previous = 0;
  while (zn_store_parsed_find_hole(s->store, 0, &start, &length)) {
    HX_ASSERT(first || start > previous, "Infinite loop in hole detection.");
    first = false;
    previous = start;
    if (s->description.check_data && s->zero_buffer == nullptr) {
      s->zero_buffer = static_cast<u8*>(mb_allocate(s->maximum));
      std::memset(s->zero_buffer, 0, s->maximum);
    }
    zn_store_parsed_set_offset(s->store, start);
    for (u64 at = start; at < start + length;) {
      const u64 n = std::min<u64>(s->maximum, start + length - at);
      zn_parsed_blocklet b;
      zero_chunk(s, n, &digest_length, digest, &b);
      zn_tag_calculator_add_blocklet(s->calculator, &b.hash, n, at);
      const u64 es = store_zero_chunk(s, log, &b);
      if (es) return es;
      at += n;
    }
  }
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ life

u64 zn_store_stream_create(zn::session_port* session, log_object* log,
                           const zn::store_stream_options& options, hx_observe_t* observe,
                           zn_store_stream** out) {
  HX_ASSERT(out != nullptr, "Output stream pointer is NULL.");
  *out = nullptr;
  zn_transaction* transaction = zn_local_session_get_transaction(session);
  if (transaction == nullptr) {
    return zn_error_create_not_supported("41D7C2E8", "Invalid handle type passed in.");
  }
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  const zn_settings* settings = zn_zarnel_get_settings(pool);

  zn::parsed_store_options store_options;
  store_options.check_data = options.check_data;
  store_options.skip_compaction = options.skip_compaction;
  store_options.skip_compression = options.skip_compression;
  store_options.skip_deduplication = options.skip_deduplication;
  store_options.skipped_filter = options.filter_type == 1;
  store_options.budget_limited = options.budget_from_settings;
  store_options.initial_reference_count = options.initial_reference_count;
  zn_store_parsed* store = nullptr;
  u64 es = zn_store_parsed_create(transaction, &store_options, log, &store);
  if (es) return es;

  zn_blob_parser* parser = nullptr;
  es = zn_blob_parser_create(settings, nullptr, options.check_data ? 1 : 0, log,
                             static_cast<u8>(options.filter_type), nullptr, &parser);
  zn_tag_calculator* calculator = nullptr;
  if (es == 0) es = zn_tag_calculator_create(settings, log, &calculator);
  zn_stitch_master* stitch = nullptr;
  if (es == 0 && zn_tag_calculator_get_algorithm(calculator) != ZN_TAG_ALGORITHM_HASH) {
    // A deferred stitch makes the next plain write non-linear, which a pool
    // without full hashes refuses: such pools stitch at once.
    const bool full = zn_settings_get_integer(settings, ZN_SETTING_BLOBStoresFullHash) != 0;
    const i64 stitches = zn_settings_get_integer(settings, ZN_SETTING_DeferredBLOBStitchCount);
    const i64 sources = zn_settings_get_integer(settings, ZN_SETTING_DeferredBLOBStitchSources);
    es = zn_stitch_master_create(session, full && stitches > 0 ? static_cast<u64>(stitches) : 0,
                                 full && sources > 0 ? static_cast<u64>(sources) : 0, log, &stitch);
  }
  if (es) {
    zn_tag_calculator_destroy(calculator);
    if (parser != nullptr) zn_blob_parser_destroy(parser);
    const u64 cancelled = zn_store_parsed_cancel(store, log);
    if (cancelled) es_free(cancelled);
    zn_store_parsed_destroy(store);
    return es;
  }

  auto* s = new zn_store_stream();
  s->session = session;
  s->transaction = transaction;
  s->pool = pool;
  s->description = options;
  s->store = store;
  s->parser = parser;
  s->tag_algorithm = zn_tag_calculator_get_algorithm(calculator);
  s->buffer = new std::vector<u8>();
  s->observe = observe;
  s->zero_hasher = sg_create(zn_settings_get_hash_function(settings));
  s->maximum =
      static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  s->window = window_of(settings);
  s->largest = largest_of(settings, options.filter_type);
  s->shift = static_cast<u16>(options.filter_argument & 0xFFFF);
  s->full_hashes = zn_settings_get_integer(settings, ZN_SETTING_BLOBStoresFullHash) != 0;
  s->calculator = calculator;
  s->stitch = stitch;
  s->mag1 = ZN_STORE_STREAM_MAG1;
  s->mag2 = ZN_STORE_STREAM_MAG2;
  if (observe != nullptr) {
    es = observe_start(s);
    if (es) {
      const u64 cancelled = zn_store_stream_cancel(s, log);
      if (cancelled) es_free(cancelled);
      const u64 destroyed = zn_store_stream_destroy(s, log);
      if (destroyed) es_free(destroyed);
      return es;
    }
  }
  *out = s;
  return 0;
}

u64 zn_store_stream_destroy(zn_store_stream* s, log_object* log) {
  if (s == nullptr) return 0;
  zn_store_stream_check(s);
  u64 es = 0;
  if (s->observe != nullptr) es = observe_end(s);
  s->mag1 = ~s->mag1;
  // Deferred stitches hold their sources protected: a stream that failed
  // or never completed its tag lets them go.
  if (s->failed || !s->tagged) stitch_drop(s, log);
  zn_blob_parser_destroy(s->parser);
  if (!zn_store_parsed_has_ended(s->store)) {
    const u64 cancelled = zn_store_parsed_cancel(s->store, log);
    if (es == 0) {
      es = cancelled;
    } else if (cancelled) {
      es_free(cancelled);
    }
  }
  zn_store_parsed_destroy(s->store);
  sg_destroy(s->zero_hasher);
  if (s->zero_buffer != nullptr) mb_free(s->zero_buffer);
  delete s->buffer;
  zn_tag_calculator_destroy(s->calculator);
  zn_stitch_master_destroy(s->stitch, log);
  s->mag2 = ~s->mag2;
  delete s;
  return es;
}

void zn_store_stream_check(const zn_store_stream* s) {
  HX_ASSERT(s != nullptr, "Store stream is NULL");
  HX_ASSERT(s->mag1 == ZN_STORE_STREAM_MAG1, "Store stream Mag1.");
  HX_ASSERT(s->buffer != nullptr, "Buffer is NULL.");
  if (s->tag_algorithm == ZN_TAG_ALGORITHM_HASH) {
    HX_ASSERT(s->stitch == nullptr, "Stitch master object is not NULL.");
  } else {
    HX_ASSERT(s->stitch != nullptr, "Stitch master object is NULL.");
  }
  HX_ASSERT(s->mag2 == ZN_STORE_STREAM_MAG2, "Store stream Mag2.");
}

// ------------------------------------------------------------------ writing

u64 zn_store_stream_write(zn_store_stream* s, log_object* log, const void* data, u64 length,
                          bool final) {
  if (u64 es = writable(s)) return es;
  if (s->position != s->offset) {
    if (u64 es = reposition(s, log)) return es;
  }
  HX_ASSERT(!s->unbuffered, "Previously stored BLOB data missing.");
  s->position += length;
  s->offset += length;
  const u64 es = buffered(s, log, static_cast<const u8*>(data), length, final);
  moved(s);
  return es;
}

u64 zn_store_stream_write_unbuffered(zn_store_stream* s, log_object* log, const void* base,
                                     u64 held, u64 length, bool final, u64* consumed) {
  HX_ASSERT(consumed != nullptr, "Consumed count is NULL.");
  *consumed = 0;
  if (u64 es = writable(s)) return es;
  if (s->position != s->offset) {
    if (u64 es = reposition(s, log)) return es;
  }
  const u8* bytes = static_cast<const u8*>(base);
  if (!s->unbuffered && (!s->buffer->empty() || s->shift != 0)) {
    // Bytes of the stream's own come first, or the shift rewrites what it
    // takes: the buffered road, taking everything.
    HX_ASSERT(held == 0, "Previously stored BLOB data missing.");
    s->position += length;
    s->offset += length;
    const u64 es = buffered(s, log, bytes, length, final);
    moved(s);
    if (es == 0) *consumed = length;
    return es;
  }
  HX_ASSERT(held == (s->unbuffered ? s->held : 0), "Previously stored BLOB data missing.");
  zn_tag_calculator_add_data(s->calculator, bytes + held, length, s->offset);
  u64 used = 0;
  const u64 es = parse_area(s, log, bytes, held + length, final, &used);
  zn_tag_calculator_wait(s->calculator);
  s->position += length;
  s->offset += length;
  moved(s);
  if (es) {
    s->carried = 0;
    s->unbuffered = 0;
    s->held = 0;
    return es;
  }
  HX_ASSERT(used <= held + length, "Stored length too high.");
  s->held = held + length - used;
  HX_ASSERT(!final || s->held == 0, "Did not store all data.");
  s->unbuffered = s->held != 0;
  *consumed = used;
  return 0;
}

void zn_store_stream_adopt(zn_store_stream* s, const void* data, u64 length) {
  zn_store_stream_check(s);
  HX_ASSERT(length == (s->unbuffered ? s->held : 0), "Previously stored BLOB data missing.");
  const u8* bytes = static_cast<const u8*>(data);
  s->buffer->assign(bytes, bytes + length);
  s->unbuffered = 0;
  s->held = 0;
}

u64 zn_store_stream_write_blob_range(zn_store_stream* s, log_object* log, const u8* source_tag,
                                     bool allow_corrupt, u64 source_offset, u64 length,
                                     u64* written, bool* source_corrupt) {
  HX_ASSERT(written != nullptr && source_corrupt != nullptr, "Range write output is NULL.");
  *written = 0;
  *source_corrupt = false;
  if (u64 es = writable(s)) return es;
  HX_ASSERT(!s->unbuffered, "Previously stored BLOB data missing.");
  if (s->tag_algorithm == ZN_TAG_ALGORITHM_HASH) {
    return zn_error_create_not_supported(
        "2F6B0D94", "Writing another BLOB's data is not supported with the current BLOB tag type.");
  }
  if (s->shift != 0) {
    return zn_error_create_not_supported(
        "9A3C51E7", "Writing another BLOB's data is not supported with data shifting.");
  }
  u64 es = 0;
  if (s->position != s->offset) {
    es = reposition(s, log);
  } else {
    es = parse_buffer(s, log, true);
  }
  if (es == 0) {
    es = stitch_range(s, log, source_tag, allow_corrupt, source_offset, length, written,
                      source_corrupt);
  }
  if (es) return stream_error(s, log, es);
  s->offset = zn_store_parsed_get_offset(s->store);
  s->position += *written;
  zn_blob_parser_set_position(s->parser, s->offset);
  moved(s);
  return 0;
}

void zn_store_stream_seek(zn_store_stream* s, u64 position) {
  zn_store_stream_check(s);
  s->position = position;
  publish(s);
}

u64 zn_store_stream_tell(const zn_store_stream* s) {
  zn_store_stream_check(s);
  return s->position;
}

u64 zn_store_stream_get_length(zn_store_stream* s) {
  zn_store_stream_check(s);
  return std::max({s->highest, zn_store_parsed_get_length(s->store), stitch_deferred_end(s)});
}

u64 zn_store_stream_flush(zn_store_stream* s, log_object* log) {
  zn_store_stream_check(s);
  if (zn_store_parsed_has_ended(s->store)) return 0;
  return zn_store_parsed_flush(s->store, log);
}

u64 zn_store_stream_cancel(zn_store_stream* s, log_object* log) {
  zn_store_stream_check(s);
  HX_ASSERT(!s->failed, "Attempt to continue on error.");
  if (zn_store_parsed_has_ended(s->store)) return ended_error();
  stitch_drop(s, log);
  return zn_store_parsed_cancel(s->store, log);
}

// ------------------------------------------------------------------ the tag

u64 zn_store_stream_get_tag(zn_store_stream* s, log_object* log, u8* tag) {
  zn_store_stream_check(s);
  HX_ASSERT(tag != nullptr, "NULL tag output.");
  HX_ASSERT(!s->unbuffered, "Not all BLOB data stored.");
  HX_ASSERT(!s->failed, "Attempt to continue on error.");
  const u64 width = zn_tag_calculator_get_tag_width(s->calculator);
  if (s->tagged) {
    std::memcpy(tag, s->tag, width);
    return 0;
  }
  if (zn_store_parsed_has_ended(s->store)) return ended_error();
  release_odd(s);
  u64 es = parse_buffer(s, log, true);
  if (es == 0) es = stitch_finish(s, log);
  if (es == 0) es = fill_holes(s, log);
  if (es == 0) {
    es = zn_tag_calculator_add_blocklets(s->calculator, zn_store_parsed_get_blob(s->store), log,
                                         s->tag);
  }
  if (es) return stream_error(s, log, es);
  s->tagged = 1;
  std::memcpy(tag, s->tag, width);
  return 0;
}

u64 zn_store_stream_finish(zn_store_stream* s, log_object* log, u8* tag) {
  zn_store_stream_check(s);
  HX_ASSERT(!s->unbuffered, "Not all BLOB data stored.");
  HX_ASSERT(!s->failed, "Attempt to continue on error.");
  if (zn_store_parsed_has_ended(s->store)) return ended_error();
  if (u64 es = zn_store_stream_get_tag(s, log, tag)) return es;
  const u32 flags = zn_store_parsed_get_blob_flags(s->store);
  const u64 length = zn_store_parsed_get_length(s->store);
  zn_blob_store_counts counts{};
  zn_store_parsed_get_counts(s->store, &counts);
  if (u64 es = zn_store_parsed_finish(s->store, log, tag)) return es;
  if (zn_zarnel_get_operation_logging(s->pool)) {
    char hex[ZN_BLOB_TAG_HEX_SIZE];
    zn_blob_tag_bytes_to_hex(tag, zn_tag_calculator_get_tag_width(s->calculator), hex);
    char size[64];
    misc_size_to_approx_text(length, size);
    char message[ZN_BLOB_STORE_MESSAGE_SIZE] = "";
    const zn_blob_stitch_counts stitches = stitch_counts(s);
    zn_format_blob_store_counts(message, &counts, &stitches);
    hx_disk_log(log, LOG_INFORMATION, "Stored %sBLOB %s %s %s%s.",
                (flags & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) ? "corrupt " : "", hex, size,
                zn_filter_type_name(zn_blob_parser_get_filter_type(s->parser)), message);
  }
  return 0;
}

// ------------------------------------------------------------------ state

void zn_store_stream_get_statistics(zn_store_stream* s, zn_operation_statistics* out) {
  zn_store_stream_check(s);
  zn_store_parsed_get_statistics(s->store, out);
}

bool zn_store_stream_has_ended(zn_store_stream* s) {
  zn_store_stream_check(s);
  return zn_store_parsed_has_ended(s->store);
}

// ------------------------------------------------------------------ a segment

u64 zn_store_stream_store_segment(zn_store_parsed* store, const zn_settings* settings,
                                  log_object* log, const void* data, u64 length,
                                  zn_store_segment_fn stored, void* context, u64* added) {
  HX_ASSERT(added != nullptr, "Added count is NULL.");
  *added = 0;
  zn_blob_parser* parser = nullptr;
  u64 es = zn_blob_parser_create(settings, nullptr, 0, log, 1, nullptr, &parser);
  if (es) return es;
  zn_blob_parser_set_position(parser, zn_store_parsed_get_offset(store));
  u64 carried = 0;
  u64 used = 0;
  const feed f{parser, store,  nullptr, window_of(settings), largest_of(settings, 1), &carried,
               added,  stored, context};
  es = parse_area(f, log, static_cast<const u8*>(data), length, true, &used);
  zn_blob_parser_destroy(parser);
  return es;
}

// ------------------------------------------------------------------ the local port

namespace {

// The engine seam's store stream over a store stream. write_partial is the
// unbuffered write: the caller presents again, at the start of its next
// area, what the last call did not take, and the port remembers how much
// that was.
class local_store_stream final : public zn::store_stream_port {
 public:
  local_store_stream(zn_store_stream* stream, log_object* log) : stream_(stream), log_(log) {}

  u64 write(const void* data, u64 length) override {
    if (held_ == 0) return zn_store_stream_write(stream_, log_, data, length, false);
    // The area starts with what the last partial write left: those bytes
    // are the stream's already, the rest is new.
    HX_ASSERT(length >= held_, "Previously stored BLOB data missing.");
    u64 used = 0;
    const u64 es =
        zn_store_stream_write_unbuffered(stream_, log_, data, held_, length - held_, false, &used);
    held_ = 0;
    if (es) return es;
    zn_store_stream_adopt(stream_, static_cast<const u8*>(data) + used, length - used);
    return 0;
  }
  u64 write_partial(const void* data, u64 length, u64* written) override {
    HX_ASSERT(written != nullptr, "Written count is NULL.");
    HX_ASSERT(length >= held_, "Previously stored BLOB data missing.");
    *written = 0;
    const u64 es = zn_store_stream_write_unbuffered(stream_, log_, data, held_, length - held_,
                                                    false, written);
    held_ = es == 0 ? length - *written : 0;
    return es;
  }
  u64 write_blob_range(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
                       u64* written, bool* source_corrupt) override {
    const u64 es = zn_store_stream_write_blob_range(stream_, log_, source_tag, store_corrupt,
                                                    source_offset, length, written, source_corrupt);
    // A refused range copied nothing: its figures speak only of a copy.
    if (es != 0) {
      *written = 0;
      *source_corrupt = false;
    }
    return es;
  }
  u64 seek(u64 offset) override {
    zn_store_stream_seek(stream_, offset);
    return 0;
  }
  u64 tell() override { return zn_store_stream_tell(stream_); }
  u64 length() override { return zn_store_stream_get_length(stream_); }
  u64 flush() override { return zn_store_stream_flush(stream_, log_); }
  u64 get_tag(u8* tag) override { return zn_store_stream_get_tag(stream_, log_, tag); }
  u64 finish(u8* tag) override { return zn_store_stream_finish(stream_, log_, tag); }
  // A stream that has ended (finished, cancelled, or failed and rolled
  // back) has nothing left to cancel.
  u64 cancel() override {
    if (zn_store_stream_has_ended(stream_)) return 0;
    return zn_store_stream_cancel(stream_, log_);
  }
  bool is_finished() override { return zn_store_stream_has_ended(stream_); }
  u64 operation_statistics(zn_operation_statistics* out) override {
    zn_store_stream_get_statistics(stream_, out);
    return 0;
  }
  void destroy() override {
    const u64 es = zn_store_stream_destroy(stream_, log_);
    if (es) es_free(es);
    delete this;
  }

 private:
  ~local_store_stream() override = default;

  zn_store_stream* stream_;  // owned
  log_object* log_;          // the session's; may be NULL
  u64 held_ = 0;             // bytes the last write_partial left with the caller
};

}  // namespace

u64 zn_local_store_stream_create(zn::session_port* session, log_object* log,
                                 const zn::store_stream_options& options, hx_observe_t* observe,
                                 zn::store_stream_port** out) {
  HX_ASSERT(out != nullptr, "Output stream pointer is NULL.");
  *out = nullptr;
  zn_store_stream* stream = nullptr;
  if (u64 es = zn_store_stream_create(session, log, options, observe, &stream)) return es;
  *out = new local_store_stream(stream, log);
  return 0;
}
