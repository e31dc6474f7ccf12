#include "zarnel/store/zn_retrieve_queue.h"

#include <cstddef>

#include "halvex/containers/hx_list.h"
#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "zarnel/store/zn_retrieve_blocklets.h"

namespace {

constexpr u32 kQueueLevel = 20;
// How long a thread waits with nothing to fetch before it gives back the
// run buffer it keeps (zn_cluster_cache.h).
constexpr u64 kRunBufferIdleMs = 200;

enum : u32 {
  kActive = 0,   // a thread fetches it
  kPending = 1,  // waits for a thread
  kDone = 2,     // fetched with an error, or dropped by a stop; waits for its waiter
};

}  // namespace

// One group of a batch: the jobs of one cluster.
struct zn_retrieve_queue_entry {
  u32 mag1;                     // ZN_RETRIEVE_QUEUE_ENTRY_MAG1
  link_t link;                  // in the queue's entries, in the order added
  hx_compress_set set;          // passed to the fetch
  zn_session_handle* session;   // the reader's; not owned
  zn_transaction* transaction;  // or the reader's local transaction; not owned
  u64 job_number;               // the batch it belongs to
  u32 cluster;                  // of all its jobs
  u32 state;                    // kActive, kPending or kDone
  zn_retrieve_job* jobs;        // first job of the group, in the reader's array
  u64 count;                    // jobs in the group
  u64 error;                    // owned; set only when done
  u32 mag2;                     // ZN_RETRIEVE_QUEUE_ENTRY_MAG2
};

struct zn_retrieve_queue_thread {
  u32 mag1;                     // ZN_RETRIEVE_QUEUE_THREAD_MAG1
  hx_thread* thread;            // running thread_body
  zn_cluster_context* context;  // owned; this thread's read working set
  zn_retrieve_queue* queue;     // its queue
  u32 mag2;                     // ZN_RETRIEVE_QUEUE_THREAD_MAG2
};

struct zn_retrieve_queue {
  u32 mag1;                            // ZN_RETRIEVE_QUEUE_MAG1
  log_object* log;                     // where the fetches log
  hx_mutex* mutex;                     // "retrieve queue mutex"; guards everything below
  condition* changed;                  // bound to mutex; broadcast on every change
  zn_retrieve_queue_thread** threads;  // thread_count records
  u64 thread_count;                    // threads started
  u64 pending;                         // entries waiting for a thread
  u64 active;                          // entries being fetched
  link_t entries;                      // every live entry, in the order added
  u64 next_job_number;                 // where the search for a free number starts
  u64 waiters;                         // threads inside zn_retrieve_queue_wait
  bool stop;                           // set by destroy
  zn_retrieve_queue_hooks hooks;       // the fetch of one entry's group; the waiting seam
  u32 mag2;                            // ZN_RETRIEVE_QUEUE_MAG2
};

