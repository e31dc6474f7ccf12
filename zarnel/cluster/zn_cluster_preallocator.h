// The body pre-allocator: a background thread ("preallocator") that creates
// cluster body files ahead of need, so that a new cluster finds its file
// already allocated on disk, and the removal at start of bodies an earlier
// run pre-allocated and never used.
//
// Requests: when a cluster number N comes within the low threshold of what
// was asked for, the thread is asked for bodies up to N + the high
// threshold (never beyond MaxClusterCount), and the requester waits until
// N's body is there. With thresholds 100 and 1000, a request for 500 asks
// for bodies up to 1500 as soon as fewer than 100 beyond 500 were asked
// for. Bodies up to the body tree's highest cluster at creation exist
// already and are never asked for.
//
// Failures: a failed batch does not stop the thread. It is kept, every
// request that needs a body beyond what is done gets a copy of it, and the
// next request clears it and lets the thread try again.
//
// Pre-allocation is off while ClusterAllocateLowThreshold is 0 (the store
// then makes no pre-allocator); the removal of unused bodies runs at every
// start regardless.
//
// Logs may be NULL: the messages are then dropped.
//
// Errors: error stacks the caller owns. Misuse asserts: "Do not instantiate
// the preallocator if it is disabled.", "Bad cluster number %u", "Too many
// clusters.", "We haven't requested the cluster number.", "Expecting an
// array of cluster numbers.", and the check texts below.
//
// Thread safety: request may be called from any number of threads at once;
// create and destroy belong to the owner, and destroy REQUIRES that no
// request runs. The mutex ("preallocator", level 28) guards the counters
// and the kept failure; the file work runs outside it, so a request for a
// body already done returns without waiting for a batch in progress. It is
// taken before the body tree's mutex, never while the tree's is held.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_PREALLOCATOR_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_PREALLOCATOR_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_cluster_body_tree;
struct zn_cluster_preallocator;
struct zn_settings;
struct zn_statistics;

inline constexpr u32 ZN_CLUSTER_PREALLOCATOR_MAG2 = 0xAA2C9307;
inline constexpr u32 ZN_CLUSTER_PREALLOCATOR_MUTEX_LEVEL = 28;

// Removes the bodies an earlier run left pre-allocated: from the body
// tree's highest cluster down to 1, each body file that is empty with space
// allocated is deleted with the Warning "Cluster body %u pre-allocated but
// unused. Fixed."; the walk stops at the first body that is missing, holds
// data or has no space allocated. When any were removed, the Warning
// "Unused pre-allocated cluster bodies found. %u were fixed." follows and
// the tree's highest cluster becomes the one the walk stopped at (0 at the
// bottom). A failure to examine or delete a file is returned.
u64 zn_cluster_preallocator_remove_unused(zn_cluster_body_tree* tree, log_object* log);

// Starts the thread. Reads ClusterAllocateLowThreshold,
// ClusterAllocateHighThreshold and MaxClusterCount once, and the tree's
// body allocation size and highest cluster. Log, tree, statistics and
// settings must outlive the pre-allocator. On failure *out is NULL.
u64 zn_cluster_preallocator_create(zn_cluster_preallocator** out, log_object* log,
                                   zn_cluster_body_tree* tree, zn_statistics* statistics,
                                   const zn_settings* settings);
// The guard words ("Cluster preallocator is NULL.", "Mag1.", "Mag2.").
void zn_cluster_preallocator_check(const zn_cluster_preallocator* preallocator);
// Stops and joins the thread, then deletes every body the tree still holds
// as pre-allocated and unused; their failures are merged under "Error
// removing unused, preallocated clusters." and returned. The pre-allocator
// is gone either way.
u64 zn_cluster_preallocator_destroy(zn_cluster_preallocator* preallocator);

// Makes sure the body of `cluster` (1 to MaxClusterCount) is pre-allocated,
// asking for more as described at the top and waiting until it is; a copy
// of the kept failure when the body is not there.
u64 zn_cluster_preallocator_request(zn_cluster_preallocator* preallocator, u32 cluster);

// Highest cluster whose body is pre-allocated, and highest asked for.
void zn_cluster_preallocator_get_counters(zn_cluster_preallocator* preallocator, u32* done,
                                          u32* requested);

// Test seam: the batch the thread runs, in place of
// zn_cluster_body_tree_preallocate (NULL puts it back). A pre-allocator
// takes the function when it is created; set it while none is being made.
typedef u64 (*zn_cluster_preallocator_batch_fn)(void* context, zn_cluster_body_tree* tree,
                                                log_object* log, u32 first, u32 count, u64 size);
void zn_cluster_preallocator_set_batch_function(zn_cluster_preallocator_batch_fn batch,
                                                void* context);

#endif
