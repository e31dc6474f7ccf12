// The netappdump filter: dump records of 1024 bytes (magic 00 00 EA 6C at
// 24, a word sum of 84446). The context counts a file's data bytes across
// its records.
#ifndef ZARNEL_FILTER_ZN_FILTER_NETAPPDUMP_H
#define ZARNEL_FILTER_ZN_FILTER_NETAPPDUMP_H

#include "zarnel/filter/zn_filter_interface.h"

void mivo_filter_netappdump_register(zn_filter_registration* registration);
u32 mivo_filter_netappdump_examine(void* context, log_object* log, zn_filter_result* result,
                                   u64* word, i64 position, const u8* data, u32 available);

#endif
