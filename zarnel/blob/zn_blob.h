// The BLOB object: the in-memory handle on one BLOB of the local store.
//
// A BLOB owns its header (zn_blob_header.h), a window of its blocklet list
// (the blocklet buffer), the BLOB map that orders the blocklets of a
// non-linear BLOB by offset (zn_blob_map.h) and, once the BLOB exists on
// disk, its BLOB store: its open record in one sub-tree (zn_blob_store.h).
// Through its tag's record in the BLOB space (zn_blob_space.h) it takes part
// in the locking and change tracking that let several handles on one tag
// coexist. The BLOB tree creates BLOB objects: new ones for a store
// (zn_blob_create), existing ones when it finds or iterates stored BLOBs
// (zn_blob_create_existing).
//
// Life of a BLOB:
//   New       zn_blob_create: not written, flagged "Partial", all-zero tag,
//             no record in the space.
//   Written   after the first header write, directly or through the first
//             flush of a full blocklet buffer: it has a BLOB store and holds
//             one reference on its protected tag.
//   Existing  zn_blob_create_existing: written, and locked when a lock type
//             other than Unlocked was handed over.
//   Locked    only written BLOBs lock; changes made while locked must be
//             saved before the unlock.
//   Deleted   after zn_blob_delete (even a failed one): only destroy, the
//             unmarked accessors and zn_blob_get_blocklet_list remain.
//
// Re-tagging. A new BLOB lives under the all-zero tag until its store
// finishes; the store sets the real tag and clears "Partial", and the next
// header write moves the stored instance to the new key (one strand
// operation: the old key or the new one survives a crash, never neither).
//
// Handles on one tag. Every save, header update or delete of a written
// BLOB bumps its record's change count and remembers the new value; every
// lock (or change of lock) that finds another value reloads the header
// from the sub-tree before the caller goes on. So a second handle locked
// after the first one saved sees the first one's counts.
//
// Reference counts. T is BLOBTenureThreshold_ read as u32. Adding and
// subtracting treat a count that has reached T as tenured: never raised
// above T, never lowered. Setting stores any values. ZN_STAT_TENURE_BLOBS
// counts BLOBs whose BLOB count reached T.
//
// Blocklet numbers and positions. A blocklet's number is its index in the
// stored list (the order of adding); its position its index in offset
// order. They are the same unless the header has "Non-linear"; then the
// BLOB map translates, rebuilt from the stored list on first need.
//
// Buffer. The buffer holds blocklet numbers buffer start .. buffer start +
// count - 1, at most max(1, BlockletBufferSize / (hash width + 24))
// elements (32768 with partial hashes at the default size). Either it is a
// read window over stored records, or it holds the new blocklets not yet
// written ("blocklets modified"), which always end at the BLOB's last
// blocklet. A full buffer of new blocklets is written as one stored record;
// the first such write creates the BLOB on disk with its header. Reads by
// increasing number or position load each stored record once.
//
// Errors. Operations that may read or write the sub-tree return an error
// stack (0 on success) with block-store numbers: the sub-tree's own (17
// while it is corrupt, 6 for a damaged record), 5 "BLOB has been deleted."
// from a reload that finds no instance with the BLOB's serial number,
// 10000 "Attempt to read blocklets from non-open BLOB.", 6 "Attempt to
// read past the end of available BLOB blocklets.". A stored list that
// passed its digest but contradicts itself (offsets that decrease, a
// blocklet longer than 0xFFFFFFFF, an offset in a hole, a list that does
// not reach the header's length, ranges that overlap) is error 6 with the
// line naming the contradiction ("Bad offset fields.", "Blocklet length
// too long.", "Requested offset is in a hole.", "Offset not in BLOB
// [2].", "Offset not found. Offset %lu.", "Overlaps are not supported."),
// never an assertion. A failed add leaves the BLOB unchanged; a failed
// flush leaves the buffer and its marks as they were; a failed step of a
// persistence operation releases the reference it took and leaves the
// BLOB as before the step; after a failed read the caller's blocklet is
// empty.
//
// Misuse asserts (texts in the declarations): NULL or damaged objects
// ("BLOB is NULL.", "BLOB mag1.", "BLOB mag2."), "BLOB is deleted." where
// marked †, positions or offsets past the BLOB's length asked for by the
// caller, lock calls out of order, an unlock with unsaved changes.
//
// Ownership: create and create_existing return a BLOB the caller destroys
// (zn_blob_destroy), which drops unsaved changes without a word, unlocks a
// held lock and releases the record. The BLOB keeps pointers to the
// settings, statistics, space and sub-tree, which must outlive it. Lists and
// blocklets passed in are the caller's; those returned are new and the
// caller's.
//
// Thread safety: every operation runs under the BLOB's mutex ("BLOB struct
// mutex"), so one BLOB may be used from several threads. Lock order: the
// BLOB mutex before the BLOB space mutex; zn_blob_lock and
// zn_blob_change_lock release the BLOB mutex while they wait for a tag
// lock, so a waiter never holds a BLOB mutex. Operations on two BLOBs
// (compare, append_blocklets_from) hold their mutexes in turn, never
// together.
#ifndef ZARNEL_BLOB_ZN_BLOB_H
#define ZARNEL_BLOB_ZN_BLOB_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hash_table_t;
struct hx_quarantine_event;
struct log_object;
struct o_stream;
struct rope;
struct zn_blob;
struct zn_blob_blocklet;
struct zn_blob_blocklet_list;
struct zn_blob_bplus_tree;
struct zn_blob_header;
struct zn_blob_record;
struct zn_blob_space;
struct zn_blob_store;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_BLOB_MAG1 = ZN_KIND_BLOB;  // 0xD54EBD59
inline constexpr u32 ZN_BLOB_MAG2 = 0xCDFA0AA0;

