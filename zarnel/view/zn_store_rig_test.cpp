#include "zarnel/view/zn_store_rig_testing.h"

#include <gtest/gtest.h>

namespace {

using zn_view_testing::StorePool;
using zn_view_testing::StoreRigOptions;

TEST(StoreRig, OpensAndCloses) {
  StorePool pool;
  ASSERT_EQ(pool.open(StoreRigOptions{}), "");
  EXPECT_TRUE(pool.created());
  EXPECT_EQ(pool.close(), "");
  StoreRigOptions again;
  again.root = pool.root();
  ASSERT_EQ(pool.open(again), "");
  EXPECT_FALSE(pool.created());
  EXPECT_EQ(pool.close(), "");
  printf("%s", pool.log_text().c_str());
}

}  // namespace
