// The disk B+ tree: header and node bytes laid out by hand from the format
// and compared both ways, what each damaged field answers, serials, the
// split, borrow, merge and collapse cases, the replace, the file
// operations, and a model run against a std::map with reopens, both flush
// modes and commits failed at every file operation. Nodes of 256 bytes with 8-byte keys on a real
// disk (one smoke test at 8 KiB, 20-byte keys, 104-byte user data).
#include "halvex/disk/hx_bplustree.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_stash.h"
#include "halvex/disk/hx_bplustree_test_util.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mutex.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_bplustree_test {

using namespace hx_bplustree_testing;

// A tree object holding only header fields, for the format's own steps.
struct Bare {
  // Computes both orders from the block size b with the tree's own functions, so node_read and
  // read_header judge counts and orders as they would for a real tree. For b = 256, k = 8, u = 16
  // that gives 10 and 6. No file or stash is opened; tests set root and levels themselves when a
  // check depends on them.
  Bare(u32 b, u32 k, u32 u) : t() {
    t.mag1 = BPLUSTREE_MAG1;
    t.mag2 = BPLUSTREE_MAG2;
    t.display_name = const_cast<char*>("bare");
    t.h.version = 1;
    t.h.key_width = static_cast<u16>(k);
    t.h.user_data_length = static_cast<u16>(u);
    t.h.internal_order = bplustree_internal_order(b, k);
    t.h.leaf_order = bplustree_leaf_order(b, k, u);
  }
  bplustree t;
};

// The header from the format's table.
Bytes header_bytes(u32 magic, u32 version, u64 root, u64 leaf, u32 levels, u32 io, u32 lo, u16 k,
                   u16 u, u64 counter) {
  // Bytes 40 to 42 stay zero between the user data length and the counter, which therefore starts
  // at the odd offset 43. The bytes after the counter, 51 to 83, stay zero as well.
  Bytes b(84, 0);
  put(b, 0, magic, 4);
  put(b, 4, version, 4);
  put(b, 8, root, 8);
  put(b, 16, leaf, 8);
  put(b, 24, levels, 4);
  put(b, 28, io, 4);
  put(b, 32, lo, 4);
  put(b, 36, k, 2);
  put(b, 38, u, 2);
  put(b, 43, counter, 8);
  return b;
}

TEST(BplusTreeSizes, OrdersMinimumSizeAndHeightBound) {
  // A node spends 24 bytes on its head and 16 on its digest, and an internal element takes the key
  // plus 12. So (4096 - 40) / 20 = 202, rounded down. A leaf element adds the user data: 4056 / 36
  // = 112.
  EXPECT_EQ(bplustree_internal_order(4096, 8), 202u);
  EXPECT_EQ(bplustree_leaf_order(4096, 8, 0), 202u);
  EXPECT_EQ(bplustree_leaf_order(4096, 8, 16), 112u);
  // Room for four leaf elements: 40 + 4 * 36 = 184.
  EXPECT_EQ(bplustree_min_node_size(8, 16), 184u);
  EXPECT_EQ(bplustree_height_bound(202, 202), 4u);
  // Orders below 4 have no bound rather than a division by zero.
  EXPECT_EQ(bplustree_height_bound(3, 202), 0u);
  EXPECT_EQ(bplustree_height_bound(202, 1), 0u);
}

// Writes a header and compares it with one laid out by hand, then reads the same bytes into a
// second Bare. Testing against hand-made bytes catches a mistake that the writer and reader share,
// which a plain round trip would pass.
TEST(BplusTreeFormat, HeaderBytesBothWays) {
  Bare b(256, 8, 16);
  // Eight different byte values, so a swapped order or a field at the wrong offset shows in the
  // comparison.
  b.t.h.root = 0x1122334455667788ull;
  b.t.h.leaf = 7;
  b.t.h.levels = 2;
  b.t.h.change_counter = 0x0102030405060708ull;
  for (bool clean : {true, false}) {
    u8 out[84];
    bp::write_header(b.t.h, clean, out);
    Bytes want = header_bytes(clean ? 0xb7e0b3d8 : 0x893ff23c, 1, 0x1122334455667788ull, 7, 2, 10,
                              6, 8, 16, 0x0102030405060708ull);
    EXPECT_EQ(Bytes(out, out + 84), want) << clean;
    Bare r(256, 8, 16);
    u32 state = 0;
    // The journal argument is true because the loop also writes the magic of an open tree, which
    // read_header refuses when there is no journal.
    EXPECT_EQ(code_of(bp::read_header(&r.t, out, 84, 256, true, nullptr, &state)), 0u);
    EXPECT_EQ(state, clean ? 0xb7e0b3d8u : 0x893ff23cu);
    EXPECT_EQ(r.t.h.root, 0x1122334455667788ull);
    EXPECT_EQ(r.t.h.change_counter, 0x0102030405060708ull);
  }
}

TEST(BplusTreeFormat, HeaderReadsTable) {
  // B = 256, K = 8, U = 16: internal order 10, leaf order 6.
  struct Case {
    const char* what;
    // Damages a valid header in place. The row "orders 0" writes eight zero bytes at 28 and so
    // clears both neighbouring 4-byte orders at once.
    std::function<void(Bytes&)> change;
    u64 length;
    bool journal;
    u32 code;
    // A null text means that just the code is compared.
    const char* text;
  } cases[] = {
      {"clean", [](Bytes&) {}, 84, false, 0, ""},
      {"short", [](Bytes&) {}, 83, false, 211, "B+ Tree header size mismatch."},
      {"byte 42", [](Bytes& b) { b[42] = 1; }, 84, false, 211,
       "B+ Tree header contains invalid data."},
      {"open, no journal", [](Bytes& b) { put(b, 0, 0x893ff23c, 4); }, 84, false, 211,
       "B+ tree not shut down correctly, may be corrupt."},
      {"open with journal", [](Bytes& b) { put(b, 0, 0x893ff23c, 4); }, 84, true, 0, ""},
      {"unclean", [](Bytes& b) { put(b, 0, 0x5ec2a828, 4); }, 84, true, 211,
       "B+ tree not shut down correctly, may be corrupt."},
      {"old 1", [](Bytes& b) { put(b, 0, 0x24fa26ce, 4); }, 84, false, 213, "B+ tree too old."},
      {"old 2", [](Bytes& b) { put(b, 0, 0xc370735e, 4); }, 84, false, 213, "B+ tree too old."},
      {"new", [](Bytes& b) { put(b, 0, 0xf167aa6e, 4); }, 84, false, 212, "B+ tree too new."},
      {"other magic", [](Bytes& b) { put(b, 0, 0x12345678, 4); }, 84, false, 211,
       "B+ tree header magic number corrupt."},
      {"version 2", [](Bytes& b) { put(b, 4, 2, 4); }, 84, false, 212, "B+ tree version too new."},
      {"root 0 with levels", [](Bytes& b) { put(b, 24, 3, 4); }, 84, false, 211,
       "B+ tree not empty with no root node."},
      {"levels over the bound",
       [](Bytes& b) {
         // A root is set as well, otherwise the check for levels without a root would answer
         // before the bound on levels is reached.
         put(b, 8, 12, 8);
         put(b, 24, 40, 4);
       },
       84, false, 211, "B+ tree too many levels."},
      {"internal order not of B", [](Bytes& b) { put(b, 28, 11, 4); }, 84, false, 211, nullptr},
      {"leaf order not of B", [](Bytes& b) { put(b, 32, 2000, 4); }, 84, false, 211, nullptr},
      {"key width 3", [](Bytes& b) { put(b, 36, 3, 2); }, 84, false, 211, nullptr},
      {"orders 0", [](Bytes& b) { put(b, 28, 0, 8); }, 84, false, 211, nullptr},
  };
  for (const Case& c : cases) {
    // The starting point is a clean, empty tree whose orders match a 256-byte block, so a row's
    // answer comes from its own change.
    Bytes b = header_bytes(0xb7e0b3d8, 1, 0, 0, 0, 10, 6, 8, 16, 0);
    c.change(b);
    Bare r(256, 8, 16);
    u32 state = 0;
    // The length is passed from the row rather than taken from b: "short" claims 83 bytes although
    // the buffer still has 84.
    u64 es = bp::read_header(&r.t, b.data(), c.length, 256, c.journal, nullptr, &state);
    if (c.text) {
      EXPECT_EQ(first_line(es), c.text) << c.what;
    }
    EXPECT_EQ(code_of(es), c.code) << c.what;
  }
}

