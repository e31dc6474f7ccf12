// The disk B+ tree's upgrade: leaves half full and the last one joined to
// its neighbour, an empty source, a conversion that refuses a record, a
// deferred rebuild under a lowered journal limit, and the node size for
// wider elements. (Killed at every step: hx_bplustree_crash_test.cpp.)
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_bplustree_internal.h"
#include "halvex/disk/hx_bplustree_test_util.h"
#include "halvex/disk/hx_log.h"

namespace {
namespace hx_bplustree_upgrade_test {

using namespace hx_bplustree_testing;

// ------------------------------------------------------------ upgrade

class BplusTreeUpgrade : public BplusTree {
 protected:
  void TearDown() override {
    if (dest_) code_of(bplustree_close(dest_, log_.get(), nullptr));
    BplusTree::TearDown();
  }
  // The source at B 256, K 8, U 4 (leaf order 9) holding keys 1..n, user
  // data the key's low byte; the destination at U 7 (leaf order 8).
  void build(u64 n) {
    user_ = 4;
    ASSERT_EQ(code_of(create(256, 8, 4)), 0u);
    ASSERT_EQ(code_of(open()), 0u);
    u32 s = 0;
    for (u64 k = 1; k <= n; k++) ASSERT_EQ(code_of(insert(k, k * 10, &s, u8(k))), 0u);
    u64 size = 0;
    ASSERT_EQ(code_of(bplustree_create(nullptr, nullptr, p("d").c_str(), 256, 8, 7, nullptr,
                                       log_.get(), &size)),
              0u);
    open_dest();
  }
  void open_dest() {
    ASSERT_EQ(code_of(bplustree_open(&dest_, nullptr, nullptr, p("d").c_str(), 8, 16, 16, "dest",
                                     log_.get())),
              0u);
  }
  // Every element of the destination: key -> (serial, value, user data).
  std::map<u64, std::tuple<u32, u64, Bytes>> dest_elements() {
    std::map<u64, std::tuple<u32, u64, Bytes>> out;
    bplustree_iterator* it = nullptr;
    EXPECT_EQ(code_of(bplustree_iterator_create(dest_, BPLUSTREE_ALL_ELEMENTS, BPLUSTREE_FORWARDS,
                                                nullptr, nullptr, &it)),
              0u);
    while (it && !bplustree_iterator_at_end(it)) {
      u64 k = 0;
      for (int j = 0; j < 8; j++) k = (k << 8) | bplustree_iterator_get_key(it)[j];
      const u8* ud = bplustree_iterator_get_user_data(it);
      out[k] = {bplustree_iterator_get_serial(it), bplustree_iterator_get_value(it),
                Bytes(ud, ud + 7)};
      if (code_of(bplustree_iterator_next(it, nullptr)) != 0) break;
    }
    bplustree_iterator_destroy(it);
    return out;
  }
  // The element counts of the destination's leaves, left to right.
  std::vector<u32> leaf_counts() {
    std::vector<u32> out;
    hx_mutex_lock(dest_->mutex);
    u64 index = dest_->h.root;
    for (u32 level = dest_->h.levels; level > 1; level--) {
      bplustree_ref r;
      EXPECT_EQ(bp::node_get(dest_, level, index, &r), 0u);
      index = bp::element_value(dest_, bp::element_at(dest_, r.node, 0));
      bp::node_release(dest_, &r);
    }
    while (index != 0 && out.size() < 10000) {
      bplustree_ref r;
      EXPECT_EQ(bp::node_get(dest_, 1, index, &r), 0u);
      out.push_back(r.node->count);
      index = r.node->right;
      bp::node_release(dest_, &r);
    }
    hx_mutex_unlock(dest_->mutex);
    return out;
  }
  bplustree* dest_ = nullptr;
};

// Leaves are filled to half the order (4 of 8); a last leaf below that joins
// its left neighbour: 10 elements give 4 and 6. Keys, serials and values
// are kept, user data copied to the front of the wider field.
TEST_F(BplusTreeUpgrade, TenElementsIntoLeafOrderEight) {
  build(10);
  ASSERT_EQ(dest_->h.leaf_order, 8u);
  ASSERT_EQ(code_of(bplustree_upgrade(tree_, dest_, log_.get(), "Upgrading", nullptr)), 0u);
  EXPECT_TRUE(log_.has(LOG_DEBUG, "Upgraded 10 elements in "));
  EXPECT_EQ(dest_->h.levels, 2u);
  EXPECT_EQ(leaf_counts(), (std::vector<u32>{4, 6}));
  u64 count = 0;
  ASSERT_EQ(code_of(bplustree_verify(dest_, nullptr, &count)), 0u);
  EXPECT_EQ(count, 10u);
  code_of(bplustree_close(dest_, log_.get(), nullptr));
  dest_ = nullptr;
  open_dest();
  auto got = dest_elements();
  ASSERT_EQ(got.size(), 10u);
  for (u64 k = 1; k <= 10; k++) {
    EXPECT_EQ(got[k], std::make_tuple(1u, k * 10, Bytes{u8(k), u8(k), u8(k), u8(k), 0, 0, 0}));
  }
  // The upgraded tree takes inserts like any other.
  u32 s = 0;
  Bytes key = key8(5), ud(7, 0x55);
  hx_block kb, ub;
  hx_block_set(&kb, key.data(), 8);
  hx_block_set(&ub, ud.data(), 7);
  ASSERT_EQ(code_of(bplustree_insert(dest_, &kb, &ub, 1, log_.get(), &s)), 0u);
  EXPECT_EQ(s, 2u);
}

TEST_F(BplusTreeUpgrade, EmptySourceLeavesTheDestinationEmpty) {
  build(0);
  ASSERT_EQ(code_of(bplustree_upgrade(tree_, dest_, log_.get(), "Upgrading", nullptr)), 0u);
  EXPECT_TRUE(log_.has(LOG_DEBUG, "Upgraded 0 elements in "));
  EXPECT_EQ(dest_->h.root, 0u);
  EXPECT_FALSE(dest_->rebuild);
  code_of(bplustree_close(dest_, log_.get(), nullptr));
  dest_ = nullptr;
  open_dest();
  EXPECT_EQ(dest_->h.levels, 0u);
}

// The conversion's error ends the upgrade with it.
TEST_F(BplusTreeUpgrade, ConversionErrorEndsTheUpgrade) {
  build(30);
  auto refuse = [](const hx_block* from, hx_block* to, log_object*) -> u64 {
    if (static_cast<const u8*>(from->address)[0] == 17)
      return es_create(BPLUSTREE_CORRUPT, "Record 17 damaged.");
    std::memcpy(to->address, from->address, from->length);
    static_cast<u8*>(to->address)[6] = 0xEE;
    return 0;
  };
  u64 es = bplustree_upgrade(tree_, dest_, log_.get(), "Upgrading", refuse);
  EXPECT_EQ(first_line(es), "Record 17 damaged.");
  EXPECT_EQ(code_of(es), 211u);
  // The source is untouched.
  EXPECT_EQ(contents().size(), 30u);
}

// Many leaves in deferred mode under a journal limit of about 35 blocks:
// every commit of the rebuild, also while the upper levels are built,
// stays under it (one that passed would fail with 222), and the result is
// a whole tree of four levels.
TEST_F(BplusTreeUpgrade, DeferredUpgradeStaysUnderTheJournalLimit) {
  build(600);
  hx_disk_stash_set_journal_limit(40 * 256);
  bplustree_set_flush_mode(dest_, BPLUSTREE_DEFERRED);
  auto mark = [](const hx_block* from, hx_block* to, log_object*) -> u64 {
    std::memcpy(to->address, from->address, from->length);
    static_cast<u8*>(to->address)[6] = 0xEE;
    return 0;
  };
  u64 es = bplustree_upgrade(tree_, dest_, log_.get(), "Upgrading", mark);
  ASSERT_EQ(es, 0u) << first_line(es);
  EXPECT_GE(dest_->h.levels, 3u);
  u64 count = 0;
  ASSERT_EQ(code_of(bplustree_verify(dest_, nullptr, &count)), 0u);
  EXPECT_EQ(count, 600u);
  code_of(bplustree_close(dest_, log_.get(), nullptr));
  dest_ = nullptr;
  open_dest();
  auto got = dest_elements();
  ASSERT_EQ(got.size(), 600u);
  for (u64 k : {1, 299, 600}) {
    EXPECT_EQ(got[k], std::make_tuple(1u, k * 10, Bytes{u8(k), u8(k), u8(k), u8(k), 0, 0, 0xEE}));
  }
}

TEST_F(BplusTreeUpgrade, NodeSizeForWiderElements) {
  build(0);
  // D = 216: leaf order 216 / 24 = 9, internal 216 / 20 = 10. For K 8, U
  // 40: max(9 * 60, 10 * 20) - 40 = 500, rounded up to 512.
  EXPECT_EQ(bplustree_upgrade_node_size(tree_, 8, 40), 512u);
  // Same widths: max(9 * 24, 200) - 40 = 176: 256.
  EXPECT_EQ(bplustree_upgrade_node_size(tree_, 8, 4), 256u);
}

}  // namespace hx_bplustree_upgrade_test
}  // namespace
