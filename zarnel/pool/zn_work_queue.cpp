/*
 * Runs queued jobs on a fixed set of worker threads, in slices. Adding a job puts it in one list
 * kept in falling priority, or merges it into an equal job already there; workers repeatedly take
 * the first runnable entry, call its execute function without the mutex, and act on the returned
 * status. One mutex guards the list and counters, and one condition carries every wake-up: new
 * work, finished jobs, changed settings and shutdown. Throttling limits how many threads may be
 * active and adds pauses after slices. A queue must be terminated, which empties it, before it is
 * destroyed.
 */
#include "zarnel/pool/zn_work_queue.h"

#include <cstddef>
#include <mutex>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// A macro rather than a function, so that the file and line logged are those of the caller.
#define WQ_LOG(log, level, ...) log_printf((log), (level), __FILE__, "", __LINE__, __VA_ARGS__)

// Indexed by the numeric work type, so the order must follow the type values, with the custom type
// last.
const char* const kTypeNames[] = {"VC", "SCF", "SBF", "RCVOL", "CUSTOM"};
// One fewer than the type names: a custom job must bring its own description, so that type never
// indexes this table.
const char* const kDescriptions[] = {"Verify Cluster", "Verify Scrub Clusters Fast",
                                     "Verify Scrub BLOBs Fast",
                                     "Verify Blocklet References Online"};
const char* const kPriorityNames[] = {"Low", "Normal", "High"};
const char* const kStatusNames[] = {"Continue", "WouldBlock", "Completed"};

// The five calls a job needs. The field order matters, because the rows are built with positional
// initialisers.
struct callbacks {
  zn_work_execute_fn execute;
  zn_work_progress_fn progress;
  zn_work_compare_fn compare;
  zn_work_merge_fn merge;
  zn_work_destroy_fn destroy;
};

// Types 0 to 3: installed by the floor that implements them; empty rows
// until then.
std::mutex g_rows_mutex;
// Guarded by its own mutex and shared by every queue in the process. An entry keeps copies of the
// pointers, so replacing a row affects only jobs added afterwards.
callbacks g_rows[ZN_WORK_TYPE_CUSTOM] = {};

// The row of a type below 4; false for an uninstalled one.
bool row_of(u32 type, callbacks* out) {
  std::lock_guard<std::mutex> lock(g_rows_mutex);
  *out = g_rows[type];
  // Execute alone is tested as the mark of an installed row, since the five pointers are stored
  // together.
  return out->execute != nullptr;
}

// These two adapt the system clock to the signatures of zn_work_queue_clock; the unnamed argument
// is the clock's arg, which they don't need.
u64 system_now_ms(void*) { return dt_monotonic_ms(); }
bool system_wait_ms(void*, condition* c, u64 ms) { return condition_timed_wait(c, ms); }

// Rounds up, so any percentage above 0 allows at least one thread: 30 percent of 4 threads gives
// (120 + 99) / 100 = 2. Only 0 percent gives 0, which suspends all work.
u64 allowed_for(u64 percent, u64 thread_count) { return (percent * thread_count + 99) / 100; }

// The link is embedded in the entry, so stepping back by its offset gives the entry. The list head
// must not be passed in, as it sits in the queue and not in an entry.
zn_work_entry* entry_of(link_t* link) {
  return reinterpret_cast<zn_work_entry*>(reinterpret_cast<char*>(link) -
                                          offsetof(zn_work_entry, link));
}

// Asking for the link after the head itself gives the first one; null means an empty list.
zn_work_entry* first_entry(zn_work_queue* q) {
  link_t* l = link_get_next(&q->entries, &q->entries);
  return l != nullptr ? entry_of(l) : nullptr;
}

zn_work_entry* next_entry(zn_work_queue* q, zn_work_entry* e) {
  link_t* l = link_get_next(&q->entries, &e->link);
  return l != nullptr ? entry_of(l) : nullptr;
}

