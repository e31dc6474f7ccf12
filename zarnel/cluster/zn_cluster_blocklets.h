// The blocklet table of one cluster (skeleton: sizing only).
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_BLOCKLETS_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_BLOCKLETS_H

#include "halvex/foundation/hx_types.h"

struct zn_settings;
struct zn_states;

// Bytes of a packed field holding values up to v: 1, 2, 3 or 4.
u32 zn_cluster_blocklets_field_width(u64 v);
// Entries of every table of the pool; fixed for the pool's life.
u32 zn_cluster_blocklets_get_maximum_count(const zn_settings* settings, zn_states* states);
// Bytes of one packed entry.
u32 zn_cluster_blocklets_get_entry_size(const zn_settings* settings);
// Bytes of one cluster header record, the log's 64 bytes included.
u32 zn_cluster_blocklets_get_record_size(const zn_settings* settings, zn_states* states);

#endif
