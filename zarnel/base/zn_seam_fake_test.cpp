/*
 * Checks that the slot is empty before and after a registration's scope, holds the registered fake
 * within it, and refuses a second one meanwhile.
 */
#include "zarnel/base/zn_seam_fake.h"

#include <gtest/gtest.h>

#include "halvex/foundation/hx_assert.h"

namespace {
namespace zn_seam_fake_test {

struct ProbeFake {
  virtual ~ProbeFake() = default;
};

// One fake per interface, for one scope.
TEST(SeamFake, ARegisteredFakeIsFoundForOneScope) {
  EXPECT_EQ(zn::seam_fake<ProbeFake>(), nullptr);
  {
    ProbeFake fake;
    zn::scoped_seam_fake<ProbeFake> registered(&fake);
    EXPECT_EQ(zn::seam_fake<ProbeFake>(), &fake);
    ProbeFake second;
    EXPECT_EQ(hx::assertion_message([&] { zn::scoped_seam_fake<ProbeFake> again(&second); }),
              "A seam fake is already registered.");
    // The refused registration must leave the slot alone: the exchange stores only over NULL.
    EXPECT_EQ(zn::seam_fake<ProbeFake>(), &fake);
  }
  EXPECT_EQ(zn::seam_fake<ProbeFake>(), nullptr);
}

}  // namespace zn_seam_fake_test
}  // namespace