// With the mutex held.
zn_work_entry* find(zn_work_queue* q, u64 job_number) {
  for (zn_work_entry* e = first_entry(q); e != nullptr; e = next_entry(q, e))
    if (e->job_number == job_number) return e;
  return nullptr;
}

// Releases only what the queue allocated. The handle belongs to the job's destroy function, which
// must have run first.
void free_entry(zn_work_entry* e) {
  mb_free(e->custom_type);
  mb_free(e->description);
  hx_guard_clear(e, ZN_KIND_WORK_QUEUE_ENTRY, ZN_WORK_ENTRY_MAG2);
  mb_free(e);
}

// Unlinks the entry and destroys it without the mutex (held on entry and
// on return): a job's destroy may take its time or take its own locks.
void remove_and_destroy(zn_work_queue* q, zn_work_entry* e, log_object* log) {
  HX_ASSERT(q->queued > 0, "Entry count must be larger than 0.");
  // Both callers make sure that no thread is executing the entry. Unlinking and raising
  // being_destroyed happen under one hold of the mutex, so a waiter sees the job either as listed
  // or as being destroyed, with no gap between.
  link_remove(&e->link);
  q->queued--;
  q->being_destroyed++;
  hx_mutex_unlock(q->mutex);
  e->destroy(e->handle, log);
  free_entry(e);
  hx_mutex_lock(q->mutex);
  q->being_destroyed--;
  // Waiters need being_destroyed to be 0, so the last of several overlapping destroys wakes them.
  if (q->being_destroyed == 0) condition_broadcast(q->changed);
}

// The pause after a slice of work_ms; the mutex held.
void pause_after(zn_work_queue* q, u64 work_ms, log_object* log) {
  // 0 percent must not reach the calculation, which divides by the percentage. 100 percent needs
  // no pause, and a work_ms of 0 means there is nothing to make up for.
  if (work_ms == 0 || q->throttle_percent == 0 || q->throttle_percent == 100) return;
  u64 pause =
      zn_work_queue_pause_ms(q->allowed_threads, q->thread_count, q->throttle_percent, work_ms);
  // Time paused so far, summed over wake-ups: the condition is shared, so a broadcast meant for
  // someone else can end a wait early.
  u64 waited = 0;
  while (pause != 0 && !q->stopping) {
    const u64 start = q->clock.now_ms(q->clock.arg);
    WQ_LOG(log, LOG_DEBUG_1, "Work queue is waiting %lums.", pause);
    // The mutex is given up during the wait, so settings and stopping can change before it
    // returns. A false result ends the pause.
    if (!q->clock.wait_ms(q->clock.arg, q->changed, pause)) return;
    const u64 end = q->clock.now_ms(q->clock.arg);
    // Both times are unsigned, so a clock that stepped back would make the difference huge.
    if (end < start) {
      WQ_LOG(log, LOG_DEBUG, "Time didn't increase monotonically. Skip waiting.");
      return;
    }
    WQ_LOG(log, LOG_DEBUG_1, "Work queue waited %lums before being woken up.", end - start);
    if (q->throttle_percent == 0 || q->throttle_percent == 100) return;
    waited += end - start;
    // The pause due is worked out again with the current settings and the time already waited
    // taken off. If 200 ms are due and a wake-up comes after 80, 120 remain; if new settings make
    // only 50 due, the pause ends.
    const u64 now_due =
        zn_work_queue_pause_ms(q->allowed_threads, q->thread_count, q->throttle_percent, work_ms);
    pause = now_due > waited ? now_due - waited : 0;
  }
}

