/*
 * Finds the metadata headers that registered filters recognise in a stream handed over buffer by
 * buffer, and appends their locations to the caller's array. zn_filter_process switches between
 * searching for a magic within a scan budget and following the active filter from header to
 * header. examine() puts a header to the filter, collect_locations() turns the answer into
 * entries, and a rejection returns to searching. Positions are relative to the current buffer and
 * are shifted down by its length when it ends, so a header begun earlier has a negative position.
 * Buffers must therefore arrive in stream order.
 */
#include "zarnel/filter/zn_filter.h"

#include <algorithm>
#include <cstring>

#include "halvex/containers/hx_scanner.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/filter/zn_filter_catalogue.h"

// Lives in zeroed raw memory and is released with mb_free, so no constructor or destructor runs
// and new members must be valid as zero bytes. While in_header is set, active is set too.
struct zn_filter {
  u32 mag1;                                // ZN_FILTER_MAG1
  u32 scan_window;                         // bytes to scan before a skip; 0 switches off
  u32 scanned;                             // bytes scanned in the current window
  u32 skip_length;                         // bytes passed over after a fruitless window
  u32 skipped;                             // bytes passed over in the current skip
  const zn_filter_registration* directed;  // the stream's chosen filter, or NULL (auto)
  u64 directed_index;                      // its registrar index
  const zn_filter_registration* active;    // the filter being followed, or NULL
  u64 active_index;                        // its registrar index
  const hx_scanner* active_scanner;        // its single-needle scanner
  void* context;                           // the active filter's context
  zn_filter_result result;                 // the last examination, pending markers
  u8* partial;                             // first bytes of an unfinished header
  u32 partial_size;                        // capacity of `partial`
  u32 partial_used;                        // bytes waiting in `partial`
  i64 partial_start;          // buffer position of partial[0] (negative: an earlier buffer)
  u64 headers_accepted;       // in this stream, never reset
  u64 bytes_seen;             // total of all buffer lengths
  u64 bytes_scanned;          // bytes the magic search looked at
  u8 in_header;               // following the active filter's headers
  log_object* log;            // the stream's log, or NULL
  zn_filter_options options;  // the stream's options text
  u64 word;                   // the filters' own word
  u64 enabled_mask;           // bit t: type t may be applied
  u32 magic_offset;           // header start to magic of the header followed
  u64 first_own;              // first location this process call appended (merging stays inside)
  u32 mag2;                   // ZN_FILTER_MAG2
};

