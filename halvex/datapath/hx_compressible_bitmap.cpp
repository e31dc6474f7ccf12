/*
 * Keeps a bitmap whose bytes are either plain or in one of several compressed forms, named by its
 * function field. Bit tests and changes go to the current form directly; when a form cannot take a
 * new bit, the bitmap is decompressed and goes on plain. Counting and searching read plain bytes
 * through PlainView, which decodes a copy if needed. Replacing bytes rebuilds the plain content
 * and then tries to return to the form held before. The content, the function and the bit count
 * must always change together, since each is read in the light of the others.
 */
#include "halvex/datapath/hx_compressible_bitmap.h"

#include <cstring>

#include "halvex/datapath/hx_bitmap_compress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_stream.h"

// bitmap_get_memory_size adds this size to the content, so a new field changes the reported
// figures.
static_assert(sizeof(bitmap) == 56, "the block store's memory figures count 56 bytes");

namespace {

// Rounds up to whole bytes: 9 bits take 2, and 0 bits take none.
u64 byte_length(u64 n) { return (n + 7) / 8; }
// Bit 0 is the top bit of byte 0. Bit 10 lies in byte 1 under the mask 0x20, from a shift of 7 - 2
// = 5. The caller must have checked the range.
bool plain_bit(const u8* p, u64 i) { return (p[i >> 3] >> (7 - (i & 7))) & 1; }

bool plain(const bitmap* b) { return b->function == BITMAP_COMPRESS_NULL; }

// The plain bytes of any form: the content itself, or a decoded copy.
class PlainView {
 public:
  explicit PlainView(const bitmap* b) {
    if (plain(b)) {
      // Borrowed from the bitmap, so the view must not be used after the bitmap's content changes.
      data_ = rope_data(&b->content);
    } else {
      copy_ = bitmap_get_bytes(b);
      data_ = rope_data(copy_);
    }
  }
  ~PlainView() { rope_destroy(copy_); }
  // A copied view would destroy the same decoded rope twice.
  PlainView(const PlainView&) = delete;
  PlainView& operator=(const PlainView&) = delete;
  const u8* data() const { return data_; }

 private:
  const u8* data_ = nullptr;  // plain bytes
  rope* copy_ = nullptr;      // owned decoded copy, or NULL
};

void decode_to(const bitmap* b, u8* out) {
  if (!compress_bitmap_decompress(b->function, rope_data(&b->content), rope_length(&b->content),
                                  out, byte_length(b->count)))
    HX_FAIL("Error decompressing bitmap.");
}

// Replaces the content by `bytes` plain bytes and compresses them with
// `function` when that is a compressed form; stays plain when they no
// longer compress.
void store_plain(bitmap* b, const u8* bytes, u32 function) {
  rope_set_bytes(&b->content, bytes, byte_length(b->count));
  // bitmap_compress refuses a bitmap not marked plain, so the mark must be reset first. The old
  // form is still known because callers passed it by value.
  b->function = BITMAP_COMPRESS_NULL;
  if (function != BITMAP_COMPRESS_NULL) bitmap_compress(b, function);
}

}  // namespace

void bitmap_check(const bitmap* b) {
  HX_GUARD_CHECK(b, BITMAP_MAG1, BITMAP_MAG2, "Bitmap is NULL.", "Bitmap MAG1.", "Bitmap MAG2.");
}

void bitmap_initialise(bitmap* b, u64 n) {
  b->mag1 = BITMAP_MAG1;
  b->function = BITMAP_COMPRESS_NULL;
  b->count = n;
  rope_init_length(&b->content, byte_length(n));
  // Clears the new content so that every bit starts as 0.
  std::memset(rope_data(&b->content), 0, byte_length(n));
  b->mag2 = BITMAP_MAG2;
}

bitmap* bitmap_create(u64 n) {
  auto* b = static_cast<bitmap*>(mb_allocate(sizeof(bitmap)));
  bitmap_initialise(b, n);
  return b;
}

bitmap* bitmap_duplicate(const bitmap* source) {
  bitmap_check(source);
  auto* b = static_cast<bitmap*>(mb_allocate(sizeof(bitmap)));
  b->mag1 = BITMAP_MAG1;
  // The form is taken over with the content, so a compressed source is duplicated without
  // decoding.
  b->function = source->function;
  b->count = source->count;
  rope_init_copy(&b->content, &source->content);
  b->mag2 = BITMAP_MAG2;
  return b;
}

