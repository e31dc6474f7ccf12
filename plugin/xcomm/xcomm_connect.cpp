/*
 * Brings connections up to the point where both sides have agreed on plain or TLS. A client
 * connects each socket on its active list, sends a negotiation header and blocks for the answer,
 * starting the TLS handshake if the server chose it. A server listens on its first descriptor,
 * accepts connections into a negotiating state, judges the client's request and queues its answer
 * as a pending message. The negotiation functions serve both roles and tell them apart by
 * XCOMM_ENDP_LISTEN in the endpoint state, so listening must be set up before a server negotiates.
 */
#include "plugin/xcomm/xcomm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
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
#include "plugin/xcomm/ost_sys.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/resolver.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_ssl.h"

// Connection set-up and negotiation, both sides: connect, listen, accept, the negotiation messages.

using namespace xcomm_detail;

// ---------------------------------------------------------------------------
// Connection set-up and negotiation.

int xcomm_send_negotiate_cmd_connect(xcomm_ctx_t*, xcomm_endp_t* endp, xcomm_fd_t* fd) {
  const char* fn = "xcomm_send_negotiate_cmd_connect";
  // Caps the offer at version 1, which travels in gen_no; the server side of the handler accepts
  // no other value.
  if (fd->version > 1) fd->version = 1;
  xcomm_hdr_t h;
  memset(&h, 0, sizeof(h));
  h.type = XCOMM_MSG_NEGOTIATE;
  // In a negotiation header the size fields do not hold a size: sz_u is 1, which the receiver
  // insists on, and sz_l carries flags. The TLS flag is sent even with a plain request, so that a
  // server requiring TLS can upgrade the client instead of refusing it.
  h.sz_u = 1;
  h.sz_l = (endp->tls_flags & XCOMM_TLS_CONFIGURED) ? XCOMM_NEG_FLAG_TLS : 0;
  h.tag = 0;

  if (!(endp->state & XCOMM_ENDP_LISTEN)) {
    if (endp->tls_flags & XCOMM_TLS_REQUIRED) {
      h.rpc_id = XCOMM_NEG_TLS;
      STDMSG_LOG_INFO("%s: request SSL TLS be used", fn);
    } else {
      h.rpc_id = XCOMM_NEG_PLAIN;
    }
    // The client's request has no pending slot behind it, unlike the server's answer, whose msg_id
    // is its slot number.
    h.msg_id = 0xffff;
    h.seq_no = fd->next_send;
    h.gen_no = static_cast<uint32_t>(fd->version);
    STDMSG_LOG_INFO(
        "sending seq_no=%d, gen_no=%d, rpc_id=%d, "
        "tag(object)=0x%llx, sz_l(flags)=%d",
        static_cast<int>(h.seq_no), static_cast<int>(h.gen_no), h.rpc_id,
        static_cast<unsigned long long>(h.tag), h.sz_l);
    unsigned char wire[XCOMM_HDR_SIZE];
    xcomm_hton_hdr(endp, wire, &h);
    ssize_t n = send(fd->sock, wire, sizeof(wire), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(sizeof(wire))) {
      // A short write sets no errno, so EIO stands in for it. The rest of the header is not
      // retried: a partly sent request fails the connection attempt.
      int e = n < 0 ? errno : EIO;
      char et[128];
      STDMSG_LOG_ERROR(0, "%s: xcomm_sendmsg - errno: %d, errmsg: %s", fn, e,
                       errtext(e, et, sizeof(et)));
      endp->stats.errors++;
      endp->stats.bytes_send_failed += XCOMM_HDR_SIZE;
      return XCOMM_ERR_SEND;
    }
    // Counted only once the whole header is out, so a failed send uses up no sequence number.
    fd->next_send++;
    return 0;
  }

  // A TLS request alone is not enough: xcomm_is_remote must also hold for the local address,
  // otherwise the answer is plain. A client that requires TLS then gives up with
  // XCOMM_ERR_NEGOTIATE.
  if (fd->req_security == XCOMM_NEG_TLS && xcomm_is_remote(&fd->local)) {
    h.rpc_id = XCOMM_NEG_TLS;
    STDMSG_LOG_DEBUG("%s: request SSL TLS be used", fn);
    // Set before the answer is sent, because the client begins its handshake as soon as it has
    // read that answer.
    fd->receive_state = XCOMM_RCV_TLS_ACCEPT;
  } else {
    h.rpc_id = XCOMM_NEG_PLAIN;
  }
  h.gen_no = static_cast<uint32_t>(fd->version);
  STDMSG_LOG_DEBUG(
      "sending seq_no=%d, gen_no=%d, rpc_id=%d, "
      "tag(object)=0x%llx, sz_l(flags)=%d",
      static_cast<int>(fd->next_send), static_cast<int>(h.gen_no), h.rpc_id,
      static_cast<unsigned long long>(h.tag), h.sz_l);
  xcomm_msg_t* m = xcomm_msg_create(0);
  if (m == nullptr) return XCOMM_ERR_NOMEM;
  m->hdr = h;
  // Without a free place the message still belongs to this function and has to be released here.
  xcomm_pmsg_t* p = xcomm_insert_pending(endp, m);
  if (p == nullptr) {
    endp->stats.busy++;
    xcomm_release_msg(m);
    return XCOMM_ERR_BUSY;
  }
  m->hdr.msg_id = static_cast<uint16_t>(p->slot);
  m->fd = fd;
  m->fd_gen = fd->generation;
  // Given explicitly, since xcomm_hdr_size would read this header as 65536 bytes plus the flags.
  // Only the header is sent.
  m->total = XCOMM_HDR_SIZE;
  m->done = 0;
  int rc = xcomm_send_handler(endp, fd);
  // A partial write counts as success, because the message is already pending and the connection
  // is still usable.
  return rc == XCOMM_ERR_PARTIAL_WRITE ? 0 : rc;
}

