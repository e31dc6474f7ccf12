// The B+ tree's keyed operations: the descent, lookups, insert with serials
// and splits, delete with borrowing, merging and root collapse, the update
// of user data, and counting along the leaf chain.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"

using namespace hx::bplustree;

namespace {

// The node must hold at least one element: count is unsigned, so an empty node would make count -
// 1 wrap round to a huge position.
const u8* last_element(const ::bplustree* t, const bplustree_node* n) {
  return element_at(t, n, n->count - 1);
}

// Copies the key and serial of `from` into the internal element `to`.
void copy_pair(const ::bplustree* t, u8* to, const u8* from) {
  // Both element kinds begin with the key followed by a 4-byte serial, so `from` may be a leaf or
  // an internal element. The child index stored behind the pair in `to` is left as it was.
  std::memcpy(to, from, t->h.key_width + 4u);
}

// `element` must supply a full element of the node's level, since the size is taken from the
// level. Later elements shift up by one, so a pos equal to count appends. No order check is made
// here; the caller passes the position that keeps the node sorted.
void insert_element(const ::bplustree* t, bplustree_node* n, u32 pos, const u8* element) {
  u32 e = element_size(t, n->level);
  n->elems.insert(n->elems.begin() + u64(pos) * e, element, element + e);
  n->count++;
  // carved is a high-water mark: it follows count upwards but is not lowered by erase_element or
  // by the moves out of a node.
  n->carved = std::max(n->carved, n->count);
}

void erase_element(const ::bplustree* t, bplustree_node* n, u32 pos) {
  u32 e = element_size(t, n->level);
  auto at = n->elems.begin() + u64(pos) * e;
  n->elems.erase(at, at + e);
  n->count--;
}

// Moves `count` elements from the front (or back) of `from` to the back (or
// front) of `to`.
void move_front_to_back(const ::bplustree* t, bplustree_node* from, bplustree_node* to, u32 count) {
  // Both nodes must be on the same level, as one element size serves for both, and `from` must
  // hold at least `count` elements. The run is moved as one block, which keeps its order.
  u64 bytes = u64(count) * element_size(t, from->level);
  to->elems.insert(to->elems.end(), from->elems.begin(), from->elems.begin() + bytes);
  from->elems.erase(from->elems.begin(), from->elems.begin() + bytes);
  from->count -= count;
  to->count += count;
  to->carved = std::max(to->carved, to->count);
}

void move_back_to_front(const ::bplustree* t, bplustree_node* from, bplustree_node* to, u32 count) {
  u64 bytes = u64(count) * element_size(t, from->level);
  // The block goes in whole ahead of the existing elements, so sorted order survives only if
  // `from` lies to the left of `to`.
  to->elems.insert(to->elems.begin(), from->elems.end() - bytes, from->elems.end());
  from->elems.erase(from->elems.end() - bytes, from->elems.end());
  from->count -= count;
  to->count += count;
  to->carved = std::max(to->carved, to->count);
}

// After a node's last element changed: carry its pair up while it is the
// last of its parent.
u64 raise_keys(::bplustree* t, bplustree_node* start) {
  bplustree_node* x = start;
  // holder owns the parent that x points into after the first step. The starting node stays owned
  // by the caller.
  held holder(t);
  while (x->level < t->h.levels) {
    held p(t);
    u32 pos = 0;
    // The key check is off because the parent's pair is expected to be stale at this point; that
    // is what is about to be corrected. The child index is still verified by the assertion below.
    u64 es = node_get_parent(t, x, false, &p.r, &pos);
    if (es) return es;
    u8* pe = element_at(t, p.r.node, pos);
    HX_ASSERT(element_value(t, pe) == x->index, "Attempt to update wrong parent element.");
    copy_pair(t, pe, last_element(t, x));
    node_mark_modified(t, &p.r);
    // An element before the last does not decide the parent's own greatest pair, so the ancestors
    // above are still right and the climb can stop.
    if (pos != p->count - 1) break;
    // The old holder can go only now, since x lay in it until this step. Clearing p.r after the
    // handover leaves holder as the one owner of the reference.
    node_release(t, &holder.r);
    holder.r = p.r;
    p.r = bplustree_ref{};
    x = holder.r.node;
  }
  return 0;
}

// Splits the full leaf `leaf` and every parent it overfills.
u64 split_upward(::bplustree* t, bplustree_ref leaf_ref) {
  held x(t);
  x.r = leaf_ref;
  for (;;) {
    node_mark_modified(t, &x.r);
    held p(t);
    u32 ppos = 0;
    u64 es = 0;
    // A root has no parent to receive a second child, so a new root is put above it first, with
    // the old root as its single element. ppos stays 0, and the new left half will be inserted in
    // front of that element. This is the way the tree grows in height.
    if (x->index == t->h.root) {
      es = node_create_new(t, x->level + 1, &p.r);
      if (es) return es;
      std::vector<u8> e(element_size(t, p->level));
      copy_pair(t, e.data(), last_element(t, x.r.node));
      element_set_value(t, e.data(), x->index);
      insert_element(t, p.r.node, 0, e.data());
      t->h.root = p->index;
      t->h.levels++;
    } else {
      es = node_get_parent(t, x.r.node, true, &p.r, &ppos);
      if (es) return es;
    }
    held y(t);
    es = node_create_new(t, x->level, &y.r);
    if (es) return es;
    u32 order = order_of(t, x->level);
    // The lower elements go to the new node y on the left, while x keeps the upper ones. The last
    // pair of x is therefore unchanged and its parent element stays valid. A full leaf of order 5
    // gives 3 to y and keeps 2; an internal node of order 4 arrives here with 5, gives 2 and keeps
    // 3.
    move_front_to_back(t, x.r.node, y.r.node, (order + 1) / 2);
    held w(t);
    es = node_get(t, x->level, x->left, &w.r);
    // The old left neighbour could not be read, so the elements go back to x and y is discarded
    // before any sibling link or parent element refers to it.
    if (es) {
      move_back_to_front(t, y.r.node, x.r.node, y->count);
      node_discard(t, &y.r);
      return es;
    }
    // y is linked between w and x. If x was the first of its level, w is empty and only the links
    // between x and y are set.
    y->right = x->index;
    x->left = y->index;
    if (w.r.node != nullptr) {
      w->right = y->index;
      y->left = w->index;
      node_mark_modified(t, &w.r);
    }
    std::vector<u8> e(element_size(t, p->level));
    copy_pair(t, e.data(), last_element(t, y.r.node));
    element_set_value(t, e.data(), y->index);
    // Inserting at ppos puts y just ahead of x, whose element moves to ppos + 1, so the parent's
    // pairs stay in ascending order.
    insert_element(t, p.r.node, ppos, e.data());
    node_mark_modified(t, &p.r);
    // An internal node may exceed its order by one element for a moment, unlike a leaf, which is
    // split before the insert. When that happens the parent becomes the next x and is split in
    // turn.
    if (p->count <= t->h.internal_order) return 0;
    node_release(t, &x.r);
    x.r = p.r;
    p.r = bplustree_ref{};
  }
}

// Moves every element of `from` to the front of its right neighbour `to`,
// takes `from` out of the level's chain and frees it, and drops its element
// (at from_pos) from the parent.
u64 merge_into_right(::bplustree* t, bplustree_ref* from, bplustree_ref* to, bplustree_node* parent,
                     u32 from_pos) {
  held w(t);
  // The outer neighbour is fetched before anything is altered, so a failed read leaves both nodes
  // and the parent untouched.
  u64 es = node_get(t, from->node->level, from->node->left, &w.r);
  if (es) return es;
  if (w.r.node != nullptr) {
    w->right = to->node->index;
    node_mark_modified(t, &w.r);
  }
  to->node->left = from->node->left;
  // `to` receives smaller pairs at its front and keeps its last one, so its parent element needs
  // no change. Only the element of `from` has to go.
  move_back_to_front(t, from->node, to->node, from->node->count);
  node_mark_modified(t, to);
  node_discard(t, from);
  erase_element(t, parent, from_pos);
  return 0;
}

// Brings X back to its minimum fill, level by level up to the root.
u64 rebalance(::bplustree* t, bplustree_ref start) {
  held x(t);
  x.r = start;
  for (;;) {
    u32 level = x->level;
    u32 min = min_fill(t, level);
    // The root is exempt from the minimum fill. It is changed in two cases only: an empty leaf
    // root leaves an empty tree, and an internal root with a single child gives way to that child,
    // which lowers the tree by one level.
    if (x->index == t->h.root) {
      if (level == 1 && x->count == 0) {
        node_discard(t, &x.r);
        t->h.root = t->h.leaf = 0;
        t->h.levels = 0;
        t->header_dirty = true;
      } else if (level > 1 && x->count == 1) {
        held c(t);
        u64 es = node_get(t, level - 1, element_value(t, element_at(t, x.r.node, 0)), &c.r);
        if (es) return es;
        // The child about to become root was the only node on its level, so a link to a sibling
        // contradicts the tree's shape.
        if (c->left != 0) return corrupt("New root node has left sibling.");
        if (c->right != 0) return corrupt("New root node has right sibling.");
        t->h.root = c->index;
        t->h.levels = level - 1;
        node_discard(t, &x.r);
      }
      return 0;
    }
    if (x->count >= min) return 0;
    held p(t);
    u32 ppos = 0;
    // The key check demands that the parent's pair equals the last pair of x. This is why
    // delete_unflushed runs raise_keys before it comes here.
    u64 es = node_get_parent(t, x.r.node, true, &p.r, &ppos);
    if (es) return es;
    // These flags tell whether a neighbour hangs under the same parent. The sibling links can also
    // reach a node under another parent, which may lend elements but is not merged with x.
    bool has_left = ppos > 0;
    bool has_right = ppos + 1 < p->count;
    if (has_left && element_value(t, element_at(t, p.r.node, ppos - 1)) != x->left)
      return corrupt("B+ Tree left sibling node has different index.");
    if (has_right && element_value(t, element_at(t, p.r.node, ppos + 1)) != x->right)
      return corrupt("B+ Tree right sibling node has different index.");
    held l(t);
    es = node_get(t, level, x->left, &l.r);
    if (es) return es;
    if (has_left && l->count > min) {
      // The two nodes are evened out rather than moving one element. With 5 in l and 2 in x, keep
      // is 3 and 2 elements move, giving 3 and 4. Since l is above the minimum and x below it, at
      // least one element always moves.
      u32 keep = (l->count + x->count) / 2;
      move_back_to_front(t, l.r.node, x.r.node, l->count - keep);
      // x gained elements at its front, so its last pair stands; only l has a new last pair. As l
      // is not the last child of this parent, nothing above it changes.
      copy_pair(t, element_at(t, p.r.node, ppos - 1), last_element(t, l.r.node));
      node_mark_modified(t, &l.r);
      node_mark_modified(t, &x.r);
      node_mark_modified(t, &p.r);
      return 0;
    }
    {
      held r(t);
      es = node_get(t, level, x->right, &r.r);
      if (es) return es;
      if (r.r.node != nullptr && r->count > min) {
        u32 keep = (r->count + x->count) / 2;
        move_front_to_back(t, r.r.node, x.r.node, r->count - keep);
        // Here x gets a new last pair while r keeps its own, so the element of x is the one to
        // update, even if r hangs under another parent.
        copy_pair(t, element_at(t, p.r.node, ppos), last_element(t, x.r.node));
        node_mark_modified(t, &r.r);
        node_mark_modified(t, &x.r);
        node_mark_modified(t, &p.r);
        // Without a right sibling under this parent, x is the parent's last child. The parent's
        // greatest pair has therefore changed too and must be carried further up.
        if (!has_right) return raise_keys(t, p.r.node);
        return 0;
      }
    }
    if (l.r.node != nullptr && !has_left && l->count > min) {
      held q(t);
      // l belongs to another parent, which must be the left neighbour of p, with l as its last
      // child. Its last pair changes with the loan, so the correction climbs from q and not from
      // p.
      es = node_get(t, p->level, p->left, &q.r);
      if (es) return es;
      if (q.r.node == nullptr) return corrupt("B+ Tree parent inconsistent.");
      u8* qe = element_at(t, q.r.node, q->count - 1);
      if (element_value(t, qe) != l->index)
        return corrupt("B+ Tree parent left neighbors inconsistent.");
      u32 keep = (l->count + x->count) / 2;
      move_back_to_front(t, l.r.node, x.r.node, l->count - keep);
      copy_pair(t, qe, last_element(t, l.r.node));
      node_mark_modified(t, &l.r);
      node_mark_modified(t, &x.r);
      node_mark_modified(t, &q.r);
      return raise_keys(t, q.r.node);
    }
    // No neighbour could lend, so the one merged here holds at most min elements and x fewer than
    // min: together at most 2 * min - 1. The left sibling is merged into x if there is one;
    // otherwise x is merged into the right sibling.
    if (has_left) {
      es = merge_into_right(t, &l.r, &x.r, p.r.node, ppos - 1);
      if (es) return es;
    } else if (has_right) {
      node_release(t, &l.r);
      held r(t);
      es = node_get(t, level, x->right, &r.r);
      if (es) return es;
      es = merge_into_right(t, &x.r, &r.r, p.r.node, ppos);
      if (es) return es;
    } else {
      return corrupt("B+ Tree neighbors with no parent");
    }
    // After a merge to the right, x was the node discarded and its reference is empty.
    if (x.r.node != nullptr) node_mark_modified(t, &x.r);
    node_mark_modified(t, &p.r);
    // The parent lost one element and may now be below its own minimum, so the loop goes on with
    // it. The dropped element was not its last, so the pairs higher up still agree with it.
    node_release(t, &x.r);
    x.r = p.r;
    p.r = bplustree_ref{};
  }
}

}  // namespace

