/*
 * Finds occurrences of a set of needles in a block of bytes. Creation builds a trie and two shift
 * tables; a search walks the trie at one position and, on a miss, uses a table to skip positions
 * where no needle can start. find_one and find_all scan upwards through forward_core, and
 * find_last scans downwards through reverse_core. Empty needles are answered at the start position
 * before any scan, and the hits at a position come back as a bit mask. Searching only reads the
 * searcher.
 */
#include "halvex/containers/hx_keysearch.h"

#include "halvex/containers/hx_scanner_ahocorasick.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

struct hx_keysearch {
  u64 m;                  // shortest non-empty needle length; 0 when all are empty
  u64 forward[256];       // shift by the window's last byte
  u64 reverse[256];       // shift left by the byte at the window's start
  hx_scanner_trie* trie;  // owned
};

hx_keysearch* hx_keysearch_create(const hx_block* needles, u64 count) {
  hx_scanner_trie* t = hx_scanner_trie_create(needles, count, "hx_keysearch_create");
  if (t == nullptr) return nullptr;
  hx_keysearch* s = static_cast<hx_keysearch*>(mb_allocate(sizeof(hx_keysearch)));
  s->trie = t;
  const hx_scanner_needles* set = hx_scanner_trie_needles(t);
  // Lengths 0, 3 and 5 give shortest 0 and m 3, while 3 and 5 alone give 3 for both. The tables
  // use shortest, the scan window uses m.
  u64 shortest = HX_NONE64;
  u64 m = HX_NONE64;
  for (u64 i = 0; i < set->count; ++i) {
    const u64 n = set->needles[i].length;
    if (n < shortest) shortest = n;
    if (n != 0 && n < m) m = n;
  }
  s->m = m == HX_NONE64 ? 0 : m;
  // Over the shortest length (0 with an empty needle, which makes every
  // shift 1) so that no needle's match can be skipped.
  hx_scanner_shift_forward_reset(s->forward, shortest);
  hx_scanner_shift_reverse_reset(s->reverse, shortest);
  // Only the first `shortest` bytes of each needle enter the tables, so a shift holds for long
  // needles as well as short ones.
  for (u64 i = 0; i < set->count && shortest != 0; ++i) {
    const u8* bytes = static_cast<const u8*>(set->needles[i].address);
    hx_scanner_shift_forward_add(s->forward, bytes, shortest);
    hx_scanner_shift_reverse_add(s->reverse, bytes, shortest);
  }
  // With a shift of 1 reverse_core tries every position; a shift of 0 would keep it at the same p
  // forever.
  if (shortest == 0) {
    for (u64 b = 0; b < 256; ++b) s->reverse[b] = 1;
  }
  return s;
}

void hx_keysearch_destroy(hx_keysearch* s) {
  if (s == nullptr) return;
  hx_scanner_trie_destroy(s->trie);
  mb_free(s);
}

namespace {

// First position p >= from of a hit, with its mask; HX_NONE64 when none.
u64 forward_core(const hx_keysearch* s, const u8* h, u64 from, u64 end, u64* mask) {
  if (s->m == 0) {
    HX_FAIL("The minimum trie needle length must not be zero.");
    return HX_NONE64;
  }
  if (end < from) {
    HX_FAIL("Invalid haystack length.");
    return HX_NONE64;
  }
  // Also keeps end - s->m in the loop condition from wrapping below zero.
  if (end - from < s->m) return HX_NONE64;
  for (u64 p = from; p <= end - s->m;) {
    const u64 hit = hx_scanner_trie_walk(s->trie, h, end, p);
    if (hit != 0) {
      *mask = hit;
      return p;
    }
    // With m 3 and p 10 the shift is looked up by h[12], which is below end because p is at most
    // end - m.
    p += s->forward[h[p + s->m - 1]];
  }
  return HX_NONE64;
}

// Last position p <= start of a hit, with its mask; HX_NONE64 when none.
u64 reverse_core(const hx_keysearch* s, const u8* h, u64 length, u64 start, u64* mask) {
  if (s->m == 0) {
    HX_FAIL("The minimum trie needle length must not be zero.");
    return HX_NONE64;
  }
  if (length < s->m) return HX_NONE64;
  // A start too near the end is pulled back to the last position where a needle fits: length 10, m
  // 3 and start 9 give p 7.
  u64 p = start < length - s->m ? start : length - s->m;
  for (;;) {
    const u64 hit = hx_scanner_trie_walk(s->trie, h, length, p);
    if (hit != 0) {
      *mask = hit;
      return p;
    }
    const u64 shift = s->reverse[h[p]];
    // p is unsigned, so the search ends before the subtraction could wrap, as with p 2 and shift
    // 3.
    if (p < shift) return HX_NONE64;
    p -= shift;
  }
}

}  // namespace

bool hx_keysearch_find_one(const hx_keysearch* s, const void* haystack, u64 length, u64 start,
                           hx_scanner_match* match) {
  if (!hx_scanner_start_ok(length, start)) return false;
  if (hx_scanner_needles_match_empty(hx_scanner_trie_needles(s->trie), start, match)) return true;
  u64 mask = 0;
  // When several needles hit at p, the lowest set bit of the mask picks the one reported.
  const u64 p = forward_core(s, static_cast<const u8*>(haystack), start, length, &mask);
  if (p == HX_NONE64) return false;
  *match = hx_scanner_match{p, static_cast<u64>(__builtin_ctzll(mask))};
  return true;
}

array_t* hx_keysearch_find_all(const hx_keysearch* s, const void* haystack, u64 length, u64 start) {
  array_t* out = array_create(sizeof(hx_scanner_match));
  // A refused start gives an empty array, not NULL.
  if (!hx_scanner_start_ok(length, start)) return out;
  hx_scanner_needles_append_empty(hx_scanner_trie_needles(s->trie), start, out);
  if (s->m == 0) return out;  // only empty needles: nothing more can match
  const u8* h = static_cast<const u8*>(haystack);
  for (u64 from = start;;) {
    u64 mask = 0;
    const u64 p = forward_core(s, h, from, length, &mask);
    if (p == HX_NONE64) break;
    hx_scanner_append_mask(out, p, mask);
    // Moving on by one position, not by the needle's length, also finds overlapping matches. As m
    // is at least 1, from never passes length.
    from = p + 1;
  }
  return out;
}

bool hx_keysearch_find_last(const hx_keysearch* s, const void* haystack, u64 length, u64 start,
                            hx_scanner_match* match) {
  if (!hx_scanner_start_ok(length, start)) return false;
  if (hx_scanner_needles_match_empty(hx_scanner_trie_needles(s->trie), start, match)) return true;
  u64 mask = 0;
  const u64 p = reverse_core(s, static_cast<const u8*>(haystack), length, start, &mask);
  if (p == HX_NONE64) return false;
  *match = hx_scanner_match{p, static_cast<u64>(__builtin_ctzll(mask))};
  return true;
}
