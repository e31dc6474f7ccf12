// Bitmap compression dispatch: the three forms a compressible bitmap keeps
// its bits in, chosen by type: 1 RLC (hx_rlc_bitmap.h), 2 Verdel
// (hx_verdel.h), 3 Null (the plain bytes). Bits read and set in every form
// without expanding it; only the plain form clears bits.
//
// In every form bit i is the bit of weight 2^(7 - i mod 8) of plain byte
// i / 8. A form is held in a rope, which the in-place setters grow.
//
// Misuse (NULL buffers, overlapping buffers, an unknown type) is an
// assertion; after it the result is false.
// Thread safety: none; a rope belongs to one bitmap.
#ifndef HALVEX_DATAPATH_HX_BITMAP_COMPRESS_H
#define HALVEX_DATAPATH_HX_BITMAP_COMPRESS_H

#include "halvex/foundation/hx_types.h"

struct rope;

inline constexpr u32 BITMAP_COMPRESS_RLC = 1;
inline constexpr u32 BITMAP_COMPRESS_VERDEL = 2;
inline constexpr u32 BITMAP_COMPRESS_NULL = 3;

// n plain bytes into dst; true with *out_length when the form fits.
bool compress_bitmap_compress(u32 type, const void* bits, u64 n, void* dst, u64 capacity,
                              u64* out_length);
// The plain bytes; type 3 gives false.
bool compress_bitmap_decompress(u32 type, const void* form, u64 length, void* dst, u64 capacity);

bool hx_bitmap_compress_get_bit(u32 type, rope* r, u64 i);
// Sets bit i in place; true.
bool hx_bitmap_compress_mark_bit(u32 type, rope* r, u64 i);
// Sets bit i in place; the value before.
bool hx_bitmap_compress_set_bit(u32 type, rope* r, u64 i);
// Sets bit i in place unless the form could then no longer be held: for RLC
// a form reaching `plain_bytes`, for Verdel no parameter or T reaching N.
// False when refused (rope unchanged); else true with the value before.
// The plain form always takes the bit.
bool hx_bitmap_compress_try_set_bit(u32 type, rope* r, u64 i, u64 plain_bytes, bool* was_set);
// Type 3 only (the compressed forms cannot clear in place); true.
bool hx_bitmap_compress_clear_bit(u32 type, rope* r, u64 i);
// "RLC", "Verdel", "Null", "None" for any other type.
const char* hx_bitmap_compress_get_name(u32 type);

// Plain bytes in a rope; i / 8 at or past the length asserts "Bit out of range.".
bool cf_null_set_bit(rope* r, u64 i);    // true
bool cf_null_clear_bit(rope* r, u64 i);  // true
bool cf_null_get_bit(rope* r, u64 i);
bool cf_null_test_and_set_bit(rope* r, u64 i);  // the value before

#endif