namespace {

// The two type words are set by name, so nothing here depends on their constants being zero.
// next_header_offset becomes 0, the start of a buffer.
void reset_result(zn_filter_result* r) {
  *r = {};
  r->type = MIVO_FILTER_NONE;
  r->marker_type = MIVO_MARKER_NONE;
}

// The text goes through "%s", so a percent sign in a message is not read as a format.
void debug(zn_filter* f, const char* text) { hx_disk_log(f->log, LOG_DEBUG, "%s", text); }

// On failure the three active members are cleared again, so a later deactivate() does not call
// destroy for a context that create refused.
bool activate(zn_filter* f, u64 index) {
  const zn_filter_registration* r = zn_filter_registrar_get(index);
  f->active = r;
  f->active_index = index;
  f->context = nullptr;
  if (r->create(f->log, &f->options, &f->word, &f->context) != 0) {
    f->active = nullptr;
    f->context = nullptr;
    f->active_scanner = nullptr;
    return false;
  }
  f->active_scanner = zn_filter_scanner_single(index);
  return true;
}

// May be called with no active filter; it then just clears members that are already empty.
void deactivate(zn_filter* f) {
  if (f->active != nullptr) {
    HX_ASSERT(f->active_scanner != nullptr,
              "Invalid filter state: Scanner object does not exist for valid context.");
    f->active->destroy(f->context, f->log, &f->word);
  }
  f->context = nullptr;
  f->active = nullptr;
  f->active_scanner = nullptr;
}

// A usable distance from the header start to a magic at `at`.
bool usable_magic(zn_filter* f, const u8* data, u64 at, u64 scan_end, u64* start) {
  // The filter says how far before the magic its header starts. A distance of 257 with the magic
  // at 300 gives start 43. With the magic at 100 the header would start before this buffer, so it
  // is refused, which also keeps the unsigned subtraction from wrapping.
  i64 d = f->active->get_magic_offset(f->context, f->log, &f->word, at, data,
                                      static_cast<u32>(scan_end));
  if (d < 0 || static_cast<u64>(d) > at) return false;
  f->magic_offset = static_cast<u32>(d);
  *start = at - static_cast<u64>(d);
  return true;
}

// The active filter's magic in [from, scan_end): true with the header start;
// *looked is where the search stopped.
bool find_magic(zn_filter* f, const u8* data, u64 from, u64 scan_end, u64* start, u64* looked) {
  HX_ASSERT(from < scan_end, "Filter offset exceeds buffer length while looking for magic.");
  u64 at = from;
  hx_scanner_match m;
  while (at < scan_end && hx_scanner_find_one(f->active_scanner, data, scan_end, at, &m)) {
    if (usable_magic(f, data, m.position, scan_end, start)) {
      *looked = m.position;
      return true;
    }
    // Going on one byte after the start of the refused match, not after its end, still finds a
    // magic that overlaps it.
    at = m.position + 1;
  }
  *looked = scan_end;
  return false;
}

// Auto detection: the first magic of any enabled filter that gives a usable
// header start.
bool find_any(zn_filter* f, const u8* data, u64 from, u64 scan_end, u64* start, u64* looked) {
  // Each candidate's filter is activated before it is judged, because usable_magic() asks the
  // active filter for the distance. On success that filter stays active for the caller; a refused
  // one is deactivated before the search goes on.
  const hx_scanner* magics = zn_filter_scanner_magics();
  u64 at = from;
  hx_scanner_match m;
  while (magics != nullptr && at < scan_end &&
         hx_scanner_find_one(magics, data, scan_end, at, &m)) {
    u64 index = zn_filter_scanner_needle_index(m.needle);
    // A failed activation leaves no filter active, so there is nothing to undo. The search ends
    // here and the range up to scan_end counts as looked at.
    if (!activate(f, index)) {
      *looked = scan_end;
      return false;
    }
    if (zn_filter_mask_test(f->enabled_mask, f->active->type) &&
        usable_magic(f, data, m.position, scan_end, start)) {
      *looked = m.position;
      return true;
    }
    deactivate(f);
    at = m.position + 1;
  }
  *looked = scan_end;
  return false;
}

// Padding is reported as metadata; just the boundary has a kind of its own.
u32 marker_kind(u32 marker_type) {
  return marker_type == MIVO_MARKER_BOUNDARY ? ZN_FILTER_LOCATION_BOUNDARY
                                             : ZN_FILTER_LOCATION_METADATA;
}

bool is_region_marker(u32 t) {
  return t == MIVO_MARKER_BOUNDARY || t == MIVO_MARKER_METADATA || t == MIVO_MARKER_PADDING;
}

// Joins metadata that directly continues the last entry: offset 0 length 8 followed by offset 8
// length 4 becomes offset 0 length 12. Entries before first_own were there before this call and
// may count from another buffer's start, so they are never extended.
void append_location(zn_filter* f, array_t* locations, const zn_filter_location& loc) {
  u64 n = array_get_length(locations);
  if (loc.kind == ZN_FILTER_LOCATION_METADATA && n > f->first_own) {
    auto* last = static_cast<zn_filter_location*>(array_get_element(locations, n - 1));
    if (last->kind == ZN_FILTER_LOCATION_METADATA &&
        last->offset + static_cast<i64>(last->length) == loc.offset) {
      last->length += loc.length;
      return;
    }
  }
  array_append(locations, &loc);
}

// Turns what the last examination reported at `position` into locations.
void collect_locations(zn_filter* f, i64 position, u64 length, array_t* locations) {
  HX_ASSERT(f != nullptr, "Filter object is null.");
  HX_ASSERT(f->active != nullptr, "Filter context is null.");
  // The limit keeps the casts of length to i64 below from turning negative. The position is
  // compared as signed because it may lie before this buffer.
  HX_ASSERT(length <= 0x7FFFFFFFFFFFFFFEull, "Data buffer exceeds maximum filter buffer length.");
  HX_ASSERT(position < static_cast<i64>(length), "Filter offset out of bounds.");
  const zn_filter_registration* r = f->active;
  zn_filter_result* res = &f->result;
  // Three places are enough: one header, one boundary and one marker at most.
  zn_filter_location found[3];
  u32 count = 0;
  // zn_filter_process sets the type to NONE once a header is collected, so the call at the start
  // of the next buffer emits just the boundary or marker still pending.
  if (res->type == MIVO_FILTER_HEADER) {
    found[count++] = {ZN_FILTER_LOCATION_METADATA, r->type, position, res->header_length,
                      r->metadata_format};
  }
  if (res->boundary != 0) {
    // A boundary may lie exactly at the next header, a marker may not: with the next header at
    // 512, a boundary at 512 passes and a marker at 512 is dropped. One that is in range but at or
    // past the end of the buffer stays pending: at 1200 in a buffer of 1000 it is emitted at 200
    // in the next.
    if (res->boundary_offset > res->next_header_offset || res->boundary_offset < position) {
      debug(f,
            "Filter encountered unexpected meta-data. No data loss occurred. Filter boundary "
            "reported outside of context.");
      res->boundary = 0;
    } else if (res->boundary_offset < static_cast<i64>(length)) {
      found[count++] = {ZN_FILTER_LOCATION_BOUNDARY, r->type, res->boundary_offset, 0,
                        r->metadata_format};
      res->boundary = 0;
    }
  }
  if (is_region_marker(res->marker_type)) {
    if (res->marker_offset < position || res->marker_offset >= res->next_header_offset) {
      debug(f,
            "Filter encountered unexpected meta-data. No data loss occurred. Filter marker "
            "reported outside of context.");
      res->marker_type = MIVO_MARKER_NONE;
    } else if (res->marker_offset < static_cast<i64>(length)) {
      found[count++] = {marker_kind(res->marker_type), r->type, res->marker_offset,
                        res->marker_length, r->metadata_format};
      res->marker_type = MIVO_MARKER_NONE;
    }
  } else if (res->marker_type == MIVO_MARKER_INVALID) {
    debug(f,
          "Filter encountered unexpected meta-data. No data loss occurred. Invalid extra "
          "metadata marker type reported.");
    res->marker_type = MIVO_MARKER_NONE;
  } else {
    HX_ASSERT(res->marker_type == MIVO_MARKER_NONE, "Unknown extra metadata marker type reported.");
  }
  // Sorting lets adjacent metadata meet in append_location(). At equal offsets the shorter comes
  // first, so a boundary of length 0 at 32 stands between a header covering 0 to 32 and a marker
  // starting at 32, and the two are not merged.
  std::sort(found, found + count, [](const zn_filter_location& a, const zn_filter_location& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  });
  for (u32 i = 0; i < count; ++i) append_location(f, locations, found[i]);

  u32 start = position < 0 ? 0 : static_cast<u32>(position);
  zn_filter_marker m;
  // The filter is asked again after each marker, so the loop ends when it answers nonzero or gives
  // an offset outside the range. A marker of an unusable type is logged and passed over. These
  // entries are appended as they are, without merging.
  while (r->additional_information(f->context, f->log, &f->word, start, static_cast<u32>(length),
                                   &m) == 0) {
    if (m.offset < start || m.offset > static_cast<i64>(length)) break;
    if (!is_region_marker(m.type)) {
      debug(f,
            "Filter encountered unexpected meta-data. No data loss occurred. Invalid extra "
            "metadata marker type reported.");
      continue;
    }
    zn_filter_location loc = {marker_kind(m.type), r->type, m.offset, m.length, r->metadata_format};
    array_append(locations, &loc);
  }
}

}  // namespace

