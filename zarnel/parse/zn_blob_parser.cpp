/*
 * Turns a BLOB, fed in as successive buffers, into blocklets: headers the filter finds are packed
 * into metadata blocklets, and the remaining bytes are chunked and hashed as data blocklets. The
 * caller runs a parse, takes blocklets until 0 comes back, reads the consumed count and puts the
 * unconsumed bytes at the front of the next buffer. Filter locations survive between parses with
 * offsets relative to the buffer, and the consumed count rebases them. Without a filter the buffer
 * is chunked as it is. The buffer must stay intact while blocklets are handed out, since their
 * data can point into it.
 */
#include "zarnel/parse/zn_blob_parser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_blocklets.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/filter/zn_filter.h"
#include "zarnel/filter/zn_master_filter.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/settings/zn_settings.h"

namespace {
constexpr u64 kBatch = 64;              // blocklets hashed per round
constexpr u64 kLocationCapacity = 512;  // the location array's minimum
constexpr u64 kRecordHeader = ZN_META_DATA_HEADER_SIZE;
}  // namespace

// Allocated as raw zeroed memory, so no constructor runs: members that need one, such as the
// vector, are held by pointer and made in the create function.
struct zn_blob_parser {
  u32 mag1;                                    // ZN_BLOB_PARSER_MAG1
  log_object* log;                             // for filter messages
  u64 maximum;                                 // MaximumBlockletLength
  u64 minimum_filter;                          // MinimumFilterBlockletLength (0: no cuts)
  u64 hash_width;                              // of the store's hash function
  u32 hash_function;                           // signature id
  blocklet_parser* chunk_parser;               // the chunker's parser (owned)
  blocklets* chunker;                          // owned
  const zn_pattern_blocklet_matcher* matcher;  // or NULL; not owned
  u64 next_blocklet;                           // next chunker blocklet to hand out
  u64 position;                                // BLOB offset after the last new byte
  u64 highest;                                 // largest position reached
  u8 filtering;                                // filter type is not 1
  zn_master_filter* master;                    // only when filtering
  u8* stripped;                                // data without meta-data
  u64 stripped_capacity;
  u8* lent;           // the caller's buffer for data without meta-data, or NULL
  u64 lent_capacity;  // its bytes
  std::vector<zn_parsed_blocklet>* meta_blocklets;  // of the last parse (data owned)
  u64 threshold;                                    // one past the BLOB offset of the last record
  u64 meta_out;                                     // metadata blocklets handed out
  u64 data_out;                                     // data blocklets handed out since the parse
  // Set when a parse starts and cleared when the next-blocklet call returns 0 or the parse fails.
  // A new parse or a change of lent buffer asserts that it is clear, because either would pull the
  // bytes from under blocklets still to come.
  u8 active;                                        // the parse has blocklets left
  array_t* locations;    // zn_filter_location, offsets relative to the buffer
  u64 location_index;    // first location not yet attributed
  array_t* cuts;         // u64 forced cuts
  signature* meta_hash;  // hashes metadata blocklets
  const u8* parsed;      // what the chunker was given
  u64 blocklet_offset;   // in `parsed`, of the next data blocklet
  u64 parsed_length;
  u64 input_length;  // carried + new bytes of the call
  u64 usable_end;    // e: input bytes the parse covers
  u8 final;
  u64 filtered;  // data bytes handed out since the parse
  // Outlives the parse it counts: the next parse reads it to shift the kept locations before
  // setting it back to 0.
  u64 consumed;  // input bytes handed out since the parse
  u8 blob_filter_type;
  u8 check_data;
  u8 placeholder_done;
  u8 carry_known;  // a parse ran since creation or the last seek
  u32 mag2;        // ZN_BLOB_PARSER_MAG2
};

