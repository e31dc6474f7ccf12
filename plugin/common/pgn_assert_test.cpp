// Built with NDEBUG on purpose: the plug-in's assertion must not depend on it.
#define NDEBUG 1
#include "plugin/common/pgn_assert.h"

#include <gtest/gtest.h>

namespace {

TEST(PgnAssert, HoldsInEveryBuildAndEvaluatesItsCondition) {
  int calls = 0;
  PGN_ASSERT(++calls == 1);
  EXPECT_EQ(calls, 1);
  int x = 3;
  EXPECT_DEATH(PGN_ASSERT(x == 2), "Assertion `x == 2' failed");
}

}  // namespace
