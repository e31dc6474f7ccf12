/*
 * Runs array-file reads, writes and syncs on worker threads, so a caller can start several
 * transfers and collect their outcome later. Jobs carry a group number and sit in one list, from
 * which workers take them in queue order. A job that succeeds leaves the list at once, while a
 * failed one stays with its error until a wait on its group merges and removes it, or the queue is
 * destroyed. One mutex guards the list and counters, and one condition serves both idle workers
 * and waiting callers.
 */
#include "halvex/disk/hx_array_file_queue.h"

#include <algorithm>
#include <new>
#include <vector>

#include "halvex/disk/hx_array_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"

namespace {

enum : u32 { JOB_WRITE = 0, JOB_READ = 1, JOB_SYNC = 2 };
enum : u32 { JOB_RUNNING = 0, JOB_QUEUED = 1, JOB_FAILED = 2 };

// A job goes from queued to running, then is either deleted (success) or marked failed. The list
// holds pointers, so a worker can use its record unlocked while the vector grows or shrinks around
// it.
struct queue_job {
  u64 group;            // the caller's group number
  u32 kind;             // JOB_WRITE, JOB_READ or JOB_SYNC
  u32 state;            // JOB_QUEUED, JOB_RUNNING or JOB_FAILED
  hx_array_file* file;  // the file to work on, not owned
  iostat* statistics;   // counted into by the call, may be NULL
  void* buffer;         // source or destination
  u64 length;           // bytes to transfer
  u64 block;            // block number in the file
  u32 offset;           // byte offset inside the block
  bool* short_flag;     // the read's short flag, may be NULL
  u64 result;           // the failed job's error, 0 otherwise
};

}  // namespace

// Whenever the mutex is free, queued + running + failed jobs equals jobs.size(). The thread list
// is the exception to the locking: the workers don't touch it, and it changes during create and
// stop.
struct hx_array_file_queue {
  u32 mag1;                         // HX_ARRAY_FILE_QUEUE_MAG1
  std::vector<hx_thread*> threads;  // the workers, in start order
  hx_mutex* mutex;                  // guards everything below
  condition* cond;                  // broadcast when a job is queued or ends, and at stop
  u64 last_group;                   // the last group number handed out
  std::vector<queue_job*> jobs;     // queued, running and failed jobs in queue order
  u64 queued;                       // jobs in JOB_QUEUED
  u64 running;                      // jobs in JOB_RUNNING
  bool stopping;                    // set once by stop
  u32 mag2;                         // HX_ARRAY_FILE_QUEUE_MAG2
};

