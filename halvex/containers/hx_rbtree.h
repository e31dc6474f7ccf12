// Record trees: ordered sets of fixed-size records over the intrusive
// red-black tree of low_rbtree.h.
//
// Each record lives in an element of its own (one allocation of the record
// size plus a 40-byte header, from the library allocator), with its key at a
// fixed offset and size; keys are ordered by the caller's compare(search
// key, element key). Records are copied in; the pointers handed out
// (records and nodes) stay valid until their element is removed.
//
// Callers that search by rules of their own take the root with
// hx_rbtree_get_root and drive low_rbtree_search_step themselves (the range
// lists do); hx_rbtree_node_record turns a node back into its record.
//
// Errors: all are assertions (hx_assert.h); running out of memory ends in
// the allocator's "Out of memory." assertion. Thread safety: none.
#ifndef HALVEX_CONTAINERS_HX_RBTREE_H
#define HALVEX_CONTAINERS_HX_RBTREE_H

#include "halvex/containers/hx_low_rbtree.h"
#include "halvex/foundation/hx_types.h"

struct hx_rbtree;

inline constexpr u32 HX_RBTREE_ELEMENT_MAGIC = 0x34391F71;

// Negative, 0 or positive as the search key sorts before, with or after the
// element key it is given.
typedef int (*hx_rbtree_compare_fn)(const void* key, const void* element_key);

// An empty tree. record_size < key_size asserts "Record size must include
// key size."; key_offset + key_size must lie inside the record. The hint is
// not used.
hx_rbtree* hx_rbtree_create(u64 record_size, u64 key_offset, u64 key_size,
                            hx_rbtree_compare_fn compare, u32 hint);
// The record is the key.
hx_rbtree* hx_rbtree_create_simple(u64 key_size, hx_rbtree_compare_fn compare, u32 hint);
// A copy of every element, in the same shape and colours (no comparisons).
hx_rbtree* hx_rbtree_duplicate(const hx_rbtree* tree);
// Removes every element and frees the tree.
void hx_rbtree_destroy(hx_rbtree* tree);

// Address of the root pointer, for low-layer searches and iteration.
low_rbtree_node** hx_rbtree_get_root(hx_rbtree* tree);

// Position of `key` (see low_rbtree.h).
low_rbtree_position hx_rbtree_search(hx_rbtree* tree, const void* key);
// A new element holding a copy of `record`, linked at `position` (a search
// result of this tree since its last change); returns its node.
low_rbtree_node* hx_rbtree_insert_at(hx_rbtree* tree, const low_rbtree_position* position,
                                     const void* record);
// The record holding `key`; when absent and `create`, a new record of zero
// bytes with the key copied in; otherwise NULL.
void* hx_rbtree_find_or_insert(hx_rbtree* tree, const void* key, bool create);
// Node of the smallest key not below / above `key`; NULL when none.
low_rbtree_node* hx_rbtree_find_ceiling(hx_rbtree* tree, const void* key);
low_rbtree_node* hx_rbtree_find_higher(hx_rbtree* tree, const void* key);
low_rbtree_node* hx_rbtree_first(hx_rbtree* tree);
// The record of a node of this kind of tree; NULL for NULL. A node whose
// element magic is wrong asserts "Tree element magic.".
void* hx_rbtree_node_record(low_rbtree_node* node);

// Removes and frees the element holding `record` (a pointer this tree
// handed out).
void hx_rbtree_remove_record(hx_rbtree* tree, void* record);
// True when an element held `key` and was removed.
bool hx_rbtree_remove_key(hx_rbtree* tree, const void* key);
// Advances *iterator to the next node, then removes the element it was on.
// NULL iterator asserts "p_iterator must not be NULL.".
void hx_rbtree_remove_at(hx_rbtree* tree, low_rbtree_node** iterator);
// Removes from node `begin` up to, not including, `end` (NULL: to the last).
// begin NULL requires end NULL: "If begin is null then end must be null".
void hx_rbtree_remove_range(hx_rbtree* tree, low_rbtree_node* begin, low_rbtree_node* end);

u32 hx_rbtree_get_count(const hx_rbtree* tree);
// count x (record size + element header) + the tree object.
u64 hx_rbtree_get_memory_size(const hx_rbtree* tree);

#endif
