/*
 * Picks one of four byte-pattern search back ends from the number and lengths of the needles,
 * builds it, and forwards searches to it. Creation stores the chosen type beside an untyped back
 * end pointer, and later calls switch on that type to cast the pointer back, so the two fields
 * must stay in step for the life of the object. Searches check the guards first, then compare
 * start with length, then dispatch. The full search also sorts the Horspool result, which arrives
 * grouped by needle.
 */
#include "halvex/containers/hx_scanner.h"

#include <algorithm>

#include "halvex/containers/hx_keysearch.h"
#include "halvex/containers/hx_scanner_ahocorasick.h"
#include "halvex/containers/hx_scanner_horspool.h"
#include "halvex/containers/hx_scanner_linear.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

// The guard words are the first and last fields, so hx_scanner_check can notice an overwrite at
// either end of the object.
struct hx_scanner {
  u32 mag1;
  u32 type;       // 1-4
  // Bounds how far hx_scanner_find_here looks past start.
  u64 longest;    // the largest needle length
  u64 count;      // needles
  void* backend;  // the back end of `type`
  u32 mag2;
};

// Compares rough costs: the sum of 1/length for Horspool, the needle count for linear, 1 for the
// trie and 1/shortest for keysearch. With lengths 4 and 2 the sum is 0.75, below the count of 2,
// so Horspool leads until 1/2 beats 0.75 and keysearch is returned. With lengths 1 and 4 the sum
// of 1.25 exceeds 1, the trie takes over, and 1/1 is not below 1, so it stays.
u32 hx_scanner_choose_type(const hx_block* needles, u64 count) {
  if (count == 0) return HX_SCANNER_LINEAR;
  // Estimated search costs per haystack byte, in single precision.
  const float n = static_cast<float>(count);
  float s = 0;
  u64 shortest = ~u64{0};
  for (u64 i = 0; i < count; i++) {
    // An empty needle is charged a full 1, which also avoids dividing by zero.
    s += needles[i].length == 0 ? 1.0f : 1.0f / static_cast<float>(needles[i].length);
    shortest = std::min(shortest, needles[i].length);
  }
  u32 candidate;
  float cost;
  // A needle longer than one byte pulls the sum below the count. A single needle is settled inside
  // these branches and never reaches the trie types.
  if (s < n) {
    if (count == 1) return HX_SCANNER_HORSPOOL;
    candidate = HX_SCANNER_HORSPOOL;
    cost = s;
  } else {
    if (count == 1) return HX_SCANNER_LINEAR;
    candidate = HX_SCANNER_LINEAR;
    cost = n;
  }
  if (cost > 1.0f) {
    // With an empty needle 1/shortest has no value, so keysearch cannot compete and the trie is
    // final.
    if (shortest == 0) return HX_SCANNER_TRIE;
    candidate = HX_SCANNER_TRIE;
    cost = 1.0f;
  }
  if (shortest > 0 && 1.0f / static_cast<float>(shortest) < cost) return HX_SCANNER_KEYSEARCH;
  return candidate;
}

hx_scanner* hx_scanner_create(const hx_block* needles, u64 count) {
  return hx_scanner_create_typed(HX_SCANNER_AUTO, needles, count);
}

// Both refusals come before the allocation, so they leave nothing to free. The automatic type is
// resolved before it is stored, which means sc->type holds a value from 1 to 4 and the later
// switches need no case for 0.
hx_scanner* hx_scanner_create_typed(u32 type, const hx_block* needles, u64 count) {
  if (count == 0) {
    HX_FAIL("hx_scanner_create: No needles specified.");
    return nullptr;
  }
  if (type > HX_SCANNER_KEYSEARCH) {
    HX_FAIL("Unknown scanner type for creation.");
    return nullptr;
  }
  if (type == HX_SCANNER_AUTO) type = hx_scanner_choose_type(needles, count);
  hx_scanner* sc = static_cast<hx_scanner*>(mb_allocate(sizeof(hx_scanner)));
  sc->type = type;
  sc->count = count;
  sc->longest = 0;
  for (u64 i = 0; i < count; i++) sc->longest = std::max(sc->longest, needles[i].length);
  switch (type) {
    case HX_SCANNER_LINEAR:
      sc->backend = hx_scanner_linear_create(needles, count);
      break;
    case HX_SCANNER_HORSPOOL:
      sc->backend = hx_scanner_horspool_create(needles, count);
      break;
    case HX_SCANNER_TRIE:
      sc->backend = hx_scanner_ahocorasick_create(needles, count);
      break;
    // Only keysearch arrives here, because larger values were refused above and 0 has been
    // replaced.
    default:
      sc->backend = hx_keysearch_create(needles, count);
      break;
  }
  // Set last, once the other fields and the back end pointer are filled in.
  hx_guard_set(sc, HX_SCANNER_MAG1, HX_SCANNER_MAG2);
  return sc;
}

