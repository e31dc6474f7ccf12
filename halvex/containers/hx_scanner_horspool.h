// Scanner back end 2: Boyer-Moore-Horspool per needle. Each needle gets its
// own forward and reverse shift tables at creation, so a search skips ahead
// by up to a needle's length per step; the front end's choice for a few
// long needles.
//
// The searches answer as hx_scanner_linear's (see there), with one
// difference: find_all lists the matches grouped by needle (all matches of
// needle 0 by position, then those of needle 1, ...). The front end sorts
// them by position and needle index.
//
// Errors: assertions only: "hx_scanner_horspool_create: No needles
// specified." and "...: NULL needles specified."; start > length asserts
// "Start beyond the haystack.".
//
// Thread safety: read-only after creation; concurrent searches are safe.
#ifndef HALVEX_CONTAINERS_HX_SCANNER_HORSPOOL_H
#define HALVEX_CONTAINERS_HX_SCANNER_HORSPOOL_H

#include "halvex/containers/hx_scanner_backend.h"
#include "halvex/foundation/hx_types.h"

struct hx_scanner_horspool;

hx_scanner_horspool* hx_scanner_horspool_create(const hx_block* needles, u64 count);
void hx_scanner_horspool_destroy(hx_scanner_horspool* s);

bool hx_scanner_horspool_find_one(const hx_scanner_horspool* s, const void* haystack, u64 length,
                                  u64 start, hx_scanner_match* match);
array_t* hx_scanner_horspool_find_all(const hx_scanner_horspool* s, const void* haystack,
                                      u64 length, u64 start);
bool hx_scanner_horspool_find_last(const hx_scanner_horspool* s, const void* haystack, u64 length,
                                   u64 start, hx_scanner_match* match);

#endif
