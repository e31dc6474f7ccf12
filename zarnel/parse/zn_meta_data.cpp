/*
 * Keeps the header records cut out of a stream and puts their bytes back at their BLOB offsets. On
 * store, records are added in offset order and strip copies the data between them; on retrieve,
 * deserialise fills an array from metadata blocklets and reinsert opens the gaps again in place.
 * An array owns one buffer with the records' bytes in record order, and its records point into
 * that buffer, so code that moves the bytes must move those pointers too.
 */
#include "zarnel/parse/zn_meta_data.h"

#include <algorithm>
#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"

namespace {

// Writes byte by byte, lowest first, so neither host byte order nor alignment matters; the offset
// field sits at the odd position 7.
void put_le(u8* p, u64 v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

u64 get_le(const u8* p, int n) {
  u64 v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The end of a record, or false when it does not fit in 64 bits.
bool record_end(const zn_meta_data* r, u64* end) {
  return !__builtin_add_overflow(r->offset, r->length, end);
}

}  // namespace

// ------------------------------------------------------------ records

void zn_meta_data_initialise(zn_meta_data* record, u8 filter_type, u8 metadata_format, u8 repeat,
                             u64 offset, u8* data, u64 length) {
  HX_ASSERT(record != nullptr, "zn_meta_data_initialise: NULL.");
  if (record == nullptr) return;
  record->repeat = repeat;
  record->filter_type = filter_type;
  record->metadata_format = metadata_format;
  record->offset = offset;
  record->length = length;
  record->data = data;
}

void zn_meta_data_serialise(const zn_meta_data* r, u8* destination, u64 room) {
  HX_ASSERT(r->length <= 0xFFFFFFFFull, "Meta data length too large.");
  HX_ASSERT(room >= r->length + ZN_META_DATA_HEADER_SIZE,
            "zn_meta_data_serialise: Buffer too small.");
  put_le(destination, ZN_META_DATA_MAGIC, 4);
  destination[4] = r->filter_type;
  destination[5] = r->metadata_format;
  // Any non-zero repeat is stored as 1, while reading keeps the byte as found and is_repeat tests
  // it against zero.
  destination[6] = r->repeat != 0 ? 1 : 0;
  put_le(destination + 7, r->offset, 8);
  put_le(destination + 15, r->length, 4);
  if (r->length > 0) std::memcpy(destination + ZN_META_DATA_HEADER_SIZE, r->data, r->length);
}

bool zn_meta_data_deserialise(zn_meta_data* r, u8* source, u64 available) {
  if (available < ZN_META_DATA_HEADER_SIZE) return false;
  if (get_le(source, 4) != ZN_META_DATA_MAGIC) return false;
  u64 length = get_le(source + 15, 4);
  // Subtracting is fine because the first test ensured 19 bytes, and it avoids a sum that could
  // overflow. With 30 bytes available, a length of 11 fits and 12 does not.
  if (length > available - ZN_META_DATA_HEADER_SIZE) return false;
  r->filter_type = source[4];
  r->metadata_format = source[5];
  r->repeat = source[6];
  r->offset = get_le(source + 7, 8);
  r->length = length;
  r->data = source + ZN_META_DATA_HEADER_SIZE;
  return true;
}

u8* zn_meta_data_get_data(const zn_meta_data* r) {
  HX_ASSERT(r != nullptr, "zn_meta_data_get_data: Pointer is NULL.");
  return r->data;
}
void zn_meta_data_set_data(zn_meta_data* r, u8* data) {
  HX_ASSERT(r != nullptr, "zn_meta_data_set_data: Pointer is NULL.");
  r->data = data;
}
u64 zn_meta_data_get_length(const zn_meta_data* r) { return r->length; }
void zn_meta_data_set_length(zn_meta_data* r, u64 length) { r->length = length; }
u64 zn_meta_data_get_offset(const zn_meta_data* r) { return r->offset; }
void zn_meta_data_set_offset(zn_meta_data* r, u64 offset) { r->offset = offset; }
bool zn_meta_data_is_repeat(const zn_meta_data* r) { return r->repeat != 0; }
u8 zn_meta_data_get_filter_type(const zn_meta_data* r) { return r->filter_type; }
u8 zn_meta_data_get_format(const zn_meta_data* r) { return r->metadata_format; }

void zn_meta_data_finalise(zn_meta_data* r) {
  HX_ASSERT(r != nullptr, "zn_meta_data_finalise: NULL.");
  if (r == nullptr) return;
  // The bytes are not freed here, since a record only borrows them.
  r->offset = 0;
  r->length = 0;
  r->data = nullptr;
}

// ------------------------------------------------------------ arrays

struct zn_meta_data_array {
  u32 mag1;          // ZN_META_DATA_ARRAY_MAG1
  u8* buffer;        // every record's bytes, back to back in record order
  u64 capacity;      // size of buffer
  u64 used;          // bytes of buffer in use
  array_t* records;  // zn_meta_data copies; data points into buffer
  u32 mag2;          // ZN_META_DATA_ARRAY_MAG2
};

namespace {

zn_meta_data* record_at(const zn_meta_data_array* a, u64 i) {
  return static_cast<zn_meta_data*>(array_get_element(a->records, i));
}

// Reallocates the buffer to exactly `size` bytes and re-points the records.
void resize_buffer(zn_meta_data_array* a, u64 size) {
  u8* old = a->buffer;
  void* block = a->buffer;
  // Asks for at least one byte, though the capacity still records a size of 0. The size must not
  // be below the bytes in use, which both callers ensure.
  mb_reallocate(&block, size == 0 ? 1 : size);
  a->buffer = static_cast<u8*>(block);
  a->capacity = size;
  if (a->buffer != old) {
    for (u64 i = 0; i < array_get_length(a->records); ++i) {
      zn_meta_data* r = record_at(a, i);
      // Each record keeps its distance from the start of the buffer, so it finds the same bytes in
      // the moved block.
      r->data = a->buffer + (r->data - old);
    }
  }
}

void ensure_bytes(zn_meta_data_array* a, u64 size) {
  // Growth is to the exact size asked for, with no slack, so a run of adds past the capacity can
  // reallocate each time unless room was reserved first.
  if (size > a->capacity) resize_buffer(a, size);
  HX_ASSERT(size <= a->capacity, "Buffer too small.");
}

// Removes records from the end while their offset is at or above `offset`.
void remove_tail_from(zn_meta_data_array* a, u64 offset) {
  u64 n = array_get_length(a->records);
  while (n > 0 && record_at(a, n - 1)->offset >= offset) {
    // The last record's bytes are also the last in the buffer, so lowering the used count is
    // enough to release them. This must come before the delete, while the record can still be
    // read.
    a->used -= record_at(a, n - 1)->length;
    array_delete(a->records, --n);
  }
}

}  // namespace

zn_meta_data_array* zn_meta_data_array_create() {
  auto* a = static_cast<zn_meta_data_array*>(mb_allocate(sizeof(zn_meta_data_array)));
  a->mag1 = ZN_META_DATA_ARRAY_MAG1;
  a->buffer = static_cast<u8*>(mb_allocate(ZN_META_DATA_ARRAY_INITIAL));
  a->capacity = ZN_META_DATA_ARRAY_INITIAL;
  a->used = 0;
  a->records = array_create(sizeof(zn_meta_data));
  a->mag2 = ZN_META_DATA_ARRAY_MAG2;
  return a;
}

void zn_meta_data_array_destroy(zn_meta_data_array* a) {
  zn_meta_data_array_check(a, HX_CHECK_NORMAL);
  mb_free(a->buffer);
  array_destroy(a->records);
  a->mag1 = ~ZN_META_DATA_ARRAY_MAG1;
  a->mag2 = ~ZN_META_DATA_ARRAY_MAG2;
  mb_free(a);
}

void zn_meta_data_array_check(const zn_meta_data_array* a, hx_check_strength strength) {
  if (!HX_GUARD_CHECK(a, ZN_META_DATA_ARRAY_MAG1, ZN_META_DATA_ARRAY_MAG2,
                      "Meta data array is NULL.", "Meta data array mag1.", "Meta data array mag2."))
    return;
  if (strength != HX_CHECK_LIGHT) HX_ASSERT(a->used <= a->capacity, "Buffer length too small.");
}

void zn_meta_data_array_reserve(zn_meta_data_array* a, u64 records, u64 bytes) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  u64 want = array_get_length(a->records) + records;
  // The minimum is only ever raised here, so a small reservation does not undo a larger one.
  if (want > array_get_minimum_capacity(a->records)) array_set_minimum_capacity(a->records, want);
  ensure_bytes(a, a->used + bytes);
}

void zn_meta_data_array_add(zn_meta_data_array* a, zn_meta_data* record) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  ensure_bytes(a, a->used + record->length);
  if (record->length > 0) std::memmove(a->buffer + a->used, record->data, record->length);
  // Re-pointed before the append so that the stored copy refers to the array's own buffer, which
  // resizing and dropping rely on.
  record->data = a->buffer + a->used;
  a->used += record->length;
  array_append(a->records, record);
}

