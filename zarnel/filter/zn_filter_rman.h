// The rman filters: backup pieces of fixed-size blocks (2K to 32K, one
// filter per nominal size, one examine function). A piece header block's
// head is meta-data up to its version's tail; data blocks are confirmed by
// their consistency (four blocks, or one with a good checksum) and passed
// over. The context keeps the block classes and the matched count.
#ifndef ZARNEL_FILTER_ZN_FILTER_RMAN_H
#define ZARNEL_FILTER_ZN_FILTER_RMAN_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_rman2K_register(zn_filter_registration* registration);
void mivo_filter_rman4K_register(zn_filter_registration* registration);
void mivo_filter_rman8K_register(zn_filter_registration* registration);
void mivo_filter_rman16K_register(zn_filter_registration* registration);
void mivo_filter_rman32K_register(zn_filter_registration* registration);
u32 mivo_filter_rman_examine(void* context, log_object* log, zn_filter_result* result, u64* word,
                             i64 position, const u8* data, u32 available);

#endif