void bitmap_copy(bitmap* destination, const bitmap* source) {
  bitmap_check(destination);
  bitmap_check(source);
  // The destination must already be initialised; it gives up its own size and form for the
  // source's.
  rope_set_rope(&destination->content, &source->content);
  destination->function = source->function;
  destination->count = source->count;
}

void bitmap_finalise(bitmap* b) {
  bitmap_check(b);
  rope_finalise(&b->content);
  // Inverted magic numbers make bitmap_check fail on later use or on a second finalise, as long as
  // the memory is not reused.
  b->mag1 = ~BITMAP_MAG1;
  b->mag2 = ~BITMAP_MAG2;
}

void bitmap_destroy(bitmap* b) {
  bitmap_finalise(b);
  mb_free(b);
}

bool bitmap_equal(const bitmap* a, const bitmap* b) {
  bitmap_check(a);
  bitmap_check(b);
  return rope_equal(&a->content, &b->content, false);
}

bool bitmap_is_compressed(const bitmap* b) {
  bitmap_check(b);
  return !plain(b);
}

bool bitmap_compress(bitmap* b, u32 function) {
  bitmap_check(b);
  if (!plain(b)) {
    HX_FAIL("Bitmap is already compressed.");
    return false;
  }
  u64 n = byte_length(b->count);
  // An empty bitmap has nothing to gain and stays plain.
  if (n == 0) return false;
  // The output gets no more room than the plain bytes take. On failure only this buffer is dropped
  // and the bitmap is left as it was.
  auto* form = static_cast<u8*>(mb_allocate(n));
  u64 length = 0;
  bool ok = compress_bitmap_compress(function, rope_data(&b->content), n, form, n, &length);
  if (ok) {
    rope_set_bytes(&b->content, form, length);
    b->function = function;
  }
  mb_free(form);
  return ok;
}

void bitmap_decompress(bitmap* b) {
  bitmap_check(b);
  if (plain(b)) {
    HX_FAIL("Bitmap is not compressed.");
    return;
  }
  // Decoding needs both the compressed content and its function, so the function is reset only
  // after the new content is in place.
  rope* bytes = bitmap_get_bytes(b);
  rope_set_rope(&b->content, bytes);
  rope_destroy(bytes);
  b->function = BITMAP_COMPRESS_NULL;
}

bool bitmap_test_bit(const bitmap* b, u64 i) {
  bitmap_check(b);
  if (i >= b->count) {
    HX_FAIL("Bit out of range.");
    return false;
  }
  // The bit is read from the form as it stands, without decoding the bitmap; the cast is there
  // because the call takes a non-const rope.
  return hx_bitmap_compress_get_bit(b->function, const_cast<rope*>(&b->content), i);
}

bool bitmap_test_and_set_bit(bitmap* b, u64 i) {
  bitmap_check(b);
  if (i >= b->count) {
    HX_FAIL("Bit out of range. Attempt to set bit %lu of %lu.\n", i, b->count);
    return false;
  }
  bool was_set = false;
  // The result says whether the form took the bit, while was_set receives the bit's earlier value.
  if (hx_bitmap_compress_try_set_bit(b->function, &b->content, i, byte_length(b->count), &was_set))
    return was_set;
  // The form cannot take the bit: the bitmap goes on plain.
  bitmap_decompress(b);
  // The content is plain now, so the plain routine can be called directly. The bitmap is not
  // compressed again, so setting a bit can end its compressed state.
  return cf_null_test_and_set_bit(&b->content, i);
}

void bitmap_set_bit(bitmap* b, u64 i) { bitmap_test_and_set_bit(b, i); }

void bitmap_clear_bit(bitmap* b, u64 i) {
  bitmap_check(b);
  if (i >= b->count) {
    HX_FAIL("Bit out of range. Attempt to clear bit %lu of %lu.\n", i, b->count);
    return;
  }
  hx_bitmap_compress_clear_bit(b->function, &b->content, i);
}

void bitmap_set_range(bitmap* b, u64 first, u64 n) {
  // The range is first and a count: 6 and 4 set bits 6 to 9. This differs from the counting and
  // searching ranges, whose last bit is included.
  for (u64 i = first; i < first + n; ++i) bitmap_set_bit(b, i);
}

void bitmap_clear_range(bitmap* b, u64 first, u64 n) {
  for (u64 i = first; i < first + n; ++i) bitmap_clear_bit(b, i);
}

void bitmap_clear_all(bitmap* b) {
  bitmap_check(b);
  if (!plain(b)) {
    HX_FAIL("Not supported on compressed bitmaps.");
    return;
  }
  std::memset(rope_data(&b->content), 0, rope_length(&b->content));
}

