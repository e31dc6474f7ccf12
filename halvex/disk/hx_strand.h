// The strand system: keyed, variable-length records ("strands") kept in two
// files of one directory. A disk heap (hx_disk_heap.h) holds each strand's
// bytes as a chain of linked data lists ("segments"); a disk B+ tree
// (hx_bplustree.h), the index, maps the strand's key to the heap address of
// its first segment and carries its fixed-length user data. Several strands
// may share a key; the index tells them apart by serial.
//
// Files of a system named N in directory D:
//   D/N_data.dat                   the data heap
//   D/N_index.dat, N_index_journal.dat   the index's disk stash
//   D/N_index_rec.dat, ..._journal.dat   a rebuilt index while a repair runs;
//                                  while either exists the index is refused
//   index element: key, serial, value = address of the first data list,
//   user data.
//
// Segment boundaries are the writer's and are kept: strands are read and
// written one whole segment at a time, in place (same length) or appended.
//
// Errors (error-stack codes). Index errors pass through with the B+ tree's
// numbers. Heap errors are renumbered: 122 → 312, 132 → 321, 133 → 303,
// 142 → 322, 151 → 301, 181 → 223, 182 → 224, a bad address (161) → the
// operation's address code (211 when the index named it as a first
// segment, 311 otherwise), anything else → 311. The system's own:
//   203 index not open          211 the index cannot be trusted (unfinished
//   231 key not in the index        repair, a value that is no data list)
//   251 cancelled               311 strand data damaged, read past the end,
//   341 empty strand / first        a chain that loops
//       segment too short       351 data heap not open
//   361 head of another size    371 stale strand or iterator
//   391 inconsistent strand or misaligned write
// Nothing read from either file is trusted: damage answers with a code,
// never an assertion, a loop or an unbounded allocation.
//
// Crash promises. A strand whose flushing create returned, and every change
// acknowledged before a successful hx_strand_system_flush, is there after
// a reopen. An operation in flight is, in the index, whole or absent (each
// index change is one B+ tree commit). A strand never reads back with other
// bytes (every segment carries its MD5). Not atomic against a power cut: the
// no-flush create and the in-place writes (the index may commit before the
// heap syncs; a torn segment reads as 311, 312 or 211). A create whose index
// insert failed before the journal was written deletes its chain; one whose
// commit may be in the journal keeps it (the next open decides). Rewrite
// head stores and syncs the new head before the index changes, so a crash
// leaves the old or the new head indexed and at worst one unreferenced head
// (leaked until a repair).
//
// Generations: every reopen, detach and user-data upgrade advances the
// system's generation; strands and iterators made before fail with 371
// (they can still be closed or destroyed).
//
// Thread safety and lock order: the system's shared mutex ("<description>
// mutex") is taken shared by reads (sizes, counts, iterator steps, strand
// reads and seeks) and exclusively by every change; it is taken before the
// B+ tree's own mutex and the heap file's lock. One strand or iterator is
// used by one thread at a time (reads extend the strand's own offset map).
//
// Ownership: open returns an object even on failure (NULL only when the
// mutex could not be made); the caller closes it, after closing every
// strand (asserted). Bytes returned by reads are the caller's.
#ifndef HALVEX_DISK_HX_STRAND_H
#define HALVEX_DISK_HX_STRAND_H

#include <string>
#include <vector>

#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_types.h"

struct bplustree;
struct disk_heap;
struct hx_quarantine;
struct hx_quarantine_event;
struct iostat;
struct log_object;
struct hx_strand_system;
struct hx_strand_iterator;
struct hx_strand;

