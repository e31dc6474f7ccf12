/*
 * Decodes one newc header at a time and derives from its size fields the header's extent, the end
 * of the file data and the start of the next header. The examine callback keeps no state: after a
 * partial answer it has to be called again with more bytes from the same header start. The fixed
 * fields are judged first, the name only once all of it is available.
 */
#include "zarnel/filter/zn_filter_cpio_newc.h"

#include <cstring>

#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u32 kFixed = 110;
constexpr u32 kMaxName = 0x792;  // 110 + name size fits the 2048-byte header length

// An 8-character hexadecimal field, either case.
bool hex_field(const u8* p, u32* value) {
  // Eight digits of 4 bits fill the u32 exactly, so the shift loses nothing.
  u32 v = 0;
  for (int i = 0; i < 8; ++i) {
    u8 c = p[i];
    u32 d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = (v << 4) | d;
  }
  *value = v;
  return true;
}

i64 cpio_magic_offset(void*, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr ? 0 : -1;
}

}  // namespace

u32 mivo_filter_cpio_newc_examine(void*, log_object*, zn_filter_result* result, u64*, i64 position,
                                  const u8* h, u32 available) {
  if (result == nullptr || h == nullptr) return MIVO_FILTER_ERROR;
  if (available < kFixed) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  result->type = MIVO_FILTER_NONE;
  if (std::memcmp(h, "070701", 6) != 0) return 0;
  u32 check = 1;
  u32 file_size = 0;
  u32 name_size = 0;
  // Limiting the name size here, before more bytes are requested, bounds how long a partial header
  // can grow.
  if (!hex_field(h + 102, &check) || check != 0 || !hex_field(h + 54, &file_size) ||
      !hex_field(h + 94, &name_size) || name_size > kMaxName) {
    return 0;
  }
  result->type = MIVO_FILTER_HEADER;
  if (available < kFixed + name_size) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  result->type = MIVO_FILTER_NONE;
  if (name_size == 0) return 0;
  const u8* name = h + kFixed;
  // The first zero byte must be the name's last byte, which rejects unterminated names as well as
  // names with an earlier zero.
  if (std::memchr(name, 0, name_size) != name + name_size - 1) return 0;

  // Rounds up to a multiple of 4: a name size of 6 gives 116, and 11 gives 121, rounded to 124.
  u32 header_length = (kFixed + name_size + 3) & ~3u;
  i64 data_end = position + header_length + file_size;  // below 2^33 past position
  result->type = MIVO_FILTER_HEADER;
  result->header_length = header_length;
  // With a 116-byte header at position 0 and 5 data bytes, the data ends at 121, 3 bytes of
  // padding follow and the next header is at 124.
  if (file_size % 4 != 0) {
    u32 padding = 4 - file_size % 4;
    result->marker_type = MIVO_MARKER_PADDING;
    result->marker_offset = data_end;
    result->marker_length = padding;
    result->boundary = 1;
    result->boundary_offset = data_end;
    result->next_header_offset = data_end + padding;
  } else {
    result->next_header_offset = data_end;
    // An empty file has no data end to mark; the next header follows at once.
    if (file_size != 0) {
      result->boundary = 1;
      result->boundary_offset = data_end;
    }
  }
  return 0;
}

void mivo_filter_cpio_newc_register(zn_filter_registration* r) {
  zn_filter_fill_registration(r, "cpio_newc", ZN_FILTER_TYPE_CPIO_NEWC, "SVR4", 1, "070701", 6,
                              2048);
  r->create = zn_filter_create_none;
  r->process_header = mivo_filter_cpio_newc_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = zn_filter_advance_none;
  r->get_magic_offset = cpio_magic_offset;
  r->destroy = zn_filter_destroy_none;
}
