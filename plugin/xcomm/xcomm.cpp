#include "plugin/xcomm/xcomm.h"

#include <arpa/inet.h>
#include <errno.h>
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
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/util.h"
#include "plugin/xcomm/resolver.h"
#include "plugin/xcomm/xcomm_ssl.h"

namespace {

std::atomic<uint64_t> g_msgs_created{0};
std::atomic<uint64_t> g_msgs_released{0};
std::atomic<unsigned> g_retry_unit_ms{1000};

// Server sockets give up on a negotiation after this long without select.
constexpr int kSelectStallSeconds = 120;
constexpr int kBindTries = 5;

// Internal result of the header phase: more bytes are needed (or there is
// nothing to do on this socket for now).
constexpr int kWaitMore = 1;

template <class T>
void list_append(xcomm_list_t<T>* l, T* n) {
  n->next = nullptr;
  n->prev = l->tail;
  if (l->tail != nullptr) {
    l->tail->next = n;
  } else {
    l->head = n;
  }
  l->tail = n;
}

template <class T>
void list_remove(xcomm_list_t<T>* l, T* n) {
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    l->head = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    l->tail = n->prev;
  }
  n->next = nullptr;
  n->prev = nullptr;
}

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
  struct timespec req = {static_cast<time_t>(ms / 1000),
                         static_cast<long>((ms % 1000) * 1000000)};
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
int build_iov(struct iovec* iov, unsigned char* head, xcomm_msg_t* m,
              uint32_t skip, size_t split) {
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

}  // namespace

// ---------------------------------------------------------------------------
// Byte-order codec.

void xcomm_hton8(xcomm_endp_t*, void* wire, const void* host) {
  memcpy(wire, host, 1);
}
void xcomm_ntoh8(xcomm_endp_t*, void* host, const void* wire) {
  memcpy(host, wire, 1);
}
void xcomm_hton16(xcomm_endp_t*, void* wire, const void* host) {
  uint16_t v;
  memcpy(&v, host, 2);
  v = __builtin_bswap16(v);
  memcpy(wire, &v, 2);
}
void xcomm_ntoh16(xcomm_endp_t* e, void* host, const void* wire) {
  xcomm_hton16(e, host, wire);
}
void xcomm_hton32(xcomm_endp_t*, void* wire, const void* host) {
  uint32_t v;
  memcpy(&v, host, 4);
  v = __builtin_bswap32(v);
  memcpy(wire, &v, 4);
}
void xcomm_ntoh32(xcomm_endp_t* e, void* host, const void* wire) {
  xcomm_hton32(e, host, wire);
}
void xcomm_hton64(xcomm_endp_t*, void* wire, const void* host) {
  uint64_t v;
  memcpy(&v, host, 8);
  v = __builtin_bswap64(v);
  memcpy(wire, &v, 8);
}
void xcomm_ntoh64(xcomm_endp_t* e, void* host, const void* wire) {
  xcomm_hton64(e, host, wire);
}
void xcomm_htonpage(xcomm_endp_t*, void* wire, const void* host) {
  memcpy(wire, host, XCOMM_PAGE_SIZE);
}
void xcomm_ntohpage(xcomm_endp_t*, void* host, const void* wire) {
  memcpy(host, wire, XCOMM_PAGE_SIZE);
}

void xcomm_hton_hdr(xcomm_endp_t* e, void* wire, const xcomm_hdr_t* h) {
  unsigned char* w = static_cast<unsigned char*>(wire);
  xcomm_hton8(e, w + 0, &h->type);
  xcomm_hton8(e, w + 1, &h->sz_u);
  xcomm_hton16(e, w + 2, &h->sz_l);
  xcomm_hton16(e, w + 4, &h->rpc_id);
  xcomm_hton16(e, w + 6, &h->msg_id);
  xcomm_hton32(e, w + 8, &h->seq_no);
  xcomm_hton32(e, w + 12, &h->gen_no);
  xcomm_hton64(e, w + 16, &h->tag);
}

void xcomm_ntoh_hdr(xcomm_endp_t* e, xcomm_hdr_t* h, const void* wire) {
  const unsigned char* w = static_cast<const unsigned char*>(wire);
  xcomm_ntoh8(e, &h->type, w + 0);
  xcomm_ntoh8(e, &h->sz_u, w + 1);
  xcomm_ntoh16(e, &h->sz_l, w + 2);
  xcomm_ntoh16(e, &h->rpc_id, w + 4);
  xcomm_ntoh16(e, &h->msg_id, w + 6);
  xcomm_ntoh32(e, &h->seq_no, w + 8);
  xcomm_ntoh32(e, &h->gen_no, w + 12);
  xcomm_ntoh64(e, &h->tag, w + 16);
}

uint32_t xcomm_hdr_size(const xcomm_hdr_t* h) {
  return (static_cast<uint32_t>(h->sz_u) << 16) | h->sz_l;
}

void xcomm_hdr_set_size(xcomm_hdr_t* h, uint32_t size) {
  h->sz_u = static_cast<uint8_t>((size >> 16) & 0xff);
  h->sz_l = static_cast<uint16_t>(size & 0xffff);
}

// ---------------------------------------------------------------------------
// Messages: create, check, destroy.

xcomm_msg_t* xcomm_msg_create(uint32_t size) {
  if (size > XCOMM_MAX_PAYLOAD) return nullptr;
  xcomm_msg_t* m =
      static_cast<xcomm_msg_t*>(calloc(1, sizeof(xcomm_msg_t) + size));
  if (m == nullptr) return nullptr;
  xcomm_hdr_set_size(&m->hdr, size);
  m->magic = XCOMM_MSG_MAGIC;
  if (size > 0) {
    m->sgl[0].iov_base = xcomm_msg_payload(m);
    m->sgl[0].iov_len = size;
    m->sgl_ents = 1;
  }
  g_msgs_created.fetch_add(1, std::memory_order_relaxed);
  return m;
}

xcomm_msg_t* xcomm_alloc_msg(xcomm_endp_t* endp, xcomm_fd_t*,
                             xcomm_hdr_t* wire) {
  xcomm_hdr_t h;
  xcomm_ntoh_hdr(endp, &h, wire);
  xcomm_msg_t* m = xcomm_msg_create(xcomm_hdr_size(&h));
  if (m != nullptr) m->hdr = h;
  return m;
}

void xcomm_msg_reply_to(xcomm_msg_t* reply, const xcomm_msg_t* request) {
  reply->hdr.type = XCOMM_MSG_REPLY;
  reply->hdr.rpc_id = request->hdr.rpc_id;
  reply->hdr.tag = request->hdr.tag;
  reply->fd = request->fd;
  reply->fd_gen = request->fd_gen;
}

