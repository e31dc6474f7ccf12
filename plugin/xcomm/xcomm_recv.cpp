#include "plugin/xcomm/xcomm.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "plugin/common/pgn_assert.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_ssl.h"

// Receiving: a message is read in two phases (its header with the peeked
// payload bytes, then its body), checked against its connection's sequence,
// and dispatched by type; the server side finishes a negotiation here.

using namespace xcomm_detail;

namespace {

// How long a client's body read waits for more of a message that has begun
// to arrive before it leaves the rest to the next pass.
constexpr int kBodyPauseMs = 50;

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
        fd->activity_ms = now_ms();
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
  // Never waits without end for the rest, on a client's blocking socket
  // too: a peer that stops in the middle of a message (a stopped
  // appliance) would hold the reading thread, and every waiter behind it,
  // past their time-outs. A client reads on while the rest keeps coming;
  // a pause of kBodyPauseMs leaves it to the next pass, whose waiters
  // check their time-outs. A server takes what is there.
  bool first_read = true;
  while (m->done < m->total) {
    if (!first_read && endp->recv_before != nullptr) {
      int retcode = endp->recv_before(m);
      PGN_ASSERT(retcode == 0);
    }
    first_read = false;
    int iovcnt = build_iov(iov, fd->recv_hdr, m, m->done, 0);
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(iovcnt);
    STDMSG_LOG_DETAIL("%s: calling xcomm_recvmsg, s:%p", fn, static_cast<void*>(fd));
    int err = 0;
    int n = xcomm_recvmsg(endp, fd, &mh, MSG_DONTWAIT, &err);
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
    if (m->done >= m->total || (endp->state & XCOMM_ENDP_LISTEN)) break;
    if (xcomm_ssl_pending(fd) > 0) continue;
    struct pollfd p = {fd->sock, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, kBodyPauseMs)) < 0 && errno == EINTR) {
    }
    if (r <= 0) break;
  }
  if (first_read && endp->recv_after != nullptr) {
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
  fd->activity_ms = now_ms();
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

}  // namespace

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
      fd->activity_ms = now_ms();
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