// Blocks the client until a whole header is in or negotiate_ms has run out. The deadline covers
// the whole header, not each read: with a limit of 60000 ms, a first piece arriving after 40000 ms
// leaves 20000 ms for the rest.
int xcomm_get_negotiate(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  const char* fn = "xcomm_get_negotiate";
  int64_t deadline = now_ms() + endp->negotiate_ms;
  unsigned char wire[XCOMM_HDR_SIZE];
  size_t got = 0;
  while (got < sizeof(wire)) {
    int64_t left = deadline - now_ms();
    // A negative timeout would make poll wait without limit. Zero still lets it report bytes that
    // have already arrived.
    if (left < 0) left = 0;
    struct pollfd pfd = {fd->sock, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return XCOMM_ERR_NOCONN;
    }
    if (r == 0) {
      // The deadline is on the transport's clock; poll's own only
      // approximates it.
      if (deadline - now_ms() > 0) continue;
      char rt[64];
      STDMSG_LOG_ERROR(1, "%s: no negotiation reply from %s within %d ms", fn,
                       xcomm_svc_to_name(&fd->remote, rt, 64), endp->negotiate_ms);
      return XCOMM_ERR_TIMEOUT;
    }
    // Asks for no more than the rest of the header, because bytes after it belong to the TLS
    // handshake or the next message. The read does not block even if poll's report of readiness
    // turns out to be stale, so the deadline holds.
    ssize_t n = recv(fd->sock, wire + got, sizeof(wire) - got, MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      char et[128];
      STDMSG_LOG_DETAIL("%s: xcomm_recvmsg failed: %d:%s", fn, e, errtext(e, et, sizeof(et)));
      return XCOMM_ERR_RCV;
    }
    if (n == 0) {
      // A close before the first byte is told apart from a header cut short: it leaves a readable
      // reason in endp->failure and returns its own code.
      if (got == 0) {
        char rt[64];
        set_failure(endp, "%s closed the connection instead of answering the negotiation%s",
                    xcomm_svc_to_name(&fd->remote, rt, 64),
                    (endp->tls_flags & XCOMM_TLS_REQUIRED) ? " (it may not offer TLS)" : "");
        return XCOMM_ERR_CLOSED;
      }
      STDMSG_LOG_ERROR(1, "%s: invalid hdr size received: %d", fn, static_cast<int>(got));
      return XCOMM_ERR_RCV;
    }
    got += static_cast<size_t>(n);
  }
  xcomm_hdr_t h;
  xcomm_ntoh_hdr(endp, &h, wire);
  return xcomm_get_negotiate_handler(endp, fd, &h);
}

