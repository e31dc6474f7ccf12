/*
 * Sleeps and reads the monotonic clock through two replaceable function pointers, falling back to
 * the system when they are null; the setters swap them without a lock.
 */
#include "plugin/common/pgn_time.h"

#include <errno.h>
#include <time.h>

#include "plugin/common/pgn_base.h"

namespace {
pgn_sleep_hook_t g_sleep_hook = nullptr;
pgn_clock_hook_t g_clock_hook = nullptr;
}  // namespace

void pgn_sleep(double seconds) {
  if (g_sleep_hook != nullptr) {
    g_sleep_hook(seconds);
    return;
  }
  if (seconds <= 0) return;
  struct timespec left;
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
  // nanosleep writes the unslept time back into `left`, so a retry after a signal waits only for
  // the remainder.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

double pgn_monotonic_seconds() {
  if (g_clock_hook != nullptr) return g_clock_hook();
  return static_cast<double>(pgn_monotonic_ns()) / 1e9;
}

pgn_sleep_hook_t pgn_set_sleep_hook(pgn_sleep_hook_t hook) {
  pgn_sleep_hook_t previous = g_sleep_hook;
  g_sleep_hook = hook;
  return previous;
}

pgn_clock_hook_t pgn_set_clock_hook(pgn_clock_hook_t hook) {
  pgn_clock_hook_t previous = g_clock_hook;
  g_clock_hook = hook;
  return previous;
}
