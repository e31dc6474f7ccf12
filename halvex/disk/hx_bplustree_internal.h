// The disk B+ tree's records and steps, shared by its modules
// (hx_bplustree_format.cpp, _open.cpp, _ops.cpp, _iterator.cpp,
// _verify.cpp) and their tests.
//
// Header (84 bytes, little-endian, the stash's user header):
//   0 u32 state magic | 4 u32 version (1) | 8 u64 root index | 16 u64 leaf
//   index | 24 u32 levels | 28 u32 internal order | 32 u32 leaf order |
//   36 u16 key width K | 38 u16 user-data length U | 40 u16 reserved |
//   42 u8 zero | 43 u64 change counter | 51 33 reserved bytes.
// Node block (B bytes): 0 u64 left | 8 u64 right | 16 u32 level (1 = leaf)
//   | 20 u32 count n | 24 n elements of E bytes | zeros | B - 16 MD5 of
//   0..B - 17. Element: key (K) | u32 serial | u64 value (a leaf's caller
//   value, an internal element's child index) | user data (U, leaves only).
//   An internal element holds the greatest (key, serial) of its child.
//
// Every step here runs with the tree's mutex held by its caller.
#ifndef HALVEX_DISK_HX_BPLUSTREE_INTERNAL_H
#define HALVEX_DISK_HX_BPLUSTREE_INTERNAL_H

#include <vector>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/foundation/hx_types.h"

struct hx_cache_lib;
struct cache_reference;
struct hx_disk_stash;
struct hx_mutex;

inline constexpr u32 BPLUSTREE_MAG1 = 0xab1ab2a1;
inline constexpr u32 BPLUSTREE_MAG2 = 0xbc123455;
inline constexpr u32 BPLUSTREE_NODE_MAG1 = 0xa5321ff1;
inline constexpr u32 BPLUSTREE_NODE_MAG2 = 0x5321456a;

inline constexpr u32 BPLUSTREE_HEADER_SIZE = 84;
inline constexpr u32 BPLUSTREE_VERSION = 1;
inline constexpr u32 BPLUSTREE_MAGIC_CLEAN = 0xb7e0b3d8;
inline constexpr u32 BPLUSTREE_MAGIC_OPEN = 0x893ff23c;
inline constexpr u32 BPLUSTREE_MAGIC_UNCLEAN = 0x5ec2a828;
inline constexpr u32 BPLUSTREE_MAGIC_OLD[] = {0x24fa26ce, 0xc370735e};
inline constexpr u32 BPLUSTREE_MAGIC_NEW[] = {0x823eb98b, 0xc715144d, 0xdb90c506, 0xf167aa6e};
inline constexpr u32 BPLUSTREE_NODE_OVERHEAD = 40;  // 24 header bytes + 16 digest bytes

// One node in memory: its elements in stored form, sorted, so a node is
// written and read with one copy and searched by bisection.
struct bplustree_node {
  u32 mag1;               // BPLUSTREE_NODE_MAG1
  u64 index;              // stash block index, never 0
  u64 left;               // left neighbour at this level, 0 for none
  u64 right;              // right neighbour, 0 for none
  u32 level;              // 1 for a leaf
  u32 count;              // elements held
  u32 carved;             // most elements held since the node was made or read
  bool modified;          // differs from its block: written at the next commit
  bool on_disk;           // its index holds a committed block
  std::vector<u8> elems;  // count * E bytes, room for one more than the order
  u32 mag2;               // BPLUSTREE_NODE_MAG2
};

// Header fields as the tree holds them.
struct bplustree_header {
  u32 version;
  u64 root;
  u64 leaf;
  u32 levels;
  u32 internal_order;
  u32 leaf_order;
  u16 key_width;
  u16 user_data_length;
  u16 reserved;
  u64 change_counter;
  u8 reserved_tail[33];
};

struct bplustree {
  u32 mag1;                      // BPLUSTREE_MAG1
  char* display_name;            // used in messages
  char* path;                    // the stash's prefix
  bplustree_header h;            // live header fields
  bplustree_header committed;    // as of the last successful commit: a rollback restores these
  u64 max_levels;                // height bound of the orders
  u32 flush_mode;                // BPLUSTREE_IMMEDIATE or BPLUSTREE_DEFERRED
  hx_disk_stash* stash;          // NULL while detached
  hx_cache_lib* leaf_cache;      // level-1 nodes by index
  hx_cache_lib* internal_cache;  // higher levels by index
  u32 leaf_entries;              // the leaf cache's size
  u64 leaf_hits, internal_hits, leaf_misses, internal_misses, leaf_churn, internal_churn;
  iostat* stats;                   // the caller's, may be NULL
  bool clean;                      // the header read was clean and nothing changed since
  bool header_dirty;               // the tree became empty: write the header though no node changed
  std::vector<u64> pending_frees;  // committed nodes freed since the last commit
  bool rebuild;                    // an upgrade appends leaves: no root yet, light checks only
  u64 rebuild_leaf;                // the leaf appends go to, 0 before the first
  hx_mutex* mutex;                 // "BplusTree": guards everything above
  u32 mag2;                        // BPLUSTREE_MAG2
};

// A node held through its cache: released by node_release.
struct bplustree_ref {
  cache_reference* ref = nullptr;
  bplustree_node* node = nullptr;
};

