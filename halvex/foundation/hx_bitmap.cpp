// In-memory bitmaps. Ranges are handled a word at a time: the partial first
// and last words through masks, whole words between in one pass, and
// searches skip whole words that cannot match.
#include "halvex/foundation/hx_bitmap.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bit.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_stream.h"

namespace {
constexpr u32 HX_BITMAP_MAG1 = 0xE636A664;
constexpr u32 HX_BITMAP_MAG1_DEAD = ~HX_BITMAP_MAG1;  // 0x19C9599B
constexpr u64 ALL_ONES = ~u64{0};
}  // namespace

// The words follow the header in the same block.
struct hx_bitmap_t {
  u32 mag1;         // HX_BITMAP_MAG1, the only guard word
  u64 count;        // bits n
  u64 byte_length;  // ceil(n / 64) x 8: size of the word array
};
static_assert(sizeof(hx_bitmap_t) % alignof(u64) == 0, "words must follow aligned");

namespace {

inline u64* words(hx_bitmap_t* b) { return reinterpret_cast<u64*>(b + 1); }
inline const u64* words(const hx_bitmap_t* b) { return reinterpret_cast<const u64*>(b + 1); }
inline u64 word_count(const hx_bitmap_t* b) { return b->byte_length / 8; }

// Mask of bits lo .. hi of one word (0 <= lo <= hi <= 63).
inline u64 mask_between(u64 lo, u64 hi) { return (ALL_ONES >> (63 - hi)) & (ALL_ONES << lo); }

// Mask of the bits of the last word that belong to the bitmap.
inline u64 last_word_mask(const hx_bitmap_t* b) {
  // A count that fills its last word leaves a remainder of 0 and must give all ones, since the
  // shift formula would give an empty mask. A count of 70 leaves 6 and gives 0x3F.
  const u64 used = b->count % 64;
  return used == 0 ? ALL_ONES : (u64{1} << used) - 1;
}

// Range checks shared by every range operation; false when one failed and
// the assertion handler returned.
bool check_range(const hx_bitmap_t* b, u64 first, u64 n, const char* first_message,
                 const char* last_message) {
  // A first bit equal to the count fails even when n is 0, so an empty bitmap rejects every range.
  // Callers that accept empty bitmaps must deal with them before coming here.
  if (first >= b->count) {
    HX_FAIL("%s", first_message);
    return false;
  }
  // Written as a subtraction because first + n could wrap for a huge n; the test above guarantees
  // that the difference does not. With 100 bits and first 90, n may be at most 10.
  if (n > b->count - first) {
    HX_FAIL("%s", last_message);
    return false;
  }
  return true;
}

inline bool check_range(const hx_bitmap_t* b, u64 first, u64 n) {
  return check_range(b, first, n, "First bit not in bitmap.", "Last bit not in bitmap.");
}

inline bool check_index(const hx_bitmap_t* b, u64 i, const char* message) {
  if (i >= b->count) {
    HX_FAIL("%s", message);
    return false;
  }
  return true;
}

// Reverses the bit order of a byte (multiply-and-mask: spread the byte into
// five copies, pick one reversed bit from each, and fold them together).
inline u8 reverse_byte(u8 v) {
  return static_cast<u8>(((v * 0x80200802ULL) & 0x0884422110ULL) * 0x0101010101ULL >> 32);
}

hx_bitmap_t* allocate(u64 n) {
  // Rounds up without adding 63 first, which could wrap near the top of the range. 65 bits take 2
  // words, and 0 bits take none, leaving just the header.
  const u64 nwords = n / 64 + (n % 64 != 0 ? 1 : 0);
  hx_bitmap_t* b = static_cast<hx_bitmap_t*>(mb_allocate(sizeof(hx_bitmap_t) + nwords * 8));
  b->mag1 = HX_BITMAP_MAG1;
  b->count = n;
  b->byte_length = nwords * 8;
  return b;
}

// Applies `set` (true) or clear to the bits of a checked, non-empty range.
void apply_range(hx_bitmap_t* b, u64 first, u64 n, bool set) {
  u64* w = words(b);
  // The inclusive last bit is why the range must not be empty: with n of 0 and first of 0 it would
  // wrap. Bits 60 to 69, for example, fall into words 0 and 1, with a head mask of bits 60 to 63
  // and a tail mask of bits 0 to 5.
  const u64 last = first + n - 1;
  const u64 fw = first / 64;
  const u64 lw = last / 64;
  if (fw == lw) {
    const u64 m = mask_between(first % 64, last % 64);
    w[fw] = set ? (w[fw] | m) : (w[fw] & ~m);
    return;
  }
  const u64 head = ALL_ONES << (first % 64);
  const u64 tail = ALL_ONES >> (63 - last % 64);
  w[fw] = set ? (w[fw] | head) : (w[fw] & ~head);
  for (u64 k = fw + 1; k < lw; k++) w[k] = set ? ALL_ONES : 0;
  w[lw] = set ? (w[lw] | tail) : (w[lw] & ~tail);
}

u64 count_checked_range(const hx_bitmap_t* b, u64 first, u64 n) {
  if (n == 0) return 0;
  const u64* w = words(b);
  const u64 last = first + n - 1;
  const u64 fw = first / 64;
  const u64 lw = last / 64;
  if (fw == lw) return hx_bit_count(w[fw] & mask_between(first % 64, last % 64));
  u64 total = hx_bit_count(w[fw] & (ALL_ONES << (first % 64)));
  for (u64 k = fw + 1; k < lw; k++) total += hx_bit_count(w[k]);
  total += hx_bit_count(w[lw] & (ALL_ONES >> (63 - last % 64)));
  return total;
}

// Lowest index in [first, end) whose bit equals `value`; end when none.
u64 find_forward(const hx_bitmap_t* b, bool value, u64 first, u64 end) {
  // An empty bitmap has no words, so nothing may be read before this test.
  if (first >= end) return end;
  const u64* w = words(b);
  // Inverting the words turns a search for a clear bit into one for a set bit, so a word without a
  // match is 0 in both cases and is skipped whole.
  const u64 flip = value ? 0 : ALL_ONES;
  u64 k = first / 64;
  u64 word = (w[k] ^ flip) & (ALL_ONES << (first % 64));
  const u64 last_word = (end - 1) / 64;
  for (;;) {
    if (word != 0) {
      const u64 hit = k * 64 + static_cast<u64>(__builtin_ctzll(word));
      // A match can lie past end in the same word, for instance in the unused bits of the last
      // word. With 70 bits all set, a search for a clear bit can hit index 70 in word 1 and must
      // answer end.
      return hit < end ? hit : end;
    }
    if (++k > last_word) return end;
    word = w[k] ^ flip;
  }
}

// Highest index below `end` whose bit equals `value`; false when none.
bool find_backward(const hx_bitmap_t* b, bool value, u64 end, u64* bit) {
  if (end == 0) return false;
  const u64* w = words(b);
  const u64 flip = value ? 0 : ALL_ONES;
  const u64 last = end - 1;
  u64 k = last / 64;
  u64 word = (w[k] ^ flip) & (ALL_ONES >> (63 - last % 64));
  for (;;) {
    if (word != 0) {
      *bit = k * 64 + static_cast<u64>(63 - __builtin_clzll(word));
      return true;
    }
    // Tested before the decrement, as k is unsigned and would wrap below word 0. The output is
    // left alone when nothing is found.
    if (k == 0) return false;
    word = w[--k] ^ flip;
  }
}

// Up to 64 bits starting at `pos`, the first in bit 0. REQUIRES: pos + k
// does not pass the word array.
u64 get_bits(const hx_bitmap_t* b, u64 pos, u64 k) {
  const u64* w = words(b);
  const u64 idx = pos / 64;
  const u64 off = pos % 64;
  u64 v = w[idx] >> off;
  // The next word is read only when the bits cross into it, which keeps the last read inside the
  // array. The test of off also avoids a shift by 64, which is undefined. For pos 60 and k 10,
  // word 0 gives the low 4 bits and word 1 the other 6.
  if (off != 0 && off + k > 64) v |= w[idx + 1] << (64 - off);
  return k == 64 ? v : (v & ((u64{1} << k) - 1));
}

}  // namespace

