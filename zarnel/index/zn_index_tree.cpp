/*
 * Maps the top bits of a 64-bit key to the cycle whose leaf ends that bit path, in a binary tree
 * that grows by splitting leaves and shrinks by folding sibling leaves. A slot array beside the
 * nodes finds a leaf by cycle number, and a routing table of node pointers lets lookups skip the
 * upper levels, so a change of shape must keep all three in step. The shape comes from a build,
 * from a checksummed file, or from a build followed by recording cycles one by one and a rebuild
 * that places the numbers left without a leaf. Splits and merges change the tree and the cycle
 * headers, while entries are moved by separate steps. No lock is taken here.
 */
#include "zarnel/index/zn_index_tree.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <unordered_set>

#include "halvex/containers/hx_queue.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_bit.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_random.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_index_cache.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr u32 kMag2 = 0xDE558313;
// Also the answer of zn_index_tree_get_sibling() when there is no sibling leaf, so it must not
// become a real cycle number; zn_index_tree_split() asserts that the count stays below it.
constexpr u32 kNoCycle = ~0u;
constexpr u8 kBranchType = 0x00;
constexpr u8 kLeafType = 0xFF;
// One type byte, then the cycle number and the entry count as four little-endian bytes each; a
// branch record leaves those eight bytes zero.
constexpr u64 kRecordSize = 9;
// The cycle count and the node count, four bytes each.
constexpr u64 kHeadSize = 8;
constexpr u64 kDigestSize = 16;

// One node. A leaf holds a cycle; a branch has both children once the tree
// is whole (a rebuild passes through branches missing one or both).
struct node {
  bool leaf;
  node* left;   // keys whose next bit is 1
  node* right;  // keys whose next bit is 0
  u32 cycle;    // kNoCycle for a branch
  // Capped at the cycle capacity, and 0 for a branch; the file has only 32 bits for it.
  u64 entries;
  u64 split_threshold;
  u32 mask_bits;  // depth of a leaf
  // Bits below mask_bits are zero, so the mask is also the lowest key the leaf owns.
  u64 mask;       // the leaf's path, top bits
};

// Where a lookup may start: a node on the path of every key whose top bits
// index it, and that node's depth.
struct route {
  node* n;
  u32 depth;
};

// Bits of the routing table's index at most: 2^16 routes of 16 bytes.
constexpr u32 kRouteBits = 16;

node* new_branch() { return new node{false, nullptr, nullptr, kNoCycle, 0, 0, 0, 0}; }

// Accepts NULL and branches with missing children, so it can free a half-parsed tree. Slots and
// routes that point at the nodes are left for the caller to drop.
void free_nodes(node* n) {
  if (n == nullptr) return;
  free_nodes(n->left);
  free_nodes(n->right);
  delete n;
}

// The bit a node at `depth` decides on.
u64 bit_at(u32 depth) { return 1ull << (63 - depth); }

// Compares the key's top bits with a mask that must be zero below them. With 2 bits and mask
// 0xC000000000000000 the key 0xD000000000000000 reduces to the mask and is owned;
// 0x9000000000000000 reduces to 0x8000000000000000 and is not.
bool is_owner(u32 bits, u64 mask, u64 key) {
  HX_ASSERT(bits <= ZN_INDEX_TREE_MAX_DEPTH, "zn_index_tree.is_owner: Mask bits too high!");
  // Zero bits would shift a 64-bit value by 64, which C++ leaves undefined; a leaf at the root
  // owns the whole key space anyway.
  if (bits == 0) return true;
  return (key & (~0ull << (64 - bits))) == mask;
}

u64 normalise(u64 mask, u32 bits) { return bits == 0 ? 0 : mask & (~0ull << (64 - bits)); }

// Stores the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

u32 get_u32(const u8* p) {
  u32 v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<u32>(p[i]) << (8 * i);
  return v;
}

void warn(log_object* log, const char* text) {
  if (log != nullptr) log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "%s", text);
}

}  // namespace

struct zn_index_tree {
  u32 mag1;                     // ZN_KIND_INDEX_TREE
  std::string path;             // "<directory>index_tree.dat"
  zn_statistics* statistics;    // borrowed; file I/O and ZN_STAT_DISK (may be NULL)
  const zn_settings* settings;  // borrowed
  // The base of the size difference that zn_index_tree_write() reports, so a failed write must
  // leave it alone.
  u64 file_size;                // bytes of the file as last read, written or estimated
  u32 cycle_count;              // n
  u32 node_count;               // 2n - 1 once whole
  node* root;                   // NULL when there are no cycles
  // Raised by a split but not lowered by a merge, so it may be too high until
  // zn_index_tree_is_deepest() walks the tree again.
  u64 depth;                    // cached greatest leaf depth (is_deepest)
  // These pointers own nothing; the nodes belong to root. A slot is NULL when a recorded tree has
  // no leaf for that number, which is how the rebuild recognises a lost cycle.
  std::vector<node*> cycles;    // slot c: the leaf of cycle c
  // Lookups start from routes[top route_bits bits of the key] rather than
  // the root: a large tree's upper levels are a chain of cache misses. Set
  // up for a whole tree; empty (start at the root) while it is rebuilt.
  std::vector<route> routes;
  // Zero exactly when routes is empty; lookups shift the key by 64 minus this.
  u32 route_bits;
  u32 mag2;  // kMag2
};

