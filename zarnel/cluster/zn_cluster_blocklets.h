// The blocklet table of one cluster: one packed entry per blocklet whose
// data lies in the cluster body, in body order (indices 0 to count - 1),
// plus the identities of blocklets that compaction removed (compacted
// entries, kept at the top of the same array and growing downward). The
// reference counts live in an array of their own, so the frequent count
// changes leave the packed entries and their cached digest alone; the
// body offsets are never stored, they are running sums of the serialised
// lengths rebuilt on load. Running counters (placeholders, skipped
// compression and dedupe, RCVOL, unreferenced and suspect with their
// lengths) answer without a scan.
//
// Packed entry, little-endian, no padding; each width is w(v) = 1 below
// 256, 2 below 65536, 3 below 2^24, else 4, of the create-time setting
// MaximumBlockletLength (Max):
//   serialised length  w(Max + 4)  bytes of the element in the body, its
//                                  4-byte element header included; 0 for an
//                                  open placeholder
//   length             w(Max)      uncompressed data length
//   data length        w(Max)      the length counted in the statistics
//   flags              4           ZN_BLOCKLET_FLAG_* below
//   hash               hash width  of the pool's HashFunction
// With the defaults (Max 32768, MD5) the entry is 26 bytes.
//
// The cluster header record (the table's stored form; offsets from the
// start of the header log's entry, whose first 64 bytes are the log's):
//   64   u32 cluster number        68  u32 blocklet count n
//   72   u32 integrity tag         76  u32 compacted count c
//   80   u64 header write count    88  u32 body length
//   92   60 zero bytes             152 MD5 of bytes 64-151 ("header summary")
//   168  n x u32 reference counts, then their MD5 ("blocklet reference")
//   184 + 4n  the n packed entries, then the c compacted entries from array
//        index capacity - c upward, then zeros up to record size - 16
//   record size - 16  MD5 of the bytes from 184 + 4n ("blocklet main")
// record size = round_up(capacity x (entry size + 4) + 200,
// ClusterHeaderRoundUpSize_). This module writes and reads from offset
// 168; the summary belongs to the cluster header (zn_cluster_header.h).
//
// Capacity: x = ClusterBodySize / MeanBlockletLength; capacity =
// trunc(x + 2.33 x 10^(0.501 log10 x - 0.37)) + 1, doubled when the pool's
// initial compression function is not 0 (1070 with the defaults, 40 on the
// small test profile).
//
// Ownership: create and duplicate return a table the caller destroys.
// Pointers returned by get_hash stay valid until the entry changes.
//
// Failures: misuse asserts (guard words, invariants, indices, fields out of
// bounds, a full table, the unreferenced counters going wrong); the texts
// are given per function. Stored bytes are trusted only after
// verify_record and the header's record validation
// (zn_cluster_header_validate_record): deserialise asserts on what those
// refuse.
//
// Thread safety: none; the holder of the cluster is the only user.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_BLOCKLETS_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_BLOCKLETS_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/parse/zn_blocklet_hash.h"

struct log_object;
struct rope;
struct zn_cluster_blocklets;
struct zn_settings;
struct zn_states;

inline constexpr u32 ZN_CLUSTER_BLOCKLETS_MAG2 = 0x89B8BAA8;

// Blocklet flags, by value as other modules and stored records use them.
enum : u32 {
  ZN_BLOCKLET_FLAG_PLACEHOLDER = 0x2,            // no data in the body (added so, or found corrupt)
  ZN_BLOCKLET_FLAG_DUPLICATED = 0x8,             // a further copy was stored elsewhere
  ZN_BLOCKLET_FLAG_DUPLICATE = 0x10,             // stored although a copy existed
  ZN_BLOCKLET_FLAG_COMPRESSED = 0x20,            // the element is compressed
  ZN_BLOCKLET_FLAG_META_DATA = 0x80,             // holds meta-data records
  ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION = 0x100,  // stored plain on request
  ZN_BLOCKLET_FLAG_SKIPPED_DEDUPE = 0x200,       // stored without deduplication
  ZN_BLOCKLET_FLAG_COMPACTED = 0x400,            // compacted entries only
  ZN_BLOCKLET_FLAG_EXCLUDED = 0x1000,            // left out of the unreferenced hashes
  ZN_BLOCKLET_FLAG_BUDGET_LIMITED = 0x2000,      // counted in the budget-limited figures
  ZN_BLOCKLET_FLAG_RECONSTRUCTED = 0x8000,       // rebuilt from the body
  ZN_BLOCKLET_FLAG_INCOMPRESSIBLE = 0x10000,     // compression did not shrink it
  ZN_BLOCKLET_FLAG_SUSPECT = 0x20000,            // the reference count is not trusted
  ZN_BLOCKLET_FLAG_RCVOL = 0x40000,              // marked by online reference verification
};

