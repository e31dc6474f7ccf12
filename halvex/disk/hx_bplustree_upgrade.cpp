// B+ tree upgrade: every element of one tree copied, in order, into an
// empty tree of wider user data, built bottom-up. Leaves are appended half
// full (room for later inserts), then each level above is made by walking
// the one below along its right indexes. While it runs the destination
// has leaves but no root, and its header says so: a crash leaves a header
// that refuses to open, never a partial tree that looks whole.
#include <algorithm>
#include <cstring>
#include <vector>

#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_progress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"

using namespace hx::bplustree;

namespace {

// Room is the caller's concern: the order is not checked here, and the node is not marked
// modified. Elements lie back to back in elems, and their width depends on the node's level.
// carved only follows count upward.
void append_element(const ::bplustree* t, bplustree_node* n, const u8* element) {
  u32 e = element_size(t, n->level);
  n->elems.insert(n->elems.end(), element, element + e);
  n->count++;
  n->carved = std::max(n->carved, n->count);
}

// Moves every element of `from` to the end of its left neighbour `to`,
// which becomes the last node of the level; `from` is freed.
void merge_into_left(::bplustree* t, bplustree_ref* from, bplustree_ref* to) {
  // The joined node stays below twice the minimum fill, because `to` stopped growing when it
  // reached that fill and `from` is merged only while under it. With a fill of 4, leaves of 4, 4
  // and 2 elements become 4 and 6.
  bplustree_node* f = from->node;
  bplustree_node* l = to->node;
  l->elems.insert(l->elems.end(), f->elems.begin(), f->elems.end());
  l->count += f->count;
  l->carved = std::max(l->carved, l->count);
  l->right = 0;
  node_mark_modified(t, to);
  node_discard(t, from);
}

// Adds one leaf element (key | serial | value | user data) at the end.
u64 append(::bplustree* d, const u8* element, log_object* lg) {
  d->h.change_counter++;
  d->clean = false;
  // The first leaf starts the chain that finish walks later, so h.leaf is set once here, and
  // afterwards only rebuild_leaf moves on.
  if (d->rebuild_leaf == 0) {
    held leaf(d);
    u64 es = node_create_new(d, 1, &leaf.r);
    if (es) return es;
    append_element(d, leaf.r.node, element);
    d->rebuild_leaf = d->h.leaf = leaf->index;
    return 0;
  }
  {
    held leaf(d);
    u64 es = node_get(d, 1, d->rebuild_leaf, &leaf.r);
    if (es) return es;
    if (leaf->count == 0) return corrupt("There should have been at least one element.");
    if (leaf->level != 1) return corrupt("Non leaf element found");
    const u8* last = element_at(d, leaf.r.node, leaf->count - 1);
    // The source never holds a pair twice: equal or descending is damage.
    if (compare(d, last, element_serial(d, last), element, element_serial(d, element)) >= 0)
      return corrupt("Attempting to add out of order key.");
    if (leaf->count < min_fill(d, 1)) {
      append_element(d, leaf.r.node, element);
      node_mark_modified(d, &leaf.r);
      return 0;
    }
    // Both directions are linked: build_level follows right to find the next child, and finish
    // needs left to find the neighbour a thin last leaf merges into.
    held next(d);
    es = node_create_new(d, 1, &next.r);
    if (es) return es;
    append_element(d, next.r.node, element);
    next->left = leaf->index;
    leaf->right = next->index;
    node_mark_modified(d, &leaf.r);
    d->rebuild_leaf = next->index;
  }
  // Only an append that started a new leaf gets here. The block above has ended by now, so neither
  // leaf is still held when the flush runs.
  return flush_if_due(d, lg);
}

// Builds the parents of the level whose first node is `first`; *parents
// receives the first parent made.
u64 build_level(::bplustree* d, u32 level, u64 first, u64* parents, log_object* lg) {
  // finish calls this only for a level of two or more nodes, and a level of one node becomes the
  // root instead.
  u32 min = min_fill(d, level + 1);
  u64 current = 0;
  std::vector<u8> e(element_size(d, level + 1));
  u64 limit = hx_disk_stash_get_block_count(d->stash);
  u64 index = first;
  // A sound chain visits each node once and so cannot be longer than the stash has blocks. Without
  // this bound a damaged right index that points back would loop forever.
  for (u64 visited = 0; index != 0; visited++) {
    if (visited >= limit) return corrupt("B+ Tree node chain longer than the stash.");
    {
      held child(d);
      u64 es = node_get(d, level, index, &child.r);
      if (es) return es;
      if (child->count == 0) return corrupt("There should have been at least one element.");
      // Key and serial sit together at the front of an element, so one copy of key_width + 4 bytes
      // takes both. A parent element carries its child's last pair, which bplustree_verify
      // compares, and the child's index as its value.
      std::memcpy(e.data(), element_at(d, child.r.node, child->count - 1), d->h.key_width + 4u);
      element_set_value(d, e.data(), index);
      index = child->right;
    }
    held parent(d);
    // On the first pass current is still 0, and the get is expected to succeed without a node;
    // that case makes the first parent.
    u64 es = node_get(d, level + 1, current, &parent.r);
    if (es) return es;
    if (parent.r.node == nullptr || parent->count >= min) {
      held made(d);
      es = node_create_new(d, level + 1, &made.r);
      if (es) return es;
      if (parent.r.node != nullptr) {
        parent->right = made->index;
        made->left = parent->index;
        node_mark_modified(d, &parent.r);
      } else {
        *parents = made->index;
      }
      // The hold moves from made to parent. Clearing made.r keeps its destructor from releasing
      // the node that parent now refers to.
      node_release(d, &parent.r);
      parent.r = made.r;
      made.r = bplustree_ref{};
      current = parent->index;
    }
    append_element(d, parent.r.node, e.data());
    node_mark_modified(d, &parent.r);
    // Released before the flush; the next pass gets the same parent again through current.
    node_release(d, &parent.r);
    es = flush_if_due(d, lg);
    if (es) return es;
  }
  held last(d);
  u64 es = node_get(d, level + 1, current, &last.r);
  if (es) return es;
  // The node merged away has a left neighbour, so it is not the first of its level, and the index
  // already stored in *parents stays good.
  if (last.r.node != nullptr && last->count < min && last->left != 0) {
    held left(d);
    es = node_get(d, level + 1, last->left, &left.r);
    if (es) return es;
    merge_into_left(d, &last.r, &left.r);
  }
  return 0;
}

// Joins a thin last leaf to its neighbour, then builds levels until one consists of a single node,
// which becomes the root. For 600 elements with fills of 4 in leaves and 5 above, the levels hold
// 150, 30, 6 and 1 nodes. Called with the tree's lock held.
u64 finish(::bplustree* d, log_object* lg) {
  HX_ASSERT(d->rebuild, "Tree is not in rebuild mode.");
  if (d->rebuild_leaf != 0) {
    held leaf(d);
    u64 es = node_get(d, 1, d->rebuild_leaf, &leaf.r);
    if (es) return es;
    if (leaf->count < min_fill(d, 1) && leaf->left != 0) {
      held left(d);
      es = node_get(d, 1, leaf->left, &left.r);
      if (es) return es;
      merge_into_left(d, &leaf.r, &left.r);
    }
  }
  u64 first = d->h.leaf;
  for (u32 level = 1; first != 0; level++) {
    // Checked before each level is read, so a tree that would grow too high fails without getting
    // a root.
    if (level > d->max_levels) return corrupt("B+ tree too many levels.");
    u64 right = 0;
    {
      held f(d);
      u64 es = node_get(d, level, first, &f.r);
      if (es) return es;
      right = f->right;
    }
    if (right == 0) {
      d->h.root = first;
      d->h.levels = level;
      d->rebuild = false;
      d->rebuild_leaf = 0;
      d->header_dirty = true;
      break;
    }
    u64 parents = 0;
    u64 es = build_level(d, level, first, &parents, lg);
    if (es) return es;
    first = parents;
  }
  // An empty source has no first leaf and skips the loop, so rebuild mode must also end here. The
  // root then stays 0.
  d->rebuild = false;
  d->rebuild_leaf = 0;
  return flush_now(d, lg);
}

}  // namespace