namespace {

u64 capacity_of(const zn_index_tree* t) { return zn_cycle_capacity(t->settings); }

// Thresholds belong to numbers: MT19937 seeded with c + 1 draws a value in
// [E x min%, E x max%], so every tree with the same settings agrees.
u64 threshold_of(const zn_settings* settings, u32 c) {
  const u64 e = zn_cycle_capacity(settings);
  auto percent = [&](u64 id) {
    return e * static_cast<u64>(zn_settings_get_integer(settings, id)) / 100;
  };
  // Percentages truncate to whole entries. With a capacity of 1000 and limits of 50% and 60%, lo
  // is 500 and hi is 600, which leaves hi + 1 - lo = 101 values; a draw of 1 gives 500 and a draw
  // of 101 gives 600.
  const u64 lo = percent(ZN_SETTING_IndexCycleMinSplitThreshold_);
  u64 hi = percent(ZN_SETTING_IndexCycleMaxSplitThreshold_);
  // Crossed limits collapse to lo; without this, hi + 1 - lo would reach zero or wrap around in
  // unsigned arithmetic.
  if (hi < lo) hi = lo;
  hx_random generator;
  hx_random_init(&generator, static_cast<u64>(c) + 1);
  const u64 r = hx_random_range(&generator, hi + 1 - lo);
  hx_random_finalise(&generator);
  return lo + r - 1;
}

// Overwrites the child pointers without freeing them, so the node must have no children. The
// threshold is drawn afresh from the cycle number.
void make_leaf(const zn_index_tree* t, node* n, u32 cycle, u32 bits, u64 mask, u64 entries) {
  n->leaf = true;
  n->left = nullptr;
  n->right = nullptr;
  n->cycle = cycle;
  n->entries = entries;
  n->split_threshold = threshold_of(t->settings, cycle);
  n->mask_bits = bits;
  n->mask = mask;
}

node* new_leaf(const zn_index_tree* t, u32 cycle, u32 bits, u64 mask, u64 entries) {
  node* n = new_branch();
  make_leaf(t, n, cycle, bits, mask, entries);
  return n;
}

// A leaf for a cycle that moves down a level: its threshold goes with it.
node* moved_leaf(const node* from, u32 bits, u64 mask, u64 entries) {
  // The source must still be a leaf: the copy takes its cycle number, threshold and NULL children,
  // so callers turn the source into a branch only afterwards.
  node* n = new_branch();
  *n = *from;
  n->mask_bits = bits;
  n->mask = mask;
  n->entries = entries;
  return n;
}

// Leaves the child pointers alone. A former leaf thus becomes a branch of no children, which the
// caller fills or, while cycles are being recorded, may leave for the rebuild.
void make_branch(node* n) {
  n->leaf = false;
  n->cycle = kNoCycle;
  n->entries = 0;
  n->split_threshold = 0;
  n->mask_bits = 0;
  n->mask = 0;
}

// Drops the routes and slots together with the nodes they point at. The path, settings and
// file_size stay, since the file on disk is not touched.
void clear(zn_index_tree* t) {
  t->routes.clear();
  t->route_bits = 0;
  free_nodes(t->root);
  t->root = nullptr;
  t->cycles.clear();
  t->cycle_count = 0;
  t->node_count = 0;
  t->depth = 0;
}

u64 greatest_depth(const node* n) {
  if (n == nullptr) return 0;
  if (n->leaf) return n->mask_bits;
  return std::max(greatest_depth(n->left), greatest_depth(n->right));
}

// Counts the levels from n down to its nearest leaf. Both children of a branch are followed
// unchecked, so only a whole tree may be measured.
u32 shallowest_leaf(const node* n) {
  if (n->leaf) return 0;
  return 1 + std::min(shallowest_leaf(n->left), shallowest_leaf(n->right));
}

// The prefix collects the bits chosen so far, 1 for left, and so equals the index a lookup takes
// from the key. With two route bits, left then right makes the prefix 1 and then 2, the index of
// keys that start with 10.
void fill_routes(zn_index_tree* t, node* n, u32 depth, u64 prefix) {
  if (depth < t->route_bits && !n->leaf) {
    fill_routes(t, n->left, depth + 1, prefix * 2 + 1);
    fill_routes(t, n->right, depth + 1, prefix * 2);
    return;
  }
  // A node above the table's depth answers for each longer index that begins with its prefix: with
  // 3 route bits, prefix 2 at depth 2 has a span of 2 and fills routes 4 and 5.
  const u64 span = 1ull << (t->route_bits - depth);
  for (u64 i = 0; i < span; ++i) t->routes[prefix * span + i] = {n, depth};
}

// The table covers no more levels than the shallowest leaf lies at, so it
// holds at most one route per cycle.
void build_routes(zn_index_tree* t) {
  t->routes.clear();
  t->route_bits = 0;
  if (t->root == nullptr) return;
  t->route_bits = std::min(shallowest_leaf(t->root), kRouteBits);
  if (t->route_bits == 0) return;
  t->routes.resize(1ull << t->route_bits);
  fill_routes(t, t->root, 0, 0);
}

u32 count_nodes(const node* n) {
  return n == nullptr ? 0 : 1 + count_nodes(n->left) + count_nodes(n->right);
}

// The way in for calls that take a cycle number. An empty slot is an assertion failure, so between
// recording and rebuilding it works only for cycles that have a leaf.
const node* leaf_of(const zn_index_tree* t, u32 cycle) {
  zn_index_tree_check(t, 1);
  HX_ASSERT(cycle < t->cycle_count, "Cycle number is too large.");
  const node* n = t->cycles[cycle];
  HX_ASSERT(n != nullptr, "Bad cycle.");
  return n;
}

node* leaf_of(zn_index_tree* t, u32 cycle) {
  return const_cast<node*>(leaf_of(static_cast<const zn_index_tree*>(t), cycle));
}

// The parent of a leaf, found along its mask; NULL for the root.
node* parent_of(const zn_index_tree* t, const node* leaf) {
  node* parent = nullptr;
  node* n = t->root;
  for (u32 depth = 0; n != leaf; ++depth) {
    HX_ASSERT(n != nullptr && !n->leaf && depth < leaf->mask_bits, "Leaf is not in the tree.");
    parent = n;
    n = (leaf->mask & bit_at(depth)) != 0 ? n->left : n->right;
  }
  return parent;
}

// The full walk: node shapes everywhere, and each leaf's mask, bit count
// and slot against its path.
void check_node(const zn_index_tree* t, const node* n, u32 depth, u64 path) {
  if (n->leaf) {
    HX_ASSERT(n->left == nullptr, "Leaf left node is not NULL.");
    HX_ASSERT(n->right == nullptr, "Leaf right node is not NULL.");
    HX_ASSERT(n->cycle != kNoCycle, "Leaf cycle number is invalid..");
    HX_ASSERT(n->mask_bits <= ZN_INDEX_TREE_MAX_DEPTH, "Leaf hash mask bits too high.");
    HX_ASSERT(n->mask_bits == depth, "Hash mask bit count wrong. Expected %u, actual %u.", depth,
              n->mask_bits);
    HX_ASSERT(n->mask == path, "Hash mask wrong. Expected %lu, actual %lu.", path, n->mask);
    HX_ASSERT(n->cycle < t->cycle_count, "Cycle number is too large.");
    HX_ASSERT(t->cycles[n->cycle] == n, "Entry in cycle array points to different node.");
    return;
  }
  HX_ASSERT(n->left != nullptr, "Branch left node is NULL.");
  HX_ASSERT(n->right != nullptr, "Branch right node is NULL.");
  HX_ASSERT(n->cycle == kNoCycle, "Branch cycle is not zero.");
  HX_ASSERT(n->entries == 0, "Branch entries is not zero.");
  HX_ASSERT(n->mask_bits == 0, "Branch hash mask bits is not zero.");
  HX_ASSERT(n->mask == 0, "Branch hash is not zero.");
  // Asserted before descending, which bounds the recursion even when the nodes are damaged.
  HX_ASSERT(depth < ZN_INDEX_TREE_MAX_DEPTH, "Depth too deep!");
  check_node(t, n->left, depth + 1, path | bit_at(depth));
  check_node(t, n->right, depth + 1, path);
}

// The leaf whose path is `mask` (leaves' masks are unique: no leaf's path
// is a prefix of another's), or NULL.
node* find_by_mask(const zn_index_tree* t, u64 mask) {
  node* n = t->root;
  for (u32 depth = 0; n != nullptr && !n->leaf; ++depth) {
    if (depth >= ZN_INDEX_TREE_MAX_DEPTH) return nullptr;
    // A mask is zero below its path and zero bits lead right, so the walk ends at the leaf that
    // owns the mask read as a key. Comparing masks afterwards rejects a value that is no leaf's
    // path.
    n = (mask & bit_at(depth)) != 0 ? n->left : n->right;
  }
  return n != nullptr && n->mask == mask ? n : nullptr;
}

// A balanced subtree of k cycles, numbered in pre-order for now.
node* build_subtree(zn_index_tree* t, u32 k, u32 depth, u64 mask, u32* next) {
  // Needs k of at least 1, as zero would halve to zero without end. Five cycles give 2 to the left
  // and 3 to the right, and those 3 split into 1 and 2, so leaf depths differ by at most one.
  if (k == 1) {
    node* n = new_leaf(t, *next, depth, mask, 0);
    t->cycles[(*next)++] = n;
    return n;
  }
  node* n = new_branch();
  n->left = build_subtree(t, k / 2, depth + 1, mask | bit_at(depth), next);
  n->right = build_subtree(t, k - k / 2, depth + 1, mask, next);
  return n;
}

// Takes the branch's bit out of every leaf below it: the branch that
// decided on it had one child and is gone.
void drop_bit(node* n, u32 bit, std::set<u32>* changed) {
  if (n->leaf) {
    // The path bits below the removed one must close up: a leaf at path 101 that loses its middle
    // bit belongs at 11. The full check at the end of the rebuild compares each mask with its
    // path.
    n->mask = hx_bit_insert_zero(n->mask, bit);
    n->mask_bits -= 1;
    changed->insert(n->cycle);
    return;
  }
  drop_bit(n->left, bit, changed);
  drop_bit(n->right, bit, changed);
}

// Collapses branches of one child (and drops branches of none), bottom up;
// removing a lower bit first leaves the higher bits in place.
node* collapse(node* n, u32 depth, std::set<u32>* changed) {
  if (n == nullptr || n->leaf) return n;
  // Children go first, because either may come back NULL or replaced by a deeper node, and only
  // then is it known how many children this branch has.
  n->left = collapse(n->left, depth + 1, changed);
  n->right = collapse(n->right, depth + 1, changed);
  if (n->left != nullptr && n->right != nullptr) return n;
  node* child = n->left != nullptr ? n->left : n->right;
  // Only the branch is freed. Its remaining child is returned for the parent to link in its place,
  // and a NULL return lets a chain of empty branches vanish upwards.
  delete n;
  if (child != nullptr) drop_bit(child, 63 - depth, changed);
  return child;
}

// Pre-order with left before right, the order parse() reads back. Depth and mask are not stored
// because they follow from the nesting; thresholds follow from the cycle numbers.
void serialise(const node* n, u8* data, u64* at) {
  u8* p = data + *at;
  *at += kRecordSize;
  if (n->leaf) {
    HX_ASSERT(n->entries <= 0xFFFFFFFFull, "Entries too large.");
    p[0] = kLeafType;
    put_u32(p + 1, n->cycle);
    put_u32(p + 5, static_cast<u32>(n->entries));
    return;
  }
  for (u64 i = 0; i < kRecordSize; ++i) p[i] = kBranchType;
  serialise(n->left, data, at);
  serialise(n->right, data, at);
}

// What reading learnt of a file's records; `problem` is the Warning that
// makes the file "no tree".
struct reader {
  zn_index_tree* t;
  log_object* log;
  const u8* data;
  u64 end;  // where the records must stop: length - 16
  u64 at;
  u32 leaves;
  // Becomes the tree's slot array if the whole file parses. After a failure it may point at freed
  // nodes and must be thrown away with the reader.
  std::vector<node*> cycles;
  const char* problem;
};

// One subtree; recursion is bounded by the 32 levels a path may have.
node* parse(reader* r, u32 depth, u64 mask) {
  // Tested before the record is read, so the digest's bytes are not taken for a record.
  if (r->at + kRecordSize > r->end) {
    r->problem = "Index tree records overrun the digest.";
    return nullptr;
  }
  const u8* p = r->data + r->at;
  r->at += kRecordSize;
  if (p[0] == kLeafType) {
    const u32 cycle = get_u32(p + 1);
    u64 entries = get_u32(p + 5);
    if (cycle >= r->cycles.size()) {
      r->problem = "Index tree cycle number out of range.";
      return nullptr;
    }
    if (r->cycles[cycle] != nullptr) {
      r->problem = "Index tree cycle number repeated.";
      return nullptr;
    }
    const u64 e = capacity_of(r->t);
    // Too high a count is capped with a Warning and does not reject the file, as the shape does
    // not depend on it.
    if (entries > e) {
      warn(r->log, "Index tree cycle count too high.");
      entries = e;
    }
    node* n = new_leaf(r->t, cycle, depth, mask, entries);
    r->cycles[cycle] = n;
    r->leaves += 1;
    return n;
  }
  if (p[0] != kBranchType) {
    r->problem = "Index tree has an unknown node type.";
    return nullptr;
  }
  if (depth >= ZN_INDEX_TREE_MAX_DEPTH) {
    r->problem = "Index tree is deeper than 32 levels.";
    return nullptr;
  }
  node* n = new_branch();
  n->left = parse(r, depth + 1, mask | bit_at(depth));
  // The right side is parsed only if the left succeeded, so r->problem keeps the first failure. A
  // NULL right child therefore means that either side failed, and the half-built branch is freed
  // with whatever it holds.
  if (n->left != nullptr) n->right = parse(r, depth + 1, mask);
  if (n->right == nullptr) {
    free_nodes(n);
    return nullptr;
  }
  return n;
}

// The records of a file that passed its size and digest: the tree, or
// NULL with r->problem set. Nothing is sized from a field the length did
// not prove.
node* parse_file(reader* r, u64 length) {
  const u32 n = get_u32(r->data);
  const u32 nodes = get_u32(r->data + 4);
  // Computed in 64 bits so that large counts cannot wrap. Four cycles need 7 nodes and 8 + 63 + 16
  // = 87 bytes; once the length agrees, n is proven and may size the slot array.
  if (n == 0 || static_cast<u64>(nodes) != 2ull * n - 1 ||
      kHeadSize + kRecordSize * static_cast<u64>(nodes) + kDigestSize != length) {
    r->problem = "Index tree node count does not match its cycle count.";
    return nullptr;
  }
  r->cycles.assign(n, nullptr);
  node* root = parse(r, 0, 0);
  if (root != nullptr && r->at != r->end) {
    r->problem = "Index tree records do not end at the digest.";
  } else if (root != nullptr && r->leaves != n) {
    r->problem = "Index tree leaves do not match its cycle count.";
  }
  // If no problem is set, n leaves with distinct numbers below n have filled each slot. A complete
  // root can still be refused here, for example for leftover bytes, and has to be freed.
  if (r->problem != nullptr) {
    free_nodes(root);
    return nullptr;
  }
  return root;
}

}  // namespace