// Offsets inside the cluster header record, from the log entry's start.
inline constexpr u32 ZN_CLUSTER_RECORD_SUMMARY = 64;  // the header's 104 bytes
inline constexpr u32 ZN_CLUSTER_RECORD_SUMMARY_DIGEST = 152;
inline constexpr u32 ZN_CLUSTER_RECORD_BLOCKLETS = 168;  // this module's part
// The summary's fields, from its start (the log entry + 64).
inline constexpr u32 ZN_CLUSTER_SUMMARY_NUMBER = 0;        // u32
inline constexpr u32 ZN_CLUSTER_SUMMARY_COUNT = 4;         // u32 n
inline constexpr u32 ZN_CLUSTER_SUMMARY_TAG = 8;           // u32 integrity tag
inline constexpr u32 ZN_CLUSTER_SUMMARY_COMPACTED = 12;    // u32 c
inline constexpr u32 ZN_CLUSTER_SUMMARY_WRITE_COUNT = 16;  // u64
inline constexpr u32 ZN_CLUSTER_SUMMARY_BODY_LENGTH = 24;  // u32
inline constexpr u32 ZN_CLUSTER_SUMMARY_DIGESTED = 88;     // bytes under its digest
inline constexpr u32 ZN_CLUSTER_SUMMARY_SIZE = 104;        // the digest included

// The value that removes the reference-count override.
inline constexpr u64 ZN_CLUSTER_BLOCKLETS_NO_OVERRIDE = 0x8000000000000000ULL;

// The copy of one entry readers and writers exchange. The hash is a whole
// zn_blocklet_hash of the pool's hash width (get_entry initialises it).
struct zn_cluster_blocklet_entry {
  u32 reference_count;    // through the override on reads
  u32 offset;             // body offset of the element
  u32 serialised_length;  // bytes of the element, 0 for an open placeholder
  u32 length;             // uncompressed data length
  u32 data_length;        // length counted in the statistics
  u32 flags;              // ZN_BLOCKLET_FLAG_*
  zn_blocklet_hash hash;  // the blocklet hash
};

// ------------------------------------------------------------------ sizing

// w(v): 1, 2, 3 or 4.
u32 zn_cluster_blocklets_field_width(u64 v);
// The capacity every table of the pool has ("Blocklets type overflow."
// above 0xFFFFFFFE). May fix the pool's initial compression function in
// its states (zn_states_get_initial_compression_function).
u32 zn_cluster_blocklets_get_maximum_count(const zn_settings* settings, zn_states* states);
u32 zn_cluster_blocklets_get_entry_size(const zn_settings* settings);
// The whole record, the log's 64 bytes included.
u32 zn_cluster_blocklets_get_record_size(const zn_settings* settings, zn_states* states);

// ------------------------------------------------------------------ lifecycle

// A new empty table of the pool's capacity and widths. Settings and states
// must outlive it.
zn_cluster_blocklets* zn_cluster_blocklets_create(const zn_settings* settings, zn_states* states);
zn_cluster_blocklets* zn_cluster_blocklets_duplicate(const zn_cluster_blocklets* table);
// Replaces the destination's content with the source's; both of one pool.
void zn_cluster_blocklets_copy(zn_cluster_blocklets* destination,
                               const zn_cluster_blocklets* source);
// Spoils the guard words and frees everything.
void zn_cluster_blocklets_destroy(zn_cluster_blocklets* table);
// Asserts "Cluster_Blocklets is NULL.", "Cluster_Blocklets MAG1.",
// "Cluster_Blocklets MAG2.", "Invalid blocklet count.", "Unreferenced
// blocklet count exceeds blocklet count.".
void zn_cluster_blocklets_check(const zn_cluster_blocklets* table);
// No entries, counters 0, no new placeholder, no digest, no override.
void zn_cluster_blocklets_clear(zn_cluster_blocklets* table);