// The body of each pool thread. It holds the mutex throughout, except while waiting, executing a
// slice or destroying a job.
void worker(void* arg) {
  auto* t = static_cast<zn_work_thread*>(arg);
  zn_work_thread_check(t);
  zn_work_queue* q = t->queue;
  log_object* log = q->log;
  hx_mutex_lock(q->mutex);
  for (;;) {
    if (q->stopping) {
      // stop_threads may be waiting for active_threads to reach 0, and not every finished slice
      // broadcasts, so a leaving worker does.
      condition_broadcast(q->changed);
      hx_mutex_unlock(q->mutex);
      return;
    }
    zn_work_entry* e = nullptr;
    // The scan starts at the head each time, so several threads can run the same entry at once,
    // and later entries get a turn only when those before them are blocked or completed. At the
    // thread limit nothing is picked.
    if (q->active_threads < q->allowed_threads)
      for (e = first_entry(q); e != nullptr && e->status != ZN_WORK_STATUS_CONTINUE;)
        e = next_entry(q, e);
    if (e == nullptr) {
      condition_wait(q->changed);
      continue;
    }
    // Counted before the mutex is released: an entry is removed only when its executing count is
    // 0, so this keeps it alive during the call.
    e->executing++;
    q->active_threads++;
    HX_ASSERT(q->active_threads <= q->thread_count && e->executing <= q->thread_count,
              "Total active thread count or thread count per work entry should not be more than "
              "total thread count.");
    hx_mutex_unlock(q->mutex);

    const u64 start = q->clock.now_ms(q->clock.arg);
    const u32 returned = e->execute(e->handle, log);
    const u64 end = q->clock.now_ms(q->clock.arg);
    // Only a slice that returned Continue earns a pause. The comparison also keeps the unsigned
    // difference from wrapping.
    const u64 work_ms = returned == ZN_WORK_STATUS_CONTINUE && end > start ? end - start : 0;

    hx_mutex_lock(q->mutex);
    e->executing--;
    q->active_threads--;
    WQ_LOG(log, LOG_DEBUG_1, "Current status of job %lu (%s) is: %u, execute returned: %u.",
           e->job_number, e->description, e->status, returned);
    // A Completed set by a cancel stays.
    if (e->status < ZN_WORK_STATUS_COMPLETED) e->status = returned;
    switch (e->status) {
      // While others still execute the job, it stays blocked and is not picked; one of them can
      // make it runnable again by returning Continue.
      case ZN_WORK_STATUS_WOULD_BLOCK:
        if (e->executing > 0) {
          WQ_LOG(log, LOG_DEBUG_1, "Work entry is blocked.");
          zn_statistics_add(q->statistics, log, ZN_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT, 1);
        } else {
          WQ_LOG(log, LOG_DEBUG_1,
                 "The work entry is blocked without other threads working on it. Setting work "
                 "entry status to continue.");
          zn_statistics_add(q->statistics, log, ZN_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT, 1);
          // Workers pick only entries in Continue. With no other thread left inside the job,
          // nobody else would change its status, and it would stay blocked for good.
          e->status = ZN_WORK_STATUS_CONTINUE;
          if (q->active_threads + 1 < q->allowed_threads) condition_broadcast(q->changed);
        }
        break;
      case ZN_WORK_STATUS_CONTINUE:
        // The 1 stands for this thread, which goes back for work itself. With 3 allowed and 1
        // other active, 2 < 3 and sleepers are woken; with 2 allowed they are not.
        if (q->active_threads + 1 < q->allowed_threads) condition_broadcast(q->changed);
        break;
      case ZN_WORK_STATUS_COMPLETED:
        condition_broadcast(q->changed);
        // The last thread to leave a completed job removes it. The entry is freed here and must
        // not be touched afterwards, which is why the pause below uses only work_ms.
        if (e->executing == 0) remove_and_destroy(q, e, log);
        break;
      default:
        HX_FAIL(
            "Invalid entry status: %u for entry (%s). Status returned from execute function "
            "is %u.",
            e->status, e->description, returned);
        break;
    }
    pause_after(q, work_ms, log);
  }
}

