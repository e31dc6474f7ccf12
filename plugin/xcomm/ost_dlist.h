// The plug-in's intrusive doubly linked list. The owner locks.
#ifndef KORVANE_PLUGIN_XCOMM_OST_DLIST_H_
#define KORVANE_PLUGIN_XCOMM_OST_DLIST_H_

// Intrusive doubly linked lists held by their owner as a first and a last
// pointer, linked through the members `Next` and `Prev` of T (so that one
// object may sit on several lists, each through its own pair). An object on
// no list has both links NULL. Nothing allocates; the owner locks.
template <typename T, T* T::*Next, T* T::*Prev>
struct ost_dlist {
  static void append(T** first, T** last, T* e) {
    e->*Next = nullptr;
    e->*Prev = *last;
    if (*last)
      (*last)->*Next = e;
    else
      *first = e;
    *last = e;
  }
  static void prepend(T** first, T** last, T* e) {
    e->*Prev = nullptr;
    e->*Next = *first;
    if (*first)
      (*first)->*Prev = e;
    else
      *last = e;
    *first = e;
  }
  static void unlink(T** first, T** last, T* e) {
    if (e->*Prev)
      (e->*Prev)->*Next = e->*Next;
    else
      *first = e->*Next;
    if (e->*Next)
      (e->*Next)->*Prev = e->*Prev;
    else
      *last = e->*Prev;
    e->*Next = e->*Prev = nullptr;
  }
};

#endif  // KORVANE_PLUGIN_XCOMM_OST_DLIST_H_