int xcomm_release_msg(xcomm_msg_t* msg) {
  PGN_ASSERT(msg->magic == 0xfeedface);
  msg->magic = ~XCOMM_MSG_MAGIC;
  free(msg);
  g_msgs_released.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

uint64_t xcomm_msgs_created() { return g_msgs_created.load(); }
uint64_t xcomm_msgs_released() { return g_msgs_released.load(); }

int xcomm_get_hdr_size(xcomm_endp_t*) { return XCOMM_HDR_SIZE; }

char* xcomm_format_msg(xcomm_msg_t* msg, char* buf, int len) {
  if (len <= 0) return buf;
  snprintf(buf, static_cast<size_t>(len),
           "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] "
           "seq_no[%d] fd[%p] sgl_ents[%d], status[%d] retries[%d], flag[%d]",
           static_cast<void*>(msg), msg->hdr.type,
           static_cast<int>(xcomm_hdr_size(&msg->hdr)),
           static_cast<unsigned long long>(msg->hdr.tag), msg->hdr.msg_id,
           msg->hdr.rpc_id, static_cast<int>(msg->hdr.seq_no),
           static_cast<void*>(msg->fd), msg->sgl_ents,
           static_cast<int>(msg->status), static_cast<int>(msg->retries),
           static_cast<int>(msg->flag));
  buf[len - 1] = '\0';
  return buf;
}

void xcomm_set_retry_unit_ms(unsigned ms) { g_retry_unit_ms.store(ms); }
unsigned xcomm_retry_unit_ms() { return g_retry_unit_ms.load(); }

// ---------------------------------------------------------------------------
// Addresses.

int xcomm_name_to_svc(xcomm_endp_t* endp, xcomm_svc_t* svc, const char* name) {
  memset(svc, 0, sizeof(*svc));
  svc->addr.sin_family = AF_INET;
  svc->addr.sin_addr.s_addr = htonl(INADDR_ANY);
  svc->addrlen = sizeof(struct sockaddr_in);
  if (name == nullptr || name[0] == '\0') return 0;

  std::string text(name);
  std::string host;
  uint16_t port = 0;
  size_t at = text.find('@');
  if (at != std::string::npos) {
    if (at == 0) return 0;
    std::string service = text.substr(0, at);
    host = text.substr(at + 1);
    bool digits = service.find_first_not_of("0123456789") == std::string::npos;
    unsigned long number = digits ? strtoul(service.c_str(), nullptr, 10) : 0;
    if (digits && number > 65535) {
      STDMSG_LOG_ERROR(1, "%s: port %s out of range in '%s'", __func__,
                       service.c_str(), name);
      return XCOMM_ERR_NAME;
    }
    if (digits && number != 0) {
      port = static_cast<uint16_t>(number);
    } else {
      struct addrinfo hints;
      memset(&hints, 0, sizeof(hints));
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      hints.ai_flags = AI_PASSIVE;
      struct addrinfo* res = nullptr;
      if (xcomm_resolver().getaddrinfo(nullptr, service.c_str(), &hints, &res) == 0 &&
          res != nullptr) {
        port = ntohs(reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_port);
      }
      if (res != nullptr) xcomm_resolver().freeaddrinfo(res);
      if (port == 0) {
        port = endp != nullptr ? ntohs(endp->default_port) : 0;
        STDMSG_LOG_INFO(
            "%s: using default port %d since we could not find the specified "
            "port in '/etc/services'",
            __func__, port);
        if (port == 0) return XCOMM_ERR_NAME;
      }
    }
    svc->addr.sin_port = htons(port);
    svc->port = port;
    if (host.empty()) return 0;
  } else {
    host = text;
  }

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  char port_text[8];
  snprintf(port_text, sizeof(port_text), "%u", port);
  struct addrinfo* res = nullptr;
  int rc = xcomm_resolver().getaddrinfo(host.c_str(), port_text, &hints, &res);
  if (rc != 0 || res == nullptr) {
    STDMSG_LOG_ERROR(0, "%s: cannot resolve '%s': %s", __func__, host.c_str(),
                     rc != 0 ? gai_strerror(rc) : "no address");
    if (res != nullptr) xcomm_resolver().freeaddrinfo(res);
    return XCOMM_ERR_NAME;
  }
  memcpy(&svc->addr, res->ai_addr, sizeof(struct sockaddr_in));
  svc->port = port;
  xcomm_resolver().freeaddrinfo(res);
  return 0;
}

char* xcomm_svc_to_name(const xcomm_svc_t* svc, char* buf, int size) {
  if (size <= 0) return buf;
  char ip[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &svc->addr.sin_addr, ip, sizeof(ip)) == nullptr) {
    int e = errno;
    char et[128];
    snprintf(buf, static_cast<size_t>(size),
             "inet_ntop failed: errno: %d, errmsg: %s", e,
             errtext(e, et, sizeof(et)));
    return buf;
  }
  snprintf(buf, static_cast<size_t>(size), "%d@%s",
           static_cast<int>(svc->port), ip);
  return buf;
}

std::string xcomm_svc_ip_address(const xcomm_svc_t* svc) {
  try {
    char buf[128];
    std::string text = xcomm_svc_to_name(svc, buf, sizeof(buf));
    size_t at = text.find('@');
    if (at == std::string::npos) return std::string();
    return text.substr(at + 1);
  } catch (const std::exception& e) {
    STDMSG_LOG_INFO("Exception in %s: %s.", __func__, e.what());
    return std::string();
  }
}

int xcomm_is_remote(const xcomm_svc_t* svc) {
  char ip[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &svc->addr.sin_addr, ip, sizeof(ip)) == nullptr) {
    int e = errno;
    char et[128];
    STDMSG_LOG_ERROR(0, "inet_ntop failed: errno: %d, errmsg: %s", e,
                     errtext(e, et, sizeof(et)));
    return 1;
  }
  STDMSG_LOG_TRACE("%s: Service address %s ", __func__, ip);
  return strcmp(ip, "127.0.0.1") != 0;
}

// ---------------------------------------------------------------------------
// Socket slots.

xcomm_fd_t* xcomm_get_fd(xcomm_endp_t* endp) {
  xcomm_fd_t* fd = endp->free_list.head;
  if (fd == nullptr) return nullptr;
  PGN_ASSERT(fd->sock == -1);
  PGN_ASSERT(fd->endp == endp);
  PGN_ASSERT(fd->receive_state == 0);
  PGN_ASSERT(fd->send_state == 0);
  PGN_ASSERT(fd->version == 1);
  PGN_ASSERT(fd->state == 0);
  PGN_ASSERT(fd->next_recv == 0);
  PGN_ASSERT(fd->next_send == 0);
  PGN_ASSERT(fd->receive_msg == __null);
  PGN_ASSERT(fd->send_msg == __null);
  PGN_ASSERT(fd->peek_bytes_available == 0);
  list_remove(&endp->free_list, fd);
  endp->free_fds--;
  return fd;
}

