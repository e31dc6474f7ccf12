#include "zarnel/maint/zn_compact_thread.h"

#include <atomic>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/store/zn_delete.h"

// Object kind "compact thread". The fields below the state variable are
// written by the worker only while it works and read by the coordinator
// only while it is idle: the state variable's mutex orders them.
struct zn_compact_thread {
  u32 mag1;                // ZN_COMPACT_THREAD_MAG1 while alive
  hx_thread* thread;       // "compact_cluster"
  mutex_variable* state;   // "compact thread awake variable": 1 idle, 0 working
  zn_zarnel* pool;         // borrowed
  zn_cluster_view* view;   // borrowed, shared with the other workers
  mutex_variable* active;  // borrowed: the compaction's working-thread count
  log_object* log;         // borrowed
  std::atomic<bool> stop;  // set by destroy before the last wake-up
  u32 cluster;             // the cluster handed over
  u64 error;               // failed compactions, merged, until collected
  u32 compactions;         // since last collected
  u64 reclaimed;           // bytes, since last collected
  u32 mag2;                // ZN_COMPACT_THREAD_MAG2 while alive
};

namespace {

std::atomic<zn_compact_cluster_hook> cluster_hook{nullptr};
std::atomic<void*> cluster_hook_context{nullptr};

void thread_body(void* arg) {
  auto* thread = static_cast<zn_compact_thread*>(arg);
  for (;;) {
    mutex_variable_wait_equal(thread->state, ZN_COMPACT_THREAD_WORKING);
    const bool stopping = thread->stop.load();
    if (!stopping) {
      // Counted before the attempt: a failed compaction is one performed,
      // which is how the coordinator checks its batch.
      thread->compactions++;
      u64 reclaimed = 0;
      u64 es = zn_compact_one_cluster(thread->pool, thread->view, thread->cluster, thread->log,
                                      &reclaimed);
      if (es)
        thread->error = es_merge(thread->error, es);
      else
        thread->reclaimed += reclaimed;
    }
    // Idle before the active count falls, so that a coordinator that sees
    // the count below its thread count always finds an idle thread.
    mutex_variable_set(thread->state, ZN_COMPACT_THREAD_IDLE);
    mutex_variable_decrement(thread->active);
    if (stopping) return;
  }
}

u64 thread_state(zn_compact_thread* thread) {
  const u64 state = mutex_variable_get(thread->state);
  HX_ASSERT(state == ZN_COMPACT_THREAD_WORKING || state == ZN_COMPACT_THREAD_IDLE,
            "Unknown state.");
  return state;
}

}  // namespace

u64 zn_compact_thread_create(zn_compact_thread** out, zn_zarnel* pool, zn_cluster_view* view,
                             mutex_variable* active, log_object* log) {
  HX_ASSERT(out != nullptr, "Thread out pointer is NULL.");
  *out = nullptr;
  mutex_variable* state = nullptr;
  u64 es = zn_wrap_mutex_variable_create(ZN_COMPACT_THREAD_IDLE, "compact thread awake variable",
                                         &state);
  if (es) return es;
  auto* thread = new zn_compact_thread();
  hx_guard_set(thread, ZN_COMPACT_THREAD_MAG1, ZN_COMPACT_THREAD_MAG2);
  thread->state = state;
  thread->pool = pool;
  thread->view = view;
  thread->active = active;
  thread->log = log;
  thread->stop.store(false);
  es = zn_wrap_thread_launch(&thread->thread, thread_body, thread, "compact_cluster");
  if (es) {
    mutex_variable_destroy(state);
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
  HX_ASSERT(thread_state(thread) == ZN_COMPACT_THREAD_IDLE,
            "Attempt to compact when thread is busy.");
  thread->cluster = cluster;
  mutex_variable_increment(thread->active);
  mutex_variable_set(thread->state, ZN_COMPACT_THREAD_WORKING);
}

u64 zn_compact_thread_poll(zn_compact_thread* thread, bool* idle) {
  zn_compact_thread_check(thread);
  *idle = thread_state(thread) == ZN_COMPACT_THREAD_IDLE;
  if (!*idle) return 0;
  const u64 es = thread->error;
  thread->error = 0;
  return es;
}

void zn_compact_thread_wait_idle(zn_compact_thread* thread) {
  zn_compact_thread_check(thread);
  mutex_variable_wait_equal(thread->state, ZN_COMPACT_THREAD_IDLE);
}

u64 zn_compact_thread_get_counters(zn_compact_thread* thread, u32* compactions, u64* space) {
  zn_compact_thread_check(thread);
  if (compactions == nullptr)
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "p_compactions_performed is NULL.");
  if (space == nullptr) return es_create(ZN_ERROR_INVALID_ARGUMENT, "p_space_reclaimed is NULL.");
  HX_ASSERT(thread_state(thread) == ZN_COMPACT_THREAD_IDLE,
            "Attempt to collect when thread is busy.");
  *compactions = thread->compactions;
  *space = thread->reclaimed;
  thread->compactions = 0;
  thread->reclaimed = 0;
  return 0;
}

u64 zn_compact_thread_destroy(zn_compact_thread* thread) {
  if (thread == nullptr) return 0;
  zn_compact_thread_check(thread);
  // A cluster in hand is finished first: the wake-up below must find the
  // thread waiting for work, not overwrite a hand-over it has not seen.
  mutex_variable_wait_equal(thread->state, ZN_COMPACT_THREAD_IDLE);
  thread->stop.store(true);
  mutex_variable_increment(thread->active);
  mutex_variable_set(thread->state, ZN_COMPACT_THREAD_WORKING);
  hx_thread_join(thread->thread);
  mutex_variable_destroy(thread->state);
  const u64 es = thread->error;
  hx_guard_clear(thread, ZN_COMPACT_THREAD_MAG1, ZN_COMPACT_THREAD_MAG2);
  delete thread;
  return es;
}

u64 zn_compact_destroy_threads(zn_compact_thread** threads, u32 count) {
  u64 es = 0;
  for (u32 i = 0; i < count; i++) {
    es = es_merge(es, zn_compact_thread_destroy(threads[i]));
    threads[i] = nullptr;
  }
  return es;
}

void zn_compact_set_cluster_hook(zn_compact_cluster_hook hook, void* context) {
  cluster_hook_context.store(context);
  cluster_hook.store(hook);
}

u64 zn_compact_one_cluster(zn_zarnel* pool, zn_cluster_view* view, u32 cluster, log_object* log,
                           u64* reclaimed) {
  *reclaimed = 0;
  u64 es = 0;
  if (zn_compact_cluster_hook hook = cluster_hook.load()) {
    es = hook(pool, view, cluster, log, reclaimed, cluster_hook_context.load());
  } else {
    bool compacted = false;
    es = zn_delete_compact_cluster_number(pool, view, cluster, 0, &compacted, log, reclaimed);
  }
  if (es) *reclaimed = 0;
  return es;
}
