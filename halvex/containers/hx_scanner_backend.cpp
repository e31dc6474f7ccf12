/*
 * Gives the scanner back ends their common parts: owned copies of the needles, the answers for
 * empty needles, the start check, and Horspool searching in both directions. A shift table must be
 * reset before needles are added to it, and a search needs the table built for its own direction
 * and needle length. The searches compare bytes at the current alignment and use the table only to
 * decide how far to move.
 */
#include "halvex/containers/hx_scanner_backend.h"

#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

bool hx_scanner_needles_valid(const hx_block* needles, u64 count, const char* who) {
  if (count == 0) {
    HX_FAIL("%s: No needles specified.", who);
    return false;
  }
  if (needles == nullptr) {
    HX_FAIL("%s: NULL needles specified.", who);
    return false;
  }
  return true;
}

void hx_scanner_needles_init(hx_scanner_needles* set, const hx_block* needles, u64 count,
                             const char* who) {
  // Emptied before the check, so a refused call leaves a count of 0 and not stray values.
  set->needles = nullptr;
  set->count = 0;
  if (!hx_scanner_needles_valid(needles, count, who)) return;
  set->needles = static_cast<hx_block*>(mb_allocate(count * sizeof(hx_block)));
  for (u64 i = 0; i < count; ++i) {
    const hx_block& n = needles[i];
    // An empty needle keeps its slot, and so its index, without an allocation.
    if (n.length == 0) {
      set->needles[i] = hx_block{nullptr, 0};
      continue;
    }
    void* copy = mb_allocate(n.length);
    std::memcpy(copy, n.address, n.length);
    set->needles[i] = hx_block{copy, n.length};
  }
  set->count = count;
}

void hx_scanner_needles_finalise(hx_scanner_needles* set) {
  for (u64 i = 0; i < set->count; ++i) mb_free(set->needles[i].address);
  mb_free(set->needles);
  set->needles = nullptr;
  set->count = 0;
}

u64 hx_scanner_needles_first_empty(const hx_scanner_needles* set) {
  for (u64 i = 0; i < set->count; ++i) {
    if (set->needles[i].length == 0) return i;
  }
  return HX_NONE64;
}

bool hx_scanner_needles_match_empty(const hx_scanner_needles* set, u64 start,
                                    hx_scanner_match* match) {
  const u64 empty = hx_scanner_needles_first_empty(set);
  if (empty == HX_NONE64) return false;
  *match = hx_scanner_match{start, empty};
  return true;
}

void hx_scanner_needles_append_empty(const hx_scanner_needles* set, u64 start, array_t* matches) {
  for (u64 i = 0; i < set->count; ++i) {
    if (set->needles[i].length != 0) continue;
    hx_scanner_match m{start, i};
    array_append(matches, &m);
  }
}

bool hx_scanner_start_ok(u64 length, u64 start) {
  if (start <= length) return true;
  HX_FAIL("Start beyond the haystack.");
  return false;
}

void hx_scanner_shift_forward_reset(u64 table[256], u64 length) {
  // A shift of 0 would keep a search at the same alignment for ever.
  const u64 v = length == 0 ? 1 : length;
  for (u64 b = 0; b < 256; ++b) table[b] = v;
}

void hx_scanner_shift_forward_add(u64 table[256], const u8* needle, u64 length) {
  if (length == 0) return;
  for (u64 i = 0; i + 1 < length; ++i) {
    const u64 shift = length - 1 - i;
    // Keeps the smallest request, so no needle's match is jumped over. In "abcad" the byte a asks
    // for 4 at index 0 and for 1 at index 3, and 1 stays.
    if (shift < table[needle[i]]) table[needle[i]] = shift;
  }
  // A window ending in the needle's final byte may be one step short of a
  // match; a shift of one is always safe there.
  table[needle[length - 1]] = 1;
}

void hx_scanner_shift_reverse_reset(u64 table[256], u64 length) {
  for (u64 b = 0; b < 256; ++b) table[b] = length;
}

void hx_scanner_shift_reverse_add(u64 table[256], const u8* needle, u64 length) {
  for (u64 i = length; i-- > 0;) {
    // Index 0 would give a shift of 0, so it is raised to 1.
    const u64 shift = i == 0 ? 1 : i;
    if (shift < table[needle[i]]) table[needle[i]] = shift;
  }
}

u64 hx_scanner_horspool_forward(const u8* haystack, u64 from, u64 end, const u8* needle, u64 length,
                                const u64 forward[256]) {
  // The first test keeps end - length from wrapping in the second and in the loop.
  if (end < length || from > end - length) return HX_NONE64;
  const u8 last = needle[length - 1];
  for (u64 p = from; p <= end - length;) {
    const u8 c = haystack[p + length - 1];
    if (c == last && std::memcmp(haystack + p, needle, length - 1) == 0) return p;
    // With "abcad" in "xxabcad", alignment 0 ends on c, whose shift is 2, and alignment 2 matches.
    p += forward[c];
  }
  return HX_NONE64;
}

u64 hx_scanner_horspool_reverse(const u8* haystack, u64 haystack_length, u64 start, u64 limit,
                                const u8* needle, u64 length, const u64 reverse[256]) {
  if (haystack_length < length) return HX_NONE64;
  // Starts at the last alignment where the whole needle still fits, or at start if that is lower.
  u64 p = start < haystack_length - length ? start : haystack_length - length;
  const u8 first = needle[0];
  while (p >= limit) {
    const u8 c = haystack[p];
    if (c == first && std::memcmp(haystack + p + 1, needle + 1, length - 1) == 0) return p;
    const u64 shift = reverse[c];
    // Stops before p would fall below limit, which also prevents an unsigned wrap when limit is 0.
    if (p < limit + shift) break;
    p -= shift;
  }
  return HX_NONE64;
}
