// Bulk pre-allocation under the crash seam: a tree opened over a store
// holding the body of cluster 1 pre-allocates clusters 2-7 (a new leaf
// directory for 5-7 included) and closes, ended (killed, failed with EIO or
// ENOSPC, or cut off by a power cut) at each of its file operations in turn.
// On reopen the tree opens without an assertion, its highest cluster lies
// within what was asked, no placeholder reads as a body, cluster 1 still
// reads whole, and the same request runs again. A request that returned
// left all its placeholders, or, when it failed, none.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_body_tree_testing.h"

namespace {
namespace zn_cluster_body_tree_crash_test {

using zn_cluster_body_tree_testing::Bench;
using zn_cluster_body_tree_testing::Shape;

constexpr u64 kBody = 65536;
constexpr u64 kFirstBody = 1024;  // cluster 1's body, written before the run

class BodyTreeCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (b_.root().empty()) GTEST_SKIP() << Bench::skip_reason();
    root_ = b_.scratch() + "/store";
  }

  // Before the run: the store with cluster 1's body, its directories and
  // entries synced.
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn_cluster_body_tree* tree = b_.open_tree();
    ASSERT_NE(tree, nullptr);
    ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree, nullptr, 1));
    zn_cluster_body* body = nullptr;
    ZN_ASSERT_OK(zn_cluster_body_create_sized(nullptr, "TEST", kFirstBody, &body));
    for (u64 i = 0; i < kFirstBody; i++) zn_cluster_body_get_data(body)[i] = static_cast<u8>(i);
    i64 change = kFirstBody;
    ZN_EXPECT_OK(zn_cluster_body_tree_write(tree, nullptr, 1, body, false, &change));
    zn_cluster_body_destroy(body);
    b_.close_tree(true);
  }

  // The child: open, pre-allocate 2-7, close with a sync. 0 when all
  // returned success; 1 when the request failed, 2 when opening or closing
  // did (a failed operation there is the store's to report, not a fault).
  int work() {
    zn_cluster_body_tree* tree = nullptr;
    u64 es = b_.open(&tree);
    if (es != 0) return es_free(es), 2;
    es = zn_cluster_body_tree_preallocate(tree, nullptr, 2, 6, kBody);
    const int result = es == 0 ? 0 : 1;
    if (es != 0) es_free(es);
    es = zn_cluster_body_tree_destroy(tree, nullptr, true);
    if (es != 0) return es_free(es), 2;
    return result;
  }

  void check(const hx_crash::Outcome& out) {
    SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    zn_cluster_body_tree* tree = b_.open_tree();
    ASSERT_NE(tree, nullptr);
    EXPECT_GE(zn_cluster_body_tree_get_highest_cluster(tree), 1u);
    EXPECT_LE(zn_cluster_body_tree_get_highest_cluster(tree), 7u);
    for (u32 c = 1; c <= 7; c++) {
      SCOPED_TRACE(c);
      zn_cluster_body* body = zn_cluster_body_create();
      ZN_EXPECT_OK(zn_cluster_body_tree_read(tree, nullptr, c, body));
      EXPECT_EQ(zn_cluster_body_get_size(body), c == 1 ? kFirstBody : 0u);
      zn_cluster_body_destroy(body);
      // What a returned request left: all its placeholders or none. (A
      // power cut may take placeholders back: their entries are never
      // synced, and nothing relies on them surviving.)
      if (c == 1 || !out.completed || out.fault == HX_SEAM_POWER_CUT) continue;
      const i64 size = zn_cluster_body_tree_testing::file_size(b_.path(c));
      if (out.result == 0) {
        EXPECT_EQ(size, 0);
      } else if (out.result == 1) {
        EXPECT_EQ(size, -1);
      }
    }
    ZN_EXPECT_OK(zn_cluster_body_tree_preallocate(tree, nullptr, 2, 6, kBody));
    b_.close_tree(false);
  }

  Bench b_{Shape::kSmall, true};
  std::string root_;
};

TEST_F(BodyTreeCrash, APreallocationEndedAnywhereLeavesNoBodyBehind) {
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_GT(ops, 6u);
  }
}

}  // namespace zn_cluster_body_tree_crash_test
}  // namespace
