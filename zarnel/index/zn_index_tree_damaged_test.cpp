// Damaged and lying tree files: each one reads as "no tree" with its
// Warning, no error and never an assertion, leaving an empty tree the index
// rebuilds from its cycle headers. The digest of each is correct unless the
// case is about the digest, so the damage reaches the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/index/zn_index_tree.h"
#include "zarnel/index/zn_index_tree_testing.h"

namespace {
namespace zn_index_tree_damaged_test {

using zn_index_tree_testing::branch;
using zn_index_tree_testing::leaf;
using zn_index_tree_testing::tree_file;
using zn_index_tree_testing::tree_record;
using zn_index_tree_testing::write_bytes;

// Four cycles, as a fresh index of four has them.
std::vector<tree_record> four() {
  return {branch(), branch(), leaf(0), leaf(2), branch(), leaf(1), leaf(3)};
}

// A path of `levels` bit-1 branches, each with a leaf on its bit-0 side.
std::vector<u8> deep_file(u32 levels) {
  std::vector<tree_record> r(levels, branch());
  r.push_back(leaf(0));
  for (u32 i = 1; i <= levels; ++i) r.push_back(leaf(i));
  return tree_file(levels + 1, r);
}

std::vector<u8> with_byte(std::vector<u8> b, u64 at, u8 value) {
  b[at] = value;
  return b;
}

std::vector<u8> resealed_byte(std::vector<u8> b, u64 at, u8 value) {
  b[at] = value;
  zn_index_tree_testing::seal(&b);
  return b;
}

class IndexTreeDamaged : public zn_index_tree_testing::TreeFixture {};

TEST_F(IndexTreeDamaged, LyingFilesAreNoTreeAndRebuild) {
  const std::vector<u8> good = tree_file(4, four());
  struct {
    const char* name;
    std::vector<u8> bytes;
    const char* warning;
  } cases[] = {
      {"empty", {}, "Index tree has an invalid size."},
      {"32 bytes", std::vector<u8>(32, 0), "Index tree has an invalid size."},
      {"a byte short", std::vector<u8>(good.begin(), good.end() - 1),
       "Index tree has an invalid size."},
      {"one byte changed", with_byte(good, 13, 7), "Index tree checksum mismatch."},
      {"digest changed", with_byte(good, good.size() - 1, good.back() ^ 1),
       "Index tree checksum mismatch."},
      {"node type 7", resealed_byte(good, 8 + 9 * 2, 7), "unknown node type"},
      {"node count against n", tree_file(3, four()), "node count does not match"},
      {"node count field", resealed_byte(good, 4, 9), "node count does not match"},
      {"no cycles", tree_file(0, 0, {}), "Index tree has an invalid size."},
      {"n near 2^32", resealed_byte(resealed_byte(good, 3, 0xFF), 7, 0xFF),
       "node count does not match"},
      // Seven records but a tree of one leaf: the records stop early.
      {"records end early",
       tree_file(4, {leaf(0), leaf(1), leaf(2), leaf(3), leaf(0), leaf(0), leaf(0)}),
       "records do not end at the digest"},
      {"records overrun",
       tree_file(4, {branch(), branch(), branch(), branch(), branch(), branch(), branch()}),
       "records overrun the digest"},
      {"duplicate number",
       tree_file(4, {branch(), branch(), leaf(0), leaf(2), branch(), leaf(1), leaf(2)}),
       "cycle number repeated"},
      {"number out of range",
       tree_file(4, {branch(), branch(), leaf(0), leaf(2), branch(), leaf(1), leaf(4)}),
       "cycle number out of range"},
      {"number ~0",
       tree_file(4, {branch(), branch(), leaf(0), leaf(2), branch(), leaf(1), leaf(~0u)}),
       "cycle number out of range"},
      {"40-level path", deep_file(40), "deeper than 32 levels"},
      {"33-level path", deep_file(33), "deeper than 32 levels"},
  };
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    hx_disk_test::CapturedLog log;
    write_bytes(file(), k.bytes);
    try {
      zn_index_tree_build(tree_, 2);  // what was there before the read goes
      bool valid = true;
      const u64 es = zn_index_tree_read(tree_, log.get(), &valid);
      EXPECT_EQ(es, 0u);
      if (es != 0) es_free(es);
      EXPECT_FALSE(valid);
      EXPECT_TRUE(log.has(LOG_WARNING, k.warning));
      EXPECT_EQ(zn_index_tree_get_cycle_count(tree_), 0u);
      // The index's answer to no tree: a rebuild from the headers.
      zn_index_tree_build(tree_, 1);
      const u64 masks[] = {3ull << 62, 1ull << 62, 2ull << 62, 0};
      for (u32 c = 0; c < 4; ++c) zn_index_tree_record_cycle(tree_, c, 2, masks[c], 0);
      EXPECT_TRUE(zn_index_tree_rebuild(tree_, log.get()).empty());
      EXPECT_EQ(zn_index_tree_get_cycle_count(tree_), 4u);
    } catch (const hx::AssertionError& failure) {
      ADD_FAILURE() << failure.message();
    }
  }
}

TEST_F(IndexTreeDamaged, ValidEdgesRead) {
  struct {
    const char* name;
    std::vector<u8> bytes;
    u32 cycles;
  } cases[] = {
      {"one cycle, 33 bytes", tree_file(1, {leaf(0, 9)}), 1},
      {"four cycles", tree_file(4, four()), 4},
      {"32-level path", deep_file(32), 33},
      // Branch records' eight payload bytes carry nothing; they are not read.
      {"branch payload",
       [] {
         std::vector<u8> b = tree_file(4, four());
         b[8 + 1] = 0x55;
         zn_index_tree_testing::seal(&b);
         return b;
       }(),
       4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    write_bytes(file(), k.bytes);
    bool valid = false;
    ASSERT_EQ(zn_index_tree_read(tree_, log_.get(), &valid), 0u);
    EXPECT_TRUE(valid);
    EXPECT_EQ(zn_index_tree_get_cycle_count(tree_), k.cycles);
    EXPECT_EQ(zn_index_tree_get_file_size(tree_), k.bytes.size());
    zn_index_tree_check(tree_, 2);
  }
}

// A count above a cycle's capacity is clamped, not a reason to rebuild.
TEST_F(IndexTreeDamaged, CountsAboveCapacityAreClampedWhileRead) {
  write_bytes(file(), tree_file(2, {branch(), leaf(0, 0xFFFFFFFF), leaf(1, 631)}));
  bool valid = false;
  ASSERT_EQ(zn_index_tree_read(tree_, log_.get(), &valid), 0u);
  EXPECT_TRUE(valid);
  EXPECT_TRUE(warned("Index tree cycle count too high."));
  EXPECT_EQ(zn_index_tree_get_entries(tree_, 0), 630u);
  EXPECT_EQ(zn_index_tree_get_entries(tree_, 1), 630u);
}

}  // namespace zn_index_tree_damaged_test
}  // namespace
