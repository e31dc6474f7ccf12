#include "zarnel/admin/zn_trans_tunnel_server.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_trans.h"

namespace {

// The poll set's entries.
enum : u64 {
  kSocketEntry = 1,  // the Unix socket
  kClientEntry = 2,  // the client's connection
  kSignalEntry = 3,  // the signal pipe
};

// The longest wait of the relay's poll (and of a write to a full socket):
// a connection terminated by another raises only its thread's flag, which
// wakes no descriptor.
constexpr int kLongestWaitMs = 1000;

void log_line(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_line(log_object* log, u32 level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

// The path of channel 1 (u32 length, then the bytes), once its EOC came.
// False when the channel cannot hold it.
bool read_path_x(transact_t* t, std::string* path) {
  const u64 queued = tr_bytes_available(t, 1);
  u8 b[4];
  if (queued < 4 || tr_read(t, 1, b, 4) != 4) return false;
  const u64 length = zn_admin_get_be(b, 4);
  if (length > queued - 4) return false;
  path->resize(length);
  return length == 0 || tr_read(t, 1, path->data(), length) == length;
}

// The client's path as logs and messages show it: control bytes (and a
// byte 0) as '?', so a path cannot forge or break a log line.
std::string shown(const std::string& path) {
  std::string out = path.substr(0, ZN_TRANS_WORD_LIMIT);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

u64 open_failure(const std::string& path, u64 es) {
  es_add(es, "Failed to open Unix socket \"%s\".", shown(path).c_str());
  return es;
}

// Connects a non-blocking stream socket to the Unix socket at `path`.
// Only a connect: a regular file (or a FIFO, a device) at the path is
// refused by the system, never opened.
u64 connect_unix(const std::string& path, i32* out) {
  *out = -1;
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path)
    return es_create(ZN_ERROR_FILE_IO, "The Unix socket path is longer than %zu bytes.",
                     sizeof address.sun_path - 1);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    return es_create(ZN_ERROR_FILE_IO, "Error creating a Unix socket: %s.", hx_errno_text(err));
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    close(fd);
    return es_create(ZN_ERROR_FILE_IO, "Error connecting to Unix socket: %s.", hx_errno_text(err));
  }
  *out = fd;
  return 0;
}

// The path checked against the virtual server's list, then connected.
u64 open_socket(const zn_config_vserver* vserver, const std::string& path, i32* out) {
  *out = -1;
  // A byte 0 would cut the comparison short: such a path is never listed.
  const bool listed = vserver != nullptr && std::memchr(path.data(), 0, path.size()) == nullptr &&
                      zn_config_tunnel_socket_listed(vserver, path.c_str());
  if (!listed)
    return open_failure(path, es_create(ZN_ERROR_FILE_IO,
                                        "The path is not one of the virtual server's "
                                        "TunnelSockets."));
  if (u64 es = connect_unix(path, out)) return open_failure(path, es);
  return 0;
}

zn_trans_tunnel_server_record* relay_create(transact_t* t, i32 socket) {
  auto* r = static_cast<zn_trans_tunnel_server_record*>(
      mb_allocate(sizeof(zn_trans_tunnel_server_record)));
  r->mag1 = ZN_TRANS_TUNNEL_SERVER_MAG1;
  r->t = t;
  r->socket = socket;
  r->end_of_file = false;
  r->poll = hx_socket_poll_create();
  r->buffer = static_cast<u8*>(mb_allocate(ZN_TRANS_TUNNEL_BUFFER_SIZE));
  r->mag2 = ZN_TRANS_TUNNEL_SERVER_MAG2;
  hx_socket_poll_add_os_socket(r->poll, socket, kSocketEntry);
  hx_socket_poll_enable_os_socket(r->poll, socket, HX_POLL_READ);
  cs_add_to_poll(tr_get_cs(t), r->poll, HX_POLL_READ, kClientEntry);
  // A termination signal writes a byte here: an idle relay wakes at once.
  const int pipe = ms_get_signal_pipe_fd();
  if (pipe >= 0) {
    hx_socket_poll_add_os_socket(r->poll, pipe, kSignalEntry);
    hx_socket_poll_enable_os_socket(r->poll, pipe, HX_POLL_READ);
  }
  return r;
}

// A failed close is logged: the relay is over either way, and the
// connection goes on serving.
void relay_destroy(zn_trans_tunnel_server_record* r, log_object* log) {
  zn_trans_tunnel_server_check(r);
  if (close(r->socket) != 0) {
    const int err = errno;
    log_line(log, LOG_ERROR, "Failed to close the tunnelled Unix socket: %s.", hx_errno_text(err));
  }
  r->socket = -1;
  hx_socket_poll_destroy(r->poll);
  r->poll = nullptr;
  OPENSSL_cleanse(r->buffer, ZN_TRANS_TUNNEL_BUFFER_SIZE);
  mb_free(r->buffer);
  r->buffer = nullptr;
  r->mag1 = ~ZN_TRANS_TUNNEL_SERVER_MAG1;
  r->mag2 = ~ZN_TRANS_TUNNEL_SERVER_MAG2;
  mb_free(r);
}

// Frees the relay however the serving ends.
class RelayHolder {
 public:
  RelayHolder(zn_trans_tunnel_server_record* relay, log_object* log) : relay_(relay), log_(log) {}
  ~RelayHolder() {
    if (relay_) relay_destroy(relay_, log_);
  }
  RelayHolder(const RelayHolder&) = delete;
  RelayHolder& operator=(const RelayHolder&) = delete;

 private:
  zn_trans_tunnel_server_record* relay_;
  log_object* log_;
};

u64 socket_error(const char* what, int err) {
  return es_create(hx_errno_to_code(err), "Error %s the tunnelled Unix socket: %s.", what,
                   hx_errno_text(err));
}

// Writes all n bytes to the socket, waiting while it is full.
u64 write_socket(zn_trans_tunnel_server_record* r, u64 n) {
  u64 done = 0;
  while (done < n) {
    const ssize_t w = send(r->socket, r->buffer + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<u64>(w);
      continue;
    }
    const int err = errno;
    if (w < 0 && err == EINTR) continue;
    if (w < 0 && err != EAGAIN && err != EWOULDBLOCK) return socket_error("writing to", err);
    pollfd p{r->socket, POLLOUT, 0};
    if (poll(&p, 1, kLongestWaitMs) < 0 && errno != EINTR) return socket_error("waiting on", errno);
    if (u64 es = ms_check_termination()) return es;
  }
  return 0;
}

// Client data: one parcel taken in without waiting, then up to a buffer of
// channel 2 written to the socket.
u64 relay_from_client(zn_trans_tunnel_server_record* r) {
  transact_t* t = r->t;
  bool came = false;
  if (!tr_eot_received(t))
    if (u64 es = tr_wait_receive(t, 0, &came)) return es;
  const u64 n = std::min(tr_bytes_available(t, 2), ZN_TRANS_TUNNEL_BUFFER_SIZE);
  if (n == 0) return tr_has_error(t) ? es_copy(tr_get_error(t)) : 0;
  if (tr_read(t, 2, r->buffer, n) != n) return es_copy(tr_get_error(t));
  return write_socket(r, n);
}

// Socket data: one read of up to a buffer, sent on channel 1. A read of
// nothing, or a reset with nothing, is the peer's end.
u64 relay_from_socket(zn_trans_tunnel_server_record* r) {
  const ssize_t n = read(r->socket, r->buffer, ZN_TRANS_TUNNEL_BUFFER_SIZE);
  if (n == 0) {
    r->end_of_file = true;
    return 0;
  }
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
    if (hx_errno_to_code(err) == ES_CONNECTION_LOST) {
      r->end_of_file = true;
      return 0;
    }
    return socket_error("reading from", err);
  }
  if (u64 es = tr_write(r->t, 1, r->buffer, static_cast<u64>(n))) return es;
  return tr_flush(r->t, 1);
}

// The relay until either side ends; the final error (0 for a normal end).
u64 relay(zn_trans_tunnel_server_record* r) {
  transact_t* t = r->t;
  for (;;) {
    zn_trans_tunnel_server_check(r);
    // The client's EOT ends the relay once what it sent before is written.
    if (r->end_of_file || (tr_eot_received(t) && tr_bytes_available(t, 2) == 0)) return 0;
    bool came = false;
    if (!tr_eot_received(t))
      if (u64 es = tr_wait_receive(t, 0, &came)) return es;
    const bool client_waiting = tr_bytes_available(t, 2) > 0;
    bool ready = false;
    const i64 wait_ms = came || client_waiting || tr_eot_received(t) ? 0 : kLongestWaitMs;
    if (u64 es = hx_socket_poll_wait(r->poll, wait_ms, &ready)) return es;
    if (u64 es = ms_check_termination()) return es;
    bool client_ready = client_waiting;
    bool socket_ready = false;
    hx_socket_t* socket = nullptr;
    i32 fd = -1;
    u32 operations = 0;
    u64 value = 0;
    while (hx_socket_poll_next(r->poll, &socket, &fd, &operations, &value)) {
      if (value == kClientEntry) client_ready = true;
      if (value == kSocketEntry) socket_ready = true;
    }
    if (client_ready)
      if (u64 es = relay_from_client(r)) return es;
    if (socket_ready && !r->end_of_file)
      if (u64 es = relay_from_socket(r)) return es;
  }
}

}  // namespace

