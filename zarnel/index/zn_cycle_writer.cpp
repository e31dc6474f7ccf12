/*
 * Runs submitted jobs one after another on a background thread and keeps a job's write apart from
 * reads of the same data. Submit appends to a linked queue; body unlinks the front job, runs it
 * with the mutex released, then clears its flags and wakes those asleep on done: wait, drain and
 * begin_read. A job's run and its readers meet through the job's readers count and writing flag,
 * with quiet waking a run that waits in begin_write. One mutex guards the queue, the writer's
 * flags and these job fields. Destroy must come last, once no other thread still uses the writer.
 */
#include "zarnel/index/zn_cycle_writer.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_thread.h"
#include "zarnel/base/zn_wrap.h"

namespace {

constexpr u32 kWriterMag1 = 0x5A43D317;
constexpr u32 kWriterMag2 = 0xA1E6042B;
// Taken last, after any cycle lock or index mutex a waiter holds.
constexpr u32 kWriterMutexLevel = 40;

// The writer whose thread this is: its jobs must not wait for jobs.
thread_local const zn_cycle_writer* t_running = nullptr;

}  // namespace

struct zn_cycle_writer {
  u32 mag1;                   // kWriterMag1
  hx_mutex mutex;             // "index writer mutex": every field below but thread
  condition work;             // the queue, a hold or the stop changed
  condition done;             // a job ran to its end
  condition quiet;            // a reader let go of a job
  zn_cycle_write_job* first;  // the queue, oldest first
  zn_cycle_write_job* last;   // its newest; NULL when empty
  u8 running;                 // a job is being run
  u8 held;                    // the test seam's hold
  u8 stopping;                // destroy asked the thread to end
  hx_thread* thread;          // "index_writer"
  u32 mag2;                   // kWriterMag2
};

namespace {

void body(void* arg) {
  auto* w = static_cast<zn_cycle_writer*>(arg);
  t_running = w;
  hx_mutex_lock(&w->mutex);
  for (;;) {
    if (w->first != nullptr && w->held == 0) {
      zn_cycle_write_job* job = w->first;
      w->first = job->next;
      if (w->first == nullptr) w->last = nullptr;
      job->next = nullptr;
      // The job has left the queue but not ended, so running covers the gap: without it drain
      // could see an empty queue and return too early.
      w->running = 1;
      hx_mutex_unlock(&w->mutex);
      // Run without the mutex, because begin_write locks it from inside run, and other threads
      // must be able to submit meanwhile.
      job->run(job);
      hx_mutex_lock(&w->mutex);
      w->running = 0;
      // Cleared under the mutex: a waiter that sees it clear also sees
      // what run wrote.
      job->pending = 0;
      job->writing = 0;
      // Wait, drain and begin_read sleep here for different conditions, so waking a single thread
      // could pick one that must sleep again while another stays asleep.
      condition_broadcast(&w->done);
      continue;
    }
    // A stop counts once the queue is empty, so jobs queued before destroy still run.
    if (w->stopping != 0 && w->first == nullptr) break;
    condition_wait(&w->work);
  }
  hx_mutex_unlock(&w->mutex);
  t_running = nullptr;
}

}  // namespace

u64 zn_cycle_writer_create(zn_cycle_writer** out) {
  *out = nullptr;
  auto* w = static_cast<zn_cycle_writer*>(mb_allocate(sizeof(zn_cycle_writer)));
  hx_guard_set(w, kWriterMag1, kWriterMag2);
  hx_mutex_init(&w->mutex, "index writer mutex", kWriterMutexLevel);
  condition_init(&w->work, &w->mutex);
  condition_init(&w->done, &w->mutex);
  condition_init(&w->quiet, &w->mutex);
  w->first = nullptr;
  w->last = nullptr;
  w->running = 0;
  w->held = 0;
  w->stopping = 0;
  // Launched after the fields are set, since body may lock the mutex and read the queue before
  // this call returns.
  const u64 es = zn_wrap_thread_launch(&w->thread, body, w, "index_writer");
  if (es != 0) {
    condition_finalise(&w->quiet);
    condition_finalise(&w->done);
    condition_finalise(&w->work);
    hx_mutex_finalise(&w->mutex);
    hx_guard_clear(w, kWriterMag1, kWriterMag2);
    mb_free(w);
    return es;
  }
  *out = w;
  return 0;
}

void zn_cycle_writer_check(const zn_cycle_writer* writer) {
  HX_GUARD_CHECK(writer, kWriterMag1, kWriterMag2, "Index writer is NULL.", "Index writer mag1.",
                 "Index writer mag2.");
}