// ------------------------------------------------------------ life

zn_index_tree* zn_index_tree_create(zn_statistics* s, const zn_settings* settings,
                                    const char* directory) {
  HX_ASSERT(settings != nullptr && directory != nullptr, "Index tree needs settings and a path.");
  // The tree starts without cycles and must be built or read before calls that need a root or a
  // cycle number. The statistics and settings are kept as pointers and must outlive it.
  zn_index_tree* t = new zn_index_tree{};
  t->mag1 = ZN_KIND_INDEX_TREE;
  // Joined without a separator, so the directory must already end in one.
  t->path = std::string(directory) + ZN_INDEX_TREE_FILE_NAME;
  t->statistics = s;
  t->settings = settings;
  t->file_size = 0;
  t->cycle_count = 0;
  t->node_count = 0;
  t->root = nullptr;
  t->depth = 0;
  t->route_bits = 0;
  t->mag2 = kMag2;
  zn_index_tree_check(t, 0);
  return t;
}

void zn_index_tree_destroy(zn_index_tree* t) {
  if (t == nullptr) return;
  zn_index_tree_check(t, 0);
  clear(t);
  // Inverted so that a check which still reads this memory as a tree fails on the magic numbers.
  t->mag1 = ~t->mag1;
  t->mag2 = ~t->mag2;
  delete t;
}

