#include "halvex/net/hx_clientsv.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_socket_addr.h"

namespace {

constexpr u32 kClientOptions =
    HX_SOCKET_OPT_NODELAY | HX_SOCKET_OPT_KEEPALIVE | HX_SOCKET_OPT_NONBLOCK;
// An accepted connection answers without Nagle's delay whatever options its
// listener had: both ends of a request and its answer write small pieces,
// and a delayed piece waits out the peer's delayed acknowledgement (40 ms on
// loopback) on every round trip.
constexpr u32 kAcceptOptions = HX_SOCKET_OPT_NODELAY | HX_SOCKET_OPT_NONBLOCK;
// A stack holds 20 lines; a connection that keeps failing stops adding.
constexpr u64 kMaxLines = 16;

const char kReadLine[] = "Error reading network socket: %s.";
const char kWriteLine[] = "Error writing data to network socket: %s.";

std::string peer(const cs_t* cs) {
  rope* r = cs_get_peer_text(cs);
  std::string s = rope_cstr(r);
  rope_destroy(r);
  return s;
}

// Extends the kept error (creating it from `first` when there is none) with
// `detail` (may be NULL) and the connection's line; the code becomes 50004.
void extend(const cs_t* cs, u64* kept, u64 cause, const char* detail, const char* line) {
  if (!*kept) {
    *kept = cause ? cause : es_create(ES_TRANSACTION, "%s", detail ? detail : "Network failure.");
    if (cause && detail) es_add(*kept, "%s", detail);
  } else {
    if (cause) es_free(cause);
    if (es_count(*kept) < kMaxLines && detail) es_add(*kept, "%s", detail);
  }
  if (es_count(*kept) < kMaxLines + 2) es_add(*kept, line, peer(cs).c_str());
  es_set_code(*kept, ES_TRANSACTION);
}

void read_failed(cs_t* cs, u64 cause, const char* detail) {
  extend(cs, &cs->read_error, cause, detail, kReadLine);
}
void write_failed(cs_t* cs, u64 cause, const char* detail) {
  extend(cs, &cs->write_error, cause, detail, kWriteLine);
}

template <class... A>
void trace(cs_t* cs, u32 level, const char* format, A... args) {
  if (cs->trace && level >= hx_network_log_get_level())
    hx_network_log_printf(cs->trace, level, format, args...);
}

u64 cs_source(void* context, u8 action, u64) {
  cs_t* cs = static_cast<cs_t*>(context);
  switch (action) {
    case IS_ACTION_CHAR: {
      if (cs->read_error || cs->write_error) return IS_END;
      u8 c;
      return cs_read(cs, &c, 1) == 1 ? c : IS_END;
    }
    case IS_ACTION_MESSAGE:
      HX_FAIL("Attempt to send message to netstream.");
      return 0;
    case IS_ACTION_NOTIFY:
      return 0;
    default:
      HX_FAIL("Bad action.");
      return 0;
  }
}

void cs_sink(void* object, const void* bytes, u64 length) {
  cs_t* cs = static_cast<cs_t*>(object);
  if (cs->read_error || cs->write_error || length == 0) return;
  cs_write(cs, bytes, static_cast<i64>(length));
}

u16 port_of(const hx_socket_addr_t* a) {
  u16 port = 0;
  u64 es = hx_socket_addr_get_port(a, &port);
  if (es) es_free(es);
  return port;
}

// A connection around a connected socket (owned from here on).
cs_t* make(hx_socket_t* s, u64 write_timeout_ms, log_object* log, const char* host) {
  cs_t* cs = static_cast<cs_t*>(mb_allocate(sizeof(cs_t)));
  std::memset(static_cast<void*>(cs), 0, sizeof(*cs));
  new (&cs->deadline_ms) std::atomic<u64>(0);
  new (&cs->waiting) std::atomic<u32>(0);
  new (&cs->bytes_received) std::atomic<u64>(0);
  new (&cs->bytes_sent) std::atomic<u64>(0);
  // Without one (no descriptors left) a deadline set from elsewhere is seen
  // when the current wait ends, as before.
  cs->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  cs->mag1 = CS_MAG1;
  cs->socket = s;
  hx_socket_addr_t *local = hx_socket_get_local_addr(s), *remote = hx_socket_get_remote_addr(s);
  cs->local_address = hx_net_addr_from_sockaddr(hx_socket_addr_get_sockaddr(local),
                                                hx_socket_addr_get_length(local));
  cs->local_port = port_of(local);
  cs->remote_address = hx_net_addr_from_sockaddr(hx_socket_addr_get_sockaddr(remote),
                                                 hx_socket_addr_get_length(remote));
  cs->remote_port = port_of(remote);
  cs->host = host ? rope_create(host) : nullptr;
  cs->write_timeout_ms = write_timeout_ms;
  cs->read_capacity = CS_READ_BUFFER_SIZE;
  cs->read_buffer = static_cast<u8*>(mb_allocate(CS_READ_BUFFER_SIZE));
  cs->trace = log ? log_create_child(log, "{CS}") : nullptr;
  cs->input = is_create();
  is_att(cs->input, cs, cs_source, IS_UNKNOWN_LENGTH);
  cs->output = os_create();
  os_att(cs->output, cs, cs_sink, nullptr);
  cs->mag2 = CS_MAG2;
  return cs;
}

i64 read_pieces(cs_t* cs, const hx_socket_piece* pieces, u32 count);

// The buffered read: what the read-ahead holds, else one socket read. A
// large read goes straight into the caller's buffer, and what the socket
// holds beyond it lands in the read-ahead in the same call (the next
// parcel's header, say), so it costs no call of its own.
i64 buffered_read(cs_t* cs, u8* buffer, i64 n) {
  u64 held = cs->read_fill - cs->read_position;
  if (held > 0) {
    u64 take = held < static_cast<u64>(n) ? held : static_cast<u64>(n);
    std::memcpy(buffer, cs->read_buffer + cs->read_position, take);
    cs->read_position += take;
    return static_cast<i64>(take);
  }
  if (static_cast<u64>(n) >= cs->read_capacity) {
    const hx_socket_piece pieces[2] = {{buffer, static_cast<u64>(n)},
                                       {cs->read_buffer, cs->read_capacity}};
    i64 r = read_pieces(cs, pieces, 2);
    if (r <= n) return r;
    cs->read_fill = static_cast<u64>(r - n);
    cs->read_position = 0;
    return n;
  }
  const hx_socket_piece piece = {cs->read_buffer, cs->read_capacity};
  i64 r = read_pieces(cs, &piece, 1);
  if (r <= 0) return r;
  cs->read_fill = static_cast<u64>(r);
  u64 take = static_cast<u64>(r) < static_cast<u64>(n) ? static_cast<u64>(r) : static_cast<u64>(n);
  std::memcpy(buffer, cs->read_buffer, take);
  cs->read_position = take;
  return static_cast<i64>(take);
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

u64 cs_connect(const char* host, u16 port, u64 write_timeout_ms, log_object* log,
               hash_table_t* options, cs_t** out) {
  *out = nullptr;
  hx_socket_t* s = nullptr;
  u64 es =
      hx_socket_create_client_timeout(host, port, kClientOptions, options, write_timeout_ms, &s);
  if (es) return es;
  if (!s) {
    HX_FAIL("No error, but NULL socket!");
    return es_create(ES_TRANSACTION, "No error, but NULL socket!");
  }
  *out = make(s, write_timeout_ms, log, host);
  return 0;
}

u64 cs_accept(hx_socket_t* listener, u64 write_timeout_ms, log_object* log, cs_t** out) {
  *out = nullptr;
  hx_socket_t* s = nullptr;
  u64 es = hx_socket_accept(listener, kAcceptOptions, &s);
  if (es) return es;
  *out = make(s, write_timeout_ms, log, nullptr);
  return 0;
}

bool cs_check(const cs_t* cs) {
  return HX_GUARD_CHECK(cs, CS_MAG1, CS_MAG2, "NULL.", "Magic1.", "Magic2.");
}

u64 cs_destroy(cs_t* cs) {
  cs_check(cs);
  cs->mag1 = 0;
  if (hx_socket_is_secure(cs->socket)) {
    u64 es = hx_socket_unsecure(cs->socket);
    if (es) es_free(es);
  }
  hx_net_addr_destroy(cs->local_address);
  hx_net_addr_destroy(cs->remote_address);
  if (cs->host) rope_destroy(cs->host);
  is_destroy(cs->input);
  os_destroy(cs->output);
  if (cs->read_error) es_free(cs->read_error);
  if (cs->write_error) es_free(cs->write_error);
  if (cs->trace) log_destroy_child(cs->trace);
  mb_free(cs->read_buffer);
  hx_socket_close(cs->socket);
  if (cs->wake_fd >= 0) close(cs->wake_fd);
  cs->mag2 = 0;
  cs->deadline_ms.~atomic();
  cs->waiting.~atomic();
  cs->bytes_received.~atomic();
  cs->bytes_sent.~atomic();
  mb_free(cs);
  return 0;
}

// ------------------------------------------------------------ time

hx_datetime cs_set_timeout(cs_t* cs, i64 seconds) {
  cs_check(cs);
  i64 now = static_cast<i64>(dt_monotonic_ms());
  i64 at = now + seconds * 1000;
  cs->deadline_ms.store(at > 0 ? static_cast<u64>(at) : 1);
  // The owner, when it waits, computed its wait from the old deadline.
  // Either it marked itself waiting before this store, and is woken here,
  // or it reads the new deadline after marking itself.
  if (cs->waiting.load() > 0 && cs->wake_fd >= 0) {
    const u64 one = 1;
    ssize_t n;
    do {
      n = write(cs->wake_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
  hx_datetime today = dt_now();
  return dt_is_valid(today) ? dt_add(today, 0, 0, 0, static_cast<i32>(seconds)) : DT_INVALID;
}

void cs_clear_timeout(cs_t* cs) {
  cs_check(cs);
  cs->deadline_ms.store(0);
}

bool cs_is_expired(cs_t* cs) {
  u64 deadline = cs->deadline_ms.load();
  u64 now = dt_monotonic_ms();
  if (ms_is_terminating() && deadline == 0) {
    u64 grace = now + CS_TERMINATION_GRACE_S * 1000;
    cs->deadline_ms.compare_exchange_strong(deadline, grace);
    return false;
  }
  return deadline != 0 && now > deadline;
}

void cs_set_write_timeout(cs_t* cs, u64 milliseconds) {
  cs_check(cs);
  cs->write_timeout_ms = milliseconds;
}

void cs_set_read_timeout(cs_t* cs, u64 milliseconds) {
  cs_check(cs);
  cs->read_timeout_ms = milliseconds;
}

// ------------------------------------------------------------ reading

namespace {

// One readiness wait: at most `most_us`, but never past the deadline, so
// that a deadline shorter than a wait ends the read when it falls due.
u64 wait_slice_us(const cs_t* cs, u64 most_us) {
  const u64 deadline = cs->deadline_ms.load();
  if (deadline == 0) return most_us;
  const u64 now = dt_monotonic_ms();
  const u64 left_us = deadline > now ? (deadline - now + 1) * 1000 : 1000;
  return left_us < most_us ? left_us : most_us;
}

// Waits for the socket to become readable or writable for one slice of at
// most `most_us`. A deadline set by another thread meanwhile ends the wait
// early (*ready false): the caller's loop then checks the deadline again.
u64 wait_socket(cs_t* cs, bool writable, u64 most_us, bool* ready) {
  // Marked before the slice reads the deadline: a deadline stored after
  // that read finds the mark and wakes the wait.
  cs->waiting.fetch_add(1);
  const u64 es =
      hx_socket_wait_or_wake(cs->socket, writable, wait_slice_us(cs, most_us), cs->wake_fd, ready);
  cs->waiting.fetch_sub(1);
  return es;
}

}  // namespace

namespace {

// One socket read into the pieces, waiting for readability when nothing is
// there: bytes, 0 closed, -1 failure (the read error is set).
i64 read_pieces(cs_t* cs, const hx_socket_piece* pieces, u32 count) {
  u64 asked = 0;
  for (u32 i = 0; i < count; i++) asked += pieces[i].length;
  u32 not_ready = 0, loops = 0;
  i64 r;
  // Read first and wait only when nothing is there, or when the last plain
  // read took less than it asked for (the socket was drained then, and a
  // read now would most likely only say so): the same outcome as waiting
  // first every time, with fewer calls while data streams. A large read
  // also asks for a read-ahead's worth beyond the caller's bytes, so a
  // read that completes the caller's request still tells whether it
  // drained the socket. TLS reads one record at a time: a short read says
  // nothing there.
  bool wait_first = cs->short_read && !hx_socket_is_secure(cs->socket);
  // A peer that stops sending in the middle of what we wait for would hold
  // the reader for ever: with a read time-out, silence that long fails it.
  const u64 budget_us = cs->read_timeout_ms * 1000;
  u64 stalled_us = 0;
  while (true) {
    loops++;
    if (cs_is_expired(cs)) {
      read_failed(cs, 0, "connection terminated");
      return -1;
    }
    if (wait_first) {
      u64 slice_us = CS_WAIT_US;
      if (budget_us != 0 && budget_us - stalled_us < slice_us) slice_us = budget_us - stalled_us;
      const u64 round = dt_monotonic_us();
      bool ready = false;
      u64 es = wait_socket(cs, false, slice_us, &ready);
      if (es) {
        read_failed(cs, es, nullptr);
        return -1;
      }
      stalled_us += dt_monotonic_us() - round;
      if (!ready) {
        not_ready++;
        if (budget_us != 0 && stalled_us >= budget_us) {
          read_failed(cs,
                      es_create(ES_TRANSACTION, "No data for %lu(ms) reading %lu bytes.",
                                static_cast<unsigned long>(stalled_us / 1000),
                                static_cast<unsigned long>(asked)),
                      nullptr);
          return -1;
        }
        continue;
      }
      wait_first = false;
    }
    errno = 0;
    r = hx_socket_read_pieces(cs->socket, pieces, count);
    trace(cs, LOG_DEBUG_3,
          "[raw_read()] Attempted to read %li bytes, actually read %li bytes after %u times not "
          "ready. Looped %u times.",
          static_cast<long>(asked), static_cast<long>(r), not_ready, loops);
    if (r != -2) break;
    not_ready++;
    wait_first = true;
  }
  cs->short_read = r > 0 && static_cast<u64>(r) < asked;
  if (r == 0) {
    if (cs->read_error == 0) cs->peer_closed = 1;
    read_failed(cs, 0, "Socket has been closed at remote.");
    return 0;
  }
  if (r < 0) {
    read_failed(cs, 0, errno ? hx_errno_text(errno) : "Secure socket read failed.");
    return -1;
  }
  cs->bytes_received += static_cast<u64>(r);
  return r;
}

}  // namespace

i64 raw_read(cs_t* cs, void* buffer, i64 n) {
  cs_check(cs);
  HX_ASSERT(n >= 1, "Length is non-positive");
  const hx_socket_piece piece = {buffer, static_cast<u64>(n)};
  return read_pieces(cs, &piece, 1);
}

i64 cs_read(cs_t* cs, void* buffer, i64 n) {
  cs_check(cs);
  HX_ASSERT(n >= 0, "Length is negative.");
  if (n <= 0) return 0;
  u8* p = static_cast<u8*>(buffer);
  i64 total = 0;
  while (total < n) {
    if (cs_is_expired(cs)) {
      read_failed(cs, 0, "connection terminated");
      return -1;
    }
    i64 r = buffered_read(cs, p + total, n - total);
    trace(cs, LOG_DEBUG_2, "[cs_read()] Attempted to read %li bytes, actually read %li bytes.",
          static_cast<long>(n - total), static_cast<long>(r));
    if (r < 0) return r;
    if (r == 0) return total;
    total += r;
  }
  return total;
}

i64 cs_read_timeout(cs_t* cs, void* buffer, i64 n, u64 timeout_us, i64* count) {
  cs_check(cs);
  HX_ASSERT(n >= 0, "Length is negative.");
  trace(cs, LOG_DEBUG_2, "[cs_read_timeout()] Attempting to read %li bytes.", static_cast<long>(n));
  u8* p = static_cast<u8*>(buffer);
  i64 total = 0, result = 0;
  u32 loops = 0;
  const u64 started = dt_monotonic_us();
  u64 left = timeout_us;
  while (total < n) {
    loops++;
    const u64 round = dt_monotonic_us();
    if (cs_is_expired(cs)) {
      read_failed(cs, 0, "connection terminated");
      result = -1;
      break;
    }
    if (cs->read_fill > cs->read_position) {
      total += buffered_read(cs, p + total, n - total);
      continue;
    }
    bool ready = false;
    u64 es = hx_socket_wait_readable(cs->socket, left, &ready);
    if (es) {
      read_failed(cs, es, nullptr);
      result = -1;
      break;
    }
    if (!ready) {
      result = -2;
      break;
    }
    i64 r = buffered_read(cs, p + total, n - total);
    if (r <= 0) {
      result = r == -2 ? -2 : -1;
      break;
    }
    total += r;
    u64 spent = dt_monotonic_us() - round;
    left = spent >= left ? 0 : left - spent;
  }
  trace(cs, LOG_DEBUG_2,
        "[cs_read_timeout()] Attempted to read %li bytes, Actually read %li bytes. Looped %u "
        "times. Time taken: %lu.",
        static_cast<long>(n), static_cast<long>(total), loops,
        static_cast<unsigned long>(dt_monotonic_us() - started));
  *count = total;
  return result;
}

i64 cs_wait_readable(cs_t* cs, u64 timeout_us) {
  cs_check(cs);
  if (cs_is_expired(cs)) {
    read_failed(cs, 0, "connection terminated");
    return -1;
  }
  if (cs->read_fill > cs->read_position) return 1;
  bool ready = false;
  u64 es = hx_socket_wait_readable(cs->socket, timeout_us, &ready);
  if (es) {
    read_failed(cs, es, nullptr);
    return -1;
  }
  return ready ? 1 : 0;
}

i64 cs_poll(cs_t* cs) { return cs_wait_readable(cs, 0); }

// ------------------------------------------------------------ writing

bool cs_write(cs_t* cs, const void* data, i64 n) {
  cs_check(cs);
  HX_ASSERT(data != nullptr, "Address is NULL.");
  HX_ASSERT(n >= 0, "Length is negative.");
  HX_ASSERT(n > 0, "Length is non-positive");
  if (!data || n <= 0) return false;
  const cs_piece piece = {data, static_cast<u64>(n)};
  return cs_write_pieces(cs, &piece, 1);
}

bool cs_write_pieces(cs_t* cs, const cs_piece* pieces, u32 count) {
  cs_check(cs);
  HX_ASSERT(count <= HX_SOCKET_PIECES_MAX, "Too many pieces.");
  hx_socket_piece left[HX_SOCKET_PIECES_MAX];
  u32 first = 0, last = 0;
  u64 remaining = 0;
  for (u32 i = 0; i < count && i < HX_SOCKET_PIECES_MAX; i++) {
    HX_ASSERT(pieces[i].data != nullptr || pieces[i].length == 0, "Address is NULL.");
    if (pieces[i].length == 0) continue;
    left[last++] = {const_cast<void*>(pieces[i].data), pieces[i].length};
    remaining += pieces[i].length;
  }
  HX_ASSERT(remaining > 0, "Length is non-positive");
  if (remaining == 0) return false;
  const u64 n = remaining;
  trace(cs, LOG_DEBUG_2, "[cs_write()] Attempting to write %li bytes.", static_cast<long>(n));
  const u64 budget_us = cs->write_timeout_ms * 1000;
  u64 stalled_us = 0;
  u32 not_ready = 0, loops = 0;
  bool ok = false;
  // Write first, and wait only once the socket is full (a write would
  // block, or took less than offered); every wait counts toward the stall
  // until a write makes progress.
  bool wait_first = false;
  while (true) {
    loops++;
    if (cs_is_expired(cs)) {
      write_failed(cs, 0, "connection terminated");
      break;
    }
    if (wait_first) {
      const u64 round = dt_monotonic_us();
      // Never wait past what is left of the stall budget.
      u64 left_us = budget_us > stalled_us ? budget_us - stalled_us : 0;
      bool ready = false;
      u64 es = wait_socket(cs, true, left_us < CS_WAIT_US ? left_us : CS_WAIT_US, &ready);
      if (es) {
        write_failed(cs, es, nullptr);
        break;
      }
      stalled_us += dt_monotonic_us() - round;
      if (!ready) {
        not_ready++;
        if (stalled_us >= budget_us) {
          u64 stalled_ms = stalled_us / 1000;
          trace(cs, LOG_DEBUG, "[raw_write()] timeout after %lu milliseconds.",
                static_cast<unsigned long>(stalled_ms));
          u64 timeout = es_create(ES_TRANSACTION,
                                  "Timeout after %lu(ms) writing %lu bytes to network socket: %s.",
                                  static_cast<unsigned long>(stalled_ms),
                                  static_cast<unsigned long>(remaining), peer(cs).c_str());
          if (cs->write_error) {
            if (es_count(cs->write_error) < kMaxLines)
              es_add(cs->write_error, "%s", es_message(timeout, 0));
            es_free(timeout);
          } else {
            cs->write_error = timeout;
          }
          break;
        }
        continue;
      }
      wait_first = false;
    }
    errno = 0;
    i64 r = hx_socket_write_pieces(cs->socket, left + first, last - first);
    trace(cs, LOG_DEBUG_3,
          "[raw_write()] Attempted to write %li bytes, actually wrote %li bytes after %u times not "
          "ready. Looped %u times.",
          static_cast<long>(remaining), static_cast<long>(r), not_ready, loops);
    if (r == -1) {
      write_failed(cs, 0, errno ? hx_errno_text(errno) : "Secure socket write failed.");
      break;
    }
    if (r > 0) {
      remaining -= static_cast<u64>(r);
      stalled_us = 0;
      if (remaining == 0) {
        ok = true;
        break;
      }
      // Step over what went out: whole pieces, then part of one.
      u64 done = static_cast<u64>(r);
      while (done >= left[first].length) done -= left[first++].length;
      left[first].data = static_cast<u8*>(left[first].data) + done;
      left[first].length -= done;
    }
    wait_first = true;
  }
  if (ok) cs->bytes_sent += n;
  trace(cs, LOG_DEBUG_2, "[cs_write()] Attempted to write %li bytes, Success: %s.",
        static_cast<long>(n), ok ? "TRUE" : "FALSE");
  return ok;
}

bool cs_flush(cs_t*) { return true; }

// ------------------------------------------------------------ accessors

bool cs_has_read_error(const cs_t* cs) { return cs->read_error != 0; }
u64 cs_read_error(const cs_t* cs) { return cs->read_error ? es_copy(cs->read_error) : 0; }
u64 cs_write_error(const cs_t* cs) { return cs->write_error ? es_copy(cs->write_error) : 0; }

rope* cs_get_peer_text(const cs_t* cs) {
  rope* text = rope_create(nullptr);
  u64 es = hx_net_addr_to_text(cs->remote_address, HX_NET_ADDR_NUMERIC, text);
  if (es) {
    es_free(es);
    rope_printf(text, "<error>:%u", cs->remote_port);
  } else if (hx_net_addr_get_family(cs->remote_address) == AF_INET) {
    rope_append_printf(text, ":%u", cs->remote_port);
  } else {
    rope_prepend_char(text, '[');
    rope_append_printf(text, "]:%u", cs->remote_port);
  }
  return text;
}

i_stream* cs_get_input_stream(cs_t* cs) { return cs->input; }
o_stream* cs_get_output_stream(cs_t* cs) { return cs->output; }
hx_net_addr_t* cs_get_local_address(const cs_t* cs) { return cs->local_address; }
u16 cs_get_local_port(const cs_t* cs) { return cs->local_port; }
hx_net_addr_t* cs_get_remote_address(const cs_t* cs) { return cs->remote_address; }
u16 cs_get_remote_port(const cs_t* cs) { return cs->remote_port; }
void cs_set_connection_id(cs_t* cs, u64 id) { cs->connection_id = id; }
u64 cs_get_connection_id(const cs_t* cs) { return cs->connection_id; }
bool cs_peer_closed(const cs_t* cs) { return cs->peer_closed != 0; }
void cs_set_context(cs_t* cs, u64 value) { cs->context = value; }
u64 cs_get_context(const cs_t* cs) { return cs->context; }
i_stream* cs_get_log(cs_t* cs) { return cs->input; }
u64 cs_get_bytes_received(const cs_t* cs) { return cs->bytes_received.load(); }
u64 cs_get_bytes_sent(const cs_t* cs) { return cs->bytes_sent.load(); }
hx_socket_t* cs_get_socket(const cs_t* cs) { return cs->socket; }

namespace {
u64 observe(void* context, rope* text, bool sent) {
  HX_ASSERT(context != nullptr, "NULL observe callback context");
  cs_observe_context* c = static_cast<cs_observe_context*>(context);
  HX_ASSERT(c->connection != nullptr, "NULL cs object");
  u64 value = sent ? c->connection->bytes_sent.load() : c->connection->bytes_received.load();
  rope_printf(text, "%lu", static_cast<unsigned long>(value - c->baseline));
  return 0;
}
}  // namespace

u64 cs_observe_bytes_sent(void* context, rope* text) { return observe(context, text, true); }
u64 cs_observe_bytes_received(void* context, rope* text) { return observe(context, text, false); }

// ------------------------------------------------------------ TLS

namespace {
u64 secure(cs_t* cs, hx_secure_context_t* context, bool client) {
  cs_check(cs);
  HX_ASSERT(cs->read_position <= cs->read_fill, "Offset exceeds length.");
  if (cs->read_position < cs->read_fill) {
    // Those bytes were read as plain text: TLS would start in mid-stream.
    u64 es = es_create(ES_TRANSACTION, "Error securing socket: %s.", peer(cs).c_str());
    es_add(es, "Clientsv read buffer is not empty.");
    return es;
  }
  u64 deadline = cs->deadline_ms.load();
  return client ? hx_socket_secure_client(cs->socket, context,
                                          cs->host ? rope_cstr(cs->host) : nullptr, deadline)
                : hx_socket_secure_server(cs->socket, context, deadline);
}
}  // namespace

u64 cs_secure_client(cs_t* cs, hx_secure_context_t* context) { return secure(cs, context, true); }
u64 cs_secure_server(cs_t* cs, hx_secure_context_t* context) { return secure(cs, context, false); }
bool cs_is_secure(const cs_t* cs) { return hx_socket_is_secure(cs->socket); }
u64 cs_unsecure(cs_t* cs) {
  cs_check(cs);
  return hx_socket_unsecure(cs->socket);
}

void cs_add_to_poll(cs_t* cs, hx_socket_poll_t* poll, u32 operations, u64 value) {
  hx_socket_poll_add_socket(poll, cs->socket, value);
  hx_socket_poll_enable_socket(poll, cs->socket, operations);
}

void cs_remove_from_poll(cs_t* cs, hx_socket_poll_t* poll) {
  hx_socket_poll_disable_socket(poll, cs->socket, 3);
  hx_socket_poll_remove_socket(poll, cs->socket);
}
