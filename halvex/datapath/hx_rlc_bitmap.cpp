/*
 * Packs a bitmap into a list of counts, each the number of clear bits before the next set bit, the
 * last one the clear bits left at the end. Bits run from the top of each byte down, so the bytes
 * 00 20 become the counts 10 and 5. Whole bitmaps are converted through one writer and one reader
 * of single counts, which also serve to query or set a bit inside a packed rope, walking from its
 * start.
 */
#include "halvex/datapath/hx_rlc_bitmap.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// First bytes 254 and 255 mark the longer codes, so one byte holds counts only up to 253; 300
// becomes FE 01 2C.
u64 code_size(u64 count) { return count <= 253 ? 1 : count <= 65535 ? 3 : 5; }

}  // namespace

bool cf_rlc_put_count(u8* dst, u64* position, u64 capacity, u64 count) {
  u64 size = code_size(count);
  // The end must stay strictly below capacity, so packing with the plain size as capacity succeeds
  // only if the form is smaller. A refusal leaves position unchanged.
  if (*position + size >= capacity) return false;
  u8* p = dst + *position;
  if (size == 1) {
    p[0] = u8(count);
  } else if (size == 3) {
    p[0] = 0xFE;
    p[1] = u8(count >> 8);
    p[2] = u8(count);
  } else {
    p[0] = 0xFF;
    p[1] = u8(count >> 24);
    p[2] = u8(count >> 16);
    p[3] = u8(count >> 8);
    p[4] = u8(count);
  }
  *position += size;
  return true;
}

bool cf_rlc_get_count(const u8** cursor, u64* bytes_left, u64* count) {
  if (*bytes_left == 0) return false;
  const u8* p = *cursor;
  u64 size, value;
  if (p[0] <= 253) {
    size = 1;
    value = p[0];
  } else if (p[0] == 0xFE) {
    size = 3;
    if (*bytes_left < size) return false;
    value = (u64{p[1]} << 8) | p[2];
    if (value < 254) return false;
  } else {
    size = 5;
    if (*bytes_left < size) return false;
    value = (u64{p[1]} << 24) | (u64{p[2]} << 16) | (u64{p[3]} << 8) | p[4];
    if (value < 65535) return false;
  }
  *count = value;
  *cursor += size;
  *bytes_left -= size;
  return true;
}

bool cf_rlc_bitmap_compress(const void* bits, u64 n, void* dst, u64 capacity, u64* out_length) {
  // Below this size the bitmap has fewer than 2^32 bits, so a run fits the four bytes of the
  // longest code.
  if (n >= 0x20000000) {
    HX_FAIL("Block too large.");
    return false;
  }
  *out_length = 0;
  if (n == 0) return false;
  const auto* plain = static_cast<const u8*>(bits);
  auto* out = static_cast<u8*>(dst);
  u64 position = 0;
  u64 run = 0;
  for (u64 j = 0; j < n; ++j) {
    u8 byte = plain[j];
    if (byte == 0) {
      run += 8;
      continue;
    }
    for (int b = 7; b >= 0; --b) {
      if (((byte >> b) & 1) == 0) {
        ++run;
        continue;
      }
      if (!cf_rlc_put_count(out, &position, capacity, run)) return false;
      run = 0;
    }
  }
  if (!cf_rlc_put_count(out, &position, capacity, run)) return false;
  *out_length = position;
  return true;
}

