// The start's removal of unused bodies under the crash seam: a store holds
// the body of cluster 1 and placeholders an earlier run pre-allocated for
// 2-7 (two leaf directories); a start opens the tree, removes the unused
// placeholders and closes with a sync, ended (killed, failed with EIO or
// ENOSPC, or cut off by a power cut) at each of its file operations in
// turn. The next start opens without an assertion, finishes the removal,
// and leaves cluster 1's body whole and no placeholder behind (after a
// power cut, none holding bytes: the image does not keep allocations).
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
#include "zarnel/cluster/zn_cluster_preallocator.h"

namespace {
namespace zn_cluster_preallocator_crash_test {

using zn_cluster_body_tree_testing::Bench;
using zn_cluster_body_tree_testing::file_exists;
using zn_cluster_body_tree_testing::Shape;

constexpr u64 kFirstBody = 1024;  // cluster 1's body

class ClusterPreallocatorCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (b_.root().empty()) GTEST_SKIP() << Bench::skip_reason();
    root_ = b_.scratch() + "/store";
  }

  // Before the run: cluster 1's body and the placeholders of 2-7.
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
    ZN_ASSERT_OK(zn_cluster_body_tree_preallocate(tree, nullptr, 2, 6,
                                                  zn_cluster_body_tree_get_allocation_size(tree)));
    b_.close_tree(true);
  }

  // The child: a start's open, removal and close. 0 when all succeeded, 1
  // when the removal failed, 2 when opening or closing did.
  int work() {
    zn_cluster_body_tree* tree = nullptr;
    u64 es = b_.open(&tree);
    if (es != 0) return es_free(es), 2;
    es = zn_cluster_preallocator_remove_unused(tree, nullptr);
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
    ZN_EXPECT_OK(zn_cluster_preallocator_remove_unused(tree, nullptr));
    zn_cluster_body* body = zn_cluster_body_create();
    ZN_EXPECT_OK(zn_cluster_body_tree_read(tree, nullptr, 1, body));
    ASSERT_EQ(zn_cluster_body_get_size(body), kFirstBody);
    for (u64 i = 0; i < kFirstBody; i++)
      ASSERT_EQ(zn_cluster_body_get_data(body)[i], static_cast<u8>(i)) << i;
    zn_cluster_body_destroy(body);
    if (out.fault == HX_SEAM_POWER_CUT) {
      // The image keeps a file's bytes, not the space asked for beyond its
      // length: a placeholder that comes back is a plain empty file, which
      // the walk leaves alone (no space allocated). It must hold nothing.
      for (u32 c = 2; c <= 7; c++) {
        const i64 size = zn_cluster_body_tree_testing::file_size(b_.path(c));
        EXPECT_TRUE(size == -1 || size == 0) << c;
      }
    } else {
      EXPECT_EQ(zn_cluster_body_tree_get_highest_cluster(tree), 1u);
      for (u32 c = 2; c <= 7; c++) EXPECT_FALSE(file_exists(b_.path(c))) << c;
    }
    b_.close_tree(false);
  }

  Bench b_{Shape::kSmall, true};
  std::string root_;
};

TEST_F(ClusterPreallocatorCrash, ARemovalEndedAnywhereIsFinishedByTheNextStart) {
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_GE(ops, 6u);
  }
}

}  // namespace zn_cluster_preallocator_crash_test
}  // namespace