// Level 0 tests only the magic numbers, level 1 adds constant-time count tests, and level 2 walks
// all nodes, slots and routes. A tree with recorded but not yet rebuilt cycles may have empty
// slots and unfinished branches, so it can pass level 1 but not level 2.
void zn_index_tree_check(const zn_index_tree* t, u32 depth) {
  HX_ASSERT(t != nullptr, "Index tree is NULL.");
  HX_ASSERT(t->mag1 == ZN_KIND_INDEX_TREE, "Index tree mag1.");
  HX_ASSERT(t->mag2 == kMag2, "Index tree mag2.");
  if (depth < 1) return;
  if (t->cycle_count == 0) HX_ASSERT(t->root == nullptr, "Unexpected root.");
  HX_ASSERT(t->cycle_count <= t->node_count, "Too many cycles.");
  HX_ASSERT(t->cycles.size() == t->cycle_count, "Cycle count mismatch.");
  if (depth < 2) return;
  for (const node* n : t->cycles) HX_ASSERT(n != nullptr, "Bad cycle.");
  if (t->root != nullptr) check_node(t, t->root, 0, 0);
  HX_ASSERT(t->routes.size() == (t->route_bits == 0 ? 0 : 1ull << t->route_bits),
            "Index tree routes wrong size.");
  for (u64 i = 0; i < t->routes.size(); ++i) {
    const node* n = t->root;
    // The smallest key that uses route i. Walking from the root by this key down to the route's
    // depth must arrive at the route's node.
    const u64 key = i << (64 - t->route_bits);
    for (u32 depth = 0; depth < t->routes[i].depth; ++depth) {
      HX_ASSERT(n != nullptr && !n->leaf, "Index tree route runs past a leaf.");
      n = (key & bit_at(depth)) != 0 ? n->left : n->right;
    }
    HX_ASSERT(n == t->routes[i].n, "Index tree route leads elsewhere.");
  }
}

// ------------------------------------------------------------ lookups

u32 zn_index_tree_get_cycle_count(const zn_index_tree* t) {
  zn_index_tree_check(t, 1);
  return t->cycle_count;
}

u32 zn_index_tree_get_cycle_of_hash(const zn_index_tree* t, u64 key) {
  zn_index_tree_check(t, 1);
  HX_ASSERT(t->root != nullptr, "Tree should not be empty.");
  const node* n = t->root;
  u32 depth = 0;
  if (!t->routes.empty()) {
    // With two route bits the key 0x9000000000000000 has top bits 10, so it takes route 2 and
    // usually continues from depth 2. After a merge a route may name a shallower node, which is
    // why the depth is stored with it.
    const route& r = t->routes[key >> (64 - t->route_bits)];
    n = r.n;
    depth = r.depth;
  }
  for (; !n->leaf; ++depth) {
    HX_ASSERT(depth < ZN_INDEX_TREE_MAX_DEPTH, "Depth too deep!");
    n = (key & bit_at(depth)) != 0 ? n->left : n->right;
  }
  HX_ASSERT(is_owner(n->mask_bits, n->mask, key), "This isn't the owner!");
  return n->cycle;
}

bool zn_index_tree_owns_hash(const zn_index_tree* t, u32 cycle, u64 key) {
  const node* n = leaf_of(t, cycle);
  return is_owner(n->mask_bits, n->mask, key);
}

u64 zn_index_tree_get_mask(const zn_index_tree* t, u32 cycle) { return leaf_of(t, cycle)->mask; }

u32 zn_index_tree_get_mask_bits(const zn_index_tree* t, u32 cycle) {
  return leaf_of(t, cycle)->mask_bits;
}

u64 zn_index_tree_get_entries(const zn_index_tree* t, u32 cycle) {
  const node* n = leaf_of(t, cycle);
  HX_ASSERT(n->entries <= capacity_of(t), "Cycle has too many entries.");
  return n->entries;
}

void zn_index_tree_set_entries(zn_index_tree* t, log_object* log, u32 cycle, u64 count) {
  node* n = leaf_of(t, cycle);
  const u64 e = capacity_of(t);
  if (count > e) {
    warn(log, "Index tree cycle count too high.");
    count = e;
  }
  n->entries = count;
}

u64 zn_index_tree_get_total_entries(const zn_index_tree* t) {
  zn_index_tree_check(t, 1);
  u64 total = 0;
  for (const node* n : t->cycles) {
    // Slots may be NULL between recording and rebuilding.
    if (n != nullptr) total += n->entries;
  }
  return total;
}

u64 zn_index_tree_get_split_threshold(const zn_index_tree* t, u32 cycle) {
  zn_index_tree_check(t, 1);
  HX_ASSERT(cycle < t->cycle_count, "Cycle number is too large.");
  // During a rebuild a recorded cycle may have no place yet; its threshold
  // is its number's all the same.
  const node* n = t->cycles[cycle];
  return n != nullptr ? n->split_threshold : threshold_of(t->settings, cycle);
}

bool zn_index_tree_needs_split(const zn_index_tree* t, u32 cycle) {
  const node* n = leaf_of(t, cycle);
  return n->entries > n->split_threshold;
}

bool zn_index_tree_can_split(const zn_index_tree* t, u32 cycle, u32 frequency_mask) {
  const node* n = leaf_of(t, cycle);
  const u32 sample_bits = hx_bit_count(frequency_mask);
  // With 4 bits set in the mask the limit is 32 - 4 = 28, so a leaf of 26 bits may split (27 < 28)
  // and one of 27 may not. The min keeps the unsigned subtraction from wrapping.
  return n->mask_bits + 1 <
         ZN_INDEX_TREE_MAX_DEPTH - std::min(sample_bits, ZN_INDEX_TREE_MAX_DEPTH);
}

bool zn_index_tree_is_deepest(zn_index_tree* t, u32 cycle) {
  const node* n = leaf_of(t, cycle);
  // Outside a rebuild the cached depth is never below the true one, so a leaf that reaches it is
  // among the deepest. If a merge left the cache too high, the walk corrects it before the second
  // comparison.
  if (n->mask_bits == t->depth) return true;
  t->depth = greatest_depth(t->root);
  HX_ASSERT(n->mask_bits <= t->depth, "Node depth is bigger than tree depth.");
  return n->mask_bits == t->depth;
}

