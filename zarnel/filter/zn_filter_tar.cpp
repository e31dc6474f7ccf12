/*
 * Decides whether a tar header stands at a position and, if so, where its data, padding and
 * successor lie. The examine function needs a full 512-byte block, then tests the magic, the
 * checksum and the size field in turn. It keeps no state between calls, and the layout is written
 * to the result only after every check has passed.
 */
#include "zarnel/filter/zn_filter_tar.h"

#include <cstring>

#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u32 kBlock = 512;
constexpr u64 kMagicAt = 257;

// The checksum field: 6 or 7 octal characters after leading spaces, at least
// 1. False for anything else.
bool read_checksum(const u8* h, u64* value) {
  // A non-zero byte at 154 is taken as a seventh digit.
  u32 width = h[154] != 0 ? 7 : 6;
  u32 i = 0;
  while (i < width && h[148 + i] == ' ') ++i;
  if (i == width) return false;
  u64 v = 0;
  for (; i < width; ++i) {
    u8 c = h[148 + i];
    if (c < '0' || c > '7') return false;
    v = v * 8 + (c - '0');
  }
  *value = v;
  return v >= 1;
}

// The size field: up to 11 characters, leading spaces, then octal digits up
// to offset 135 (a NUL or space ends them early).
bool read_size(const u8* h, u64* value) {
  u32 i = 124;
  while (i < 135 && h[i] == ' ') ++i;
  u64 v = 0;
  for (; i < 135; ++i) {
    u8 c = h[i];
    if (c >= '0' && c <= '7') {
      v = v * 8 + (c - '0');
    } else if (c == 0 || c == ' ') {
      break;
    } else {
      return false;
    }
  }
  *value = v;
  return true;
}

i64 tar_magic_offset(void*, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr ? static_cast<i64>(kMagicAt) : -1;
}

}  // namespace

u32 mivo_filter_tar_examine(void*, log_object*, zn_filter_result* result, u64*, i64 position,
                            const u8* h, u32 available) {
  if (result == nullptr || h == nullptr) return MIVO_FILTER_ERROR;
  if (available < kBlock) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  // Set up front, so each early return of 0 below means "no header" and not a failure.
  result->type = MIVO_FILTER_NONE;
  if (std::memcmp(h + kMagicAt, "ustar", 5) != 0) return 0;
  u64 recorded = 0;
  if (!read_checksum(h, &recorded)) return 0;
  // The checksum counts its own eight bytes as spaces: 8 * 32 = 256. The loop therefore leaves out
  // 148 to 155.
  u64 sum = 256;
  for (u32 i = 0; i < kBlock; ++i) {
    if (i < 148 || i >= 156) sum += h[i];
  }
  if (sum != recorded) return 0;
  u64 size = 0;
  if (!read_size(h, &size)) return 0;

  // 11 octal digits keep size below 2^33, but stream positions are checked
  // all the same: an overflow is no header.
  i64 data_end = 0;
  // Size 513 gives 512 - 1 = 511. The outer modulo turns 512 into 0 for sizes that already fit.
  u64 padding = (kBlock - size % kBlock) % kBlock;
  i64 next = 0;
  if (!zn_filter_add(position, kBlock + size, &data_end) ||
      !zn_filter_add(data_end, padding, &next)) {
    return 0;
  }
  u64 header_length = kBlock;
  if (h[156] == 'x' || h[156] == 'g') {
    // An extended header of size 700 is meta-data for 512 + 700 = 1212 bytes.
    header_length += size;
    if (header_length > UINT32_MAX) return 0;
  }
  if (padding != 0) {
    result->marker_type = MIVO_MARKER_PADDING;
    result->marker_offset = data_end;
    result->marker_length = static_cast<u32>(padding);
  }
  result->boundary = 1;
  // The boundary is the end of the data, before padding: for size 513 at position 0 it is 1025,
  // and the next header is at 1536.
  result->boundary_offset = data_end;
  result->next_header_offset = next;
  result->header_length = static_cast<u32>(header_length);
  result->type = MIVO_FILTER_HEADER;
  return 0;
}

void mivo_filter_tar_register(zn_filter_registration* r) {
  zn_filter_fill_registration(r, "tar", ZN_FILTER_TYPE_TAR, "POSIX 1003.1-1990", 1, "ustar", 5,
                              kBlock);
  r->create = zn_filter_create_none;
  r->process_header = mivo_filter_tar_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = zn_filter_advance_none;
  r->get_magic_offset = tar_magic_offset;
  r->destroy = zn_filter_destroy_none;
}