// A node block from the format's table.
Bytes node_bytes(u64 left, u64 right, u32 level, const std::vector<Bytes>& elements, u32 block) {
  // The head is 24 bytes: left, right, level and count. Elements are packed behind it with no
  // padding, and the rest up to the digest stays zero. Nothing here checks the fit, so the caller
  // must keep the elements within block - 40 bytes.
  Bytes b(block, 0);
  put(b, 0, left, 8);
  put(b, 8, right, 8);
  put(b, 16, level, 4);
  put(b, 20, elements.size(), 4);
  u64 at = 24;
  for (const Bytes& e : elements) {
    std::copy(e.begin(), e.end(), b.begin() + at);
    at += e.size();
  }
  // Comes last because the digest covers everything before it: bytes 0 to 239 of a 256-byte block,
  // stored in 240 to 255.
  sf_md5_buffer(b.data(), block - 16, b.data() + block - 16);
  return b;
}

// Lays out one element: key, serial, value, user data. Serial and value go low byte first, while
// key8 puts the low byte last, so comparing keys byte by byte gives their numeric order. With
// user_length 16 an element is 36 bytes; internal elements pass 0 and take 20.
Bytes element(u64 key, u32 serial, u64 value, u32 user_length, u8 fill = 0xA5) {
  Bytes e = key8(key);
  for (int i = 0; i < 4; i++) e.push_back(static_cast<u8>(serial >> (8 * i)));
  for (int i = 0; i < 8; i++) e.push_back(static_cast<u8>(value >> (8 * i)));
  e.insert(e.end(), user_length, fill);
  return e;
}

// Reads a hand-made block and writes it back, expecting identical bytes, digest included. Index 42
// is neither the root 99 nor at the root's level 3, so the rules for non-root nodes apply,
// including the minimum fill.
TEST(BplusTreeFormat, NodeBytesBothWays) {
  Bare b(256, 8, 16);
  b.t.h.root = 99;
  b.t.h.levels = 3;
  struct Case {
    u32 level;
    u32 user;
  } cases[] = {{1, 16}, {2, 0}};
  for (const Case& c : cases) {
    std::vector<Bytes> elems;
    // Exactly half of each order, 3 of 6 for the leaf and 5 of 10 for the internal node, the least
    // a non-root node may hold.
    u32 n = c.level == 1 ? 3 : 5;
    for (u32 i = 0; i < n; i++) elems.push_back(element(10 + i, 1 + i, 0x100 + i, c.user));
    Bytes want = node_bytes(5, 6, c.level, elems, 256);
    bplustree_node* node = nullptr;
    ASSERT_EQ(code_of(bp::node_read(&b.t, c.level, 42, want.data(), 256, &node)), 0u) << c.level;
    EXPECT_EQ(node->count, n);
    EXPECT_EQ(node->left, 5u);
    EXPECT_EQ(node->right, 6u);
    Bytes out(256);
    bp::write_node(&b.t, node, out.data(), 256);
    EXPECT_EQ(out, want) << c.level;
    bp::node_free(node);
  }
}

TEST(BplusTreeFormat, NodeCorruptionTable) {
  // Leaf order 6 (minimum fill 3) in a three-level tree rooted at 99.
  struct Case {
    const char* what;
    // Builds the damaged block. Apart from the "digest" row, the blocks have a valid digest, so it
    // is the later check named in the row that must refuse them.
    std::function<Bytes()> block;
    u32 level;
    u32 code;
    const char* text;
  } cases[] = {
      {"digest",
       [] {
         Bytes b = node_bytes(
             5, 6, 1, {element(1, 1, 0, 16), element(2, 1, 0, 16), element(3, 1, 0, 16)}, 256);
         // Changed after node_bytes has computed the digest, so the two no longer agree.
         b[30] ^= 1;
         return b;
       },
       1, 211, "B+ tree node deserialize failed."},
      {"leaf read at level 2",
       [] {
         return node_bytes(5, 6, 1,
                           {element(1, 1, 0, 16), element(2, 1, 0, 16), element(3, 1, 0, 16)}, 256);
       },
       2, 211, "Deserializing B+ node with wrong level."},
      {"count 0", [] { return node_bytes(5, 6, 1, {}, 256); }, 1, 211,
       "Deserializing B+ node with invalid element count."},
      {"count over the order",
       [] {
         Bytes b = node_bytes(5, 6, 1, {}, 256);
         // Seven is one over the leaf order of 6. The digest is recomputed on the next line, as
         // otherwise the digest check would answer first.
         put(b, 20, 7, 4);
         sf_md5_buffer(b.data(), 240, b.data() + 240);
         return b;
       },
       1, 211, "Deserializing B+ node with invalid element count."},
      {"huge count",
       [] {
         Bytes b = node_bytes(5, 6, 1, {}, 256);
         // A count this large must be refused before it is used to size or walk the elements; the
         // block behind it has just 256 bytes.
         put(b, 20, 0xFFFFFFFF, 4);
         sf_md5_buffer(b.data(), 240, b.data() + 240);
         return b;
       },
       1, 211, "Deserializing B+ node with invalid element count."},
      {"keys out of order",
       [] {
         return node_bytes(5, 6, 1,
                           {element(2, 1, 0, 16), element(1, 1, 0, 16), element(3, 1, 0, 16)}, 256);
       },
       1, 211, "B+ Tree elements keys out of order."},
      {"serials 3, 2",
       [] {
         return node_bytes(5, 6, 1,
                           {element(1, 3, 0, 16), element(1, 2, 0, 16), element(3, 1, 0, 16)}, 256);
       },
       1, 211, "B+ Tree elements serial numbers out of order."},
      {"serials 3, 3 pass",
       [] {
         // Equal serials under one key are accepted: the order check refuses a serial that falls,
         // not one that repeats.
         return node_bytes(5, 6, 1,
                           {element(1, 3, 0, 16), element(1, 3, 0, 16), element(3, 1, 0, 16)}, 256);
       },
       1, 0, ""},
      {"under the minimum fill",
       [] {
         // Two elements against a minimum of three. The neighbours 5 and 6 are present, so the
         // fill is the sole thing wrong.
         return node_bytes(5, 6, 1, {element(1, 1, 0, 16), element(2, 1, 0, 16)}, 256);
       },
       1, 211, "B+ Tree non-root node with insufficient elements."},
      {"no neighbours",
       [] {
         return node_bytes(0, 0, 1,
                           {element(1, 1, 0, 16), element(2, 1, 0, 16), element(3, 1, 0, 16)}, 256);
       },
       1, 211, "B+ Tree non-root node with no neighbors."},
      {"its own neighbour",
       [] {
         // The block is read as index 42, and 42 is also given as its left neighbour.
         return node_bytes(42, 6, 1,
                           {element(1, 1, 0, 16), element(2, 1, 0, 16), element(3, 1, 0, 16)}, 256);
       },
       1, 211, "B+ Tree node is its own neighbor."},
      {"root level",
       [] {
         // Six elements of 20 bytes are a legal fill for an internal node of order 10, which
         // leaves the level as the fault: level 3 belongs to the root, index 99, and this is node
         // 42.
         std::vector<Bytes> e;
         for (int i = 0; i < 6; i++) e.push_back(element(i, 1, 7, 0));
         return node_bytes(5, 6, 3, e, 256);
       },
       3, 211, "B+ Tree non-root node has root level."},
  };
  for (const Case& c : cases) {
    Bare b(256, 8, 16);
    b.t.h.root = 99;
    b.t.h.levels = 3;
    Bytes block = c.block();
    bplustree_node* node = nullptr;
    u64 es = bp::node_read(&b.t, c.level, 42, block.data(), 256, &node);
    EXPECT_EQ(first_line(es), c.text) << c.what;
    EXPECT_EQ(code_of(es), c.code) << c.what;
    if (c.code == 0) {
      EXPECT_NE(node, nullptr);
    } else {
      // A refused block must hand out no node. The node_free below then runs with a null pointer,
      // so it has to accept one.
      EXPECT_EQ(node, nullptr) << c.what;
    }
    bp::node_free(node);
  }
}

// A node must have room for at least four elements. With a 2000-byte key an internal element takes
// 2012 bytes, and 4056 / 2012 gives 2. With 100 bytes of user data a leaf element takes 120, and
// 216 / 120 gives 1. The refusal must also leave no file behind.
TEST_F(BplusTree, CreateRefusesTooSmallParameters) {
  struct Case {
    u32 b, k, u;
    const char* text;
  } cases[] = {
      {4096, 3, 0, "Key size of 3 is too small."},
      {4096, 2000, 0,
       "Unable to create BPLUS tree, node size too small for data in internal nodes."},
      {256, 8, 100, "Unable to create BPLUS tree, node size too small for data in leaves."},
  };
  for (const Case& c : cases) {
    u64 size = 7;
    u64 es = bplustree_create(nullptr, nullptr, p("x").c_str(), c.b, c.k, c.u, nullptr, log_.get(),
                              &size);
    EXPECT_EQ(first_line(es), c.text);
    EXPECT_EQ(code_of(es), 232u);
    EXPECT_TRUE(hx_disk_stash_is_absent(p("x").c_str()));
  }
}