// ------------------------------------------------------------ create

zn_filter* zn_filter_create(const rope* options, u8 type, u32 scan_window, u32 skip_length,
                            log_object* log) {
  // Zeroed memory gives the starting state: no active filter, no header followed, and a first
  // search from position 0.
  auto* f = static_cast<zn_filter*>(mb_allocate(sizeof(zn_filter)));
  std::memset(f, 0, sizeof(*f));
  f->mag1 = ZN_FILTER_MAG1;
  f->mag2 = ZN_FILTER_MAG2;
  f->scan_window = scan_window;
  f->skip_length = skip_length;
  f->log = log;
  u64 index = 0;
  // A registered type binds the stream to that filter, which is activated at the first search.
  // NONE and UNKNOWN select auto detection silently, another unregistered type does so with a log
  // line.
  if (zn_filter_registrar_index_of_type(type, &index)) {
    f->directed = zn_filter_registrar_get(index);
    f->directed_index = index;
  } else if (type != ZN_FILTER_TYPE_NONE && type != ZN_FILTER_TYPE_UNKNOWN) {
    debug(f, "Directed filter type is not registered. Filter type is set to \"auto detect\".");
  }
  // The longest registered header sets the capacity. examine() and save_partial() copy without a
  // capacity test and rely on it, since they never hold more than the active filter's
  // header_length.
  f->partial_size = zn_filter_registrar_max_header_length();
  if (f->partial_size > 0) f->partial = static_cast<u8*>(mb_allocate(f->partial_size));
  reset_result(&f->result);
  if (options != nullptr) {
    f->options.text = rope_cstr(options);
    f->options.length = static_cast<u32>(rope_length(options));
  }
  f->enabled_mask = ~u64{0};
  return f;
}

