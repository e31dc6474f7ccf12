// defrag, client half: asks the server to defragment one sub-tree of the
// BLOB tree of the store behind the session.
//
// Wire: "defrag" (lower case, as peers send it) on channel 0, the u32
// sub-tree number on channel 1; the answer is an error record on channel 0.
//
// Errors: the server's error, or 10021 "Network connection lost." when the
// transaction fails (a server that closes without a record included).
#ifndef ZARNEL_ADMIN_ZN_TRANS_DEFRAG_H
#define ZARNEL_ADMIN_ZN_TRANS_DEFRAG_H

#include "halvex/foundation/hx_types.h"

struct transact_t;

u64 zn_trans_defrag_client(transact_t* t, u32 sub_tree);

#endif
