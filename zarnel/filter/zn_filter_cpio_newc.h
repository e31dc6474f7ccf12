// The cpio_newc filter: SVR4 "newc" cpio headers, 110 bytes of "070701"
// and hexadecimal fields, then the name; header and data are each padded to
// a multiple of 4. No context.
#ifndef ZARNEL_FILTER_ZN_FILTER_CPIO_NEWC_H
#define ZARNEL_FILTER_ZN_FILTER_CPIO_NEWC_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_cpio_newc_register(zn_filter_registration* registration);
u32 mivo_filter_cpio_newc_examine(void* context, log_object* log, zn_filter_result* result,
                                  u64* word, i64 position, const u8* data, u32 available);

#endif
