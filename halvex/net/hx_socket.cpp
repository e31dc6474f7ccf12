/*
 * Wraps stream sockets: client connect, listen and accept, options, reads and writes that may run
 * over TLS, and poll sets that watch many sockets at once. An hx_socket_t owns its descriptor and
 * its endpoint addresses, and its tls field decides the path: while it is null, I/O goes straight
 * to the system calls, otherwise through the secure socket layer. TLS must be ended with
 * hx_socket_unsecure before hx_socket_close. A poll set is filled, given operations to watch,
 * waited on with hx_socket_poll_wait and then drained with hx_socket_poll_next. Since TLS can hold
 * decrypted bytes the kernel no longer knows of, both single waits and poll sets ask for pending
 * bytes besides calling poll.
 */
#include "halvex/net/hx_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/net/hx_secure_socket.h"
#include "halvex/net/hx_socket_addr.h"

namespace {

constexpr int kSliceMs = 1000;  // an unbounded connect looks at termination this often

// Best effort: the result of setsockopt is ignored, so a refused option goes unnoticed.
// hx_socket_apply_option_table is the path that reports and verifies.
void set_int(i32 fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof(value));
}

// Takes over fd and both addresses; hx_socket_close releases them. remote is null for a listening
// socket, and tls starts null, so a new socket is always plain.
hx_socket_t* make(i32 fd, hx_socket_addr_t* remote, hx_socket_addr_t* local, u32 options) {
  hx_socket_t* s = static_cast<hx_socket_t*>(mb_allocate(sizeof(hx_socket_t)));
  hx_guard_set(s, HX_SOCKET_MAG1, HX_SOCKET_MAG2);
  s->fd = fd;
  s->tls = nullptr;
  s->remote = remote;
  s->local = local;
  s->options = options;
  return s;
}

// A failed close is only logged, since callers are tearing down and have nothing left to undo.
void close_fd(i32 fd) {
  if (close(fd) != 0)
    low_log_printf(LOW_LOG_WARNING, nullptr, "Failed to close socket. %s", hx_errno_text(errno));
}

// The local endpoint of a descriptor as a socket address.
u64 local_address(i32 fd, hx_socket_addr_t** out) {
  // sockaddr_storage is large enough for any address family, so IPv4 and IPv6 need no separate
  // handling.
  sockaddr_storage ss;
  socklen_t length = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &length) != 0)
    return es_create_errno("getsockname failed: %s", hx_errno_text(errno));
  return hx_socket_addr_create_from_sockaddr(&ss, length, out);
}

// connect(2), bounded by timeout_ms when it is not 0.
int connect_bounded(i32 fd, const sockaddr* address, socklen_t length, u64 timeout_ms) {
  // The descriptor is made non-blocking for the connect alone, so the wait can be done by poll;
  // the old flags are put back before returning. Returns 0 or -1 with errno set, like connect
  // itself.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, address, length);
  // An interrupted connect goes on in the background just as one in progress does, so both are
  // waited for rather than calling connect again.
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    const u64 until = timeout_ms ? dt_monotonic_ms() + timeout_ms : 0;
    while (true) {
      u64 now = dt_monotonic_ms();
      if (until && now >= until) {
        errno = ETIMEDOUT;
        rc = -1;
        break;
      }
      // Only an unbounded connect gives up on termination; a bounded one ends by its own deadline.
      if (ms_is_terminating() && !timeout_ms) {
        errno = ECANCELED;
        rc = -1;
        break;
      }
      // Waits at most kSliceMs per round. With a timeout of 2500 ms the slices are about 1000,
      // 1000 and 500; after that the deadline test above ends the loop with ETIMEDOUT.
      int slice =
          until ? static_cast<int>(until - now < kSliceMs ? until - now : kSliceMs) : kSliceMs;
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, slice);
      if (ready < 0 && errno != EINTR) {
        rc = -1;
        break;
      }
      // Writable means the connect has finished, not that it worked: SO_ERROR holds the outcome, 0
      // for connected or the errno of the failure.
      if (ready > 0) {
        int err = 0;
        socklen_t n = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
        errno = err;
        rc = err ? -1 : 0;
        break;
      }
    }
  }
  // fcntl may overwrite errno, which the caller turns into its error text, so it is kept across
  // the restore.
  int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return rc;
}

// How one option id maps to setsockopt, and how hx_socket_apply_option_table compares the value
// read back with the one it set.
struct option_spec {
  int level, name;
  u32 check;  // 0 none, 1 boolean, 2 buffer, 3 exact
};

