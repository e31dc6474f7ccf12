// LZJB: the small, table-light Lempel-Ziv coder behind compression id 7
// (and the fallback of Playback LZJB, id 10).
//
// Body format: groups of up to eight items, each group headed by a flag
// byte whose bits, from bit 0 upward, belong to the items that follow. A
// clear bit is a literal byte; a set bit is a two-byte match b0 b1 with
// length (b0 >> 2) + 3 (3..66) and offset ((b0 << 8) | b1) & 0x3FF (1..1023)
// counted back from the current output position. Match bytes are copied one
// at a time, so a match may overlap the bytes it writes.
//
// Every function here is reentrant and allocates nothing: the encoder's
// 1024-entry position table (2 KiB) lives on the caller's stack and starts
// from zeros, so the encoding of a given input is always the same.
#ifndef HALVEX_DATAPATH_HX_LZJB_H
#define HALVEX_DATAPATH_HX_LZJB_H

#include "halvex/foundation/hx_types.h"

// Codes `src_len` bytes of `src` into at most `dst_len` bytes of `dst` and
// returns the number of bytes written. When the body would not fit, the
// encoder gives up and returns `src_len` (the classic LZJB convention; the
// contents of `dst` are then undefined). Because a return of `src_len` can
// also be a genuine body of that length, callers that must know use
// cf_lzjb_compress, which tells the two apart.
u64 lzjb_compress(const void* src, void* dst, u64 src_len, u64 dst_len);

// Decodes `src_len` body bytes into at most `dst_len` bytes of `dst` and
// returns the number of bytes written. A body at least as long as the output
// is taken to be stored bytes: its first `dst_len` bytes are copied. Decoding
// stops early, returning the short count, at a truncated item, at a match
// whose offset is 0 or reaches back before the output's start. Never reads
// outside the body nor writes outside the output; bytes of the output past
// the returned count are undefined (items are copied in whole words).
u64 lzjb_decompress(const void* src, void* dst, u64 src_len, u64 dst_len);

// The historic additive checksum (rotate right by one bit, add the byte),
// starting from 0. Kept for format tools; nothing in the library calls it.
u32 lzjb_checksum(const void* data, u64 length);

// Registry encoder: true when the whole source was coded into fewer than
// `capacity` bytes and fewer than `length` bytes (a longer body would read
// back as stored bytes); `*out_length` is then the body's length. False
// (with `*out_length` 0) otherwise.
bool cf_lzjb_compress(const void* src, u64 length, void* dst, u64 capacity, u64* out_length);

// Registry decoder: true only when the body decodes to exactly
// `uncompressed_length` bytes.
bool cf_lzjb_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length);

const char* cf_lzjb_get_name();         // "LZJB"
const char* cf_lzjb_get_description();  // "LZJB"

#endif