namespace {

void check(const zn_blob_parser* p) {
  // One message for both words.
  HX_GUARD_CHECK(p, ZN_BLOB_PARSER_MAG1, ZN_BLOB_PARSER_MAG2, "BLOB parser is NULL.",
                 "BLOB parser magic.", "BLOB parser magic.");
}

// The pointer leads into the array's storage, so an insert or delete may invalidate it; callers
// fetch it again after either.
zn_filter_location* location_at(const zn_blob_parser* p, u64 i) {
  return static_cast<zn_filter_location*>(array_get_element(p->locations, i));
}

// The metadata blocks belong to the parser, so blocklets handed out earlier lose their data here,
// at the next filtered parse or at destroy.
void free_meta_blocklets(zn_blob_parser* p) {
  for (zn_parsed_blocklet& b : *p->meta_blocklets) mb_free(const_cast<u8*>(b.data));
  p->meta_blocklets->clear();
}

u64 split_length(const zn_blob_parser* p) {
  return p->maximum < 20 ? 0 : p->maximum - kRecordHeader;
}

// Drops location i with the filter's reason.
void drop_bad(zn_blob_parser* p, u64 i, const char* reason) {
  // Logged before the delete, because the message reads the filter type from the location. Later
  // locations move down by one, so the caller must not advance its index.
  hx_disk_log(p->log, LOG_DEBUG, "The %s filter returned bad metadata. No data loss occurred. %s",
              zn_filter_type_name(static_cast<u8>(location_at(p, i)->filter_type)), reason);
  array_delete(p->locations, i);
}

// Step 4: keep what the last parse did not consume, then scan the new bytes.
// Returns how many locations were kept.
u64 gather_locations(zn_blob_parser* p, const u8* buffer, u64 carried, u64 fresh,
                     u64 previous_consumed) {
  // Partial locations at the tail are only guesses about a header still arriving; they go before
  // the scan of the new bytes appends its own findings.
  while (array_get_length(p->locations) > 0 &&
         static_cast<zn_filter_location*>(array_get_last(p->locations))->kind ==
             ZN_FILTER_LOCATION_PARTIAL) {
    array_delete(p->locations, array_get_length(p->locations) - 1);
  }
  u64 drop = 0;
  for (u64 i = 0; i < array_get_length(p->locations); ++i) {
    zn_filter_location* l = location_at(p, i);
    // Moves offsets from the old buffer to the new one. If the last parse covered 1000 bytes and
    // consumed 700, a location at 800 is now at 100, while one at 650 becomes negative and is
    // dropped with everything before it.
    l->offset -= static_cast<i64>(previous_consumed);
    if (l->offset < 0) drop = i + 1;
  }
  if (drop > 0) array_delete_range(p->locations, 0, drop);
  const u64 first = array_get_length(p->locations);
  // Only the new bytes are scanned, so the filter reports offsets relative to them; the loop below
  // adds the carried length. With 300 carried bytes, a find at 50 ends up at 350.
  zn_master_filter_find_next(p->master, buffer + carried, static_cast<i64>(fresh), p->locations);
  for (u64 i = first; i < array_get_length(p->locations); ++i) {
    location_at(p, i)->offset += static_cast<i64>(carried);
  }
  return first;
}

// Step 5: drop what cannot be meta-data, keeping the order. The first
// `kept` locations were checked by an earlier parse: pieces of a header
// longer than a blocklet (step 6) lie beyond this buffer until their bytes
// arrive, and stay.
void check_locations(zn_blob_parser* p, u64 total, u64 kept) {
  const zn_filter_location* last = nullptr;
  // A copy rather than a pointer, because deleting a rejected location shifts the array. The
  // pointer beside it only tells whether an earlier location was accepted.
  zn_filter_location last_copy;
  u64 seen = 0;  // locations looked at, dropped ones included
  // The index i stays put after a drop while seen still advances, so the comparison with kept
  // refers to positions before any deletion.
  for (u64 i = 0; i < array_get_length(p->locations); ++seen) {
    const zn_filter_location* l = location_at(p, i);
    const char* reason = nullptr;
    const bool kept_piece = seen < kept && l->kind == ZN_FILTER_LOCATION_METADATA;
    if (l->offset > static_cast<i64>(total) && !kept_piece) {
      reason = "Metadata offset is out of bounds.";
    } else if (l->kind == ZN_FILTER_LOCATION_METADATA && l->length == 0) {
      // The order of the tests matters: negative offsets are ruled out before the overlap test
      // casts offsets to unsigned, where they would look huge.
      reason = "Zero length metadata block found.";
    } else if (l->offset < 0) {
      reason = "Metadata offset is negative.";
    } else if (last != nullptr && l->offset < last_copy.offset) {
      reason = "Metadata is out of order.";
    } else if (last != nullptr && static_cast<u64>(l->offset) <
                                      static_cast<u64>(last_copy.offset) + last_copy.length) {
      reason = "Metadata overlaps.";
    } else if (l->kind > ZN_FILTER_LOCATION_PARTIAL) {
      reason = "Unknown metadata kind.";
    }
    if (reason != nullptr) {
      drop_bad(p, i, reason);
      continue;
    }
    last_copy = *l;
    last = &last_copy;
    ++i;
  }
}

// Step 6: no header longer than fits one blocklet with its record header.
void split_locations(zn_blob_parser* p, u64 s) {
  for (u64 i = 0; i < array_get_length(p->locations); ++i) {
    zn_filter_location* l = location_at(p, i);
    // With s of 100, a header of 250 bytes becomes pieces of 100, 100 and 50: the rest is inserted
    // right behind and is examined on the next round. An s of 0 must be skipped, since the rest
    // would never shrink and the loop would never end.
    if (l->kind != ZN_FILTER_LOCATION_METADATA || l->length <= s || s == 0) continue;
    zn_filter_location rest = *l;
    rest.offset += static_cast<i64>(s);
    rest.length -= s;
    // The piece is shortened before the insert, which may move the array and leave l dangling.
    l->length = s;
    array_insert(p->locations, i + 1, &rest);
  }
}

// Step 7: where this parse must stop for want of a header's bytes.
u64 usable_end(zn_blob_parser* p, u64 total, bool final, u64 s) {
  if (final) {
    while (array_get_length(p->locations) > 0) {
      const zn_filter_location* l = static_cast<zn_filter_location*>(array_get_last(p->locations));
      if (static_cast<u64>(l->offset) + l->length <= total) break;
      array_delete(p->locations, array_get_length(p->locations) - 1);
    }
    return total;
  }
  for (u64 i = 0; i < array_get_length(p->locations); ++i) {
    const zn_filter_location* l = location_at(p, i);
    u64 offset = static_cast<u64>(l->offset);
    if (l->kind == ZN_FILTER_LOCATION_METADATA && offset + l->length > total) return offset;
    // A partial header is waited for only while at most s bytes follow its start. Beyond that its
    // bytes are treated as data, which bounds how much can be carried for it.
    if (l->kind == ZN_FILTER_LOCATION_PARTIAL && total - offset <= s) return offset;
  }
  return total;
}

// A header counts as metadata only if it lies wholly before the usable end. Recording, stripping,
// cuts and unfiltered lengths must all agree on this test, or the byte counts would drift apart.
bool recorded(const zn_filter_location* l, u64 e) {
  return l->kind == ZN_FILTER_LOCATION_METADATA && static_cast<u64>(l->offset) + l->length <= e;
}

// Step 10: serialised records, packed into blocklets of at most maximum
// bytes.
u64 pack_records(zn_blob_parser* p, const zn_meta_data_array* records) {
  u64 count = zn_meta_data_array_get_count(records);
  u8* block = nullptr;
  u64 used = 0;
  u64 input = 0;
  auto close = [&]() {
    zn_parsed_blocklet b = {};
    u8 digest[SG_MAX_WIDTH];
    sg_whole(p->meta_hash, block, used, digest);
    // The unfiltered length is passed as 0, since the header bytes are credited to the data
    // blocklet they adjoin; counting them here too would consume them twice.
    zn_parsed_blocklet_initialise_checked(&b, block, used, 0, input, 0, ZN_BLOCKLET_META_DATA, 0, 0,
                                          digest, p->hash_width);
    p->meta_blocklets->push_back(b);
    block = nullptr;
    used = 0;
    input = 0;
  };
  for (u64 i = 0; i < count; ++i) {
    const zn_meta_data* r = zn_meta_data_array_get(records, i);
    u64 size = kRecordHeader + r->length;
    if (block != nullptr && used + size > p->maximum) close();
    if (block == nullptr) {
      u64 es = zn_wrap_allocate("#352048E0", p->maximum, reinterpret_cast<void**>(&block));
      if (es != 0) return es;
    }
    zn_meta_data_serialise(r, block + used, p->maximum - used);
    used += size;
    // A repeated record was already counted by an earlier parse, so it adds nothing to the input
    // figure.
    if (!r->repeat) input += r->length;
    // The first record decides the type reported for the BLOB; later ones leave it alone.
    if (p->blob_filter_type == ZN_FILTER_TYPE_NONE) p->blob_filter_type = r->filter_type;
  }
  if (block != nullptr) close();
  return 0;
}

// The unfiltered length of a data blocklet of `length` bytes: its own bytes
// and every recorded header that starts where the stretch covered so far
// ends (or before).
u64 unfiltered_length(zn_blob_parser* p, u64 length) {
  u64 covered = p->consumed + length;
  u64 n = array_get_length(p->locations);
  while (p->location_index < n) {
    const zn_filter_location* l = location_at(p, p->location_index);
    if (recorded(l, p->usable_end)) {
      if (static_cast<u64>(l->offset) > covered) break;
      covered += l->length;
    }
    ++p->location_index;
  }
  return covered - p->consumed;
}

}  // namespace