// A leaf at the root, a sibling that is a branch and a sibling not there yet all give kNoCycle,
// since only two leaves under one parent can be merged.
u32 zn_index_tree_get_sibling(const zn_index_tree* t, u32 cycle) {
  const node* n = leaf_of(t, cycle);
  const node* parent = parent_of(t, n);
  if (parent == nullptr) return kNoCycle;
  const node* other = parent->left == n ? parent->right : parent->left;
  return other != nullptr && other->leaf ? other->cycle : kNoCycle;
}

u64 zn_index_tree_get_file_size(const zn_index_tree* t) {
  zn_index_tree_check(t, 0);
  return t->file_size;
}

// The leaf must exist first, so a new cycle's header can be set only after zn_index_tree_split()
// has given out its number.
void zn_index_tree_init_cycle_header(const zn_index_tree* t, u8* cycle, u32 number) {
  HX_ASSERT(cycle != nullptr, "Cycle is NULL!");
  const node* n = leaf_of(t, number);
  zn_cycle_reset(cycle, t->settings, number, n->mask_bits, n->mask);
}

void zn_index_tree_add_statistics(const zn_index_tree* t, zn_index_statistics* record) {
  zn_index_tree_check(t, 1);
  record->index_memory += ZN_INDEX_TREE_BYTES_PER_CYCLE * t->cycle_count;
}

void zn_index_tree_queue_leaves(const zn_index_tree* t, hx_queue_t* queue) {
  zn_index_tree_check(t, 1);
  HX_ASSERT(t->root != nullptr, "Tree should not be empty.");
  // Breadth first, so shallow leaves come first and, within a level, the side of bit 1: four even
  // leaves are queued in the order of paths 11, 10, 01, 00. The tree must be whole, as children
  // are followed unchecked.
  std::deque<const node*> pending{t->root};
  while (!pending.empty()) {
    const node* n = pending.front();
    pending.pop_front();
    if (n->leaf) {
      const u32 c = n->cycle;
      hx_queue_push(queue, &c);
      continue;
    }
    pending.push_back(n->left);
    pending.push_back(n->right);
  }
  HX_ASSERT(hx_queue_get_count(queue) != 0, "Queue should not be empty.");
}

// ------------------------------------------------------------ changes of shape

void zn_index_tree_build(zn_index_tree* t, u32 n) {
  zn_index_tree_check(t, 0);
  HX_ASSERT(n >= 1, "Must be at least 1 cycle.");
  clear(t);
  t->cycles.assign(n, nullptr);
  t->cycle_count = n;
  t->node_count = 2 * n - 1;
  u32 next = 0;
  t->root = build_subtree(t, n, 0, 0, &next);
  // Replaces the pre-order numbers by the standard order. With four cycles the paths 11, 10, 01,
  // 00 go from numbers 0, 1, 2, 3 to 0, 2, 1, 3.
  zn_index_tree_apply_order(t, zn_index_tree_get_order(t, nullptr));
  t->depth = greatest_depth(t->root);
  build_routes(t);
  HX_ASSERT(t->cycle_count == n, "Unexpected cycle count.");
  HX_ASSERT(t->node_count >= n, "Unexpected node count.");
}

// The half with bit 1 keeps the cycle's number, and the half with bit 0 gets the next free number,
// which is returned. Only the tree and the header change: the entries must then be parted by
// zn_index_tree_split_entries(), and both leaves count 0 entries until zn_index_tree_set_entries()
// is called.
u32 zn_index_tree_split(zn_index_tree* t, u8* cycle) {
  HX_ASSERT(cycle != nullptr, "Cycle is NULL!");
  const u32 c = zn_cycle_get_number(cycle);
  node* n = leaf_of(t, c);
  HX_ASSERT(n->mask_bits < ZN_INDEX_TREE_MAX_DEPTH, "Depth too deep!");
  HX_ASSERT(t->cycle_count < kNoCycle - 1, "Too many cycles.");
  const u32 fresh = t->cycle_count;
  const u32 bits = n->mask_bits + 1;
  const u64 mask = n->mask;
  // A leaf of one bit with mask 0x8000000000000000 gives bits = 2 and bit_at(1) =
  // 0x4000000000000000, so the kept half gets mask 0xC000000000000000 and the added half stays at
  // 0x8000000000000000.
  node* kept = moved_leaf(n, bits, mask | bit_at(bits - 1), 0);
  node* added = new_leaf(t, fresh, bits, mask, 0);
  // The node stays in place as a branch, so its parent's pointer and any route to it remain valid.
  // This must follow moved_leaf(), which copies the fields cleared here.
  make_branch(n);
  n->left = kept;
  n->right = added;
  t->cycles[c] = kept;
  t->cycles.push_back(added);
  t->cycle_count += 1;
  t->node_count += 2;
  if (bits > t->depth) t->depth = bits;
  zn_cycle_set_mask_bits(cycle, kept->mask_bits);
  zn_cycle_set_mask(cycle, kept->mask);
  return fresh;
}

// Runs after zn_index_tree_split(), when new_cycle's header already carries the number of its
// leaf. Kept entries are gathered in a scratch cycle that finally replaces old_cycle, so old_cycle
// is not altered while its buckets are read. new_cycle is only added to, and the counts are handed
// back without being stored in the tree.
void zn_index_tree_split_entries(zn_index_tree* t, log_object* log, u8* old_cycle, u8* new_cycle,
                                 u64* old_count, u64* new_count) {
  HX_ASSERT(old_cycle != nullptr && new_cycle != nullptr, "Cycle is NULL!");
  const u32 c = zn_cycle_get_number(old_cycle);
  const node* kept = leaf_of(t, c);
  const node* added = leaf_of(t, zn_cycle_get_number(new_cycle));
  u8* fresh = zn_cycle_create(t->settings, c, kept->mask_bits, kept->mask);
  const u32 buckets = zn_cycle_bucket_count(t->settings);
  *old_count = 0;
  *new_count = 0;
  bool dropped = false;
  for (u32 b = 0; b < buckets; ++b) {
    // Every slot, not just the counted ones: a damaged count byte must not
    // hide entries the old cycle held.
    const u8* bucket = old_cycle + ZN_CYCLE_HEADER_SIZE + ZN_BUCKET_SIZE * b;
    for (u32 slot = 0; slot < ZN_BUCKET_SLOTS; ++slot) {
      const u32 cluster = zn_bucket_get_cluster(bucket, slot);
      if (cluster == 0) continue;
      const u64 key = zn_bucket_get_key(bucket, slot);
      if (is_owner(kept->mask_bits, kept->mask, key)) {
        zn_cycle_insert(fresh, log, cluster, key);
        *old_count += 1;
      } else if (is_owner(added->mask_bits, added->mask, key)) {
        zn_cycle_insert(new_cycle, log, cluster, key);
        *new_count += 1;
      } else {
        // The two halves cover the whole range of the old leaf, so this key was misplaced before
        // the split; it is left out of both cycles.
        dropped = true;
      }
    }
  }
  zn_cycle_copy(old_cycle, fresh);
  zn_cycle_destroy(fresh);
  if (dropped && log != nullptr) {
    log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "Cycle %u body corrupt. Fixed.", c);
  }
}

