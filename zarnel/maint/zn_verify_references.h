// Reference recount of a local store: for every blocklet of every cluster,
// how many references the store's BLOBs hold on it, and the cluster
// blocklet tables' reference counts set to those counts.
//
//   zn_verify_references_counters counters;
//   es = zn_verify_references_for_clusters(pool, log, view, false, observer,
//                                          nullptr, &counters);   // every cluster
//
// Clusters are taken in batches whose reference arrays fit
// ReferenceCountVerifyCacheSize (12 bytes a blocklet at a cluster's
// maximum blocklet count, plus 161 bytes, a cluster; at least one cluster a
// batch). Each batch runs three phases one after another, each on
// VerifyBlockletsThreadCount threads started by zn_threads_start:
//   "pop_refs"   the batch's clusters' blocklet keys (first 64 bits of the
//                hash) loaded into their slots, sorted, placeholders marked;
//   "calc_refs"  every BLOB read in disk order (maint/zn_blob_order_iterator.h)
//                and the references it holds on the batch's clusters counted,
//                saturating at BlockletTenureThreshold_. A blocklet its
//                cluster no longer holds gets a placeholder there; a BLOB
//                referencing a placeholder or missing data is flagged
//                "Possibly Corrupt" and saved;
//   "up_refs"    each cluster's stored counts set to the counted ones (all
//                referenced blocklets to 1 when ReferenceCounting_ is not 1),
//                orphans compacted unless skip_compact, suspect flags cleared.
// After a complete successful run over every batch the view is flushed
// (the corrected counts on disk) and, only if that succeeded, the states
// ZN_STATES_REFERENCE_COUNTS_SUSPECT, ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT
// and ZN_STATES_COMPACT_DISABLED become 0.
//
// A cluster whose stored blocklet count exceeds a reference array's
// capacity (a header read without the load's validation) is left out: a
// Warning names it, its counts stay as stored and its blocklets are counted
// missing; the run completes, but the three states stay as they were since
// the recount was not whole. A BLOB whose list cannot be read to its end
// (6) is counted as far as it reads and flagged "Possibly Corrupt"; its
// batch then compacts no orphan and the states stay as well.
//
// Errors: error stacks the caller owns (0 is success): 8 for a bad cluster
// list, 10009 when no thread of a phase can start, 10017 on a cancel
// ("Cancel Transaction") or termination, and the cluster, BLOB and
// progress errors unchanged. The first error of a phase ends the run;
// the counters gathered so far are still copied out.
//
// Thread safety: a run belongs to the calling thread, which must hold the
// store's access lock for an exclusive read (no BLOB or cluster changes
// but the run's own). Inside a phase a slot's mutex ("Cluster references:
// %lu") is never held while taking the phase's mutex ("Populate_RCV_array",
// "calculate_references", "update_references").
#ifndef ZARNEL_MAINT_ZN_VERIFY_REFERENCES_H
#define ZARNEL_MAINT_ZN_VERIFY_REFERENCES_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_observe_t;
struct log_object;
struct zn_cluster_iterator;
struct zn_cluster_view;
struct zn_zarnel;

// What a recount found and fixed, in this order.
struct zn_verify_references_counters {
  u64 orphans;  // stored as referenced, no BLOB references them
  u64 high;     // stored count above the counted one (below the tenure threshold)
  u64 low;      // stored count below the counted one
  u64 tenure;   // stored count at or above BlockletTenureThreshold_: not compared
  u64 missing;  // referenced by a BLOB, not held by the cluster: not fixed
};

// Recounts the clusters of `clusters` (u32 numbers, borrowed; NULL = every
// cluster). The list is sorted and its duplicates dropped on a copy. A
// number above the highest cluster number answers 8 "%u is not a valid
// cluster number. The highest cluster number in the zarnel is %u."; a 0
// answers 8 "%u is not a valid cluster number. Cluster numbers start at
// %u." - both before any work. Then zn_verify_references_run. `out` may be
// NULL.
u64 zn_verify_references_for_clusters(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                      bool skip_compact, hx_observe_t* observer, array_t* clusters,
                                      zn_verify_references_counters* out);

// Recounts the clusters `iterator` yields (borrowed; its numbers must be
// distinct). `out` (may be NULL) is zeroed first and gets the counters
// also when the run fails.
u64 zn_verify_references_run(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                             zn_cluster_iterator* iterator, bool skip_compact,
                             hx_observe_t* observer, zn_verify_references_counters* out);

// Clusters per batch for a cache of `cache_size` bytes and clusters of at
// most `maximum_blocklets` blocklets: at least 1, at most 0xFFFFFFFF.
u64 zn_verify_references_clusters_per_batch(u64 cache_size, u64 maximum_blocklets);

// -1, 0 or 1 by the u64 keys of two reference records (a sort comparator).
int zn_verify_references_compare_keys(const void* a, const void* b);

// total += add, field by field.
void zn_verify_references_add_counts(zn_verify_references_counters* total,
                                     const zn_verify_references_counters* add);

// Test seam: reference arrays of `capacity` records instead of the pool's
// maximum blocklet count (0 restores it), so a test reaches the clusters
// too large for them. Set while no run is going.
void zn_verify_references_set_array_capacity_for_testing(u32 capacity);
// Test seam: the calculation's read of blocklet `position` of every BLOB
// answers code 6 as a damaged list does (~0 restores the reads). Set while
// no run is going.
void zn_verify_references_set_unreadable_blocklet_for_testing(u64 position);

#endif