namespace {

zn_retrieve_queue_entry* entry_of(link_t* link) {
  return reinterpret_cast<zn_retrieve_queue_entry*>(reinterpret_cast<u8*>(link) -
                                                    offsetof(zn_retrieve_queue_entry, link));
}

void entry_check(const zn_retrieve_queue_entry* e, bool full) {
  if (!HX_GUARD_CHECK(e, ZN_RETRIEVE_QUEUE_ENTRY_MAG1, ZN_RETRIEVE_QUEUE_ENTRY_MAG2,
                      "Entry is NULL.", "Entry mag1.", "Entry mag2.") ||
      !full) {
    return;
  }
  HX_ASSERT(e->state <= kDone, "Unknown entry state.");
  HX_ASSERT(e->state == kDone || e->error == 0, "Error set on non-error state.");
}

void entry_destroy(zn_retrieve_queue_entry* e) {
  link_remove(&e->link);
  if (e->error != 0) es_free(e->error);
  hx_guard_clear(e, ZN_RETRIEVE_QUEUE_ENTRY_MAG1, ZN_RETRIEVE_QUEUE_ENTRY_MAG2);
  mb_free(e);
}

void thread_check(const zn_retrieve_queue_thread* t) {
  HX_GUARD_CHECK(t, ZN_RETRIEVE_QUEUE_THREAD_MAG1, ZN_RETRIEVE_QUEUE_THREAD_MAG2,
                 "Retrieve thread is NULL.", "Retrieve thread mag1.", "Retrieve thread mag2.");
}

// REQUIRES: the mutex held.
bool number_in_use(const zn_retrieve_queue* q, u64 number) {
  for (link_t* l = q->entries.next; l != &q->entries; l = l->next)
    if (entry_of(l)->job_number == number) return true;
  return false;
}

// REQUIRES: the mutex held.
bool job_busy(const zn_retrieve_queue* q, u64 number) {
  for (link_t* l = q->entries.next; l != &q->entries; l = l->next) {
    const zn_retrieve_queue_entry* e = entry_of(l);
    if (e->job_number == number && e->state != kDone) return true;
  }
  return false;
}

// The first entry in the order added that waits for a thread, NULL when
// none does. REQUIRES: the mutex held.
zn_retrieve_queue_entry* first_pending(const zn_retrieve_queue* q) {
  if (q->pending == 0) return nullptr;
  for (link_t* l = q->entries.next; l != &q->entries; l = l->next)
    if (entry_of(l)->state == kPending) return entry_of(l);
  return nullptr;
}

// A failed job stops fetching: its entries still waiting are dropped, their
// destinations untouched. REQUIRES: the mutex held.
void drop_pending(zn_retrieve_queue* q, u64 number) {
  link_t* l = q->entries.next;
  while (l != &q->entries) {
    zn_retrieve_queue_entry* e = entry_of(l);
    l = l->next;
    if (e->job_number == number && e->state == kPending) {
      q->pending--;
      entry_destroy(e);
    }
  }
}

// A group's fetch through the pool and the cluster view of a local
// transaction.
u64 transaction_fetch(zn_transaction* transaction, u32 cluster, hx_compress_set set,
                      zn_cluster_context* context, zn_retrieve_job* jobs, u64 count,
                      log_object* log) {
  return zn_retrieve_blocklets_fetch(zn_transaction_get_zarnel(transaction), cluster, set, context,
                                     zn_transaction_get_cluster_view(transaction), jobs, count,
                                     log);
}

void thread_body(void* arg) {
  auto* t = static_cast<zn_retrieve_queue_thread*>(arg);
  zn_retrieve_queue* q = t->queue;
  hx_mutex_lock(q->mutex);
  while (!q->stop) {
    zn_retrieve_queue_entry* e = first_pending(q);
    if (e == nullptr) {
      // The run buffer a fetch keeps for this thread's next one grows to
      // the longest run read; a restore's passes come one after another,
      // so it is given back once the queue has stayed empty for a while,
      // not held for the thread's life.
      if (zn_cluster_cache_thread_run_buffer_size() == 0) {
        condition_wait(q->changed);
      } else if (!condition_timed_wait(q->changed, kRunBufferIdleMs) &&
                 first_pending(q) == nullptr) {
        zn_cluster_cache_release_thread_run_buffer();
      }
      continue;
    }
    entry_check(e, false);
    entry_check(e, true);
    HX_ASSERT(e->state == kPending, "Entry is not pending.");
    e->state = kActive;
    q->pending--;
    q->active++;
    hx_mutex_unlock(q->mutex);

    const u64 es = e->transaction != nullptr
                       ? transaction_fetch(e->transaction, e->cluster, e->set, t->context, e->jobs,
                                           e->count, q->log)
                       : q->hooks.fetch(q->hooks.arg, e->session, e->cluster, e->set, t->context,
                                        e->jobs, e->count, q->log);

    hx_mutex_lock(q->mutex);
    if (es != 0) {
      e->error = es;
      e->state = kDone;
      drop_pending(q, e->job_number);
    } else {
      entry_destroy(e);
    }
    q->active--;
    condition_broadcast(q->changed);
  }
  hx_mutex_unlock(q->mutex);
}

// The queue's own fetch: the pool and the cluster view of the entry's local
// session. Another engine's session answers its code 7.
u64 local_fetch(void*, zn_session_handle* session, u32 cluster, hx_compress_set set,
                zn_cluster_context* context, zn_retrieve_job* jobs, u64 count, log_object* log) {
  HX_ASSERT(
      session != nullptr && zn_session_handle_get_type(session) == ZN_SESSION_HANDLE_TYPE_LOCAL,
      "Expected ZN_SESSION_HANDLE_TYPE_LOCAL, didn't get it.");
  zn_transaction* transaction = nullptr;
  const u64 es = zn_session_handle_get_local_transaction(session, &transaction);
  if (es != 0) return es;
  return transaction_fetch(transaction, cluster, set, context, jobs, count, log);
}

void record_sweep(bool busy, u64 start) {
  if (!hx_metrics_is_initialised()) return;
  hx_metrics_record_duration(
      busy ? "retrieve queue job active sweep (true)" : "retrieve queue job active sweep (false)",
      start);
}

// Stops and joins the started threads, then frees the entries still held
// (done ones nobody collects, at a destroy) and what create made.
void release(zn_retrieve_queue* q) {
  if (q->mutex != nullptr && q->changed != nullptr) {
    hx_mutex_lock(q->mutex);
    q->stop = true;
    condition_broadcast(q->changed);
    hx_mutex_unlock(q->mutex);
  }
  for (u64 i = 0; i < q->thread_count; i++) {
    zn_retrieve_queue_thread* t = q->threads[i];
    thread_check(t);
    hx_thread_join(t->thread);
    zn_cluster_context_destroy(t->context);
    hx_guard_clear(t, ZN_RETRIEVE_QUEUE_THREAD_MAG1, ZN_RETRIEVE_QUEUE_THREAD_MAG2);
    mb_free(t);
  }
  mb_free(q->threads);
  while (!link_is_empty(&q->entries)) entry_destroy(entry_of(q->entries.next));
  if (q->changed != nullptr) condition_destroy(q->changed);
  if (q->mutex != nullptr) hx_mutex_destroy(q->mutex);
  hx_guard_clear(q, ZN_RETRIEVE_QUEUE_MAG1, ZN_RETRIEVE_QUEUE_MAG2);
  mb_free(q);
}

}  // namespace

