// Progress reports on a clock the test moves: the once-a-second rule, the
// percentages, the closing lines, the observe values and the termination
// poll.
#include "halvex/disk/hx_progress.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"

namespace {

// Time stands still until a test changes this, which makes every interval exact.
u64 g_now = 0;
u64 fake_clock() { return g_now; }

void record_line(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                 const char* message) {
  // The level goes in front of the text, so the expected lines begin with 5, the level that
  // notices carry.
  static_cast<std::vector<std::string>*>(arg)->push_back(std::to_string(level) + " " + message);
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts well above zero so that a test can step back to before a report's start without
    // wrapping the unsigned value.
    g_now = 5000000;
    hx_progress_set_clock(fake_clock);
    log_ = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log_, record_line, &lines_);
  }
  void TearDown() override {
    hx_progress_set_clock(nullptr);
    log_destroy(log_);
  }
  // Empties the record too, so each expectation sees only the lines logged since the last take.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

  log_object* log_ = nullptr;
  std::vector<std::string> lines_;  // "<level> <message>" as logged
};

using Lines = std::vector<std::string>;

TEST_F(Progress, PercentagesAtMostOnceASecondAndNever100BeforeTheEnd) {
  hx_progress* p = hx_progress_create(log_, "Checking", 200, nullptr);
  hx_progress_start(p);
  EXPECT_EQ(take(), Lines({"5 Checking..."}));
  struct Step {
    u64 advance_us;  // clock moves first
    u64 done;
    const char* line;  // expected line, or "" for none
  } steps[] = {
      {1000000, 1, ""},                             // 0 %: unchanged
      {0, 2, "5 Checking (1% complete)"},           // a second after the start
      {999999, 4, ""},                              // 2 % within the second
      {1, 4, "5 Checking (2% complete)"},           // the second is over
      {2000000, 200, "5 Checking (99% complete)"},  // done == total: 99
      {2000000, 1000, ""},                          // done past total counts as total
  };
  // The clock moves before the call. 1 of 200 rounds down to 0, which is already shown. 200 of 200
  // is cut to 99, and 1000 is clamped to the total, so it gives 99 again and logs nothing.
  for (const Step& s : steps) {
    g_now += s.advance_us;
    hx_progress_set_done(p, s.done);
    Lines got = take();
    if (*s.line)
      EXPECT_EQ(got, Lines({s.line})) << s.done;
    else
      EXPECT_TRUE(got.empty()) << s.done << " " << got[0];
  }
  // Finish logs 100 % even within a second of the last line.
  g_now += 10;
  // The steps add up to 6000000 microseconds and the last move adds 10, which rounds down to 6
  // seconds.
  hx_progress_finish(p, 0);
  EXPECT_EQ(take(), Lines({"5 Checking (100% complete)", "5 Checking completed after 6 seconds."}));
  hx_progress_destroy(p);
}

// With total 0 the percentage stays 0 and equals the initial percent_shown, so no line appears
// although two seconds pass before each update.
TEST_F(Progress, AnUnknownTotalLogsNoPercentage) {
  hx_progress* p = hx_progress_create_printf(log_, 0, nullptr, "Scrub %d", 7);
  hx_progress_start(p);
  for (u64 d = 1; d < 5; ++d) {
    g_now += 2000000;
    hx_progress_set_done(p, d * 1000);
  }
  EXPECT_EQ(take(), Lines({"5 Scrub 7..."}));
  hx_progress_destroy(p);
}

// A total near 2^64 would overflow min(total, done) * 100 in 64 bits.
TEST_F(Progress, HugeTotalsComputeThePercentageWithoutOverflow) {
  // This is 2^64 - 6, an even number, so total / 2 is exactly half and the percentage exactly 50.
  u64 total = ~u64{0} - 5;
  hx_progress* p = hx_progress_create(log_, "Big", total, nullptr);
  hx_progress_start(p);
  take();
  g_now += 1000000;
  hx_progress_set_done(p, total / 2);
  EXPECT_EQ(take(), Lines({"5 Big (50% complete)"}));
  hx_progress_destroy(p);
}

TEST_F(Progress, FailureAndClockSkewLines) {
  hx_progress* p = hx_progress_create(log_, "Repair", 10, nullptr);
  hx_progress_start(p);
  take();
  g_now += 3500000;
  // One error serves two finish calls and is freed by the test at the end, which shows that finish
  // does not consume it.
  u64 es = es_create(ES_DATA_CORRUPTION, "Bad block.");
  hx_progress_finish(p, es);
  EXPECT_EQ(take(), Lines({"5 Repair failed after 3 seconds. Error: Bad block."}));
  // The clock now reads 4500000, below the start at 5000000, so the elapsed time is unknown.
  g_now -= 4000000;
  hx_progress_finish(p, es);
  EXPECT_EQ(take(),
            Lines({"5 Repair failed after unknown time. Clock skew detected. Error: Bad block."}));
  hx_progress_finish(p, 0);
  EXPECT_EQ(take(), Lines({"5 Repair (100% complete)",
                           "5 Repair completed after unknown time. Clock skew detected."}));
  es_free(es);
  hx_progress_destroy(p);
}

TEST_F(Progress, ObserveValuesFollowTheReport) {
  hx_observe_t* o = nullptr;
  ASSERT_EQ(hx_observe_create(&o), 0u);
  hx_progress* p = hx_progress_create(log_, "Loading index", 50, o);
  EXPECT_EQ(hx_progress_get_observe(p), o);
  hx_progress_start(p);
  // A full interval has to pass, because the published percentage changes only when a line is
  // logged. 25 of 50 then gives 50.
  g_now += 1000000;
  hx_progress_set_done(p, 25);
  ASSERT_EQ(hx_observe_update(o), 0u);
  auto value = [&](const char* d) {
    hx_observe_pair pair;
    hx_observe_get(o, d, 0, &pair);
    return std::string(pair.value);
  };
  EXPECT_EQ(value("Percent Complete"), "50");
  EXPECT_EQ(value("Total Items"), "50");
  EXPECT_EQ(value("Progress Description"), "Loading index");
  // The report goes first, since its destroy call still withdraws its values from the observe
  // object.
  hx_progress_destroy(p);
  EXPECT_EQ(value("Progress Description"), "Unavailable");
  EXPECT_FALSE(hx_observe_is_attached(o, p));
  hx_observe_destroy(o);
}

// Termination flags are process-wide and never reset: a child.
TEST_F(Progress, AddDoneAfterHardTerminationUpdatesAndReports) {
  pid_t pid = fork();
  if (pid == 0) {
    hx_progress* p = hx_progress_create(log_, "Compact", 10, nullptr);
    hx_progress_start(p);
    ms_request_hard_termination(SIGTERM);
    g_now += 1000000;
    u64 es = hx_progress_add_done(p, 5);
    // The child can report only through its exit code, so each failed check has its own number: 2
    // for the returned error, 3 for the counters, 4 for the log lines.
    int rc = 0;
    if (es_code_or_zero(es) != ES_TERMINATED) rc = 2;
    if (p->done != 5 || p->percent_shown != 50) rc = 3;
    if (lines_.size() != 2 || lines_[1] != "5 Compact (50% complete)") rc = 4;
    // Leaves at once, without running the exit handlers inherited from the test process.
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