namespace hx {
namespace bplustree {

// Binary search for the first element not less than (key, serial); the result is count when all
// are smaller. Among (A,1), (A,2), (C,1), a search for (A,0) gives 0 and is exact, while (B,0)
// gives 2 and is not.
u32 find_position(const ::bplustree* t, const bplustree_node* n, const u8* key, u32 serial,
                  bool* exact) {
  u32 lo = 0, hi = n->count;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    const u8* e = element_at(t, n, mid);
    if (compare(t, e, element_serial(t, e), key, serial) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *exact = false;
  // A serial of 0 accepts whichever serial the key has. As the search stops at the first
  // candidate, that is the lowest one present.
  if (lo < n->count) {
    const u8* e = element_at(t, n, lo);
    *exact =
        std::memcmp(e, key, t->h.key_width) == 0 && (serial == 0 || element_serial(t, e) == serial);
  }
  return lo;
}

// With `lesser`, the greatest serial of `key` seen below (key, serial) on
// the way down (0 when none).
static u64 descend(::bplustree* t, const u8* key, u32 serial, bplustree_ref* leaf, u32* pos,
                   bool* exact, u32* lesser) {
  *leaf = bplustree_ref{};
  *pos = 0;
  *exact = false;
  if (lesser) *lesser = 0;
  // An empty tree is no error: the leaf reference stays empty, and callers tell the case by that
  // or by exact being false.
  if (t->h.root == 0) return 0;
  u64 index = t->h.root;
  for (u32 level = t->h.levels; level > 1; level--) {
    bplustree_ref r;
    u64 es = node_get(t, level, index, &r);
    if (es) return es;
    bool ex = false;
    u32 p = find_position(t, r.node, key, serial, &ex);
    // The element before the chosen child holds the greatest pair of the subtree to its left. It
    // is needed when the key's run ends one leaf and the descent lands at position 0 of the next:
    // with (K,3) ending the left leaf, only the internal element reveals the 3. Deeper levels
    // overwrite it with closer, greater serials.
    if (lesser && p > 0) {
      const u8* prev = element_at(t, r.node, p - 1);
      if (std::memcmp(prev, key, t->h.key_width) == 0) *lesser = element_serial(t, prev);
    }
    // The pair is greater than all pairs in this node, so the last child is taken; that is where a
    // new greatest pair belongs.
    if (p == r.node->count) p--;
    index = element_value(t, element_at(t, r.node, p));
    node_release(t, &r);
  }
  u64 es = node_get(t, 1, index, leaf);
  if (es) return es;
  *pos = find_position(t, leaf->node, key, serial, exact);
  if (lesser && *pos > 0) {
    const u8* prev = element_at(t, leaf->node, *pos - 1);
    if (std::memcmp(prev, key, t->h.key_width) == 0) *lesser = element_serial(t, prev);
  }
  return 0;
}

u64 search(::bplustree* t, const u8* key, u32 serial, bplustree_ref* leaf, u32* pos, bool* exact) {
  return descend(t, key, serial, leaf, pos, exact, nullptr);
}

// Nodes hold no link to their parent, so this descends again from the root, guided by the first
// pair of n, to the level just above it. On success the caller owns the reference in *parent and
// has to release it.
u64 node_get_parent(::bplustree* t, const bplustree_node* n, bool key_check, bplustree_ref* parent,
                    u32* parent_pos) {
  *parent = bplustree_ref{};
  HX_ASSERT(t->h.root != 0, "Called with empty tree.");
  HX_ASSERT(n->level < t->h.levels, "Called with node of higher level than root.");
  HX_ASSERT(n->count > 0, "Child node has no elements.");
  const u8* first = element_at(t, n, 0);
  u32 serial = element_serial(t, first);
  u64 index = t->h.root;
  for (u32 level = t->h.levels;; level--) {
    bplustree_ref r;
    u64 es = node_get(t, level, index, &r);
    if (es) return es;
    if (level == n->level + 1) {
      // The child is found by its index and not by its key, because its last pair may just have
      // changed and no longer match the parent's.
      for (u32 i = 0; i < r.node->count; i++) {
        const u8* e = element_at(t, r.node, i);
        if (element_value(t, e) != n->index) continue;
        if (key_check && std::memcmp(e, last_element(t, n), t->h.key_width + 4u) != 0) {
          node_release(t, &r);
          return corrupt("B+ Tree child node key inconsistent.");
        }
        *parent = r;
        *parent_pos = i;
        return 0;
      }
      node_release(t, &r);
      es = es_create(BPLUSTREE_CORRUPT, "B+ Tree error searching for index.");
      es_add(es, "Error finding parent node.");
      return es;
    }
    bool ex = false;
    u32 p = find_position(t, r.node, first, serial, &ex);
    if (p == r.node->count) p--;
    index = element_value(t, element_at(t, r.node, p));
    node_release(t, &r);
  }
}

}  // namespace bplustree
}  // namespace hx

// ------------------------------------------------------------ public

// Insert and delete without their flush, so one commit can carry more than
// one change: the caller hands the result to after_operation.
static u64 insert_unflushed(::bplustree* t, const u8* k, const hx_block* user_data, u64 value,
                            u32* serial) {
  t->h.change_counter++;
  t->clean = false;
  u64 es = 0;
  {
    held leaf(t);
    u32 pos = 0, lesser = 0;
    bool exact = false;
    // The greatest possible serial places the search behind all existing elements of the key, so
    // pos is where the new one belongs and lesser is the highest serial in use.
    es = descend(t, k, 0xFFFFFFFF, &leaf.r, &pos, &exact, &lesser);
    if (!es && leaf.r.node == nullptr) {
      es = node_create_new(t, 1, &leaf.r);
      if (!es) {
        t->h.root = leaf->index;
        if (t->h.leaf == 0) t->h.leaf = leaf->index;
        t->h.levels = 1;
        pos = 0;
      }
    } else if (!es && leaf->count >= t->h.leaf_order) {
      // split_upward takes over the leaf reference, so it is cleared here first. The descent is
      // then repeated, since the split has moved elements and the old position no longer holds.
      bplustree_ref whole = leaf.r;
      leaf.r = bplustree_ref{};
      es = split_upward(t, whole);
      if (!es) es = descend(t, k, 0xFFFFFFFF, &leaf.r, &pos, &exact, &lesser);
    }
    // An exact hit means that serial 0xFFFFFFFF is already taken. Stopping here also keeps lesser
    // + 1 below from wrapping to 0, the value that searches treat as a wildcard.
    if (!es && exact) {
      std::string hex;
      for (u32 i = 0; i < t->h.key_width && hex.size() < 200; i++) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[k[i] >> 4];
        hex += digits[k[i] & 15];
      }
      es = es_create(BPLUSTREE_NO_SERIALS, "B+ tree no remaining serial numbers for key %s.",
                     hex.c_str());
    }
    if (!es) {
      HX_ASSERT(leaf->count < t->h.leaf_order, "Tree split failed inconsistently.");
      std::vector<u8> e(element_size(t, 1));
      std::memcpy(e.data(), k, t->h.key_width);
      *serial = lesser + 1;
      // Serials start at 1 and follow the highest one present, so gaps are not filled: with 1, 2
      // and 5 in the tree the next is 6. If 5 is deleted first, the next is 3.
      hx_le_put32(e.data() + t->h.key_width, *serial);
      element_set_value(t, e.data(), value);
      if (t->h.user_data_length != 0)
        std::memcpy(e.data() + t->h.key_width + 12, user_data->address, t->h.user_data_length);
      // Taken before the insertion changes count. A pair added at the end is the leaf's new
      // greatest, so its parents must learn of it, unless the leaf is itself the root.
      bool at_end = pos == leaf->count;
      insert_element(t, leaf.r.node, pos, e.data());
      node_mark_modified(t, &leaf.r);
      if (at_end && leaf->index != t->h.root) es = raise_keys(t, leaf.r.node);
    }
  }
  if (es) {
    *serial = 0;
    if (es_code(es) != BPLUSTREE_WRITE) {
      es_add(es, "B+ tree insert failed.");
      es_set_code(es, BPLUSTREE_WRITE);
    }
  }
  return es;
}