// Takes effect at the next auto detection; a filter that is already active is not dropped.
void zn_filter_set_mask(zn_filter* filter, u64 mask) {
  zn_filter_check(filter, HX_CHECK_LIGHT);
  filter->enabled_mask = mask;
}

u64 zn_filter_get_mask(const zn_filter* filter) {
  zn_filter_check(filter, HX_CHECK_LIGHT);
  return filter->enabled_mask;
}

u64 zn_filter_headers_accepted(const zn_filter* filter) { return filter->headers_accepted; }
u64 zn_filter_bytes_scanned(const zn_filter* filter) { return filter->bytes_scanned; }

// ------------------------------------------------------------ process

namespace {

// The loop's end when the buffer is used up without a header being followed.
u32 leave_buffer(zn_filter* f, u64 length) {
  // No header is being followed, so the next buffer is searched from its first byte. WINDOW tells
  // the caller that the scan budget is used up, SCANNING that some of it is left.
  f->result.next_header_offset = 0;
  f->bytes_seen += length;
  return f->scanned == f->scan_window ? ZN_FILTER_PROCESS_WINDOW : ZN_FILTER_PROCESS_SCANNING;
}

// Examines the header at p; false when the filter answered an error.
bool examine(zn_filter* f, const u8* data, u64 length, i64 p) {
  const zn_filter_registration* r = f->active;
  const u8* bytes;
  u64 available;
  if (p < 0) {
    // The header began in an earlier buffer: its first bytes wait in the
    // partial buffer, which must hold them from p on.
    u64 waiting = static_cast<u64>(-p);
    // The saved bytes must begin at or before p, reach up to this buffer without a gap, and be
    // fewer than a full header. Otherwise the header cannot be put together, and the cleared
    // result makes the caller reject it.
    if (p < f->partial_start || f->partial_start + static_cast<i64>(f->partial_used) < 0 ||
        waiting >= r->header_length) {
      reset_result(&f->result);
      return true;  // judged as no header
    }
    // If p lies after the first saved byte, the earlier bytes are dropped: with partial_start -12
    // and p -8, 4 go and 8 move to the front. The ranges may overlap, hence memmove.
    u64 drop = static_cast<u64>(p - f->partial_start);
    if (drop > 0) std::memmove(f->partial, f->partial + drop, waiting);
    f->partial_start = p;
    // Counts just the bytes from earlier buffers, not those copied next. save_partial() appends
    // this buffer at partial_used and would store its bytes twice otherwise.
    f->partial_used = static_cast<u32>(waiting);
    // With a 32-byte header and 12 bytes waiting, up to 20 are taken from this buffer.
    u64 more = std::min<u64>(length, r->header_length - waiting);
    std::memcpy(f->partial + waiting, data, more);
    bytes = f->partial;
    available = waiting + more;
  } else {
    bytes = data + p;
    available = length - static_cast<u64>(p);
  }
  reset_result(&f->result);
  if (r->process_header(f->context, f->log, &f->result, &f->word, p, bytes,
                        static_cast<u32>(available)) != 0) {
    return false;
  }
  // An unknown answer or a header of length zero is turned into NONE, which the caller handles as
  // a rejection. The function still returns true, as false stands for an error from the filter
  // itself.
  u32 t = f->result.type;
  if (t != MIVO_FILTER_NONE && t != MIVO_FILTER_HEADER && t != MIVO_FILTER_PARTIAL &&
      t != MIVO_FILTER_SKIP) {
    debug(f,
          "Filter encountered unexpected meta-data. No data loss occurred. Invalid header code "
          "reported");
    reset_result(&f->result);
  } else if (t == MIVO_FILTER_HEADER && f->result.header_length == 0) {
    debug(f,
          "Filter encountered unexpected meta-data. No data loss occurred. Zero length metadata "
          "found");
    reset_result(&f->result);
  }
  return true;
}

// Keeps the bytes of an unfinished header at p for the next buffer.
void save_partial(zn_filter* f, const u8* data, u64 length, i64 p) {
  if (p >= 0) {
    f->partial_used = static_cast<u32>(length - static_cast<u64>(p));
    std::memcpy(f->partial, data + p, f->partial_used);
    f->partial_start = p;
  } else {
    // examine() left the waiting bytes at the front; this buffer follows.
    std::memcpy(f->partial + f->partial_used, data, length);
    // The whole buffer is added because it is too short to finish the header. With 12 bytes
    // waiting and a buffer of 5, partial_used becomes 17, and the shift at the end of the process
    // call moves partial_start from -12 to -17 to match.
    f->partial_used += static_cast<u32>(length);
  }
}

}  // namespace

