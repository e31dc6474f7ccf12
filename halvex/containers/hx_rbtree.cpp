/*
 * Stores fixed-size records in an intrusive red-black tree, each in its own allocation right
 * behind a header with a magic word and the links. The code here owns the memory, the count and
 * the key comparison, while linking and stepping are left to the low_rbtree functions, which see
 * only nodes. Lookups yield a position pair, and equal non-null bounds mean the key was found;
 * insertion and removal by key branch on that. After creation the count changes only in
 * element_create and element_free, so destroying a tree can assert that it came back to zero.
 */
#include "halvex/containers/hx_rbtree.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Written just before a block is freed. As the complement it can never equal the live magic.
inline constexpr u32 ELEMENT_FREED = ~HX_RBTREE_ELEMENT_MAGIC;

// The record follows the header; the header keeps it 8-byte aligned.
struct element {
  u32 magic;             // HX_RBTREE_ELEMENT_MAGIC while live
  low_rbtree_node node;  // links of the low layer
};
// With 8-byte pointers the magic sits at byte 0, the node at 8 after padding, and the record
// starts at byte 40.
constexpr u64 HEADER_SIZE = sizeof(element);

// Pure arithmetic that cannot tell a foreign node from a real one; callers rely on element_check
// reading the magic for that.
element* element_of(low_rbtree_node* node) {
  return reinterpret_cast<element*>(reinterpret_cast<u8*>(node) - offsetof(element, node));
}

u8* record_of(element* e) { return reinterpret_cast<u8*>(e) + HEADER_SIZE; }

element* element_of_record(void* record) {
  return reinterpret_cast<element*>(static_cast<u8*>(record) - HEADER_SIZE);
}

// Returns false besides raising the assertion, so that remove_node and hx_rbtree_node_record can
// back out before using the element.
bool element_check(const element* e) {
  if (e == nullptr) {
    HX_FAIL("Tree element must not be NULL.");
    return false;
  }
  if (e->magic != HX_RBTREE_ELEMENT_MAGIC) {
    HX_FAIL("Tree element magic.");
    return false;
  }
  return true;
}

}  // namespace

struct hx_rbtree {
  u64 record_size;               // bytes per record, at least key_size
  u64 key_offset;                // offset of the key inside a record
  u64 key_size;                  // bytes of the key
  hx_rbtree_compare_fn compare;  // compare(search key, element key)
  low_rbtree_node* root;         // the low layer's root
  u32 count;                     // elements allocated for this tree
};

namespace {

// Sets nothing in the block but the magic: the caller must fill the record and link the node. The
// element is counted at once, before it is linked.
element* element_create(hx_rbtree* tree) {
  auto* e = static_cast<element*>(mb_allocate(HEADER_SIZE + tree->record_size));
  e->magic = HX_RBTREE_ELEMENT_MAGIC;
  tree->count++;
  return e;
}

// The node must already be unlinked, as its links lie inside the block freed here.
void element_free(hx_rbtree* tree, element* e) {
  e->magic = ELEMENT_FREED;
  tree->count--;
  mb_free(e);
}

const u8* key_of(const hx_rbtree* tree, low_rbtree_node* node) {
  return record_of(element_of(node)) + tree->key_offset;
}

// Copies parent first, because the children need the new node's address for their parent link.
// Taking over links and colours one for one gives a tree that is already balanced. The recursion
// goes as deep as the tree is high, which grows with the logarithm of the count.
low_rbtree_node* copy_subtree(hx_rbtree* tree, const hx_rbtree* source, low_rbtree_node* from,
                              low_rbtree_node* parent) {
  if (from == nullptr) return nullptr;
  element* src = element_of(from);
  element_check(src);
  element* e = element_create(tree);
  std::memcpy(record_of(e), record_of(src), source->record_size);
  e->node.colour = from->colour;
  e->node.parent = parent;
  e->node.left = copy_subtree(tree, source, from->left, &e->node);
  e->node.right = copy_subtree(tree, source, from->right, &e->node);
  return &e->node;
}

void remove_node(hx_rbtree* tree, low_rbtree_node* node) {
  element* e = element_of(node);
  if (!element_check(e)) return;
  // Unlink before freeing, since the links live in the element. The root goes by address because
  // removal may replace it.
  low_rbtree_remove(&tree->root, node);
  element_free(tree, e);
}

}  // namespace

hx_rbtree* hx_rbtree_create(u64 record_size, u64 key_offset, u64 key_size,
                            hx_rbtree_compare_fn compare, u32 /*hint*/) {
  HX_ASSERT(record_size >= key_size, "Record size must include key size.");
  // Relies on the assertion above: with a record smaller than the key the unsigned subtraction
  // would wrap to a huge limit. A 16-byte record with an 8-byte key allows offsets 0 to 8.
  HX_ASSERT(key_offset <= record_size - key_size, "Key must lie inside the record.");
  auto* tree = static_cast<hx_rbtree*>(mb_allocate(sizeof(hx_rbtree)));
  tree->record_size = record_size;
  tree->key_offset = key_offset;
  tree->key_size = key_size;
  tree->compare = compare;
  tree->root = low_rbtree_create();
  tree->count = 0;
  return tree;
}

hx_rbtree* hx_rbtree_create_simple(u64 key_size, hx_rbtree_compare_fn compare, u32 hint) {
  return hx_rbtree_create(key_size, 0, key_size, compare, hint);
}

