// The commvault filter: 96-byte tag headers ("TAGHD01" and a zero byte),
// each followed by its payload. No context.
#ifndef ZARNEL_FILTER_ZN_FILTER_COMMVAULT_H
#define ZARNEL_FILTER_ZN_FILTER_COMMVAULT_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_commvault_register(zn_filter_registration* registration);
u32 mivo_filter_commvault_examine(void* context, log_object* log, zn_filter_result* result,
                                  u64* word, i64 position, const u8* data, u32 available);

#endif
