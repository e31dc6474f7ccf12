// The B+ tree's formats: orders and sizes, the header, node blocks, the
// light structural check of one node, and the creation of a tree's files.
#include <cmath>
#include <cstring>

#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_disk_bytes.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mutex.h"

namespace {

// Turns the B+ tree's header and nodes into fixed byte layouts and back, and derives from the node
// size how many elements a node may hold. Leaf and internal nodes share one element layout, so a
// node's level, 1 for a leaf, picks the element size, order and minimum fill that the other
// functions build on. The orders stored in the header drive all of this, so read_header checks
// them against the block size before any node is decoded. Nodes read from a block pass a digest
// check, then bounds checks, then node_verify_light. Failures come back as error values, with 0
// for success, while broken preconditions assert.
void put16(u8* at, u16 v) {
  at[0] = static_cast<u8>(v);
  at[1] = static_cast<u8>(v >> 8);
}

u16 get16(const u8* at) { return static_cast<u16>(at[0] | (at[1] << 8)); }

}  // namespace

// ------------------------------------------------------------ sizes

u32 bplustree_internal_order(u32 node_size, u32 key_width) {
  if (node_size < BPLUSTREE_NODE_OVERHEAD) return 0;
  // An internal element is the key, a 4-byte serial and an 8-byte value. With a node of 256 and a
  // key of 8 it takes 20 bytes, and 10 of them fit. The guard above keeps the unsigned subtraction
  // from wrapping into a huge order.
  return (node_size - BPLUSTREE_NODE_OVERHEAD) / (key_width + 12);
}

u32 bplustree_leaf_order(u32 node_size, u32 key_width, u32 user_data_length) {
  if (node_size < BPLUSTREE_NODE_OVERHEAD) return 0;
  // Leaf elements carry the user data as well: with 16 bytes of it, an element takes 36 bytes and
  // a node of 256 holds 6.
  return (node_size - BPLUSTREE_NODE_OVERHEAD) / (key_width + user_data_length + 12);
}

u32 bplustree_min_node_size(u32 key_width, u32 user_data_length) {
  // Room for four leaf elements plus 40 bytes, the 24-byte node head and the 16-byte digest,
  // shared out as 10 per element. Key 8 and user data 16 give 4 * 46 = 184, which is 4 * 36 + 40.
  return 4 * (key_width + user_data_length + 22);
}

u64 bplustree_height_bound(u32 internal_order, u32 leaf_order) {
  // Orders below 4 would make a half of 1 (a zero logarithm) or 0 (a
  // division by zero): the header read refuses them before this is used.
  if (internal_order < 4 || leaf_order < 4) return 0;
  u32 leaf_half = leaf_order / 2;
  u32 internal_half = (internal_order + 1) / 2;
  // Counts levels as if each node were only half full, for 2^32 - 1 elements. Leaf order 6 and
  // internal order 10 have halves 3 and 5, so the quotient is about 13.1 and the bound 14.
  double bound = std::ceil(std::log(4294967295.0 / leaf_half) / std::log(double(internal_half)));
  return static_cast<u64>(bound);
}

