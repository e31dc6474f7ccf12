#include "plugin/xcomm/xcomm.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "plugin/common/pgn_assert.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_ssl.h"

// Polling and waiting: one thread at a time reads an endpoint's sockets in a
// pass; the others wait for that pass or for a completion; an owner collects
// its completed messages.

using namespace xcomm_detail;

namespace {

// One pass of the thread that reads the sockets (the caller of
// xcomm_select that found no other pass running).
int select_pass(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout) {
  const char* fn = "xcomm_select";
  ost_mutex_lock(&endp->lock);
  if (!(endp->state & XCOMM_ENDP_INIT)) {
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_ENDP;
  }
  if (!(endp->state & (XCOMM_ENDP_LISTEN | XCOMM_ENDP_CONNECTED))) {
    int rc = endp_listen_locked(endp);
    if (rc != 0) {
      ost_mutex_unlock(&endp->lock);
      return rc;
    }
  }

  // A connection that has not finished its negotiation, or the TLS handshake
  // that follows it, in time is dropped.
  for (xcomm_fd_t* fd = endp->active_list.head; fd != nullptr;) {
    xcomm_fd_t* next = fd->next;
    bool negotiating =
        (fd->state & XCOMM_FD_NEGOTIATING) || fd->receive_state == XCOMM_RCV_TLS_ACCEPT;
    if (negotiating && !(fd->state & XCOMM_FD_RECEIVING) &&
        ms_since(fd->activity_ms) > endp->negotiate_ms) {
      char lt[64], rt[64];
      STDMSG_LOG_ERROR(0, "%s: negotiate timeout local: %s remote:%s", fn,
                       xcomm_svc_to_name(&fd->local, lt, sizeof(lt)),
                       xcomm_svc_to_name(&fd->remote, rt, sizeof(rt)));
      xcomm_fd_shutdown(endp, fd);
    }
    fd = next;
  }

  std::vector<struct pollfd> pfds;
  pfds.reserve(static_cast<size_t>(endp->active_fds));
  bool buffered = false;
  for (xcomm_fd_t* fd = endp->active_list.head; fd != nullptr;) {
    xcomm_fd_t* next = fd->next;
    int rc = xcomm_send_handler(endp, fd);
    if (rc != 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_PARTIAL_WRITE) {
      xcomm_fd_shutdown(endp, fd);
      ost_mutex_unlock(&endp->lock);
      return rc;
    }
    short events = POLLIN;
    if (rc == XCOMM_ERR_PARTIAL_WRITE) events |= POLLOUT;
    pfds.push_back({fd->sock, events, 0});
    if (xcomm_ssl_pending(fd) > 0) buffered = true;
    fd = next;
  }
  endp->last_select_ms = now_ms();
  ost_mutex_unlock(&endp->lock);

  if (pfds.empty()) {
    STDMSG_LOG_ERROR(0, "%s: fds_in_set is empty", fn);
    return XCOMM_ERR_NOCONN;
  }
  // Last: a sender's wake-up (the sockets are matched by descriptor below).
  pfds.push_back({endp->wake[0], POLLIN, 0});

  int64_t wait_ms = -1;
  if (timeout != nullptr) {
    wait_ms = static_cast<int64_t>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    if (wait_ms < 0) wait_ms = 0;
  }
  // Decrypted data already buffered in a TLS session is not announced by
  // poll(), so do not sleep on it.
  if (buffered) wait_ms = 0;
  int64_t start = now_ms();
  int64_t this_wait = wait_ms;
  int r;
  for (;;) {
    r = poll(pfds.data(), pfds.size(),
             this_wait > INT32_MAX ? INT32_MAX : static_cast<int>(this_wait));
    if (r >= 0 || errno != EINTR) break;
    ost_mutex_lock(&endp->lock);
    bool closing = endp->state & XCOMM_ENDP_SHUTDOWN;
    ost_mutex_unlock(&endp->lock);
    if (closing) return XCOMM_ERR_NOCONN;
    if (wait_ms >= 0) {
      this_wait = wait_ms - ms_since(start);
      if (this_wait < 0) this_wait = 0;
    }
  }
  if (r < 0) {
    int e = errno;
    char et[128];
    STDMSG_LOG_ERROR(0, "%s: select - errno: %d, errmsg: %s", fn, e, errtext(e, et, sizeof(et)));
    return XCOMM_ERR_BADSEL;
  }

  if (pfds.back().revents & POLLIN) {
    char drain[64];
    while (read(endp->wake[0], drain, sizeof(drain)) > 0) {
    }
  }
  pfds.pop_back();
  ost_mutex_lock(&endp->lock);
  endp->stats.polls++;
  if (r == 0 && !buffered) {
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_TIMEOUT;
  }
  for (xcomm_fd_t* fd = endp->active_list.head; fd != nullptr;) {
    xcomm_fd_t* next = fd->next;
    short revents = 0;
    for (const struct pollfd& p : pfds) {
      if (p.fd == fd->sock) {
        revents = p.revents;
        break;
      }
    }
    if (xcomm_ssl_pending(fd) > 0) revents |= POLLIN;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      STDMSG_LOG_TRACE("%s: entering xcomm_recv_handler %p ", fn, static_cast<void*>(fd));
      int rc = xcomm_recv_handler(ctx, endp, fd);
      STDMSG_LOG_TRACE("%s: xcomm_recv_handler %p rc=%d", fn, static_cast<void*>(fd), rc);
      if (rc != 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_THROTTLE) {
        xcomm_fd_shutdown(endp, fd);
        ost_mutex_unlock(&endp->lock);
        STDMSG_LOG_TRACE("%s: xcomm_recv_handler %p %d ", fn, static_cast<void*>(fd), rc);
        return rc;
      }
    }
    if ((revents & POLLOUT) && (fd->state & XCOMM_FD_ACTIVE)) {
      int rc = xcomm_send_handler(endp, fd);
      if (rc != 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_PARTIAL_WRITE) {
        xcomm_fd_shutdown(endp, fd);
        ost_mutex_unlock(&endp->lock);
        return rc;
      }
    }
    fd = next;
  }
  ost_mutex_unlock(&endp->lock);
  return 0;
}

