// The mtf filter: tape-format streams of descriptor blocks and data
// streams. From a "STAN" stream header the examine function walks the
// blocks that follow: the headers before a data stream are meta-data, the
// stream's data is ordinary data cut at its end, and the blocks up to the
// next data stream are one meta-data marker. All fields little-endian. No
// context.
#ifndef ZARNEL_FILTER_ZN_FILTER_MTF_H
#define ZARNEL_FILTER_ZN_FILTER_MTF_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_mtf_register(zn_filter_registration* registration);
u32 mivo_filter_mtf_examine(void* context, log_object* log, zn_filter_result* result, u64* word,
                            i64 position, const u8* data, u32 available);

#endif
