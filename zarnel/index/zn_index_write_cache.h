// The index write cache: pending additions and removals of one hybrid
// cycle, searched before its disk buckets and folded into them in one go
// when full or when the cycle is saved; the same contents are what the
// index disk cache file keeps for the cycle across a close.
//
// Slots: additions grow up from slot 0 in arrival order; removals grow down
// from the top, removal i (0 = newest) in slot capacity - removals + i.
// After a reset the slots below the previous additions count still hold
// the entries last folded; they stay searchable until overwritten, while
// they lie below the removal area. The searched span is slots [0, S) with
// S = min(capacity - removals, max(additions, previous additions)).
//
// Capacity of cycle c: with W = IndexCycleWriteCacheSize_, base =
// floor(floor(W / 12) x 2 / 3); an MT19937 generator seeded with c + 1
// draws r in [1, base + 1]; the capacity is base + r - 1, so base to
// 2 x base, the same for the same cycle and never stored. The maximum,
// floor(floor(W / 12) x 4 / 3), sizes the disk cache file's records.
//
// Ownership: the record is embedded in its owner; init allocates the slots
// and finalise frees them. Nothing here fails at run time: misuse asserts
// ("Index write cache is NULL.", "Index write cache mag1.", "Index write
// Cache is overfull.", "Index write cache mag2.", "Can't add
// ZN_CLUSTER_NONE.", "Cache is already full.", "Entry in cache is empty.",
// "Entry number too high.", "Out of sync."). Callers test is_full or
// has_room and fold first.
//
// Thread safety: none of its own; touched only under the cycle's lock.
#ifndef ZARNEL_INDEX_ZN_INDEX_WRITE_CACHE_H
#define ZARNEL_INDEX_ZN_INDEX_WRITE_CACHE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/index/zn_cycle.h"

struct log_object;
struct zn_settings;
struct zn_statistics;

inline constexpr u32 ZN_INDEX_WRITE_CACHE_MAG2 = 0xB3F90417;

// Whether the cluster really holds the blocklet being looked up:
// (match context, log, match argument, cluster, out matched). An error
// ends the lookup and is returned as it is.
typedef u64 (*zn_index_match_fn)(void* context, log_object* log, void* argument, u32 cluster,
                                 bool* matched);

// What a find learnt of a key.
enum : u32 {
  ZN_WRITE_CACHE_FOUND = 0,    // a pending addition the match function accepted
  ZN_WRITE_CACHE_REMOVED = 1,  // no such addition, but a pending removal of the key
  ZN_WRITE_CACHE_ABSENT = 2,   // the cache says nothing of the key
};

struct zn_index_write_cache {
  u32 mag1;                // ZN_KIND_INDEX_WRITE_CACHE
  u16 capacity;            // slots
  u16 additions;           // pending additions, slots [0, additions)
  u16 removals;            // pending removals, the top slots
  u16 previous_additions;  // additions before the last reset
  zn_cycle_entry* slots;   // capacity entries
  u32 mag2;                // ZN_INDEX_WRITE_CACHE_MAG2
};

// The capacity of cycle `cycle` under settings; its maximum over cycles.
u32 zn_index_write_cache_get_capacity(const zn_settings* settings, u64 cycle);
u32 zn_index_write_cache_get_max_capacity(const zn_settings* settings);

void zn_index_write_cache_init(zn_index_write_cache* cache, const zn_settings* settings, u64 cycle);
void zn_index_write_cache_finalise(zn_index_write_cache* cache);
void zn_index_write_cache_check(const zn_index_write_cache* cache);

// Records a pending addition. REQUIRES: cluster not 0, not is_full.
void zn_index_write_cache_add(zn_index_write_cache* cache, u32 cluster, u64 key);
// Records a pending removal, once per pair, and takes the pair out of the
// searched additions (a live addition is replaced by the last one). A
// removal is recorded even when it cancelled a pending addition: the pair
// may be in the cycle's buckets as well. REQUIRES: cluster not 0, not
// is_full.
void zn_index_write_cache_remove(zn_index_write_cache* cache, u32 cluster, u64 key);
// Looks the key up: each addition of it (in the searched span) is offered
// to the match function until one matches (*state FOUND, *cluster it);
// else a pending removal of the key gives REMOVED (*cluster 0); else
// ABSENT. FOUND and REMOVED count ZN_STAT_WRITE_CACHE_HITS (statistics may
// be NULL). Returns the match function's error, if any.
u64 zn_index_write_cache_find(zn_index_write_cache* cache, log_object* log, u64 key, void* argument,
                              zn_index_match_fn match, void* context, zn_statistics* statistics,
                              u32* state, u32* cluster);
bool zn_index_write_cache_is_removed(const zn_index_write_cache* cache, u32 cluster, u64 key);

// Slot 0 (NULL without additions); the newest removal (NULL without
// removals; the older ones follow it). Valid until the next change.
const zn_cycle_entry* zn_index_write_cache_get_added(const zn_index_write_cache* cache);
const zn_cycle_entry* zn_index_write_cache_get_removed(const zn_index_write_cache* cache);
u32 zn_index_write_cache_get_added_count(const zn_index_write_cache* cache);
u32 zn_index_write_cache_get_removed_count(const zn_index_write_cache* cache);
u32 zn_index_write_cache_get_count(const zn_index_write_cache* cache);
// n + additions + removals < capacity.
bool zn_index_write_cache_has_room(const zn_index_write_cache* cache, u32 n);
// additions + removals + 1 >= capacity.
bool zn_index_write_cache_is_full(const zn_index_write_cache* cache);
// Ends a fold: previous additions = additions, no pending entries.
void zn_index_write_cache_reset(zn_index_write_cache* cache);
// 12 x capacity + 32.
u64 zn_index_write_cache_get_memory_size(const zn_index_write_cache* cache);

#endif
