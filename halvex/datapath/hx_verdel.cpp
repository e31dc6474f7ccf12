#include "halvex/datapath/hx_verdel.h"

#include <cmath>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// ln(phi - 1), phi the golden ratio.
constexpr double LN_PHI_MINUS_1 = -0.48121182505960336;

u64 get_be32(const u8* p) {
  return (u64{p[0]} << 24) | (u64{p[1]} << 16) | (u64{p[2]} << 8) | p[3];
}

void put_be32(u8* p, u64 v) {
  p[0] = u8(v >> 24);
  p[1] = u8(v >> 16);
  p[2] = u8(v >> 8);
  p[3] = u8(v);
}

verdel_header read_header(const u8* p) {
  return {get_be32(p), get_be32(p + 4), get_be32(p + 8), get_be32(p + 12)};
}

void write_header(u8* p, const verdel_header& h) {
  put_be32(p, h.coded_bits);
  put_be32(p + 4, h.bitmap_bits);
  put_be32(p + 8, h.set_bits);
  put_be32(p + 12, h.parameter);
}

inline bool plain_bit(const u8* bytes, u64 i) { return (bytes[i >> 3] >> (7 - (i & 7))) & 1; }

inline void set_plain_bit(u8* bytes, u64 i) { bytes[i >> 3] |= u8(0x80 >> (i & 7)); }

u64 count_bits(const u8* bytes, u64 n) {
  u64 k = 0;
  for (u64 j = 0; j < n; ++j) k += __builtin_popcount(bytes[j]);
  return k;
}

// Where bit i falls in a held form, by whole gaps: inside the gap of a code
// (gap g, offset R), on a code's set bit, or among the trailing clear bits
// (offset R past the last set bit).
enum class place { in_gap, set, trailing };

place find_gap(rope* r, const verdel_header& h, u64 i, u64* gap, u64* offset) {
  bitstream s;
  bitstream_init_rope(&s, r, h.coded_bits);
  bitstream_seek(&s, VERDEL_HEADER_BITS);
  u64 position = 0;  // first bit of the current gap
  while (!bitstream_at_end(&s)) {
    u64 q = bitstream_count_zeros(&s);
    u64 g = (q << h.parameter) + bitstream_read_value(&s, h.parameter);
    if (i < position + g) {
      *gap = g;
      *offset = i - position;
      return place::in_gap;
    }
    if (i == position + g) return place::set;
    position += g + 1;
  }
  *offset = i - position;
  return place::trailing;
}

void splice(rope* r, u64 i) {
  bitstream s;
  verdel_header h;
  u64 rem;
  cf_verdel_locate(r, i, &s, &h, &rem);
  const u64 k = h.parameter;
  const u64 block = u64{1} << k;
  if (bitstream_at_end(&s)) {
    // After the last set bit: a new last code.
    u64 q = rem >> k;
    bitstream_insert_bits(&s, q + k + 1);
    bitstream_skip(&s, q);
    bitstream_write_bit(&s, true);
    bitstream_write_value(&s, k, rem - (q << k));
  } else if (bitstream_read_bit(&s)) {
    // Inside a code's remainder: the old code now ends at bit i, a new code
    // carries the rest of the gap.
    u64 old = bitstream_read_value(&s, k);
    bitstream_rewind(&s, k);
    bitstream_write_value(&s, k, rem);
    bitstream_insert_bits(&s, k + 1);
    bitstream_write_bit(&s, true);
    bitstream_write_value(&s, k, old - rem - 1);
  } else {
    // Inside a block of 2^k clear bits of a code's unary part.
    bitstream_rewind(&s, 1);
    bitstream_write_bit(&s, true);
    bitstream_insert_bits(&s, k);
    bitstream_write_value(&s, k, rem);
    u64 d = block - rem - 1;
    if (d != 0) {
      bool one = false;
      while (!bitstream_at_end(&s))
        if ((one = bitstream_read_bit(&s))) break;
      if (!one) {
        HX_FAIL("Unexpected EOS.");
        return;
      }
      u64 old = bitstream_read_value(&s, k);
      if (old + d < block) {
        bitstream_rewind(&s, k);
        bitstream_write_value(&s, k, old + d);
      } else {
        bitstream_rewind(&s, k + 1);
        bitstream_insert_bits(&s, 1);
        bitstream_skip(&s, 2);
        bitstream_write_value(&s, k, old + d - block);
      }
    }
  }
  h.coded_bits = bitstream_get_length(&s);
  h.set_bits += 1;
  write_header(rope_data(r), h);
}

}  // namespace

