/*
 * Splits a bit index into a chunk number and an offset and hands the work to the bitmap of that
 * chunk. The number of chunks follows from the bit count, and resize_chunks is the one place that
 * adds or removes them: creation, resizing and destruction all go through it. Searches go chunk by
 * chunk and stop at the bit count, not at the end of the last chunk's storage.
 */
#include "halvex/containers/hx_bitmap2.h"

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_bitmap.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {
constexpr u32 BITMAP2_MAG1 = 0xA5CFB5EF;
constexpr u32 BITMAP2_MAG2 = 0xA65B67E7;
}  // namespace

struct bitmap2 {
  u32 mag1;             // BITMAP2_MAG1
  u64 count;            // n
  array_t* chunks;      // hx_bitmap_t* each of bytes_per_chunk x 8 bits
  u64 bytes_per_chunk;  // at least 1
  u32 mag2;             // BITMAP2_MAG2
};

namespace {

u64 chunk_bits(const bitmap2* b) { return b->bytes_per_chunk * 8; }

hx_bitmap_t* chunk(const bitmap2* b, u64 c) {
  // The array holds pointers as its elements, so array_get_element gives the address of a pointer
  // and one dereference yields the chunk.
  return *static_cast<hx_bitmap_t**>(array_get_element(b->chunks, c));
}

// Rounds up without adding to n, so a huge n can't overflow. With 32 bits per chunk, n = 100 gives
// 99 / 32 + 1 = 4 and n = 64 gives 2. Zero is handled apart because n - 1 would wrap.
u64 chunks_for(u64 n, u64 bits) { return n == 0 ? 0 : (n - 1) / bits + 1; }

void resize_chunks(bitmap2* b, u64 wanted) {
  while (array_get_length(b->chunks) > wanted) {
    u64 last = array_get_length(b->chunks) - 1;
    // The bitmap goes first: once its array element is deleted, nothing points to it any more.
    hx_bitmap_destroy(chunk(b, last));
    array_delete(b->chunks, last);
  }
  while (array_get_length(b->chunks) < wanted) {
    hx_bitmap_t* c = hx_bitmap_create(chunk_bits(b));
    array_append(b->chunks, &c);
  }
}

}  // namespace

bitmap2* bitmap2_create(u64 n, u64 bytes_per_chunk) {
  HX_ASSERT(bytes_per_chunk >= 1, "Bytes per chunk must be at least 1.");
  auto* b = static_cast<bitmap2*>(mb_allocate(sizeof(bitmap2)));
  b->mag1 = BITMAP2_MAG1;
  b->count = n;
  b->chunks = array_create(sizeof(hx_bitmap_t*));
  b->bytes_per_chunk = bytes_per_chunk;
  b->mag2 = BITMAP2_MAG2;
  resize_chunks(b, chunks_for(n, chunk_bits(b)));
  return b;
}

void bitmap2_check(const bitmap2* b, hx_check_strength strength) {
  if (!hx_guard_check(b, BITMAP2_MAG1, BITMAP2_MAG2, "Bitmap2 is NULL.", "Bitmap2 MAG1.",
                      "Bitmap2 MAG2.", __FILE__, __LINE__))
    return;
  if (strength != HX_CHECK_LIGHT) array_check(b->chunks, strength);
}

void bitmap2_destroy(bitmap2* b) {
  bitmap2_check(b, HX_CHECK_LIGHT);
  resize_chunks(b, 0);
  array_destroy(b->chunks);
  b->mag1 = ~BITMAP2_MAG1;
  b->mag2 = ~BITMAP2_MAG2;
  mb_free(b);
}

void bitmap2_set_bit(bitmap2* b, u64 i) {
  bitmap2_check(b, HX_CHECK_LIGHT);
  if (i >= b->count) {
    HX_FAIL("Bit out of range. Attempt to set bit %lu of %lu.\n", i, b->count);
    return;
  }
  // With 32 bits per chunk, bit 99 is bit 3 of chunk 3 (99 / 32 = 3, 99 % 32 = 3).
  hx_bitmap_set_bit(chunk(b, i / chunk_bits(b)), i % chunk_bits(b));
}

void bitmap2_clear_bit(bitmap2* b, u64 i) {
  bitmap2_check(b, HX_CHECK_LIGHT);
  if (i >= b->count) {
    HX_FAIL("Bit out of range. Attempt to clear bit %lu of %lu.\n", i, b->count);
    return;
  }
  hx_bitmap_clear_bit(chunk(b, i / chunk_bits(b)), i % chunk_bits(b));
}

bool bitmap2_test_bit(const bitmap2* b, u64 i) {
  bitmap2_check(b, HX_CHECK_LIGHT);
  if (i >= b->count) {
    HX_FAIL("Bit out of range.");
    return false;
  }
  return hx_bitmap_test_bit(chunk(b, i / chunk_bits(b)), i % chunk_bits(b));
}

u64 bitmap2_get_size(const bitmap2* b) {
  bitmap2_check(b, HX_CHECK_LIGHT);
  return b->count;
}

void bitmap2_set_size(bitmap2* b, u64 n) {
  bitmap2_check(b, HX_CHECK_LIGHT);
  if (n == b->count) return;
  u64 bits = chunk_bits(b);
  resize_chunks(b, chunks_for(n, bits));
  // Bits cut off inside the last kept chunk would otherwise come back with
  // their old values when the bitmap grows again.
  if (n < b->count && n % bits != 0) {
    // Going from 100 to 40 bits with 32-bit chunks keeps two chunks. The offset is 8, so bits
    // 8..31 of chunk 1 are cleared, which are bits 40..63 of the whole.
    u64 offset = n % bits;
    hx_bitmap_clear_range(chunk(b, n / bits), offset, bits - offset);
  }
  // Stored last, since the shrink test above needs the old count.
  b->count = n;
}

void bitmap2_find_value_from(const bitmap2* b, bool value, u64 start, u64* bit) {
  bitmap2_check(b, HX_CHECK_LIGHT);
  if (start >= b->count) {
    HX_FAIL("Bit out of range. Start: %lu Length: %lu.\n", start, b->count);
    return;
  }
  u64 bits = chunk_bits(b);
  u64 chunks = array_get_length(b->chunks);
  u64 offset = start % bits;
  for (u64 c = start / bits; c < chunks; ++c, offset = 0) {
    // The last chunk is searched only up to the count: 100 bits in 32-bit chunks leave 100 - 3 *
    // 32 = 4 bits there. Otherwise a search for a clear bit could return an index past the end.
    u64 size = c + 1 == chunks ? b->count - c * bits : bits;
    if (size <= offset) {
      HX_FAIL("Unexpected underflow error.");
      return;
    }
    u64 found;
    if (hx_bitmap_find_value_in_range(chunk(b, c), value, offset, size - offset, &found)) {
      *bit = c * bits + found;
      return;
    }
  }
  *bit = HX_NONE64;
}

void bitmap2_find_value(const bitmap2* b, bool value, u64* bit) {
  bitmap2_find_value_from(b, value, 0, bit);
}

u64 bitmap2_get_memory_size(const bitmap2* b) {
  bitmap2_check(b, HX_CHECK_LIGHT);
  u64 total = array_get_memory_size(b->chunks) + sizeof(bitmap2);
  for (u64 c = 0; c < array_get_length(b->chunks); ++c)
    total += hx_bitmap_get_memory_size(chunk(b, c));
  return total;
}
