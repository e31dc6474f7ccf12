/*
 * Walks, counts, splices and checks rings in which the head is an ordinary link among the others.
 * The walks set out from the head and stop on meeting it again, so they need an intact ring;
 * link_check_list instead tests each link before following it.
 */
#include "halvex/containers/hx_list.h"

#include "halvex/foundation/hx_assert.h"

link_t* link_get_next(const link_t* head, const link_t* link) {
  return link->next == head ? nullptr : link->next;
}

link_t* link_get_previous(const link_t* head, const link_t* link) {
  return link->previous == head ? nullptr : link->previous;
}

link_t* link_remove_last(link_t* head) {
  // An empty head is its own predecessor, so without this test the head itself would be returned
  // as an element.
  if (link_is_empty(head)) return nullptr;
  link_t* last = head->previous;
  link_remove(last);
  return last;
}

u64 link_count(const link_t* head) {
  u64 n = 1;
  for (const link_t* l = head->next; l != head; l = l->next) n++;
  return n;
}

bool link_list_contains(const link_t* head, const link_t* link) {
  if (link == head) return true;
  for (const link_t* l = head->next; l != head; l = l->next) {
    if (l == link) return true;
  }
  return false;
}

// Splicing the same pair twice restores the start: rings a,1 and b,2 become a,1,b,2, and a second
// call cuts that back into a,1 and b,2. Both predecessors are read first because the writes below
// replace them.
void link_splice(link_t* a, link_t* b) {
  link_t* before_a = a->previous;
  link_t* before_b = b->previous;
  before_a->next = b;
  b->previous = before_a;
  before_b->next = a;
  a->previous = before_b;
}

bool link_check(const link_t* link) {
  const bool next_ok = link->next->previous == link;
  const bool previous_ok = link->previous->next == link;
  if (!next_ok && !previous_ok) {
    HX_FAIL("Bad previous and next pointers.");
    return false;
  }
  if (!previous_ok) {
    HX_FAIL("Bad previous pointer (next is OK).");
    return false;
  }
  if (!next_ok) {
    HX_FAIL("Bad next pointer (previous is OK).");
    return false;
  }
  return true;
}

bool link_check_list(const link_t* head) {
  // Every link checked before it is followed: a ring whose links all pass
  // leads back to the head.
  const link_t* l = head;
  do {
    if (!link_check(l)) return false;
    l = l->next;
  } while (l != head);
  return true;
}