void xcomm_insert_freefd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  uint32_t generation = fd->generation;
  memset(fd, 0, sizeof(*fd));
  fd->sock = -1;
  fd->endp = endp;
  fd->version = XCOMM_PROTO_VERSION;
  fd->generation = generation + 1;
  list_append(&endp->free_list, fd);
  endp->free_fds++;
}

void xcomm_insert_activefd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  PGN_ASSERT(!(fd->state & 0x01));
  list_append(&endp->active_list, fd);
  fd->state |= XCOMM_FD_ACTIVE;
  fd->activity = now_tv();
  endp->active_fds++;
  STDMSG_LOG_DETAIL("%s: endp[%p] fd[%d] ", __func__, static_cast<void*>(endp),
                    fd->sock);
}

void xcomm_remove_activefd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  PGN_ASSERT(fd->state & 0x01);
  list_remove(&endp->active_list, fd);
  fd->state &= ~XCOMM_FD_ACTIVE;
  fd->activity = now_tv();
  endp->active_fds--;
}

void xcomm_fd_set_object(xcomm_fd_t* fd, void* object) { fd->object = object; }
void* xcomm_fd_get_object(xcomm_fd_t* fd) { return fd->object; }

int xcomm_set_sockopts(int sock, xcomm_sock_opts_t* table) {
  for (xcomm_sock_opts_t* o = table; o->name != nullptr && o->name[0] != '\0';
       o++) {
    STDMSG_LOG_DEBUG("name=%s, opt=%d", o->name, o->optname);
    int value = o->value;
    int rc = setsockopt(sock, o->level, o->optname, &value, sizeof(value));
    if (rc != 0) {
      int e = errno;
      char et[128];
      STDMSG_LOG_ERROR(0,
                       "%s: setsockopt() - errno: %d, errmsg: %s rc = %d "
                       "name = %s val = %d",
                       __func__, e, errtext(e, et, sizeof(et)), rc, o->name,
                       value);
      return XCOMM_ERR_SOCKOPT;
    }
  }
  return 0;
}

xcomm_sock_opts_t xcomm_server_sock_opts[] = {
    {"SO_REUSEADDR", SO_REUSEADDR, SOL_SOCKET, 1},
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

xcomm_sock_opts_t xcomm_client_sock_opts[] = {
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

namespace {

// The configured options (dm_set_option), in their fixed order, each only
// when its value asks for it.
int set_config_sockopts(int sock) {
  xcomm_sock_opts_t table[7];
  int n = 0;
  int v = 0;
  dm_get_option(DM_OPT_RCVBUF, &v, 4);
  if (v > 0) table[n++] = {"SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, v};
  dm_get_option(DM_OPT_SNDBUF, &v, 4);
  if (v > 0) table[n++] = {"SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, v};
  dm_get_option(DM_OPT_NODELAY, &v, 4);
  if (v >= 0) table[n++] = {"TCP_NODELAY", TCP_NODELAY, IPPROTO_TCP, v ? 1 : 0};
  dm_get_option(DM_OPT_KEEPIDLE, &v, 4);
  if (v > 0) table[n++] = {"TCP_KEEPIDLE", TCP_KEEPIDLE, IPPROTO_TCP, v};
  dm_get_option(DM_OPT_KEEPCNT, &v, 4);
  if (v > 0) table[n++] = {"TCP_KEEPCNT", TCP_KEEPCNT, IPPROTO_TCP, v};
  dm_get_option(DM_OPT_KEEPINTVL, &v, 4);
  if (v > 0) table[n++] = {"TCP_KEEPINTVL", TCP_KEEPINTVL, IPPROTO_TCP, v};
  table[n] = {"", 0, 0, 0};
  int rc = xcomm_set_sockopts(sock, table);
  if (rc != 0) {
    int e = errno;
    char et[128];
    STDMSG_LOG_ERROR(0, "%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s",
                     __func__, e, errtext(e, et, sizeof(et)));
  }
  return rc;
}

void give_back_fd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  ost_mutex_lock(&endp->lock);
  xcomm_insert_freefd(endp, fd);
  ost_mutex_unlock(&endp->lock);
}

}  // namespace

int xcomm_socket(xcomm_endp_t* endp, xcomm_sock_opts_t* table,
                 const char* name) {
  ost_mutex_lock(&endp->lock);
  xcomm_fd_t* fd = xcomm_get_fd(endp);
  ost_mutex_unlock(&endp->lock);
  if (fd == nullptr) return XCOMM_ERR_NOCONN;

  int rc = xcomm_name_to_svc(endp, &fd->local, name);
  if (rc != 0) {
    give_back_fd(endp, fd);
    return rc;
  }
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    int e = errno;
    char et[128];
    STDMSG_LOG_ERROR(1, "%s: socket() - errno: %d, errmsg: %s", __func__, e,
                     errtext(e, et, sizeof(et)));
    give_back_fd(endp, fd);
    return XCOMM_ERR_SOCKET;
  }
  rc = xcomm_set_sockopts(sock, table);
  if (rc == 0) rc = set_config_sockopts(sock);
  if (rc != 0) {
    close(sock);
    give_back_fd(endp, fd);
    return rc;
  }

  if (name == nullptr || name[0] == '\0') {
    memset(&fd->local, 0, sizeof(fd->local));
    ost_mutex_lock(&endp->lock);
    fd->sock = sock;
    xcomm_insert_activefd(endp, fd);
    ost_mutex_unlock(&endp->lock);
    return 0;
  }

  ost_strlcpy(endp->name, name, sizeof(endp->name));
  for (int attempt = 0; attempt < kBindTries; attempt++) {
    if (attempt > 0) pause_units(2 * attempt);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&fd->local.addr),
             sizeof(struct sockaddr_in)) == 0) {
      socklen_t len = sizeof(struct sockaddr_in);
      if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&fd->local.addr),
                      &len) != 0) {
        int e = errno;
        char et[128];
        STDMSG_LOG_ERROR(1, "%s: getsockname - errno: %d, errmsg: %s",
                         __func__, e, errtext(e, et, sizeof(et)));
        close(sock);
        give_back_fd(endp, fd);
        return XCOMM_ERR_NAME;
      }
      fd->local.port = ntohs(fd->local.addr.sin_port);
      fd->local.addrlen = sizeof(struct sockaddr_in);
      char lt[64];
      STDMSG_LOG_TRACE("%s: bound to %s", __func__,
                       xcomm_svc_to_name(&fd->local, lt, sizeof(lt)));
      ost_mutex_lock(&endp->lock);
      fd->sock = sock;
      xcomm_insert_activefd(endp, fd);
      ost_mutex_unlock(&endp->lock);
      return 0;
    }
    int e = errno;
    char et[128];
    STDMSG_LOG_ERROR(2, "%s: bind failed - errno: %d, errmsg: %s ", __func__, e,
                     errtext(e, et, sizeof(et)));
  }
  close(sock);
  give_back_fd(endp, fd);
  return XCOMM_ERR_BIND;
}

