// The cluster header: the in-memory description of one cluster. It owns
// the blocklet table (zn_cluster_blocklets.h) and a map from a blocklet's
// key (the first 8 hash bytes, little-endian) to its table index, keeps
// the header fields stored beside the table (number, integrity tag, write
// count) and the modified type that tells the cluster cache what to write
// back. Above the table it adds what needs the pool: lookups by hash,
// reference-count changes with their statistics and tenure rule, the
// suspect marking of untrusted counts, and reading blocklet data out of a
// body segment with expansion and hash checks.
//
// Within one cluster the key identifies a blocklet: the map cannot hold
// two blocklets whose hashes share their first 8 bytes (the cluster
// refuses the second as if it had no room).
//
// Stored form: the cluster header record of zn_cluster_blocklets.h. The
// cluster writes and digests its 104-byte summary; a record read back is
// trusted only after its digests match (the cluster's verify) and
// zn_cluster_header_validate_record passes; only then may it be
// deserialised. Damage is an error of code 6 naming the cluster and the
// rule broken, never an assertion.
//
// Modified type: 1 unmodified, otherwise a set of ZN_CLUSTER_MODIFIED_*
// bits. A header starts at 1 and returns to 1 after a write-back or a
// load.
//
// Errors: data read from a body that does not check (hash, CRC,
// expansion) is error 6 with the texts given per function, and the
// blocklet gets PLACEHOLDER so it reads as missing until a read checks
// again. Misuse asserts ("Bad modified type.", "Out of bounds.", "Blocklet
// already present in map.", "Blocklet index out of range.", "Not a
// placeholder blocklet.", "Source and destination are the same!", "Buffer
// too small.", "Blocklet not in segment [1].", "Blocklet not in segment
// [2].", "Blocklet is compressed.", "Blocklet is not compressed.",
// "Serialised blocklet length is too small."); with VerifyBlockletsOnRead_
// = 1 a failed hash or CRC check asserts as the setting asks ("Blocklet
// hash check has failed.", "Blocklet CRC check has failed.").
//
// Ownership: create returns a header the caller destroys; the table it
// returns belongs to the header. Settings and states outlive the header.
//
// Thread safety: the holder of the cluster is the only user, except that
// get_blocklets_data may run on several threads at once over one header
// (each with its own context and requests): the flag changes a check makes
// are locked inside. The pool states written by mark_suspect lock
// themselves; the statistics are atomic.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_HEADER_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/cluster/zn_cluster_flags.h"

struct array_t;
struct log_object;
struct signature;
struct zn_cluster_context;
struct zn_cluster_header;
struct zn_operation_statistics;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_HEADER_MAG2 = 0xA58E2743;

// Modified-type bits.
enum : u8 {
  ZN_CLUSTER_UNMODIFIED = 1,              // the value alone, never a bit
  ZN_CLUSTER_MODIFIED_HEADER = 2,         // header fields or table changed
  ZN_CLUSTER_MODIFIED_BODY = 4,           // the body changed
  ZN_CLUSTER_MODIFIED_SHRINK = 8,         // give the body's allocation back to its length
  ZN_CLUSTER_MODIFIED_SAFE_REWRITE = 16,  // body rewritten below its stored length
};

// One read of get_blocklets_data: the caller fills the first three fields
// and reads the three outputs.
struct zn_cluster_blocklet_request {
  u8* buffer;                // where the data goes
  u64 buffer_size;           // bytes of buffer
  u32 index;                 // the blocklet's table index
  bool returned_compressed;  // out: the buffer holds the stored compressed block
  u32 flags;                 // out: the blocklet's flags
  u32 length;                // out: bytes written to buffer
};

// ------------------------------------------------------------------ lifecycle

// An empty header for `number`, modified type 1, integrity tag read from
// ZN_STATES_INTEGRITY_TAG.
zn_cluster_header* zn_cluster_header_create(u32 number, const zn_settings* settings,
                                            zn_states* states);
