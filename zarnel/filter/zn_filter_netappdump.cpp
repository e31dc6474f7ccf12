/*
 * Examines dump records of 1024 bytes one at a time and reports for each where the next record
 * header stands, where a file's data ends and which bytes after it are padding. The context
 * carries the count of data bytes from a type 2 record into the type 4 records that continue the
 * same file, so records must be examined in stream order. A refused record resets that count.
 */
#include "zarnel/filter/zn_filter_netappdump.h"

#include "halvex/foundation/hx_mem.h"
#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u32 kRecord = 1024;
constexpr u32 kMagic = 0x0000EA6C;
constexpr u32 kSum = 84446;

struct netappdump_context {
  u32 record_type;  // of the last record
  u64 counted;      // data bytes of the current file seen so far
};

u32 netappdump_create(log_object*, const zn_filter_options*, u64*, void** context) {
  auto* c = static_cast<netappdump_context*>(mb_try_allocate(sizeof(netappdump_context)));
  if (c == nullptr) return MIVO_FILTER_ERROR;
  *c = {};
  *context = c;
  return 0;
}

u32 netappdump_destroy(void* context, log_object*, u64*) {
  if (context != nullptr) mb_free(context);
  return 0;
}

// The context holds byte counts and no stream positions, so there is nothing to rebase when bytes
// are consumed.
u32 netappdump_advance(void* context, log_object*, u64*, u32) {
  return context == nullptr ? MIVO_FILTER_ERROR : 0;
}

i64 netappdump_magic_offset(void* context, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr && context != nullptr ? 24 : -1;
}

// Clearing the context keeps a later type 4 record from adding to the count of a file whose chain
// of records was broken.
u32 refuse(netappdump_context* c, zn_filter_result* result) {
  *c = {};
  result->type = MIVO_FILTER_NONE;
  return 0;
}

}  // namespace

u32 mivo_filter_netappdump_examine(void* context, log_object*, zn_filter_result* result, u64*,
                                   i64 position, const u8* h, u32 available) {
  auto* c = static_cast<netappdump_context*>(context);
  if (result == nullptr || h == nullptr || c == nullptr) return MIVO_FILTER_ERROR;
  if (available < kRecord) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  u32 type = zn_filter_be32(h);
  if (type < 1 || type > 7 || zn_filter_be32(h + 24) != kMagic) return refuse(c, result);
  c->record_type = type;
  if (type == 2) c->counted = 0;
  i64 count = 0;
  // For types 1 and 5 the word at 160 is not read as a count, so the next header follows directly.
  if (type != 1 && type != 5) {
    count = static_cast<i32>(zn_filter_be32(h + 160));
    if (count < 0) return refuse(c, result);
  }
  u32 sum = 0;
  // The sum wraps modulo 2^32 and takes in all 256 words of the record.
  for (u32 i = 0; i < kRecord; i += 4) sum += zn_filter_be32(h + i);
  if (sum != kSum) return refuse(c, result);

  u64 following = static_cast<u64>(count) * kRecord;  // count < 2^31: no overflow
  i64 next = 0;
  if (!zn_filter_add(position, kRecord + following, &next)) return refuse(c, result);
  result->type = MIVO_FILTER_HEADER;
  result->header_length = kRecord;
  result->next_header_offset = next;
  if (type == 2 || type == 4) {
    // A file's records: count data records follow; the file's data ends
    // where the counted bytes reach its size.
    u64 size = zn_filter_be64(h + 40);
    u64 grown = 0;
    // A count already past the size is refused here, because size - counted below would wrap.
    if (c->counted > size || __builtin_add_overflow(c->counted, following, &grown)) {
      return refuse(c, result);
    }
    // For size 1500 and two records, grown is 2048: the data ends 1024 + 1500 bytes after position
    // and the excess of 548 is padding.
    if (grown >= size) {
      u64 excess = grown - size;
      if (excess > UINT32_MAX) return refuse(c, result);
      i64 data_end = 0;
      if (!zn_filter_add(position, kRecord + (size - c->counted), &data_end)) {
        return refuse(c, result);
      }
      result->boundary = 1;
      result->boundary_offset = data_end;
      if (excess != 0) {
        result->marker_type = MIVO_MARKER_PADDING;
        result->marker_offset = data_end;
        result->marker_length = static_cast<u32>(excess);
      }
      // The file is complete, so the count starts again at 0.
      grown = 0;
    }
    c->counted = grown;
  } else if (count != 0) {
    // Count records of meta-data follow.
    result->boundary = 1;
    result->boundary_offset = next;
  }
  return 0;
}

void mivo_filter_netappdump_register(zn_filter_registration* r) {
  const u8 magic[] = {0x00, 0x00, 0xEA, 0x6C};
  zn_filter_fill_registration(r, "netappdump", ZN_FILTER_TYPE_NETAPPDUMP, "7.2.4", 1, magic, 4,
                              kRecord);
  r->create = netappdump_create;
  r->process_header = mivo_filter_netappdump_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = netappdump_advance;
  r->get_magic_offset = netappdump_magic_offset;
  r->destroy = netappdump_destroy;
}
