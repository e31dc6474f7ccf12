#include "zarnel/blob/zn_blob_tree_repair.h"

#include <cstdint>
#include <cstdio>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_repair.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

void* default_create(void*, zn_blob_bplus_tree* sub_tree) {
  return zn_blob_bplus_tree_repair_create(sub_tree);
}
u64 default_start(void* repair, log_object* log) {
  return zn_blob_bplus_tree_repair(static_cast<struct zn_blob_bplus_tree_repair*>(repair), log);
}
bool default_batch(void* repair, log_object* log, bool* wait) {
  return zn_blob_bplus_tree_repair_batch(static_cast<struct zn_blob_bplus_tree_repair*>(repair),
                                         log, wait);
}
void default_progress(void* repair, u64* done, u64* remaining) {
  zn_blob_bplus_tree_repair_get_progress(static_cast<struct zn_blob_bplus_tree_repair*>(repair),
                                         done, remaining);
}
u64 default_finish(void* repair, log_object* log) {
  return zn_blob_bplus_tree_repair_finish(static_cast<struct zn_blob_bplus_tree_repair*>(repair),
                                          log);
}
void default_destroy(void* repair) {
  zn_blob_bplus_tree_repair_destroy(static_cast<struct zn_blob_bplus_tree_repair*>(repair));
}

zn_blob_tree_repair* job_of(void* handle) {
  auto* job = static_cast<zn_blob_tree_repair*>(handle);
  zn_blob_tree_repair_check(job);
  return job;
}

// The epoch says "what you iterated may have changed": it moves only
// while some sub-tree is out, when one is lost and when its repair ends.
// Tree mutex held.
void raise_epoch(zn_blob_tree* tree) {
  HX_ASSERT(tree->available < tree->count, "No corrupted sub-trees.");
  HX_ASSERT(tree->epoch < INT64_MAX, "Corruption epoch overflow.");
  tree->epoch++;
}

// With the tree mutex held.
void lower_available(zn_blob_tree* tree) {
  HX_ASSERT(tree->available > 0, "Available sub-tree count too small.");
  tree->available--;
}

void raise_available(zn_blob_tree* tree) {
  HX_ASSERT(tree->available < tree->count, "Available sub-tree count too large.");
  tree->available++;
}

// A sub-tree repair object for the job's next attempt: the first is made
// with the job; a failed start or finish leaves its object spent, so each
// later attempt begins on a new one.
bool prepare_attempt(zn_blob_tree_repair* job) {
  const zn_blob_tree_repair_ops* ops = job->tree->repair_ops;
  if (job->attempts > 1 && job->repair != nullptr) {
    ops->destroy(job->repair);
    job->repair = nullptr;
  }
  if (job->repair == nullptr) {
    job->repair = ops->create(ops->arg, zn_blob_tree_get_sub_tree(job->tree, job->sub_tree));
  }
  return job->repair != nullptr;
}

// State 0 or 3, the calling thread alone in the job (job mutex held on
// entry and on return, released around the start).
u32 begin_attempt(zn_blob_tree_repair* job, log_object* log) {
  zn_blob_tree* tree = job->tree;
  job->attempts++;
  log_optional(
      log, LOG_INFORMATION,
      "Repairing BLOB sub-tree 0x%08X. Attempt %u with %li work queue threads.", job->sub_tree,
      job->attempts,
      static_cast<long>(zn_settings_get_integer(tree->settings, ZN_SETTING_WorkQueueThreadCount)));
  if (ms_is_terminating()) {
    log_optional(log, LOG_WARNING, "BLOB sub-tree 0x%08X repair cancelled.", job->sub_tree);
    job->state = ZN_BLOB_TREE_REPAIR_COMPLETE;
    return ZN_WORK_STATUS_COMPLETED;
  }
  if (!prepare_attempt(job)) {
    log_optional(log, LOG_ERROR, "BLOB sub-tree 0x%08X repair failed.", job->sub_tree);
    return ZN_WORK_STATUS_CONTINUE;
  }
  void* repair = job->repair;
  hx_mutex_unlock(job->mutex);
  const u64 es = tree->repair_ops->start(repair, log);
  hx_mutex_lock(job->mutex);
  if (es == 0) {
    job->state = ZN_BLOB_TREE_REPAIR_STARTED;
    return ZN_WORK_STATUS_CONTINUE;
  }
  const u32 code = es_code(es);
  es_free(es);
  if (code == ZN_ERROR_CANCELLED) {
    job->state = ZN_BLOB_TREE_REPAIR_COMPLETE;
    return ZN_WORK_STATUS_COMPLETED;
  }
  // The state stays: the next run is a new attempt.
  return ZN_WORK_STATUS_CONTINUE;
}