i32 cf_verdel_parameter(u64 set_bits, u64 total_bits) {
  if (total_bits == 0) {
    HX_FAIL("Total bits to compress is 0!");
    return VERDEL_NO_PARAMETER;
  }
  double p = set_bits == 0 ? 1.0 / double(total_bits) : double(set_bits) / double(total_bits);
  double ratio = LN_PHI_MINUS_1 / std::log(1.0 - p);
  double k = std::ceil(std::log(ratio) / std::log(2.0));
  if (!(k >= 0)) return VERDEL_NO_PARAMETER;  // negative, or no value at all
  if (k >= 32) {
    HX_FAIL("M is out of bounds!");
    return VERDEL_NO_PARAMETER;
  }
  return i32(k);
}

bool cf_verdel_compress(const void* bits, u64 n, void* dst, u64 capacity, u64* out_length) {
  if (n >= 0x1FFFFF80) {
    HX_FAIL("Block too large.");
    return false;
  }
  *out_length = 0;
  if (n == 0) return false;
  const auto* plain = static_cast<const u8*>(bits);
  const u64 total = 8 * n;
  std::memset(dst, 0, capacity);
  if (capacity < VERDEL_HEADER_BITS / 8) return false;
  verdel_header h = {0, total, count_bits(plain, n), 0};
  i32 k = cf_verdel_parameter(h.set_bits, total);
  if (k == VERDEL_NO_PARAMETER) return false;
  h.parameter = u64(k);
  bitstream s;
  bitstream_init(&s, dst, capacity, capacity * 8);
  bitstream_seek(&s, VERDEL_HEADER_BITS);
  u64 next = 0;  // first bit after the previous set bit
  for (u64 byte = 0; byte < n; ++byte) {
    if (plain[byte] == 0) continue;
    for (u64 i = byte * 8; i < byte * 8 + 8; ++i) {
      if (!plain_bit(plain, i)) continue;
      u64 g = i - next;
      u64 q = g >> k;
      if (bitstream_remaining(&s) < u64(k) + 1 + q) return false;
      bitstream_skip(&s, q);
      bitstream_write_bit(&s, true);
      bitstream_write_value(&s, u64(k), g - (q << k));
      next = i + 1;
    }
  }
  h.coded_bits = bitstream_get_position(&s);
  if (h.coded_bits >= total) return false;
  write_header(static_cast<u8*>(dst), h);
  *out_length = (h.coded_bits + 7) / 8;
  return true;
}

namespace {

// The decoder reads the form's bytes directly: a call per bit through the
// bit stream made it slower than a general-purpose inflater on sparse maps.
// Every read stays below T, which the length check keeps inside the form.
inline bool form_bit(const u8* in, u64 p) { return (in[p >> 3] >> (7 - (p & 7))) & 1; }

// The first set bit at or after p and below end; end when there is none.
u64 next_set_bit(const u8* in, u64 p, u64 end) {
  while (p < end) {
    u8 byte = u8(in[p >> 3] & (0xFF >> (p & 7)));
    if (byte == 0) {
      p = (p | 7) + 1;
      continue;
    }
    u64 at = (p & ~u64{7}) + u64(__builtin_clz(byte) - 24);
    return at < end ? at : end;
  }
  return end;
}

}  // namespace

bool cf_verdel_decompress(const void* form, u64 length, void* dst, u64 capacity) {
  if (length <= 15) return false;
  const auto* in = static_cast<const u8*>(form);
  verdel_header h = read_header(in);
  // A form is never shorter than its header, and every code stays inside T.
  if ((h.coded_bits + 7) / 8 != length || h.parameter > 31 || h.coded_bits >= h.bitmap_bits ||
      h.coded_bits < h.set_bits || h.coded_bits < VERDEL_HEADER_BITS ||
      h.bitmap_bits > 8 * capacity)
    return false;
  auto* out = static_cast<u8*>(dst);
  std::memset(out, 0, capacity);
  const u64 end = h.coded_bits;
  const u64 k = h.parameter;
  const u64 block = u64{1} << k;
  u64 position = VERDEL_HEADER_BITS;
  u64 p = 0;
  u64 codes = 0;
  while (position < end) {
    // Each clear bit stands for a block of 2^k clear bits of the bitmap.
    u64 one = next_set_bit(in, position, end);
    u64 zeros = one - position;
    if (zeros != 0) {
      if ((h.bitmap_bits - p) / block < zeros) return false;
      p += zeros * block;
    }
    if (one == end) break;
    position = one + 1;
    if (end - position < k) return false;  // remainder cut by T
    u64 r = 0;
    for (u64 j = 0; j < k; ++j) r |= u64(form_bit(in, position + j)) << j;
    position += k;
    if (h.bitmap_bits - p < r + 1) return false;
    p += r;
    set_plain_bit(out, p);
    ++p;
    ++codes;
  }
  return codes == h.set_bits;
}