// xcomm_select; with `seen`, xcomm_select_after.
int select_or_wait(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout,
                   const uint64_t* seen) {
  ost_mutex_lock(&endp->lock);
  if (seen != nullptr && endp->progress_gen != *seen) {
    ost_mutex_unlock(&endp->lock);
    return 0;
  }
  if (endp->reading) {
    // Another thread reads the sockets: whatever it completes, or the end
    // of its pass, wakes us; polling beside it could sleep through a reply
    // it has already taken.
    endp->stats.reader_waits++;
    int rc = 0;
    if (timeout == nullptr) {
      ost_cond_wait(&endp->progress, &endp->lock);
    } else {
      struct timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      int64_t ns =
          static_cast<int64_t>(until.tv_nsec) + static_cast<int64_t>(timeout->tv_usec) * 1000;
      until.tv_sec += timeout->tv_sec + static_cast<time_t>(ns / 1000000000);
      until.tv_nsec = static_cast<long>(ns % 1000000000);
      int err = pthread_cond_timedwait(&endp->progress, &endp->lock, &until);
      PGN_ASSERT(err == 0 || err == ETIMEDOUT);
      if (err == ETIMEDOUT) {
        endp->stats.pass_timeouts++;
        rc = XCOMM_ERR_TIMEOUT;
      }
    }
    ost_mutex_unlock(&endp->lock);
    return rc;
  }
  endp->reading = true;
  ost_mutex_unlock(&endp->lock);
  int rc = select_pass(ctx, endp, timeout);
  ost_mutex_lock(&endp->lock);
  endp->reading = false;
  if (rc == XCOMM_ERR_TIMEOUT) endp->stats.pass_timeouts++;
  endp->progress_gen++;
  ost_cond_broadcast(&endp->progress);
  ost_mutex_unlock(&endp->lock);
  return rc;
}

}  // namespace

int xcomm_select(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout) {
  return select_or_wait(ctx, endp, timeout, nullptr);
}

int xcomm_select_after(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout,
                       uint64_t seen) {
  return select_or_wait(ctx, endp, timeout, &seen);
}

uint64_t xcomm_endp_progress(const xcomm_endp_t* endp) { return endp->progress_gen; }

void xcomm_endp_wait_progress(xcomm_endp_t* endp) { ost_cond_wait(&endp->progress, &endp->lock); }

void xcomm_endp_notify(xcomm_endp_t* endp) {
  endp->progress_gen++;
  ost_cond_broadcast(&endp->progress);
}

