// The checks a local store runs on itself while it opens: the clean-up
// after an unclean stop, and the cluster reuse table's check after the
// cluster reuse setting changed.
//
//   // the open, after the integrity object, inside a local transaction:
//   if (zn_integrity_is_checking(integrity))
//     es = zn_verify_cleanup_partial_deletes(pool, log, view, journal, nullptr, &status);
//   if (es == 0 && zn_verify_reuse_table_needed(pool))
//     es = zn_verify_reuse_table(pool, log, view, nullptr);
//
// The clean-up, in this order:
//   1. the cluster tree verify in recovery mode (placeholders trusted, the
//      body not read), full, over the clusters the master journal lists;
//      every cluster when the journal is incomplete (a journal file was
//      corrupt or missing); none when it is complete and lists none. A
//      journaled body whose size is not its header's (the crash tore it)
//      is taken with repair at its check-out: what it lost becomes
//      placeholders, which no later store matches. A cluster that cannot
//      even be loaded (6) does not end the clean-up: the clusters are then
//      checked one at a time, such a cluster gets the Warning "Cluster %u
//      could not be verified. Marked corrupt." and the cluster-table flag
//      corrupt, and *status is 1;
//   2. the integrity object's pending list dropped;
//   3. every BLOB sub-tree verified, index only;
//   4. the BLOB checks over the BLOBs the journal lists (every BLOB, fast,
//      when it is incomplete): *status 1 when one is corrupt;
//   5. every BLOB whose deletion was under way (a reference count 0, the
//      BLOB tree's deleting iterator) deleted from the BLOB tree: Warning
//      "Removed partially deleted BLOB %s." each; 6 and 17 on one BLOB give
//      the Warning "Failed to remove a partially deleted BLOB %s. Error
//      ignored." and the walk goes on; a 17 of the walk itself ends it with
//      the Warning "Transient error detected while cleaning up unreferenced
//      BLOBs. Cleanup did not complete." and is dropped (the clean-up is
//      then incomplete); a termination between BLOBs ends it with 10017;
//   6. the cluster view, the BLOB tree and the cluster table flushed;
//   7. only then, and only when nothing was left undone, the integrity
//      record cleared (zn_integrity_complete: the master journal emptied,
//      ZN_STATES_UNCLEAN_SHUTDOWN 0) and the states written.
// A BLOB sub-tree out of service (17 from steps 3, 4 or the BLOB tree's
// flush in 6: damage found in this open, whose repair the work queue runs
// once it exists) is no failure: Warning "Recovery could not check the BLOBs: a BLOB sub-tree is
// unavailable. The next open repeats it.", steps 5 and 6 still run, and
// step 7 is left out, so the journal and the unclean mark stay and the
// next open repeats the clean-up (success is returned).
// Durability: the journal and the unclean mark are what make the next
// open repeat the clean-up, so they are cleared only once what the
// clean-up did is on disk (step 7 after step 6). A clean-up that fails or
// is killed at any step before 7 leaves both as they were: the next open
// repeats it whole. A kill inside step 7 (journal emptied, state not yet
// written) leaves the unclean mark: the next open runs the clean-up over
// an empty list, which is cheap and sound.
//
// The reuse-table check: Notice "Cluster reuse table verify required due
// to settings change.", the cluster tree verify table-only over the
// clusters whose cluster-table compact flag is set, the view flushed, and
// on success ZN_STATES_STORE_COMPACT_CLUSTERS set from StoreCompactClusters
// and the states written (so the next open does not repeat it; a failure
// leaves the state, and the next open tries again).
//
// Both checks verify a few clusters with the cluster tree verify, whose
// run would end the online reference verification's last phase
// ("Verifying cluster table") as a verify of the whole table does; they
// leave that phase as they found it.
//
// Errors: error stacks the caller owns (0 is success): the failing step's
// error (10009 with VerifyThreadCount 0 and a cluster to check; 10017 on a
// termination); corruption found by the checks is not an error (it is in
// *status and in the BLOBs' and clusters' flags). `observer` may be NULL.
//
// Thread safety: the caller's thread, alone on the pool (the open, before
// the pool is handed out); the verify threads are the cluster tree
// verify's own.
#ifndef ZARNEL_MAINT_ZN_VERIFY_RECOVERY_H
#define ZARNEL_MAINT_ZN_VERIFY_RECOVERY_H

#include "halvex/foundation/hx_types.h"

struct hx_observe_t;
struct log_object;
struct zn_cluster_view;
struct zn_master_journal;
struct zn_zarnel;

// The clean-up after an unclean stop (see the top). *status is 0, or 1
// when a journaled cluster could not be loaded or a journaled BLOB is
// corrupt.
u64 zn_verify_cleanup_partial_deletes(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                      zn_master_journal* journal, hx_observe_t* observer,
                                      u32* status);

// The reuse table's check (see the top).
u64 zn_verify_reuse_table(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                          hx_observe_t* observer);

// Whether the reuse check is due: the stored ZN_STATES_STORE_COMPACT_CLUSTERS
// differs from what StoreCompactClusters asks. A state never set (a pool no
// store has run on) is set from the setting here and needs no check: no
// cluster was filled under another setting.
bool zn_verify_reuse_table_needed(zn_zarnel* pool);

#endif
