// Record trees and the low layer: every operation against std::map with the
// red-black invariants walked after each step, the positions a search gives,
// copies that keep shape and colours, range removal, the failure texts.
#include "halvex/containers/hx_rbtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// Compares the allocator's block count before and after each test, so a test that leaves an
// element or a tree behind fails even when its own checks pass.
class RbtreeTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = mb_get_block_count(nullptr); }
  void TearDown() override { EXPECT_EQ(mb_get_block_count(nullptr), blocks_); }

 private:
  u64 blocks_ = 0;
};

// Records: a u64 key at offset 8 behind a u64 payload.
struct Rec {
  u64 payload;
  u64 key;
};

// Copies the bytes out, so neither pointer needs to be aligned. It compares rather than subtracts
// because a u64 difference does not fit the int result.
int compare_u64(const void* key, const void* element_key) {
  u64 a, b;
  std::memcpy(&a, key, 8);
  std::memcpy(&b, element_key, 8);
  return a < b ? -1 : a > b ? 1 : 0;
}

// A key offset of 8 in a 16-byte record is the largest one allowed, and being non-zero it makes
// every lookup depend on key_offset.
hx_rbtree* rec_tree() { return hx_rbtree_create(sizeof(Rec), 8, 8, compare_u64, 0); }

u64 key_of(low_rbtree_node* n) { return static_cast<Rec*>(hx_rbtree_node_record(n))->key; }

// Black height of the subtree; fails the test on a red-red edge, a bad
// parent link or unequal black heights.
int black_height(low_rbtree_node* n, low_rbtree_node* parent) {
  // An empty subtree counts as one black level, so a lone black node returns 2 and a lone red one
  // 1.
  if (n == nullptr) return 1;
  EXPECT_EQ(n->parent, parent);
  // Looks from parent to child only; a red root has no parent to expose it and is checked in
  // check_against.
  if (n->colour == LOW_RBTREE_RED) {
    EXPECT_FALSE(n->left != nullptr && n->left->colour == LOW_RBTREE_RED) << "red-red";
    EXPECT_FALSE(n->right != nullptr && n->right->colour == LOW_RBTREE_RED) << "red-red";
  }
  int l = black_height(n->left, n);
  int r = black_height(n->right, n);
  EXPECT_EQ(l, r) << "black heights";
  return l + (n->colour == LOW_RBTREE_BLACK ? 1 : 0);
}

// Checks the structure first, then walks the tree in key order beside the model. A failed ASSERT
// leaves only this helper, not the calling test, which is why the random test asks HasFailure
// itself.
void check_against(hx_rbtree* t, const std::map<u64, u64>& model) {
  low_rbtree_node* root = *hx_rbtree_get_root(t);
  if (root != nullptr) {
    EXPECT_EQ(root->colour, LOW_RBTREE_BLACK);
  }
  black_height(root, nullptr);
  ASSERT_EQ(hx_rbtree_get_count(t), model.size());
  auto it = model.begin();
  for (low_rbtree_node* n = hx_rbtree_first(t); n != nullptr; low_rbtree_next(&n), ++it) {
    // Guards the dereference of `it` below should the tree yield more nodes than the model; the
    // check after the loop covers the opposite case.
    ASSERT_NE(it, model.end());
    auto* r = static_cast<Rec*>(hx_rbtree_node_record(n));
    ASSERT_EQ(r->key, it->first);
    ASSERT_EQ(r->payload, it->second);
  }
  EXPECT_EQ(it, model.end());
}