// ----------------------------------------------------- whole-bitmap operations

hx_bitmap_t* hx_bitmap_create_uninitialised(u64 n) { return allocate(n); }

hx_bitmap_t* hx_bitmap_create(u64 n) {
  hx_bitmap_t* b = allocate(n);
  std::memset(words(b), 0, b->byte_length);
  return b;
}

void hx_bitmap_check(const hx_bitmap_t* b) {
  HX_ASSERT(b != nullptr, "Bitmap is NULL.");
  if (b != nullptr) HX_ASSERT(b->mag1 == HX_BITMAP_MAG1, "Bitmap magic1.");
}

hx_bitmap_t* hx_bitmap_create_resized(const hx_bitmap_t* b, u64 n) {
  hx_bitmap_check(b);
  hx_bitmap_t* r = hx_bitmap_create(n);
  // Going from 100 bits to 70 keeps 70: word 0 is copied whole and word 1 is masked to its low 6
  // bits. When growing, the added bits are 0 from hx_bitmap_create. The source is left as it was.
  const u64 keep = b->count < n ? b->count : n;
  const u64 whole = keep / 64;
  std::memcpy(words(r), words(b), whole * 8);
  if (keep % 64 != 0) words(r)[whole] = words(b)[whole] & ((u64{1} << (keep % 64)) - 1);
  return r;
}