// *found false (and nothing changed) when the pair is absent.
static u64 delete_unflushed(::bplustree* t, const u8* k, u32 serial, u64* value, bool* found) {
  *value = 0;
  *found = false;
  held leaf(t);
  u32 pos = 0;
  bool exact = false;
  u64 es = search(t, k, serial, &leaf.r, &pos, &exact);
  // The counter and the clean flag are touched only after this point, so a delete of an absent
  // pair leaves the tree's state alone. A serial of 0 removes the key's lowest serial.
  if (es || !exact) return es;
  *found = true;
  t->h.change_counter++;
  t->clean = false;
  *value = element_value(t, element_at(t, leaf.r.node, pos));
  bool was_last = pos == leaf->count - 1;
  erase_element(t, leaf.r.node, pos);
  node_mark_modified(t, &leaf.r);
  // An emptied leaf has no last pair to carry up, and a root leaf has no parent. In other cases
  // the parents are corrected before rebalance, which compares them with the leaf.
  if (was_last && leaf->count > 0 && leaf->index != t->h.root) es = raise_keys(t, leaf.r.node);
  if (!es) {
    bplustree_ref x = leaf.r;
    leaf.r = bplustree_ref{};
    es = rebalance(t, x);
  }
  if (es) *value = 0;
  return es;
}

