// First-in first-out queues of fixed-size elements.
//
// An hx_queue_t is a ring buffer of slots over a growable array: it starts
// at 10 slots with the first push, doubles when full (keeping the order of
// its elements) and trims the slots after the write position once fewer
// than a fifth of them are in use. Elements are copied in and out by value.
//
// Errors: every operation first runs hx_queue_check; misuse is an assertion
// (see hx_assert.h); running out of memory while growing ends in the
// allocator's "Out of memory." assertion.
// Thread safety: none inside; owners lock.
#ifndef HALVEX_CONTAINERS_HX_QUEUE_H
#define HALVEX_CONTAINERS_HX_QUEUE_H

#include "halvex/foundation/hx_types.h"

struct hx_queue_t;

// An empty queue over an empty ring.
hx_queue_t* hx_queue_create(u64 element_size);
// Frees the ring and the queue. The pointer is dead afterwards.
void hx_queue_destroy(hx_queue_t* q);
// Asserts "queue_check: Queue is NULL.", "hx_queue_check: Queue MAG1." or
// "hx_queue_check: Queue MAG2.".
void hx_queue_check(const hx_queue_t* q);

// Appends a copy of the element at `data` at the tail (NULL: a zeroed
// element).
void hx_queue_push(hx_queue_t* q, const void* data);
// Copies the oldest element into `buffer` (NULL: drops it) and removes it.
// An empty queue asserts "hx_queue_pop: Queue is Empty".
void hx_queue_pop(hx_queue_t* q, void* buffer);
// The 64-bit value at the start of the oldest element (for queues of
// pointers; elements shorter than 8 bytes give their bytes, zero-extended).
// An empty queue asserts "hx_queue_peek: Queue is Empty".
u64 hx_queue_peek(const hx_queue_t* q);
// The same for the element n places behind the oldest; n >= count asserts
// "hx_queue_peek: Queue is Empty".
u64 hx_queue_peek_at(const hx_queue_t* q, u64 n);
u64 hx_queue_get_count(const hx_queue_t* q);
// Slots of the ring (for diagnostics and tests).
u64 hx_queue_get_ring_size(const hx_queue_t* q);

#endif
