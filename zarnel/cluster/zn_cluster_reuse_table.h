// The cluster reuse table: which cluster number the cluster allocator hands
// out next.
//
// Numbers run from 1 to MaxClusterCount (the limit). A number above every
// number ever used is "unused"; a used number may be handed out again once
// its cluster was emptied, which the cluster table records in its "reuse"
// file (flag bit 1, "Skip Reuse": set = not reusable). The table prefers to
// reuse numbers one cluster-table run at a time, taking the run with the
// most reusable numbers, and falls back to unused numbers while no run
// offers at least ClusterTableReuseThreshold_ of them. The run being reused
// stays pinned in the cluster table's cache, so the cheap (memory-only)
// flag query answers within it; a table search skips stretches of numbers
// that are not reusable.
//
// With ClusterTableReuseClusters_ 0 the table keeps no cluster table and
// hands out unused numbers only, ascending.
//
// Nothing is stored: after a restart the next unused number is the
// cluster table's highest cluster + 1, and reusable numbers are found again
// in the table.
//
// Errors: error stacks the caller owns. Exhaustion is code 10016 with
// "Cluster reuse table reached cluster limit." and "Zarnel is full."
// (after an internal reference); cluster-table errors come back unchanged,
// and the cursor and run stay as they were. Misuse asserts (the check
// texts below, "pp_table should not be NULL!", "Next unused cluster is
// excluded.", "Invalid result.", "Invalid reusable result.", "Unexpected
// error from get_is_reusable(cheap).").
//
// Thread safety: every public function takes the table's mutex ("cluster
// reuse table mutex", level 32), inside the allocator's (16) and outside
// the cluster table's (33).
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_REUSE_TABLE_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_REUSE_TABLE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_mutex;
struct hx_range_list;
struct log_object;
struct zn_cluster_table;
struct zn_settings;

inline constexpr u32 ZN_CLUSTER_REUSE_TABLE_MAG2 = 0xC982AACB;
inline constexpr u32 ZN_CLUSTER_REUSE_TABLE_MUTEX_LEVEL = 32;

// What zn_cluster_reuse_table_get_is_reusable answers besides 0 and 1
// (cheap form only: the cluster's run is not cached).
inline constexpr u32 ZN_CLUSTER_REUSE_UNKNOWN = 2;

// Object kind "cluster reuse table". Fields below the mutex are guarded by
// it.
struct zn_cluster_reuse_table {
  u32 mag1;                 // ZN_KIND_CLUSTER_REUSE_TABLE while alive
  zn_cluster_table* table;  // NULL when reuse is off (not owned)
  hx_mutex* mutex;          // "cluster reuse table mutex", level 32
  u32 limit;                // MaxClusterCount
  u32 next_unused;          // above every number used; 0 = none left
  u32 current_run;          // first number of the run being reused (pinned); 0 = none
  u32 cursor;               // next candidate in that run
  u32 threshold;            // ClusterTableReuseThreshold_
  log_object* log;          // for the Debug lines of correct (not owned)
  u32 mag2;                 // ZN_CLUSTER_REUSE_TABLE_MAG2 while alive
};

// `table` may be NULL only when ClusterTableReuseClusters_ is 0 (it is not
// used then). Table, log and settings must outlive the reuse table. On
// failure *out is NULL.
u64 zn_cluster_reuse_table_create(zn_cluster_reuse_table** out, zn_cluster_table* table,
                                  log_object* log, const zn_settings* settings);
// Unpins the current run (its error is returned) and frees the table.
u64 zn_cluster_reuse_table_destroy(zn_cluster_reuse_table* table);
// The next number to hand out, never one of `excluded` (the numbers already
// handed out; may be NULL). The allocator's set always holds the numbers
// above the limit; a caller without it should exclude them too, or a run
// past the limit may look densest once no unused numbers are left. *out is
// 0 on failure.
u64 zn_cluster_reuse_table_allocate(zn_cluster_reuse_table* table, const hx_range_list* excluded,
                                    u32* out);
// Records the cluster as reusable or not; `reason` (a
// ZN_CLUSTER_TABLE_REASON_*) decides whether the cluster table reports the
// change as a stale flag. A reusable number behind the cursor of the
// current run becomes the next candidate; a number at or above next unused
// moves next unused past it.
u64 zn_cluster_reuse_table_set_reusable(zn_cluster_reuse_table* table, u32 cluster, bool reusable,
                                        u32 reason);
// Reads the recorded value exactly and, when it differs from `reusable`,
// logs at Debug and records `reusable` without a stale-flag report.
u64 zn_cluster_reuse_table_correct(zn_cluster_reuse_table* table, u32 cluster, bool reusable);
// *out: 1 reusable, 0 not, ZN_CLUSTER_REUSE_UNKNOWN when `cheap` and the
// cluster's run is not cached. The cheap form never fails.
u64 zn_cluster_reuse_table_get_is_reusable(zn_cluster_reuse_table* table, u32 cluster, bool cheap,
                                           u32* out);
// "Cluster reuse table is NULL.", "MAG1.", "MAG2.".
void zn_cluster_reuse_table_check(const zn_cluster_reuse_table* table);

#endif
