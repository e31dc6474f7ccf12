/*
 * Keeps records about blob blocklets, each made of an offset, a hash, a cluster number or pattern,
 * two lengths and flags, either in a growable list or singly in a reusable holder. Both forms use
 * the same in-memory element, so moving a record between them is a plain copy of bytes and needs
 * equal hash widths on both sides. Serialising walks a list and writes a different, packed
 * little-endian layout, and deserialising appends records read from that layout to a list. A
 * holder must be filled from a list before its fields are read. Entry points check magic numbers
 * and assert on misuse, while a short disk buffer comes back as an error value.
 */
#include "zarnel/blob/zn_blob_blocklet.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/parse/zn_parsed_blocklet.h"

// The array's element size is derived from hash_width, and zn_blob_blocklet_list_wrap asserts that
// the two agree. Neither may change afterwards, because range copies compute byte counts from the
// width alone.
struct zn_blob_blocklet_list {
  u32 mag1;        // ZN_KIND_BLOB_BLOCKLET_LIST while alive
  array_t* array;  // elements of w + 24 bytes, owned
  u64 hash_width;  // w
  // Affects the disk form alone. In memory the unfiltered length has its slot either way, but a
  // list without this flag drops it when serialised and reads it back as 0.
  bool carries;    // stored elements hold the unfiltered length
  u32 mag2;        // ZN_BLOB_BLOCKLET_LIST_MAG2 while alive
};

// Holds a private copy of one element, so later changes to the list it was read from do not show
// here. The buffer is sized once from hash_width and reused by each read.
struct zn_blob_blocklet {
  u32 magic;       // ZN_KIND_BLOB_BLOCKLET while alive
  bool empty;      // no element copied in since creation or clear
  u64 hash_width;  // w
  u8* element;     // one element of w + 24 bytes, owned
};

namespace {

// The element in memory. Fields sit at fixed offsets and are moved with
// memcpy: w − 8 trailing hash bytes leave elements unaligned in the array.
constexpr u64 kOffset = 0;       // u64
// The pattern bit in the flags byte decides which of the two this is, so the value means nothing
// without kFlags.
constexpr u64 kCluster = 8;      // u32, cluster or pattern
constexpr u64 kDataLength = 12;  // u32
constexpr u64 kUnfiltered = 16;  // u32
constexpr u64 kFlags = 20;       // u8, then 3 bytes of padding
constexpr u64 kPartial = 24;     // u64, hash bytes 0..7 little-endian
constexpr u64 kRest = 32;        // hash bytes 8..w-1

// T must have the width given beside the offset constant, as nothing else ties the two together.
// Reading kCluster as u64, for example, would take in the data length as well.
template <class T>
T load(const u8* element, u64 at) {
  T v;
  memcpy(&v, element + at, sizeof v);
  return v;
}
template <class T>
void store(u8* element, u64 at, T v) {
  memcpy(element + at, &v, sizeof v);
}

// Needs w of at least 8, since w - 8 is unsigned and would wrap, and w readable bytes at hash.
// With w = 32, 8 hash bytes go to offset 24 and the other 24 to offset 32, ending at byte 56,
// which is w + 24.
void build_element(u8* e, u64 w, u64 offset, const u8* hash, u32 cluster_or_pattern,
                   u32 data_length, u32 unfiltered, u8 flags) {
  // Gives the three padding bytes after the flags a fixed value, as none of the stores below reach
  // them.
  memset(e, 0, zn_blob_blocklet_element_size(w));
  store(e, kOffset, offset);
  store(e, kCluster, cluster_or_pattern);
  store(e, kDataLength, data_length);
  store(e, kUnfiltered, unfiltered);
  e[kFlags] = flags;
  store(e, kPartial, hx_le_get64(hash));
  memcpy(e + kRest, hash + 8, w - 8);
}

// Undoes the split made by build_element. The first eight bytes were read as a little-endian
// number, so they must be written back the same way to restore their order on any host.
void copy_hash(const u8* e, u64 w, u8* hash) {
  hx_le_put64(hash, load<u64>(e, kPartial));
  memcpy(hash + 8, e + kRest, w - 8);
}

const u8* element_of(const zn_blob_blocklet_list* list, u64 n) {
  return static_cast<const u8*>(array_get_element(list->array, n));
}

void check_width(u64 a, u64 b) { HX_ASSERT(a == b, "Hash width mismatch."); }

// The getters for single blocklets pass through here, so reading one that was never filled, or was
// cleared, asserts instead of returning zeroes or a stale element.
const u8* filled(const zn_blob_blocklet* blocklet) {
  zn_blob_blocklet_check(blocklet);
  HX_ASSERT(!blocklet->empty, "Blocklet empty.");
  return blocklet->element;
}

// The source range [first, first + count) that a range copy takes; count 0
// means up to the end.
u64 range_count(const zn_blob_blocklet_list* source, u64 first, u64 count) {
  const u64 have = array_get_length(source->array);
  // With 5 elements and first = 2 this yields 3. An empty tail is refused, so copying "up to the
  // end" from an empty source asserts.
  if (count == 0) {
    HX_ASSERT(first < have, "Too few elements in array to copy.");
    return have - first;
  }
  // Compares with have - first instead of testing first + count, which could wrap for a huge
  // count. The first test keeps the subtraction from wrapping.
  HX_ASSERT(first <= have && count <= have - first, "Too few elements in array to copy.");
  return count;
}

}  // namespace