// ------------------------------------------------------------------ entries

// Appends entry `count`. When compacted entries hold the free slots the
// most recently added one is overwritten (and dropped). Asserts "Blocklet
// array is full." (count = capacity), "Must not set compacted flag.",
// "Field is out of bounds." (a value too wide for its field).
void zn_cluster_blocklets_add(zn_cluster_blocklets* table, u32 reference_count, u32 length,
                              u32 data_length, u32 offset, u32 serialised_length, u32 flags,
                              const u8* hash);
// Keeps the identity of a removed blocklet at index capacity - 1 -
// compacted count, flags with COMPRESSED and SKIPPED_COMPRESSION cleared
// and COMPACTED and PLACEHOLDER set; does nothing when count + compacted
// count = capacity.
void zn_cluster_blocklets_add_compacted(zn_cluster_blocklets* table, u32 length, u32 data_length,
                                        u32 flags, const u8* hash);
// "Blocklet is out of bounds." past count.
void zn_cluster_blocklets_get_entry(const zn_cluster_blocklets* table, u32 index,
                                    zn_cluster_blocklet_entry* entry);
// Compacted entry k, k = 0 the first added (array index capacity - 1 - k);
// reference count, offset and serialised length 0. "Blocklet is out of
// bounds." when k >= compacted count.
void zn_cluster_blocklets_get_compacted_entry(const zn_cluster_blocklets* table, u32 k,
                                              zn_cluster_blocklet_entry* entry);
// Writes every field of entry `index` and leaves the counters alone (for
// moving entries whose accounting does not change).
void zn_cluster_blocklets_put_entry(zn_cluster_blocklets* table, u32 index,
                                    const zn_cluster_blocklet_entry* entry);
// Writes every field and keeps every counter right.
void zn_cluster_blocklets_set_entry(zn_cluster_blocklets* table, u32 index,
                                    const zn_cluster_blocklet_entry* entry);

// Unchecked accessors: no guard-word or invariant check, index < count
// (a compacted entry's array index also reads its packed fields).
void zn_cluster_blocklets_set_flags(zn_cluster_blocklets* table, u32 index, u32 flags);
void zn_cluster_blocklets_set_offset(zn_cluster_blocklets* table, u32 index, u32 offset);
// Keeps the unreferenced counters; the digest stays valid (the counts lie
// outside it).
void zn_cluster_blocklets_set_reference_count(zn_cluster_blocklets* table, u32 index, u32 count);
// The override when present, else the stored count.
u32 zn_cluster_blocklets_get_reference_count(const zn_cluster_blocklets* table, u32 index);
// The stored count, whatever the override says (for moving entries).
u32 zn_cluster_blocklets_get_stored_reference_count(const zn_cluster_blocklets* table, u32 index);
u32 zn_cluster_blocklets_get_offset(const zn_cluster_blocklets* table, u32 index);
u32 zn_cluster_blocklets_get_serialised_length(const zn_cluster_blocklets* table, u32 index);
u32 zn_cluster_blocklets_get_length(const zn_cluster_blocklets* table, u32 index);
u32 zn_cluster_blocklets_get_data_length(const zn_cluster_blocklets* table, u32 index);
u32 zn_cluster_blocklets_get_flags(const zn_cluster_blocklets* table, u32 index);
// True when every bit of `bits` is set.
bool zn_cluster_blocklets_test_flags(const zn_cluster_blocklets* table, u32 index, u32 bits);
// The entry's hash bytes (hash width of them).
const u8* zn_cluster_blocklets_get_hash(const zn_cluster_blocklets* table, u32 index);
// The first 8 hash bytes as a little-endian number: the blocklet's key.
u64 zn_cluster_blocklets_get_hash_key(const zn_cluster_blocklets* table, u32 index);
// A new rope (the caller destroys it) with the hash in lower-case hex.
rope* zn_cluster_blocklets_get_hash_text(const zn_cluster_blocklets* table, u32 index);
// Serialised length - 4; length + 4.
u32 zn_cluster_blocklets_get_stored_data_length(const zn_cluster_blocklets* table, u32 index);
u32 zn_cluster_blocklets_get_uncompressed_serialised_length(const zn_cluster_blocklets* table,
                                                            u32 index);
