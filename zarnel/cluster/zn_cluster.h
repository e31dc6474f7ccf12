// The cluster: the unit in which the store keeps blocklet data. It joins a
// cluster header (zn_cluster_header.h), which lists the blocklets, and a
// body (zn_cluster_body.h), which holds their elements one after another.
//
// A cluster is incomplete when only its header is in memory and complete
// when its body is in memory too. It adds blocklets to the end of the body
// (compressing them into the body when the pool compresses), adds
// placeholders for blocklets whose data is still to come, decides whether
// there is room for more, reads blocklet data, and converts its header to
// and from the cluster header record. Compaction, truncation, repair, body
// verification and the rebuilding of a header from its body are in
// zn_cluster_maintenance.h.
//
// Room is a result, not an error: an addition that does not fit (too few
// body bytes, a full table, or a blocklet whose first 8 hash bytes equal
// those of one already in the cluster) answers 0 and the caller takes
// another cluster. Damaged stored data answers error stacks of code 6;
// every other misuse is an assertion with the texts given below.
//
// Check strengths (zn_cluster_check): HX_CHECK_LIGHT checks nothing (a
// cluster's guard words are checked by every entry anyway); HX_CHECK_NORMAL
// checks header and body presence against completeness; HX_CHECK_FULL also
// walks every entry: lengths within the maximum, no compacted flag on a
// blocklet, never compressed and skipped-compression together, elements
// contiguous from offset 0, compacted entries well formed, and the
// serialised lengths within the body length.
//
// Ownership: zn_cluster_create returns a cluster the caller destroys with
// zn_cluster_destroy; the cluster owns its header, body and work buffer.
// Pointers to them stay valid until the cluster changes them (detach,
// completion, destruction).
//
// Thread safety: none; the cluster cache hands a cluster to one holder at a
// time. ClusterHeaderExtraChecking and VerifyBlockletsOnRead_ are read at
// each use; the other settings when the cluster is created or reset.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_header.h"

struct array_t;
struct hx_quarantine_event;
struct log_object;
struct zn_cluster_body;
struct zn_cluster_context;
struct zn_operation_statistics;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_MAG2 = 0xD1F31B43;

// The compression function argument that means the cluster's own.
inline constexpr u32 ZN_CLUSTER_OWN_COMPRESSION = 11;

// zn_cluster_check_room answers.
enum : u32 {
  ZN_CLUSTER_ROOM_NONE = 0,
  ZN_CLUSTER_ROOM_NOW = 1,
  ZN_CLUSTER_ROOM_AFTER_COMPACTION = 2,
};

struct zn_cluster {
  u32 mag1;                      // ZN_KIND_CLUSTER while alive
  bool complete;                 // the body is in memory
  bool verified;                 // body checked or repaired since its last change
  bool compact_while_storing;    // StoreCompactClusters is 1
  zn_cluster_header* header;     // owned; holds the number
  u64 stored_body_length;        // body length as last stored; 0 when none
  u64 bytes_before_compression;  // serialised bytes added, before compression
  u64 bytes_after_compression;   // and after
  zn_cluster_body* body;         // owned; only while complete
  u64 body_length;               // bytes of the body in use, padding included
  const zn_settings* settings;   // the pool's
  zn_states* states;             // the pool's
  u32 transfer_size;             // OptimumBlockTransferSize
  u64 fat_length;                // ClusterBodySize x ClusterFatBlockletPercent_ / 100
  u32 maximum_blocklet_length;   // MaximumBlockletLength
  u64 body_size;                 // allocation size of a body
  u8* work_buffer;               // MaximumBlockletLength + 4 bytes, only while complete
  u32 compression_function;      // CompressionFunction
  u32 fat_count;                 // ClusterFatBlockletPercent_ x capacity / 100
  u32 mag2;                      // ZN_CLUSTER_MAG2 while alive
};

// ------------------------------------------------------------ life cycle

