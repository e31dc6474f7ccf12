// The BLOB header: what a stored BLOB says of itself (tag, length, blocklet
// counts, its two reference counts, flags, the range of clusters holding
// its data, its sequence number), the accounting that keeps it true while
// blocklets are appended, and its stored forms. The header does no I/O:
// the BLOB sub-tree keeps the bytes.
//
// Stored forms. Every multi-byte field is big-endian; a fixed part starts
// with the magic EA EB E8 4E and the version as u32:
//   version 1, 41 bytes: length u64 @8, blocklet count u64 @16, reference
//     count u32 @24, flags (low 8 bits) u8 @28, unique clusters u32 @29,
//     lowest cluster u32 @33, highest cluster u32 @37;
//   version 2, 81 bytes: version 1, then sequence number u64 @41 and 32
//     zero bytes;
//   version 3, 104 bytes: length @8, blocklet count @16, BLOB reference
//     count u32 @24, unique clusters u32 @28, lowest @32, highest @36,
//     sequence number u64 @40, blocklet reference count u32 @48, metadata
//     blocklet count u64 @52, metadata length u64 @60, flags u32 @68,
//     non-linear segment count u64 @72, 24 zero bytes.
// Versions 1 and 2 written before the magic existed begin with eight zero
// bytes; their single reference count is both counts of the header. The
// tagged header is the fixed part, the tag (tag-width bytes) and the MD5 of
// both. The sub-tree stores the fixed part alone as its index's user data
// (read with zn_blob_header_read) and the tagged header at the start of the
// BLOB's strand (zn_blob_header_deserialise).
//
// Stored bytes are never trusted: a reader meeting bytes it cannot take
// (no magic, a version it does not know, a fixed part shorter than its
// version, counts that break the header's invariants) returns error 6 and
// creates nothing; a tagged header whose digest does not match returns an
// error stack of code ZN_ERROR_NO_CODE (0xFFFFFFFF, "BLOB header checksum
// failed."), which the caller merges into its own. Misuse by a caller (a
// NULL or destroyed header, a flag outside the table, counts that break
// the invariants, a buffer too small for what the caller asked to write)
// asserts.
//
// Ownership: create, duplicate and the readers return a header the caller
// destroys; serialise returns blocks the caller frees (hx_block_free_data).
// Settings outlive the call that reads them; a header keeps no pointer to
// them.
//
// Thread safety: none; the BLOB that owns a header uses it under its own
// mutex. The free functions of the stored forms are reentrant.
#ifndef ZARNEL_BLOB_ZN_BLOB_HEADER_H
#define ZARNEL_BLOB_ZN_BLOB_HEADER_H

#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/client/zn_blob_flags.h"

struct hx_quarantine_event;
struct log_object;
struct o_stream;
struct rope;
struct zn_blob_header;
struct zn_settings;

inline constexpr u32 ZN_BLOB_HEADER_MAG2 = 0x8C3FE926;

// The four bytes every fixed part with a magic begins with.
inline constexpr u8 ZN_BLOB_HEADER_MAGIC[4] = {0xEA, 0xEB, 0xE8, 0x4E};

inline constexpr u64 ZN_BLOB_HEADER_CURRENT_VERSION = 3;
inline constexpr u64 ZN_BLOB_HEADER_V1_SIZE = 41;
inline constexpr u64 ZN_BLOB_HEADER_V2_SIZE = 81;
inline constexpr u64 ZN_BLOB_HEADER_V3_SIZE = 104;
inline constexpr u64 ZN_BLOB_HEADER_LARGEST_FIXED_SIZE = 104;
inline constexpr u64 ZN_BLOB_HEADER_DIGEST_SIZE = 16;
// The most distinct clusters a header records.
inline constexpr u32 ZN_BLOB_HEADER_MAX_UNIQUE_CLUSTERS = 262144;

// ------------------------------------------------------------------ lifecycle

// A new header: version 3, both reference counts 1, everything else 0, a
// zeroed tag of the settings' tag width (zn_settings_get_tag_width).
zn_blob_header* zn_blob_header_create(const zn_settings* settings);
// The same for a known tag width (1 to 255; else "Invalid tag width.").
zn_blob_header* zn_blob_header_create_for_width(u64 tag_width);
// A new header with every field of `header` and a copy of its tag.
zn_blob_header* zn_blob_header_duplicate(const zn_blob_header* header);
// Copies every field and the tag into `destination`; different tag widths
// assert "Incompatible tag widths. ".
void zn_blob_header_assign(zn_blob_header* destination, const zn_blob_header* source);
// Stores the complements of the guard words and frees the tag and the
// header. NULL does nothing.
void zn_blob_header_destroy(zn_blob_header* header);
// "BLOB header is NULL.", "BLOB header mag1.", "BLOB header mag2.".
void zn_blob_header_check(const zn_blob_header* header);

