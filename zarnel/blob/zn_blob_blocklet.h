// A BLOB's blocklet list: one element per blocklet, in the order the
// blocklets were added (the storage order), each with the blocklet's offset
// in the BLOB, its hash, the cluster holding its data or the pattern it
// repeats, its stored data length, its unfiltered length (the BLOB bytes it
// stands for, filtered-out meta-data included) and its flags. A BLOB
// blocklet is one element copied out for a caller.
//
// Hash width w (at least 8): the BLOB header's (zn_blob_header_get_hash_
// width): the pool's full width for "Full hash" BLOBs, else 8. The first 8
// hash bytes read little-endian are the partial hash, by which clusters
// find a blocklet.
//
// Stored element (little-endian, w + 17 bytes, or w + 21 when the list
// carries lengths, as a BLOB with "Support non-linear" does):
//   offset u64 @0, hash bytes 0..7 @8 (the partial hash), hash bytes
//   8..w-1 @16, cluster or pattern u32 @w+8, data length u32 @w+12, flags
//   u8 @w+16, unfiltered length u32 @w+17 (only with lengths).
// Elements follow each other directly; the record around them (count,
// elements, digest) is the BLOB sub-tree's. Without carried lengths an
// element reads back with unfiltered length 0 (the BLOB derives it from the
// offsets).
//
// In memory an element takes w + 24 bytes (ZN_BLOB_BLOCKLET_ELEMENT_SIZE);
// that size decides how many fit a BLOB's blocklet buffer.
//
// Failures: everything here is a caller's misuse and asserts (NULL objects
// and broken guard words, "Hash width mismatch." between two objects,
// "Blocklet empty.", the field rules of zn_blob_blocklet_list_add, ranges
// out of bounds), except reading stored elements, which returns error 6
// when the bytes given cannot hold them.
//
// Ownership: create, duplicate and wrap return objects the caller
// destroys; a wrapped array belongs to the list from then on.
//
// Thread safety: none; a BLOB's list is used under the BLOB's mutex, and
// lists and blocklets a caller creates are its own.
#ifndef ZARNEL_BLOB_ZN_BLOB_BLOCKLET_H
#define ZARNEL_BLOB_ZN_BLOB_BLOCKLET_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct zn_blob_blocklet;
struct zn_blob_blocklet_list;
struct zn_parsed_blocklet;

inline constexpr u32 ZN_BLOB_BLOCKLET_LIST_MAG2 = 0xD1F03F05;

// Blocklet flags (u8).
enum : u8 {
  ZN_BLOCKLET_FLAG_METADATA = 1,        // filtered-out meta-data; adds nothing to the length
  ZN_BLOCKLET_FLAG_NEW = 2,             // written into a cluster by this BLOB's store
  ZN_BLOCKLET_FLAG_BUDGET_LIMITED = 4,  // stored under a BLOB budget
  ZN_BLOCKLET_FLAG_PATTERN = 8,         // cluster-or-pattern holds a pattern; no cluster
  ZN_BLOCKLET_FLAG_HOLE_FILLER = 16,    // zeros that filled a hole of the stream
};

inline constexpr u64 ZN_BLOB_BLOCKLET_MIN_HASH_WIDTH = 8;

// Bytes of one element in memory.
inline constexpr u64 zn_blob_blocklet_element_size(u64 hash_width) { return hash_width + 24; }
// Bytes of one stored element: w + 17, or w + 21 with lengths.
inline constexpr u64 zn_blob_blocklet_disk_element_size(u64 hash_width, bool carries_length) {
  return hash_width + (carries_length ? 21 : 17);
}

// How many elements a buffer of `bytes` holds: min(cap, max(1, bytes /
// (w + 24))).
u64 zn_blob_blocklet_buffer_capacity(u64 hash_width, u64 cap, u64 bytes);

// ------------------------------------------------------------------ lists

