// The verification jobs of a pool's work queue (pool/zn_work_queue.h):
//
//   type 0 "VC"   verify cluster: one cluster on request, whole, in one call
//   type 1 "SCF"  verify scrub clusters fast: every cluster, one per call
//                 (several queue threads at once, one cluster context each)
//   type 2 "SBF"  verify scrub BLOBs fast: every BLOB's blocklet list, in
//                 batches of VerifyBLOBsBatchSize that never split the
//                 instances of one tag
//
// Each job is a handle with the queue's five callbacks, installed for the
// three types by zn_verify_work_install; the queue calls them, callers only
// create a job, add it with its type and wait for it (maint/zn_work_entry.h
// for the waiter slot each constructor takes).
//
// Errors: the constructors that return an error stack say so; a job's
// error is stored once, copied to every waiter (or logged when nobody
// waits) and ends the job; later errors are logged and freed. A job the
// queue destroys before its work ended gives its waiters 10017. Misuse is
// an assertion, with the texts each function names.
//
// States: a scrub of the clusters sets ZN_STATES_VERIFY_SCRUB_CLUSTERS_FAST_
// STARTED_TIME (32) when it starts and _FINISHED_TIME (33) when its
// destroy finds it completed; a scrub of the BLOBs sets 34 when it starts
// and 35 when it completed without error (packed date-times).
//
// Thread safety: the queue may run one job on several threads; each job
// has its own mutex ("Verify cluster mutex" for types 0 and 1, "Verify
// BLOBs mutex" for type 2), taken after the queue's mutex when the queue
// merges a new job into it. A verify-cluster job holds it for its one
// call, a verify-BLOBs job for a whole batch (BLOB and cluster locks
// inside it); a verify-clusters job releases it while it checks a cluster.
#ifndef ZARNEL_MAINT_ZN_VERIFY_WORK_H
#define ZARNEL_MAINT_ZN_VERIFY_WORK_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_statistics;
struct zn_transaction;
struct zn_verify_blobs;
struct zn_verify_cluster;
struct zn_verify_clusters;
struct zn_zarnel;

inline constexpr u32 ZN_VERIFY_CLUSTER_MAG2 = 0x172b8de9;
inline constexpr u32 ZN_VERIFY_CLUSTERS_MAG2 = 0x4b673a18;
inline constexpr u32 ZN_VERIFY_BLOBS_MAG2 = 0x73a6cc48;

// The status of a verify-clusters job.
enum : u32 {
  ZN_VERIFY_CLUSTERS_RUNNING = 0,
  ZN_VERIFY_CLUSTERS_BLOCKED = 1,
  ZN_VERIFY_CLUSTERS_COMPLETED = 2,
};

// Installs the three types' callbacks in the work queue
// (zn_work_queue_set_type_calls). Called by the opening code before the
// first queue is made; calling it again changes nothing.
void zn_verify_work_install();

// ------------------------------------------------------------ verify cluster (type 0)

// A job that checks `cluster` with `action` (0x1000 "Cluster": every
// blocklet's data; 0x2000 "Cluster (fast)"), on its own transaction on
// `pool` or on the caller's `transaction` (with `log`), exactly one of them
// ("Invalid zarnel and transaction combination."); any other action
// asserts "Invalid verify action %u.". `waiter` may be NULL. Never NULL.
// The transaction and the pool must outlive the job.
zn_verify_cluster* zn_verify_cluster_create(u32 cluster, u32 action, zn_zarnel* pool,
                                            zn_transaction* transaction, log_object* log,
                                            u64* waiter);
zn_verify_cluster* zn_verify_cluster_create_for_pool(u32 cluster, u32 action, zn_zarnel* pool,
                                                     log_object* log, u64* waiter);
zn_verify_cluster* zn_verify_cluster_create_for_transaction(u32 cluster, u32 action,
                                                            zn_transaction* transaction,
                                                            log_object* log, u64* waiter);
void zn_verify_cluster_check(const zn_verify_cluster* job);
// The whole check in one call: WouldBlock while another thread holds the
// job, else Completed. A number above the highest cluster fails with 8, a
// cluster that stays corrupt after repair with 6.
u32 zn_verify_cluster_work(void* job, log_object* log);
// By cluster number, then by action.
i32 zn_verify_cluster_compare(void* job, void* other);
// zn_work_entry_merge_waiters of `added` into `kept`.
void zn_verify_cluster_merge(void* kept, void* added);
// (1, 0) once done, else (0, 1).
void zn_verify_cluster_progress(void* job, u64* done, u64* remaining);
void zn_verify_cluster_destroy(void* job, log_object* log);

// ------------------------------------------------------------ verify clusters (type 1)

// A job over every cluster (recovery: the clusters the master journal
// lists), skipping those flagged verified (32) and, unless
// cluster-table-only, flagging each one it checked. `computed` (may be
// NULL, the caller's, outliving the job) collects the clusters' statistics;
// decompress checks every blocklet's data. Makes its own transaction,
// cluster iterator and VerifyThreadCount cluster contexts; their failure is
// returned and *out is NULL.
u64 zn_verify_clusters_create(zn_zarnel* pool, zn_statistics* computed, bool recovery,
                              bool table_only, bool decompress, log_object* log, u64* waiter,
                              zn_verify_clusters** out);
void zn_verify_clusters_check(const zn_verify_clusters* job);
// One cluster: Continue, WouldBlock when every context is busy, Completed
// at the end or on an error.
u32 zn_verify_clusters_work(void* job, log_object* log);
// Equal when the three options and the statistics object are the same.
i32 zn_verify_clusters_compare(void* job, void* other);
void zn_verify_clusters_merge(void* kept, void* added);
// Clusters done and remaining.
void zn_verify_clusters_progress(void* job, u64* done, u64* remaining);
void zn_verify_clusters_destroy(void* job, log_object* log);
// "recovery, " or "non-recovery, ", "cluster-table-only, " or
// "non-cluster-table-only, ", "decompress" or "non-decompress"; a static
// text.
const char* zn_verify_clusters_describe(const zn_verify_clusters* job);
// The job's status (ZN_VERIFY_CLUSTERS_*), for tests and reports.
u32 zn_verify_clusters_get_status(zn_verify_clusters* job);

// ------------------------------------------------------------ verify BLOBs (type 2)

// A job over every BLOB in tag order (recovery: the BLOBs the master
// journal lists). The out pointer is required ("pp_verify_blobs is NULL.").
// Nothing is opened before the first batch: 0.
u64 zn_verify_blobs_create(zn_zarnel* pool, bool recovery, log_object* log, u64* waiter,
                           zn_verify_blobs** out);
void zn_verify_blobs_check(const zn_verify_blobs* job);
// One batch: Continue while BLOBs remain, WouldBlock when
// VerifyBLOBsThreadCount batches already run, Completed at the end or on
// an error. A corrupt BLOB is logged and the batch goes on.
u32 verify_loop(void* job, log_object* log);
// Equal when both have the same recovery flag.
i32 zn_verify_blobs_compare(void* job, void* other);
void zn_verify_blobs_merge(void* kept, void* added);
// BLOBs done and remaining.
void zn_verify_blobs_progress(void* job, u64* done, u64* remaining);
// Asserts "Threads remain at destruction." while a batch runs.
void zn_verify_blobs_destroy(void* job, log_object* log);

#endif
