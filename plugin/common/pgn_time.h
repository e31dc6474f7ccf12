// Time seam. Sleep-heavy paths (close waits, busy and connect retries)
// sleep and read the clock only through these, so tests can replace both.
// A hook set to NULL restores the system's. Set hooks before the plug-in is
// shared between threads.
#ifndef KORVANE_PLUGIN_COMMON_PGN_TIME_H_
#define KORVANE_PLUGIN_COMMON_PGN_TIME_H_

typedef void (*pgn_sleep_hook_t)(double seconds);
typedef double (*pgn_clock_hook_t)();
// Sleeps `seconds`; a sleep cut short by a signal continues for the rest.
void pgn_sleep(double seconds);
// Seconds of the monotonic clock.
double pgn_monotonic_seconds();
pgn_sleep_hook_t pgn_set_sleep_hook(pgn_sleep_hook_t hook);
pgn_clock_hook_t pgn_set_clock_hook(pgn_clock_hook_t hook);

#endif  // KORVANE_PLUGIN_COMMON_PGN_TIME_H_
