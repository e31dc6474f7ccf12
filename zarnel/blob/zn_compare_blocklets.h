// Comparing two stored blocklets, for the BLOB tree's insert: two BLOBs of
// one hash tag whose blocklet lists differ may still describe the same
// bytes (a blocklet stored twice in different clusters), and only the
// stored blocklets can tell.
//
// Errors: an error stack the caller owns; a blocklet its cluster does not
// hold is 6 "Cluster %u does not contain blocklet with partial hash %lx."
// with "BLOB or blocklet data is missing or corrupt."; errors of the
// cluster view pass unchanged. The first error ends the comparison with
// *equal false.
//
// Thread safety: as the cluster view's (each call checks its clusters out
// and in again).
#ifndef ZARNEL_BLOB_ZN_COMPARE_BLOCKLETS_H
#define ZARNEL_BLOB_ZN_COMPARE_BLOCKLETS_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_cluster_view;

// Sets *equal when blocklet A (cluster, partial hash) and blocklet B hold
// the same data: the same cluster and partial hash are equal without a
// read; with `data` the two blocklets' bytes are read and compared, else
// their full hashes (the width of signature function `signature_id`) out
// of their clusters' blocklet tables.
u64 compare_blocklet_data(u32 signature_id, zn_cluster_view* view, log_object* log, bool data,
                          u32 cluster_a, u64 partial_hash_a, u32 cluster_b, u64 partial_hash_b,
                          bool* equal);

#endif