bool cf_verdel_locate(rope* r, u64 i, bitstream* s, verdel_header* header, u64* remainder) {
  if (rope_length(r) < VERDEL_HEADER_BITS / 8) {
    HX_FAIL("Stream too short.");
    return false;
  }
  verdel_header h = read_header(rope_data(r));
  *header = h;
  if (i >= h.bitmap_bits) {
    HX_FAIL("Bit is not in stream.");
    return false;
  }
  if (h.parameter >= 32 || h.coded_bits >= h.bitmap_bits) {
    HX_FAIL("Sanity checks.");
    return false;
  }
  const u64 k = h.parameter;
  const u64 block = u64{1} << k;
  bitstream_init_rope(s, r, h.coded_bits);
  bitstream_seek(s, VERDEL_HEADER_BITS);
  u64 rem = i;
  while (!bitstream_at_end(s)) {
    bool one = false;
    while (!bitstream_at_end(s)) {
      if ((one = bitstream_read_bit(s))) break;
      if (rem < block) {
        bitstream_rewind(s, 1);
        *remainder = rem;
        return false;
      }
      rem -= block;
    }
    if (!one) break;
    u64 code = bitstream_read_value(s, k);
    if (rem <= code) {
      bitstream_rewind(s, k + 1);
      *remainder = rem;
      return rem == code;
    }
    rem -= code + 1;
  }
  *remainder = rem;
  return false;
}

bool cf_verdel_get_bit(rope* r, u64 i) {
  bitstream s;
  verdel_header h;
  u64 rem;
  return cf_verdel_locate(r, i, &s, &h, &rem);
}

bool cf_verdel_try_set_bit(rope* r, u64 i, bool* was_set) {
  bitstream s;
  verdel_header h;
  u64 rem;
  if (cf_verdel_locate(r, i, &s, &h, &rem)) {
    *was_set = true;
    return true;
  }
  *was_set = false;
  const u64 k = h.parameter;
  if (cf_verdel_parameter(h.set_bits + 1, h.bitmap_bits) == i32(k)) {
    // The splice gives the fresh form, whose length is known in advance:
    // refuse before touching the rope when T would reach N.
    u64 gap = 0, offset = 0;
    place where = find_gap(r, h, i, &gap, &offset);
    u64 growth = (offset >> k) + k + 1;
    if (where == place::in_gap) growth = growth + ((gap - offset - 1) >> k) - (gap >> k);
    if (h.coded_bits + growth >= h.bitmap_bits) return false;
    splice(r, i);
    return true;
  }
  // Another parameter, or none: re-code the whole bitmap beside the rope.
  u64 bytes = h.bitmap_bits / 8;
  auto* plain = static_cast<u8*>(mb_allocate(bytes));
  auto* form = static_cast<u8*>(mb_allocate(bytes));
  if (!cf_verdel_decompress(rope_data(r), rope_length(r), plain, bytes)) {
    mb_free(plain);
    mb_free(form);
    HX_FAIL("Couldn't decompress stream.");
    return false;
  }
  set_plain_bit(plain, i);
  u64 length;
  bool ok = cf_verdel_compress(plain, bytes, form, bytes, &length);
  if (ok) rope_set_bytes(r, form, length);
  mb_free(plain);
  mb_free(form);
  return ok;
}

bool cf_verdel_set_bit(rope* r, u64 i) {
  bool was_set = false;
  if (!cf_verdel_try_set_bit(r, i, &was_set)) HX_FAIL("Couldn't compress stream.");
  return was_set;
}

const char* cf_verdel_get_name() { return "Verdel"; }
const char* cf_verdel_get_description() { return "Sparse Bitmap Verdel"; }
