// Comparing two stored blocklets over the fake cluster store: by their
// bytes or by their full hashes, the same blocklet without a read, a
// blocklet its cluster lacks, a cluster that cannot be checked out.
#include "zarnel/blob/zn_compare_blocklets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"

namespace {
namespace zn_compare_blocklets_test {

using zn_cluster_store_testing::FakeClusterStore;
using zn_cluster_store_testing::StoredBlocklet;

TEST(CompareBlocklets, ByDataAndByHash) {
  zn_cluster_testing::Pool pool;
  FakeClusterStore store(pool.settings(), pool.states(), pool.statistics());
  zn_cluster_store_testing::Registered on(&store);
  const u32 c1 = store.add_cluster();
  const u32 c2 = store.add_cluster();
  const std::vector<u8> x(3000, 'x'), y(3000, 'y');
  const StoredBlocklet a = store.add_blocklet(c1, x);
  const StoredBlocklet same_elsewhere = store.add_blocklet(c2, x);
  const StoredBlocklet other = store.add_blocklet(c2, y);
  // A damaged copy: its hash still names the data, its bytes fail their
  // check.
  const StoredBlocklet damaged = store.add_blocklet(store.add_cluster(), x);
  store.corrupt_bytes(damaged.cluster, damaged.index);
  const u32 id = static_cast<u32>(zn_settings_get_hash_function(pool.settings()));

  struct Case {
    const char* name;
    StoredBlocklet left, right;
    bool data;
    u32 code;
    bool equal;
    u64 check_outs;  // the comparison's own
  };
  StoredBlocklet missing = other;
  missing.key ^= 0x5A5A;
  const std::vector<Case> cases = {
      {"one blocklet, nothing read", a, a, true, 0, true, 0},
      {"same data in two clusters", a, same_elsewhere, true, 0, true, 2},
      {"other data", a, other, true, 0, false, 2},
      {"same hash in two clusters", a, same_elsewhere, false, 0, true, 2},
      {"other hash", a, other, false, 0, false, 2},
      {"a damaged copy, by data", a, damaged, true, ZN_ERROR_CORRUPTION, false, 2},
      {"a damaged copy, by hash", a, damaged, false, 0, true, 2},
      {"a blocklet its cluster lacks", a, missing, true, ZN_ERROR_CORRUPTION, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u64 before = store.counts().check_outs;
    bool equal = !c.equal;
    const u64 es = compare_blocklet_data(id, nullptr, nullptr, c.data, c.left.cluster, c.left.key,
                                         c.right.cluster, c.right.key, &equal);
    EXPECT_EQ(es_code_or_zero(es), c.code);
    if (c.right.key == missing.key) {
      const std::string text = es_text(es, 3);
      EXPECT_NE(text.find("does not contain blocklet with partial hash"), std::string::npos);
      EXPECT_NE(text.find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
    }
    if (es != 0) es_free(es);
    EXPECT_EQ(equal, c.equal);
    EXPECT_EQ(store.counts().check_outs - before, c.check_outs);
  }

  // A check-out that fails: its error, and nothing left checked out (the
  // next comparison of that cluster would wait for ever otherwise).
  store.fail_check_out(c2, ZN_ERROR_STORE_IO);
  bool equal = true;
  u64 es = compare_blocklet_data(id, nullptr, nullptr, true, a.cluster, a.key,
                                 same_elsewhere.cluster, same_elsewhere.key, &equal);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_STORE_IO);
  es_free(es);
  EXPECT_FALSE(equal);
  es = compare_blocklet_data(id, nullptr, nullptr, true, a.cluster, a.key, same_elsewhere.cluster,
                             same_elsewhere.key, &equal);
  EXPECT_EQ(es_code_or_zero(es), 0u);
  EXPECT_TRUE(equal);
}

}  // namespace zn_compare_blocklets_test
}  // namespace
