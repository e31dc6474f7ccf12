// The hybrid cycle: the cycle kind of the Hybrid cache mode. The cycle's
// buckets stay on disk; memory holds the cycle's recent changes in a write
// cache (zn_index_write_cache.h) and, when BitmapSize_ > 0, a run bitmap
// (zn_bitmap.h) that answers most absent keys without a disk read.
//
// Changes go to the write cache; when it is full, or at a flush without a
// disk cache, they are written back: the cycle is read, the pending
// removals and then the pending additions applied, and the cycle written
// whole. A flush at close may instead keep them in the index disk cache
// file, from which the next load takes them back.
//
// Background write-back: with a writer in the environment, a full write
// cache holding additions only is handed to it (the write cache starts
// afresh) and the caller goes on; what holds removals is written back on
// the caller's thread, as without a writer. Up to ZN_HYBRID_BACK_LIMIT
// write-backs per cycle are in flight, run in hand-off order by the one
// writer, each reading what the one before wrote; only a fill beyond them
// waits, for the oldest. A flush, a write-back, a check out and a destroy
// wait for all of them, so writes to the cycle keep their order. A lookup
// that must read the disk waits for none that has not begun to write: the
// cycle on disk and the handed-off additions are the whole truth until
// then; it waits only for one writing, whose write would tear a bucket
// read, and keeps the others from beginning to write while it reads a
// bucket. The additions stay pending until written: lookups see them, and
// a failed write-back keeps them (with those of every later one of the
// cycle, which the writer then leaves unwritten so that they reach the
// disk in order), is answered by the next add, removal, flush, write-back
// or check out with its error, once (that call changes nothing), and is
// folded in again, with the later ones, by the next write-back of the
// cycle, on the caller's thread.
//
// Lookups: the memory half (bitmap, then write cache) answers found,
// certainly absent (the bitmap rejects the key, or a pending removal of
// it), or unknown; unknown goes on to the disk half, the disk cycle's
// lookup. A pending removal makes the key absent even while the cycle on
// disk still holds it.
//
// Entry counts: the functions taking `entries` keep the cycle cache's count
// up to date: cycle entries + pending additions - pending removals after a
// load (0 when negative), +1 per add, -1 per removal (never below 0), the
// cycle's own count after each write-back (a background one: once a later
// call finds it finished, plus what the later write-backs and the write
// cache hold since).
//
// Ownership: load gives a hybrid cycle the caller frees with
// zn_hybrid_cycle_destroy (which waits for its write-backs in flight and
// drops what is pending). Errors are error stacks the caller owns; after a
// failed write-back the hybrid cycle still holds every pending change.
//
// Thread safety: none of its own; the caller holds the cycle's lock. The
// writer reads only the additions it was handed and the cycle's block, and
// sets back_failed, which the caller reads and clears only with nothing in
// flight.
#ifndef ZARNEL_INDEX_ZN_HYBRID_CYCLE_H
#define ZARNEL_INDEX_ZN_HYBRID_CYCLE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_bitmap.h"
#include "zarnel/index/zn_disk_cycle.h"
#include "zarnel/index/zn_index_write_cache.h"

struct zn_blob_budget;
struct zn_hybrid_write_back;

inline constexpr u32 ZN_HYBRID_CYCLE_MAG2 = 0xE785231C;
// Write-backs one cycle may have in flight. While the index is small a
// cycle refills its write cache (about a hundred entries at the default
// size) faster than the writer, busy with other cycles too, reads and
// rewrites it; the storing thread waited several write-back times at such
// bursts. Four absorb them, while each costs only a copy of one write
// cache's additions, and a flush, split or unload, which lets them all
// finish, waits for at most four. A writer further behind is slower than
// the storing: waiting then bounds the memory.
inline constexpr u32 ZN_HYBRID_BACK_LIMIT = 4;

