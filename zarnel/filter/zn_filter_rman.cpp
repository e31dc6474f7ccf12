/*
 * Recognises the blocks of a backup piece from the first word at a position and reports each as
 * meta-data, as data to pass over, as needing more bytes, or as no match. Each register function
 * binds one nominal size to the shared examine function through its own create function. Examine
 * sorts the word into a class, takes the block size from it, and has the block's check fields
 * confirmed before it answers. The context carries the last classes, the open piece and the count
 * of matched blocks from call to call, so positions must be examined in stream order; a refusal
 * resets it.
 */
#include "zarnel/filter/zn_filter_rman.h"

#include "halvex/foundation/hx_mem.h"
#include "zarnel/filter/zn_filter_common.h"

namespace {

struct rman_context {
  // Classes: 0 none yet, 1 a piece header block, 2 a piece trailer word, 3 a data block.
  u32 previous_class;
  u32 block_class;
  u8 in_piece;     // after a piece header, until its trailer
  u16 nominal;     // the filter's block size
  u32 block_size;  // of the current piece
  u8 matched;      // consistent blocks seen, 0 to 4
  u32 last_word;
};

// Forgets all progress but keeps the nominal size, which only create sets.
void clear(rman_context* c) {
  u16 nominal = c->nominal;
  *c = {};
  c->nominal = nominal;
  c->block_size = nominal;
}

// The size is a template argument because the create signature has no room for it; each instance
// is a separate function.
template <u16 kNominal>
u32 rman_create(log_object*, const zn_filter_options*, u64*, void** context) {
  auto* c = static_cast<rman_context*>(mb_try_allocate(sizeof(rman_context)));
  if (c == nullptr) return MIVO_FILTER_ERROR;
  // Must be set before clear, which reads it back and derives the block size from it.
  c->nominal = kNominal;
  clear(c);
  *context = c;
  return 0;
}

u32 rman_destroy(void* context, log_object*, u64*) {
  if (context != nullptr) mb_free(context);
  return 0;
}

// Nothing to move: the context holds no stream offsets.
u32 rman_advance(void* context, log_object*, u64*, u32) {
  return context == nullptr ? MIVO_FILTER_ERROR : 0;
}

i64 rman_magic_offset(void* context, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr && context != nullptr ? 0 : -1;
}

// Returns 0 for an unknown version; the caller then keeps its default header length.
u32 tail_size(u32 version) {
  static const u32 kTails[][2] = {
      {0x10100, 112}, {0x10200, 114}, {0x10300, 116}, {0x10400, 118}, {0x10500, 120},
      {0x10600, 122}, {0x10700, 124}, {0x11000, 144}, {0x11200, 148}, {0x11400, 150},
      {0x11600, 154}, {0x11800, 190}, {0x11900, 160}, {0x12000, 174}, {0x12300, 180},
      {0x12C00, 198}, {0x20700, 128}, {0x20800, 130}, {0x30200, 122},
  };
  for (const auto& t : kTails) {
    if (t[0] == version) return t[1];
  }
  return 0;
}

// Consecutive blocks from 0 agree with each other and with the word w:
// true once more than three did, or one carried a good checksum.
bool blocks_consistent(rman_context* c, const u8* h, u64 available, u32 w) {
  const u64 size = c->block_size;
  // Only whole blocks are looked at. Three plain 2K blocks are 6144 bytes, so the loop ends with a
  // count of 3 and the answer is false.
  for (u64 at = 0; at + size <= available; at += size) {
    const u8* b = h + at;
    // The two bytes at 8 are repeated at the block's very end, and byte 0 is repeated just before
    // them.
    if (zn_filter_be16(b + 8) != zn_filter_be16(b + size - 2) || b[0] != b[size - 3]) return false;
    u32 word = zn_filter_be32(b);
    // A piece header must repeat w in full. Other blocks may differ in the first byte, so data
    // block 0x01620000 agrees with a header 0x06620000 before it.
    if (b[0] == 0x06 ? word != w : (word & 0xFFFFFF) != (w & 0xFFFFFF)) return false;
    if (b[15] > 15) return false;
    if (b[15] & 4) {
      u16 x = 0;
      // The XOR of all 16-bit words, the stored checksum included, is 0 for an intact block.
      for (u64 i = 0; i < size; i += 2) x ^= zn_filter_be16(b + i);
      if (x != 0) return false;
      c->matched = 4;
      return true;
    }
    // The count outlives the call: once it is 4, a single consistent block confirms the next
    // position, until a refusal clears it.
    if (c->matched < 4) ++c->matched;
    if (c->matched > 3) return true;
  }
  return false;
}

u32 refuse(rman_context* c, zn_filter_result* result) {
  clear(c);
  result->type = MIVO_FILTER_NONE;
  return 0;
}

}  // namespace

