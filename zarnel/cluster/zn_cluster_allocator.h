// The cluster allocator: hands cluster numbers to the stores that need new
// clusters, takes back the numbers they did not use, and remembers partly
// filled clusters ("fill clusters") so that later stores keep filling them.
//
// It keeps the set of numbers handed out (a range list of inclusive u32
// ranges, halvex/containers/hx_range_list.h), a stack of up to 10000
// recently returned numbers for quick reuse (still counted as handed out,
// so nobody else gets them), the fill list, and the reuse table
// (zn_cluster_reuse_table.h) behind them for everything else. When
// MaxClusterCount is below 0xFFFFFFFF, [MaxClusterCount + 1, 0xFFFFFFFF]
// stays in the handed-out set for the allocator's whole life.
//
// Nothing is stored: after a restart, numbers given out and never used are
// found again through the reuse table.
//
// Errors: error stacks the caller owns. Exhaustion is the reuse table's
// code 10016 ("Cluster reuse table reached cluster limit.", "Zarnel is
// full."); a failed allocation leaves the numbers array and the handed-out
// set as they were before the call (numbers it popped from the stack are
// free again, not stacked). Misuse asserts: "Asked to allocate 0
// clusters.", "Cluster number array is NULL.", "Cluster number array
// elements are wrong type.", "Array is not an array of cluster numbers.",
// "Clusters are still allocated." (destroy), and the check texts below.
//
// Thread safety: every function takes the allocator's mutex ("cluster
// allocator mutex", level 16), outside the reuse table's (32).
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_ALLOCATOR_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_ALLOCATOR_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct hx_mutex;
struct hx_range_list;
struct log_object;
struct zn_cluster_reuse_table;
struct zn_cluster_table;
struct zn_settings;

inline constexpr u32 ZN_CLUSTER_ALLOCATOR_MAG2 = 0xD728640F;
inline constexpr u32 ZN_CLUSTER_ALLOCATOR_MUTEX_LEVEL = 16;
inline constexpr u32 ZN_CLUSTER_ALLOCATOR_STACK_SIZE = 10000;

// Object kind "cluster allocator". Fields below the mutex are guarded by it.
struct zn_cluster_allocator {
  u32 mag1;                       // ZN_KIND_CLUSTER_ALLOCATOR while alive
  zn_cluster_reuse_table* reuse;  // owned
  hx_mutex* mutex;                // "cluster allocator mutex", level 16
  u32 limit;                      // MaxClusterCount
  hx_range_list* handed_out;      // numbers handed out, stacked ones and the limit range included
  array_t* fill;                  // u32 fill clusters, oldest first
  u32* stack;                     // quick-reuse stack, ZN_CLUSTER_ALLOCATOR_STACK_SIZE numbers
  u32 stack_count;                // numbers on the stack
  u32 mag2;                       // ZN_CLUSTER_ALLOCATOR_MAG2 while alive
};

// Creates the reuse table over `table` (see zn_cluster_reuse_table_create).
// On failure nothing is left and *out is NULL.
u64 zn_cluster_allocator_create(zn_cluster_allocator** out, zn_cluster_table* table,
                                log_object* log, const zn_settings* settings);
// Returns the stacked numbers and the limit range, asserts that nothing
// else is handed out ("Clusters are still allocated."), destroys the reuse
// table (its error is dropped) and frees the allocator. NULL is ignored.
void zn_cluster_allocator_destroy(zn_cluster_allocator* allocator);
// Appends `n` (> 0) newly handed-out numbers to `numbers` (an array of
// u32): recently released ones first (last released first), then the
// reuse table's. *fill is a partly filled cluster to go on filling (handed
// out to the caller too), or 0. On failure nothing changed (see above).
u64 zn_cluster_allocator_allocate(zn_cluster_allocator* allocator, u32 n, u32* fill,
                                  array_t* numbers);
// Takes one number back. With `keep` it is stacked for quick reuse while
// the stack has room; otherwise (or on a full stack) it is free.
void zn_cluster_allocator_release(zn_cluster_allocator* allocator, u32 cluster, bool keep);
// Takes back every number of `numbers` except `fill` (last to first, with
// `keep`), then, when `fill` is not 0, releases it kept and records it as a
// fill cluster.
void zn_cluster_allocator_release_unused(zn_cluster_allocator* allocator, u32 fill,
                                         array_t* numbers, bool keep);
// reason: a ZN_CLUSTER_TABLE_REASON_* of zn_cluster_table.h (the "check mode" of the cache:
// none = _UPDATE, empty cluster = _HEADER_EMPTY, cluster with blocklets = _HEADER).
u64 zn_cluster_allocator_set_reusable(zn_cluster_allocator* allocator, u32 cluster, bool reusable,
                                      u32 reason);
// zn_cluster_reuse_table_correct under the allocator's mutex.
u64 zn_cluster_allocator_correct(zn_cluster_allocator* allocator, u32 cluster, bool reusable);
// "Cluster allocator is NULL.", "Magic1.", "Magic2.".
void zn_cluster_allocator_check(const zn_cluster_allocator* allocator);

#endif