// Joins the started workers and frees their records; the mutex not held.
void stop_threads(zn_work_queue* q) {
  hx_mutex_lock(q->mutex);
  // Set under the mutex, so a worker cannot find it 0 and then fall asleep after the broadcast has
  // passed.
  q->stopping = 1;
  while (q->active_threads > 0) condition_wait(q->changed);
  // Idle and pausing workers are not in active_threads. They must be woken to see the flag, or the
  // joins below would not return.
  condition_broadcast(q->changed);
  hx_mutex_unlock(q->mutex);
  for (u64 i = 0; i < q->thread_count; i++) {
    zn_work_thread* t = q->threads[i];
    // Slots stay null from the first failed launch onwards when creation is being undone.
    if (t == nullptr) continue;
    hx_thread_join(t->thread);
    hx_guard_clear(t, ZN_KIND_WORK_QUEUE_THREAD, ZN_WORK_THREAD_MAG2);
    mb_free(t);
  }
}

// Also used for a half-built queue, hence the null tests. No worker may be running any more, and
// the condition goes before the mutex it was created with.
void free_queue(zn_work_queue* q) {
  if (q->changed != nullptr) condition_destroy(q->changed);
  if (q->mutex != nullptr) hx_mutex_destroy(q->mutex);
  mb_free(q->threads);
  hx_guard_clear(q, ZN_KIND_WORK_QUEUE, ZN_WORK_QUEUE_MAG2);
  mb_free(q);
}