// Violations are caller errors and are asserted, not returned. User data is looked at only when
// the tree stores some.
static void check_insert_arguments(const ::bplustree* t, const hx_block* key,
                                   const hx_block* user_data) {
  HX_ASSERT(key != nullptr && key->address != nullptr, "Can't insert NULL key value");
  HX_ASSERT(key->length == t->h.key_width, "Key length not the same as the B+ tree's.");
  if (t->h.user_data_length != 0) {
    HX_ASSERT(user_data != nullptr, "User data required, but is NULL!");
    HX_ASSERT(user_data->length == t->h.user_data_length,
              "User data length not the same as the B+ tree's.");
  }
}

u64 bplustree_insert(::bplustree* t, const hx_block* key, const hx_block* user_data, u64 value,
                     log_object* lg, u32* serial) {
  tree_lock lock(t);
  check_insert_arguments(t, key, user_data);
  HX_ASSERT(serial != nullptr, "Serial number pointer NULL.");
  *serial = 0;
  if (t->stash == nullptr) return not_open();
  u64 es = insert_unflushed(t, static_cast<const u8*>(key->address), user_data, value, serial);
  return after_operation(t, es, false, lg);
}

u64 bplustree_delete(::bplustree* t, const hx_block* key, u32 serial, log_object* lg, u64* value) {
  tree_lock lock(t);
  HX_ASSERT(key != nullptr && key->length == t->h.key_width, "Key not correct length.");
  *value = 0;
  if (t->stash == nullptr) return not_open();
  bool found = false;
  u64 es = delete_unflushed(t, static_cast<const u8*>(key->address), serial, value, &found);
  // An absent pair counts as success: the caller sees 0 with *value at 0, and after_operation is
  // skipped because nothing changed.
  if (!es && !found) return 0;
  return after_operation(t, es, false, lg);
}

