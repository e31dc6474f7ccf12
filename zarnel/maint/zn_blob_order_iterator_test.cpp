// The BLOB order of one sub-tree on a bare BLOB tree (no pool): its
// elements, and an unavailable sub-tree answered at once, so a liberation
// that meets one ends its pass instead of waiting where no cancel reaches.
#include "zarnel/maint/zn_blob_order_iterator.h"

#include <gtest/gtest.h>

#include "halvex/disk/hx_miscsys.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_tree_testing.h"

namespace {
namespace zn_blob_order_iterator_test {

using zn_blob_tree_testing::Instance;
using zn_blob_tree_testing::tag_of;

class BlobOrderSubTree : public zn_blob_tree_testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    if (IsSkipped()) return;
    make(2, false);
    for (u8 i = 1; i <= 3; i++) {
      Instance in;
      in.tag = tag_of(i);
      put(1, in);
    }
  }
  // load_sub_tree's code and length (0 on failure, which leaves *out NULL).
  std::pair<u32, u64> load(u32 sub) {
    zn_blob_order_iterator* order = nullptr;
    const u64 es = zn_blob_order_iterator_load_sub_tree(tree_, log_.get(), sub, &order);
    u32 code = 0;
    if (es != 0) {
      code = es_code(es);
      es_free(es);
      EXPECT_EQ(order, nullptr);
    }
    const u64 length = order != nullptr ? zn_blob_order_iterator_get_length(order) : 0;
    zn_blob_order_iterator_destroy(order);
    return {code, length};
  }
};

TEST_F(BlobOrderSubTree, AnUnavailableSubTreeAnswers17AtOnce) {
  EXPECT_EQ(load(1), std::make_pair(0u, u64{3}));
  EXPECT_EQ(load(0), std::make_pair(0u, u64{0}));
  corrupt(1);
  // Raised so that a wait for the sub-tree would end (with 10017) rather
  // than hang the test.
  volatile u8 terminate = 1;
  ms_set_thread_terminate_flag(&terminate);
  const auto unavailable = load(1);
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(unavailable.first, ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(load(0), std::make_pair(0u, u64{0}));
}

}  // namespace zn_blob_order_iterator_test
}  // namespace