// The size in bytes to give the parse buffer. A maximum of 100 gives 262; below 20, where
// filtering is switched off, one maximum is enough.
u64 zn_blob_parser_buffer_size(const zn_settings* settings) {
  i64 maximum = zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength);
  return maximum < 20 ? static_cast<u64>(maximum) : 3 * static_cast<u64>(maximum) - 38;
}

u64 zn_blob_parser_create(const zn_settings* settings, const zn_pattern_blocklet_matcher* matcher,
                          u8 check_data, log_object* log, u8 filter_type, const rope* options,
                          zn_blob_parser** out) {
  *out = nullptr;
  auto* p = static_cast<zn_blob_parser*>(mb_allocate(sizeof(zn_blob_parser)));
  std::memset(p, 0, sizeof(*p));
  p->mag1 = ZN_BLOB_PARSER_MAG1;
  p->mag2 = ZN_BLOB_PARSER_MAG2;
  p->log = log;
  p->maximum =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MaximumBlockletLength));
  p->minimum_filter =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_MinimumFilterBlockletLength));
  p->hash_function = zn_settings_get_hash_function(settings);
  p->hash_width = zn_settings_get_hash_width(settings);
  p->matcher = matcher;
  p->blob_filter_type = ZN_FILTER_TYPE_NONE;
  p->chunk_parser = zn_settings_create_parser(settings);
  u64 es = blocklets_create(log, p->chunk_parser, p->hash_function, BLOCKLETS_MODE_CALLER, kBatch,
                            0, &p->chunker);
  // The chunker was not made, so only the chunk parser and the raw struct exist to be released,
  // and *out stays NULL.
  if (es != 0) {
    es_set_code(es, ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
    blocklet_parser_destroy(p->chunk_parser);
    mb_free(p);
    return es;
  }
  p->meta_blocklets = new std::vector<zn_parsed_blocklet>();
  p->filtering = filter_type != ZN_FILTER_TYPE_NONE;
  // Filtering is turned off rather than refused, so the master filter and metadata hash stay NULL;
  // code that uses them tests for this or runs only when filtering.
  if (p->filtering && p->maximum < 20) {
    hx_disk_log(log, LOG_WARNING,
                "MaximumBlockletLength %lu leaves no room for a meta-data record: the BLOB is "
                "stored unfiltered.",
                static_cast<unsigned long>(p->maximum));
    p->filtering = 0;
  }
  if (p->filtering) {
    p->master = zn_master_filter_create(settings, filter_type, options, log);
    p->check_data = check_data;
    p->meta_hash = sg_create(p->hash_function);
  }
  p->check_data = check_data;
  p->locations = array_create_with_capacity(sizeof(zn_filter_location), kLocationCapacity);
  p->cuts = array_create(sizeof(u64));
  *out = p;
  return 0;
}

