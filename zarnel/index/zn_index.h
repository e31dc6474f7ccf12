// The blocklet index: which cluster already holds a blocklet with this
// hash. It maps hash keys (the hash's first 8 bytes, little-endian) to
// cluster numbers. The key space is divided among cycles, one block each of
// the data array "<directory>index_data"; the index tree
// (zn_index_tree.h) says which cycle owns which keys, the index cache
// (zn_index_cache.h) holds each cycle in its cache mode, and hybrid cycles
// may keep their pending changes across a close in "index_cache.dat".
//
// The index is a cache of what the cluster headers hold: a lost entry
// costs deduplication, a stale one is rejected by the match function. So
// damage is repaired by dropping entries (a damaged tree is rebuilt from
// the cycles' headers, a cycle's entries it does not own are dropped),
// never by asserting.
//
// Lifecycle: zn_index_create -> zn_index_open (files made or opened,
// cycles registered; loaded only after a rebuild or the parallel load) ->
// lock, work, unlock any number of times from any threads ->
// zn_index_flush any number of times -> zn_index_close.
//
// Sampling: with BlockletIndexFrequency F, a hash is outside the index
// (zn_index_skips_hash) when (key >> 32) & (F - 1) is not 0.
//
// Cycle locks: the caller owns a zn_cycle_lock (zn_cycle_lock.h), usually
// a local. A lock function fills it; zn_index_delete_stale_entries is the
// unlock and must follow every successful lock. Between them the caller
// adds, finds and deletes entries of the locked cycle only.
//
// Lock order: per-cycle mutex, then the index object mutex, then the index
// cache mutex; the bucket mutex and the writer's mutex are leaves. Nothing waits for a per-cycle
// mutex while holding the index object mutex: lock by hash looks the
// owner up, releases the mutex, waits for the cycle, then checks again.
// The unlock releases its cycle before it only try-locks the cycles of its
// stale entries, so an unlock never waits on another cycle.
//
// Thread safety: every function may be called from any thread, except
// create, open and close (one thread, nothing else running on the index).
// A locked cycle is used only by the thread holding its lock.
//
// Errors are u64 error stacks the caller owns (0: success). Programming
// errors assert: "Cycle lock object must not be locked.", "Cycle lock
// object must be locked.", "Cycle is already checked out.", "Cycle is not
// checked out.", "Cycle is still checked out.", "Missing match
// function.", "Lock/cycle mismatch.", "Directory is empty.", "Unknown
// mode.", "Index frequency must be a power of 2.".
#ifndef ZARNEL_INDEX_ZN_INDEX_H
#define ZARNEL_INDEX_ZN_INDEX_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_index_write_cache.h"

struct hx_progress;
struct log_object;
struct zn_blob_budget;
struct zn_cycle_lock;
struct zn_index;  // opaque; zn_index_internal.h for the resize and the load
struct zn_index_cache_clock;
struct zn_index_disk_cache;
struct zn_index_statistics;
struct zn_index_tree;
struct zn_settings;
struct zn_statistics;
struct zn_states;

// ------------------------------------------------------------ the object

// A new index object over `directory` (the prefix of its file names, so it
// ends with '/'), its cycles in cache `mode` (0 to 4, zn_cycle_cache.h).
// Records BlockletIndexFrequency in the states' smallest and largest
// frequency. Touches no file. `statistics`, `states` and `settings` must
// outlive it. Errors: creating a mutex (*out NULL). The caller closes it.
u64 zn_index_create(log_object* log, zn_statistics* statistics, zn_states* states,
                    const char* directory, const zn_settings* settings, u32 mode, zn_index** out);
// Opens the files, making what is missing: a missing directory is made
// with its parents, a reorder left behind is resolved (its array moved
// into place when the data array is missing, deleted when both exist), a
// missing data array is recreated at `initial_size` (bytes, a multiple of
// the cycle size) and *created set. Then loads (a tree that disagrees with
// the data array is rebuilt from the cycles' headers) and resizes into
// [IndexMinSize, IndexMaxSize]. `parent` (may be NULL) is the parent of
// the progress reports of saving and resizing and must outlive the index.
// On error the index holds no open file and may only be closed.
u64 zn_index_open(zn_index* index, log_object* log, u64 initial_size, bool* created,
                  hx_progress* parent);