// Takes the number of elements that fit a node at the present widths and multiplies it by the new
// widths. With 216 usable bytes and widths 8 and 4 the counts are 9 and 10; for widths 16 and 4,
// max(9 * 32, 10 * 28) - 40 = 248 becomes 256.
u64 bplustree_upgrade_node_size(bplustree* t, u32 key_width, u32 user_data_length) {
  HX_ASSERT(t != nullptr && t->stash != nullptr, "B+ tree not open.");
  u64 d = hx_disk_stash_get_block_size(t->stash) - BPLUSTREE_NODE_OVERHEAD;
  // Signed arithmetic, because a count of 0 makes the result negative; unsigned it would wrap to a
  // huge size and pass the assertion below.
  i64 leaf = i64(d / (t->h.key_width + t->h.user_data_length + 12u)) *
                 (key_width + user_data_length + 12u) -
             40;
  i64 internal = i64(d / (t->h.key_width + 12u)) * (key_width + 12u) - 40;
  i64 x = std::max(leaf, internal);
  HX_ASSERT(i64(4) * (key_width + user_data_length) + 88 <= x,
            "New node size is too small for supplied parameters.");
  u64 size = 1;
  while (size < u64(x)) size <<= 1;
  return size;
}

// Puts d in rebuild mode, appends each source element, then lets finish build the upper levels.
// The lock on d is taken per step, so convert and the progress callback run outside it. An error
// before the root is set leaves rebuild on, and another attempt on the same handle trips the
// assertion.
u64 bplustree_upgrade(bplustree* s, bplustree* d, log_object* lg, const char* description,
                      bplustree_convert_fn convert) {
  HX_ASSERT(s != nullptr && d != nullptr && s != d, "Upgrade needs two trees.");
  HX_ASSERT(s->h.key_width == d->h.key_width, "Key widths in trees do not match.");
  HX_ASSERT(d->h.user_data_length >= s->h.user_data_length,
            "User data space too small in destination tree.");
  u32 k = d->h.key_width, su = s->h.user_data_length, du = d->h.user_data_length;
  {
    tree_lock lock(d);
    if (d->stash == nullptr) return not_open();
    HX_ASSERT(!d->rebuild, "Tree is already in rebuild mode.");
    HX_ASSERT(d->h.root == 0 && d->h.leaf == 0, "Tree is not empty.");
    d->rebuild = true;
    d->rebuild_leaf = 0;
  }
  bplustree_iterator* it = nullptr;
  u64 es =
      bplustree_iterator_create(s, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, nullptr, lg, &it);
  if (es) return es;
  u64 start = dt_monotonic_ms();
  u64 total = 0;
  hx_progress* progress = nullptr;
  log_object* own = lg ? nullptr : log_create(nullptr, nullptr, nullptr);
  u64 count_es = bplustree_count_elements(s, lg, &total);
  // The count serves only the progress display, so a failure to get it is dropped and the copy
  // runs without progress.
  if (count_es) {
    es_free(count_es);
  } else {
    progress = hx_progress_create(lg ? lg : own, description ? description : "", total, nullptr);
    hx_progress_start(progress);
  }
  // One buffer serves every element, and converted points into its tail so that convert writes in
  // place. Resizing it inside the loop would leave that block dangling.
  std::vector<u8> element(k + 12u + du);
  hx_block converted;
  if (du == 0)
    hx_block_init_zeroed(&converted, 0);
  else
    hx_block_set(&converted, element.data() + k + 12, du);
  u64 done = 0;
  while (!es && !bplustree_iterator_at_end(it)) {
    std::memcpy(element.data(), bplustree_iterator_get_key(it), k);
    hx_le_put32(element.data() + k, bplustree_iterator_get_serial(it));
    hx_le_put64(element.data() + k + 4, bplustree_iterator_get_value(it));
    // Clears what the previous element left behind. With 4 bytes copied into a field of 7, the
    // last 3 stay zero, as do bytes a conversion does not write.
    std::memset(element.data() + k + 12, 0, du);
    const u8* from = bplustree_iterator_get_user_data(it);
    if (convert != nullptr) {
      hx_block source;
      if (su == 0)
        hx_block_init_zeroed(&source, 0);
      else
        hx_block_set(&source, const_cast<u8*>(from), su);
      es = convert(&source, &converted, lg);
    } else if (su != 0) {
      std::memcpy(element.data() + k + 12, from, su);
    }
    // Each step runs only while es is 0, so the first error skips the rest and ends the loop with
    // that error.
    if (!es) {
      tree_lock lock(d);
      es = append(d, element.data(), lg);
    }
    if (!es) es = bplustree_iterator_next(it, lg);
    if (!es) {
      done++;
      if (progress != nullptr) {
        es = hx_progress_callback(progress, done, nullptr);
        if (es) es_set_code(es, BPLUSTREE_TERMINATED);
      }
    }
  }
  if (!es) {
    tree_lock lock(d);
    es = finish(d, lg);
  }
  if (progress != nullptr) {
    // Progress goes first, since it may have been created on own, which is destroyed further down.
    hx_progress_finish(progress, es);
    hx_progress_destroy(progress);
  }
  if (!es) {
    // The floor of a millisecond avoids a division by zero when a small tree finishes within one
    // clock tick.
    double seconds = std::max(0.001, double(dt_monotonic_ms() - start) / 1000.0);
    hx_disk_log(lg, LOG_DEBUG, "Upgraded %lu elements in %.3f seconds (%.3f elements/second).",
                static_cast<unsigned long>(done), seconds, double(done) / seconds);
  }
  if (own) log_destroy(own);
  bplustree_iterator_destroy(it);
  return es;
}
