// The work queue of a pool: background maintenance jobs served by a fixed
// set of worker threads ("work_queue_thread").
//
// A job is a handle with five callbacks. It runs in slices: each call of
// execute does some work and answers Continue (run me again), WouldBlock
// (I cannot go on while another thread works on me) or Completed. Several
// threads may execute one job at once, so its callbacks must allow that.
// Jobs run in priority order, highest first, and by arrival within a
// priority. Adding a job equal to one queued (same type and priority,
// compare answers 0) merges the new handle into the queued one, destroys
// the new handle and answers the queued job's number.
//
// Throttling: with WorkQueueThrottlePercent p of thread count n, at most
// ceil(p x n / 100) threads execute at once, and after each slice a thread
// pauses for zn_work_queue_pause_ms of its work time, so that the threads
// are busy p % of the time. At 0 nothing executes; raising the percent
// wakes the threads.
//
// Types 0 to 3 (verify cluster, scrub clusters fast, scrub BLOBs fast,
// online reference-count verification) take the callbacks installed for
// them (zn_work_queue_set_type_calls: this floor cannot see the
// verification that implements them); type 4 jobs bring their own.
//
// Lifetime: create -> add/wait/cancel -> terminate (cancels the jobs that do
// not block termination, waits for those that do; no job is accepted after
// it) -> destroy (stops the threads). The handle of an added job belongs to
// the queue until destroy is called on it.
//
// Errors: creation returns error stacks (the caller frees them); misuse
// (job number 0, bad enums, the same handle twice, destroying an active
// queue, adding a job of type 0 to 3 before its callbacks are installed) is
// an assertion.
//
// Thread safety: every function may be called from any thread. One mutex
// (level 38) guards the queue and its entries; its condition is broadcast,
// never signalled singly. Compare, merge and the destroy of a rejected
// duplicate run with the mutex held, so they must not call the queue;
// execute and the destroy of a finished or cancelled job run without it.
#ifndef ZARNEL_POOL_ZN_WORK_QUEUE_H
#define ZARNEL_POOL_ZN_WORK_QUEUE_H

#include "halvex/containers/hx_list.h"
#include "halvex/foundation/hx_types.h"

struct condition;
struct hx_mutex;
struct hx_thread;
struct log_object;
struct zn_settings;
struct zn_statistics;
struct zn_work_thread;

enum : u32 {
  ZN_WORK_TYPE_VERIFY_CLUSTER = 0,              // "VC"
  ZN_WORK_TYPE_VERIFY_SCRUB_CLUSTERS_FAST = 1,  // "SCF"
  ZN_WORK_TYPE_VERIFY_SCRUB_BLOBS_FAST = 2,     // "SBF"
  ZN_WORK_TYPE_RCVOL = 3,                       // "RCVOL"
  ZN_WORK_TYPE_CUSTOM = 4,                      // "CUSTOM"
};

enum : u32 {
  ZN_WORK_STATUS_CONTINUE = 0,
  ZN_WORK_STATUS_WOULD_BLOCK = 1,
  ZN_WORK_STATUS_COMPLETED = 2,
};

enum : u32 {
  ZN_WORK_PRIORITY_LOW = 0,
  ZN_WORK_PRIORITY_NORMAL = 1,
  ZN_WORK_PRIORITY_HIGH = 2,
};

// One slice of work; returns a ZN_WORK_STATUS_.
typedef u32 (*zn_work_execute_fn)(void* handle, log_object* log);
// Units done and remaining; kept for the job's owners, never called here.
typedef void (*zn_work_progress_fn)(void* handle, u64* done, u64* remaining);
// 0 when both handles describe the same work.
typedef i32 (*zn_work_compare_fn)(void* handle, void* other);
// Folds `added` into `kept` (added is destroyed next).
typedef void (*zn_work_merge_fn)(void* kept, void* added);
typedef void (*zn_work_destroy_fn)(void* handle, log_object* log);

// The clock and the timed wait the queue uses, replaceable by tests. now_ms
// reads a monotonic clock in milliseconds; wait_ms waits on the condition
// (its mutex held) for at most ms and answers true when woken, false on a
// time-out.
struct zn_work_queue_clock {
  u64 (*now_ms)(void* arg);
  bool (*wait_ms)(void* arg, condition* c, u64 ms);
  void* arg;
};

inline constexpr u32 ZN_WORK_QUEUE_MAG2 = 0x0326EFEA;
inline constexpr u32 ZN_WORK_THREAD_MAG2 = 0xE8F91E06;
inline constexpr u32 ZN_WORK_ENTRY_MAG2 = 0x528605BD;
inline constexpr u32 ZN_WORK_QUEUE_MUTEX_LEVEL = 38;

// A queued job (object kind "work queue entry").
struct zn_work_entry {
  u32 mag1;           // ZN_KIND_WORK_QUEUE_ENTRY while alive
  u32 type;           // ZN_WORK_TYPE_
  char* custom_type;  // present exactly for type 4 (owned)
  char* description;  // owned
  u32 status;         // ZN_WORK_STATUS_
  u32 priority;       // ZN_WORK_PRIORITY_
  u64 job_number;     // from 1
  u64 executing;      // threads executing the job now
  zn_work_execute_fn execute;
  zn_work_progress_fn progress;
  zn_work_compare_fn compare;
  zn_work_merge_fn merge;
  zn_work_destroy_fn destroy;
  void* handle;           // the job's own object
  u8 blocks_termination;  // terminate waits for it instead of cancelling it
  link_t link;            // in zn_work_queue::entries
  u32 mag2;               // ZN_WORK_ENTRY_MAG2 while alive
};