u64 bplustree_replace(::bplustree* t, const hx_block* old_key, u32 old_serial,
                      const hx_block* new_key, const hx_block* user_data, u64 value, log_object* lg,
                      u64* old_value, u32* serial) {
  tree_lock lock(t);
  HX_ASSERT(old_key != nullptr && old_key->length == t->h.key_width, "Key not correct length.");
  check_insert_arguments(t, new_key, user_data);
  HX_ASSERT(old_value != nullptr && serial != nullptr, "Result pointer NULL.");
  *old_value = 0;
  *serial = 0;
  if (t->stash == nullptr) return not_open();
  // Both halves modify nodes before one commit: up to twice what one
  // operation leaves modified, so earlier deferred changes are committed
  // first when the caches lack that room.
  u64 levels = t->h.levels;
  // A tree of 3 levels gives 6 here, and so room for 12 is requested below. The height is read
  // before the delete changes it.
  u64 need = levels <= 1 ? 1 : 3 * levels - 3;
  u64 es = commit_for_room(t, 6, 2 * need, lg);
  if (es) return es;
  bool found = false;
  // Deleting first lets the serial be chosen without the old element. Replacing (K,5) by the same
  // key, with 5 the highest, yields 5 again; replacing (K,3) yields 6.
  es = delete_unflushed(t, static_cast<const u8*>(old_key->address), old_serial, old_value, &found);
  if (!es && !found)
    return es_create(BPLUSTREE_NOT_FOUND, "Couldn't find element to replace in B+ tree.");
  if (!es)
    es = insert_unflushed(t, static_cast<const u8*>(new_key->address), user_data, value, serial);
  // One commit for both halves; a failure of either rolls both back.
  es = after_operation(t, es, false, lg);
  if (es) {
    *old_value = 0;
    *serial = 0;
  }
  return es;
}

