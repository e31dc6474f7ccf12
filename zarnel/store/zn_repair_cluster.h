// Cluster repair: the blocklets of one cluster whose data is missing
// (placeholders, flag 0x2) that still count as referenced are filled again
// from good copies other clusters hold, and those that stay missing are put
// back in the blocklet index, so that a later store of the same data finds
// the placeholder and fills it.
//
// A copy is taken only when it is the blocklet sought: the other cluster's
// blocklet is found by the full hash (never by its 8-byte key, which a
// different blocklet may share), its stored data is expanded, and its
// length and full hash are checked against the placeholder's before a byte
// is written. A copy that fails the check counts as no copy (logged at
// Warning): a colliding or damaged copy never becomes the repaired data.
//
// Repair status (zn_repair_cluster_blocklets):
//   0  every referenced placeholder was repaired (at least one)
//   1  some were
//   2  none: nothing to repair, no copy anywhere, or an error
//
// Lock order: a cycle lock of the index is taken before any cluster is
// checked out (view/zn_blocklet_matcher.h); one cluster is held at a time
// (the damaged one is not held while a copy is read); index cycles are
// locked one at a time. The caller holds no cluster and no cycle lock.
//
// Errors: error stacks the caller owns (0 is success), from the view, the
// cluster cache and the index. A copy whose data reads corrupt (code 6 of
// zn_repair_cluster_blocklet) does not end zn_repair_cluster_blocklets: it
// is logged and the walk goes on. Misuse
// asserts ("It can't be in same cluster!" when the matcher hands back the
// damaged cluster itself).
//
// Thread safety: one call runs on the caller's thread for one operation;
// the view, the cluster cache and the index serialise what is shared.
#ifndef ZARNEL_STORE_ZN_REPAIR_CLUSTER_H
#define ZARNEL_STORE_ZN_REPAIR_CLUSTER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blocklet_hash;
struct zn_cluster_view;
struct zn_zarnel;

// The repair statuses.
inline constexpr u32 ZN_REPAIR_ALL = 0;
inline constexpr u32 ZN_REPAIR_SOME = 1;
inline constexpr u32 ZN_REPAIR_NONE = 2;

// Repairs the referenced placeholders of `cluster` through `view` from the
// copies other clusters of `pool` hold, logging "Repaired all referenced
// blocklets in cluster %u." or "Repaired some blocklets in cluster %u." at
// Warning; *status as above (2 on every error). Then, when nothing failed,
// every placeholder still referenced loses its excluded flag (0x1000) and
// gets its index entry {hash, cluster} back where the index lacks it (a
// hash the index does not sample gets none). The pool's index, statistics
// and settings are used; the view is the caller's, its clusters checked in
// on return.
u64 zn_repair_cluster_blocklets(zn_zarnel* pool, zn_cluster_view* view, u32 cluster, u32* status,
                                log_object* log);

// Repairs the one blocklet of `cluster` with the full hash `hash` from a
// copy in another cluster: *repaired when its data was written (or it was
// found no longer a placeholder). No copy, or a copy that fails the check,
// is *repaired false and 0. A copy whose stored data reads corrupt is
// error 6 (the copy is flagged by the read).
u64 zn_repair_cluster_blocklet(zn_zarnel* pool, zn_cluster_view* view, u32 cluster,
                               const zn_blocklet_hash* hash, bool* repaired, log_object* log);

// Writes `length` bytes of plain `data`, already checked to be the
// blocklet's, into the blocklet of `cluster` with the full hash `hash`:
// checked out whole (check-out flags 1), compacted first when only
// compaction makes room. *repaired when the blocklet is no longer a
// placeholder. Not repaired, with 0, each logged at Warning: a blocklet not
// found or without room even after compaction ("Failed to repair blocklet
// in cluster %u. Cluster body does not have enough space. Internal
// reference #16CFAF7A."), one of another length than `length`, one gone
// after the compaction. A check-out failure is returned as it is; a
// compaction error after the check-in, merged with its error.
u64 zn_repair_cluster_write_blocklet(zn_cluster_view* view, u32 cluster,
                                     const zn_blocklet_hash* hash, const u8* data, u64 length,
                                     bool* repaired, log_object* log);

#endif
