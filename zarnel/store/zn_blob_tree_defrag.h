// The driver of a BLOB sub-tree's defragmentation (zarnel/blob/
// zn_blob_defrag.h) on a local store: it checks the sub-tree, takes the
// pool's exclusive access around the two phases that need it, and keeps
// new BLOBs away from the sub-tree while it runs.
//
// Thread safety: one defragmentation per sub-tree at a time (the BLOB
// tree's defrag mark says which run); the transaction is the caller's and
// used by this thread alone.
#ifndef ZARNEL_STORE_ZN_BLOB_TREE_DEFRAG_H
#define ZARNEL_STORE_ZN_BLOB_TREE_DEFRAG_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_transaction;

// Defragments sub-tree n of the transaction's pool's BLOB tree:
//   1. under the tree's sub-tree mutex: 8 "BLOB sub-tree 0x%08X does not
//      exist." past the sub-tree count, 1 "BLOB sub-tree 0x%08X is not
//      open.", 17 "BLOB sub-tree 0x%08X is corrupt."; when the tree has
//      exactly one sub-tree, a second is added first so stores go on
//      (at the maximum of one, stores answer 17 while this runs);
//   2. the pool's exclusive access (access mode 3), the sub-tree marked as
//      being defragmented, prepare, the access released;
//   3. the copy, with stores, retrieves and deletes going on;
//   4. the exclusive access again (waiting for the pool's access when the
//      transaction does not get it), finish, the access released;
//   5. the mark cleared.
// Returns the first error (the live sub-tree is then as it was). The
// transaction must hold no operation.
u64 zn_blob_tree_defrag_sub_tree(zn_transaction* transaction, log_object* log, u32 n);

#endif