// A cluster with an empty header; a complete one gets an empty body and a
// zeroed work buffer. Checked at full strength. Asserts "Cluster is
// over-fat." when the fat length exceeds the body size.
zn_cluster* zn_cluster_create(u32 number, bool complete, const zn_settings* settings,
                              zn_states* states);
// Re-initialises an incomplete cluster for another number ("Cannot reset a
// complete cluster."; a complete flag asserts "Cluster must be
// incomplete.").
void zn_cluster_reset(zn_cluster* cluster, u32 number, bool complete);
// Destroys header, body and work buffer, spoils the guard words, frees.
void zn_cluster_destroy(zn_cluster* cluster);
// Makes `destination` an equal copy of `source` (same settings, same
// completeness, not the same object); the destination keeps its own
// header, body and work buffer objects. A body copy failure is returned
// with the site code "8AD7D744" and leaves the destination as it was.
u64 zn_cluster_copy(zn_cluster* destination, log_object* log, const zn_cluster* source);
// See the top of this file.
void zn_cluster_check(const zn_cluster* cluster, hx_check_strength strength);

bool zn_cluster_is_complete(const zn_cluster* cluster);
bool zn_cluster_is_verified(const zn_cluster* cluster);
void zn_cluster_set_verified(zn_cluster* cluster, bool verified);
u32 zn_cluster_get_modified_type(const zn_cluster* cluster);
bool zn_cluster_is_modified(const zn_cluster* cluster);
// Marks the header and clears verified.
void zn_cluster_mark_modified(zn_cluster* cluster, u32 bits);
void zn_cluster_mark_unmodified(zn_cluster* cluster);
// REQUIRES: complete ("Cluster is not complete.").
zn_cluster_body* zn_cluster_get_body(const zn_cluster* cluster);
// Takes the body away (the caller owns it) and makes the cluster
// incomplete; frees the work buffer ("Blocklet buffer has not been
// allocated." without one). A modified body bit (4) becomes a header
// change: type without 2, 4 and 16, with 2.
zn_cluster_body* zn_cluster_detach_body(zn_cluster* cluster);
// Rounds the body length up to the transfer size, sizes the body buffer to
// it and fills the new bytes with 0xFE.
void zn_cluster_pad_body(zn_cluster* cluster);

// ------------------------------------------------------------ information

u32 zn_cluster_get_number(const zn_cluster* cluster);
zn_cluster_header* zn_cluster_get_header(const zn_cluster* cluster);
zn_cluster_blocklets* zn_cluster_get_blocklets(const zn_cluster* cluster);
u32 zn_cluster_get_blocklet_count(const zn_cluster* cluster);
void zn_cluster_get_blocklet_entry(const zn_cluster* cluster, u32 index,
                                   zn_cluster_blocklet_entry* entry);
u32 zn_cluster_get_placeholder_count(const zn_cluster* cluster);
bool zn_cluster_has_placeholders(const zn_cluster* cluster);
// A scan counting flag 0x2 (the counter's cross-check).
u32 zn_cluster_count_placeholders(const zn_cluster* cluster);
bool zn_cluster_take_new_placeholder_flag(zn_cluster* cluster);
u32 zn_cluster_get_compacted_count(const zn_cluster* cluster);
void zn_cluster_get_compacted_entry(const zn_cluster* cluster, u32 k,
                                    zn_cluster_blocklet_entry* entry);
