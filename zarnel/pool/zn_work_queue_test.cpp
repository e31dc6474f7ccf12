#include "zarnel/pool/zn_work_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// What the jobs of one test did, in order, and a gate that blocking jobs
// wait at. Everything under `m`; `cv` is notified on every change.
struct Journal {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool gate_open = false;

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(event);
    cv.notify_all();
  }
  // Waits until `event` was noted.
  void await(const std::string& event) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] {
      for (const auto& e : events)
        if (e == event) return true;
      return false;
    });
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(m);
    gate_open = true;
    cv.notify_all();
  }
  void wait_gate() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return gate_open; });
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
};

// A custom job. Jobs with the same key are the same work.
struct Job {
  Journal* journal;
  std::string name;
  int key = 0;
  bool waits_at_gate = false;  // the first slice waits for the gate
  u32 answer = ZN_WORK_STATUS_COMPLETED;
  zn_work_queue* queue = nullptr;  // for the lock probes below
  u64 added_ms = 0;                // advanced on the fake clock by each slice
};

// True when the calling thread holds the queue mutex: the C library keeps
// the owner's thread id in the mutex. (A failed trylock cannot tell the
// holder from a thread that waits while another one holds it.)
bool holds_queue_mutex(zn_work_queue* q) {
  return q->mutex->mutex.__data.__owner == static_cast<int>(gettid());
}

std::atomic<u64> g_now{0};

u32 job_execute(void* handle, log_object*) {
  auto* j = static_cast<Job*>(handle);
  j->journal->note("run " + j->name);
  if (j->waits_at_gate) j->journal->wait_gate();
  g_now += j->added_ms;
  return j->answer;
}
void job_progress(void*, u64*, u64*) {}
i32 job_compare(void* a, void* b) {
  auto* x = static_cast<Job*>(a);
  auto* y = static_cast<Job*>(b);
  x->journal->note(std::string("compare") + (holds_queue_mutex(x->queue) ? " locked" : ""));
  return x->key == y->key ? 0 : 1;
}
void job_merge(void* kept, void* added) {
  auto* k = static_cast<Job*>(kept);
  k->journal->note("merge " + static_cast<Job*>(added)->name + " into " + k->name +
                   (holds_queue_mutex(k->queue) ? " locked" : ""));
}
void job_destroy(void* handle, log_object*) {
  auto* j = static_cast<Job*>(handle);
  j->journal->note("destroy " + j->name + (holds_queue_mutex(j->queue) ? " locked" : ""));
}

// Fake clock: now is g_now; a timed wait notes its length and times out.
struct FakeWaits {
  std::mutex m;
  std::condition_variable cv;
  std::vector<u64> waits;
};
u64 fake_now(void*) { return g_now.load(); }
bool fake_wait(void* arg, condition*, u64 ms) {
  auto* w = static_cast<FakeWaits*>(arg);
  std::lock_guard<std::mutex> lock(w->m);
  w->waits.push_back(ms);
  w->cv.notify_all();
  return false;
}

struct Queue {
  zn_settings* settings = zn_settings_create();
  zn_statistics* statistics = zn_statistics_create();
  log_object* log = log_create(nullptr, nullptr, nullptr);
  zn_work_queue* q = nullptr;
  std::mutex lines_mutex;
  std::vector<std::string> lines;  // Debug_1 and above, from every thread

  Queue(i64 threads, i64 percent, const zn_work_queue_clock* clock = nullptr) {
    log_set_callback(log, keep, this);
    zn_settings_set_integer(settings, ZN_SETTING_WorkQueueThreadCount, threads);
    zn_settings_set_integer(settings, ZN_SETTING_WorkQueueThrottlePercent, percent);
    EXPECT_EQ(zn_work_queue_create_with_clock(settings, statistics, log, clock, &q), 0u);
  }
  ~Queue() {
    if (q->active) zn_work_queue_terminate(q, log);
    zn_work_queue_destroy(q);
    log_destroy(log);
    zn_statistics_destroy(statistics);
    zn_settings_destroy(settings);
  }
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    auto* self = static_cast<Queue*>(arg);
    std::lock_guard<std::mutex> lock(self->lines_mutex);
    if (level >= LOG_DEBUG_1) self->lines.push_back(message);
  }
  u64 add(Job& j, u32 priority, bool blocks = false) {
    j.queue = q;
    return zn_work_queue_add_custom(q, "TEST", j.name.c_str(), priority, &j, job_execute,
                                    job_compare, job_merge, job_progress, job_destroy, blocks, log);
  }
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void throttle(i64 percent) {
    zn_settings_set_integer(settings, ZN_SETTING_WorkQueueThrottlePercent, percent);
    zn_work_queue_settings_changed(q, log);
  }
};