// Gives how many elements fit into a byte budget, at least 1 but never above cap. With w = 32 an
// element takes 56 bytes, so 4096 bytes give 73, or 50 if cap is 50. A budget of 40 bytes still
// gives 1, and a cap of 0 gives 0.
u64 zn_blob_blocklet_buffer_capacity(u64 hash_width, u64 cap, u64 bytes) {
  return std::min(cap, std::max<u64>(1, bytes / zn_blob_blocklet_element_size(hash_width)));
}

// ------------------------------------------------------------------ lists

zn_blob_blocklet_list* zn_blob_blocklet_list_create(u64 hash_width, bool carries_length) {
  HX_ASSERT(hash_width >= ZN_BLOB_BLOCKLET_MIN_HASH_WIDTH, "Hash length too short.");
  return zn_blob_blocklet_list_wrap(hash_width, carries_length,
                                    array_create(zn_blob_blocklet_element_size(hash_width)));
}

// Takes over the array: zn_blob_blocklet_list_destroy will destroy it, so the caller must not. The
// array may already hold elements, which must have the layout that build_element produces.
zn_blob_blocklet_list* zn_blob_blocklet_list_wrap(u64 hash_width, bool carries_length,
                                                  array_t* array) {
  HX_ASSERT(hash_width >= ZN_BLOB_BLOCKLET_MIN_HASH_WIDTH, "Hash length too short.");
  HX_ASSERT(array != nullptr &&
                array_get_element_size(array) == zn_blob_blocklet_element_size(hash_width),
            "Array inconsistent with hash width.");
  auto* list = static_cast<zn_blob_blocklet_list*>(mb_allocate(sizeof(zn_blob_blocklet_list)));
  *list = zn_blob_blocklet_list{};
  list->array = array;
  list->hash_width = hash_width;
  list->carries = carries_length;
  hx_guard_set(list, ZN_KIND_BLOB_BLOCKLET_LIST, ZN_BLOB_BLOCKLET_LIST_MAG2);
  return list;
}

// Tests both ends of the structure, so an overwrite that reaches either magic number shows up at
// the next call.
void zn_blob_blocklet_list_check(const zn_blob_blocklet_list* list) {
  HX_GUARD_CHECK(list, ZN_KIND_BLOB_BLOCKLET_LIST, ZN_BLOB_BLOCKLET_LIST_MAG2,
                 "BLOB blocklet list is NULL.", "Leading magic.", "Trailing magic.");
}

zn_blob_blocklet_list* zn_blob_blocklet_list_duplicate(const zn_blob_blocklet_list* list) {
  zn_blob_blocklet_list_check(list);
  return zn_blob_blocklet_list_wrap(list->hash_width, list->carries, array_duplicate(list->array));
}

// Accepts null as a no-op. The array goes first, while the list still holds its pointer, and the
// magic numbers are cleared before the memory is released.
void zn_blob_blocklet_list_destroy(zn_blob_blocklet_list* list) {
  if (list == nullptr) return;
  zn_blob_blocklet_list_check(list);
  array_destroy(list->array);
  hx_guard_clear(list, ZN_KIND_BLOB_BLOCKLET_LIST, ZN_BLOB_BLOCKLET_LIST_MAG2);
  mb_free(list);
}

