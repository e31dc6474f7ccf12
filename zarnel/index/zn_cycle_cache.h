// The cycle cache: the one object per index cycle through which the index
// looks entries up, adds and removes them, and checks the cycle out and in.
// It knows the cycle's number, entry count and split threshold, and holds
// the cycle in one of five cache modes:
//
//   mode  name      a loaded cycle keeps in memory        cycle kind
//   0     Disk      nothing; every lookup reads buckets   zn_disk_cycle
//   1     Hybrid    recent changes and a run bitmap       zn_hybrid_cycle
//   2     Memory    the whole cycle                       zn_memory_cycle
//   3     Compact   the entries, in as few buckets as     zn_compact_cycle
//                   they need
//   4     Extended  nothing, like Disk, but the lookup
//                   without disk reads reads the disk
//
// Every entry operation and lookup loads the cache first when it is not
// loaded (returning the load's error). A checked-out cache refuses load,
// unload, flush, mode change and destroy ("Cycle is checked out."). A mode
// change and an unload drop what the mode holds without writing it: what
// must survive is flushed first.
//
// Lookup state: the two words of the cycle lock's match context
// (zn_disk_cycle.h: key, bucket). Bucket buffer: the 512-byte buffer the
// cycle lock lends; the disk lookup leaves the bucket it ended on there,
// and the add after it writes exactly that bucket.
//
// Entry counts: an add that succeeds adds 1 (not when a full cycle made
// room by overwriting its oldest entry); a removal that removed takes 1
// (Hybrid cannot tell and takes 1 per removal, never below 0); loads and
// check ins recount from the cycle. Compact keeps the compact cycle's own
// count, which stays put when a full compact cycle drops an old entry for
// a new one.
//
// Errors: read and write failures are error stacks the caller owns; the
// cache keeps its earlier contents and flags, except that check in always
// ends the check-out and an add after a lookup always clears the state's
// key. A failed load leaves the cache unloaded. Programming errors assert:
// a mode above 4 ("Unknown cache mode." in load and unload, "Unknown index
// cache mode." elsewhere), "Cycle is already checked out.", "Cycle is not
// checked out.", "The cycle cache is caching a different cycle!",
// "Attempting to put wrong index cycle.", "Context does not match
// blocklet.", "Match function must not be NULL.".
//
// Hybrid with a writer in the environment: a full write cache of additions
// is written back in the background (zn_hybrid_cycle.h); the disk lookups
// and whatever writes the cycle wait for it, and its failure is the error
// of the next add, removal, flush or check out.
//
// Thread safety: none of its own. Only the holder of the cycle's lock
// (zn_cycle_lock.h) uses a cycle cache; the disk cache, the statistics and
// the writer it reaches lock themselves.
#ifndef ZARNEL_INDEX_ZN_CYCLE_CACHE_H
#define ZARNEL_INDEX_ZN_CYCLE_CACHE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_disk_cycle.h"
#include "zarnel/index/zn_index_write_cache.h"

struct zn_blob_budget;
struct zn_cycle_cache;  // opaque
struct zn_cycle_lock;
struct zn_settings;

// Cache modes, as IndexCacheMode numbers them.
enum : u32 {
  ZN_CACHE_MODE_DISK = 0,
  ZN_CACHE_MODE_HYBRID = 1,
  ZN_CACHE_MODE_MEMORY = 2,
  ZN_CACHE_MODE_COMPACT = 3,
  ZN_CACHE_MODE_EXTENDED = 4,
};

// The index's memory figures, in bytes; get_statistics adds to them.
struct zn_cycle_memory_figures {
  u64 total;        // everything below, and the records that hold it
  u64 write_cache;  // hybrid write caches
  u64 bitmap;       // run bitmaps
  u64 cycle_data;   // memory cycles and compact bucket arrays
};

// A new cache, not loaded, not checked out. The caller destroys it.
zn_cycle_cache* zn_cycle_cache_create(u32 mode, u32 number, u64 entry_count, u64 split_threshold);
// Unloads (dropping what the mode holds) and frees. REQUIRES: not checked
// out.
void zn_cycle_cache_destroy(zn_cycle_cache* cache);
// "Cycle cache is NULL.", "Cycle cache mag1.", "Cycle cache mag2.".
void zn_cycle_cache_check(const zn_cycle_cache* cache);

