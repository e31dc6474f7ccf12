// The BLOB tree: the index of every BLOB of one local store, spread over
// numbered sub-trees (zn_blob_bplus_tree.h), with the store's BLOB space
// (zn_blob_space.h) and the bookkeeping of which sub-trees are usable.
//
// Layout on disk. The BLOB directory B (ending with '/') holds sub-tree n
// in B + "%08X/" (upper-case hexadecimal); numbers run from 0 without
// gaps. The pool's state ZN_STATES_BLOB_TREE_SUB_TREE_COUNT is the number
// of sub-trees made so far (the next number to give). A store written
// before sub-trees existed kept the strand files in B itself: the first
// zn_blob_tree_create moves them into B + "00000000/" through a temporary
// B-without-slash + "_tmp/" (see zn_blob_tree_create), each step a rename
// synced into its parent, so a crash at any point is continued by the next
// create, or refused with 6 when the directories contradict each other.
//
// Availability. A sub-tree is available while it is open and not corrupt;
// the tree counts the available ones and keeps a corruption epoch that
// advances when a sub-tree is lost to corruption and when its repair
// ends. Lookups and iterators run in one
// of two modes: fail (ZN_BLOB_TREE_FAIL_UNAVAILABLE: any unavailable
// sub-tree fails the operation with 17, ZN_ERROR_TEMPORARILY_UNAVAILABLE,
// "try again later") or skip (ZN_BLOB_TREE_SKIP_UNAVAILABLE: unavailable
// sub-trees are passed over, and 17 is reported only when nothing usable
// was found).
//
// Corruption. Each sub-tree calls zn_blob_tree_queue_repair once per
// corruption it meets: the sub-tree becomes unavailable, the epoch
// advances and a repair job goes to the pool's work queue, which brings
// the sub-tree back by itself and advances the epoch again
// (zn_blob_tree_repair.h).
//
// Errors: every call returns an error stack (0 on success) the caller
// owns, with block-store codes (zarnel/base/zn_error.h). Misuse (a NULL
// tree, damaged guard words, broken invariants, a lock type insert does
// not accept) is an assertion with the texts in the source.
//
// Locking. The tree mutex ("BLOB tree sub-tree mutex") guards the counts,
// the sub-tree and defrag-mark arrays and the epoch; it is never held
// while a sub-tree operation runs, and it comes after a tag's lock in the
// BLOB space. Tags are protected through the BLOB space: find and query
// reference (and, with a lock type, lock) the tag before reading; insert
// runs under the caller's Write lock; the reference and lock go to the
// BLOB object that comes out (zn_blob.h), which releases them when it is
// destroyed.
//
// Thread safety: every call but create, create_on_disk and destroy may run
// on many threads at once.
#ifndef ZARNEL_BLOB_ZN_BLOB_TREE_H
#define ZARNEL_BLOB_ZN_BLOB_TREE_H

#include <atomic>
#include <string>

#include "halvex/foundation/hx_types.h"

struct hx_mutex;
struct log_object;
struct mutex_variable;
struct zn_blob;
struct zn_blob_bplus_tree;
struct zn_blob_bplus_tree_iterator;
struct zn_blob_header;
struct zn_blob_record;
struct zn_blob_space;
struct zn_cluster_view;
struct zn_settings;
struct zn_states;
struct zn_statistics;
struct zn_work_queue;
struct zn_blob_tree_repair_ops;

inline constexpr u32 ZN_BLOB_TREE_MAG1 = 0x83E4CC31;
inline constexpr u32 ZN_BLOB_TREE_MAG2 = 0xEC0A176D;

// Availability modes of lookups and iterators.
inline constexpr u32 ZN_BLOB_TREE_FAIL_UNAVAILABLE = 0x1F053043;
inline constexpr u32 ZN_BLOB_TREE_SKIP_UNAVAILABLE = 0x2E628E06;

// The BLOB space record count a pool's tree starts with (the space grows
// past it on demand): stores, retrieves, iterators and repairs at once.
inline constexpr u64 ZN_BLOB_TREE_SPACE_RECORDS = 1024;

// zn_blob_tree_scan_sub_tree's back-off while a sub-tree answers 17: from
// the first wait, doubling, up to the last, in milliseconds.
inline constexpr u32 ZN_BLOB_TREE_SCAN_FIRST_WAIT_MS = 10;
inline constexpr u32 ZN_BLOB_TREE_SCAN_LAST_WAIT_MS = 1000;

