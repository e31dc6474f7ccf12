// What the index tree's tests share: the tree file composed from its
// layout (the digest by OpenSSL, not by our own MD5), a fixture with a
// scratch directory, a captured log and the small profile, and a check that
// every key has exactly one owner.
#ifndef ZARNEL_INDEX_ZN_INDEX_TREE_TESTING_H
#define ZARNEL_INDEX_ZN_INDEX_TREE_TESTING_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/index/zn_index_tree.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_index_tree_testing {

// One 9-byte node record: a branch (type 0x00, eight zeros) or a leaf
// (type 0xFF, u32 cycle, u32 entries), or any other type byte.
struct tree_record {
  u8 type;
  u32 cycle;
  u32 entries;
};

inline tree_record branch() { return {0x00, 0, 0}; }
inline tree_record leaf(u32 cycle, u32 entries = 0) { return {0xFF, cycle, entries}; }

inline void put_le32(std::vector<u8>* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}

// Replaces the last 16 bytes by the MD5 of everything before them.
inline void seal(std::vector<u8>* bytes) {
  if (bytes->size() < 16) return;
  unsigned int length = 0;
  EVP_Digest(bytes->data(), bytes->size() - 16, bytes->data() + bytes->size() - 16, &length,
             EVP_md5(), nullptr);
}

// A tree file from its fields: n, the node count, the records, the digest.
inline std::vector<u8> tree_file(u32 n, u32 nodes, const std::vector<tree_record>& records) {
  std::vector<u8> b;
  put_le32(&b, n);
  put_le32(&b, nodes);
  for (const tree_record& r : records) {
    b.push_back(r.type);
    put_le32(&b, r.cycle);
    put_le32(&b, r.entries);
  }
  b.resize(b.size() + 16);
  seal(&b);
  return b;
}

// The same with the node count the records give.
inline std::vector<u8> tree_file(u32 n, const std::vector<tree_record>& records) {
  return tree_file(n, static_cast<u32>(records.size()), records);
}

inline void write_bytes(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<u8> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every key of a sample has exactly one owner, and lookup names it.
inline void expect_one_owner_each(const zn_index_tree* t, u64 seed, int keys) {
  std::mt19937_64 random(seed);
  const u32 n = zn_index_tree_get_cycle_count(t);
  for (int k = 0; k < keys; ++k) {
    const u64 key = random();
    u32 owners = 0;
    u32 owner = 0;
    for (u32 c = 0; c < n; ++c) {
      if (zn_index_tree_owns_hash(t, c, key)) {
        ++owners;
        owner = c;
      }
    }
    ASSERT_EQ(owners, 1u) << "key " << key;
    ASSERT_EQ(zn_index_tree_get_cycle_of_hash(t, key), owner) << "key " << key;
  }
}

// A scratch directory, a captured log and the small profile; tree_ reads
// and writes "<dir>/index_tree.dat".
class TreeFixture : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (dir_.empty()) return;
    tree_ = zn_index_tree_create(nullptr, settings_, (dir_ + "/").c_str());
  }
  void TearDown() override {
    zn_index_tree_destroy(tree_);
    ScratchTest::TearDown();
  }
  std::string file() const { return p(ZN_INDEX_TREE_FILE_NAME); }
  bool warned(const std::string& part) const { return log_.has(LOG_WARNING, part); }

  zn_settings_small_testing::SmallSettings settings_;
  hx_disk_test::CapturedLog log_;
  zn_index_tree* tree_ = nullptr;
};

}  // namespace zn_index_tree_testing

#endif