// The fixed seed repeats the same sequence on every run. With 4000 steps over only 300 keys,
// operations hit present and absent keys alike. Half the cases insert or overwrite, a quarter
// remove and a quarter query.
TEST_F(RbtreeTest, RandomOperationsAgreeWithStdMapAndKeepTheInvariants) {
  std::mt19937_64 rng(7);
  hx_rbtree* t = rec_tree();
  std::map<u64, u64> model;
  for (int step = 0; step < 4000; ++step) {
    u64 key = rng() % 300;
    switch (rng() % 4) {
      case 0:
      case 1: {
        auto* r = static_cast<Rec*>(hx_rbtree_find_or_insert(t, &key, true));
        // Must come before the model is updated, which would make every key look present. Only a
        // fresh record has to be zero; an existing one keeps its last payload.
        if (model.count(key) == 0) {
          EXPECT_EQ(r->payload, 0u);
        }
        r->payload = step;
        model[key] = step;
        break;
      }
      case 2:
        // Both sides remove the key here, so the two stay in step whether or not it was present.
        EXPECT_EQ(hx_rbtree_remove_key(t, &key), model.erase(key) == 1);
        break;
      case 3: {
        low_rbtree_node* c = hx_rbtree_find_ceiling(t, &key);
        low_rbtree_node* h = hx_rbtree_find_higher(t, &key);
        // lower_bound finds the first key not below the searched one, like the ceiling, and
        // upper_bound the first one above it, like the higher query.
        auto mc = model.lower_bound(key);
        auto mh = model.upper_bound(key);
        EXPECT_EQ(c == nullptr, mc == model.end());
        // key_of dereferences the record, so a NULL node must be kept away from it.
        if (c != nullptr) {
          EXPECT_EQ(key_of(c), mc->first);
        }
        EXPECT_EQ(h == nullptr, mh == model.end());
        if (h != nullptr) {
          EXPECT_EQ(key_of(h), mh->first);
        }
        // With `create` false this must leave the tree unchanged, which the check after the switch
        // confirms through the count.
        EXPECT_EQ(hx_rbtree_find_or_insert(t, &key, false) != nullptr, model.count(key) == 1);
        break;
      }
    }
    check_against(t, model);
    // Stops at the first broken step, so the report is not buried under the failures that follow
    // from it.
    if (HasFailure()) break;
  }
  // Reverse iteration from the end meets every key backwards.
  low_rbtree_position end;
  low_rbtree_position_at_end(*hx_rbtree_get_root(t), &end);
  EXPECT_EQ(end.upper, nullptr);
  auto rit = model.rbegin();
  for (low_rbtree_node* n = end.lower; n != nullptr; low_rbtree_previous(&n), ++rit)
    EXPECT_EQ(key_of(n), rit->first);
  EXPECT_EQ(rit, model.rend());
  hx_rbtree* empty = rec_tree();
  // Subtracting an empty tree cancels the tree object and leaves 16 + 40 = 56 bytes per element.
  EXPECT_EQ(hx_rbtree_get_memory_size(t) - hx_rbtree_get_memory_size(empty),
            model.size() * (sizeof(Rec) + 40));
  hx_rbtree_destroy(empty);
  hx_rbtree_destroy(t);
}

// Takes a tree of bare keys through each kind of position: empty, below, gap, above and found. The
// position is searched anew before each insertion, because an earlier one is stale once the tree
// has changed.
TEST_F(RbtreeTest, SearchPositionsAndInsertionAtThem) {
  hx_rbtree* t = hx_rbtree_create_simple(8, compare_u64, 0);
  u64 k = 50;
  low_rbtree_position p = hx_rbtree_search(t, &k);
  EXPECT_EQ(p.lower, nullptr);
  EXPECT_EQ(p.upper, nullptr);
  low_rbtree_node* n50 = hx_rbtree_insert_at(t, &p, &k);
  EXPECT_EQ(*hx_rbtree_get_root(t), n50);

  k = 10;  // below every element: {NULL, first}; inserted it becomes first
  p = hx_rbtree_search(t, &k);
  EXPECT_EQ(p.lower, nullptr);
  EXPECT_EQ(p.upper, n50);
  low_rbtree_node* n10 = hx_rbtree_insert_at(t, &p, &k);
  EXPECT_EQ(hx_rbtree_first(t), n10);

  k = 30;  // in a gap: {10, 50}
  p = hx_rbtree_search(t, &k);
  EXPECT_EQ(p.lower, n10);
  EXPECT_EQ(p.upper, n50);
  k = 90;  // above every element: {last, NULL}
  p = hx_rbtree_search(t, &k);
  EXPECT_EQ(p.lower, n50);
  EXPECT_EQ(p.upper, nullptr);

  k = 50;  // found: inserting there fails
  p = hx_rbtree_search(t, &k);
  EXPECT_EQ(p.lower, n50);
  EXPECT_EQ(p.upper, n50);
  EXPECT_EQ(hx::assertion_message([&] { hx_rbtree_insert_at(t, &p, &k); }), "Only one node.");
  // Still only 10 and 50: the refused insertion allocated no element.
  EXPECT_EQ(hx_rbtree_get_count(t), 2u);

  // The last key: no higher, ceiling is itself.
  EXPECT_EQ(hx_rbtree_find_higher(t, &k), nullptr);
  EXPECT_EQ(hx_rbtree_find_ceiling(t, &k), n50);
  hx_rbtree_remove_range(t, hx_rbtree_first(t), nullptr);
  EXPECT_EQ(hx_rbtree_get_count(t), 0u);
  hx_rbtree_destroy(t);
}