// What zn_blob_get_disk_address answers for a BLOB never written.
inline constexpr u64 ZN_BLOB_NO_DISK_ADDRESS = 0xFFFFFFFFFFFFFFFFull;
// The most distinct clusters zn_blob_scan_clusters collects.
inline constexpr u64 ZN_BLOB_SCAN_CLUSTERS_MAX = 0x40000;

// ================================================================== the object

// A new, unwritten BLOB of the sub-tree `sub_tree`, flagged "Partial", tag
// all zeros, reference counts 1 and 1. Hashes: full ("Full hash") when
// `hash_width_hint` is above 8, or when it is 0 and BLOBStoresFullHash is
// 1; 8 bytes for a hint of 1 to 8. With `support_non_linear` the header
// gets "Support non-linear" and the list carries unfiltered lengths.
// `log` may be NULL. NULL settings, statistics, space or sub-tree assert.
zn_blob* zn_blob_create(zn_settings* settings, zn_statistics* statistics, log_object* log,
                        zn_blob_space* space, zn_blob_bplus_tree* sub_tree, u64 hash_width_hint,
                        bool support_non_linear);

// A BLOB of a stored instance. Takes over `header`, `store`, the caller's
// reference on `record` (the record of the header's tag) and its lock of
// `lock_type` (Unlocked for none). NULL arguments assert "NULL BLOB B+ tree
// object.", "NULL BLOB space object.", "NULL BLOB record.", "NULL BLOB BLOB
// header." or "NULL BLOB store object.".
zn_blob* zn_blob_create_existing(zn_settings* settings, zn_statistics* statistics,
                                 zn_blob_space* space, zn_blob_record* record, u32 lock_type,
                                 zn_blob_bplus_tree* sub_tree, zn_blob_header* header,
                                 zn_blob_store* store);

// Guard words, then (HX_CHECK_NORMAL and above) the invariants.
void zn_blob_check(const zn_blob* blob, hx_check_strength strength);

// Unlocks a held lock, releases the record, frees everything the BLOB owns.
// Unsaved changes are dropped. NULL does nothing.
void zn_blob_destroy(zn_blob* blob);

// ================================================================== accessors
// Each under the mutex; † asserts "BLOB is deleted." on a deleted BLOB.

