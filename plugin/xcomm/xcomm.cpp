#include "plugin/xcomm/xcomm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <vector>

#include "plugin/common/pgn_base.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/common/pgn_assert.h"
#include "plugin/xcomm/ost_string.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/resolver.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_ssl.h"

// The message exchange: contexts and endpoints, pending slots, sending, receiving, polling and
// waiting.

using namespace xcomm_detail;

namespace xcomm_detail {

std::atomic<uint64_t> g_msgs_created{0};
std::atomic<uint64_t> g_msgs_released{0};
std::atomic<unsigned> g_retry_unit_ms{1000};

struct timeval now_tv() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

int64_t ms_since(const struct timeval& then) {
  struct timeval now = now_tv();
  return (static_cast<int64_t>(now.tv_sec) - then.tv_sec) * 1000 +
         (static_cast<int64_t>(now.tv_usec) - then.tv_usec) / 1000;
}

// Sleeps `units` retry units, resuming after signals.
void pause_units(unsigned units) {
  uint64_t ms = static_cast<uint64_t>(units) * g_retry_unit_ms.load();
  struct timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

const char* errtext(int e, char* buf, size_t size) {
  ost_errstr(e, buf, size);
  return buf;
}

bool is_listener(const xcomm_endp_t* endp, const xcomm_fd_t* fd) {
  return (endp->state & XCOMM_ENDP_LISTEN) && fd == &endp->fds[0];
}

uint32_t sgl_bytes(const xcomm_msg_t* m) {
  uint64_t sum = 0;
  for (int i = 0; i < m->sgl_ents && i < XCOMM_MAX_SGL; i++) {
    sum += m->sgl[i].iov_len;
  }
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// Builds the iovec list of `head` (24 bytes) followed by the message's
// buffers, skipping the first `skip` bytes. `split` (> 0) cuts the first
// payload buffer after that many bytes. Returns the number of entries.
int build_iov(struct iovec* iov, unsigned char* head, xcomm_msg_t* m, uint32_t skip, size_t split) {
  struct iovec all[XCOMM_MAX_SGL + 2];
  int n = 0;
  all[n++] = {head, XCOMM_HDR_SIZE};
  for (int i = 0; i < m->sgl_ents && i < XCOMM_MAX_SGL; i++) {
    if (m->sgl[i].iov_len == 0) continue;
    if (i == 0 && split > 0 && m->sgl[0].iov_len > split) {
      all[n++] = {m->sgl[0].iov_base, split};
      all[n++] = {static_cast<unsigned char*>(m->sgl[0].iov_base) + split,
                  m->sgl[0].iov_len - split};
    } else {
      all[n++] = m->sgl[i];
    }
  }
  int out = 0;
  for (int i = 0; i < n; i++) {
    if (skip >= all[i].iov_len) {
      skip -= static_cast<uint32_t>(all[i].iov_len);
      continue;
    }
    iov[out].iov_base = static_cast<unsigned char*>(all[i].iov_base) + skip;
    iov[out].iov_len = all[i].iov_len - skip;
    skip = 0;
    out++;
  }
  return out;
}

// An incoming message that will never reach its owner: its release callback
// takes it back; a transport-made message (no owner value) is freed; an
// owner's message without a release callback is left to its owner.
void drop_incoming(xcomm_endp_t* endp, xcomm_msg_t* m) {
  if (m == nullptr) return;
  if (m->release_cb != nullptr) {
    m->release_cb(endp, m);
  } else if (m->ctx == nullptr) {
    xcomm_release_msg(m);
  }
}

}  // namespace xcomm_detail

// ---------------------------------------------------------------------------
// Pending slots and completion.

xcomm_pmsg_t* xcomm_insert_pending(xcomm_endp_t* endp, xcomm_msg_t* msg) {
  xcomm_pmsg_t* p = endp->free_slot_list.head;
  if (p == nullptr) return nullptr;
  list_remove(&endp->free_slot_list, p);
  endp->free_slots--;
  PGN_ASSERT(msg->pmsg == __null);
  p->msg = msg;
  msg->pmsg = p;
  msg->status = XCOMM_STS_PENDING;
  list_append(&endp->pending, p);
  endp->pending_cnt++;
  return p;
}

xcomm_pmsg_t* xcomm_insert_pending_ack(xcomm_endp_t* endp) {
  xcomm_pmsg_t* p = static_cast<xcomm_pmsg_t*>(calloc(1, sizeof(xcomm_pmsg_t)));
  if (p == nullptr) return nullptr;
  xcomm_msg_t* m = xcomm_msg_create(0);
  if (m == nullptr) {
    free(p);
    return nullptr;
  }
  m->hdr.type = XCOMM_MSG_ACK;
  m->status = XCOMM_STS_PENDING;
  m->pmsg = p;
  p->msg = m;
  list_append(&endp->pending, p);
  endp->pending_cnt++;
  return p;
}

void xcomm_remove_pending(xcomm_endp_t* endp, xcomm_pmsg_t* p) {
  list_remove(&endp->pending, p);
  endp->pending_cnt--;
  xcomm_msg_t* m = p->msg;
  p->msg = nullptr;
  if (m != nullptr) {
    m->pmsg = nullptr;
    if (m->hdr.type == XCOMM_MSG_NEGOTIATE) xcomm_release_msg(m);
  }
  list_append(&endp->free_slot_list, p);
  endp->free_slots++;
}

void xcomm_remove_pending_ack(xcomm_endp_t* endp, xcomm_pmsg_t* p) {
  list_remove(&endp->pending, p);
  endp->pending_cnt--;
  if (p->msg != nullptr) xcomm_release_msg(p->msg);
  free(p);
}

int xcomm_complete_msg(xcomm_endp_t* endp, xcomm_msg_t* msg, int status) {
  msg->status = static_cast<uint32_t>(status);
  list_append(&endp->completed, msg);
  endp->completed_cnt++;
  if (msg->done_cb != nullptr) msg->done_cb(endp, msg, status);
  endp->progress_gen++;
  ost_cond_broadcast(&endp->progress);
  return 0;
}

namespace xcomm_detail {

// Cancels a pending message whose socket is going away.
void release_resource(xcomm_endp_t* endp, xcomm_pmsg_t* p) {
  xcomm_msg_t* m = p->msg;
  if (stdmsg_verbose_on()) {
    char mt[180];
    STDMSG_LOG_DEBUG("%s: cancelled %s", "xcomm_release_resource",
                     xcomm_format_msg(m, mt, sizeof(mt)));
  }
  bool negotiation = m->hdr.type == XCOMM_MSG_NEGOTIATE;
  if (!negotiation) xcomm_complete_msg(endp, m, XCOMM_STS_CANCELLED);
  m->fd = nullptr;
  xcomm_remove_pending(endp, p);  // frees a negotiation message
}

}  // namespace xcomm_detail

void xcomm_fd_shutdown(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  STDMSG_LOG_DEBUG("%s: shutdown endp[%p] fd[%p], sock=%d, state=%d", __func__,
                   static_cast<void*>(endp), static_cast<void*>(fd), fd->sock,
                   static_cast<int>(fd->state));
  if (!(fd->state & XCOMM_FD_ACTIVE)) return;
  xcomm_remove_activefd(endp, fd);
  xcomm_close(endp, fd);

  for (xcomm_pmsg_t* p = endp->pending.head; p != nullptr;) {
    xcomm_pmsg_t* next = p->next;
    xcomm_msg_t* m = p->msg;
    if (m != nullptr && m->fd == fd) {
      if (m->hdr.type == XCOMM_MSG_ACK) {
        // Our own acknowledgement: nobody waits for it.
        xcomm_remove_pending_ack(endp, p);
      } else {
        if (m->release_cb != nullptr) m->release_cb(endp, m);
        release_resource(endp, p);
      }
    }
    p = next;
  }

  // Messages already completed keep their result (a request whose reply has
  // arrived stays answered); they are only unbound from the dead socket.
  for (xcomm_msg_t* m = endp->completed.head; m != nullptr; m = m->next) {
    if (m->fd != fd) continue;
    if (m->done_cb != nullptr) m->done_cb(endp, m, static_cast<int>(m->status));
    if (m->release_cb != nullptr) m->release_cb(endp, m);
    m->fd = nullptr;
  }

  // A message half received will never be completed.
  if (fd->receive_msg != nullptr) {
    xcomm_msg_t* m = fd->receive_msg;
    fd->receive_msg = nullptr;
    drop_incoming(endp, m);
  }

  if (endp->close_cb != nullptr) endp->close_cb(endp, fd, XCOMM_ERR_CLOSED);
  xcomm_insert_freefd(endp, fd);
}

// ---------------------------------------------------------------------------
// Contexts and endpoints: create, check, destroy.

int xcomm_ctx_init(xcomm_ctx_t* ctx) {
  memset(ctx, 0, sizeof(*ctx));
  ost_mutex_init(&ctx->lock);
  if (gethostname(ctx->host_name, sizeof(ctx->host_name)) != 0) return -1;
  ctx->host_name[sizeof(ctx->host_name) - 1] = '\0';
  return 0;
}

namespace xcomm_detail {

// Waits on `progress` are bounded on the monotonic clock.
void init_progress(pthread_cond_t* c) {
  pthread_condattr_t a;
  PGN_ASSERT(pthread_condattr_init(&a) == 0);
  PGN_ASSERT(pthread_condattr_setclock(&a, CLOCK_MONOTONIC) == 0);
  PGN_ASSERT(pthread_cond_init(c, &a) == 0);
  pthread_condattr_destroy(&a);
}

void release_progress(xcomm_endp_t* endp) {
  ost_cond_destroy(&endp->progress);
  ost_mutex_destroy(&endp->lock);
  for (int& fd : endp->wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace xcomm_detail

int xcomm_endp_init(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* name, int conns, int oreqs,
                    short port, int) {
  PGN_ASSERT(ctx);
  PGN_ASSERT(endp);
  PGN_ASSERT(conns);
  PGN_ASSERT(oreqs);
  PGN_ASSERT(24 == xcomm_get_hdr_size(endp));

  memset(endp, 0, sizeof(*endp));
  endp->wake[0] = endp->wake[1] = -1;
  if (pipe2(endp->wake, O_NONBLOCK | O_CLOEXEC) != 0) return XCOMM_ERR_NOMEM;
  ost_mutex_init(&endp->lock);
  init_progress(&endp->progress);
  endp->alloc_cb = xcomm_alloc_msg;
  endp->release_cb = xcomm_release_msg;
  endp->connect_tries = 4;
  endp->msgs_per_call = 16;
  endp->peek_sz = XCOMM_HDR_SIZE;
  endp->default_port = static_cast<uint16_t>(port);
  endp->nfds = conns + 1;
  endp->oreqs = oreqs;
  endp->negotiate_ms = XCOMM_NEGOTIATE_MS;
  endp->max_payload = XCOMM_MAX_PAYLOAD;
  endp->max_unsolicited = XCOMM_UNSOLICITED_MAX;

  endp->fds = static_cast<xcomm_fd_t*>(calloc(static_cast<size_t>(endp->nfds), sizeof(xcomm_fd_t)));
  endp->slots =
      static_cast<xcomm_pmsg_t*>(calloc(static_cast<size_t>(oreqs), sizeof(xcomm_pmsg_t)));
  if (endp->fds == nullptr || endp->slots == nullptr) {
    free(endp->fds);
    free(endp->slots);
    endp->fds = nullptr;
    endp->slots = nullptr;
    release_progress(endp);
    return XCOMM_ERR_NOMEM;
  }
  for (int i = 0; i < endp->nfds; i++) xcomm_insert_freefd(endp, &endp->fds[i]);
  for (int i = 0; i < oreqs; i++) {
    endp->slots[i].slot = static_cast<uint32_t>(i);
    list_append(&endp->free_slot_list, &endp->slots[i]);
    endp->free_slots++;
  }

  bool server = name != nullptr && name[0] != '\0';
  if (server) ost_strlcpy(endp->name, name, sizeof(endp->name));
  int rc = xcomm_socket(endp, server ? xcomm_server_sock_opts : xcomm_client_sock_opts, name);
  if (rc != 0) {
    free(endp->fds);
    free(endp->slots);
    endp->fds = nullptr;
    endp->slots = nullptr;
    release_progress(endp);
    return rc;
  }

  ost_mutex_lock(&ctx->lock);
  endp->state = XCOMM_ENDP_INIT;
  ctx->endp_cnt++;
  endp->ctx_next = nullptr;
  endp->ctx_prev = ctx->endps.tail;
  if (ctx->endps.tail != nullptr) {
    ctx->endps.tail->ctx_next = endp;
  } else {
    ctx->endps.head = endp;
  }
  ctx->endps.tail = endp;
  ost_mutex_unlock(&ctx->lock);
  return 0;
}

namespace xcomm_detail {

void ctx_unlink(xcomm_ctx_t* ctx, xcomm_endp_t* endp) {
  if (endp->ctx_prev != nullptr) {
    endp->ctx_prev->ctx_next = endp->ctx_next;
  } else {
    ctx->endps.head = endp->ctx_next;
  }
  if (endp->ctx_next != nullptr) {
    endp->ctx_next->ctx_prev = endp->ctx_prev;
  } else {
    ctx->endps.tail = endp->ctx_prev;
  }
  endp->ctx_next = nullptr;
  endp->ctx_prev = nullptr;
  ctx->endp_cnt--;
}

}  // namespace xcomm_detail

int xcomm_endp_shutdown(xcomm_ctx_t* ctx, xcomm_endp_t* endp) {
  (void)ctx;
  if (endp->fds == nullptr) return 0;  // already shut down
  ost_mutex_lock(&endp->lock);
  endp->state |= XCOMM_ENDP_SHUTDOWN;
  while (endp->active_list.head != nullptr) {
    xcomm_fd_shutdown(endp, endp->active_list.head);
  }
  endp->state = 0;
  ost_mutex_unlock(&endp->lock);
  PGN_ASSERT(endp->active_fds == 0);

  // Acknowledgement records are ours; anything else still pending was bound
  // to a socket and has been cancelled above.
  while (endp->pending.head != nullptr) {
    xcomm_pmsg_t* p = endp->pending.head;
    if (p->msg != nullptr && p->msg->hdr.type == XCOMM_MSG_ACK) {
      xcomm_remove_pending_ack(endp, p);
    } else {
      xcomm_remove_pending(endp, p);
    }
  }
  free(endp->fds);
  free(endp->slots);
  endp->fds = nullptr;
  endp->slots = nullptr;
  free(endp->ssl_ca_file);
  free(endp->ssl_cert_file);
  free(endp->ssl_key_file);
  free(endp->ssl_crl_file);
  endp->ssl_ca_file = endp->ssl_cert_file = endp->ssl_key_file = nullptr;
  endp->ssl_crl_file = nullptr;
  xcomm_ssl_free_ctx(endp);
  release_progress(endp);
  return 0;
}

int xcomm_endp_release(xcomm_ctx_t* ctx, xcomm_endp_t* rel_endp) {
  PGN_ASSERT(rel_endp->state == 0);
  ost_mutex_lock(&ctx->lock);
  PGN_ASSERT(ctx->endp_cnt);
  bool found = false;
  for (xcomm_endp_t* e = ctx->endps.head; e != nullptr; e = e->ctx_next) {
    if (e == rel_endp) {
      found = true;
      break;
    }
  }
  PGN_ASSERT(found);
  ctx_unlink(ctx, rel_endp);
  ost_mutex_unlock(&ctx->lock);
  return 0;
}

int xcomm_ctx_shutdown(xcomm_ctx_t* ctx) {
  for (;;) {
    ost_mutex_lock(&ctx->lock);
    xcomm_endp_t* endp = ctx->endps.head;
    if (endp == nullptr) {
      ost_mutex_unlock(&ctx->lock);
      break;
    }
    PGN_ASSERT(ctx->endp_cnt);
    ctx_unlink(ctx, endp);
    ost_mutex_unlock(&ctx->lock);
    xcomm_endp_shutdown(ctx, endp);
  }
  PGN_ASSERT(ctx->endp_cnt == 0);
  ost_mutex_destroy(&ctx->lock);
  return 0;
}

// ---------------------------------------------------------------------------
// Sending.

xcomm_fd_t* xcomm_select_send_fd(xcomm_endp_t* endp, xcomm_msg_t* msg) {
  if (endp->state & XCOMM_ENDP_LISTEN) {
    // A server answers on the socket a message is bound to, never on the
    // listening socket, and never on a slot that now serves another peer.
    xcomm_fd_t* fd = msg->fd;
    if (fd == nullptr || is_listener(endp, fd)) return nullptr;
    if (msg->fd_gen != 0 && msg->fd_gen != fd->generation) return nullptr;
    if (!(fd->state & XCOMM_FD_ACTIVE)) return nullptr;
    if (!(fd->state & (XCOMM_FD_SERVER | XCOMM_FD_CONNECTED))) return nullptr;
    if (fd->receive_state == XCOMM_RCV_TLS_ACCEPT) return nullptr;
    return fd;
  }
  if (endp->state & XCOMM_ENDP_CONNECTED) {
    for (int i = 0; i < endp->nfds; i++) {
      xcomm_fd_t* fd = &endp->fds[endp->send_cursor];
      endp->send_cursor = (endp->send_cursor + 1) % endp->nfds;
      if ((fd->state & XCOMM_FD_ACTIVE) && (fd->state & (XCOMM_FD_SERVER | XCOMM_FD_CONNECTED))) {
        return fd;
      }
    }
  }
  return nullptr;
}

int xcomm_send_handler(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  if (fd == nullptr) {
    STDMSG_LOG_ERROR(0, "%s: fd is NULL!", __func__);
    endp->stats.errors++;
    return XCOMM_ERR_SEND;
  }
  STDMSG_LOG_TRACE("%s: entry: s:%p ", __func__, static_cast<void*>(fd));
  for (int cnt = 0;;) {
    if (fd->send_msg == nullptr) {
      PGN_ASSERT(!fd->send_msg);
      xcomm_msg_t* next = nullptr;
      for (xcomm_pmsg_t* p = endp->pending.head; p != nullptr; p = p->next) {
        xcomm_msg_t* m = p->msg;
        if (m == nullptr || m->fd != fd || m->done >= m->total) continue;
        // Until the server's TLS handshake is done only the (plain)
        // negotiation reply may go out.
        if (fd->receive_state == XCOMM_RCV_TLS_ACCEPT && m->hdr.type != XCOMM_MSG_NEGOTIATE) {
          continue;
        }
        next = m;
        break;
      }
      if (next == nullptr) {
        STDMSG_LOG_TRACE("%s: exit: s:%p : %d ", __func__, static_cast<void*>(fd), 0);
        return 0;
      }
      if (cnt >= endp->msgs_per_call) {
        STDMSG_LOG_TRACE("%s: exit: s:%p: XCOMM_ERR_PARTIAL_WRITE cnt=%d", __func__,
                         static_cast<void*>(fd), cnt);
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      if (next->retries != 0) {
        STDMSG_LOG_DETAIL("resending msg_p(%p), seq_no=%d", static_cast<void*>(next),
                          static_cast<int>(next->hdr.seq_no));
      } else {
        next->hdr.seq_no = fd->next_send;
      }
      xcomm_hton_hdr(endp, fd->send_hdr, &next->hdr);
      fd->send_msg = next;
      fd->send_state = 1;
    }

    xcomm_msg_t* m = fd->send_msg;
    size_t split = 0;
    if (fd->ssl != nullptr && endp->peek_sz > XCOMM_HDR_SIZE) {
      // Separate TLS writes for the header, the peeked bytes and the rest
      // match the receiver's separate reads.
      split = static_cast<size_t>(endp->peek_sz - XCOMM_HDR_SIZE);
    }
    struct iovec iov[XCOMM_MAX_SGL + 2];
    int iovcnt = build_iov(iov, fd->send_hdr, m, m->done, split);
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(iovcnt);
    STDMSG_LOG_DETAIL(
        "%s: calling xcomm_sendmsg, type=%d, msg_id=%d, "
        "rpc_id=%d, seq_no=%d",
        __func__, m->hdr.type, m->hdr.msg_id, m->hdr.rpc_id, static_cast<int>(m->hdr.seq_no));
    int err = 0;
    int n;
    if (fd->ssl != nullptr) {
      n = xcomm_ssl_sendmsg(endp, fd, &mh, 0, &err);
    } else {
      ssize_t r = sendmsg(fd->sock, &mh, MSG_NOSIGNAL);
      if (r < 0) {
        err = errno;
        n = XCOMM_ERR_SEND;
      } else {
        n = static_cast<int>(r);
      }
    }
    if (n < 0) {
      char et[128];
      if (err == EAGAIN || err == EWOULDBLOCK) {
        STDMSG_LOG_TRACE("%s: exit: s:%p rc=XCOMM_ERR_PARTIAL_WRITE, errno=%d", __func__,
                         static_cast<void*>(fd), err);
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      if (err == EINTR || err == ENOBUFS) {
        STDMSG_LOG_ERROR(1, "xcomm_sendmsg failed: errno: %d, errmsg: %s", err,
                         errtext(err, et, sizeof(et)));
        STDMSG_LOG_TRACE("%s: exit: s:%p XCOMM_ERR_PARTIAL_WRITE errno=%d", __func__,
                         static_cast<void*>(fd), err);
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      STDMSG_LOG_ERROR(1, "xcomm_sendmsg failed - errno: %d, errmsg: %s", err,
                       errtext(err, et, sizeof(et)));
      endp->stats.errors++;
      endp->stats.bytes_send_failed += m->total;
      STDMSG_LOG_ERROR(0, "%s: exiting: sock=%d rc=%d", __func__, fd->sock, XCOMM_ERR_SEND);
      return XCOMM_ERR_SEND;
    }
    STDMSG_LOG_DETAIL("%s: xcomm_sendmsg OK, rc=%d, cnt=%d", __func__, n, cnt);
    endp->stats.bytes_sent += static_cast<uint64_t>(n);
    m->done += static_cast<uint32_t>(n);
    if (m->done < m->total) {
      endp->stats.snd_partial++;
      STDMSG_LOG_TRACE("%s: exit: s:%p XCOMM_ERR_PARTIAL_WRITE length written %d ", __func__,
                       static_cast<void*>(fd), n);
      return XCOMM_ERR_PARTIAL_WRITE;
    }

    STDMSG_LOG_TRACE("%s: s:%p: full write done length: %d", __func__, static_cast<void*>(fd),
                     static_cast<int>(m->total));
    fd->send_msg = nullptr;
    fd->send_state = 0;
    fd->next_send++;
    cnt++;
    switch (m->hdr.type) {
      case XCOMM_MSG_REQUEST:
        endp->stats.snd_requests++;  // pending until its reply
        break;
      case XCOMM_MSG_REPLY:
        endp->stats.snd_replies++;  // pending until acknowledged
        if (m->release_cb != nullptr) m->release_cb(endp, m);
        break;
      case XCOMM_MSG_ACKED:
        endp->stats.snd_acked++;  // pending until acknowledged
        break;
      case XCOMM_MSG_ACK:
        endp->stats.snd_acks++;
        xcomm_remove_pending_ack(endp, m->pmsg);
        break;
      case XCOMM_MSG_ONEWAY:
        endp->stats.snd_oneway++;
        xcomm_remove_pending(endp, m->pmsg);
        xcomm_complete_msg(endp, m, XCOMM_STS_DONE);
        break;
      case XCOMM_MSG_NEGOTIATE:
        xcomm_remove_pending(endp, m->pmsg);  // frees it
        break;
      default:
        break;
    }
  }
}

int xcomm_send_msg(xcomm_ctx_t*, xcomm_endp_t* endp, xcomm_msg_t* msg, unsigned int) {
  PGN_ASSERT(msg->magic == 0xfeedface);
  ost_mutex_lock(&endp->lock);
  uint32_t old_status = msg->status;
  uint32_t size = sgl_bytes(msg);
  if (msg->sgl_ents < 0 || msg->sgl_ents > XCOMM_MAX_SGL || size > XCOMM_MAX_PAYLOAD) {
    ost_mutex_unlock(&endp->lock);
    STDMSG_LOG_ERROR(1, "%s: bad message: sgl_ents=%d size=%u", __func__, msg->sgl_ents, size);
    return XCOMM_ERR_BADMSG;
  }
  xcomm_pmsg_t* p = xcomm_insert_pending(endp, msg);
  if (p == nullptr) {
    endp->stats.busy++;
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_BUSY;
  }
  msg->hdr.msg_id = static_cast<uint16_t>(p->slot);
  msg->unsolicited = 0;  // a received message sent on is no longer waiting
  if (msg->hdr.type == XCOMM_MSG_REQUEST) {
    msg->hdr.rpc_id = static_cast<uint16_t>(p->slot);
  }
  xcomm_hdr_set_size(&msg->hdr, size);
  msg->total = size + XCOMM_HDR_SIZE;
  msg->done = 0;
  msg->rmsg = nullptr;

  xcomm_fd_t* fd = xcomm_select_send_fd(endp, msg);
  if (fd == nullptr) {
    xcomm_remove_pending(endp, p);
    msg->status = old_status;
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_FD;
  }
  msg->fd = fd;
  msg->fd_gen = fd->generation;
  int rc = xcomm_send_handler(endp, fd);
  if (rc == XCOMM_ERR_PARTIAL_WRITE && endp->reading) {
    // The pass in progress polls this socket for reading only: wake it so
    // that the next pass also waits to write the rest.
    char one = 1;
    ssize_t w = write(endp->wake[1], &one, 1);
    (void)w;  // a full pipe is already a pending wake-up
  }
  if (rc != 0 && rc != XCOMM_ERR_PARTIAL_WRITE) {
    STDMSG_LOG_ERROR(1, "%s: send message error = %d", __func__, rc);
    if (msg->pmsg == p && p->msg == msg) {
      // The caller keeps the message: it is on no list.
      xcomm_remove_pending(endp, p);
      msg->status = old_status;
      msg->fd = nullptr;
    } else {
      rc = 0;  // ours went out and was completed; the socket failed later
    }
    xcomm_fd_shutdown(endp, fd);
    ost_mutex_unlock(&endp->lock);
    return rc;
  }
  ost_mutex_unlock(&endp->lock);
  return 0;
}

int xcomm_send_ack(xcomm_endp_t* endp, xcomm_msg_t* received) {
  if (received->fd == nullptr) {
    STDMSG_LOG_ERROR(0, "%s: msg->fd is NULL!", __func__);
    endp->stats.errors++;
    return XCOMM_ERR_SEND;
  }
  xcomm_pmsg_t* p = xcomm_insert_pending_ack(endp);
  if (p == nullptr) {
    STDMSG_LOG_ERROR(0, "%s: xcomm_insert_pending_ack failed", __func__);
    endp->stats.errors++;
    return XCOMM_ERR_SEND;
  }
  xcomm_msg_t* ack = p->msg;
  ack->hdr.type = XCOMM_MSG_ACK;
  ack->hdr.msg_id = received->hdr.msg_id;
  ack->hdr.tag = received->hdr.tag;
  ack->hdr.rpc_id = 0;
  ack->hdr.gen_no = 0;
  xcomm_hdr_set_size(&ack->hdr, 0);
  ack->fd = received->fd;
  ack->fd_gen = received->fd->generation;
  ack->total = XCOMM_HDR_SIZE;
  ack->done = 0;
  int rc = xcomm_send_handler(endp, received->fd);
  if (rc != 0 && rc != XCOMM_ERR_PARTIAL_WRITE) {
    int e = errno;
    char et[128];
    STDMSG_LOG_ERROR(0, "%s: sendmsg - errno: %d, errmsg: %s", __func__, e,
                     errtext(e, et, sizeof(et)));
    endp->stats.errors++;
    endp->stats.bytes_send_failed += XCOMM_HDR_SIZE;
    return XCOMM_ERR_SEND;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Receiving.

namespace xcomm_detail {

// Reads up to `want` bytes in total into the socket's peek buffer without
// waiting. 0 when the buffer holds `want` bytes, kWaitMore when fewer have
// arrived, or an error: XCOMM_ERR_NOMSG (nothing there), XCOMM_ERR_RCV,
// XCOMM_ERR_CLOSED (end of stream).
int peek_fill(xcomm_endp_t* endp, xcomm_fd_t* fd, uint32_t want) {
  if (fd->peek_bytes_available >= want) return 0;
  struct iovec iov = {fd->peek + fd->peek_bytes_available, want - fd->peek_bytes_available};
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  STDMSG_LOG_DETAIL("%s: calling xcomm_recvmsg, s:%p", "xcomm_recv_hdr", static_cast<void*>(fd));
  int err = 0;
  int n = xcomm_recvmsg(endp, fd, &mh, MSG_DONTWAIT, &err);
  if (n < 0) {
    char lt[64], rt[64], et[128];
    if (err == EAGAIN || err == EWOULDBLOCK) {
      STDMSG_LOG_TRACE(
          "%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, "
          "errmsg: %s",
          "xcomm_recv_hdr", xcomm_svc_to_name(&fd->local, lt, 64),
          xcomm_svc_to_name(&fd->remote, rt, 64), err, errtext(err, et, sizeof(et)));
      return XCOMM_ERR_NOMSG;
    }
    STDMSG_LOG_ERROR(1,
                     "%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, "
                     "errmsg: %s.",
                     "xcomm_recv_hdr", xcomm_svc_to_name(&fd->local, lt, 64),
                     xcomm_svc_to_name(&fd->remote, rt, 64), err, errtext(err, et, sizeof(et)));
    endp->stats.errors++;
    return XCOMM_ERR_RCV;
  }
  if (n == 0) return XCOMM_ERR_CLOSED;
  fd->peek_bytes_available += static_cast<uint32_t>(n);
  return fd->peek_bytes_available >= want ? 0 : kWaitMore;
}

bool has_payload(uint8_t type) {
  return type == XCOMM_MSG_REQUEST || type == XCOMM_MSG_REPLY || type == XCOMM_MSG_ACKED ||
         type == XCOMM_MSG_ONEWAY;
}

// The header phase. 0 when the socket has moved to the body phase with its
// receive_msg set up, kWaitMore when more bytes are needed, or an error.
int recv_hdr(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  PGN_ASSERT(endp->peek_sz <= 40);
  PGN_ASSERT(endp->peek_sz >= XCOMM_HDR_SIZE);
  int rc = peek_fill(endp, fd, XCOMM_HDR_SIZE);
  if (rc != 0) return rc;

  xcomm_hdr_t h;
  xcomm_ntoh_hdr(endp, &h, fd->peek);
  uint32_t size = xcomm_hdr_size(&h);
  STDMSG_LOG_DETAIL(
      "%s: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] "
      "rpc_id[%d] seq_no[%d]",
      "xcomm_recv_hdr", h.type, h.sz_u, h.sz_l, static_cast<unsigned long long>(h.tag), h.msg_id,
      h.rpc_id, static_cast<int>(h.seq_no));
  if (h.type < XCOMM_MSG_REQUEST || h.type > XCOMM_MSG_NEGOTIATE) {
    STDMSG_LOG_ERROR(1, "%s: bad msg hdr type=%d", "xcomm_recv_hdr", h.type);
    return XCOMM_ERR_NOSUP;
  }

  if ((fd->state & XCOMM_FD_NEGOTIATING) || h.type == XCOMM_MSG_NEGOTIATE) {
    char lt[64], rt[64];
    if (!(fd->state & XCOMM_FD_NEGOTIATING)) {
      // A connection negotiates once, before any other traffic.
      STDMSG_LOG_ERROR(1,
                       "%s: negotiation message on a negotiated connection "
                       "local:%s remote:%s",
                       "xcomm_recv_hdr", xcomm_svc_to_name(&fd->local, lt, 64),
                       xcomm_svc_to_name(&fd->remote, rt, 64));
      return XCOMM_ERR_NEGOTIATE;
    }
    rc = xcomm_get_negotiate_handler(endp, fd, &h);
    if (rc != 0) {
      STDMSG_LOG_ERROR(0, "%s: negotiate failed local:%s remote:%s", "xcomm_recv_hdr",
                       xcomm_svc_to_name(&fd->local, lt, 64),
                       xcomm_svc_to_name(&fd->remote, rt, 64));
      return rc;
    }
    xcomm_msg_t* m = xcomm_msg_create(0);
    if (m == nullptr) return XCOMM_ERR_NOMEM;
    m->hdr.type = XCOMM_MSG_NEGOTIATE;
    m->done = 0;
    m->total = XCOMM_HDR_SIZE;
    fd->receive_msg = m;
    fd->receive_state = XCOMM_RCV_BODY;
    return 0;
  }

  if (size > endp->max_payload) {
    STDMSG_LOG_ERROR(1, "%s: message of %u bytes exceeds the limit of %u", "xcomm_recv_hdr", size,
                     endp->max_payload);
    return XCOMM_ERR_BADMSG;
  }
  // Peek at most the bytes of this message, so that nothing of the next
  // message is taken out of the socket ahead of time.
  uint32_t extra = 0;
  if (has_payload(h.type)) {
    extra = static_cast<uint32_t>(endp->peek_sz - XCOMM_HDR_SIZE);
    if (extra > size) extra = size;
  }
  rc = peek_fill(endp, fd, XCOMM_HDR_SIZE + extra);
  if (rc == XCOMM_ERR_NOMSG) return kWaitMore;
  if (rc != 0) return rc;

  xcomm_msg_t* m = nullptr;
  if (h.seq_no < fd->next_recv) {
    STDMSG_LOG_DEBUG("seq_no(%d) < next_recv(%d), discard it", static_cast<int>(h.seq_no),
                     static_cast<int>(fd->next_recv));
    m = xcomm_alloc_msg(endp, fd, reinterpret_cast<xcomm_hdr_t*>(fd->peek));
    if (m == nullptr) return XCOMM_ERR_NOMEM;
    m->status = XCOMM_STS_FAILED;
    endp->stats.duplicates++;
  } else if (h.seq_no > fd->next_recv) {
    STDMSG_LOG_ERROR(1, "seq_no(%d) > next_recv(%d), bad sequence!", static_cast<int>(h.seq_no),
                     static_cast<int>(fd->next_recv));
    endp->stats.seq_errors++;
    return XCOMM_ERR_RCV;
  } else {
    // The allocation callback may take its owner's locks, so it runs with
    // the endpoint lock released; the socket is marked so that no other
    // thread receives on it meanwhile, and it gets a private copy of the
    // peeked bytes.
    alignas(8) unsigned char wire[XCOMM_PEEK_MAX];
    memcpy(wire, fd->peek, fd->peek_bytes_available);
    uint32_t generation = fd->generation;
    fd->state |= XCOMM_FD_RECEIVING;
    ost_mutex_unlock(&endp->lock);
    m = endp->alloc_cb(endp, fd, reinterpret_cast<xcomm_hdr_t*>(wire));
    ost_mutex_lock(&endp->lock);
    if (fd->generation != generation || !(fd->state & XCOMM_FD_ACTIVE)) {
      drop_incoming(endp, m);  // the socket was shut down meanwhile
      return kWaitMore;
    }
    fd->state &= ~XCOMM_FD_RECEIVING;
    if (m == nullptr) {
      if (fd->state & XCOMM_FD_THROTTLED) {
        fd->state &= ~XCOMM_FD_THROTTLED;
        fd->activity = now_tv();
        return XCOMM_ERR_THROTTLE;
      }
      return XCOMM_ERR_NOMEM;
    }
    if (m->magic != XCOMM_MSG_MAGIC || m->sgl_ents < 0 || m->sgl_ents > XCOMM_MAX_SGL ||
        sgl_bytes(m) != size) {
      STDMSG_LOG_ERROR(1,
                       "%s: allocation callback gave %d buffers of %u bytes "
                       "for a message of %u bytes",
                       "xcomm_recv_hdr", m->sgl_ents, sgl_bytes(m), size);
      drop_incoming(endp, m);
      return XCOMM_ERR_BADMSG;
    }
  }
  m->done = 0;
  m->total = XCOMM_HDR_SIZE + sgl_bytes(m);
  fd->receive_msg = m;
  fd->receive_state = XCOMM_RCV_BODY;
  return 0;
}

// The body phase: 1 when the message is complete, 0 when more is needed, or
// an error.
int recv_data_async(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  const char* fn = "xcomm_recv_data_async";
  xcomm_msg_t* m = fd->receive_msg;
  if (endp->recv_before != nullptr) {
    int retcode = endp->recv_before(m);
    PGN_ASSERT(retcode == 0);
  }
  struct iovec iov[XCOMM_MAX_SGL + 2];
  if (fd->peek_bytes_available > 0) {
    // The peeked bytes belong to this message (the header phase never peeks
    // beyond it).
    int iovcnt = build_iov(iov, fd->recv_hdr, m, m->done, 0);
    uint32_t left = fd->peek_bytes_available;
    uint32_t off = 0;
    for (int i = 0; i < iovcnt && left > 0; i++) {
      size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
      memcpy(iov[i].iov_base, fd->peek + off, n);
      off += static_cast<uint32_t>(n);
      left -= static_cast<uint32_t>(n);
    }
    uint32_t remainder = left;
    PGN_ASSERT(remainder == 0);
    m->done += off;
    endp->stats.bytes_rcvd += off;
    fd->peek_bytes_available = 0;
  }
  if (m->done < m->total) {
    int iovcnt = build_iov(iov, fd->recv_hdr, m, m->done, 0);
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(iovcnt);
    int flags = (endp->state & XCOMM_ENDP_LISTEN) ? MSG_DONTWAIT : MSG_WAITALL;
    STDMSG_LOG_DETAIL("%s: calling xcomm_recvmsg, s:%p", fn, static_cast<void*>(fd));
    int err = 0;
    int n = xcomm_recvmsg(endp, fd, &mh, flags, &err);
    if (endp->recv_after != nullptr) {
      int retcode = endp->recv_after(m);
      PGN_ASSERT(retcode == 0);
    }
    if (n < 0) {
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        char et[128];
        STDMSG_LOG_ERROR(1, "%s: xcomm_recvmsg - errno: %d, errmsg: %s", fn, err,
                         errtext(err, et, sizeof(et)));
        endp->stats.errors++;
        return XCOMM_ERR_RCV;
      }
    } else if (n == 0) {
      STDMSG_LOG_TRACE("%s: xcomm_recvmsg - rc=0", fn);
      return XCOMM_ERR_CONN;
    } else {
      STDMSG_LOG_DETAIL("%s: xcomm_recvmsg - rc=%d", fn, n);
      m->done += static_cast<uint32_t>(n);
      endp->stats.bytes_rcvd += static_cast<uint64_t>(n);
    }
  } else if (endp->recv_after != nullptr) {
    int retcode = endp->recv_after(m);
    PGN_ASSERT(retcode == 0);
  }
  if (m->done < m->total) {
    STDMSG_LOG_TRACE("%s: Got partial data %d received %d ", fn, static_cast<int>(m->total),
                     static_cast<int>(m->done));
    endp->stats.rcv_partial++;
    return 0;
  }
  STDMSG_LOG_TRACE("%s: Got Full data %d ", fn, static_cast<int>(m->total));
  uint32_t status = m->status;
  xcomm_ntoh_hdr(endp, &m->hdr, fd->recv_hdr);
  m->status = status;
  return 1;
}

// Finishes the server side of a negotiation once its message is in.
int finish_server_negotiation(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_fd_t* fd) {
  if (!(fd->state & XCOMM_FD_NEGOTIATING)) return 0;
  char lt[64], rt[64];
  if (endp->xcomm_accept_cb != nullptr) {
    int r = endp->xcomm_accept_cb(endp, fd);
    if (r != 0) {
      STDMSG_LOG_ERROR(2,
                       "%s: endp->xcomm_accept_cb failed - [%d], local:%s "
                       "remote:%s",
                       "xcomm_msg_handler", r, xcomm_svc_to_name(&fd->local, lt, 64),
                       xcomm_svc_to_name(&fd->remote, rt, 64));
      return XCOMM_ERR_NEGOTIATE;
    }
  }
  int r = xcomm_send_negotiate_cmd_connect(ctx, endp, fd);
  if (r != 0) {
    STDMSG_LOG_ERROR(2,
                     "%s: accept negotiation failed - [%d], local:%s "
                     "remote:%s",
                     "xcomm_msg_handler", r, xcomm_svc_to_name(&fd->local, lt, 64),
                     xcomm_svc_to_name(&fd->remote, rt, 64));
    if (endp->close_cb != nullptr) endp->close_cb(endp, fd, XCOMM_ERR_DROPPED);
    return XCOMM_ERR_NEGOTIATE;
  }
  fd->state &= ~XCOMM_FD_NEGOTIATING;
  fd->state |= XCOMM_FD_SERVER;
  fd->activity = now_tv();
  return 0;
}

// A request or one-way message received by a client answers nothing it
// sent: it may wait for its owner only while fewer than max_unsolicited do,
// else it is dropped here (an acknowledged one is not acknowledged), so that
// a peer cannot fill the completed list. True when it may be completed.
bool admit_unsolicited(xcomm_endp_t* endp, xcomm_msg_t* m) {
  if (endp->state & XCOMM_ENDP_LISTEN) return true;
  if (endp->unsolicited_waiting < endp->max_unsolicited) {
    endp->unsolicited_waiting++;
    m->unsolicited = 1;
    return true;
  }
  endp->stats.unsolicited++;
  endp->stats.bytes_discarded += m->total - XCOMM_HDR_SIZE;
  if (!endp->unsolicited_logged) {
    endp->unsolicited_logged = true;
    STDMSG_LOG_ERROR(0,
                     "%s: %s sent a message of type %d that answers nothing of ours; "
                     "dropped (and every further one beyond %u waiting)",
                     "xcomm_msg_handler", endp->name, static_cast<int>(m->hdr.type),
                     endp->max_unsolicited);
  }
  m->fd = nullptr;
  drop_incoming(endp, m);
  return false;
}

// Dispatches a complete message by type.
int msg_handler(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_fd_t* fd, xcomm_msg_t* m) {
  if (m->status == XCOMM_STS_FAILED) {  // a duplicate
    endp->stats.bytes_discarded += m->total - XCOMM_HDR_SIZE;
    xcomm_release_msg(m);
    return 0;
  }
  endp->stats.msgs_rcvd++;
  m->fd = fd;
  m->fd_gen = fd->generation;
  if (stdmsg_detail_level() >= 1) {
    char mt[180];
    STDMSG_LOG_DETAIL("%s: %s", "xcomm_msg_handler", xcomm_format_msg(m, mt, sizeof(mt)));
  }
  switch (m->hdr.type) {
    case XCOMM_MSG_NEGOTIATE:
      xcomm_release_msg(m);
      return finish_server_negotiation(ctx, endp, fd);

    case XCOMM_MSG_REQUEST:
      endp->stats.rcv_requests++;
      if (!admit_unsolicited(endp, m)) return 0;
      xcomm_complete_msg(endp, m, XCOMM_STS_DONE);
      return 0;

    case XCOMM_MSG_ONEWAY:
      endp->stats.rcv_oneway++;
      if (!admit_unsolicited(endp, m)) return 0;
      xcomm_complete_msg(endp, m, XCOMM_STS_DONE);
      return 0;

    case XCOMM_MSG_ACKED: {
      endp->stats.rcv_acked++;
      if (!admit_unsolicited(endp, m)) return 0;
      int r = xcomm_send_ack(endp, m);
      xcomm_complete_msg(endp, m, r == 0 ? XCOMM_STS_DONE : XCOMM_STS_FAILED);
      return 0;
    }

    case XCOMM_MSG_REPLY: {
      endp->stats.rcv_replies++;
      // A reply must answer a request of this connection that has gone out
      // in full and still waits; anything else is stray.
      xcomm_pmsg_t* p = nullptr;
      xcomm_msg_t* req = nullptr;
      if (m->hdr.rpc_id < endp->oreqs) {
        p = &endp->slots[m->hdr.rpc_id];
        req = p->msg;
      }
      if (req == nullptr || req->status != XCOMM_STS_PENDING ||
          req->hdr.type != XCOMM_MSG_REQUEST || req->fd != fd || req->done != req->total) {
        endp->stats.stray_replies++;
        STDMSG_LOG_DEBUG("%s: stray reply: msg_id[%d] rpc_id[%d] seq_no[%d]", "xcomm_msg_handler",
                         m->hdr.msg_id, m->hdr.rpc_id, static_cast<int>(m->hdr.seq_no));
        drop_incoming(endp, m);
        return 0;
      }
      int r = xcomm_send_ack(endp, m);
      req->rmsg = m;
      m->fd = nullptr;  // now part of the request, not of the connection
      xcomm_complete_msg(endp, req, r == 0 ? XCOMM_STS_DONE : XCOMM_STS_FAILED);
      xcomm_remove_pending(endp, p);
      return 0;
    }

    case XCOMM_MSG_ACK: {
      endp->stats.rcv_acks++;
      if (m->hdr.msg_id >= endp->oreqs) {
        endp->stats.stray_acks++;
      } else {
        xcomm_pmsg_t* p = &endp->slots[m->hdr.msg_id];
        xcomm_msg_t* t = p->msg;
        if (t == nullptr) {
          STDMSG_LOG_TRACE("%s: stale ACK:  msg_id[%d] rpc_id[%d] seq_no[%d]", "xcomm_msg_handler",
                           m->hdr.msg_id, m->hdr.rpc_id, static_cast<int>(m->hdr.seq_no));
        } else if (t->fd != fd ||
                   (t->hdr.type != XCOMM_MSG_REPLY && t->hdr.type != XCOMM_MSG_ACKED) ||
                   t->done != t->total || t->status != XCOMM_STS_PENDING) {
          // Only a fully written reply or acknowledged message of this
          // connection that still waits can be acknowledged; a request
          // waits for its reply. The peer chooses msg_id, so a slot in any
          // other state is its mistake, not ours.
          endp->stats.stray_acks++;
          STDMSG_LOG_DEBUG("%s: stray ACK:  msg_id[%d] type[%d]", "xcomm_msg_handler",
                           m->hdr.msg_id, t->hdr.type);
        } else {
          xcomm_complete_msg(endp, t, XCOMM_STS_DONE);
          xcomm_remove_pending(endp, p);
        }
      }
      m->fd = nullptr;
      int r = endp->release_cb != nullptr ? endp->release_cb(m) : 0;
      return r;
    }

    default:
      drop_incoming(endp, m);
      return XCOMM_ERR_NOSUP;
  }
}

}  // namespace xcomm_detail

int xcomm_recv_handler(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_fd_t* fd) {
  if (fd == nullptr) {
    STDMSG_LOG_ERROR(0, "%s: fd is NULL!", __func__);
    endp->stats.errors++;
    return XCOMM_ERR_SEND;
  }
  if (is_listener(endp, fd)) {
    endp->stats.accepts++;
    STDMSG_LOG_TRACE("%s: Callng xcomm_accept ", __func__);
    int rc = xcomm_accept(endp, fd);
    if (rc != 0) {
      STDMSG_LOG_ERROR(1, "%s: xcomm_accept got error %d ", __func__, rc);
      return rc;
    }
    STDMSG_LOG_TRACE("%s: xcomm_accept succeeded s:%p ", __func__, static_cast<void*>(fd));
    return 0;
  }
  if (fd->state & XCOMM_FD_RECEIVING) return 0;  // another thread is on it

  for (int cnt = 0; cnt < endp->msgs_per_call;) {
    if (fd->receive_state == XCOMM_RCV_TLS_ACCEPT) {
      if (fd->send_msg != nullptr) return 0;  // negotiation reply still going
      int rc = xcomm_ssl_accept(endp, fd);
      if (rc == XCOMM_ERR_NOMSG) return 0;
      if (rc != 0) {
        char rt[64];
        STDMSG_LOG_ERROR(2, "xcomm_ssl_accept failed for (%s), rc=%d",
                         xcomm_svc_to_name(&fd->remote, rt, 64), rc);
        return rc;
      }
      fd->receive_state = XCOMM_RCV_HDR;
      fd->activity = now_tv();
      continue;
    }
    if (fd->receive_state == XCOMM_RCV_BODY) {
      if (fd->receive_msg == nullptr) return XCOMM_ERR_ENDP;
    } else {
      int rc = recv_hdr(endp, fd);
      if (rc == kWaitMore) return 0;
      if (rc != 0) return rc;
    }
    int rc = recv_data_async(endp, fd);
    if (rc == 0) return 0;
    if (rc < 0) return rc;

    xcomm_msg_t* m = fd->receive_msg;
    fd->receive_msg = nullptr;
    if (fd->receive_state != XCOMM_RCV_TLS_ACCEPT) {
      fd->receive_state = XCOMM_RCV_HDR;
    }
    bool duplicate = m->status == XCOMM_STS_FAILED;
    rc = msg_handler(ctx, endp, fd, m);
    if (rc != 0) {
      fd->receive_state = XCOMM_RCV_HDR;
      return rc;
    }
    if (!duplicate) fd->next_recv++;
    cnt++;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Polling and waiting.

namespace xcomm_detail {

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
        ms_since(fd->activity) > endp->negotiate_ms) {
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
  endp->last_select = now_tv();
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
  int64_t start = pgn_monotonic_ms();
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
      this_wait = wait_ms - (pgn_monotonic_ms() - start);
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

}  // namespace xcomm_detail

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

namespace xcomm_detail {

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

}  // namespace xcomm_detail

int xcomm_endp_wait(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_msg_t** msg,
                    struct timeval* timeout, int no_msg_check) {
  const char* fn = "xcomm_endp_wait";
  xcomm_msg_t* want = msg != nullptr ? *msg : nullptr;
  STDMSG_LOG_TRACE("%s: entry msg: %p", fn, static_cast<void*>(want));
  for (;;) {
    ost_mutex_lock(&endp->lock);
    if ((endp->state & XCOMM_ENDP_LISTEN) && endp->completed.head != nullptr &&
        ms_since(endp->last_select) >= kSelectStallSeconds * 1000) {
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
