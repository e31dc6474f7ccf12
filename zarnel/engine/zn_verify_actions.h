// The words of a repository verification that both sides of the wire
// share: the action mask (one bit per action), the verify statuses, and
// the two checks a request's mask passes before anything runs. The server
// halves of the verify transactions refuse a mask here without reaching
// the store; the verification itself (maint/) asserts on the same checks.
//
// Pure values and predicates: no state, any thread.
#ifndef ZARNEL_ENGINE_ZN_VERIFY_ACTIONS_H
#define ZARNEL_ENGINE_ZN_VERIFY_ACTIONS_H

#include "halvex/foundation/hx_types.h"

// One bit per action of a repository verification (maint's
// zn_verify_action_name gives the shown name). 0x8000 is no action.
enum : u32 {
  ZN_VERIFY_CLUSTERS = 0x1,                               // "Clusters"
  ZN_VERIFY_BLOB_INDEX = 0x2,                             // "BLOB Index"
  ZN_VERIFY_BLOB_DATA = 0x4,                              // "BLOB Data"
  ZN_VERIFY_INDEX_BLOCKLET_REFERENCES = 0x8,              // "Index Blocklet References"
  ZN_VERIFY_INDEX_CLUSTER_REFERENCES = 0x10,              // "Index Cluster References"
  ZN_VERIFY_BLOCKLET_REFERENCES = 0x20,                   // "Blocklet References"
  ZN_VERIFY_CLUSTER_TABLE = 0x40,                         // "Cluster Table"
  ZN_VERIFY_CLUSTERS_FAST = 0x80,                         // "Clusters (fast)"
  ZN_VERIFY_INDEX_FAST = 0x100,                           // "Index (fast)"
  ZN_VERIFY_REPOPULATE_INDEX = 0x200,                     // "Repopulate Index"
  ZN_VERIFY_BLOB_DATA_FAST = 0x400,                       // "BLOB Data (fast)"
  ZN_VERIFY_STATISTICS = 0x800,                           // "Statistics"
  ZN_VERIFY_CLUSTER = 0x1000,                             // "Cluster"
  ZN_VERIFY_CLUSTER_FAST = 0x2000,                        // "Cluster (fast)"
  ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE = 0x4000,          // "Blocklet References Online"
  ZN_VERIFY_BLOCKLET_REFERENCES_ONLINE_RESUME = 0x10000,  // "... Online (resume)"
};
// Every bit a valid mask may hold.
inline constexpr u32 ZN_VERIFY_ACTIONS_ALL = 0x17FFF;

// Verify statuses.
enum : u32 {
  ZN_VERIFY_STATUS_OK = 0,
  ZN_VERIFY_STATUS_CORRUPT = 1,
  ZN_VERIFY_STATUS_ERROR = 2,
  ZN_VERIFY_STATUS_REQUESTED = 3,  // a one-cluster verify queued and not waited for
};

// A mask is valid when it is 0 or holds no bit outside ZN_VERIFY_ACTIONS_ALL.
bool zn_verify_actions_valid(u32 mask);
// Exactly ZN_VERIFY_CLUSTER or ZN_VERIFY_CLUSTER_FAST.
bool zn_verify_actions_is_cluster(u32 mask);

#endif