void bitmap_or(bitmap* a, const bitmap* b) {
  bitmap_check(a);
  bitmap_check(b);
  if (!plain(a) || !plain(b)) {
    HX_FAIL("Bitmap OR needs uncompressed bitmaps.");
    return;
  }
  // Only the bytes both bitmaps have are merged: with 20 bits in a and 9 in b, byte 2 of a is left
  // alone.
  u64 n = std::min(rope_length(&a->content), rope_length(&b->content));
  u8* d = rope_data(&a->content);
  const u8* s = rope_data(&b->content);
  for (u64 j = 0; j < n; ++j) d[j] |= s[j];
}

u64 bitmap_count_range(const bitmap* b, u64 first, u64 last) {
  bitmap_check(b);
  // An empty range counts as 0 before the bounds are looked at.
  if (first > last) return 0;
  if (last >= b->count) {
    HX_FAIL("Bit out of range.");
    return 0;
  }
  PlainView v(b);
  u64 n = 0;
  u64 i = first;
  // Single bits up to a byte boundary, then whole bytes, then the rest. For 5 to 18 that is bits 5
  // to 7, byte 1, and bits 16 to 18. A whole byte is taken only if its last bit is within the
  // range.
  for (; i <= last && (i & 7) != 0; ++i) n += plain_bit(v.data(), i);
  for (; i + 7 <= last; i += 8) n += __builtin_popcount(v.data()[i >> 3]);
  for (; i <= last; ++i) n += plain_bit(v.data(), i);
  return n;
}

u64 bitmap_count(const bitmap* b) {
  bitmap_check(b);
  // With no bits, count - 1 would wrap round to the largest u64.
  return b->count == 0 ? 0 : bitmap_count_range(b, 0, b->count - 1);
}

namespace {
bool find_in(const bitmap* b, bool value, u64 first, u64 last, u64* bit) {
  PlainView v(b);
  const u8 skip = value ? 0x00 : 0xFF;  // whole bytes with no candidate
  for (u64 i = first; i <= last;) {
    // Only a byte lying wholly in the range may be skipped. Looking for a set bit from 3 to 30
    // with only 20 set, bits 3 to 7 are tried singly, byte 1 is skipped, and byte 2 is searched up
    // to 20.
    if ((i & 7) == 0 && i + 7 <= last && v.data()[i >> 3] == skip) {
      i += 8;
      continue;
    }
    if (plain_bit(v.data(), i) == value) {
      *bit = i;
      return true;
    }
    ++i;
  }
  return false;
}
}  // namespace

void bitmap_find_value(const bitmap* b, bool value, u64* bit) {
  bitmap_check(b);
  // Nothing is returned and the output is written only on a hit, so the caller must preset it to
  // recognise a miss.
  if (b->count != 0) find_in(b, value, 0, b->count - 1, bit);
}

void bitmap_find_value_in_range(const bitmap* b, bool value, u64 first, u64 last, u64* bit) {
  bitmap_check(b);
  if (first > last || last >= b->count) {
    HX_FAIL("Bit out of range. First: %lu Last: %lu Length: %lu.\n", first, last, b->count);
    return;
  }
  find_in(b, value, first, last, bit);
}

bool bitmap_find_run(const bitmap* b, bool value, u64 n, u64* first) {
  bitmap_check(b);
  if (n == 0 || n > b->count) return false;
  PlainView v(b);
  u64 run = 0;
  for (u64 i = 0; i < b->count; ++i) {
    // Counts equal bits ending at i and starts over at a different one. For bits 1, 0, 0 and a run
    // of two zeros, i = 2 completes it and the start is 2 + 1 - 2 = 1.
    run = plain_bit(v.data(), i) == value ? run + 1 : 0;
    if (run == n) {
      *first = i + 1 - n;
      return true;
    }
  }
  return false;
}

bool bitmap_find_set_extent(const bitmap* b, u32* first, u32* last) {
  bitmap_check(b);
  // The positions are returned as u32, so a bitmap with more bits than that can number is refused.
  if (b->count > 0xFFFFFFFFu) {
    HX_FAIL("Bitmap too large.");
    return false;
  }
  if (b->count == 0) return false;
  PlainView v(b);
  // lo keeps the marker until a set bit is met; hi means nothing before then, and the outputs stay
  // untouched if none is found.
  u64 lo = HX_NONE64, hi = 0;
  for (u64 i = 0; i < b->count; ++i)
    if (plain_bit(v.data(), i)) {
      if (lo == HX_NONE64) lo = i;
      hi = i;
    }
  if (lo == HX_NONE64) return false;
  *first = u32(lo);
  *last = u32(hi);
  return true;
}