namespace {

u64 run_job(queue_job* job) {
  switch (job->kind) {
    case JOB_WRITE:
      return hx_array_file_write_in_block(job->file, job->statistics, job->block, job->offset,
                                          job->buffer, job->length);
    case JOB_READ: {
      bool no_short = false;  // a job without a flag allows no short read
      return hx_array_file_read_in_block(job->file, job->statistics, job->block, job->offset,
                                         job->short_flag != nullptr ? job->short_flag : &no_short,
                                         job->buffer, job->length);
    }
    case JOB_SYNC:
      return hx_array_file_sync(job->file);
    default:
      HX_ASSERT(false, "Invalid entry type.");
      return 0;
  }
}

void remove_job(hx_array_file_queue* q, queue_job* job) {
  auto it = std::find(q->jobs.begin(), q->jobs.end(), job);
  HX_ASSERT(it != q->jobs.end(), "Entry not in the array.");
  if (it != q->jobs.end()) q->jobs.erase(it);
  delete job;
}

void worker(void* arg) {
  auto* q = static_cast<hx_array_file_queue*>(arg);
  hx_mutex_lock(q->mutex);
  while (!q->stopping) {
    queue_job* job = nullptr;
    // The counter spares a scan when the list holds just running or failed jobs. Scanning from the
    // front starts jobs in queue order, but with several workers they may finish in another order.
    if (q->queued > 0) {
      for (queue_job* j : q->jobs) {
        if (j->state == JOB_QUEUED) {
          job = j;
          break;
        }
      }
    }
    if (job == nullptr) {
      // Waking proves nothing by itself, since the condition is shared. The loop goes back to test
      // stopping and to scan again.
      condition_wait(q->cond);
      continue;
    }
    // The state must change before the unlock, or a second worker could pick the same job. The I/O
    // then runs without the mutex, so other jobs can be queued and run meanwhile.
    job->state = JOB_RUNNING;
    q->running++;
    q->queued--;
    hx_mutex_unlock(q->mutex);
    u64 es = run_job(job);
    hx_mutex_lock(q->mutex);
    if (es == 0) {
      remove_job(q, job);
    } else {
      job->result = es;
      job->state = JOB_FAILED;
    }
    q->running--;
    // Must reach everyone: callers waiting for a group, a stop waiting for running to become 0,
    // and idle workers all sleep on this condition, so waking one thread could pick the wrong one.
    condition_broadcast(q->cond);
  }
  hx_mutex_unlock(q->mutex);
}

// Lets the running jobs end, then joins every worker. Jobs still queued stay
// in the list unrun; destroy frees them.
void stop(hx_array_file_queue* q) {
  // A worker that ends a job takes the next one before giving up the mutex. If something is
  // running here, the wait therefore lasts until the queued jobs are used up too; jobs stay unrun
  // when none was running at this point.
  hx_mutex_lock(q->mutex);
  while (q->running > 0) condition_wait(q->cond);
  q->stopping = true;
  condition_broadcast(q->cond);
  // Released before the joins, because each worker needs the mutex to wake, see stopping and
  // leave.
  hx_mutex_unlock(q->mutex);
  for (hx_thread* t : q->threads) hx_thread_join(t);
  q->threads.clear();
}

void free_queue(hx_array_file_queue* q) {
  // No lock is needed, as the workers are joined or were never started. Errors that no wait
  // collected are freed here and reported to nobody.
  for (queue_job* j : q->jobs) {
    if (j->result != 0) es_free(j->result);
    delete j;
  }
  q->jobs.clear();
  if (q->cond != nullptr) condition_destroy(q->cond);
  hx_mutex_destroy(q->mutex);
  hx_guard_clear(q, HX_ARRAY_FILE_QUEUE_MAG1, HX_ARRAY_FILE_QUEUE_MAG2);
  delete q;
}

void enqueue(hx_array_file_queue* q, u64 group, u32 kind, hx_array_file* file, iostat* statistics,
             u64 block, u32 offset, bool* short_flag, void* buffer, u64 length) {
  hx_array_file_queue_check(q);
  // The initialiser is positional, so its order must follow the fields of queue_job.
  auto* job = new queue_job{group,  kind,  JOB_QUEUED, file,       statistics, buffer,
                            length, block, offset,     short_flag, 0};
  hx_mutex_lock(q->mutex);
  q->jobs.push_back(job);
  q->queued++;
  condition_broadcast(q->cond);
  hx_mutex_unlock(q->mutex);
}

}  // namespace

u64 hx_array_file_queue_create(log_object* log, u32 thread_count, const char* name,
                               hx_array_file_queue** out) {
  (void)log;
  *out = nullptr;
  HX_ASSERT(thread_count != 0, "Thread count is 0.");
  auto* q = new hx_array_file_queue{};
  hx_guard_set(q, HX_ARRAY_FILE_QUEUE_MAG1, HX_ARRAY_FILE_QUEUE_MAG2);
  q->mutex = hx_mutex_create_printf(HX_MUTEX_NO_LEVEL, "%s (%s)", "Array File Queue Mutex",
                                    name != nullptr ? name : "");
  q->jobs.reserve(thread_count);
  q->cond = condition_create(q->mutex);
  if (q->cond == nullptr) {
    free_queue(q);
    return es_create(ES_OUT_OF_RESOURCES, "Error creating conditional variable.");
  }
  for (u32 i = 0; i < thread_count; i++) {
    hx_thread* t = hx_thread_create(&worker, q, "array_file_queue");
    if (t == nullptr) {
      // Workers already started hold a pointer to q, so they must be joined before it is freed. If
      // the third launch fails, the list holds two threads and stop joins those two.
      stop(q);
      free_queue(q);
      return es_create(ES_OUT_OF_RESOURCES, "Error launching thread.");
    }
    q->threads.push_back(t);
  }
  *out = q;
  return 0;
}

