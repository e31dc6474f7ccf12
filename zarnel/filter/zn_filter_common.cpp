/*
 * Fills registration records and supplies stock callbacks for filters that keep no state, which
 * then add only their own header examination and magic offset.
 */
#include "zarnel/filter/zn_filter_common.h"

#include <cstring>

void zn_filter_fill_registration(zn_filter_registration* r, const char* name, u8 type,
                                 const char* version, u8 metadata_format, const void* magic,
                                 u8 magic_length, u32 header_length) {
  // strncpy writes no terminator when the text reaches the limit, hence the explicit one; longer
  // texts are cut.
  std::strncpy(r->name, name, ZN_FILTER_TEXT_SIZE - 1);
  r->name[ZN_FILTER_TEXT_SIZE - 1] = '\0';
  std::strncpy(r->version, version, ZN_FILTER_TEXT_SIZE - 1);
  r->version[ZN_FILTER_TEXT_SIZE - 1] = '\0';
  r->type = type;
  r->metadata_format = metadata_format;
  // The caller must keep magic_length within the record's magic array.
  std::memcpy(r->magic, magic, magic_length);
  r->magic_length = magic_length;
  r->header_length = header_length;
}

u32 zn_filter_create_none(log_object*, const zn_filter_options*, u64*, void** context) {
  *context = nullptr;
  return 0;
}

u32 zn_filter_destroy_none(void*, log_object*, u64*) { return 0; }

u32 zn_filter_advance_none(void*, log_object*, u64*, u32) { return 0; }

u32 zn_filter_no_information(void*, log_object*, u64*, u32, u32, zn_filter_marker*) {
  return MIVO_FILTER_ERROR;
}