const zn_meta_data* zn_meta_data_array_get(const zn_meta_data_array* a, u64 index) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  return record_at(a, index);
}

u64 zn_meta_data_array_get_count(const zn_meta_data_array* a) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  return array_get_length(a->records);
}

u64 zn_meta_data_array_get_used(const zn_meta_data_array* a) { return a->used; }

void zn_meta_data_array_clear(zn_meta_data_array* a) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  array_clear(a->records);
  // The buffer and its capacity stay for reuse.
  a->used = 0;
}

bool zn_meta_data_array_check_buffer(const u8* buffer, u64 length) {
  if (buffer == nullptr || length == 0) return false;
  u64 at = 0;
  u64 previous = 0;
  zn_meta_data r;
  while (at < length) {
    if (!zn_meta_data_deserialise(&r, const_cast<u8*>(buffer) + at, length - at)) return false;
    // Equal offsets pass; only a step backwards is refused. Leftover bytes too few for a header
    // make the next deserialise fail, which is how an inexact end is caught.
    if (at > 0 && r.offset < previous) return false;
    previous = r.offset;
    at += ZN_META_DATA_HEADER_SIZE + r.length;
  }
  return true;
}

u64 zn_meta_data_array_deserialise(zn_meta_data_array* a, const u8* blocklet, u64 length) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  // Check the whole blocklet first: a damaged one changes nothing.
  bool sound = zn_meta_data_array_check_buffer(blocklet, length);
  // A second walk, because check_buffer does not test whether offset plus length overflows. It
  // stops at the first bad record, still before any change to the array.
  for (u64 at = 0; sound && at < length;) {
    zn_meta_data r;
    zn_meta_data_deserialise(&r, const_cast<u8*>(blocklet) + at, length - at);
    u64 end = 0;
    sound = record_end(&r, &end);
    at += ZN_META_DATA_HEADER_SIZE + r.length;
  }
  if (!sound) return es_create(ZN_ERROR_CORRUPTION, "Failed to deserialise metadata blocklet.");
  // The length includes the 19-byte headers, so this is more than the records need and the adds
  // below never reallocate.
  ensure_bytes(a, a->used + length);
  bool first = true;
  u64 previous = 0;
  for (u64 at = 0; at < length;) {
    zn_meta_data r;
    zn_meta_data_deserialise(&r, const_cast<u8*>(blocklet) + at, length - at);
    at += ZN_META_DATA_HEADER_SIZE + r.length;
    // Keeps the array sorted when blocklets overlap. With records at 100, 200 and 300, a blocklet
    // starting at 200 removes the last two before adding its own. Within a blocklet offsets cannot
    // fall, so the second test fires only on an equal offset, and the later record wins. An
    // earlier record that starts below the offset but reaches past it stays; reinsert refuses such
    // an overlap.
    if (first || r.offset <= previous) remove_tail_from(a, r.offset);
    first = false;
    previous = r.offset;
    zn_meta_data_array_add(a, &r);
  }
  return 0;
}

