// The blocklet map: a fixed-size hash table from a 64-bit blocklet hash key
// to a 32-bit cluster number, for many threads at once.
//
// Open addressing with linear probing (step 1, wrapping from the last slot
// to slot 0); a key's home slot is key modulo the slot count (the key is
// already a hash). One key may be stored with many cluster numbers; one
// {key, cluster} pair is stored once. Cluster number 0 marks an empty slot
// and can never be stored. Removal shifts later entries of the probe run
// back, so no tombstones are left.
//
// Size: sized once for `expected_entries` at a load of at most 0.75 (slot
// count ceil(expected / 0.75), 1 for 0 expected); the map never grows. A
// caller that needs more builds a larger map and copies through for-each.
//
// Locking: a fixed array of 4096 mutexes ("mutex array mutex", level
// 0x7FFFFFFF: innermost of all; 32 under ThreadSanitizer, see below), each
// covering a stretch of consecutive slots. An operation holds those that
// cover its key's probe run and takes them in ascending index order (a run
// that wraps lets everything go and starts again from mutex 0), so
// operations whose runs share no mutex run in parallel. for-each holds
// every mutex. The entry count is a sum of per-processor counters read
// without locks, so it may be off by the operations in flight.
//
// Errors: creation returns an error stack (allocation, site "DB64CA84");
// nothing else fails. Misuse asserts: "Blocklet map is NULL.", "Blocklet
// map MAG1.", "Blocklet map MAG2.", "Invalid cluster number. Must not put
// the \"empty slot\" value." / "Invalid cluster number. Cannot remove the
// \"empty slot\" value." (cluster 0), "Element size mismatch." (lookup
// arrays hold u32), and "Blocklet map hash table is full." for
// zn_blocklet_map_insert into a map without an empty slot.
#ifndef ZARNEL_CLUSTER_ZN_BLOCKLET_MAP_H
#define ZARNEL_CLUSTER_ZN_BLOCKLET_MAP_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct zn_blocklet_map;

inline constexpr u32 ZN_BLOCKLET_MAP_MAG2 = 0x0743F3D7;
// ThreadSanitizer's deadlock detector stops the process (a CHECK failure,
// not a report) when one thread holds more than 64 locks, which for-each
// does with every mutex of the map; its tree builds maps of 32 mutexes so
// that the cache's threaded cases and a resize run there too.
#if defined(__SANITIZE_THREAD__)
inline constexpr u64 ZN_BLOCKLET_MAP_MUTEX_COUNT = 32;
#else
inline constexpr u64 ZN_BLOCKLET_MAP_MUTEX_COUNT = 4096;
#endif

// Builds an empty map sized for `expected_entries`. On failure *out is NULL.
u64 zn_blocklet_map_create(u64 expected_entries, log_object* log, zn_blocklet_map** out);
// Stores {key, cluster} unless stored already. Returns the number of
// entries with the key that the probe met, the existing one included when
// the pair was stored already. REQUIRES: an empty slot (else asserts).
u64 zn_blocklet_map_insert(zn_blocklet_map* map, u64 key, u32 cluster);
// As insert, but a map without an empty slot answers false and changes
// nothing (*same_key_count, when not NULL, then holds the entries met).
bool zn_blocklet_map_try_insert(zn_blocklet_map* map, u64 key, u32 cluster, u64* same_key_count);
// Appends the cluster number of every entry with the key to `clusters`
// (required; u32 elements) in probe order and returns how many. In a map
// without an empty slot the probe stops after one full circle.
u64 zn_blocklet_map_lookup(zn_blocklet_map* map, u64 key, array_t* clusters);
// Removes {key, cluster}; false when it is not stored.
bool zn_blocklet_map_remove(zn_blocklet_map* map, u64 key, u32 cluster);
// Entries held (the counters' sum, read without locks).
u64 zn_blocklet_map_get_count(const zn_blocklet_map* map);
// Holds every mutex for the walk: begin(context, count) when begin is not
// NULL, then entry(context, key, cluster) for every stored slot in slot
// order until it returns false. The callbacks must not call into the map.
void zn_blocklet_map_for_each(zn_blocklet_map* map, void* context,
                              void (*begin)(void* context, u64 count),
                              bool (*entry)(void* context, u64 key, u32 cluster));
// Bytes of the slot array and of the map object.
u64 zn_blocklet_map_get_memory(const zn_blocklet_map* map);
// The same figure for a map sized for `entries`.
u64 zn_blocklet_map_predict_memory(u64 entries);
// Every operation must have returned. NULL does nothing.
void zn_blocklet_map_destroy(zn_blocklet_map* map);

// Asserts the guard words of the map and of its parts.
void zn_blocklet_map_check(const zn_blocklet_map* map);
// The map's slots; the slots of a map sized for `expected_entries`.
u64 zn_blocklet_map_get_slot_count(const zn_blocklet_map* map);
u64 zn_blocklet_map_slot_count_for(u64 expected_entries);
// For tests and benchmarks: a map with `mutex_count` mutexes instead of
// 4096, so that a small map has mutexes covering several slots.
u64 zn_blocklet_map_create_with_mutexes(u64 expected_entries, u64 mutex_count, log_object* log,
                                        zn_blocklet_map** out);

#endif