// Handles one buffer: first what the last one left pending, then the loop over headers, then the
// shift of all kept positions to the next buffer's start.
u32 zn_filter_process(zn_filter* f, const u8* data, u64 length, array_t* locations) {
  zn_filter_check(f, HX_CHECK_LIGHT);
  if (f->scan_window == 0) return ZN_FILTER_PROCESS_WINDOW;
  // Returns before any position is shifted, so an empty buffer between two others does not disturb
  // a header being followed.
  if (!zn_filter_scanner_exists() || data == nullptr || length == 0) return ZN_FILTER_PROCESS_IDLE;
  HX_ASSERT(length <= ZN_FILTER_BUFFER_MAX, "Filter buffer too long.");
  HX_ASSERT(locations != nullptr, "NULL locations array.");
  // Must be set before the first collect_locations(), whose merging depends on it.
  f->first_own = array_get_length(locations);
  const i64 len = static_cast<i64>(length);
  if (f->in_header) collect_locations(f, 0, length, locations);

  // Negative when a header began in an earlier buffer. When it is at or past the end, the loop
  // does not run and the buffer is passed over as the filter's content.
  i64 pos = f->result.next_header_offset;
  bool partial_end = false;
  while (pos < len && !partial_end) {
    i64 old = pos;
    if (!f->in_header) {
      // Look for a header in [pos, scan end).
      u64 scan_end = std::min<u64>(length, static_cast<u64>(pos) + f->scan_window - f->scanned);
      u64 start = 0;
      u64 looked = static_cast<u64>(pos);
      bool found = false;
      if (scan_end > static_cast<u64>(pos)) {
        // A directed filter is activated when a search first needs it. If that fails, directed is
        // cleared before the loop repeats at the same position, so the second pass goes to auto
        // detection instead of trying again.
        if (f->active == nullptr && f->directed != nullptr) {
          if (!activate(f, f->directed_index)) {
            hx_disk_log(f->log, LOG_DEBUG,
                        "Failed to set persistent filter \"%s\". Switching filter mode to auto "
                        "detect.",
                        f->directed->name);
            f->directed = nullptr;
            continue;
          }
        }
        if (f->active == nullptr) {
          found = find_any(f, data, static_cast<u64>(pos), scan_end, &start, &looked);
        } else {
          found = find_magic(f, data, static_cast<u64>(pos), scan_end, &start, &looked);
        }
        // The budget carries over between buffers. With a window of 1000 and 600 already scanned,
        // a search from position 0 ends at 400 at the latest.
        f->scanned += static_cast<u32>(looked - static_cast<u64>(pos));
        f->bytes_scanned += looked - static_cast<u64>(pos);
      }
      if (!found) {
        // Budget left after a failed search means that the end of the buffer, not the window,
        // stopped it.
        if (f->scanned < f->scan_window) return leave_buffer(f, length);
        // A fruitless window: pass over the skip unscanned.
        u64 skip = std::min<u64>(f->skip_length - f->skipped, length - static_cast<u64>(pos));
        pos += static_cast<i64>(skip);
        f->skipped += static_cast<u32>(skip);
        if (f->skipped >= f->skip_length) {
          f->skipped = 0;
          f->scanned = 0;
        }
        continue;
      }
      f->in_header = 1;
      pos = static_cast<i64>(start);
    }

    // Examine the header at pos.
    i64 p = pos;
    // After an error from the filter the rest of this buffer is not searched; the search starts
    // again with the next one.
    if (!examine(f, data, length, p)) {
      f->in_header = 0;
      return leave_buffer(f, length);
    }
    // A candidate renews the scan budget before its verdict is known, so a rejected one renews it
    // too.
    f->scanned = 0;
    zn_filter_result* res = &f->result;
    bool rejected = false;
    if (res->type == MIVO_FILTER_HEADER) {
      // The next header may not begin inside this one: a 32-byte header at 100 needs its successor
      // at 132 or later.
      i64 least = p + std::max<i64>(res->header_length, 1);
      if (res->next_header_offset < least) {
        debug(f,
              "Filter encountered unexpected meta-data. No data loss occurred. Meta-data is "
              "out of order.");
        rejected = true;
      } else {
        // The type is cleared after collecting, because collect_locations() emits the header by
        // that type. Left in place, it would make the next buffer report the same header again.
        collect_locations(f, p, length, locations);
        ++f->headers_accepted;
        res->type = MIVO_FILTER_NONE;
        pos = res->next_header_offset;
      }
    } else if (res->type == MIVO_FILTER_SKIP) {
      // SKIP moves on without a header entry; the target must lie after p so that the loop
      // advances.
      if (res->next_header_offset <= p) {
        debug(f,
              "Filter encountered unexpected meta-data. No data loss occurred. Meta-data is "
              "out of order.");
        rejected = true;
      } else {
        pos = res->next_header_offset;
      }
    } else if (res->type == MIVO_FILTER_PARTIAL) {
      u64 here = length - static_cast<u64>(std::max<i64>(p, 0));
      u64 waiting = p < 0 ? static_cast<u64>(-p) : 0;
      // Asking for more bytes is accepted just while fewer than header_length have been seen. With
      // a 32-byte header, 12 bytes at the end of the buffer are saved; a filter that has all 32
      // and still answers PARTIAL is rejected.
      if (here + waiting < f->active->header_length) {
        save_partial(f, data, length, p);
        zn_filter_location loc = {ZN_FILTER_LOCATION_PARTIAL, f->active->type, p, here,
                                  f->active->metadata_format};
        array_append(locations, &loc);
        // Ends the loop with pos still at the header, so the shift below makes it negative and the
        // next buffer resumes the same header.
        partial_end = true;
      } else {
        rejected = true;
      }
    } else {
      rejected = true;
    }
    if (rejected) {
      f->in_header = 0;
      reset_result(res);
      // The search resumes one byte after the magic: a header at 43 with magic offset 257 gives
      // 301. If the header began in an earlier buffer the sum may be negative, and 0 is used
      // because the search needs a position inside this buffer.
      pos = std::max<i64>(p + f->magic_offset + 1, 0);
      // Until a header has been accepted the choice of filter is a guess and is dropped. After the
      // first accepted header the filter stays active until destroy, and later searches look for
      // its magic alone.
      if (f->headers_accepted == 0) deactivate(f);
    }
    if (!partial_end && pos <= old) {
      debug(f,
            "Filter encountered unexpected condition. No data loss occurred. Inconsistent "
            "offset found.");
    }
  }

  if (f->in_header) {
    // The filter shifts its own positions here and the lines below shift the ones kept in this
    // object; both must move by the same length. If the filter fails, following ends.
    if (f->active->advance_offsets(f->context, f->log, &f->word, static_cast<u32>(length)) != 0) {
      f->in_header = 0;
    } else {
      zn_filter_result* res = &f->result;
      // A next header at 5000 in a buffer of 4096 becomes 904, an unfinished one at 4084 becomes
      // -12.
      res->next_header_offset = pos - len;
      if (res->boundary != 0) res->boundary_offset -= len;
      if (is_region_marker(res->marker_type)) res->marker_offset -= len;
      f->partial_start -= len;
      // Counted here because this return bypasses leave_buffer(), which adds the length on the
      // other path.
      f->bytes_seen += length;
      return ZN_FILTER_PROCESS_IN_HEADER;
    }
  }
  return leave_buffer(f, length);
}