// State 1: one batch beside any other thread's (job mutex held on entry
// and on return, released around the batch).
u32 run_batch(zn_blob_tree_repair* job, log_object* log) {
  void* repair = job->repair;
  hx_mutex_unlock(job->mutex);
  bool wait = false;
  const bool done = job->tree->repair_ops->batch(repair, log, &wait);
  hx_mutex_lock(job->mutex);
  if (wait || job->state != ZN_BLOB_TREE_REPAIR_STARTED) return ZN_WORK_STATUS_WOULD_BLOCK;
  if (done) job->state = ZN_BLOB_TREE_REPAIR_BATCHES_DONE;
  return ZN_WORK_STATUS_CONTINUE;
}

// Finishes the started sub-tree repair: the epoch moves whatever the
// outcome, and a sub-tree repaired is available again. No job mutex held.
u64 conclude(zn_blob_tree* tree, void* repair, log_object* log) {
  const u64 es = tree->repair_ops->finish(repair, log);
  hx_mutex_lock(tree->mutex);
  raise_epoch(tree);
  if (es == 0) raise_available(tree);
  hx_mutex_unlock(tree->mutex);
  return es;
}

// State 2, the calling thread alone in the job (job mutex held on entry
// and on return, released around the finish).
u32 finish_attempt(zn_blob_tree_repair* job, log_object* log) {
  void* repair = job->repair;
  hx_mutex_unlock(job->mutex);
  const u64 es = conclude(job->tree, repair, log);
  hx_mutex_lock(job->mutex);
  u32 status = ZN_WORK_STATUS_COMPLETED;
  job->state = ZN_BLOB_TREE_REPAIR_COMPLETE;
  if (es != 0 && es_code(es) != ZN_ERROR_CANCELLED) {
    job->state = ZN_BLOB_TREE_REPAIR_FINISH_FAILED;
    status = ZN_WORK_STATUS_CONTINUE;
  }
  if (es != 0) es_free(es);
  log_optional(log, LOG_INFORMATION, "Finalised BLOB sub-tree 0x%08X repair on attempt %u.",
               job->sub_tree, job->attempts);
  return status;
}

}  // namespace

const zn_blob_tree_repair_ops zn_blob_tree_repair_default_ops = {
    default_create, default_start,   default_batch, default_progress,
    default_finish, default_destroy, nullptr,
};

// The state moves under the job's mutex on several queue threads at once:
// the run asserts it there ("Invalid repair state."), not here.
void zn_blob_tree_repair_check(const zn_blob_tree_repair* job) {
  HX_ASSERT(job != nullptr, "NULL BLOB tree repair.");
  HX_ASSERT(job->mag1 == ZN_BLOB_TREE_REPAIR_MAG1, "BLOB tree repair magic 1.");
  HX_ASSERT(job->mag2 == ZN_BLOB_TREE_REPAIR_MAG2, "BLOB tree repair magic 2.");
}

