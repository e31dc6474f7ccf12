/*
 * Set operations on u32 values stored as ranges in tree nodes. Adding and removing first look up
 * the values just outside the given range, a - 1 and b + 1, with position_of; comparing the two
 * positions tells whether one gap, one stored range or several nodes are involved. They then
 * insert, edit or delete nodes so that a missing value stays between neighbours. Records are
 * edited in place, so each edit must leave the ranges ascending in tree order.
 */
#include "halvex/containers/hx_range_list.h"

#include "halvex/foundation/hx_array.h"
#include "halvex/containers/hx_rbtree.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

struct hx_range_list {
  u32 mag1;         // HX_RANGE_LIST_MAG1
  hx_rbtree* tree;  // range records, searched through the low layer only
  u32 mag2;         // HX_RANGE_LIST_MAG2
};

namespace {

struct range {
  u32 first;
  u32 last;
};

// The tree is never searched by key: every search compares a value with
// whole ranges (position_of).
int never_called(const void*, const void*) {
  HX_FAIL("The function must not be called");
  return 0;
}

range* range_of(low_rbtree_node* node) { return static_cast<range*>(hx_rbtree_node_record(node)); }

void check_given(u32 first, u32 last) {
  HX_ASSERT(first <= last, "Range list contains invalid range: [%u-%u]", first, last);
}

// {R, R} when R holds v; else {last range before v, first range after v}.
low_rbtree_position position_of(const hx_range_list* list, i64 v) {
  low_rbtree_position pos = {nullptr, nullptr};
  low_rbtree_node* cursor = *hx_rbtree_get_root(list->tree);
  while (cursor != nullptr) {
    const range* r = range_of(cursor);
    // The bounds are widened because v may be -1 or 4294967296, one step outside u32. No range
    // holds either, so -1 compares below every range and ends with a NULL lower.
    int c = v < i64{r->first} ? -1 : v > i64{r->last} ? 1 : 0;
    low_rbtree_search_step(&pos, &cursor, c);
  }
  return pos;
}

// Equal pairs mean that both values lie in one stored range or in one gap; found tells which.
bool same(const low_rbtree_position& a, const low_rbtree_position& b) {
  return a.lower == b.lower && a.upper == b.upper;
}

// The NULL test matters for an empty tree, whose {NULL, NULL} pair also has equal halves.
bool found(const low_rbtree_position& p) { return p.lower != nullptr && p.lower == p.upper; }

}  // namespace

hx_range_list* hx_range_list_create(u32 hint) {
  auto* list = static_cast<hx_range_list*>(mb_allocate(sizeof(hx_range_list)));
  list->tree = hx_rbtree_create(sizeof(range), 0, sizeof(range), never_called, hint);
  hx_guard_set(list, HX_RANGE_LIST_MAG1, HX_RANGE_LIST_MAG2);
  return list;
}

void hx_range_list_check(const hx_range_list* list, hx_check_strength strength) {
  if (!hx_guard_check(list, HX_RANGE_LIST_MAG1, HX_RANGE_LIST_MAG2, "NULL.", "MAG1.", "MAG2.",
                      __FILE__, __LINE__))
    return;
  if (strength == HX_CHECK_LIGHT) return;
  low_rbtree_node* n = hx_rbtree_first(list->tree);
  const range* previous = nullptr;
  for (; n != nullptr; low_rbtree_next(&n)) {
    const range* r = range_of(n);
    check_given(r->first, r->last);
    // Summed in u64, since last + 1 would wrap to 0 for 4294967295. Touching ranges fail too:
    // [1-4] followed by [5-6] gives 5 <= 5.
    if (previous != nullptr && u64{r->first} <= u64{previous->last} + 1) {
      HX_FAIL("Range list unsorted or contains non-merged adjacent range.");
      return;
    }
    previous = r;
  }
}

void hx_range_list_destroy(hx_range_list* list) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  hx_rbtree_destroy(list->tree);
  hx_guard_clear(list, HX_RANGE_LIST_MAG1, HX_RANGE_LIST_MAG2);
  mb_free(list);
}

hx_range_list* hx_range_list_duplicate(const hx_range_list* list) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  auto* copy = static_cast<hx_range_list*>(mb_allocate(sizeof(hx_range_list)));
  copy->tree = hx_rbtree_duplicate(list->tree);
  hx_guard_set(copy, HX_RANGE_LIST_MAG1, HX_RANGE_LIST_MAG2);
  return copy;
}

void hx_range_list_add(hx_range_list* list, u32 a, u32 b) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  check_given(a, b);
  // Searching one value beyond each end makes touching ranges count as hits: with [5-10] stored,
  // adding 11-12 looks up 10 and finds that range.
  low_rbtree_position p1 = position_of(list, i64{a} - 1);
  low_rbtree_position p2 = position_of(list, i64{b} + 1);
  if (same(p1, p2)) {
    if (found(p1)) return;  // already covered
    range r = {a, b};
    hx_rbtree_insert_at(list->tree, &p1, &r);
    return;
  }
  HX_ASSERT(p1.upper != nullptr, "Invalid start pair.");
  HX_ASSERT(p2.lower != nullptr, "Invalid end pair.");
  // p1.upper is the first range to merge, p2.lower the last. The bound is read now because the
  // removal below may delete its node.
  u32 first = range_of(p1.upper)->first;
  if (first > a) first = a;
  // Deletes up to, but not including, p2.lower, which survives to carry the result. Adding 3-8 to
  // [1-2], [5-6], [9-10] deletes the first two and turns [9-10] into [1-10].
  hx_rbtree_remove_range(list->tree, p1.upper, p2.lower);
  range* r2 = range_of(p2.lower);
  r2->first = first;
  if (r2->last < b) r2->last = b;
}