// Judges the peer's header and returns 0 if the connection may go on. On a client this includes
// the TLS handshake. On a server it only records the decision in req_security; the answer is sent
// by xcomm_send_negotiate_cmd_connect.
int xcomm_get_negotiate_handler(xcomm_endp_t* endp, xcomm_fd_t* fd, xcomm_hdr_t* hdr) {
  if (hdr->type != XCOMM_MSG_NEGOTIATE) return XCOMM_ERR_NEGOTIATE;
  // The connection's version is only ever lowered here, so it settles on the smaller of the two.
  if (static_cast<int8_t>(hdr->gen_no) < fd->version) {
    fd->version = static_cast<int8_t>(hdr->gen_no);
  }
  endp->version = static_cast<int>(hdr->gen_no);
  char rt[64];
  xcomm_svc_to_name(&fd->remote, rt, sizeof(rt));

  if (!(endp->state & XCOMM_ENDP_LISTEN)) {
    const char* fn = "xcomm_get_negotiate_client_side";
    if (hdr->sz_u != 1) return XCOMM_ERR_NEGOTIATE;
    STDMSG_LOG_DEBUG("remote flags=%u, seq_no=%d, gen_no=%d, rpc_id=%d", hdr->sz_l,
                     static_cast<int>(hdr->seq_no), static_cast<int>(hdr->gen_no), hdr->rpc_id);
    // The answer uses up one sequence number in the receiving direction, as the request did in the
    // sending one.
    fd->next_recv++;
    // The server's choice is final: a client that asked for plain still starts TLS here if the
    // server upgraded it.
    if (hdr->rpc_id == XCOMM_NEG_TLS) {
      STDMSG_LOG_DEBUG("SSL TLS requested by server to complete connection");
      int rc = xcomm_ssl_connect(endp, fd);
      if (rc != 0) {
        STDMSG_LOG_ERROR(1, "%s: xcomm_ssl_connect failed: rc=%d", fn, rc);
      }
      return rc;
    }
    if (hdr->rpc_id == XCOMM_NEG_PLAIN) {
      // Without this check, a server answering plain would move a client that requires TLS to an
      // unencrypted connection.
      if (endp->tls_flags & XCOMM_TLS_REQUIRED) {
        STDMSG_LOG_ERROR(1, "SSL not supported by server");
        set_failure(endp, "the server %s chose plain while TLS is required", rt);
        return XCOMM_ERR_NEGOTIATE;
      }
      if (endp->tls_flags & XCOMM_TLS_CONFIGURED) {
        endp->plain_despite_tls = true;
        // Allowed when TLS is not required, but never silently: everything
        // on this connection, login included, travels in clear.
        STDMSG_LOG_ERROR(0,
                         "%s: connection to %s is not encrypted: the "
                         "server chose plain although TLS is configured",
                         fn, rt);
      }
      return 0;
    }
    STDMSG_LOG_ERROR(1, "unexpected rpc_id recevied: %d", hdr->rpc_id);
    return XCOMM_ERR_NEGOTIATE;
  }

  const char* fn = "xcomm_get_negotiate_server_side";
  if (hdr->sz_u != 1 || hdr->gen_no != 1) return XCOMM_ERR_NEGOTIATE;
  // Kept for the answer, which picks TLS or plain from it. The plain case below may still change
  // it.
  fd->req_security = hdr->rpc_id;
  char lt[64];
  STDMSG_LOG_DEBUG(
      "%s: client requesting to connect, local: %s remote: %s, "
      "flags=0x%x",
      fn, xcomm_svc_to_name(&fd->local, lt, sizeof(lt)), rt, hdr->sz_l);
  // A TLS request needs TLS configured here. A plain request passes unless this server requires
  // TLS; then the client's flag decides. For example, a plain request with XCOMM_NEG_FLAG_TLS set
  // is upgraded and returns 0, while one without it is refused.
  switch (hdr->rpc_id) {
    case XCOMM_NEG_TLS:
      if (endp->tls_flags & XCOMM_TLS_CONFIGURED) return 0;
      STDMSG_LOG_ERROR(3,
                       "Client %s requires SSL but it is not enabled on "
                       "this server.",
                       rt);
      return XCOMM_ERR_NEGOTIATE;
    case XCOMM_NEG_PLAIN:
      if (!(endp->tls_flags & XCOMM_TLS_REQUIRED)) return 0;
      if (hdr->sz_l & XCOMM_NEG_FLAG_TLS) {
        STDMSG_LOG_DEBUG(
            "Upgrading security on connection from %s to use TLS "
            "as required by this server.",
            rt);
        fd->req_security = XCOMM_NEG_TLS;
        return 0;
      }
      STDMSG_LOG_ERROR(3,
                       "Client %s does not support TLS but this server "
                       "requires it.",
                       rt);
      return XCOMM_ERR_NEGOTIATE;
    default:
      STDMSG_LOG_ERROR(3, "Unknown RPC ID %#x received from client %s.", hdr->rpc_id, rt);
      return XCOMM_ERR_NEGOTIATE;
  }
}