// The strength argument is ignored; callers get the same check whatever they pass.
void hx_scanner_check(const hx_scanner* sc, hx_check_strength) {
  HX_GUARD_CHECK(sc, HX_SCANNER_MAG1, HX_SCANNER_MAG2, "hx_scanner_check: Scanner is NULL.",
                 "hx_scanner_check: Scanner MAG1.", "hx_scanner_check: Scanner MAG2.");
}

u32 hx_scanner_get_type(const hx_scanner* sc) {
  hx_scanner_check(sc, HX_CHECK_LIGHT);
  return sc->type;
}

namespace {

// Shared by find_one and find_here, which have already checked the guards and start. The caller
// passes its own text in `unknown`, so a failure is reported under the right name.
bool backend_find_one(const hx_scanner* sc, const u8* haystack, u64 length, u64 start,
                      hx_scanner_match* out, const char* unknown) {
  switch (sc->type) {
    case HX_SCANNER_LINEAR:
      return hx_scanner_linear_find_one(static_cast<hx_scanner_linear*>(sc->backend), haystack,
                                        length, start, out);
    case HX_SCANNER_HORSPOOL:
      return hx_scanner_horspool_find_one(static_cast<hx_scanner_horspool*>(sc->backend), haystack,
                                          length, start, out);
    case HX_SCANNER_TRIE:
      return hx_scanner_ahocorasick_find_one(static_cast<hx_scanner_ahocorasick*>(sc->backend),
                                             haystack, length, start, out);
    case HX_SCANNER_KEYSEARCH:
      return hx_keysearch_find_one(static_cast<hx_keysearch*>(sc->backend), haystack, length, start,
                                   out);
    default:
      HX_FAIL("%s", unknown);
      return false;
  }
}

int by_position_then_needle(const void* a, const void* b) {
  const auto* x = static_cast<const hx_scanner_match*>(a);
  const auto* y = static_cast<const hx_scanner_match*>(b);
  // Compared rather than subtracted, since the difference of two u64 values need not fit an int.
  if (x->position != y->position) return x->position < y->position ? -1 : 1;
  if (x->needle != y->needle) return x->needle < y->needle ? -1 : 1;
  return 0;
}

}  // namespace

bool hx_scanner_find_one(const hx_scanner* sc, const u8* haystack, u64 length, u64 start,
                         hx_scanner_match* out) {
  hx_scanner_check(sc, HX_CHECK_LIGHT);
  if (length < start) {
    HX_FAIL("hx_scanner_find_one: not enough bytes to search.");
    return false;
  }
  // An empty tail gives no match here even for an empty needle, although the trie back end would
  // answer one at start. hx_scanner_find_here has no such shortcut.
  if (start == length) return false;
  return backend_find_one(sc, haystack, length, start, out,
                          "hx_scanner_find_one: Unknown scanner type.");
}

bool hx_scanner_find_here(const hx_scanner* sc, const u8* haystack, u64 length, u64 start,
                          hx_scanner_match* out) {
  hx_scanner_check(sc, HX_CHECK_LIGHT);
  if (length < start) {
    HX_FAIL("hx_scanner_find_here: not enough bytes to search.");
    return false;
  }
  // The subtraction cannot wrap after the check above, and start + longest is used only when it is
  // below length. With start 10, longest 4 and length 100 the cut is 14. A 2-byte needle may still
  // match at 12, so a hit is not necessarily at start.
  const u64 cut = length - start > sc->longest ? start + sc->longest : length;
  return backend_find_one(sc, haystack, cut, start, out,
                          "hx_scanner_find_here: Unknown scanner type.");
}

