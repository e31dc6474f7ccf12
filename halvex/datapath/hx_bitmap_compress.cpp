/*
 * Routes each bitmap operation by its type number to the RLC coder, the Verdel coder or the
 * plain-byte functions further down. The whole-buffer calls first check pointers and overlap; the
 * bit calls pass the rope straight to the chosen form. Plain bits go through null_byte, which
 * checks the range and finds the byte, and mask_of, which picks the bit in it. The type is not
 * read from the data, so a caller has to pass the type the form was made with.
 */
#include "halvex/datapath/hx_bitmap_compress.h"

#include "halvex/datapath/hx_codec.h"
#include "halvex/datapath/hx_rlc_bitmap.h"
#include "halvex/datapath/hx_verdel.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

bool overlap(const void* a, u64 a_length, const void* b, u64 b_length) {
  // Compared as integers, because ordering pointers into unrelated objects has no specified result
  // in C++.
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  // Half-open ranges, so buffers that only touch pass: 8 bytes at 100 and 8 at 108 give 100 < 116
  // but not 108 < 108.
  return pa < pb + b_length && pb < pa + a_length;
}

u8* null_byte(rope* r, u64 i) {
  // For a 2-byte rope, bit 15 is in byte 1 and passes; bit 16 needs byte 2 and fails.
  if (i / 8 >= rope_length(r)) {
    HX_FAIL("Bit out of range.");
    return nullptr;
  }
  return rope_data(r) + i / 8;
}

// Bit 9 gives 9 % 8 = 1, so 0x80 >> 1 = 0x40.
u8 mask_of(u64 i) { return u8(0x80 >> (i % 8)); }

}  // namespace

bool compress_bitmap_compress(u32 type, const void* bits, u64 n, void* dst, u64 capacity,
                              u64* out_length) {
  if (bits == nullptr || dst == nullptr || out_length == nullptr) {
    HX_FAIL("compress_bitmap_compress: Pointers are NULL.");
    return false;
  }
  // The whole capacity counts, not just the bytes the form will fill, whose number is unknown
  // until it is coded.
  if (overlap(bits, n, dst, capacity)) {
    HX_FAIL("compress_bitmap_compress: Compress and decompress buffers overlap.");
    return false;
  }
  switch (type) {
    case BITMAP_COMPRESS_RLC:
      return cf_rlc_bitmap_compress(bits, n, dst, capacity, out_length);
    case BITMAP_COMPRESS_VERDEL:
      return cf_verdel_compress(bits, n, dst, capacity, out_length);
    case BITMAP_COMPRESS_NULL:
      return cf_null_copy(bits, n, dst, capacity, out_length);
    default:
      HX_FAIL("compress_bitmap_compress: Not a bitmap compression function");
      return false;
  }
}

bool compress_bitmap_decompress(u32 type, const void* form, u64 length, void* dst, u64 capacity) {
  if (form == nullptr || dst == nullptr) {
    HX_FAIL("compress_block: Pointers are NULL.");
    return false;
  }
  if (overlap(form, length, dst, capacity)) {
    HX_FAIL("compress_block: Compress and decompress buffers overlap.");
    return false;
  }
  switch (type) {
    case BITMAP_COMPRESS_RLC:
      return cf_rlc_bitmap_decompress(form, length, dst, capacity);
    case BITMAP_COMPRESS_VERDEL:
      return cf_verdel_decompress(form, length, dst, capacity);
    // Refused without an assertion, unlike an unknown type: a caller holding plain bytes has to
    // use them directly.
    case BITMAP_COMPRESS_NULL:
      return false;
    default:
      HX_FAIL("hx_bitmap_compress_bitmap_compress: Not a bitmap decompression function");
      return false;
  }
}

bool hx_bitmap_compress_get_bit(u32 type, rope* r, u64 i) {
  switch (type) {
    case BITMAP_COMPRESS_RLC:
      return cf_rlc_bitmap_get_bit(r, i);
    case BITMAP_COMPRESS_VERDEL:
      return cf_verdel_get_bit(r, i);
    case BITMAP_COMPRESS_NULL:
      return cf_null_get_bit(r, i);
    default:
      HX_FAIL("Unknown bitmap compression function.");
      return false;
  }
}

bool hx_bitmap_compress_mark_bit(u32 type, rope* r, u64 i) {
  switch (type) {
    case BITMAP_COMPRESS_RLC:
      // The earlier value is dropped, so the result is true even when the bit was already set.
      cf_rlc_bitmap_set_bit(r, i);
      return true;
    case BITMAP_COMPRESS_VERDEL:
      cf_verdel_set_bit(r, i);
      return true;
    case BITMAP_COMPRESS_NULL:
      return cf_null_set_bit(r, i);
    default:
      HX_FAIL("Unknown bitmap compression function.");
      return false;
  }
}

bool hx_bitmap_compress_set_bit(u32 type, rope* r, u64 i) {
  switch (type) {
    case BITMAP_COMPRESS_RLC:
      return cf_rlc_bitmap_set_bit(r, i);
    case BITMAP_COMPRESS_VERDEL:
      return cf_verdel_set_bit(r, i);
    case BITMAP_COMPRESS_NULL:
      return cf_null_test_and_set_bit(r, i);
    default:
      HX_FAIL("hx_bitmap_compress_set_bit: Unknown bitmap compression function.");
      return false;
  }
}

bool hx_bitmap_compress_try_set_bit(u32 type, rope* r, u64 i, u64 plain_bytes, bool* was_set) {
  switch (type) {
    case BITMAP_COMPRESS_RLC:
      return cf_rlc_bitmap_try_set_bit(r, i, plain_bytes, was_set);
    case BITMAP_COMPRESS_VERDEL:
      return cf_verdel_try_set_bit(r, i, was_set);
    case BITMAP_COMPRESS_NULL:
      *was_set = cf_null_test_and_set_bit(r, i);
      // A plain bit takes no extra space, so there is no size limit to check.
      return true;
    default:
      HX_FAIL("hx_bitmap_compress_set_bit: Unknown bitmap compression function.");
      return false;
  }
}

bool hx_bitmap_compress_clear_bit(u32 type, rope* r, u64 i) {
  if (type != BITMAP_COMPRESS_NULL) {
    HX_FAIL("hx_bitmap_compress_clear_bit: Unknown bitmap compression function.");
    return false;
  }
  return cf_null_clear_bit(r, i);
}

const char* hx_bitmap_compress_get_name(u32 type) {
  switch (type) {
    case BITMAP_COMPRESS_RLC:
      return "RLC";
    case BITMAP_COMPRESS_VERDEL:
      return "Verdel";
    case BITMAP_COMPRESS_NULL:
      return "Null";
    default:
      // An unknown type gets a name here rather than an assertion.
      return "None";
  }
}

bool cf_null_set_bit(rope* r, u64 i) {
  if (u8* b = null_byte(r, i)) *b |= mask_of(i);
  return true;
}

bool cf_null_clear_bit(rope* r, u64 i) {
  if (u8* b = null_byte(r, i)) *b &= u8(~mask_of(i));
  return true;
}

bool cf_null_get_bit(rope* r, u64 i) {
  u8* b = null_byte(r, i);
  return b != nullptr && (*b & mask_of(i)) != 0;
}

bool cf_null_test_and_set_bit(rope* r, u64 i) {
  u8* b = null_byte(r, i);
  if (b == nullptr) return false;
  // Read before the OR below, which would lose the old value.
  bool before = (*b & mask_of(i)) != 0;
  *b |= mask_of(i);
  return before;
}