TEST(ZnWorkQueue, PriorityFirstThenArrival) {
  Journal journal;
  Queue x(1, 0);  // nothing runs at 0 %
  Job a{&journal, "low A", 1}, b{&journal, "low B", 2}, c{&journal, "high C", 3},
      d{&journal, "normal D", 4}, e{&journal, "normal E", 5};
  const u64 numbers[] = {x.add(a, ZN_WORK_PRIORITY_LOW), x.add(b, ZN_WORK_PRIORITY_LOW),
                         x.add(c, ZN_WORK_PRIORITY_HIGH), x.add(d, ZN_WORK_PRIORITY_NORMAL),
                         x.add(e, ZN_WORK_PRIORITY_NORMAL)};
  for (u64 i = 0; i < 5; i++) EXPECT_EQ(numbers[i], i + 1);
  x.throttle(100);  // wakes the thread
  for (u64 n : numbers) zn_work_queue_wait(x.q, n, x.log);
  std::vector<std::string> runs;
  for (const auto& ev : journal.copy())
    if (ev.rfind("run ", 0) == 0) runs.push_back(ev);
  EXPECT_EQ(runs, (std::vector<std::string>{"run high C", "run normal D", "run normal E",
                                            "run low A", "run low B"}));
  EXPECT_EQ(x.q->queued, 0u);
  EXPECT_TRUE(x.logged("Work queue is throttled at 100% (previously was 0%)."));
}

TEST(ZnWorkQueue, ThrottleZeroSuspendsAndAHundredWakesTheThreads) {
  Journal journal;
  Queue x(4, 100);
  x.throttle(0);
  EXPECT_TRUE(
      x.logged("Work queue is throttled at 0% (previously was 100%). All work will be suspended."));
  Job a{&journal, "A", 1}, b{&journal, "B", 2};
  const u64 na = x.add(a, ZN_WORK_PRIORITY_NORMAL), nb = x.add(b, ZN_WORK_PRIORITY_NORMAL);
  EXPECT_EQ(x.q->allowed_threads, 0u);
  x.throttle(100);
  EXPECT_EQ(x.q->allowed_threads, 4u);
  zn_work_queue_wait(x.q, na, x.log);
  zn_work_queue_wait(x.q, nb, x.log);
  journal.await("destroy A");
  journal.await("destroy B");
}

TEST(ZnWorkQueue, DuplicatesAreMergedUnderTheQueueMutex) {
  Journal journal;
  Queue x(1, 0);
  Job first{&journal, "first", 7}, same{&journal, "same", 7}, other{&journal, "other", 8},
      high{&journal, "high", 7};
  const u64 n = x.add(first, ZN_WORK_PRIORITY_NORMAL);
  EXPECT_EQ(x.add(same, ZN_WORK_PRIORITY_NORMAL), n);
  EXPECT_EQ(journal.copy(),
            (std::vector<std::string>{"compare locked", "merge same into first locked",
                                      "destroy same locked"}));
  EXPECT_TRUE(x.logged(
      "Duplicated entry with type \"CUSTOM\", priority \"Normal\" and status \"Continue\" in "
      "the queue, skip adding the new one."));
  EXPECT_NE(x.add(other, ZN_WORK_PRIORITY_NORMAL), n) << "compare said other work";
  EXPECT_NE(x.add(high, ZN_WORK_PRIORITY_HIGH), n) << "another priority is never a duplicate";
  EXPECT_EQ(x.q->queued, 3u);
  // A job that is destroyed after it ran or was cancelled is destroyed
  // without the mutex.
  zn_work_queue_terminate(x.q, x.log);
  journal.await("destroy first");
  EXPECT_EQ(hx::assertion_message([&] { x.add(first, ZN_WORK_PRIORITY_NORMAL); }), "")
      << "a terminated queue takes nothing and asserts nothing";
  EXPECT_EQ(x.add(first, ZN_WORK_PRIORITY_NORMAL), 0u);
}

