// Seeded mutations of valid tree files, resealed with a correct digest so
// they reach the parser: bytes forged anywhere, records cut out or added,
// the two counts set to match or not. Every read answers success: a whole
// tree that passes the full check and routes every key to one owner, or
// no tree at all; never an assertion, an error or an access outside the
// file (the sanitizer trees run it too).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_index_tree.h"
#include "zarnel/index/zn_index_tree_testing.h"

namespace {
namespace zn_index_tree_fuzz_test {

using zn_index_tree_testing::expect_one_owner_each;
using zn_index_tree_testing::read_bytes;
using zn_index_tree_testing::write_bytes;

void put32(std::vector<u8>* b, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<u8>(v >> (8 * i));
}

class IndexTreeFuzz : public zn_index_tree_testing::TreeFixture {
 protected:
  // A valid file of a randomly split tree with random counts.
  std::vector<u8> valid_file(std::mt19937_64& random) {
    zn_index_tree_build(tree_, 1 + static_cast<u32>(random() % 6));
    const int splits = static_cast<int>(random() % 24);
    u8* cycle = zn_cycle_create(settings_, 0, 0, 0);
    for (int s = 0; s < splits; ++s) {
      const u32 c = static_cast<u32>(random() % zn_index_tree_get_cycle_count(tree_));
      if (!zn_index_tree_can_split(tree_, c, 0)) continue;
      zn_index_tree_init_cycle_header(tree_, cycle, c);
      zn_index_tree_split(tree_, cycle);
    }
    zn_cycle_destroy(cycle);
    for (u32 c = 0; c < zn_index_tree_get_cycle_count(tree_); ++c) {
      zn_index_tree_set_entries(tree_, nullptr, c, random() % 700);
    }
    EXPECT_EQ(zn_index_tree_write(tree_, nullptr, false), 0u);
    return read_bytes(file());
  }
};

std::vector<u8> mutate(std::vector<u8> b, std::mt19937_64& random) {
  const u64 body = b.size() - 16;  // header and records
  const int edits = 1 + static_cast<int>(random() % 6);
  for (int e = 0; e < edits; ++e) {
    switch (random() % 6) {
      case 0:  // a record's type byte
        b[8 + 9 * (random() % ((body - 8) / 9))] =
            static_cast<u8>(random() % 3 == 0 ? random() : 0);
        break;
      case 1: {  // a leaf's number, near the range or anywhere
        const u64 at = 8 + 9 * (random() % ((body - 8) / 9)) + 1;
        put32(&b, at, static_cast<u32>(random() % 2 == 0 ? random() % 40 : random()));
        break;
      }
      case 2:  // the counts, kept consistent with each other half of the time
        if (random() % 2 == 0) {
          const u32 n = static_cast<u32>(random() % 64);
          put32(&b, 0, n);
          put32(&b, 4, 2 * n - 1);
        } else {
          put32(&b, random() % 2 == 0 ? 0 : 4, static_cast<u32>(random()));
        }
        break;
      case 3: {  // a record cut out or added, the counts following or not
        const u64 at = 8 + 9 * (random() % ((body - 8) / 9));
        if (random() % 2 == 0 && body > 17) {
          b.erase(b.begin() + static_cast<i64>(at), b.begin() + static_cast<i64>(at) + 9);
        } else {
          const u8 type = random() % 2 == 0 ? 0x00 : 0xFF;
          std::vector<u8> record{type, static_cast<u8>(random() % 8), 0, 0, 0, 0, 0, 0, 0};
          b.insert(b.begin() + static_cast<i64>(at), record.begin(), record.end());
        }
        if (random() % 2 == 0) {
          const u32 nodes = static_cast<u32>((b.size() - 24) / 9);
          put32(&b, 4, nodes);
          put32(&b, 0, (nodes + 1) / 2);
        }
        return b;  // the body moved: no more edits by offset
      }
      case 4:  // the length off the record grid
        b.resize(b.size() + 1 + random() % 8);
        return b;
      default:  // any byte
        b[random() % body] = static_cast<u8>(random());
        break;
    }
  }
  return b;
}

TEST_F(IndexTreeFuzz, ForgedFilesReadAsWholeTreesOrNoTree) {
  std::mt19937_64 random(20261216);
  const int rounds = test_size::Rounds(400);
  hx::ScopedAssertionHandler throwing(as_throwing_handler);
  int whole = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    try {
      std::vector<u8> bytes = mutate(valid_file(random), random);
      zn_index_tree_testing::seal(&bytes);
      write_bytes(file(), bytes);
      bool valid = false;
      const u64 es = zn_index_tree_read(tree_, nullptr, &valid);
      EXPECT_EQ(es, 0u);
      if (es != 0) es_free(es);
      if (!valid) {
        EXPECT_EQ(zn_index_tree_get_cycle_count(tree_), 0u);
        continue;
      }
      ++whole;
      zn_index_tree_check(tree_, 2);
      expect_one_owner_each(tree_, static_cast<u64>(round), 50);
      for (u32 c = 0; c < zn_index_tree_get_cycle_count(tree_); ++c) {
        EXPECT_LE(zn_index_tree_get_entries(tree_, c), zn_cycle_capacity(settings_));
      }
      // What was accepted writes back as it was read.
      ASSERT_EQ(zn_index_tree_write(tree_, nullptr, false), 0u);
      EXPECT_EQ(read_bytes(file()).size(), bytes.size());
    } catch (const hx::AssertionError& failure) {
      ADD_FAILURE() << failure.message();
    }
  }
  // Some forgeries (a leaf's count, two numbers swapped) are still trees.
  EXPECT_GT(whole, 0);
}

}  // namespace zn_index_tree_fuzz_test
}  // namespace
