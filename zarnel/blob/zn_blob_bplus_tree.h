// One BLOB sub-tree: a directory "<BLOB directory><number as %08X>/"
// holding one strand system named "blob" (halvex/disk/hx_strand.h), in
// which every stored BLOB instance is one strand. The strand's key is the
// BLOB tag, its user data the fixed part of the BLOB header, its data the
// full serialised header followed by the blocklet-list records (the
// records and the operations on one instance live in the BLOB records
// module, built on the calls below).
//
// Files of sub-tree D:
//   D/blob_data.dat                         the data heap
//   D/blob_index.dat, blob_index_journal.dat the index (a B+ tree)
//   D/blob_index_rec.dat, ..._journal.dat   a rebuilt index while a repair runs
// and the siblings D_defrag/ and D_temp/ of a defragmentation's directory
// swap (D without its '/', then "_defrag/" or "_temp/").
//
// Parameters all come from the pool's settings: key width from BLOBTag
// (16 for sequence tags), user-data width the current fixed part (104),
// node size BLOBIndexBplusNodeSize_, caches BLOBIndexBplusLeafCacheSize_
// and BLOBIndexBplusInternalCacheSize_, heap block BLOBIndexDataBlockSize_,
// growth BLOBIndexDataGrowthBlocks_, free-list span
// BLOBIndexDataFreeListPrefBlocks_. With FileAffinities set the index's
// stash gets the affinity tags "ZNBI" and "ZNBJ" followed by the last four
// hexadecimal digits of the number: create passes both, open the second.
//
// Errors. Every call returns an error stack (0 on success) with block-store
// numbers (zarnel/base/zn_error.h). Strand-system and B+ tree numbers never
// leave this module untranslated: zn_blob_bplus_tree_classify turns them
// into block-store numbers and records damage as the sub-tree's corruption
// code. From then on every operation fails with 17 (ZN_ERROR_TEMPORARILY_
// UNAVAILABLE) until a repair clears the code, and the corruption handler
// is called once, after the sub-tree's mutex is released. A stale strand or
// iterator (the strand system was reopened) is 17 too, without a code:
// the caller reopens or refreshes.
//
// Locking. The shared mutex "BLOB B+ tree mutex" (lock level 37) is taken
// shared by reads (record reads, iterator creation and steps, opening a
// strand at an iterator) and exclusively by every change, verification,
// count, size and report. It comes after the BLOB space's tag lock and
// before the strand system's own mutex. Every operation follows one
// pattern, which the records module uses through the calls of "The
// pattern" below:
//
//   u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
//   if (es) return es;                           // 17, nothing held
//   es = zn_blob_bplus_tree_classify(tree, hx_strand_xxx(...), ZN_BLOB_TREE_IN_USE, log);
//   return zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE,
//                                    es ? ZN_BLOB_TREE_NO_FLUSH : ZN_BLOB_TREE_FLUSH,
//                                    &created, es, log);
//
// Ownership: create returns an object the caller closes with
// zn_blob_bplus_tree_close (after destroying its iterators and closing its
// strands). Iterators are the caller's (zn_blob_bplus_tree_iterator_destroy).
//
// Thread safety: every call may run on many threads at once; one iterator
// and one strand belong to one thread at a time.
#ifndef ZARNEL_BLOB_ZN_BLOB_BPLUS_TREE_H
#define ZARNEL_BLOB_ZN_BLOB_BPLUS_TREE_H

#include <atomic>
#include <string>

#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/blob/zn_blob_subtree_dirs.h"

struct hx_mutex;
struct hx_progress;
struct hx_strand_order_iterator;
struct iostat;
struct log_object;
struct mutex_shared;
struct zn_blob_defrag_moves;
struct zn_blob_header;
struct zn_blob_space;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_BLOB_BPLUS_TREE_MAG1 = ZN_KIND_BLOB_B_TREE;  // 0xB3FF8710
inline constexpr u32 ZN_BLOB_BPLUS_TREE_MAG2 = 0xA08FC523;
inline constexpr u32 ZN_BLOB_BPLUS_TREE_ITERATOR_MAG1 = ZN_KIND_BLOB_B_TREE_ITERATOR;  // 0xAF50C5B9
inline constexpr u32 ZN_BLOB_BPLUS_TREE_ITERATOR_MAG2 = 0x593FC86C;