// Integrity tag re-read, modified type 1, number set, map and table
// cleared.
void zn_cluster_header_reset(zn_cluster_header* header, zn_states* states, u32 number);
void zn_cluster_header_destroy(zn_cluster_header* header);
// "Cluster header is NULL.", "Cluster header MAG1.", "Cluster header
// MAG2.".
void zn_cluster_header_check(const zn_cluster_header* header);
// Every field of the source; the destination keeps its own table and map
// objects, filled with copies.
void zn_cluster_header_copy(zn_cluster_header* destination, const zn_cluster_header* source);
// Empties table and map.
void zn_cluster_header_clear(zn_cluster_header* header);

// ------------------------------------------------------------------ fields

u8 zn_cluster_header_get_modified_type(const zn_cluster_header* header);
void zn_cluster_header_set_modified_type_raw(zn_cluster_header* header, u8 value);
// Clears the value 1 and adds the bits; bits = 1 asserts "Bad modified
// type.".
void zn_cluster_header_mark_modified(zn_cluster_header* header, u8 bits);
void zn_cluster_header_mark_unmodified(zn_cluster_header* header);
bool zn_cluster_header_is_modified(const zn_cluster_header* header);
u32 zn_cluster_header_get_number(const zn_cluster_header* header);
// A changed value marks ZN_CLUSTER_MODIFIED_HEADER.
u32 zn_cluster_header_get_integrity_tag(const zn_cluster_header* header);
void zn_cluster_header_set_integrity_tag(zn_cluster_header* header, u32 tag);
u64 zn_cluster_header_get_write_count(const zn_cluster_header* header);
void zn_cluster_header_set_write_count(zn_cluster_header* header, u64 count);
zn_cluster_blocklets* zn_cluster_header_get_blocklets(zn_cluster_header* header);
const zn_cluster_blocklets* zn_cluster_header_get_blocklets_const(const zn_cluster_header* header);
// CompressionFunction at creation.
u32 zn_cluster_header_get_compression_function(const zn_cluster_header* header);

// ------------------------------------------------------------------ blocklets

// The index of the blocklet with this key, -1 when none.
i64 zn_cluster_header_find_key(const zn_cluster_header* header, u64 key);
// The index of the blocklet with exactly this hash (the pool's width), -1.
i64 zn_cluster_header_find_hash(const zn_cluster_header* header, const u8* hash);
// Appends to the table and maps the key ("Blocklet already present in
// map." when the key is there).
void zn_cluster_header_add_blocklet(zn_cluster_header* header, u32 length, u32 data_length,
                                    u32 offset, u32 serialised_length, const u8* hash, u32 flags,
                                    u32 reference_count);
// Adds with serialised length 0 and PLACEHOLDER (COMPACTED dropped).
void zn_cluster_header_add_placeholder(zn_cluster_header* header, u32 length, u32 data_length,
                                       u32 offset, const u8* hash, u32 flags, u32 reference_count);
void zn_cluster_header_add_compacted(zn_cluster_header* header, u32 length, u32 data_length,
                                     const u8* hash, u32 flags);
void zn_cluster_header_get_entry(const zn_cluster_header* header, u32 index,
                                 zn_cluster_blocklet_entry* entry);
void zn_cluster_header_get_compacted_entry(const zn_cluster_header* header, u32 k,
                                           zn_cluster_blocklet_entry* entry);
