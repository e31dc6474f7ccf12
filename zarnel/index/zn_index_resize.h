// Resizing the index: the number of cycles follows the size the caller
// asks for. A grow splits the leaves of the tree breadth first until the
// index holds the cycles the size allows; a shrink merges the deepest
// siblings pass by pass, after a reorder that brings the cycles into tree
// order when they are not.
//
// Crash contract: the tree file is deleted (directory synced) before a
// reorder or a shrink first changes the data array, so an open after a
// crash rebuilds the tree from the cycle headers; each shrink pass writes
// its surviving siblings before the array is truncated.
//
// Thread safety: the caller holds the index alone (open, before any
// lookup); nothing else touches it during the call.
#ifndef ZARNEL_INDEX_ZN_INDEX_RESIZE_H
#define ZARNEL_INDEX_ZN_INDEX_RESIZE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_index;

// Grows or shrinks the open index toward `target_size` bytes of cycles.
// Returns an error stack the caller owns; 0 on success.
u64 zn_index_resize(zn_index* x, log_object* log, u64 target_size);

#endif
