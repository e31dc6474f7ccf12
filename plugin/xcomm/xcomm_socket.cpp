/*
 * Turns "service@host" names into IPv4 addresses and back, and manages an endpoint's fixed set of
 * socket slots. A slot moves from the free list through xcomm_get_fd to a caller, then onto the
 * active list once it has a socket, and returns through xcomm_insert_freefd, which resets it.
 * xcomm_socket joins these parts: it takes a slot, resolves the name, creates and configures the
 * socket, binds it if a name was given and only then activates the slot. The lists and their
 * counters belong to the endpoint, and xcomm_socket changes them under the endpoint's lock.
 * xcomm_recvmsg reads plain and TLS sockets through one call.
 */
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
#include "plugin/xcomm/ost_string.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/resolver.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_ssl.h"

// Sockets and names: addresses, socket slots and options, closing.

using namespace xcomm_detail;

// ---------------------------------------------------------------------------
// Addresses.

int xcomm_name_to_svc(xcomm_endp_t* endp, xcomm_svc_t* svc, const char* name) {
  // The defaults are filled in first because several paths return 0 early: a null or empty name,
  // or one that starts with '@', yields the wildcard address with port 0.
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
    // The service part is not empty here, so digits means a real number. A number too long for
    // strtoul comes back as ULONG_MAX and is rejected by the range check as well. A service of "0"
    // is not taken as a port: it goes through the lookup and, if that gives 0 too, ends at the
    // default port.
    bool digits = service.find_first_not_of("0123456789") == std::string::npos;
    unsigned long number = digits ? strtoul(service.c_str(), nullptr, 10) : 0;
    if (digits && number > 65535) {
      STDMSG_LOG_ERROR(1, "%s: port %s out of range in '%s'", __func__, service.c_str(), name);
      return XCOMM_ERR_NAME;
    }
    if (digits && number != 0) {
      port = static_cast<uint16_t>(number);
    } else {
      // Restricting the lookup to AF_INET is what makes the cast of ai_addr to sockaddr_in below
      // valid.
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
        // default_port is held in network byte order, hence the ntohs. Without an endpoint there
        // is no default, and the name fails.
        port = endp != nullptr ? ntohs(endp->default_port) : 0;
        STDMSG_LOG_INFO(
            "%s: using default port %d since we could not find the specified "
            "port in '/etc/services'",
            __func__, port);
        if (port == 0) return XCOMM_ERR_NAME;
      }
    }
    // The port is kept twice, in network order inside addr and in host order in svc->port.
    // xcomm_svc_to_name prints the second, so both must change together.
    svc->addr.sin_port = htons(port);
    svc->port = port;
    // "5000@" stops here with the wildcard address and port 5000.
    if (host.empty()) return 0;
  } else {
    // Without an '@' the whole text is the host, and the port stays 0.
    host = text;
  }

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  // Room for the longest port, "65535", and its terminator. AI_NUMERICSERV keeps this number from
  // being looked up as a service name.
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
  // Only the first address found is used. The copy replaces the whole sockaddr, including the
  // port, which getaddrinfo filled in from port_text.
  memcpy(&svc->addr, res->ai_addr, sizeof(struct sockaddr_in));
  svc->port = port;
  xcomm_resolver().freeaddrinfo(res);
  return 0;
}

// Writes "port@address", cut to size if need be, and returns buf even on failure so that the call
// can stand directly in a log statement. The longest regular result has 5 + 1 + 15 characters, 22
// bytes with the terminator.
char* xcomm_svc_to_name(const xcomm_svc_t* svc, char* buf, int size) {
  if (size <= 0) return buf;
  char ip[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &svc->addr.sin_addr, ip, sizeof(ip)) == nullptr) {
    int e = errno;
    char et[128];
    snprintf(buf, static_cast<size_t>(size), "inet_ntop failed: errno: %d, errmsg: %s", e,
             errtext(e, et, sizeof(et)));
    return buf;
  }
  snprintf(buf, static_cast<size_t>(size), "%d@%s", static_cast<int>(svc->port), ip);
  return buf;
}

