// Growable arrays of fixed-size elements.
//
// An array_t is a contiguous buffer of elements copied in and out by value.
// Element i lives at byte offset i x element size. The buffer grows by
// doubling when an append, insert or delete needs room and falls back by
// halves as the length drops (the growth rule), so appending one element at
// a time costs amortised constant time; array_set_length and its kin instead
// size the buffer exactly (the length rule). The buffer never goes below the
// minimum capacity (at least 1). Elements that come into range when the
// length grows are zero bytes.
//
// Lifetimes: a pointer into the array (array_get_element, array_get_data...)
// stays valid only until the next operation that changes the length or the
// minimum capacity, or copies into the array.
//
// Errors: every precondition below is an assertion; the process stops (in
// tests the throwing handler raises hx::AssertionError and the array is left
// as it was). Running out of memory while growing ends in the allocator's
// "Out of memory." assertion, except in the try-variants, which report it by
// their result and leave the array unchanged.
//
// Thread safety: none. An array belongs to one thread at a time; callers
// lock around shared arrays.
#ifndef HALVEX_FOUNDATION_HX_ARRAY_H
#define HALVEX_FOUNDATION_HX_ARRAY_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_random;

// Compares two elements: negative, zero or positive, as for qsort.
typedef int (*array_compare_fn)(const void* a, const void* b);
// Returns 0 when `element` is the one looked for.
typedef int (*array_match_fn)(void* context, const void* element);

// ------------------------------------------------ creation and destruction

// Empty array: length 0, capacity 1, minimum capacity 1. An element size of
// 0 is allowed (every element is then empty).
array_t* array_create(u64 element_size);
// n zeroed elements; capacity max(n, 1), minimum capacity 1. A buffer whose
// byte size does not fit in 64 bits asserts "Requested array size is too
// large.".
array_t* array_create_with_length(u64 element_size, u64 n);
// As array_create_with_length, but NULL (with nothing left allocated) when
// memory runs out or the byte size does not fit in 64 bits.
array_t* array_try_create_with_length(u64 element_size, u64 n);
// Empty array with capacity n and minimum capacity n; n = 0 asserts
// "Minimum array length check.".
array_t* array_create_with_capacity(u64 element_size, u64 n);
// Empty array with the element size of `a`.
array_t* array_create_like(const array_t* a);
// New array with the same element size, length, capacity, minimum capacity
// and buffer contents as `a`.
array_t* array_duplicate(const array_t* a);
// Makes `destination` a copy of `source` (all fields and the whole buffer).
// The two must differ: "Source and destination must be different.".
void array_copy(array_t* destination, const array_t* source);
// New array holding copies of elements i .. i+n-1 of `a`; i + n > length
// asserts "Out of bounds". n = 0 gives an empty array.
array_t* array_copy_range(const array_t* a, u64 i, u64 n);
// Frees the buffer and the array. The pointer is dead afterwards.
void array_destroy(array_t* a);
// Performs no checks: the array is the library's hottest container, and
// its callers check the objects that hold it.
void array_check(const array_t* a, hx_check_strength strength);

// ---------------------------------------------------------- element access

// Pointer to element i; i >= length asserts "Out of bounds (%lu >= %lu).".
void* array_get_element(const array_t* a, u64 i);
// First or last element; an empty array asserts "Array is empty.".
void* array_get_first(const array_t* a);
void* array_get_last(const array_t* a);
// Copies one element from `data` into element i (the two may overlap). NULL
// data asserts "Data pointer is NULL."; i >= length asserts "Out of bounds.".
void array_set_element(array_t* a, u64 i, const void* data);
// First byte of the buffer (never NULL).
void* array_get_data(const array_t* a);
u64 array_get_length(const array_t* a);
u64 array_get_element_size(const array_t* a);
u64 array_get_minimum_capacity(const array_t* a);
// Elements the buffer holds now (at least 1).
u64 array_get_capacity(const array_t* a);
// Bytes held: element size x capacity plus the array object.
u64 array_get_memory_size(const array_t* a);
// True when element sizes and lengths are equal and so are the elements.
bool array_equal(const array_t* a, const array_t* b);
// Calls match(context, element) in index order; at the first 0 stores the
// index in *index (when index is not NULL) and returns true. False when no
// element matches (nothing stored).
bool array_find(const array_t* a, void* context, array_match_fn match, u64* index);
bool array_contains(const array_t* a, void* context, array_match_fn match);

// ------------------------------------------------------ changing the length
// `data` may point into the array itself.

// Appends a copy of `data`, or a zeroed element when data is NULL.
void array_append(array_t* a, const void* data);
// Appends a copy of `data` (not NULL: "Data pointer is NULL."). When the
// buffer is full it tries to double it without the allocator's emergency
// levels; false, with the array unchanged, when that fails.
bool array_try_append(array_t* a, const void* data);
// Appends n elements taken one after another from `data` (not NULL when
// n > 0: "Data pointer is NULL.").
void array_append_elements(array_t* a, const void* data, u64 n);
// Appends copies of all elements of `source` to `destination`. The same
// array twice asserts "Attempt to add an array to itself."; different
// element sizes assert "Arrays have different element sizes". A destination
// too small is sized exactly (length rule).
void array_append_array(const array_t* source, array_t* destination);
// Inserts a copy of `data` (not NULL) as element i, moving i onward up one
// place; i > length asserts "Out of bounds.".
void array_insert(array_t* a, u64 i, const void* data);
// Inserts n zeroed elements at i; i > length asserts "Out of bounds.".
void array_insert_zeroed(array_t* a, u64 i, u64 n);
// Removes element i; i >= length asserts "Out of bounds.".
void array_delete(array_t* a, u64 i);
// Removes elements i .. i+n-1 (n = 0 does nothing); i + n > length asserts
// "Out of bounds.".
void array_delete_range(array_t* a, u64 i, u64 n);
// Sets the length, sizing the buffer to exactly max(minimum capacity, n)
// (a shrink that the allocator refuses keeps the larger buffer).
void array_set_length(array_t* a, u64 n);
// array_set_length(a, 0).
void array_clear(array_t* a);
// Sets the minimum capacity (0 is taken as 1) and, when it changed, resizes
// the buffer to exactly max(n, length).
void array_set_minimum_capacity(array_t* a, u64 n);

// ----------------------------------------------------------------- ordering

// Sorts in place with qsort (not stable).
void array_sort(array_t* a, array_compare_fn compare);
// Shuffles with draws from `generator`: for each i in turn, element i is
// swapped with a uniformly drawn element. Fewer than 2 elements: unchanged.
void array_shuffle(array_t* a, hx_random* generator);
// array_shuffle with a fresh generator seeded 101: the same length always
// gives the same permutation.
void array_shuffle_fixed_seed(array_t* a);

#endif