namespace {

i32 compare_jobs(void* handle, void* other) {
  const zn_blob_tree_repair* a = job_of(handle);
  const zn_blob_tree_repair* b = job_of(other);
  if (a->sub_tree < b->sub_tree) return -1;
  return a->sub_tree > b->sub_tree ? 1 : 0;
}

// The queued job goes on unchanged: the new one asks for the same repair.
void merge_jobs(void*, void*) {}

void destroy_job(void* handle, log_object* log) { zn_blob_tree_repair_destroy(handle, log); }

// Makes the sub-tree's repair job and hands it to `queue`.
void queue_job(zn_blob_tree* tree, zn_work_queue* queue, u32 sub_tree, log_object* log) {
  if (queue == nullptr) {
    log_optional(log, LOG_ERROR, "Unable to repair BLOB sub-tree 0x%08X: no work queue.", sub_tree);
    return;
  }
  auto* job = new zn_blob_tree_repair();
  job->mag1 = ZN_BLOB_TREE_REPAIR_MAG1;
  job->mutex =
      hx_mutex_create_printf(HX_MUTEX_NO_LEVEL, "BLOB sub-tree 0x%08X repair mutex", sub_tree);
  job->tree = tree;
  job->repair =
      tree->repair_ops->create(tree->repair_ops->arg, zn_blob_tree_get_sub_tree(tree, sub_tree));
  job->sub_tree = sub_tree;
  job->attempts = 0;
  job->state = ZN_BLOB_TREE_REPAIR_NEW;
  job->threads_inside = 0;
  job->mag2 = ZN_BLOB_TREE_REPAIR_MAG2;
  mutex_variable_increment(tree->repair_jobs_total);
  mutex_variable_increment(tree->repair_jobs_outstanding);
  char description[64];
  std::snprintf(description, sizeof description, "BLOB sub-tree 0x%08X Repair", sub_tree);
  // From here the job is the queue's: a worker may run and destroy it
  // before the add returns, and a duplicate is destroyed inside it.
  const u64 number = zn_work_queue_add_custom(
      queue, "BTR", description, ZN_WORK_PRIORITY_HIGH, job, zn_blob_tree_repair_job, compare_jobs,
      merge_jobs, zn_blob_tree_repair_get_progress, destroy_job, true, log);
  if (number == 0) {
    log_optional(log, LOG_ERROR, "Failed to register repair job for BLOB sub-tree 0x%08X",
                 sub_tree);
    job->state = ZN_BLOB_TREE_REPAIR_COMPLETE;
    zn_blob_tree_repair_destroy(job, log);
    return;
  }
  log_optional(log, LOG_INFORMATION, "BLOB tree registered repair job %lu for sub-tree 0x%08X.",
               static_cast<unsigned long>(number), sub_tree);
}

}  // namespace

void zn_blob_tree_queue_repair(void* context, u32 sub_tree, log_object* log) {
  zn_blob_tree* tree = static_cast<zn_blob_tree*>(context);
  zn_blob_tree_check(tree);
  hx_mutex_lock(tree->mutex);
  lower_available(tree);
  raise_epoch(tree);
  zn_work_queue* queue = tree->work_queue;
  hx_mutex_unlock(tree->mutex);
  if (tree->repair_on_corruption == 0) {
    log_optional(log, LOG_ERROR,
                 "Corruption detected in BLOB sub-tree 0x%08X was not queued for repair.",
                 sub_tree);
    return;
  }
  queue_job(tree, queue, sub_tree, log);
}

void zn_blob_tree_start_repairs(zn_blob_tree* tree, zn_work_queue* queue, log_object* log) {
  zn_blob_tree_check(tree);
  hx_mutex_lock(tree->mutex);
  HX_ASSERT(tree->work_queue == nullptr, "The BLOB tree has a work queue already.");
  tree->work_queue = queue;
  const u32 count = tree->count;
  hx_mutex_unlock(tree->mutex);
  // The sub-trees found corrupt before there was a queue (while the store
  // opened, or by a caller that came first) were reported once and never
  // will be again: without their jobs they would stay out of service until
  // the store is reopened. A corruption reported meanwhile may queue its
  // own job too; the queue keeps one job a sub-tree.
  for (u32 n = 0; n < count; n++) {
    zn_blob_bplus_tree* sub = zn_blob_tree_get_sub_tree(tree, n);
    if (sub != nullptr && sub->corruption_reported.load() && sub->corruption_code.load() != 0)
      queue_job(tree, queue, n, log);
  }
}

u32 zn_blob_tree_repair_job(void* handle, log_object* log) {
  zn_blob_tree_repair* job = job_of(handle);
  zn_blob_tree* tree = job->tree;
  hx_mutex_lock(tree->mutex);
  if (tree->add_when_exhausted != 0 && tree->available == 0) {
    // Stores need somewhere to go while the repair runs; a failure here
    // only means they wait for the repair.
    const u64 es = zn_blob_tree_add_sub_tree(tree, log);
    if (es != 0) es_free(es);
  }
  hx_mutex_unlock(tree->mutex);

  hx_mutex_lock(job->mutex);
  job->threads_inside++;
  u32 status = ZN_WORK_STATUS_COMPLETED;
  switch (job->state) {
    case ZN_BLOB_TREE_REPAIR_NEW:
    case ZN_BLOB_TREE_REPAIR_FINISH_FAILED:
      status = job->threads_inside > 1 ? ZN_WORK_STATUS_WOULD_BLOCK : begin_attempt(job, log);
      break;
    case ZN_BLOB_TREE_REPAIR_STARTED:
      status = run_batch(job, log);
      break;
    case ZN_BLOB_TREE_REPAIR_BATCHES_DONE:
      status = job->threads_inside > 1 ? ZN_WORK_STATUS_WOULD_BLOCK : finish_attempt(job, log);
      break;
    case ZN_BLOB_TREE_REPAIR_COMPLETE:
      status = ZN_WORK_STATUS_COMPLETED;
      break;
    default:
      HX_FAIL("Invalid repair state.");
      break;
  }
  job->threads_inside--;
  hx_mutex_unlock(job->mutex);
  return status;
}

