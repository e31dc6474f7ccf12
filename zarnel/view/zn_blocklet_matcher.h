// The blocklet matcher: whether a blocklet with a given hash is stored
// already, and in which cluster. The store path asks with a parsed blocklet
// (its data at hand), the hash-only path of the ZNP4 match with a hash and
// a length, repair and deletion for another copy of a blocklet.
//
// Methods (a bit mask the caller gives) go from cheap to dear:
//   1 the current cluster the caller already holds
//   2 the index without disk reads (found, certainly absent, or unknown)
//   4 the cached clusters the cluster cache index lists for the hash key
//   8 the index with disk reads, only when the in-memory index could not
//     decide and the BLOB budget allows it
// Every candidate cluster is confirmed against its blocklet table by full
// hash (zn_blocklet_matcher_check.h: length, copy mode, placeholders, data
// and repair for parsed blocklets). An index entry whose cluster no longer
// holds the key is stale: it is counted and put on the cycle lock's stale
// list, which the index deletes at unlock. Cluster 0 and numbers above the
// highest one handed out are ignored with the Warning "Request for
// non-existent cluster %u. Ignored.".
//
// Current cluster: `*current` is a cluster the caller checked out through
// the view, or NULL. A match leaves the matching cluster checked out in
// *current (the old one checked in first); on every return, an error
// included, *current names what the caller must check in.
//
// Lock order: a cycle lock is taken before any cluster is checked out.
// While a cluster is held a cycle lock is only tried; when the try fails the
// held cluster is checked in (and *current cleared) before waiting. A call
// given a lock that holds another cycle than the hash's asserts "Conflicting
// cycle locks.".
//
// Budgets (zn_blob_budget.h; NULL allows everything): checking out a
// cluster that is not current needs its header write allowed; a denial is
// the unavailable output (and, with both set at the end, one count of
// ZN_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE). Before its disk lookup the
// store path asks ClusterHeaderReads, the hash path IndexBucketReads; the
// lookup itself charges IndexBucketReads.
//
// Collisions are not errors: a stored blocklet with the hash and other
// bytes is logged at Warning, counted, marked with flag 0x1 and reported
// through the collision output, and does not match.
//
// Errors are u64 error stacks the caller owns (0: success), from the view,
// the index and the cluster. Misuse asserts: "Cycle lock object must be
// locked.", "Conflicting cycle locks.", "p_array can not be NULL if cluster
// cache is enabled.", "trace data must have blocklet object.", "Must return
// a cluster if a matching blocklet is found.".
//
// Thread safety: a match runs on the caller's thread for one operation;
// the view, the index and the cluster cache serialise what is shared.
#ifndef ZARNEL_VIEW_ZN_BLOCKLET_MATCHER_H
#define ZARNEL_VIEW_ZN_BLOCKLET_MATCHER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_parsed.h"

struct array_t;
struct log_object;
struct zn_blob_budget;
struct zn_cluster;
struct zn_cluster_view;
struct zn_cycle_lock;
struct zn_parsed_blocklet;
struct zn_zarnel;

// Method bits.
inline constexpr u32 ZN_MATCH_CURRENT = 1;
inline constexpr u32 ZN_MATCH_INDEX_CACHED = 2;
inline constexpr u32 ZN_MATCH_CLUSTER_CACHE = 4;
inline constexpr u32 ZN_MATCH_INDEX_DISK = 8;
inline constexpr u32 ZN_MATCH_ALL = 15;

// The blocklet index output that names no blocklet.
inline constexpr u32 ZN_MATCH_NO_BLOCKLET = 0xFFFFFFFF;

// The store path. Looks the parsed blocklet up by `methods` in the order 1,
// 2, 4, 8, comparing data when `check_data` (REQUIRES then an uncompressed
// blocklet: "Checking compressed blocklet data is not currently
// supported."). Methods 2 and 8 take the hash's cycle through `lock`, which
// the caller gives unlocked or holding that cycle, and leave it held for
// the caller to add under and to unlock (the unlock deletes the stale
// entries found). Method 4 needs `scratch` (u32 elements). A match: *found,
// the cluster in *current, the blocklet at *index. *collision: the hash is
// stored with other bytes. *unavailable: the budget or a missing cluster
// kept a method from deciding.
u64 zn_blocklet_matcher_match_parsed(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                     zn_blob_budget* budget, array_t* scratch,
                                     const zn_parsed_blocklet* blocklet, bool check_data,
                                     u32 methods, zn_cycle_lock* lock, bool* found,
                                     zn_cluster** current, u32* index, bool* collision,
                                     bool* unavailable);

// The hash path. The same by hash (the pool's hash width) and length (0:
// not compared), in the order 1, 4, 2, 8, with copy mode plain and
// placeholders matching only with `accept_placeholder`. The matcher takes
// its own cycle lock and unlocks it (deleting the stale entries found)
// before returning. After each method it finishes on a match, on a
// collision when `collision` is given, on unavailable when `unavailable` is
// given; either may be NULL, and an unavailable cluster then does not stop
// the later methods.
u64 zn_blocklet_matcher_match(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                              zn_blob_budget* budget, array_t* scratch, const u8* hash, u64 length,
                              u32 methods, bool accept_placeholder, zn_cluster** current,
                              u32* index, bool* found, bool* collision, bool* unavailable);

// Whether the index holds exactly {hash key, cluster}: the lookup with disk
// reads under `lock` (REQUIRES: locked on the hash's cycle, "Cycle lock
// object must be locked."), reading no cluster. *current is only passed
// through (never checked out or in here).
u64 zn_blocklet_matcher_index_has_entry(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                        u32 cluster, const u8* hash, zn_cluster** current,
                                        zn_cycle_lock* lock, bool* found);

// Another cluster than `excluded` holding a usable copy of the blocklet
// (any copy mode, placeholders refused): the cached clusters the cluster
// cache lists first, then the index with disk reads (charged to `budget`)
// under `lock` (REQUIRES: locked on the hash's cycle). Found exactly when
// *index is not ZN_MATCH_NO_BLOCKLET; then *current is that cluster.
u64 zn_blocklet_matcher_find_other_copy(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                        zn_blob_budget* budget, u32 excluded, const u8* hash,
                                        zn_cycle_lock* lock, zn_cluster** current, u32* index,
                                        bool* collision);

// Another cluster than `excluded` holding a copy with the duplicate flag
// (0x10; placeholders accepted), through the index only; otherwise as
// zn_blocklet_matcher_find_other_copy.
u64 zn_blocklet_matcher_find_duplicate_copy(zn_zarnel* pool, zn_cluster_view* view, log_object* log,
                                            zn_blob_budget* budget, u32 excluded, const u8* hash,
                                            zn_cycle_lock* lock, zn_cluster** current, u32* index,
                                            bool* collision);

// The hash path's outputs as the ZNP4 match reads them. Found without a
// collision: unchecked when unavailable, else flagged when the stored
// blocklet `index` of `cluster` is a placeholder (0x2: its data is needed),
// else present, both with the cluster's number. Otherwise: unchecked when
// unavailable, collision on a collision, else missing (cluster 0).
// REQUIRES: a cluster when found.
zn::match_entry zn_blocklet_matcher_answer(bool found, const zn_cluster* cluster, u32 index,
                                           bool collision, bool unavailable);

#endif
