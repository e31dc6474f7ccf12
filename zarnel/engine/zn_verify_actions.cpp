/*
 * Answers two questions about a verification mask with plain bit tests.
 */
#include "zarnel/engine/zn_verify_actions.h"

bool zn_verify_actions_valid(u32 mask) { return (mask & ~ZN_VERIFY_ACTIONS_ALL) == 0; }

// Both bits together, 0x3000, give false.
bool zn_verify_actions_is_cluster(u32 mask) {
  return mask == ZN_VERIFY_CLUSTER || mask == ZN_VERIFY_CLUSTER_FAST;
}
