// The staged start: a failure at every stage undoes exactly the stages
// below it, in reverse; three full cycles in one process; the identity
// record applied once.
#include "halvex/runtime/hx_lib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "halvex/containers/hx_kvparam.h"
#include "halvex/containers/hx_metrics.h"
#include "halvex/containers/hx_regexp.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_version.h"
#include "halvex/runtime/hx_usebanks.h"
#include "testsupport/scratch_dir.h"

namespace {

// Stage number and undo flag in the order the observer saw them.
std::vector<std::pair<u32, bool>> g_events;
void observe(u32 stage, bool undo) { g_events.emplace_back(stage, undo); }

std::vector<std::string> g_lines;
void capture(int, const char* line) { g_lines.push_back(line); }

// Routes the library's process-wide hooks to this file's recorders for one test and takes them off
// again. The map-count path points at a scratch file, so the tests do not depend on the machine's
// own setting.
class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing the file.
    map_count_ = test_scratch::path("hx_lib_test_map_count_" + std::to_string(getpid()));
    std::ofstream(map_count_) << "65530\n";
    mb_set_max_map_count_path(map_count_.c_str());
    hxlib_set_stage_observer(observe);
    low_log_set_writer(capture);
    g_events.clear();
    g_lines.clear();
  }
  void TearDown() override {
    // Done here and not in the test bodies, so that a failed ASSERT cannot leave a forced failure
    // set for the next test.
    hxlib_set_failing_stage(0);
    hxlib_set_stage_observer(nullptr);
    low_log_set_writer(nullptr);
    // The path is taken back before the member string it came from is destroyed.
    mb_set_max_map_count_path(nullptr);
    std::remove(map_count_.c_str());
  }
  std::string map_count_;
};

bool leak_logged() {
  for (const std::string& l : g_lines)
    if (l.find("leak") != std::string::npos || l.find("LEAK") != std::string::npos) return true;
  return false;
}

TEST_F(LibTest, AFailingStageUndoesExactlyTheStagesBelowIt) {
  for (u32 k = 1; k <= HXLIB_STAGES; k++) {
    g_events.clear();
    hxlib_set_failing_stage(k);
    EXPECT_FALSE(hxlib_initialise()) << "stage " << k;
    EXPECT_FALSE(hxlib_is_initialised());
    // For k = 3 this holds 1 and 2 done, then 2 and 1 undone; stage 3 appears in neither part. For
    // k = 1 it stays empty.
    std::vector<std::pair<u32, bool>> expected;
    for (u32 s = 1; s < k; s++) expected.emplace_back(s, false);
    for (u32 s = k - 1; s >= 1; s--) expected.emplace_back(s, true);
    EXPECT_EQ(g_events, expected) << "stage " << k;
    EXPECT_FALSE(usebanks_is_initialised()) << "stage " << k;
    EXPECT_FALSE(hx_metrics_is_initialised()) << "stage " << k;
    hxlib_set_failing_stage(0);
    // A full start and finish after each failure shows that the rollback left nothing that blocks
    // a new start.
    ASSERT_TRUE(hxlib_initialise()) << "after stage " << k;
    EXPECT_TRUE(hxlib_finalise());
  }
  EXPECT_FALSE(leak_logged());
}

// Repeats the whole life of the library to show that finalising really returns each package to its
// unstarted state. State left over from one cycle would show in the checks of that cycle or the
// next.
TEST_F(LibTest, ThreeCyclesInOneProcess) {
  for (int cycle = 0; cycle < 3; cycle++) {
    ASSERT_TRUE(hxlib_initialise()) << cycle;
    hxlib_check_initialised();
    // The object kinds are registered by stage 7; the count must be the same in each cycle and
    // fall to 0 after its undo.
    EXPECT_EQ(ot_chk(), 120u) << cycle;
    EXPECT_TRUE(usebanks_is_initialised());
    EXPECT_TRUE(hx_metrics_is_initialised());
    EXPECT_TRUE(hx::kvparam::is_initialised());
    EXPECT_TRUE(hx_regexp_package_is_initialised());
    EXPECT_EQ(mb_get_default_bank(), usebanks_get_bank());
    hx_metrics_record("cycle", 1);  // some use of the library in between
    rope* r = rope_create("used");
    rope_destroy(r);
    // The refused second start must not disturb the running library, which the normal finalise
    // below confirms.
    EXPECT_EQ(hx::assertion_message([] { hxlib_initialise(); }),
              "libhalvexc is already initialised.");
    EXPECT_TRUE(hxlib_finalise());
    EXPECT_FALSE(hxlib_is_initialised());
    EXPECT_FALSE(usebanks_is_initialised());
    EXPECT_FALSE(hx_metrics_is_initialised());
    EXPECT_FALSE(hx::kvparam::is_initialised());
    EXPECT_FALSE(hx_regexp_package_is_initialised());
    EXPECT_EQ(ot_chk(), 0u);
  }
  EXPECT_FALSE(leak_logged());
}

TEST_F(LibTest, RollbackOutsideTheRangeUndoesNothing) {
  // 16 is the first value above the range, as 15 is what hxlib_finalise passes to undo all stages.
  for (u32 stage : {0u, 1u, 16u, 100u}) {
    hxlib_rollback(stage);
    EXPECT_TRUE(g_events.empty()) << stage;
  }
}

// EXPECT_DEATH runs each call in a child process and matches its standard error, so the abort does
// not end the test run.
TEST(LibDeathTest, FinaliseOrCheckUninitialisedAborts) {
  EXPECT_DEATH(hxlib_finalise(), "libhalvexc has not been initialised.");
  EXPECT_DEATH(hxlib_check_initialised(), "libhalvexc has not been initialised.");
}

TEST(LibIdentity, AppliedOnceWithDefaults) {
  // The once-only flag is process-wide, so it is cleared before the first apply and again at the
  // end for other tests.
  hx_param_apply_reset();
  EXPECT_STREQ(hxlib_version(), "1.0");
  const std::string banner = hxlib_build_banner();
  EXPECT_NE(banner.find("1.0"), std::string::npos);
  EXPECT_NE(banner.find("29-Nov-2019"), std::string::npos);

  hx_param first;
  hx_param_initialise(&first);
  // The two null names end differently: the server name falls back to "server", while the program
  // name becomes an empty string.
  first.server_name = nullptr;
  first.program_name = nullptr;
  first.buffer_files = 1;
  first.version = hx_version_make(0, 2, 1, 7);
  first.version_separator = '.';
  first.release_date = dt_make(2019, 10, 29, 0, 0, 0);
  hx_param_apply(nullptr);  // nothing, and not counted as the first
  hx_param_apply(&first);
  EXPECT_STREQ(hx_identity_program_name(), "");
  EXPECT_STREQ(hx_identity_server_name(), "server");
  EXPECT_TRUE(file_get_default_buffering());

  hx_param second;
  hx_param_initialise(&second);
  second.program_name = "second";
  hx_param_apply(&second);  // the first record stays in force
  EXPECT_STREQ(hx_identity_program_name(), "");
  rope* b = hx_param_banner(true);
  // The leading blank follows the empty program name, and the first version number, 0, is not
  // printed.
  EXPECT_STREQ(rope_cstr(b), " V2.1.7 (29-Nov-2019)\n---------------------");
  rope_destroy(b);
  hx_param_finalise(&first);
  hx_param_finalise(&second);
  hx_param_apply_reset();
  EXPECT_FALSE(file_get_default_buffering());
}

}  // namespace