// With several elements under one key, the one with the lowest serial is returned. serial, value
// and user_data may each be null if not wanted, and they are left unwritten when the key is
// absent.
u64 bplustree_lookup(::bplustree* t, const hx_block* key, log_object*, u32* serial, u64* value,
                     const hx_block* user_data, bool* found) {
  tree_lock lock(t);
  HX_ASSERT(key != nullptr && key->length == t->h.key_width, "Key not correct length.");
  HX_ASSERT(user_data == nullptr || user_data->length == t->h.user_data_length,
            "Header not correct length.");
  *found = false;
  if (t->stash == nullptr) return not_open();
  held leaf(t);
  u32 pos = 0;
  bool exact = false;
  u64 es = search(t, static_cast<const u8*>(key->address), 0, &leaf.r, &pos, &exact);
  if (es || !exact) return es;
  const u8* e = element_at(t, leaf.r.node, pos);
  *found = true;
  if (serial) *serial = element_serial(t, e);
  if (value) *value = element_value(t, e);
  if (user_data && t->h.user_data_length)
    std::memcpy(user_data->address, e + t->h.key_width + 12, t->h.user_data_length);
  return 0;
}

u64 bplustree_lookup_value(::bplustree* t, const hx_block* key, log_object* lg, u64* value,
                           bool* found) {
  return bplustree_lookup(t, key, lg, nullptr, value, nullptr, found);
}