inline constexpr u32 STRAND_INDEX_NOT_OPEN = 203;
inline constexpr u32 STRAND_INDEX_CORRUPT = 211;
inline constexpr u32 STRAND_NO_SPACE = 223;
inline constexpr u32 STRAND_NO_MEMORY = 224;
inline constexpr u32 STRAND_NO_KEY = 231;
inline constexpr u32 STRAND_CANCELLED = 251;
inline constexpr u32 STRAND_DATA_OPEN = 301;
inline constexpr u32 STRAND_BLOCK_SIZE = 303;
inline constexpr u32 STRAND_DATA_CORRUPT = 311;
inline constexpr u32 STRAND_DATA_LIST_CORRUPT = 312;
inline constexpr u32 STRAND_DATA_READ = 321;
inline constexpr u32 STRAND_DATA_WRITE = 322;
inline constexpr u32 STRAND_INDEX_EXISTS_TEST = 331;
inline constexpr u32 STRAND_DATA_EXISTS_TEST = 332;
inline constexpr u32 STRAND_EMPTY = 341;
inline constexpr u32 STRAND_DATA_NOT_OPEN = 351;
inline constexpr u32 STRAND_HEAD_SIZE = 361;
inline constexpr u32 STRAND_STALE = 371;
inline constexpr u32 STRAND_INCONSISTENT = 391;

// Heap parameters of a system (hx_disk_heap_new): block size, growth in
// blocks (0: the file's), free-list span blocks (0: the default).
struct hx_strand_heap_params {
  u32 block_size;
  u32 growth_blocks;
  u32 span_blocks;
};

// ------------------------------------------------------------ files

// The path of one of the system's files: D/N + suffix ("_data.dat",
// "_index", "_index_rec"; the index's stash adds ".dat", "_journal.dat").
std::string hx_strand_system_path(const char* directory, const char* name, const char* suffix);

// Creates the index, then the heap (not left open). *size: the index's
// header size plus the heap's file end. Existing files fail.
u64 hx_strand_system_create(const char* directory, const char* data_affinity,
                            const char* journal_affinity, const char* name, u32 key_width,
                            u32 user_data_length, u32 node_size, const hx_strand_heap_params& heap,
                            iostat* index_stats, log_object* lg, u64* size);
// True when none of the index, the rebuilt index and the data heap exists.
bool hx_strand_system_is_absent(const char* directory, const char* name);
// Whether the data heap / the index's data file exists. A failure to test:
// 223 (no space), 224 (no memory), else 332 (data) or 331 (index).
u64 hx_strand_system_data_exists(const char* directory, const char* name, bool* exists);
u64 hx_strand_system_index_exists(const char* directory, const char* name, bool* exists);
// When the data heap is gone, deletes the index (it would name addresses
// in a heap that no longer exists) and creates an empty heap; *recreated
// says so and a Warning is logged.
u64 hx_strand_system_recreate_data(const char* directory, const char* name,
                                   const hx_strand_heap_params& heap, log_object* lg,
                                   bool* recreated);
// Bytes of the heap file and the index files, by name.
u64 hx_strand_system_get_size_by_name(const char* directory, const char* name, u64* size);

// ------------------------------------------------------------ the system

// Opens the heap, then the index (refused with 211 "Strand system open
// detected unfinished index repair." while a rebuilt index's files exist:
// the heap stays open, the index does not). The first error wins and *out
// is set whatever the result, except NULL with 224 when the mutex could
// not be made. key_width 0 takes the index's. Cache entries as
// bplustree_open (leaf ≥ 3, internal ≥ 5).
u64 hx_strand_system_open(hx_strand_system** out, const char* directory,
                          const char* journal_affinity, const char* name, u32 key_width,
                          const char* description, u32 leaf_cache, u32 internal_cache,
                          const hx_strand_heap_params& heap, iostat* index_stats, log_object* lg);