// Object kind "BLOB tree". Fields are public for the iterators and the
// maintenance code of this folder (repair, defragmentation); other callers
// use the calls.
struct zn_blob_tree {
  u32 mag1;                        // ZN_BLOB_TREE_MAG1 while alive
  log_object* log;                 // the pool's log
  bool open;                       // zn_blob_tree_open succeeded
  hx_mutex* mutex;                 // "BLOB tree sub-tree mutex": guards what follows up to `epoch`
  zn_blob_bplus_tree** sub_trees;  // `maximum` slots, NULL past `count`
  u8* defrag_marks;                // `maximum` bytes, set while a sub-tree is defragmented
  u32 count;                       // sub-trees that exist
  u32 available;                   // of them, counted usable
  u32 maximum;                     // BLOBTreeMaximumSubTrees
  i64 epoch;                       // corruption epoch (zn_blob_tree_repair.h)
  std::string directory;           // the BLOB directory, ending with '/'
  zn_settings* settings;           // the pool's (not owned)
  bool sequence_tags;              // BLOBTag is 2 (Sequence)
  zn_statistics* statistics;       // the pool's (not owned)
  zn_states* states;               // the pool's (not owned)
  u32 signature_id;                // the store's signature function, to compare blocklet data
  u32 tag_width;                   // bytes of a tag
  u8 zero_tag[32];                 // `tag_width` zero bytes
  zn_blob_space* space;            // owned
  zn_work_queue* work_queue;       // the pool's, or NULL
  u8 heap_verification;            // passed to every sub-tree
  mutex_variable* repair_jobs_total;          // repair jobs queued since creation
  mutex_variable* repair_jobs_outstanding;    // repair jobs not yet destroyed
  std::atomic<u8> repair_on_corruption;       // 1 until destroy begins
  std::atomic<u8> add_when_exhausted;         // 1 but while open walks the sub-trees
  const zn_blob_tree_repair_ops* repair_ops;  // the sub-tree repair's calls
  u32 mag2;                                   // ZN_BLOB_TREE_MAG2 while alive
};

// ------------------------------------------------------------ life cycle

// Creates the BLOB directory (when missing) and n >= 1 empty sub-trees,
// numbered by the state counter, which must give 0, 1, ... in turn. A
// pool runs it once, when it is made. n = 0 asserts.
u64 zn_blob_tree_create_on_disk(const char* blob_directory, u32 n, zn_settings* settings,
                                zn_states* states, log_object* log, zn_statistics* statistics);

// Builds the tree and one sub-tree object per existing sub-tree without
// opening any file. When the state counts no sub-tree yet, first moves a
// single-directory layout into sub-tree 0 (continuing an interrupted move;
// 6 "BLOB tree upgrade error: upgrade started from an inconsistent state.
// Aborting to prevent possible data loss." when the directories
// contradict each other). More sub-trees than BLOBTreeMaximumSubTrees is 6;
// a BLOB space that cannot be made is 10009. `space_records` is the BLOB
// space's starting record count (ZN_BLOB_TREE_SPACE_RECORDS for a pool).
// On failure *out is NULL and nothing is left made. work_queue may be NULL.
u64 zn_blob_tree_create(zn_blob_tree** out, zn_work_queue* work_queue, u8 heap_verification,
                        log_object* log, u32 signature_id, const char* blob_directory,
                        zn_settings* settings, zn_statistics* statistics, zn_states* states,
                        u64 space_records);
// Asserts the guard words; the counts and the epoch are asserted each
// time the tree mutex is taken.
void zn_blob_tree_check(const zn_blob_tree* tree);
// Opens every sub-tree. Succeeds when at least one opened or is merely
// corrupt (17); the others stay unavailable. 10002 when already open.
u64 zn_blob_tree_open(zn_blob_tree* tree, log_object* log);
// Closes every sub-tree and frees the tree. REQUIRES: no BLOB object,
// iterator or protection of the tree left; no repair job outstanding.
void zn_blob_tree_destroy(zn_blob_tree* tree, log_object* log);

