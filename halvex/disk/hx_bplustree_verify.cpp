// B+ tree verification: every node visited level by level and checked
// against its parent element and its left neighbour.
#include <cstring>

#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"

using namespace hx::bplustree;

namespace {

// The neighbour fields of the node visited before, at the same level.
struct previous {
  // Kept as copies because the node itself is released before its right neighbour is fetched.
  u64 index = 0, left = 0, right = 0;
};

// parent is the element that led to this node, or null for the root; only its key and serial are
// read. p is null for the first node of a level, which must then have no left neighbour.
u64 check_node(::bplustree* t, const bplustree_node* n, const u8* parent, u32 parent_level,
               const previous* p) {
  u64 es = node_verify_light(t, n, true);
  if (es) return es;
  if (parent != nullptr) {
    if (parent_level != n->level + 1)
      return corrupt("B+ Tree child node level inconsistent with parent.");
    const u8* last = element_at(t, n, n->count - 1);
    if (std::memcmp(parent, last, t->h.key_width) != 0)
      return corrupt("B+ Tree child node key inconsistent.");
    if (element_serial(t, parent) != element_serial(t, last))
      return corrupt("B+ Tree child node serial number inconsistent.");
  }
  // Holds for every node above the leaves, not just the root.
  if (n->level > 1 && n->count < 2)
    return corrupt("B+ Tree root internal node with less than 2 children.");
  // Both nodes must name each other, and neither may point back. After node 7 comes node 9: 7 has
  // right 9 and a left other than 9, while 9 has left 7 and a right other than 7.
  if (p != nullptr) {
    if (p->right != n->index) return corrupt("Left node pointer doesn't point to correct index.");
    if (p->left == n->index) return corrupt("Left node circular reference.");
    if (n->left != p->index) return corrupt("Right node pointer doesn't point to correct index.");
    if (n->left == n->right) return corrupt("Right node circular reference.");
  } else if (n->left != 0) {
    return corrupt("Node's left neighbor not found.");
  }
  return 0;
}

u64 terminated(u64 es) {
  if (es) es_set_code(es, BPLUSTREE_TERMINATED);
  return es;
}

// Checks the root by itself, then goes down one level per pass, following the parents' elements
// and checking the child behind each. A root over leaves of 4 and 6 elements takes one pass and
// gives a count of 10. An empty tree leaves the count as it was.
u64 walk(::bplustree* t, hx_progress* progress, u64* count) {
  if (t->h.root == 0) return 0;
  bplustree_ref r;
  u64 es = node_get(t, t->h.levels, t->h.root, &r);
  if (es) return es;
  es = check_node(t, r.node, nullptr, 0, nullptr);
  if (es || r.node->level == 1) {
    if (!es) *count = r.node->count;
    node_release(t, &r);
    return es;
  }
  node_release(t, &r);
  u64 first = t->h.root;
  u64 c = 1;
  for (u32 level = t->h.levels; level > 1; level--) {
    es = terminated(hx_progress_callback(progress, c, nullptr));
    if (es) return es;
    es = node_get(t, level, first, &r);
    if (es) return es;
    u32 pos = 0;
    // first now names the leftmost child, where the next pass starts. r still holds the parent for
    // this one.
    first = element_value(t, element_at(t, r.node, 0));
    previous p;
    bool any = false;
    std::vector<u8> pair(t->h.key_width + 4u);
    while (r.node != nullptr) {
      const u8* e = element_at(t, r.node, pos);
      std::memcpy(pair.data(), e, pair.size());
      bplustree_ref n;
      es = node_get(t, level - 1, element_value(t, e), &n);
      if (!es) es = terminated(hx_progress_callback(progress, c + 1, nullptr));
      if (!es) es = check_node(t, n.node, pair.data(), level, any ? &p : nullptr);
      if (!es) {
        // Only leaf elements are counted. c merely feeds the progress callback.
        if (level - 1 == 1) *count += n.node->count;
        p = previous{n.node->index, n.node->left, n.node->right};
        any = true;
        c++;
      }
      node_release(t, &n);
      // Crossing to the next node checks that it continues strictly in
      // order, so a looping chain ends here rather than running forever.
      if (!es) es = advance_one_element(t, &r, &pos);
      if (es) {
        node_release(t, &r);
        return es;
      }
    }
    if (!any) return corrupt("B+ Tree couldn't find right most node.");
    // The parents have run out of elements, so a further right neighbour would be a node that no
    // parent refers to.
    if (p.right != 0) return corrupt("B+ Tree node has orphan right sibling.");
    c += 2;
  }
  return 0;
}

}  // namespace

// The mutex is held for the whole walk, so the tree cannot change between a parent and its child,
// and the progress callback runs under it.
u64 bplustree_verify(::bplustree* t, log_object* lg, u64* count) {
  *count = 0;
  hx_mutex_lock(t->mutex);
  if (t->stash == nullptr) {
    hx_mutex_unlock(t->mutex);
    return not_open();
  }
  log_object* own = lg ? nullptr : log_create(nullptr, nullptr, nullptr);
  u64 bound = t->max_levels > 1 ? t->max_levels - 1 : 1;
  hx_progress* progress = hx_progress_create_printf(lg ? lg : own, bound * t->h.internal_order,
                                                    nullptr, "Verifying %s", t->display_name);
  hx_progress_start(progress);
  u64 es = walk(t, progress, count);
  // A failed walk may already have added some leaves, so the partial count is not handed out.
  if (es) *count = 0;
  hx_progress_finish(progress, es);
  hx_progress_destroy(progress);
  if (own) log_destroy(own);
  hx_mutex_unlock(t->mutex);
  return es;
}
