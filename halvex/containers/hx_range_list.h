// Range lists: sets of u32 values held as sorted, disjoint, inclusive ranges
// [first, last] in a record tree (hx_rbtree.h).
//
// Adding merges with every range the new one overlaps or touches; removing
// trims or splits. Consecutive ranges A, B always satisfy B.first > A.last + 1.
// Values are compared as signed 64-bit numbers, so first - 1 and last + 1
// never wrap: [0, 4294967295] is an ordinary range.
//
// Iterators are node pointers of the tree; they stay valid until the list
// changes.
//
// Errors: all are assertions (hx_assert.h); a range given with first > last
// asserts "Range list contains invalid range: [%u-%u]". Thread safety: none.
#ifndef HALVEX_CONTAINERS_HX_RANGE_LIST_H
#define HALVEX_CONTAINERS_HX_RANGE_LIST_H

#include "halvex/containers/hx_low_rbtree.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_range_list;

inline constexpr u32 HX_RANGE_LIST_MAG1 = 0xBAB4386B;
inline constexpr u32 HX_RANGE_LIST_MAG2 = 0xC4ED8B89;

typedef low_rbtree_node* hx_range_list_iterator;

// An empty list (the hint is not used).
hx_range_list* hx_range_list_create(u32 hint);
void hx_range_list_destroy(hx_range_list* list);
hx_range_list* hx_range_list_duplicate(const hx_range_list* list);

void hx_range_list_add(hx_range_list* list, u32 first, u32 last);
void hx_range_list_remove(hx_range_list* list, u32 first, u32 last);
// Adds every range of `source` to `destination`.
void hx_range_list_add_list(hx_range_list* destination, const hx_range_list* source);

// True when one stored range holds all of first .. last.
bool hx_range_list_contains(const hx_range_list* list, u32 first, u32 last);
// True when every range of `other` lies inside one range of `list` (an
// empty `other` gives true).
bool hx_range_list_contains_list(const hx_range_list* list, const hx_range_list* other);
// Sum of last - first + 1 over the ranges.
u64 hx_range_list_count_values(const hx_range_list* list);
// Appends every value in ascending order to an array of u32 elements
// ("Array elements wrong size." otherwise). Before each range the array's
// minimum capacity is set to the length it will have after that range.
void hx_range_list_append_values(const hx_range_list* list, array_t* array);

// *iterator = the range holding `value`, else the first range after it,
// else NULL. NULL iterator asserts "Iterator is NULL.".
void hx_range_list_iterator_start(const hx_range_list* list, u32 value,
                                  hx_range_list_iterator* iterator);
// At the end stores 0 in both outputs and returns false; otherwise stores
// the range, advances and returns true.
bool hx_range_list_iterator_next(const hx_range_list* list, hx_range_list_iterator* iterator,
                                 u32* first, u32* last);

// Light: pointer and guard words ("NULL.", "MAG1.", "MAG2."); above light
// every range is checked for first <= last and for order and separation
// ("Range list unsorted or contains non-merged adjacent range.").
void hx_range_list_check(const hx_range_list* list, hx_check_strength strength);

#endif