// Skips records that end before the range, then counts until one starts at or after its end. For
// records [10,14), [20,26) and [40,44) and the range [22,32), first is 1, count is 1 and bytes is
// 4, the part from 22 to 26. Reinsert rules out overflowing sums before it calls this.
void zn_meta_data_array_find_range(const zn_meta_data_array* a, u64 start, u64 offset, u64 length,
                                   u64* first, u64* count, u64* bytes) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  *first = start;
  *count = 0;
  *bytes = 0;
  u64 n = array_get_length(a->records);
  u64 range_end = offset + length;
  for (u64 i = start; i < n; ++i) {
    const zn_meta_data* r = record_at(a, i);
    u64 end = r->offset + r->length;
    if (end <= offset && *count == 0) {
      ++*first;
      continue;
    }
    if (r->offset >= range_end) break;
    ++*count;
    *bytes += std::min(end, range_end) - std::max(r->offset, offset);
  }
  // Without a hit, first holds the number of records skipped, so it is reset to 0.
  if (*count == 0) {
    HX_ASSERT(*bytes == 0, "Meta-data mismatch.");
    *first = 0;
  }
}

// For records [0,10), [10,30) and [50,60) and offset 30, the first two go: 30 bytes leave the
// front of the buffer and the last record's pointer moves down by 30. A record that reaches past
// the offset is kept whole.
void zn_meta_data_array_drop_before(zn_meta_data_array* a, u64 offset) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  u64 n = array_get_length(a->records);
  u64 drop = 0;
  u64 bytes = 0;
  while (drop < n && record_at(a, drop)->offset + record_at(a, drop)->length <= offset) {
    bytes += record_at(a, drop)->length;
    ++drop;
  }
  if (drop == 0) return;
  u8* removed_end = a->buffer + bytes;
  std::memmove(a->buffer, a->buffer + bytes, a->used - bytes);
  a->used -= bytes;
  array_delete_range(a->records, 0, drop);
  for (u64 i = 0; i < array_get_length(a->records); ++i) {
    zn_meta_data* r = record_at(a, i);
    // Checked against the old address, before the shift: a surviving record's bytes must have lain
    // behind the removed ones.
    HX_ASSERT(r->data >= removed_end, "Pointer error.");
    r->data -= bytes;
  }
  // Gives memory back after a large burst, but never below the bytes still in use. It is reached
  // only when something was dropped.
  if (a->capacity > ZN_META_DATA_ARRAY_KEEP) {
    resize_buffer(a, std::max(a->used, ZN_META_DATA_ARRAY_KEEP));
  }
}

