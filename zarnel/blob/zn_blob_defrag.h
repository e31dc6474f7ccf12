// Defragmentation of one BLOB sub-tree (zn_blob_bplus_tree.h): every strand
// is copied, in the order its first segment lies in the live data heap,
// into a fresh strand system in D_defrag, and D_defrag then takes D's place
// (zn_blob_subtree_dirs.h). The copy's heap holds each BLOB's header and
// records together, in heap order, without the holes the live heap has
// collected.
//
// Phases, driven by the store's zn_blob_tree_defrag_sub_tree:
//   prepare  under the pool's exclusive access: leftovers of an earlier
//            run deleted, the strand order iterator built over the live
//            system (the list of what to copy), an empty sub-tree made in
//            D_defrag and opened as the copy, the progress report started.
//   run      without exclusive access: BlobTreeDefragThreadCount workers
//            "defrag_0", "defrag_1"... claim entries of the list and copy
//            them while BLOBs are read, rewritten and deleted on the live
//            sub-tree. New BLOBs go elsewhere (the BLOB tree's defrag mark).
//   finish   under the pool's exclusive access again: with an error the copy
//            is discarded and the live sub-tree stays as it was; without,
//            the live files are closed, the directories swapped, the copy
//            opened as the sub-tree, the old files deleted.
//
// Keeping the copy current. A header write, a header replace and a delete
// on the live sub-tree call the mirror functions below once their finish
// step released the sub-tree's mutex: what was already copied gets the same
// change in the copy; what was not is left for its worker, which copies the
// current state. Each worker holds the BLOB space's Read lock on the tag it
// copies, and writers hold Write or Delete locks, so a worker and a writer
// of one BLOB never overlap; the defrag mutex orders the rest. A header
// write moves the strand's head (the new head is stored before the old is
// freed), so the defragmentation remembers where each rewritten strand now
// starts, for its worker and for the next mirror.
//
// Errors: error stacks with block-store numbers. Damage met on the live
// side while copying makes the sub-tree corrupt (17) like any other
// operation; a cancelled transaction or a terminating server stops the
// workers with 10017 (zn_progress_update_check_cancel). A failed
// defragmentation leaves the live sub-tree as it was and no D_defrag.
//
// Locking: the defragmentation state lives in the sub-tree object, guarded
// by its "BLOB sub-tree defrag mutex", which is never held together with
// the sub-tree's "BLOB B+ tree mutex". Closing a sub-tree with a
// defragmentation attached asserts.
//
// Thread safety: prepare, run and finish are called in that order by one
// thread; the mirror functions from any thread. The log given to prepare
// (never NULL: the progress report writes to it) must outlive finish.
#ifndef ZARNEL_BLOB_ZN_BLOB_DEFRAG_H
#define ZARNEL_BLOB_ZN_BLOB_DEFRAG_H

#include <vector>

#include "halvex/foundation/hx_types.h"

struct hx_block;
struct hx_strand;
struct hx_strand_system;
struct log_object;
struct zn_blob_bplus_tree;

// Makes the copy. Errors: 7 "Can not run defragmentation: no BLOB space
// object." (nothing done); a leftover D_defrag or D_temp that cannot be
// deleted ("Error removing residual directory."); 17 for a sub-tree that
// is not open or corrupt; a failure building the list or the copy, after
// which finish has already run (the copy deleted). On success the state is
// attached and the caller must call run, then finish.
u64 zn_blob_bplus_tree_defrag_prepare(zn_blob_bplus_tree* tree, log_object* log);

// Runs the workers and waits for them. Returns their first error (the
// copy is then incomplete; finish discards it), else flushes the copy with
// sync and returns that flush's error. Error 10009 when no worker thread
// could start. REQUIRES: a successful prepare.
u64 zn_blob_bplus_tree_defrag_run(zn_blob_bplus_tree* tree, log_object* log);

// Ends the defragmentation with `es` (the error so far, or 0; taken over)
// and detaches the state in every case. With an error, or a copy that
// cannot be closed, D_defrag is deleted and the live sub-tree is
// untouched. Without, the swap: 17 when the sub-tree became corrupt
// meanwhile; a failure to close the live files or to rename reopens the
// old D. A copy that cannot be opened as the new D makes the sub-tree
// corrupt (its handler called). Returns `es` merged with this call's own
// error; 0 when the swap was made. The progress report logs completion
// or failure. REQUIRES: the pool's exclusive access and no BLOB store,
// iterator or strand open on the sub-tree.
u64 zn_blob_bplus_tree_defrag_finish(zn_blob_bplus_tree* tree, u64 es, log_object* log);

// True while a defragmentation state is attached (between prepare and
// finish).
bool zn_blob_bplus_tree_defrag_is_active(zn_blob_bplus_tree* tree);

// ------------------------------------------------------------ mirroring
// Called by the records module (zn_blob_store.cpp) after a change on the
// live sub-tree succeeded, outside the sub-tree's mutex. Each does nothing
// when no defragmentation is attached.

// What a header change did to the live strand.
struct zn_blob_defrag_header_change {
  const hx_block* old_key;        // the strand's key before the change
  u64 old_address;                // its head's address before the change
  const hx_block* new_key;        // the key after it (a replace may change it)
  u64 new_address;                // the head's address after it
  const hx_block* user_data;      // the index entry's new fixed part
  const hx_block* tagged_header;  // the new first segment; NULL: only the fixed part changed
  bool allow_resize;              // a replace: the first segment may change length
};

// Repeats a header write or replace on the copy when the strand was
// already copied (logs "A copy of strand %s is missing." when claimed but
// not copied yet, "Strand %s is missing from the defrag directory." when
// the copy cannot be found, and does nothing more). An error of the copy
// fails the defragmentation (the workers stop, finish discards the copy)
// and is returned translated for the caller to log: the live change
// stands.
u64 zn_blob_bplus_tree_defrag_mirror_header(zn_blob_bplus_tree* tree,
                                            const zn_blob_defrag_header_change& change,
                                            log_object* log);

// Deletes the copy of a strand deleted on the live sub-tree (key and head
// address as they were before the delete) and marks its entry as having
// no copy. Errors as for a header write.
u64 zn_blob_bplus_tree_defrag_mirror_delete(zn_blob_bplus_tree* tree, const hx_block* key,
                                            u64 address, log_object* log);

// ------------------------------------------------------------ for tests

// How a worker's copy of one strand is made: the strand-system call by
// default. Test seam to inject a failure mid-copy (NULL restores it).
typedef u64 (*zn_blob_defrag_copy_fn)(hx_strand_system* copy, const hx_block* key,
                                      const hx_block* user_data,
                                      const std::vector<hx_block>& segments, log_object* log,
                                      hx_strand** out);
void zn_blob_defrag_set_copy_function(zn_blob_defrag_copy_fn fn);

#endif