u64 bitmap_get_size(const bitmap* b) {
  bitmap_check(b);
  return b->count;
}

u64 bitmap_get_byte_length(const bitmap* b) {
  bitmap_check(b);
  return byte_length(b->count);
}

void bitmap_set_size(bitmap* b, u64 n) {
  bitmap_check(b);
  if (!plain(b)) {
    HX_FAIL("Not supported on compressed bitmaps.");
    return;
  }
  if (n == b->count) return;
  u64 old = b->count;
  u64 old_bytes = rope_length(&b->content);
  // The old byte length was taken before this call, and the data pointer is fetched after it,
  // because resizing may move the bytes.
  rope_set_length(&b->content, byte_length(n));
  b->count = n;
  if (n > old) {
    u8* d = rope_data(&b->content);
    std::memset(d + old_bytes, 0, byte_length(n) - old_bytes);
    // Shrinking leaves old bits in the last byte. Going from 16 bits to 10 and then to 24, byte 2
    // is zeroed above, and bits 10 to 15 are cleared here.
    for (u64 i = old; i < n && (i & 7) != 0; ++i) d[i >> 3] &= u8(~(0x80 >> (i & 7)));
  }
}

rope* bitmap_get_bytes(const bitmap* b) {
  bitmap_check(b);
  // The caller owns the rope in either case and must destroy it.
  if (plain(b)) return rope_duplicate(&b->content);
  rope* bytes = rope_create_length(byte_length(b->count));
  decode_to(b, rope_data(bytes));
  return bytes;
}

rope* bitmap_get_rope(bitmap* b) {
  bitmap_check(b);
  if (!plain(b)) HX_FAIL("Bitmap is compressed.");
  // This is the bitmap's own content, not a copy: writes to it change the bitmap, and it must not
  // be destroyed by the caller.
  return &b->content;
}

void bitmap_set_bytes(bitmap* b, const rope* bytes) {
  bitmap_check(b);
  u64 n = byte_length(b->count);
  rope* work = rope_create_length(n);
  std::memset(rope_data(work), 0, n);
  // Input shorter than the bitmap is filled up with zero bytes, and longer input is cut.
  std::memcpy(rope_data(work), rope_data(bytes), std::min(n, rope_length(bytes)));
  store_plain(b, rope_data(work), b->function);
  rope_destroy(work);
}

void bitmap_store_bytes(bitmap* b, u64 first_bit, const rope* bytes) {
  bitmap_check(b);
  if (first_bit % 8 != 0) {
    HX_FAIL("First bit invalid, not multiple of 8.");
    return;
  }
  u64 at = first_bit / 8;
  // The limit is in whole bytes: a 30-bit bitmap has 4, so two bytes fit at bit 16 but three do
  // not.
  if (at + rope_length(bytes) > byte_length(b->count)) {
    HX_FAIL("Attempt to store past end of bitmap.");
    return;
  }
  // A compressed form cannot be patched at a byte position, so the change is made in a plain copy
  // that is then stored.
  rope* work = bitmap_get_bytes(b);
  std::memcpy(rope_data(work) + at, rope_data(bytes), rope_length(bytes));
  store_plain(b, rope_data(work), b->function);
  rope_destroy(work);
}

u64 bitmap_get_memory_size(const bitmap* b) {
  bitmap_check(b);
  // Counts the bytes as held, so a compressed bitmap reports less than its plain size.
  return rope_length(&b->content) + sizeof(bitmap);
}

void bitmap_dump_range(const bitmap* b, o_stream* stream, const char* title, u64 first, u64 last) {
  bitmap_check(b);
  os_printf(stream, "Bitmap Dump, first=%lu last=%lu size=%lu\n", first, last, last - first + 1);
  if (title != nullptr) os_printf(stream, "%s\n", title);
  for (u64 i = first; i <= last; ++i) {
    os_printf(stream, "%d", bitmap_test_bit(b, i) ? 1 : 0);
    // Lines break by absolute bit number, not by distance from first: starting at 60, the first
    // line ends after the ten bits 60 to 69.
    if (i > 0 && i % 70 == 69) os_put_string(stream, "\n");
  }
  os_put_string(stream, "\n");
}

void bitmap_dump(const bitmap* b, o_stream* stream, const char* title) {
  bitmap_check(b);
  // An empty bitmap prints nothing, not even the title.
  if (b->count != 0) bitmap_dump_range(b, stream, title, 0, b->count - 1);
}
