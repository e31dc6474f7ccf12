// Last-in first-out stacks of fixed-size elements over a growable array;
// the buffer falls back by halves as the stack empties.
//
// Errors: every operation but the two length queries first runs
// hx_stack_check; misuse is an assertion (see hx_assert.h); running out of
// memory while growing ends in the allocator's "Out of memory." assertion.
// Thread safety: none inside; owners lock.
#ifndef HALVEX_CONTAINERS_HX_STACK_H
#define HALVEX_CONTAINERS_HX_STACK_H

#include "halvex/foundation/hx_types.h"

struct hx_stack_t;

hx_stack_t* hx_stack_create(u64 element_size);
// Frees the elements and the stack. The pointer is dead afterwards.
void hx_stack_destroy(hx_stack_t* s);
// Asserts "stack_check: stack is NULL.", "hx_stack_check: stack MAG1.",
// "hx_stack_check: stack MAG2." or, when the count and the array disagree,
// "hx_stack_check: size does not match array_get_length()".
void hx_stack_check(const hx_stack_t* s);

// Pushes a copy of the element at `data` (NULL: a zeroed element).
void hx_stack_push(hx_stack_t* s, const void* data);
// Copies the top element into `buffer` (NULL: drops it) and removes it. An
// empty stack asserts "hx_stack_pop: Stack is empty!".
void hx_stack_pop(hx_stack_t* s, void* buffer);
// The 64-bit value at the start of the top element (elements shorter than
// 8 bytes give their bytes, zero-extended). An empty stack asserts
// "hx_stack_peek: Stack is empty!".
u64 hx_stack_peek(const hx_stack_t* s);
bool hx_stack_is_empty(const hx_stack_t* s);
u64 hx_stack_get_count(const hx_stack_t* s);

#endif
