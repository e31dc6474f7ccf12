// The index checks of a repository verify: the blocklet index
// (index/zn_index.h) held against the cluster headers, in both directions,
// and rebuilt from them when it is empty.
//
//   es = zn_verify_index_cycles(pool, log, view, observer);         // each cycle's own check
//   es = zn_verify_cluster_header_links(pool, log, view, observer); // header -> index
//   es = zn_verify_index_entry_links(pool, log, view, observer);    // index -> header
//   es = zn_verify_repopulate_index(pool, log, view, observer);     // an empty index rebuilt
//
// The index is a cache of what the cluster headers hold, so the headers
// are the truth: an entry whose cluster lacks the key is zeroed, a
// blocklet the index should list (not excluded from it) and does not is
// added back. Which blocklets the index lists is the blocklet table's
// excluded flag (ZN_BLOCKLET_FLAG_EXCLUDED), trusted as stored except for
// reconstructed blocklets and in repopulation, where it is taken anew
// (zn_verify_collect_index_hashes).
//
// Resume: the header links check keeps its place in
// ZN_STATES_REPOPULATE_INDEX_CLUSTER (state 2). When a check with state 2
// set is cancelled, state 2 takes the cluster being checked; the next run
// sees state 2 set and treats a cluster whose first indexed hash is found
// as linked already, so the clusters done before the cancel cost one
// lookup each. A whole run sets state 2 to 0.
//
// Progress and cancel: each check reports on `observer` (may be NULL)
// under its own description ("Verifying index", "Verifying index entry
// links", "Verifying cluster header links", "Repopulating index") and
// stops at a client's "Cancel Transaction" or a termination with 10017.
//
// Errors: error stacks the caller owns (0 is success). 7 "This operation
// can only repopulate an empty index." for a repopulation of an index that
// holds any entry; the errors of the index, the cluster cache and the
// progress unchanged. Check-in errors are merged into the running error.
// Misuse asserts: "Cycle lock object must not be locked.".
//
// Thread safety and locks: every function runs on the caller's thread,
// which holds the store's access lock as the caller chose (shared read
// for the cycle and header links checks, exclusive read for the entry
// links check and repopulation: those two assume no store adds entries
// meanwhile). One index cycle is locked at a time. A cycle is locked
// before a cluster is checked out; with a cluster checked out a cycle is
// only tried, and when busy the cluster is checked in before waiting
// (zn_verify_lock_cycle_for_hash), so no cluster lock is held while
// waiting for a cycle.
#ifndef ZARNEL_MAINT_ZN_VERIFY_INDEX_H
#define ZARNEL_MAINT_ZN_VERIFY_INDEX_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_observe_t;
struct log_object;
struct zn_cluster;
struct zn_cluster_view;
struct zn_cycle_lock;
struct zn_index;
struct zn_zarnel;

// Every cycle in turn, from 0: locked, its entries the cycle does not own
// or that name a cluster above the view's highest dropped and its header
// mended (zn_index_check_cycle), unlocked. Progress "Verifying index"
// (total: cycle count - 1).
u64 zn_verify_index_cycles(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                           hx_observe_t* observer);

// Index to headers. Every cycle locked and checked out in turn; each used
// slot of its buckets whose cluster is above the highest cluster number,
// or whose cluster holds no blocklet with the slot's key, is zeroed (each
// cluster a cycle names is checked out once for all its slots, and in
// again before the next cycle). A cycle that lost entries is recounted and logs
// the Warning "Cycle %lu contained bad links. Fixed.". A cluster that
// answers corruption (6) at check-out cannot vouch for the key: its
// entries are zeroed too, the corruption is the cluster checks' to report.
// Progress "Verifying index entry links" (total: cycle count - 1).
// REQUIRES: exclusive read access (no store adds entries meanwhile).
u64 zn_verify_index_entry_links(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                hx_observe_t* observer);

// Headers to index. zn_verify_cluster_index_links for every cluster of a
// header-log iterator, resuming when state 2 is set; each cluster that
// gained entries logs the Warning "Index missing links to cluster %u.
// Fixed.". State 2 becomes 0 at the end of a whole run; a cancel (10017)
// while state 2 is set stores there the cluster being checked. Progress
// "Verifying cluster header links" (total: the highest cluster number).
u64 zn_verify_cluster_header_links(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                   hx_observe_t* observer);

// One cluster's links: checked out (flags 0), and for each hash of
// zn_verify_collect_index_hashes (no recompute) the hash's cycle locked
// and the index asked for {key, this cluster}
// (zn_blocklet_matcher_index_has_entry). A missing pair is added where the
// lookup left off and sets *fixed. With `resuming`, a first hash found
// ends the walk: the cluster was linked before the cancel. The cluster is
// checked in at the end (its error merged). A number above the highest is
// left alone (*fixed false).
u64 zn_verify_cluster_index_links(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                  u32 cluster, bool resuming, bool* fixed);

// The hashes of a checked-out cluster that the index should list, in
// blocklet-table order, as an array of hash-width elements the caller
// destroys (array_destroy). A blocklet's excluded flag is taken anew when
// `recompute` is set, or when the blocklet is reconstructed and not
// excluded: set for a blocklet stored without deduplication, else exactly
// when the index's sampling skips the hash (zn_index_skips_hash). A flag
// that changes marks the cluster's header modified. Every blocklet whose
// excluded flag is then clear contributes its hash.
array_t* zn_verify_collect_index_hashes(zn_zarnel* pool, zn_cluster* cluster, bool recompute);

// Locks the cycle that owns `hash` into `lock` (REQUIRES: not locked,
// "Cycle lock object must not be locked."). With a cluster checked out
// (*cluster not NULL) the cycle is only tried first; when it is busy the
// cluster is checked in through `view` (*cluster becomes NULL) before the
// lock waits. The cycle is always locked on return, also when the
// check-in failed; its error is returned and the caller must still unlock
// (zn_index_delete_stale_entries).
u64 zn_verify_lock_cycle_for_hash(zn_index* index, log_object* log, zn_cluster_view* view,
                                  zn_cluster** cluster, const u8* hash, zn_cycle_lock* lock);

// An empty index rebuilt from the clusters. An index holding any entry
// fails with 7 "This operation can only repopulate an empty index." and
// changes nothing. Otherwise ZN_STATES_HAS_SIFTED_INDEX becomes 0 and, for
// every cluster of a header-log iterator: the smallest and largest index
// frequency states become BlockletIndexFrequency, the cluster is checked
// out, each hash of zn_verify_collect_index_hashes (recompute) is added,
// and the cluster is checked in. When the index sifts meanwhile (state 0
// set again) the walk stops with the Notice "Index has started to sift.
// Stopping index repopulation..." and succeeds. Progress "Repopulating
// index" (total: the highest cluster number).
// REQUIRES: exclusive read access.
u64 zn_verify_repopulate_index(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                               hx_observe_t* observer);

#endif
