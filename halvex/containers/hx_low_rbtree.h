// Intrusive red-black trees: the low layer under the record tree and the
// range lists.
//
// Nodes live inside the caller's records; the caller owns the root pointer
// and drives every search one comparison at a time, so it may search by any
// rule (a range list finds the range that holds or neighbours a value):
//
//   low_rbtree_position pos = {NULL, NULL};
//   low_rbtree_node *cursor = root;
//   while (cursor != NULL)
//     low_rbtree_search_step(&pos, &cursor, compare(key, cursor));
//
// A position {lower, upper} with lower == upper != NULL is a found node;
// otherwise the key lies in the gap between lower (the greatest node before
// it, NULL if none) and upper (the smallest node after it, NULL if none).
// A position stays usable for low_rbtree_insert only until the tree changes.
//
// Nothing allocates. Misuse is an assertion (hx_assert.h). Thread safety:
// none; callers lock.
#ifndef HALVEX_CONTAINERS_HX_LOW_RBTREE_H
#define HALVEX_CONTAINERS_HX_LOW_RBTREE_H

#include "halvex/foundation/hx_types.h"

inline constexpr u8 LOW_RBTREE_BLACK = 0;
inline constexpr u8 LOW_RBTREE_RED = 1;

// Embedded in the caller's element.
struct low_rbtree_node {
  u8 colour;                // LOW_RBTREE_RED or LOW_RBTREE_BLACK
  low_rbtree_node* left;    // smaller keys
  low_rbtree_node* right;   // larger keys
  low_rbtree_node* parent;  // NULL at the root
};

// The result of a search (see above).
struct low_rbtree_position {
  low_rbtree_node* lower;
  low_rbtree_node* upper;
};

// An empty root: NULL.
low_rbtree_node* low_rbtree_create();

// One step of a descent from *cursor: comparison < 0 records the node as
// upper and goes left; 0 records it as both and ends (cursor NULL); > 0
// records it as lower and goes right.
void low_rbtree_search_step(low_rbtree_position* position, low_rbtree_node** cursor,
                            int comparison);

// Links `node` into the gap of `position` (a search result of this tree,
// not a found node: "Only one node."; a position that does not fit the tree:
// "Invalid search result.") and rebalances. The node's fields are set here.
void low_rbtree_insert(low_rbtree_node** root, const low_rbtree_position* position,
                       low_rbtree_node* node);

// Unlinks `node` and rebalances; its fields are left undefined.
void low_rbtree_remove(low_rbtree_node** root, low_rbtree_node* node);

// Leftmost / rightmost node; NULL for an empty tree.
low_rbtree_node* low_rbtree_first(low_rbtree_node* root);
low_rbtree_node* low_rbtree_last(low_rbtree_node* root);

// *position = {last node, NULL}. NULL position asserts "Pointer to position
// cannot be NULL.".
void low_rbtree_position_at_end(low_rbtree_node* root, low_rbtree_position* position);

// Moves *iterator to its in-order successor / predecessor (NULL past either
// end; NULL stays NULL). A NULL iterator asserts "Pointer on iterator can
// not be NULL.".
void low_rbtree_next(low_rbtree_node** iterator);
void low_rbtree_previous(low_rbtree_node** iterator);

#endif