TEST_F(RbtreeTest, DuplicateKeepsShapeAndColours) {
  hx_rbtree* t = rec_tree();
  for (u64 k = 0; k < 100; ++k) {
    // 37 and 101 share no factor, so the 100 keys are distinct yet arrive scattered: 0, 37, 74,
    // 10, 47 and so on. Of 0 to 100 only 64 is missing.
    u64 key = (k * 37) % 101;
    static_cast<Rec*>(hx_rbtree_find_or_insert(t, &key, true))->payload = key * 2;
  }
  hx_rbtree* d = hx_rbtree_duplicate(t);
  // Walk both trees in step, comparing colours, child presence and records.
  std::vector<std::pair<low_rbtree_node*, low_rbtree_node*>> work{
      {*hx_rbtree_get_root(t), *hx_rbtree_get_root(d)}};
  // Uses an explicit stack of node pairs. Once both are known to be NULL or both not, testing `a`
  // alone is enough before following either.
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a == nullptr) continue;
    // The copy must have nodes of its own, or destroying both trees would free an element twice.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->colour, b->colour);
    EXPECT_EQ(std::memcmp(hx_rbtree_node_record(a), hx_rbtree_node_record(b), sizeof(Rec)), 0);
    work.push_back({a->left, b->left});
    work.push_back({a->right, b->right});
  }
  std::map<u64, u64> model;
  // Rebuilds the expected content from the formula rather than from the source tree, so a fault
  // shared by both trees would still show.
  for (u64 k = 0; k < 100; ++k) model[(k * 37) % 101] = ((k * 37) % 101) * 2;
  check_against(d, model);
  hx_rbtree_destroy(t);
  hx_rbtree_destroy(d);
}

TEST_F(RbtreeTest, RemoveRangeAndRemoveAt) {
  hx_rbtree* t = rec_tree();
  std::map<u64, u64> model;
  for (u64 k = 0; k < 64; ++k) {
    hx_rbtree_find_or_insert(t, &k, true);
    model[k] = 0;
  }
  u64 from = 10, to = 20;
  // Both ends are looked up before anything is removed. Keys 10 to 19 go, 20 stays as the excluded
  // end, and 54 of the 64 remain.
  hx_rbtree_remove_range(t, hx_rbtree_find_ceiling(t, &from), hx_rbtree_find_ceiling(t, &to));
  for (u64 k = 10; k < 20; ++k) model.erase(k);
  check_against(t, model);

  // remove_at advances first, then removes.
  u64 k5 = 5;
  low_rbtree_node* it = hx_rbtree_find_ceiling(t, &k5);
  hx_rbtree_remove_at(t, &it);
  model.erase(5);
  // Reading the key through the iterator shows that it was moved to a live node before 5 was
  // freed.
  EXPECT_EQ(key_of(it), 6u);
  check_against(t, model);

  // Record removal.
  u64 k40 = 40;
  // The lookup does not create, so it hands back the stored record's own address, which removal by
  // record requires.
  hx_rbtree_remove_record(t, hx_rbtree_find_or_insert(t, &k40, false));
  model.erase(40);
  check_against(t, model);

  hx_rbtree_remove_range(t, hx_rbtree_first(t), nullptr);
  EXPECT_EQ(hx_rbtree_get_count(t), 0u);
  hx_rbtree_remove_range(t, nullptr, nullptr);  // nothing to do
  hx_rbtree_destroy(t);
}

TEST_F(RbtreeTest, FailureTexts) {
  hx_rbtree* t = rec_tree();
  u64 k = 1;
  hx_rbtree_find_or_insert(t, &k, true);
  low_rbtree_node* first = hx_rbtree_first(t);
  // Pairs each misuse with the exact assertion text. None of these calls removes the element with
  // key 1, so `first` stays valid throughout.
  struct Case {
    const char* message;
    std::function<void()> op;
  } cases[] = {
      {"Record size must include key size.", [] { hx_rbtree_create(4, 0, 8, compare_u64, 0); }},
      {"If begin is null then end must be null",
       [&] { hx_rbtree_remove_range(t, nullptr, first); }},
      {"p_iterator must not be NULL.", [&] { hx_rbtree_remove_at(t, nullptr); }},
      {"Pointer on iterator can not be NULL.", [] { low_rbtree_next(nullptr); }},
      {"Pointer on iterator can not be NULL.", [] { low_rbtree_previous(nullptr); }},
      {"Pointer to position cannot be NULL.", [] { low_rbtree_position_at_end(nullptr, nullptr); }},
  };
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.op), c.message);

  // A node that is not an element of a record tree.
  struct {
    // Mirrors the element layout, so stepping back from the node lands on this magic. Its value is
    // the one that freed elements carry.
    u32 magic;
    low_rbtree_node node;
  } fake{~HX_RBTREE_ELEMENT_MAGIC, {}};
  EXPECT_EQ(hx::assertion_message([&] { hx_rbtree_node_record(&fake.node); }),
            "Tree element magic.");
  hx_rbtree_destroy(t);
}

}  // namespace