// An empty tree returns 0 with *key still null, so callers must check the pointer as well as the
// result. The block is a copy of the key alone, without its serial.
u64 bplustree_get_last_key(::bplustree* t, log_object*, hx_block** key) {
  tree_lock lock(t);
  HX_ASSERT(key != nullptr, "Key pointer NULL.");
  *key = nullptr;
  if (t->stash == nullptr) return not_open();
  if (t->h.root == 0) return 0;
  held root(t);
  u64 es = node_get(t, t->h.levels, t->h.root, &root.r);
  if (es) return es;
  // The root's last element carries the greatest pair of the whole tree.
  *key = hx_block_create_copy(last_element(t, root.r.node), t->h.key_width);
  return 0;
}

u64 bplustree_update_user_data(::bplustree* t, const hx_block* key, u32 serial,
                               const hx_block* user_data, bool leaf_only, log_object* lg) {
  tree_lock lock(t);
  HX_ASSERT(key != nullptr && key->length == t->h.key_width, "Key not correct length.");
  HX_ASSERT(user_data != nullptr && user_data->length == t->h.user_data_length,
            "User data not correct length.");
  t->h.change_counter++;
  t->clean = false;
  if (t->stash == nullptr) return not_open();
  held leaf(t);
  u32 pos = 0;
  bool exact = false;
  u64 es = search(t, static_cast<const u8*>(key->address), serial, &leaf.r, &pos, &exact);
  if (!es && !exact)
    es = es_create(BPLUSTREE_NOT_FOUND, "Couldn't find element to update header in B+ tree.");
  if (!es) {
    // The data lies behind the key, the 4-byte serial and the 8-byte value. Key and serial stay as
    // they are, so no parent element needs correcting and only the leaf is marked.
    u8* e = element_at(t, leaf.r.node, pos);
    if (t->h.user_data_length)
      std::memcpy(e + t->h.key_width + 12, user_data->address, t->h.user_data_length);
    node_mark_modified(t, &leaf.r);
  }
  // The leaf is let go before after_operation runs, as the inner scope in insert_unflushed also
  // ensures for inserts.
  node_release(t, &leaf.r);
  return after_operation(t, es, leaf_only, lg);
}

