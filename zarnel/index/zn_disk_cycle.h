// The disk cycle: the cycle kind of the Disk and Extended cache modes, which
// keeps nothing of a cycle in memory. Lookups read one 512-byte bucket per
// probe step into the bucket buffer the cycle lock lends; an add after a
// lookup appends to that buffer and writes back that one bucket; a removal
// rewrites the bucket, or the whole cycle when entries may have overflowed
// past it. The other kinds use its lookup (the hybrid cycle's disk half)
// and its reading of pending changes from the index disk cache.
//
// Lookup state: two words, the match context of the cycle lock. A lookup
// leaves the key in word 0 and in word 1 the bucket where the key was found
// or would be inserted: the first bucket of the probe that was not full, or
// the home bucket when every bucket was full (the buffer then holds the
// home bucket, read again).
//
// Errors: read and write failures are returned as error stacks the caller
// owns, with the cycle I/O lines; the disk is left as the last successful
// write left it. Programming errors assert ("Bucket must not be NULL.").
//
// Thread safety: none; the caller holds the cycle's lock. The disk cache
// and the statistics lock themselves.
#ifndef ZARNEL_INDEX_ZN_DISK_CYCLE_H
#define ZARNEL_INDEX_ZN_DISK_CYCLE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_index_write_cache.h"

struct hx_disk_array;
struct log_object;
struct zn_blob_budget;
struct zn_cycle_writer;
struct zn_disk_cache_cycle;
struct zn_index_disk_cache;
struct zn_settings;
struct zn_statistics;

// What every cycle operation works with. log, statistics and disk_cache
// may be NULL (no disk cache: no pending changes are kept across a close);
// so may writer (hybrid write-backs then run on the caller's thread).
struct zn_cycle_env {
  log_object* log;                  // where warnings go
  const zn_settings* settings;      // the store's settings
  zn_statistics* statistics;        // the store's counters
  zn_index_disk_cache* disk_cache;  // pending changes of hybrid cycles kept across a close
  hx_disk_array* array;             // the index data array, block n = cycle n
  zn_cycle_writer* writer;          // runs hybrid write-backs in the background
};

// Words of the lookup state.
enum : u32 {
  ZN_LOOKUP_KEY = 0,     // the key last looked up
  ZN_LOOKUP_BUCKET = 1,  // where that lookup ended
};

// What a lookup that may not read the disk learnt of a key.
enum : u32 {
  ZN_CYCLE_FOUND = 0,    // an entry the match function accepted
  ZN_CYCLE_ABSENT = 1,   // certainly not in the cycle
  ZN_CYCLE_UNKNOWN = 2,  // only the disk can tell
};

// Pending changes of the index disk cache are taken in two steps, so that
// they leave the disk cache only once they are safe elsewhere: peek gives
// cycle `number`'s changes (the record stays present), the caller applies
// them and writes what must survive, then consume marks the record
// consumed. A replay of a record whose consumption failed meets the cycle
// as the first application left it, and applying twice changes nothing
// more. Without a disk cache both do nothing. peek initialises `image`
// also on error; the caller finalises it.
u64 zn_disk_cycle_peek_pending(const zn_cycle_env* env, u32 number, zn_disk_cache_cycle* image);
u64 zn_disk_cycle_consume_pending(const zn_cycle_env* env, u32 number);
// Writes the cycle and syncs the array: what the disk cache is about to
// let go of must be durable first, or a power cut loses it.
u64 zn_disk_cycle_write_durably(const zn_cycle_env* env, const u8* cycle);

// Probes cycle `number` on disk from the key's home bucket. With a match
// function, each entry of the key is offered to it (argument: the hash)
// until one matches: *found, *cluster. Without one nothing is found and
// the probe only finds the insertion bucket. `budget` (may be NULL) is
// charged one index bucket read per bucket. Counts the bucket-read
// statistics. On return the bucket buffer holds the bucket named by
// state[ZN_LOOKUP_BUCKET]; a read error ends the probe.
u64 zn_disk_cycle_find(const zn_cycle_env* env, zn_blob_budget* budget, u32 number, const u8* hash,
                       u64 key, zn_index_match_fn match, void* context, bool* found, u32* cluster,
                       u64* state, u8* bucket);
// What brackets each bucket read of a lookup, so that a writer of the
// cycle waits for the read, never the lookup's match calls between reads.
struct zn_bucket_guard {
  void (*begin)(void* context);
  void (*end)(void* context);
  void* context;
};
// The lookup above with each bucket read bracketed by `guard` (may be NULL).
u64 zn_disk_cycle_find_guarded(const zn_cycle_env* env, const zn_bucket_guard* guard,
                               zn_blob_budget* budget, u32 number, const u8* hash, u64 key,
                               zn_index_match_fn match, void* context, bool* found, u32* cluster,
                               u64* state, u8* bucket);
// Appends the pair to the bucket buffer (overwriting its oldest entry when
// the bucket is full: every bucket was) and writes it as bucket
// state[ZN_LOOKUP_BUCKET] of the cycle. *grew: the cycle holds one entry
// more. REQUIRES: the buffer holds that bucket, as a lookup left it.
u64 zn_disk_cycle_add_after_lookup(const zn_cycle_env* env, u32 number, const u64* state,
                                   u32 cluster, u64 key, u8* bucket, bool* grew);
// A lookup without match function, then the add after it.
u64 zn_disk_cycle_add(const zn_cycle_env* env, u32 number, u32 cluster, u64 key, u8* bucket,
                      bool* grew);
// Removes the pair: from its home bucket, or, when that bucket is full,
// from the whole cycle with the overflow pulled back. Writes only when
// something was removed (*removed).
u64 zn_disk_cycle_remove(const zn_cycle_env* env, u32 number, u32 cluster, u64 key, u8* bucket,
                         bool warn, bool* removed);
// Folds the cycle's pending disk-cache changes into the cycle on disk.
// `cycle` (may be NULL) is the cycle as the caller already read it; it is
// used and changed in place. *entries: the cycle's entry count when a cycle
// was at hand, else left alone.
u64 zn_disk_cycle_load(const zn_cycle_env* env, u32 number, u8* cycle, u64* entries);
// A new buffer holding cycle `number` (the caller frees it with
// zn_cycle_destroy); *out NULL on error.
u64 zn_disk_cycle_read(const zn_cycle_env* env, u32 number, u8** out);

#endif
