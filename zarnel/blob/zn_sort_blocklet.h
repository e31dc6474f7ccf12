// Blocklet sort records: how BLOB deletion and BLOB verification visit a
// BLOB's blocklets cluster by cluster, one buffer of records at a time.
// Each sort takes an array (halvex/foundation/hx_array.h) of records,
// asserts its element size is 32 ("Invalid array size."), and sorts it in
// place; equal records keep no order. Fields compare unsigned.
//
// Thread safety: none; the array is the caller's.
#ifndef ZARNEL_BLOB_ZN_SORT_BLOCKLET_H
#define ZARNEL_BLOB_ZN_SORT_BLOCKLET_H

#include "halvex/foundation/hx_types.h"

struct array_t;

// One blocklet of a BLOB, as the passes over its clusters see it.
struct zn_blocklet_sort_record {
  u64 partial_hash;             // of the blocklet
  u32 cluster_number;           // cluster holding it
  u32 cluster_header_position;  // the cluster's entry in the cluster header index
  u64 group_key;                // 0 when built; deletion's reverse pass stores a blocklet number
  u64 blocklet_number;          // its number in the BLOB
};
static_assert(sizeof(zn_blocklet_sort_record) == 32, "a sort record is 32 bytes");

// Cluster header position, then cluster number, then partial hash, all
// ascending (verification, which checks the order again).
void zn_sort_blocklets_by_cluster(array_t* records);
// Cluster header position, then blocklet number, ascending (deletion's
// forward pass).
void zn_sort_blocklets_by_position(array_t* records);
// Blocklet number ascending (back to BLOB order).
void zn_sort_blocklets_by_number(array_t* records);
// Group key descending (deletion's reverse pass).
void zn_sort_blocklets_by_group(array_t* records);

// Records one pass holds: min(count, max(1, buffer_bytes / 32)).
u64 zn_sort_blocklet_batch_count(u64 count, u64 buffer_bytes);

#endif