// Copies the gaps between records and then the tail. With data at offset 100, length 20 and a
// record [105,109), 5 bytes are copied, 4 skipped and 11 copied, giving 16.
void zn_meta_data_array_strip(const zn_meta_data_array* a, const u8* data, u64 data_offset,
                              u64 length, u8* out, u64 capacity, u64* out_length) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  HX_ASSERT(capacity >= length, "Filter buffer too small.");
  u64 n = array_get_length(a->records);
  if (n == 0) {
    if (length > 0) std::memcpy(out, data, length);
    *out_length = length;
    return;
  }
  u64 consumed = 0;
  u64 written = 0;
  for (u64 i = 0; i < n; ++i) {
    const zn_meta_data* r = record_at(a, i);
    // Every record in the array is visited, so one left over from before this data, or overlapping
    // its predecessor, asserts here.
    HX_ASSERT(r->offset >= data_offset + consumed, "Unexpected meta-data offset.");
    u64 gap = r->offset - data_offset - consumed;
    HX_ASSERT(consumed + gap <= length, "Miscalculation.");
    std::memcpy(out + written, data + consumed, gap);
    consumed += gap + r->length;
    written += gap;
  }
  // The loop tests where each record starts; this tests that the last one also ends inside the
  // data.
  HX_ASSERT(consumed <= length, "Miscalculation.");
  std::memcpy(out + written, data + consumed, length - consumed);
  *out_length = written + length - consumed;
  HX_ASSERT(*out_length <= length, "Filtering increased length!");
}