hx_bitmap_t* hx_bitmap_duplicate(const hx_bitmap_t* b) {
  hx_bitmap_check(b);
  hx_bitmap_t* r = allocate(b->count);
  std::memcpy(words(r), words(b), b->byte_length);
  return r;
}

bool hx_bitmap_copy(hx_bitmap_t* destination, const hx_bitmap_t* source) {
  HX_ASSERT(destination != nullptr, "Dest bitmap cannot be NULL.");
  HX_ASSERT(source != nullptr, "Source bitmap cannot be NULL.");
  if (destination == nullptr || source == nullptr) return false;
  hx_bitmap_check(destination);
  hx_bitmap_check(source);
  // Compares storage, not bit counts: bitmaps of 65 and 100 bits both have 16 bytes and may be
  // copied into each other, and the destination then takes over the source's count. On a mismatch
  // it stays unchanged.
  if (destination->byte_length != source->byte_length) return false;
  std::memmove(words(destination), words(source), source->byte_length);
  destination->count = source->count;
  return true;
}

void hx_bitmap_destroy(hx_bitmap_t* b) {
  if (b == nullptr) return;
  hx_bitmap_check(b);
  b->mag1 = HX_BITMAP_MAG1_DEAD;
  mb_free(b);
}

bool hx_bitmap_equal(const hx_bitmap_t* a, const hx_bitmap_t* b) {
  hx_bitmap_check(a);
  hx_bitmap_check(b);
  if (a->count != b->count) return false;
  return a->count == 0 || std::memcmp(words(a), words(b), a->byte_length) == 0;
}

void hx_bitmap_or(hx_bitmap_t* a, const hx_bitmap_t* b) {
  hx_bitmap_check(a);
  hx_bitmap_check(b);
  const u64 na = word_count(a);
  const u64 nb = word_count(b);
  const u64 n = na < nb ? na : nb;
  u64* wa = words(a);
  const u64* wb = words(b);
  for (u64 k = 0; k < n; k++) wa[k] |= wb[k];
  // b's bits beyond a's count must not linger in a's padding.
  if (b->count > a->count && na > 0) wa[na - 1] &= last_word_mask(a);
}

void hx_bitmap_clear_all(hx_bitmap_t* b) {
  hx_bitmap_check(b);
  std::memset(words(b), 0, b->byte_length);
}