// Lock level of the "BLOB B+ tree mutex".
inline constexpr u32 ZN_BLOB_BPLUS_TREE_LOCK_LEVEL = 37;
// Keys logged one by one by a repair at most.
inline constexpr u32 ZN_BLOB_BPLUS_TREE_REPAIR_REPORT_LIMIT = 1000;

// Corruption codes (0: healthy). They are the strand system's numbers that
// name the damage.
enum : u32 {
  ZN_BLOB_CORRUPTION_NONE = 0,
  ZN_BLOB_CORRUPTION_INDEX_NOT_OPEN = 203,  // files not open
  ZN_BLOB_CORRUPTION_INDEX = 211,           // index damaged, too old, too new or unreadable
  ZN_BLOB_CORRUPTION_DATA = 311,            // strand data damaged
  ZN_BLOB_CORRUPTION_INDEX_MISSING = 331,
  ZN_BLOB_CORRUPTION_DATA_MISSING = 332,
  ZN_BLOB_CORRUPTION_DIRECTORY_MISSING = 333,
  ZN_BLOB_CORRUPTION_DATA_NOT_OPEN = 351,  // files not open
};

// Called once per corruption, after the sub-tree's mutex is released, with
// the handler's context, the sub-tree number and the log of the operation
// that met the damage.
typedef void (*zn_blob_bplus_tree_corruption_fn)(void* context, u32 sub_tree, log_object* log);

// Object kind "BLOB B+ tree". Fields are public for the records module and
// the maintenance code of the same folder; other callers use the calls.
struct zn_blob_bplus_tree {
  u32 mag1;                        // ZN_BLOB_BPLUS_TREE_MAG1 while alive
  u32 sub_tree;                    // the sub-tree number
  std::string name;                // "BLOB sub-tree 0x%08X"
  std::string directory;           // "<BLOB directory>%08X/"
  std::string blob_directory;      // the parent, as given
  bool sequence_tags;              // BLOBTag is 2 (Sequence)
  u32 tag_width;                   // key width of the index
  std::atomic<u64> last_sequence;  // last sequence number issued
  // NULL while the files are not open; set and cleared under the mutex
  // held exclusively, read without it by the is_* calls.
  std::atomic<hx_strand_system*> strands;
  iostat* index_io;     // the index's I/O counter, emptied by each finish step
  u64 heap_reads_seen;  // the heap's read and write counts at the last finish step
  u64 heap_writes_seen;
  log_object* log;  // the pool's log
  zn_statistics* statistics;
  zn_settings* settings;
  zn_states* states;
  mutex_shared* mutex;                    // "BLOB B+ tree mutex", guarding what follows
  std::atomic<u64> disk_size;             // bytes of the sub-tree's files at the last finish step
  std::atomic<bool> index_verified;       // unchanged since the index was verified
  std::atomic<bool> data_verified;        // unchanged since the whole system was verified
  std::atomic<u32> corruption_code;       // ZN_BLOB_CORRUPTION_*; the first damage wins
  std::atomic<bool> corruption_reported;  // the handler was called for the code
  u32 repair_report_limit;                // ZN_BLOB_BPLUS_TREE_REPAIR_REPORT_LIMIT
  zn_blob_bplus_tree_corruption_fn handler;
  void* handler_context;
  u8 heap_verification;          // passed down to verification and repair
  std::string temp_directory;    // D_temp/
  std::string defrag_directory;  // D_defrag/
  zn_blob_space* space;          // the pool's BLOB space (not owned; may be NULL)
  hx_mutex* defrag_mutex;        // "BLOB sub-tree defrag mutex", guarding the defrag_* fields
  // The defragmentation state (zn_blob_defrag.h), attached from prepare to
  // finish. `defragmenting` is set and cleared under the pool's exclusive
  // access and read without the mutex by the mirror calls.
  std::atomic<bool> defragmenting;
  hx_strand_system* defrag_copy;           // the copy, open in D_defrag while it runs
  hx_strand_order_iterator* defrag_order;  // what to copy; each mark the copy's address
  hx_progress* defrag_progress;            // "Defragging BLOB sub-tree 0x%08X (with %lu threads)"
  u64 defrag_threads;                      // BlobTreeDefragThreadCount, read by prepare
  log_object* defrag_log;                  // the workers' log
  u64 defrag_error;                        // the workers' first error (owned)
  zn_blob_defrag_moves* defrag_moves;      // heads rewritten while the copy runs
  std::atomic<u64> scan_iterators;         // outstanding mode-4 iterators
  u32 mag2;                                // ZN_BLOB_BPLUS_TREE_MAG2 while alive
};