// A new serial is the greatest one present for the key plus one. After 1, 2, 3 and the deletion of
// 3, serial 3 is given again; deleting 2 then leaves a gap that is not filled, so the next insert
// gets 4.
TEST_F(BplusTree, SerialsFollowTheGreatestPresent) {
  ASSERT_EQ(code_of(create()), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  struct Step {
    char op;  // 'i' insert, 'd' delete
    u32 serial;
  } steps[] = {{'i', 1}, {'i', 2}, {'i', 3}, {'d', 3}, {'i', 3}, {'d', 2}, {'i', 4}};
  for (const Step& s : steps) {
    if (s.op == 'i') {
      u32 got = 0;
      ASSERT_EQ(code_of(insert(7, 70, &got)), 0u);
      EXPECT_EQ(got, s.serial);
    } else {
      u64 v = 0;
      ASSERT_EQ(code_of(erase(7, s.serial, &v)), 0u);
      EXPECT_EQ(v, 70u);
    }
  }
  // Absent: success, value 0.
  u64 v = 9;
  // v starts at 9 to show that erasing an absent element overwrites the output with 0.
  EXPECT_EQ(code_of(erase(7, 99, &v)), 0u);
  EXPECT_EQ(v, 0u);
}

TEST_F(BplusTree, ExhaustedSerialsFailTheInsert) {
  ASSERT_EQ(code_of(create()), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  ASSERT_EQ(code_of(insert(7, 1, &s)), 0u);
  // Forge the serial 0xFFFFFFFE into the committed leaf and reopen.
  u64 root = tree_->h.root;
  close();
  std::string data = hx_disk_test::read_text(p("t.dat"));
  Bytes d(data.begin(), data.end());
  // A block's file offset is its index times 256. The serial of the first element lies behind the
  // 24-byte head and the 8-byte key.
  put(d, root * 256 + 24 + 8, 0xFFFFFFFE, 4);
  sf_md5_buffer(d.data() + root * 256, 240, d.data() + root * 256 + 240);
  hx_disk_test::write_text(p("t.dat"), std::string(d.begin(), d.end()));
  ASSERT_EQ(code_of(open()), 0u);
  // One serial is left above the forged 0xFFFFFFFE. This insert takes it, and the next has to fail
  // with 222 rather than wrap round to 0.
  ASSERT_EQ(code_of(insert(7, 2, &s)), 0u);
  EXPECT_EQ(s, 0xFFFFFFFFu);
  u64 es = insert(7, 3, &s);
  EXPECT_EQ(first_line(es), "B+ tree no remaining serial numbers for key 0000000000000007.");
  EXPECT_EQ(code_of(es), 222u);
  EXPECT_EQ(contents().size(), 2u);
}

TEST_F(BplusTree, LeafOrderFourSplitsIntoTwoAndTwo) {
  // B = 256, U = 34: leaf order 216 / 54 = 4.
  ASSERT_EQ(code_of(create(256, 8, 34)), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  ASSERT_EQ(tree_->h.leaf_order, 4u);
  u32 s = 0;
  // The fifth insert meets a full leaf [1 2 3 4], which splits into [1 2] and [3 4] before 5 joins
  // the right one. The root then holds one pair per leaf, carrying the leaf's greatest key.
  for (u64 k = 1; k <= 5; k++) ASSERT_EQ(code_of(insert(k, k * 10, &s)), 0u);
  EXPECT_EQ(tree_->h.levels, 2u);
  bplustree_ref root;
  // node_get and node_release work on the shared caches, so the test takes the mutex that the
  // public calls take for themselves. It is released again before contents().
  hx_mutex_lock(tree_->mutex);
  ASSERT_EQ(bp::node_get(tree_, 2, tree_->h.root, &root), 0u);
  ASSERT_EQ(root.node->count, 2u);
  // (2, ...) then (5, ...): the appended 5 raised the last pair.
  EXPECT_EQ(bp::element_at(tree_, root.node, 0)[7], 2);
  EXPECT_EQ(bp::element_at(tree_, root.node, 1)[7], 5);
  bp::node_release(tree_, &root);
  hx_mutex_unlock(tree_->mutex);
  EXPECT_EQ(contents().size(), 5u);
}

TEST_F(BplusTree, DeletesBorrowMergeAndCollapse) {
  ASSERT_EQ(code_of(create(256, 8, 34)), 0u);  // leaf order 4, minimum fill 2
  ASSERT_EQ(code_of(open()), 0u);
  std::map<std::pair<u64, u32>, u64> model;
  u32 s = 0;
  for (u64 k = 1; k <= 40; k++) {
    ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
    model[{k, 1}] = k;
  }
  // Borrowing and merging among internal nodes needs a level between root and leaves, so a tree of
  // two levels would leave those paths untested.
  EXPECT_GE(tree_->h.levels, 3u);
  // From the middle outward, then the ends: every rebalancing path runs.
  std::vector<u64> order;
  // k is unsigned, but the loop stops when it reaches 0 and does not wrap.
  for (u64 k = 20; k >= 1; k--) order.push_back(k);
  for (u64 k = 21; k <= 40; k++) order.push_back(k);
  for (u64 k : order) {
    u64 v = 0;
    // Serial 0 leaves the serial open; each key has a single element here, so the key alone
    // decides which one goes.
    u64 es = erase(k, 0, &v);
    ASSERT_EQ(es, 0u) << first_line(es);
    EXPECT_EQ(v, k);
    model.erase({k, 1});
    // Comparing the full contents after each deletion pins a rebalancing error to the step that
    // caused it.
    ASSERT_EQ(contents(), model) << "after deleting " << k;
  }
  // Deleting the last element must reset root, leaf and levels together. A header with root 0 but
  // levels left over is refused on the next open.
  EXPECT_EQ(tree_->h.root, 0u);
  EXPECT_EQ(tree_->h.leaf, 0u);
  EXPECT_EQ(tree_->h.levels, 0u);
  // The emptied header reached the files.
  close();
  ASSERT_EQ(code_of(open()), 0u);
  EXPECT_EQ(tree_->h.root, 0u);
}

TEST_F(BplusTree, UpdateOfAbsentElementChangesNothing) {
  ASSERT_EQ(code_of(create()), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  ASSERT_EQ(code_of(insert(3, 30, &s, 0x11)), 0u);
  Bytes key = key8(3), ud(16, 0x77), got(16);
  hx_block kb, ub, gb;
  hx_block_set(&kb, key.data(), 8);
  hx_block_set(&ub, ud.data(), 16);
  hx_block_set(&gb, got.data(), 16);
  // Key 3 exists with serial 1, so asking for serial 2 must fail with 231 and not fall back to the
  // element that shares the key.
  EXPECT_EQ(code_of(bplustree_update_user_data(tree_, &kb, 2, &ub, false, log_.get())), 231u);
  bool found = false;
  u64 v = 0;
  ASSERT_EQ(code_of(bplustree_lookup(tree_, &kb, log_.get(), &s, &v, &gb, &found)), 0u);
  EXPECT_TRUE(found);
  // The old fill 0x11 shows that the refused update wrote nothing.
  EXPECT_EQ(got, Bytes(16, 0x11));
  ASSERT_EQ(code_of(bplustree_update_user_data(tree_, &kb, 1, &ub, false, log_.get())), 0u);
  close();
  ASSERT_EQ(code_of(open()), 0u);
  ASSERT_EQ(code_of(bplustree_lookup(tree_, &kb, log_.get(), &s, &v, &gb, &found)), 0u);
  EXPECT_EQ(got, ud);
  // The update replaces user data alone; the value stays 30, also after the close and reopen.
  EXPECT_EQ(v, 30u);
}

// Leaves of order 4 after inserting 1..8: [1 2] [3 4] [5 6 7 8].
TEST_F(BplusTree, ReplaceDeletesAndInsertsAsOneChange) {
  struct Case {
    const char* what;
    // The rows run in order on one tree and one model, so a row starts from what the rows before
    // it left.
    u64 old_key;
    u32 old_serial;
    u64 new_key;
    u32 code;
    u64 old_value;
    u32 serial;
  } cases[] = {
      {"another key, the first leaf merging", 1, 0, 20, 0, 10, 1},
      {"the same key: the serial follows the greatest present", 5, 1, 5, 0, 50, 3},
      {"absent old element", 99, 0, 21, 231, 0, 0},
      {"absent serial", 5, 9, 21, 231, 0, 0},
  };
  ASSERT_EQ(code_of(create(256, 8, 34)), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  std::map<std::pair<u64, u32>, u64> model;
  u32 s = 0;
  for (u64 k = 1; k <= 8; k++) {
    ASSERT_EQ(code_of(insert(k, k * 10, &s)), 0u);
    model[{k, 1}] = k * 10;
  }
  // A second element under key 5. When the second row replaces serial 1 by the same key, serial 2
  // remains and the new element gets 3.
  ASSERT_EQ(code_of(insert(5, 51, &s)), 0u);
  model[{5, 2}] = 51;
  for (const Case& c : cases) {
    // Both outputs start at 77, so the rows answering 231 show that a failed replace still sets
    // them to 0.
    u64 old_value = 77;
    u32 serial = 77;
    u64 es = replace(c.old_key, c.old_serial, c.new_key, c.new_key * 10 + 1, &old_value, &serial);
    ASSERT_EQ(code_of(es), c.code) << c.what;
    EXPECT_EQ(old_value, c.old_value) << c.what;
    EXPECT_EQ(serial, c.serial) << c.what;
    if (c.code == 0) {
      // Serial 0 in a row means the key's one element, which the model stores under serial 1.
      model.erase({c.old_key, c.old_serial == 0 ? 1 : c.old_serial});
      model[{c.new_key, c.serial}] = c.new_key * 10 + 1;
    }
    ASSERT_EQ(contents(), model) << c.what;
  }
  close();
  ASSERT_EQ(code_of(open()), 0u);
  EXPECT_EQ(contents(), model);
}

// Either half failing inside the operation leaves both undone. The delete
// half fails on a damaged neighbour its rebalancing reads; the insert half
// on exhausted serials after the delete merged (and freed) a leaf, whose
// index must not be handed out again.
TEST_F(BplusTree, ReplaceWithEitherHalfFailingChangesNothing) {
  // The first kind empties the leaf to the left of key 3's leaf. Deleting 3 from [3 4] drops it
  // below the minimum of two, so rebalancing has to read that neighbour. The second kind sets key
  // 7's serial to its greatest value, so the delete of key 1 succeeds and the insert then fails.
  enum Forge { NEIGHBOUR_OF_3_EMPTY, KEY_7_SERIALS_EXHAUSTED };
  struct Case {
    const char* what;
    Forge forge;
    u64 old_key;
    u64 new_key;
    u32 code;
    const char* line;
  } cases[] = {
      {"delete half", NEIGHBOUR_OF_3_EMPTY, 3, 9, 211, nullptr},
      {"insert half", KEY_7_SERIALS_EXHAUSTED, 1, 7, 222,
       "B+ tree no remaining serial numbers for key 0000000000000007."},
  };
  for (const Case& c : cases) {
    // Clears the files of the previous row, which were left damaged on purpose.
    bplustree_delete_files(p("t").c_str());
    ASSERT_EQ(code_of(create(256, 8, 34)), 0u);
    ASSERT_EQ(code_of(open()), 0u);
    u32 s = 0;
    for (u64 k = 1; k <= 8; k++) ASSERT_EQ(code_of(insert(k, k * 10, &s)), 0u);
    u64 index = 0, left = 0;
    u32 pos = 0;
    // The position must be found while the tree is open, and the block is changed after the close,
    // so that the next open reads it from disk.
    leaf_of(c.forge == NEIGHBOUR_OF_3_EMPTY ? 3 : 7, &index, &pos, &left);
    close();
    // Offset 20 is the element count, and a count of 0 is refused when the node is read. In the
    // other branch an element takes 54 bytes (8 + 4 + 8 + 34), so 24 + pos * 54 + 8 is the serial
    // of element pos.
    if (c.forge == NEIGHBOUR_OF_3_EMPTY)
      forge_block(left, [](u8* b) { std::memset(b + 20, 0, 4); });
    else
      forge_block(index, [&](u8* b) { std::memset(b + 24 + pos * 54 + 8, 0xFF, 4); });
    ASSERT_EQ(code_of(open()), 0u);
    u64 old_value = 0;
    u64 es = replace(c.old_key, 0, c.new_key, 99, &old_value, &s);
    if (c.line) {
      EXPECT_EQ(first_line(es), c.line) << c.what;
    }
    EXPECT_EQ(code_of(es), c.code) << c.what;
    // A failure inside the operation undoes it in memory and must not detach the tree.
    EXPECT_TRUE(bplustree_is_open(tree_)) << c.what;
    u64 v = 0;
    EXPECT_TRUE(present(c.old_key, &v)) << c.what;
    EXPECT_EQ(v, c.old_key * 10) << c.what;
    if (c.forge == KEY_7_SERIALS_EXHAUSTED) {
      std::map<std::pair<u64, u32>, u64> model;
      // The model carries the forged serial 0xFFFFFFFF for key 7 and serial 1 for the other keys.
      for (u64 k = 1; k <= 8; k++) model[{k, k == 7 ? 0xFFFFFFFFu : 1u}] = k * 10;
      ASSERT_EQ(contents(), model) << c.what;
      // Forty-one inserts force new leaves. If the index freed by the undone merge were handed out
      // now, a new leaf would overwrite one still in use and the contents would differ.
      for (u64 k = 100; k <= 140; k++) {
        ASSERT_EQ(code_of(insert(k, k, &s)), 0u) << c.what;
        model[{k, 1}] = k;
      }
      EXPECT_EQ(contents(), model) << c.what;
    } else {
      // Reading the full contents would run into the emptied leaf, so this row looks up just the
      // two keys involved.
      EXPECT_FALSE(present(c.new_key)) << c.what;
    }
    close();
  }
}

// The file operations by prefix, and a rename of the open tree that reopen
// and the next open follow.
TEST_F(BplusTree, FilesByPrefixAndRename) {
  std::string t = p("t"), u = p("u"), v = p("v");
  // The outputs start with the opposite of the expected answers, so a call that forgets to write
  // them fails the test.
  bool exists = true;
  u64 bytes = 1;
  EXPECT_TRUE(bplustree_is_absent(t.c_str()));
  ASSERT_EQ(code_of(bplustree_exists(t.c_str(), nullptr, log_.get(), &exists)), 0u);
  EXPECT_FALSE(exists);
  ASSERT_EQ(code_of(bplustree_get_size_by_name(t.c_str(), &bytes)), 0u);
  // The size of an absent tree is 0 with success, not an error.
  EXPECT_EQ(bytes, 0u);
  ASSERT_EQ(code_of(create()), 0u);
  EXPECT_FALSE(bplustree_is_absent(t.c_str()));
  ASSERT_EQ(code_of(bplustree_exists(t.c_str(), nullptr, log_.get(), &exists)), 0u);
  EXPECT_TRUE(exists);
  ASSERT_EQ(code_of(bplustree_get_size_by_name(t.c_str(), &bytes)), 0u);
  EXPECT_GT(bytes, 0u);
  ASSERT_EQ(code_of(bplustree_rename_files(t.c_str(), u.c_str())), 0u);
  EXPECT_TRUE(bplustree_is_absent(t.c_str()));
  ASSERT_EQ(
      code_of(bplustree_open(&tree_, nullptr, nullptr, u.c_str(), 8, 16, 16, "tree", log_.get())),
      0u);
  u32 s = 0;
  ASSERT_EQ(code_of(insert(1, 10, &s)), 0u);
  EXPECT_GE(bplustree_get_size(tree_), bytes);
  ASSERT_EQ(code_of(bplustree_rename(tree_, v.c_str(), log_.get())), 0u);
  EXPECT_TRUE(bplustree_is_absent(u.c_str()));
  // Writing goes on after the rename without a reopen, and the reopen that follows has to find the
  // files under the new prefix.
  ASSERT_EQ(code_of(insert(2, 20, &s)), 0u);
  ASSERT_EQ(code_of(bplustree_reopen(tree_, nullptr, log_.get())), 0u);
  EXPECT_EQ(contents().size(), 2u);
  close();
  ASSERT_EQ(
      code_of(bplustree_open(&tree_, nullptr, nullptr, v.c_str(), 8, 16, 16, "tree", log_.get())),
      0u);
  EXPECT_EQ(contents().size(), 2u);
  // Closed and deleted: the object stays, its calls answer 203.
  bplustree_close_and_delete(tree_, log_.get());
  EXPECT_TRUE(bplustree_is_absent(v.c_str()));
  EXPECT_EQ(bplustree_get_size(tree_), 0u);
  EXPECT_EQ(code_of(insert(3, 30, &s)), 203u);
  EXPECT_EQ(code_of(bplustree_rename(tree_, t.c_str(), log_.get())), 203u);
  close();
}

// A data file deleted while the tree is open is back after the close.
TEST_F(BplusTree, CloseRecreatesADeletedFile) {
  ASSERT_EQ(code_of(create()), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  ASSERT_EQ(code_of(insert(1, 10, &s)), 0u);
  // unlink removes the name while the open descriptor keeps working, so the next insert still
  // succeeds. The name is missing until the close puts the file back with both elements.
  ASSERT_EQ(unlink(p("t.dat").c_str()), 0);
  ASSERT_EQ(code_of(insert(2, 20, &s)), 0u);
  close();
  ASSERT_EQ(code_of(open()), 0u);
  EXPECT_EQ(contents().size(), 2u);
}

TEST_F(BplusTree, LastKeyValueLookupAndEmptiedCaches) {
  ASSERT_EQ(code_of(create(256, 8, 34)), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  // A non-null start value shows that an empty tree sets the output to null. The pointer is
  // compared but not followed.
  hx_block* last = reinterpret_cast<hx_block*>(1);
  ASSERT_EQ(code_of(bplustree_get_last_key(tree_, log_.get(), &last)), 0u);
  EXPECT_EQ(last, nullptr);
  u32 s = 0;
  // Inserted out of order, so the last key has to come from the tree's order and not from the
  // latest insert, which was 2.
  for (u64 k : {5, 1, 9, 3, 7, 2}) ASSERT_EQ(code_of(insert(k, k * 10, &s)), 0u);
  ASSERT_EQ(code_of(bplustree_get_last_key(tree_, log_.get(), &last)), 0u);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Bytes(static_cast<u8*>(last->address), static_cast<u8*>(last->address) + 8), key8(9));
  hx_block_destroy(last);
  Bytes key = key8(3);
  hx_block kb;
  hx_block_set(&kb, key.data(), 8);
  bool found = false;
  u64 v = 0;
  ASSERT_EQ(code_of(bplustree_lookup_value(tree_, &kb, log_.get(), &v, &found)), 0u);
  EXPECT_TRUE(found);
  EXPECT_EQ(v, 30u);
  // Emptied caches read every node again.
  bplustree_info before{}, after{};
  bplustree_get_info(tree_, &before);
  // Six elements at leaf order 4 make one root over a few leaves. A lookup then reads one internal
  // node and one leaf, which accounts for exactly one more miss of each kind.
  bplustree_empty_caches(tree_, log_.get());
  ASSERT_EQ(code_of(bplustree_lookup_value(tree_, &kb, log_.get(), &v, &found)), 0u);
  bplustree_get_info(tree_, &after);
  EXPECT_EQ(after.leaf_misses, before.leaf_misses + 1);
  EXPECT_EQ(after.internal_misses, before.internal_misses + 1);
}

TEST_F(BplusTree, OpenRefusesAnotherKeyWidth) {
  ASSERT_EQ(code_of(create()), 0u);
  // The tree was made with 8-byte keys and is opened for 20. The open must fail with 214 and leave
  // tree_ null, so there is nothing to close.
  u64 es = bplustree_open(&tree_, nullptr, nullptr, p("t").c_str(), 20, 16, 16, "tree", log_.get());
  EXPECT_EQ(first_line(es), "Key width in tree mismatch.");
  EXPECT_EQ(code_of(es), 214u);
  EXPECT_EQ(tree_, nullptr);
}

TEST_F(BplusTree, SmokeAtEightKilobyteNodes) {
  u64 size = 0;
  ASSERT_EQ(code_of(bplustree_create(nullptr, nullptr, p("t").c_str(), 8192, 20, 104, nullptr,
                                     log_.get(), &size)),
            0u);
  ASSERT_EQ(code_of(open()), 0u);
  bplustree_set_flush_mode(tree_, BPLUSTREE_DEFERRED);
  Bytes ud(104, 0x42);
  hx_block ub;
  hx_block_set(&ub, ud.data(), ud.size());
  for (u32 i = 0; i < 3000; i++) {
    Bytes key(20, 0);
    // The multiplier is odd, so different i give different x modulo 2^32: 3000 distinct keys in
    // scattered order, each inserted once.
    u32 x = i * 2654435761u;
    std::memcpy(key.data(), &x, 4);
    hx_block kb;
    hx_block_set(&kb, key.data(), key.size());
    u32 s = 0;
    ASSERT_EQ(code_of(bplustree_insert(tree_, &kb, &ub, i, log_.get(), &s)), 0u);
  }
  close();
  ASSERT_EQ(code_of(open()), 0u);
  u64 count = 0;
  ASSERT_EQ(code_of(bplustree_count_elements(tree_, nullptr, &count)), 0u);
  EXPECT_EQ(count, 3000u);
  // A leaf holds (8192 - 40) / 136 = 59 elements, so 3000 need at least 51 leaves and therefore an
  // internal level.
  EXPECT_GE(tree_->h.levels, 2u);
}

// The model run: random inserts, deletes, replaces and deletes through
// iterators against a std::map,
// the whole structure compared after each step, reopens at random points,
// in both flush modes.
TEST_F(BplusTree, RandomOperationsMatchTheModel) {
  for (u32 mode : {BPLUSTREE_IMMEDIATE, BPLUSTREE_DEFERRED}) {
    bplustree_delete_files(p("t").c_str());
    ASSERT_EQ(code_of(create(256, 8, 16)), 0u);
    // Small caches make nodes leave memory and be read back during the run, which caches large
    // enough for the whole tree would hide.
    ASSERT_EQ(code_of(open(6, 6)), 0u);
    bplustree_set_flush_mode(tree_, mode);
    // Seeded with the mode, so a failing step number can be reproduced.
    std::mt19937_64 rng(mode);
    std::map<std::pair<u64, u32>, u64> model;
    for (int step = 0; step < test_size::Rounds(1500); step++) {
      // With 120 possible keys, duplicates are frequent and the serial rules are tested along with
      // the structure.
      u64 k = rng() % 120;
      u32 r = rng() % 100;
      if (r < 55) {
        u32 s = 0;
        ASSERT_EQ(code_of(insert(k, step, &s)), 0u);
        u32 want = 1;
        // The first model entry past key k. If the entry before it has key k, it holds the
        // greatest serial, and the insert must answer one more: with serials 1 and 3 present, 4.
        auto it = model.lower_bound({k + 1, 0});
        if (it != model.begin() && std::prev(it)->first.first == k)
          want = std::prev(it)->first.second + 1;
        EXPECT_EQ(s, want);
        model[{k, s}] = step;
      } else if (r < 80) {
        auto it = model.lower_bound({k, 0});
        // Takes the key's lowest serial, or 1 when the key is absent. The absent case must succeed
        // with value 0.
        u32 serial = (it != model.end() && it->first.first == k) ? it->first.second : 1;
        u64 v = 0;
        ASSERT_EQ(code_of(erase(k, serial, &v)), 0u);
        auto found = model.find({k, serial});
        EXPECT_EQ(v, found == model.end() ? 0 : found->second);
        if (found != model.end()) model.erase(found);
      } else if (r < 87) {
        // The first element at or above k replaced by one of another key.
        auto it = model.lower_bound({k, 0});
        // Nothing lies at or above k, so there is no element to replace. The continue also skips
        // the comparison at the end of the step.
        if (it == model.end()) continue;
        u64 nk = rng() % 120, old_value = 0;
        u32 s = 0;
        u64 es = replace(it->first.first, it->first.second, nk, step, &old_value, &s);
        ASSERT_EQ(es, 0u) << es_message(es, 0) << " / " << es_message(es, 1) << " mode " << mode
                          << " step " << step;
        EXPECT_EQ(old_value, it->second);
        // The old element leaves the model before the new serial is worked out, because the delete
        // comes first in the tree too. If nk equals the old key and the greatest serial was
        // replaced, that same serial is expected again.
        model.erase(it);
        u32 want = 1;
        auto above = model.lower_bound({nk + 1, 0});
        if (above != model.begin() && std::prev(above)->first.first == nk)
          want = std::prev(above)->first.second + 1;
        EXPECT_EQ(s, want);
        model[{nk, s}] = step;
      } else if (r < 95) {
        // Through an iterator started at k: the first element at or above it.
        Bytes key = key8(k);
        hx_block kb;
        hx_block_set(&kb, key.data(), 8);
        bplustree_iterator* iter = nullptr;
        ASSERT_EQ(code_of(bplustree_iterator_create(tree_, BPLUSTREE_ALL_ELEMENTS,
                                                    BPLUSTREE_FORWARDS, &kb, nullptr, &iter)),
                  0u);
        auto it = model.lower_bound({k, 0});
        // Both sides must agree on the end before the iterator is used; deleting through one that
        // stands at the end is not attempted.
        EXPECT_EQ(bplustree_iterator_at_end(iter), it == model.end());
        if (!bplustree_iterator_at_end(iter)) {
          u64 v = 0;
          ASSERT_EQ(code_of(bplustree_iterator_delete(iter, rng() % 2 == 0, nullptr, &v)), 0u);
          EXPECT_EQ(v, it->second);
          model.erase(it);
        }
        bplustree_iterator_destroy(iter);
      } else if (r < 98) {
        close();
        ASSERT_EQ(code_of(open(6, 6)), 0u);
        // The flush mode belongs to the opened tree object, so it is set again after each open.
        bplustree_set_flush_mode(tree_, mode);
      } else {
        // Unwritten deferred changes are dropped by a reopen: flush first.
        ASSERT_EQ(code_of(bplustree_flush(tree_, log_.get(), nullptr)), 0u);
        ASSERT_EQ(code_of(bplustree_reopen(tree_, nullptr, log_.get())), 0u);
      }
      // A full comparison is costly, so it runs every 25 steps, and after each step that leaves
      // fewer than ten elements, where roots collapse and the tree may empty.
      if (step % 25 == 0 || model.size() < 10) {
        ASSERT_EQ(contents(), model) << "mode " << mode << " step " << step;
        bplustree_iterator* iter = nullptr;
        ASSERT_EQ(code_of(bplustree_iterator_create(tree_, BPLUSTREE_ALL_ELEMENTS,
                                                    BPLUSTREE_FORWARDS, nullptr, nullptr, &iter)),
                  0u);
        Pairs want;
        for (const auto& e : model) want.push_back(e.first);
        // Checks the iterator's path as well as contents(): the pairs must come in the order of
        // the model's map, by key and then by serial.
        EXPECT_EQ(walk_iterator(iter), want) << "step " << step;
        bplustree_iterator_destroy(iter);
      }
    }
    close();
  }
}

// A commit failed at each file operation in turn: before the journal the
// tree rolls back and stays usable; after it the tree detaches, and the
// reopened tree holds the state before or after the operation, never a mix.
// The replace deletes from the first leaf (a merge frees a node) and inserts
// into a full one (a split): both halves or neither.
TEST_F(BplusTree, OperationFailedAtEveryFileOperation) {
  using Model = std::map<std::pair<u64, u32>, u64>;
  struct Case {
    const char* what;
    // op acts on the tree and apply makes the same change to the model. The two must match, since
    // the result is compared with before and after apply.
    std::function<u64()> op;
    std::function<void(Model*)> apply;
  } cases[] = {
      {"insert splitting a leaf",
       [this] {
         u32 s = 0;
         return insert(9, 99, &s);
       },
       [](Model* m) {
         (*m)[{9, 1}] = 99;
       }},
      {"replace merging and splitting",
       [this] {
         u64 old = 0;
         u32 s = 0;
         return replace(2, 0, 9, 99, &old, &s);
       },
       [](Model* m) {
         m->erase({2, 1});
         (*m)[{9, 1}] = 99;
       }},
  };
  ASSERT_EQ(code_of(create(256, 8, 34)), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  Model before;
  for (u64 k = 1; k <= 16; k++) {
    ASSERT_EQ(code_of(insert(k * 2, k, &s)), 0u);
    before[{k * 2, 1}] = k;
  }
  close();
  // Both files are saved after a clean close, so each round can start from the same bytes.
  std::string dat = hx_disk_test::read_text(p("t.dat"));
  std::string jnl = hx_disk_test::read_text(p("t_journal.dat"));
  for (const Case& c : cases) {
    Model after = before;
    c.apply(&after);
    u32 detached = 0;
    // k is the file operation that fails. It grows by one per round, and the loop ends when the
    // operation finishes without reaching the k-th, which means that each point has been tried.
    for (u64 k = 1;; k++) {
      hx_disk_test::write_text(p("t.dat"), dat);
      hx_disk_test::write_text(p("t_journal.dat"), jnl);
      ASSERT_EQ(code_of(open()), 0u);
      hx_seam_plan plan{k, HX_SEAM_FAIL_EIO, -1};
      // Armed after the open, so the count covers the operation alone, and disarmed before the
      // results are read back through the same files.
      hx_crash_seam_arm(&plan);
      u64 es = c.op();
      bool fired = hx_crash_seam_fired();
      hx_crash_seam_disarm();
      if (!fired) {
        EXPECT_EQ(code_of(es), 0u) << c.what;
        // The break leaves before the close at the bottom of the loop, so this path closes for
        // itself.
        close();
        break;
      }
      if (es == 0) {
        // The failure fell after the commit (a read-ahead): it stands.
        EXPECT_EQ(contents(), after) << c.what << " " << k;
      } else if (bplustree_is_open(tree_)) {
        EXPECT_EQ(contents(), before) << c.what << " " << k;
        // Usable: the same operation now succeeds.
        ASSERT_EQ(code_of(c.op()), 0u) << c.what << " " << k;
        EXPECT_EQ(contents(), after) << c.what << " " << k;
      } else {
        detached++;
        // A detached tree refuses further work with 203. It still has to be closed, and the state
        // of its files is decided by the open that follows.
        EXPECT_EQ(code_of(c.op()), 203u);
        EXPECT_EQ(code_of(bplustree_close(tree_, log_.get(), nullptr)), 0u);
        tree_ = nullptr;
        ASSERT_EQ(code_of(open()), 0u) << c.what << " " << k;
        auto got = contents();
        // Both outcomes are legal, depending on whether the journal was complete when the failure
        // hit.
        EXPECT_TRUE(got == before || got == after) << c.what << " " << k;
      }
      es_free(es);
      close();
    }
    // Without this the test could pass while the path after the journal was never reached.
    EXPECT_GT(detached, 0u) << c.what;
  }
}

// A commit refused before the journal is written (its image over the
// journal limit) rolls back: nodes freed by the failed delete are not
// handed out again while the restored tree still uses them.
TEST_F(BplusTree, RollbackKeepsFreedNodesLive) {
  ASSERT_EQ(code_of(create(256, 8, 34)), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  std::map<std::pair<u64, u32>, u64> model;
  for (u64 k = 1; k <= 30; k++) {
    ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
    model[{k, 1}] = k;
  }
  // Deleting from the front merges leaves (a node freed) within a few steps.
  hx_disk_stash_set_journal_limit(256);
  for (u64 k = 1; k <= 6; k++) {
    u64 v = 0;
    u64 es = erase(k, 0, &v);
    EXPECT_EQ(es_code(es), 222u) << k;
    es_free(es);
    EXPECT_TRUE(bplustree_is_open(tree_));
    // The model is not changed in this loop: after each refused erase all 30 elements must still
    // be there, including the one just named.
    ASSERT_EQ(contents(), model) << k;
  }
  hx_disk_stash_set_journal_limit(0);
  // New nodes now must not land on live ones.
  for (u64 k = 100; k <= 160; k++) {
    ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
    model[{k, 1}] = k;
  }
  ASSERT_EQ(contents(), model);
  close();
  ASSERT_EQ(code_of(open()), 0u);
  EXPECT_EQ(contents(), model);
}

}  // namespace hx_bplustree_test
}  // namespace

namespace {
namespace hx_bplustree_test {

// What the open makes of a data file and a journal from different commits,
// as a crash leaves them. Commit A holds keys 1..8, commit B adds 9.
TEST_F(BplusTree, OpenReconcilesTheJournal) {
  // Each row pairs one of these data files with one of the journals below, giving states that a
  // crash between the two writes can leave.
  enum Data { DATA_A, DATA_B, DATA_B_TORN_HEADER };
  enum Journal { JOURNAL_A, JOURNAL_B, JOURNAL_B_TORN };
  struct Case {
    const char* what;
    Data data;
    Journal journal;
    u32 code;
    u64 elements;  // after a successful open
    const char* line;
  } cases[] = {
      {"equal counters", DATA_B, JOURNAL_B, 0, 9,
       "tree was closed uncleanly. Verified with journal."},
      {"journal one ahead", DATA_A, JOURNAL_B, 0, 9,
       "tree was closed uncleanly. Applying journal."},
      {"journal behind", DATA_B, JOURNAL_A, 211, 0, nullptr},
      {"torn journal", DATA_A, JOURNAL_B_TORN, 0, 8,
       "tree journal unreadable; the previous commit stands."},
      {"torn header area", DATA_B_TORN_HEADER, JOURNAL_B, 0, 9, nullptr},
  };
  ASSERT_EQ(code_of(create()), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  for (u64 k = 1; k <= 8; k++) ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
  // Both files are copied while the tree is open, right after the commit of key 8, so they record
  // an open tree and not a clean close.
  std::string data_a = hx_disk_test::read_text(p("t.dat"));
  std::string journal_a = hx_disk_test::read_text(p("t_journal.dat"));
  ASSERT_EQ(code_of(insert(9, 9, &s)), 0u);
  // Detaching instead of closing keeps commit B's files in the state of an open tree; a normal
  // close would mark them clean.
  bplustree_detach(tree_, log_.get());
  std::string data_b = hx_disk_test::read_text(p("t.dat"));
  std::string journal_b = hx_disk_test::read_text(p("t_journal.dat"));
  code_of(bplustree_close(tree_, log_.get(), nullptr));
  tree_ = nullptr;
  for (const Case& c : cases) {
    std::string d = c.data == DATA_A ? data_a : data_b;
    if (c.data == DATA_B_TORN_HEADER) d[40] ^= 0x5A;  // inside the primary header's digest range
    std::string j = c.journal == JOURNAL_A ? journal_a : journal_b;
    // One changed byte in the middle makes the journal unreadable. Paired with data A the tree
    // falls back to 8 elements, since commit B existed in that journal alone.
    if (c.journal == JOURNAL_B_TORN) j[j.size() / 2] ^= 0x5A;
    hx_disk_test::write_text(p("t.dat"), d);
    hx_disk_test::write_text(p("t_journal.dat"), j);
    hx_disk_test::CapturedLog lg;
    u64 es = bplustree_open(&tree_, nullptr, nullptr, p("t").c_str(), 8, 16, 16, "tree", lg.get());
    if (c.code != 0) {
      EXPECT_EQ(first_line(es), "tree was closed cleanly, but journal does not match.") << c.what;
      EXPECT_EQ(code_of(es), c.code) << c.what;
      EXPECT_EQ(tree_, nullptr);
      // The refused open left tree_ null, so there is nothing to count or close.
      continue;
    }
    ASSERT_EQ(es, 0u) << c.what << ": " << first_line(es);
    if (c.line) {
      EXPECT_TRUE(lg.has(LOG_WARNING, c.line)) << c.what;
    }
    EXPECT_EQ(contents().size(), c.elements) << c.what;
    close();
    // Whatever the open decided is now the files' clean state.
    ASSERT_EQ(code_of(open()), 0u) << c.what;
    EXPECT_EQ(contents().size(), c.elements) << c.what;
    close();
  }
}

// A leaf chain that loops (a leaf naming an earlier one as its right
// neighbour, every digest valid) ends the count with 211, not a hang.
TEST_F(BplusTree, LoopingLeafChainIsCorruptNotEndless) {
  ASSERT_EQ(code_of(create(256, 8, 34)), 0u);
  ASSERT_EQ(code_of(open()), 0u);
  u32 s = 0;
  for (u64 k = 1; k <= 12; k++) ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
  // Find the leftmost leaf and its right neighbour.
  u64 first = 0, second = 0;
  hx_mutex_lock(tree_->mutex);
  bplustree_ref r;
  u64 index = tree_->h.root;
  // Follows element 0 of each internal node down to level 1. The child index is copied out before
  // the node is released.
  for (u32 level = tree_->h.levels; level > 1; level--) {
    ASSERT_EQ(bp::node_get(tree_, level, index, &r), 0u);
    index = bp::element_value(tree_, bp::element_at(tree_, r.node, 0));
    bp::node_release(tree_, &r);
  }
  first = index;
  ASSERT_EQ(bp::node_get(tree_, 1, first, &r), 0u);
  second = r.node->right;
  bp::node_release(tree_, &r);
  // Unlocked before close(), which needs the tree for itself.
  hx_mutex_unlock(tree_->mutex);
  // Index 0 means no neighbour; the test needs a real second leaf to change.
  ASSERT_NE(second, 0u);
  close();
  std::string data = hx_disk_test::read_text(p("t.dat"));
  Bytes d(data.begin(), data.end());
  put(d, second * 256 + 8, first, 8);  // the second leaf's right points back
  // The digest is made valid again, so the block passes when read and the loop must be noticed by
  // the walks themselves.
  sf_md5_buffer(d.data() + second * 256, 240, d.data() + second * 256 + 240);
  hx_disk_test::write_text(p("t.dat"), std::string(d.begin(), d.end()));
  ASSERT_EQ(code_of(open()), 0u);
  u64 count = 0;
  EXPECT_EQ(code_of(bplustree_count_elements(tree_, nullptr, &count)), 211u);
  EXPECT_EQ(code_of(bplustree_verify(tree_, nullptr, &count)), 211u);
  // An iterator crossing back to the first leaf stops with 211 too.
  bplustree_iterator* it = nullptr;
  ASSERT_EQ(code_of(bplustree_iterator_create(tree_, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS,
                                              nullptr, nullptr, &it)),
            0u);
  u64 es = 0;
  // The cap of 100 steps is far above the 12 elements, so an iterator that kept circling would
  // fail the checks below and not hang the test.
  for (int i = 0; i < 100 && es == 0 && !bplustree_iterator_at_end(it); i++)
    es = bplustree_iterator_next(it, nullptr);
  EXPECT_EQ(first_line(es), "B+ Tree elements with different keys out of order.");
  EXPECT_EQ(code_of(es), 211u);
  bplustree_iterator_destroy(it);
}

}  // namespace hx_bplustree_test
}  // namespace

namespace {
namespace hx_bplustree_test {

class BplusTreeIterator : public BplusTree {
 protected:
  void SetUp() override {
    BplusTree::SetUp();
    // The base SetUp may skip the test. A return there ends just that function, so this one has to
    // stop too before it creates a tree.
    if (IsSkipped()) return;
    ASSERT_EQ(code_of(create()), 0u);
    ASSERT_EQ(code_of(open()), 0u);
  }
  // A null key starts without one. k is declared at function level so that its bytes outlive the
  // create call, to which kb passes a bare pointer.
  bplustree_iterator* make(u32 style, u32 direction, const u64* key) {
    Bytes k = key ? key8(*key) : Bytes();
    hx_block kb;
    hx_block_set(&kb, key ? k.data() : nullptr, k.size());
    bplustree_iterator* it = nullptr;
    u64 es = bplustree_iterator_create(tree_, style, direction, key ? &kb : nullptr, nullptr, &it);
    EXPECT_EQ(es, 0u) << first_line(es);
    return it;
  }
};

// With elements (10,1), (10,2) and (20,1), walking by keys shows the first serial of each key, and
// a single key backwards starts at its greatest serial. A start key between two keys moves on to
// the next greater one, and an absent single key gives an iterator already at its end.
TEST_F(BplusTreeIterator, StylesAndDirections) {
  u32 s = 0;
  for (u64 k : {10, 10, 20}) ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
  u64 a = 10, between = 15, absent = 30;
  struct Case {
    const char* what;
    u32 style, direction;
    const u64* key;
    Pairs want;
  } cases[] = {
      {"all elements",
       BPLUSTREE_ALL_ELEMENTS,
       BPLUSTREE_FORWARDS,
       nullptr,
       {{10, 1}, {10, 2}, {20, 1}}},
      {"all keys", BPLUSTREE_ALL_KEYS, BPLUSTREE_FORWARDS, nullptr, {{10, 1}, {20, 1}}},
      {"single key", BPLUSTREE_SINGLE_KEY, BPLUSTREE_FORWARDS, &a, {{10, 1}, {10, 2}}},
      {"single key backwards", BPLUSTREE_SINGLE_KEY, BPLUSTREE_BACKWARDS, &a, {{10, 2}, {10, 1}}},
      {"single absent key", BPLUSTREE_SINGLE_KEY, BPLUSTREE_FORWARDS, &absent, {}},
      {"single absent key backwards", BPLUSTREE_SINGLE_KEY, BPLUSTREE_BACKWARDS, &absent, {}},
      {"all from between two keys",
       BPLUSTREE_ALL_ELEMENTS,
       BPLUSTREE_FORWARDS,
       &between,
       {{20, 1}}},
      {"all from above every key", BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, &absent, {}},
  };
  for (const Case& c : cases) {
    bplustree_iterator* it = make(c.style, c.direction, c.key);
    EXPECT_EQ(walk_iterator(it), c.want) << c.what;
    bplustree_iterator_destroy(it);
  }
}

TEST_F(BplusTreeIterator, StepsAfterTheCurrentElementWasDeleted) {
  u32 s = 0;
  for (u64 k : {10, 10, 20}) ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
  u64 a = 10;
  struct Case {
    const char* what;
    u32 style, direction;
    bool previous;
    Pairs want;  // where the step lands, {} for the end
  } cases[] = {
      {"next", BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, false, {{20, 1}}},
      {"previous", BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, true, {{20, 1}}},
      {"single key backwards", BPLUSTREE_SINGLE_KEY, BPLUSTREE_BACKWARDS, false, {}},
  };
  for (const Case& c : cases) {
    bplustree_iterator* it =
        make(c.style, c.direction, c.style == BPLUSTREE_SINGLE_KEY ? &a : nullptr);
    // Brings each row to (10,2), the element about to be deleted. Backwards on a single key starts
    // there, while forwards begins at (10,1) and needs one step.
    if (c.direction == BPLUSTREE_FORWARDS) {
      ASSERT_EQ(code_of(bplustree_iterator_next(it, nullptr)), 0u);
    }
    ASSERT_EQ(bplustree_iterator_get_serial(it), 2u) << c.what;
    u64 v = 0;
    ASSERT_EQ(code_of(erase(10, 2, &v)), 0u);
    u64 es = c.previous ? bplustree_iterator_previous(it, nullptr)
                        : bplustree_iterator_next(it, nullptr);
    ASSERT_EQ(code_of(es), 0u) << c.what;
    // The limit of 1 compares where the step landed and ignores what follows.
    EXPECT_EQ(walk_iterator(it, 1), c.want) << c.what;
    bplustree_iterator_destroy(it);
    // Restores the deleted element for the next row. Serial 1 is the greatest left under key 10,
    // so the new one is 2 again.
    ASSERT_EQ(code_of(insert(10, 10, &s)), 0u);
    ASSERT_EQ(s, 2u);
  }
}

TEST_F(BplusTreeIterator, RefreshReportsWhetherItMoved) {
  u32 s = 0;
  for (u64 k : {10, 20, 30}) ASSERT_EQ(code_of(insert(k, k, &s)), 0u);
  bplustree_iterator* it = make(BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, nullptr);
  ASSERT_EQ(code_of(bplustree_iterator_next(it, nullptr)), 0u);  // on 20
  bool moved = true;
  // An insert before the current element may shift its position in the leaf, but the iterator must
  // stay on 20 and report no move.
  ASSERT_EQ(code_of(insert(5, 5, &s)), 0u);
  ASSERT_EQ(code_of(bplustree_iterator_refresh(it, nullptr, &moved)), 0u);
  EXPECT_FALSE(moved);
  EXPECT_EQ(bplustree_iterator_get_value(it), 20u);
  u64 v = 0;
  ASSERT_EQ(code_of(erase(20, 1, &v)), 0u);
  ASSERT_EQ(code_of(bplustree_iterator_refresh(it, nullptr, &moved)), 0u);
  // When the current element is gone, refresh goes on to the next one, 30; when 30 is deleted too
  // there is no next one and the iterator stands at the end.
  EXPECT_TRUE(moved);
  EXPECT_EQ(bplustree_iterator_get_value(it), 30u);
  ASSERT_EQ(code_of(erase(30, 1, &v)), 0u);
  ASSERT_EQ(code_of(bplustree_iterator_refresh(it, nullptr, &moved)), 0u);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(bplustree_iterator_at_end(it));
  bplustree_iterator_destroy(it);
}

TEST_F(BplusTreeIterator, DeletingEverythingThroughOneIterator) {
  for (bool by_style : {false, true}) {
    u32 s = 0;
    // Seven keys share 60 elements, 8 or 9 under each, so serials matter. The values run from 1 to
    // 60, which lets a returned 0 stand for a delete that found nothing.
    for (u64 k = 1; k <= 60; k++) ASSERT_EQ(code_of(insert(k % 7, k, &s)), 0u);
    bplustree_iterator* it = make(BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS, nullptr);
    u64 deleted = 0;
    // The bound ends the loop if a delete stopped making progress; the count of 60 below would
    // then fail.
    while (!bplustree_iterator_at_end(it) && deleted < 100) {
      u64 v = 0;
      ASSERT_EQ(code_of(bplustree_iterator_delete(it, by_style, nullptr, &v)), 0u);
      EXPECT_NE(v, 0u);
      deleted++;
    }
    bplustree_iterator_destroy(it);
    EXPECT_EQ(deleted, 60u) << by_style;
    // Also what the second pass relies on, since it fills the same tree again.
    EXPECT_EQ(tree_->h.root, 0u) << by_style;
  }
}

}  // namespace hx_bplustree_test
}  // namespace

namespace {
namespace hx_bplustree_test {

// Four threads on one tree: three insert and delete keys of their own, one
// iterates the whole tree meanwhile; every call holds the tree's mutex, so
// each walk is in order and the end state is the sum of the threads' work.
TEST_F(BplusTree, FourThreadsShareOneTree) {
  ASSERT_EQ(code_of(create()), 0u);
  ASSERT_EQ(code_of(open(8, 8)), 0u);
  bplustree_set_flush_mode(tree_, BPLUSTREE_DEFERRED);
  std::atomic<u32> failures{0};
  // Tells the reader when to stop. It counts writers that have finished, whether or not their
  // calls succeeded.
  std::atomic<u32> writers_done{0};
  auto writer = [&](u64 base) {
    Bytes ud(16, 3);
    hx_block ub{ud.data(), ud.size()};
    for (u64 i = 0; i < 300; i++) {
      Bytes key = key8(base + i);
      hx_block kb{key.data(), key.size()};
      u32 s = 0;
      if (code_of(bplustree_insert(tree_, &kb, &ub, base + i, nullptr, &s)) != 0) failures++;
      // Every third key is deleted right after its insert: 100 of 300, which leaves 200 per
      // writer. Its value must be the one this writer stored.
      if (i % 3 == 0) {
        u64 v = 0;
        if (code_of(bplustree_delete(tree_, &kb, 0, nullptr, &v)) != 0 || v != base + i) failures++;
      }
    }
    writers_done++;
  };
  auto reader = [&] {
    while (writers_done.load() < 3) {
      bplustree_iterator* it = nullptr;
      if (code_of(bplustree_iterator_create(tree_, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS,
                                            nullptr, nullptr, &it)) != 0) {
        failures++;
        return;
      }
      Pairs seen = walk_iterator(it);
      for (size_t i = 1; i < seen.size(); i++)
        if (!(seen[i - 1] < seen[i])) failures++;
      bplustree_iterator_destroy(it);
    }
  };
  std::vector<std::thread> threads;
  // The ranges start 1000 apart and span 300 keys, so no two writers touch the same key and the
  // final count does not depend on timing.
  for (u64 base : {1000, 2000, 3000}) threads.emplace_back(writer, base);
  threads.emplace_back(reader);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(contents().size(), 3u * 200u);
  close();
  ASSERT_EQ(code_of(open()), 0u);
  EXPECT_EQ(contents().size(), 3u * 200u);
}

}  // namespace hx_bplustree_test
}  // namespace

namespace {
namespace hx_bplustree_test {

// Deferred mode with caches far larger than the journal allows: the flush
// writes before the modified nodes reach half the journal limit, so no
// commit is refused as too big and nothing is lost.
TEST_F(BplusTree, DeferredFlushesStayUnderTheJournalLimit) {
  ASSERT_EQ(code_of(create()), 0u);
  // Six hundred elements with at least three in each leaf need no more than 200 leaves, so the
  // leaves fit in the cache and evictions do not hold down the number of modified nodes.
  ASSERT_EQ(code_of(open(200, 200)), 0u);
  bplustree_set_flush_mode(tree_, BPLUSTREE_DEFERRED);
  hx_disk_stash_set_journal_limit(40 * 256);  // room for about 35 blocks
  u32 s = 0;
  for (u64 k = 0; k < 600; k++) {
    // 1009 is prime and does not divide 7919, so k below 1009 gives distinct keys: 600 elements in
    // scattered order that touch many leaves between flushes.
    u64 es = insert(k * 7919 % 1009, k, &s);
    ASSERT_EQ(es, 0u) << k << ": " << first_line(es);
    bplustree_info info;
    bplustree_get_info(tree_, &info);
    // Half the limit of 10240 bytes is about 20 blocks. The bound of 30 leaves room for the nodes
    // one insert adds, yet stays under the 35 that fit.
    ASSERT_LT(info.modified_nodes, 30u) << k;
  }
  close();
  ASSERT_EQ(code_of(open()), 0u);
  EXPECT_EQ(contents().size(), 600u);
}

}  // namespace hx_bplustree_test
}  // namespace
