// The hpdp filter: segment and block headers marked by pairs of u32 words.
// The context keeps what is left of the segment and its tail.
#ifndef ZARNEL_FILTER_ZN_FILTER_HPDP_H
#define ZARNEL_FILTER_ZN_FILTER_HPDP_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_hpdp_register(zn_filter_registration* registration);
u32 mivo_filter_hpdp_examine(void* context, log_object* log, zn_filter_result* result, u64* word,
                             i64 position, const u8* data, u32 available);

#endif
