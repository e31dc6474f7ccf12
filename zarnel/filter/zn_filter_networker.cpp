/*
 * Follows backup records from header to header and tells their header bytes from their data. The
 * magic search must run first, since it stores the distance at which the examine function then
 * expects the magic. Each examine call handles either a sub-record header, with the record header
 * before it if the record is new, or a chunk marker, depending on the state left by the call
 * before. Both paths end in a shared step that picks the next header offset from stored stream
 * positions, which are rebased as bytes are consumed.
 */
#include "zarnel/filter/zn_filter_networker.h"

#include <cstring>

#include "halvex/containers/hx_scanner.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u32 kRecordHeader = 164;
constexpr u32 kSubHeader = 32;
constexpr u32 kLimit = 0x80000;
constexpr u32 kChunkHeader = 8;
const u8 kNeedles[3][4] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 0x1C, 0}};

enum : u32 { kNewRecord = 0, kAtChunk = 1, kBetween = 2 };

struct networker_context {
  u32 records_left;  // sub-records still to come in this record
  u32 space_a;
  u32 space_b;
  u32 magic_shift;            // header start to magic, from get_magic_offset
  u32 cursor;                 // next sub-record header within the examined bytes
  hx_scanner* chunk_scanner;  // the three chunk needles
  u32 chunk_length;
  i32 chunk_needle;  // -1: not in chunk mode
  u32 chunk_header;  // 8 in chunk mode, else 0
  u32 chunk_extra;   // 0 or 4
  i64 next_chunk;    // stream position of the next chunk marker
  i64 record_end;    // stream position where the record ends
  u64 trailing;      // space left after the record's last sub-record
  u32 state;
};

// The scanner survives because the context owns it, and the magic shift because the search sets it
// before the record is examined.
void clear(networker_context* c) {
  hx_scanner* keep = c->chunk_scanner;
  u32 shift = c->magic_shift;
  *c = {};
  c->chunk_scanner = keep;
  c->magic_shift = shift;
  // Zero would name the first needle, so "none" needs a value of its own.
  c->chunk_needle = -1;
}

u32 networker_create(log_object*, const zn_filter_options*, u64*, void** context) {
  auto* c = static_cast<networker_context*>(mb_try_allocate(sizeof(networker_context)));
  if (c == nullptr) return MIVO_FILTER_ERROR;
  *c = {};
  hx_block needles[3];
  for (int i = 0; i < 3; ++i) needles[i] = {const_cast<u8*>(kNeedles[i]), 4};
  c->chunk_scanner = hx_scanner_create(needles, 3);
  clear(c);
  *context = c;
  return 0;
}

u32 networker_destroy(void* context, log_object*, u64*) {
  auto* c = static_cast<networker_context*>(context);
  if (c != nullptr) {
    hx_scanner_destroy(c->chunk_scanner);
    mb_free(c);
  }
  return 0;
}

// Keeps the stored positions in step with the position passed to later examine calls; next_chunk
// has a meaning only in chunk mode.
u32 networker_advance(void* context, log_object*, u64*, u32 consumed) {
  auto* c = static_cast<networker_context*>(context);
  if (c == nullptr) return MIVO_FILTER_ERROR;
  c->record_end -= consumed;
  if (c->chunk_header != 0) c->next_chunk -= consumed;
  return 0;
}

u32 refuse(networker_context* c, zn_filter_result* result) {
  clear(c);
  result->type = MIVO_FILTER_NONE;
  return 0;
}

void end_chunk_mode(networker_context* c) {
  c->chunk_header = 0;
  c->chunk_needle = -1;
  c->chunk_extra = 0;
}