// Returns the job number, or 0 if the queue no longer accepts work; in that case the handle has
// not been destroyed and stays with the caller.
u64 add_entry(zn_work_queue* q, u32 type, const char* custom_type, const char* description,
              u32 priority, void* handle, const callbacks& c, bool blocks_termination,
              log_object* log) {
  zn_work_queue_check(q);
  HX_ASSERT(priority <= ZN_WORK_PRIORITY_HIGH, "Unknown work priority.");
  hx_mutex_lock(q->mutex);
  if (!q->active) {
    hx_mutex_unlock(q->mutex);
    return 0;
  }
  zn_work_entry* before = nullptr;
  for (zn_work_entry* e = first_entry(q); e != nullptr; e = next_entry(q, e)) {
    HX_ASSERT(e->handle != handle, "Same handle is passed into the work queue.");
    // The new entry goes before the first one of lower priority, and so behind its equals.
    // Stopping here misses no duplicate, because a duplicate must have the same priority and would
    // have come earlier.
    if (e->priority < priority) {
      before = e;
      break;
    }
    if (e->type == type && e->priority == priority && e->compare(e->handle, handle) == 0) {
      WQ_LOG(log, LOG_DEBUG,
             "Duplicated entry with type \"%s\", priority \"%s\" and status \"%s\" in the queue, "
             "skip adding the new one.",
             kTypeNames[type], kPriorityNames[priority], zn_work_status_name(e->status));
      // The listed job absorbs the new one. The caller's handle is destroyed and must not be used
      // again, and the number returned is that of the older job.
      e->merge(e->handle, handle);
      c.destroy(handle, log);
      const u64 number = e->job_number;
      hx_mutex_unlock(q->mutex);
      return number;
    }
  }
  HX_ASSERT(q->next_job_number != ~u64{0}, "Job number is overflowed.");
  auto* e = static_cast<zn_work_entry*>(mb_allocate(sizeof(zn_work_entry)));
  *e = zn_work_entry{};
  e->type = type;
  e->custom_type = custom_type != nullptr ? mb_strdup(custom_type) : nullptr;
  e->description = mb_strdup(description);
  e->status = ZN_WORK_STATUS_CONTINUE;
  e->priority = priority;
  e->job_number = q->next_job_number++;
  e->execute = c.execute;
  e->progress = c.progress;
  e->compare = c.compare;
  e->merge = c.merge;
  e->destroy = c.destroy;
  e->handle = handle;
  e->blocks_termination = blocks_termination;
  hx_guard_set(e, ZN_KIND_WORK_QUEUE_ENTRY, ZN_WORK_ENTRY_MAG2);
  // Without a lower-priority entry, inserting before the list head appends at the tail.
  link_insert_before(before != nullptr ? &before->link : &q->entries, &e->link);
  q->queued++;
  // If no further thread may become active, waking workers would be pointless; they look at the
  // list again after their slice, or when the limit is raised.
  if (q->active_threads < q->allowed_threads) condition_broadcast(q->changed);
  // Read before unlocking, because a worker could then complete and free the entry at once.
  const u64 number = e->job_number;
  hx_mutex_unlock(q->mutex);
  return number;
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 zn_work_queue_create(const zn_settings* settings, zn_statistics* statistics, log_object* log,
                         zn_work_queue** out) {
  return zn_work_queue_create_with_clock(settings, statistics, log, nullptr, out);
}

u64 zn_work_queue_create_with_clock(const zn_settings* settings, zn_statistics* statistics,
                                    log_object* log, const zn_work_queue_clock* clock,
                                    zn_work_queue** out) {
  *out = nullptr;
  auto* q = static_cast<zn_work_queue*>(mb_allocate(sizeof(zn_work_queue)));
  *q = zn_work_queue{};
  hx_guard_set(q, ZN_KIND_WORK_QUEUE, ZN_WORK_QUEUE_MAG2);
  q->log = log;
  q->settings = settings;
  q->statistics = statistics;
  // Numbers start at 1, leaving 0 to mean that no job was added.
  q->next_job_number = 1;
  q->clock =
      clock != nullptr ? *clock : zn_work_queue_clock{system_now_ms, system_wait_ms, nullptr};
  link_initialise(&q->entries);
  u64 es = zn_wrap_mutex_create(&q->mutex, ZN_WORK_QUEUE_MUTEX_LEVEL, "Work queue mutex");
  if (es == 0) es = zn_wrap_condition_create(&q->changed, q->mutex);
  // No worker has been started yet, so the queue can be freed without stop_threads.
  if (es != 0) {
    free_queue(q);
    return es;
  }
  q->thread_count =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_WorkQueueThreadCount));
  q->throttle_percent =
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_WorkQueueThrottlePercent));
  q->allowed_threads = allowed_for(q->throttle_percent, q->thread_count);
  q->threads = static_cast<zn_work_thread**>(mb_allocate(q->thread_count * sizeof(void*)));
  // stop_threads walks all the slots and takes null to mean not started, so they are cleared
  // before the first launch.
  for (u64 i = 0; i < q->thread_count; i++) q->threads[i] = nullptr;
  for (u64 i = 0; i < q->thread_count; i++) {
    auto* t = static_cast<zn_work_thread*>(mb_allocate(sizeof(zn_work_thread)));
    *t = zn_work_thread{};
    // The queue pointer and the guard must be in place before the launch, because the worker
    // checks and reads them first.
    t->queue = q;
    hx_guard_set(t, ZN_KIND_WORK_QUEUE_THREAD, ZN_WORK_THREAD_MAG2);
    es = zn_wrap_thread_launch(&t->thread, worker, t, "work_queue_thread");
    // This record is not in the array yet, so it is freed here, while stop_threads joins and frees
    // the workers launched before it.
    if (es != 0) {
      hx_guard_clear(t, ZN_KIND_WORK_QUEUE_THREAD, ZN_WORK_THREAD_MAG2);
      mb_free(t);
      stop_threads(q);
      free_queue(q);
      return es;
    }
    q->threads[i] = t;
  }
  q->active = 1;
  *out = q;
  return 0;
}

void zn_work_queue_check(const zn_work_queue* queue) {
  HX_GUARD_CHECK(queue, ZN_KIND_WORK_QUEUE, ZN_WORK_QUEUE_MAG2, "Work queue is NULL.",
                 "Work queue MAG1.", "Work queue MAG2.");
}