bool cf_rlc_bitmap_decompress(const void* form, u64 length, void* dst, u64 capacity) {
  if (length == 0) return false;
  const u8* cursor = static_cast<const u8*>(form);
  u64 left = length;
  u64 total = 0;
  u64 count;
  while (left != 0) {
    if (!cf_rlc_get_count(&cursor, &left, &count)) return false;
    total += count + 1;
  }
  // Each count adds one for a set bit, though the last has none, so total is the bit count plus
  // one: 10 and 5 give 17, for two bytes. dst is written only after this check.
  if (total % 8 != 1 || (total - 1) / 8 > capacity) return false;
  auto* out = static_cast<u8*>(dst);
  std::memset(out, 0, (total - 1) / 8);
  cursor = static_cast<const u8*>(form);
  left = length;
  u64 p = 0;
  while (left != 0) {
    cf_rlc_get_count(&cursor, &left, &count);
    p += count;
    if (left != 0) {
      out[p >> 3] |= u8(0x80 >> (p & 7));
      ++p;
    }
  }
  HX_ASSERT(p == total - 1, "Problem in size calculation.");
  return true;
}

u64 cf_rlc_bitmap_find_bit(const rope* r, u64 i, u64* offset, u64* run, bool* set) {
  const u8* start = rope_data(r);
  const u8* cursor = start;
  u64 left = rope_length(r);
  u64 rem = i;
  u64 count;
  while (left != 0) {
    u64 at = u64(cursor - start);
    if (!cf_rlc_get_count(&cursor, &left, &count)) return HX_NONE64;
    // The last run has no set bit after it: its end is the bitmap's end.
    if (left == 0 && rem == count) return HX_NONE64;
    // With counts 10 and 5, bit 10 is the set bit ending the first run, and bit 12 lies at offset
    // 1 of the second.
    if (rem <= count) {
      *offset = rem;
      *run = count;
      *set = rem == count;
      return at;
    }
    rem -= count + 1;
  }
  return HX_NONE64;
}

bool cf_rlc_bitmap_get_bit(rope* r, u64 i) {
  u64 offset, run;
  bool set = false;
  if (cf_rlc_bitmap_find_bit(r, i, &offset, &run, &set) == HX_NONE64)
    HX_FAIL("Error accessing bit.");
  return set;
}

namespace {
// Splits the run at bit i; `limit` bounds the new form's length (HX_NONE64:
// none). False when the form would reach the limit.
bool split_run(rope* r, u64 i, u64 limit, bool* was_set) {
  u64 offset, run;
  bool set = false;
  u64 at = cf_rlc_bitmap_find_bit(r, i, &offset, &run, &set);
  if (at == HX_NONE64) {
    HX_FAIL("Error accessing bit.");
    return false;
  }
  *was_set = set;
  if (set) return true;
  // Two codes take at most 10 bytes, and cf_rlc_put_count needs one byte to spare.
  u8 codes[11];
  u64 size = 0;
  if (!cf_rlc_put_count(codes, &size, sizeof codes, offset)) HX_FAIL("Bit couldn't be set.");
  // The new set bit uses up one bit of the run: a run of 5 split at offset 1 leaves 1 and 3.
  if (!cf_rlc_put_count(codes, &size, sizeof codes, run - 1 - offset))
    HX_FAIL("Bit couldn't be set [2].");
  u64 old = code_size(run);
  u64 new_length = rope_length(r) - old + size;
  // Tested before the rope is touched, so a refusal leaves the form as it was.
  if (limit != HX_NONE64 && new_length >= limit) return false;
  // The two codes can be shorter than the old one: a run of 300 split at offset 150 goes from
  // three bytes to two.
  if (size > old)
    rope_insert_zeros(r, at, size - old);
  else if (size < old)
    rope_delete(r, at, old - size);
  HX_ASSERT(rope_length(r) == new_length, "Size calculation wrong.");
  std::memcpy(rope_data(r) + at, codes, size);
  return true;
}
}  // namespace

bool cf_rlc_bitmap_set_bit(rope* r, u64 i) {
  bool was_set = false;
  split_run(r, i, HX_NONE64, &was_set);
  return was_set;
}

// A bit that is already set succeeds whatever the limit, since the form does not change.
bool cf_rlc_bitmap_try_set_bit(rope* r, u64 i, u64 plain_bytes, bool* was_set) {
  return split_run(r, i, plain_bytes, was_set);
}