u32 zn_cluster_header_get_count(const zn_cluster_header* header);
u32 zn_cluster_header_get_capacity(const zn_cluster_header* header);
u32 zn_cluster_header_get_compacted_count(const zn_cluster_header* header);
u32 zn_cluster_header_get_placeholder_count(const zn_cluster_header* header);
bool zn_cluster_header_take_new_placeholder_flag(zn_cluster_header* header);
// The table's, suspect ones included only when
// CompactBlockletsWithSuspectReferences is on.
u32 zn_cluster_header_get_unreferenced_count(const zn_cluster_header* header);
u64 zn_cluster_header_get_unreferenced_length(const zn_cluster_header* header);
// The table's, judging suspect ones by their count only when
// CompactBlockletsWithSuspectReferences is on.
bool zn_cluster_header_is_referenced(const zn_cluster_header* header, u32 index);
// End (offset + serialised length) of the last referenced blocklet, 0 when
// none; here suspect ones are judged by their count unless
// CompactBlockletsWithSuspectReferences is on.
u64 zn_cluster_header_get_referenced_end(const zn_cluster_header* header);
// A new array (the caller destroys it) of the hashes (hash width each) of
// the unreferenced blocklets without EXCLUDED, in index order.
array_t* zn_cluster_header_get_unreferenced_hashes(const zn_cluster_header* header);
// Setting: when none of the bits is set yet, all are set; clearing: when
// any is set, all are cleared; either change marks the header modified.
void zn_cluster_header_set_blocklet_flags(zn_cluster_header* header, u32 index, u32 bits, bool set);
// Moves the open placeholder at *index to the last index, the later
// entries down one, its offset the end of the entry before it; *index
// becomes the last index. Counters unchanged. "Blocklet index out of
// range.", "Not a placeholder blocklet.".
void zn_cluster_header_move_placeholder_to_end(zn_cluster_header* header, u32* index);
// The cluster-table flag bits (zn_cluster_flags.h) that follow from the
// table: "Skipped compaction" (unreferenced blocklets), "Skipped
// compression", "Skipped dedupe", "Corrupt" (placeholders), "RCVOL". Bit 1
// "Skip Reuse" is the cluster's, 32 "Verified" the verification's.
u64 zn_cluster_header_get_cluster_flags(const zn_cluster_header* header);
bool zn_cluster_header_has_room(const zn_cluster_header* header, u32 k, bool reclaim);
u64 zn_cluster_header_get_memory_size(const zn_cluster_header* header);
u32 zn_cluster_header_get_record_size(const zn_settings* settings, zn_states* states);
u32 zn_cluster_header_get_maximum_count(const zn_settings* settings, zn_states* states);
// After a rebuild from the body: the new header's flag is the old one's,
// or set when a placeholder of the new table was not a placeholder (by
// key) in the old; an empty new table takes the old flag.
void zn_cluster_header_update_new_placeholder_flag(zn_cluster_header* new_header,
                                                   zn_cluster_header* old_header);

// ------------------------------------------------------------------ reference counts

// From old count o (through the override) to n: with statistics, the
// tenure figures move when the count crosses BlockletTenureThreshold_, and
// when exactly one of o and n is 0 the blocklet moves between the data and
// the deleted figures (a resurrection counted); the operation statistics
// (may be NULL) are marked valid, and receive the blocklet's sizes when it
// loses its last reference. Statistics and log may be NULL.
void zn_cluster_header_set_reference_count(zn_cluster_header* header, zn_statistics* statistics,
                                           log_object* log, u32 index, u32 count,
                                           zn_operation_statistics* operation);
// A tenured count (at or above the threshold) never changes; otherwise the
// sum saturates at the threshold. Returns the new count.
u32 zn_cluster_header_add_reference_count(zn_cluster_header* header, zn_statistics* statistics,
                                          log_object* log, u32 index, u32 amount);
// A tenured count never changes. A count below `amount` becomes 0 with a
// Warning, *suspect_flagged true, and the cluster marked suspect unless
// the blocklet already was. Returns the new count.
u32 zn_cluster_header_decrement_reference_count(zn_cluster_header* header,
                                                zn_statistics* statistics, log_object* log,
                                                u32 index, u32 amount,
                                                zn_operation_statistics* operation,
                                                bool* suspect_flagged);
// SUSPECT on every blocklet; the pool state
// ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT set with its Warning the first
// time in the pool's life.
void zn_cluster_header_mark_suspect(zn_cluster_header* header, log_object* log);

// ------------------------------------------------------------------ the stored form