// The serialised length; "Blocklet is not compressed." without COMPRESSED.
u32 zn_cluster_blocklets_get_compressed_length(const zn_cluster_blocklets* table, u32 index);
// Serialised length 0 and PLACEHOLDER: an open placeholder.
bool zn_cluster_blocklets_is_placeholder(const zn_cluster_blocklets* table, u32 index);

// ------------------------------------------------------------------ reference counts

// ZN_CLUSTER_BLOCKLETS_NO_OVERRIDE removes the override; any other value
// (at most 0xFFFFFFFF, else "Reference count override must be within the
// UINT32 range.") is what every entry reads as its count.
void zn_cluster_blocklets_set_reference_count_override(zn_cluster_blocklets* table, u64 value);
// Without SUSPECT: count not 0. With it: always, unless judge_suspect,
// when the count decides.
bool zn_cluster_blocklets_is_referenced(const zn_cluster_blocklets* table, u32 index,
                                        bool judge_suspect);

// ------------------------------------------------------------------ counters

u32 zn_cluster_blocklets_get_count(const zn_cluster_blocklets* table);
u32 zn_cluster_blocklets_get_capacity(const zn_cluster_blocklets* table);
u32 zn_cluster_blocklets_get_compacted_count(const zn_cluster_blocklets* table);
u32 zn_cluster_blocklets_get_placeholder_count(const zn_cluster_blocklets* table);
u32 zn_cluster_blocklets_get_skipped_compression_count(const zn_cluster_blocklets* table);
u32 zn_cluster_blocklets_get_skipped_dedupe_count(const zn_cluster_blocklets* table);
u32 zn_cluster_blocklets_get_rcvol_count(const zn_cluster_blocklets* table);
// Unreferenced entries (count 0 without SUSPECT), plus the suspect ones
// (count 0 with SUSPECT) unless excluded; the same for their serialised
// lengths.
u32 zn_cluster_blocklets_get_unreferenced_count(const zn_cluster_blocklets* table,
                                                bool exclude_suspect);
u64 zn_cluster_blocklets_get_unreferenced_length(const zn_cluster_blocklets* table,
                                                 bool exclude_suspect);
// Set when a placeholder is added; take reads and clears it.
bool zn_cluster_blocklets_take_new_placeholder_flag(zn_cluster_blocklets* table);
void zn_cluster_blocklets_set_new_placeholder_flag(zn_cluster_blocklets* table, bool value);
// Whether k more blocklets fit; with reclaim the unreferenced entries
// (suspect ones not included) count as free ("Too many unreferenced
// blocklets." when they exceed count).
bool zn_cluster_blocklets_has_room(const zn_cluster_blocklets* table, u32 k, bool reclaim);
u64 zn_cluster_blocklets_get_memory_size(const zn_cluster_blocklets* table);

// ------------------------------------------------------------------ the stored form

// Writes the record from offset 168 (`buffer` = record + 168) up to its
// end: counts, their digest, entries, compacted entries, zero fill, the
// main digest (from the cache when valid, else computed and cached).
// "Wrote too much data." cannot happen for a table of this pool.
void zn_cluster_blocklets_serialise(zn_cluster_blocklets* table, u8* buffer);
// Loads n entries and c compacted entries from `buffer` (record + 168),
// rebuilding offsets and counters; the stored main digest becomes the
// cache; the override is kept. "Overrun!" when n + c exceeds the capacity.
// REQUIRES: the record passed verify_record and the header's validation.
void zn_cluster_blocklets_deserialise(zn_cluster_blocklets* table, const u8* buffer, u32 n, u32 c);
// Checks the two digests of the part from offset 168 for n entries: true
// when both match; otherwise *failed_part is "blocklet reference" or
// "blocklet main" (static text). An n whose counts would not fit the
// record fails as "blocklet reference": its digest is not in the record.
// Reads only record size - 168 bytes of `buffer`.
bool zn_cluster_blocklets_verify_record(const u8* buffer, u32 n, log_object* log,
                                        const zn_settings* settings, zn_states* states,
                                        const char** failed_part);

#endif