// ------------------------------------------------------------ files
// (the directories' names, masks and recovery: zn_blob_subtree_dirs.h)

// Checks, in this order, the directory, the data heap and the index of a
// sub-tree directory; *mask gets the ZN_BLOB_DIR_* bits found before the
// first missing one (7 complete, 3 index missing, 1 only the directory, 0
// no directory). Missing: 333 "BLOB sub-tree 0x%08X directory %s is
// missing.", 332 "BLOB sub-tree 0x%08X data file is missing.", 331 "BLOB
// sub-tree 0x%08X index file is missing."; a failure to test the
// directory (a link in its place included) is 333 too. The codes are the
// strand system's: the open classifies them.
u64 zn_blob_bplus_tree_check_presence(zn_statistics* statistics, log_object* log, u32 sub_tree,
                                      const char* directory, u32* mask);

// True when none of the index, the rebuilt index (neither ".dat" nor
// "_journal.dat") and the data heap exists in the directory.
bool zn_blob_bplus_tree_files_absent(const char* directory);

// Opens the strand system "blob" in `directory` with the sub-tree's
// parameters (its second affinity tag), counting index I/O into `io` (may
// be NULL). Strand-system numbers, unclassified. For the maintenance code
// of this folder (a defragmentation's copy, the swapped directory).
u64 zn_blob_bplus_tree_open_system(const zn_blob_bplus_tree* tree, const char* directory,
                                   iostat* io, log_object* log, hx_strand_system** out);
// Creates `directory` and an empty strand system in it with the sub-tree's
// parameters and both affinity tags, as zn_blob_bplus_tree_create_empty
// does for D (a defragmentation's copy goes to D_defrag). Block-store
// numbers; an existing directory is 2.
u64 zn_blob_bplus_tree_create_empty_in(const zn_blob_bplus_tree* tree, const char* directory,
                                       log_object* log);
// Under the mutex held exclusively, for the same callers: closes the
// sub-tree's files (the heap's I/O accounted first) and leaves them
// closed; the strand system's error, unclassified. REQUIRES: open, no
// strand or iterator open.
u64 zn_blob_bplus_tree_close_files(zn_blob_bplus_tree* tree, log_object* log);
// Opens the sub-tree's files in D again after close_files (no directory
// recovery, no upgrade: what is opened was made by this version); the
// strand system's error, unclassified. REQUIRES: the mutex held
// exclusively, the files closed.
u64 zn_blob_bplus_tree_reopen_files(zn_blob_bplus_tree* tree, log_object* log);

// Creates the sub-tree directory (and the BLOB directory when missing),
// each synced into its parent, and an empty strand system in it with both
// affinity tags. An existing directory fails with 2 "%s already exists.".
// Block-store numbers.
u64 zn_blob_bplus_tree_create_empty(const char* blob_directory, u32 sub_tree,
                                    const zn_settings* settings, log_object* log,
                                    zn_statistics* statistics);

