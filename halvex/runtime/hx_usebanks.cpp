/*
 * Keeps one process-wide budget record around a single memory bank and decides what happens when
 * an allocation fails. usebanks_initialise has to come first: it sets up the bank and registers
 * usebanks_memory_handler with it. The bank then calls that handler with a level: the reclaim
 * level records the reason and size, may run the hook command and asks the reclaim function for
 * memory, while the last level goes to the out-of-memory function. usebanks_finalise takes the
 * setup down again and reports leaks once the reserve is gone.
 */
#include "halvex/runtime/hx_usebanks.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_huge_page.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_param.h"

extern char** environ;

namespace {

struct Budget {
  bool initialised = false;
  mb_bank bank{};
  u64 reserve_size = 0;
  void* reserve = nullptr;
  u64 memory_limit = ~u64{0};
  usebanks_reclaim_fn reclaim = nullptr;
  usebanks_oom_fn out_of_memory = usebanks_out_of_memory;
  std::atomic<u32> last_reason{MB_REASON_NONE};
  std::atomic<u64> last_request{0};
  char* hook_command = nullptr;  // system heap: it outlives the bank
  std::atomic<u32> hook_count{0};
};

Budget g;

bool check_initialised(const char* message = "Usebanks package is not initialized.") {
  if (!g.initialised) {
    HX_FAIL("%s", message);
    return false;
  }
  return true;
}

const char* reason_name(u32 reason) {
  switch (reason) {
    case MB_REASON_SOFT:
      return "soft";
    case MB_REASON_HARD:
      return "hard";
    default:
      return "unknown";
  }
}

// Runs the operator's hook command through the shell without touching the
// process's signal dispositions or masks.
void run_hook(u32 count) {
  const char* ident = hx_identity_log_ident();
  low_log_printf(LOW_LOG_WARNING, ident, "OOM detected for count %d: running \"%s\".",
                 static_cast<int>(count), g.hook_command);
  // The argument vector holds pointers to non-const char, so the fixed arguments are writable
  // arrays rather than string literals.
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, g.hook_command, nullptr};
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
    // A signal arriving in this thread can interrupt the wait; without the retry the child would
    // stay unreaped and status would keep its initial 0.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // 127 << 8 is 0x7F00, which the line below splits into signal 0 and return code 127.
    status = 127 << 8;  // as the shell reports a command it could not run
  }
  // The low seven bits hold the terminating signal and the next byte the exit code: exit 3 gives
  // 0x0300, logged as signal 0 and return code 3.
  low_log_printf(LOW_LOG_WARNING, ident,
                 "OOM detected: ran \"%s\", which exited with signal %d and return code %d.",
                 g.hook_command, status & 0x7F, (status >> 8) & 0xFF);
}

}  // namespace

bool usebanks_initialise(u64 reserve_size, u64 memory_limit) {
  if (g.initialised) {
    HX_FAIL("This package is already initialised.");
    return false;
  }
  g.reserve_size = reserve_size;
  g.memory_limit = memory_limit;
  g.reclaim = nullptr;
  g.out_of_memory = usebanks_out_of_memory;
  // A failure here leaves g.initialised false, so the other entries keep refusing.
  if (!mb_initialise_bank(&g.bank, "Base")) return false;
  hxlib_set_banks(&g.bank, &g.bank);
  mb_set_static_bank(&g.bank);
  // A reserve that cannot be allocated does not fail initialisation; g.reserve just stays null.
  // This comes before the handler is installed below.
  g.reserve = reserve_size != 0 ? mb_try_allocate_from(&g.bank, reserve_size) : nullptr;
  mb_set_current_bank(&g.bank);
  mb_set_emergency_function(&g.bank, usebanks_memory_handler);
  g.last_request = 0;
  g.last_reason = MB_REASON_NONE;
  g.hook_count = 0;
  const char* hook = std::getenv(USEBANKS_HOOK_VARIABLE);
  // Copied because a later change to the environment can invalidate the pointer getenv returned;
  // usebanks_finalise frees the copy.
  g.hook_command = hook != nullptr ? strdup(hook) : nullptr;
  // Has to be set before the next call, since usebanks_check_banks refuses to work while the flag
  // is false.
  g.initialised = true;
  usebanks_check_banks();
  mb_hp_initialise();
  return true;
}

void usebanks_finalise() {
  if (!check_initialised()) return;
  std::free(g.hook_command);
  g.hook_command = nullptr;
  g.hook_count = 0;
  mb_hp_finalise();
  // Freed before the leak report, which would otherwise count the reserve as a leak. This helper
  // and the bank check test g.initialised, so the flag is cleared last.
  usebanks_free_reserve();
  usebanks_check_banks();
  // Blocks a live thread still counts only in its private tally would be
  // missed, and its frees of other threads' blocks would show as leaks.
  mb_fold_all_tallies();
  misc_report_leaks(&g.bank, true, 0, hx_identity_log_ident());
  hxlib_set_banks(nullptr, nullptr);
  mb_finalise_bank(&g.bank);
  g.initialised = false;
}

bool usebanks_is_initialised() { return g.initialised; }

void usebanks_set_memory_limit(u64 bytes) {
  if (!check_initialised()) return;
  g.memory_limit = bytes;
  mb_set_memory_limit(bytes);
}

u64 usebanks_get_memory_limit() {
  if (!check_initialised()) return 0;
  HX_ASSERT(g.memory_limit == mb_get_memory_limit(),
            "Memory limit mismatch between usebanks and mem_thin.");
  return g.memory_limit;
}