// After a header: the next chunk marker, or the record's end (with the
// unused space as padding after the last sub-record).
void continuation(networker_context* c, zn_filter_result* result) {
  if (c->chunk_header != 0 && c->next_chunk < c->record_end) {
    c->state = kAtChunk;
    result->next_header_offset = c->next_chunk;
    return;
  }
  end_chunk_mode(c);
  // After the last sub-record, space_a is what the record left unused. With A = 500, B = 348 and
  // 348 bytes used, 152 bytes become padding and record_end moves on by the same 152.
  if (c->trailing != 0 && c->space_a != 0 && c->records_left == 0) {
    result->marker_type = MIVO_MARKER_PADDING;
    result->marker_offset = c->record_end;
    result->marker_length = c->space_a;
    c->record_end += static_cast<i64>(c->trailing);
    c->trailing = 0;
  }
  c->state = kBetween;
  result->next_header_offset = c->record_end;
}

// Checks the marker that chunk mode predicted. A wrong needle, or a chunk longer than the first
// one that does not end exactly at the record end, gives up chunk mode and skips to the record
// end.
u32 at_chunk(networker_context* c, zn_filter_result* result, i64 position, const u8* h,
             u32 available) {
  if (available < kChunkHeader) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  bool needle = c->chunk_needle >= 0 && std::memcmp(h, kNeedles[c->chunk_needle], 4) == 0;
  // Lengths are rounded up to a multiple of 4, so 5 counts as 8.
  u32 length = (zn_filter_be32(h + 4) + 3) & ~3u;
  c->next_chunk = position + kChunkHeader + length;
  if (!needle || (c->next_chunk != c->record_end && length > c->chunk_length)) {
    result->type = MIVO_FILTER_SKIP;
    end_chunk_mode(c);
    continuation(c, result);
    // A skip must move forward; a target at or before position would examine the same bytes again.
    if (result->next_header_offset <= position) return refuse(c, result);
    return 0;
  }
  result->type = MIVO_FILTER_HEADER;
  result->header_length = kChunkHeader + c->chunk_extra;
  continuation(c, result);
  return 0;
}

}  // namespace

// Returns the distance from the header start back from the magic: 10 bytes plus the run of spaces,
// so 3 spaces give 13. At most 110 spaces are counted, which keeps the 9 magic bytes within the
// 164-byte header. A distance reaching before the data gives -1.
i64 mivo_filter_networker_get_magic_offset(void* context, log_object*, u64*, u64 magic_position,
                                           const u8* data, u32) {
  auto* c = static_cast<networker_context*>(context);
  if (c == nullptr || data == nullptr) return -1;
  u64 spaces = 0;
  while (spaces < 110 && spaces < magic_position && data[magic_position - spaces - 1] == ' ') {
    ++spaces;
  }
  u64 distance = 10 + spaces;
  if (distance > magic_position) return -1;
  c->magic_shift = static_cast<u32>(distance);
  return static_cast<i64>(distance);
}