// Object kind "work queue". Every field below the mutex is guarded by it.
struct zn_work_queue {
  u32 mag1;                     // ZN_KIND_WORK_QUEUE while alive
  log_object* log;              // the pool's log (not owned)
  hx_mutex* mutex;              // "Work queue mutex", level 38
  condition* changed;           // every wait of the queue
  zn_work_thread** threads;     // thread_count records (owned)
  link_t entries;               // by priority, highest first, then arrival
  u64 queued;                   // entries in the list
  u64 being_destroyed;          // removed entries whose destroy runs now
  u64 active_threads;           // threads executing an entry now
  u64 thread_count;             // WorkQueueThreadCount at creation
  u64 allowed_threads;          // ceil(throttle_percent x thread_count / 100)
  u64 throttle_percent;         // WorkQueueThrottlePercent
  const zn_settings* settings;  // the pool's (not owned)
  zn_statistics* statistics;    // the pool's (not owned)
  u64 next_job_number;          // from 1
  u8 stopping;                  // threads must exit
  u8 active;                    // new jobs are accepted
  zn_work_queue_clock clock;    // the clock seam
  u32 mag2;                     // ZN_WORK_QUEUE_MAG2 while alive
};

// Object kind "work queue thread".
struct zn_work_thread {
  u32 mag1;              // ZN_KIND_WORK_QUEUE_THREAD while alive
  hx_thread* thread;     // the worker
  zn_work_queue* queue;  // served by it
  u32 mag2;              // ZN_WORK_THREAD_MAG2 while alive
};

// Creates the queue and starts WorkQueueThreadCount workers, throttled by
// WorkQueueThrottlePercent. A clock of NULL is the system's monotonic clock
// and condition_timed_wait. On failure (mutex, condition, a thread) what was
// made is stopped and freed, the error is returned and *out stays NULL.
// Settings, statistics and log must outlive the queue.
u64 zn_work_queue_create(const zn_settings* settings, zn_statistics* statistics, log_object* log,
                         zn_work_queue** out);
u64 zn_work_queue_create_with_clock(const zn_settings* settings, zn_statistics* statistics,
                                    log_object* log, const zn_work_queue_clock* clock,
                                    zn_work_queue** out);

// Installs the five callbacks of type 0 to 3 for every queue of the
// process (none may be NULL; another type asserts "Unexpected work type:
// %u."). Installing a type again replaces its row for jobs added later.
// REQUIRES: called before jobs of the type are added, normally once before
// the first queue is made.
void zn_work_queue_set_type_calls(u32 type, zn_work_execute_fn execute,
                                  zn_work_progress_fn progress, zn_work_compare_fn compare,
                                  zn_work_merge_fn merge, zn_work_destroy_fn destroy);

// Adds a job of type 0 to 3 (description NULL: the type's default); a type
// without installed callbacks asserts "No callbacks installed for
// work type %u." (and answers 0, the handle staying the caller's). Returns
// its job number, the number of an equal job already queued (the new handle
// then merged and destroyed), or 0 when the queue was terminated (the handle
// stays the caller's).
u64 zn_work_queue_add(zn_work_queue* queue, u32 type, const char* description, u32 priority,
                      void* handle, bool blocks_termination, log_object* log);
// The same for a type 4 job; the text, the description and every callback
// are required.
u64 zn_work_queue_add_custom(zn_work_queue* queue, const char* custom_type, const char* description,
                             u32 priority, void* handle, zn_work_execute_fn execute,
                             zn_work_compare_fn compare, zn_work_merge_fn merge,
                             zn_work_progress_fn progress, zn_work_destroy_fn destroy,
                             bool blocks_termination, log_object* log);

// Returns when the job is gone and no job's destroy is still running (a
// job reports to its waiters up to its destroy), or the queue is stopping.
void zn_work_queue_wait(zn_work_queue* queue, u64 job_number, log_object* log);
// Marks the job completed; a job no thread executes is removed and
// destroyed now, one being executed when its last thread returns.
void zn_work_queue_cancel(zn_work_queue* queue, u64 job_number, log_object* log);
// Stops accepting jobs, cancels the jobs that do not block termination and
// waits for those that do, then for every destroy in progress.
void zn_work_queue_terminate(zn_work_queue* queue, log_object* log);
// Stops the threads and frees a terminated queue with no job left.
void zn_work_queue_destroy(zn_work_queue* queue);
// Applies a new WorkQueueThrottlePercent from the queue's settings.
void zn_work_queue_settings_changed(zn_work_queue* queue, log_object* log);

// The pause after a slice of `work_ms` milliseconds: with thread percent
// t = ceil(allowed x 100 / thread_count), (t - percent) / percent x work_ms,
// truncated. REQUIRES: percent from 1 to 99 and t not below it ("Throttled
// thread percent is smaller than throttled percent.").
u64 zn_work_queue_pause_ms(u64 allowed_threads, u64 thread_count, u64 percent, u64 work_ms);

void zn_work_queue_check(const zn_work_queue* queue);
void zn_work_thread_check(const zn_work_thread* thread);
void zn_work_entry_check(const zn_work_entry* entry);

// "VC", "SCF", "SBF", "RCVOL", "CUSTOM"; "Low", "Normal", "High";
// "Continue", "WouldBlock", "Completed".
const char* zn_work_type_name(u32 type);
const char* zn_work_priority_name(u32 priority);
const char* zn_work_status_name(u32 status);

#endif