namespace hx {
namespace bplustree {

// ------------------------------------------------------------ shared

tree_lock::tree_lock(::bplustree* t) : t_(t) {
  // The magics are checked before the mutex is touched, so a wrong pointer asserts here instead of
  // locking unrelated memory.
  HX_ASSERT(t != nullptr, "B+ tree is NULL.");
  HX_ASSERT(t->mag1 == BPLUSTREE_MAG1, "B+ tree MAG1.");
  HX_ASSERT(t->mag2 == BPLUSTREE_MAG2, "B+ tree MAG2.");
  hx_mutex_lock(t_->mutex);
}

// Unlocking in the destructor means that an early return with an error also releases the tree.
tree_lock::~tree_lock() { hx_mutex_unlock(t_->mutex); }

// Gives the node reference back at the end of the scope, so the tree in t must still exist then.
held::~held() { node_release(t, &r); }

u64 corrupt(const char* text) {
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  u64 es = es_create(BPLUSTREE_CORRUPT, "%s", text);
  es_add(es, "B+ tree corruption detected.");
  return es;
}

u64 not_open() { return es_create(BPLUSTREE_NOT_OPEN, "B+ tree not repaired."); }

// ------------------------------------------------------------ elements

u32 element_size(const ::bplustree* tree, u32 level) {
  return tree->h.key_width + 12 + (level == 1 ? tree->h.user_data_length : 0);
}

u32 order_of(const ::bplustree* tree, u32 level) {
  return level == 1 ? tree->h.leaf_order : tree->h.internal_order;
}

u32 min_fill(const ::bplustree* tree, u32 level) {
  // Leaves round the half down and internal nodes round it up: order 7 asks for 3 elements in a
  // leaf but 4 in an internal node.
  return level == 1 ? tree->h.leaf_order / 2 : (tree->h.internal_order + 1) / 2;
}

u8* element_at(const ::bplustree* tree, bplustree_node* node, u32 i) {
  // The node's own level sets the stride, and i is not checked here, so callers keep it below the
  // count. The pointer goes stale once elems reallocates.
  return node->elems.data() + u64(i) * element_size(tree, node->level);
}

const u8* element_at(const ::bplustree* tree, const bplustree_node* node, u32 i) {
  return node->elems.data() + u64(i) * element_size(tree, node->level);
}

u32 element_serial(const ::bplustree* tree, const u8* element) {
  return hx_le_get32(element + tree->h.key_width);
}

u64 element_value(const ::bplustree* tree, const u8* element) {
  // The value follows the 4-byte serial. In a leaf, the user data takes the bytes from key_width +
  // 12 on.
  return hx_le_get64(element + tree->h.key_width + 4);
}

void element_set_value(const ::bplustree* tree, u8* element, u64 value) {
  hx_le_put64(element + tree->h.key_width + 4, value);
}

int compare(const ::bplustree* tree, const u8* key_a, u32 serial_a, const u8* key_b, u32 serial_b) {
  // Keys order as unsigned bytes, so integer keys sort by number only when stored high byte first,
  // as the fuzz test's key_of does. The serial breaks ties between equal keys, and comparing it
  // instead of subtracting avoids unsigned wraparound.
  int c = std::memcmp(key_a, key_b, tree->h.key_width);
  if (c != 0) return c;
  return serial_a < serial_b ? -1 : serial_a > serial_b ? 1 : 0;
}

bplustree_node* node_new(const ::bplustree* tree, u32 level, u64 index) {
  auto* node = new bplustree_node();
  node->mag1 = BPLUSTREE_NODE_MAG1;
  node->index = index;
  node->level = level;
  // One more than the order: an internal node holds one too many between an
  // insertion and its split.
  node->elems.reserve(u64(order_of(tree, level) + 1) * element_size(tree, level));
  node->mag2 = BPLUSTREE_NODE_MAG2;
  return node;
}

void node_free(bplustree_node* node) {
  if (node == nullptr) return;
  HX_ASSERT(node->mag1 == BPLUSTREE_NODE_MAG1, "Node MAG1.");
  HX_ASSERT(node->mag2 == BPLUSTREE_NODE_MAG2, "Node MAG2.");
  // Inverted magics give a stale pointer a chance to trip the asserts above, as long as the memory
  // has not been reused.
  node->mag1 = ~BPLUSTREE_NODE_MAG1;
  node->mag2 = ~BPLUSTREE_NODE_MAG2;
  delete node;
}

// ------------------------------------------------------------ header

void write_header(const bplustree_header& h, bool clean, u8 out[BPLUSTREE_HEADER_SIZE]) {
  // The clean or open state lives only in the magic, not in a field of h, so the caller passes it
  // separately.
  hx_le_put32(out + 0, clean ? BPLUSTREE_MAGIC_CLEAN : BPLUSTREE_MAGIC_OPEN);
  hx_le_put32(out + 4, h.version);
  hx_le_put64(out + 8, h.root);
  hx_le_put64(out + 16, h.leaf);
  hx_le_put32(out + 24, h.levels);
  hx_le_put32(out + 28, h.internal_order);
  hx_le_put32(out + 32, h.leaf_order);
  put16(out + 36, h.key_width);
  put16(out + 38, h.user_data_length);
  put16(out + 40, h.reserved);
  // Must stay 0, since read_header refuses any other value. This single byte also puts the change
  // counter at the odd offset 43.
  out[42] = 0;
  hx_le_put64(out + 43, h.change_counter);
  std::memcpy(out + 51, h.reserved_tail, sizeof h.reserved_tail);
}

u64 read_header(::bplustree* tree, const u8* bytes, u64 length, u32 block_size,
                bool journal_existed, log_object* lg, u32* state) {
  // Comes first because every read below uses a fixed offset into these bytes.
  if (length != BPLUSTREE_HEADER_SIZE) return corrupt("B+ Tree header size mismatch.");
  bplustree_header& h = tree->h;
  *state = hx_le_get32(bytes);
  // The fields go straight into tree->h before they are checked, so after an error the tree holds
  // the refused values.
  h.version = hx_le_get32(bytes + 4);
  h.root = hx_le_get64(bytes + 8);
  h.leaf = hx_le_get64(bytes + 16);
  h.levels = hx_le_get32(bytes + 24);
  h.internal_order = hx_le_get32(bytes + 28);
  h.leaf_order = hx_le_get32(bytes + 32);
  h.key_width = get16(bytes + 36);
  h.user_data_length = get16(bytes + 38);
  h.reserved = get16(bytes + 40);
  h.change_counter = hx_le_get64(bytes + 43);
  std::memcpy(h.reserved_tail, bytes + 51, sizeof h.reserved_tail);
  if (bytes[42] != 0) return corrupt("B+ Tree header contains invalid data.");
  // The orders size every node decode and the height bound: a header whose
  // orders do not follow from the block size would let a node's count run
  // past its block, and an order below 4 would make the bound divide by zero.
  if (h.key_width < 4 || h.internal_order < 4 || h.leaf_order < 4 ||
      h.internal_order != bplustree_internal_order(block_size, h.key_width) ||
      h.leaf_order != bplustree_leaf_order(block_size, h.key_width, h.user_data_length))
    return corrupt("B+ Tree header orders do not match the node size.");
  // Computed only after the orders are known to be at least 4, so the bound is not the 0 returned
  // for smaller orders.
  tree->max_levels = bplustree_height_bound(h.internal_order, h.leaf_order);
  u32 magic = *state;
  if (magic == BPLUSTREE_MAGIC_CLEAN) {
    tree->clean = true;
    if (h.version > BPLUSTREE_VERSION)
      return es_create(BPLUSTREE_TOO_NEW, "B+ tree version too new.");
    // A change counter without a journal only logs a warning, and the open goes on.
    if (!journal_existed && h.change_counter != 0)
      hx_disk_log(lg, LOG_WARNING,
                  "%s appears valid, however expected journal was empty or not present.",
                  tree->display_name);
  } else if (magic == BPLUSTREE_MAGIC_OPEN && journal_existed) {
    // Checked against the journal's copy by the open.
  } else if (magic == BPLUSTREE_MAGIC_OPEN || magic == BPLUSTREE_MAGIC_UNCLEAN) {
    // An open magic ends here only when no journal existed. An unclean magic ends here either way.
    return es_create(BPLUSTREE_CORRUPT, "B+ tree not shut down correctly, may be corrupt.");
  } else {
    for (u32 m : BPLUSTREE_MAGIC_OLD)
      if (magic == m) return es_create(BPLUSTREE_TOO_OLD, "B+ tree too old.");
    for (u32 m : BPLUSTREE_MAGIC_NEW)
      if (magic == m) return es_create(BPLUSTREE_TOO_NEW, "B+ tree too new.");
    return es_create(BPLUSTREE_CORRUPT, "B+ tree header magic number corrupt.");
  }
  if (h.levels == 0) {
    // An empty tree names no node.
    if (h.root != 0 || h.leaf != 0)
      return es_create(BPLUSTREE_CORRUPT, "B+ tree empty with a root node.");
    return 0;
  }
  if (h.root == 0) return es_create(BPLUSTREE_CORRUPT, "B+ tree not empty with no root node.");
  // Limits how deep a header can claim the tree to be: orders 6 and 10 allow 14 levels, so 15 is
  // refused.
  if (h.levels > tree->max_levels) return es_create(BPLUSTREE_CORRUPT, "B+ tree too many levels.");
  return 0;
}

// ------------------------------------------------------------ nodes

void write_node(const ::bplustree* tree, const bplustree_node* node, u8* block, u32 block_size) {
  u64 used = u64(node->count) * element_size(tree, node->level);
  // Also protects the memset length below, which would wrap if the elements overran the block. Six
  // leaf elements of 36 bytes fill a block of 256 exactly: 216 + 40.
  HX_ASSERT(block_size >= used + BPLUSTREE_NODE_OVERHEAD, "Data block too small for node!");
  HX_ASSERT(node->elems.size() == used, "Serialized data length mismatch.");
  hx_le_put64(block, node->left);
  hx_le_put64(block + 8, node->right);
  hx_le_put32(block + 16, node->level);
  hx_le_put32(block + 20, node->count);
  if (used != 0) std::memcpy(block + 24, node->elems.data(), used);
  // Clears the gap before the digest, so no leftover bytes reach the block and equal nodes give
  // equal blocks. Ten internal elements of 20 bytes leave 256 - 40 - 200 = 16 bytes to clear.
  std::memset(block + 24 + used, 0, block_size - 16 - 24 - used);
  // Comes last because the digest covers the links, the elements and the padding, but not its own
  // 16 bytes.
  sf_md5_buffer(block, block_size - 16, block + block_size - 16);
}

u64 node_read(const ::bplustree* tree, u32 level, u64 index, const u8* block, u32 block_size,
              bplustree_node** out) {
  *out = nullptr;
  u8 digest[16];
  sf_md5_buffer(block, block_size - 16, digest);
  if (std::memcmp(digest, block + block_size - 16, 16) != 0)
    return corrupt("B+ tree node deserialize failed.");
  // The caller's level decides the element size used below, so a block of another level would be
  // cut at the wrong boundaries.
  if (hx_le_get32(block + 16) != level) return corrupt("Deserializing B+ node with wrong level.");
  u32 count = hx_le_get32(block + 20);
  u64 e = element_size(tree, level);
  // Must pass before elements are copied, or the copy could run into the digest or past the block.
  // In a leaf of 256, 24 + 6 * 36 = 240 just reaches the digest.
  if (count == 0 || count > order_of(tree, level) || 24 + u64(count) * e > u64(block_size) - 16)
    return corrupt("Deserializing B+ node with invalid element count.");
  bplustree_node* node = node_new(tree, level, index);
  node->left = hx_le_get64(block);
  node->right = hx_le_get64(block + 8);
  node->count = count;
  node->carved = count;
  node->elems.assign(block + 24, block + 24 + count * e);
  node->on_disk = true;
  // A refused node is freed here and out stays null, so the caller owns a node only when 0 is
  // returned.
  u64 es = node_verify_light(tree, node, true);
  if (es) {
    node_free(node);
    return es;
  }
  *out = node;
  return 0;
}

u64 node_verify_light(const ::bplustree* tree, const bplustree_node* node, bool non_root) {
  // Also keeps a node from matching the root index 0 of an empty tree in the test below.
  if (node->index == 0) return corrupt("B+ Tree node with no index.");
  if (node->count > order_of(tree, node->level))
    return corrupt(node->level == 1 ? "B+ leaf node with too many elements."
                                    : "B+ internal node with too many elements.");
  if (node->index == tree->h.root) {
    if (node->left != 0) return corrupt("B+ Tree root node with left neighbor.");
    if (node->right != 0) return corrupt("B+ Tree root node with right neighbor.");
    if (node->count == 0)
      return corrupt(node->level == 1 ? "B+ Tree root leaf node with no elements."
                                      : "B+ Tree root internal node with no children.");
    if (node->level != tree->h.levels) return corrupt("B+ Tree root node has wrong level.");
  } else if (non_root && !tree->rebuild) {
    // A tree being rebuilt has leaves and parents without a root above
    // them yet: only the checks of every node apply.
    if (node->left == 0 && node->right == 0)
      return corrupt("B+ Tree non-root node with no neighbors.");
    // With leaf order 6 and internal order 10, this refuses leaves below 3 elements and internal
    // nodes below 5. The root is exempt and needs only one.
    if (node->count < min_fill(tree, node->level))
      return corrupt("B+ Tree non-root node with insufficient elements.");
    if (node->level >= tree->h.levels) return corrupt("B+ Tree non-root node has root level.");
    if (node->left == node->index || node->right == node->index)
      return corrupt("B+ Tree node is its own neighbor.");
  }
  // Has to precede the loops, whose element_at calls rely on elems holding count whole elements.
  if (node->elems.size() != u64(node->count) * element_size(tree, node->level))
    return corrupt("B+ Tree wrong number of elements.");
  // Descents take a child of 0 for "no node": an internal element naming
  // none would end a search in a null node.
  if (node->level > 1)
    for (u32 i = 0; i < node->count; i++)
      if (element_value(tree, element_at(tree, node, i)) == 0)
        return corrupt("B+ Tree internal element with no child.");
  // Compares neighbours only, which is enough for the whole node because the order is transitive.
  // A single element passes.
  for (u32 i = 1; i < node->count; i++) {
    const u8* a = element_at(tree, node, i - 1);
    const u8* b = element_at(tree, node, i);
    int c = std::memcmp(a, b, tree->h.key_width);
    if (c > 0) return corrupt("B+ Tree elements keys out of order.");
    // Equal serials pass: only a descending pair is refused here.
    if (c == 0 && element_serial(tree, b) < element_serial(tree, a))
      return corrupt("B+ Tree elements serial numbers out of order.");
  }
  return 0;
}

}  // namespace bplustree
}  // namespace hx