namespace hx {
namespace bplustree {

// ---------------------------------------------------------------- shared

// Holds the tree's mutex for a scope, after checking its guard words.
class tree_lock {
 public:
  explicit tree_lock(::bplustree* t);
  ~tree_lock();
  tree_lock(const tree_lock&) = delete;
  tree_lock& operator=(const tree_lock&) = delete;

 private:
  ::bplustree* t_;
};

// A node reference released when it leaves scope.
struct held {
  explicit held(::bplustree* tree) : t(tree) {}
  ~held();
  held(const held&) = delete;
  held& operator=(const held&) = delete;
  bplustree_node* operator->() const { return r.node; }
  ::bplustree* t;
  bplustree_ref r;
};

// 211 with `text` and "B+ tree corruption detected.".
u64 corrupt(const char* text);
// 203 "B+ tree not repaired.".
u64 not_open();

// ---------------------------------------------------------------- format
u32 element_size(const ::bplustree* tree, u32 level);
u32 order_of(const ::bplustree* tree, u32 level);
u32 min_fill(const ::bplustree* tree, u32 level);
// Element i's fields in a node.
u8* element_at(const ::bplustree* tree, bplustree_node* node, u32 i);
const u8* element_at(const ::bplustree* tree, const bplustree_node* node, u32 i);
u32 element_serial(const ::bplustree* tree, const u8* element);
u64 element_value(const ::bplustree* tree, const u8* element);
void element_set_value(const ::bplustree* tree, u8* element, u64 value);
// Orders (key, serial) pairs: < 0, 0, > 0.
int compare(const ::bplustree* tree, const u8* key_a, u32 serial_a, const u8* key_b, u32 serial_b);

// The 84 header bytes of `h` with the clean or open magic.
void write_header(const bplustree_header& h, bool clean, u8 out[BPLUSTREE_HEADER_SIZE]);
// Fills tree->h and tree->max_levels from the bytes; *state the magic.
// Both orders must be those of `block_size` and the key width, all >= 4.
u64 read_header(::bplustree* tree, const u8* bytes, u64 length, u32 block_size,
                bool journal_existed, log_object* lg, u32* state);
// The node's B bytes with its digest.
void write_node(const ::bplustree* tree, const bplustree_node* node, u8* block, u32 block_size);
// Decodes block `index` read at `level` (digest, level, count, element
// order) into a new node; the caller owns it (node_free).
u64 node_read(const ::bplustree* tree, u32 level, u64 index, const u8* block, u32 block_size,
              bplustree_node** out);
u64 node_verify_light(const ::bplustree* tree, const bplustree_node* node, bool non_root);
bplustree_node* node_new(const ::bplustree* tree, u32 level, u64 index);
void node_free(bplustree_node* node);

// ---------------------------------------------------------------- caches
u64 node_get(::bplustree* tree, u32 level, u64 index, bplustree_ref* out);
u64 node_create_new(::bplustree* tree, u32 level, bplustree_ref* out);
void node_mark_modified(::bplustree* tree, bplustree_ref* r);
void node_release(::bplustree* tree, bplustree_ref* r);
// Drops the node from its cache; a committed index is freed at the next
// commit, an uncommitted one at once.
void node_discard(::bplustree* tree, bplustree_ref* r);
// Writes or rolls back after a modifying operation whose result is `es`.
u64 after_operation(::bplustree* tree, u64 es, bool leaf_only, log_object* lg);
// Writes when the mode asks for it (deferred: only under cache or journal
// pressure); a failure is returned without a rollback (the rebuild's
// caller discards the tree).
u64 flush_if_due(::bplustree* tree, log_object* lg);
// Commits the earlier (deferred) changes when fewer cache entries than
// these are free of modified nodes; a commit failing before its journal
// rolls back as after an operation.
u64 commit_for_room(::bplustree* tree, u64 leaf_entries, u64 internal_entries, log_object* lg);
// Writes every modified node now with the open magic.
u64 flush_now(::bplustree* tree, log_object* lg);
// Maps a stash code to the tree's.
u64 map_stash_error(u64 es);
// Bytes one cached node of the level takes: the record and its element room.
u64 node_memory(const ::bplustree* tree, u32 level);
// The information record (the public call without the lock).
void fill_info(::bplustree* tree, bplustree_info* info);
// Sums the leaves along the leaf chain (the public call without the lock).
u64 count_leaf_elements(::bplustree* tree, u64* count);

// ---------------------------------------------------------------- descent
// Position of the first element >= (key, serial) in the node (count when
// none); *exact when that element equals the pair (serial 0 = any).
u32 find_position(const ::bplustree* tree, const bplustree_node* node, const u8* key, u32 serial,
                  bool* exact);
// Descends to the leaf holding (key, serial); *pos as find_position.
u64 search(::bplustree* tree, const u8* key, u32 serial, bplustree_ref* leaf, u32* pos,
           bool* exact);
u64 node_get_parent(::bplustree* tree, const bplustree_node* node, bool key_check,
                    bplustree_ref* parent, u32* parent_pos);

// The next (previous) element along the chain of the node's level: the node is released
// and the neighbour read when the element was its node's last (first).
// Past the end: r empty. A neighbour that does not continue strictly in
// order is 211, with the new position left in *r.
u64 advance_one_element(::bplustree* tree, bplustree_ref* r, u32* pos);
u64 retreat_one_element(::bplustree* tree, bplustree_ref* r, u32* pos);

}  // namespace bplustree
}  // namespace hx

#endif
