// The misbehaving-appliance matrix against the single-threaded plug-in
// objects (sim_matrix_testing.h), with the simulator built over them too.
#include "tools/appliance/sim_matrix_testing.h"

namespace {

TEST(OpenCloseMatrix, EveryMessageTimesEveryFaultSingleThreaded) {
  EXPECT_EQ(KORVANE_MT, 0);
  sim_matrix::Matrix().run();
}

}  // namespace
