// The cycle writer: jobs run one at a time in submission order, a wait
// sees what its job wrote, a hold keeps jobs pending until the release,
// destroy runs what is still queued, and readers keep a job from beginning
// to write while a job already writing keeps readers out until it ends.
#include "zarnel/index/zn_cycle_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zn_cycle_writer_test {

// A job that appends its number to a shared log; the writer runs one job at
// a time, so the log needs no lock of its own.
struct Numbered {
  zn_cycle_write_job job;  // first member
  u32 number;
  std::vector<u32>* log;
};

void append(zn_cycle_write_job* job) {
  auto* n = reinterpret_cast<Numbered*>(job);
  n->log->push_back(n->number);
}

std::vector<Numbered> make_jobs(u32 count, std::vector<u32>* log) {
  std::vector<Numbered> jobs(count);
  for (u32 i = 0; i < count; ++i) jobs[i] = Numbered{{append, nullptr, 0, 0, 0}, i, log};
  return jobs;
}

TEST(CycleWriter, JobsRunInSubmissionOrderAndAWaitSeesWhatTheyWrote) {
  zn_cycle_writer* writer = nullptr;
  ASSERT_EQ(zn_cycle_writer_create(&writer), 0u);
  std::vector<u32> log;
  std::vector<Numbered> jobs = make_jobs(5, &log);
  // Not submitted: nothing to wait for.
  zn_cycle_writer_wait(writer, &jobs[0].job);
  EXPECT_FALSE(zn_cycle_writer_is_pending(writer, &jobs[0].job));

  zn_cycle_writer_hold(writer);
  for (Numbered& j : jobs) zn_cycle_writer_submit(writer, &j.job);
  for (Numbered& j : jobs) EXPECT_TRUE(zn_cycle_writer_is_pending(writer, &j.job));
  zn_cycle_writer_release(writer);
  zn_cycle_writer_wait(writer, &jobs[4].job);
  EXPECT_EQ(log, (std::vector<u32>{0, 1, 2, 3, 4}));
  for (Numbered& j : jobs) EXPECT_FALSE(zn_cycle_writer_is_pending(writer, &j.job));

  // A job may be submitted again once it has run.
  zn_cycle_writer_submit(writer, &jobs[2].job);
  zn_cycle_writer_drain(writer);
  EXPECT_EQ(log.back(), 2u);
  zn_cycle_writer_destroy(writer);
}

TEST(CycleWriter, ManyThreadsSubmitAndWait) {
  zn_cycle_writer* writer = nullptr;
  ASSERT_EQ(zn_cycle_writer_create(&writer), 0u);
  std::vector<u32> logs[4];
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 4; ++t) {
    threads.emplace_back([writer, &logs, t] {
      std::vector<Numbered> jobs = make_jobs(50, &logs[t]);
      for (Numbered& j : jobs) {
        zn_cycle_writer_submit(writer, &j.job);
        zn_cycle_writer_wait(writer, &j.job);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::vector<u32>& log : logs) EXPECT_EQ(log.size(), 50u);
  zn_cycle_writer_destroy(writer);
}

TEST(CycleWriter, DestroyRunsWhatIsQueuedEvenWhenHeld) {
  zn_cycle_writer* writer = nullptr;
  ASSERT_EQ(zn_cycle_writer_create(&writer), 0u);
  std::vector<u32> log;
  std::vector<Numbered> jobs = make_jobs(3, &log);
  zn_cycle_writer_hold(writer);
  for (Numbered& j : jobs) zn_cycle_writer_submit(writer, &j.job);
  zn_cycle_writer_destroy(writer);
  EXPECT_EQ(log, (std::vector<u32>{0, 1, 2}));
}

// A job that marks itself writing, then logs "write", after waiting for
// `go` when one is given; `writing` is set once it writes.
struct Writing {
  zn_cycle_write_job job;  // first member
  zn_cycle_writer* writer;
  std::mutex* mutex;
  std::vector<std::string>* log;
  std::promise<void>* writing;
  std::shared_future<void> go;
  std::atomic<bool> ended{false};
};

void write_and_log(zn_cycle_write_job* job) {
  auto* w = reinterpret_cast<Writing*>(job);
  zn_cycle_writer_begin_write(w->writer, job);
  if (w->writing != nullptr) w->writing->set_value();
  if (w->go.valid()) w->go.wait();
  {
    const std::lock_guard<std::mutex> lock(*w->mutex);
    w->log->push_back("write");
  }
  w->ended = true;
}

TEST(CycleWriter, AReaderKeepsAQueuedJobFromBeginningToWrite) {
  zn_cycle_writer* writer = nullptr;
  ASSERT_EQ(zn_cycle_writer_create(&writer), 0u);
  std::mutex mutex;
  std::vector<std::string> log;
  Writing w{{write_and_log, nullptr, 0, 0, 0}, writer, &mutex, &log, nullptr, {}};
  zn_cycle_write_job* jobs[] = {&w.job};
  zn_cycle_writer_hold(writer);
  zn_cycle_writer_submit(writer, &w.job);
  // Queued, not writing: the read begins at once, hold or not.
  zn_cycle_writer_begin_read(writer, jobs, 1);
  zn_cycle_writer_release(writer);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    log.push_back("read");
  }
  zn_cycle_writer_end_read(writer, jobs, 1);
  zn_cycle_writer_wait(writer, &w.job);
  EXPECT_EQ(log, (std::vector<std::string>{"read", "write"}));
  zn_cycle_writer_destroy(writer);
}

TEST(CycleWriter, AReaderWaitsForAJobThatIsWritingToEnd) {
  zn_cycle_writer* writer = nullptr;
  ASSERT_EQ(zn_cycle_writer_create(&writer), 0u);
  std::mutex mutex;
  std::vector<std::string> log;
  std::promise<void> writing;
  std::promise<void> go;
  Writing w{
      {write_and_log, nullptr, 0, 0, 0}, writer, &mutex, &log, &writing, go.get_future().share()};
  zn_cycle_write_job* jobs[] = {&w.job};
  zn_cycle_writer_submit(writer, &w.job);
  writing.get_future().wait();
  bool ended_before_read = false;
  std::thread reader([&] {
    zn_cycle_writer_begin_read(writer, jobs, 1);
    ended_before_read = w.ended;
    zn_cycle_writer_end_read(writer, jobs, 1);
  });
  go.set_value();
  reader.join();
  EXPECT_TRUE(ended_before_read);
  zn_cycle_writer_destroy(writer);
}

}  // namespace zn_cycle_writer_test