u32 zn_cluster_get_unreferenced_count(const zn_cluster* cluster);
// The header's list of unreferenced hashes (a new array the caller
// destroys).
array_t* zn_cluster_get_unreferenced_hashes(const zn_cluster* cluster);
u32 zn_cluster_get_integrity_tag(const zn_cluster* cluster);
void zn_cluster_set_integrity_tag(zn_cluster* cluster, u32 tag);
u64 zn_cluster_get_write_count(const zn_cluster* cluster);
// Write count + 1, marking type 2.
void zn_cluster_increment_write_count(zn_cluster* cluster);
u64 zn_cluster_get_body_length(const zn_cluster* cluster);
// End of the last blocklet, 0 when empty ("Cluster is too big." beyond the
// body size).
u64 zn_cluster_get_used_length(const zn_cluster* cluster);
// Used length less the header's unreferenced length.
u64 zn_cluster_get_referenced_length(const zn_cluster* cluster);
u64 zn_cluster_get_referenced_end(const zn_cluster* cluster);
u64 zn_cluster_get_stored_body_length(const zn_cluster* cluster);
void zn_cluster_set_stored_body_length(zn_cluster* cluster, u64 length);
u32 zn_cluster_get_capacity(const zn_settings* settings, zn_states* states);
// A pooled cluster's memory: the header's plus the object, measured on a
// temporary cluster.
u64 zn_cluster_get_memory_size(const zn_settings* settings, zn_states* states);
void zn_cluster_get_compression_counters(const zn_cluster* cluster, u64* before, u64* after);
void zn_cluster_reset_compression_counters(zn_cluster* cluster);
// REQUIRES: index < count ("Blocklet number (%u) must be less than the
// number of blocklets (%u).").
u32 zn_cluster_get_reference_count(const zn_cluster* cluster, u32 index);
// Index of the blocklet with exactly this hash, or -1.
i64 zn_cluster_find_blocklet(const zn_cluster* cluster, const u8* hash);
// Index of the blocklet with this key (first 8 hash bytes, little-endian),
// or -1.
i64 zn_cluster_find_blocklet_key(const zn_cluster* cluster, u64 key);
// The table has RCVOL blocklets while online reference verification is
// rebuilding references.
bool zn_cluster_awaits_reference_rebuild(const zn_cluster* cluster);

// ------------------------------------------------------------ changes

void zn_cluster_set_blocklet_flags(zn_cluster* cluster, u32 index, u32 bits, bool set);
void zn_cluster_set_reference_count(zn_cluster* cluster, zn_statistics* statistics, log_object* log,
                                    u32 index, u32 count);
u32 zn_cluster_add_reference_count(zn_cluster* cluster, zn_statistics* statistics, log_object* log,
                                   u32 index, u32 amount);
u32 zn_cluster_decrement_reference_count(log_object* log, zn_cluster* cluster,
                                         zn_statistics* statistics, u32 index, u32 amount,
                                         zn_operation_statistics* operation, bool* suspect_flagged);

// Adds a blocklet from its plain data (length bytes; data length is what the
// statistics count). REQUIRES: complete ("Cluster is incomplete."), flags
// without 0x20, 0x400, or 0x10000 with 0x100. The element is compressed
// into the body with `compression` (ZN_CLUSTER_OWN_COMPRESSION: the
// cluster's) unless the cluster's function is None or the flags ask for a
// plain element; a compression that does not shrink stores it plain with
// flag 0x10000. 1 when added, 0 when there was no room.
u32 zn_cluster_add_blocklet(zn_cluster* cluster, zn_statistics* statistics, u32 compression,
                            const void* data, u32 length, u32 data_length, const u8* hash,
                            u32 flags, u32 reference_count, log_object* log);
// Adds a blocklet that arrives as a compressed block of `block_size` bytes
// whose expansion is the plain element. REQUIRES: complete, flags with 0x20
// and without 0x100, block_size <= length. 1 when added, 0 when no room.
u32 zn_cluster_add_compressed_blocklet(zn_cluster* cluster, zn_statistics* statistics,
                                       const void* block, u32 length, u32 data_length,
                                       u32 block_size, const u8* hash, u32 flags,
                                       u32 reference_count, log_object* log);
// True when `block` (block_size bytes) is the block this cluster writes
// for an element of `length` plain bytes, so that
// zn_cluster_add_compressed_blocklet may take it as it is: coded with the
// cluster's compression function (not None), a version 2 header byte for
// byte as zn_cluster_add_blocklet writes it (its CRCs, no flags, the
// uncompressed length length + 4 of the element's length word and bytes,
// the compressed length filling the block) and no longer than `length`.
// The body is not decoded: the caller has proved that it decodes to the
// element. Reads nothing but the 32 header bytes.
bool zn_cluster_writes_block(const zn_cluster* cluster, const void* block, u64 block_size,
                             u32 length);
