// A cluster worker: the hand-over behind a maintenance job's cluster threads
// (compaction's "compact_cluster", the tree verify's "verify_cluster"): one
// thread that takes one cluster number at a time from a coordinator, runs
// the owner's work on it and goes idle again. The owners (compact thread,
// verify thread) embed it and keep their own kinds, guards and texts.
//
//   es = zn_cluster_worker_launch(&w, "compact_cluster", "compact thread awake variable",
//                                 active, work, owner);
//   zn_cluster_worker_start(&w, cluster, "Attempt to compact when thread is busy.");
//   es = zn_cluster_worker_poll(&w, &idle);   // the kept error, when idle
//   es = zn_cluster_worker_stop(&w);          // finishes the cluster in hand, joins
//
// Hand-over: the state variable is 1 (ZN_CLUSTER_WORKER_IDLE) while idle
// and 0 while working; start sets it to 0 and the thread sets it back to 1
// after the cluster. The shared active variable counts the job's working
// threads: start increments it before the thread may run, the thread
// decrements it after going idle, so a coordinator that waits for it to
// fall below its thread count always finds an idle thread.
//
// Errors: the first of the work's failures is kept (es_merge: the later
// ones are freed) until a poll of the idle worker, take_error, or stop
// returns it. Misuse asserts: the busy text given to start, and "Unknown
// state." for a state variable holding neither value.
//
// Thread safety: one coordinating thread calls every function. What the work
// writes (the kept error, the owner's counters) it writes only while
// working; the coordinator reads it only once it saw the worker idle: the
// state variable's mutex orders the two.
#ifndef ZARNEL_MAINT_ZN_CLUSTER_WORKER_H
#define ZARNEL_MAINT_ZN_CLUSTER_WORKER_H

#include <atomic>

#include "halvex/foundation/hx_types.h"

struct hx_thread;
struct mutex_variable;

// The state variable's values.
inline constexpr u64 ZN_CLUSTER_WORKER_WORKING = 0;
inline constexpr u64 ZN_CLUSTER_WORKER_IDLE = 1;

// The work on one cluster, run on the worker's thread: an error stack the
// worker keeps, or 0.
typedef u64 (*zn_cluster_work_fn)(void* owner, u32 cluster);

struct zn_cluster_worker {
  hx_thread* thread = nullptr;
  mutex_variable* state = nullptr;   // owned: 1 idle, 0 working
  mutex_variable* active = nullptr;  // borrowed: the job's working-thread count
  zn_cluster_work_fn work = nullptr;
  void* owner = nullptr;          // borrowed, passed to work
  std::atomic<bool> stop{false};  // set by stop before the last wake-up
  u32 cluster = 0;                // the cluster handed over
  u64 error = 0;                  // kept until taken
};

// Makes the state variable `variable_name` and launches the idle thread
// `thread_name`. `active`, `work` and `owner` are borrowed and must outlive
// the worker. On failure nothing is left running or allocated.
u64 zn_cluster_worker_launch(zn_cluster_worker* worker, const char* thread_name,
                             const char* variable_name, mutex_variable* active,
                             zn_cluster_work_fn work, void* owner);
// The state variable's value (asserts "Unknown state." for any other).
u64 zn_cluster_worker_state(zn_cluster_worker* worker);
// Hands the idle worker `cluster`; a busy one asserts `busy_text`.
void zn_cluster_worker_start(zn_cluster_worker* worker, u32 cluster, const char* busy_text);
// *idle = whether the worker is idle; when it is, returns (and clears) the
// kept error. Working: 0.
u64 zn_cluster_worker_poll(zn_cluster_worker* worker, bool* idle);
// Waits until the worker is idle.
void zn_cluster_worker_wait_idle(zn_cluster_worker* worker);
// Returns (and clears) the kept error. REQUIRES: idle.
u64 zn_cluster_worker_take_error(zn_cluster_worker* worker);
// Waits for the cluster in hand, stops and joins the thread, destroys the
// state variable and returns the error still kept.
u64 zn_cluster_worker_stop(zn_cluster_worker* worker);

#endif
