/*
 * Searches a haystack for a set of needles by running one Boyer-Moore-Horspool scan per needle and
 * merging the answers. Creation copies the needles and fills two shift tables for each; the
 * searches then read that state without changing it. Forward scans serve the first match and the
 * full list, reverse scans the last match. The two single-match searches hand the best position so
 * far to the next needle's scan.
 */
#include "halvex/containers/hx_scanner_horspool.h"

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// There is one entry per byte value, so a haystack byte indexes a table directly. In Horspool's
// scheme the needle "abcd" moves forward by 3 on 'a', 2 on 'b', 1 on 'c' and 4 on a byte it lacks.
struct needle_tables {
  u64 forward[256];  // shift by the byte under the needle's last byte
  u64 reverse[256];  // shift left by the byte under the needle's first byte
};

}  // namespace

struct hx_scanner_horspool {
  hx_scanner_needles set;  // the copied needles
  needle_tables* tables;   // one per needle, owned
  u64 shortest;            // shortest needle length
  u64 longest;             // longest needle length
};

hx_scanner_horspool* hx_scanner_horspool_create(const hx_block* needles, u64 count) {
  // Rejected input returns before anything is allocated, so there is nothing to undo.
  if (!hx_scanner_needles_valid(needles, count, "hx_scanner_horspool_create")) return nullptr;
  hx_scanner_horspool* s =
      static_cast<hx_scanner_horspool*>(mb_allocate(sizeof(hx_scanner_horspool)));
  hx_scanner_needles_init(&s->set, needles, count, "hx_scanner_horspool_create");
  // Room for at least one entry is requested, so the size is not zero even for an empty set.
  s->tables = static_cast<needle_tables*>(
      mb_allocate((s->set.count ? s->set.count : 1) * sizeof(needle_tables)));
  s->shortest = HX_NONE64;
  s->longest = 0;
  for (u64 i = 0; i < s->set.count; ++i) {
    const hx_block& n = s->set.needles[i];
    const u8* bytes = static_cast<const u8*>(n.address);
    // The reset has to precede the add, which enters this needle's bytes into a table already set
    // up for its length.
    hx_scanner_shift_forward_reset(s->tables[i].forward, n.length);
    hx_scanner_shift_forward_add(s->tables[i].forward, bytes, n.length);
    hx_scanner_shift_reverse_reset(s->tables[i].reverse, n.length);
    hx_scanner_shift_reverse_add(s->tables[i].reverse, bytes, n.length);
    if (n.length < s->shortest) s->shortest = n.length;
    if (n.length > s->longest) s->longest = n.length;
  }
  return s;
}

void hx_scanner_horspool_destroy(hx_scanner_horspool* s) {
  if (s == nullptr) return;
  // The set is embedded in s, so it must be released before s itself.
  hx_scanner_needles_finalise(&s->set);
  mb_free(s->tables);
  mb_free(s);
}

bool hx_scanner_horspool_find_one(const hx_scanner_horspool* s, const void* haystack, u64 length,
                                  u64 start, hx_scanner_match* match) {
  if (!hx_scanner_start_ok(length, start)) return false;
  if (hx_scanner_needles_match_empty(&s->set, start, match)) return true;
  const u8* h = static_cast<const u8*>(haystack);
  u64 best = length;
  u64 best_needle = HX_NONE64;
  for (u64 i = 0; i < s->set.count; ++i) {
    const hx_block& n = s->set.needles[i];
    if (n.length == 0) {
      HX_FAIL("Zero length needles exist in the main search loop.");
      return false;
    }
    // The start check above keeps start within length, so the subtraction cannot wrap.
    if (n.length > length - start) continue;
    // Only a match that starts before the best so far can win, so the span
    // ends where such a match would have to end.
    const u64 end = best + n.length < length ? best + n.length : length;
    const u64 p = hx_scanner_horspool_forward(h, start, end, static_cast<const u8*>(n.address),
                                              n.length, s->tables[i].forward);
    // The comparison is strict, so on a tie the needle with the lower index, tried earlier, keeps
    // its place.
    if (p != HX_NONE64 && (best_needle == HX_NONE64 || p < best)) {
      best = p;
      best_needle = i;
    }
  }
  if (best_needle == HX_NONE64) return false;
  *match = hx_scanner_match{best, best_needle};
  return true;
}

array_t* hx_scanner_horspool_find_all(const hx_scanner_horspool* s, const void* haystack,
                                      u64 length, u64 start) {
  array_t* out = array_create(sizeof(hx_scanner_match));
  if (!hx_scanner_start_ok(length, start)) return out;
  hx_scanner_needles_append_empty(&s->set, start, out);
  const u8* h = static_cast<const u8*>(haystack);
  for (u64 i = 0; i < s->set.count; ++i) {
    const hx_block& n = s->set.needles[i];
    if (n.length == 0 || n.length > length) continue;
    for (u64 from = start;;) {
      const u64 p = hx_scanner_horspool_forward(h, from, length, static_cast<const u8*>(n.address),
                                                n.length, s->tables[i].forward);
      if (p == HX_NONE64) break;
      hx_scanner_match m{p, i};
      array_append(out, &m);
      // Moving on by one byte instead of the needle's length keeps overlapping matches: "aa" in
      // "aaa" is listed at 0 and at 1.
      from = p + 1;
    }
  }
  return out;
}

bool hx_scanner_horspool_find_last(const hx_scanner_horspool* s, const void* haystack, u64 length,
                                   u64 start, hx_scanner_match* match) {
  if (!hx_scanner_start_ok(length, start)) return false;
  if (hx_scanner_needles_match_empty(&s->set, start, match)) return true;
  const u8* h = static_cast<const u8*>(haystack);
  u64 best = 0;
  u64 best_needle = HX_NONE64;
  for (u64 i = 0; i < s->set.count; ++i) {
    const hx_block& n = s->set.needles[i];
    const u64 p = hx_scanner_horspool_reverse(
        h, length, start, best, static_cast<const u8*>(n.address), n.length, s->tables[i].reverse);
    // A first match at position 0 is not greater than the initial best of 0; the test on
    // best_needle is what lets it in.
    if (p != HX_NONE64 && (best_needle == HX_NONE64 || p > best)) {
      best = p;
      best_needle = i;
    }
  }
  if (best_needle == HX_NONE64) return false;
  *match = hx_scanner_match{best, best_needle};
  return true;
}