// Returns false for ids without a setsockopt counterpart, leaving *spec untouched. HX_SOCKOPT_NONE
// and HX_SOCKOPT_NONBLOCK are among them, so the caller must deal with those two first.
bool option_spec_of(u32 id, option_spec* spec) {
  switch (id) {
    case HX_SOCKOPT_NODELAY:
      *spec = {IPPROTO_TCP, TCP_NODELAY, 1};
      return true;
    case HX_SOCKOPT_REUSEADDR:
      *spec = {SOL_SOCKET, SO_REUSEADDR, 1};
      return true;
    case HX_SOCKOPT_KEEPALIVE:
      *spec = {SOL_SOCKET, SO_KEEPALIVE, 1};
      return true;
    // Linux doubles a requested buffer size for its own bookkeeping, hence check 2: asking for
    // 65536 must read back as 131072.
    case HX_SOCKOPT_SNDBUF:
      *spec = {SOL_SOCKET, SO_SNDBUF, 2};
      return true;
    case HX_SOCKOPT_RCVBUF:
      *spec = {SOL_SOCKET, SO_RCVBUF, 2};
      return true;
    case HX_SOCKOPT_KEEPCNT:
      *spec = {IPPROTO_TCP, TCP_KEEPCNT, 3};
      return true;
    case HX_SOCKOPT_KEEPIDLE:
      *spec = {IPPROTO_TCP, TCP_KEEPIDLE, 3};
      return true;
    case HX_SOCKOPT_KEEPINTVL:
      *spec = {IPPROTO_TCP, TCP_KEEPINTVL, 3};
      return true;
    default:
      return false;
  }
}

