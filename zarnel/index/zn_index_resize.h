// Resizing the index: its size (cycle size x cycle count) follows the size
// the opening asks for.
//
// Before either direction every cycle is flushed (not into the disk cache)
// and unloaded, and the disk cache's pending changes are merged into the
// data array ("Merging disk cache into index"), so the array alone holds
// every entry. Afterwards the index is loaded again in parallel
// (zn_index_load.h) when it had been loaded before.
//
// Growing ("Growing index"): ceil((T - S) / Q) splits, breadth first: every
// leaf of the tree is split once before any new leaf is.
//
// Shrinking ("Shrinking index"): first the cycles are renumbered into the
// tree's canonical order when they are not ("The index is already
// ordered." otherwise): a full copy into the array "index_data_reorder",
// which needs the array's size free in the index directory, else code
// 10007 before the copy exists. Then ceil((S - T) / Q) cycles go from the
// end, in passes of at most 1024 rounded down to a multiple of
// IndexFileCount: each last cycle is merged into its sibling and its leaf
// folded into the sibling's. A tree that is not balanced enough for the
// next fold (the last cycle is not the deepest, or a header disagrees with
// the tree) ends the shrink early with the Warning "Index is not yet
// ordered properly. Shrinking aborted."; the index keeps the size reached
// and that is success.
//
// Crash contract: the disk cache's records of a run of cycles are consumed
// only after the merged cycles are written and synced (a kill between
// leaves them present, and applying them again changes nothing). Before a
// reorder or a shrink first changes the data array the tree file is
// deleted and the directory synced, so an open after a kill rebuilds the
// tree from the cycle headers and never trusts a tree that no longer
// describes the array. A shrink pass writes and syncs its merged siblings
// before it truncates the array, so the entries of the cycles it removes
// are on disk in their new owners first. A reorder syncs its copy before
// the old array is deleted; a kill between leaves the copy alone, and the
// open moves it into place. After a merge or a shrink the index cache is
// registered afresh from the tree, so its counts are the cycles' own.
//
// Errors: every failure gets "Error resizing index." (the reorder's first
// "Error reordering index cycles."). A requested termination (10017)
// still writes the tree file before it is returned. On error the index may
// hold no open file (a failed reorder) and may only be closed.
//
// Thread safety: called by zn_index_open only, before any other thread can
// reach the index; it takes the per-cycle locks only to flush, unload and
// split.
#ifndef ZARNEL_INDEX_ZN_INDEX_RESIZE_H
#define ZARNEL_INDEX_ZN_INDEX_RESIZE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_index;

// Grows or shrinks the open index toward `target_size` bytes. Asserts
// "Can't resize the index to an unlimited size." for 0 and "Can't shrink
// to a bigger size." for the current size. The caller owns the error.
u64 zn_index_resize(zn_index* x, log_object* log, u64 target_size);

// Test seam: where the reorder learns the free bytes of a directory (the
// shape of file_get_free_space). NULL restores the file system's answer.
// Not for use while a resize runs.
using zn_index_free_space_fn = u64 (*)(const char* directory, u64* bytes);
void zn_index_resize_set_free_space(zn_index_free_space_fn fn);

#endif
