// Intrusive circular doubly linked lists.
//
// Objects that take part in a list embed a link_t at a fixed place and are
// found from it by their owner. A list is a head link that belongs to the
// owner: the head's next is the first element and its previous the last; an
// empty list's head points to itself both ways. A link on no list holds
// whatever it held before: only link_initialise makes it self-linked.
//
// The short ring operations are inline: they sit on the hit paths of the
// caches. Links carry no guard words; link_check and link_check_list verify the
// pointers of a ring. Nothing allocates; nothing is thread-safe (owners
// lock).
#ifndef HALVEX_CONTAINERS_HX_LIST_H
#define HALVEX_CONTAINERS_HX_LIST_H

#include "halvex/foundation/hx_types.h"

struct link_t {
  link_t* next;
  link_t* previous;
};

// next = previous = the link itself: an empty list, or a link on no list.
inline void link_initialise(link_t* link) {
  link->next = link;
  link->previous = link;
}
// Inserts `link` before `position`; with the head as position it appends.
inline void link_insert_before(link_t* position, link_t* link) {
  link_t* before = position->previous;
  link->previous = before;
  link->next = position;
  before->next = link;
  position->previous = link;
}
// Inserts `link` right after the head (at the front).
inline void link_insert_first(link_t* head, link_t* link) { link_insert_before(head->next, link); }
// Unlinks `link` from its ring; its own pointers are left unchanged.
inline void link_remove(link_t* link) {
  link->previous->next = link->next;
  link->next->previous = link->previous;
}
// Unlinks `link` and inserts it before `position`.
inline void link_move_before(link_t* position, link_t* link) {
  link_remove(link);
  link_insert_before(position, link);
}
// True when the head points to itself.
inline bool link_is_empty(const link_t* head) { return head->next == head; }
// The neighbour of `link`, or NULL when that neighbour is the head.
link_t* link_get_next(const link_t* head, const link_t* link);
link_t* link_get_previous(const link_t* head, const link_t* link);
// Unlinks and returns the first or last element; NULL for an empty list.
inline link_t* link_remove_first(link_t* head) {
  if (link_is_empty(head)) return nullptr;
  link_t* first = head->next;
  link_remove(first);
  return first;
}
link_t* link_remove_last(link_t* head);
// Links on the ring including the head (an empty list counts 1).
u64 link_count(const link_t* head);
// True when `link` is the head or one of the list's elements.
bool link_list_contains(const link_t* head, const link_t* link);
// Exchanges the predecessors of a and b: a's old predecessor is followed by
// b and b's old predecessor by a. On two rings this joins them (b's ring,
// from b, goes in before a); on one ring it cuts it in two.
void link_splice(link_t* a, link_t* b);
// The link's next must point back to it and its previous forward to it:
// asserts "Bad previous and next pointers." when both are wrong, "Bad
// previous pointer (next is OK)." or "Bad next pointer (previous is OK)."
// when one is. False when an assertion was reported.
bool link_check(const link_t* link);
// link_check on every link of the ring, the head first; stops at the first
// bad link, so a broken ring cannot make it loop.
bool link_check_list(const link_t* head);

#endif