// Writes every cycle's changes (hybrid cycles' pending changes into
// `disk_cache`, or into the data array when NULL), syncs the data array,
// then writes the tree file. `cancellable`: a requested termination stops
// the loop with its error. The first error stops the loop and is returned.
u64 zn_index_save(zn_index* index, log_object* log, zn_index_disk_cache* disk_cache,
                  bool cancellable);
// zn_index_save without the disk cache, cancellable.
u64 zn_index_flush(zn_index* index, log_object* log);
// Saves (to the disk cache when at least half the cycles are hybrid and
// IndexDiskCache is 1), then frees everything, also on error, which is
// returned. NULL is accepted and ignored. REQUIRES: no cycle locked.
u64 zn_index_close(zn_index* index, log_object* log);
// "Index is null.", "Index mag1.", "Index mag2.".
void zn_index_check(const zn_index* index);

// ------------------------------------------------------------ queries

u32 zn_index_get_cache_mode(const zn_index* index);  // the index cache's current mode
u32 zn_index_get_cycle_count(const zn_index* index);
u64 zn_index_get_capacity(const zn_index* index);     // cycles x buckets per cycle
u64 zn_index_get_entry_count(const zn_index* index);  // the tree's counts, summed
u64 zn_index_get_size(const zn_index* index);         // bytes: cycles x cycle size
// Bytes on disk: the data array, the tree file and the disk cache file.
u64 zn_index_get_disk_usage(const zn_index* index);
// Cycles held in cache mode `mode` now.
u64 zn_index_get_mode_cycle_count(const zn_index* index, u32 mode);
// One more cycle would pass IndexMaxSize (never when it is 0).
bool zn_index_is_at_max_size(const zn_index* index);
// No entry was ever left out by sampling or dropped by sifting.
bool zn_index_is_complete(const zn_index* index);
bool zn_index_is_loaded(const zn_index* index);  // every cycle is in its cache form
void zn_index_set_loaded(zn_index* index);
// Waits until the loaded flag is set, pausing a second at a time through
// `clock` (NULL: the real clock); a requested termination ends the wait
// with its error.
u64 zn_index_wait_loaded(zn_index* index, const zn_index_cache_clock* clock);
bool zn_index_skips_hash(const zn_index* index, const u8* hash);
// The tree, for the resize and the load; valid until close. Read it under
// the index object mutex (zn_index_internal.h) while the index is in use.
zn_index_tree* zn_index_get_tree(zn_index* index);
// Adds the index's memory figures to a record whose figures after `total`
// the caller zeroed (the index zeroes them again): the cycles' memory, the
// tree's 64 bytes per cycle, the mean per cycle.
void zn_index_get_statistics(const zn_index* index, zn_index_statistics* record);
// Gives memory back under pressure: moves cycles to cheaper cache modes
// (zn_index_cache_roll_over). False when nothing was released, and at once
// on a thread that holds the index cache mutex (the memory manager
// reclaims on the thread whose allocation failed).
bool zn_index_roll_over(zn_index* index);
// Bucket buffers lent beyond the slab's 1500 (each an aligned allocation
// of its own, freed at unlock) since create.
u64 zn_index_get_bucket_allocations(const zn_index* index);

// ------------------------------------------------------------ cycle locks

// Locks the cycle that owns the hash's key, waiting for it, and fills
// `lock`; always true. The lock returned always holds the owner, also
// while other threads split cycles (it retries, yielding after 10000
// attempts). REQUIRES: `lock` not locked.
bool zn_index_lock_cycle_of_hash(zn_index* index, log_object* log, const u8* hash,
                                 zn_cycle_lock* lock);