void zn_work_thread_check(const zn_work_thread* thread) {
  HX_GUARD_CHECK(thread, ZN_KIND_WORK_QUEUE_THREAD, ZN_WORK_THREAD_MAG2, "Work thread is NULL.",
                 "Work thread mag1.", "Work thread mag2.");
}

void zn_work_entry_check(const zn_work_entry* entry) {
  // With a bad guard the fields mean nothing, so the remaining checks are skipped.
  if (!HX_GUARD_CHECK(entry, ZN_KIND_WORK_QUEUE_ENTRY, ZN_WORK_ENTRY_MAG2, "Entry is NULL.",
                      "Entry mag1.", "Entry mag2."))
    return;
  HX_ASSERT(entry->status <= ZN_WORK_STATUS_COMPLETED, "Unknown work status.");
  HX_ASSERT(entry->type <= ZN_WORK_TYPE_CUSTOM, "Unknown work type.");
  HX_ASSERT(entry->priority <= ZN_WORK_PRIORITY_HIGH, "Unknown work priority.");
  HX_ASSERT((entry->type == ZN_WORK_TYPE_CUSTOM) == (entry->custom_type != nullptr),
            "Custom type required iff type is custom.");
  HX_ASSERT(entry->description != nullptr, "Work entry description is NULL.");
}

void zn_work_queue_destroy(zn_work_queue* queue) {
  zn_work_queue_check(queue);
  // zn_work_queue_terminate must have returned first: it clears active, empties the list and waits
  // for destroys in flight.
  HX_ASSERT(!queue->active, "Attempt to destroy active work queue.");
  HX_ASSERT(queue->queued == 0, "Attempt to destroy work queue with queued jobs.");
  HX_ASSERT(queue->being_destroyed == 0,
            "Attempt to destroy work queue before all jobs destroyed.");
  stop_threads(queue);
  free_queue(queue);
}

// ------------------------------------------------------------ jobs

void zn_work_queue_set_type_calls(u32 type, zn_work_execute_fn execute,
                                  zn_work_progress_fn progress, zn_work_compare_fn compare,
                                  zn_work_merge_fn merge, zn_work_destroy_fn destroy) {
  HX_ASSERT(type < ZN_WORK_TYPE_CUSTOM, "Unexpected work type: %u.", type);
  HX_ASSERT(execute != nullptr && progress != nullptr && compare != nullptr && merge != nullptr &&
                destroy != nullptr,
            "Callback function for work type %u is NULL.", type);
  // Tested again after the assertion so that an out-of-range type cannot index the table even if
  // execution goes on.
  if (type >= ZN_WORK_TYPE_CUSTOM) return;
  std::lock_guard<std::mutex> lock(g_rows_mutex);
  g_rows[type] = callbacks{execute, progress, compare, merge, destroy};
}

u64 zn_work_queue_add(zn_work_queue* queue, u32 type, const char* description, u32 priority,
                      void* handle, bool blocks_termination, log_object* log) {
  HX_ASSERT(type < ZN_WORK_TYPE_CUSTOM, "Unexpected work type: %u.", type);
  if (type >= ZN_WORK_TYPE_CUSTOM) return 0;
  callbacks row;
  const bool installed = row_of(type, &row);
  HX_ASSERT(installed, "No callbacks installed for work type %u.", type);
  if (!installed) return 0;
  // A null description takes the default text for the type. The entry copies the string, so the
  // caller keeps its own.
  return add_entry(queue, type, nullptr, description != nullptr ? description : kDescriptions[type],
                   priority, handle, row, blocks_termination, log);
}

