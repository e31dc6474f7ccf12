/*
 * Finds needles by comparing them with the haystack at one position after another. Creation only
 * copies the needles, and the three searches share matches_at for the comparison. Positions form
 * the outer loop and needle indices the inner one, so the first hit settles a single-match search
 * and the full list comes out in order without sorting. Empty needles are dealt with before the
 * loops.
 */
#include "halvex/containers/hx_scanner_linear.h"

#include <cstring>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

struct hx_scanner_linear {
  hx_scanner_needles set;  // the copied needles
};

hx_scanner_linear* hx_scanner_linear_create(const hx_block* needles, u64 count) {
  if (!hx_scanner_needles_valid(needles, count, "hx_scanner_linear_create")) return nullptr;
  hx_scanner_linear* s = static_cast<hx_scanner_linear*>(mb_allocate(sizeof(hx_scanner_linear)));
  hx_scanner_needles_init(&s->set, needles, count, "hx_scanner_linear_create");
  return s;
}

void hx_scanner_linear_destroy(hx_scanner_linear* s) {
  if (s == nullptr) return;
  hx_scanner_needles_finalise(&s->set);
  mb_free(s);
}

namespace {

// True when needle i matches at p. Empty needles are answered before the
// loops ever run, so meeting one here is a fault of this module.
bool matches_at(const hx_scanner_linear* s, u64 i, const u8* h, u64 length, u64 p) {
  const hx_block& n = s->set.needles[i];
  if (n.length == 0) {
    HX_FAIL("Zero needles exist in the main search loop");
    return false;
  }
  // Callers keep p below length, so length - p cannot wrap. The length test comes first to stop
  // memcmp from reading past the end: at p = 3 of 4 bytes, a 2-byte needle fails on 2 <= 1.
  return n.length <= length - p && std::memcmp(h + p, n.address, n.length) == 0;
}

}  // namespace

bool hx_scanner_linear_find_one(const hx_scanner_linear* s, const void* haystack, u64 length,
                                u64 start, hx_scanner_match* match) {
  if (!hx_scanner_start_ok(length, start)) return false;
  if (hx_scanner_needles_match_empty(&s->set, start, match)) return true;
  const u8* h = static_cast<const u8*>(haystack);
  // With start equal to length the body does not run and the answer is false.
  for (u64 p = start; p < length; ++p) {
    for (u64 i = 0; i < s->set.count; ++i) {
      if (matches_at(s, i, h, length, p)) {
        *match = hx_scanner_match{p, i};
        return true;
      }
    }
  }
  return false;
}

array_t* hx_scanner_linear_find_all(const hx_scanner_linear* s, const void* haystack, u64 length,
                                    u64 start) {
  array_t* out = array_create(sizeof(hx_scanner_match));
  if (!hx_scanner_start_ok(length, start)) return out;
  hx_scanner_needles_append_empty(&s->set, start, out);
  const u8* h = static_cast<const u8*>(haystack);
  for (u64 p = start; p < length; ++p) {
    for (u64 i = 0; i < s->set.count; ++i) {
      // matches_at treats an empty needle as a failure, so it must not be reached with one.
      if (s->set.needles[i].length == 0) continue;  // listed at start above
      if (matches_at(s, i, h, length, p)) {
        hx_scanner_match m{p, i};
        array_append(out, &m);
      }
    }
  }
  return out;
}

bool hx_scanner_linear_find_last(const hx_scanner_linear* s, const void* haystack, u64 length,
                                 u64 start, hx_scanner_match* match) {
  if (!hx_scanner_start_ok(length, start)) return false;
  if (hx_scanner_needles_match_empty(&s->set, start, match)) return true;
  const u8* h = static_cast<const u8*>(haystack);
  // The test reads p before the decrement, so start = 2 visits 2, 1 and 0 and then stops, although
  // p is unsigned.
  for (u64 p = start + 1; p-- > 0;) {
    // start may equal length, where there is no byte to compare.
    if (p >= length) continue;
    for (u64 i = 0; i < s->set.count; ++i) {
      if (matches_at(s, i, h, length, p)) {
        *match = hx_scanner_match{p, i};
        return true;
      }
    }
  }
  return false;
}
