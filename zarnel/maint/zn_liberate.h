// Liberation: the garbage collection of a store that keeps no blocklet
// reference counts (ReferenceCounting_ 0). Rather than counting, it proves
// which blocklets are still used: for a slice of the clusters the pool's
// blocklet filter (store/zn_blocklet_filter.h) is rebuilt for those
// clusters and filled with every blocklet any BLOB of the BLOB tree
// references ("buildfltr" workers over the BLOB order buffer of each
// sub-tree); then every cluster of the slice has its blocklets' holds set
// from the filter, and a cluster that lost blocklets is compacted
// ("updaterefs" workers). Slices of LiberateClusterCount are taken until
// every cluster, or every cluster of a given list, was visited.
//
//   zn_liberate* e = zn_liberate_create();
//   es = zn_liberate_start(e, t, log, statistics, clusters, false);  // thread "liberate"
//   zn_liberate_get_status(e, &status);                              // any time, any thread
//   zn_liberate_request_cancel(e);                                   // optional
//   es = zn_liberate_wait(e, log);                                   // joins; the pass's error
//   zn_liberate_destroy(e);
//
// or zn_liberate_run for the whole of it in one call.
//
// A BLOB being stored while a pass runs is on the filter's partial-BLOB
// list and adds its blocklets as it appends them, so what it references is
// never released. A false positive of the filter keeps a blocklet one pass
// longer; an unknown cluster is never released.
//
// Verify-only: the filter is built the same way, but no cluster changes and
// nothing is compacted; each cluster is read (checked out, not modified)
// and the blocklets the filter would release are counted in the status.
//
// Cancellation is cooperative: zn_liberate_request_cancel, a "Cancel
// Transaction" observation of "TRUE" on the transaction's observe object or
// a termination stop the workers at their next step; wait then answers
// 10017 "Liberate cancelled by user." (or the progress's own 10017) unless
// another error came first.
//
// Errors: error stacks the caller owns (0 is success). A cluster list with
// a 0 or a number above the highest cluster is refused by start with 8 (the
// texts below) before anything is taken. Misuse asserts: a damaged engine
// ("NULL check.", "Mag1 check", "Mag2 check"), a start of an engine not
// idle ("Liberate is not idle."), a wait without a start ("Liberate is not
// started."), a pool with reference counts ("Cannot liberate when
// reference counts are enabled.", inside the thread; callers refuse it
// first), a pool without its filter ("NULL blocklet filter with reference
// counts disabled.").
//
// Threads: one "liberate" thread per running engine; per sub-tree
// VerifyBlockletsThreadCount (at least 1) "buildfltr_<n>" threads, then per
// slice as many "updaterefs_<n>" threads (base/zn_util.h's
// zn_threads_start). Lock order: the engine mutex "liberate" is a leaf:
// never held across a BLOB read, a filter call or a cluster call.
//
// Thread safety: start, wait and destroy belong to the engine's owner;
// get_status and request_cancel may be called from any thread while the
// engine lives. The transaction is the engine's from start to wait: its
// owner does not use it meanwhile.
#ifndef ZARNEL_MAINT_ZN_LIBERATE_H
#define ZARNEL_MAINT_ZN_LIBERATE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct log_object;
struct zn_liberate;
struct zn_statistics;
struct zn_transaction;

inline constexpr u32 ZN_LIBERATE_MAG1 = ZN_KIND_LIBERATE;
inline constexpr u32 ZN_LIBERATE_MAG2 = 0x05A68A88;

// The engine's and its status record's state words.
inline constexpr u32 ZN_LIBERATE_IDLE = 0x02F478EB;
inline constexpr u32 ZN_LIBERATE_STARTED = 0x0FB17236;

// What a liberation has done so far (copied out whole under the mutex).
struct zn_liberate_status {
  u32 state;               // ZN_LIBERATE_STARTED while running, else ZN_LIBERATE_IDLE
  u64 clusters_per_slice;  // LiberateClusterCount at start
  u64 blobs_in_tree;       // at the start of the current pass
  u64 blobs_processed;     // added to the filter in the current pass
  u64 clusters_total;      // to visit, over all slices
  u64 clusters_visited;    // whose holds were set (or, verify-only, checked)
  u64 passes;              // slices begun
  u64 blocklets_released;  // verify-only: holds the filter would take away
};

// A new idle engine. Freed by zn_liberate_destroy.
zn_liberate* zn_liberate_create();
// REQUIRES: the engine is idle (not started, or waited for). NULL is ignored.
void zn_liberate_destroy(zn_liberate* engine);
void zn_liberate_check(const zn_liberate* engine);

// Starts a liberation of the transaction's pool on the thread "liberate".
// `clusters` (u32 numbers, NULL: every cluster of the header log) is
// copied, sorted and rid of repeats; a 0 in it answers 8 "%u is not a
// valid cluster number. Cluster numbers start at %u." and a number above
// the pool's highest cluster 8 "%u is not a valid cluster number. The
// highest cluster number in the zarnel is %u.", nothing taken. Takes the
// transaction's operation (shared write, operation kind liberate: stores go
// on meanwhile) without waiting: while another liberation of the pool runs,
// or an exclusive grant is in force, the start answers 10019. Grows
// the BLOB tree to 2 sub-trees when BLOBTreeMaximumSubTrees is above 1.
// `statistics` (the pool's when NULL) receives 581 and 591-593. A failure
// leaves the engine idle and holds no grant of its own; a grant the
// transaction already held stays with it.
// REQUIRES: the transaction holds no operation (10010 otherwise).
u64 zn_liberate_start(zn_liberate* engine, zn_transaction* t, log_object* log,
                      zn_statistics* statistics, array_t* clusters, bool verify_only);
// The status record as it is now.
void zn_liberate_get_status(zn_liberate* engine, zn_liberate_status* out);
// Asks the running liberation to stop; the workers stop at their next step.
void zn_liberate_request_cancel(zn_liberate* engine);
// Joins the thread, gives the transaction's operation back and leaves the
// engine idle (startable again): the liberation's first error, else 10017
// "Liberate cancelled by user." when a cancel was requested, else 0.
u64 zn_liberate_wait(zn_liberate* engine, log_object* log);

// create, start, wait, destroy.
u64 zn_liberate_run(zn_transaction* t, log_object* log, zn_statistics* statistics,
                    array_t* clusters, bool verify_only);

#endif