// Adds one sub-tree (on disk, then opened). At the maximum it only logs
// "BLOB tree reached the maximum allowable number of sub-trees (%u)." and
// succeeds. REQUIRES: the tree mutex held.
u64 zn_blob_tree_add_sub_tree(zn_blob_tree* tree, log_object* log);
// Adds sub-trees until there are `count` (or the maximum).
u64 zn_blob_tree_grow(zn_blob_tree* tree, log_object* log, u32 count);

// ------------------------------------------------------------ BLOBs by tag

// A new, unwritten BLOB object (zn_blob_create) in the first available
// sub-tree that no scan iterator and no defragmentation uses (with one
// sub-tree, or when none is free of scans, only defragmentation rules it
// out). 17 "BLOB tree out of service." when none qualifies.
u64 zn_blob_tree_new_blob(zn_blob_tree* tree, log_object* log, u64 hash_width_hint,
                          bool support_non_linear, zn_blob** out);

// The best instance of `tag` as a BLOB object (*out NULL with success when
// the tag is not stored): an instance whose "Possibly Corrupt" flag equals
// `wanted_corrupt` in an uncorrupt sub-tree wins at once; else a later one
// that has the wanted value or lies in an uncorrupt sub-tree replaces the
// candidate. With lock_type other than 0 (zn_blob_lock.h) the tag is
// locked; the reference and lock go to the BLOB, or are dropped when none
// is returned. In skip mode a 17 is dropped when an instance was chosen,
// and *flag_differs (may be NULL) tells whether its flag differs from
// `wanted_corrupt`.
u64 zn_blob_tree_find_blob(zn_blob_tree* tree, const u8* tag, u32 lock_type, u8 wanted_corrupt,
                           u32 availability, log_object* log, u8* flag_differs, zn_blob** out);
// As find, without protection, returning a copy of the chosen header (the
// caller destroys it; NULL when not stored) and its sub-tree number.
u64 zn_blob_tree_find_header(zn_blob_tree* tree, const u8* tag, u8 wanted_corrupt, u32 availability,
                             log_object* log, u8* flag_differs, u32* sub_tree,
                             zn_blob_header** out);
// The instance of `tag` whose strand starts at `address` in one sub-tree.
// 1 "Missing BLOB sub-tree." for a sub-tree that does not exist; 5 "BLOB
// %s is not in the zarnel." when no instance is there.
u64 zn_blob_tree_find_blob_at(zn_blob_tree* tree, const u8* tag, u64 address, u32 sub_tree,
                              u32 lock_type, log_object* log, zn_blob** out);

// Figures over every live instance of `tag` (fail mode; 17 while a
// sub-tree is unavailable). found 0 and all outputs 0 when absent. The
// reference sum saturates at BLOBTenureThreshold_; the cluster figures are
// the largest unique count, lowest and highest cluster while every
// instance has them (else 0), the length that of the last such instance;
// flags those of the first instance without "Possibly Corrupt" (else the
// first's); address the first instance's heap address. Any output may be
// NULL.
u64 zn_blob_tree_query_blob(zn_blob_tree* tree, const u8* tag, u32 lock_type, log_object* log,
                            u8* found, u64* reference_sum, u64* length, u32* flags,
                            u32* unique_clusters, u32* lowest_cluster, u32* highest_cluster,
                            u64* address);

// Enters a newly stored BLOB ("Partial" cleared and its tag set by its
// store; not yet written, written under the all-zero tag, or already
// written under its tag, in which case its own instance is passed over)
// against the other instances of its tag, newest first, at most
// StoreMaximumBLOBsToExamine of them:
//   sequence tags: no instance saves it; any is 10000 "BLOB tag collision."
//     and the new BLOB is deleted;
//   a match (same list; with compare_data the differing blocklets' data
//     equal) without "References required": the existing BLOB's counts
//     grow by the new one's (both 1) and take its "Possibly Corrupt" flag,
//     then the new one is deleted;
//   no usable match: the new BLOB gets the next sequence number and is
//     saved (with "Tag exists ..." logged when instances existed);
//   a collision (different length, or data differs): 12 "BLOB hash
//     collision." and the new BLOB is deleted.
// `data` reads blocklet data for compare_data (may be NULL without it).
// REQUIRES: lock_type 2 (Write), held by the caller on the new BLOB's tag.
// The new BLOB stays the caller's to destroy.
u64 zn_blob_tree_insert_blob(zn_blob_tree* tree, zn_cluster_view* data, bool compare_data,
                             zn_blob* blob, u32 lock_type, log_object* log);

