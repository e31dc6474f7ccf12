// Repository verification of a local store: the stages an action mask
// selects, run one after another inside the caller's local transaction,
// under the access-lock modes each stage needs, with the store's
// statistics recomputed and corrected; and the one-BLOB and one-cluster
// verifies of the VerifyBLOB and VerifyCluster requests.
//
//   u32 status = 0;
//   es = zn_verify_repository(t, log, ZN_VERIFY_DEPTH_FULL, false, nullptr, &status);
//   // es 0: status 0 (OK) or 1 (Corrupt: some BLOB's data is missing)
//   // es != 0: status 2, the last line "Error verifying the repository."
//
// The stages, in the order they run (maint/zn_verify_blobs.h names the
// bits): the index cycle check (0x100, or within the depths); the cluster
// tree verify (0x1 full, 0x80 fast, 0x40 table only); every BLOB sub-tree
// (0x2); every BLOB's blocklet list (0x4, or 0x400 fast); the online
// reference verification's start or resume (0x4000, 0x10000); with 0x1
// and 0x4 the statistics fix and the integrity record cleared; the
// statistics recomputed (0x800); the index cycle check and the cluster
// header links check (0x8); then the exclusive stages, which run only
// alone or within the Full depth: index entry links (0x10), repopulation
// (0x200, alone) and the offline reference verification (0x20). A mask
// holding an exclusive stage beside other stages (other than the Full
// depth) runs the others and skips it.
//
// Access modes: shared read for the checking stages, exclusive write for
// the statistics stages, exclusive read for the exclusive stages; a second
// repository verify of the store is refused with 10019 "Repository verify
// operation is already running.".
//
// Observations: when the transaction has an observe object, "Verify Depth"
// ("Unavailable", then "Data", "Index", "Full" as the depths' stages
// begin), "Verify Status" (the status as text) and the three stage lists
// are published while the verify runs and removed at its end.
//
// Statistics: the verify snapshots the store's statistics when it starts
// and fills a computed set as it walks; the fix adds to the computed set
// what the store changed meanwhile (other sessions storing) before it
// corrects the store, so a concurrent store keeps its counts.
//
// Errors: error stacks the caller owns (0 is success), with the block
// store's codes: 5 BLOB not found, 6 corruption, 7 unsupported (analysis
// pool; repopulating a non-empty index), 8 invalid argument, 10017
// cancelled, 10019 a verify already running. Corruption found by the BLOB
// stages is a status of 1, not an error. A mask with a bit outside
// ZN_VERIFY_ACTIONS_ALL asserts "Unknown verify actions."; a mask holding
// both RCVOL bits, or a resume with a cluster list, is a client's error: 8
// before anything runs.
//
// Thread safety: every call runs on the caller's thread inside the
// caller's transaction; it takes and gives back the transaction's
// access-lock operation itself (none may be held on entry).
#ifndef ZARNEL_MAINT_ZN_VERIFY_H
#define ZARNEL_MAINT_ZN_VERIFY_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct zn_cluster_view;
struct zn_states;
struct zn_statistics;
struct zn_transaction;
struct zn_zarnel;

// The number of statistics the fix compares.
inline constexpr u32 ZN_VERIFY_CHECKED_STATISTICS = 333;

// ------------------------------------------------------------ repository

// Runs the stages of `actions` (see the top). `skip_compact` and
// `clusters` (u32 cluster numbers, borrowed, NULL = every cluster) only
// matter to the reference verifications. *status becomes 0 (OK), 1
// (Corrupt) or, on failure, 2. Success sets the unclean-shutdown state to
// 0, clears the cluster table's pending-verify markers and logs "Verify
// complete.".
u64 zn_verify_repository(zn_transaction* t, log_object* log, u32 actions, bool skip_compact,
                         array_t* clusters, u32* status);

// Verifies every instance of `tag` (the pool's tag width) with each
// cluster's body scanned. *valid becomes 1 when an instance is whole, 0
// when every one is corrupt (which is success). 5 when the tag is not
// stored; other errors get "Error verifying BLOB %s.".
u64 zn_verify_one_blob(zn_transaction* t, log_object* log, const u8* tag, u32* valid);

// Verifies one cluster through the work queue (a verify-cluster job of
// priority High). `actions` must be 0x1000 or 0x2000 (else asserts
// "Invalid or unsupported actions %u."). With `wait` the job runs on the
// caller's transaction and its result is returned (*status 0); without it
// the job runs on the pool and *status is 3 at once. A number above the
// highest cluster answers 8 "The cluster is not in the zarnel."; every
// error gets "Error verifying cluster %u." and *status 2.
u64 zn_verify_one_cluster(zn_transaction* t, log_object* log, u32 actions, u32 cluster, bool wait,
                          u32* status);

// ------------------------------------------------------------ statistics

// Sets ZN_STAT_DISK of `statistics` to what the pool occupies: the view's
// cluster table and header log, the BLOB tree, the index, the master
// journal, the quarantine, the serialised statistics, twice the serialised
// settings and states, and 50 bytes.
u64 zn_verify_compute_disk_usage(zn_zarnel* pool, log_object* log, zn_cluster_view* view,
                                 zn_statistics* statistics);

// Corrects `store` from `computed` over the checked statistics (negative
// values read as 0): computed += store - snapshot first (what the store
// changed while the verify ran), then each differing id is logged (Debug)
// "Statistic %s was %ld should be %ld. Fixed." and, when any differed,
// store takes every checked value of computed and "%lu statistics were
// incorrect. Fixed." is logged. Matching statistics write nothing.
void zn_verify_fix_statistics(log_object* log, const zn_statistics* snapshot, zn_statistics* store,
                              zn_statistics* computed);

// The ids the fix compares, in its order (ZN_VERIFY_CHECKED_STATISTICS).
const u32* zn_verify_checked_statistics();

// ------------------------------------------------------------ reference verifications

// 0 when a reference verification may be limited to a cluster list; 8
// when compaction is disabled or reference counts are in doubt.
u64 zn_verify_check_cluster_list_allowed(zn_states* states);

// ------------------------------------------------------------ for tests

// Called by a repository verify on its own thread each time a stage
// begins (after the stage lists are published, before the stage's grant
// changes), with the stage number the lists were given (0, 0x100, 1 or 64,
// 2, 4, 0x4000, 5, 0x800, 8, 16, 0x200, 32). Lets a test read the
// observations or act beside the verify at a known point. Per thread; NULL
// removes it.
typedef void (*zn_verify_stage_hook)(u32 stage, void* context);
void zn_verify_set_stage_hook(zn_verify_stage_hook hook, void* context);

#endif