// An empty list ("Hash length too short." below 8).
zn_blob_blocklet_list* zn_blob_blocklet_list_create(u64 hash_width, bool carries_length);
// A list around `array`, whose elements must be w + 24 bytes ("Array
// inconsistent with hash width."); the array is the list's from now on.
zn_blob_blocklet_list* zn_blob_blocklet_list_wrap(u64 hash_width, bool carries_length,
                                                  array_t* array);
zn_blob_blocklet_list* zn_blob_blocklet_list_duplicate(const zn_blob_blocklet_list* list);
// Frees the array and the list. NULL does nothing.
void zn_blob_blocklet_list_destroy(zn_blob_blocklet_list* list);
// "BLOB blocklet list is NULL.", "Leading magic.", "Trailing magic.".
void zn_blob_blocklet_list_check(const zn_blob_blocklet_list* list);

// Appends an element built from fields. `hash` holds `hash_width` bytes
// ("Hash too narrow." below 8; the list's width or "Hash width
// mismatch."). With ZN_BLOCKLET_FLAG_PATTERN the cluster must be 0
// ("Expecting no cluster number.") and the pattern is stored; otherwise the
// cluster must not be 0 ("Expecting cluster number.") and the pattern must
// be 0 ("Expecting no pattern.").
void zn_blob_blocklet_list_add(zn_blob_blocklet_list* list, u64 offset, const u8* hash,
                               u64 hash_width, u32 cluster, u32 pattern, u32 data_length,
                               u32 unfiltered_length, u8 flags);
// Appends a copy of a non-empty blocklet's element.
void zn_blob_blocklet_list_append(zn_blob_blocklet_list* list, const zn_blob_blocklet* blocklet);
// Copies element n into `blocklet` and marks it not empty (n past the end
// asserts).
void zn_blob_blocklet_list_get(const zn_blob_blocklet_list* list, u64 n,
                               zn_blob_blocklet* blocklet);
u64 zn_blob_blocklet_list_get_offset(const zn_blob_blocklet_list* list, u64 n);
u64 zn_blob_blocklet_list_get_data_length(const zn_blob_blocklet_list* list, u64 n);
// The unfiltered length.
u64 zn_blob_blocklet_list_get_length(const zn_blob_blocklet_list* list, u64 n);
u64 zn_blob_blocklet_list_get_partial_hash(const zn_blob_blocklet_list* list, u64 n);
// Writes the full hash, `hash_width` bytes ("Hash pointer is NULL.", "Hash
// length mismatch.").
void zn_blob_blocklet_list_get_hash(const zn_blob_blocklet_list* list, u64 n, u8* hash,
                                    u64 hash_width);

u64 zn_blob_blocklet_list_get_count(const zn_blob_blocklet_list* list);
// New elements are zero; 0 empties the list.
void zn_blob_blocklet_list_set_count(zn_blob_blocklet_list* list, u64 count);
// Keeps room for at least `count` elements.
void zn_blob_blocklet_list_reserve(zn_blob_blocklet_list* list, u64 count);
u64 zn_blob_blocklet_list_get_reserved(const zn_blob_blocklet_list* list);
u64 zn_blob_blocklet_list_get_hash_width(const zn_blob_blocklet_list* list);
bool zn_blob_blocklet_list_carries_length(const zn_blob_blocklet_list* list);
// zn_blob_blocklet_buffer_capacity with the list's width.
u64 zn_blob_blocklet_list_buffer_capacity(const zn_blob_blocklet_list* list, u64 cap, u64 bytes);

// Appends source elements first .. first + count − 1; count 0 means up to
// the end and needs first < the source count. A source too short asserts
// "Too few elements in array to copy.".
void zn_blob_blocklet_list_append_range(zn_blob_blocklet_list* destination,
                                        const zn_blob_blocklet_list* source, u64 first, u64 count);
// Opens a gap of `count` elements at `position` and copies source elements
// first .. first + count − 1 into it (asserts as append_range).
void zn_blob_blocklet_list_insert_range(zn_blob_blocklet_list* destination, u64 position,
                                        const zn_blob_blocklet_list* source, u64 first, u64 count);