// The online verification is installed like the other verification
// types; its jobs carry the type's name and default description.
TEST(ZnWorkQueue, TheInstalledVerificationTypeMergesASecondJob) {
  Journal journal;
  Queue x(1, 0);
  zn_work_queue_set_type_calls(ZN_WORK_TYPE_RCVOL, job_execute, job_progress, job_compare,
                               job_merge, job_destroy);
  Job first{&journal, "first", 1}, second{&journal, "second", 1};
  first.queue = second.queue = x.q;
  const u64 n = zn_work_queue_add(x.q, ZN_WORK_TYPE_RCVOL, nullptr, ZN_WORK_PRIORITY_NORMAL, &first,
                                  false, x.log);
  EXPECT_EQ(zn_work_queue_add(x.q, ZN_WORK_TYPE_RCVOL, nullptr, ZN_WORK_PRIORITY_NORMAL, &second,
                              false, x.log),
            n);
  EXPECT_TRUE(x.logged(
      "Duplicated entry with type \"RCVOL\", priority \"Normal\" and status \"Continue\" in "
      "the queue, skip adding the new one."));
  EXPECT_EQ(x.q->queued, 1u);
  hx_mutex_lock(x.q->mutex);
  link_t* l = link_get_next(&x.q->entries, &x.q->entries);
  auto* e =
      reinterpret_cast<zn_work_entry*>(reinterpret_cast<char*>(l) - offsetof(zn_work_entry, link));
  EXPECT_STREQ(e->description, "Verify Blocklet References Online");
  EXPECT_EQ(e->handle, &first);
  hx_mutex_unlock(x.q->mutex);
  zn_work_queue_terminate(x.q, x.log);
  journal.await("destroy first");
}

// A destroy that notes its start, waits at the gate and notes its end.
void job_destroy_at_gate(void* handle, log_object*) {
  auto* j = static_cast<Job*>(handle);
  j->journal->note("destroying " + j->name);
  j->journal->wait_gate();
  j->journal->note("destroyed " + j->name);
}

TEST(ZnWorkQueue, AnInstalledTypeRunsItsJobsAndMergesDuplicates) {
  Journal journal;
  Queue x(1, 0);
  zn_work_queue_set_type_calls(ZN_WORK_TYPE_VERIFY_CLUSTER, job_execute, job_progress, job_compare,
                               job_merge, job_destroy);
  Job a{&journal, "A", 1}, same{&journal, "same", 1};
  a.queue = same.queue = x.q;
  const u64 n = zn_work_queue_add(x.q, ZN_WORK_TYPE_VERIFY_CLUSTER, nullptr,
                                  ZN_WORK_PRIORITY_NORMAL, &a, false, x.log);
  EXPECT_EQ(zn_work_queue_add(x.q, ZN_WORK_TYPE_VERIFY_CLUSTER, nullptr, ZN_WORK_PRIORITY_NORMAL,
                              &same, false, x.log),
            n);
  EXPECT_TRUE(
      x.logged("Duplicated entry with type \"VC\", priority \"Normal\" and status \"Continue\" in "
               "the queue, skip adding the new one."));
  x.throttle(100);
  zn_work_queue_wait(x.q, n, x.log);
  EXPECT_EQ(journal.copy(),
            (std::vector<std::string>{"compare locked", "merge same into A locked",
                                      "destroy same locked", "run A", "destroy A"}));
}

// A job reports to its waiters up to its destroy, which runs without the
// queue mutex after the job left the list: the wait covers it.
TEST(ZnWorkQueue, AWaitReturnsOnlyAfterTheJobsDestroy) {
  Journal journal;
  Queue x(1, 100);
  Job j{&journal, "J", 1};
  j.queue = x.q;
  const u64 n = zn_work_queue_add_custom(x.q, "TEST", "J", ZN_WORK_PRIORITY_NORMAL, &j, job_execute,
                                         job_compare, job_merge, job_progress, job_destroy_at_gate,
                                         false, x.log);
  std::thread opener([&] {
    journal.await("destroying J");
    journal.open_gate();
  });
  zn_work_queue_wait(x.q, n, x.log);
  EXPECT_EQ(journal.copy(), (std::vector<std::string>{"run J", "destroying J", "destroyed J"}));
  opener.join();
}

