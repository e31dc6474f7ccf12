// The retrieve queue: the pool-wide service that reads blocklet data for
// every reader of a local store. A reader hands it a batch of retrieve jobs
// (zn_retrieve_blocklet.h) under one job number; the queue sorts the batch,
// splits it into one entry per cluster, and a fixed pool of
// "retrieve_queue" threads (RetrieveQueueThreadCount, each with its own
// cluster context) fetches the entries in the order they were added, the
// entries of one batch in parallel. The reader waits for its job number
// and receives the first error of its entries.
//
//   u64 job = zn_retrieve_queue_add(queue, session, ~hx_compress_set{0}, jobs, n);
//   u64 es = zn_retrieve_queue_wait(queue, job);   // jobs[] filled, or es
//
// Entry states: pending -> active (a thread fetches it) -> removed on
// success, or done with its error until the waiter collects it. A failed
// fetch ends its job: the job's entries still pending are dropped unfetched,
// their destinations left untouched; groups already fetched keep their
// data.
//
// Stopping: destroy first lets every reader out. Entries still pending
// become done with code 10017 ("Retrieve queue is stopping."; the Warning
// "Retrieve queue stopped with %lu entries pending." says how many),
// fetches in progress finish, and every thread inside
// zn_retrieve_queue_wait returns (with 10017 when its job lost an entry
// that way) before the queue is freed.
//
// Errors: creation returns an error stack (10009 when a mutex, condition
// or thread cannot be made, after releasing what was made); wait returns
// the first fetch error of its job (the caller owns it). Misuse is an
// assertion: job number 0 ("Invalid job number."), a NULL or damaged queue
// ("Retrieve queue is NULL.", "Retrieve queue MAG1.", "Retrieve queue
// MAG2."), a session handle that is not local ("Expected
// ZN_SESSION_HANDLE_TYPE_LOCAL, didn't get it.").
//
// Ownership and lifetimes: the queue borrows the settings (read at
// creation) and the log (its threads' fetches write there), both of which
// must outlive it. The job array and the session handle of an add stay the
// caller's; they must stay alive, and the jobs untouched, until the wait
// for that number has returned.
//
// Thread safety: add and wait may be called from any number of threads at
// once; each number is waited for once, by one thread. One mutex (level
// 20) guards the counters, the entries and their states and errors; it is
// never held across a fetch. destroy runs once, after the last add; waits
// already inside it are let out as said above, and none may begin after.
#ifndef ZARNEL_STORE_ZN_RETRIEVE_QUEUE_H
#define ZARNEL_STORE_ZN_RETRIEVE_QUEUE_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct log_object;
struct zn_cluster_context;
struct zn_retrieve_job;
struct zn_retrieve_queue;
struct zn_session_handle;
struct zn_settings;
struct zn_transaction;

inline constexpr u32 ZN_RETRIEVE_QUEUE_MAG1 = ZN_KIND_RETRIEVE_QUEUE;  // 0xA481E7B5
inline constexpr u32 ZN_RETRIEVE_QUEUE_MAG2 = 0xF0AED4CB;
inline constexpr u32 ZN_RETRIEVE_QUEUE_ENTRY_MAG1 = ZN_KIND_RETRIEVE_QUEUE_ENTRY;  // 0xFC9F2369
inline constexpr u32 ZN_RETRIEVE_QUEUE_ENTRY_MAG2 = 0xDE8A4BF8;
inline constexpr u32 ZN_RETRIEVE_QUEUE_THREAD_MAG1 = ZN_KIND_RETRIEVE_QUEUE_THREAD;  // 0xD6516DCE
inline constexpr u32 ZN_RETRIEVE_QUEUE_THREAD_MAG2 = 0xE0B285BA;

// The fetch of one cluster's group: delivers all `count` jobs, which all
// name `cluster`, with the calling thread's cluster context. Returns an
// error stack the queue takes over.
typedef u64 (*zn_retrieve_queue_fetch_fn)(void* arg, zn_session_handle* session, u32 cluster,
                                          hx_compress_set set, zn_cluster_context* context,
                                          zn_retrieve_job* jobs, u64 count, log_object* log);

// Starts RetrieveQueueThreadCount threads whose fetch is
// zn_retrieve_blocklets_fetch over the pool and cluster view of each
// entry's local session handle (store/zn_local_session.h); a group of
// another engine's session fails with that accessor's code 7. *out is the
// caller's, freed by zn_retrieve_queue_destroy; NULL on failure.
u64 zn_retrieve_queue_create(const zn_settings* settings, log_object* log, zn_retrieve_queue** out);

// The same with another fetch (a benchmark's or a test's); `arg` is passed
// to every call of it, which may come from several threads at once.
u64 zn_retrieve_queue_create_with_fetch(const zn_settings* settings, log_object* log,
                                        zn_retrieve_queue_fetch_fn fetch, void* arg,
                                        zn_retrieve_queue** out);

// Seams for tests: the fetch (NULL: the real one), and `waiting`, called
// under the queue's mutex each time a thread in zn_retrieve_queue_wait is
// about to sleep (it must not call the queue). `arg` goes to both.
struct zn_retrieve_queue_hooks {
  zn_retrieve_queue_fetch_fn fetch;
  void (*waiting)(void* arg, u64 job_number);
  void* arg;
};
u64 zn_retrieve_queue_create_with_hooks(const zn_settings* settings, log_object* log,
                                        const zn_retrieve_queue_hooks* hooks,
                                        zn_retrieve_queue** out);

// Sorts the jobs in place (cluster, then partial hash), adds one entry per
// run of one cluster and returns the batch's job number, never 0 and never
// the number of a live entry. A batch of 0 jobs gets a number and no
// entry. Timed as the metric "retrieve queue add".
u64 zn_retrieve_queue_add(zn_retrieve_queue* queue, zn_session_handle* session, hx_compress_set set,
                          zn_retrieve_job* jobs, u64 count);

// The same for a reader that holds its local transaction rather than a
// session handle (a stream made by the local session itself): its groups
// are fetched by zn_retrieve_blocklets_fetch over the transaction's pool
// and cluster view, whatever fetch the queue was created with. The
// transaction must stay alive until the wait returns.
u64 zn_retrieve_queue_add_local(zn_retrieve_queue* queue, zn_transaction* transaction,
                                hx_compress_set set, zn_retrieve_job* jobs, u64 count);

// Blocks until no entry of the job is pending or active, removes the job's
// entries and returns the first of their errors (entry order), 0 when
// every group was fetched. Each sweep is timed as "retrieve queue job
// active sweep (true)" while entries remain, "(false)" at the end.
u64 zn_retrieve_queue_wait(zn_retrieve_queue* queue, u64 job_number);

// Stops the queue as said above, joins the threads, frees everything.
// NULL is ignored.
void zn_retrieve_queue_destroy(zn_retrieve_queue* queue);

void zn_retrieve_queue_check(const zn_retrieve_queue* queue);

#endif