u64 zn_blob_parser_parse(zn_blob_parser* p, const u8* buffer, u64 carried, u64 fresh, bool final) {
  check(p);
  HX_ASSERT(!p->active, "Not all previous parsed blocklets returned.");
  const u64 total = carried + fresh;
  // Saved first, because consumed is set back to 0 later in this parse. After 1000 input bytes
  // with 700 consumed, the caller must carry exactly 300; this is not checked on the first parse
  // or after a seek.
  const u64 previous_consumed = p->consumed;
  // The bytes kept from the last parse are what it did not consume: the
  // locations kept from it are shifted by exactly that.
  HX_ASSERT(!p->carry_known || carried == p->input_length - previous_consumed,
            "Carried bytes differ from the bytes not consumed.");
  p->carry_known = 1;
  blocklets_reset(p->chunker);
  p->next_blocklet = 0;
  p->meta_out = 0;
  p->data_out = 0;
  p->filtered = 0;
  p->blocklet_offset = 0;
  p->placeholder_done = 0;
  p->active = 1;
  p->parsed = buffer;
  p->parsed_length = total;
  p->input_length = total;
  p->usable_end = total;
  p->final = final;
  array_clear(p->cuts);

  if (!p->filtering) {
    p->consumed = 0;
    // An empty input is not submitted, and the next-blocklet call tests the parsed length before
    // it asks the chunker for anything.
    if (total > 0) blocklets_submit(p->chunker, buffer, total, p->cuts, p->minimum_filter);
    p->position += fresh;
    p->highest = std::max(p->highest, p->position);
    return 0;
  }

  // The position still excludes the new bytes, so subtracting the carried ones gives where the
  // buffer begins: position 1000 with 300 carried starts at 700.
  const u64 start = p->position - carried;  // BLOB offset of buffer[0]
  // Headers below this offset were recorded by an earlier parse but not consumed then. A header
  // recorded at 500 leaves the threshold at 501, so when it is carried over and met again it is
  // marked as a repeat.
  const u64 threshold = p->threshold;
  p->location_index = 0;
  free_meta_blocklets(p);
  const u64 kept = gather_locations(p, buffer, carried, fresh, previous_consumed);
  check_locations(p, total, kept);
  const u64 s = split_length(p);
  split_locations(p, s);
  const u64 e = usable_end(p, total, final, s);
  p->usable_end = e;

  zn_meta_data_array* records = zn_meta_data_array_create();
  u64 bytes = 0;
  u64 count = 0;
  for (u64 i = 0; i < array_get_length(p->locations); ++i) {
    const zn_filter_location* l = location_at(p, i);
    if (recorded(l, e)) {
      bytes += l->length;
      ++count;
    }
  }
  zn_meta_data_array_reserve(records, count, bytes);
  for (u64 i = 0; i < array_get_length(p->locations); ++i) {
    const zn_filter_location* l = location_at(p, i);
    if (!recorded(l, e)) continue;
    zn_meta_data r;
    u64 offset = start + static_cast<u64>(l->offset);
    zn_meta_data_initialise(&r, static_cast<u8>(l->filter_type), l->metadata_format,
                            offset < threshold ? 1 : 0, offset, const_cast<u8*>(buffer) + l->offset,
                            l->length);
    zn_meta_data_array_add(records, &r);
    p->threshold = offset + 1;
  }

  // A lent buffer too small for this input is passed over for this parse and the parser's own is
  // used. Total is enough room, since stripping only removes bytes.
  const bool lent = p->lent != nullptr && p->lent_capacity >= total;
  if (!lent && p->stripped_capacity < total) {
    // The old contents are not needed, so the buffer is freed before the larger one is requested.
    // Pointer and capacity are cleared at once, so a failed allocation leaves nothing for destroy
    // to free twice.
    if (p->stripped != nullptr) mb_free(p->stripped);
    p->stripped = nullptr;
    p->stripped_capacity = 0;
    u64 es = zn_wrap_allocate("#352048DF", total, reinterpret_cast<void**>(&p->stripped));
    if (es != 0) {
      zn_meta_data_array_destroy(records);
      p->active = 0;
      return es;
    }
    p->stripped_capacity = total;
  }
  u64 es = pack_records(p, records);
  if (es != 0) {
    zn_meta_data_array_destroy(records);
    p->active = 0;
    return es;
  }
  if (count > 0) {
    u64 stripped_length = 0;
    u8* to = lent ? p->lent : p->stripped;
    zn_meta_data_array_strip(records, buffer, start, e, to,
                             lent ? p->lent_capacity : p->stripped_capacity, &stripped_length);
    p->parsed = to;
    p->parsed_length = stripped_length;
  } else {
    // With no recorded header there is nothing to strip: the chunker reads the caller's buffer
    // directly, up to the usable end.
    p->parsed_length = e;
  }

  if (p->minimum_filter != 0) {
    u64 removed = 0;
    u64 last = 0;
    for (u64 i = 0; i < array_get_length(p->locations); ++i) {
      const zn_filter_location* l = location_at(p, i);
      if (recorded(l, e)) {
        removed += l->length;
      } else if (l->kind == ZN_FILTER_LOCATION_BOUNDARY) {
        // Translates a boundary from input offsets to stripped ones by subtracting the headers
        // recorded before it: after a 20-byte header at 0, a boundary at 120 becomes a cut at 100.
        // Cuts at 0, at or past the end, or not above the previous one would make empty pieces and
        // are skipped.
        u64 cut = static_cast<u64>(l->offset) - std::min<u64>(removed, l->offset);
        if (cut == 0 || cut <= last || cut >= p->parsed_length) continue;
        array_append(p->cuts, &cut);
        last = cut;
      }
    }
  }
  zn_meta_data_array_destroy(records);
  p->consumed = 0;
  if (p->parsed_length > 0) {
    blocklets_submit(p->chunker, p->parsed, p->parsed_length, p->cuts, p->minimum_filter);
  }
  p->position += fresh;
  p->highest = std::max(p->highest, p->position);
  return 0;
}