// ------------------------------------------------------------------ accounting

// One appended blocklet, in this order: blocklet count + 1; an offset other
// than the next expected one sets "Non-linear" and counts a non-linear
// segment; a metadata blocklet (ZN_BLOB_BLOCKLET_FLAG_METADATA) then only moves the next
// expected offset to `offset` and counts a metadata blocklet; any other
// adds unfiltered − data length to the metadata length, expects
// offset + unfiltered length next and raises the length to at least that.
// Marks the header modified.
void zn_blob_header_add_blocklet(zn_blob_header* header, u64 offset, u32 blocklet_flags,
                                 u64 data_length, u64 unfiltered_length);
// Stores both counts: a changed BLOB count marks the BLOB reference count
// modified, a changed blocklet count the header modified. A BLOB count
// above 0 with a blocklet count of 0 asserts "Cannot have a BLOB with BLOB
// references > 0, blocklet references 0.".
void zn_blob_header_set_reference_counts(zn_blob_header* header, u32 blob_count,
                                         u32 blocklet_count);
// A unique count above ZN_BLOB_HEADER_MAX_UNIQUE_CLUSTERS asserts "Unique
// cluster count is too large.". Marks the header modified.
void zn_blob_header_set_clusters(zn_blob_header* header, u32 unique, u32 lowest, u32 highest);

// ------------------------------------------------------------------ flags

// `flag` must be one bit of the table ("Unknown BLOB flag.").
bool zn_blob_header_test_flag(const zn_blob_header* header, u32 flag);
// Sets (on) or clears one flag of the table and marks the header modified.
// Setting "Cancelled" or "Partial" zeroes the whole tag; clearing "Possibly
// Corrupt" that was set logs "BLOB %s has been repaired." (tag in
// hexadecimal) at Information in `log` (may be NULL otherwise).
void zn_blob_header_set_flag(zn_blob_header* header, log_object* log, u32 flag, bool on);

// ------------------------------------------------------------------ fields

// The version the header was read as, or will be written as.
u64 zn_blob_header_get_version(const zn_blob_header* header);
u32 zn_blob_header_get_blob_reference_count(const zn_blob_header* header);
u32 zn_blob_header_get_blocklet_reference_count(const zn_blob_header* header);
u64 zn_blob_header_get_blocklet_count(const zn_blob_header* header);
u64 zn_blob_header_get_metadata_blocklet_count(const zn_blob_header* header);
u64 zn_blob_header_get_length(const zn_blob_header* header);
void zn_blob_header_set_length(zn_blob_header* header, u64 length);
u64 zn_blob_header_get_metadata_length(const zn_blob_header* header);
u32 zn_blob_header_get_flags(const zn_blob_header* header);
// tag-width bytes, owned by the header, valid until it is destroyed.
const u8* zn_blob_header_get_tag(const zn_blob_header* header);
u64 zn_blob_header_get_tag_width(const zn_blob_header* header);
// Copies tag-width bytes from `tag` ("No tag passed." when NULL).
void zn_blob_header_set_tag(zn_blob_header* header, const u8* tag);
// Kept by the strand that holds the BLOB, never in the stored bytes.
u32 zn_blob_header_get_serial_number(const zn_blob_header* header);
void zn_blob_header_set_serial_number(zn_blob_header* header, u32 serial);
u32 zn_blob_header_get_unique_cluster_count(const zn_blob_header* header);
u32 zn_blob_header_get_lowest_cluster(const zn_blob_header* header);
u32 zn_blob_header_get_highest_cluster(const zn_blob_header* header);
u64 zn_blob_header_get_sequence_number(const zn_blob_header* header);
void zn_blob_header_set_sequence_number(zn_blob_header* header, u64 sequence);
u64 zn_blob_header_get_non_linear_segment_count(const zn_blob_header* header);
// Width of the hashes in the BLOB's blocklet list: the pool's hash width
// (zn_settings_get_hash_width) with "Full hash", else 8.
u64 zn_blob_header_get_hash_width(const zn_blob_header* header, const zn_settings* settings);

// True when the tags are equal, the blocklet counts are equal, and each of
// lowest cluster, highest cluster and unique cluster count is equal or 0 in
// at least one of the two.
bool zn_blob_header_same_blob(const zn_blob_header* a, const zn_blob_header* b);

// ------------------------------------------------------------------ modification marks

// Only the BLOB reference count changed since the last read, write or clear.
bool zn_blob_header_only_blob_reference_count_modified(const zn_blob_header* header);
// Anything changed since then.
bool zn_blob_header_is_modified(const zn_blob_header* header);
void zn_blob_header_clear_modified(zn_blob_header* header);

// ------------------------------------------------------------------ stored forms