// Adds an open placeholder (no body bytes). 1 when added, 0 when refused
// (with the Warning "Cluster %u is too full to add placeholder blocklet
// with hash %s.").
u32 zn_cluster_add_placeholder_hash(zn_cluster* cluster, log_object* log, u32 length,
                                    const u8* hash, bool meta_data, u32 reference_count);

// The entering rule shared by the additions and the maintenance: refuses
// (false) a known key, fewer free bytes than `serialised_length`, or a full
// table; otherwise adds the entry at the used length, makes the body length
// its end, marks type 2 and clears verified. REQUIRES: length within the
// maximum ("Blocklet is bigger than maximum blocklet length.").
bool zn_cluster_enter_blocklet(zn_cluster* cluster, u32 length, u32 data_length,
                               u32 serialised_length, const u8* hash, u32 flags,
                               u32 reference_count);

// ------------------------------------------------------------ room

bool zn_cluster_can_add(const zn_cluster* cluster, u64 key, u32 length);
bool zn_cluster_is_full(const zn_cluster* cluster);
// For filling placeholder `index` with `length` bytes: ZN_CLUSTER_ROOM_*.
// REQUIRES: complete ("Cluster is not complete.").
u32 zn_cluster_check_room(const zn_cluster* cluster, u32 index, u32 length);
bool zn_cluster_is_open(const zn_cluster* cluster);
bool zn_cluster_is_reusable(const zn_cluster* cluster);
u64 zn_cluster_get_cluster_flags(const zn_cluster* cluster);

// ------------------------------------------------------------ reading

// One blocklet's data, always expanded, into buffer (the header's reading
// with its checks; a blocklet that fails them is flagged 0x2 and answers
// code 6). `context` may be NULL: one is made for the call. REQUIRES:
// complete ("Cluster is not complete.").
u64 zn_cluster_get_blocklet_data(zn_cluster* cluster, log_object* log, zn_cluster_context* context,
                                 u32 index, void* buffer, u32 buffer_size);
// Several, with the caller's compression set, the whole body as segment.
u64 zn_cluster_get_blocklets_data(zn_cluster* cluster, log_object* log, hx_compress_set set,
                                  zn_cluster_context* context,
                                  zn_cluster_blocklet_request* requests, u32 count);

// ------------------------------------------------------------ the header record
// `record` is the cluster's part of a header-log entry (entry + 64), of
// record size - 64 bytes.

// Writes the 104-byte summary and the serialised table.
void zn_cluster_serialise_header(zn_cluster* cluster, u8* record);
// Makes the cluster an incomplete cluster described by the record. The
// record's digests are the caller's to check (zn_cluster_verify_header_
// record); its content is validated here before anything is built: a
// record that lies answers code 6 naming the cluster and the rule, and the
// cluster is left empty for the record's number.
u64 zn_cluster_load_header(zn_cluster* cluster, log_object* log, const u8* record);
// The record's cluster number when its three digests match, else 0 and
// *failed_part names the part ("header summary", "blocklet reference",
// "blocklet main").
u32 zn_cluster_verify_header_record(const zn_settings* settings, zn_states* states, log_object* log,
                                    const u8* record, const char** failed_part);
// Attaches the header record ("%s cluster header %u") and, for a complete
// cluster, its padded body ("%s cluster body %u") to the event.
u64 zn_cluster_quarantine(zn_cluster* cluster, hx_quarantine_event* event, log_object* log,
                          const char* prefix);

// ------------------------------------------------------------ cluster-table flags

// all: true when every bit is set; !all: true when none is.
bool zn_cluster_flags_test(u32 value, u32 bits, bool all);
u32 zn_cluster_flags_update(u32 value, u32 bits, bool set);

#endif