// Blocklets come in a fixed order: metadata first, then data, then at most one placeholder for
// leading headers. Returning 0 ends the parse and allows the next one. A metadata blocklet shares
// its data with the parser's copy, so it stays valid only until that copy is freed.
u32 zn_blob_parser_next_blocklet(zn_blob_parser* p, zn_parsed_blocklet* out) {
  check(p);
  if (p->filtering && p->meta_out < p->meta_blocklets->size()) {
    *out = (*p->meta_blocklets)[p->meta_out++];
    return 1;
  }
  if (p->active && p->parsed_length > 0 && blocklets_wait_blocklet(p->chunker, p->next_blocklet)) {
    u64 length = 0;
    u8 digest[SG_MAX_WIDTH];
    blocklets_get_blocklet(p->chunker, p->next_blocklet, &length, digest);
    // Waits for the following blocklet to learn whether this one ends the parse. The last one ends
    // where the input ran out, not necessarily at a real chunk boundary.
    bool last = !blocklets_wait_blocklet(p->chunker, p->next_blocklet + 1);
    const u64 saved_index = p->location_index;
    u64 unfiltered = p->filtering ? unfiltered_length(p, length) : length;
    HX_ASSERT(unfiltered != 0, "Attempted to create zero unfiltered length blocklet.");
    const u64 s = split_length(p);
    // The last blocklet of a non-final parse is held back so that more bytes can extend it. Once
    // its unfiltered length exceeds maximum + s it is released anyway, which limits the bytes
    // carried over and lets the input advance.
    if (!last || p->final || unfiltered > p->maximum + s) {
      zn_parsed_blocklet b = {};
      u32 flags = p->filtering ? 0u : u32(ZN_BLOCKLET_SKIPPED_FILTER);
      // Blocklets are contiguous in the parsed bytes, so the running offset alone locates the
      // data, which is not copied.
      u32 pattern = 0;
      const u8* data = p->parsed + p->blocklet_offset;
      if (p->matcher != nullptr &&
          zn_pattern_blocklet_matcher_match(p->matcher, digest, p->hash_width, data, length,
                                            p->check_data != 0, &pattern)) {
        flags |= ZN_BLOCKLET_PATTERN;
      }
      zn_parsed_blocklet_initialise_checked(&b, data, length, 0, length, unfiltered, flags, 0,
                                            pattern, digest, p->hash_width);
      p->blocklet_offset += length;
      // The two counters move differently when headers are stripped: consumed advances over input
      // bytes, headers included, while filtered counts only the data bytes.
      p->consumed += unfiltered;
      p->filtered += length;
      ++p->next_blocklet;
      ++p->data_out;
      *out = b;
      return 1;
    }
    // Without this the headers would count as attributed though their data was not handed out, and
    // the placeholder below would miss them.
    p->location_index = saved_index;  // held back: its headers wait with it
  }
  if (p->filtering && p->data_out == 0 && p->meta_out > 0 && !p->placeholder_done) {
    // Only headers so far: account for those at the front of the buffer.
    p->placeholder_done = 1;
    // A length of 0 covers only headers that start at the consumed point and follow one another:
    // headers of 20 bytes at 0 and 10 bytes at 20 give 30. An empty blocklet carries those 30
    // bytes, so the caller can drop them from its buffer even though no data was released.
    u64 unfiltered = unfiltered_length(p, 0);
    if (unfiltered != 0) {
      u8 digest[SG_MAX_WIDTH];
      sg_whole(p->meta_hash, "", 0, digest);
      zn_parsed_blocklet b = {};
      zn_parsed_blocklet_initialise_checked(&b, p->parsed, 0, 0, 0, unfiltered, ZN_BLOCKLET_PATTERN,
                                            0, 0, digest, p->hash_width);
      p->consumed += unfiltered;
      *out = b;
      return 1;
    }
  }
  *out = {};
  p->active = 0;
  return 0;
}