// 41, 81 or 104 for versions 1 to 3; any other asserts "Invalid BLOB
// header version.".
u64 zn_blob_header_fixed_size(u64 version);
// Fixed size of the header's version + tag width + 16.
u64 zn_blob_header_get_serialised_size(const zn_blob_header* header);

// Unless keep_version, first makes the header version 3 (so a header read
// as version 1 or 2 is stored as 3 at its next write). Then writes two new
// blocks the caller frees: the tagged header (exactly fixed size + tag
// width + 16 bytes) and the fixed part alone. Either out may be NULL when
// the caller does not want it.
void zn_blob_header_serialise(zn_blob_header* header, bool keep_version, hx_block* tagged,
                              hx_block* fixed);
// Writes the fixed part of the header's version, magic and version word
// included, at the start of `destination` (its first `length` bytes; fewer
// than the fixed size asserts "Insufficient buffer space to store short
// BLOB header.").
void zn_blob_header_serialise_fixed(const zn_blob_header* header, u8* destination, u64 length);

// Which version `bytes` holds, or 0 when they are no header it can read.
// With magic: without checksum the version word when it is 1 to 3; with
// checksum that version when the buffer holds fixed size + tag width + 16
// bytes and the digest of the first fixed size + tag width matches the 16
// after them. Eight zero bytes (before the magic existed): with checksum 2
// when the version 2 digest test passes, else 1 when the version 1 test
// does; without checksum 1 when `length` is exactly 41, else 2. Anything
// else, fewer than 8 bytes, or a version word other than 1 to 3 after the
// magic: 0. Reads nothing past `length`.
u64 zn_blob_header_probe_version(const u8* bytes, u64 length, bool checksum, u64 tag_width);

// Builds a header from a stored fixed part (`length` bytes, the index's
// user data) and its tag (the settings' tag width), with `serial` as its
// serial number; no digest. Both modification marks clear. Errors, code 6,
// no header created: "BLOB header magic number mismatch.", "Unsupported
// BLOB header version." (the magic with a version other than 1 to 3),
// "BLOB header is too short." (fewer bytes than the version's fixed part),
// "Cannot have a BLOB with BLOB references > 0, blocklet references 0.",
// "Unique cluster count is too large.". `log` may be NULL.
u64 zn_blob_header_read(const zn_settings* settings, const u8* fixed, u64 length, const u8* tag,
                        u32 serial, log_object* log, zn_blob_header** out);

// Reads one tagged header at *cursor from `available` bytes, digest
// checked, and advances *cursor past the digest. A digest that does not
// match (or too few bytes to hold one) is an error stack of code
// ZN_ERROR_NO_CODE "BLOB header checksum failed."; the magic with a version
// other than 1 to 3 is error 6 "Unsupported BLOB header version."; the
// fixed part's own errors are zn_blob_header_read's. On any error *cursor is unchanged and
// *out NULL.
u64 zn_blob_header_deserialise(const zn_settings* settings, log_object* log, const u8** cursor,
                               u64 available, u32 serial, zn_blob_header** out);

// Upgrade of a sub-tree's stored fixed parts to 104 bytes: copies the old
// fixed part to the start of `new_data`, zeroes the rest, and writes the
// magic and the probed version into bytes 0 to 7, so that a 41-byte
// version 1 part stays recognisable in a 104-byte slot. The version and
// layout stay. Error 6, `new_data` untouched: "BLOB header magic number
// mismatch." (not a fixed part), "Unsupported BLOB header version.". A
// new block shorter than the old asserts "Cannot reserialise into smaller
// block.".
u64 zn_blob_header_reserialise(const u8* old_data, u64 old_length, u8* new_data, u64 new_length,
                               log_object* log);
// The same in the shape of the strand system's user-data conversion
// (hx_strand_convert_fn): `context` is the log_object* or NULL, `key` is
// not read.
u64 zn_blob_header_reserialise_user_data(const u8* key, const u8* old_data, u32 old_length,
                                         u8* new_data, u32 new_length, void* context);

// ------------------------------------------------------------------ dumps

// The header's dump: tag in hexadecimal, serial and sequence numbers, both
// reference counts, flag names, length, the three cluster values (the
// header's own when all three are non-zero, else the caller's), blocklets,
// the caller's newly added count, the stored version and the caller's
// sub-tree number; the non-linear segment count with "New stats"; a note on
// upgraded stores; and with `verbose` the metadata counts and both
// modification marks.
void zn_blob_header_dump(const zn_blob_header* header, o_stream* stream, u64 newly_added,
                         u32 lowest, u32 highest, u32 unique, u32 subtree, bool verbose);
// Attaches a verbose dump (caller values zero) with a note on the newly
// added count to a quarantine event, described "BLOB header from %s." with
// `source`. Returns the attach's error stack.
u64 zn_blob_header_attach_dump(hx_quarantine_event* event, const zn_blob_header* header,
                               log_object* log, const char* source);

#endif
