// The online verification's phases: names, and which of them rebuild
// reference counts, read from the words and from a pool's states.
#include "zarnel/pool/zn_rcvol_phase.h"

#include <gtest/gtest.h>

#include "zarnel/pool/zn_states.h"

namespace {
namespace zn_rcvol_phase_test {

TEST(RcvolPhase, NamesAndRebuilding) {
  const struct {
    i64 phase;
    const char* name;
    bool rebuilding;
  } cases[] = {
      {ZN_RCVOL_PHASE_IDLE, "Idle", false},
      {ZN_RCVOL_PHASE_PREPARING, "Preparing pool", true},
      {ZN_RCVOL_PHASE_REBUILDING, "Rebuilding references", true},
      {ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE, "Verifying cluster table", false},
      {0, "Unknown", false},
      {0x0BF1F11B, "Unknown", false},
  };
  zn_states* states = zn_states_create();
  EXPECT_FALSE(zn_verify_references_online_is_rebuilding(states)) << "a new pool is idle";
  for (const auto& c : cases) {
    EXPECT_STREQ(zn_rcvol_phase_name(c.phase), c.name);
    EXPECT_EQ(zn_rcvol_phase_is_rebuilding(c.phase), c.rebuilding) << c.name;
    zn_states_set(states, ZN_STATES_RCVOL_PHASE, c.phase);
    EXPECT_EQ(zn_verify_references_online_is_rebuilding(states), c.rebuilding) << c.name;
  }
  zn_states_destroy(states);
}

}  // namespace zn_rcvol_phase_test
}  // namespace