u32 mivo_filter_networker_examine(void* context, log_object*, zn_filter_result* result, u64*,
                                  i64 position, const u8* h, u32 available) {
  auto* c = static_cast<networker_context*>(context);
  if (result == nullptr || h == nullptr || c == nullptr) return MIVO_FILTER_ERROR;
  if (c->state == kAtChunk) return at_chunk(c, result, position, h, available);

  if (c->records_left == 0) {  // a new record
    c->cursor = 0;
    if (available < kRecordHeader) {
      result->type = MIVO_FILTER_PARTIAL;
      return 0;
    }
    u32 a = zn_filter_be32(h + 124);
    u32 b = zn_filter_be32(h + 156);
    if (c->magic_shift + 9 > kRecordHeader ||
        std::memcmp(h + c->magic_shift, "NETWORKER", 9) != 0 || zn_filter_be32(h + 120) != 6 ||
        a > kLimit || b > kLimit || a < b) {
      return refuse(c, result);
    }
    // Stored before the sub-record is known to be complete: after a partial result, a nonzero
    // count makes the next call pass over this block and resume at the cursor.
    c->records_left = zn_filter_be32(h + 160);
    c->space_a = a;
    c->space_b = b;
    c->cursor = kRecordHeader;
    c->trailing = a - b;
  }
  const u32 at = c->cursor;
  if (available < at + kSubHeader) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  u32 type = zn_filter_be32(h + at);
  // Summed in 64 bits so that a huge payload length cannot wrap; the limit then lets end fit the
  // u32 casts below.
  u64 end = u64{at} + kSubHeader + zn_filter_be32(h + at + 28);
  if (end > kLimit) return refuse(c, result);
  // The four bytes behind the sub-record header are compared next, so they must be present even if
  // the payload is shorter.
  if (available < at + kSubHeader + 4) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  static const u8 kBig[4] = {0x00, 0x07, 0x04, 0x60};
  // This payload start raises a smaller space to 32768 bytes: with B = 348, trailing becomes
  // 32420.
  if (std::memcmp(h + at + kSubHeader, kBig, 4) == 0 && c->space_b < 32768) {
    c->space_a = 32768;
    c->trailing = 32768 - c->space_b;
  }
  u64 meta_end = 0;
  bool boundary = false;
  // For type 6 only the headers are meta-data and the payload is data. Types 0 and 0xFFFFFFFF are
  // meta-data to their end, and type 9 also puts a boundary there.
  if (type == 6) {
    meta_end = at + kSubHeader;
  } else if (type == 0 || type == 0xFFFFFFFF) {
    meta_end = end;
  } else if (type == 9) {
    meta_end = end;
    boundary = true;
  } else {
    return refuse(c, result);
  }
  // The guard matters for a record that announces 0 sub-records: its first one is still processed,
  // and the count must not wrap.
  if (c->records_left > 0) --c->records_left;
  c->cursor = 0;
  // The first end includes the 164-byte record header. A = 500 with end 296 leaves 204, and a next
  // sub-record of 52 bytes leaves 152.
  c->space_a = c->space_a > end ? c->space_a - static_cast<u32>(end) : 0;
  c->space_b = c->space_b > end ? c->space_b - static_cast<u32>(end) : 0;
  c->record_end = position + static_cast<i64>(end);

  // Looks for the first chunk marker in the payload. Only type 6 leaves bytes between meta_end and
  // end, so the loop does nothing for the other types.
  if (c->chunk_header == 0) {
    u64 limit = end < available ? end : available;
    hx_scanner_match m;
    u64 from = meta_end;
    while (from < limit && hx_scanner_find_one(c->chunk_scanner, h, limit, from, &m)) {
      u64 n = m.position;
      if (n + 8 > available) break;
      u32 length = (zn_filter_be32(h + n + 4) + 3) & ~3u;
      bool to_end = position + static_cast<i64>(n + length + 8) == c->record_end;
      bool repeated = length > 0 && length <= kLimit && n + length + 16 <= available &&
                      std::memcmp(h + n + length + 8, kNeedles[m.needle], 4) == 0;
      // Four needle bytes can occur in plain data, so a match counts only if its chunk ends
      // exactly at the record end or the same needle follows the chunk.
      if (to_end || repeated) {
        c->chunk_length = length;
        c->chunk_needle = static_cast<i32>(m.needle);
        c->chunk_header = kChunkHeader;
        c->chunk_extra = m.needle == 1 ? 4 : 0;
        c->next_chunk = position + static_cast<i64>(n);
        break;
      }
      // Moves on by one byte, so a match overlapping the rejected one is still tried.
      from = n + 1;
    }
  } else {
    c->next_chunk += static_cast<i64>(meta_end);
  }
  result->type = MIVO_FILTER_HEADER;
  result->header_length = static_cast<u32>(meta_end);
  if (boundary) {
    result->boundary = 1;
    result->boundary_offset = position + static_cast<i64>(meta_end);
  }
  continuation(c, result);
  return 0;
}

void mivo_filter_networker_register(zn_filter_registration* r) {
  zn_filter_fill_registration(r, "networker", ZN_FILTER_TYPE_NETWORKER, "V7.3", 1, "NETWORKER", 9,
                              512);
  r->create = networker_create;
  r->process_header = mivo_filter_networker_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = networker_advance;
  r->get_magic_offset = mivo_filter_networker_get_magic_offset;
  r->destroy = networker_destroy;
}
