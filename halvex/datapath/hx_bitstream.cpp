/*
 * Keeps a cursor over packed bits and reads, writes, counts and inserts at it. The position is
 * held twice, as byte_index with bit_offset and as the pointer current; seek and the single-bit
 * read and write move both together, and the multi-bit calls loop over the single-bit ones. get_at
 * and put_at reach a bit by its absolute position without touching the cursor, which suits
 * insertion, comparison and printing. A stream must be initialised before any other call.
 */
#include "halvex/datapath/hx_bitstream.h"

#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// Position 10 is in byte 1, and 7 - 2 = 5 shifts its bit down to weight 1.
inline bool get_at(const u8* base, u64 p) { return (base[p >> 3] >> (7 - (p & 7))) & 1; }

inline void put_at(u8* base, u64 p, bool bit) {
  u8 mask = u8(0x80 >> (p & 7));
  if (bit)
    base[p >> 3] |= mask;
  else
    base[p >> 3] &= u8(~mask);
}

}  // namespace

void bitstream_init(bitstream* s, void* buffer, u64 byte_length, u64 bit_length) {
  s->r = nullptr;
  s->base = static_cast<u8*>(buffer);
  s->byte_length = byte_length;
  s->bit_length = bit_length;
  s->current = s->base;
  s->bit_offset = 0;
  s->byte_index = 0;
}

void bitstream_init_rope(bitstream* s, rope* r, u64 bit_length) {
  bitstream_init(s, rope_data(r), rope_length(r), bit_length);
  // Set after the call, which clears r; insertion is refused while r is NULL.
  s->r = r;
}

u64 bitstream_get_position(const bitstream* s) { return s->byte_index * 8 + s->bit_offset; }
u64 bitstream_get_length(const bitstream* s) { return s->bit_length; }
bool bitstream_at_end(const bitstream* s) { return bitstream_get_position(s) >= s->bit_length; }

u64 bitstream_remaining(const bitstream* s) {
  u64 p = bitstream_get_position(s);
  // Tested before subtracting, since the unsigned difference would wrap past the end.
  return p >= s->bit_length ? 0 : s->bit_length - p;
}

void bitstream_seek(bitstream* s, u64 position) {
  s->byte_index = position >> 3;
  s->bit_offset = position & 7;
  s->current = s->base + s->byte_index;
}

void bitstream_skip(bitstream* s, u64 n) { bitstream_seek(s, bitstream_get_position(s) + n); }
// For a rewind n must not exceed the position, or the unsigned subtraction wraps.
void bitstream_rewind(bitstream* s, u64 n) { bitstream_seek(s, bitstream_get_position(s) - n); }

bool bitstream_read_bit(bitstream* s) {
  bool bit = (*s->current >> (7 - s->bit_offset)) & 1;
  if (++s->bit_offset == 8) {
    s->bit_offset = 0;
    s->byte_index++;
    s->current++;
  }
  return bit;
}

void bitstream_write_bit(bitstream* s, bool bit) {
  u8 mask = u8(0x80 >> s->bit_offset);
  if (bit)
    *s->current |= mask;
  else
    *s->current &= u8(~mask);
  if (++s->bit_offset == 8) {
    s->bit_offset = 0;
    s->byte_index++;
    s->current++;
  }
}

void bitstream_read_bits(bitstream* s, u64 n, void* value) {
  auto* v = static_cast<u8*>(value);
  for (u64 j = 0; j < n; ++j) {
    // Bits of value at n and above are kept: three bits 1 0 1 read over 0xFF leave 0xFD.
    u8 mask = u8(1u << (j & 7));
    if (bitstream_read_bit(s))
      v[j >> 3] |= mask;
    else
      v[j >> 3] &= u8(~mask);
  }
}

void bitstream_write_bits(bitstream* s, u64 n, const void* value) {
  auto* v = static_cast<const u8*>(value);
  for (u64 j = 0; j < n; ++j) bitstream_write_bit(s, (v[j >> 3] >> (j & 7)) & 1);
}

u64 bitstream_read_value(bitstream* s, u64 n) {
  u64 value = 0;
  for (u64 j = 0; j < n; ++j)
    if (bitstream_read_bit(s)) value |= u64{1} << j;
  return value;
}

void bitstream_write_value(bitstream* s, u64 n, u64 value) {
  for (u64 j = 0; j < n; ++j) bitstream_write_bit(s, (value >> j) & 1);
}

u64 bitstream_count_zeros(bitstream* s) {
  u64 n = 0;
  while (!bitstream_at_end(s)) {
    // The set bit is passed but not counted: 0 0 1 gives 2 and moves three bits.
    if (bitstream_read_bit(s)) break;
    ++n;
  }
  return n;
}

u64 bitstream_count_ones(bitstream* s) {
  u64 n = 0;
  while (!bitstream_at_end(s))
    if (bitstream_read_bit(s)) ++n;
  return n;
}

void bitstream_insert_bits(bitstream* s, u64 n) {
  if (s->r == nullptr) {
    HX_FAIL("bitstream_insert_bits: Insert only works for ropes.");
    return;
  }
  u64 position = bitstream_get_position(s);
  u64 old_end = s->bit_length;
  s->bit_length += n;
  // Rounded up to whole bytes: 16 + 40 = 56 bits need 7. A rope already long enough keeps its
  // length.
  u64 needed = (s->bit_length + 7) / 8;
  if (rope_length(s->r) < needed) {
    u64 old = rope_length(s->r);
    rope_set_length(s->r, needed);
    std::memset(rope_data(s->r) + old, 0, needed - old);
    HX_ASSERT(rope_length(s->r) == needed, "bitstream_insert_bits: Rope unexpected length.");
  }
  // Reloaded because changing the rope's length may have moved its bytes.
  s->base = rope_data(s->r);
  s->byte_length = rope_length(s->r);
  // From the last bit backwards, so nothing is overwritten before it moves.
  for (u64 p = old_end; p > position; --p) put_at(s->base, p - 1 + n, get_at(s->base, p - 1));
  // These places may still hold bits from before the move.
  for (u64 p = position; p < position + n; ++p) put_at(s->base, p, false);
  // Rebuilds current from the new base.
  bitstream_seek(s, position);
}

bool bitstream_equal(const bitstream* a, const bitstream* b) {
  if (a->bit_length != b->bit_length) return false;
  for (u64 p = 0; p < a->bit_length; ++p)
    if (get_at(a->base, p) != get_at(b->base, p)) return false;
  return true;
}

void bitstream_print(const bitstream* s) {
  for (u64 p = 0; p < s->bit_length; ++p) {
    if ((p & 7) == 0) std::fputc(' ', stdout);
    std::fputc(get_at(s->base, p) ? '1' : '0', stdout);
  }
  std::fputc('\n', stdout);
}