// Folds two sibling leaves into their parent. The survivor must be the left one and the other must
// have the highest number, so that dropping the last slot leaves no gap in the numbering. The
// survivor must already hold the entries of both cycles, because its count becomes the parent's.
u32 zn_index_tree_merge(zn_index_tree* t, u8* survivor, u8* last) {
  HX_ASSERT(survivor != nullptr && last != nullptr, "Cycle is NULL!");
  const u32 s = zn_cycle_get_number(survivor);
  const u32 l = zn_cycle_get_number(last);
  node* leaf = leaf_of(t, s);
  HX_ASSERT(l + 1 == t->cycle_count && l != s, "Not the last cycle number.");
  node* parent = parent_of(t, leaf);
  HX_ASSERT(parent != nullptr && parent->left == leaf, "Not a left leaf node.");
  HX_ASSERT(parent->right == t->cycles[l], "Not a left leaf node.");
  const u32 bits = leaf->mask_bits - 1;
  const u64 mask = normalise(leaf->mask, bits);
  // Read before the leaves are deleted below. The survivor keeps its number and therefore its
  // threshold.
  const u64 threshold = leaf->split_threshold;
  if (bits < t->route_bits) {
    // Routes led to the folded leaves; the parent now ends their paths.
    const u64 span = 1ull << (t->route_bits - bits);
    // With 3 route bits and a parent at depth 2 on path 10, the span is 2 and first is 2 x 2 = 4,
    // so routes 4 and 5 now stop at the parent. A parent at the root would need a shift by 64,
    // hence the separate 0.
    const u64 first = bits == 0 ? 0 : (mask >> (64 - bits)) * span;
    for (u64 i = 0; i < span; ++i) t->routes[first + i] = {parent, bits};
  }
  delete parent->left;
  delete parent->right;
  t->cycles.pop_back();
  t->cycle_count -= 1;
  t->node_count -= 2;
  // Reusing the parent as the leaf keeps the pointer from the node above it valid.
  parent->leaf = true;
  parent->left = nullptr;
  parent->right = nullptr;
  parent->cycle = s;
  parent->entries = std::min(zn_cycle_count_entries(survivor), capacity_of(t));
  parent->split_threshold = threshold;
  parent->mask_bits = bits;
  parent->mask = mask;
  t->cycles[s] = parent;
  zn_cycle_set_mask_bits(survivor, bits);
  zn_cycle_set_mask(survivor, mask);
  return s;
}

// Numbers the leaves as if the tree had grown from one leaf by breadth-first splits in which the
// left half keeps its number. A branch numbers the leftmost leaf below its left child, and leaves
// met again are skipped. With four even leaves the root gives 0 to path 11, its right child gives
// 1 to 01, then 10 gets 2 and 00 gets 3.
std::vector<zn_cycle_map_record> zn_index_tree_get_order(const zn_index_tree* t, bool* ordered) {
  zn_index_tree_check(t, 1);
  std::vector<zn_cycle_map_record> order;
  std::vector<bool> seen(t->cycle_count, false);
  auto record = [&](const node* leaf) {
    HX_ASSERT(leaf->left == nullptr && leaf->right == nullptr,
              "Leaf node has one or more children.");
    HX_ASSERT(leaf->cycle < t->cycle_count, "Cycle number is too large.");
    if (seen[leaf->cycle]) return;
    seen[leaf->cycle] = true;
    const u32 position = static_cast<u32>(order.size());
    HX_ASSERT(position < t->cycle_count, "Didn't record the correct number of cycles.");
    // A threshold belongs to the number, so it comes from the leaf that has this number now, not
    // from the leaf being renumbered.
    const node* numbered = t->cycles[position];
    order.push_back(
        {leaf->mask, leaf->cycle, position,
         numbered != nullptr ? numbered->split_threshold : threshold_of(t->settings, position)});
  };
  std::deque<const node*> pending;
  if (t->root != nullptr) pending.push_back(t->root);
  // With two or more cycles, the last leaf this walk meets is a right child whose sibling is also
  // a leaf. The highest number therefore lands where zn_index_tree_merge() needs it.
  while (!pending.empty()) {
    const node* n = pending.front();
    pending.pop_front();
    if (n->leaf) {
      record(n);
      continue;
    }
    HX_ASSERT(n->left != nullptr && n->right != nullptr,
              "Branch node does not have both children.");
    pending.push_back(n->left);
    pending.push_back(n->right);
    const node* spine = n->left;
    while (!spine->leaf) {
      HX_ASSERT(spine->left != nullptr, "Branch node does not have both children.");
      spine = spine->left;
    }
    record(spine);
  }
  HX_ASSERT(order.size() == t->cycle_count, "Didn't record the correct number of cycles.");
  bool in_order = true;
  for (u32 c = 0; c < t->cycle_count; ++c) {
    HX_ASSERT(seen[c], "Didn't record each cycle once and only once.");
    if (order[c].old_number != order[c].position) in_order = false;
  }
  if (ordered != nullptr) *ordered = in_order;
  return order;
}

void zn_index_tree_apply_order(zn_index_tree* t, const std::vector<zn_cycle_map_record>& order) {
  zn_index_tree_check(t, 1);
  HX_ASSERT(order.size() == t->cycle_count, "Didn't count each cycle once and only once.");
  // Leaves are found by mask, which renumbering does not change, and collected in a separate
  // array, so a position given twice shows up as an occupied slot. Only the tree is renumbered;
  // cycle buffers and their headers are not touched.
  std::vector<node*> cycles(t->cycle_count, nullptr);
  for (const zn_cycle_map_record& r : order) {
    node* leaf = find_by_mask(t, r.mask);
    HX_ASSERT(leaf != nullptr, "No leaf has mask %lu.", r.mask);
    HX_ASSERT(r.position < t->cycle_count, "Cycle number is too large.");
    HX_ASSERT(cycles[r.position] == nullptr, "Already seen cycle number %u.", r.position);
    leaf->cycle = r.position;
    leaf->split_threshold = r.split_threshold;
    cycles[r.position] = leaf;
  }
  for (const node* n : cycles)
    HX_ASSERT(n != nullptr, "Didn't count each cycle once and only once.");
  t->cycles.swap(cycles);
  zn_index_tree_check(t, 2);
}

// ------------------------------------------------------------ rebuild