u64 zn_work_queue_add_custom(zn_work_queue* queue, const char* custom_type, const char* description,
                             u32 priority, void* handle, zn_work_execute_fn execute,
                             zn_work_compare_fn compare, zn_work_merge_fn merge,
                             zn_work_progress_fn progress, zn_work_destroy_fn destroy,
                             bool blocks_termination, log_object* log) {
  HX_ASSERT(custom_type != nullptr, "Expected custom type string.");
  HX_ASSERT(description != nullptr, "Expected description.");
  HX_ASSERT(execute != nullptr && compare != nullptr && merge != nullptr && progress != nullptr &&
                destroy != nullptr,
            "Callback function for custom work entry is NULL.");
  // Progress is the fourth callback among the parameters but the second field of the struct, so
  // the order here differs on purpose from the signature.
  return add_entry(queue, ZN_WORK_TYPE_CUSTOM, custom_type, description, priority, handle,
                   callbacks{execute, progress, compare, merge, destroy}, blocks_termination, log);
}

void zn_work_queue_wait(zn_work_queue* queue, u64 job_number, log_object*) {
  zn_work_queue_check(queue);
  HX_ASSERT(job_number != 0, "Invalid job number.");
  hx_mutex_lock(queue->mutex);
  // A removed job is destroyed without the mutex, and its destroy may still
  // report to the waiters' slots: wait for every destroy in flight too.
  while (!queue->stopping) {
    // A number that is not listed counts as finished, so waiting for a job that has already gone
    // returns at once when no destroy is in flight.
    if (find(queue, job_number) == nullptr && queue->being_destroyed == 0) break;
    condition_wait(queue->changed);
  }
  hx_mutex_unlock(queue->mutex);
}

void zn_work_queue_cancel(zn_work_queue* queue, u64 job_number, log_object* log) {
  zn_work_queue_check(queue);
  HX_ASSERT(job_number != 0, "Invalid job number.");
  hx_mutex_lock(queue->mutex);
  while (!queue->stopping) {
    // Looked up by number on each round, since the entry may have been freed while the mutex was
    // released in the wait.
    zn_work_entry* e = find(queue, job_number);
    if (e == nullptr || e->status == ZN_WORK_STATUS_COMPLETED) break;
    // Marks the job so that no worker picks it again; a slice already running is not interrupted.
    e->status = ZN_WORK_STATUS_COMPLETED;
    WQ_LOG(log, LOG_DEBUG_1, "Work entry with job number %lu is cancelled.", job_number);
    // Nobody is inside the job, so this thread must remove it. Otherwise the last worker to leave
    // does so, and this call can return after a wake-up with the job still listed as completed.
    if (e->executing == 0) {
      remove_and_destroy(queue, e, log);
      condition_broadcast(queue->changed);
      break;
    }
    condition_wait(queue->changed);
  }
  hx_mutex_unlock(queue->mutex);
}

void zn_work_queue_terminate(zn_work_queue* queue, log_object* log) {
  zn_work_queue_check(queue);
  hx_mutex_lock(queue->mutex);
  HX_ASSERT(queue->active, "Attempt to terminate already-terminated work queue.");
  // From here on add_entry refuses new jobs, so the loops below work on a list that can only
  // shrink.
  queue->active = 0;
  // Cancel every job that does not block termination. A job a thread still
  // executes after its cancel stays listed, completed, until that thread
  // returns: wait for it rather than cancel it again.
  for (;;) {
    // Starts again from the head each time, as the list may have changed while the mutex was
    // released.
    zn_work_entry* e = first_entry(queue);
    while (e != nullptr && e->blocks_termination) e = next_entry(queue, e);
    if (e == nullptr) break;
    if (e->status == ZN_WORK_STATUS_COMPLETED) {
      condition_wait(queue->changed);
      continue;
    }
    // The number is kept rather than the pointer, which may dangle once the mutex is released.
    const u64 number = e->job_number;
    hx_mutex_unlock(queue->mutex);
    zn_work_queue_cancel(queue, number, log);
    hx_mutex_lock(queue->mutex);
  }
  for (zn_work_entry* e = first_entry(queue); e != nullptr; e = first_entry(queue)) {
    HX_ASSERT(e->blocks_termination,
              "Entry does not block termination. Should have been removed earlier, or may have "
              "been incorrectly added after zn_work_queue_terminate() had been called.");
    const u64 number = e->job_number;
    hx_mutex_unlock(queue->mutex);
    zn_work_queue_wait(queue, number, log);
    hx_mutex_lock(queue->mutex);
    // zn_work_queue_wait returns early when the queue is stopping, so without this test the loop
    // would spin on the same entry.
    if (queue->stopping) break;
  }
  while (queue->being_destroyed > 0) condition_wait(queue->changed);
  hx_mutex_unlock(queue->mutex);
}