// Takes cluster and pattern separately and stores one of them. With the pattern flag set, cluster
// must be 0 and any pattern is allowed, 0 included. Without it, cluster must be nonzero and
// pattern 0. The checks run before the array grows, so a rejected call adds no element.
void zn_blob_blocklet_list_add(zn_blob_blocklet_list* list, u64 offset, const u8* hash,
                               u64 hash_width, u32 cluster, u32 pattern, u32 data_length,
                               u32 unfiltered_length, u8 flags) {
  zn_blob_blocklet_list_check(list);
  HX_ASSERT(hash != nullptr, "Hash pointer is NULL.");
  HX_ASSERT(hash_width >= ZN_BLOB_BLOCKLET_MIN_HASH_WIDTH, "Hash too narrow.");
  check_width(list->hash_width, hash_width);
  u32 value;
  if ((flags & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0) {
    HX_ASSERT(cluster == 0, "Expecting no cluster number.");
    value = pattern;
  } else {
    HX_ASSERT(cluster != 0, "Expecting cluster number.");
    HX_ASSERT(pattern == 0, "Expecting no pattern.");
    value = cluster;
  }
  // Built in place: a store adds one element per blocklet.
  array_append(list->array, nullptr);
  build_element(static_cast<u8*>(array_get_last(list->array)), hash_width, offset, hash, value,
                data_length, unfiltered_length, flags);
}

// Copies the element whole, including its unfiltered length, even if this list does not carry that
// length to disk.
void zn_blob_blocklet_list_append(zn_blob_blocklet_list* list, const zn_blob_blocklet* blocklet) {
  zn_blob_blocklet_list_check(list);
  const u8* e = filled(blocklet);
  check_width(list->hash_width, blocklet->hash_width);
  array_append(list->array, e);
}

// Overwrites whatever the blocklet held, so one holder can serve a whole loop without being
// cleared in between. The width check matters because the copy is sized by the list, while the
// buffer was sized by the blocklet.
void zn_blob_blocklet_list_get(const zn_blob_blocklet_list* list, u64 n,
                               zn_blob_blocklet* blocklet) {
  zn_blob_blocklet_list_check(list);
  zn_blob_blocklet_check(blocklet);
  check_width(list->hash_width, blocklet->hash_width);
  memcpy(blocklet->element, element_of(list, n), zn_blob_blocklet_element_size(list->hash_width));
  blocklet->empty = false;
}

u64 zn_blob_blocklet_list_get_offset(const zn_blob_blocklet_list* list, u64 n) {
  zn_blob_blocklet_list_check(list);
  return load<u64>(element_of(list, n), kOffset);
}
u64 zn_blob_blocklet_list_get_data_length(const zn_blob_blocklet_list* list, u64 n) {
  zn_blob_blocklet_list_check(list);
  return load<u32>(element_of(list, n), kDataLength);
}
u64 zn_blob_blocklet_list_get_length(const zn_blob_blocklet_list* list, u64 n) {
  zn_blob_blocklet_list_check(list);
  return load<u32>(element_of(list, n), kUnfiltered);
}
u64 zn_blob_blocklet_list_get_partial_hash(const zn_blob_blocklet_list* list, u64 n) {
  zn_blob_blocklet_list_check(list);
  return load<u64>(element_of(list, n), kPartial);
}
void zn_blob_blocklet_list_get_hash(const zn_blob_blocklet_list* list, u64 n, u8* hash,
                                    u64 hash_width) {
  zn_blob_blocklet_list_check(list);
  HX_ASSERT(hash != nullptr, "Hash pointer is NULL.");
  HX_ASSERT(hash_width == list->hash_width, "Hash length mismatch.");
  copy_hash(element_of(list, n), hash_width, hash);
}

u64 zn_blob_blocklet_list_get_count(const zn_blob_blocklet_list* list) {
  zn_blob_blocklet_list_check(list);
  return array_get_length(list->array);
}
void zn_blob_blocklet_list_set_count(zn_blob_blocklet_list* list, u64 count) {
  zn_blob_blocklet_list_check(list);
  array_set_length(list->array, count);
}
void zn_blob_blocklet_list_reserve(zn_blob_blocklet_list* list, u64 count) {
  zn_blob_blocklet_list_check(list);
  array_set_minimum_capacity(list->array, count);
}
u64 zn_blob_blocklet_list_get_reserved(const zn_blob_blocklet_list* list) {
  zn_blob_blocklet_list_check(list);
  return array_get_capacity(list->array);
}
u64 zn_blob_blocklet_list_get_hash_width(const zn_blob_blocklet_list* list) {
  zn_blob_blocklet_list_check(list);
  return list->hash_width;
}
bool zn_blob_blocklet_list_carries_length(const zn_blob_blocklet_list* list) {
  zn_blob_blocklet_list_check(list);
  return list->carries;
}
u64 zn_blob_blocklet_list_buffer_capacity(const zn_blob_blocklet_list* list, u64 cap, u64 bytes) {
  zn_blob_blocklet_list_check(list);
  return zn_blob_blocklet_buffer_capacity(list->hash_width, cap, bytes);
}

// Resolves a count of 0 before delegating, and takes the destination's length before anything is
// inserted. Appending a list to itself therefore duplicates just the elements it had at the start.
void zn_blob_blocklet_list_append_range(zn_blob_blocklet_list* destination,
                                        const zn_blob_blocklet_list* source, u64 first, u64 count) {
  zn_blob_blocklet_list_check(destination);
  zn_blob_blocklet_list_check(source);
  check_width(destination->hash_width, source->hash_width);
  zn_blob_blocklet_list_insert_range(destination, array_get_length(destination->array), source,
                                     first, range_count(source, first, count));
}

// Elements from position onwards move up to make room. For a list A B C, inserting its own range
// first = 1, count = 2 at position 0 gives B C A B C, because B and C were saved before the gap
// opened.
void zn_blob_blocklet_list_insert_range(zn_blob_blocklet_list* destination, u64 position,
                                        const zn_blob_blocklet_list* source, u64 first, u64 count) {
  zn_blob_blocklet_list_check(destination);
  zn_blob_blocklet_list_check(source);
  check_width(destination->hash_width, source->hash_width);
  const u64 n = range_count(source, first, count);
  const u64 size = zn_blob_blocklet_element_size(source->hash_width);
  // Copied aside first: the source may be the destination, whose buffer
  // the gap moves.
  std::vector<u8> taken(n * size);
  if (n != 0) memcpy(taken.data(), element_of(source, first), n * size);
  array_insert_zeroed(destination->array, position, n);
  if (n != 0) memcpy(array_get_element(destination->array, position), taken.data(), n * size);
}

void zn_blob_blocklet_list_delete_range(zn_blob_blocklet_list* list, u64 first, u64 count) {
  zn_blob_blocklet_list_check(list);
  array_delete_range(list->array, first, count);
}

// Lists of different widths are unequal without their arrays being compared. The carries setting
// is not considered, so equal lists may still serialise differently.
bool zn_blob_blocklet_list_equal(const zn_blob_blocklet_list* a, const zn_blob_blocklet_list* b) {
  zn_blob_blocklet_list_check(a);
  zn_blob_blocklet_list_check(b);
  return a->hash_width == b->hash_width && array_equal(a->array, b->array);
}

// The number of bytes zn_blob_blocklet_list_serialise advances the cursor by, for sizing the
// buffer beforehand.
u64 zn_blob_blocklet_list_serialised_size(const zn_blob_blocklet_list* list) {
  zn_blob_blocklet_list_check(list);
  return array_get_length(list->array) *
         zn_blob_blocklet_disk_element_size(list->hash_width, list->carries);
}

// Needs room for zn_blob_blocklet_list_serialised_size bytes at the cursor, which ends up just
// past the last element. The element count is not written, so the caller must record it for
// reading back.
void zn_blob_blocklet_list_serialise(const zn_blob_blocklet_list* list, u8** cursor) {
  zn_blob_blocklet_list_check(list);
  HX_ASSERT(cursor != nullptr && *cursor != nullptr, "Null data passed.");
  const u64 w = list->hash_width;
  u8* at = *cursor;
  for (u64 i = 0, n = array_get_length(list->array); i < n; i++) {
    const u8* e = element_of(list, i);
    hx_le_put64(at, load<u64>(e, kOffset));
    // On disk the hash is contiguous and precedes the other fields. With w = 32 it fills bytes 8
    // to 39, followed by the cluster or pattern at 40, the data length at 44, the flags at 48 and,
    // if carried, the unfiltered length at 49.
    copy_hash(e, w, at + 8);
    hx_le_put32(at + w + 8, load<u32>(e, kCluster));
    hx_le_put32(at + w + 12, load<u32>(e, kDataLength));
    at[w + 16] = e[kFlags];
    if (list->carries) hx_le_put32(at + w + 17, load<u32>(e, kUnfiltered));
    at += zn_blob_blocklet_disk_element_size(w, list->carries);
  }
  *cursor = at;
}

// Appends to whatever the list already holds and returns 0 on success. The list's width and
// carries setting must match those used for writing, as the data records neither. On error both
// list and cursor stay as they were. The caller has to work out the remaining bytes from how far
// the cursor moved.
u64 zn_blob_blocklet_list_deserialise(zn_blob_blocklet_list* list, u64 count, const u8** cursor,
                                      u64 available) {
  zn_blob_blocklet_list_check(list);
  HX_ASSERT(cursor != nullptr && (*cursor != nullptr || available == 0), "Null data passed.");
  const u64 w = list->hash_width;
  const u64 size = zn_blob_blocklet_disk_element_size(w, list->carries);
  // The count came from disk: it may promise more than the bytes hold, and
  // only bytes actually present may decide what is allocated.
  u64 total;
  // The product can overflow for a corrupt count, and a wrapped total could look small enough to
  // pass. For elements of 49 bytes, a count of 3 needs 147 bytes, so 146 available bytes are
  // refused.
  if (__builtin_mul_overflow(count, size, &total) || total > available)
    return es_create(ZN_ERROR_CORRUPTION, "Blocklet list is too short.");
  const u64 first = array_get_length(list->array);
  // Makes room for the whole batch at once, so the loop fills existing slots without growing the
  // array.
  array_insert_zeroed(list->array, first, count);
  const u8* at = *cursor;
  for (u64 i = 0; i < count; i++) {
    auto* e = static_cast<u8*>(array_get_element(list->array, first + i));
    build_element(e, w, hx_le_get64(at), at + 8, hx_le_get32(at + w + 8), hx_le_get32(at + w + 12),
                  list->carries ? hx_le_get32(at + w + 17) : 0, at[w + 16]);
    at += size;
  }
  *cursor = at;
  return 0;
}

// ------------------------------------------------------------------ blocklets

zn_blob_blocklet* zn_blob_blocklet_create(u64 hash_width) {
  HX_ASSERT(hash_width >= ZN_BLOB_BLOCKLET_MIN_HASH_WIDTH, "Hash width too small.");
  auto* b = static_cast<zn_blob_blocklet*>(mb_allocate(sizeof(zn_blob_blocklet)));
  *b = zn_blob_blocklet{};
  b->element = static_cast<u8*>(mb_allocate(zn_blob_blocklet_element_size(hash_width)));
  memset(b->element, 0, zn_blob_blocklet_element_size(hash_width));
  b->hash_width = hash_width;
  b->empty = true;
  b->magic = ZN_KIND_BLOB_BLOCKLET;
  return b;
}

zn_blob_blocklet* zn_blob_blocklet_list_create_blocklet(const zn_blob_blocklet_list* list) {
  zn_blob_blocklet_list_check(list);
  return zn_blob_blocklet_create(list->hash_width);
}

void zn_blob_blocklet_check(const zn_blob_blocklet* blocklet) {
  HX_ASSERT(blocklet != nullptr, "BLOB blocklet is NULL.");
  HX_ASSERT(blocklet->magic == ZN_KIND_BLOB_BLOCKLET, "Leading magic.");
}

void zn_blob_blocklet_destroy(zn_blob_blocklet* blocklet) {
  if (blocklet == nullptr) return;
  zn_blob_blocklet_check(blocklet);
  mb_free(blocklet->element);
  // Inverted before the release so that the block no longer carries the magic number of a live
  // blocklet.
  blocklet->magic = ~ZN_KIND_BLOB_BLOCKLET;
  mb_free(blocklet);
}

// Sets the flag and leaves the old bytes in place, where the getters can no longer reach them. The
// buffer stays allocated for the next read.
void zn_blob_blocklet_clear(zn_blob_blocklet* blocklet) {
  zn_blob_blocklet_check(blocklet);
  blocklet->empty = true;
}
bool zn_blob_blocklet_is_empty(const zn_blob_blocklet* blocklet) {
  zn_blob_blocklet_check(blocklet);
  return blocklet->empty;
}
u64 zn_blob_blocklet_get_hash_width(const zn_blob_blocklet* blocklet) {
  zn_blob_blocklet_check(blocklet);
  return blocklet->hash_width;
}

u64 zn_blob_blocklet_get_offset(const zn_blob_blocklet* blocklet) {
  return load<u64>(filled(blocklet), kOffset);
}
u64 zn_blob_blocklet_get_partial_hash(const zn_blob_blocklet* blocklet) {
  return load<u64>(filled(blocklet), kPartial);
}
u32 zn_blob_blocklet_get_data_length(const zn_blob_blocklet* blocklet) {
  return load<u32>(filled(blocklet), kDataLength);
}
u32 zn_blob_blocklet_get_length(const zn_blob_blocklet* blocklet) {
  return load<u32>(filled(blocklet), kUnfiltered);
}
u8 zn_blob_blocklet_get_flags(const zn_blob_blocklet* blocklet) { return filled(blocklet)[kFlags]; }
// True if at least one bit of the mask is set, not necessarily all of them. A mask of 0 gives
// false.
bool zn_blob_blocklet_test_flag(const zn_blob_blocklet* blocklet, u8 flags) {
  return (filled(blocklet)[kFlags] & flags) != 0;
}
// Returns 0 for a pattern blocklet, which cannot be confused with a real cluster because
// zn_blob_blocklet_list_add refuses cluster 0.
u32 zn_blob_blocklet_get_cluster_number(const zn_blob_blocklet* blocklet) {
  const u8* e = filled(blocklet);
  return (e[kFlags] & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0 ? 0 : load<u32>(e, kCluster);
}
// Returns 0 for a blocklet stored in a cluster, but 0 is also a valid pattern, so test the pattern
// flag to tell the two apart.
u32 zn_blob_blocklet_get_pattern(const zn_blob_blocklet* blocklet) {
  const u8* e = filled(blocklet);
  return (e[kFlags] & ZN_BLOB_BLOCKLET_FLAG_PATTERN) != 0 ? load<u32>(e, kCluster) : 0;
}
void zn_blob_blocklet_get_hash(const zn_blob_blocklet* blocklet, u8* hash, u64 hash_width) {
  const u8* e = filled(blocklet);
  HX_ASSERT(hash != nullptr, "Hash pointer is NULL.");
  HX_ASSERT(hash_width == blocklet->hash_width, "Hash length mismatch.");
  copy_hash(e, hash_width, hash);
}

// Compares the kind, the cluster or pattern value and the first eight hash bytes. Offset, lengths,
// other flags and the rest of the hash are ignored, so a true result does not mean that the full
// hashes agree.
bool zn_blob_blocklet_same(const zn_blob_blocklet* a, const zn_blob_blocklet* b) {
  const u8* x = filled(a);
  const u8* y = filled(b);
  // The XOR leaves the pattern bit set when just one side is a pattern, which keeps cluster 7 from
  // matching pattern 7.
  return ((x[kFlags] ^ y[kFlags]) & ZN_BLOB_BLOCKLET_FLAG_PATTERN) == 0 &&
         load<u32>(x, kCluster) == load<u32>(y, kCluster) &&
         load<u64>(x, kPartial) == load<u64>(y, kPartial);
}

// ------------------------------------------------------------------ parsed blocklets

bool zn_parsed_blocklet_partial_hash_matches(const zn_parsed_blocklet* parsed,
                                             const zn_blob_blocklet* blocklet) {
  HX_ASSERT(parsed != nullptr, "Parsed blocklet is NULL.");
  // Fetched before the width test, so an empty blocklet asserts even when the parsed hash is too
  // short to compare.
  const u64 partial = zn_blob_blocklet_get_partial_hash(blocklet);
  // A parsed hash under eight bytes cannot fill a partial hash, so it counts as no match.
  if (zn_parsed_blocklet_get_hash_width(parsed) < 8) return false;
  return zn_parsed_blocklet_get_partial_hash(parsed) == partial;
}