bool usebanks_set_reserve_size(u64 bytes) {
  if (!check_initialised("Usebanks package is not initialised.")) return false;
  if (bytes == g.reserve_size) return true;
  usebanks_free_reserve();
  // Stored before allocating because usebanks_allocate_reserve takes its size from here. With 0
  // the old reserve is freed and the answer is true with no block held.
  g.reserve_size = bytes;
  return usebanks_allocate_reserve();
}

bool usebanks_allocate_reserve() {
  if (!check_initialised("Not init.")) return false;
  if (g.reserve != nullptr) {
    HX_FAIL("Reserve block is present.");
    return false;
  }
  if (g.reserve_size == 0) return true;
  g.reserve = mb_try_allocate_from(&g.bank, g.reserve_size);
  return g.reserve != nullptr;
}

void usebanks_free_reserve() {
  if (!check_initialised()) return;
  if (g.reserve != nullptr) {
    mb_free(g.reserve);
    g.reserve = nullptr;
  }
}

bool usebanks_reserve_is_absent() {
  check_initialised();
  return g.reserve == nullptr;
}

void usebanks_set_reclaim_function(usebanks_reclaim_fn function) {
  if (check_initialised()) g.reclaim = function;
}

void usebanks_set_oom_function(usebanks_oom_fn function) {
  if (check_initialised()) g.out_of_memory = function;
}

u64 usebanks_get_allocated_bytes() {
  if (!check_initialised()) return 0;
  return mb_get_allocated_bytes(&g.bank);
}

u32 usebanks_get_oom_reason() {
  check_initialised();
  return g.last_reason;
}

u64 usebanks_get_failed_request_size() {
  check_initialised();
  return g.last_request;
}

const char* usebanks_oom_reason_text() {
  check_initialised();
  switch (g.last_reason.load()) {
    case MB_REASON_SOFT:
      return "The application ran into its self-imposed memory limit.";
    case MB_REASON_HARD:
      return "The machine ran out of memory. The application is within its memory budget.";
    case MB_REASON_NONE:
      return "The application ran into an unknown memory limit. Internal reference #7D4703D9.";
    default:
      return nullptr;
  }
}

void usebanks_check_banks() {
  if (!check_initialised()) return;
  mb_check_bank(&g.bank);
}

// Answers null without asserting when the package is not initialised.
mb_bank* usebanks_get_bank() { return g.initialised ? &g.bank : nullptr; }

bool usebanks_memory_handler(u64 level, mb_bank* bank, u64 requested, u64 requested_with_header) {
  if (level == MB_EMERGENCY_RECLAIM) {
    const u32 reason = mb_thin_get_reason(bank);
    g.last_reason = reason;
    // The recorded size includes the block header, while the log line below prints the caller's
    // own size.
    g.last_request = requested_with_header;
    low_log_printf(LOW_LOG_WARNING, hx_identity_log_ident(),
                   "Memory handler reclaiming memory. Reason: %s. Requested: %lu bytes.",
                   reason_name(reason), static_cast<unsigned long>(requested));
    if (reason == MB_REASON_HARD && g.hook_command != nullptr) {
      // fetch_add hands each concurrent caller its own number, so two threads do not both run the
      // hook for the same count.
      u32 count = g.hook_count.fetch_add(1) + 1;
      // Counts from 0x80000000 up are negative as i32, and a wrapped count is 0; both restart at
      // 1.
      if (static_cast<i32>(count) <= 0) {
        g.hook_count = 1;  // wrapped: start again
        count = 1;
      }
      // True just for powers of two: 4 & 3 is 0 and runs the hook, 6 & 5 is 4 and does not.
      if ((count & (count - 1)) == 0) run_hook(count);
    }
    return g.reclaim != nullptr && g.reclaim();
  }
  if (level == MB_EMERGENCY_LAST) {
    // Captured before the out-of-memory function runs, because the default one ends in a failure
    // report and may not come back.
    stacktrace trace;
    stacktrace_capture(&trace);
    stacktrace_log(&trace, LOW_LOG_FATAL);
    if (g.out_of_memory != nullptr) {
      g.out_of_memory();
      return false;
    }
    HX_FAIL("Out of memory.");
    return false;
  }
  HX_FAIL("Switch defaulted.");
  return false;
}

// Refuses the reclaim level quietly, leaving the assertion to the last level.
bool usebanks_static_memory_handler(u64 level, mb_bank*, u64, u64) {
  if (level == MB_EMERGENCY_RECLAIM) return false;
  if (level == MB_EMERGENCY_LAST) {
    HX_FAIL("Static heap memory is exhausted!");
    return false;
  }
  HX_FAIL("Switch defaulted.");
  return false;
}

void usebanks_out_of_memory() {
  // Besides making room for the report, this means the allocated byte count printed below no
  // longer includes the reserve.
  usebanks_free_reserve();
  const char* reason = usebanks_oom_reason_text();
  as_report_failure(__FILE__, "", __LINE__,
                    "Out of memory.\n%s\nBytes allocated (malloc)  = %lu.\n"
                    "Bytes available from OS   = %lu.\nBytes in failed request   = %lu.\n",
                    reason != nullptr ? reason : "",
                    static_cast<unsigned long>(mb_get_allocated_bytes(&g.bank)),
                    static_cast<unsigned long>(ms_get_available_memory()),
                    static_cast<unsigned long>(g.last_request.load()));
}
