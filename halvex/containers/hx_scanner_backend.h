// What is shared by the byte-pattern scanner back ends (hx_scanner_linear,
// hx_scanner_horspool, hx_scanner_ahocorasick, hx_keysearch): the match
// record, the needle set every back end copies at creation, the Horspool
// shift tables and the one-needle Horspool searches.
//
// A needle matches at p when p + its length <= the haystack length and its
// bytes equal the haystack's bytes from p. Needles are numbered by their
// position in the array given at creation.
//
// Thread safety: no state; a needle set is read-only after creation, so
// several threads may search with one back end at once.
#ifndef HALVEX_CONTAINERS_HX_SCANNER_BACKEND_H
#define HALVEX_CONTAINERS_HX_SCANNER_BACKEND_H

#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_types.h"

struct array_t;

// One match; find_all returns an array_t of these 16-byte elements.
struct hx_scanner_match {
  u64 position;  // offset of the match in the haystack
  u64 needle;    // index of the needle in the creation array
};

// The copied needles of a back end. Every needle owns a copy of its bytes
// (an empty needle has none).
struct hx_scanner_needles {
  hx_block* needles;  // count descriptors, owned
  u64 count;
};

// Asserts "<who>: No needles specified." for a count of 0 and "<who>: NULL
// needles specified." for a NULL array; true when neither applies. Creators
// call it before they allocate anything.
bool hx_scanner_needles_valid(const hx_block* needles, u64 count, const char* who);
// Copies `count` needles (after hx_scanner_needles_valid). The texts of the two assertions name the
// caller
// ("<who>: No needles specified.", "<who>: NULL needles specified.") so each
// back end reports in its own name.
void hx_scanner_needles_init(hx_scanner_needles* set, const hx_block* needles, u64 count,
                             const char* who);
void hx_scanner_needles_finalise(hx_scanner_needles* set);

// Lowest index of an empty needle, or HX_NONE64 when every needle has bytes.
u64 hx_scanner_needles_first_empty(const hx_scanner_needles* set);
// An empty needle matches wherever a search starts: true, with *match =
// {start, i} for the lowest empty needle i; false when every needle has bytes.
bool hx_scanner_needles_match_empty(const hx_scanner_needles* set, u64 start,
                                    hx_scanner_match* match);
// Appends {start, i} for every empty needle i, in index order.
void hx_scanner_needles_append_empty(const hx_scanner_needles* set, u64 start, array_t* matches);

// The check every search makes first: asserts "Start beyond the haystack."
// and is false when start > length.
bool hx_scanner_start_ok(u64 length, u64 start);

// Horspool shift tables over the first `length` bytes of a needle. They may
// be built over several needles in turn (each entry keeps the smallest shift
// any needle asks for), which is what the trie with skip tables does.
//   forward: distance from a byte's last occurrence before the final
//            position to the end; the final byte's entry is 1; bytes that do
//            not occur shift by the whole length (1 for length 0).
//   reverse: position of a byte's first occurrence, at least 1; bytes that
//            do not occur shift by the whole length.
// `_reset` sets every entry to the starting value; `_add` folds in one
// needle of at least `length` bytes.
void hx_scanner_shift_forward_reset(u64 table[256], u64 length);
void hx_scanner_shift_forward_add(u64 table[256], const u8* needle, u64 length);
void hx_scanner_shift_reverse_reset(u64 table[256], u64 length);
void hx_scanner_shift_reverse_add(u64 table[256], const u8* needle, u64 length);

// First alignment p, from <= p, p + length <= end, where the needle matches
// haystack[p ..]; HX_NONE64 when none. REQUIRES: length >= 1.
u64 hx_scanner_horspool_forward(const u8* haystack, u64 from, u64 end, const u8* needle, u64 length,
                                const u64 forward[256]);
// Last alignment p, limit <= p <= start, p + length <= haystack_length,
// where the needle matches; HX_NONE64 when none. REQUIRES: length >= 1.
u64 hx_scanner_horspool_reverse(const u8* haystack, u64 haystack_length, u64 start, u64 limit,
                                const u8* needle, u64 length, const u64 reverse[256]);

#endif
