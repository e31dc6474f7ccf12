// Scanner back end 3: a trie of the needles, walked from every candidate
// position; and the trie itself, which back end 4 (hx_keysearch) reuses.
//
// The searches answer as hx_scanner_linear's (see there); find_all lists
// matches by position, then needle index.
//
// Memory: the trie holds 1 + the total needle length nodes, each with a
// 256-entry transition table (2 KiB) and an output list, all taken at
// creation; searches allocate nothing but find_all's result (the needles
// marked by a walk are a 64-bit mask, one bit per needle).
//
// Errors: assertions only: "hx_scanner_ahocorasick_create: No needles
// specified.", "...: NULL needles specified.", "Maximum support needle count
// exceed." above 64 needles; start > length asserts "Start beyond the
// haystack.".
//
// Thread safety: read-only after creation; concurrent searches are safe.
#ifndef HALVEX_CONTAINERS_HX_SCANNER_AHOCORASICK_H
#define HALVEX_CONTAINERS_HX_SCANNER_AHOCORASICK_H

#include "halvex/containers/hx_scanner_backend.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u64 HX_SCANNER_TRIE_MAX_NEEDLES = 64;

// ---------------------------------------------------------------- the trie

struct hx_scanner_trie;

// Builds the trie of the needles (copies their bytes). `who` names the
// caller in the two needle-array assertions.
hx_scanner_trie* hx_scanner_trie_create(const hx_block* needles, u64 count, const char* who);
void hx_scanner_trie_destroy(hx_scanner_trie* t);
const hx_scanner_needles* hx_scanner_trie_needles(const hx_scanner_trie* t);

// Walks the trie over haystack[p .. length) and returns the mask of the
// non-empty needles that match at p (bit i for needle i); 0 for no hit.
// REQUIRES: p < length.
u64 hx_scanner_trie_walk(const hx_scanner_trie* t, const u8* haystack, u64 length, u64 p);

// Appends one match {p, i} per bit of `mask`, in increasing needle index.
void hx_scanner_append_mask(array_t* matches, u64 p, u64 mask);

// ------------------------------------------------------------ back end 3

struct hx_scanner_ahocorasick;

hx_scanner_ahocorasick* hx_scanner_ahocorasick_create(const hx_block* needles, u64 count);
void hx_scanner_ahocorasick_destroy(hx_scanner_ahocorasick* s);

bool hx_scanner_ahocorasick_find_one(const hx_scanner_ahocorasick* s, const void* haystack,
                                     u64 length, u64 start, hx_scanner_match* match);
array_t* hx_scanner_ahocorasick_find_all(const hx_scanner_ahocorasick* s, const void* haystack,
                                         u64 length, u64 start);
bool hx_scanner_ahocorasick_find_last(const hx_scanner_ahocorasick* s, const void* haystack,
                                      u64 length, u64 start, hx_scanner_match* match);

#endif
