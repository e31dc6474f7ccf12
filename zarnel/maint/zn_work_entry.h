// The waiters of a background verification job (pool/zn_work_queue.h): the
// callers that hand a job to the work queue, wait for it to end and want its
// error.
//
// A waiter is a slot, a pointer to the caller's error-stack variable. The
// job keeps its slots in an array of u64* (NULL until the first waiter); a
// slot is set to 0 when it joins. When the job ends with an error it gives
// every slot its own copy; a job nobody waits for logs the error instead.
// A second job merged into a queued one (the queue's compare answered 0)
// hands its slots over, and a slot that joins a job which already failed
// receives the error at once.
//
//   u64 error = 0;
//   zn_verify_cluster* job = zn_verify_cluster_create_for_pool(c, a, pool, log, &error);
//   const u64 n = zn_work_queue_add(queue, ZN_WORK_TYPE_VERIFY_CLUSTER, nullptr, priority,
//                                   job, false, log);
//   const u64 es = zn_work_entry_wait(queue, n, &error, log);  // the job's error, or 0
//
// Lifetime: a slot must stay valid until the job is destroyed; waiting for
// the job (zn_work_entry_wait) guarantees it, since the queue destroys a
// job before it answers its waiters, and terminating a queue destroys
// every job.
//
// Thread safety: the functions that take the job's mutex say so; the others
// run under the job's own mutex, held by the caller.
#ifndef ZARNEL_MAINT_ZN_WORK_ENTRY_H
#define ZARNEL_MAINT_ZN_WORK_ENTRY_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct hx_mutex;
struct log_object;
struct zn_work_queue;

// A waiter array holding `slot`, which is set to 0; NULL when slot is NULL.
array_t* zn_work_entry_create_waiters(u64* slot);
// Frees the array (not the callers' variables). NULL is ignored.
void zn_work_entry_destroy_waiters(array_t* waiters);

// Gives every slot a copy of `es` (which stays the caller's). Asserts
// "!NULL error stack." when a slot already holds one and "Empty array." for
// an array without slots. With no array, logs the error at Warning.
void zn_work_entry_report_error(array_t* waiters, u64 es, log_object* log);
// An error of a job that already reported one: logged at Warning and freed.
void zn_work_entry_log_error(u64 es, log_object* log);
// Under `mutex` (the queued job's): appends the slots of `added` to
// *waiters (a copy of `added` when *waiters is NULL) and, when *error (the
// queued job's stored error, read under the mutex) is set, gives each
// appended slot a copy of it. `added` stays the caller's.
void zn_work_entry_merge_waiters(const array_t* added, hx_mutex* mutex, const u64* error,
                                 array_t** waiters);
// Gives every slot the cancellation (10017, "The job ended before its work
// was done.") of a job destroyed unfinished, so that a cancelled or
// terminated job never reads as a success. NULL waiters do nothing.
void zn_work_entry_report_unfinished(array_t* waiters, log_object* log);

// Waits until the job `job_number` of `queue` is gone (zn_work_queue_wait)
// and returns the error its slot received, taken from the slot (which is
// 0 again). A job number of 0 (the queue refused the job) returns 0 and
// leaves the slot alone: the job is still the caller's.
u64 zn_work_entry_wait(zn_work_queue* queue, u64 job_number, u64* slot, log_object* log);

#endif