u32 zn_blob_get_serial_number(zn_blob* blob);             // †
u32 zn_blob_get_blob_reference_count(zn_blob* blob);      // †
u32 zn_blob_get_blocklet_reference_count(zn_blob* blob);  // †
u64 zn_blob_get_blocklet_count(zn_blob* blob);            // †
u64 zn_blob_get_metadata_blocklet_count(zn_blob* blob);   // †
u64 zn_blob_get_length(zn_blob* blob);                    // †
u64 zn_blob_get_metadata_length(zn_blob* blob);           // †
u64 zn_blob_get_non_linear_segment_count(zn_blob* blob);
u64 zn_blob_get_sequence_number(zn_blob* blob);
u32 zn_blob_get_unique_cluster_count(zn_blob* blob);
u32 zn_blob_get_lowest_cluster(zn_blob* blob);
u32 zn_blob_get_highest_cluster(zn_blob* blob);
u32 zn_blob_get_flags(zn_blob* blob);
bool zn_blob_test_flag(zn_blob* blob, u32 flag);  // †; one ZN_BLOB_FLAG_* bit
// Width of the hashes in the blocklet list: 8, or the pool's with "Full hash".
u64 zn_blob_get_hash_width(zn_blob* blob);
u64 zn_blob_get_tag_width(zn_blob* blob);
// Copies the header's tag (tag-width bytes) to `tag`.
void zn_blob_get_tag(zn_blob* blob, u8* tag);
// The header's tag bytes 0 to 7 as a big-endian u64 (fewer bytes: the tag
// zero-padded on the right).
u64 zn_blob_get_tag_prefix(zn_blob* blob);
// A new copy of the header (the caller destroys it).
zn_blob_header* zn_blob_copy_header(zn_blob* blob);
u32 zn_blob_get_sub_tree_id(zn_blob* blob);
// The sub-tree the BLOB lives (or will live) in; not owned.
zn_blob_bplus_tree* zn_blob_get_sub_tree(zn_blob* blob);
bool zn_blob_is_sub_tree_corrupt(zn_blob* blob);
// The heap address of the BLOB's strand, ZN_BLOB_NO_DISK_ADDRESS when not
// written.
u64 zn_blob_get_disk_address(zn_blob* blob);
// Whether the BLOB exists on disk.
bool zn_blob_is_written(zn_blob* blob);
// The lock type held (ZN_BLOB_LOCK_*).
u32 zn_blob_get_lock_type(zn_blob* blob);

// zn_blob_header_flag_names.
void zn_blob_flags_to_string(u32 flags, rope* text);

// ================================================================== changes
// Each under the mutex and † (but the two sequence operations); each marks
// the header modified and the BLOB unsaved when it changes anything.

// Stores any counts; ZN_STAT_TENURE_BLOBS follows the BLOB count across T.
void zn_blob_set_reference_counts(zn_blob* blob, log_object* log, u32 blob_count,
                                  u32 blocklet_count);
// Saturating at T; ZN_STAT_TENURE_BLOBS + 1 when the BLOB count reaches T.
void zn_blob_add_reference_counts(zn_blob* blob, log_object* log, u32 blob_amount,
                                  u32 blocklet_amount);
// Tenured counts stay. Asserts "Attempting to set BLOB reference count to
// less than zero [1]." (BLOB count) or "... [2]." (blocklet count) when an
// amount exceeds its count.
void zn_blob_subtract_reference_counts(zn_blob* blob, u32 blob_amount, u32 blocklet_amount);
// Only when the flag's state differs (zn_blob_header_set_flag: "Partial" and
// "Cancelled" zero the tag).
void zn_blob_set_flag(zn_blob* blob, log_object* log, u32 flag, bool on);
// The header gets the tag (tag-width bytes); the next header write moves
// the stored BLOB to it.
void zn_blob_set_tag(zn_blob* blob, const u8* tag);
// Stores the three values when any differs, adds one fragmentation sample
// (length, unique) and sets "New stats" (the flag alone leaves the BLOB
// saved).
void zn_blob_set_cluster_statistics(zn_blob* blob, log_object* log, u32 unique, u32 lowest,
                                    u32 highest);
// The next store-wide sequence number into the header ("Invalid BLOB
// sequence number detected." below 1); the caller saves right after.
void zn_blob_assign_sequence_number(zn_blob* blob, zn_states* states);
// The sub-tree's next sequence tag (16 bytes).
void zn_blob_next_sequence_tag(zn_blob* blob, u8 tag[16]);

// ================================================================== persistence

// Writes the header when modified (or `force`), creating the BLOB on disk
// with its buffered blocklets the first time, and moving it when re-tagged.
// `no_flush` leaves the change for the sub-tree's next flush (the BLOB then
// stays unsaved). Asserts on a first write "Attempt to recreate BLOB
// store." and "BLOB tag has a record, but not written to disk yet.".
u64 zn_blob_write_header(zn_blob* blob, bool no_flush, bool force, log_object* log);
// Flushes the buffer, writes the header and flushes the sub-tree. A BLOB
// neither "Partial" nor "Cancelled" with a hole from offset 0 asserts
// "BLOB has holes.". †
u64 zn_blob_save(zn_blob* blob, log_object* log);
// Writes the header of a written BLOB without buffered blocklets ("Attempt
// to update header for BLOB which was never written.", "Attempt to update
// header for BLOB with modified blocklet list."); flushes unless no_flush. †
u64 zn_blob_update_header(zn_blob* blob, bool no_flush, bool force, log_object* log);
// Deletes the stored instance (when written) and flushes the sub-tree. The
// BLOB is deleted afterwards whatever the result. †
u64 zn_blob_delete(zn_blob* blob, log_object* log);
// Reads the header again from the instance with the BLOB's serial number
// (another handle on the tag changed it); the buffer stays. 5 "BLOB has
// been deleted." when the instance is gone. Asserts "Attempt to reload a
// BLOB that doesn't exist on disk.". †
u64 zn_blob_reload_locked(zn_blob* blob, log_object* log);

