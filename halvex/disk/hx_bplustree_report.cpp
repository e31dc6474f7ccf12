// B+ tree reports: the statistics text with its optional list of every
// node, and the quarantine of the leaf holding an element.
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_stream.h"

using namespace hx::bplustree;

namespace {

// Builds two reports from a tree's nodes: a statistics text with an optional table of nodes, and a
// copy of one leaf's block attached to a quarantine event. Both public functions take the tree
// lock first and answer not_open when there is no stash. The statistics count the leaf elements
// before printing, so a failed count leaves no text, while print_nodes can fail with rows already
// written. The quarantine path searches for the element, spells its key through hex_of, and keeps
// the leaf reference until the user data is copied.
std::string hex_of(const u8* bytes, u32 n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (u32 i = 0; i < n; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// One line per node, level by level from the root, each level along its
// right indexes. A chain longer than the stash has blocks loops: 211
// rather than printing forever.
u64 print_nodes(::bplustree* t, o_stream* out) {
  u64 limit = hx_disk_stash_get_block_count(t->stash);
  u64 first = t->h.root;
  for (u32 level = t->h.levels; level >= 1; level--) {
    // Stays 0 until the leftmost node of this level names its first child. On level 1 nothing sets
    // it, and the outer loop ends there.
    u64 next_first = 0;
    u64 index = first;
    for (u64 visited = 0; index != 0; visited++) {
      if (visited >= limit) return corrupt("B+ Tree node chain longer than the stash.");
      bplustree_ref r;
      u64 es = node_get(t, level, index, &r);
      if (es) return es;
      const bplustree_node* n = r.node;
      // Must come before element 0 is read below. The reference is given back first, because this
      // return skips the release at the end of the loop.
      if (n->count == 0) {
        node_release(t, &r);
        return corrupt("Empty B+ tree node detected.");
      }
      if (visited == 0 && level > 1) next_first = element_value(t, element_at(t, n, 0));
      os_printf(out, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", n->level,
                static_cast<unsigned long>(n->index), n->modified ? 'Y' : 'N',
                n->on_disk ? 'Y' : 'N', n->count, n->carved,
                static_cast<u32>(u64(n->count) * 100 / order_of(t, level)),
                static_cast<unsigned long>(n->left), static_cast<unsigned long>(n->right));
      // The right index is read while the reference is held, since n points into the node that the
      // next line releases.
      index = n->right;
      node_release(t, &r);
    }
    first = next_first;
  }
  return 0;
}

}  // namespace

u64 bplustree_print_statistics(::bplustree* t, log_object*, o_stream* out, bool node_list) {
  tree_lock lock(t);
  HX_ASSERT(out != nullptr, "Output stream is NULL.");
  if (t->stash == nullptr) return not_open();
  u64 count = 0;
  // The count walks the leaves and can fail on a damaged chain, so it runs before the first
  // os_printf.
  u64 es = count_leaf_elements(t, &count);
  if (es) return es;
  bplustree_info info;
  fill_info(t, &info);
  os_printf(
      out,
      "Internal Order:                       %u\n"
      "Leaf Order:                           %u\n"
      "Leaf Element count:                   %lu\n"
      "Clean:                                %s\n"
      "Key Width (bytes):                    %u\n"
      "User Data Length (bytes):             %u\n"
      "On-disk Size (bytes):                 %lu\n"
      "B+ Tree Depth (Level):                %u\n"
      "Maximum Node Cache Memory (bytes):    %lu\n"
      "Current Node Cache Memory (bytes):    %lu\n"
      "Maximum Journal Cache Memory (bytes): %lu\n"
      "Current Journal Cache Memory (bytes): %lu\n"
      "Leaf Node Cache Hit Count:            %lu\n"
      "Leaf Node Cache Miss Count:           %lu\n"
      "Leaf Node Cache Churn Count:          %lu\n"
      "Internal Node Cache Hit Count:        %lu\n"
      "Internal Node Cache Miss Count:       %lu\n"
      "Internal Node Cache Churn Count:      %lu\n",
      t->h.internal_order, t->h.leaf_order, static_cast<unsigned long>(count),
      t->clean ? "CLEAN" : "UNCLEAN", t->h.key_width, t->h.user_data_length,
      static_cast<unsigned long>(hx_disk_stash_get_size(t->stash)), t->h.levels,
      static_cast<unsigned long>(info.max_node_cache_memory),
      static_cast<unsigned long>(info.node_cache_memory),
      static_cast<unsigned long>(info.max_journal_cache_memory),
      static_cast<unsigned long>(info.journal_cache_memory),
      static_cast<unsigned long>(info.leaf_hits), static_cast<unsigned long>(info.leaf_misses),
      static_cast<unsigned long>(info.leaf_churn), static_cast<unsigned long>(info.internal_hits),
      static_cast<unsigned long>(info.internal_misses),
      static_cast<unsigned long>(info.internal_churn));
  if (!node_list) return 0;
  os_printf(out,
            "\nB+ TREE NODE LIST\n-----------------\n\n"
            "Leaf nodes in the B+ tree are stored at level one. Higher levels\n"
            "represent internal nodes of the tree. Nodes at each level are\n"
            "displayed in increasing key order.\n\n");
  os_printf(out,
            "Node   Node             On    Element   Total           Left      Right\n"
            "Level  Index     Dirty  Disk  Count     Elements  Full  Index     Index\n"
            "--------------------------------------------------------------------------\n");
  // An empty tree still gets the table headings, with no rows under them.
  if (t->h.root == 0) return 0;
  return print_nodes(t, out);
}

// A missing element is not an error: the event then gets the description in place of the node, the
// call returns 0, and *user_data stays null. When the element is found and has user data,
// *user_data receives a new block that the caller destroys. A failed attach also leaves it null.
u64 bplustree_quarantine_node(hx_quarantine_event* event, ::bplustree* t, const hx_block* key,
                              u32 serial, hx_block** user_data, log_object* lg) {
  tree_lock lock(t);
  HX_ASSERT(key != nullptr && key->length == t->h.key_width, "Key not correct length.");
  HX_ASSERT(user_data != nullptr && *user_data == nullptr, "Output pointer error.");
  if (t->stash == nullptr) return not_open();
  const u8* k = static_cast<const u8*>(key->address);
  bplustree_ref leaf;
  u32 pos = 0;
  bool exact = false;
  u64 es = search(t, k, serial, &leaf, &pos, &exact);
  if (es) return es;
  std::string text = "B+ tree node containing key (" + hex_of(k, t->h.key_width) + "), serial " +
                     std::to_string(serial) + ". ";
  u32 block_size = hx_disk_stash_get_block_size(t->stash);
  // Zero filled, so a description shorter than a block is followed by zeros; a longer one is cut
  // at block_size by the copy below.
  std::vector<u8> block(block_size, 0);
  if (exact) {
    text += "Taken from disk stash index " + std::to_string(leaf.node->index) + ".";
    write_node(t, leaf.node, block.data(), block_size);
  } else {
    text += "B+ tree node not found while searching.";
    std::memcpy(block.data(), text.data(), std::min<u64>(text.size(), block_size));
  }
  es = hx_quarantine_event_attach(event, lg, 0, text.c_str(), block.data(), block.size());
  // User data follows the key, a 4-byte serial and an 8-byte value, hence key_width + 12: offset
  // 20 for an 8-byte key. The copy has to precede node_release because element_at points into the
  // leaf.
  if (!es && exact && t->h.user_data_length != 0)
    *user_data = hx_block_create_copy(element_at(t, leaf.node, pos) + t->h.key_width + 12,
                                      t->h.user_data_length);
  node_release(t, &leaf);
  return es;
}