// The same without waiting: false (lock left unlocked) when the index
// object mutex, the index cache mutex or the cycle is busy.
bool zn_index_try_lock_cycle_of_hash(zn_index* index, const u8* hash, zn_cycle_lock* lock);
// Whether the locked `lock` holds the cycle that owns the hash's key (a
// caller handed a lock tells it from one of another cycle). REQUIRES:
// locked ("Cycle lock object must be locked.").
bool zn_index_lock_holds_hash(zn_index* index, const zn_cycle_lock* lock, const u8* hash);
// Locks cycle `cycle` (< cycle count), waiting for it.
void zn_index_lock_cycle(zn_index* index, u32 cycle, zn_cycle_lock* lock);
bool zn_index_try_lock_cycle(zn_index* index, u32 cycle, zn_cycle_lock* lock);
// The unlock: releases the cycle, then deletes the stale entries the lock
// collected from the cycles that own them where they can be try-locked
// (failures are dropped: a stale entry left is rejected by the match
// function later), returns a borrowed bucket and releases the lock.
// REQUIRES: locked, not checked out ("Cycle is still checked out.").
void zn_index_delete_stale_entries(zn_index* index, log_object* log, zn_cycle_lock* lock);

// ------------------------------------------------------------ work on a locked cycle
// Each REQUIRES `lock` locked on the cycle that owns the hash.

// Adds {key, cluster}; a cycle over its split threshold is then split (or
// sifted at the maximum size or the deepest level).
u64 zn_index_add_entry(zn_index* index, log_object* log, zn_cycle_lock* lock, u32 cluster,
                       const u8* hash);
// The same where the last lookup under this lock left off. A pair on the
// lock's stale list is only taken off the list (the existing entry stays).
u64 zn_index_add_entry_after_lookup(zn_index* index, log_object* log, zn_cycle_lock* lock,
                                    u32 cluster, const u8* hash);
u64 zn_index_delete_entry(zn_index* index, log_object* log, zn_cycle_lock* lock, const u8* hash,
                          u32 cluster);
// Looks the key up: each candidate cluster is offered to `match` (its
// argument: the hash) until one matches (*found 1, *cluster). `budget` (may
// be NULL) is charged for index bucket reads. The outputs are cleared
// first; the key is kept in the lock for an add after the lookup.
u64 zn_index_find_entry(zn_index* index, log_object* log, zn_blob_budget* budget,
                        zn_cycle_lock* lock, const u8* hash, zn_index_match_fn match,
                        void* match_context, u8* found, u32* cluster);
// Only what the cycle holds in memory: *state ZN_CYCLE_FOUND (with
// *cluster), ZN_CYCLE_ABSENT or ZN_CYCLE_UNKNOWN (zn_disk_cycle.h), which
// it holds also when the lookup fails.
u64 zn_index_find_cached_entry(zn_index* index, log_object* log, zn_cycle_lock* lock,
                               const u8* hash, zn_index_match_fn match, void* match_context,
                               u32* state, u32* cluster);
// Only the disk form of Disk and Hybrid cycles; the other modes find
// nothing.
u64 zn_index_find_disk_entry(zn_index* index, log_object* log, zn_blob_budget* budget,
                             zn_cycle_lock* lock, const u8* hash, zn_index_match_fn match,
                             void* match_context, u8* found, u32* cluster);

// A full, current copy of the locked cycle for the caller to change and
// give back with zn_index_check_in_cycle (which frees it), also on error.
u64 zn_index_check_out_cycle(zn_index* index, log_object* log, zn_cycle_lock* lock, u8** cycle);
u64 zn_index_check_in_cycle(zn_index* index, log_object* log, zn_cycle_lock* lock, u8* cycle);
// Loads the locked cycle into its cache form. REQUIRES: not checked out.
u64 zn_index_load_cycle(zn_index* index, log_object* log, zn_cycle_lock* lock);
// Drops the entries the cycle does not own and those above
// `highest_cluster` (~0u: no limit) and mends its header; *fixed: it
// changed.
u64 zn_index_check_cycle(zn_index* index, log_object* log, zn_cycle_lock* lock, u32 highest_cluster,
                         bool* fixed);
// Rehashes a checked-out buffer of the locked cycle and records its entry
// count in the tree. REQUIRES: the buffer is the lock's cycle ("Lock/cycle
// mismatch.").
void zn_index_recount_cycle(zn_index* index, log_object* log, zn_cycle_lock* lock, u8* cycle);

#endif
