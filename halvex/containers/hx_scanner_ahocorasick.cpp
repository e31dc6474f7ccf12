/*
 * Stores the needles in a trie and finds matches by walking it afresh from the root at each
 * candidate position, with no links between branches to carry a partial match over. A walk returns
 * a 64-bit mask with one bit per needle, and the searches turn the lowest bit, or all bits in
 * turn, into match records. Empty needles end at the root, which the walk does not report, so each
 * search answers them separately before it starts walking.
 */
#include "halvex/containers/hx_scanner_ahocorasick.h"

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

constexpr u64 NO_NODE = HX_NONE64;

}  // namespace

// Node k's transitions are next[k * 256 + byte]; its output is the mask of
// the needles whose bytes end there (an output list kept as bits:
// a trie never holds more than 64 needles).
struct hx_scanner_trie {
  hx_scanner_needles set;  // the copied needles
  u64 node_capacity;       // 1 + total needle length: enough for any trie
  u64 node_count;          // nodes in use; node 0 is the root
  u64* next;               // node_capacity x 256 transitions, NO_NODE for none
  u64* output;             // node_capacity masks
};

// The needle limit and the array are checked before anything is allocated, so a refusal leaves
// nothing behind.
hx_scanner_trie* hx_scanner_trie_create(const hx_block* needles, u64 count, const char* who) {
  if (count > HX_SCANNER_TRIE_MAX_NEEDLES) {
    HX_FAIL("Maximum support needle count exceed.");
    return nullptr;
  }
  if (!hx_scanner_needles_valid(needles, count, who)) return nullptr;
  hx_scanner_trie* t = static_cast<hx_scanner_trie*>(mb_allocate(sizeof(hx_scanner_trie)));
  hx_scanner_needles_init(&t->set, needles, count, who);
  // One node for the root plus at most one per needle byte. "ab" and "b" give a capacity of 4 and
  // fill it: root 0, then 1 and 2 for "ab" and 3 for "b". The arrays therefore never need to grow.
  u64 total = 1;
  for (u64 i = 0; i < t->set.count; ++i) total += t->set.needles[i].length;
  t->node_capacity = total;
  t->node_count = 1;
  t->next = static_cast<u64*>(mb_allocate(total * 256 * sizeof(u64)));
  t->output = static_cast<u64*>(mb_allocate(total * sizeof(u64)));
  for (u64 k = 0; k < total * 256; ++k) t->next[k] = NO_NODE;
  for (u64 k = 0; k < total; ++k) t->output[k] = 0;
  for (u64 i = 0; i < t->set.count; ++i) {
    const hx_block& n = t->set.needles[i];
    const u8* bytes = static_cast<const u8*>(n.address);
    u64 node = 0;
    for (u64 j = 0; j < n.length; ++j) {
      // A reference into next, so that storing a new node number through it links the child to its
      // parent.
      u64& slot = t->next[node * 256 + bytes[j]];
      if (slot == NO_NODE) slot = t->node_count++;
      node = slot;
    }
    // Equal needles finish at the same node and are told apart by their bits: "aa" given twice
    // leaves mask 3 there. An empty needle marks the root.
    t->output[node] |= u64{1} << i;
  }
  return t;
}

void hx_scanner_trie_destroy(hx_scanner_trie* t) {
  if (t == nullptr) return;
  hx_scanner_needles_finalise(&t->set);
  mb_free(t->next);
  mb_free(t->output);
  mb_free(t);
}

const hx_scanner_needles* hx_scanner_trie_needles(const hx_scanner_trie* t) { return &t->set; }

// Takes at most one step more than the longest needle has bytes, as a missing transition ends it.
// For "abc", "ab", "a" on "xabc" at 1 the mask grows from 4 to 6 to 7.
u64 hx_scanner_trie_walk(const hx_scanner_trie* t, const u8* haystack, u64 length, u64 p) {
  u64 mask = 0;
  u64 node = 0;
  // The root's output (the empty needles) is answered by the callers at
  // start only, so the walk collects from the first step on.
  for (u64 q = p; q < length; ++q) {
    node = t->next[node * 256 + haystack[q]];
    if (node == NO_NODE) break;
    mask |= t->output[node];
  }
  return mask;
}