namespace {

// The wanted message on the completed list: *want itself, or (want NULL) the
// first message that may be handed out now.
xcomm_msg_t* find_completed(xcomm_endp_t* endp, xcomm_msg_t* want) {
  bool server = endp->state & XCOMM_ENDP_LISTEN;
  for (xcomm_msg_t* m = endp->completed.head; m != nullptr; m = m->next) {
    if (want != nullptr && m != want) continue;
    // A server hands out a request only while its socket is not half-way
    // through writing something else.
    if (server && m->hdr.type == XCOMM_MSG_REQUEST && m->fd != nullptr && m->fd->send_state == 1) {
      if (want != nullptr) return nullptr;
      continue;
    }
    return m;
  }
  return nullptr;
}

void take_completed(xcomm_endp_t* endp, xcomm_msg_t* m) {
  list_remove(&endp->completed, m);
  endp->completed_cnt--;
  if (m->unsolicited) {
    m->unsolicited = 0;
    if (endp->unsolicited_waiting > 0) endp->unsolicited_waiting--;
  }
}

}  // namespace

int xcomm_endp_wait(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_msg_t** msg,
                    struct timeval* timeout, int no_msg_check) {
  const char* fn = "xcomm_endp_wait";
  xcomm_msg_t* want = msg != nullptr ? *msg : nullptr;
  STDMSG_LOG_TRACE("%s: entry msg: %p", fn, static_cast<void*>(want));
  for (;;) {
    ost_mutex_lock(&endp->lock);
    if ((endp->state & XCOMM_ENDP_LISTEN) && endp->completed.head != nullptr &&
        ms_since(endp->last_select_ms) >= kSelectStallSeconds * 1000) {
      ost_mutex_unlock(&endp->lock);
      STDMSG_LOG_ERROR(2,
                       "%s: server failed to select for new msgs within %d "
                       "seconds",
                       fn, kSelectStallSeconds);
      struct timeval zero = {0, 0};
      int rc = xcomm_select(ctx, endp, &zero);
      if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) return rc;
      ost_mutex_lock(&endp->lock);
    }
    if (msg != nullptr) {
      xcomm_msg_t* m = find_completed(endp, want);
      if (m != nullptr) {
        take_completed(endp, m);
        *msg = m;
        ost_mutex_unlock(&endp->lock);
        STDMSG_LOG_TRACE("%s: exit: msg: %p, rc: 0", fn, static_cast<void*>(m));
        return 0;
      }
    }
    if (no_msg_check == 1 && endp->pending.head == nullptr) {
      ost_mutex_unlock(&endp->lock);
      STDMSG_LOG_ERROR(1, "%s: exited with msg: %p with no msg", fn, static_cast<void*>(want));
      return XCOMM_ERR_NOMSG;
    }
    // Whatever completes from here on, before the pass below starts, must
    // not be slept through.
    uint64_t seen = endp->progress_gen;
    ost_mutex_unlock(&endp->lock);
    if (timeout == XCOMM_QUEUE_POLL) {
      STDMSG_LOG_TRACE("%s: exit: msg: %p, wait: XCOMM_QUEUE_POLL", fn, static_cast<void*>(want));
      return 0;
    }
    STDMSG_LOG_TRACE("%s: calling xcomm_select: %p", fn, static_cast<void*>(endp));
    int rc = select_or_wait(ctx, endp, timeout, &seen);
    if (rc != 0) {
      if (msg != nullptr) {
        // The pass may have completed what was waited for before its socket
        // failed (a reply followed by the peer's close): that is a success.
        // A wanted message cancelled by the failure is handed over with the
        // error, so that the caller may free it.
        ost_mutex_lock(&endp->lock);
        xcomm_msg_t* m = find_completed(endp, want);
        if (m != nullptr) {
          take_completed(endp, m);
          *msg = m;
          if (want == nullptr || m->status != XCOMM_STS_CANCELLED) rc = 0;
        }
        ost_mutex_unlock(&endp->lock);
      }
      STDMSG_LOG_TRACE("%s: exit: msg: %p, rc: %d", fn, static_cast<void*>(want), rc);
      return rc;
    }
    STDMSG_LOG_TRACE("%s: successful return from xcomm_select: %p", fn, static_cast<void*>(endp));
    if (msg == nullptr) return 0;
  }
}

bool xcomm_take_completed(xcomm_endp_t* endp, xcomm_msg_t* msg) {
  for (xcomm_msg_t* c = endp->completed.head; c != nullptr; c = c->next) {
    if (c != msg) continue;
    take_completed(endp, msg);
    return true;
  }
  return false;
}

bool xcomm_endp_has_msgs(xcomm_endp_t* endp) {
  ost_mutex_lock(&endp->lock);
  bool r = endp->pending.head != nullptr || endp->completed.head != nullptr;
  ost_mutex_unlock(&endp->lock);
  return r;
}