void hx_range_list_remove(hx_range_list* list, u32 a, u32 b) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  check_given(a, b);
  low_rbtree_position p1 = position_of(list, i64{a} - 1);
  low_rbtree_position p2 = position_of(list, i64{b} + 1);
  if (same(p1, p2)) {
    if (!found(p1)) return;  // in a gap
    range* r = range_of(p1.lower);
    HX_ASSERT(r->first < a,
              "The first element of a tree range must be less than the first element of "
              "removing range.");
    HX_ASSERT(r->last > b,
              "The last element of a tree range must be greater than the last element of "
              "removing range.");
    // One range holds both a - 1 and b + 1, so neither wraps and a piece remains on each side. The
    // tail is built before r->last is cut: removing 7-8 from [5-10] leaves [5-6] and inserts
    // [9-10].
    range tail = {b + 1, r->last};
    low_rbtree_position after = {p1.lower, nullptr};
    low_rbtree_node* next = p1.lower;
    low_rbtree_next(&next);
    after.upper = next;
    r->last = a - 1;
    hx_rbtree_insert_at(list->tree, &after, &tail);
    return;
  }
  HX_ASSERT(p1.upper != nullptr, "Invalid start position.");
  HX_ASSERT(p2.lower != nullptr, "Invalid end position.");
  low_rbtree_node* start = p1.upper;
  // A range holding a - 1 keeps its front part, so deletion starts at the node after it.
  if (found(p1)) {
    range* r = range_of(p1.lower);
    HX_ASSERT(u32(a - 1) <= r->last, "Invalid truncation.");
    r->last = a - 1;
    low_rbtree_next(&start);
  }
  // In this case p2.upper is the same range, so the deletion below stops before it. b + 1 cannot
  // wrap, as no range holds 4294967296.
  if (found(p2)) {
    range* s = range_of(p2.lower);
    HX_ASSERT(b + 1 >= s->first, "Invalid truncation.");
    s->first = b + 1;
  }
  // Deletes the ranges wholly inside a to b; a NULL end reaches through the last node. Equal ends
  // leave nothing to delete, as when 6-10 is removed from a lone [5-10] and both are NULL.
  if (start != p2.upper) hx_rbtree_remove_range(list->tree, start, p2.upper);
}

void hx_range_list_add_list(hx_range_list* destination, const hx_range_list* source) {
  hx_range_list_check(source, HX_CHECK_LIGHT);
  for (low_rbtree_node* n = hx_rbtree_first(source->tree); n != nullptr; low_rbtree_next(&n)) {
    const range* r = range_of(n);
    hx_range_list_add(destination, r->first, r->last);
  }
}

bool hx_range_list_contains(const hx_range_list* list, u32 a, u32 b) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  check_given(a, b);
  // One lookup is enough: a gap follows each stored range, so a span running past its last value
  // is never fully held.
  low_rbtree_position p = position_of(list, a);
  return found(p) && b <= range_of(p.lower)->last;
}

bool hx_range_list_contains_list(const hx_range_list* list, const hx_range_list* other) {
  hx_range_list_check(other, HX_CHECK_LIGHT);
  for (low_rbtree_node* n = hx_rbtree_first(other->tree); n != nullptr; low_rbtree_next(&n)) {
    const range* r = range_of(n);
    if (!hx_range_list_contains(list, r->first, r->last)) return false;
  }
  return true;
}

u64 hx_range_list_count_values(const hx_range_list* list) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  u64 total = 0;
  for (low_rbtree_node* n = hx_rbtree_first(list->tree); n != nullptr; low_rbtree_next(&n)) {
    const range* r = range_of(n);
    // Widened first, since [0-4294967295] holds 4294967296 values, one more than a u32 can count.
    total += u64{r->last} - r->first + 1;
  }
  return total;
}

void hx_range_list_append_values(const hx_range_list* list, array_t* array) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  HX_ASSERT(array_get_element_size(array) == 4, "Array elements wrong size.");
  for (low_rbtree_node* n = hx_rbtree_first(list->tree); n != nullptr; low_rbtree_next(&n)) {
    const range* r = range_of(n);
    array_set_minimum_capacity(array, array_get_length(array) + (u64{r->last} - r->first + 1));
    // A u32 counter would wrap to 0 after 4294967295 and never leave the loop.
    for (u64 v = r->first; v <= r->last; ++v) {
      u32 value = static_cast<u32>(v);
      array_append(array, &value);
    }
  }
}

void hx_range_list_iterator_start(const hx_range_list* list, u32 value,
                                  hx_range_list_iterator* iterator) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  HX_ASSERT(iterator != nullptr, "Iterator is NULL.");
  *iterator = position_of(list, value).upper;
}

bool hx_range_list_iterator_next(const hx_range_list* list, hx_range_list_iterator* iterator,
                                 u32* first, u32* last) {
  hx_range_list_check(list, HX_CHECK_LIGHT);
  HX_ASSERT(iterator != nullptr, "Iterator is NULL.");
  // The iterator stays NULL, so further calls keep returning false.
  if (*iterator == nullptr) {
    *first = 0;
    *last = 0;
    return false;
  }
  const range* r = range_of(*iterator);
  *first = r->first;
  *last = r->last;
  low_rbtree_next(iterator);
  return true;
}
