// The cluster creator: new cluster numbers and the fresh clusters for them.
//
// It knows the highest cluster number ever handed out and the numbers at
// or below it that are free (skipped over by a creation above them, or
// given back by an abandonment): those are "new" and may be created, in
// any order. It enforces MaxClusterCount, has the body tree prepare the
// directories of each number before its cluster exists, and takes a
// complete cluster from the pool, marked modified in header and body, for
// the caller to fill and write.
//
// Nothing is stored: at creation the count and the highest number come
// from the header log; ZN_STAT_HIGHEST_CLUSTER_NUMBER follows the highest.
//
// Errors: error stacks the caller owns. A number above MaxClusterCount is
// code 10016 "Reached maximum number of clusters." with "Zarnel is full.",
// and nothing changes; a failed directory preparation is returned as the
// body tree gave it, and nothing changes. Creating a number that is
// neither above the highest nor free asserts "Cluster is not new.".
//
// Thread safety: the creator's mutex ("cluster creator mutex", level 26)
// serialises creation, abandonment and zn_cluster_creator_is_new; the two
// counters are read without it (a snapshot).
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_CREATOR_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_CREATOR_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hash_table_t;
struct hx_mutex;
struct log_object;
struct zn_cluster;
struct zn_cluster_body_tree;
struct zn_cluster_header_log;
struct zn_cluster_pool;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_CREATOR_MAG2 = 0x8C58C091;
inline constexpr u32 ZN_CLUSTER_CREATOR_MUTEX_LEVEL = 26;

// Object kind "cluster creator". Fields below the mutex are guarded by it;
// the two counters are also read without it.
struct zn_cluster_creator {
  u32 mag1;                         // ZN_KIND_CLUSTER_CREATOR while alive
  const zn_settings* settings;      // the pool's (not owned)
  zn_states* states;                // the pool's (not owned)
  zn_statistics* statistics;        // the pool's (not owned)
  zn_cluster_body_tree* body_tree;  // prepares directories (not owned)
  zn_cluster_pool* pool;            // gives the clusters (not owned)
  hx_mutex* mutex;                  // "cluster creator mutex", level 26
  u32 count;                        // clusters that exist or are being created
  u32 highest;                      // the highest number ever handed out
  u32 maximum;                      // MaxClusterCount
  hash_table_t* new_numbers;        // u32 set: free numbers at or below highest
  u32 mag2;                         // ZN_CLUSTER_CREATOR_MAG2 while alive
};

// Reads the count and the highest number from `header_log` and sets
// ZN_STAT_HIGHEST_CLUSTER_NUMBER to the count. Everything given must
// outlive the creator. On failure *out is NULL.
u64 zn_cluster_creator_create(const zn_settings* settings, zn_states* states,
                              zn_statistics* statistics, log_object* log,
                              zn_cluster_header_log* header_log, zn_cluster_body_tree* body_tree,
                              zn_cluster_pool* pool, zn_cluster_creator** out);
// *out: a complete new cluster from the pool (a body of its own is the caller's to attach or not).
// REQUIRES: zn_cluster_creator_is_new(cluster). On failure *out is NULL and
// nothing changed.
u64 zn_cluster_creator_create_cluster(zn_cluster_creator* creator, log_object* log, u32 cluster,
                                      zn_cluster** out);
// True when the number is above the highest or free below it.
bool zn_cluster_creator_is_new(zn_cluster_creator* creator, u32 cluster);
// Gives a created cluster's number back (it is new again) and the cluster
// to the pool, which drops its body.
void zn_cluster_creator_abandon_cluster(zn_cluster_creator* creator, zn_cluster* cluster);
u32 zn_cluster_creator_get_count(const zn_cluster_creator* creator);
u32 zn_cluster_creator_get_highest(const zn_cluster_creator* creator);
// NULL is ignored.
void zn_cluster_creator_destroy(zn_cluster_creator* creator);
// "Cluster creator is NULL.", "Cluster creator MAG1.", "Cluster creator MAG2.".
void zn_cluster_creator_check(const zn_cluster_creator* creator);

#endif
