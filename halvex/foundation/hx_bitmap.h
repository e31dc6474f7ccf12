// In-memory bitmaps: a fixed number of bits packed into 64-bit words, held
// in one allocation together with the header.
//
// Bit i is bit i mod 64 (least significant first) of word i / 64. Bits past
// the count inside the last word ("padding") are not part of the bitmap:
// hx_bitmap_create clears them, other operations may leave anything there,
// and no bit or range operation reads them. hx_bitmap_equal and the exported
// form do carry them.
//
// Exported form (what the block store writes to disk and to the wire):
// ceil(n / 8) bytes, bit i of the bitmap being the bit of weight
// 2^(7 - i mod 8) of byte i / 8, that is the first bit of each byte is its
// most significant bit. Byte k is byte k of the word array (little-endian
// words) with its bit order reversed.
//
// Errors: every precondition is an assertion (see hx_assert.h); running out
// of memory ends in the allocator's "Out of memory." assertion.
// Thread safety: none; owners lock.
#ifndef HALVEX_FOUNDATION_HX_BITMAP_H
#define HALVEX_FOUNDATION_HX_BITMAP_H

#include "halvex/foundation/hx_types.h"

struct hx_bitmap_t;
struct o_stream;

// ----------------------------------------------------- whole-bitmap operations

// A bitmap of n bits whose contents are not set.
hx_bitmap_t* hx_bitmap_create_uninitialised(u64 n);
// A bitmap of n bits, all clear (padding included).
hx_bitmap_t* hx_bitmap_create(u64 n);
// A new bitmap of n bits holding the first min(count, n) bits of `b`; the
// bits from there up to n are clear.
hx_bitmap_t* hx_bitmap_create_resized(const hx_bitmap_t* b, u64 n);
// A new bitmap with the count and words of `b`.
hx_bitmap_t* hx_bitmap_duplicate(const hx_bitmap_t* b);
// When both word arrays have the same length, copies the words and the count
// of `source` into `destination` and returns true; otherwise false and
// nothing changes. NULL asserts "Dest bitmap cannot be NULL." or "Source
// bitmap cannot be NULL.".
bool hx_bitmap_copy(hx_bitmap_t* destination, const hx_bitmap_t* source);
// Frees the bitmap. The pointer is dead afterwards.
void hx_bitmap_destroy(hx_bitmap_t* b);
// Light check: asserts "Bitmap is NULL." or "Bitmap magic1.". Run on entry
// to every operation.
void hx_bitmap_check(const hx_bitmap_t* b);
// True when the counts are equal and (the count is 0 or the word arrays,
// padding included, are equal).
bool hx_bitmap_equal(const hx_bitmap_t* a, const hx_bitmap_t* b);
// ORs b into a over the shorter of the two word arrays; when b has more bits,
// a's padding is cleared afterwards.
void hx_bitmap_or(hx_bitmap_t* a, const hx_bitmap_t* b);
void hx_bitmap_clear_all(hx_bitmap_t* b);             // every word, padding included
void hx_bitmap_set_all(hx_bitmap_t* b);               // bits 0 .. n-1
u64 hx_bitmap_get_size(const hx_bitmap_t* b);         // n
u64 hx_bitmap_get_byte_length(const hx_bitmap_t* b);  // ceil(n / 8)
u64 hx_bitmap_get_memory_size(const hx_bitmap_t* b);  // word array + header
// The word array itself (bit i is bit i mod 64 of word i / 64), valid until
// the bitmap is destroyed. For the inner loops of owners that keep their
// indexes in range themselves; nothing is checked on access.
u64* hx_bitmap_get_words(hx_bitmap_t* b);
// Writes / reads the exported form; `length` must be ceil(n / 8), else
// "Bitmap size mismatch.". Import zeroes the bytes of the last word that the
// input does not reach.
void hx_bitmap_export_bytes(const hx_bitmap_t* b, u8* bytes, u64 length);
void hx_bitmap_import_bytes(hx_bitmap_t* b, const u8* bytes, u64 length);

