// Stable merge sort of fixed-size records in place.
//
// For callers that need records comparing equal to keep their input order
// (array_sort is an unstable quicksort). One scratch buffer of count x
// record size bytes comes from the library allocator and is freed before
// returning; fewer than 2 records allocate nothing. A count x record size
// that does not fit in 64 bits asserts "Merge sort size overflow.".
// Running out of memory ends in the allocator's "Out of memory." assertion.
#ifndef HALVEX_CONTAINERS_HX_MERGE_SORT_H
#define HALVEX_CONTAINERS_HX_MERGE_SORT_H

#include "halvex/foundation/hx_types.h"

// compare(a, b): negative, 0 or positive as record a sorts before, with or
// after record b.
typedef int (*hx_merge_sort_compare_fn)(const void* a, const void* b);

void hx_merge_sort(void* records, u64 count, u64 record_size, hx_merge_sort_compare_fn compare);

#endif