u64 zn_retrieve_queue_create(const zn_settings* settings, log_object* log,
                             zn_retrieve_queue** out) {
  return zn_retrieve_queue_create_with_fetch(settings, log, local_fetch, nullptr, out);
}

u64 zn_retrieve_queue_create_with_fetch(const zn_settings* settings, log_object* log,
                                        zn_retrieve_queue_fetch_fn fetch, void* arg,
                                        zn_retrieve_queue** out) {
  const zn_retrieve_queue_hooks hooks{fetch, nullptr, arg};
  return zn_retrieve_queue_create_with_hooks(settings, log, &hooks, out);
}

u64 zn_retrieve_queue_create_with_hooks(const zn_settings* settings, log_object* log,
                                        const zn_retrieve_queue_hooks* hooks,
                                        zn_retrieve_queue** out) {
  HX_ASSERT(out != nullptr && hooks != nullptr, "NULL queue out or hooks.");
  *out = nullptr;
  i64 threads = zn_settings_get_integer(settings, ZN_SETTING_RetrieveQueueThreadCount);
  if (threads < 1) threads = 1;
  auto* q = static_cast<zn_retrieve_queue*>(mb_allocate(sizeof(zn_retrieve_queue)));
  q->mag1 = ZN_RETRIEVE_QUEUE_MAG1;
  q->log = log;
  q->mutex = nullptr;
  q->changed = nullptr;
  q->threads = static_cast<zn_retrieve_queue_thread**>(
      mb_allocate(static_cast<u64>(threads) * sizeof(zn_retrieve_queue_thread*)));
  q->thread_count = 0;
  q->pending = 0;
  q->active = 0;
  link_initialise(&q->entries);
  q->next_job_number = 1;
  q->waiters = 0;
  q->stop = false;
  q->hooks = *hooks;
  if (q->hooks.fetch == nullptr) q->hooks.fetch = local_fetch;
  q->mag2 = ZN_RETRIEVE_QUEUE_MAG2;

  u64 es = zn_wrap_mutex_create(&q->mutex, kQueueLevel, "retrieve queue mutex");
  if (es == 0) es = zn_wrap_condition_create(&q->changed, q->mutex);
  while (es == 0 && q->thread_count < static_cast<u64>(threads)) {
    auto* t = static_cast<zn_retrieve_queue_thread*>(mb_allocate(sizeof(zn_retrieve_queue_thread)));
    t->mag1 = ZN_RETRIEVE_QUEUE_THREAD_MAG1;
    t->thread = nullptr;
    t->context = zn_cluster_context_create(settings);
    t->queue = q;
    t->mag2 = ZN_RETRIEVE_QUEUE_THREAD_MAG2;
    es = zn_wrap_thread_launch(&t->thread, thread_body, t, "retrieve_queue");
    if (es != 0) {
      zn_cluster_context_destroy(t->context);
      hx_guard_clear(t, ZN_RETRIEVE_QUEUE_THREAD_MAG1, ZN_RETRIEVE_QUEUE_THREAD_MAG2);
      mb_free(t);
      break;
    }
    q->threads[q->thread_count++] = t;
  }
  if (es != 0) {
    release(q);
    return es;
  }
  *out = q;
  return 0;
}