void zn_trans_tunnel_server_check(const zn_trans_tunnel_server_record* relay) {
  HX_ASSERT(relay != nullptr, "NULL tunnel server.");
  HX_ASSERT(
      relay->mag1 == ZN_TRANS_TUNNEL_SERVER_MAG1 && relay->mag2 == ZN_TRANS_TUNNEL_SERVER_MAG2,
      "Tunnel server magic number mismatch.");
  HX_ASSERT(relay->t != nullptr, "NULL tunnel server transaction.");
  HX_ASSERT(relay->socket >= 0, "NULL socket object.");
  HX_ASSERT(relay->poll != nullptr, "NULL socket poll object.");
  HX_ASSERT(relay->buffer != nullptr, "NULL socket buffer.");
}

int zn_trans_tunnel_server(transact_t* t, log_object* log, const zn_config_vserver* vserver) {
  u64 es = 0;
  int result = ZN_TRANS_CLOSE;
  const char* raised = hx_ex_try([&] {
    tr_wait_eoc_x(t, 1);
    std::string path;
    i32 socket = -1;
    if (!read_path_x(t, &path)) {
      es = es_create(ZN_ERROR_INVALID_ARGUMENT, "The Unix socket path is malformed.");
    } else if ((es = open_socket(vserver, path, &socket)) != 0) {
      log_line(log, LOG_ERROR, "Failed to open Unix socket \"%s\".", shown(path).c_str());
    } else {
      // The socket is closed before the client's end is awaited.
      zn_trans_tunnel_server_record* r = relay_create(t, socket);
      RelayHolder holder(r, log);
      es = relay(r);
    }
    // A failed package carries nothing more: the loop closes the
    // connection.
    if (tr_has_error(t)) return;
    zn_admin_write_record_x(t, log, &es, 2);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
    result = ZN_TRANS_DONE;
  });
  if (raised != nullptr && raised != TR_ERROR) {
    if (es) es_free(es);
    _exrai(raised);
  }
  if (es) {
    zn_trans_log_error_stack(log, es);
    es_free(es);
  }
  return result;
}