// The strand system's parameters as the settings give them, which open,
// create-empty and a repair's rebuilt index share; the affinity tags are
// empty strings without FileAffinities.
struct zn_blob_bplus_tree_params {
  u32 key_width, node_size, leaf_cache, internal_cache;
  hx_strand_heap_params heap;
  char data_affinity[9];     // "ZNBI" and the number's last four hexadecimal digits
  char journal_affinity[9];  // "ZNBJ" likewise
};
zn_blob_bplus_tree_params zn_blob_bplus_tree_params_of(const zn_settings* settings, u32 sub_tree);

// ------------------------------------------------------------ the object

// Builds the object without touching the disk. NULL handler or context is
// an assertion. Fails only when a mutex cannot be made (10009).
u64 zn_blob_bplus_tree_create(zn_blob_bplus_tree** out, log_object* log, u32 sub_tree,
                              const char* blob_directory, zn_settings* settings, zn_states* states,
                              zn_statistics* statistics, zn_blob_space* space, u8 heap_verification,
                              zn_blob_bplus_tree_corruption_fn handler, void* handler_context);
void zn_blob_bplus_tree_check(const zn_blob_bplus_tree* tree, hx_check_strength strength);
// Recovers an interrupted directory swap (a missing directory is made
// again, empty), then opens the strand system,
// upgrades an index of shorter fixed parts and reads the last sequence
// number. An open sub-tree: 0, or 17 when corrupt. Damage met while
// opening leaves a corruption code and answers 17 (the handler is called);
// other failures close the files again.
u64 zn_blob_bplus_tree_open(zn_blob_bplus_tree* tree, log_object* log);
// Closes the files (when open) and frees the object in every case; the
// close error is logged, not returned. REQUIRES: no iterator, no strand,
// no defragmentation attached (asserted).
void zn_blob_bplus_tree_close(zn_blob_bplus_tree* tree, log_object* log);

u32 zn_blob_bplus_tree_get_sub_tree_id(const zn_blob_bplus_tree* tree);
bool zn_blob_bplus_tree_is_corrupt(const zn_blob_bplus_tree* tree);
bool zn_blob_bplus_tree_is_open(const zn_blob_bplus_tree* tree);
// Open and not corrupt.
bool zn_blob_bplus_tree_is_available(const zn_blob_bplus_tree* tree);
bool zn_blob_bplus_tree_has_scan_iterators(const zn_blob_bplus_tree* tree);

// The next sequence tag (16 bytes: four zero bytes, the sub-tree number
// u32 big-endian, the sequence number u64 big-endian); the first of an
// empty sub-tree carries 1. REQUIRES: sequence tags.
void zn_blob_bplus_tree_next_sequence_tag(zn_blob_bplus_tree* tree, u8 tag[16]);

// ------------------------------------------------------------ the pattern

inline constexpr u32 ZN_BLOB_TREE_SHARED = 0x076C84A4;     // MUTEX_SHARED_LOCK_SHARED
inline constexpr u32 ZN_BLOB_TREE_EXCLUSIVE = 0x076C84A5;  // MUTEX_SHARED_LOCK_EXCLUSIVE

// Takes the mutex; exclusively it also clears both verified flags. A
// corrupt sub-tree fails with 17 "BLOB sub-tree 0x%08X is temporarily
// unavailable due to corruption. %s", closed files with 17 "BLOB sub-tree
// 0x%08X files not open. %s"; on failure the mutex is not held.
u64 zn_blob_bplus_tree_lock(zn_blob_bplus_tree* tree, u32 lock_type, log_object* log);

// The regimes of classification.
enum : u32 {
  ZN_BLOB_TREE_OPENING = 1,  // every damage code is a corruption, 17
  ZN_BLOB_TREE_IN_USE = 2,   // damage, missing files and stale handles 17
};
// Turns an error stack of the strand system (its own and the B+ tree's
// numbers) into block-store numbers in place, records damage as the
// corruption code (the first code wins; its line is logged once), clears
// the verified flags when a code is set, and returns the stack. 0 gives 0.
// Callable under either lock mode.
u64 zn_blob_bplus_tree_classify(zn_blob_bplus_tree* tree, u64 es, u32 regime, log_object* log);

