// Verdel: the sparse-bitmap form of bitmap compression type 2, a
// Golomb-Rice code of the gaps between set bits behind a 16-byte header.
//
// Form: T (coded length in bits, header included), N (bitmap length in
// bits, 8 x the plain bytes), K (set bits) and the Rice parameter k, each
// 4 bytes big-endian, then one code per set bit from bit 128 up to T: for a
// gap g of clear bits since the previous set bit, q = g >> k zero bits, a 1,
// and g - (q << k) in k bits, least significant first. The form is exactly
// ceil(T / 8) bytes and T < N.
//
// The parameter comes from the density P = K / N (1 / N when K is 0):
// k = ceil(log2(ln(phi - 1) / ln(1 - P))) in double precision; a negative
// result (P of phi - 1 or more) means no parameter and no form.
//
// Decoding refuses, with false and never a fault, any form whose header
// lengths disagree, whose codes run past T (also a remainder cut by T),
// whose bits would pass N, or whose code count is not K.
//
// Setting a bit in a held form splices a code in place while the density
// keeps its parameter, and re-codes the whole form otherwise; the result is
// the form a fresh compression of the changed bitmap gives.
// cf_verdel_try_set_bit reports a bit the form cannot take (no parameter,
// or T would reach N) and leaves the rope unchanged; the compressible bitmap
// then turns plain.
//
// Thread safety: none; a form's rope belongs to one bitmap.
#ifndef HALVEX_DATAPATH_HX_VERDEL_H
#define HALVEX_DATAPATH_HX_VERDEL_H

#include "halvex/datapath/hx_bitstream.h"
#include "halvex/foundation/hx_types.h"

struct rope;

inline constexpr u64 VERDEL_HEADER_BITS = 128;
inline constexpr i32 VERDEL_NO_PARAMETER = -1;

struct verdel_header {
  u64 coded_bits;   // T
  u64 bitmap_bits;  // N
  u64 set_bits;     // K
  u64 parameter;    // k
};

// n plain bytes (n of 0x1FFFFF80 or more asserts "Block too large.") into
// dst; false (out 0) for n = 0, a capacity below 16 bytes, no parameter, a
// form that does not fit, or T not below N.
bool cf_verdel_compress(const void* bits, u64 n, void* dst, u64 capacity, u64* out_length);
// The plain bytes (capacity x 8 must hold N bits; the whole capacity is
// cleared first); false for any malformed form.
bool cf_verdel_decompress(const void* form, u64 length, void* dst, u64 capacity);

// The parameter for K of N bits, or VERDEL_NO_PARAMETER. N = 0 asserts
// "Total bits to compress is 0!"; a result of 32 or more "M is out of bounds!".
i32 cf_verdel_parameter(u64 set_bits, u64 total_bits);

// Bit i of the form in the rope. A held form that breaks the invariants
// asserts ("Stream too short.", "Bit is not in stream.", "Sanity checks.").
bool cf_verdel_get_bit(rope* r, u64 i);
// Sets bit i in place; returns whether it was set. A form that cannot take
// the bit asserts "Couldn't compress stream." (rope unchanged).
bool cf_verdel_set_bit(rope* r, u64 i);
// As cf_verdel_set_bit, but false when the form cannot take the bit (rope
// unchanged); otherwise true with the previous value in *was_set.
bool cf_verdel_try_set_bit(rope* r, u64 i, bool* was_set);
// Finds bit i: the stream stands on the place (see the source), *remainder
// is bit i's offset there; true when bit i is set.
bool cf_verdel_locate(rope* r, u64 i, bitstream* s, verdel_header* header, u64* remainder);

const char* cf_verdel_get_name();         // "Verdel"
const char* cf_verdel_get_description();  // "Sparse Bitmap Verdel"

#endif