// -------------------------------------------------------------- single bits
// Every index must be below n.

bool hx_bitmap_test_bit(const hx_bitmap_t* b, u64 i);  // "Tested bit not in bitmap."
void hx_bitmap_set_bit(hx_bitmap_t* b, u64 i);         // "Set bit not in bitmap."
void hx_bitmap_clear_bit(hx_bitmap_t* b, u64 i);       // "Cleared bit not in bitmap."
// Return the previous value ("Tested bit not in bitmap.").
bool hx_bitmap_test_and_set_bit(hx_bitmap_t* b, u64 i);
bool hx_bitmap_test_and_clear_bit(hx_bitmap_t* b, u64 i);
bool hx_bitmap_toggle_bit(hx_bitmap_t* b, u64 i);
// Bits i and above move up one place (the top bit of the last word is
// lost); bit i becomes `value`. "Insert bit outside bitmap.".
void hx_bitmap_insert_bit(hx_bitmap_t* b, u64 i, bool value);

// ------------------------------------------------------------------- ranges
// A range (first, n) requires first < count ("First bit not in bitmap.") and
// first + n <= count ("Last bit not in bitmap."), also when n is 0.

void hx_bitmap_set_range(hx_bitmap_t* b, u64 first, u64 n);
void hx_bitmap_clear_range(hx_bitmap_t* b, u64 first, u64 n);
// Set bits in the range.
u64 hx_bitmap_count_range(const hx_bitmap_t* b, u64 first, u64 n);
// Set bits of the whole bitmap (0 for an empty one).
u64 hx_bitmap_count(const hx_bitmap_t* b);
// Bits of the range equal to `value`.
u64 hx_bitmap_count_value_range(const hx_bitmap_t* b, bool value, u64 first, u64 n);
// Lowest index of the range whose bit equals `value` into *bit; false when
// none (and for n = 0). NULL bit asserts "p_bit is NULL.".
bool hx_bitmap_find_value_in_range(const hx_bitmap_t* b, bool value, u64 first, u64 n, u64* bit);
// The same over the whole bitmap; false for an empty bitmap.
bool hx_bitmap_find_value(const hx_bitmap_t* b, bool value, u64* bit);
// Highest index whose bit equals `value`; false when none. "p_bit is NULL.".
bool hx_bitmap_find_last_value(const hx_bitmap_t* b, bool value, u64* bit);
// Lowest set bit into *first and highest + 1 - lowest into *span; false
// when no bit is set. NULL outputs assert "p_bit is NULL.".
bool hx_bitmap_find_set_extent(const hx_bitmap_t* b, u64* first, u64* span);
// Start of the first run of at least n consecutive bits equal to `value` (a
// run reaching the end counts with its length to the end); false when none.
// NULL first asserts "p_first_bit is NULL.".
bool hx_bitmap_find_run(const hx_bitmap_t* b, bool value, u64 n, u64* first);
// True when the n bits from first_a in a equal the n bits from first_b in b.
// Range checks name "bitmap1" and "bitmap2" ("First bit not in bitmap1." ...).
bool hx_bitmap_range_equal(const hx_bitmap_t* a, const hx_bitmap_t* b, u64 first_a, u64 first_b,
                           u64 n);

// -------------------------------------------------------------------- dumps

// Writes "Bitmap Dump, first=%lu size=%lu\n", the title and "\n" when title
// is not NULL, then the bits of the range as digits, breaking the line after
// each bit whose index i (counted from bit 0 of the bitmap, i > 0) has
// i mod 70 = 69, and a final line feed.
void hx_bitmap_dump_range(const hx_bitmap_t* b, o_stream* stream, const char* title, u64 first,
                          u64 n);
// "Bitmap Dump, size=0\n" for an empty bitmap, else the dump of all bits.
void hx_bitmap_dump(const hx_bitmap_t* b, o_stream* stream, const char* title);

#endif