void zn_index_tree_record_cycle(zn_index_tree* t, u32 cycle, u32 mask_bits, u64 mask, u64 entries) {
  zn_index_tree_check(t, 1);
  HX_ASSERT(t->root != nullptr, "Call zn_index_tree_build() first.");
  // Below this bound both cycle + 1 and twice the count minus 1 fit in 32 bits.
  HX_ASSERT(cycle < kNoCycle / 2, "Cycle number is too large.");
  const u32 bits = std::min(mask_bits, ZN_INDEX_TREE_MAX_DEPTH);
  mask = normalise(mask, bits);
  entries = std::min(entries, capacity_of(t));
  t->routes.clear();
  t->route_bits = 0;
  // Numbers skipped by this growth get NULL slots; unless they are recorded later, the rebuild
  // treats them as lost.
  if (cycle + 1 > t->cycle_count) {
    t->cycle_count = cycle + 1;
    t->cycles.resize(t->cycle_count, nullptr);
    t->node_count = 2 * t->cycle_count - 1;
    // An estimate for a whole tree: 5 cycles give 9 nodes and 81 + 8 + 16 = 105 bytes.
    t->file_size = kRecordSize * t->node_count + kHeadSize + kDigestSize;
  }
  node* n = t->root;
  for (u32 depth = 0;; ++depth) {
    HX_ASSERT(depth <= bits, "Depth too deep!");
    if (depth < bits) {
      // A leaf met on the way has a shorter path that overlaps this one. It loses its slot and
      // becomes a branch, so the deeper cycle wins whichever was recorded first.
      if (n->leaf) {
        if (t->cycles[n->cycle] == n) t->cycles[n->cycle] = nullptr;
        make_branch(n);
      }
      node*& child = (mask & bit_at(depth)) != 0 ? n->left : n->right;
      if (child == nullptr) child = new_branch();
      n = child;
      continue;
    }
    if (!n->leaf && (n->left != nullptr || n->right != nullptr)) {
      // Deeper cycles already hold this one's keys: it loses its place.
      return;
    }
    // Another cycle recorded with the same path gives way to this one, and its number is left
    // without a leaf.
    if (n->leaf && t->cycles[n->cycle] == n) t->cycles[n->cycle] = nullptr;
    node* before = t->cycles[cycle];
    if (before != nullptr && before != n) {
      // The same number recorded twice: the older leaf becomes an empty
      // branch, which the rebuild fills or collapses.
      make_branch(before);
    }
    make_leaf(t, n, cycle, bits, mask, entries);
    t->cycles[cycle] = n;
    return;
  }
}

std::vector<u32> zn_index_tree_rebuild(zn_index_tree* t, log_object* log) {
  zn_index_tree_check(t, 1);
  HX_ASSERT(t->cycle_count != 0 && t->root != nullptr, "Can't rebuild empty tree.");
  t->routes.clear();
  t->route_bits = 0;
  // Cycles that the rebuild placed, split or moved up. Being a set, it returns a cycle touched
  // twice only once, in ascending order.
  std::set<u32> changed;
  // Both searches go breadth first from the root, and each change they make
  // lies at or behind their place in that order, so each resumes where the
  // last one stopped: the whole rebuild visits each node a bounded number
  // of times (searching again from the root made a rebuild of many lost
  // cycles quadratic: hours at a million cycles).
  struct at {
    node* n;
    u32 depth;
    // The path to n, carried along because branches store a mask of 0.
    u64 mask;
  };
  std::deque<at> holes{{t->root, 0, 0}};
  std::deque<node*> leaves;
  bool splitting = false;
  for (u32 c = 0; c < t->cycle_count; ++c) {
    if (t->cycles[c] != nullptr) continue;
    // First a branch missing a child takes the cycle there, until none is
    // left.
    while (!splitting && !holes.empty()) {
      const at a = holes.front();
      if (a.n->leaf) {
        holes.pop_front();
        continue;
      }
      // The front stays queued while it lacks a child, so a branch without children takes two lost
      // cycles in turn, left first.
      if (a.n->left == nullptr || a.n->right == nullptr) break;
      holes.pop_front();
      holes.push_back({a.n->left, a.depth + 1, a.mask | bit_at(a.depth)});
      holes.push_back({a.n->right, a.depth + 1, a.mask});
    }
    if (!splitting && !holes.empty()) {
      const at a = holes.front();
      const bool left = a.n->left == nullptr;
      node* leaf = new_leaf(t, c, a.depth + 1, left ? a.mask | bit_at(a.depth) : a.mask, 0);
      (left ? a.n->left : a.n->right) = leaf;
      t->cycles[c] = leaf;
      changed.insert(c);
      continue;
    }
    // No branch lacks a child any more, so this second search can follow both children unchecked,
    // and collapse() will find nothing to remove.
    if (!splitting) {
      splitting = true;
      leaves.push_back(t->root);
    }
    // Then the shallowest leaf is split; its children join the search
    // where a fresh breadth-first walk would meet them.
    node* leaf = nullptr;
    while (leaf == nullptr && !leaves.empty()) {
      node* n = leaves.front();
      leaves.pop_front();
      if (n->leaf) {
        leaf = n;
      } else {
        leaves.push_back(n->left);
        leaves.push_back(n->right);
      }
    }
    HX_ASSERT(leaf != nullptr, "Did not find leaf node.");
    HX_ASSERT(leaf->mask_bits < ZN_INDEX_TREE_MAX_DEPTH, "Depth too deep!");
    const u32 bits = leaf->mask_bits + 1;
    // Unlike zn_index_tree_split(), this keeps the old entry count, although some entries may now
    // belong to the other half; zn_index_tree_fix_cycle() sets the count from the cycle's data.
    node* kept = moved_leaf(leaf, bits, leaf->mask | bit_at(bits - 1), leaf->entries);
    node* added = new_leaf(t, c, bits, leaf->mask, 0);
    t->cycles[leaf->cycle] = kept;
    t->cycles[c] = added;
    // The old cycle's path grew by a bit, so it is reported too. Its number must be read before
    // make_branch() resets it.
    changed.insert(leaf->cycle);
    changed.insert(c);
    make_branch(leaf);
    leaf->left = kept;
    leaf->right = added;
    leaves.push_back(kept);
    leaves.push_back(added);
  }
  // When the lost cycles run out before the gaps do, the remaining one-child branches are folded.
  // That shortens the paths below them and adds those cycles to the changed ones.
  t->root = collapse(t->root, 0, &changed);
  HX_ASSERT(t->root != nullptr, "At least one of the nodes should not be NULL.");
  t->node_count = count_nodes(t->root);
  t->depth = greatest_depth(t->root);
  build_routes(t);
  zn_index_tree_check(t, 2);
  if (log != nullptr) {
    if (changed.empty()) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "Index tree rebuilt.");
    } else {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Index tree rebuilt. Unfortunately %lu out of %u cycles were lost.",
                 static_cast<unsigned long>(changed.size()), t->cycle_count);
    }
  }
  return std::vector<u32>(changed.begin(), changed.end());
}