u32 mivo_filter_rman_examine(void* context, log_object*, zn_filter_result* result, u64*,
                             i64 position, const u8* h, u32 available) {
  auto* c = static_cast<rman_context*>(context);
  if (result == nullptr || h == nullptr || c == nullptr) return MIVO_FILTER_ERROR;
  if (available < 4) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  const u32 saved_previous = c->previous_class;
  const u32 saved_class = c->block_class;
  const u32 w = zn_filter_be32(h);
  c->previous_class = c->block_class;
  c->last_word = w;
  // Puts the classes back, so a repeated call at the same position with more bytes sees the same
  // previous class.
  auto partial = [&] {
    c->previous_class = saved_previous;
    c->block_class = saved_class;
    result->type = MIVO_FILTER_PARTIAL;
    return 0u;
  };

  u32 cls = 0;
  if ((w >> 24) == 0x06 && (w & 0x1FFFFF) == 0x20000) {
    // Bits 21 to 23 encode the size: 0x06A20000 gives k = 2 and 2048 << 2 = 8192. For a smaller w
    // the subtraction wraps, which the next line catches.
    u32 k = (w - 0x06620000u) >> 21;
    if (w < 0x06620000u || k > 4) return refuse(c, result);
    cls = 1;
    c->block_size = 2048u << k;
  } else if (((w >> 16) & 0xFF) == 0x06) {
    cls = 2;
  } else {
    u32 low = w & 0xFFFFFF;
    u32 k = (low - 0x620000u) >> 21;
    if (low < 0x620000u || k > 4 || (w & 0x1FFFFF) != 0x20000) return refuse(c, result);
    cls = 3;
    c->block_size = 2048u << k;
  }
  c->block_class = cls;

  if (cls == 2) {
    if (c->in_piece) {
      // A trailer counts only directly after its piece header block.
      if (c->previous_class != 1) return refuse(c, result);
      c->in_piece = 0;
      result->type = MIVO_FILTER_HEADER;
      result->header_length = 4;
      result->next_header_offset = position + 4;
      return 0;
    }
    if (available < c->block_size) return partial();
    return refuse(c, result);
  }

  if (available < c->block_size) return partial();
  if (!blocks_consistent(c, h, available, w)) return refuse(c, result);
  const u32 size = c->block_size;
  if (h[0] != 0x06) {  // a data block: passed over
    result->type = MIVO_FILTER_SKIP;
    result->next_header_offset = position + size;
    return 0;
  }
  // A piece header block: meta-data up to its version's tail.
  result->type = MIVO_FILTER_HEADER;
  result->header_length = 224;
  // Stops four bytes short so that the next call lands on the trailer word. Its second byte is the
  // repeated 0x06, which makes it class 2.
  result->next_header_offset = position + size - 4;
  // Looks for the 0xFFFF mark at 96, 104, 112 and 120. The first one found ends the search, even
  // if the version before it is unknown.
  for (u32 t = 96; t <= 120; t += 8) {
    if (zn_filter_be16(h + t) != 0xFFFF) continue;
    u32 tail = tail_size(zn_filter_be32(h + t - 4));
    u32 padding = zn_filter_be16(h + t + 5);
    if (tail != 0) {
      u32 head = t + tail - 96;
      // The padding must end before the block's last three bytes. The head is at most 120 + 198 -
      // 96 = 222, so the subtraction cannot wrap.
      if (size - head - 3 > padding) {
        result->header_length = head;
        if (padding != 0) {
          result->marker_type = MIVO_MARKER_PADDING;
          result->marker_offset = position + head;
          result->marker_length = padding;
        }
      }
    }
    break;
  }
  c->in_piece = 1;
  return 0;
}

namespace {
void fill(zn_filter_registration* r, const char* name, u8 type, u8 second,
          zn_filter_create_fn create) {
  // The second byte grows by 0x20 per size step, matching the size bits that examine decodes.
  const u8 magic[] = {0x06, second, 0x00, 0x00};
  zn_filter_fill_registration(r, name, type, "10.2.0.1.0", 1, magic, 4, 32768);
  r->create = create;
  r->process_header = mivo_filter_rman_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = rman_advance;
  r->get_magic_offset = rman_magic_offset;
  r->destroy = rman_destroy;
}
}  // namespace

void mivo_filter_rman2K_register(zn_filter_registration* r) {
  fill(r, "rman2K", ZN_FILTER_TYPE_RMAN2K, 0x62, rman_create<2048>);
}
void mivo_filter_rman4K_register(zn_filter_registration* r) {
  fill(r, "rman4K", ZN_FILTER_TYPE_RMAN4K, 0x82, rman_create<4096>);
}
void mivo_filter_rman8K_register(zn_filter_registration* r) {
  fill(r, "rman8K", ZN_FILTER_TYPE_RMAN8K, 0xA2, rman_create<8192>);
}
void mivo_filter_rman16K_register(zn_filter_registration* r) {
  fill(r, "rman16K", ZN_FILTER_TYPE_RMAN16K, 0xC2, rman_create<16384>);
}
void mivo_filter_rman32K_register(zn_filter_registration* r) {
  fill(r, "rman32K", ZN_FILTER_TYPE_RMAN32K, 0xE2, rman_create<32768>);
}