// Object kind "hybrid cycle".
struct zn_hybrid_cycle {
  u32 mag1;                          // ZN_KIND_HYBRID_CYCLE
  zn_index_write_cache write_cache;  // pending changes
  zn_bitmap bitmap;                  // the run bitmap, when bitmap_present
  u8 bitmap_present;                 // BitmapSize_ > 0
  u8 back_failed;                    // a write-back failed: the later ones leave theirs pending
  u32 back_count;                    // write-backs in backs
  zn_hybrid_write_back* backs[ZN_HYBRID_BACK_LIMIT];  // handed to the writer, oldest first
  u32 mag2;                                           // ZN_HYBRID_CYCLE_MAG2
};

// Builds the hybrid cycle of cycle `number` (bitmap sized by
// `split_threshold`) from the cycle on disk, or from `cycle` (may be NULL:
// read here; the caller's buffer is not changed unless pending changes
// must be written into it). Pending changes of the disk cache become
// pending changes of the write cache when it has room for them all;
// otherwise they are applied to the cycle, which is written. On error
// *out is NULL and nothing is kept.
u64 zn_hybrid_cycle_load(const zn_cycle_env* env, u32 number, u64 split_threshold, u8* cycle,
                         zn_hybrid_cycle** out, u64* entries);
void zn_hybrid_cycle_destroy(zn_hybrid_cycle* hybrid);
// "Hybrid cycle is NULL.", "Hybrid cycle mag1.", "Hybrid cycle mag2.".
void zn_hybrid_cycle_check(const zn_hybrid_cycle* hybrid);

// True when the write cache is full or holds fewer than two pending
// additions: the index writes back before it sifts or splits the cycle.
bool zn_hybrid_cycle_should_write_back(const zn_hybrid_cycle* hybrid);

// Folds the pending changes into the cycle on disk (nothing when there are
// none), after every write-back in flight.
u64 zn_hybrid_cycle_write_back(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                               u64* entries);
// With `to_disk_cache` and a disk cache whose records hold the whole write
// cache: stores it there (*kept true; the write cache is left as it was).
// Otherwise writes it back.
u64 zn_hybrid_cycle_flush(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                          bool to_disk_cache, bool* kept, u64* entries);
// A new buffer holding the cycle with the write cache folded in (the write
// cache is then empty: the caller's buffer is the one current copy until
// check in). The caller gives it back with check in.
u64 zn_hybrid_cycle_check_out(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                              u8** out, u64* entries);
// Rebuilds the bitmap from `cycle`, recounts, writes and frees it (also on
// error).
u64 zn_hybrid_cycle_check_in(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u8* cycle,
                             u64* entries);

// A pending addition (written back first when the write cache is full).
u64 zn_hybrid_cycle_add(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number, u32 cluster,
                        u64 key, u64* entries);
// A pending removal (written back first when the write cache is full).
u64 zn_hybrid_cycle_remove(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, u32 number,
                           u32 cluster, u64 key, u64* entries);

// The memory half of a lookup: the write cache, then the additions being
// written back. *result: ZN_CYCLE_FOUND with *cluster, ZN_CYCLE_ABSENT, or
// ZN_CYCLE_UNKNOWN (ask the disk: zn_hybrid_cycle_find_on_disk). Returns
// the match function's error. Lets go of a finished write-back (`entries`).
u64 zn_hybrid_cycle_find_cached(zn_hybrid_cycle* hybrid, const zn_cycle_env* env, const u8* hash,
                                u64 key, zn_index_match_fn match, void* context, u32* result,
                                u32* cluster, u64* entries);
// The disk half of a lookup (zn_disk_cycle_find), beside the write-backs
// in flight: it waits only for one that is writing. Lets go of finished
// write-backs (`entries`); a failure's error is left for the next change.
u64 zn_hybrid_cycle_find_on_disk(zn_hybrid_cycle* hybrid, const zn_cycle_env* env,
                                 zn_blob_budget* budget, u32 number, const u8* hash, u64 key,
                                 zn_index_match_fn match, void* context, bool* found, u32* cluster,
                                 u64* state, u8* bucket, u64* entries);

// Bytes of memory: the write cache's, the bitmap's (0 without one), and
// the record's own.
u64 zn_hybrid_cycle_get_write_cache_size(const zn_hybrid_cycle* hybrid);
u64 zn_hybrid_cycle_get_bitmap_size(const zn_hybrid_cycle* hybrid);

#endif
