// Two-level bitmaps: a long bit set split into equal chunks, each an
// in-memory bitmap (hx_bitmap.h), so that no single allocation holds the
// whole set and the set grows or shrinks a chunk at a time.
//
// Bit i lives in chunk i / (bytes per chunk x 8). Bits past the count in
// the last chunk are kept clear: shrinking clears the bits it cuts off in a
// kept chunk, so growing again brings back only clear bits (the block store
// keeps per-cluster flags this way).
//
// Errors: assertions (texts below); running out of memory ends in the
// allocator's "Out of memory." assertion. Thread safety: none; owners lock.
#ifndef HALVEX_CONTAINERS_HX_BITMAP2_H
#define HALVEX_CONTAINERS_HX_BITMAP2_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct bitmap2;

// n bits, all clear, in chunks of bytes_per_chunk bytes (at least 1).
bitmap2* bitmap2_create(u64 n, u64 bytes_per_chunk);
void bitmap2_destroy(bitmap2* b);
// "Bitmap2 is NULL.", "Bitmap2 MAG1.", "Bitmap2 MAG2."; above light the
// chunk array as well.
void bitmap2_check(const bitmap2* b, hx_check_strength strength);

// i >= n asserts "Bit out of range. Attempt to set bit %lu of %lu.\n" /
// "...clear bit..." / "Bit out of range.".
void bitmap2_set_bit(bitmap2* b, u64 i);
void bitmap2_clear_bit(bitmap2* b, u64 i);
bool bitmap2_test_bit(const bitmap2* b, u64 i);

u64 bitmap2_get_size(const bitmap2* b);
// Chunks are destroyed from the end or added clear; bits past the new count
// are cleared, so a later growth shows them clear.
void bitmap2_set_size(bitmap2* b, u64 n);

// Lowest index >= start whose bit equals `value` into *bit, HX_NONE64 when
// none. start >= n asserts "Bit out of range. Start: %lu Length: %lu.\n".
void bitmap2_find_value_from(const bitmap2* b, bool value, u64 start, u64* bit);
void bitmap2_find_value(const bitmap2* b, bool value, u64* bit);

// Chunk array + object + every chunk.
u64 bitmap2_get_memory_size(const bitmap2* b);

#endif