// Checks the content of a cluster header record whose digests matched,
// before anything is built from it; `record` is the log entry + 64 (the
// summary first). 0, or error 6 "Cluster %u header record is invalid:
// <rule>." with "BLOB or blocklet data is missing or corrupt.", where the
// rule is one of: the counts exceed the capacity; a repeated key; a
// blocklet with COMPACTED, with COMPRESSED and SKIPPED_COMPRESSION, or
// INCOMPRESSIBLE and SKIPPED_COMPRESSION; a length above
// MaximumBlockletLength; serialised length 0 without PLACEHOLDER, a plain
// one other than length + 4, a compressed one not above 4 or above length
// + 4; a compacted entry without COMPACTED and PLACEHOLDER, with
// COMPRESSED or SKIPPED_COMPRESSION, with a serialised length, or longer
// than the maximum; a body length above the body size; blocklets beyond
// the body length (or the body size when the length is 0). Reads only the
// record's bytes.
u64 zn_cluster_header_validate_record(const zn_settings* settings, zn_states* states,
                                      const u8* record);
// Loads the table from `buffer` (log entry + 168) with n entries and c
// compacted ones, and rebuilds the map. REQUIRES: the record was validated.
void zn_cluster_header_deserialise(zn_cluster_header* header, const u8* buffer, u32 n, u32 c);

// ------------------------------------------------------------------ reading data

// Expands a compressed block into the context's buffer (MaximumBlockletLength
// + 4 bytes); *out_length the expanded bytes. A block that does not expand
// (corrupt, bad header or CRC, or claiming more than the buffer holds) is
// error 6 "Compressed blocklet in cluster %u is corrupt." and "BLOB or
// blocklet data is missing or corrupt." with the buffer zeroed; other
// failures (unknown algorithm) come back as they are.
u64 zn_cluster_header_decompress(zn_cluster_header* header, log_object* log,
                                 zn_cluster_context* context, const u8* data, u64 length,
                                 u64* out_length);
// The same for a whole compressed element (marker first); shorter than 4
// bytes is error 6 "Compressed blocklet in cluster %u is corrupt.".
u64 zn_cluster_header_decompress_element(zn_cluster_header* header, log_object* log,
                                         zn_cluster_context* context, const u8* data, u64 length,
                                         u64* out_length);
// An expansion must hold the length word and the data: expanded >= length
// + 4. Otherwise the blocklet gets PLACEHOLDER, a Warning is logged (log
// may be NULL) and the result is error 6.
u64 zn_cluster_header_check_expanded_length(zn_cluster_header* header, log_object* log, u32 index,
                                            u32 length, u64 expanded);
// Hashes the data with the signature object and compares with the stored
// hash: equal clears PLACEHOLDER (a blocklet that reads right again is
// healed); different is error 6 and sets PLACEHOLDER with a Warning, or
// asserts "Blocklet hash check has failed." when fatal.
u64 zn_cluster_header_verify_blocklet_hash(zn_cluster_header* header, log_object* log,
                                           signature* hash, u32 index, const u8* data, u64 length,
                                           bool compressed, bool fatal);
// Reads the requested blocklets out of a body segment: `segment` holds
// segment_length bytes of the body from body offset segment_start.
// Compressed blocklets whose algorithm is a known one outside `expand` come
// back as stored (the compressed block); the others are expanded. Each
// blocklet's hash (or, returned compressed, its block's CRC) is checked
// unless the request before named the same blocklet. A context may be
// NULL (one is made for the call). The first failure ends the call and is
// returned; a PLACEHOLDER blocklet is error 6. Time goes to the metric
// "cluster header get blocklets data". REQUIRES: each requested blocklet
// lies within the segment and fits its request's buffer (asserted).
u64 zn_cluster_header_get_blocklets_data(zn_cluster_header* header, log_object* log,
                                         hx_compress_set expand, zn_cluster_context* context,
                                         const u8* segment, u64 segment_start, u64 segment_length,
                                         zn_cluster_blocklet_request* requests, u32 count);

#endif
