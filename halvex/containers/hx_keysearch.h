// Scanner back end 4: the trie of hx_scanner_ahocorasick with Horspool skip
// tables over the first m bytes of every needle (m the shortest non-empty
// needle length). A window of m bytes slides over the haystack; the trie is
// walked only at the window's start, and a miss moves the window by the
// shift of its last byte. The front end's choice for many needles.
//
// The searches answer as hx_scanner_linear's (see there); find_all lists
// matches by position, then needle index.
//
// Errors: assertions only, with hx_scanner_ahocorasick's texts (the first
// two naming "hx_keysearch_create"); start > length asserts "Start beyond
// the haystack.".
//
// Thread safety: read-only after creation; concurrent searches are safe.
#ifndef HALVEX_CONTAINERS_HX_KEYSEARCH_H
#define HALVEX_CONTAINERS_HX_KEYSEARCH_H

#include "halvex/containers/hx_scanner_backend.h"
#include "halvex/foundation/hx_types.h"

struct hx_keysearch;

hx_keysearch* hx_keysearch_create(const hx_block* needles, u64 count);
void hx_keysearch_destroy(hx_keysearch* s);

bool hx_keysearch_find_one(const hx_keysearch* s, const void* haystack, u64 length, u64 start,
                           hx_scanner_match* match);
array_t* hx_keysearch_find_all(const hx_keysearch* s, const void* haystack, u64 length, u64 start);
bool hx_keysearch_find_last(const hx_keysearch* s, const void* haystack, u64 length, u64 start,
                            hx_scanner_match* match);

#endif
