// RLC bitmaps: bitmap compression type 1, a run-length form of the clear
// bits between set bits.
//
// Form: counts c0 .. ck for a bitmap with k set bits: c0 clear bits before
// the first set bit, each cj the clear bits between set bits j-1 and j, ck
// the clear bits after the last one. No header: the bitmap has sum(c) + k
// bits, a multiple of 8. A count of 0..253 is one byte; 254..65535 is 0xFE
// and 2 bytes big-endian; larger is 0xFF and 4 bytes big-endian. Readers
// refuse codes cut short and 0xFE / 0xFF codes below their range (254,
// 65535). A form never fills its buffer to the last byte: writing a count
// needs position + code size strictly below the capacity.
//
// Setting a bit splits a run in place. cf_rlc_bitmap_try_set_bit refuses
// (rope unchanged) when the form would no longer be shorter than the plain
// bitmap, which is exactly when compressing the changed bitmap afresh into
// a buffer of the plain size fails; the compressible bitmap then turns plain.
//
// Thread safety: none; a form's rope belongs to one bitmap.
#ifndef HALVEX_DATAPATH_HX_RLC_BITMAP_H
#define HALVEX_DATAPATH_HX_RLC_BITMAP_H

#include "halvex/foundation/hx_types.h"

struct rope;

// n plain bytes (n of 0x20000000 or more asserts "Block too large."); false
// (out 0) for n = 0 or a form that does not fit.
bool cf_rlc_bitmap_compress(const void* bits, u64 n, void* dst, u64 capacity, u64* out_length);
// Writes the first (T - 1) / 8 bytes, T being the sum of (count + 1) over
// the counts. False for a malformed form, a T that is not 1 more than a
// multiple of 8, or more bytes than `capacity`.
bool cf_rlc_bitmap_decompress(const void* form, u64 length, void* dst, u64 capacity);

// Bit i of the form; i past the form asserts "Error accessing bit.".
bool cf_rlc_bitmap_get_bit(rope* r, u64 i);
// Sets bit i in place and returns its value before (unbounded growth).
bool cf_rlc_bitmap_set_bit(rope* r, u64 i);
// As cf_rlc_bitmap_set_bit, but false (rope unchanged) when the form would
// reach `plain_bytes` bytes; otherwise true with the value before.
bool cf_rlc_bitmap_try_set_bit(rope* r, u64 i, u64 plain_bytes, bool* was_set);

// One count at *position; false when position + code size is not below the
// capacity.
bool cf_rlc_put_count(u8* dst, u64* position, u64 capacity, u64 count);
// One count from *cursor; false for a code cut short or below its range.
bool cf_rlc_get_count(const u8** cursor, u64* bytes_left, u64* count);
// The count whose run holds bit i, or whose set bit is bit i: returns the
// byte offset of its code and stores bit i's offset in the run, the run's
// count and whether bit i is the set bit after the run; HX_NONE64 when the
// form is malformed or too short.
u64 cf_rlc_bitmap_find_bit(const rope* r, u64 i, u64* offset, u64* run, bool* set);

#endif