void hx_array_file_queue_destroy(hx_array_file_queue* queue) {
  hx_array_file_queue_check(queue);
  stop(queue);
  free_queue(queue);
}

void hx_array_file_queue_check(const hx_array_file_queue* queue) {
  HX_GUARD_CHECK(queue, HX_ARRAY_FILE_QUEUE_MAG1, HX_ARRAY_FILE_QUEUE_MAG2,
                 "Array file queue is NULL.", "Array file queue MAG1.", "Array file queue MAG2.");
}

u64 hx_array_file_queue_new_group(hx_array_file_queue* queue) {
  hx_array_file_queue_check(queue);
  hx_mutex_lock(queue->mutex);
  // Counts up from 0, so the first group is 1.
  u64 group = ++queue->last_group;
  hx_mutex_unlock(queue->mutex);
  return group;
}

// The buffer and short_flag pointers are kept, not copied: both must stay valid until a wait on
// the group returns. Set the flag's permission before queueing, since a worker may start at once.
void hx_array_file_queue_read(hx_array_file_queue* queue, u64 group, hx_array_file* file,
                              iostat* statistics, u64 block, u32 offset, bool* short_flag,
                              void* buffer, u64 length) {
  enqueue(queue, group, JOB_READ, file, statistics, block, offset, short_flag, buffer, length);
}

void hx_array_file_queue_write(hx_array_file_queue* queue, u64 group, hx_array_file* file,
                               iostat* statistics, u64 block, u32 offset, const void* buffer,
                               u64 length) {
  // The job only reads from the buffer; the record keeps one pointer type.
  enqueue(queue, group, JOB_WRITE, file, statistics, block, offset, nullptr,
          const_cast<void*>(buffer), length);
}

// Has no ordering against earlier writes, even in the same group: with two workers it can run
// beside one. To make writes durable, wait for their group first, then queue the sync.
void hx_array_file_queue_sync(hx_array_file_queue* queue, u64 group, hx_array_file* file) {
  enqueue(queue, group, JOB_SYNC, file, nullptr, 0, 0, nullptr, nullptr, 0);
}

// A group without jobs gives 0 at once. With three jobs of which one fails, two disappear on
// success and the third supplies the result; a second wait then returns 0.
u64 hx_array_file_queue_wait(hx_array_file_queue* queue, u64 group) {
  hx_array_file_queue_check(queue);
  hx_mutex_lock(queue->mutex);
  for (;;) {
    bool active = false;
    for (const queue_job* j : queue->jobs) {
      if (j->group == group && j->state != JOB_FAILED) {
        active = true;
        break;
      }
    }
    if (!active || queue->stopping) break;
    condition_wait(queue->cond);
  }
  u64 result = 0;
  for (auto it = queue->jobs.begin(); it != queue->jobs.end();) {
    queue_job* j = *it;
    if (j->group != group) {
      ++it;
      continue;
    }
    HX_ASSERT(j->state == JOB_FAILED, "Job is still active.");
    // The error goes into the merged result, so the job is deleted without es_free, unlike in
    // free_queue.
    result = es_merge(result, j->result);
    it = queue->jobs.erase(it);
    delete j;
  }
  hx_mutex_unlock(queue->mutex);
  return result;
}

// Counts failed jobs too, so the number can stay above 0 after all work has ended, until their
// groups are waited for.
u64 hx_array_file_queue_get_job_count(hx_array_file_queue* queue) {
  hx_array_file_queue_check(queue);
  hx_mutex_lock(queue->mutex);
  u64 n = queue->jobs.size();
  hx_mutex_unlock(queue->mutex);
  return n;
}
