// Chunked arrays: growable arrays whose elements never move.
//
// An array2_t keeps its elements in chunks of a fixed number of elements,
// allocated one at a time and never reallocated, so a pointer to an element
// stays valid until the chunk holding it is freed by a shrinking
// array2_set_length or by array2_destroy. Element i lives in chunk
// i / elements-per-chunk at slot i mod elements-per-chunk. There is always at
// least one chunk.
//
// Errors: preconditions are assertions (see hx_assert.h); running out of
// memory ends in the allocator's "Out of memory." assertion.
// Thread safety: none; owners lock.
#ifndef HALVEX_FOUNDATION_HX_ARRAY2_H
#define HALVEX_FOUNDATION_HX_ARRAY2_H

#include "halvex/foundation/hx_types.h"

struct array2_t;

// One zeroed chunk, length 0, capacity = elements_per_chunk. REQUIRES:
// elements_per_chunk >= 1 ("Elements per chunk must be > 0."), and a chunk's
// byte size fits in 64 bits ("Requested array size is too large.").
array2_t* array2_create(u64 element_size, u64 elements_per_chunk);
// Frees every chunk and the object.
void array2_destroy(array2_t* a);

// Pointer to element i; i >= length asserts "Out of bounds (%lu >= %lu).".
void* array2_get_element(const array2_t* a, u64 i);
// Copies one element into element i. NULL data asserts "Data pointer is
// NULL."; i >= length asserts "Out of bounds.".
void array2_set_element(array2_t* a, u64 i, const void* data);
// Appends a copy of `data` (NULL asserts "NULL data."), adding a zeroed
// chunk when the array is full.
void array2_append(array2_t* a, const void* data);
u64 array2_get_length(const array2_t* a);
// Elements the chunks hold: chunks x elements per chunk.
u64 array2_get_capacity(const array2_t* a);
// The length becomes n; the chunk count becomes ceil(n / elements per
// chunk), at least 1: missing chunks are added zeroed, surplus chunks are
// freed from the end. Elements that come back into range inside a kept
// chunk keep what they held.
void array2_set_length(array2_t* a, u64 n);
// Bytes held: the chunk list, element size x capacity and the object.
u64 array2_get_memory_size(const array2_t* a);

#endif
