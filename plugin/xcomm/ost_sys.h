// System-call wrappers of the transport, the file layer and path
// optimisation. Reentrant.
#ifndef KORVANE_PLUGIN_XCOMM_OST_SYS_H_
#define KORVANE_PLUGIN_XCOMM_OST_SYS_H_

#include <poll.h>

int ost_errno();
int ost_close(int fd);
int ost_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
// Adds O_NONBLOCK to the descriptor's status flags; 0 or -1 with errno.
int ost_set_nonblocking(int fd);

#endif  // KORVANE_PLUGIN_XCOMM_OST_SYS_H_