void hx_bitmap_set_all(hx_bitmap_t* b) {
  hx_bitmap_check(b);
  if (b->count > 0) apply_range(b, 0, b->count, true);
}

u64 hx_bitmap_get_size(const hx_bitmap_t* b) {
  hx_bitmap_check(b);
  return b->count;
}

u64 hx_bitmap_get_byte_length(const hx_bitmap_t* b) {
  hx_bitmap_check(b);
  // Counts the bytes the bits need, not the padded word array: 70 bits give 9 here, while
  // byte_length is 16.
  return b->count / 8 + (b->count % 8 != 0 ? 1 : 0);
}

u64 hx_bitmap_get_memory_size(const hx_bitmap_t* b) {
  hx_bitmap_check(b);
  return b->byte_length + sizeof(hx_bitmap_t);
}

u64* hx_bitmap_get_words(hx_bitmap_t* b) {
  hx_bitmap_check(b);
  return words(b);
}

void hx_bitmap_export_bytes(const hx_bitmap_t* b, u8* bytes, u64 length) {
  HX_ASSERT(length == hx_bitmap_get_byte_length(b), "Bitmap size mismatch.");
  if (length != hx_bitmap_get_byte_length(b)) return;
  const u64* w = words(b);
  for (u64 k = 0; k < length; k++) {
    // The external form puts bit 0 in the top bit of byte 0, so a bitmap with just bit 0 set
    // exports 0x80 first. Taking bytes by shifts makes the result independent of the machine's
    // byte order.
    bytes[k] = reverse_byte(static_cast<u8>(w[k / 8] >> (8 * (k % 8))));
  }
}

void hx_bitmap_import_bytes(hx_bitmap_t* b, const u8* bytes, u64 length) {
  HX_ASSERT(length == hx_bitmap_get_byte_length(b), "Bitmap size mismatch.");
  if (length != hx_bitmap_get_byte_length(b)) return;
  u64* w = words(b);
  for (u64 k = 0; k < word_count(b); k++) {
    u64 word = 0;
    // The second bound stops inside the last word when length is no multiple of 8. With 9 bytes,
    // word 1 takes byte 8 alone and its other bits become 0.
    for (u64 j = 0; j < 8 && k * 8 + j < length; j++) {
      word |= static_cast<u64>(reverse_byte(bytes[k * 8 + j])) << (8 * j);
    }
    w[k] = word;
  }
}

// -------------------------------------------------------------- single bits

bool hx_bitmap_test_bit(const hx_bitmap_t* b, u64 i) {
  hx_bitmap_check(b);
  if (!check_index(b, i, "Tested bit not in bitmap.")) return false;
  return (words(b)[i / 64] >> (i % 64)) & 1;
}

void hx_bitmap_set_bit(hx_bitmap_t* b, u64 i) {
  hx_bitmap_check(b);
  if (!check_index(b, i, "Set bit not in bitmap.")) return;
  words(b)[i / 64] |= u64{1} << (i % 64);
}

void hx_bitmap_clear_bit(hx_bitmap_t* b, u64 i) {
  hx_bitmap_check(b);
  if (!check_index(b, i, "Cleared bit not in bitmap.")) return;
  words(b)[i / 64] &= ~(u64{1} << (i % 64));
}

bool hx_bitmap_test_and_set_bit(hx_bitmap_t* b, u64 i) {
  hx_bitmap_check(b);
  if (!check_index(b, i, "Tested bit not in bitmap.")) return false;
  // A plain read and write, not an atomic step, so threads sharing a bitmap need a lock of their
  // own around this and the other changing calls.
  u64& w = words(b)[i / 64];
  const u64 m = u64{1} << (i % 64);
  const bool was = (w & m) != 0;
  w |= m;
  return was;
}

