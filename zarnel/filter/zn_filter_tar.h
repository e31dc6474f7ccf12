// The tar filter: POSIX ustar headers (ustar, GNU and pax archives alike).
// A header is 512 bytes with "ustar" at 257; its file data follows, padded
// to a multiple of 512. Extended headers ('x', 'g') are meta-data with their
// data. No context.
#ifndef ZARNEL_FILTER_ZN_FILTER_TAR_H
#define ZARNEL_FILTER_ZN_FILTER_TAR_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_tar_register(zn_filter_registration* registration);
u32 mivo_filter_tar_examine(void* context, log_object* log, zn_filter_result* result, u64* word,
                            i64 position, const u8* data, u32 available);

#endif