// ================================================================== locks

// Locks the tag in `type` (Read, Write, Delete), waiting without the BLOB
// mutex, then reloads when another handle changed the tag. A reload error
// unlocks again and is returned. Asserts "BLOB is already locked for %s.",
// "lock_type indicate to unlock the BLOB, use unlock function.",
// "Locking a BLOB that is not written to disk yet.". †
u64 zn_blob_lock(zn_blob* blob, log_object* log, u32 type);
// The same without waiting: *is_locked tells ("NULL p_is_locked.").
u64 zn_blob_try_lock(zn_blob* blob, log_object* log, u32 type, bool* is_locked);
// Unlocks `old_type`, locks `new_type` (waiting), reloads when needed; a
// reload error keeps the new lock. Asserts "Lock type mismatch, expected
// \"%s\", got \"%s\".", "old_lock_type indicates BLOB is not locked.",
// "new_lock_type indicates to unlock the BLOB.". †
u64 zn_blob_change_lock(zn_blob* blob, log_object* log, u32 old_type, u32 new_type);
// Asserts "Unlocking a BLOB with modification not being saved." while
// unsaved.
void zn_blob_unlock(zn_blob* blob);

// ================================================================== forensics

// zn_blob_header_dump with the BLOB's sub-tree number.
void zn_blob_dump_header(zn_blob* blob, o_stream* stream, u64 newly_added, u32 lowest, u32 highest,
                         u32 unique, bool verbose);
// Attaches the header ("working copy") and what the sub-tree stores of the
// BLOB; a BLOB never written gets a note instead. The errors merged, the
// first kept.
u64 zn_blob_attach_working_copy(hx_quarantine_event* event, zn_blob* blob, log_object* log);

// ================================================================== adding blocklets

// Appends one blocklet (number = the blocklet count) at `offset`: `hash`
// holds at least the BLOB's hash width ("Blocklet hash width is
// incompatible."; only the first hash-width bytes are kept); the list's
// rules on cluster and pattern apply. A full buffer of new blocklets is
// written first (an error is returned, nothing added). A read window is
// dropped. The BLOB map records the range ("Overlaps are not supported."
// asserted: the caller checks with zn_blob_can_store_range). †
u64 zn_blob_add_blocklet(zn_blob* blob, u64 offset, u32 cluster, u32 pattern, const u8* hash,
                         u64 hash_width, u32 data_length, u32 unfiltered_length, u8 blocklet_flags,
                         log_object* log);
// True when [offset, offset + length) overlaps no blocklet of the map. †
bool zn_blob_can_store_range(zn_blob* blob, u64 offset, u64 length);
// Appends every element of `list` (its hash width must be the BLOB's). Adds
// no map ranges and appends to the buffer in whatever state it is: only for
// a BLOB being built in offset order. The header accounts each element with
// the unfiltered length the list carries: a list without lengths accounts
// 0 for each (use zn_blob_append_blocklets_from to copy from a BLOB
// without stored lengths). †
u64 zn_blob_append_blocklet_list(zn_blob* blob, const zn_blob_blocklet_list* list, log_object* log);
// Appends `count` blocklets of `source` from position `first` on, reading
// the source in windows; the two mutexes are held in turn. Asserts "Source
// BLOB is deleted.", "Destination BLOB is deleted.". Same rules as
// append_blocklet_list.
u64 zn_blob_append_blocklets_from(zn_blob* destination, zn_blob* source, u64 first, u64 count,
                                  log_object* log);

// ================================================================== reading

