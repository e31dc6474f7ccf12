// Scanner back end 1: the linear search. Tries every position and, at each,
// every needle in index order. No set-up cost; the choice of the scanner
// front end for one or two short needles.
//
// Searches over a haystack of `length` bytes from `start` (start <= length):
//   find_one:  the match with the smallest position p >= start; among the
//              needles matching there, the lowest index.
//   find_all:  every match with p >= start, by position, then needle index.
//              The caller destroys the returned array (array_destroy).
//   find_last: the match with the largest position p <= start; among the
//              needles matching there, the lowest index.
// An empty needle matches at start: find_one and find_last answer the
// lowest-indexed empty needle at start at once, and find_all lists one
// match at start per empty needle ahead of all others.
//
// Errors: assertions only. A count of 0 asserts "hx_scanner_linear_create:
// No needles specified.", a NULL needle array "hx_scanner_linear_create:
// NULL needles specified."; start > length asserts "Start beyond the
// haystack.".
//
// Thread safety: the state is read-only after creation; searches may run
// on several threads at once. Searches allocate nothing but find_all's
// result.
#ifndef HALVEX_CONTAINERS_HX_SCANNER_LINEAR_H
#define HALVEX_CONTAINERS_HX_SCANNER_LINEAR_H

#include "halvex/containers/hx_scanner_backend.h"
#include "halvex/foundation/hx_types.h"

struct hx_scanner_linear;

// Copies the needles; the caller keeps its array.
hx_scanner_linear* hx_scanner_linear_create(const hx_block* needles, u64 count);
void hx_scanner_linear_destroy(hx_scanner_linear* s);

bool hx_scanner_linear_find_one(const hx_scanner_linear* s, const void* haystack, u64 length,
                                u64 start, hx_scanner_match* match);
array_t* hx_scanner_linear_find_all(const hx_scanner_linear* s, const void* haystack, u64 length,
                                    u64 start);
bool hx_scanner_linear_find_last(const hx_scanner_linear* s, const void* haystack, u64 length,
                                 u64 start, hx_scanner_match* match);

#endif
