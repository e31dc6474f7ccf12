// The networker filter: records whose 164-byte header holds "NETWORKER"
// after a run of spaces, made of sub-records (32-byte headers) whose data
// may be cut into chunks behind 8-byte chunk markers. The context follows
// record, sub-record and chunk from header to header.
#ifndef ZARNEL_FILTER_ZN_FILTER_NETWORKER_H
#define ZARNEL_FILTER_ZN_FILTER_NETWORKER_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_networker_register(zn_filter_registration* registration);
u32 mivo_filter_networker_examine(void* context, log_object* log, zn_filter_result* result,
                                  u64* word, i64 position, const u8* data, u32 available);
i64 mivo_filter_networker_get_magic_offset(void* context, log_object* log, u64* word,
                                           u64 magic_position, const u8* data, u32 scan_end);

#endif