int xcomm_close(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  (void)endp;
  char lt[64];
  char rt[64];
  STDMSG_LOG_INFO("%s: closing connection local: %s remote: %s", __func__,
                  xcomm_svc_to_name(&fd->local, lt, sizeof(lt)),
                  xcomm_svc_to_name(&fd->remote, rt, sizeof(rt)));
  xcomm_ssl_shutdown(fd, 0);
  if (fd->sock >= 0) close(fd->sock);
  fd->sock = -1;
  return 0;
}

int xcomm_recvmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, struct msghdr* msg,
                  int flags, int* err) {
  *err = 0;
  if (fd->ssl != nullptr) return xcomm_ssl_recvmsg(endp, fd, msg, flags, err);
  ssize_t n = recvmsg(fd->sock, msg, flags);
  if (n < 0) {
    *err = errno;
    return XCOMM_ERR_RCV;
  }
  return static_cast<int>(n);
}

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
  return 0;
}

namespace {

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

}  // namespace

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

int xcomm_endp_init(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* name,
                    int conns, int oreqs, short port, int) {
  PGN_ASSERT(ctx);
  PGN_ASSERT(endp);
  PGN_ASSERT(conns);
  PGN_ASSERT(oreqs);
  PGN_ASSERT(24 == xcomm_get_hdr_size(endp));

  memset(endp, 0, sizeof(*endp));
  ost_mutex_init(&endp->lock);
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

  endp->fds = static_cast<xcomm_fd_t*>(
      calloc(static_cast<size_t>(endp->nfds), sizeof(xcomm_fd_t)));
  endp->slots = static_cast<xcomm_pmsg_t*>(
      calloc(static_cast<size_t>(oreqs), sizeof(xcomm_pmsg_t)));
  if (endp->fds == nullptr || endp->slots == nullptr) {
    free(endp->fds);
    free(endp->slots);
    endp->fds = nullptr;
    endp->slots = nullptr;
    ost_mutex_destroy(&endp->lock);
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
  int rc = xcomm_socket(
      endp, server ? xcomm_server_sock_opts : xcomm_client_sock_opts, name);
  if (rc != 0) {
    free(endp->fds);
    free(endp->slots);
    endp->fds = nullptr;
    endp->slots = nullptr;
    ost_mutex_destroy(&endp->lock);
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

namespace {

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

}  // namespace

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
  ost_mutex_destroy(&endp->lock);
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
      if ((fd->state & XCOMM_FD_ACTIVE) &&
          (fd->state & (XCOMM_FD_SERVER | XCOMM_FD_CONNECTED))) {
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
        if (fd->receive_state == XCOMM_RCV_TLS_ACCEPT &&
            m->hdr.type != XCOMM_MSG_NEGOTIATE) {
          continue;
        }
        next = m;
        break;
      }
      if (next == nullptr) {
        STDMSG_LOG_TRACE("%s: exit: s:%p : %d ", __func__,
                         static_cast<void*>(fd), 0);
        return 0;
      }
      if (cnt >= endp->msgs_per_call) {
        STDMSG_LOG_TRACE("%s: exit: s:%p: XCOMM_ERR_PARTIAL_WRITE cnt=%d",
                         __func__, static_cast<void*>(fd), cnt);
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      if (next->retries != 0) {
        STDMSG_LOG_DETAIL("resending msg_p(%p), seq_no=%d",
                          static_cast<void*>(next),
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
    STDMSG_LOG_DETAIL("%s: calling xcomm_sendmsg, type=%d, msg_id=%d, "
                      "rpc_id=%d, seq_no=%d",
                      __func__, m->hdr.type, m->hdr.msg_id, m->hdr.rpc_id,
                      static_cast<int>(m->hdr.seq_no));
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
        STDMSG_LOG_TRACE("%s: exit: s:%p rc=XCOMM_ERR_PARTIAL_WRITE, errno=%d",
                         __func__, static_cast<void*>(fd), err);
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      if (err == EINTR || err == ENOBUFS) {
        STDMSG_LOG_ERROR(1, "xcomm_sendmsg failed: errno: %d, errmsg: %s", err,
                         errtext(err, et, sizeof(et)));
        STDMSG_LOG_TRACE("%s: exit: s:%p XCOMM_ERR_PARTIAL_WRITE errno=%d",
                         __func__, static_cast<void*>(fd), err);
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      STDMSG_LOG_ERROR(1, "xcomm_sendmsg failed - errno: %d, errmsg: %s", err,
                       errtext(err, et, sizeof(et)));
      endp->stats.errors++;
      endp->stats.bytes_send_failed += m->total;
      STDMSG_LOG_ERROR(0, "%s: exiting: sock=%d rc=%d", __func__, fd->sock,
                       XCOMM_ERR_SEND);
      return XCOMM_ERR_SEND;
    }
    STDMSG_LOG_DETAIL("%s: xcomm_sendmsg OK, rc=%d, cnt=%d", __func__, n, cnt);
    endp->stats.bytes_sent += static_cast<uint64_t>(n);
    m->done += static_cast<uint32_t>(n);
    if (m->done < m->total) {
      endp->stats.snd_partial++;
      STDMSG_LOG_TRACE("%s: exit: s:%p XCOMM_ERR_PARTIAL_WRITE length written %d ",
                       __func__, static_cast<void*>(fd), n);
      return XCOMM_ERR_PARTIAL_WRITE;
    }

    STDMSG_LOG_TRACE("%s: s:%p: full write done length: %d", __func__,
                     static_cast<void*>(fd), static_cast<int>(m->total));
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

int xcomm_send_msg(xcomm_ctx_t*, xcomm_endp_t* endp, xcomm_msg_t* msg,
                   unsigned int) {
  PGN_ASSERT(msg->magic == 0xfeedface);
  ost_mutex_lock(&endp->lock);
  uint32_t old_status = msg->status;
  uint32_t size = sgl_bytes(msg);
  if (msg->sgl_ents < 0 || msg->sgl_ents > XCOMM_MAX_SGL ||
      size > XCOMM_MAX_PAYLOAD) {
    ost_mutex_unlock(&endp->lock);
    STDMSG_LOG_ERROR(1, "%s: bad message: sgl_ents=%d size=%u", __func__,
                     msg->sgl_ents, size);
    return XCOMM_ERR_BADMSG;
  }
  xcomm_pmsg_t* p = xcomm_insert_pending(endp, msg);
  if (p == nullptr) {
    endp->stats.busy++;
    ost_mutex_unlock(&endp->lock);
    return XCOMM_ERR_BUSY;
  }
  msg->hdr.msg_id = static_cast<uint16_t>(p->slot);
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

namespace {

// Reads up to `want` bytes in total into the socket's peek buffer without
// waiting. 0 when the buffer holds `want` bytes, kWaitMore when fewer have
// arrived, or an error: XCOMM_ERR_NOMSG (nothing there), XCOMM_ERR_RCV,
// XCOMM_ERR_CLOSED (end of stream).
int peek_fill(xcomm_endp_t* endp, xcomm_fd_t* fd, uint32_t want) {
  if (fd->peek_bytes_available >= want) return 0;
  struct iovec iov = {fd->peek + fd->peek_bytes_available,
                      want - fd->peek_bytes_available};
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  STDMSG_LOG_DETAIL("%s: calling xcomm_recvmsg, s:%p", "xcomm_recv_hdr",
                    static_cast<void*>(fd));
  int err = 0;
  int n = xcomm_recvmsg(endp, fd, &mh, MSG_DONTWAIT, &err);
  if (n < 0) {
    char lt[64], rt[64], et[128];
    if (err == EAGAIN || err == EWOULDBLOCK) {
      STDMSG_LOG_TRACE("%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, "
                       "errmsg: %s",
                       "xcomm_recv_hdr", xcomm_svc_to_name(&fd->local, lt, 64),
                       xcomm_svc_to_name(&fd->remote, rt, 64), err,
                       errtext(err, et, sizeof(et)));
      return XCOMM_ERR_NOMSG;
    }
    STDMSG_LOG_ERROR(1,
                     "%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, "
                     "errmsg: %s.",
                     "xcomm_recv_hdr", xcomm_svc_to_name(&fd->local, lt, 64),
                     xcomm_svc_to_name(&fd->remote, rt, 64), err,
                     errtext(err, et, sizeof(et)));
    endp->stats.errors++;
    return XCOMM_ERR_RCV;
  }
  if (n == 0) return XCOMM_ERR_CLOSED;
  fd->peek_bytes_available += static_cast<uint32_t>(n);
  return fd->peek_bytes_available >= want ? 0 : kWaitMore;
}

bool has_payload(uint8_t type) {
  return type == XCOMM_MSG_REQUEST || type == XCOMM_MSG_REPLY ||
         type == XCOMM_MSG_ACKED || type == XCOMM_MSG_ONEWAY;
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
  STDMSG_LOG_DETAIL("%s: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] "
                    "rpc_id[%d] seq_no[%d]",
                    "xcomm_recv_hdr", h.type, h.sz_u, h.sz_l,
                    static_cast<unsigned long long>(h.tag), h.msg_id, h.rpc_id,
                    static_cast<int>(h.seq_no));
  if (h.type < XCOMM_MSG_REQUEST || h.type > XCOMM_MSG_NEGOTIATE) {
    STDMSG_LOG_ERROR(1, "%s: bad msg hdr type=%d", "xcomm_recv_hdr", h.type);
    return XCOMM_ERR_NOSUP;
  }

  if ((fd->state & XCOMM_FD_NEGOTIATING) || h.type == XCOMM_MSG_NEGOTIATE) {
    char lt[64], rt[64];
    if (!(fd->state & XCOMM_FD_NEGOTIATING)) {
      // A connection negotiates once, before any other traffic.
      STDMSG_LOG_ERROR(1, "%s: negotiation message on a negotiated connection "
                       "local:%s remote:%s",
                       "xcomm_recv_hdr", xcomm_svc_to_name(&fd->local, lt, 64),
                       xcomm_svc_to_name(&fd->remote, rt, 64));
      return XCOMM_ERR_NEGOTIATE;
    }
    rc = xcomm_get_negotiate_handler(endp, fd, &h);
    if (rc != 0) {
      STDMSG_LOG_ERROR(0, "%s: negotiate failed local:%s remote:%s",
                       "xcomm_recv_hdr", xcomm_svc_to_name(&fd->local, lt, 64),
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
    STDMSG_LOG_ERROR(1, "%s: message of %u bytes exceeds the limit of %u",
                     "xcomm_recv_hdr", size, endp->max_payload);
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
    STDMSG_LOG_DEBUG("seq_no(%d) < next_recv(%d), discard it",
                     static_cast<int>(h.seq_no),
                     static_cast<int>(fd->next_recv));
    m = xcomm_alloc_msg(endp, fd, reinterpret_cast<xcomm_hdr_t*>(fd->peek));
    if (m == nullptr) return XCOMM_ERR_NOMEM;
    m->status = XCOMM_STS_FAILED;
    endp->stats.duplicates++;
  } else if (h.seq_no > fd->next_recv) {
    STDMSG_LOG_ERROR(1, "seq_no(%d) > next_recv(%d), bad sequence!",
                     static_cast<int>(h.seq_no),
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
    if (m->magic != XCOMM_MSG_MAGIC || m->sgl_ents < 0 ||
        m->sgl_ents > XCOMM_MAX_SGL || sgl_bytes(m) != size) {
      STDMSG_LOG_ERROR(1, "%s: allocation callback gave %d buffers of %u bytes "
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
    STDMSG_LOG_DETAIL("%s: calling xcomm_recvmsg, s:%p", fn,
                      static_cast<void*>(fd));
    int err = 0;
    int n = xcomm_recvmsg(endp, fd, &mh, flags, &err);
    if (endp->recv_after != nullptr) {
      int retcode = endp->recv_after(m);
      PGN_ASSERT(retcode == 0);
    }
    if (n < 0) {
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        char et[128];
        STDMSG_LOG_ERROR(1, "%s: xcomm_recvmsg - errno: %d, errmsg: %s", fn,
                         err, errtext(err, et, sizeof(et)));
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
    STDMSG_LOG_TRACE("%s: Got partial data %d received %d ", fn,
                     static_cast<int>(m->total), static_cast<int>(m->done));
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
int finish_server_negotiation(xcomm_ctx_t* ctx, xcomm_endp_t* endp,
                              xcomm_fd_t* fd) {
  if (!(fd->state & XCOMM_FD_NEGOTIATING)) return 0;
  char lt[64], rt[64];
  if (endp->xcomm_accept_cb != nullptr) {
    int r = endp->xcomm_accept_cb(endp, fd);
    if (r != 0) {
      STDMSG_LOG_ERROR(2, "%s: endp->xcomm_accept_cb failed - [%d], local:%s "
                       "remote:%s",
                       "xcomm_msg_handler", r,
                       xcomm_svc_to_name(&fd->local, lt, 64),
                       xcomm_svc_to_name(&fd->remote, rt, 64));
      return XCOMM_ERR_NEGOTIATE;
    }
  }
  int r = xcomm_send_negotiate_cmd_connect(ctx, endp, fd);
  if (r != 0) {
    STDMSG_LOG_ERROR(2, "%s: accept negotiation failed - [%d], local:%s "
                     "remote:%s",
                     "xcomm_msg_handler", r,
                     xcomm_svc_to_name(&fd->local, lt, 64),
                     xcomm_svc_to_name(&fd->remote, rt, 64));
    if (endp->close_cb != nullptr) endp->close_cb(endp, fd, XCOMM_ERR_DROPPED);
    return XCOMM_ERR_NEGOTIATE;
  }
  fd->state &= ~XCOMM_FD_NEGOTIATING;
  fd->state |= XCOMM_FD_SERVER;
  fd->activity = now_tv();
  return 0;
}

// Dispatches a complete message by type.
int msg_handler(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_fd_t* fd,
                xcomm_msg_t* m) {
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
    STDMSG_LOG_DETAIL("%s: %s", "xcomm_msg_handler",
                      xcomm_format_msg(m, mt, sizeof(mt)));
  }
  switch (m->hdr.type) {
    case XCOMM_MSG_NEGOTIATE:
      xcomm_release_msg(m);
      return finish_server_negotiation(ctx, endp, fd);

    case XCOMM_MSG_REQUEST:
      endp->stats.rcv_requests++;
      xcomm_complete_msg(endp, m, XCOMM_STS_DONE);
      return 0;

    case XCOMM_MSG_ONEWAY:
      endp->stats.rcv_oneway++;
      xcomm_complete_msg(endp, m, XCOMM_STS_DONE);
      return 0;

    case XCOMM_MSG_ACKED: {
      endp->stats.rcv_acked++;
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
          req->hdr.type != XCOMM_MSG_REQUEST || req->fd != fd ||
          req->done != req->total) {
        endp->stats.stray_replies++;
        STDMSG_LOG_DEBUG("%s: stray reply: msg_id[%d] rpc_id[%d] seq_no[%d]",
                         "xcomm_msg_handler", m->hdr.msg_id, m->hdr.rpc_id,
                         static_cast<int>(m->hdr.seq_no));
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
          STDMSG_LOG_TRACE("%s: stale ACK:  msg_id[%d] rpc_id[%d] seq_no[%d]",
                           "xcomm_msg_handler", m->hdr.msg_id, m->hdr.rpc_id,
                           static_cast<int>(m->hdr.seq_no));
        } else if (t->fd != fd ||
                   (t->hdr.type != XCOMM_MSG_REPLY &&
                    t->hdr.type != XCOMM_MSG_ACKED) ||
                   t->done != t->total || t->status != XCOMM_STS_PENDING) {
          // Only a fully written reply or acknowledged message of this
          // connection that still waits can be acknowledged; a request
          // waits for its reply. The peer chooses msg_id, so a slot in any
          // other state is its mistake, not ours.
          endp->stats.stray_acks++;
          STDMSG_LOG_DEBUG("%s: stray ACK:  msg_id[%d] type[%d]",
                           "xcomm_msg_handler", m->hdr.msg_id, t->hdr.type);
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
    STDMSG_LOG_TRACE("%s: xcomm_accept succeeded s:%p ", __func__,
                     static_cast<void*>(fd));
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
// Connection set-up and negotiation.

int xcomm_send_negotiate_cmd_connect(xcomm_ctx_t*, xcomm_endp_t* endp,
                                     xcomm_fd_t* fd) {
  const char* fn = "xcomm_send_negotiate_cmd_connect";
  if (fd->version > 1) fd->version = 1;
  xcomm_hdr_t h;
  memset(&h, 0, sizeof(h));
  h.type = XCOMM_MSG_NEGOTIATE;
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
    h.msg_id = 0xffff;
    h.seq_no = fd->next_send;
    h.gen_no = static_cast<uint32_t>(fd->version);
    STDMSG_LOG_INFO("sending seq_no=%d, gen_no=%d, rpc_id=%d, "
                    "tag(object)=0x%llx, sz_l(flags)=%d",
                    static_cast<int>(h.seq_no), static_cast<int>(h.gen_no),
                    h.rpc_id, static_cast<unsigned long long>(h.tag), h.sz_l);
    unsigned char wire[XCOMM_HDR_SIZE];
    xcomm_hton_hdr(endp, wire, &h);
    ssize_t n = send(fd->sock, wire, sizeof(wire), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(sizeof(wire))) {
      int e = n < 0 ? errno : EIO;
      char et[128];
      STDMSG_LOG_ERROR(0, "%s: xcomm_sendmsg - errno: %d, errmsg: %s", fn, e,
                       errtext(e, et, sizeof(et)));
      endp->stats.errors++;
      endp->stats.bytes_send_failed += XCOMM_HDR_SIZE;
      return XCOMM_ERR_SEND;
    }
    fd->next_send++;
    return 0;
  }

  if (fd->req_security == XCOMM_NEG_TLS && xcomm_is_remote(&fd->local)) {
    h.rpc_id = XCOMM_NEG_TLS;
    STDMSG_LOG_DEBUG("%s: request SSL TLS be used", fn);
    fd->receive_state = XCOMM_RCV_TLS_ACCEPT;
  } else {
    h.rpc_id = XCOMM_NEG_PLAIN;
  }
  h.gen_no = static_cast<uint32_t>(fd->version);
  STDMSG_LOG_DEBUG("sending seq_no=%d, gen_no=%d, rpc_id=%d, "
                   "tag(object)=0x%llx, sz_l(flags)=%d",
                   static_cast<int>(fd->next_send), static_cast<int>(h.gen_no),
                   h.rpc_id, static_cast<unsigned long long>(h.tag), h.sz_l);
  xcomm_msg_t* m = xcomm_msg_create(0);
  if (m == nullptr) return XCOMM_ERR_NOMEM;
  m->hdr = h;
  xcomm_pmsg_t* p = xcomm_insert_pending(endp, m);
  if (p == nullptr) {
    endp->stats.busy++;
    xcomm_release_msg(m);
    return XCOMM_ERR_BUSY;
  }
  m->hdr.msg_id = static_cast<uint16_t>(p->slot);
  m->fd = fd;
  m->fd_gen = fd->generation;
  m->total = XCOMM_HDR_SIZE;
  m->done = 0;
  int rc = xcomm_send_handler(endp, fd);
  return rc == XCOMM_ERR_PARTIAL_WRITE ? 0 : rc;
}

int xcomm_get_negotiate(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  const char* fn = "xcomm_get_negotiate";
  int64_t deadline = pgn_monotonic_ms() + endp->negotiate_ms;
  unsigned char wire[XCOMM_HDR_SIZE];
  size_t got = 0;
  while (got < sizeof(wire)) {
    int64_t left = deadline - pgn_monotonic_ms();
    if (left < 0) left = 0;
    struct pollfd pfd = {fd->sock, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return XCOMM_ERR_NOCONN;
    }
    if (r == 0) {
      char rt[64];
      STDMSG_LOG_ERROR(1, "%s: no negotiation reply from %s within %d ms", fn,
                       xcomm_svc_to_name(&fd->remote, rt, 64),
                       endp->negotiate_ms);
      return XCOMM_ERR_TIMEOUT;
    }
    ssize_t n = recv(fd->sock, wire + got, sizeof(wire) - got, MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      char et[128];
      STDMSG_LOG_DETAIL("%s: xcomm_recvmsg failed: %d:%s", fn, e,
                        errtext(e, et, sizeof(et)));
      return XCOMM_ERR_RCV;
    }
    if (n == 0) {
      if (got == 0) return XCOMM_ERR_CLOSED;
      STDMSG_LOG_ERROR(1, "%s: invalid hdr size received: %d", fn,
                       static_cast<int>(got));
      return XCOMM_ERR_RCV;
    }
    got += static_cast<size_t>(n);
  }
  xcomm_hdr_t h;
  xcomm_ntoh_hdr(endp, &h, wire);
  return xcomm_get_negotiate_handler(endp, fd, &h);
}

int xcomm_get_negotiate_handler(xcomm_endp_t* endp, xcomm_fd_t* fd,
                                xcomm_hdr_t* hdr) {
  if (hdr->type != XCOMM_MSG_NEGOTIATE) return XCOMM_ERR_NEGOTIATE;
  if (static_cast<int8_t>(hdr->gen_no) < fd->version) {
    fd->version = static_cast<int8_t>(hdr->gen_no);
  }
  endp->version = static_cast<int>(hdr->gen_no);
  char rt[64];
  xcomm_svc_to_name(&fd->remote, rt, sizeof(rt));

  if (!(endp->state & XCOMM_ENDP_LISTEN)) {
    const char* fn = "xcomm_get_negotiate_client_side";
    if (hdr->sz_u != 1) return XCOMM_ERR_NEGOTIATE;
    STDMSG_LOG_DEBUG("remote flags=%u, seq_no=%d, gen_no=%d, rpc_id=%d",
                     hdr->sz_l, static_cast<int>(hdr->seq_no),
                     static_cast<int>(hdr->gen_no), hdr->rpc_id);
    fd->next_recv++;
    if (hdr->rpc_id == XCOMM_NEG_TLS) {
      STDMSG_LOG_DEBUG("SSL TLS requested by server to complete connection");
      int rc = xcomm_ssl_connect(endp, fd);
      if (rc != 0) {
        STDMSG_LOG_ERROR(1, "%s: xcomm_ssl_connect failed: rc=%d", fn, rc);
      }
      return rc;
    }
    if (hdr->rpc_id == XCOMM_NEG_PLAIN) {
      if (endp->tls_flags & XCOMM_TLS_REQUIRED) {
        STDMSG_LOG_ERROR(1, "SSL not supported by server");
        return XCOMM_ERR_NEGOTIATE;
      }
      if (endp->tls_flags & XCOMM_TLS_CONFIGURED) {
        // Allowed when TLS is not required, but never silently: everything
        // on this connection, login included, travels in clear.
        STDMSG_LOG_ERROR(0, "%s: connection to %s is not encrypted: the "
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
  fd->req_security = hdr->rpc_id;
  char lt[64];
  STDMSG_LOG_DEBUG("%s: client requesting to connect, local: %s remote: %s, "
                   "flags=0x%x",
                   fn, xcomm_svc_to_name(&fd->local, lt, sizeof(lt)), rt,
                   hdr->sz_l);
  switch (hdr->rpc_id) {
    case XCOMM_NEG_TLS:
      if (endp->tls_flags & XCOMM_TLS_CONFIGURED) return 0;
      STDMSG_LOG_ERROR(3, "Client %s requires SSL but it is not enabled on "
                       "this server.", rt);
      return XCOMM_ERR_NEGOTIATE;
    case XCOMM_NEG_PLAIN:
      if (!(endp->tls_flags & XCOMM_TLS_REQUIRED)) return 0;
      if (hdr->sz_l & XCOMM_NEG_FLAG_TLS) {
        STDMSG_LOG_DEBUG("Upgrading security on connection from %s to use TLS "
                         "as required by this server.", rt);
        fd->req_security = XCOMM_NEG_TLS;
        return 0;
      }
      STDMSG_LOG_ERROR(3, "Client %s does not support TLS but this server "
                       "requires it.", rt);
      return XCOMM_ERR_NEGOTIATE;
    default:
      STDMSG_LOG_ERROR(3, "Unknown RPC ID %#x received from client %s.",
                       hdr->rpc_id, rt);
      return XCOMM_ERR_NEGOTIATE;
  }
}

namespace {

// Waits for a connect that an interrupting signal left running.
bool finish_interrupted_connect(int sock) {
  struct pollfd pfd = {sock, POLLOUT, 0};
  for (;;) {
    int r = poll(&pfd, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return false;
    errno = soerr;
    return soerr == 0;
  }
}

}  // namespace

int xcomm_connect(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* rname) {
  const char* fn = "xcomm_connect";
  ost_mutex_lock(&endp->lock);
  bool ready = (endp->state & 0x03) == 0x01;
  ost_mutex_unlock(&endp->lock);
  if (!ready) return XCOMM_ERR_ENDP;

  xcomm_svc_t svc;
  int rc = xcomm_name_to_svc(endp, &svc, rname);
  if (rc != 0) return rc;
  // The host part, which the server's certificate must name.
  const char* at = strchr(rname, '@');
  const char* host = at != nullptr ? at + 1 : rname;

  ost_mutex_lock(&endp->lock);
  xcomm_fd_t* first = endp->active_list.head;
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
      if (e == EINTR) e = errno;
      STDMSG_LOG_TRACE("%s: connect[%d]- errno: %d, errmsg: %s", fn, attempt,
                       e, errtext(e, et, sizeof(et)));
      if (e == ECONNREFUSED) {
        STDMSG_LOG_ERROR(0, "connect to: %s failed: errno: %d, errmsg: %s", rt,
                         e, errtext(e, et, sizeof(et)));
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
      STDMSG_LOG_ERROR(1, "%s: send_negotiate_cmd_connect failed for (%s) "
                       "rc=%d", fn, rt, rc);
      return XCOMM_ERR_NEGOTIATE;
    }
    rc = xcomm_get_negotiate(endp, fd);
    if (rc != 0) {
      STDMSG_LOG_ERROR(1, "%s: get_negotiate failed for (%s) rc=%d", fn, rt,
                       rc);
      return XCOMM_ERR_NEGOTIATE;
    }
    socklen_t len = sizeof(struct sockaddr_in);
    if (getsockname(fd->sock, reinterpret_cast<struct sockaddr*>(&fd->local.addr),
                    &len) != 0) {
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
    fd->activity = now_tv();
    endp->stats.connects++;
    ost_mutex_unlock(&endp->lock);
  }
  ost_mutex_lock(&endp->lock);
  endp->state |= XCOMM_ENDP_CONNECTED;
  ost_mutex_unlock(&endp->lock);
  return 0;
}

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

namespace {

int endp_listen_locked(xcomm_endp_t* endp) {
  const char* fn = "xcomm_endp_listen";
  if ((endp->state & 0x05) != 0x01) return XCOMM_ERR_ENDP;
  if ((endp->tls_flags & XCOMM_TLS_CONFIGURED) && endp->ssl_ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0) {
      STDMSG_LOG_ERROR(1, "%s: xcomm_ssl_initialize_ctx failed, key_file=%s "
                       "rc=%d", fn,
                       endp->ssl_key_file ? endp->ssl_key_file : "NULL", rc);
      return rc;
    }
  }
  xcomm_fd_t* fd = &endp->fds[0];
  // Non-blocking, so that an accept after a vanished connection cannot
  // block with the endpoint lock held.
  if (fd->sock < 0 || ost_set_nonblocking(fd->sock) != 0 ||
      listen(fd->sock, endp->nfds) != 0) {
    int e = errno;
    char et[128];
    STDMSG_LOG_ERROR(1, "%s: listen - errno: %d, errmsg: %s", fn, e,
                     errtext(e, et, sizeof(et)));
    return XCOMM_ERR_LISTEN;
  }
  fd->state |= XCOMM_FD_SERVER;
  fd->activity = now_tv();
  endp->state |= XCOMM_ENDP_LISTEN;
  return 0;
}

}  // namespace

int xcomm_endp_listen(xcomm_ctx_t*, xcomm_endp_t* endp) {
  ost_mutex_lock(&endp->lock);
  int rc = endp_listen_locked(endp);
  ost_mutex_unlock(&endp->lock);
  return rc;
}

int xcomm_accept(xcomm_endp_t* endp, xcomm_fd_t* listener) {
  const char* fn = "xcomm_accept";
  struct sockaddr_in ra;
  socklen_t rlen = sizeof(ra);
  int s = accept4(listener->sock, reinterpret_cast<struct sockaddr*>(&ra),
                  &rlen, SOCK_CLOEXEC | SOCK_NONBLOCK);
  char et[128];
  if (s < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) {
      return 0;  // the connection went away before we took it
    }
    STDMSG_LOG_ERROR(2, "%s: accept failed - error %d:%s", fn, e,
                     errtext(e, et, sizeof(et)));
    PGN_ASSERT(e != EFAULT && e != EINVAL && e != EBADF && e != ENOTSOCK);
    pause_units(1);
    return 0;
  }
  struct sockaddr_in la;
  socklen_t llen = sizeof(la);
  if (getsockname(s, reinterpret_cast<struct sockaddr*>(&la), &llen) != 0) {
    int e = errno;
    STDMSG_LOG_ERROR(2, "%s: getsockname failed - error %d:%s", fn, e,
                     errtext(e, et, sizeof(et)));
    close(s);
    return 0;
  }
  xcomm_fd_t* fd = xcomm_get_fd(endp);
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
  fd->activity = now_tv();
  fd->state = XCOMM_FD_NEGOTIATING;
  xcomm_insert_activefd(endp, fd);
  char lt[64], rt[64];
  STDMSG_LOG_INFO("%s: accepted connection local: %s remote: %s", fn,
                  xcomm_svc_to_name(&fd->local, lt, sizeof(lt)),
                  xcomm_svc_to_name(&fd->remote, rt, sizeof(rt)));
  return 0;
}

// ---------------------------------------------------------------------------
// Polling and waiting.

int xcomm_select(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout) {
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
    bool negotiating = (fd->state & XCOMM_FD_NEGOTIATING) ||
                       fd->receive_state == XCOMM_RCV_TLS_ACCEPT;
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

  int64_t wait_ms = -1;
  if (timeout != nullptr) {
    wait_ms = static_cast<int64_t>(timeout->tv_sec) * 1000 +
              timeout->tv_usec / 1000;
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
    STDMSG_LOG_ERROR(0, "%s: select - errno: %d, errmsg: %s", fn, e,
                     errtext(e, et, sizeof(et)));
    return XCOMM_ERR_BADSEL;
  }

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
      STDMSG_LOG_TRACE("%s: entering xcomm_recv_handler %p ", fn,
                       static_cast<void*>(fd));
      int rc = xcomm_recv_handler(ctx, endp, fd);
      STDMSG_LOG_TRACE("%s: xcomm_recv_handler %p rc=%d", fn,
                       static_cast<void*>(fd), rc);
      if (rc != 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_THROTTLE) {
        xcomm_fd_shutdown(endp, fd);
        ost_mutex_unlock(&endp->lock);
        STDMSG_LOG_TRACE("%s: xcomm_recv_handler %p %d ", fn,
                         static_cast<void*>(fd), rc);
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

namespace {

// The wanted message on the completed list: *want itself, or (want NULL) the
// first message that may be handed out now.
xcomm_msg_t* find_completed(xcomm_endp_t* endp, xcomm_msg_t* want) {
  bool server = endp->state & XCOMM_ENDP_LISTEN;
  for (xcomm_msg_t* m = endp->completed.head; m != nullptr; m = m->next) {
    if (want != nullptr && m != want) continue;
    // A server hands out a request only while its socket is not half-way
    // through writing something else.
    if (server && m->hdr.type == XCOMM_MSG_REQUEST && m->fd != nullptr &&
        m->fd->send_state == 1) {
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
        ms_since(endp->last_select) >= kSelectStallSeconds * 1000) {
      ost_mutex_unlock(&endp->lock);
      STDMSG_LOG_ERROR(2, "%s: server failed to select for new msgs within %d "
                       "seconds", fn, kSelectStallSeconds);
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
      STDMSG_LOG_ERROR(1, "%s: exited with msg: %p with no msg", fn,
                       static_cast<void*>(want));
      return XCOMM_ERR_NOMSG;
    }
    ost_mutex_unlock(&endp->lock);
    if (timeout == XCOMM_QUEUE_POLL) {
      STDMSG_LOG_TRACE("%s: exit: msg: %p, wait: XCOMM_QUEUE_POLL", fn,
                       static_cast<void*>(want));
      return 0;
    }
    STDMSG_LOG_TRACE("%s: calling xcomm_select: %p", fn,
                     static_cast<void*>(endp));
    int rc = xcomm_select(ctx, endp, timeout);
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
      STDMSG_LOG_TRACE("%s: exit: msg: %p, rc: %d", fn,
                       static_cast<void*>(want), rc);
      return rc;
    }
    STDMSG_LOG_TRACE("%s: successful return from xcomm_select: %p", fn,
                     static_cast<void*>(endp));
    if (msg == nullptr) return 0;
  }
}

bool xcomm_endp_has_msgs(xcomm_endp_t* endp) {
  ost_mutex_lock(&endp->lock);
  bool r = endp->pending.head != nullptr || endp->completed.head != nullptr;
  ost_mutex_unlock(&endp->lock);
  return r;
}