// Stops following headers, so the next buffer is searched from its start. The active filter, the
// counters and the scan budget are kept. Returns 1 when no header was being followed and nothing
// changed, 0 otherwise.
u32 zn_filter_reset(zn_filter* filter) {
  zn_filter_check(filter, HX_CHECK_LIGHT);
  if (!filter->in_header) return 1;
  filter->in_header = 0;
  filter->partial_used = 0;
  reset_result(&filter->result);
  return 0;
}

void zn_filter_destroy(zn_filter* filter) {
  zn_filter_check(filter, HX_CHECK_NORMAL);
  if (filter->partial != nullptr) mb_free(filter->partial);
  // Hands the log to the active filter's destroy, so the log must outlive this object.
  deactivate(filter);
  filter->mag1 = ~ZN_FILTER_MAG1;
  filter->mag2 = ~ZN_FILTER_MAG2;
  mb_free(filter);
}

// The strength is ignored; all callers get the same test of pointer and marks.
void zn_filter_check(const zn_filter* filter, hx_check_strength) {
  HX_GUARD_CHECK(filter, ZN_FILTER_MAG1, ZN_FILTER_MAG2, "Filter is NULL.", "Filter MAG1.",
                 "Filter MAG2.");
}

// Falls back to "unknown" for an unregistered type, so a caller does not have to handle a missing
// registration.
const char* zn_filter_type_name(u8 type) {
  if (type == ZN_FILTER_TYPE_NONE) return "unfiltered";
  const zn_filter_registration* r = zn_filter_registrar_find_type(type);
  return r != nullptr ? r->name : "unknown";
}

const char* zn_filter_library_path() { return "<non DLL build>"; }
