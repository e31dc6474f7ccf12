/*
 * Recognises hpdp segments in a stream and reports which of their bytes are meta-data. The examine
 * function sorts each header by its leading pair of words: a segment header sets the byte count in
 * the context, blocks draw it down, and the end block or the tail takes what is left and clears
 * it. Headers must therefore be examined in stream order with the same context. A refused header
 * clears the context too.
 */
#include "zarnel/filter/zn_filter_hpdp.h"

#include "halvex/foundation/hx_mem.h"
#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u32 kHeader = 120;
constexpr u32 kNNBS = 0x6E4E4253;  // "nNBS"
constexpr u32 kABCD = 0x41424344;  // "ABCD"
constexpr u32 kA = 0xAAAAAAAA;
constexpr u32 kB = 0xBBBBBBBB;
constexpr int kRefused = -1;

struct hpdp_context {
  u32 remaining;  // bytes left in the segment
  u32 tail;       // meta-data that ends the segment
  u8 tail_flag;   // tail is set
};

u32 hpdp_create(log_object*, const zn_filter_options*, u64*, void** context) {
  auto* c = static_cast<hpdp_context*>(mb_try_allocate(sizeof(hpdp_context)));
  if (c == nullptr) return MIVO_FILTER_ERROR;
  *c = {};
  *context = c;
  return 0;
}

u32 hpdp_destroy(void* context, log_object*, u64*) {
  if (context != nullptr) mb_free(context);
  return 0;
}

u32 hpdp_advance(void* context, log_object*, u64*, u32) {
  return context == nullptr ? MIVO_FILTER_ERROR : 0;
}

i64 hpdp_magic_offset(void* context, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr && context != nullptr ? 0 : -1;
}

// The block class of a leading pair of words; kRefused for the pair that
// never starts a block.
int block_class(u32 w0, u32 w1) {
  // Indexed by the second word, so the w1 < 10 test guards the read; words 4 and 7 give class 0
  // and are treated like unknown pairs.
  static const int kByWord[10] = {3, 4, 5, 6, 0, 7, 8, 0, 9, 10};
  if (w0 == kNNBS) return w1 == kABCD ? 1 : 0;
  if (w0 == kA && w1 < 10) return kByWord[w1];
  if (w0 == kB && w1 == kABCD) return kRefused;
  return 0;
}

// Also forgets the segment, so that its lengths are not applied to later headers. The plain NONE
// returns in the examine function leave the context as it was.
u32 refuse(hpdp_context* c, zn_filter_result* result) {
  *c = {};
  result->type = MIVO_FILTER_NONE;
  return 0;
}

u32 header(zn_filter_result* result, i64 position, u32 length, u64 next) {
  result->type = MIVO_FILTER_HEADER;
  result->header_length = length;
  result->next_header_offset = position + static_cast<i64>(next);
  return 0;
}

}  // namespace

u32 mivo_filter_hpdp_examine(void* context, log_object*, zn_filter_result* result, u64*,
                             i64 position, const u8* h, u32 available) {
  auto* c = static_cast<hpdp_context*>(context);
  if (result == nullptr || h == nullptr || c == nullptr) return MIVO_FILTER_ERROR;
  // The furthest field read is the word at 112, so 120 bytes cover each read below.
  if (available < kHeader) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  result->type = MIVO_FILTER_NONE;
  int cls = block_class(zn_filter_be32(h), zn_filter_be32(h + 4));
  if (cls == kRefused) return refuse(c, result);

  if (cls == 1) {  // segment header
    if (zn_filter_be32(h + 32) != 1000) return refuse(c, result);
    u32 segment = zn_filter_be32(h + 40);
    // The lower bound also keeps segment - 80 and segment - 224 from wrapping.
    if (segment < 8192 || segment > 0x100000) return 0;
    if (zn_filter_be32(h + 80) != kB || zn_filter_be32(h + 84) != kABCD) {
      // Without the block pair the whole rest of the segment is one header; 80 is the prefix that
      // precedes this position.
      c->remaining = 0;
      return header(result, position, segment - 80, segment - 80);
    }
    u32 a = zn_filter_be32(h + 108);
    u32 b = zn_filter_be32(h + 112);
    if (a > segment - 80 || b > a) return 0;
    // b <= a was checked, so the difference cannot wrap.
    if (a - b != 0) {
      c->tail = a - b;
      c->tail_flag = 1;
    }
    // 224 is the 80-byte prefix plus these 144 bytes: a segment of 8192 leaves 7968 for its
    // blocks.
    c->remaining = segment - 224;
    return header(result, position, 144, 144);
  }

  if (cls >= 3) {  // blocks of the segment
    if (zn_filter_be32(h + 12) != 1002) return refuse(c, result);
    if (cls == 8) {  // end of segment: the rest is meta-data
      u32 rest = c->remaining;
      *c = {};
      return header(result, position, rest, rest);
    }
    u32 n = zn_filter_be32(h + 20);
    // A larger n would wrap to 0 when rounded up and pass the check against remaining.
    if (n > UINT32_MAX - 7) return 0;
    u32 padded = (n + 7) & ~7u;
    if (c->remaining < padded) return 0;
    if ((cls == 5 || cls == 6) && padded < 88) return 0;
    if (padded > n) {
      result->marker_type = MIVO_MARKER_PADDING;
      result->marker_offset = position + n;
      result->marker_length = padded - n;
    }
    if (cls == 7) {
      result->boundary = 1;
      result->boundary_offset = position;
    }
    c->remaining -= padded;
    // Classes 5 and 6 have 88 bytes of meta-data with data behind them; other blocks are meta-data
    // for all n bytes.
    return header(result, position, cls == 5 || cls == 6 ? 88 : n, padded);
  }

  // Class 0: the segment's tail, or a prefix before a segment header.
  if (c->tail_flag && c->tail == c->remaining) {
    u32 tail = c->tail;
    *c = {};
    return header(result, position, tail, tail);
  }
  if (block_class(zn_filter_be32(h + 80), zn_filter_be32(h + 84)) == 1) {
    return header(result, position, 80, 80);
  }
  return refuse(c, result);
}

void mivo_filter_hpdp_register(zn_filter_registration* r) {
  zn_filter_fill_registration(r, "hpdp", ZN_FILTER_TYPE_HPDP, "V6.0", 1, "nNBSABCD", 8, kHeader);
  r->create = hpdp_create;
  r->process_header = mivo_filter_hpdp_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = hpdp_advance;
  r->get_magic_offset = hpdp_magic_offset;
  r->destroy = hpdp_destroy;
}
