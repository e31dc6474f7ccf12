// The cluster cache index: which cached clusters hold a blocklet whose hash
// starts with a given 64-bit key.
//
// For every cluster in the cluster cache it holds one entry {hash key,
// cluster number} per blocklet (the first 64 bits of the blocklet's hash),
// in a blocklet map sized for capacity = the largest blocklet count of one
// cluster times the header-cache slots. Equal keys of different clusters,
// or of different blocklets of one cluster, are separate entries.
//
// Full: an addition that finds the index at its capacity, or a blocklet
// that finds no empty slot in the map (concurrent adders may pass the
// capacity test together), sets the full flag, logs the Warning "Cluster
// cache index is full." the first time, and adds nothing more in that
// call; the flag is never cleared. A fuller index only costs lookups that
// miss, never a wrong answer: a lookup stops after one full circle.
//
// Locking: the shared mutex "cluster cache index mutex" (level 23) is held
// shared by every add, remove, lookup and count (the map locks its own
// slots) and exclusive by a resize. The cluster cache never holds its own
// mutex while it calls here.
//
// Errors: create and resize return error stacks (the old map stays when a
// resize fails). Misuse asserts: "Cluster cache index is NULL.", "Cluster
// cache index mag1.", "Cluster cache index mag2.", "Bad cluster number.",
// "Element size mismatch.", "Cluster cache index uses more memory than
// predicted.".
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_INDEX_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_CACHE_INDEX_H

#include <atomic>

#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct mutex_shared;
struct zn_blocklet_map;
struct zn_cluster;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_CACHE_INDEX_MAG2 = 0x8DD312E9;
inline constexpr u32 ZN_CLUSTER_CACHE_INDEX_MUTEX_LEVEL = 23;

// Object kind "cluster cache index".
struct zn_cluster_cache_index {
  u32 mag1;              // ZN_KIND_CLUSTER_CACHE_INDEX while alive
  log_object* log;       // not owned
  u64 capacity;          // entries the map was sized for
  mutex_shared* mutex;   // "cluster cache index mutex", level 23 (owned)
  zn_blocklet_map* map;  // owned
  std::atomic<u8> full;  // an addition found the index full; never cleared
  u32 mag2;              // ZN_CLUSTER_CACHE_INDEX_MAG2 while alive
};

// An index for `header_slots` cached clusters. On failure *out is NULL.
u64 zn_cluster_cache_index_create(const zn_settings* settings, zn_states* states, log_object* log,
                                  u64 header_slots, zn_cluster_cache_index** out);
// Adds blocklets first .. first + count - 1 of the cluster; unless `all`,
// only those that count as referenced (zn_cluster_header_is_referenced).
// REQUIRES: the caller holds the cluster.
void zn_cluster_cache_index_add_range(zn_cluster_cache_index* index, zn_cluster* cluster, u32 first,
                                      u32 count, bool all);
// add_range over every blocklet of the cluster.
void zn_cluster_cache_index_add_cluster(zn_cluster_cache_index* index, zn_cluster* cluster,
                                        bool all);
// Removes the entry of every blocklet of the cluster (missing ones ignored).
void zn_cluster_cache_index_remove_cluster(zn_cluster_cache_index* index, zn_cluster* cluster);
// Removes the entries of the blocklets that do not count as referenced.
void zn_cluster_cache_index_remove_unreferenced(zn_cluster_cache_index* index, zn_cluster* cluster);
// Appends the cluster number of every entry with the key to `clusters`
// (required; u32 elements) and returns how many; a non-zero count adds 1 to
// ZN_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT of `statistics` (may be NULL).
u64 zn_cluster_cache_index_lookup(zn_cluster_cache_index* index, zn_statistics* statistics, u64 key,
                                  array_t* clusters);
u64 zn_cluster_cache_index_get_count(zn_cluster_cache_index* index);
bool zn_cluster_cache_index_is_full(zn_cluster_cache_index* index);
// The map's memory and the index object's.
u64 zn_cluster_cache_index_get_memory(zn_cluster_cache_index* index);
// Predicted memory of a map sized for one cluster's largest blocklet count.
u64 zn_cluster_cache_index_get_cluster_memory(const zn_settings* settings, zn_states* states);
// Resizes for `header_slots` (exclusive): capacity = max(entries held,
// largest count x slots); the same capacity changes nothing. On failure the
// old map and capacity stay.
u64 zn_cluster_cache_index_resize(log_object* log, zn_cluster_cache_index* index,
                                  const zn_settings* settings, zn_states* states, u64 header_slots);
// The capacity (entries the map was sized for).
u64 zn_cluster_cache_index_get_capacity(zn_cluster_cache_index* index);
// Asserts the guard words of the index and its parts.
void zn_cluster_cache_index_check(const zn_cluster_cache_index* index);
// NULL does nothing.
void zn_cluster_cache_index_destroy(zn_cluster_cache_index* index);

#endif
