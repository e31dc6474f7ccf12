/*
 * Keeps trees of caller-owned nodes balanced by red-black colouring and never compares keys
 * itself. low_rbtree_search_step narrows a position to a gap, low_rbtree_insert turns that gap
 * into a child slot, and insert_fixup repairs the colours; low_rbtree_remove relinks nodes and
 * calls remove_fixup when a black one has left its place. The repairs keep two rules: a red node
 * has no red child, and every path from a node down to a NULL passes equally many black nodes.
 * Rotations can change the topmost node, so the modifying calls take the address of the root
 * pointer.
 */
#include "halvex/containers/hx_low_rbtree.h"

#include "halvex/foundation/hx_assert.h"

namespace {

// NULL counts as black, so the fixups can test uncles and nephews without separate NULL checks.
bool is_red(const low_rbtree_node* n) { return n != nullptr && n->colour == LOW_RBTREE_RED; }

// Changes only the downward link; the caller sets new_child's parent, since new_child may be NULL.
// A NULL parent means old_child was the root.
void replace_child(low_rbtree_node** root, low_rbtree_node* parent, low_rbtree_node* old_child,
                   low_rbtree_node* new_child) {
  if (parent == nullptr)
    *root = new_child;
  else if (parent->left == old_child)
    parent->left = new_child;
  else
    parent->right = new_child;
}

// Lifts x's right child y into x's place and hands y's left subtree to x, which keeps the in-order
// sequence. x->right must not be NULL. x->parent is overwritten last because the steps before it
// still need the old parent.
void rotate_left(low_rbtree_node** root, low_rbtree_node* x) {
  low_rbtree_node* y = x->right;
  x->right = y->left;
  if (y->left != nullptr) y->left->parent = x;
  y->parent = x->parent;
  replace_child(root, x->parent, x, y);
  y->left = x;
  x->parent = y;
}

void rotate_right(low_rbtree_node** root, low_rbtree_node* x) {
  low_rbtree_node* y = x->left;
  x->left = y->right;
  if (y->right != nullptr) y->right->parent = x;
  y->parent = x->parent;
  replace_child(root, x->parent, x, y);
  y->right = x;
  x->parent = y;
}

// Repairs a red node under a red parent. Inserting 1, 2, 3 in order shows the rotating case: 3 is
// red under red 2 with a NULL uncle, so 2 turns black, 1 turns red, and rotating left at 1 leaves
// 2 on top with 1 and 3 below it.
void insert_fixup(low_rbtree_node** root, low_rbtree_node* z) {
  while (is_red(z->parent)) {
    low_rbtree_node* p = z->parent;
    low_rbtree_node* g = p->parent;  // a red parent is never the root
    if (p == g->left) {
      low_rbtree_node* uncle = g->right;
      // With a red uncle, recolouring is enough here: the black moves from g to both its children,
      // so path counts stay equal. g is now red and may clash with its own parent, so the loop
      // goes on from there.
      if (is_red(uncle)) {
        p->colour = LOW_RBTREE_BLACK;
        uncle->colour = LOW_RBTREE_BLACK;
        g->colour = LOW_RBTREE_RED;
        z = g;
        continue;
      }
      // An inner child is first rotated to the outside. z and p swap roles while g stays the
      // grandparent, so the final rotation at g lifts the right node.
      if (z == p->right) {
        rotate_left(root, p);
        z = p;
        p = z->parent;
      }
      p->colour = LOW_RBTREE_BLACK;
      g->colour = LOW_RBTREE_RED;
      rotate_right(root, g);
    } else {
      low_rbtree_node* uncle = g->left;
      if (is_red(uncle)) {
        p->colour = LOW_RBTREE_BLACK;
        uncle->colour = LOW_RBTREE_BLACK;
        g->colour = LOW_RBTREE_RED;
        z = g;
        continue;
      }
      if (z == p->left) {
        rotate_right(root, p);
        z = p;
        p = z->parent;
      }
      p->colour = LOW_RBTREE_BLACK;
      g->colour = LOW_RBTREE_RED;
      rotate_left(root, g);
    }
  }
  (*root)->colour = LOW_RBTREE_BLACK;
}

// x (possibly NULL) carries an extra black; parent is its parent.
void remove_fixup(low_rbtree_node** root, low_rbtree_node* x, low_rbtree_node* parent) {
  // An x that is red or the root ends the loop: a red x absorbs the extra black by being painted
  // black below, and at the root the extra black can be dropped, as it shortens all paths alike.
  while (x != *root && !is_red(x)) {
    if (parent == nullptr) {
      HX_FAIL("remove_fixup: NULL parent.");
      return;
    }
    if (x == parent->left) {
      low_rbtree_node* w = parent->right;
      // A red sibling has black children, so this rotation gives x a black sibling without
      // changing any path count, and the cases below can assume one.
      if (is_red(w)) {
        w->colour = LOW_RBTREE_BLACK;
        parent->colour = LOW_RBTREE_RED;
        rotate_left(root, parent);
        w = parent->right;
      }
      if (!is_red(w->left) && !is_red(w->right)) {
        // Taking one black from the sibling's side makes both sides equally short, so the missing
        // black moves up to the parent.
        w->colour = LOW_RBTREE_RED;
        x = parent;
        parent = x->parent;
      } else {
        // Here only the nephew nearer to x is red. Rotating at w puts a red node on the far side,
        // which the last rotation needs.
        if (!is_red(w->right)) {
          w->left->colour = LOW_RBTREE_BLACK;
          w->colour = LOW_RBTREE_RED;
          rotate_right(root, w);
          w = parent->right;
        }
        w->colour = parent->colour;
        parent->colour = LOW_RBTREE_BLACK;
        w->right->colour = LOW_RBTREE_BLACK;
        rotate_left(root, parent);
        // The rotation has supplied the missing black, so setting x to the root ends the loop.
        x = *root;
        parent = nullptr;
      }
    } else {
      low_rbtree_node* w = parent->left;
      if (is_red(w)) {
        w->colour = LOW_RBTREE_BLACK;
        parent->colour = LOW_RBTREE_RED;
        rotate_right(root, parent);
        w = parent->left;
      }
      if (!is_red(w->left) && !is_red(w->right)) {
        w->colour = LOW_RBTREE_RED;
        x = parent;
        parent = x->parent;
      } else {
        if (!is_red(w->left)) {
          w->right->colour = LOW_RBTREE_BLACK;
          w->colour = LOW_RBTREE_RED;
          rotate_left(root, w);
          w = parent->left;
        }
        w->colour = parent->colour;
        parent->colour = LOW_RBTREE_BLACK;
        w->left->colour = LOW_RBTREE_BLACK;
        rotate_right(root, parent);
        x = *root;
        parent = nullptr;
      }
    }
  }
  // x is NULL here when the tree's last node was removed.
  if (x != nullptr) x->colour = LOW_RBTREE_BLACK;
}

}  // namespace

