// korvane-host's stop signals: SIGINT and SIGTERM during a transfer end it
// in order (a backup's image closed incomplete and deleted, a restore's
// temporary removed) instead of killing the process mid-call and leaving
// an image that passes for a backup.
//
// The handler only records the signal and writes one byte to a pipe; the
// transfer loops look at the record between pieces and wait on the pipe
// beside their input, so a backup blocked on an idle standard input wakes.
// A second signal of either kind kills the process at once (the handler
// is reset after the first): the user can always stop it hard.
//
// Thread safety: stop_signal() and stop_fd() may be called from any
// thread once install_stop_signals() returned.
#ifndef KORVANE_TOOLS_HOST_HOST_SIGNALS_H_
#define KORVANE_TOOLS_HOST_HOST_SIGNALS_H_

namespace korvane_host {

// Installs the handlers. False (errno set) when the pipe or a handler
// could not be set up. Call once.
bool install_stop_signals();

// The signal caught (SIGINT or SIGTERM), or 0.
int stop_signal();

// The read end of the pipe that becomes readable once a signal was
// caught; -1 before install_stop_signals().
int stop_fd();

// The exit status of a run a signal stopped: 128 + the signal.
inline int stopped_status(int signo) { return 128 + signo; }

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_SIGNALS_H_
