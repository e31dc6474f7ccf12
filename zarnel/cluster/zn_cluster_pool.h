// The cluster pool: recycled cluster objects.
//
// A cluster's blocklet table is sized for the pool's capacity and costs
// tens of kilobytes, so the cluster cache makes a fixed number of cluster
// objects at start and takes them from, and gives them back to, this pool
// instead of allocating. Objects are freed only by a resize that shrinks
// the pool and by its destruction.
//
// Every idle object is an incomplete cluster without a body: a complete
// cluster put back loses its body at once. Idle objects = total -
// outstanding, and outstanding never exceeds total; a get with no idle
// object makes a new one and the total grows by one.
//
// Errors: creation (a cancelled creation included) and a refused shrink
// return error stacks the caller owns. Misuse asserts: "No clusters are
// outstanding." (a put with none out), "There are outstanding clusters."
// (destroy while clusters are out), "Outstanding clusters outnumber total
// clusters.", and the check texts below.
//
// Thread safety: every function may be called from any thread; the pool's
// mutex ("Cluster pool mutex.", level 31) serialises get, put, resize,
// the figures and the full check. A cluster handed out belongs to its
// holder until it is put back.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_POOL_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_POOL_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_mutex;
struct log_object;
struct object_pool;
struct zn_cluster;
struct zn_memory_report;
struct zn_settings;
struct zn_states;

inline constexpr u32 ZN_CLUSTER_POOL_MAG2 = 0xD438590B;
inline constexpr u32 ZN_CLUSTER_POOL_MUTEX_LEVEL = 31;

// Object kind "cluster pool". The fields below the mutex are guarded by it.
struct zn_cluster_pool {
  u32 mag1;                     // ZN_KIND_CLUSTER_POOL while alive
  hx_mutex* mutex;              // "Cluster pool mutex.", level 31
  const zn_settings* settings;  // the store's, given to every cluster (not owned)
  zn_states* states;            // the store's, given to every cluster (not owned)
  object_pool* idle;            // the idle clusters (owned, with them)
  u64 total;                    // clusters that exist, idle or handed out
  u64 outstanding;              // clusters handed out
  u64 cluster_memory_size;      // zn_cluster_get_memory_size of the settings
  u32 mag2;                     // ZN_CLUSTER_POOL_MAG2 while alive
};

// Makes a pool of `count` idle clusters, reporting the progress "Creating
// cluster pool" in `log` and checking for cancellation after each cluster
// (zarnel/base/zn_progress.h). On failure (cancellation answers 10017) the
// stack gets "Error creating cluster pool.", what was made is destroyed and
// *out is NULL. Settings, states and log must outlive the pool.
u64 zn_cluster_pool_create(const zn_settings* settings, zn_states* states, u64 count,
                           log_object* log, zn_cluster_pool** out);
// HX_CHECK_LIGHT and NORMAL check the guard words ("Cluster pool is
// NULL.", "Cluster pool MAG1.", "Cluster pool MAG2."); HX_CHECK_FULL also
// the object pool and, under the mutex, that it holds total - outstanding
// clusters ("Object pool count is %lu, we expected %lu.").
void zn_cluster_pool_check(const zn_cluster_pool* pool, hx_check_strength strength);
// Destroys every idle cluster under the progress "Destroying cluster
// pool", then the pool. REQUIRES: no cluster outstanding. NULL is allowed.
void zn_cluster_pool_destroy(zn_cluster_pool* pool, log_object* log);

// A cluster reset for `number`, complete (with an empty body and a work
// buffer) when asked; the caller holds it until zn_cluster_pool_put.
zn_cluster* zn_cluster_pool_get(zn_cluster_pool* pool, u32 number, bool complete);
// Takes back a cluster this pool handed out; a complete one's body is
// detached and destroyed first.
void zn_cluster_pool_put(zn_cluster_pool* pool, zn_cluster* cluster);
// Grows or shrinks the total to `count`. A shrink by more clusters than are
// idle changes nothing and answers code 1 "Need to shrink the cluster pool
// by %lu clusters, but only %lu clusters are in its object pool." with
// "Error shrinking cluster pool.".
u64 zn_cluster_pool_resize(zn_cluster_pool* pool, u64 count);

u64 zn_cluster_pool_get_total(const zn_cluster_pool* pool);
u64 zn_cluster_pool_get_outstanding(const zn_cluster_pool* pool);
// The object pool's memory + total x one cluster's + the pool record.
u64 zn_cluster_pool_get_memory_size(const zn_cluster_pool* pool);
// Adds zn_cluster_pool_get_memory_size to the report's cluster headers.
void zn_cluster_pool_report_memory(const zn_cluster_pool* pool, zn_memory_report* report);

#endif