// Closes the index and the heap and frees the object in every case; the
// first error is returned. *final_size (may be NULL): bytes of the files.
// REQUIRES (asserted): no open strand, no repair running.
u64 hx_strand_system_close(hx_strand_system* sys, log_object* lg, u64* final_size);
void hx_strand_system_check(const hx_strand_system* sys);
// The heap is readable and the index open (false for NULL).
bool hx_strand_system_is_open(hx_strand_system* sys);
u64 hx_strand_system_get_size(hx_strand_system* sys, u64* size);
// The number of index elements; 203 without the index.
u64 hx_strand_system_count_elements(hx_strand_system* sys, log_object* lg, u64* count);
u32 hx_strand_system_get_key_width(hx_strand_system* sys);         // 0 without the index
u32 hx_strand_system_get_user_data_length(hx_strand_system* sys);  // 0 without the index
// The heap's count of initial data lists (0 unless the heap is writable).
u64 hx_strand_system_get_strand_count(hx_strand_system* sys);
u32 hx_strand_system_get_generation(const hx_strand_system* sys);
u32 hx_strand_system_get_open_strands(const hx_strand_system* sys);

struct hx_strand_system_info {
  u32 depth;
  u64 leaf_hits, leaf_misses, leaf_churn;
  u64 internal_hits, internal_misses, internal_churn;
  u64 modified_nodes;
};
// All zero when the index is not open.
void hx_strand_system_get_info(hx_strand_system* sys, hx_strand_system_info* info);

// Checks the heap; unless heap_only, the index and then that every index
// element names the start of an initial data list (else 211). With
// io_as_corruption a heap read failure counts as damage (311). The walk
// runs under a progress report whose termination request gives 251.
u64 hx_strand_system_verify(hx_strand_system* sys, bool io_as_corruption, bool heap_only,
                            log_object* lg);
// Commits the index, then syncs the heap (with its free list when asked).
// Everything acknowledged before a successful flush survives a power cut.
// *size (may be NULL): the files' bytes.
u64 hx_strand_system_flush(hx_strand_system* sys, bool write_free_list, log_object* lg, u64* size);
// Drops the index's caches (by flushing and reopening it).
u64 hx_strand_system_empty_caches(hx_strand_system* sys, log_object* lg);
// Opens the heap again and reopens (or opens) the index; detach closes
// both without writing the index. Both advance the generation.
u64 hx_strand_system_reopen(hx_strand_system* sys, const char* journal_affinity, log_object* lg);
u64 hx_strand_system_detach(hx_strand_system* sys, log_object* lg);

// Converts one element's user data to the longer length: new_data holds
// new_length bytes, the old ones first and zeros after; a non-zero error
// fails the upgrade.
typedef u64 (*hx_strand_convert_fn)(const u8* key, const u8* old_data, u32 old_length, u8* new_data,
                                    u32 new_length, void* context);
// Lengthens every element's user data to new_length (REQUIRES: longer than
// now): copies the index into a temporary tree "<N>_index_user_data_upgrade"
// of node_size bytes (converting each element's user data when `convert` is
// given), closes both, then swaps the files: the index's journal deleted,
// the copy's data file renamed over the index's, then its journal, the
// directory synced. A crash anywhere opens as the old or the upgraded
// index. A failed copy deletes the temporary files and keeps the index.
// During a repair: 211 "Another repair is already in progress.".
// Serials are assigned afresh (1, 2, ... per key). Advances the generation.
u64 hx_strand_system_upgrade_user_data(hx_strand_system* sys, const char* data_affinity,
                                       const char* journal_affinity, u32 node_size, u32 new_length,
                                       log_object* lg, hx_strand_convert_fn convert, void* context);

// The heap's statistics, or the heap's dump (header, free lists,
// statistics) under a title, as text.
u64 hx_strand_system_print_statistics(hx_strand_system* sys, std::string* out);
u64 hx_strand_system_dump(hx_strand_system* sys, std::string* out);

// Forward to the heap's read-through buffers (hx_disk_heap_buffer_add).
u64 hx_strand_system_buffer_add(hx_strand_system* sys, u64 address, u64 length, u8* buffer);
u64 hx_strand_system_buffer_remove(hx_strand_system* sys, const u8* buffer);

// ------------------------------------------------------------ repair hooks
// For the repair that rebuilds a lost index from the heap
// (hx_strand_repair.h). While a repair runs, a rebuilt tree (at
// "<N>_index_rec") is the live index and the index live before it, if the
// open did not refuse it, stays as the previous index: iterators walk the
// rebuilt elements, then the previous ones, and tell an error of the
// rebuilt part only at the end of the whole walk.