// The translation table alone: a strand-system or B+ tree number to the
// block-store number (10000 for numbers it does not list, or, with
// file_errors, the counting wrappers' file-error rule). Block-store
// numbers (below 100, 10000 to 19999) pass unchanged.
u32 zn_blob_bplus_tree_translate_code(u32 code, bool file_errors);
// The same applied to a stack's code; returns the stack.
u64 zn_blob_bplus_tree_translate(u64 es, bool file_errors);

// How the finish step ends an operation. A flush commits the index and
// writes and syncs the heap with its free list (the strand system's flush
// always syncs, so both flushing words make the change durable).
enum : u32 {
  ZN_BLOB_TREE_NO_FLUSH = 0,    // re-read the size only
  ZN_BLOB_TREE_FLUSH = 1,       // after a creation, delete or header write
  ZN_BLOB_TREE_FLUSH_SYNC = 2,  // a caller's explicit sync
};
// The finish step; releases the mutex taken by zn_blob_bplus_tree_lock in
// `lock_type` (a shared holder never flushes: asserted). Flushes as asked,
// unless a corruption code is set; a failed flush deletes *created (when
// given and not NULL) again and sets it NULL. Under the exclusive lock it
// accounts the size change and the heap's and index's I/O in the pool's
// statistics (a shared holder's reads are counted at the next exclusive
// finish). Then it releases the mutex and calls the handler when a new
// corruption code awaits it. Returns `es` merged with the flush's
// classified error (so a caller passes its own).
u64 zn_blob_bplus_tree_finish(zn_blob_bplus_tree* tree, u32 lock_type, u32 flush,
                              hx_strand** created, u64 es, log_object* log);

// For a repair: 301 or 311 set 311, 331 to 333 set that code, anything
// else leaves it; a change is logged "BLOB sub-tree 0x%08X corruption code
// changed from %u to %u.".
void zn_blob_bplus_tree_update_corruption_code(zn_blob_bplus_tree* tree, u64 es, log_object* log);

// ------------------------------------------------------------ whole-tree operations
// Each checks availability (17) and takes the mutex exclusively.

// The finish step with flushing; sync also syncs the heap.
u64 zn_blob_bplus_tree_flush(zn_blob_bplus_tree* tree, log_object* log, bool sync);
u64 zn_blob_bplus_tree_empty_caches(zn_blob_bplus_tree* tree, log_object* log);
// Skips what is unchanged since the last verification; else verifies the
// index only or the whole system.
u64 zn_blob_bplus_tree_verify(zn_blob_bplus_tree* tree, bool index_only, log_object* log);
// The number of strands; 0 with a logged line when unavailable.
u64 zn_blob_bplus_tree_get_blob_count(zn_blob_bplus_tree* tree, log_object* log);
u64 zn_blob_bplus_tree_get_disk_size(zn_blob_bplus_tree* tree, log_object* log, u64* size);

// A read-ahead window for the maintenance code's forward walks: `buffer`
// (the caller's, `length` bytes) is filled from the heap at `address` and
// registered with the heap (hx_disk_heap_buffer_add), which then serves
// the reads that start inside it and keeps it current under writes. Under
// the shared lock; 17 as the lock gives it. Detach unregisters it and
// gives the heap's counters of reads served and bytes they took (either
// may be NULL); it needs no available sub-tree, so a sub-tree that turned
// corrupt meanwhile still lets go of the caller's memory. A heap that was
// closed or reopened since has forgotten the buffer: detach then reports
// 0 for both and succeeds. The caller keeps the memory until detach.
u64 zn_blob_bplus_tree_attach_buffer(zn_blob_bplus_tree* tree, u64 address, u64 length, u8* buffer,
                                     log_object* log);
void zn_blob_bplus_tree_detach_buffer(zn_blob_bplus_tree* tree, const u8* buffer, u64* hits,
                                      u64* served);

