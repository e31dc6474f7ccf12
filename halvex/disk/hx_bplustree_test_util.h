// Test support of the disk B+ tree's tests (header-only): byte and key
// helpers and the fixture of a live tree in a scratch directory, with a
// structural walk that checks every node (orders, fills, parent pairs,
// neighbour links) and returns the elements.
#ifndef HALVEX_DISK_HX_BPLUSTREE_TEST_UTIL_H
#define HALVEX_DISK_HX_BPLUSTREE_TEST_UTIL_H

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mutex.h"

namespace hx_bplustree_testing {

using Bytes = std::vector<u8>;
namespace bp = hx::bplustree;

// Writes the low `width` bytes of `v` little-endian at `at`: put(b, 4, 0x0102, 2) sets b[4] = 2
// and b[5] = 1. The vector is not grown, so `at + width` must lie within it, and `width` must not
// exceed 8.
inline void put(Bytes& b, u64 at, u64 v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// An 8-byte key whose byte order is its numeric order.
inline Bytes key8(u64 v) {
  Bytes k(8);
  // The most significant byte goes first, so a bytewise compare agrees with the numbers: 255 ends
  // in 00 ff and sorts before 256, which ends in 01 00.
  for (int i = 0; i < 8; i++) k[i] = static_cast<u8>(v >> (56 - 8 * i));
  return k;
}

// Consumes the error: the code is read before the free, and `es` must not be used afterwards.
// Zero, meaning success, passes through as 0.
inline u64 code_of(u64 es) {
  u64 c = es ? es_code(es) : 0;
  if (es) es_free(es);
  return c;
}

inline std::string first_line(u64 es) { return es ? es_message(es, 0) : ""; }

using Pairs = std::vector<std::pair<u64, u32>>;

// Walks an iterator to its end (at most `limit` steps).
inline Pairs walk_iterator(bplustree_iterator* it, u64 limit = 100000) {
  Pairs out;
  // The cap on collected pairs makes the loop end even if damaged neighbour links form a cycle.
  while (!bplustree_iterator_at_end(it) && out.size() < limit) {
    const u8* k = bplustree_iterator_get_key(it);
    // Undoes key8, so the tree must hold keys of 8 bytes.
    u64 v = 0;
    for (int j = 0; j < 8; j++) v = (v << 8) | k[j];
    out.emplace_back(v, bplustree_iterator_get_serial(it));
    u64 es = bplustree_iterator_next(it, nullptr);
    EXPECT_EQ(es, 0u) << first_line(es);
    // A failed step is recorded as a test failure and ends the walk; the pairs gathered so far are
    // still returned.
    if (es) {
      es_free(es);
      break;
    }
  }
  return out;
}

// ------------------------------------------------------------ live trees

class BplusTree : public hx_disk_test::MemoryScratchTest {
 protected:
  void TearDown() override {
    // Closes a tree the test left open, before the base class teardown runs. A close error is
    // freed but does not fail the test.
    if (tree_) code_of(bplustree_close(tree_, log_.get(), nullptr));
    hx_disk_stash_set_journal_limit(0);
    hx_disk_test::ScratchTest::TearDown();
  }
  // Remembers `u` so that insert and replace build user data of the size the tree was created
  // with. The tree is not opened here, and the caller owns the returned error.
  u64 create(u32 b = 256, u32 k = 8, u32 u = 16) {
    user_ = u;
    u64 size = 0;
    return bplustree_create(nullptr, nullptr, p("t").c_str(), b, k, u, nullptr, log_.get(), &size);
  }
  u64 open(u32 leaf_entries = 16, u32 internal_entries = 16) {
    return bplustree_open(&tree_, nullptr, nullptr, p("t").c_str(), 0, leaf_entries,
                          internal_entries, "tree", log_.get());
  }
  void close() {
    ASSERT_EQ(code_of(bplustree_close(tree_, log_.get(), nullptr)), 0u);
    // Clearing the pointer keeps TearDown from closing the same tree again.
    tree_ = nullptr;
  }
  u64 insert(u64 k, u64 value, u32* serial, u8 fill = 0x11) {
    Bytes key = key8(k), ud(user_, fill);
    hx_block kb, ub;
    hx_block_set(&kb, key.data(), key.size());
    // With a user size of 0 there is no data to point at, so the block gets a null pointer and the
    // insert below receives null instead of the block.
    hx_block_set(&ub, ud.empty() ? nullptr : ud.data(), ud.size());
    return bplustree_insert(tree_, &kb, ud.empty() ? nullptr : &ub, value, log_.get(), serial);
  }
  // Key and serial together name the element, since equal keys are told apart by their serials.
  u64 erase(u64 k, u32 serial, u64* value) {
    Bytes key = key8(k);
    hx_block kb;
    hx_block_set(&kb, key.data(), key.size());
    return bplustree_delete(tree_, &kb, serial, log_.get(), value);
  }
  u64 replace(u64 old_k, u32 old_serial, u64 k, u64 value, u64* old_value, u32* serial,
              u8 fill = 0x11) {
    Bytes old_key = key8(old_k), key = key8(k), ud(user_, fill);
    hx_block ob, kb, ub;
    hx_block_set(&ob, old_key.data(), old_key.size());
    hx_block_set(&kb, key.data(), key.size());
    hx_block_set(&ub, ud.empty() ? nullptr : ud.data(), ud.size());
    return bplustree_replace(tree_, &ob, old_serial, &kb, ud.empty() ? nullptr : &ub, value,
                             log_.get(), old_value, serial);
  }
  // Rewrites block `index` of the closed tree's data file through `change`
  // and recomputes its digest: a node damaged with a valid checksum.
  void forge_block(u64 index, const std::function<void(u8*)>& change, u32 b = 256) {
    std::string data = hx_disk_test::read_text(p("t.dat"));
    Bytes d(data.begin(), data.end());
    change(d.data() + index * b);
    sf_md5_buffer(d.data() + index * b, b - 16, d.data() + index * b + b - 16);
    hx_disk_test::write_text(p("t.dat"), std::string(d.begin(), d.end()));
  }
  // The leaf holding (k, 1), the pair's position and the leaf's left
  // neighbour.
  void leaf_of(u64 k, u64* index, u32* position, u64* left) {
    Bytes key = key8(k);
    hx_mutex_lock(tree_->mutex);
    bplustree_ref r;
    u32 pos = 0;
    bool exact = false;
    ASSERT_EQ(bp::search(tree_, key.data(), 1, &r, &pos, &exact), 0u);
    ASSERT_TRUE(exact);
    *index = r.node->index;
    *position = pos;
    *left = r.node->left;
    bp::node_release(tree_, &r);
    hx_mutex_unlock(tree_->mutex);
  }
  bool present(u64 k, u64* value = nullptr) {
    Bytes key = key8(k);
    hx_block kb;
    hx_block_set(&kb, key.data(), key.size());
    bool found = false;
    u32 s = 0;
    u64 v = 0;
    EXPECT_EQ(code_of(bplustree_lookup(tree_, &kb, log_.get(), &s, &v, nullptr, &found)), 0u);
    // Written whether or not the key was found; `v` starts at 0.
    if (value) *value = v;
    return found;
  }
  // Every (key, serial) -> value in leaf order, after checking the whole
  // structure: orders, fills, parent pairs, neighbour links and levels.
  std::map<std::pair<u64, u32>, u64> contents() {
    std::map<std::pair<u64, u32>, u64> out;
    hx_mutex_lock(tree_->mutex);
    // A root index of 0 means an empty tree: the walk is skipped and both counts below must then
    // be 0.
    if (tree_->h.root != 0) walk(tree_->h.levels, tree_->h.root, true, &out);
    // The leaf chain from the leftmost leaf holds the same elements.
    u64 count = 0;
    hx_mutex_unlock(tree_->mutex);
    EXPECT_EQ(code_of(bplustree_count_elements(tree_, nullptr, &count)), 0u);
    EXPECT_EQ(count, out.size());
    // A second, independent count: the library's own check must succeed and agree with the number
    // of elements the walk collected.
    u64 es = bplustree_verify(tree_, nullptr, &count);
    EXPECT_EQ(es, 0u) << first_line(es);
    code_of(es);
    EXPECT_EQ(count, out.size());
    return out;
  }
  // Recursive descent with leaves at level 1, so a tree of three levels is walked 3, 2, 1. The
  // caller holds the tree's mutex.
  void walk(u32 level, u64 index, bool root, std::map<std::pair<u64, u32>, u64>* out) {
    bplustree_ref r;
    u64 es = bp::node_get(tree_, level, index, &r);
    ASSERT_EQ(es, 0u) << first_line(es);
    bplustree_node* n = r.node;
    // The root is exempt from the minimum fill: as a leaf it needs one element, as an inner node
    // two children.
    EXPECT_GE(n->count, root ? (level == 1 ? 1u : 2u) : bp::min_fill(tree_, level)) << index;
    EXPECT_LE(n->count, bp::order_of(tree_, level));
    if (level == 1) {
      for (u32 i = 0; i < n->count; i++) {
        const u8* e = bp::element_at(tree_, n, i);
        u64 k = 0;
        for (int j = 0; j < 8; j++) k = (k << 8) | e[j];
        // emplace reports false for a pair already in the map, so an element reached twice fails
        // the test.
        EXPECT_TRUE(out->emplace(std::make_pair(k, bp::element_serial(tree_, e)),
                                 bp::element_value(tree_, e))
                        .second);
      }
    } else {
      // Starts afresh for each parent, so links are compared only between children of the same
      // node; the link across two parents is not checked here.
      u64 prev_right = 0;
      for (u32 i = 0; i < n->count; i++) {
        const u8* e = bp::element_at(tree_, n, i);
        u64 child = bp::element_value(tree_, e);
        bplustree_ref c;
        ASSERT_EQ(bp::node_get(tree_, level - 1, child, &c), 0u);
        const u8* last = bp::element_at(tree_, c.node, c.node->count - 1);
        // The 12 bytes are the 8-byte key and the 4-byte serial. A parent entry must repeat the
        // last pair of its child exactly.
        EXPECT_EQ(std::memcmp(e, last, 12), 0) << "parent pair of " << child;
        if (i > 0) {
          EXPECT_EQ(prev_right, child);
        }
        prev_right = c.node->right;
        // The child is released before the recursion fetches it again, while this node stays
        // referenced until the end because the loop still reads its entries. At most one reference
        // per level is therefore held during the descent.
        bp::node_release(tree_, &c);
        walk(level - 1, child, false, out);
      }
    }
    bp::node_release(tree_, &r);
  }
  hx_disk_test::CapturedLog log_;
  // Null while no tree is open; TearDown relies on this.
  bplustree* tree_ = nullptr;
  // Must match the user data size of the open tree; create sets it.
  u32 user_ = 16;
};

}  // namespace hx_bplustree_testing

#endif