hx_rbtree* hx_rbtree_duplicate(const hx_rbtree* source) {
  hx_rbtree* tree = hx_rbtree_create(source->record_size, source->key_offset, source->key_size,
                                     source->compare, 0);
  // The new tree starts with count 0 and element_create counts each copy, so the count needs no
  // copying.
  tree->root = copy_subtree(tree, source, source->root, nullptr);
  return tree;
}

void hx_rbtree_destroy(hx_rbtree* tree) {
  hx_rbtree_remove_range(tree, low_rbtree_first(tree->root), nullptr);
  // Fails when an element was counted but could not be reached from the root.
  HX_ASSERT(tree->count == 0, "Must release all elements before destroying tree.");
  mb_free(tree);
}

low_rbtree_node** hx_rbtree_get_root(hx_rbtree* tree) { return &tree->root; }

// Descends from the root, each step narrowing the bounds around the key. With keys 10 and 50,
// searching 30 gives {10, 50}, 50 gives {50, 50} and 90 gives {50, NULL}; an empty tree leaves
// both NULL.
low_rbtree_position hx_rbtree_search(hx_rbtree* tree, const void* key) {
  low_rbtree_position pos = {nullptr, nullptr};
  low_rbtree_node* cursor = tree->root;
  while (cursor != nullptr)
    low_rbtree_search_step(&pos, &cursor, tree->compare(key, key_of(tree, cursor)));
  return pos;
}

// Makes no comparison of its own, so the record's key must be the one the position was searched
// for, or the order breaks.
low_rbtree_node* hx_rbtree_insert_at(hx_rbtree* tree, const low_rbtree_position* position,
                                     const void* record) {
  // Refused before allocating, so that a failed insertion leaves nothing.
  if (position->lower != nullptr && position->lower == position->upper) {
    HX_FAIL("Only one node.");
    return nullptr;
  }
  element* e = element_create(tree);
  std::memcpy(record_of(e), record, tree->record_size);
  low_rbtree_insert(&tree->root, position, &e->node);
  return &e->node;
}

void* hx_rbtree_find_or_insert(hx_rbtree* tree, const void* key, bool create) {
  low_rbtree_position pos = hx_rbtree_search(tree, key);
  if (pos.lower != nullptr && pos.lower == pos.upper) return hx_rbtree_node_record(pos.lower);
  if (!create) return nullptr;
  element* e = element_create(tree);
  // Zero first, then the key, or the key would be wiped. The position from the search above is
  // still valid, as nothing has changed the tree since.
  std::memset(record_of(e), 0, tree->record_size);
  std::memcpy(record_of(e) + tree->key_offset, key, tree->key_size);
  low_rbtree_insert(&tree->root, &pos, &e->node);
  return record_of(e);
}

low_rbtree_node* hx_rbtree_find_ceiling(hx_rbtree* tree, const void* key) {
  low_rbtree_position pos = hx_rbtree_search(tree, key);
  return pos.upper;  // the node itself when found, else the first after the gap
}

low_rbtree_node* hx_rbtree_find_higher(hx_rbtree* tree, const void* key) {
  low_rbtree_position pos = hx_rbtree_search(tree, key);
  // Only an exact hit needs the extra step; in a gap the upper bound is already the next key. With
  // 10 and 50, both 10 and 30 give 50, and 50 gives NULL.
  if (pos.upper != nullptr && pos.upper == pos.lower) {
    low_rbtree_node* n = pos.upper;
    low_rbtree_next(&n);
    return n;
  }
  return pos.upper;
}

low_rbtree_node* hx_rbtree_first(hx_rbtree* tree) { return low_rbtree_first(tree->root); }

void* hx_rbtree_node_record(low_rbtree_node* node) {
  // Tested before element_of, whose subtraction would turn NULL into a bogus non-null address.
  if (node == nullptr) return nullptr;
  element* e = element_of(node);
  if (!element_check(e)) return nullptr;
  return record_of(e);
}

// The pointer must be the start of a record, since the header is found by subtracting its size.
void hx_rbtree_remove_record(hx_rbtree* tree, void* record) {
  HX_ASSERT(record != nullptr, "Tree element must not be NULL.");
  remove_node(tree, &element_of_record(record)->node);
}

bool hx_rbtree_remove_key(hx_rbtree* tree, const void* key) {
  low_rbtree_position pos = hx_rbtree_search(tree, key);
  if (pos.lower == nullptr || pos.lower != pos.upper) return false;
  remove_node(tree, pos.lower);
  return true;
}

void hx_rbtree_remove_at(hx_rbtree* tree, low_rbtree_node** iterator) {
  if (iterator == nullptr) {
    HX_FAIL("p_iterator must not be NULL.");
    return;
  }
  low_rbtree_node* node = *iterator;
  // Step on while the node is still linked; after the removal its links are gone with the block.
  low_rbtree_next(iterator);
  remove_node(tree, node);
}

// `end` must not come before `begin`: the loop stops only on meeting it, and would otherwise
// remove everything to the last node. Equal bounds remove nothing.
void hx_rbtree_remove_range(hx_rbtree* tree, low_rbtree_node* begin, low_rbtree_node* end) {
  if (begin == nullptr) {
    HX_ASSERT(end == nullptr, "If begin is null then end must be null");
    return;
  }
  // Removal never moves a node's element, so `end` stays a valid stop.
  low_rbtree_node* it = begin;
  while (it != nullptr && it != end) hx_rbtree_remove_at(tree, &it);
}

u32 hx_rbtree_get_count(const hx_rbtree* tree) { return tree->count; }

u64 hx_rbtree_get_memory_size(const hx_rbtree* tree) {
  return u64{tree->count} * (tree->record_size + HEADER_SIZE) + sizeof(hx_rbtree);
}
