// Test support (header-only): a test's action at each progress step of a
// long operation, on the thread that reports it, through the step hook of
// zn_progress.h. The action cannot answer for the cancel check; to stop
// the operation it sets the stop flag of the thread it runs on (stop_here)
// or the observation "Cancel Transaction", and the real check answers.
//
//   zn_progress_testing::StepHook hook;  // installed for its scope
//   hook.at = [&](u64 done) { if (done == 7) zn_progress_testing::stop_here(); };
//
// Thread safety: `at` is read by the reporting threads; set it while no
// operation runs.
#ifndef ZARNEL_BASE_ZN_PROGRESS_TESTING_H
#define ZARNEL_BASE_ZN_PROGRESS_TESTING_H

#include <functional>

#include "halvex/disk/hx_miscsys.h"
#include "zarnel/base/zn_progress.h"

namespace zn_progress_testing {

// Sets the calling thread's own stop flag: its next termination check
// answers 10017 "Operation has been terminated.". For a worker thread the
// operation made, which ends with it; the flag is never cleared.
inline void stop_here() {
  static volatile u8 stop = 1;
  ms_set_thread_terminate_flag(&stop);
}

class StepHook {
 public:
  StepHook() { zn_progress_set_step_hook(&StepHook::run, this); }
  ~StepHook() { zn_progress_set_step_hook(nullptr, nullptr); }
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;

  std::function<void(u64)> at;  // the action at each step, or empty

 private:
  static void run(u64 done, void* context) {
    auto* self = static_cast<StepHook*>(context);
    if (self->at) self->at(done);
  }
};

}  // namespace zn_progress_testing

#endif
