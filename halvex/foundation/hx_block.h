// Memory blocks: raw byte ranges and the block descriptor.
//
// Two layers:
//   - byte ranges given as address and length: copies, fills, searches,
//     comparisons, XOR, swapping, rotation and repeated patterns. They check
//     nothing beyond what is named below. Both libraries copy memory
//     through hx_block_move_bytes / hx_block_copy_bytes.
//   - the descriptor hx_block {address, length}: a plain pair (no guard
//     words, not in the object table) with the invariant "both zero (the
//     empty block) or both set". A descriptor may own its buffer (made by
//     the zero-filled and copying creators; freed by hx_block_destroy or
//     hx_block_free_data) or point at someone else's memory (hx_block_create,
//     hx_block_set; ended by hx_block_destroy_descriptor). It does not
//     record which: that is the caller's to know.
//
// Operations marked (*) first check their descriptors: NULL asserts "Passed
// NULL block object.", a broken invariant "Block address is != NULL, but
// length is 0." or "Block length is != 0, but address is NULL.". Every
// range violation is an assertion; nothing is returned as an error.
//
// No state: callers synchronise access to the bytes.
#ifndef HALVEX_FOUNDATION_HX_BLOCK_H
#define HALVEX_FOUNDATION_HX_BLOCK_H

#include "halvex/foundation/hx_types.h"

struct rope;

struct hx_block {
  void* address;  // the bytes; NULL only for the empty block
  u64 length;     // byte count; 0 only for the empty block
};

// ------------------------------------------------------------ byte ranges

void hx_block_move_bytes(void* dst, const void* src, u64 n);        // memmove
void hx_block_copy_bytes(void* dst, const void* src, u64 n);        // memcpy: no overlap
void hx_block_fill_bytes(void* dst, u64 n, u8 value);               // note: address, length, value
bool hx_block_bytes_all_equal(const void* bytes, u64 n, u8 value);  // true for n = 0
u64 hx_block_count_byte(const void* bytes, u64 n, u8 value);
// First / last index of value; n when absent.
u64 hx_block_first_index_bytes(const void* bytes, u64 n, u8 value);
u64 hx_block_last_index_bytes(const void* bytes, u64 n, u8 value);
// Last index of a byte other than value; HX_NONE64 when every byte equals
// value or n = 0.
u64 hx_block_last_other_index_bytes(const void* bytes, u64 n, u8 value);
// -1, 0, 1 on ASCII-lower-cased unsigned bytes; a proper prefix sorts first.
i32 hx_block_compare_bytes_nocase(const void* a, u64 na, const void* b, u64 nb);
// dst[i] = a[i] ^ b[i].
void hx_block_xor_bytes(void* dst, const void* a, const void* b, u64 n);
// dst[i] ^= src[i]; returns n.
u64 hx_block_xor_into_bytes(void* dst, const void* src, u64 n);
// Exchanges two ranges of n bytes; overlapping ranges assert "Overlapping
// argument blocks.".
void hx_block_swap_bytes(void* a, void* b, u64 n);
// Rotates [start, end) in place so that the byte at middle comes first;
// start <= middle <= end or it asserts "Args out of order.".
void hx_block_rotate_bytes(void* start, void* middle, void* end);
// dst[i] = pattern[i mod plen] for i < n; plen 0 asserts "Sequence length
// must be greater than zero.".
void hx_block_fill_pattern_bytes(void* dst, u64 n, const u8* pattern, u64 plen);
// True when bytes[i] = pattern[i mod plen] for every i < n (true for n = 0,
// and a final partial pattern is accepted); plen 0 asserts as above.
bool hx_block_matches_pattern_bytes(const void* bytes, u64 n, const u8* pattern, u64 plen);

// ------------------------------------------------------------ descriptors

// Asserts the descriptor's invariant (see above); true when it holds.
bool hx_block_check(const hx_block* b);

// Points b at existing memory. Asserts "p_block is NULL", "Length is not 0,
// but blk_adr is NULL" and "blk_adr is not NULL, but length is 0".
void hx_block_set(hx_block* b, void* address, u64 length);
// b gets a new zero-filled buffer of length bytes (0: the empty block).
void hx_block_init_zeroed(hx_block* b, u64 length);

// New descriptor of existing memory (asserts as hx_block_set).
hx_block* hx_block_create(void* address, u64 length);
// New descriptor owning a new zero-filled buffer.
hx_block* hx_block_create_zeroed(u64 length);
// New descriptor owning a copy of the bytes. An address with length 0
// asserts "Block address is != NULL, but length is 0." and a length with a
// NULL address "Block length is != 0, but address is NULL."; both give the
// empty block, as do NULL and 0.
hx_block* hx_block_create_copy(const void* bytes, u64 length);
hx_block* hx_block_duplicate(const hx_block* b);  // (*)

void* hx_block_get_address(const hx_block* b);  // (*)
u64 hx_block_get_length(const hx_block* b);     // (*)
bool hx_block_is_empty(const hx_block* b);      // (*)

// Frees an owned buffer and makes b empty. (*)
void hx_block_free_data(hx_block* b);
// Frees the buffer (when there is one) and the descriptor; NULL is ignored.
void hx_block_destroy(hx_block* b);
// Frees only the descriptor. (*)
void hx_block_destroy_descriptor(hx_block* b);

// Copies n bytes from the start of src to the start of dst; n = 0 copies
// the smaller length. n above dst's length asserts "Destination length too
// short", above src's "Source length too short". (*)
void hx_block_copy(hx_block* dst, const hx_block* src, u64 n);
// Copies n bytes (0: dst's whole length) from src. NULL src asserts
// "Source is NULL"; n above dst's length asserts "Destination length too
// short". (*)
void hx_block_copy_from_bytes(hx_block* dst, const void* src, u64 n);
// Copies the smaller of the two lengths.
void hx_block_copy_truncated(hx_block* dst, const hx_block* src);

// True when [p, p + n) lies inside b; false for the empty block. NULL p
// asserts "Pointer to check is NULL". (*)
bool hx_block_contains_range(const hx_block* b, const void* p, u64 n);
// p == address + length. (*)
bool hx_block_is_end(const hx_block* b, const void* p);

bool hx_block_equal(const hx_block* a, const hx_block* b);
// -1, 0, 1 by unsigned bytes; a proper prefix sorts first.
i32 hx_block_binary_compare(const hx_block* a, const hx_block* b);
// Compares as unsigned big-endian numbers, the shorter padded with leading
// zero bytes (00 00 05 equals 05).
i32 hx_block_compare_aligned(const hx_block* a, const hx_block* b);

bool hx_block_has_nul(const hx_block* b);
bool hx_block_contains_byte(const hx_block* b, u8 value);
bool hx_block_all_equal(const hx_block* b, u8 value);
u64 hx_block_count(const hx_block* b, u8 value);
u64 hx_block_last_index(const hx_block* b, u8 value);  // length when absent
void hx_block_fill(hx_block* b, u8 value);
void hx_block_zero(hx_block* b);

// dst ^= src over the smaller length; returns that length.
u64 hx_block_xor(hx_block* dst, const hx_block* src);
// Exchanges the bytes; different lengths assert "Different sized blocks.".
void hx_block_swap(hx_block* a, hx_block* b);

// Copies the ropes' contents one after another from the start of dst.
// Content that would pass dst's end asserts "Block too small" (nothing past
// the end is written). (*)
void hx_block_gather_ropes(hx_block* dst, rope* const* ropes, u64 count);

#endif
