/*
 * Recognises tag headers and works out where the next one starts. The examine callback, handed
 * over through the registration, judges each header on its own without state between calls, and
 * its offsets are based on the position passed in.
 */
#include "zarnel/filter/zn_filter_commvault.h"

#include <cstring>

#include "halvex/disk/hx_disk_log.h"
#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u32 kHeader = 96;
constexpr u32 kMaxPayload = 65536;

i64 commvault_magic_offset(void*, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr ? 0 : -1;
}

}  // namespace

u32 mivo_filter_commvault_examine(void*, log_object* log, zn_filter_result* result, u64*,
                                  i64 position, const u8* h, u32 available) {
  if (result == nullptr || h == nullptr) return MIVO_FILTER_ERROR;
  if (available < kHeader) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  result->type = MIVO_FILTER_NONE;
  // Eight bytes take in the literal's terminating zero, which is part of the magic.
  if (std::memcmp(h, "TAGHD01", 8) != 0 || h[65] != 0 || h[66] != 0 || h[67] != 0) {
    hx_disk_log(log, LOG_DEBUG,
                "Encountered unexpected CommVault header format. No data loss occurred. Dedupe "
                "performance may be impacted.");
    return 0;
  }
  u32 payload = zn_filter_be32(h + 40);
  // With 0 at offset 40 and 50 at offset 36, the next header is at position + 146.
  if (payload == 0) payload = zn_filter_be32(h + 36);
  // Besides rejecting odd headers, the limit keeps kHeader + payload far from u32 overflow.
  if (payload > kMaxPayload) {
    hx_disk_log(log, LOG_DEBUG,
                "Filter encountered unexpected CommVault header format. No data loss occurred. "
                "Dedupe performance may be impacted.");
    return 0;
  }
  u32 kind = zn_filter_be32(h + 32);
  result->type = MIVO_FILTER_HEADER;
  result->next_header_offset = position + kHeader + payload;
  // For kind 2 the payload stays data: a payload of 100 gives length 96 there and 196 otherwise,
  // with the next header 196 further on either way.
  result->header_length = kind == 2 ? kHeader : kHeader + payload;
  if ((kind == 2 && zn_filter_be32(h + 56) != 0) || kind == 128) {
    result->boundary = 1;
    result->boundary_offset = result->next_header_offset;
  }
  return 0;
}

void mivo_filter_commvault_register(zn_filter_registration* r) {
  zn_filter_fill_registration(r, "commvault", ZN_FILTER_TYPE_COMMVAULT, "v6.1.0", 1, "TAGHD01", 8,
                              kHeader);
  r->create = zn_filter_create_none;
  r->process_header = mivo_filter_commvault_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = zn_filter_advance_none;
  r->get_magic_offset = commvault_magic_offset;
  r->destroy = zn_filter_destroy_none;
}
