#include "plugin/xcomm/xcomm.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plugin/common/pgn_assert.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_ssl.h"

// Sending: the socket a message goes out on, the write handler that resumes
// partial writes under one sequence number, queuing a message, and the
// acknowledgements.

using namespace xcomm_detail;

namespace xcomm_detail {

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

}  // namespace xcomm_detail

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
      // Never blocks, also on a blocking client socket: a peer that stops
      // reading (a stopped appliance) would otherwise hold this thread in
      // the kernel for as long as it is stopped, past every reply time-out
      // and with the endpoint's lock held. A full socket is a partial
      // write, which the next pass finishes once the socket takes more.
      ssize_t r = sendmsg(fd->sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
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