// ------------------------------------------------------------ create

u64 bplustree_create(const char* data_affinity, const char* journal_affinity, const char* prefix,
                     u32 node_size, u32 key_width, u32 user_data_length, iostat* s, log_object* lg,
                     u64* header_size) {
  HX_ASSERT(header_size != nullptr, "Size is NULL.");
  u32 internal = bplustree_internal_order(node_size, key_width);
  u32 leaf = bplustree_leaf_order(node_size, key_width, user_data_length);
  if (internal < 4)
    return es_create(
        BPLUSTREE_TOO_SMALL,
        "Unable to create BPLUS tree, node size too small for data in internal nodes.");
  if (leaf < 4)
    return es_create(BPLUSTREE_TOO_SMALL,
                     "Unable to create BPLUS tree, node size too small for data in leaves.");
  if (key_width < 4)
    return es_create(BPLUSTREE_TOO_SMALL, "Key size of %u is too small.", key_width);
  // The header keeps both lengths in 16 bits, so this check makes the narrowing casts below
  // lossless.
  if (key_width > 0xFFFF || user_data_length > 0xFFFF)
    return es_create(BPLUSTREE_TOO_SMALL, "Key or user data too long for the header.");
  *header_size = 0;
  // Zeroed levels, root and leaf describe an empty tree, which read_header accepts. The zero
  // change counter also avoids its warning about an absent journal.
  bplustree_header h{};
  h.version = BPLUSTREE_VERSION;
  h.internal_order = internal;
  h.leaf_order = leaf;
  h.key_width = static_cast<u16>(key_width);
  h.user_data_length = static_cast<u16>(user_data_length);
  u8 bytes[BPLUSTREE_HEADER_SIZE];
  hx::bplustree::write_header(h, true, bytes);
  hx_block block;
  hx_block_set(&block, bytes, sizeof bytes);
  // node_size becomes the stash's block size, and read_header later derives the same orders from
  // the block size. In the fuzz test, nodes of 256 give a header_size of 512.
  u64 es = hx_disk_stash_create(data_affinity, journal_affinity, prefix, &block, node_size, 10, 10,
                                s, header_size, lg);
  return es ? hx::bplustree::map_stash_error(es) : 0;
}
