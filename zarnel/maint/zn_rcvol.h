// The online reference-count verification ("Verify Blocklet References
// Online"): rebuilds every blocklet's reference count of the chosen
// clusters while the pool stays in service. Its phase lives in
// ZN_STATES_RCVOL_PHASE (pool/zn_rcvol_phase.h), so it survives restarts:
//
//   Idle -> Preparing pool -> Rebuilding references -> Verifying cluster
//   table -> Idle
//
//   es = zn_verify_references_online_start(t, log, statistics, NULL, true);
//
// Start prepares the pool under an exclusive grant (every reference count
// of the chosen clusters 0, their blocklets marked, every BLOB flagged
// 1024) and queues the rebuild job (type 3 of pool/zn_work_queue.h) on its
// own transaction in shared mode. The job adds each flagged BLOB's
// references back, a batch of VerifyReferencesOnlineBatchSize BLOBs a
// slice, each slice on its own cluster view; its destroy ends the rebuild
// and runs the cluster-table verify, which sets the phase back to Idle.
//
// Resume: a failed preparation stays Preparing (the next start prepares
// again); a cancelled or failed rebuild stays Rebuilding and a failed
// verify stays Verifying (the next start with `run` set queues the job
// without preparing).
//
// Errors: error stacks the caller owns (0 is success). A cluster list with
// 0 or a number above the highest cluster answers 8 before anything
// changes. Errors of the rebuild never fail the queue: they are recorded,
// the job completes, and its destroy reports the unfinished phase. A BLOB
// whose blocklet cannot be found (also one whose stored list names cluster
// 0 for a non-pattern blocklet, or a cluster beyond the highest) keeps its
// data flag 1 and the rebuild goes on. Misuse asserts with the texts each
// function names.
//
// Thread safety: the queue may run the job on several threads at once; the
// context mutex "RCVOL" (level 0x7FFFFFFF) serialises the BLOB iterator,
// the cluster bitmap, the processed count and the recorded error, and is
// never held across a cluster check-out or a BLOB read.
#ifndef ZARNEL_MAINT_ZN_RCVOL_H
#define ZARNEL_MAINT_ZN_RCVOL_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct log_object;
struct zn_statistics;
struct zn_transaction;
struct zn_verify_references_online;

inline constexpr u32 ZN_RCVOL_MAG1 = ZN_KIND_VERIFY_REFERENCES_ONLINE;  // 0x69DA7205
inline constexpr u32 ZN_RCVOL_MAG2 = 0x2E8B22F7;

// Starts or resumes the verification on the transaction's pool (see the
// top). `statistics` may be NULL; `clusters` (u32 cluster numbers, may be
// NULL: every cluster) only when the phase is Idle or Preparing
// ("Cluster list not allowed when resuming RCVOL."). With `run` clear a
// prepared pool stays Rebuilding and nothing is queued. A failure of the
// preparation answers its error (10019 when the exclusive grant could not
// be had) and leaves the phase Preparing.
u64 zn_verify_references_online_start(zn_transaction* t, log_object* log, zn_statistics* statistics,
                                      array_t* clusters, bool run);

// Installs the job's callbacks as work type 3 (zn_work_queue_set_type_calls).
// Called once by the opening code before the first queue is made.
void zn_rcvol_install();

// ------------------------------------------------------------ the job's callbacks

// One slice: up to the batch size of flagged BLOBs. Continue after a full
// batch, Completed when the BLOBs ran out, the phase is no longer
// Rebuilding, or an error was recorded.
u32 zn_verify_references_online_execute(void* context, log_object* log);
// Always 0: two verification jobs are the same work.
i32 zn_verify_references_online_compare(void* context, void* other);
// Checks both contexts; there is nothing to fold.
void zn_verify_references_online_merge(void* kept, void* added);
// BLOBs processed, and the total less those (under the context mutex).
// NULL outs assert "p_work_units_done is NULL.", "p_work_units_remaining is
// NULL.".
void zn_verify_references_online_progress(void* context, u64* done, u64* remaining);
// Ends the job (see the top) and frees the context.
void zn_verify_references_online_destroy(void* context, log_object* log);
// Guard check: "NULL context.", "Invalid magic.", "NULL transaction
// member.", "NULL blob iterator member.", "NULL mutex member.", "NULL verify
// bitmap member.", "NULL log member.".
void zn_verify_references_online_check(const zn_verify_references_online* context);

#endif
