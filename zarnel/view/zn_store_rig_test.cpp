#include "zarnel/view/zn_store_rig_testing.h"

#include <gtest/gtest.h>

namespace {

using zn_view_testing::StorePool;
using zn_view_testing::StoreRigOptions;

TEST(StoreRig, OpensAndCloses) {
  StorePool pool;
  EXPECT_EQ(pool.open(StoreRigOptions{}), "");
  EXPECT_EQ(pool.close(), "");
}

}  // namespace
