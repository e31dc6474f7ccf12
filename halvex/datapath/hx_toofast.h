// Toofast: the byte predictor behind compression id 9.
//
// For every byte the coder guesses its value from the two bytes before it,
// through a table of 32768 guesses that encoder and decoder update in
// lockstep, and writes one flag bit per byte (1: literal, 0: guessed right)
// plus the byte itself when the guess was wrong.
//
// Body of n input bytes: ceil(n / 8) flag bytes (flag bit i is bit i mod 8 of
// flag byte i / 8, least significant first; unused high bits of the last
// flag byte are 0), then one literal byte per flag bit 1, in input order.
// The guess table starts all 0 for each block. The slot of byte i is
// ((b[i-2] & 0x7F) << 8) | b[i-1], bytes before the start counting as 0;
// after byte i is coded its slot takes the value b[i].
//
// The encoder is one portable kernel: its branch-free inner loop already
// runs several times faster than zlib at level 1, and vector variants would
// have to write exactly its body. A state lives on the caller's stack
// (about 32 KiB), so no call allocates. Everything is reentrant.
#ifndef HALVEX_DATAPATH_HX_TOOFAST_H
#define HALVEX_DATAPATH_HX_TOOFAST_H

#include "halvex/foundation/hx_types.h"

inline constexpr u64 TOOFAST_TABLE_SIZE = 32768;

// One block's coder state. Fields are private to this module; callers only
// hold it. Built by toofast_init, dropped after the block.
struct toofast_state {
  u16 context;                   // slot of the next byte
  u8 bits;                       // flag bits already used in the flag byte at flag_pos (0..7)
  u8* flag_pos;                  // next flag byte to write or read
  u8* lit_pos;                   // next literal to write or read
  u64 remaining;                 // bytes of plain data still to code or decode
  u8* start;                     // body buffer
  u8* end;                       // start + buffer length
  bool flag_area_fits;           // the buffer holds at least the ceil(n / 8) flag bytes
  u8 table[TOOFAST_TABLE_SIZE];  // the guesses
};

// Sets `state` up over the body buffer (the destination when encoding, the
// body when decoding; decoding never writes to it) for `n` bytes of plain
// data, and zeroes the guess table.
void toofast_init(toofast_state* state, void* buffer, u64 buffer_length, u64 n);

// Codes min(remaining, length) bytes of `src`. May be called several times
// to feed a block in pieces. False when the body would reach the buffer's
// end (a body is produced only when strictly shorter than its buffer); the
// buffer's contents are then undefined and the state must be dropped.
bool toofast_encode(toofast_state* state, const void* src, u64 length);

// Decodes min(remaining, length) bytes into `dst`. False when a flag asks for
// a literal beyond the body's end, or the body is shorter than its flag
// area; nothing is read outside the body. Literals left over are no error.
bool toofast_decode(toofast_state* state, void* dst, u64 length);

// The body's length so far (literal position - buffer start); the whole
// body's once every byte is coded.
u64 toofast_output_length(const toofast_state* state);

// n + ceil(n / 8): the longest body of n bytes.
u64 toofast_max_compressed_size(u64 n);

// Registry encoder: true when the source was coded into fewer than
// `capacity` bytes, with `*out_length` the body's length; false otherwise
// (`*out_length` 0).
bool cf_toofast_compress(const void* src, u64 length, void* dst, u64 capacity, u64* out_length);
// Registry decoder: true once exactly `uncompressed_length` bytes are
// written.
bool cf_toofast_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length);

const char* cf_toofast_get_name();         // "Toofast"
const char* cf_toofast_get_description();  // "Toofast"

#endif