namespace xcomm_detail {

// Waits for a connect that an interrupting signal left running.
bool finish_interrupted_connect(int sock) {
  // After EINTR the kernel carries on connecting, and a second connect call would report EALREADY
  // or the like rather than the outcome. The socket turns writable when the attempt ends either
  // way, and SO_ERROR then tells success from failure. The wait has no timeout of its own.
  struct pollfd pfd = {sock, POLLOUT, 0};
  for (;;) {
    int r = poll(&pfd, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return false;
    // Hands the real reason to xcomm_connect, which reads errno again after a false return.
    errno = soerr;
    return soerr == 0;
  }
}

}  // namespace xcomm_detail

// Connects and negotiates the active sockets one after the other. The first failure ends the call:
// sockets already done keep XCOMM_FD_CONNECTED, but the endpoint itself is not marked connected.
// Cleaning up is left to the caller.
int xcomm_connect(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* rname) {
  const char* fn = "xcomm_connect";
  ost_mutex_lock(&endp->lock);
  // Bit 0 must be set and bit 1 clear: a state of 0x05 passes, 0x03 does not.
  bool ready = (endp->state & 0x03) == 0x01;
  ost_mutex_unlock(&endp->lock);
  if (!ready) return XCOMM_ERR_ENDP;

  // Cleared for each attempt because set_failure keeps an existing text; otherwise an old reason
  // would hide the new one.
  endp->failure[0] = '\0';
  endp->plain_despite_tls = false;
  xcomm_svc_t svc;
  int rc = xcomm_name_to_svc(endp, &svc, rname);
  if (rc != 0) return rc;
  // The host part, which the server's certificate must name.
  const char* at = strchr(rname, '@');
  // For "x@db1" this is "db1"; a name without '@' is taken whole.
  const char* host = at != nullptr ? at + 1 : rname;

  ost_mutex_lock(&endp->lock);
  xcomm_fd_t* first = endp->active_list.head;
  // With no sockets to connect, the endpoint counts as connected once the name has resolved; the
  // server is not contacted.
  if (first == nullptr) endp->state |= XCOMM_ENDP_CONNECTED;
  ost_mutex_unlock(&endp->lock);
  if (first == nullptr) return 0;

  for (xcomm_fd_t* fd = first; fd != nullptr; fd = fd->next) {
    char rt[64], lt[64], et[128];
    fd->remote = svc;
    ost_strlcpy(fd->peer_host, host, sizeof(fd->peer_host));
    xcomm_svc_to_name(&fd->remote, rt, sizeof(rt));
    STDMSG_LOG_INFO("%s: connect to: %s", fn, rt);

    bool connected = false;
    int e = 0;
    // With connect_tries at 3 there are at most three attempts and two pauses, as none follows the
    // last. A refusal ends the loop at once, since it is a definite answer from the other host.
    for (int attempt = 0; attempt < endp->connect_tries; attempt++) {
      if (connect(fd->sock, reinterpret_cast<struct sockaddr*>(&svc.addr),
                  sizeof(struct sockaddr_in)) == 0) {
        connected = true;
        break;
      }
      e = errno;
      if (e == EINTR && finish_interrupted_connect(fd->sock)) {
        connected = true;
        break;
      }
      // The interrupted attempt has since ended with an error of its own; reporting EINTR would
      // hide it.
      if (e == EINTR) e = errno;
      STDMSG_LOG_TRACE("%s: connect[%d]- errno: %d, errmsg: %s", fn, attempt, e,
                       errtext(e, et, sizeof(et)));
      if (e == ECONNREFUSED) {
        STDMSG_LOG_ERROR(0, "connect to: %s failed: errno: %d, errmsg: %s", rt, e,
                         errtext(e, et, sizeof(et)));
        STDMSG_LOG_TRACE("%s: error - connection refused", fn);
        return XCOMM_ERR_CONN_REFUSED;
      }
      if (attempt + 1 < endp->connect_tries) pause_units(1);
    }
    if (!connected) {
      STDMSG_LOG_ERROR(0, "connect to: %s failed: errno: %d, errmsg: %s", rt, e,
                       errtext(e, et, sizeof(et)));
      STDMSG_LOG_TRACE("%s: error - connection", fn);
      return XCOMM_ERR_CONN;
    }

    rc = xcomm_send_negotiate_cmd_connect(ctx, endp, fd);
    if (rc != 0) {
      STDMSG_LOG_ERROR(1,
                       "%s: send_negotiate_cmd_connect failed for (%s) "
                       "rc=%d",
                       fn, rt, rc);
      return XCOMM_ERR_NEGOTIATE;
    }
    // Runs after the request is sent, as the server answers only to that. The caller sees
    // XCOMM_ERR_NEGOTIATE whatever went wrong; the precise code, such as XCOMM_ERR_TIMEOUT, goes
    // only to the log.
    rc = xcomm_get_negotiate(endp, fd);
    if (rc != 0) {
      STDMSG_LOG_ERROR(1, "%s: get_negotiate failed for (%s) rc=%d", fn, rt, rc);
      return XCOMM_ERR_NEGOTIATE;
    }
    socklen_t len = sizeof(struct sockaddr_in);
    // Asked after the connect, because that is when the kernel settles the local address and port
    // of an unbound socket.
    if (getsockname(fd->sock, reinterpret_cast<struct sockaddr*>(&fd->local.addr), &len) != 0) {
      e = errno;
      STDMSG_LOG_ERROR(1, "%s: getsockname - errno: %d, errmsg: %s", fn, e,
                       errtext(e, et, sizeof(et)));
      return XCOMM_ERR_NAME;
    }
    fd->local.port = ntohs(fd->local.addr.sin_port);
    fd->local.addrlen = sizeof(struct sockaddr_in);
    STDMSG_LOG_INFO("%s: successfully connected local: %s remote: %s", fn,
                    xcomm_svc_to_name(&fd->local, lt, sizeof(lt)), rt);
    ost_mutex_lock(&endp->lock);
    fd->state |= XCOMM_FD_CONNECTED;
    fd->activity_ms = now_ms();
    endp->stats.connects++;
    ost_mutex_unlock(&endp->lock);
  }
  ost_mutex_lock(&endp->lock);
  // Reached only when every socket on the list has connected and negotiated.
  endp->state |= XCOMM_ENDP_CONNECTED;
  ost_mutex_unlock(&endp->lock);
  return 0;
}

// Stores the name only after success, so a failed open leaves the endpoint's previous name in
// place.
int xcomm_endp_open(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* rname) {
  PGN_ASSERT(ctx);
  PGN_ASSERT(endp);
  PGN_ASSERT(rname);
  int rc = xcomm_connect(ctx, endp, rname);
  if (rc == 0) {
    ost_mutex_lock(&endp->lock);
    ost_strlcpy(endp->name, rname, sizeof(endp->name));
    ost_mutex_unlock(&endp->lock);
  }
  return rc;
}

namespace xcomm_detail {

// The first reason wins, so a specific cause noted deep in the negotiation is not replaced by a
// later, more general one. Text too long for the buffer is cut.
void set_failure(xcomm_endp_t* endp, const char* fmt, ...) {
  if (endp->failure[0] != '\0') return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(endp->failure, sizeof(endp->failure), fmt, ap);
  va_end(ap);
}

// The caller must hold the endpoint lock. The state bits change only after listen has succeeded,
// so a failure leaves the endpoint's state as it was.
int endp_listen_locked(xcomm_endp_t* endp) {
  const char* fn = "xcomm_endp_listen";
  // Bit 0 must be set and bit 2 clear: 0x01 and 0x03 pass, 0x05 does not.
  if ((endp->state & 0x05) != 0x01) return XCOMM_ERR_ENDP;
  // The TLS context is built before listening, so a bad key or certificate stops the server here
  // instead of failing its first client. A context that already exists is reused.
  if ((endp->tls_flags & XCOMM_TLS_CONFIGURED) && endp->ssl_ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0) {
      STDMSG_LOG_ERROR(1,
                       "%s: xcomm_ssl_initialize_ctx failed, key_file=%s "
                       "rc=%d",
                       fn, endp->ssl_key_file ? endp->ssl_key_file : "NULL", rc);
      return rc;
    }
  }
  xcomm_fd_t* fd = &endp->fds[0];
  // Non-blocking, so that an accept after a vanished connection cannot
  // block with the endpoint lock held.
  if (fd->sock < 0 || ost_set_nonblocking(fd->sock) != 0 || listen(fd->sock, endp->nfds) != 0) {
    int e = errno;
    char et[128];
    STDMSG_LOG_ERROR(1, "%s: listen - errno: %d, errmsg: %s", fn, e, errtext(e, et, sizeof(et)));
    return XCOMM_ERR_LISTEN;
  }
  fd->state |= XCOMM_FD_SERVER;
  fd->activity_ms = now_ms();
  // From here on the negotiation functions treat this endpoint as the server side.
  endp->state |= XCOMM_ENDP_LISTEN;
  return 0;
}

}  // namespace xcomm_detail