// A different mode: unloads, keeping number, count and threshold.
void zn_cycle_cache_set_mode(zn_cycle_cache* cache, u32 mode);
// Loads by mode (nothing when loaded), taking the cycle's pending changes
// from env's disk cache. `cycle` (may be NULL) is the cycle as the caller
// already read it, used instead of a read: Disk and Hybrid may write
// pending changes into it; Memory copies it.
u64 zn_cycle_cache_load(zn_cycle_cache* cache, const zn_cycle_env* env, u8* cycle);
void zn_cycle_cache_unload(zn_cycle_cache* cache);
// Writes what the mode holds (nothing when not loaded). Hybrid: with
// `to_disk_cache` and a disk cache that can hold the write cache, its
// changes are stored there and the cache unloads, so that they live in one
// place only until the next load takes them back; otherwise they are
// written back into the cycle.
u64 zn_cycle_cache_flush(zn_cycle_cache* cache, const zn_cycle_env* env, bool to_disk_cache);
// The same, with the whole cycle built in the caller's buffer (which then
// holds the current cycle) and written; Disk and Extended write nothing.
// The buffer is a cycle's size and may hold anything before (zeros too).
u64 zn_cycle_cache_flush_into(zn_cycle_cache* cache, const zn_cycle_env* env, u8* cycle);

// A complete, current cycle for the caller to change and give back with
// check in: a new buffer, or (Memory) the cache's own.
u64 zn_cycle_cache_check_out(zn_cycle_cache* cache, const zn_cycle_env* env, u8** out);
// Takes the checked-out cycle back, writes it and recounts. The buffer is
// freed (Memory: kept) also on error.
u64 zn_cycle_cache_check_in(zn_cycle_cache* cache, const zn_cycle_env* env, u8* cycle);

u64 zn_cycle_cache_add_entry(zn_cycle_cache* cache, const zn_cycle_env* env, u32 cluster, u64 key,
                             u8* bucket);
// Adds the pair where the preceding lookup of the same key ended.
u64 zn_cycle_cache_add_after_lookup(zn_cycle_cache* cache, const zn_cycle_env* env, u64* state,
                                    u32 cluster, u64 key, u8* bucket);
u64 zn_cycle_cache_remove_entry(zn_cycle_cache* cache, const zn_cycle_env* env, u32 cluster,
                                u64 key, u8* bucket, bool warn);

// The full lookup: each entry of the key is offered to the match function
// (argument: the hash) until one matches (*found, *cluster). `budget` (may
// be NULL) is charged for bucket reads.
u64 zn_cycle_cache_find(zn_cycle_cache* cache, const zn_cycle_env* env, zn_blob_budget* budget,
                        const u8* hash, u64 key, zn_index_match_fn match, void* context,
                        bool* found, u32* cluster, u64* state, u8* bucket);
// The lookup without disk reads (Extended reads, charging no budget).
// *result ZN_CYCLE_FOUND (with *cluster), ZN_CYCLE_ABSENT or
// ZN_CYCLE_UNKNOWN (Disk always; Hybrid when memory cannot tell).
u64 zn_cycle_cache_find_cached(zn_cycle_cache* cache, const zn_cycle_env* env, const u8* hash,
                               u64 key, zn_index_match_fn match, void* context, u32* result,
                               u32* cluster, u64* state, u8* bucket);
// The disk half of a lookup: Disk and Hybrid read; the other modes find
// nothing.
u64 zn_cycle_cache_find_on_disk(zn_cycle_cache* cache, const zn_cycle_env* env,
                                zn_blob_budget* budget, const u8* hash, u64 key,
                                zn_index_match_fn match, void* context, bool* found, u32* cluster,
                                u64* state, u8* bucket);

// Hybrid: whether to write back before the index sifts or splits the
// cycle (zn_hybrid_cycle_should_write_back); false in the other modes and
// when not loaded.
bool zn_cycle_cache_should_write_back(const zn_cycle_cache* cache);
// Adds this cache's memory to the figures.
void zn_cycle_cache_get_statistics(const zn_cycle_cache* cache, const zn_settings* settings,
                                   zn_cycle_memory_figures* figures);

u32 zn_cycle_cache_get_number(const zn_cycle_cache* cache);
u64 zn_cycle_cache_get_entry_count(const zn_cycle_cache* cache);
u64 zn_cycle_cache_get_split_threshold(const zn_cycle_cache* cache);
u32 zn_cycle_cache_get_mode(const zn_cycle_cache* cache);
bool zn_cycle_cache_is_loaded(const zn_cycle_cache* cache);
bool zn_cycle_cache_is_checked_out(const zn_cycle_cache* cache);

// The number of the cycle a lock holds (the lock leaves it to the cycle).
u32 zn_cycle_lock_get_cycle_number(const zn_cycle_lock* lock);

#endif
