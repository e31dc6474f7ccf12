// The luminex filter: 24-byte block headers ("1XENIMUL" at 0, "LUMINEX1" at
// 12) chained by their previous-length field. The context keeps the last
// block length.
#ifndef ZARNEL_FILTER_ZN_FILTER_LUMINEX_H
#define ZARNEL_FILTER_ZN_FILTER_LUMINEX_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_luminex_register(zn_filter_registration* registration);
u32 mivo_filter_luminex_examine(void* context, log_object* log, zn_filter_result* result, u64* word,
                                i64 position, const u8* data, u32 available);

#endif
