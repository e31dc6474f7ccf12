// The tsm filter: data framed twice, ZMNP frames (48-byte headers) each
// around a SEFR frame (32-byte header, either byte order), carrying verbs
// (object headers) whose bytes may run across the frame headers. Frame
// headers and verbs are meta-data (format 2); the object data between them
// is data. The context tracks the next ZMNP, SEFR and verb offsets.
#ifndef ZARNEL_FILTER_ZN_FILTER_TSM_H
#define ZARNEL_FILTER_ZN_FILTER_TSM_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_tsm_register(zn_filter_registration* registration);
u32 mivo_filter_tsm_examine(void* context, log_object* log, zn_filter_result* result, u64* word,
                            i64 position, const u8* data, u32 available);

#endif
