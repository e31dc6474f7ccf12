/*
 * Wraps a cluster worker so that it compacts the clusters handed to it and adds up attempts and
 * reclaimed bytes. The coordinator starts a cluster, waits for or polls the idle state, then
 * collects the counters, which resets them; errors travel separately, through poll or destroy. The
 * per-cluster compaction is also callable directly, so a compaction without threads runs the same
 * code, hook included.
 */
#include "zarnel/maint/zn_compact_thread.h"

#include <atomic>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/maint/zn_cluster_worker.h"
#include "zarnel/store/zn_delete.h"

// Object kind "compact thread". The counters are written by the work only
// while the worker works and read by the coordinator only while it is
// idle: the worker's state variable orders them (zn_cluster_worker.h).
struct zn_compact_thread {
  u32 mag1;                  // ZN_COMPACT_THREAD_MAG1 while alive
  zn_cluster_worker worker;  // "compact_cluster", "compact thread awake variable"
  zn_zarnel* pool;           // borrowed
  zn_cluster_view* view;     // borrowed, shared with the other workers
  log_object* log;           // borrowed
  // Grows on failed clusters too, while reclaimed grows only on successful ones.
  u32 compactions;           // since last collected
  u64 reclaimed;             // bytes, since last collected
  u32 mag2;                  // ZN_COMPACT_THREAD_MAG2 while alive
};

// The header states the two state values on its own; this stops the build if they drift from those
// the worker uses.
static_assert(ZN_COMPACT_THREAD_IDLE == ZN_CLUSTER_WORKER_IDLE &&
              ZN_COMPACT_THREAD_WORKING == ZN_CLUSTER_WORKER_WORKING);

namespace {

// Atomic because worker threads load the hook while another thread may have stored it.
std::atomic<zn_compact_cluster_hook> cluster_hook{nullptr};
std::atomic<void*> cluster_hook_context{nullptr};

// Runs on the worker's thread with the zn_compact_thread as owner. The returned error is kept by
// the worker until a poll or the stop takes it.
u64 compact_work(void* owner, u32 cluster) {
  auto* thread = static_cast<zn_compact_thread*>(owner);
  // Counted before the attempt: a failed compaction is one performed, which
  // is how the coordinator checks its batch.
  thread->compactions++;
  u64 reclaimed = 0;
  const u64 es =
      zn_compact_one_cluster(thread->pool, thread->view, cluster, thread->log, &reclaimed);
  if (es == 0) thread->reclaimed += reclaimed;
  return es;
}

}  // namespace

u64 zn_compact_thread_create(zn_compact_thread** out, zn_zarnel* pool, zn_cluster_view* view,
                             mutex_variable* active, log_object* log) {
  HX_ASSERT(out != nullptr, "Thread out pointer is NULL.");
  *out = nullptr;
  auto* thread = new zn_compact_thread();
  hx_guard_set(thread, ZN_COMPACT_THREAD_MAG1, ZN_COMPACT_THREAD_MAG2);
  thread->pool = pool;
  thread->view = view;
  thread->log = log;
  // The fields are filled in before the launch, as the new thread reaches them through the owner
  // pointer. If it fails, no thread runs and the struct can be deleted without a stop.
  const u64 es =
      zn_cluster_worker_launch(&thread->worker, "compact_cluster", "compact thread awake variable",
                               active, compact_work, thread);
  if (es) {
    hx_guard_clear(thread, ZN_COMPACT_THREAD_MAG1, ZN_COMPACT_THREAD_MAG2);
    delete thread;
    return es;
  }
  *out = thread;
  return 0;
}

void zn_compact_thread_check(const zn_compact_thread* thread) {
  HX_GUARD_CHECK(thread, ZN_COMPACT_THREAD_MAG1, ZN_COMPACT_THREAD_MAG2, "Thread is NULL.", "Mag1.",
                 "Mag2.");
}

void zn_compact_thread_start_cluster(zn_compact_thread* thread, u32 cluster) {
  zn_compact_thread_check(thread);
  zn_cluster_worker_start(&thread->worker, cluster, "Attempt to compact when thread is busy.");
}

u64 zn_compact_thread_poll(zn_compact_thread* thread, bool* idle) {
  zn_compact_thread_check(thread);
  return zn_cluster_worker_poll(&thread->worker, idle);
}

void zn_compact_thread_wait_idle(zn_compact_thread* thread) {
  zn_compact_thread_check(thread);
  zn_cluster_worker_wait_idle(&thread->worker);
}

u64 zn_compact_thread_get_counters(zn_compact_thread* thread, u32* compactions, u64* space) {
  zn_compact_thread_check(thread);
  if (compactions == nullptr)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "p_compactions_performed is NULL.");
  if (space == nullptr) return es_create(ZN_ERROR_INVALID_ARGUMENT, "p_space_reclaimed is NULL.");
  HX_ASSERT(zn_cluster_worker_state(&thread->worker) == ZN_CLUSTER_WORKER_IDLE,
            "Attempt to collect when thread is busy.");
  *compactions = thread->compactions;
  *space = thread->reclaimed;
  // Each collection thus reports only what is new: 3 clusters, then 2 more, are read as 3 and 2,
  // not 3 and 5.
  thread->compactions = 0;
  thread->reclaimed = 0;
  return 0;
}

u64 zn_compact_thread_destroy(zn_compact_thread* thread) {
  if (thread == nullptr) return 0;
  zn_compact_thread_check(thread);
  // The worker holds a pointer to this struct as its owner, so it must be joined before the
  // delete. Counters not collected by now are lost; the kept error is returned.
  const u64 es = zn_cluster_worker_stop(&thread->worker);
  hx_guard_clear(thread, ZN_COMPACT_THREAD_MAG1, ZN_COMPACT_THREAD_MAG2);
  delete thread;
  return es;
}

u64 zn_compact_destroy_threads(zn_compact_thread** threads, u32 count) {
  u64 es = 0;
  for (u32 i = 0; i < count; i++) {
    // An error does not end the loop, so the later threads are still joined.
    es = es_merge(es, zn_compact_thread_destroy(threads[i]));
    threads[i] = nullptr;
  }
  return es;
}

void zn_compact_set_cluster_hook(zn_compact_cluster_hook hook, void* context) {
  // The context is stored before the hook, so a thread that sees the new hook also finds its
  // context.
  cluster_hook_context.store(context);
  cluster_hook.store(hook);
}

u64 zn_compact_one_cluster(zn_zarnel* pool, zn_cluster_view* view, u32 cluster, log_object* log,
                           u64* reclaimed) {
  *reclaimed = 0;
  u64 es = 0;
  // Loaded once into a local, so the pointer tested is the pointer called.
  if (zn_compact_cluster_hook hook = cluster_hook.load()) {
    es = hook(pool, view, cluster, log, reclaimed, cluster_hook_context.load());
  } else {
    // The flag is not looked at: a call without an error counts as success whatever it says.
    bool compacted = false;
    es = zn_delete_compact_cluster_number(pool, view, cluster, 0, &compacted, log, reclaimed);
  }
  // Clears bytes reported before the failure, so that callers cannot add them to their totals.
  if (es) *reclaimed = 0;
  return es;
}