// Waits for `events` on the socket, or until `wake_fd` (-1: none) becomes
// readable, which ends the wait early with *ready false; the wake count is
// consumed.
u64 wait_for(hx_socket_t* s, short events, u64 timeout_us, i32 wake_fd, bool* ready) {
  HX_ASSERT(ready != nullptr, "p_available cannot be NULL.");
  hx_socket_check(s);
  *ready = false;
  // Bytes that TLS has already taken off the descriptor would not wake poll, so a reader could
  // sleep with data at hand.
  if (events == POLLIN && s->tls && hx_secure_socket_pending(s->tls) > 0) {
    *ready = true;
    return 0;
  }
  pollfd p[2] = {{s->fd, events, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t n = wake_fd >= 0 ? 2 : 1;
  while (true) {
    // poll counts in milliseconds, so the timeout is rounded down: 2500 us waits 2 ms, and
    // anything below 1000 us only looks and returns. Very long waits are capped at INT_MAX ms.
    u64 ms = timeout_us / 1000;
    int rc = poll(p, n, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    // Any event on the socket counts as ready, errors and hangups included, so the caller's next
    // read or write meets the failure itself. A timeout leaves revents 0 and is not an error.
    if (rc >= 0) {
      if (n == 2 && (p[1].revents & POLLIN)) {
        // Reading the 8-byte counter resets the wake descriptor; left unread, it would end the
        // next wait at once.
        u64 count;
        (void)!read(wake_fd, &count, sizeof count);
      }
      *ready = p[0].revents != 0;
      return 0;
    }
    if (errno != EINTR || (p[0].revents & (POLLERR | POLLHUP)))
      return es_create_errno("poll() failed.");
  }
}

}  // namespace

// ------------------------------------------------------------ create, check, close

u64 hx_socket_create_client(const char* host, u64 port, u32 options, hash_table_t* table,
                            hx_socket_t** out) {
  // A timeout of 0 means no deadline; the connect then ends early only when the process is
  // terminating.
  return hx_socket_create_client_timeout(host, port, options, table, 0, out);
}

// Tries the addresses of the host in turn until one connects. Failures are merged into kept, which
// is returned when the addresses run out and freed when a later one succeeds. On success the
// candidates object, standing at the address that worked, becomes the socket's remote address.
u64 hx_socket_create_client_timeout(const char* host, u64 port, u32 options, hash_table_t* table,
                                    u64 connect_timeout_ms, hx_socket_t** out) {
  *out = nullptr;
  hx_socket_addr_t* candidates = nullptr;
  u64 es = hx_socket_addr_create_client(host, port, &candidates);
  if (es) return es;
  u64 kept = 0;
  i32 fd = -1;
  while (true) {
    fd = socket(hx_socket_addr_get_family(candidates),
                hx_socket_addr_get_socktype(candidates) | SOCK_CLOEXEC,
                hx_socket_addr_get_protocol(candidates));
    if (fd < 0) {
      kept = es_merge(kept, es_create_errno("Error creating client socket: %s.", host));
    } else {
      // Set before connecting because TCP settles its window scaling in the handshake, so a
      // receive buffer size set later may not take full effect.
      for (u32 bit : {HX_SOCKET_OPT_NODELAY, HX_SOCKET_OPT_KEEPALIVE, HX_SOCKET_OPT_SNDBUF,
                      HX_SOCKET_OPT_RCVBUF})
        if (options & bit) hx_socket_set_option(fd, bit);
      if (table) {
        // A bad option asserts; under a handler that throws (tests), leave
        // nothing of this call behind.
        try {
          es = hx_socket_apply_option_table(fd, table);
        } catch (...) {
          close_fd(fd);
          hx_socket_addr_destroy(candidates);
          if (kept) es_free(kept);
          throw;
        }
        // A refused table option ends the whole call instead of moving on to the next address.
        if (es) {
          close_fd(fd);
          hx_socket_addr_destroy(candidates);
          if (kept) es_free(kept);
          return es;
        }
      }
      if (connect_bounded(fd, static_cast<const sockaddr*>(hx_socket_addr_get_sockaddr(candidates)),
                          hx_socket_addr_get_length(candidates), connect_timeout_ms) == 0)
        break;
      // The error is built before close_fd, since close could overwrite the errno it reports.
      kept = es_merge(kept, es_create_errno("Error connecting socket: %s.", host));
      close_fd(fd);
      fd = -1;
    }
    if (!hx_socket_addr_next(candidates)) {
      hx_socket_addr_destroy(candidates);
      return kept;
    }
  }
  if (kept) es_free(kept);
  // Left until the connection stands and not set with the other bits above, as the socket must be
  // blocking or not by the caller's choice only from here on.
  if (options & HX_SOCKET_OPT_NONBLOCK) hx_socket_set_option(fd, HX_SOCKET_OPT_NONBLOCK);
  hx_socket_addr_t* local = nullptr;
  // The system picks the local address and port during connect, so they can be read only now.
  es = local_address(fd, &local);
  if (es) {
    es_set_code(es, ES_TRANSACTION);
    es_add(es, "hx_socket_addr_create failed on already  connected socket.");
    close_fd(fd);
    hx_socket_addr_destroy(candidates);
    return es;
  }
  *out = make(fd, candidates, local, options);
  return 0;
}

// Resolves the address, then binds and listens on it. es carries the first failure past the later
// steps to a single exit, where the descriptor is closed if it was ever opened.
u64 hx_socket_create_server(const char* host, u64 port, u32 backlog, u32 options,
                            hx_socket_t** out) {
  *out = nullptr;
  if (port > 65535)
    return es_create(ES_NO_CODE, "Port (%lu) not in [0,65535]", static_cast<unsigned long>(port));
  if (backlog == 0) return es_create(ES_NO_CODE, "Queuelen == 0.");
  hx_socket_addr_t* where = nullptr;
  u64 es = hx_socket_addr_create_server(host, port, &where);
  if (es) return es;
  i32 fd =
      socket(hx_socket_addr_get_family(where), hx_socket_addr_get_socktype(where) | SOCK_CLOEXEC,
             hx_socket_addr_get_protocol(where));
  if (fd < 0) {
    es = es_create_errno("Error creating server socket: %s.", host);
  } else {
    // These come before bind because SO_REUSEADDR has its effect on the bind itself.
    for (u32 bit : {HX_SOCKET_OPT_NODELAY, HX_SOCKET_OPT_REUSEADDR, HX_SOCKET_OPT_KEEPALIVE,
                    HX_SOCKET_OPT_SNDBUF, HX_SOCKET_OPT_RCVBUF})
      if (options & bit) hx_socket_set_option(fd, bit);
    // Turning V6ONLY off lets a socket bound to the IPv6 wildcard address take IPv4 clients too,
    // which show up as mapped addresses.
    if (hx_socket_addr_get_family(where) == AF_INET6) set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (bind(fd, static_cast<const sockaddr*>(hx_socket_addr_get_sockaddr(where)),
             hx_socket_addr_get_length(where)) != 0)
      es = es_create_errno("Error binding socket: %s.", host);
    else if (listen(fd, static_cast<int>(backlog)) != 0)
      es = es_create_errno("Error listening on socket: %s.", host);
  }
  hx_socket_addr_destroy(where);
  hx_socket_addr_t* local = nullptr;
  if (!es) es = local_address(fd, &local);
  if (es) {
    if (fd >= 0) close_fd(fd);
    return es;
  }
  *out = make(fd, nullptr, local, options);
  return 0;
}

// Waits for a client if the listener is blocking. The new socket gets its own options from the
// argument and inherits none from the listener's options field.
u64 hx_socket_accept(hx_socket_t* listener, u32 options, hx_socket_t** out) {
  hx_socket_check(listener);
  *out = nullptr;
  sockaddr_storage peer;
  socklen_t length = sizeof(peer);
  i32 fd;
  do {
    // accept4 overwrites length with the size of the peer's address, so each retry must start from
    // the full size again.
    length = sizeof(peer);
    fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return es_create_errno("Error accepting socket connection: %s.", "listener");
  hx_socket_addr_t *remote = nullptr, *local = nullptr;
  u64 es = hx_socket_addr_create_from_sockaddr(&peer, length, &remote);
  if (!es) {
    es = local_address(fd, &local);
    if (es) es_add(es, "Error getting local socket address: %s.", "accepted socket");
  }
  if (es) {
    if (remote) hx_socket_addr_destroy(remote);
    close_fd(fd);
    return es;
  }
  hx_socket_t* s = make(fd, remote, local, options);
  hx_socket_apply_options(s, options);
  *out = s;
  return 0;
}

bool hx_socket_check(const hx_socket_t* s) {
  return HX_GUARD_CHECK(s, HX_SOCKET_MAG1, HX_SOCKET_MAG2, "Socket object is NULL",
                        "Invalid socket magic number 1", "Invalid socket magic number 2");
}

// The TLS layer works on this descriptor, so hx_socket_unsecure has to run first. The pointer is
// dead afterwards, and a poll set that still holds it must have dropped it before.
void hx_socket_close(hx_socket_t* s) {
  hx_socket_check(s);
  HX_ASSERT(s->tls == nullptr, "TLS must be ended before the socket is closed.");
  if (s->remote) hx_socket_addr_destroy(s->remote);
  if (s->local) hx_socket_addr_destroy(s->local);
  close_fd(s->fd);
  hx_guard_clear(s, HX_SOCKET_MAG1, HX_SOCKET_MAG2);
  mb_free(s);
}

i32 hx_socket_get_fd(const hx_socket_t* s) { return s->fd; }
hx_socket_addr_t* hx_socket_get_local_addr(const hx_socket_t* s) { return s->local; }
hx_socket_addr_t* hx_socket_get_remote_addr(const hx_socket_t* s) { return s->remote; }

// ------------------------------------------------------------ options

void hx_socket_set_option(i32 fd, u32 bit) {
  switch (bit) {
    case HX_SOCKET_OPT_NODELAY:
      set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      break;
    case HX_SOCKET_OPT_REUSEADDR:
      set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
      break;
    case HX_SOCKET_OPT_KEEPALIVE:
      set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
      break;
    case HX_SOCKET_OPT_NONBLOCK: {
      // The flags are read first so that the others are kept, and the second call is skipped when
      // the socket is already non-blocking.
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      break;
    }
    case HX_SOCKET_OPT_SNDBUF:
      set_int(fd, SOL_SOCKET, SO_SNDBUF, 998400);
      break;
    case HX_SOCKET_OPT_RCVBUF:
      set_int(fd, SOL_SOCKET, SO_RCVBUF, 1048576);
      break;
    default:
      HX_FAIL("Invalid socket option");
      break;
  }
}

// Leaves out HX_SOCKET_OPT_REUSEADDR, which matters only before bind; a socket that arrives here
// is already connected or bound.
void hx_socket_apply_options(hx_socket_t* s, u32 options) {
  hx_socket_check(s);
  for (u32 bit : {HX_SOCKET_OPT_NODELAY, HX_SOCKET_OPT_KEEPALIVE, HX_SOCKET_OPT_SNDBUF,
                  HX_SOCKET_OPT_RCVBUF, HX_SOCKET_OPT_NONBLOCK})
    if (options & bit) hx_socket_set_option(s->fd, bit);
}

// Only ever grows a buffer. For 65536 bytes, a reported size of 131072 or more is left alone; a
// smaller one leads to a request for 65536. A failed query changes nothing.
void hx_socket_raise_buffer(hx_socket_t* s, u32 id, u64 bytes) {
  hx_socket_check(s);
  HX_ASSERT(id == HX_SOCKOPT_SNDBUF || id == HX_SOCKOPT_RCVBUF, "Invalid socket option");
  const int name = id == HX_SOCKOPT_SNDBUF ? SO_SNDBUF : SO_RCVBUF;
  int have = 0;
  socklen_t n = sizeof(have);
  if (getsockopt(s->fd, SOL_SOCKET, name, &have, &n) != 0 || have < 0) return;
  // The system reports twice what was asked for (its own overhead).
  if (static_cast<u64>(have) >= 2 * bytes) return;
  // Capped at half of INT_MAX so that the system's doubling still fits an int.
  const int want = static_cast<int>(std::min<u64>(bytes, INT_MAX / 2));
  set_int(s->fd, SOL_SOCKET, name, want);
}

// Keys and values are read as 32-bit numbers. Stops at the first option that cannot be set or
// verified; those applied before it stay in force, so the caller should drop the descriptor on
// error.
u64 hx_socket_apply_option_table(i32 fd, hash_table_t* table) {
  u64 index = 0;
  hash_table_iterate_start(table, &index);
  void* value_ptr = nullptr;
  while (const void* key = hash_table_iterate_next(table, &index, &value_ptr)) {
    u32 id, value;
    std::memcpy(&id, key, 4);
    std::memcpy(&value, value_ptr, 4);
    if (id == HX_SOCKOPT_NONE) continue;
    // Non-blocking mode is a descriptor flag set through fcntl, so it has no option_spec and is
    // handled ahead of the lookup.
    if (id == HX_SOCKOPT_NONBLOCK) {
      hx_socket_set_option(fd, HX_SOCKET_OPT_NONBLOCK);
      continue;
    }
    option_spec spec;
    if (!option_spec_of(id, &spec)) {
      HX_FAIL("Invalid socket option");
      continue;
    }
    int v = static_cast<int>(value);
    if (setsockopt(fd, spec.level, spec.name, &v, sizeof(v)) != 0)
      return es_create_errno("Failed to set socket option: %d", spec.name);
    // The value is read back because the system may accept a request and quietly adjust it, for
    // example by limiting a buffer size. Booleans are compared only as zero or non-zero.
    int got = 0;
    socklen_t n = sizeof(got);
    if (getsockopt(fd, spec.level, spec.name, &got, &n) != 0)
      return es_create_errno("Failed to get socket option: %d", spec.name);
    if (spec.check == 1 && (got != 0) != (v != 0))
      return es_create(ES_TRANSACTION,
                       "Failed to verify boolean socket option: %d, expected %d, got %d", spec.name,
                       v != 0, got != 0);
    if (spec.check == 2 && got != 2 * v)
      return es_create(ES_TRANSACTION,
                       "Failed to verify buffer socket option: %d, expected %d, got %d", spec.name,
                       2 * v, got);
    if (spec.check == 3 && got != v)
      return es_create(ES_TRANSACTION, "Failed to verify socket option: %d, expected %d, got %d",
                       spec.name, v, got);
  }
  return 0;
}

// ------------------------------------------------------------ I/O

u64 hx_socket_wait_readable(hx_socket_t* s, u64 timeout_us, bool* ready) {
  return wait_for(s, POLLIN, timeout_us, -1, ready);
}
u64 hx_socket_wait_writable(hx_socket_t* s, u64 timeout_us, bool* ready) {
  return wait_for(s, POLLOUT, timeout_us, -1, ready);
}
u64 hx_socket_wait_or_wake(hx_socket_t* s, bool writable, u64 timeout_us, i32 wake_fd,
                           bool* ready) {
  return wait_for(s, writable ? POLLOUT : POLLIN, timeout_us, wake_fd, ready);
}

// Returns the bytes read, -1 on failure, or -2 when a plain non-blocking socket has nothing yet.
// On a plain socket, 0 for a non-zero n means the peer has finished sending. May return less than
// n.
i64 hx_socket_read(hx_socket_t* s, void* buffer, i64 n) {
  hx_socket_check(s);
  HX_ASSERT(n >= 0, "Length is negative.");
  u64 want = static_cast<u64>(n) < HX_SOCKET_MAX_IO ? static_cast<u64>(n) : HX_SOCKET_MAX_IO;
  if (s->tls) {
    i64 count = 0;
    u64 es = hx_secure_socket_read(s->tls, buffer, static_cast<i64>(want), &count);
    // The error's details are dropped here; the caller sees just -1.
    if (es) {
      es_free(es);
      return -1;
    }
    return count;
  }
  while (true) {
    ssize_t r = recv(s->fd, buffer, want, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

// Same results as hx_socket_read: the bytes written, -1 for failure, -2 when a plain non-blocking
// socket cannot take more now.
i64 hx_socket_write(hx_socket_t* s, const void* data, i64 n) {
  hx_socket_check(s);
  HX_ASSERT(n >= 0, "Length is negative.");
  // A length beyond what one call can pass would come back as a short (or,
  // cut to 32 bits, empty) write; callers loop over what was written.
  u64 want = static_cast<u64>(n) < HX_SOCKET_MAX_IO ? static_cast<u64>(n) : HX_SOCKET_MAX_IO;
  if (s->tls) {
    i64 count = 0;
    u64 es = hx_secure_socket_write(s->tls, data, static_cast<i64>(want), &count);
    if (es) {
      es_free(es);
      return -1;
    }
    return count;
  }
  while (true) {
    // MSG_NOSIGNAL makes a write to a closed connection return EPIPE rather than raise SIGPIPE,
    // which by default would end the process.
    ssize_t r = send(s->fd, data, want, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

namespace {

// The pieces as an iovec list of at most HX_SOCKET_MAX_IO bytes in all
// (empty pieces left out); returns the number of entries.
u32 gather(const hx_socket_piece* pieces, u32 count, iovec* out) {
  // out has room for HX_SOCKET_PIECES_MAX entries, so this bound also protects the caller's array.
  HX_ASSERT(count <= HX_SOCKET_PIECES_MAX, "Too many pieces.");
  u64 left = HX_SOCKET_MAX_IO;
  u32 n = 0;
  for (u32 i = 0; i < count && left > 0; i++) {
    if (pieces[i].length == 0) continue;
    // The piece that crosses the limit is cut short and the rest are left out. Lengths 0, 10 and
    // 20 give two entries, of 10 and 20 bytes.
    u64 take = pieces[i].length < left ? pieces[i].length : left;
    out[n++] = {pieces[i].data, take};
    left -= take;
  }
  return n;
}

}  // namespace

i64 hx_socket_read_pieces(hx_socket_t* s, const hx_socket_piece* pieces, u32 count) {
  hx_socket_check(s);
  iovec v[HX_SOCKET_PIECES_MAX];
  u32 n = gather(pieces, count, v);
  // 0 here means there was no room to read into, not that the stream has ended.
  if (n == 0) return 0;
  // TLS has no scattered read, so just the first non-empty piece is filled. The result can be
  // short even with more data waiting; callers continue from the count returned.
  if (s->tls || n == 1) return hx_socket_read(s, v[0].iov_base, static_cast<i64>(v[0].iov_len));
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = n;
  while (true) {
    ssize_t r = recvmsg(s->fd, &m, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

i64 hx_socket_write_pieces(hx_socket_t* s, const hx_socket_piece* pieces, u32 count) {
  hx_socket_check(s);
  iovec v[HX_SOCKET_PIECES_MAX];
  u32 n = gather(pieces, count, v);
  if (n == 0) return 0;
  // Over TLS one call sends from the first non-empty piece alone, so callers must advance through
  // the pieces by the count returned.
  if (s->tls || n == 1) return hx_socket_write(s, v[0].iov_base, static_cast<i64>(v[0].iov_len));
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = n;
  while (true) {
    ssize_t r = sendmsg(s->fd, &m, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

// how is 0 to stop reading, 1 to stop writing, 2 for both. The descriptor stays open, and
// hx_socket_close is still needed.
bool hx_socket_shutdown(hx_socket_t* s, u32 how) {
  hx_socket_check(s);
  if (how > 2) {
    HX_FAIL("Unknown shutdown mode.");
    return false;
  }
  return shutdown(s->fd, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR) == 0;
}

// Runs the client side of the handshake on the existing descriptor. Once s->tls is set, the read,
// write and wait functions here switch to TLS by themselves.
u64 hx_socket_secure_client(hx_socket_t* s, hx_secure_context_t* context, const char* expected_host,
                            u64 deadline_ms) {
  hx_socket_check(s);
  HX_ASSERT(s->tls == nullptr, "Socket is already secure.");
  return hx_secure_socket_connect(s->fd, context, expected_host, deadline_ms, &s->tls);
}

u64 hx_socket_secure_server(hx_socket_t* s, hx_secure_context_t* context, u64 deadline_ms) {
  hx_socket_check(s);
  HX_ASSERT(s->tls == nullptr, "Socket is already secure.");
  return hx_secure_socket_accept(s->fd, context, deadline_ms, &s->tls);
}

// Does nothing on a plain socket. tls is cleared even when the close reports an error, so the
// socket can go on to hx_socket_close either way.
u64 hx_socket_unsecure(hx_socket_t* s) {
  hx_socket_check(s);
  if (!s->tls) return 0;
  u64 es = hx_secure_socket_close(s->tls);
  s->tls = nullptr;
  return es;
}

bool hx_socket_is_secure(const hx_socket_t* s) { return s->tls != nullptr; }

u64 hx_socket_pending(const hx_socket_t* s) {
  return s->tls ? hx_secure_socket_pending(s->tls) : 0;
}

// ------------------------------------------------------------ poll sets

namespace {

constexpr u32 kEntryMag1 = 0x0116dbda;
constexpr u32 kEntryMag2 = 0x023acb7b;

// One watched socket. Entry i in entries belongs to pollfd i in records, so both arrays must be
// appended to and deleted from together.
struct poll_entry {
  u32 mag1;
  hx_socket_t* socket;
  i32 fd;  // -1 for a library socket
  u32 operations;
  u64 value;
  u32 mag2;
};

// A null s and an fd of -1 each stand for "not given", and exactly one of the two must be given.
void check_pair(hx_socket_t* s, i32 fd, const char* exactly_one) {
  HX_ASSERT((s != nullptr) != (fd != -1), "%s", exactly_one);
  if (s) {
    hx_socket_check(s);
    HX_ASSERT(s->fd >= 0, "os_socket contains invalid handle: %d.", s->fd);
  } else {
    HX_ASSERT(fd >= -1, "os_socket contains invalid handle: %d.", fd);
  }
}

// Index of the entry of s or fd; length when absent.
u64 find(hx_socket_poll_t* p, hx_socket_t* s, i32 fd) {
  u64 n = p->entries ? array_get_length(p->entries) : 0;
  i32 want = s ? s->fd : fd;
  for (u64 i = 0; i < n; i++) {
    poll_entry* e = static_cast<poll_entry*>(array_get_element(p->entries, i));
    i32 have = e->socket ? e->socket->fd : e->fd;
    if (have != want) continue;
    // The match is by descriptor, so this catches one descriptor registered both as a library
    // socket and as a bare one.
    HX_ASSERT(e->socket == s, "Inconsistent p_pollstate.");
    return i;
  }
  return n;
}

void add(hx_socket_poll_t* p, hx_socket_t* s, i32 fd, u64 value) {
  hx_socket_poll_check(p);
  check_pair(s, fd, "Must supply exactly one of p_socket and os_socket.");
  // The arrays are made on the first add, so the other functions treat null entries as an empty
  // set.
  if (!p->entries) {
    p->entries = array_create(sizeof(poll_entry));
    p->records = array_create(sizeof(pollfd));
  }
  // Adding a socket again changes nothing: the first value and the enabled operations stay.
  if (find(p, s, fd) < array_get_length(p->entries)) return;
  poll_entry e{kEntryMag1, s, s ? -1 : fd, 0, value, kEntryMag2};
  // No events are asked for until an enable call, though poll still reports errors and hangups on
  // such an entry.
  pollfd r{s ? s->fd : fd, 0, 0};
  array_append(p->entries, &e);
  array_append(p->records, &r);
}

void remove(hx_socket_poll_t* p, hx_socket_t* s, i32 fd) {
  hx_socket_poll_check(p);
  check_pair(s, fd, "Must supply exactly one of p_socket and os_socket.");
  u64 i = find(p, s, fd);
  // Removing a socket that is not in the set is allowed, whereas change fails on it.
  if (!p->entries || i >= array_get_length(p->entries)) return;
  array_delete(p->entries, i);
  array_delete(p->records, i);
}

void change(hx_socket_poll_t* p, hx_socket_t* s, i32 fd, u32 operations, bool enable) {
  hx_socket_poll_check(p);
  check_pair(s, fd, "Must supply exactly one of p_socket or os_socket.");
  HX_ASSERT(operations < 4, "Illegal poll operation(s)");
  u64 i = find(p, s, fd);
  if (!p->entries || i >= array_get_length(p->entries)) {
    HX_FAIL(enable ? "Attempt to enable non-existent socket in hx_socket_poll_t."
                   : "Attempt to disable non-existent socket in hx_socket_poll_t.");
    return;
  }
  poll_entry* e = static_cast<poll_entry*>(array_get_element(p->entries, i));
  pollfd* r = static_cast<pollfd*>(array_get_element(p->records, i));
  // Operations add up over calls: enabling read and then write watches for both, and disabling
  // read leaves write. The pollfd events are rebuilt from the result each time.
  e->operations = enable ? (e->operations | operations) : (e->operations & ~operations);
  r->events = static_cast<short>(((e->operations & HX_POLL_READ) ? POLLIN : 0) |
                                 ((e->operations & HX_POLL_WRITE) ? POLLOUT : 0));
}

}  // namespace

hx_socket_poll_t* hx_socket_poll_create() {
  hx_socket_poll_t* p = static_cast<hx_socket_poll_t*>(mb_allocate(sizeof(hx_socket_poll_t)));
  hx_guard_set(p, HX_SOCKET_POLL_MAG1, HX_SOCKET_POLL_MAG2);
  p->entries = nullptr;
  p->records = nullptr;
  return p;
}

bool hx_socket_poll_check(const hx_socket_poll_t* p) {
  return HX_GUARD_CHECK(p, HX_SOCKET_POLL_MAG1, HX_SOCKET_POLL_MAG2, "Socket poll object is NULL",
                        "Invalid socket_poll magic number 1", "Invalid socket_poll magic number 2");
}

void hx_socket_poll_destroy(hx_socket_poll_t* p) {
  hx_socket_poll_check(p);
  if (p->entries) {
    for (u64 i = 0; i < array_get_length(p->entries); i++)
      hx_guard_clear(static_cast<poll_entry*>(array_get_element(p->entries, i)), kEntryMag1,
                     kEntryMag2);
    array_destroy(p->entries);
    array_destroy(p->records);
  }
  hx_guard_clear(p, HX_SOCKET_POLL_MAG1, HX_SOCKET_POLL_MAG2);
  mb_free(p);
}

void hx_socket_poll_add_socket(hx_socket_poll_t* p, hx_socket_t* s, u64 value) {
  add(p, s, -1, value);
}
void hx_socket_poll_add_os_socket(hx_socket_poll_t* p, i32 fd, u64 value) {
  add(p, nullptr, fd, value);
}
void hx_socket_poll_remove_socket(hx_socket_poll_t* p, hx_socket_t* s) { remove(p, s, -1); }
void hx_socket_poll_remove_os_socket(hx_socket_poll_t* p, i32 fd) { remove(p, nullptr, fd); }
void hx_socket_poll_enable_socket(hx_socket_poll_t* p, hx_socket_t* s, u32 ops) {
  change(p, s, -1, ops, true);
}
void hx_socket_poll_enable_os_socket(hx_socket_poll_t* p, i32 fd, u32 ops) {
  change(p, nullptr, fd, ops, true);
}
void hx_socket_poll_disable_socket(hx_socket_poll_t* p, hx_socket_t* s, u32 ops) {
  change(p, s, -1, ops, false);
}
void hx_socket_poll_disable_os_socket(hx_socket_poll_t* p, i32 fd, u32 ops) {
  change(p, nullptr, fd, ops, false);
}

// Sets *ready when at least one entry has something to report; hx_socket_poll_next then hands the
// entries out. A negative timeout waits without limit, unless the set is empty.
u64 hx_socket_poll_wait(hx_socket_poll_t* p, i64 timeout_ms, bool* ready) {
  hx_socket_poll_check(p);
  HX_ASSERT(ready != nullptr, "p_available cannot be NULL.");
  *ready = false;
  u64 n = p->entries ? array_get_length(p->entries) : 0;
  if (n == 0) {
    // With nothing to watch, the call just sleeps out the timeout; a zero or negative one returns
    // at once rather than blocking forever.
    if (timeout_ms > 0) ms_sleep_milliseconds(static_cast<u64>(timeout_ms));
    return 0;
  }
  pollfd* records = static_cast<pollfd*>(array_get_data(p->records));
  // Bytes TLS already decrypted are readable although the socket is quiet.
  bool decrypted = false;
  for (u64 i = 0; i < n; i++) {
    records[i].revents = 0;
    poll_entry* e = static_cast<poll_entry*>(array_get_element(p->entries, i));
    if (e->socket && (e->operations & HX_POLL_READ) && hx_socket_pending(e->socket) > 0)
      decrypted = true;
  }
  int rc;
  do {
    // With decrypted bytes at hand the timeout becomes 0: poll still collects events of the other
    // sockets but does not wait for them.
    rc = poll(records, n,
              decrypted              ? 0
              : timeout_ms > INT_MAX ? INT_MAX
                                     : static_cast<int>(timeout_ms < -1 ? -1 : timeout_ms));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return es_create_errno("poll() or select() failed.");
  // Marks the sockets with pending TLS bytes as readable, after poll because poll overwrites
  // revents. rc grows only for entries poll had not counted already.
  for (u64 i = 0; decrypted && i < n; i++) {
    poll_entry* e = static_cast<poll_entry*>(array_get_element(p->entries, i));
    if (e->socket && (e->operations & HX_POLL_READ) && hx_socket_pending(e->socket) > 0) {
      if (!records[i].revents) rc++;
      records[i].revents |= POLLIN;
    }
  }
  *ready = rc > 0;
  return 0;
}

// Returns one ready entry per call, lowest index first, and false when none are left, with the
// outputs untouched. Call it in a loop after hx_socket_poll_wait.
bool hx_socket_poll_next(hx_socket_poll_t* p, hx_socket_t** socket, i32* fd, u32* operations,
                         u64* value) {
  hx_socket_poll_check(p);
  u64 n = p->entries ? array_get_length(p->entries) : 0;
  for (u64 i = 0; i < n; i++) {
    pollfd* r = static_cast<pollfd*>(array_get_element(p->records, i));
    short ev = r->revents;
    // Clearing the events is what moves the walk on: the next call starts from index 0 again and
    // passes over this entry.
    r->revents = 0;
    if (!(ev & (POLLIN | POLLOUT | POLLERR | POLLNVAL | POLLHUP))) continue;
    // A hangup is reported as readable, so the caller reads and finds the end of the stream; an
    // invalid descriptor is reported as an error. fd is -1 for a library socket, and socket is
    // null for a bare descriptor.
    poll_entry* e = static_cast<poll_entry*>(array_get_element(p->entries, i));
    *socket = e->socket;
    *fd = e->fd;
    *operations = ((ev & (POLLIN | POLLHUP)) ? HX_POLL_READ : 0) |
                  ((ev & POLLOUT) ? HX_POLL_WRITE : 0) |
                  ((ev & (POLLERR | POLLNVAL)) ? HX_POLL_ERROR : 0);
    *value = e->value;
    return true;
  }
  return false;
}