// An empty blocklet of the BLOB's hash width (the caller destroys it).
zn_blob_blocklet* zn_blob_create_blocklet(zn_blob* blob);
// An empty list of the BLOB's width, carrying lengths with "Support
// non-linear" (the caller destroys it).
zn_blob_blocklet_list* zn_blob_create_blocklet_list(zn_blob* blob);
// Copies the blocklet at `position` (asserts "Blocklet pointer is NULL."
// and, at or past the blocklet count, "Blocklet number out of bounds.").
// A read error leaves it empty. †
u64 zn_blob_get_blocklet(zn_blob* blob, u64 position, log_object* log, zn_blob_blocklet* blocklet);
// The blocklet number of a position (same bound check). †
u64 zn_blob_get_blocklet_number(zn_blob* blob, u64 position, log_object* log, u64* number);
// The unfiltered length of the blocklet at `position`: stored with
// "Support non-linear", else the distance to the next offset (or to the
// length). †
u64 zn_blob_get_unfiltered_length(zn_blob* blob, u64 position, log_object* log, u64* length);
// Appends `count` blocklets from position `first` on to `list` (of the
// BLOB's width), in position order also where a non-linear BLOB's numbers
// jump. †
u64 zn_blob_get_blocklets(zn_blob* blob, u64 first, u64 count, log_object* log,
                          zn_blob_blocklet_list* list);
// *list (required, "Output container required."; must be NULL, "NULL output
// container required.") gets a new list of every blocklet in position
// order; a deleted BLOB gives an empty list. On error *list is NULL.
u64 zn_blob_get_blocklet_list(zn_blob* blob, log_object* log, zn_blob_blocklet_list** list);

// ================================================================== offsets

// The position holding `offset` and the offset within it; the BLOB's
// length gives (blocklet count, 0). Asserts "Offset not in BLOB." past the
// length. Resumes from the last answer, so sequential reads cost one step
// per blocklet boundary. †
u64 zn_blob_find_offset(zn_blob* blob, u64 offset, log_object* log, u64* position, u64* within);
// The k-th (k = 1, 2, ... in turn for one offset) blocklet starting at or
// covering `offset` of a non-linear BLOB: meta-data blocklets (unfiltered
// length 0) come before the data blocklet of their offset, and may end
// the BLOB (at its length). *more: the blocklet has length 0 and another
// blocklet follows it at the same offset. No such blocklet (or k past the
// last) is error 6 "Offset not found. Offset %lu.".
// Asserts "Blocklet is NULL.", "Offset not in BLOB.", "Only non linear
// blobs are supported by this function.", "Blocklet at offset must be
// greater than 0.", "Out of order blocklet at offset request not supported
// [1]." (a new offset with k other than 1), "... [2]." (k not following
// k - 1). †
u64 zn_blob_find_blocklet_at_offset(zn_blob* blob, u64 offset, u64 k, log_object* log, bool* more,
                                    zn_blob_blocklet* blocklet);
// The first hole (a gap before a range) that ends after `offset`: its start
// is the larger of `offset` and the end of the range before it. The space
// after the last range is no hole; an empty map has none. Asks the BLOB map
// as it is: filled by adds while storing; a stored BLOB's map holds ranges
// only once a position lookup of a non-linear BLOB rebuilt it. †
bool zn_blob_find_hole(zn_blob* blob, u64 offset, u64* hole_start, u64* hole_length);
// Whether a range of the map holds `offset`. †
bool zn_blob_covers_offset(zn_blob* blob, u64 offset);
// For a "Filtered" BLOB: from `position` down, the run of meta-data
// blocklets nearest below or at it: (its lowest position, its length).
// (0, 0) without "Filtered", without such a run, or on a read error (which
// is returned). †
u64 zn_blob_find_meta_data_blocklets(zn_blob* blob, u64 position, log_object* log, u64* first,
                                     u64* count);

// ================================================================== whole-BLOB scans

// The lowest and highest non-zero cluster and, in `clusters` (a hash table
// of u32 keys the caller made), the distinct cluster numbers, up to
// ZN_BLOB_SCAN_CLUSTERS_MAX ("Parameter is NULL." for a missing output). †
u64 zn_blob_scan_clusters(zn_blob* blob, log_object* log, u32* lowest, u32* highest,
                          hash_table_t* clusters);
// Blocklets flagged ZN_BLOB_BLOCKLET_FLAG_NEW. †
u64 zn_blob_count_new_blocklets(zn_blob* blob, log_object* log, u64* count);
// *same: the headers are the same BLOB (zn_blob_header_same_blob) and
// every blocklet pair is zn_blob_blocklet_same, position by position. A
// read error ends the comparison and is returned.
u64 zn_blob_compare(zn_blob* blob, zn_blob* other, log_object* log, bool* same);

#endif