// Takes what follows the '@' in the text from xcomm_svc_to_name. The failure text of that function
// normally has no '@', so a failed conversion gives an empty string, as does an exception while
// building the strings.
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
    STDMSG_LOG_ERROR(0, "inet_ntop failed: errno: %d, errmsg: %s", e, errtext(e, et, sizeof(et)));
    return 1;
  }
  STDMSG_LOG_TRACE("%s: Service address %s ", __func__, ip);
  return strcmp(ip, "127.0.0.1") != 0;
}

// ---------------------------------------------------------------------------
// Socket slots.

xcomm_fd_t* xcomm_get_fd(xcomm_endp_t* endp) {
  // The assertions check the state that xcomm_insert_freefd leaves behind, so a field set on a
  // slot must be reset there too. The slot returned is on neither list: the caller must activate
  // it or give it back.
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
  // The generation survives the reset and goes up by one. A message remembers the generation it
  // was bound to, so xcomm_select_send_fd can refuse a slot that was reused meanwhile. The memset
  // also wipes the list links, the TLS session pointer and the socket number, so the slot must be
  // off its list and closed before this call.
  uint32_t generation = fd->generation;
  memset(fd, 0, sizeof(*fd));
  fd->sock = -1;
  fd->endp = endp;
  fd->version = XCOMM_PROTO_VERSION;
  fd->generation = generation + 1;
  list_append(&endp->free_list, fd);
  endp->free_fds++;
}

// fd->sock should be set before this call, since the slot can be found through the active list
// from here on.
void xcomm_insert_activefd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  PGN_ASSERT(!(fd->state & 0x01));
  list_append(&endp->active_list, fd);
  fd->state |= XCOMM_FD_ACTIVE;
  fd->activity_ms = now_ms();
  endp->active_fds++;
  STDMSG_LOG_DETAIL("%s: endp[%p] fd[%d] ", __func__, static_cast<void*>(endp), fd->sock);
}

// Only unlinks the slot. Closing the socket and returning the slot to the free list remain for the
// caller.
void xcomm_remove_activefd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  PGN_ASSERT(fd->state & 0x01);
  list_remove(&endp->active_list, fd);
  fd->state &= ~XCOMM_FD_ACTIVE;
  fd->activity_ms = now_ms();
  endp->active_fds--;
}

// The slot just holds the pointer: xcomm_insert_freefd clears it without releasing the object.
void xcomm_fd_set_object(xcomm_fd_t* fd, void* object) { fd->object = object; }
void* xcomm_fd_get_object(xcomm_fd_t* fd) { return fd->object; }

// Walks the table up to the entry with a null or empty name. The first option that fails ends the
// walk, and those set before it stay set on the socket.
int xcomm_set_sockopts(int sock, xcomm_sock_opts_t* table) {
  for (xcomm_sock_opts_t* o = table; o->name != nullptr && o->name[0] != '\0'; o++) {
    STDMSG_LOG_DEBUG("name=%s, opt=%d", o->name, o->optname);
    int value = o->value;
    int rc = setsockopt(sock, o->level, o->optname, &value, sizeof(value));
    if (rc != 0) {
      int e = errno;
      char et[128];
      STDMSG_LOG_ERROR(0,
                       "%s: setsockopt() - errno: %d, errmsg: %s rc = %d "
                       "name = %s val = %d",
                       __func__, e, errtext(e, et, sizeof(et)), rc, o->name, value);
      return XCOMM_ERR_SOCKOPT;
    }
  }
  return 0;
}

