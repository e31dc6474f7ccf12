// Compressible bitmaps: a bit set kept as bytes in a rope, either plain or
// in a compressed form (hx_bitmap_compress.h: 1 RLC, 2 Verdel, 3 Null =
// plain) that is still read, counted and set bit by bit without expanding.
//
// Plain content: ceil(n / 8) bytes, bit i at weight 2^(7 - i mod 8) of
// byte i / 8. A failed bitmap_compress leaves the bitmap plain and usable.
// Setting a bit that a compressed form cannot take (it would grow to the
// plain size, or lose its Verdel parameter) turns the bitmap plain first,
// keeping every bit; bitmap_is_compressed tells which. Resizing, clearing
// and OR need the plain form.
//
// The object is 56 bytes with its fields in a fixed order; it may be
// embedded (bitmap_initialise / bitmap_finalise) or allocated
// (bitmap_create / bitmap_destroy).
//
// Errors: assertions with the texts below; running out of memory ends in
// the allocator's "Out of memory." assertion. Thread safety: none.
#ifndef HALVEX_DATAPATH_HX_COMPRESSIBLE_BITMAP_H
#define HALVEX_DATAPATH_HX_COMPRESSIBLE_BITMAP_H

#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_types.h"

struct o_stream;

inline constexpr u32 BITMAP_MAG1 = 0xF8FC55B0;
inline constexpr u32 BITMAP_MAG2 = 0x84349FFD;

struct bitmap {
  u32 mag1;      // BITMAP_MAG1
  u32 function;  // form of the content: 3 plain, 1 RLC, 2 Verdel
  u64 count;     // n
  rope content;  // plain bytes or the compressed form
  u32 mag2;      // BITMAP_MAG2
};

void bitmap_initialise(bitmap* b, u64 n);  // plain, all clear
bitmap* bitmap_create(u64 n);
bitmap* bitmap_duplicate(const bitmap* b);
// destination takes source's content, function and count.
void bitmap_copy(bitmap* destination, const bitmap* source);
void bitmap_finalise(bitmap* b);
void bitmap_destroy(bitmap* b);
// "Bitmap is NULL.", "Bitmap MAG1.", "Bitmap MAG2.".
void bitmap_check(const bitmap* b);

// True when the stored contents are the same bytes (forms compared).
bool bitmap_equal(const bitmap* a, const bitmap* b);
bool bitmap_is_compressed(const bitmap* b);
// Must be plain ("Bitmap is already compressed."). True when the form fits
// in the plain size; false leaves the bitmap plain and unchanged.
bool bitmap_compress(bitmap* b, u32 function);
// Must be compressed ("Bitmap is not compressed.").
void bitmap_decompress(bitmap* b);

// i >= n asserts "Bit out of range." / "Bit out of range. Attempt to set
// bit %lu of %lu.\n" / "...clear bit...".
bool bitmap_test_bit(const bitmap* b, u64 i);
void bitmap_set_bit(bitmap* b, u64 i);
bool bitmap_test_and_set_bit(bitmap* b, u64 i);  // the value before
void bitmap_clear_bit(bitmap* b, u64 i);         // plain form only
void bitmap_set_range(bitmap* b, u64 first, u64 n);
void bitmap_clear_range(bitmap* b, u64 first, u64 n);
// Plain only ("Not supported on compressed bitmaps.").
void bitmap_clear_all(bitmap* b);
// Both plain ("Bitmap OR needs uncompressed bitmaps."): ORs the first
// min(lengths) content bytes of b into a.
void bitmap_or(bitmap* a, const bitmap* b);

// Set bits in first .. last inclusive (0 when first > last); last >= n
// asserts "Bit out of range.".
u64 bitmap_count_range(const bitmap* b, u64 first, u64 last);
u64 bitmap_count(const bitmap* b);
// Lowest index whose bit equals `value`; *bit unchanged when none.
void bitmap_find_value(const bitmap* b, bool value, u64* bit);
// first > last or last >= n asserts "Bit out of range. First: %lu Last: %lu
// Length: %lu.\n"; *bit unchanged when none.
void bitmap_find_value_in_range(const bitmap* b, bool value, u64 first, u64 last, u64* bit);
// Start of the first run of n bits equal to `value`; false when none (and
// for n = 0).
bool bitmap_find_run(const bitmap* b, bool value, u64 n, u64* first);
// Lowest and highest set bits; false when none. More than 4294967295 bits
// asserts "Bitmap too large.".
bool bitmap_find_set_extent(const bitmap* b, u32* first, u32* last);

u64 bitmap_get_size(const bitmap* b);
u64 bitmap_get_byte_length(const bitmap* b);
// Plain only; growing clears the bits from the old count to n.
void bitmap_set_size(bitmap* b, u64 n);
// A new rope of the plain bytes ("Error decompressing bitmap."); the caller
// destroys it.
rope* bitmap_get_bytes(const bitmap* b);
// The content rope itself; compressed asserts "Bitmap is compressed.".
rope* bitmap_get_rope(bitmap* b);
// The plain bytes become the rope's first ceil(n / 8) bytes (zero-filled).
// A compressed bitmap is re-compressed afterwards, or stays plain when the
// new bytes no longer compress.
void bitmap_set_bytes(bitmap* b, const rope* bytes);
// The rope's bytes replace the plain bytes from first_bit / 8 (first_bit a
// multiple of 8: "First bit invalid, not multiple of 8."; inside the bitmap:
// "Attempt to store past end of bitmap."). Re-compressed as above.
void bitmap_store_bytes(bitmap* b, u64 first_bit, const rope* bytes);
u64 bitmap_get_memory_size(const bitmap* b);  // content + object

// "Bitmap Dump, first=%lu last=%lu size=%lu\n", the title line when given,
// the bits as digits with a line break after each bit i > 0 with
// i mod 70 = 69, and a final line break.
void bitmap_dump_range(const bitmap* b, o_stream* stream, const char* title, u64 first, u64 last);
void bitmap_dump(const bitmap* b, o_stream* stream, const char* title);

#endif