bool hx_bitmap_test_and_clear_bit(hx_bitmap_t* b, u64 i) {
  hx_bitmap_check(b);
  if (!check_index(b, i, "Tested bit not in bitmap.")) return false;
  u64& w = words(b)[i / 64];
  const u64 m = u64{1} << (i % 64);
  const bool was = (w & m) != 0;
  w &= ~m;
  return was;
}

bool hx_bitmap_toggle_bit(hx_bitmap_t* b, u64 i) {
  hx_bitmap_check(b);
  if (!check_index(b, i, "Tested bit not in bitmap.")) return false;
  u64& w = words(b)[i / 64];
  const u64 m = u64{1} << (i % 64);
  const bool was = (w & m) != 0;
  w ^= m;
  return was;
}

void hx_bitmap_insert_bit(hx_bitmap_t* b, u64 i, bool value) {
  hx_bitmap_check(b);
  if (!check_index(b, i, "Insert bit outside bitmap.")) return;
  u64* w = words(b);
  const u64 k = i / 64;
  // Top-down, so each word takes the carry from its lower neighbour's old
  // top bit before that neighbour changes.
  for (u64 j = word_count(b) - 1; j > k; j--) w[j] = (w[j] << 1) | (w[j - 1] >> 63);
  const u64 off = i % 64;
  const u64 low = (u64{1} << off) - 1;
  // Bits below off stay and the others move up one; the top bit was already carried into the next
  // word, if there is one, by the loop. With off 2, 0b1011 becomes 0b10011 and position 2 is free
  // for the new value.
  w[k] = (w[k] & low) | ((w[k] & ~low) << 1);
  if (value) {
    w[k] |= u64{1} << off;
  } else {
    w[k] &= ~(u64{1} << off);
  }
}

// ------------------------------------------------------------------- ranges

void hx_bitmap_set_range(hx_bitmap_t* b, u64 first, u64 n) {
  hx_bitmap_check(b);
  if (check_range(b, first, n) && n > 0) apply_range(b, first, n, true);
}

void hx_bitmap_clear_range(hx_bitmap_t* b, u64 first, u64 n) {
  hx_bitmap_check(b);
  if (check_range(b, first, n) && n > 0) apply_range(b, first, n, false);
}

u64 hx_bitmap_count_range(const hx_bitmap_t* b, u64 first, u64 n) {
  hx_bitmap_check(b);
  if (!check_range(b, first, n)) return 0;
  return count_checked_range(b, first, n);
}

u64 hx_bitmap_count(const hx_bitmap_t* b) {
  hx_bitmap_check(b);
  // Skips check_range, which would reject the range of an empty bitmap; here such a bitmap counts
  // 0.
  return count_checked_range(b, 0, b->count);
}

u64 hx_bitmap_count_value_range(const hx_bitmap_t* b, bool value, u64 first, u64 n) {
  const u64 set = hx_bitmap_count_range(b, first, n);
  return value ? set : n - set;
}

bool hx_bitmap_find_value_in_range(const hx_bitmap_t* b, bool value, u64 first, u64 n, u64* bit) {
  hx_bitmap_check(b);
  HX_ASSERT(bit != nullptr, "p_bit is NULL.");
  if (bit == nullptr || !check_range(b, first, n) || n == 0) return false;
  const u64 end = first + n;
  const u64 hit = find_forward(b, value, first, end);
  if (hit == end) return false;
  *bit = hit;
  return true;
}

bool hx_bitmap_find_value(const hx_bitmap_t* b, bool value, u64* bit) {
  hx_bitmap_check(b);
  HX_ASSERT(bit != nullptr, "p_bit is NULL.");
  if (bit == nullptr || b->count == 0) return false;
  const u64 hit = find_forward(b, value, 0, b->count);
  if (hit == b->count) return false;
  *bit = hit;
  return true;
}

bool hx_bitmap_find_last_value(const hx_bitmap_t* b, bool value, u64* bit) {
  hx_bitmap_check(b);
  HX_ASSERT(bit != nullptr, "p_bit is NULL.");
  if (bit == nullptr) return false;
  return find_backward(b, value, b->count, bit);
}