namespace {

u64 add_batch(zn_retrieve_queue* queue, zn_session_handle* session, zn_transaction* transaction,
              hx_compress_set set, zn_retrieve_job* jobs, u64 count) {
  hx::metrics::Timed timed("retrieve queue add");
  zn_retrieve_queue_check(queue);
  if (count > 0) zn_retrieve_job_sort(jobs, count);
  hx_mutex_lock(queue->mutex);
  u64 number = queue->next_job_number;
  while (number == 0 || number_in_use(queue, number)) number++;
  queue->next_job_number = number + 1;
  for (u64 start = 0; start < count;) {
    const u64 run = zn_retrieve_job_run_length(jobs, count, start);
    auto* e = static_cast<zn_retrieve_queue_entry*>(mb_allocate(sizeof(zn_retrieve_queue_entry)));
    e->mag1 = ZN_RETRIEVE_QUEUE_ENTRY_MAG1;
    e->set = set;
    e->session = session;
    e->transaction = transaction;
    e->job_number = number;
    e->cluster = jobs[start].cluster;
    e->state = kPending;
    e->jobs = jobs + start;
    e->count = run;
    e->error = 0;
    e->mag2 = ZN_RETRIEVE_QUEUE_ENTRY_MAG2;
    if (queue->stop) {
      // No thread will fetch it: the reader's wait answers at once.
      e->state = kDone;
      e->error = es_create(ZN_ERROR_CANCELLED, "Retrieve queue is stopping.");
    } else {
      queue->pending++;
    }
    link_insert_before(&queue->entries, &e->link);
    start += run;
  }
  condition_broadcast(queue->changed);
  hx_mutex_unlock(queue->mutex);
  return number;
}

}  // namespace

u64 zn_retrieve_queue_add(zn_retrieve_queue* queue, zn_session_handle* session, hx_compress_set set,
                          zn_retrieve_job* jobs, u64 count) {
  return add_batch(queue, session, nullptr, set, jobs, count);
}

u64 zn_retrieve_queue_add_local(zn_retrieve_queue* queue, zn_transaction* transaction,
                                hx_compress_set set, zn_retrieve_job* jobs, u64 count) {
  HX_ASSERT(transaction != nullptr, "Local transaction is NULL.");
  return add_batch(queue, nullptr, transaction, set, jobs, count);
}

u64 zn_retrieve_queue_wait(zn_retrieve_queue* queue, u64 job_number) {
  zn_retrieve_queue_check(queue);
  HX_ASSERT(job_number != 0, "Invalid job number.");
  hx_mutex_lock(queue->mutex);
  queue->waiters++;
  for (;;) {
    const u64 start = hx_metrics_get_time();
    const bool busy = job_busy(queue, job_number);
    record_sweep(busy, start);
    if (!busy) break;
    if (queue->hooks.waiting != nullptr) queue->hooks.waiting(queue->hooks.arg, job_number);
    condition_wait(queue->changed);
  }
  u64 result = 0;
  link_t* l = queue->entries.next;
  while (l != &queue->entries) {
    zn_retrieve_queue_entry* e = entry_of(l);
    l = l->next;
    if (e->job_number != job_number) continue;
    entry_check(e, true);
    HX_ASSERT(e->state == kDone, "Job is still active.");
    if (result == 0) {
      result = e->error;
      e->error = 0;
    }
    entry_destroy(e);
  }
  queue->waiters--;
  // A destroy waits for the last waiter to leave.
  if (queue->stop) condition_broadcast(queue->changed);
  hx_mutex_unlock(queue->mutex);
  return result;
}

void zn_retrieve_queue_destroy(zn_retrieve_queue* queue) {
  if (queue == nullptr) return;
  zn_retrieve_queue_check(queue);
  hx_mutex_lock(queue->mutex);
  queue->stop = true;
  // Entries no thread will take are done with 10017, so every reader in
  // wait can collect its job; fetches in progress finish first.
  const u64 dropped = queue->pending;
  for (link_t* l = queue->entries.next; l != &queue->entries; l = l->next) {
    zn_retrieve_queue_entry* e = entry_of(l);
    if (e->state != kPending) continue;
    e->state = kDone;
    e->error = es_create(ZN_ERROR_CANCELLED, "Retrieve queue is stopping.");
    queue->pending--;
  }
  if (dropped > 0 && queue->log != nullptr) {
    log_printf(queue->log, LOG_WARNING, __FILE__, __func__, __LINE__,
               "Retrieve queue stopped with %lu entries pending.", dropped);
  }
  condition_broadcast(queue->changed);
  while (queue->active > 0 || queue->waiters > 0) condition_wait(queue->changed);
  hx_mutex_unlock(queue->mutex);
  release(queue);
}

void zn_retrieve_queue_check(const zn_retrieve_queue* queue) {
  HX_GUARD_CHECK(queue, ZN_RETRIEVE_QUEUE_MAG1, ZN_RETRIEVE_QUEUE_MAG2, "Retrieve queue is NULL.",
                 "Retrieve queue MAG1.", "Retrieve queue MAG2.");
}
