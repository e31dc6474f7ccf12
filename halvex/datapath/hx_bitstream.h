// Bit streams: reading and writing single bits and short bit fields over a
// plain buffer or a rope.
//
// Bit position p is the bit of weight 2^(7 - p mod 8) of byte p / 8 (most
// significant bit first). A stream is a plain record on the caller's stack;
// it does not own its bytes. Reads and writes do not check the bit length
// or the buffer's end: callers test bitstream_at_end or bitstream_remaining
// first. Multi-bit values are carried least significant bit first: the j-th
// bit read or written is bit j mod 8 of value byte j / 8.
//
// Thread safety: none; a stream and its bytes belong to one thread.
#ifndef HALVEX_DATAPATH_HX_BITSTREAM_H
#define HALVEX_DATAPATH_HX_BITSTREAM_H

#include "halvex/foundation/hx_types.h"

struct rope;

struct bitstream {
  rope* r;          // the rope whose bytes are covered, or NULL for a buffer
  u8* base;         // first byte
  u64 byte_length;  // bytes covered
  u64 bit_length;   // valid bits
  u8* current;      // byte of the position
  u64 bit_offset;   // 0..7 within the current byte
  u64 byte_index;   // index of the current byte
};

void bitstream_init(bitstream* s, void* buffer, u64 byte_length, u64 bit_length);
// Over the rope's bytes (byte length = the rope's length).
void bitstream_init_rope(bitstream* s, rope* r, u64 bit_length);

bool bitstream_at_end(const bitstream* s);    // position >= bit length
u64 bitstream_remaining(const bitstream* s);  // bit length - position (0 past it)
u64 bitstream_get_position(const bitstream* s);
u64 bitstream_get_length(const bitstream* s);
void bitstream_seek(bitstream* s, u64 position);
void bitstream_skip(bitstream* s, u64 n);
void bitstream_rewind(bitstream* s, u64 n);

bool bitstream_read_bit(bitstream* s);
void bitstream_write_bit(bitstream* s, bool bit);
// n bits into / from `value` (n <= 8 x the value's bytes).
void bitstream_read_bits(bitstream* s, u64 n, void* value);
void bitstream_write_bits(bitstream* s, u64 n, const void* value);
// Convenience for fields of at most 64 bits.
u64 bitstream_read_value(bitstream* s, u64 n);
void bitstream_write_value(bitstream* s, u64 n, u64 value);

// Clear bits up to the next set bit, which it passes too (or to the end).
u64 bitstream_count_zeros(bitstream* s);
// Set bits from the position to the end; the position ends at the end.
u64 bitstream_count_ones(bitstream* s);

// Rope streams only ("bitstream_insert_bits: Insert only works for
// ropes."): inserts n zero bits at the position, moving the bits after it
// towards the end and lengthening the rope when needed; the position stays.
void bitstream_insert_bits(bitstream* s, u64 n);

// Same bit length and the same bits from 0; positions unchanged.
bool bitstream_equal(const bitstream* a, const bitstream* b);
// The bits as 0 and 1 to standard output, a space before every group of 8,
// then a newline.
void bitstream_print(const bitstream* s);

#endif