struct zn_blob_bplus_tree_report {
  hx_strand_system_info info;  // filled while the files are open
  u32 valid;                   // info is filled
  u32 complete;                // the sub-tree is available
};
// Zeroes and fills *report; an unavailable sub-tree logs "BLOB sub-tree
// 0x%08X report is incomplete.". Never fails.
void zn_blob_bplus_tree_get_report(zn_blob_bplus_tree* tree, log_object* log,
                                   zn_blob_bplus_tree_report* report);

// The strand system's heap statistics and dump as text (17 when closed).
u64 zn_blob_bplus_tree_print_statistics(zn_blob_bplus_tree* tree, log_object* log,
                                        std::string* out);
u64 zn_blob_bplus_tree_dump(zn_blob_bplus_tree* tree, log_object* log, std::string* out);

// ------------------------------------------------------------ iterators

struct zn_blob_bplus_tree_iterator;

enum : u32 {
  ZN_BLOB_ITERATE_FROM = 1,   // from the start key (inclusive), or the first, onward
  ZN_BLOB_ITERATE_TAG = 2,    // the instances of exactly the start key
  ZN_BLOB_ITERATE_AFTER = 3,  // from the first key after the start key onward
  ZN_BLOB_ITERATE_SCAN = 4,   // every entry; counts as a scan while it lives
};
enum : u32 {
  ZN_BLOB_FORWARD = 0,
  ZN_BLOB_REVERSE = 1,
};

// Under the shared lock. start_key: tag-width bytes, or NULL (required for
// ZN_BLOB_ITERATE_TAG and ZN_BLOB_ITERATE_AFTER; ignored by a scan).
// Reverse is offered for one tag's instances only (mode 2); any other
// mode with it is code 8. On failure *out is NULL.
u64 zn_blob_bplus_tree_iterator_create(zn_blob_bplus_tree* tree, u32 mode, u32 direction,
                                       const u8* start_key, log_object* log,
                                       zn_blob_bplus_tree_iterator** out);
// One step. An error 17 sets the iterator's latch.
u64 zn_blob_bplus_tree_iterator_next(zn_blob_bplus_tree_iterator* it, log_object* log);
// Finds the current entry again after changes (a stale iterator included);
// *at_end tells whether anything is left.
u64 zn_blob_bplus_tree_iterator_refresh(zn_blob_bplus_tree_iterator* it, log_object* log,
                                        bool* at_end);
bool zn_blob_bplus_tree_iterator_at_end(zn_blob_bplus_tree_iterator* it);
// The current entry (REQUIRES: not at the end); valid until it moves.
const u8* zn_blob_bplus_tree_iterator_get_key(const zn_blob_bplus_tree_iterator* it);
u32 zn_blob_bplus_tree_iterator_get_serial(const zn_blob_bplus_tree_iterator* it);
const u8* zn_blob_bplus_tree_iterator_get_user_data(const zn_blob_bplus_tree_iterator* it);
u64 zn_blob_bplus_tree_iterator_get_address(const zn_blob_bplus_tree_iterator* it);
// The header of the current entry, built from the index's fixed part, tag
// and serial without opening the strand (*out the caller's; 6 on damage,
// which leaves the sub-tree available).
u64 zn_blob_bplus_tree_iterator_read_header(zn_blob_bplus_tree_iterator* it, log_object* log,
                                            zn_blob_header** out);
// Opens the strand of the current entry under the shared lock (the
// records module builds its BLOB store on it).
u64 zn_blob_bplus_tree_iterator_open_strand(zn_blob_bplus_tree_iterator* it, log_object* log,
                                            hx_strand** out);
// The latch: an operation of the iterator failed with 17.
bool zn_blob_bplus_tree_iterator_is_unavailable(const zn_blob_bplus_tree_iterator* it);
bool zn_blob_bplus_tree_iterator_tree_is_corrupt(const zn_blob_bplus_tree_iterator* it);
zn_blob_bplus_tree* zn_blob_bplus_tree_iterator_get_tree(const zn_blob_bplus_tree_iterator* it);
void zn_blob_bplus_tree_iterator_destroy(zn_blob_bplus_tree_iterator* it);

#endif