// Brings a cycle in line with its leaf, taking the tree's number and mask as right: first the
// header, then the slots, then the tree's entry count. A wrong count alone also returns true,
// although it changes the tree and not the cycle's data.
bool zn_index_tree_fix_cycle(zn_index_tree* t, log_object* log, u8* cycle, bool report_counts,
                             u32 highest_cluster) {
  HX_ASSERT(cycle != nullptr, "Cycle is NULL!");
  const u32 c = zn_cycle_get_number(cycle);
  node* leaf = leaf_of(t, c);
  bool changed = false;
  if (zn_cycle_get_mask_bits(cycle) != leaf->mask_bits || zn_cycle_get_mask(cycle) != leaf->mask) {
    if (log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "Cycle %u header corrupt. Fixed.",
                 c);
    }
    zn_cycle_set_mask_bits(cycle, leaf->mask_bits);
    zn_cycle_set_mask(cycle, leaf->mask);
    changed = true;
  }
  struct entry_hash {
    size_t operator()(const zn_cycle_entry& e) const {
      return e.key * 0x9E3779B97F4A7C15ull ^ e.cluster;
    }
  };
  struct entry_equal {
    bool operator()(const zn_cycle_entry& a, const zn_cycle_entry& b) const {
      return a.key == b.key && a.cluster == b.cluster;
    }
  };
  // Spans all buckets, so a pair repeated in another bucket is found as well. One key with two
  // different clusters is no repeat.
  std::unordered_set<zn_cycle_entry, entry_hash, entry_equal> seen;
  bool damaged = false;
  const u32 buckets = zn_cycle_bucket_count(t->settings);
  for (u32 b = 0; b < buckets; ++b) {
    u8* bucket = cycle + ZN_CYCLE_HEADER_SIZE + ZN_BUCKET_SIZE * b;
    u32 used = 0;
    bool empty_seen = false;
    for (u32 slot = 0; slot < ZN_BUCKET_SLOTS; ++slot) {
      u8* p = bucket + ZN_BUCKET_FIRST_SLOT + ZN_BUCKET_SLOT_SIZE * slot;
      const u64 key = zn_bucket_get_key(bucket, slot);
      const u32 cluster = zn_bucket_get_cluster(bucket, slot);
      if (cluster == 0) {
        if (key != 0) {
          // Cluster 0 marks an empty slot, whose key must be 0 too; a leftover key is wiped and
          // counts as damage.
          damaged = true;
          std::fill(p, p + ZN_BUCKET_SLOT_SIZE, 0);
        }
        empty_seen = true;
        continue;
      }
      used += 1;
      // Used slots must come before empty ones. A gap is closed by the rehash below, and the entry
      // itself is not dropped for it.
      if (empty_seen) damaged = true;
      // The insertion comes last, so only an entry that passed the other tests is remembered. The
      // highest cluster itself is still allowed.
      const bool keep = cluster <= highest_cluster && is_owner(leaf->mask_bits, leaf->mask, key) &&
                        seen.insert({key, cluster}).second;
      if (!keep) {
        damaged = true;
        std::fill(p, p + ZN_BUCKET_SLOT_SIZE, 0);
      }
    }
    // The bucket's first byte is its count of used slots; a wrong count causes a rehash even if no
    // entry was dropped.
    if (bucket[0] != used) damaged = true;
  }
  u64 count = 0;
  if (damaged) {
    if (log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "Cycle %u body corrupt. Fixed.",
                 c);
    }
    // Runs after the bad slots were zeroed, so only the kept entries are placed and counted again.
    count = zn_cycle_rehash(cycle, log, t->settings);
    changed = true;
  } else {
    count = zn_cycle_count_entries(cycle);
  }
  if (count != leaf->entries) {
    if (report_counts && log != nullptr) {
      log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__,
                 "Cycle %u had unexpected entry count. Fixed.", c);
    }
    zn_index_tree_set_entries(t, log, c, count);
    changed = true;
  }
  return changed;
}

// ------------------------------------------------------------ the file

u64 zn_index_tree_write(zn_index_tree* t, log_object* log, bool count_size) {
  // The tree must be whole, because serialise() follows both children of a branch without a test;
  // the full check asserts that.
  zn_index_tree_check(t, 2);
  HX_ASSERT(t->root != nullptr, "Tree should not be empty.");
  const u64 length = kHeadSize + kRecordSize * static_cast<u64>(t->node_count) + kDigestSize;
  std::vector<u8> data(length, 0);
  put_u32(data.data(), t->cycle_count);
  put_u32(data.data() + 4, t->node_count);
  u64 at = kHeadSize;
  serialise(t->root, data.data(), &at);
  HX_ASSERT(at + kDigestSize == length, "Unexpected length.");
  // The digest covers the head and all records and follows them directly; reading checks it over
  // the same bytes.
  sf_md5_buffer(data.data(), at, data.data() + at);
  u64 es = zn_wrap_file_replace(t->statistics, log, 0, 0, t->path.c_str(), FILE_BINARY, data.data(),
                                length, nullptr);
  if (es != 0) {
    es_add(es, "Error writing the index tree \"%s\".", t->path.c_str());
    return es;
  }
  // Going from 4 to 5 cycles turns 87 bytes into 105 and adds 18. A smaller tree adds a negative
  // amount, hence the signed casts. The old file_size is needed here, so it is replaced only
  // afterwards.
  if (count_size && t->statistics != nullptr) {
    zn_statistics_add(t->statistics, log, ZN_STAT_DISK,
                      static_cast<i64>(length) - static_cast<i64>(t->file_size));
  }
  t->file_size = length;
  return 0;
}

// A missing or malformed file is not an error: the call returns 0 with valid false, an empty tree
// and a Warning, so callers must test valid as well as the result. Other failures to query or load
// the file return an error.
u64 zn_index_tree_read(zn_index_tree* t, log_object* log, bool* valid) {
  zn_index_tree_check(t, 0);
  HX_ASSERT(valid != nullptr, "Valid flag is NULL.");
  *valid = false;
  clear(t);
  u64 allocated = 0;
  u64 size = 0;
  bool exists = false;
  u64 es = zn_wrap_file_get_size(nullptr, log, 0, 0, t->path.c_str(), &allocated, &size, &exists);
  if (es == 0 && exists) {
    // The buffer is as long as the file says, plus one byte to see a file
    // that grew since.
    std::vector<u8> data(size + 1);
    u64 length = 0;
    bool missing = false;
    es = zn_wrap_file_load(t->statistics, log, 0, 0, t->path.c_str(), data.size(), data.data(),
                           &length, &missing);
    // The file vanished between the size query and the load, which is treated like a file that was
    // not there at all.
    if (es != 0 && missing) {
      es_free(es);
      es = 0;
      exists = false;
    } else if (es == 0) {
      const char* problem = nullptr;
      node* root = nullptr;
      reader r{t, log, data.data(), length - kDigestSize, kHeadSize, 0, {}, nullptr};
      // The smallest file has a single leaf and takes 8 + 9 + 16 = 33 bytes. This test must come
      // first: for a length under 16 the subtraction of the digest size wraps, and the digest and
      // the reader are used only after it.
      if (length <= 32 || (length - kHeadSize - kDigestSize) % kRecordSize != 0) {
        problem = "Index tree has an invalid size.";
      } else if (!zn_wrap_md5_matches(data.data(), length - kDigestSize,
                                      data.data() + length - kDigestSize)) {
        problem = "Index tree checksum mismatch.";
      } else {
        root = parse_file(&r, length);
        problem = r.problem;
      }
      if (problem != nullptr) {
        warn(log, problem);
        return 0;
      }
      // The tree takes over the nodes and slots only once the whole file has parsed; until here it
      // is still empty.
      t->root = root;
      t->cycles.swap(r.cycles);
      t->cycle_count = static_cast<u32>(t->cycles.size());
      t->node_count = 2 * t->cycle_count - 1;
      t->depth = greatest_depth(root);
      t->file_size = length;
      build_routes(t);
      zn_index_tree_check(t, 2);
      *valid = true;
      return 0;
    }
  }
  if (es != 0) {
    es_add(es, "Error reading the index tree \"%s\".", t->path.c_str());
    return es;
  }
  warn(log, "The index tree was missing.");
  return 0;
}