// The heap-code renumbering above, for a caller of the heap.
u64 hx_strand_recode_heap_error(u64 es, u32 address_code);
// Starts a repair with `rebuilt` (open): under the exclusive lock, 211
// "Another repair is already in progress." when one runs; else start(sys,
// context) when given (its error returned, nothing changed); then the live
// index, or none when it was refused or missing, becomes the previous
// index and `rebuilt` the live one, owned by the system from then on. On
// failure `rebuilt` stays the caller's. Advances the generation.
u64 hx_strand_system_repair_begin(hx_strand_system* sys, bplustree* rebuilt, log_object* lg,
                                  u64 (*start)(hx_strand_system*, void*) = nullptr,
                                  void* context = nullptr);
// Ends the repair. install: closes both trees, deletes the index's files,
// renames the rebuilt data file to the index's name, then its journal,
// syncs the directory and opens the index; until the last rename an
// "_index_rec" file remains, so a crash in between (or a failed install,
// which leaves no index open) leaves the index refused at the next open
// (the repair must run again). Otherwise detaches and closes the rebuilt
// tree, deletes its files (unless keep_rebuilt_files: a system that
// refused its index before the repair keeps refusing it) and makes the
// previous index (or none) live. Advances the generation. REQUIRES
// (asserted): a repair began.
u64 hx_strand_system_repair_end(hx_strand_system* sys, bool install, const char* journal_affinity,
                                log_object* lg, bool keep_rebuilt_files = false);
bool hx_strand_system_is_repairing(hx_strand_system* sys);
// The path of one of this system's files (as hx_strand_system_path).
std::string hx_strand_system_own_path(const hx_strand_system* sys, const char* suffix);
// Runs fn(sys, context) under the system's lock and returns its result.
// fn may use the accessors below and the heap and trees directly, never a
// locked call of this module (the lock is not recursive).
u64 hx_strand_system_with_lock(hx_strand_system* sys, bool exclusive,
                               u64 (*fn)(hx_strand_system*, void*), void* context);
disk_heap* hx_strand_system_heap(hx_strand_system* sys);
bplustree* hx_strand_system_index(hx_strand_system* sys);
bplustree* hx_strand_system_previous_index(hx_strand_system* sys);
const std::string& hx_strand_system_description(const hx_strand_system* sys);

// ------------------------------------------------------------ iterator
// Walks the index's elements (styles and directions of the B+ tree's
// iterators). A stale iterator is at its end and fails next with 371.

u64 hx_strand_iterator_create(hx_strand_iterator** out, hx_strand_system* sys, u32 style,
                              u32 direction, const hx_block* start_key, log_object* lg);
u64 hx_strand_iterator_next(hx_strand_iterator* it, log_object* lg);
u64 hx_strand_iterator_refresh(hx_strand_iterator* it, log_object* lg, bool* moved);
bool hx_strand_iterator_at_end(hx_strand_iterator* it);
bool hx_strand_iterator_is_stale(const hx_strand_iterator* it);
// The current element (REQUIRES: not at the end); valid until it moves.
const u8* hx_strand_iterator_get_key(const hx_strand_iterator* it);
u32 hx_strand_iterator_get_serial(const hx_strand_iterator* it);
u64 hx_strand_iterator_get_value(const hx_strand_iterator* it);
const u8* hx_strand_iterator_get_user_data(const hx_strand_iterator* it);
void hx_strand_iterator_destroy(hx_strand_iterator* it);

// ------------------------------------------------------------ strands
// Every locked operation first fails a stale strand with 371 and changes
// nothing. During a repair a strand opened from the previous index (by an
// iterator) is read-only: update, rewrite head and delete answer 371 too,
// since the install replaces that index. A strand counts in the system's
// open strands until closed.