// Works from the last record to the first, so data moves towards the end of the buffer before its
// old place is overwritten. For the window [100,120) and records [105,109) and [112,114), 14
// stripped bytes come in. The final 6 move from 8 to 14 and 2 header bytes go in at 12; then 3
// move from 5 to 9 and 4 go in at 5. The first 5 never move.
u64 zn_meta_data_array_reinsert(const zn_meta_data_array* a, u64 start, u8* buffer, u64 offset,
                                u64 length) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  u64 first = 0;
  u64 count = 0;
  u64 bytes = 0;
  u64 range_end = 0;
  if (__builtin_add_overflow(offset, length, &range_end)) {
    return es_create(ZN_ERROR_CORRUPTION, "Meta-data does not fit the BLOB.");
  }
  // Records read back from a store may say anything: before moving a byte,
  // they must end inside 64 bits and follow each other without overlapping.
  u64 n = array_get_length(a->records);
  for (u64 i = start; i < n; ++i) {
    u64 end = 0;
    // Records may touch but not overlap; the last has no successor to compare with.
    if (!record_end(record_at(a, i), &end) || (i + 1 < n && end > record_at(a, i + 1)->offset)) {
      return es_create(ZN_ERROR_CORRUPTION, "Meta-data does not fit the BLOB.");
    }
    // Records past the window cannot affect it, so the check ends at the first one.
    if (record_at(a, i)->offset >= range_end) break;
  }
  zn_meta_data_array_find_range(a, start, offset, length, &first, &count, &bytes);
  if (count == 0) return 0;
  HX_ASSERT(first + count <= n, "Meta data count too high.");
  u64 end = length;
  u64 remaining = bytes;
  for (u64 k = first + count; k-- > first;) {
    const zn_meta_data* r = record_at(a, k);
    // Head is the part of a record that lies before the window, and inside is what remains after
    // cutting at the window's end too.
    u64 head = r->offset < offset ? offset - r->offset : 0;
    u64 inside = std::min(range_end - head - r->offset, r->length - head);
    // A record cut off by the window's end has no stream data after it in the window, so there is
    // nothing to move.
    if (inside == r->length - head) {
      u64 p = r->offset + r->length - offset;
      HX_ASSERT(end >= p, "End before start.");
      HX_ASSERT(p >= remaining, "Insert length.");
      HX_ASSERT(end <= length, "Overwrite [1].");
      std::memmove(buffer + p, buffer + p - remaining, end - p);
    }
    u64 at = r->offset + head - offset;
    HX_ASSERT(at + inside <= length, "Overwrite [2].");
    if (inside > 0) std::memcpy(buffer + at, r->data + head, inside);
    // What remains is the header bytes still to be placed, which is also how far the data before
    // this record must shift.
    remaining -= inside;
    // The next move stops where this record begins in the buffer, or at 0 if it began before the
    // window.
    end = r->offset - std::min(r->offset, offset);
  }
  return 0;
}

// Goes through all records without relying on their order. For [10,20) and [30,40) and the range
// [15,35), it returns 5 + 5 = 10.
u64 zn_meta_data_array_overlap(const zn_meta_data_array* a, u64 offset, u64 length) {
  zn_meta_data_array_check(a, HX_CHECK_LIGHT);
  u64 total = 0;
  u64 range_end = offset + length;
  for (u64 i = 0; i < array_get_length(a->records); ++i) {
    const zn_meta_data* r = record_at(a, i);
    u64 lo = std::max(r->offset, offset);
    u64 hi = std::min(r->offset + r->length, range_end);
    // Tested before subtracting, as a record outside the range would make the unsigned difference
    // wrap.
    if (hi > lo) total += hi - lo;
  }
  return total;
}
