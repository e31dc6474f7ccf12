// What the format filters share: filling a registration and the callbacks
// that most filters answer alike.
#ifndef ZARNEL_FILTER_ZN_FILTER_COMMON_H
#define ZARNEL_FILTER_ZN_FILTER_COMMON_H

#include "zarnel/filter/zn_filter_interface.h"

// Writes the texts (with terminators), type, format, magic and header
// length; the callbacks are the caller's to set.
void zn_filter_fill_registration(zn_filter_registration* r, const char* name, u8 type,
                                 const char* version, u8 metadata_format, const void* magic,
                                 u8 magic_length, u32 header_length);

// Callbacks of filters without context.
u32 zn_filter_create_none(log_object* log, const zn_filter_options* options, u64* word,
                          void** context);
u32 zn_filter_destroy_none(void* context, log_object* log, u64* word);
u32 zn_filter_advance_none(void* context, log_object* log, u64* word, u32 consumed);
// Every filter here: no extra markers (MIVO_FILTER_ERROR at once).
u32 zn_filter_no_information(void* context, log_object* log, u64* word, u32 start, u32 length,
                             zn_filter_marker* marker);

// Checked arithmetic for positions from stream fields: false on overflow.
inline bool zn_filter_add(i64 a, u64 b, i64* out) {
  if (b > static_cast<u64>(INT64_MAX)) return false;
  return !__builtin_add_overflow(a, static_cast<i64>(b), out);
}

#endif