// Stores the segments (at least one, none empty) as one chain, syncs the
// heap, then inserts the index element; *out a strand whose offset map is
// complete. An insert failure deletes the chain unless the index detached
// (its commit may be in the journal: the chain is kept for the next open).
u64 hx_strand_create(hx_strand_system* sys, const hx_block* key, const hx_block* user_data,
                     const std::vector<hx_block>& segments, log_object* lg, hx_strand** out);
// The same without the heap sync: durable at the next system flush.
u64 hx_strand_create_no_flush(hx_strand_system* sys, const hx_block* key, const hx_block* user_data,
                              const std::vector<hx_block>& segments, log_object* lg,
                              hx_strand** out);
// The key's first strand (231 when absent). Its map is learned lazily:
// length 0 and not complete until read or sought.
u64 hx_strand_open(hx_strand_system* sys, const hx_block* key, log_object* lg, hx_strand** out);
// The iterator's current element (371 when the iterator is stale).
u64 hx_strand_open_from_iterator(hx_strand_iterator* it, hx_strand** out);

// Every segment in order into *segments (which must be empty); on failure
// it is left empty. A strand with no segment gives an empty array.
u64 hx_strand_read(hx_strand* s, log_object* lg, std::vector<std::vector<u8>>* segments);
// *offset becomes the start of the segment holding it; *segment (optional)
// receives that segment's bytes. Seeking the strand's length without bytes
// succeeds; with bytes it is 311 "Attempt to read past end of strand.".
u64 hx_strand_seek(hx_strand* s, log_object* lg, u64* offset, std::vector<u8>* segment);
// Overwrites the segment starting at `offset` (same length, else 391), or
// appends a segment when offset is the strand's end. Not atomic in place.
// An append syncs the heap once, between the new segment and the link that
// makes it the strand's; it is durable after the next system flush, and a
// power cut before that never leaves the link reaching free blocks.
u64 hx_strand_write(hx_strand* s, log_object* lg, u64 offset, const hx_block* bytes);
// New user data (may be NULL) in the index, then a new first segment (may
// be NULL; same length, else 391) in place. 391 at serial 0.
u64 hx_strand_update(hx_strand* s, const hx_block* user_data, const hx_block* first_segment,
                     bool leaf_only, log_object* lg);
// Replaces the first segment (of another length only with allow_resize,
// else 361), the key and the user data: the new head is stored linked to
// the second segment and synced, the element replaced in one index commit,
// then the old head's own blocks freed. On failure the strand keeps its
// element and head.
u64 hx_strand_rewrite_head(hx_strand* s, const hx_block* key, const hx_block* user_data,
                           const hx_block* first_segment, bool allow_resize, log_object* lg);
// Deletes the element and the chain. *closed: the handle was closed (as by
// hx_strand_close) and must not be used again; false when the call failed
// before changing anything (391 when the index element no longer names
// this strand's first segment: nothing changed).
u64 hx_strand_delete(hx_strand* s, log_object* lg, bool* closed);
// Keeps evidence of a strand suspected damaged: a new event of `store`
// (*event must be NULL; it becomes the caller's, to destroy, whenever it
// was made, even on a later failure) receives the index leaf holding the
// strand's element (the B+ tree's node quarantine; none at serial 0, when
// no element names the strand), then every segment of the chain that reads,
// in order, each as one capture, and the first that does not read as a
// capture of its error alone. Errors: 371 stale; the store's own codes.
u64 hx_strand_quarantine(hx_quarantine* store, hx_strand* s, hx_quarantine_event** event,
                         log_object* lg);
void hx_strand_close(hx_strand* s);
bool hx_strand_is_stale(const hx_strand* s);
const std::vector<u8>& hx_strand_get_key(const hx_strand* s);
u32 hx_strand_get_serial(const hx_strand* s);
const std::vector<u8>& hx_strand_get_user_data(const hx_strand* s);
// The last known map entry's offset, and whether the chain ends there.
void hx_strand_get_length(const hx_strand* s, u64* length, bool* complete);
// The first segment's address (all ones when there is none).
u64 hx_strand_get_address(const hx_strand* s);

#endif