// Fields are name, option, level and value. SO_REUSEADDR lets a restarted server bind its port
// while connections of the previous run are still in TIME_WAIT.
xcomm_sock_opts_t xcomm_server_sock_opts[] = {
    {"SO_REUSEADDR", SO_REUSEADDR, SOL_SOCKET, 1},
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

xcomm_sock_opts_t xcomm_client_sock_opts[] = {
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

namespace xcomm_detail {

// The configured options (dm_set_option), in their fixed order, each only
// when its value asks for it.
int set_config_sockopts(int sock) {
  // Six possible options and the terminator: a further option needs a larger array.
  xcomm_sock_opts_t table[7];
  int n = 0;
  int v = 0;
  dm_get_option(DM_OPT_RCVBUF, &v, 4);
  if (v > 0) table[n++] = {"SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, v};
  dm_get_option(DM_OPT_SNDBUF, &v, 4);
  if (v > 0) table[n++] = {"SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, v};
  dm_get_option(DM_OPT_NODELAY, &v, 4);
  // Zero is a real setting here and turns the option off, so only a negative value leaves the
  // system's default in place. The other options need a value above 0.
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
    STDMSG_LOG_ERROR(0, "%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s", __func__, e,
                     errtext(e, et, sizeof(et)));
  }
  return rc;
}

// Takes the lock itself, so it is called with the lock released. A descriptor already opened for
// the slot must be closed separately.
void give_back_fd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  ost_mutex_lock(&endp->lock);
  xcomm_insert_freefd(endp, fd);
  ost_mutex_unlock(&endp->lock);
}

}  // namespace xcomm_detail

// The lock is held only to take the slot and to activate it. Name lookup, bind and its pauses can
// take long and run without the lock, which works because the slot is on no list in between.
int xcomm_socket(xcomm_endp_t* endp, xcomm_sock_opts_t* table, const char* name) {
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
  // Options go on before bind, and so before any connect or listen: the receive buffer size has to
  // be known by then to affect the TCP window scaling.
  rc = xcomm_set_sockopts(sock, table);
  if (rc == 0) rc = set_config_sockopts(sock);
  if (rc != 0) {
    close(sock);
    give_back_fd(endp, fd);
    return rc;
  }

  // Without a name the socket stays unbound, and the system picks the local address when it
  // connects. The wildcard that xcomm_name_to_svc filled in is cleared again.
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
    // The wait grows with each retry: none before the first attempt, then 2, 4, 6 units and so on.
    // A failed bind is retried whatever its errno.
    if (attempt > 0) pause_units(2 * attempt);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&fd->local.addr),
             sizeof(struct sockaddr_in)) == 0) {
      // Asking for port 0 makes the system choose one, so the address is read back to learn the
      // real port.
      socklen_t len = sizeof(struct sockaddr_in);
      if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&fd->local.addr), &len) != 0) {
        int e = errno;
        char et[128];
        STDMSG_LOG_ERROR(1, "%s: getsockname - errno: %d, errmsg: %s", __func__, e,
                         errtext(e, et, sizeof(et)));
        close(sock);
        give_back_fd(endp, fd);
        return XCOMM_ERR_NAME;
      }
      fd->local.port = ntohs(fd->local.addr.sin_port);
      fd->local.addrlen = sizeof(struct sockaddr_in);
      char lt[64];
      STDMSG_LOG_TRACE("%s: bound to %s", __func__, xcomm_svc_to_name(&fd->local, lt, sizeof(lt)));
      ost_mutex_lock(&endp->lock);
      // The number is stored and the slot activated under one hold of the lock, so that a thread
      // walking the active list under the lock does not meet this slot with sock still -1.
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
  // Must come before close, because the close notice is sent through the socket.
  xcomm_ssl_shutdown(fd, 0);
  if (fd->sock >= 0) close(fd->sock);
  // With -1 in place a second call closes nothing. Otherwise it could close an unrelated
  // descriptor that was given the same number. The slot itself stays on whatever list it is on.
  fd->sock = -1;
  return 0;
}

// Returns the bytes read, 0 at end of stream, or a negative code with the cause in *err, so
// callers need not know whether the slot has a TLS session.
int xcomm_recvmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, struct msghdr* msg, int flags, int* err) {
  *err = 0;
  if (fd->ssl != nullptr) return xcomm_ssl_recvmsg(endp, fd, msg, flags, err);
  ssize_t n = recvmsg(fd->sock, msg, flags);
  if (n < 0) {
    *err = errno;
    return XCOMM_ERR_RCV;
  }
  return static_cast<int>(n);
}
