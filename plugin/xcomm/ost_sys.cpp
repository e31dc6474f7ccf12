/*
 * Thin wrappers that return the libc result unchanged and leave errno for ost_errno;
 * ost_set_nonblocking stops if the flags cannot be read.
 */
#include "plugin/xcomm/ost_sys.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int ost_errno() { return errno; }

int ost_close(int fd) { return close(fd); }

int ost_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
  return poll(fds, nfds, timeout_ms);
}

int ost_set_nonblocking(int fd) {
  // Keeps the descriptor's other status flags.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