// Counts only what was handed out, so it is complete once the next-blocklet call has returned 0.
// The input bytes after it must be carried into the next parse.
u64 zn_blob_parser_get_consumed(zn_blob_parser* p) {
  check(p);
  blocklets_wait_parser(p->chunker);
  HX_ASSERT(p->consumed <= p->input_length, "Parsed too much data.");
  return p->consumed;
}

u64 zn_blob_parser_get_highest_position(zn_blob_parser* p) {
  check(p);
  blocklets_wait_parser(p->chunker);
  // Unlike the position, this never goes down: a seek leaves it alone, and a parse raises it only
  // by passing it.
  return p->highest;
}

void zn_blob_parser_set_position(zn_blob_parser* p, u64 offset) {
  check(p);
  // Seeking to the current position changes nothing, so carried bytes and kept locations remain
  // usable.
  if (offset == p->position) return;
  if (p->master != nullptr) zn_master_filter_reset(p->master);
  p->position = offset;
  // Headers from the new offset on count as new, even if they were recorded before the seek.
  p->threshold = offset;
  // The old buffer no longer relates to the new position, so the next parse skips the
  // carried-bytes check, and its first new byte is taken to lie at offset.
  p->carry_known = 0;
  p->consumed = 0;
  array_clear(p->locations);
}

