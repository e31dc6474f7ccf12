// korvane-host's stop signals. See host_signals.h.
#include "tools/host/host_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace korvane_host {

namespace {

volatile sig_atomic_t g_signal = 0;
int g_pipe[2] = {-1, -1};

void on_stop(int signo) {
  const int saved = errno;
  if (g_signal == 0) g_signal = signo;
  // The next signal of either kind kills: the user can always stop hard.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  // Non-blocking: a full pipe already says what one more byte would.
  const char byte = 1;
  if (write(g_pipe[1], &byte, 1) < 0) {
  }
  errno = saved;
}

}  // namespace

bool install_stop_signals() {
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART: the plug-in's calls go on undisturbed; the loops notice
  // the signal between pieces.
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

int stop_signal() { return g_signal; }

int stop_fd() { return g_pipe[0]; }

}  // namespace korvane_host
