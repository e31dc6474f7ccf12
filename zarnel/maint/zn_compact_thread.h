// A compact thread: one background "compact_cluster" worker of a
// compaction (maint/zn_compact.h), which hands it one cluster number at a
// time and collects what it did.
//
//   es = zn_compact_thread_create(&thread, pool, view, active, log);
//   zn_compact_thread_start_cluster(thread, cluster);   // active + 1, working
//   ... the thread compacts the cluster, then is idle again, active - 1 ...
//   es = zn_compact_thread_poll(thread, &idle);          // its kept error when idle
//   es = zn_compact_thread_get_counters(thread, &n, &bytes);
//   es = zn_compact_thread_destroy(thread);              // stops and joins
//
// Hand-over: the thread's state variable ("compact thread awake variable")
// is 1 while idle and 0 while working; start_cluster sets it to 0 and the
// thread sets it back to 1 after the cluster. The shared active-thread
// variable counts the working threads of the compaction: start_cluster
// increments it before the thread may run, the thread decrements it after
// going idle, so a coordinator that waits for it to fall below its thread
// count finds an idle thread.
//
// Errors: error stacks the caller owns (0 is success). A compaction's
// failure is kept by the thread (merged, in order) until a poll of an idle
// thread or destroy takes it. Misuse asserts: "Thread is NULL.", "Mag1.",
// "Mag2." (the guard check), "Attempt to compact when thread is busy.",
// "Unknown state.".
//
// Thread safety: one coordinating thread calls every function; the counters
// and the kept error are read only while the thread is idle (the state
// variable's mutex orders the worker's writes before the idle state is seen).
// The pool and the view are shared with the other threads of the
// compaction and must outlive the thread, as must the active variable.
#ifndef ZARNEL_MAINT_ZN_COMPACT_THREAD_H
#define ZARNEL_MAINT_ZN_COMPACT_THREAD_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct log_object;
struct mutex_variable;
struct zn_cluster_view;
struct zn_compact_thread;
struct zn_zarnel;

inline constexpr u32 ZN_COMPACT_THREAD_MAG1 = ZN_KIND_COMPACT_THREAD;
inline constexpr u32 ZN_COMPACT_THREAD_MAG2 = 0xB5758CD2;

// The state variable's values.
inline constexpr u64 ZN_COMPACT_THREAD_WORKING = 0;
inline constexpr u64 ZN_COMPACT_THREAD_IDLE = 1;

// Makes an idle thread and launches it ("compact_cluster"). Everything
// passed is borrowed. On failure nothing is left and *out is NULL.
u64 zn_compact_thread_create(zn_compact_thread** out, zn_zarnel* pool, zn_cluster_view* view,
                             mutex_variable* active, log_object* log);
// Hands the idle thread `cluster` (REQUIRES: idle, "Attempt to compact when
// thread is busy."). The active variable is incremented first.
void zn_compact_thread_start_cluster(zn_compact_thread* thread, u32 cluster);
// *idle = whether the thread is idle; when it is, returns (and clears) the
// error its compactions kept. Working: 0.
u64 zn_compact_thread_poll(zn_compact_thread* thread, bool* idle);
// Waits until the thread is idle.
void zn_compact_thread_wait_idle(zn_compact_thread* thread);
// The compactions performed and the bytes reclaimed since the last call,
// reset to 0. REQUIRES: idle. Code 8 "p_compactions_performed is NULL." or
// "p_space_reclaimed is NULL." for a NULL out.
u64 zn_compact_thread_get_counters(zn_compact_thread* thread, u32* compactions, u64* space);
// Stops and joins the thread (waiting for a cluster in hand), frees it and
// returns the error it still kept. NULL returns 0.
u64 zn_compact_thread_destroy(zn_compact_thread* thread);
// Guard check: "Thread is NULL.", "Mag1.", "Mag2.".
void zn_compact_thread_check(const zn_compact_thread* thread);
// Destroys threads[0..count) (NULL entries skipped) and sets them NULL;
// their errors merged in order.
u64 zn_compact_destroy_threads(zn_compact_thread** threads, u32 count);

// Test seam: when a hook is set, each cluster is compacted by calling it
// (on the thread that compacts the cluster: a worker, or the caller when
// the compaction runs in its thread) instead of
// zn_delete_compact_cluster_number; its answer and *reclaimed are the
// compaction's. A hook may call the real one itself to watch it. NULL
// removes it. Set and removed while no compaction runs.
typedef u64 (*zn_compact_cluster_hook)(zn_zarnel* pool, zn_cluster_view* view, u32 cluster,
                                       log_object* log, u64* reclaimed, void* context);
void zn_compact_set_cluster_hook(zn_compact_cluster_hook hook, void* context);
// Compacts one cluster as a worker does (zn_delete_compact_cluster_number,
// or the hook); *reclaimed is 0 after a failure. The compaction's
// in-thread path.
u64 zn_compact_one_cluster(zn_zarnel* pool, zn_cluster_view* view, u32 cluster, log_object* log,
                           u64* reclaimed);

#endif