void hx_scanner_append_mask(array_t* matches, u64 p, u64 mask) {
  while (mask != 0) {
    hx_scanner_match m{p, static_cast<u64>(__builtin_ctzll(mask))};
    array_append(matches, &m);
    // Clears the lowest set bit, so mask 5 yields needle 0, then needle 2.
    mask &= mask - 1;
  }
}

// ------------------------------------------------------------ back end 3

struct hx_scanner_ahocorasick {
  hx_scanner_trie* trie;  // owned
};

hx_scanner_ahocorasick* hx_scanner_ahocorasick_create(const hx_block* needles, u64 count) {
  hx_scanner_trie* t = hx_scanner_trie_create(needles, count, "hx_scanner_ahocorasick_create");
  if (t == nullptr) return nullptr;
  hx_scanner_ahocorasick* s =
      static_cast<hx_scanner_ahocorasick*>(mb_allocate(sizeof(hx_scanner_ahocorasick)));
  s->trie = t;
  return s;
}

void hx_scanner_ahocorasick_destroy(hx_scanner_ahocorasick* s) {
  if (s == nullptr) return;
  hx_scanner_trie_destroy(s->trie);
  mb_free(s);
}

bool hx_scanner_ahocorasick_find_one(const hx_scanner_ahocorasick* s, const void* haystack,
                                     u64 length, u64 start, hx_scanner_match* match) {
  if (!hx_scanner_start_ok(length, start)) return false;
  // An empty needle wins at start even over a lower-numbered needle with bytes that matches there.
  if (hx_scanner_needles_match_empty(hx_scanner_trie_needles(s->trie), start, match)) return true;
  const u8* h = static_cast<const u8*>(haystack);
  for (u64 p = start; p < length; ++p) {
    const u64 mask = hx_scanner_trie_walk(s->trie, h, length, p);
    if (mask != 0) {
      *match = hx_scanner_match{p, static_cast<u64>(__builtin_ctzll(mask))};
      return true;
    }
  }
  return false;
}

array_t* hx_scanner_ahocorasick_find_all(const hx_scanner_ahocorasick* s, const void* haystack,
                                         u64 length, u64 start) {
  array_t* out = array_create(sizeof(hx_scanner_match));
  if (!hx_scanner_start_ok(length, start)) return out;
  // Start is the lowest position reported, so adding the empty needles first keeps the positions
  // ascending.
  hx_scanner_needles_append_empty(hx_scanner_trie_needles(s->trie), start, out);
  const u8* h = static_cast<const u8*>(haystack);
  for (u64 p = start; p < length; ++p) {
    const u64 mask = hx_scanner_trie_walk(s->trie, h, length, p);
    if (mask != 0) hx_scanner_append_mask(out, p, mask);
  }
  return out;
}

bool hx_scanner_ahocorasick_find_last(const hx_scanner_ahocorasick* s, const void* haystack,
                                      u64 length, u64 start, hx_scanner_match* match) {
  if (!hx_scanner_start_ok(length, start)) return false;
  if (hx_scanner_needles_match_empty(hx_scanner_trie_needles(s->trie), start, match)) return true;
  const u8* h = static_cast<const u8*>(haystack);
  // Testing before the decrement lets the unsigned p reach 0 without wrapping.
  for (u64 p = start + 1; p-- > 0;) {
    // Skips p == length, which occurs when start == length; the walk needs a byte to read.
    if (p >= length) continue;
    const u64 mask = hx_scanner_trie_walk(s->trie, h, length, p);
    if (mask != 0) {
      *match = hx_scanner_match{p, static_cast<u64>(__builtin_ctzll(mask))};
      return true;
    }
  }
  return false;
}