void zn_blob_tree_repair_get_progress(void* handle, u64* p_work_units_done,
                                      u64* p_work_units_remaining) {
  zn_blob_tree_repair* job = job_of(handle);
  HX_ASSERT(p_work_units_done != nullptr, "p_work_units_done is NULL.");
  HX_ASSERT(p_work_units_remaining != nullptr, "p_work_units_remaining is NULL.");
  *p_work_units_done = 0;
  *p_work_units_remaining = 0;
  hx_mutex_lock(job->mutex);
  if (job->repair != nullptr && job->state != ZN_BLOB_TREE_REPAIR_NEW) {
    job->tree->repair_ops->progress(job->repair, p_work_units_done, p_work_units_remaining);
  }
  hx_mutex_unlock(job->mutex);
}

void zn_blob_tree_repair_destroy(void* handle, log_object* log) {
  zn_blob_tree_repair* job = job_of(handle);
  HX_ASSERT(job->threads_inside == 0, "Destroying a repair job a thread is inside.");
  // A job can end unfinished: the queue discards a duplicate before it
  // ever ran, and destroys a cancelled one in whatever state it reached.
  // Either way nobody waits on it any more; its sub-tree stays out.
  if (job->state != ZN_BLOB_TREE_REPAIR_COMPLETE) {
    log_optional(log, LOG_INFORMATION,
                 "BLOB sub-tree 0x%08X repair job ended before the repair completed.",
                 job->sub_tree);
  }
  // A started repair cannot simply be dropped: its scan must be finalised
  // first. Cut short, that leaves the sub-tree corrupt for the next
  // repair; with every batch done it completes the repair after all.
  // (Never the case of a duplicate, destroyed new under the queue's
  // mutex.)
  if (job->repair != nullptr && (job->state == ZN_BLOB_TREE_REPAIR_STARTED ||
                                 job->state == ZN_BLOB_TREE_REPAIR_BATCHES_DONE)) {
    const u64 es = conclude(job->tree, job->repair, log);
    if (es != 0) es_free(es);
  }
  if (job->repair != nullptr) job->tree->repair_ops->destroy(job->repair);
  mutex_variable_decrement(job->tree->repair_jobs_outstanding);
  hx_mutex_destroy(job->mutex);
  job->mag1 = ~ZN_BLOB_TREE_REPAIR_MAG1;
  job->mag2 = ~ZN_BLOB_TREE_REPAIR_MAG2;
  delete job;
}

bool zn_blob_tree_any_sub_tree_unavailable(zn_blob_tree* tree) {
  zn_blob_tree_check(tree);
  hx_mutex_lock(tree->mutex);
  const bool any = tree->available < tree->count;
  hx_mutex_unlock(tree->mutex);
  return any;
}

bool zn_blob_tree_wait_repairs(zn_blob_tree* tree, i32 timeout_ms) {
  zn_blob_tree_check(tree);
  return mutex_variable_timed_wait_equal(tree->repair_jobs_outstanding, timeout_ms, 0);
}

u64 zn_blob_tree_get_repair_jobs_total(zn_blob_tree* tree) {
  zn_blob_tree_check(tree);
  return mutex_variable_get(tree->repair_jobs_total);
}

u64 zn_blob_tree_get_repair_jobs_outstanding(zn_blob_tree* tree) {
  zn_blob_tree_check(tree);
  return mutex_variable_get(tree->repair_jobs_outstanding);
}

void zn_blob_tree_set_repair_ops(zn_blob_tree* tree, const zn_blob_tree_repair_ops* ops) {
  zn_blob_tree_check(tree);
  HX_ASSERT(ops != nullptr, "NULL repair calls.");
  HX_ASSERT(mutex_variable_get(tree->repair_jobs_outstanding) == 0,
            "Repair calls replaced while a repair job is outstanding.");
  tree->repair_ops = ops;
}
