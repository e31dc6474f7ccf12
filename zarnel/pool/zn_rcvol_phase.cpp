/*
 * Maps a phase word to its text and tells whether it is one of the two rebuilding phases; the
 * online test runs the pool's stored word through the same predicate.
 */
#include "zarnel/pool/zn_rcvol_phase.h"

#include "zarnel/pool/zn_states.h"

const char* zn_rcvol_phase_name(i64 phase) {
  switch (phase) {
    case ZN_RCVOL_PHASE_IDLE:
      return "Idle";
    case ZN_RCVOL_PHASE_PREPARING:
      return "Preparing pool";
    case ZN_RCVOL_PHASE_REBUILDING:
      return "Rebuilding references";
    case ZN_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE:
      return "Verifying cluster table";
    // A word of 0 lands here, not on Idle.
    default:
      return "Unknown";
  }
}

bool zn_rcvol_phase_is_rebuilding(i64 phase) {
  return phase == ZN_RCVOL_PHASE_PREPARING || phase == ZN_RCVOL_PHASE_REBUILDING;
}

bool zn_verify_references_online_is_rebuilding(zn_states* states) {
  return zn_rcvol_phase_is_rebuilding(zn_states_get(states, ZN_STATES_RCVOL_PHASE));
}