void zn_blob_blocklet_list_delete_range(zn_blob_blocklet_list* list, u64 first, u64 count);
// Same width and byte-identical elements.
bool zn_blob_blocklet_list_equal(const zn_blob_blocklet_list* a, const zn_blob_blocklet_list* b);

// Stored bytes of the whole list: count x the stored element size.
u64 zn_blob_blocklet_list_serialised_size(const zn_blob_blocklet_list* list);
// Writes every element in list order at *cursor and advances it. REQUIRES:
// room for zn_blob_blocklet_list_serialised_size bytes.
void zn_blob_blocklet_list_serialise(const zn_blob_blocklet_list* list, u8** cursor);
// Appends `count` stored elements read from *cursor, which holds
// `available` bytes, and advances it. Fewer bytes than count x the stored
// element size (the product checked in 64 bits) is error 6 "Blocklet list
// is too short." with nothing appended and the cursor unchanged.
u64 zn_blob_blocklet_list_deserialise(zn_blob_blocklet_list* list, u64 count, const u8** cursor,
                                      u64 available);

// ------------------------------------------------------------------ blocklets

// An empty blocklet ("Hash width too small." below 8).
zn_blob_blocklet* zn_blob_blocklet_create(u64 hash_width);
// An empty blocklet of the list's width.
zn_blob_blocklet* zn_blob_blocklet_list_create_blocklet(const zn_blob_blocklet_list* list);
// NULL does nothing.
void zn_blob_blocklet_destroy(zn_blob_blocklet* blocklet);
// "BLOB blocklet is NULL.", "Leading magic.".
void zn_blob_blocklet_check(const zn_blob_blocklet* blocklet);
// Marks it empty.
void zn_blob_blocklet_clear(zn_blob_blocklet* blocklet);
bool zn_blob_blocklet_is_empty(const zn_blob_blocklet* blocklet);
u64 zn_blob_blocklet_get_hash_width(const zn_blob_blocklet* blocklet);

// Getters of a non-empty blocklet ("Blocklet empty." otherwise).
u64 zn_blob_blocklet_get_offset(const zn_blob_blocklet* blocklet);
u64 zn_blob_blocklet_get_partial_hash(const zn_blob_blocklet* blocklet);
u32 zn_blob_blocklet_get_data_length(const zn_blob_blocklet* blocklet);
// The unfiltered length.
u32 zn_blob_blocklet_get_length(const zn_blob_blocklet* blocklet);
u8 zn_blob_blocklet_get_flags(const zn_blob_blocklet* blocklet);
// True when any of `flags` is set.
bool zn_blob_blocklet_test_flag(const zn_blob_blocklet* blocklet, u8 flags);
// 0 for a pattern blocklet.
u32 zn_blob_blocklet_get_cluster_number(const zn_blob_blocklet* blocklet);
// 0 for a blocklet that is no pattern.
u32 zn_blob_blocklet_get_pattern(const zn_blob_blocklet* blocklet);
// Writes the full hash ("Hash length mismatch." when hash_width differs).
void zn_blob_blocklet_get_hash(const zn_blob_blocklet* blocklet, u8* hash, u64 hash_width);
// Same pattern bit, same cluster-or-pattern value, same partial hash;
// offsets, lengths and the rest of the hash are not compared.
bool zn_blob_blocklet_same(const zn_blob_blocklet* a, const zn_blob_blocklet* b);

// ------------------------------------------------------------------ parsed blocklets

// True when the BLOB blocklet's partial hash equals the first 8 bytes of
// the parsed blocklet's hash read little-endian. A parsed blocklet whose
// hash is narrower than 8 bytes matches nothing.
bool zn_parsed_blocklet_partial_hash_matches(const zn_parsed_blocklet* parsed,
                                             const zn_blob_blocklet* blocklet);

#endif