array_t* hx_scanner_find_all(const hx_scanner* sc, const u8* haystack, u64 length, u64 start) {
  hx_scanner_check(sc, HX_CHECK_LIGHT);
  if (length < start) {
    HX_FAIL("hx_scanner_find_one: not enough bytes to search.");
    return array_create(sizeof(hx_scanner_match));
  }
  switch (sc->type) {
    case HX_SCANNER_LINEAR:
      return hx_scanner_linear_find_all(static_cast<hx_scanner_linear*>(sc->backend), haystack,
                                        length, start);
    case HX_SCANNER_HORSPOOL: {
      // Grouped by needle: order by position, then needle index. The
      // matches are distinct pairs, so this order is total.
      array_t* all = hx_scanner_horspool_find_all(static_cast<hx_scanner_horspool*>(sc->backend),
                                                  haystack, length, start);
      auto* first = static_cast<hx_scanner_match*>(array_get_data(all));
      const u64 n = array_get_length(all);
      std::stable_sort(first, first + n, [](const hx_scanner_match& a, const hx_scanner_match& b) {
        return by_position_then_needle(&a, &b) < 0;
      });
      return all;
    }
    case HX_SCANNER_TRIE:
      return hx_scanner_ahocorasick_find_all(static_cast<hx_scanner_ahocorasick*>(sc->backend),
                                             haystack, length, start);
    case HX_SCANNER_KEYSEARCH:
      return hx_keysearch_find_all(static_cast<hx_keysearch*>(sc->backend), haystack, length,
                                   start);
    default:
      HX_FAIL("hx_scanner_find_all: Unknown scanner type.");
      return array_create(sizeof(hx_scanner_match));
  }
}

// Here start is the upper end of the search, which is why start == length is passed on: earlier
// positions can still match.
bool hx_scanner_find_last(const hx_scanner* sc, const u8* haystack, u64 length, u64 start,
                          hx_scanner_match* out) {
  hx_scanner_check(sc, HX_CHECK_LIGHT);
  if (length < start) {
    HX_FAIL("hx_scanner_find_one: not enough bytes to search.");
    return false;
  }
  switch (sc->type) {
    case HX_SCANNER_LINEAR:
      return hx_scanner_linear_find_last(static_cast<hx_scanner_linear*>(sc->backend), haystack,
                                         length, start, out);
    case HX_SCANNER_HORSPOOL:
      return hx_scanner_horspool_find_last(static_cast<hx_scanner_horspool*>(sc->backend), haystack,
                                           length, start, out);
    case HX_SCANNER_TRIE:
      return hx_scanner_ahocorasick_find_last(static_cast<hx_scanner_ahocorasick*>(sc->backend),
                                              haystack, length, start, out);
    case HX_SCANNER_KEYSEARCH:
      return hx_keysearch_find_last(static_cast<hx_keysearch*>(sc->backend), haystack, length,
                                    start, out);
    default:
      HX_FAIL("hx_scanner_find_one: Unknown scanner type.");
      return false;
  }
}

// The back end goes first, while its pointer can still be read from the scanner, and through the
// destroy function that belongs to the stored type.
void hx_scanner_destroy(hx_scanner* sc) {
  hx_scanner_check(sc, HX_CHECK_LIGHT);
  switch (sc->type) {
    case HX_SCANNER_LINEAR:
      hx_scanner_linear_destroy(static_cast<hx_scanner_linear*>(sc->backend));
      break;
    case HX_SCANNER_HORSPOOL:
      hx_scanner_horspool_destroy(static_cast<hx_scanner_horspool*>(sc->backend));
      break;
    case HX_SCANNER_TRIE:
      hx_scanner_ahocorasick_destroy(static_cast<hx_scanner_ahocorasick*>(sc->backend));
      break;
    case HX_SCANNER_KEYSEARCH:
      hx_keysearch_destroy(static_cast<hx_keysearch*>(sc->backend));
      break;
    default:
      HX_FAIL("hx_scanner.scanner_destroy: Unknown scanner type.");
      break;
  }
  hx_guard_clear(sc, HX_SCANNER_MAG1, HX_SCANNER_MAG2);
  mb_free(sc);
}