void zn_work_queue_settings_changed(zn_work_queue* queue, log_object* log) {
  zn_work_queue_check(queue);
  const u64 percent = static_cast<u64>(
      zn_settings_get_integer(queue->settings, ZN_SETTING_WorkQueueThrottlePercent));
  hx_mutex_lock(queue->mutex);
  if (percent != queue->throttle_percent) {
    // The thread count is fixed at creation; only the share of it changes. With 4 threads, going
    // from 50 to 60 percent raises the limit from 2 to 3.
    const u64 allowed = allowed_for(percent, queue->thread_count);
    // Sleeping workers are woken only when the limit rises and there are jobs. They cannot run
    // before the mutex is released, by which time the new values are stored. A lower limit takes
    // effect as workers look for their next slice.
    if (allowed > queue->allowed_threads && queue->queued > 0) condition_broadcast(queue->changed);
    if (allowed > 0)
      WQ_LOG(log, LOG_INFORMATION, "Work queue is throttled at %lu%% (previously was %lu%%).",
             percent, queue->throttle_percent);
    else
      WQ_LOG(log, LOG_WARNING,
             "Work queue is throttled at %lu%% (previously was %lu%%). All work will be "
             "suspended.",
             percent, queue->throttle_percent);
    queue->allowed_threads = allowed;
    queue->throttle_percent = percent;
  }
  hx_mutex_unlock(queue->mutex);
}

// ------------------------------------------------------------ throttling and names

u64 zn_work_queue_pause_ms(u64 allowed_threads, u64 thread_count, u64 percent, u64 work_ms) {
  // The share of threads allowed, rounded up. Because whole threads are allowed, it can exceed the
  // percentage asked for, and the pause makes up the excess.
  const u64 thread_percent = (allowed_threads * 100 + thread_count - 1) / thread_count;
  HX_ASSERT(thread_percent >= percent,
            "Throttled thread percent is smaller than throttled percent.");
  if (thread_percent < percent) return 0;
  // With 4 threads at 40 percent, 2 are allowed, which is 50 percent; a slice of 200 ms then gives
  // (50 - 40) / 40 * 200 = 50 ms. The percentage must not be 0, and fractions of a millisecond are
  // dropped.
  const double pause = static_cast<double>(thread_percent - percent) /
                       static_cast<double>(percent) * static_cast<double>(work_ms);
  return static_cast<u64>(pause);
}

// Returns a static string that the caller must not free, or an empty one for an unknown type if
// the assertion lets execution go on.
const char* zn_work_type_name(u32 type) {
  HX_ASSERT(type <= ZN_WORK_TYPE_CUSTOM, "Unknown work type.");
  return type <= ZN_WORK_TYPE_CUSTOM ? kTypeNames[type] : "";
}

const char* zn_work_priority_name(u32 priority) {
  HX_ASSERT(priority <= ZN_WORK_PRIORITY_HIGH, "Unknown work priority.");
  return priority <= ZN_WORK_PRIORITY_HIGH ? kPriorityNames[priority] : "";
}

const char* zn_work_status_name(u32 status) {
  HX_ASSERT(status <= ZN_WORK_STATUS_COMPLETED, "Unknown work status.");
  return status <= ZN_WORK_STATUS_COMPLETED ? kStatusNames[status] : "";
}