bool hx_bitmap_find_set_extent(const hx_bitmap_t* b, u64* first, u64* span) {
  hx_bitmap_check(b);
  HX_ASSERT(first != nullptr && span != nullptr, "p_bit is NULL.");
  if (first == nullptr || span == nullptr) return false;
  const u64 lowest = find_forward(b, true, 0, b->count);
  if (lowest == b->count) return false;
  u64 highest = lowest;
  // The result can be ignored because lowest already proves that a set bit exists. With bits 5 and
  // 9 as the outer ones, first is 5 and the span is 5.
  find_backward(b, true, b->count, &highest);
  *first = lowest;
  *span = highest + 1 - lowest;
  return true;
}

bool hx_bitmap_find_run(const hx_bitmap_t* b, bool value, u64 n, u64* first) {
  hx_bitmap_check(b);
  HX_ASSERT(first != nullptr, "p_first_bit is NULL.");
  if (first == nullptr) return false;
  u64 p = 0;
  while (p < b->count) {
    const u64 start = find_forward(b, value, p, b->count);
    if (start == b->count) return false;
    // The first bit of the opposite value ends the run, or the bitmap's end does. Looking for 3
    // clear bits with bits 0, 3 and 8 set, the run 1 to 2 is too short, the search resumes at 3,
    // and the run from 4 to 7 gives 4.
    const u64 stop = find_forward(b, !value, start, b->count);
    if (stop - start >= n) {
      *first = start;
      return true;
    }
    p = stop;
  }
  return false;
}

bool hx_bitmap_range_equal(const hx_bitmap_t* a, const hx_bitmap_t* b, u64 first_a, u64 first_b,
                           u64 n) {
  hx_bitmap_check(a);
  hx_bitmap_check(b);
  if (!check_range(a, first_a, n, "First bit not in bitmap1.", "Last bit not in bitmap1.") ||
      !check_range(b, first_b, n, "First bit not in bitmap2.", "Last bit not in bitmap2.")) {
    return false;
  }
  for (u64 done = 0; done < n; done += 64) {
    // Each piece is brought to bit 0 by get_bits, so the two ranges may start at different places
    // within a word. 100 bits are compared as 64 and then 36.
    const u64 k = n - done < 64 ? n - done : 64;
    if (get_bits(a, first_a + done, k) != get_bits(b, first_b + done, k)) return false;
  }
  return true;
}

// -------------------------------------------------------------------- dumps

void hx_bitmap_dump_range(const hx_bitmap_t* b, o_stream* stream, const char* title, u64 first,
                          u64 n) {
  hx_bitmap_check(b);
  if (!check_range(b, first, n)) return;
  os_printf(stream, "Bitmap Dump, first=%lu size=%lu\n", first, n);
  if (title != nullptr) os_printf(stream, "%s\n", title);
  // Lines of 70 digits, aligned on the bitmap's own bit numbers.
  char line[72];
  u64 used = 0;
  for (u64 i = first; i < first + n; i++) {
    line[used++] = hx_bitmap_test_bit(b, i) ? '1' : '0';
    // Breaks follow absolute bit numbers, so a dump from bit 60 starts with a line of 10 digits
    // and the next begins at bit 70.
    if (i > 0 && i % 70 == 69) line[used++] = '\n';
    // At most 69 characters are waiting when a digit and a line feed are added, so used reaches 71
    // at most and fits the buffer of 72.
    if (used >= 70) {
      os_put_bytes(stream, line, used);
      used = 0;
    }
  }
  line[used++] = '\n';
  os_put_bytes(stream, line, used);
}

void hx_bitmap_dump(const hx_bitmap_t* b, o_stream* stream, const char* title) {
  hx_bitmap_check(b);
  // Handled here because the range check would assert on an empty bitmap.
  if (b->count == 0) {
    os_put_string(stream, "Bitmap Dump, size=0\n");
    return;
  }
  hx_bitmap_dump_range(b, stream, title, 0, b->count);
}
