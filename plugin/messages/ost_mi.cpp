#include "plugin/messages/ost_mi.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <set>

#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_config.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/xcomm_ssl.h"

namespace {

const char kSource[] = "lib/ost_mi";
enum { kLogError = 3, kLogWarning = 4, kLogDebug = 7 };

void client_log(const ost_mi_client_t* c, int level, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void client_log(const ost_mi_client_t* c, int level, unsigned long line, const char* fmt, ...) {
  if (c == nullptr || c->log_fn == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  c->log_fn(c->log_ctx, level, kSource, line, "%s", text);
}

#define MI_LOG(c, level, ...) client_log((c), (level), __LINE__, __VA_ARGS__)

ost_mi_client_t* owner_of(xcomm_endp_t* endp) { return static_cast<ost_mi_client_t*>(endp->owner); }

// Frees what the transport still holds for us after a shutdown: messages
// cancelled onto the completed list.
void drain_completed(xcomm_endp_t* endp) {
  for (xcomm_msg_t* m = endp->completed.head; m != nullptr;) {
    xcomm_msg_t* next = m->next;
    if (m->rmsg != nullptr) xcomm_release_msg(m->rmsg);
    xcomm_release_msg(m);
    m = next;
  }
  endp->completed.head = endp->completed.tail = nullptr;
  endp->completed_cnt = 0;
}

// True when the transport no longer holds `m` (it is neither pending nor on
// the completed list), so its owner may free it.
bool released_by_transport(xcomm_endp_t* endp, xcomm_msg_t* m) {
  ost_mutex_lock(&endp->lock);
  bool held = m->pmsg != nullptr;
  for (xcomm_msg_t* c = endp->completed.head; c != nullptr && !held; c = c->next) {
    held = c == m;
  }
  ost_mutex_unlock(&endp->lock);
  return !held;
}

// True the first time a server is seen answering plain although TLS is
// configured: the warning is said once per server, not once per session.
// The set is an object of the library, not a pointer to the heap, so
// unloading the plug-in (after its last terminate) frees it.
bool first_downgrade_of(const std::string& server) {
  static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  static std::set<std::string> warned;
  pthread_mutex_lock(&mu);
  bool first = warned.insert(server).second;
  pthread_mutex_unlock(&mu);
  return first;
}

void lock_rpc(ost_mi_client_t* c) {
#if KORVANE_MT
  ost_mutex_lock(&c->rpc_lock);
#else
  (void)c;
#endif
}

void unlock_rpc(ost_mi_client_t* c) {
#if KORVANE_MT
  ost_mutex_unlock(&c->rpc_lock);
#else
  (void)c;
#endif
}

// The exchange shared by XDR requests and pings.
int exchange(ost_mi_client_t* c, uint8_t type, char* request, size_t request_len, char* reply,
             size_t reply_len, int timeout_ms) {
  const bool xdr = type == OST_MI_TYPE_XDR;
  if (request_len > OST_MI_PAYLOAD_SIZE || reply_len > OST_MI_PAYLOAD_SIZE) {
    MI_LOG(c, kLogWarning, "request size (%d), exceeds limit (%d)",
           static_cast<int>(request_len > reply_len ? request_len : reply_len),
           OST_MI_PAYLOAD_SIZE);
    return DM_ERR_BADMSG;
  }
  ost_mi_req_t* req = new (std::nothrow) ost_mi_req_t;
  if (req == nullptr) return DM_ERR_NOMEM;
  memset(req, 0, sizeof(*req));
  req->type = type;
  if (request_len > 0) memcpy(req->payload, request, request_len);

  xcomm_msg_t* msg = xcomm_msg_create(OST_MI_MSG_SIZE);
  if (msg == nullptr) {
    delete req;
    return DM_ERR_NOMEM;
  }
  ost_mi_encode(req, xcomm_msg_payload(msg));

  // Pings take the exchange lock as well: two threads waiting on the one
  // endpoint could each collect the other's reply and then wait forever for
  // traffic that never comes.
  lock_rpc(c);
  c->bad_reply.store(false);
  int rc = ost_mi_sync_rpc(c, msg, timeout_ms);
  bool bad_reply = c->bad_reply.exchange(false);
  unlock_rpc(c);

  if (rc < 0) {
    MI_LOG(c, kLogWarning, "ost_mi_sync_rpc failed - [%d]", rc);
    if (bad_reply) {
      MI_LOG(c, kLogError, "malformed reply refused, connection closed");
      rc = XCOMM_ERR_BADMSG;
    }
    // A request the transport still holds is freed with the endpoint.
    if (released_by_transport(&c->endp, msg)) {
      if (msg->rmsg != nullptr) xcomm_release_msg(msg->rmsg);
      xcomm_release_msg(msg);
    }
    delete req;
    return rc;
  }
  if (msg->status == XCOMM_STS_CANCELLED || msg->rmsg == nullptr) {
    if (bad_reply) {
      MI_LOG(c, kLogError, "req %p refused a malformed reply", static_cast<void*>(msg));
      rc = XCOMM_ERR_BADMSG;
    } else {
      MI_LOG(c, kLogError, "req %p cancelled", static_cast<void*>(msg));
      rc = XCOMM_ERR_DROPPED;
    }
    if (msg->rmsg != nullptr) xcomm_release_msg(msg->rmsg);
    xcomm_release_msg(msg);
    delete req;
    return rc;
  }

  xcomm_msg_t* rmsg = msg->rmsg;
  // The allocation callback admits nothing else; checked again here because
  // a short reply must never be read past its end.
  if (rmsg->sgl_ents != 1 || rmsg->sgl[0].iov_len != OST_MI_MSG_SIZE) {
    MI_LOG(c, kLogError, "reply of %u bytes refused",
           static_cast<unsigned>(rmsg->sgl_ents == 1 ? rmsg->sgl[0].iov_len : 0));
    xcomm_release_msg(rmsg);
    xcomm_release_msg(msg);
    delete req;
    return XCOMM_ERR_BADMSG;
  }
  ost_mi_decode(req, static_cast<const unsigned char*>(rmsg->sgl[0].iov_base));
  if (req->type != type) {
    // A ping's answer to an XDR request (or the reverse) carries nothing
    // the caller could decode.
    MI_LOG(c, kLogError, "reply of type %d to a request of type %d refused",
           static_cast<int>(req->type), static_cast<int>(type));
    xcomm_release_msg(rmsg);
    xcomm_release_msg(msg);
    delete req;
    return XCOMM_ERR_BADMSG;
  }
  int status = req->status;
  if (status != 0) {
    MI_LOG(c, kLogWarning, "failed - [%d]", status);
  } else {
    MI_LOG(c, kLogDebug, "%s", xdr ? "ost_mi_xdr_req ok" : "ost_mi_ping_req ok");
  }
  if (reply != nullptr && reply_len > 0) memcpy(reply, req->payload, reply_len);
  xcomm_release_msg(rmsg);
  xcomm_release_msg(msg);
  delete req;
  return status;
}

}  // namespace

void ost_mi_encode(const ost_mi_req_t* req, unsigned char* wire) {
  wire[0] = req->type;
  wire[1] = req->spare;
  xcomm_hton16(nullptr, wire + 2, &req->status);
  xcomm_hton64(nullptr, wire + 4, &req->spare64);
  memcpy(wire + OST_MI_HDR_SIZE, req->payload, OST_MI_PAYLOAD_SIZE);
}

void ost_mi_decode(ost_mi_req_t* req, const unsigned char* wire) {
  req->type = wire[0];
  req->spare = wire[1];
  xcomm_ntoh16(nullptr, &req->status, wire + 2);
  xcomm_ntoh64(nullptr, &req->spare64, wire + 4);
  memcpy(req->payload, wire + OST_MI_HDR_SIZE, OST_MI_PAYLOAD_SIZE);
}

ost_mi_client_t* ost_mi_session(const char* host, int port, void* log_ctx, ost_mi_log_fn_t log_fn,
                                const char* ssl_config_path, bool encryption_required, int* err) {
  PGN_ASSERT(err != nullptr);
  *err = 0;
  ost_mi_client_t* c = new (std::nothrow) ost_mi_client_t;
  if (c == nullptr) {
    *err = DM_ERR_NOMEM;
    return nullptr;
  }
  memset(&c->ctx, 0, sizeof(c->ctx));
  memset(&c->endp, 0, sizeof(c->endp));
  c->log_fn = log_fn;
  c->log_ctx = log_ctx;
  c->ssl_config_path = ssl_config_path != nullptr ? ssl_config_path : "";
  c->bad_reply.store(false);
  // The configuration's REPLY_TIMEOUT; its default is OST_MI_REPLY_TIMEOUT_MS.
  c->reply_timeout_ms =
      pgn_config.reply_timeout > 0 ? pgn_config.reply_timeout * 1000 : OST_MI_REPLY_TIMEOUT_MS;
  ost_mutex_init(&c->rpc_lock);

  const char* step = nullptr;
  int rc = xcomm_ctx_init(&c->ctx);
  bool ctx_up = rc == 0;
  bool endp_up = false;
  if (rc != 0) {
    step = "xcomm_ctx_init failed";
  } else if ((rc = xcomm_endp_init(&c->ctx, &c->endp, "", 1, 256,
                                   static_cast<short>(htons(OST_MI_DEFAULT_PORT)), 0)) != 0) {
    step = "xcomm_endp_init failed";
  } else {
    endp_up = true;
    c->endp.msgs_per_call = 1;
    if (!c->ssl_config_path.empty()) {
      rc = xcomm_ssl_initialize_config(c->ssl_config_path.c_str(), &c->endp);
      if (rc != 0) {
        step = "xcomm_ssl_initialize_config failed";
      } else if (encryption_required) {
        c->endp.tls_flags |= XCOMM_TLS_REQUIRED;
      }
    }
  }
  if (step == nullptr) {
    std::string address = (port != 0 ? std::to_string(port) : std::string("ost_mi_client")) + "@" +
                          (host != nullptr ? host : "");
    c->endp.owner = c;
    c->endp.alloc_cb = ost_mi_msg_alloc;
    c->endp.peek_sz = XCOMM_HDR_SIZE + OST_MI_HDR_SIZE;
    // Nothing bigger than one OST-MI message is ever read from the service.
    c->endp.max_payload = OST_MI_MSG_SIZE;
    // The service only ever answers: whatever else it sends is dropped, not
    // kept until shutdown.
    c->endp.max_unsolicited = 0;
    rc = xcomm_endp_open(&c->ctx, &c->endp, address.c_str());
    if (rc != 0) step = "xcomm_endp_open failed";
  }
  if (step != nullptr) {
    // The transport's cause (certificates, a plain answer while TLS is
    // required) reaches the host in this line; the code alone says only
    // that the negotiation failed.
    std::string cause =
        endp_up && c->endp.failure[0] != '\0' ? std::string(": ") + c->endp.failure : std::string();
    if (ctx_up) xcomm_ctx_shutdown(&c->ctx);
    if (endp_up) drain_completed(&c->endp);
    char text[512];
    snprintf(text, sizeof(text), "%s: %s%s", step, dm_strerror(rc), cause.c_str());
    if (log_fn != nullptr) log_fn(log_ctx, kLogError, kSource, __LINE__, "%s", text);
    ost_mutex_destroy(&c->rpc_lock);
    delete c;
    *err = rc != 0 ? rc : XCOMM_ERR_ENDP;
    return nullptr;
  }
  if (c->endp.plain_despite_tls) {
    // TLS is offered whenever a TLS directory is named; the user set it up
    // only when the directory holds a certificate. Without one a plain
    // session is what was asked for: the log notes it, the host hears
    // nothing.
    const bool user_tls =
        c->endp.ssl_cert_file != nullptr && access(c->endp.ssl_cert_file, R_OK) == 0;
    if (!user_tls) {
      MI_LOG(c, kLogDebug, "connection to %s is plain (no certificate in %s)", c->endp.name,
             c->ssl_config_path.c_str());
    } else if (first_downgrade_of(c->endp.name)) {
      MI_LOG(c, kLogWarning,
             "connection to %s is not encrypted: the server chose plain although TLS is "
             "configured (ENCRYPTION_REQUIRED=0 allows it); login and data travel in clear",
             c->endp.name);
    }
  }
  return c;
}

void ost_mi_shutdown(ost_mi_client_t* client) {
  PGN_ASSERT(client != nullptr);
  int rc = xcomm_ctx_shutdown(&client->ctx);
  if (rc != 0) MI_LOG(client, kLogWarning, "xcomm_ctx_shutdown failed - [%d]", rc);
  drain_completed(&client->endp);
  ost_mutex_destroy(&client->rpc_lock);
  delete client;
}

int ost_mi_xdr_req(ost_mi_client_t* client, char* request, size_t request_len, char* reply,
                   size_t reply_len) {
  return exchange(client, OST_MI_TYPE_XDR, request, request_len, reply, reply_len, 0);
}

int ost_mi_xdr_req_within(ost_mi_client_t* client, char* request, size_t request_len, char* reply,
                          size_t reply_len, int timeout_ms) {
  return exchange(client, OST_MI_TYPE_XDR, request, request_len, reply, reply_len, timeout_ms);
}

int ost_mi_ping_req(ost_mi_client_t* client, char* request, size_t request_len, char* reply,
                    size_t reply_len) {
  return exchange(client, OST_MI_TYPE_PING, request, request_len, reply, reply_len, 0);
}

int ost_mi_sync_rpc(ost_mi_client_t* client, xcomm_msg_t* msg, int timeout_ms) {
  if (timeout_ms <= 0) timeout_ms = client->reply_timeout_ms;
  msg->hdr.type = XCOMM_MSG_REQUEST;
  int rc;
  while ((rc = xcomm_send_msg(&client->ctx, &client->endp, msg, 0)) == XCOMM_ERR_BUSY) {
  }
  if (rc < 0) return rc;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    // Waits in slices of at most a second, so that the bound holds.
    int64_t slice = left < 1000 ? left : 1000;
    struct timeval tv = {static_cast<time_t>(slice / 1000),
                         static_cast<suseconds_t>((slice % 1000) * 1000)};
    xcomm_msg_t* got = msg;
    rc = xcomm_endp_wait(&client->ctx, &client->endp, &got, &tv, 1);
    if (rc == 0) return 0;
    // An interrupted or idle pass leaves the request pending: keep waiting.
    if ((rc == XCOMM_ERR_INTR || rc == XCOMM_ERR_TIMEOUT) &&
        !released_by_transport(&client->endp, msg)) {
      continue;
    }
    return rc;
  }
  // No reply in time. The connection goes: a reply arriving later would
  // otherwise be taken for the next request's.
  MI_LOG(client, kLogError, "no reply within %d ms, connection closed", timeout_ms);
  ost_mutex_lock(&client->endp.lock);
  for (xcomm_fd_t* fd = client->endp.active_list.head; fd != nullptr;) {
    xcomm_fd_t* next = fd->next;
    xcomm_fd_shutdown(&client->endp, fd);
    fd = next;
  }
  ost_mutex_unlock(&client->endp.lock);
  xcomm_msg_t* got = msg;
  xcomm_endp_wait(&client->ctx, &client->endp, &got, XCOMM_QUEUE_POLL, 0);
  return XCOMM_ERR_TIMEOUT;
}

xcomm_msg_t* ost_mi_msg_alloc(xcomm_endp_t* endp, xcomm_fd_t*, xcomm_hdr_t* wire) {
  ost_mi_client_t* c = owner_of(endp);
  xcomm_hdr_t h;
  xcomm_ntoh_hdr(endp, &h, wire);
  uint32_t size = xcomm_hdr_size(&h);
  if (h.type != XCOMM_MSG_ACK) {
    // Anything but a whole OST-MI message would be read past its end by the
    // exchange: refuse it here, which closes the connection.
    if (size != OST_MI_MSG_SIZE) {
      MI_LOG(c, kLogWarning, "bad msg size[%u]", size);
      if (c != nullptr) c->bad_reply.store(true);
      return nullptr;
    }
    const unsigned char* mi = reinterpret_cast<const unsigned char*>(wire) + XCOMM_HDR_SIZE;
    if (mi[0] != OST_MI_TYPE_XDR && mi[0] != OST_MI_TYPE_PING) {
      MI_LOG(c, kLogWarning, "bad msg[%d]", mi[0]);
      if (c != nullptr) c->bad_reply.store(true);
      return nullptr;
    }
  }
  xcomm_msg_t* m = xcomm_msg_create(size);
  if (m != nullptr) m->hdr = h;
  return m;
}

void ost_mi_msg_release(ost_mi_client_t* client, xcomm_msg_t* msg) {
  PGN_ASSERT(client != nullptr && msg != nullptr);
  if (msg->hdr.type != XCOMM_MSG_ACK && msg->ctx != nullptr) {
    MI_LOG(client, kLogWarning, "msg->ctx not NULL!");
  }
  xcomm_release_msg(msg);
}

const char* ost_mi_ssl_config_path(ost_mi_client_t* client) {
  return client->ssl_config_path.c_str();
}

bool ost_mi_client_is_connected(ost_mi_client_t* client) { return client->endp.active_fds > 0; }

std::string ost_mi_client_remote_addr(const ost_mi_client_t* client) {
  if (client->endp.fds == nullptr) return std::string();
  return xcomm_svc_ip_address(&client->endp.fds[0].remote);
}