TEST(ZnWorkQueue, CancelWhileExecutingCompletesTheJobWhenItsThreadReturns) {
  Journal journal;
  Queue x(1, 100);
  Job j{&journal, "J", 1, true, ZN_WORK_STATUS_CONTINUE};  // would run again
  const u64 n = x.add(j, ZN_WORK_PRIORITY_NORMAL);
  journal.await("run J");
  std::thread canceller([&] { zn_work_queue_cancel(x.q, n, x.log); });
  // Wait until the cancel has marked the job.
  for (;;) {
    hx_mutex_lock(x.q->mutex);
    link_t* l = link_get_next(&x.q->entries, &x.q->entries);
    const bool marked =
        reinterpret_cast<zn_work_entry*>(reinterpret_cast<char*>(l) - offsetof(zn_work_entry, link))
            ->status == ZN_WORK_STATUS_COMPLETED;
    hx_mutex_unlock(x.q->mutex);
    if (marked) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(x.q->queued, 1u) << "still executing: not removed yet";
  journal.open_gate();
  canceller.join();
  zn_work_queue_wait(x.q, n, x.log);
  journal.await("destroy J");
  EXPECT_EQ(journal.copy(), (std::vector<std::string>{"run J", "destroy J"}))
      << "removed although execute answered Continue";
  EXPECT_TRUE(x.logged("Work entry with job number 1 is cancelled."));
}

TEST(ZnWorkQueue, TerminateCancelsOrdinaryJobsAndWaitsForBlockingOnes) {
  Journal journal;
  Queue x(1, 100);
  Job blocking{&journal, "blocking", 1, true};
  Job ordinary{&journal, "ordinary", 2};
  x.add(blocking, ZN_WORK_PRIORITY_HIGH, true);
  journal.await("run blocking");
  x.add(ordinary, ZN_WORK_PRIORITY_LOW);
  std::atomic<bool> terminated{false};
  std::thread terminator([&] {
    zn_work_queue_terminate(x.q, x.log);
    terminated = true;
  });
  journal.await("destroy ordinary");
  EXPECT_FALSE(terminated) << "the blocking job still runs";
  journal.open_gate();
  terminator.join();
  EXPECT_EQ(journal.copy(),
            (std::vector<std::string>{"run blocking", "destroy ordinary", "destroy blocking"}));
  EXPECT_EQ(x.q->queued, 0u);
}

TEST(ZnWorkQueue, WouldBlockWithNoOtherThreadRunsAgain) {
  Journal journal;
  Queue x(1, 100);
  Job j{&journal, "J", 1, false, ZN_WORK_STATUS_WOULD_BLOCK};
  const u64 n = x.add(j, ZN_WORK_PRIORITY_NORMAL);
  // The first slice answers WouldBlock; the queue sets it back to Continue.
  // Cancel ends it.
  for (;;) {
    const auto events = journal.copy();
    if (std::count(events.begin(), events.end(), "run J") >= 2) break;
    std::unique_lock<std::mutex> lock(journal.m);
    journal.cv.wait(lock);
  }
  zn_work_queue_cancel(x.q, n, x.log);
  zn_work_queue_wait(x.q, n, x.log);
  EXPECT_GE(zn_statistics_get(x.statistics, ZN_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT), 1);
}

TEST(ZnWorkQueue, PauseIsInProportionToTheWorkTime) {
  struct Row {
    u64 allowed, threads, percent, work, pause;
  };
  const Row rows[] = {
      {2, 4, 30, 300, 200},  // 50 % of the threads, 30 % wanted: 2/3 of the work time
      {2, 4, 50, 300, 0},    // the thread limit alone gives 50 %
      {1, 3, 10, 100, 240},  // ceil(100 / 3) = 34 %: (34 - 10) / 10
      {1, 1, 1, 7, 693},    {1, 4, 25, 1000, 0},
      {2, 4, 30, 1, 0},  // truncated to whole milliseconds
  };
  for (const Row& r : rows)
    EXPECT_EQ(zn_work_queue_pause_ms(r.allowed, r.threads, r.percent, r.work), r.pause)
        << r.allowed << "/" << r.threads << " at " << r.percent << "%";
  EXPECT_EQ(hx::assertion_message([] { zn_work_queue_pause_ms(1, 4, 30, 10); }),
            "Throttled thread percent is smaller than throttled percent.");
}

TEST(ZnWorkQueue, AThreadPausesAfterASliceThroughTheClock) {
  FakeWaits waits;
  const zn_work_queue_clock clock{fake_now, fake_wait, &waits};
  Journal journal;
  Queue x(3, 10, &clock);  // one thread at a time, so a slice's clock is its own
  EXPECT_EQ(x.q->allowed_threads, 1u);
  Job j{&journal, "J", 1, false, ZN_WORK_STATUS_CONTINUE};
  j.added_ms = 300;
  const u64 n = x.add(j, ZN_WORK_PRIORITY_NORMAL);
  {
    std::unique_lock<std::mutex> lock(waits.m);
    waits.cv.wait(lock, [&] { return !waits.waits.empty(); });
    EXPECT_EQ(waits.waits.front(), 720u);  // (34 - 10) / 10 x 300
  }
  zn_work_queue_cancel(x.q, n, x.log);
  zn_work_queue_wait(x.q, n, x.log);
}

TEST(ZnWorkQueue, ACreationFailureLeavesNothing) {
  zn_settings* settings = zn_settings_create();
  zn_wrap_set_test_creators_fail(true);
  zn_work_queue* q = reinterpret_cast<zn_work_queue*>(0x1);
  const u64 es = zn_work_queue_create(settings, nullptr, nullptr, &q);
  zn_wrap_set_test_creators_fail(false);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  EXPECT_EQ(q, nullptr);
  es_free(es);
  zn_settings_destroy(settings);
}

TEST(ZnWorkQueue, MisuseIsAnAssertion) {
  Queue x(1, 0);
  Journal journal;
  Job j{&journal, "J", 1};
  x.add(j, ZN_WORK_PRIORITY_NORMAL);
  EXPECT_EQ(hx::assertion_message([&] { zn_work_queue_wait(x.q, 0, x.log); }),
            "Invalid job number.");
  EXPECT_EQ(hx::assertion_message([&] { zn_work_queue_cancel(x.q, 0, x.log); }),
            "Invalid job number.");
  EXPECT_EQ(hx::assertion_message(
                [&] { zn_work_queue_add(x.q, ZN_WORK_TYPE_CUSTOM, nullptr, 0, &j, false, x.log); }),
            "Unexpected work type: 4.");
  // No test of this program installs type 2: its jobs have no callbacks.
  EXPECT_EQ(hx::assertion_message([&] {
              zn_work_queue_add(x.q, ZN_WORK_TYPE_VERIFY_SCRUB_BLOBS_FAST, nullptr, 0, &j, false,
                                x.log);
            }),
            "No callbacks installed for work type 2.");
  EXPECT_EQ(hx::assertion_message([&] {
              zn_work_queue_set_type_calls(ZN_WORK_TYPE_CUSTOM, job_execute, job_progress,
                                           job_compare, job_merge, job_destroy);
            }),
            "Unexpected work type: 4.");
  EXPECT_EQ(hx::assertion_message([&] {
              zn_work_queue_add_custom(x.q, "T", "d", 0, &j, job_execute, nullptr, job_merge,
                                       job_progress, job_destroy, false, x.log);
            }),
            "Callback function for custom work entry is NULL.");
  EXPECT_EQ(hx::assertion_message([&] { zn_work_queue_destroy(x.q); }),
            "Attempt to destroy active work queue.");
  EXPECT_EQ(hx::assertion_message([] { zn_work_queue_check(nullptr); }), "Work queue is NULL.");
  EXPECT_EQ(hx::assertion_message([] { zn_work_entry_check(nullptr); }), "Entry is NULL.");
  zn_work_queue_terminate(x.q, x.log);
  EXPECT_EQ(hx::assertion_message([&] { zn_work_queue_terminate(x.q, x.log); }),
            "Attempt to terminate already-terminated work queue.");
  hx_mutex_unlock(x.q->mutex);  // the asserting terminate held it
}

}  // namespace
