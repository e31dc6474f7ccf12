// The BLOB tree's repair of its corrupt sub-trees: the corruption handler
// every sub-tree is given, and the job it queues on the pool's work queue
// (zarnel/pool/zn_work_queue.h), which drives the sub-tree repair
// (zn_blob_repair.h) until the sub-tree is available again.
//
// Corruption (zn_blob_tree_queue_repair). Under the tree mutex the
// available count drops by one and the corruption epoch advances. Then,
// when the tree is being destroyed (repair-on-corruption cleared) the
// corruption is only logged, "Corruption detected in BLOB sub-tree 0x%08X
// was not queued for repair."; without a work queue it is logged "Unable
// to repair BLOB sub-tree 0x%08X: no work queue."; otherwise a job of type
// "BTR", "BLOB sub-tree 0x%08X Repair", priority high, blocking the
// queue's termination, is queued ("BLOB tree registered repair job %lu for
// sub-tree 0x%08X."), and both repair counters rise. In every case the
// sub-tree stays unavailable (its operations answer 17) until a job brings
// it back; a sub-tree reports one corruption once, so one job per damage.
//
// The job (zn_blob_tree_repair_job), run by any number of work-queue
// threads at once. Every run first adds a sub-tree when none is available
// and the tree may add one (add-when-exhausted: set but while open walks
// the sub-trees), so that stores go on during the repair. Then by state:
//   0 new, 3 finish failed: alone in the job, a new attempt ("Repairing
//     BLOB sub-tree 0x%08X. Attempt %u with %li work queue threads.")
//     starts the sub-tree repair; a failed start stays in 0 for the next
//     attempt, a cancelled one (10017, or a terminating process: "BLOB
//     sub-tree 0x%08X repair cancelled.") completes;
//   1 started: one batch per run, on as many threads as come; the batch
//     that finds no work left moves to 2;
//   2 all batches done: alone in the job, finish; the epoch advances,
//     success makes the sub-tree available again, 10017 completes without
//     it, any other error moves to 3 ("Finalised BLOB sub-tree 0x%08X
//     repair on attempt %u." either way);
//   4 complete: nothing left.
// Each attempt after the first works on a fresh sub-tree repair object.
//
// Jobs that never complete. The queue destroys a job without running it
// when it is the duplicate of one still queued (same sub-tree), and
// destroys a cancelled job whatever its state. Destroy accepts both: the
// outstanding count drops, the sub-tree stays unavailable (its corruption
// code and reported flag stay, so no new job comes for it until the store
// is reopened). A cancelled job whose repair had started finishes it
// first, as the sub-tree repair requires: a scan cut short leaves the
// sub-tree corrupt, one whose batches were all done brings it back; the
// epoch moves either way.
//
// Epoch. It rises once when a corruption is queued and once when a
// repair finishes, successfully or not; iterators in fail mode that
// straddle either answer 17 (zn_blob_iterator.h).
//
// Errors: the job has no error to return; its failures are logged and
// retried. Misuse (damaged guard words, a state above 4, a NULL progress
// output, the counts or epoch out of range) is an assertion with the
// texts in the source.
//
// Thread safety: every call may run on any thread. The job's mutex guards
// its state, attempt count and the threads inside, and is released around
// every call into the sub-tree repair. The tree mutex is taken briefly at
// the start of every run and at the end of a finish.
#ifndef ZARNEL_BLOB_ZN_BLOB_TREE_REPAIR_H
#define ZARNEL_BLOB_ZN_BLOB_TREE_REPAIR_H

#include "halvex/foundation/hx_types.h"

struct hx_mutex;
struct log_object;
struct zn_blob_bplus_tree;
struct zn_blob_tree;
struct zn_work_queue;

inline constexpr u32 ZN_BLOB_TREE_REPAIR_MAG1 = 0x75f04abc;
inline constexpr u32 ZN_BLOB_TREE_REPAIR_MAG2 = 0x56d8de61;

// The job's states.
enum : u32 {
  ZN_BLOB_TREE_REPAIR_NEW = 0,
  ZN_BLOB_TREE_REPAIR_STARTED = 1,
  ZN_BLOB_TREE_REPAIR_BATCHES_DONE = 2,
  ZN_BLOB_TREE_REPAIR_FINISH_FAILED = 3,
  ZN_BLOB_TREE_REPAIR_COMPLETE = 4,
};