int xcomm_endp_listen(xcomm_ctx_t*, xcomm_endp_t* endp) {
  ost_mutex_lock(&endp->lock);
  int rc = endp_listen_locked(endp);
  ost_mutex_unlock(&endp->lock);
  return rc;
}

// Returns 0 on each path, so one failed accept does not stop the caller, and the caller cannot
// tell from the result whether a connection was added.
int xcomm_accept(xcomm_endp_t* endp, xcomm_fd_t* listener) {
  const char* fn = "xcomm_accept";
  struct sockaddr_in ra;
  socklen_t rlen = sizeof(ra);
  // accept4 sets both flags together with creating the socket, leaving no moment when a fork and
  // exec in another thread could inherit it. On Linux the listener's non-blocking mode is not
  // passed on, so it is asked for here.
  int s = accept4(listener->sock, reinterpret_cast<struct sockaddr*>(&ra), &rlen,
                  SOCK_CLOEXEC | SOCK_NONBLOCK);
  char et[128];
  if (s < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) {
      return 0;  // the connection went away before we took it
    }
    STDMSG_LOG_ERROR(2, "%s: accept failed - error %d:%s", fn, e, errtext(e, et, sizeof(et)));
    // These errors mean a wrong argument or descriptor, not trouble on the network, so they are
    // treated as a programming error.
    PGN_ASSERT(e != EFAULT && e != EINVAL && e != EBADF && e != ENOTSOCK);
    // After an error such as EMFILE the connection stays queued and the listener stays readable;
    // without a pause the caller could spin on it.
    pause_units(1);
    return 0;
  }
  struct sockaddr_in la;
  socklen_t llen = sizeof(la);
  // The listener may be bound to a wildcard address. The connection's own local address is needed
  // later, when the server decides whether to answer with TLS.
  if (getsockname(s, reinterpret_cast<struct sockaddr*>(&la), &llen) != 0) {
    int e = errno;
    STDMSG_LOG_ERROR(2, "%s: getsockname failed - error %d:%s", fn, e, errtext(e, et, sizeof(et)));
    close(s);
    return 0;
  }
  xcomm_fd_t* fd = xcomm_get_fd(endp);
  // With no descriptor record available the new socket is closed, which the client sees as a close
  // without an answer.
  if (fd == nullptr) {
    STDMSG_LOG_ERROR(2, "%s: xcomm_get_fd failed - free_fds[%d]", fn,
                     static_cast<int>(endp->free_fds));
    close(s);
    return 0;
  }
  fd->sock = s;
  fd->local.addr = la;
  fd->local.port = ntohs(la.sin_port);
  fd->local.addrlen = sizeof(la);
  fd->remote.addr = ra;
  fd->remote.port = ntohs(ra.sin_port);
  fd->remote.addrlen = sizeof(ra);
  fd->activity_ms = now_ms();
  // Addresses, time and state are filled in before the record joins the active list, so a walk
  // over that list does not meet a half-built connection. Negotiation happens in later passes, not
  // here.
  fd->state = XCOMM_FD_NEGOTIATING;
  xcomm_insert_activefd(endp, fd);
  char lt[64], rt[64];
  STDMSG_LOG_INFO("%s: accepted connection local: %s remote: %s", fn,
                  xcomm_svc_to_name(&fd->local, lt, sizeof(lt)),
                  xcomm_svc_to_name(&fd->remote, rt, sizeof(rt)));
  return 0;
}
