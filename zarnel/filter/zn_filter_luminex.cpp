/*
 * Follows a chain of 24-byte block headers, reporting each as meta-data and pointing to the next
 * one behind the block's payload. The registered magic sits at byte 12, so the offset callback
 * steps back to the header start, where the examine function checks the fields. The context
 * carries the last accepted block length from one header to the next, so headers must be examined
 * in stream order.
 */
#include "zarnel/filter/zn_filter_luminex.h"

#include <cstring>

#include "halvex/disk/hx_disk_log.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u32 kHeader = 24;
constexpr u32 kMaxBlock = 0x40000;
// Cannot clash with a stored length, since accepted blocks are at most kMaxBlock.
constexpr u32 kFirst = 0xFFFFFFFF;

struct luminex_context {
  u32 last_length;  // the last block length; kFirst before the first header
};

u32 luminex_create(log_object*, const zn_filter_options*, u64*, void** context) {
  auto* c = static_cast<luminex_context*>(mb_try_allocate(sizeof(luminex_context)));
  if (c == nullptr) return MIVO_FILTER_ERROR;
  c->last_length = kFirst;
  *context = c;
  return 0;
}

u32 luminex_destroy(void* context, log_object*, u64*) {
  if (context != nullptr) mb_free(context);
  return 0;
}

// The context holds a length and no position, so consumed bytes need no adjustment.
u32 luminex_advance(void* context, log_object*, u64*, u32) {
  return context == nullptr ? MIVO_FILTER_ERROR : 0;
}

i64 luminex_magic_offset(void* context, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr && context != nullptr ? 12 : -1;
}

}  // namespace

u32 mivo_filter_luminex_examine(void* context, log_object* log, zn_filter_result* result, u64*,
                                i64 position, const u8* h, u32 available) {
  auto* c = static_cast<luminex_context*>(context);
  if (result == nullptr || h == nullptr || c == nullptr) return MIVO_FILTER_ERROR;
  if (available < kHeader) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  result->type = MIVO_FILTER_NONE;
  if (std::memcmp(h, "1XENIMUL", 8) != 0) {
    hx_disk_log(log, LOG_DEBUG,
                "Encountered unexpected Luminex header format. No data loss occurred. Dedupe "
                "performance may be impacted.");
    return 0;
  }
  u32 previous = zn_filter_be32(h + 8);
  u32 block = zn_filter_be32(h + 20);
  // A header that fails here leaves last_length alone, so the chain still waits for the same
  // previous length.
  if ((c->last_length != kFirst && c->last_length != previous) || previous > kMaxBlock ||
      block > kMaxBlock) {
    hx_disk_log(log, LOG_DEBUG,
                "Filter encountered unexpected Luminex header format. No data loss occurred. "
                "Dedupe performance may be impacted.");
    return 0;
  }
  c->last_length = block;
  result->type = MIVO_FILTER_HEADER;
  result->header_length = kHeader;
  // At position 0 a block of 100 gives 124, and the header there must carry 100 as its previous
  // length.
  result->next_header_offset = position + kHeader + block;
  return 0;
}

void mivo_filter_luminex_register(zn_filter_registration* r) {
  zn_filter_fill_registration(r, "luminex", ZN_FILTER_TYPE_LUMINEX, "v1.0.1.6", 1, "LUMINEX1", 8,
                              kHeader);
  r->create = luminex_create;
  r->process_header = mivo_filter_luminex_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = luminex_advance;
  r->get_magic_offset = luminex_magic_offset;
  r->destroy = luminex_destroy;
}