// The sub-tree repair as the job calls it (zn_blob_repair.h, with the
// repair object as void*). The tree uses zn_blob_tree_repair_default_ops;
// a test may put in its own, to fail a start or a finish on purpose or to
// hold a repair at a step; `arg` is handed to its create.
struct zn_blob_tree_repair_ops {
  void* (*create)(void* arg, zn_blob_bplus_tree* sub_tree);  // NULL: no memory
  u64 (*start)(void* repair, log_object* log);
  bool (*batch)(void* repair, log_object* log, bool* wait);  // true: no work left
  void (*progress)(void* repair, u64* done, u64* remaining);
  u64 (*finish)(void* repair, log_object* log);
  void (*destroy)(void* repair);
  void* arg;
};
extern const zn_blob_tree_repair_ops zn_blob_tree_repair_default_ops;

// Object kind "BLOB tree repair": one queued repair of one sub-tree.
struct zn_blob_tree_repair {
  u32 mag1;            // ZN_BLOB_TREE_REPAIR_MAG1 while alive
  hx_mutex* mutex;     // "BLOB sub-tree 0x%08X repair mutex": guards what follows `sub_tree`
  zn_blob_tree* tree;  // not owned; outlives the job
  void* repair;        // the current attempt's sub-tree repair (owned), or NULL
  u32 sub_tree;        // the sub-tree's number
  u32 attempts;        // attempts begun
  u32 state;           // ZN_BLOB_TREE_REPAIR_*
  u32 threads_inside;  // work-queue threads in zn_blob_tree_repair_job now
  u64 job_number;      // the queue's, 0 until registered
  u32 mag2;            // ZN_BLOB_TREE_REPAIR_MAG2 while alive
};

// The corruption handler of every sub-tree (`context` is the tree): see
// "Corruption" above. Called once per corruption a sub-tree meets, never
// with the tree mutex held.
void zn_blob_tree_queue_repair(void* context, u32 sub_tree, log_object* log);
// Gives a tree created without a work queue the pool's, made after the
// tree was opened, and queues a repair for each sub-tree whose corruption
// was reported before (while there was no queue to take its job: those
// sub-trees would otherwise stay out of service until the store is
// reopened). `queue` outlives the tree's jobs (the store terminates it
// before destroying the tree). A tree that has a queue already asserts
// "The BLOB tree has a work queue already.".
void zn_blob_tree_start_repairs(zn_blob_tree* tree, zn_work_queue* queue, log_object* log);

// The job's callbacks on the work queue (`job` is a zn_blob_tree_repair).
// Run: one slice, a ZN_WORK_STATUS_ (0 run again, 1 other threads hold
// the job, 2 completed).
u32 zn_blob_tree_repair_job(void* job, log_object* log);
// The sub-tree repair's work done and left (0 and 0 before a start).
// NULL outputs assert.
void zn_blob_tree_repair_get_progress(void* job, u64* p_work_units_done,
                                      u64* p_work_units_remaining);
// Frees the job, complete or not (see "Jobs that never complete"), and
// lowers the outstanding count; a started repair is finished first (the
// sub-tree's and the tree's mutexes taken). REQUIRES: no thread inside
// the job. Takes no lock of the queue: it runs under the queue's mutex
// for a duplicate, which is always new.
void zn_blob_tree_repair_destroy(void* job, log_object* log);
// Asserts the guard words (the state is asserted where it is read, under
// the job's mutex).
void zn_blob_tree_repair_check(const zn_blob_tree_repair* job);

// True while some sub-tree of the tree is unavailable (fewer available
// than exist).
bool zn_blob_tree_any_sub_tree_unavailable(zn_blob_tree* tree);
// Waits until no repair job of the tree is outstanding (queued, running,
// or not yet destroyed): true then, false after `timeout_ms` (negative:
// no limit).
bool zn_blob_tree_wait_repairs(zn_blob_tree* tree, i32 timeout_ms);
// Repair jobs queued since the tree was created, and not yet destroyed.
u64 zn_blob_tree_get_repair_jobs_total(zn_blob_tree* tree);
u64 zn_blob_tree_get_repair_jobs_outstanding(zn_blob_tree* tree);
// Replaces the sub-tree repair calls of future job runs (tests).
// REQUIRES: no job outstanding; `ops` outlives the tree.
void zn_blob_tree_set_repair_ops(zn_blob_tree* tree, const zn_blob_tree_repair_ops* ops);

#endif