void zn_cycle_writer_submit(zn_cycle_writer* writer, zn_cycle_write_job* job) {
  zn_cycle_writer_check(writer);
  HX_ASSERT(job->run != nullptr, "Index write job has no work.");
  hx_mutex_lock(&writer->mutex);
  HX_ASSERT(job->pending == 0, "Index write job is already pending.");
  job->pending = 1;
  // The readers count is left alone: a reader may have counted itself on the idle job before this
  // submit, and begin_write must still wait for it.
  job->writing = 0;
  job->next = nullptr;
  if (writer->last != nullptr) {
    writer->last->next = job;
  } else {
    writer->first = job;
  }
  writer->last = job;
  // One signal is enough, as body is the sole waiter on work.
  condition_signal(&writer->work);
  hx_mutex_unlock(&writer->mutex);
}

void zn_cycle_writer_wait(zn_cycle_writer* writer, zn_cycle_write_job* job) {
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  if (job->pending != 0) {
    HX_ASSERT(t_running != writer, "The index writer cannot wait for its own jobs.");
  }
  while (job->pending != 0) {
    // While held with nothing running, no job can end and wake this thread, so it asserts instead
    // of sleeping. Tested again after each wake.
    HX_ASSERT(writer->held == 0 || writer->running != 0, "Index writer is held.");
    condition_wait(&writer->done);
  }
  hx_mutex_unlock(&writer->mutex);
}

bool zn_cycle_writer_is_pending(zn_cycle_writer* writer, const zn_cycle_write_job* job) {
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  const bool pending = job->pending != 0;
  hx_mutex_unlock(&writer->mutex);
  return pending;
}

void zn_cycle_writer_begin_write(zn_cycle_writer* writer, zn_cycle_write_job* job) {
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  HX_ASSERT(job->pending != 0, "Index write job is not pending.");
  job->writing = 1;
  while (job->readers != 0) condition_wait(&writer->quiet);
  hx_mutex_unlock(&writer->mutex);
}

void zn_cycle_writer_begin_read(zn_cycle_writer* writer, zn_cycle_write_job* const* jobs,
                                u32 count) {
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  // Each wake rescans the whole list, because another listed job may have begun writing while the
  // mutex was released. No count is raised before a scan finds none writing, so a sleeping reader
  // never blocks one job while waiting for another.
  for (;;) {
    const zn_cycle_write_job* writing = nullptr;
    for (u32 i = 0; i < count && writing == nullptr; ++i) {
      if (jobs[i]->pending != 0 && jobs[i]->writing != 0) writing = jobs[i];
    }
    if (writing == nullptr) break;
    HX_ASSERT(t_running != writer, "The index writer cannot wait for its own jobs.");
    condition_wait(&writer->done);
  }
  for (u32 i = 0; i < count; ++i) jobs[i]->readers += 1;
  hx_mutex_unlock(&writer->mutex);
}

void zn_cycle_writer_end_read(zn_cycle_writer* writer, zn_cycle_write_job* const* jobs, u32 count) {
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  bool wake = false;
  for (u32 i = 0; i < count; ++i) {
    HX_ASSERT(jobs[i]->readers > 0, "Index write job has no reader.");
    jobs[i]->readers -= 1;
    // Wakes when the last reader leaves a job already waiting to write. With two readers, 2 to 1
    // wakes nobody and 1 to 0 does. If writing is still 0, begin_write will find the zero itself.
    wake |= jobs[i]->readers == 0 && jobs[i]->writing != 0;
  }
  if (wake) condition_broadcast(&writer->quiet);
  hx_mutex_unlock(&writer->mutex);
}

void zn_cycle_writer_hold(zn_cycle_writer* writer) {
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  writer->held = 1;
  hx_mutex_unlock(&writer->mutex);
}

void zn_cycle_writer_release(zn_cycle_writer* writer) {
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  writer->held = 0;
  // The thread may be asleep with jobs queued, since a hold makes it wait despite a non-empty
  // queue.
  condition_signal(&writer->work);
  hx_mutex_unlock(&writer->mutex);
}

void zn_cycle_writer_drain(zn_cycle_writer* writer) {
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  // Jobs submitted by other threads during the drain prolong it.
  while (writer->first != nullptr || writer->running != 0) {
    HX_ASSERT(writer->held == 0 || writer->running != 0, "Index writer is held.");
    condition_wait(&writer->done);
  }
  hx_mutex_unlock(&writer->mutex);
}

void zn_cycle_writer_destroy(zn_cycle_writer* writer) {
  if (writer == nullptr) return;
  zn_cycle_writer_check(writer);
  hx_mutex_lock(&writer->mutex);
  writer->stopping = 1;
  // Ended together with the stop: a held thread would neither run the queued jobs nor find the
  // queue empty, and the join would not return.
  writer->held = 0;
  condition_signal(&writer->work);
  hx_mutex_unlock(&writer->mutex);
  // Joined with the mutex released, as body needs it to finish, and before the teardown, as body
  // uses the mutex and conditions until it returns.
  hx_thread_join(writer->thread);
  condition_finalise(&writer->quiet);
  condition_finalise(&writer->done);
  condition_finalise(&writer->work);
  hx_mutex_finalise(&writer->mutex);
  hx_guard_clear(writer, kWriterMag1, kWriterMag2);
  mb_free(writer);
}
