#include "zarnel/maint/zn_cluster_worker.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_wrap.h"

namespace {

void thread_body(void* arg) {
  auto* worker = static_cast<zn_cluster_worker*>(arg);
  for (;;) {
    mutex_variable_wait_equal(worker->state, ZN_CLUSTER_WORKER_WORKING);
    const bool stopping = worker->stop.load();
    // The first failure is the one worth reporting; what follows it is
    // often its consequence.
    if (!stopping)
      worker->error = es_merge(worker->error, worker->work(worker->owner, worker->cluster));
    // Idle before the active count falls, so that a coordinator that sees
    // the count below its thread count always finds an idle thread.
    mutex_variable_set(worker->state, ZN_CLUSTER_WORKER_IDLE);
    mutex_variable_decrement(worker->active);
    if (stopping) return;
  }
}

// The hand-over itself: the active count first, then the state the thread
// waits for.
void hand_over(zn_cluster_worker* worker) {
  mutex_variable_increment(worker->active);
  mutex_variable_set(worker->state, ZN_CLUSTER_WORKER_WORKING);
}

}  // namespace

u64 zn_cluster_worker_launch(zn_cluster_worker* worker, const char* thread_name,
                             const char* variable_name, mutex_variable* active,
                             zn_cluster_work_fn work, void* owner) {
  u64 es = zn_wrap_mutex_variable_create(ZN_CLUSTER_WORKER_IDLE, variable_name, &worker->state);
  if (es) return es;
  worker->active = active;
  worker->work = work;
  worker->owner = owner;
  worker->stop.store(false);
  es = zn_wrap_thread_launch(&worker->thread, thread_body, worker, thread_name);
  if (es) {
    mutex_variable_destroy(worker->state);
    worker->state = nullptr;
  }
  return es;
}

u64 zn_cluster_worker_state(zn_cluster_worker* worker) {
  const u64 state = mutex_variable_get(worker->state);
  HX_ASSERT(state == ZN_CLUSTER_WORKER_WORKING || state == ZN_CLUSTER_WORKER_IDLE,
            "Unknown state.");
  return state;
}

void zn_cluster_worker_start(zn_cluster_worker* worker, u32 cluster, const char* busy_text) {
  HX_ASSERT(zn_cluster_worker_state(worker) == ZN_CLUSTER_WORKER_IDLE, "%s", busy_text);
  worker->cluster = cluster;
  hand_over(worker);
}

u64 zn_cluster_worker_poll(zn_cluster_worker* worker, bool* idle) {
  *idle = zn_cluster_worker_state(worker) == ZN_CLUSTER_WORKER_IDLE;
  return *idle ? zn_cluster_worker_take_error(worker) : 0;
}

void zn_cluster_worker_wait_idle(zn_cluster_worker* worker) {
  mutex_variable_wait_equal(worker->state, ZN_CLUSTER_WORKER_IDLE);
}

u64 zn_cluster_worker_take_error(zn_cluster_worker* worker) {
  const u64 es = worker->error;
  worker->error = 0;
  return es;
}

u64 zn_cluster_worker_stop(zn_cluster_worker* worker) {
  // A cluster in hand is finished first: the wake-up below must find the
  // thread waiting for work, not overwrite a hand-over it has not seen.
  zn_cluster_worker_wait_idle(worker);
  worker->stop.store(true);
  hand_over(worker);
  hx_thread_join(worker->thread);
  worker->thread = nullptr;
  mutex_variable_destroy(worker->state);
  worker->state = nullptr;
  return zn_cluster_worker_take_error(worker);
}
