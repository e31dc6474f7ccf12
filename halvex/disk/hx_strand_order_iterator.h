// The strand order iterator: every strand of a strand system (hx_strand.h)
// listed in the order its first segment lies in the data heap, so that a
// caller visits all strands reading the heap front to back, with any number
// of threads taking strands from the one list. Each listed strand carries a
// mark, a u64 the caller sets and looks up by key and address (a copier
// records there where it put each strand's copy).
//
// The list is a snapshot of the index taken by create: strands created
// later are not in it, and a strand deleted since is skipped by next (and
// opened as "no strand" by open-at). Entries are sorted by the address of
// the strand's first segment, ascending; entries of equal address (only a
// damaged index has them) keep no particular order.
//
// Thread safety: the list is fixed after create. next and next_key may be
// called from any number of threads at once, each position going to
// exactly one caller. Marks are plain words: one thread at a time sets a
// given mark, and a reader on another thread synchronises with that writer
// itself. Opening a strand takes the system's shared lock; the iterator
// takes no lock of its own. The system must outlive the iterator.
//
// Errors are the strand system's (hx_strand.h): the index walk's and the
// strand opens'. Nothing read from the files makes create ask for more
// memory than the files' size justifies.
#ifndef HALVEX_DISK_HX_STRAND_ORDER_ITERATOR_H
#define HALVEX_DISK_HX_STRAND_ORDER_ITERATOR_H

#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_types.h"

struct hx_strand;
struct hx_strand_system;
struct hx_strand_order_iterator;
struct log_object;

// Lists every index element of `sys` (a forward walk over all elements)
// and sorts the list by address; marks start at all ones, the cursor at 0.
// *out must be NULL (asserted "Expected NULL output container.") and stays
// NULL on failure, when nothing is kept.
u64 hx_strand_order_iterator_create(hx_strand_system* sys, log_object* lg,
                                    hx_strand_order_iterator** out);
// Asserts the guard words and the list.
void hx_strand_order_iterator_check(const hx_strand_order_iterator* it);

// Opens the strand of entry `position` (REQUIRES: position < length): the
// element of the entry's key whose first segment is at the entry's address.
// When no such element remains the strand was deleted: an Information line
// "Strand at <position> has been deleted." and success with *out NULL.
// *out is the caller's to close (hx_strand_close).
u64 hx_strand_order_iterator_open_at(hx_strand_order_iterator* it, u64 position, log_object* lg,
                                     hx_strand** out);
// Takes the next position and opens its strand, skipping deleted ones.
// *position (may be NULL) is the position taken. At the end: success,
// *out NULL and *position the list's length. An open's error is returned
// with its position (*out NULL); the position stays taken.
u64 hx_strand_order_iterator_next(hx_strand_order_iterator* it, log_object* lg, hx_strand** out,
                                  u64* position);
// Takes the next position like next but opens nothing: true with *key the
// entry's key (the iterator's bytes, valid until destroy) and *position
// its position; false at the end, *key empty and *position the length.
bool hx_strand_order_iterator_next_key(hx_strand_order_iterator* it, hx_block* key, u64* position);
// The address of the entry at the cursor; all ones at or past the end.
u64 hx_strand_order_iterator_get_next_address(const hx_strand_order_iterator* it);

// The mark of the entry with this address and key (a key of another length
// never matches); all ones, and *position (may be NULL) all ones, when
// there is none.
u64 hx_strand_order_iterator_get_mark(const hx_strand_order_iterator* it, const hx_block* key,
                                      u64 address, u64* position);
// REQUIRES (asserted "Offset is out of bound."): position < length.
void hx_strand_order_iterator_set_mark_at(hx_strand_order_iterator* it, u64 position, u64 mark);
// False, and nothing set, when no entry has this address and key.
bool hx_strand_order_iterator_set_mark(hx_strand_order_iterator* it, const hx_block* key,
                                       u64 address, u64 mark);

// Positions handed out by next and next_key (deleted strands included).
u64 hx_strand_order_iterator_get_taken(const hx_strand_order_iterator* it);
u64 hx_strand_order_iterator_get_length(const hx_strand_order_iterator* it);
// Frees the keys, the list and the object. Strands it opened are the
// caller's and stay open.
void hx_strand_order_iterator_destroy(hx_strand_order_iterator* it);

#endif
