// The cycle writer: jobs run one at a time in submission order, a wait
// sees what its job wrote, a hold keeps jobs pending until the release, and
// destroy runs what is still queued.
#include "zarnel/index/zn_cycle_writer.h"

#include <gtest/gtest.h>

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
  for (u32 i = 0; i < count; ++i) jobs[i] = Numbered{{append, nullptr, 0}, i, log};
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

}  // namespace zn_cycle_writer_test
