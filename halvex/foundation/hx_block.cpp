// Memory blocks: raw byte ranges and the block descriptor.
#include "halvex/foundation/hx_block.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_char.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// The code works on two levels: functions on raw pointers with a length, and functions on a
// descriptor that pairs an address with a length and mostly forwards to the first group. A
// descriptor is valid when the address is NULL exactly if the length is 0, so an empty block has a
// single form. Failed checks report through HX_FAIL and then return a neutral result or leave the
// data alone, in case the handler returns. Descriptors and the buffers made here come from
// mb_allocate, and the destroy functions differ in whether they release the data too.
const u8* bytes_of(const void* p) { return static_cast<const u8*>(p); }

// The invariant without the NULL test, for the creators' own messages.
bool invariant_holds(const void* address, u64 length) {
  if (address != nullptr && length == 0) {
    HX_FAIL("Block address is != NULL, but length is 0.");
    return false;
  }
  if (address == nullptr && length != 0) {
    HX_FAIL("Block length is != 0, but address is NULL.");
    return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------ byte ranges

void hx_block_move_bytes(void* dst, const void* src, u64 n) {
  // The length test matters because empty blocks have a NULL address, which memmove may not be
  // given even for zero bytes. Overlapping ranges are allowed here.
  if (n != 0) std::memmove(dst, src, n);
}

// The two ranges must not overlap; hx_block_move_bytes is the one to use when they may.
void hx_block_copy_bytes(void* dst, const void* src, u64 n) {
  if (n != 0) std::memcpy(dst, src, n);
}

void hx_block_fill_bytes(void* dst, u64 n, u8 value) {
  if (n != 0) std::memset(dst, value, n);
}

bool hx_block_bytes_all_equal(const void* bytes, u64 n, u8 value) {
  // Must come first: with n = 0 there is no first byte to read and n - 1 would wrap to a huge
  // length.
  if (n == 0) return true;
  // The first byte matches, so the range equals itself shifted by one.
  return bytes_of(bytes)[0] == value &&
         std::memcmp(bytes_of(bytes), bytes_of(bytes) + 1, n - 1) == 0;
}

u64 hx_block_count_byte(const void* bytes, u64 n, u8 value) {
  u64 count = 0;
  for (u64 i = 0; i < n; i++) count += bytes_of(bytes)[i] == value;
  return count;
}

// A miss is reported as n, one past the last valid index, so callers compare the result with the
// length.
u64 hx_block_first_index_bytes(const void* bytes, u64 n, u8 value) {
  if (n == 0) return 0;
  const void* hit = std::memchr(bytes, value, n);
  return hit == nullptr ? n : static_cast<u64>(bytes_of(hit) - bytes_of(bytes));
}

u64 hx_block_last_index_bytes(const void* bytes, u64 n, u8 value) {
  if (n == 0) return 0;
  // Searches from the end and, like the forward search, reports a miss as n.
  const void* hit = memrchr(bytes, value, n);
  return hit == nullptr ? n : static_cast<u64>(bytes_of(hit) - bytes_of(bytes));
}

u64 hx_block_last_other_index_bytes(const void* bytes, u64 n, u8 value) {
  // The test happens before the decrement, so i runs from n - 1 down to 0 and the unsigned index
  // never wraps inside the body. For bytes 5, 0, 0 and value 0 the result is index 0, which is why
  // a miss needs HX_NONE64.
  for (u64 i = n; i-- > 0;) {
    if (bytes_of(bytes)[i] != value) return i;
  }
  return HX_NONE64;
}

i32 hx_block_compare_bytes_nocase(const void* a, u64 na, const void* b, u64 nb) {
  return hx_char_compare_counted({static_cast<const char*>(a), na},
                                 {static_cast<const char*>(b), nb}, true);
}

void hx_block_xor_bytes(void* dst, const void* a, const void* b, u64 n) {
  u8* d = static_cast<u8*>(dst);
  // dst may be the same range as a or b, since each position is read before it is written.
  for (u64 i = 0; i < n; i++) d[i] = bytes_of(a)[i] ^ bytes_of(b)[i];
}

u64 hx_block_xor_into_bytes(void* dst, const void* src, u64 n) {
  u8* d = static_cast<u8*>(dst);
  for (u64 i = 0; i < n; i++) d[i] ^= bytes_of(src)[i];
  return n;
}

void hx_block_swap_bytes(void* a, void* b, u64 n) {
  u8* x = static_cast<u8*>(a);
  u8* y = static_cast<u8*>(b);
  // Half-open ranges that only touch pass this test, and hx_block_rotate_bytes depends on that
  // when it swaps neighbours. Identical non-empty ranges count as overlapping.
  if (n != 0 && x < y + n && y < x + n) {
    HX_FAIL("Overlapping argument blocks.");
    return;
  }
  u8 buf[256];
  while (n > 0) {
    // Works in pieces of at most 256 bytes through the stack buffer, so 600 bytes take passes of
    // 256, 256 and 88.
    const u64 step = n < sizeof buf ? n : sizeof buf;
    std::memcpy(buf, x, step);
    std::memcpy(x, y, step);
    std::memcpy(y, buf, step);
    x += step;
    y += step;
    n -= step;
  }
}

void hx_block_rotate_bytes(void* start, void* middle, void* end) {
  u8* s = static_cast<u8*>(start);
  u8* m = static_cast<u8*>(middle);
  u8* e = static_cast<u8*>(end);
  if (s > m || m > e) {
    HX_FAIL("Args out of order.");
    return;
  }
  // Swap the shorter part with the far end of the longer one until the two
  // parts have equal length; no extra memory.
  u64 left = m - s;
  u64 right = e - m;
  // Rotating "abcde" with the middle at 2: the parts are 2 and 3 long, so "ab" is swapped with the
  // last two bytes, giving "decab". Parts of 2 and 1 remain, and swapping one byte gives "cedab".
  // The last equal parts of 1 and 1 give "cdeab". An empty part skips the loop, as nothing has to
  // move.
  while (left != 0 && right != 0) {
    if (left == right) {
      hx_block_swap_bytes(s, m, left);
      return;
    }
    if (left < right) {
      // [s,m) goes to the end: swap it with the last `left` bytes.
      hx_block_swap_bytes(s, e - left, left);
      // The bytes just moved to the end are in their final place, so the open range shrinks from
      // the right; the other branch shrinks it from the left.
      e -= left;
      right -= left;
    } else {
      // [m,e) goes to the front: swap it with the first `right` bytes.
      hx_block_swap_bytes(s, m, right);
      s += right;
      left -= right;
    }
    m = s + left;
  }
}

void hx_block_fill_pattern_bytes(void* dst, u64 n, const u8* pattern, u64 plen) {
  // Checked even when n is 0, and needed before the division by plen below.
  if (plen == 0) {
    HX_FAIL("Sequence length must be greater than zero.");
    return;
  }
  u8* d = static_cast<u8*>(dst);
  if (n == 0) return;
  const u64 first = plen < n ? plen : n;
  std::memcpy(d, pattern, first);
  // Doubling copy: each pass copies whole patterns already written, so the
  // phase is kept and the work is O(n) with large memcpy calls.
  u64 done = first;
  while (done < n) {
    // Rounding down to whole patterns keeps the next byte in phase. With plen 3 and n 20, `done`
    // goes 3, 6, 12 and then 20, the last step being cut to 8. The step never exceeds `done`, so
    // source and target do not overlap.
    const u64 chunk = (done / plen) * plen;
    const u64 step = chunk < n - done ? chunk : n - done;
    std::memcpy(d + done, d, step);
    done += step;
  }
}

bool hx_block_matches_pattern_bytes(const void* bytes, u64 n, const u8* pattern, u64 plen) {
  if (plen == 0) {
    HX_FAIL("Sequence length must be greater than zero.");
    return false;
  }
  const u8* b = bytes_of(bytes);
  // A range shorter than the pattern is compared with the pattern's start only, and a cut-off last
  // repeat is accepted: "ababa" matches "ab", and an empty range matches any pattern.
  const u64 first = plen < n ? plen : n;
  if (first != 0 && std::memcmp(b, pattern, first) != 0) return false;
  // The rest must repeat the bytes one pattern length earlier.
  return n <= plen || std::memcmp(b + plen, b, n - plen) == 0;
}

// ------------------------------------------------------------ descriptors

bool hx_block_check(const hx_block* b) {
  if (b == nullptr) {
    HX_FAIL("Passed NULL block object.");
    return false;
  }
  return invariant_holds(b->address, b->length);
}

// Stores the pair only when it is valid; a refused pair leaves the old fields as they were. The
// previous address is overwritten and not freed, so the caller has to deal with it first.
void hx_block_set(hx_block* b, void* address, u64 length) {
  if (b == nullptr) {
    HX_FAIL("p_block is NULL");
    return;
  }
  if (address == nullptr && length != 0) {
    HX_FAIL("Length is not 0, but blk_adr is NULL");
    return;
  }
  if (address != nullptr && length == 0) {
    HX_FAIL("blk_adr is not NULL, but length is 0");
    return;
  }
  b->address = address;
  b->length = length;
}

void hx_block_init_zeroed(hx_block* b, u64 length) {
  // The old fields are never read, so the descriptor may be raw memory, as it is in
  // hx_block_create_zeroed. Data it already held would be lost.
  b->address = nullptr;
  b->length = 0;
  if (length == 0) return;
  b->address = mb_allocate(length);
  std::memset(b->address, 0, length);
  b->length = length;
}

hx_block* hx_block_create(void* address, u64 length) {
  // Checked before anything is allocated; a refused pair gives the empty
  // block when the assertion handler returns.
  hx_block checked{nullptr, 0};
  hx_block_set(&checked, address, length);
  // The descriptor takes the caller's address as it is, without copying the bytes. Since
  // hx_block_destroy hands that address to mb_free, a buffer from elsewhere calls for
  // hx_block_destroy_descriptor.
  hx_block* b = static_cast<hx_block*>(mb_allocate(sizeof(hx_block)));
  *b = checked;
  return b;
}

hx_block* hx_block_create_zeroed(u64 length) {
  hx_block* b = static_cast<hx_block*>(mb_allocate(sizeof(hx_block)));
  hx_block_init_zeroed(b, length);
  return b;
}

hx_block* hx_block_create_copy(const void* bytes, u64 length) {
  // The outcome is kept for later instead of returning at once, so the caller still gets an empty
  // descriptor for a refused pair.
  const bool valid = invariant_holds(bytes, length);
  hx_block* b = static_cast<hx_block*>(mb_allocate(sizeof(hx_block)));
  b->address = nullptr;
  b->length = 0;
  if (!valid || length == 0) return b;
  b->address = mb_allocate(length);
  std::memcpy(b->address, bytes, length);
  b->length = length;
  return b;
}

hx_block* hx_block_duplicate(const hx_block* b) {
  if (!hx_block_check(b)) return nullptr;
  // The bytes are copied, so both blocks can be changed and destroyed independently.
  return hx_block_create_copy(b->address, b->length);
}

void* hx_block_get_address(const hx_block* b) {
  hx_block_check(b);
  return b->address;
}

u64 hx_block_get_length(const hx_block* b) {
  hx_block_check(b);
  return b->length;
}

bool hx_block_is_empty(const hx_block* b) {
  hx_block_check(b);
  return b->length == 0;
}

void hx_block_free_data(hx_block* b) {
  if (!hx_block_check(b)) return;
  mb_free(b->address);
  // Resetting both fields restores the empty form, so the descriptor can be used again and a later
  // destroy does not free the same data twice.
  b->address = nullptr;
  b->length = 0;
}

void hx_block_destroy(hx_block* b) {
  // NULL is silently accepted here, while hx_block_free_data and hx_block_destroy_descriptor
  // assert on it.
  if (b == nullptr) return;
  mb_free(b->address);
  mb_free(b);
}

void hx_block_destroy_descriptor(hx_block* b) {
  if (!hx_block_check(b)) return;
  // Only the descriptor goes; whoever else holds the address stays responsible for the data.
  mb_free(b);
}

void hx_block_copy(hx_block* dst, const hx_block* src, u64 n) {
  if (!hx_block_check(dst) || !hx_block_check(src)) return;
  // Zero means as much as fits both: a destination of 10 and a source of 6 copy 6 bytes. An
  // explicit n has to fit both lengths or nothing is copied.
  if (n == 0) n = dst->length < src->length ? dst->length : src->length;
  if (n > dst->length) {
    HX_FAIL("Destination length too short");
    return;
  }
  if (n > src->length) {
    HX_FAIL("Source length too short");
    return;
  }
  hx_block_move_bytes(dst->address, src->address, n);
}

void hx_block_copy_from_bytes(hx_block* dst, const void* src, u64 n) {
  if (!hx_block_check(dst)) return;
  if (src == nullptr) {
    HX_FAIL("Source is NULL");
    return;
  }
  // Zero means the whole destination, so src must then provide dst->length bytes; its real size
  // cannot be checked here.
  if (n == 0) n = dst->length;
  if (n > dst->length) {
    HX_FAIL("Destination length too short");
    return;
  }
  hx_block_move_bytes(dst->address, src, n);
}

// Cuts to the shorter length without an assertion, and a longer destination keeps its remaining
// bytes.
void hx_block_copy_truncated(hx_block* dst, const hx_block* src) {
  hx_block_move_bytes(dst->address, src->address,
                      dst->length < src->length ? dst->length : src->length);
}

bool hx_block_contains_range(const hx_block* b, const void* p, u64 n) {
  if (!hx_block_check(b)) return false;
  if (p == nullptr) {
    HX_FAIL("Pointer to check is NULL");
    return false;
  }
  // An empty block contains nothing, not even a range of zero bytes. In any other block a
  // zero-length range may also start at the end: with length 16, offset 16 and n = 0 pass, as do
  // offset 12 and n = 4, but not n = 5.
  if (b->length == 0) return false;
  const u8* lo = bytes_of(b->address);
  const u8* q = bytes_of(p);
  // Written without forming p + n, which may lie outside any object.
  return q >= lo && static_cast<u64>(q - lo) <= b->length &&
         n <= b->length - static_cast<u64>(q - lo);
}

bool hx_block_is_end(const hx_block* b, const void* p) {
  if (!hx_block_check(b)) return false;
  // For an empty block the end is the NULL address, so a NULL p yields true.
  return p == bytes_of(b->address) + b->length;
}

bool hx_block_equal(const hx_block* a, const hx_block* b) {
  // Lengths are compared first, so the byte comparison can use one length for both sides.
  return a->length == b->length && hx_char_bytes_equal(a->address, b->address, a->length);
}

i32 hx_block_binary_compare(const hx_block* a, const hx_block* b) {
  return hx_char_compare_bytes(a->address, a->length, b->address, b->length);
}

i32 hx_block_compare_aligned(const hx_block* a, const hx_block* b) {
  return hx_char_compare_aligned(a->address, a->length, b->address, b->length);
}

bool hx_block_has_nul(const hx_block* b) { return hx_char_has_nul(b->address, b->length); }

bool hx_block_contains_byte(const hx_block* b, u8 value) {
  // The search returns the length on a miss; an empty block gives 0 for both sides and so false.
  return hx_block_first_index_bytes(b->address, b->length, value) != b->length;
}

bool hx_block_all_equal(const hx_block* b, u8 value) {
  // True for an empty block, which has no byte that differs.
  return hx_block_bytes_all_equal(b->address, b->length, value);
}

u64 hx_block_count(const hx_block* b, u8 value) {
  return hx_block_count_byte(b->address, b->length, value);
}

u64 hx_block_last_index(const hx_block* b, u8 value) {
  return hx_block_last_index_bytes(b->address, b->length, value);
}

void hx_block_fill(hx_block* b, u8 value) { hx_block_fill_bytes(b->address, b->length, value); }
void hx_block_zero(hx_block* b) { hx_block_fill_bytes(b->address, b->length, 0); }

// Combines only the shorter length and returns that number of bytes; anything beyond it in dst
// stays unchanged.
u64 hx_block_xor(hx_block* dst, const hx_block* src) {
  return hx_block_xor_into_bytes(dst->address, src->address,
                                 dst->length < src->length ? dst->length : src->length);
}

void hx_block_swap(hx_block* a, hx_block* b) {
  if (a->length != b->length) {
    HX_FAIL("Different sized blocks.");
    return;
  }
  // Exchanges the contents while both descriptors keep their addresses, so pointers into either
  // block stay valid but see the other's bytes.
  hx_block_swap_bytes(a->address, b->address, a->length);
}

void hx_block_gather_ropes(hx_block* dst, rope* const* ropes, u64 count) {
  if (!hx_block_check(dst)) return;
  u64 at = 0;
  for (u64 i = 0; i < count; i++) {
    const u64 n = rope_length(ropes[i]);
    // `at` never exceeds the block's length, so the subtraction cannot wrap. With a block of 10
    // and ropes of 4, 5 and 3 bytes, the third finds only 1 byte left and asserts, and the first 9
    // bytes remain written.
    if (n > dst->length - at) {
      HX_FAIL("Block too small");
      return;
    }
    hx_block_copy_bytes(static_cast<u8*>(dst->address) + at, rope_data(ropes[i]), n);
    at += n;
  }
}