low_rbtree_node* low_rbtree_create() { return nullptr; }

// For keys 20 at the root with children 10 and 30, a search for 25 records 20 as lower, goes
// right, records 30 as upper, goes left and ends on NULL with the position {20, 30}.
void low_rbtree_search_step(low_rbtree_position* position, low_rbtree_node** cursor,
                            int comparison) {
  low_rbtree_node* n = *cursor;
  if (comparison < 0) {
    position->upper = n;
    *cursor = n->left;
  } else if (comparison == 0) {
    position->lower = n;
    position->upper = n;
    *cursor = nullptr;
  } else {
    position->lower = n;
    *cursor = n->right;
  }
}

void low_rbtree_insert(low_rbtree_node** root, const low_rbtree_position* position,
                       low_rbtree_node* node) {
  low_rbtree_node* lower = position->lower;
  low_rbtree_node* upper = position->upper;
  node->colour = LOW_RBTREE_RED;
  node->left = nullptr;
  node->right = nullptr;
  // Equal pointers mean either a found node, which is refused, or two NULLs, which fit only an
  // empty tree.
  if (lower == upper) {
    if (lower != nullptr) {
      HX_FAIL("Only one node.");
      return;
    }
    if (*root != nullptr) {
      HX_FAIL("Invalid search result.");
      return;
    }
    node->parent = nullptr;
    *root = node;
  } else if (lower == nullptr) {
    if (upper->left != nullptr) {
      HX_FAIL("Invalid search result.");
      return;
    }
    upper->left = node;
    node->parent = upper;
  } else if (lower->right == nullptr) {
    if (upper != nullptr && upper->left == nullptr) {
      HX_FAIL("Invalid search result.");
      return;
    }
    lower->right = node;
    node->parent = lower;
  } else {
    if (upper == nullptr || upper->left != nullptr) {
      HX_FAIL("Invalid search result.");
      return;
    }
    upper->left = node;
    node->parent = upper;
  }
  insert_fixup(root, node);
}

