// MD5 (RFC 1321) of one buffer, or of a stream of pieces through a running
// state: the digest the process helpers, the I/O wrappers and the disk
// structures use for their trailers and files. The signature registry's
// "md5" entry (halvex/datapath/hx_sf_md.h) runs on these functions.
//
// The block transform of hx_lowlevel.h runs straight from the caller's
// buffer whenever no bytes are buffered; sf_md5_final finishes a copy of the
// state, so a state goes on after a digest was taken.
//
// MD4 (RFC 1320) frames its input exactly as MD5 does and differs only in
// the compression; hx_md_framing below holds that framing once for both.
//
// Thread safety: the functions are reentrant; a state is used by one thread
// at a time.
#ifndef HALVEX_FOUNDATION_HX_MD5_H
#define HALVEX_FOUNDATION_HX_MD5_H

#include <cstring>

#include "halvex/foundation/hx_types.h"

// The running state of md5 (and of the functions built on it). Plain bytes:
// a byte copy is a valid copy.
struct sf_md5_state {
  u32 words[4];   // chaining value
  u64 bit_count;  // bits processed, buffered bytes included
  u32 buffered;   // bytes waiting in `buffer` (< 64)
  u8 buffer[64];  // the incomplete block
};

void sf_md5_init(sf_md5_state* state);
void sf_md5_update(sf_md5_state* state, const void* data, u64 length);
// Writes the 16-byte digest of everything added; the state is unchanged.
void sf_md5_final(const sf_md5_state* state, u8 digest[16]);

// The 16-byte MD5 digest (RFC 1321) of the buffer.
void sf_md5_buffer(const void* data, u64 length, u8 digest[16]);

// ------------------------------------------------------------ framing
// MD4 and MD5 frame their input alike (RFC 1320, RFC 1321): one initial
// chaining value, 64-byte blocks, and a last block padded with 0x80, zeros
// and the bit count little-endian. Only the compression differs, so both keep
// an sf_md5_state and hand their compression function to these.
namespace hx_md_framing {

// Applies the compression to `count` consecutive 64-byte blocks.
using compress_fn = void (*)(u32 words[4], const void* blocks, u64 count);

inline void start(sf_md5_state* state) {
  state->words[0] = 0x67452301u;
  state->words[1] = 0xEFCDAB89u;
  state->words[2] = 0x98BADCFEu;
  state->words[3] = 0x10325476u;
  state->bit_count = 0;
  state->buffered = 0;
}

template <compress_fn Compress>
void update(sf_md5_state* state, const void* data, u64 length) {
  if (length == 0) return;
  const u8* p = static_cast<const u8*>(data);
  state->bit_count += length << 3;  // modulo 2^64, as the RFCs count
  if (state->buffered != 0) {
    const u64 take = length < 64 - state->buffered ? length : 64 - state->buffered;
    std::memcpy(state->buffer + state->buffered, p, take);
    state->buffered += static_cast<u32>(take);
    p += take;
    length -= take;
    if (state->buffered < 64) return;
    Compress(state->words, state->buffer, 1);
    state->buffered = 0;
  }
  if (length >= 64) {
    Compress(state->words, p, length / 64);
    p += length & ~u64{63};
    length &= 63;
  }
  if (length != 0) {
    std::memcpy(state->buffer, p, length);
    state->buffered = static_cast<u32>(length);
  }
}

template <compress_fn Compress>
void final(const sf_md5_state* state, u8 digest[16]) {
  u32 words[4] = {state->words[0], state->words[1], state->words[2], state->words[3]};
  u8 block[128];
  const u32 n = state->buffered;
  std::memcpy(block, state->buffer, n);
  block[n] = 0x80;
  const u32 blocks = n < 56 ? 1 : 2;
  std::memset(block + n + 1, 0, 64 * blocks - 8 - (n + 1));
  u8* length = block + 64 * blocks - 8;
  for (int i = 0; i < 8; ++i) length[i] = static_cast<u8>(state->bit_count >> (8 * i));
  Compress(words, block, blocks);
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
  }
}

}  // namespace hx_md_framing

#endif
