// Memory budget: the limit, the reserve, a shortage under a low limit, the
// leak report (with blocks counted only in a live thread's tally), and the
// operator hook on hard shortages 1, 2 and 4.
#include "halvex/runtime/hx_usebanks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "testsupport/scratch_dir.h"

namespace {

std::vector<std::string> g_bank_lines;
// Installed as the log writer by SetUp, so the tests can search what the library logged.
void capture_line(int, const char* line) { g_bank_lines.push_back(line); }

bool logged(const char* text) {
  for (const std::string& l : g_bank_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class UsebanksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = test_scratch::path("usebanks_test_XXXXXX");
    // mkdtemp replaces the X characters in place, so it works on a local mutable string that is
    // copied to dir_ afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    // The bank needs vm.max_map_count of 63000 or more: read from a fixture.
    map_count_ = dir_ + "/max_map_count";
    std::ofstream(map_count_) << "65530\n";
    // map_count_ is a member, so the pointer stays valid until TearDown resets the path.
    mb_set_max_map_count_path(map_count_.c_str());
    g_bank_lines.clear();
    low_log_set_writer(capture_line);
  }
  void TearDown() override {
    low_log_set_writer(nullptr);
    mb_set_max_map_count_path(nullptr);
    std::remove(map_count_.c_str());
    // Just the hook test creates this file; elsewhere the removal fails and is ignored. Both files
    // must go first, as rmdir removes only an empty directory.
    std::remove((dir_ + "/hook.txt").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, map_count_;
};

TEST_F(UsebanksTest, LimitAndReserve) {
  ASSERT_TRUE(usebanks_initialise(0, ~u64{0}));
  EXPECT_EQ(mb_get_default_bank(), usebanks_get_bank());
  usebanks_set_memory_limit(123456789);
  EXPECT_EQ(usebanks_get_memory_limit(), 123456789u);
  usebanks_set_memory_limit(~u64{0});
  EXPECT_TRUE(usebanks_reserve_is_absent());
  EXPECT_TRUE(usebanks_set_reserve_size(0x10000));
  EXPECT_FALSE(usebanks_reserve_is_absent());
  const u64 allocated = usebanks_get_allocated_bytes();
  EXPECT_TRUE(usebanks_set_reserve_size(0x10000));  // same size: untouched
  EXPECT_EQ(usebanks_get_allocated_bytes(), allocated);
  EXPECT_EQ(hx::assertion_message([] { usebanks_allocate_reserve(); }),
            "Reserve block is present.");
  usebanks_finalise();
  // The 0x10000 byte reserve was still held when finalisation began, so this also checks that it
  // is freed before the leak report.
  EXPECT_FALSE(logged("memory leak"));
  EXPECT_FALSE(usebanks_is_initialised());
  EXPECT_EQ(hx::assertion_message([] { usebanks_get_memory_limit(); }),
            "Usebanks package is not initialized.");
}

int g_reclaims = 0;
int g_ooms = 0;
std::vector<void*> g_spare;

bool reclaim_one() {
  g_reclaims++;
  // Answering false once the spares are used up is what ends the retries and leads to the last
  // level.
  if (g_spare.empty()) return false;
  mb_free(g_spare.back());
  g_spare.pop_back();
  return true;
}
void note_oom() { g_ooms++; }

TEST_F(UsebanksTest, ShortageReclaimsThenReports) {
  ASSERT_TRUE(usebanks_initialise(0, ~u64{0}));
  for (int i = 0; i < 3; i++) g_spare.push_back(mb_allocate(1000));
  // Leaves 1500 bytes of headroom. Even with all three spares freed that grows to 1500 + 3 * 1016
  // = 4548, short of the 5016 needed for 5000 bytes plus header.
  usebanks_set_memory_limit(usebanks_get_allocated_bytes() + 1500);
  usebanks_set_reclaim_function(reclaim_one);
  usebanks_set_oom_function(note_oom);
  // Each reclaim frees 1016 bytes; 5000 bytes never fit, so every spare
  // block goes, then the last level calls the out-of-memory function.
  EXPECT_EQ(hx::assertion_message([] { mb_allocate(5000); }), "Out of memory.");
  // Three calls free a block each and the fourth finds none.
  EXPECT_EQ(g_reclaims, 4);
  // note_oom returns, so the handler answers false without asserting itself; the message checked
  // above therefore comes from the allocator.
  EXPECT_EQ(g_ooms, 1);
  EXPECT_TRUE(g_spare.empty());
  EXPECT_STREQ(usebanks_oom_reason_text(),
               "The application ran into its self-imposed memory limit.");
  EXPECT_EQ(usebanks_get_failed_request_size(), 5000 + MB_HEADER_SIZE);
  EXPECT_TRUE(logged("Memory handler reclaiming memory. Reason: soft. Requested: 5000 bytes."));
  // The default function frees the reserve and reports.
  ASSERT_TRUE(usebanks_set_reserve_size(4096));
  std::string report;
  {
    // Turns the failure report into an exception, so the test can read its text and carry on.
    hx::ScopedAssertionHandler scoped(as_throwing_handler);
    try {
      usebanks_out_of_memory();
    } catch (const hx::AssertionError& e) {
      report = e.what();
    }
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the varying byte counts out.
  EXPECT_EQ(report.rfind("Out of memory.\nThe application ran into its self-imposed memory limit.\n"
                         "Bytes allocated (malloc)  = ",
                         0),
            0u)
      << report;
  EXPECT_TRUE(usebanks_reserve_is_absent());
  usebanks_set_memory_limit(~u64{0});
  usebanks_finalise();
}

TEST_F(UsebanksTest, LeakLineOnlyWithBlocksLeft) {
  ASSERT_TRUE(usebanks_initialise(0, ~u64{0}));
  void* kept = mb_allocate(64);
  usebanks_finalise();
  EXPECT_TRUE(logged("A memory leak was detected just before termination."));
  // Freed only after finalisation, so that the report above finds the block still allocated.
  mb_free(kept);
  // Drops the first round's leak line, which would otherwise make the last check fail.
  g_bank_lines.clear();
  ASSERT_TRUE(usebanks_initialise(0, ~u64{0}));
  mb_free(mb_allocate(64));
  usebanks_finalise();
  EXPECT_FALSE(logged("memory leak"));
}

// A live thread's tally holds counts up to 1 MiB: a block it keeps was a
// hidden leak, and its free of another thread's block a false one.
TEST_F(UsebanksTest, LeakReportCountsLiveThreads) {
  for (bool thread_keeps : {true, false}) {
    g_bank_lines.clear();
    ASSERT_TRUE(usebanks_initialise(0, ~u64{0}));
    // In the second round the main thread allocates and the other thread frees, so the two halves
    // of one block are counted in different threads.
    void* main_block = thread_keeps ? nullptr : mb_allocate(64);
    void* thread_block = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool done = false, finish = false;
    std::thread t([&] {
      if (thread_keeps)
        thread_block = mb_allocate(64);
      else
        mb_free(main_block);
      std::unique_lock<std::mutex> lock(m);
      done = true;
      cv.notify_all();
      // Keeps the thread alive, with its counts still in its own tally, until the main thread has
      // finalised. The predicate also covers spurious wakeups.
      cv.wait(lock, [&] { return finish; });
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return done; });
    }
    usebanks_finalise();
    EXPECT_EQ(logged("A memory leak was detected"), thread_keeps) << thread_keeps;
    {
      std::lock_guard<std::mutex> lock(m);
      finish = true;
      cv.notify_all();
    }
    t.join();
    mb_free(thread_block);
  }
}

// A file that does not exist yet yields 0 lines, which the first, soft step relies on.
u64 hook_lines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  u64 n = 0;
  while (std::getline(in, line)) n++;
  return n;
}

TEST_F(UsebanksTest, HookRunsOnHardShortagesOneTwoFour) {
  const std::string file = dir_ + "/hook.txt";
  // Appends one line per run, so the line count equals the number of runs; the single quotes keep
  // the shell from splitting the path.
  const std::string command = "echo ran >> '" + file + "'";
  setenv(USEBANKS_HOOK_VARIABLE, command.c_str(), 1);
  ASSERT_TRUE(usebanks_initialise(0, ~u64{0}));
  unsetenv(USEBANKS_HOOK_VARIABLE);  // read once, at initialisation
  mb_bank* bank = usebanks_get_bank();
  auto shortage = [&](u32 reason) {
    // The handler asks the bank for the reason, so storing it here imitates a shortage without
    // exhausting memory. No reclaim function is set, hence the expected false.
    bank->reason.store(reason);
    EXPECT_FALSE(usebanks_memory_handler(MB_EMERGENCY_RECLAIM, bank, 100, 116));
  };
  // Soft steps leave the hard count alone. The five hard ones are counts 1 to 5, of which 1, 2 and
  // 4 add a line.
  const struct {
    u32 reason;
    u64 lines_after;
  } steps[] = {
      {MB_REASON_SOFT, 0}, {MB_REASON_HARD, 1}, {MB_REASON_HARD, 2}, {MB_REASON_SOFT, 2},
      {MB_REASON_HARD, 2}, {MB_REASON_HARD, 3}, {MB_REASON_HARD, 3}, {MB_REASON_SOFT, 3},
  };
  int i = 0;
  for (const auto& s : steps) {
    shortage(s.reason);
    // The file can be read at once because the handler waits for the hook command to exit before
    // returning.
    EXPECT_EQ(hook_lines(file), s.lines_after) << "step " << i++;
  }
  EXPECT_TRUE(logged(("OOM detected for count 4: running \"" + command + "\".").c_str()));
  EXPECT_TRUE(logged(
      ("OOM detected: ran \"" + command + "\", which exited with signal 0 and return code 0.")
          .c_str()));
  bank->reason.store(MB_REASON_NONE);
  usebanks_finalise();
}

}  // namespace
