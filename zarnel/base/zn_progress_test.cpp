// Progress with the cancel check: what cancels (the exact "TRUE", a
// termination of the process or the thread) and what does not, and the
// lines a cancelled operation leaves in the log. Termination flags last for
// the life of a process, so those cases run in a child process each.
#include "zarnel/base/zn_progress.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "testsupport/child_check.h"

namespace {
namespace zn_progress_test {

u64 g_now = 0;
u64 fixed_clock() { return g_now; }

void keep_line(void* arg, u32, const char*, const char*, const char*, const char*, u32,
               const char* message) {
  static_cast<std::vector<std::string>*>(arg)->push_back(message);
}

// The last message of a stack (its outermost text), freeing the stack.
std::string last_text(u64 es) {
  if (es == 0) return "";
  std::string text = es_message(es, es_count(es) - 1);
  es_free(es);
  return text;
}

class ZnProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    hx_progress_set_clock(fixed_clock);
    log_ = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log_, keep_line, &lines_);
    ASSERT_EQ(hx_observe_create(&observe_), 0u);
  }
  void TearDown() override {
    hx_observe_destroy(observe_);
    log_destroy(log_);
    hx_progress_set_clock(nullptr);
  }

  log_object* log_ = nullptr;
  hx_observe_t* observe_ = nullptr;
  std::vector<std::string> lines_;  // messages as logged
};

TEST_F(ZnProgress, OnlyTheExactValueTrueCancels) {
  struct Row {
    const char* value;  // "Cancel Transaction", or NULL for none set
    bool cancels;
  };
  const Row rows[] = {{nullptr, false}, {"TRUE", true},   {"true", false}, {"TRUE ", false},
                      {"True", false},  {"FALSE", false}, {"", false},     {" TRUE", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(none)");
    if (r.value) hx_observe_set_value(observe_, ZN_PROGRESS_CANCEL_KEY, r.value, 0);
    hx_progress* p = zn_progress_create(log_, "Compacting", 10, observe_);
    zn_progress_start(p);
    u64 es = zn_progress_update_check_cancel(p, 3, false, log_);
    EXPECT_EQ(es != 0, r.cancels);
    if (es != 0) {
      EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED);
      EXPECT_EQ(last_text(es), "Transaction has been canceled.");
    }
    zn_progress_destroy(p);
    hx_observe_clear(observe_);
  }
}

TEST_F(ZnProgress, WithoutAnObserveObjectOnlyATerminationCancels) {
  hx_progress* p = zn_progress_create(log_, "Scrubbing", 10, nullptr);
  EXPECT_EQ(zn_progress_update_check_cancel(p, 1, false, log_), 0u);
  volatile u8 stop = 1;  // this thread's own stop flag
  ms_set_thread_terminate_flag(&stop);
  u64 es = zn_progress_update_check_cancel(p, 2, false, log_);
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED);
  EXPECT_EQ(last_text(es), "Operation has been terminated.");
  zn_progress_destroy(p);
}

// A termination is checked before the observation, so its text wins even
// when the client cancelled too; hard outranks soft.
TEST_F(ZnProgress, ProcessTerminationComesFirstWithItsOwnText) {
  struct Row {
    void (*request)(int);
    const char* text;
  };
  const Row rows[] = {
      {ms_request_soft_termination, "Soft terminating, operation cancelled."},
      {ms_request_hard_termination, "Hard terminating, operation cancelled."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    hx_observe_set_value(observe_, ZN_PROGRESS_CANCEL_KEY, "TRUE", 0);
    EXPECT_EQ(child_check::run([&] {
                hx_progress* p = zn_progress_create(log_, "Liberating", 4, observe_);
                r.request(2);
                u64 es = zn_progress_update_check_cancel(p, 1, false, log_);
                CHILD_CHECK(es_code(es) == ZN_ERROR_CANCELLED);
                CHILD_CHECK(last_text(es) == r.text);
                zn_progress_destroy(p);
                return 0;
              }),
              0);
  }
}

// The caller of a cancelled update finishes with the error: the log ends
// in the failure line, and the report's values leave the observe object.
TEST_F(ZnProgress, ACancelledOperationFinishesAsFailed) {
  hx_progress* p = zn_progress_create_format(log_, 8, observe_, "Verifying %s %d", "pool", 3);
  zn_progress_start(p);
  zn_progress_update(p, 2);
  hx_observe_set_value(observe_, ZN_PROGRESS_CANCEL_KEY, "TRUE", 0);
  g_now += 3000000;
  u64 es = zn_progress_update_check_cancel(p, 4, false, log_);
  ASSERT_NE(es, 0u);
  zn_progress_finish(p, es);
  es_free(es);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.front(), "Verifying pool 3...");
  EXPECT_EQ(lines_.back().rfind("Verifying pool 3 failed after 3 seconds.", 0), 0u)
      << lines_.back();
  zn_progress_destroy(p);
  hx_observe_pair pair;
  hx_observe_get(observe_, "Progress Description", 0, &pair);
  EXPECT_STREQ(pair.value, "Unavailable");
}

TEST_F(ZnProgress, AFinishedOperationSaysHowLongItTook) {
  hx_progress* p = zn_progress_create(log_, "Loading index", 0, nullptr);
  zn_progress_set_total(p, 5);
  zn_progress_start(p);
  g_now += 2000000;
  EXPECT_EQ(zn_progress_update_check_cancel(p, 5, false, log_), 0u);
  zn_progress_finish(p, 0);
  zn_progress_check(p);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "Loading index completed after 2 seconds.");
  zn_progress_destroy(p);
}

}  // namespace zn_progress_test
}  // namespace