u64 zn_blob_parser_get_position(const zn_blob_parser* p) { return p->position; }
u8 zn_blob_parser_get_filter_type(const zn_blob_parser* p) { return p->blob_filter_type; }

// The buffer stays the caller's and is never freed here. It must remain valid while blocklets are
// taken, since their data may point into it. Passing NULL goes back to the parser's own buffer.
void zn_blob_parser_lend_strip_buffer(zn_blob_parser* p, u8* buffer, u64 capacity) {
  check(p);
  HX_ASSERT(!p->active, "Not all previous parsed blocklets returned.");
  p->lent = buffer;
  p->lent_capacity = buffer != nullptr ? capacity : 0;
}

void zn_blob_parser_wait(zn_blob_parser* p) {
  check(p);
  blocklets_wait_parser(p->chunker);
}

void zn_blob_parser_destroy(zn_blob_parser* p) {
  check(p);
  // The chunker was created on top of the chunk parser, so it is destroyed first.
  blocklets_destroy(p->chunker);
  blocklet_parser_destroy(p->chunk_parser);
  free_meta_blocklets(p);
  delete p->meta_blocklets;
  if (p->stripped != nullptr) mb_free(p->stripped);
  if (p->meta_hash != nullptr) sg_destroy(p->meta_hash);
  if (p->master != nullptr) zn_master_filter_destroy(p->master);
  array_destroy(p->locations);
  array_destroy(p->cuts);
  // Inverted guard words make a later call on this pointer fail the guard check, as long as the
  // freed memory has not been reused.
  p->mag1 = ~ZN_BLOB_PARSER_MAG1;
  p->mag2 = ~ZN_BLOB_PARSER_MAG2;
  mb_free(p);
}