// Deletes through the BLOB object (zn_blob_delete); 17 "BLOB tree out of
// service." while the tree is open and a sub-tree is unavailable.
u64 zn_blob_tree_delete_blob(zn_blob_tree* tree, zn_blob* blob, log_object* log);

// Protection of a tag without a BLOB object: a reference in the BLOB space
// and a lock of `lock_type` (0 for none). The try form never waits and
// returns false, holding nothing, when the lock is not free. Unprotect
// unlocks and releases; the record returned is valid until then.
zn_blob_record* zn_blob_tree_protect_tag(zn_blob_tree* tree, const u8* tag, u32 lock_type);
bool zn_blob_tree_try_protect_tag(zn_blob_tree* tree, const u8* tag, u32 lock_type,
                                  zn_blob_record** out);
void zn_blob_tree_unprotect_tag(zn_blob_tree* tree, zn_blob_record* record, const u8* tag,
                                u32 lock_type);
zn_blob_record* zn_blob_tree_reference_tag(zn_blob_tree* tree, const u8* tag);
void zn_blob_tree_release_tag(zn_blob_tree* tree, zn_blob_record* record, const u8* tag);

// ------------------------------------------------------------ passes

// Each visits every existing sub-tree without the tree mutex, logs "BLOB
// tree is unable to %s sub-tree 0x%08X." for a failure and goes on; the
// first error is returned, a first 17 giving way to a later other one.
u64 zn_blob_tree_flush(zn_blob_tree* tree, log_object* log, bool sync);
u64 zn_blob_tree_empty_caches(zn_blob_tree* tree, log_object* log);
u64 zn_blob_tree_verify_sub_trees(zn_blob_tree* tree, bool index_only, log_object* log);
// Sum over the sub-trees; an unavailable one counts 0.
u64 zn_blob_tree_get_blob_count(zn_blob_tree* tree);
// Sum over the sub-trees that answered.
u64 zn_blob_tree_get_disk_size(zn_blob_tree* tree, u64* size);

struct zn_blob_tree_info {
  u32 index_depth;  // the largest of the sub-trees' index depths
  // Sums of the sub-trees' index cache figures (hx_strand_system_info).
  u64 leaf_hits, leaf_misses, leaf_churn;
  u64 internal_hits, internal_misses, internal_churn;
  u64 modified_nodes;
  u32 open;                // the tree is open
  u64 epoch;               // the corruption epoch
  u32 sub_trees;           // sub-trees counted
  u32 existing_sub_trees;  // of them, with an object
  u32 valid;               // sub-tree reports with figures
  u32 complete;            // sub-tree reports of available sub-trees
  u32 all_complete;        // every sub-tree exists and reported complete
};
// Zeroes and fills *info. Never fails.
void zn_blob_tree_get_info(zn_blob_tree* tree, zn_blob_tree_info* info);

// "\nBLOB SPACE\n----------\n\n" and the BLOB space dump, into the log.
void zn_blob_tree_dump_space(zn_blob_tree* tree, log_object* log);

// One sub-tree's heap statistics and strand-system dump as text
// (zn_blob_bplus_tree_print_statistics, zn_blob_bplus_tree_dump); 1
// "Missing BLOB sub-tree." for a number that does not exist.
u64 zn_blob_tree_print_sub_tree_statistics(zn_blob_tree* tree, u32 sub_tree, log_object* log,
                                           std::string* out);
u64 zn_blob_tree_dump_sub_tree(zn_blob_tree* tree, u32 sub_tree, log_object* log, std::string* out);

u32 zn_blob_tree_get_tag_width(const zn_blob_tree* tree);
// Under the tree mutex.
u32 zn_blob_tree_get_sub_tree_count(zn_blob_tree* tree);
// The setting BlockletBufferSize.
u64 zn_blob_tree_get_blocklet_buffer_size(const zn_blob_tree* tree);
// The sub-tree object of a number, or NULL (read under the tree mutex;
// valid while the tree lives).
zn_blob_bplus_tree* zn_blob_tree_get_sub_tree(zn_blob_tree* tree, u32 sub_tree);
// The corruption epoch (under the tree mutex).
i64 zn_blob_tree_get_epoch(zn_blob_tree* tree);

#endif
