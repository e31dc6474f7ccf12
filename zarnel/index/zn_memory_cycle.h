// The memory cycle: the cycle kind of the Memory cache mode, the whole
// cycle buffer (zn_cycle.h) held in memory. Lookups and changes work on
// the buffer; the cycle is written only by a flush or a check in, so
// changes since the last write are lost with the process (the index is a
// cache of what the cluster headers hold).
//
// Lookups probe from the key's home bucket as the cycle's layout says and
// leave in the lookup state (zn_disk_cycle.h) the bucket where the key was
// found or would be inserted. A match under IndexSiftMethod_ 6 (LRU) moves
// the entry to the newest slot of its bucket, so a sift drops it last.
//
// Ownership: load gives a cycle buffer the caller frees with
// zn_cycle_destroy. Thread safety: none; the caller holds the cycle's lock.
#ifndef ZARNEL_INDEX_ZN_MEMORY_CYCLE_H
#define ZARNEL_INDEX_ZN_MEMORY_CYCLE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_disk_cycle.h"
#include "zarnel/index/zn_index_write_cache.h"

// A new buffer holding cycle `number`: read from disk, or copied from
// `cycle` (may be NULL). Pending changes of the disk cache are applied and
// the cycle is written before the disk cache lets go of them. *entries:
// the cycle's entry count. On error *out is NULL.
u64 zn_memory_cycle_load(const zn_cycle_env* env, u32 number, const u8* cycle, u8** out,
                         u64* entries);
// Probes for the key; with a match function each entry of the key is
// offered to it (argument: the hash) until one matches (*found, *cluster).
// Returns the match function's error, which ends the lookup.
u64 zn_memory_cycle_find(const zn_cycle_env* env, u8* cycle, const u8* hash, u64 key,
                         zn_index_match_fn match, void* context, bool* found, u32* cluster,
                         u64* state);
// Appends the pair to bucket state[ZN_LOOKUP_BUCKET], or, when every
// bucket was full, overwrites that bucket's oldest entry. True when the
// cycle holds one entry more. REQUIRES: the state comes from a lookup of
// this cycle.
bool zn_memory_cycle_add_after_lookup(const zn_cycle_env* env, u8* cycle, const u64* state,
                                      u32 cluster, u64 key);
// A lookup without match function, then the add after it.
bool zn_memory_cycle_add(const zn_cycle_env* env, u8* cycle, u32 cluster, u64 key);

#endif