namespace hx {
namespace bplustree {

// Goes down the first child of each level to the leftmost leaf and then follows the right links,
// adding up the counts. It takes no lock, so the caller must hold the tree's. If the walk fails
// midway, *count holds the sum so far.
u64 count_leaf_elements(::bplustree* t, u64* count) {
  *count = 0;
  if (t->stash == nullptr) return not_open();
  if (t->h.root == 0) return 0;
  u64 index = t->h.root;
  for (u32 level = t->h.levels; level > 1; level--) {
    bplustree_ref r;
    u64 es = node_get(t, level, index, &r);
    if (es) return es;
    index = element_value(t, element_at(t, r.node, 0));
    node_release(t, &r);
  }
  // A chain that loops must not count forever: no walk visits more nodes
  // than the stash has blocks, and each leaf must start after the last one.
  u64 limit = hx_disk_stash_get_block_count(t->stash);
  std::vector<u8> last;
  u32 last_serial = 0;
  for (u64 visited = 0; index != 0; visited++) {
    // With 3 blocks in the stash, the attempt to visit a fourth leaf ends the walk.
    if (visited >= limit) return corrupt("B+ Tree leaf chain longer than the stash.");
    bplustree_ref r;
    u64 es = node_get(t, 1, index, &r);
    if (es) return es;
    const u8* first = element_at(t, r.node, 0);
    if (!last.empty() &&
        compare(t, first, element_serial(t, first), last.data(), last_serial) <= 0) {
      node_release(t, &r);
      return corrupt("B+ Tree neighbor out of order.");
    }
    const u8* end = last_element(t, r.node);
    // The key is copied because the node it lies in is released before the next leaf is compared
    // with it.
    last.assign(end, end + t->h.key_width);
    last_serial = element_serial(t, end);
    *count += r.node->count;
    index = r.node->right;
    node_release(t, &r);
  }
  return 0;
}

}  // namespace bplustree
}  // namespace hx

u64 bplustree_count_elements(::bplustree* t, log_object*, u64* count) {
  tree_lock lock(t);
  return count_leaf_elements(t, count);
}