// Nodes are relinked and no contents are copied, so pointers to the remaining nodes stay valid. x
// is the subtree that moves up, and x_parent is tracked separately because x may be NULL.
void low_rbtree_remove(low_rbtree_node** root, low_rbtree_node* z) {
  low_rbtree_node* x;
  low_rbtree_node* x_parent;
  u8 removed_colour = z->colour;
  if (z->left == nullptr || z->right == nullptr) {
    x = z->left != nullptr ? z->left : z->right;
    x_parent = z->parent;
    replace_child(root, z->parent, z, x);
    if (x != nullptr) x->parent = z->parent;
  } else {
    // The in-order successor takes z's place and colour.
    low_rbtree_node* y = z->right;
    while (y->left != nullptr) y = y->left;
    // z's colour lives on in y, so the colour lost from the tree is the one at y's old place.
    removed_colour = y->colour;
    x = y->right;
    // When y is z's own right child it keeps its right subtree, and x hangs under y itself after
    // the move.
    if (y->parent == z) {
      x_parent = y;
    } else {
      x_parent = y->parent;
      x_parent->left = x;
      if (x != nullptr) x->parent = x_parent;
      y->right = z->right;
      y->right->parent = y;
    }
    replace_child(root, z->parent, z, y);
    y->parent = z->parent;
    y->left = z->left;
    y->left->parent = y;
    y->colour = z->colour;
  }
  // Losing a red node changes no black count, so no repair is needed.
  if (removed_colour == LOW_RBTREE_BLACK) remove_fixup(root, x, x_parent);
}

low_rbtree_node* low_rbtree_first(low_rbtree_node* root) {
  if (root == nullptr) return nullptr;
  while (root->left != nullptr) root = root->left;
  return root;
}

low_rbtree_node* low_rbtree_last(low_rbtree_node* root) {
  if (root == nullptr) return nullptr;
  while (root->right != nullptr) root = root->right;
  return root;
}

void low_rbtree_position_at_end(low_rbtree_node* root, low_rbtree_position* position) {
  if (position == nullptr) {
    HX_FAIL("Pointer to position cannot be NULL.");
    return;
  }
  // An insert at this position makes the node the right child of the last one; for an empty tree
  // both fields are NULL, which insert accepts as well.
  position->lower = low_rbtree_last(root);
  position->upper = nullptr;
}

// With a right subtree, the successor is its leftmost node. Otherwise the climb leaves every
// ancestor reached from its right side, as those come earlier; climbing past the root gives NULL.
void low_rbtree_next(low_rbtree_node** iterator) {
  if (iterator == nullptr) {
    HX_FAIL("Pointer on iterator can not be NULL.");
    return;
  }
  low_rbtree_node* n = *iterator;
  if (n == nullptr) return;
  if (n->right != nullptr) {
    n = n->right;
    while (n->left != nullptr) n = n->left;
    *iterator = n;
    return;
  }
  while (n->parent != nullptr && n == n->parent->right) n = n->parent;
  *iterator = n->parent;
}

void low_rbtree_previous(low_rbtree_node** iterator) {
  if (iterator == nullptr) {
    HX_FAIL("Pointer on iterator can not be NULL.");
    return;
  }
  low_rbtree_node* n = *iterator;
  if (n == nullptr) return;
  if (n->left != nullptr) {
    n = n->left;
    while (n->right != nullptr) n = n->right;
    *iterator = n;
    return;
  }
  while (n->parent != nullptr && n == n->parent->left) n = n->parent;
  *iterator = n->parent;
}
