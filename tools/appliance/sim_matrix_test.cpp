// The misbehaving-appliance matrix against the multi-threaded plug-in
// objects (sim_matrix_testing.h).
#include "tools/appliance/sim_matrix_testing.h"

namespace {

TEST(OpenCloseMatrix, EveryMessageTimesEveryFaultMultiThreaded) {
  EXPECT_EQ(KORVANE_MT, 1);
  sim_matrix::Matrix().run();
}

}  // namespace
