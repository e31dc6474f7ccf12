// Client/server connection (`cs_`): one established TCP connection, plain
// or under TLS, as both ends of the block store's protocols use it.
//
// A connection wraps a socket with the peer's and the local address and
// port, a 64 KiB read-ahead buffer (a plain read of 64 KiB or more goes
// straight into the caller's buffer, the read-ahead taking what follows in
// the same call), an input stream reading characters from it and an output
// stream writing to it, a sticky read error and write error, a write stall
// time-out, an optional read stall time-out and an optional deadline.
//
// Time: every wait is bounded (10 s for readiness), so termination requests
// are seen at least that often. The deadline runs on the monotonic clock;
// it is atomic because another thread (a server's or the block store's
// Terminate) may set it while the owner reads or writes, and setting it
// wakes a read or write that waits, so a shorter deadline holds at once.
// When the process is terminating and no deadline is set, the connection
// gives its peer 30 more seconds. A write fails when it makes no progress
// for longer than the write time-out; every byte of progress restarts that
// clock, and a round that could not write counts as a stall. With a read
// time-out (0, none, at creation), a read that waits that long without a
// byte fails alike ("No data for ..."); each read starts its clock afresh.
//
// Errors: failures become the connection's read or write error (code 50004,
// "Error reading network socket: %s." / "Error writing data to network
// socket: %s." with the peer text); once set they stay, the output stream
// stops writing and the input stream reports its end. Callers take copies
// with cs_read_error / cs_write_error. Misuse asserts.
//
// Thread safety: a connection belongs to one thread at a time, except the
// deadline (cs_set_timeout, cs_clear_timeout) which any thread may set, and
// a plain (not TLS) connection's two directions: one thread may read
// (cs_read, cs_read_timeout, cs_wait_readable and the read error) while
// another writes (cs_write, cs_write_pieces, cs_flush and the write error),
// either of them the owner, who may read cs_get_bytes_received and
// cs_get_bytes_sent meanwhile.
#ifndef HALVEX_NET_HX_CLIENTSV_H
#define HALVEX_NET_HX_CLIENTSV_H

#include <atomic>

#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_types.h"

struct hash_table_t;
struct hx_net_addr_t;
struct hx_socket_t;
struct hx_socket_poll_t;
struct hx_secure_context_t;
struct i_stream;
struct o_stream;
struct log_object;
struct rope;

inline constexpr u32 CS_MAG1 = 0x1f5f28cd;
inline constexpr u32 CS_MAG2 = 0x22e83c63;
inline constexpr u64 CS_READ_BUFFER_SIZE = 65536;
inline constexpr u64 CS_WAIT_US = 10000000;        // one readiness wait
inline constexpr u64 CS_TERMINATION_GRACE_S = 30;  // the peer's time after a termination request

struct cs_t {
  u32 mag1;  // CS_MAG1; 0 after destruction
  u64 connection_id;
  hx_socket_t* socket;           // owned
  hx_net_addr_t* local_address;  // owned
  u16 local_port;
  hx_net_addr_t* remote_address;  // owned: the endpoint actually connected
  u16 remote_port;
  rope* host;        // the host text of cs_connect (TLS name check), or NULL
  i_stream* input;   // owned; reads from this connection
  o_stream* output;  // owned; writes to this connection
  u64 read_error;    // error stack or 0
  u64 write_error;
  u64 write_timeout_ms;
  u64 read_timeout_ms;           // longest wait of a read for its first byte; 0 none
  std::atomic<u64> deadline_ms;  // monotonic milliseconds; 0 none
  // Readiness waits in progress: the owner's, and a receive thread's
  // beside it (the transaction package's read-ahead); a count, so that one
  // ending never hides the other from a deadline's wake.
  std::atomic<u32> waiting;
  i32 wake_fd;      // eventfd that ends that wait early; -1 none
  u8* read_buffer;  // CS_READ_BUFFER_SIZE bytes
  u64 read_fill;
  u64 read_position;
  u64 read_capacity;
  std::atomic<u64> bytes_received;  // a receive thread adds, the owner observes
  std::atomic<u64> bytes_sent;      // a send thread adds, the owner observes
  u8 short_read;                    // the last plain read drained the socket
  log_object* trace;                // child "{CS}" of the creator's log, or NULL
  u8 peer_closed;                   // the read error is the peer's orderly close, nothing worse
  u64 context;  // the owner's value (a server stores its time-out here); 0 at creation
  u32 mag2;     // CS_MAG2; 0 after destruction
};

// Connects to host:port (options TCP_NODELAY, SO_KEEPALIVE, non-blocking
// after connect, plus the table, which may be NULL). The connect itself is
// bounded by the write time-out when that is not 0. `log` may be NULL.
u64 cs_connect(const char* host, u16 port, u64 write_timeout_ms, log_object* log,
               hash_table_t* options, cs_t** out);
// Accepts one connection from a listening socket (options TCP_NODELAY and
// non-blocking, whatever the listener's).
u64 cs_accept(hx_socket_t* listener, u64 write_timeout_ms, log_object* log, cs_t** out);
// Asserts "NULL.", "Magic1.", "Magic2.".
bool cs_check(const cs_t* cs);
// Frees everything and closes the socket (TLS, if still on, is ended
// first); returns 0.
u64 cs_destroy(cs_t* cs);

// Exactly n bytes unless the peer closes (a smaller count) or a failure
// (-1). n < 0 asserts "Length is negative.".
i64 cs_read(cs_t* cs, void* buffer, i64 n);
// n bytes within timeout_us: 0 all came, -2 the time ran out (*count so
// far), -1 failure or a closed peer.
i64 cs_read_timeout(cs_t* cs, void* buffer, i64 n, u64 timeout_us, i64* count);
// One read after waiting for readability: bytes, 0 closed, -1 failure.
i64 raw_read(cs_t* cs, void* buffer, i64 n);
bool cs_write(cs_t* cs, const void* data, i64 n);
// Writes the pieces (at most HX_SOCKET_PIECES_MAX, 8) in order, exactly as
// cs_write would write them one after another: same time-out, deadline and
// errors. A plain socket takes them in one gathered call per round, so a
// header, the caller's data and a trailer leave together without a copy.
struct cs_piece {
  const void* data;
  u64 length;
};
bool cs_write_pieces(cs_t* cs, const cs_piece* pieces, u32 count);
bool cs_flush(cs_t* cs);
// -1 expired or failed, 1 readable (read-ahead or TLS bytes count), 0 not.
i64 cs_wait_readable(cs_t* cs, u64 timeout_us);
i64 cs_poll(cs_t* cs);
bool cs_has_read_error(const cs_t* cs);
// True when the read error is only the peer's orderly close (a read of 0
// bytes) and no other read failure came before it.
bool cs_peer_closed(const cs_t* cs);
u64 cs_read_error(const cs_t* cs);
u64 cs_write_error(const cs_t* cs);
void cs_set_write_timeout(cs_t* cs, u64 milliseconds);
// The read stall time-out (0 none): cs_read, raw_read and the input stream
// fail when a wait for readability lasts that long.
void cs_set_read_timeout(cs_t* cs, u64 milliseconds);
// Deadline = now + seconds; returns the packed local date of it (callers
// show it), while the connection keeps it on the monotonic clock.
hx_datetime cs_set_timeout(cs_t* cs, i64 seconds);
void cs_clear_timeout(cs_t* cs);
bool cs_is_expired(cs_t* cs);
// "%s:%u" (IPv4) or "[%s]:%u"; "<error>:%u" when the address has no text.
rope* cs_get_peer_text(const cs_t* cs);
i_stream* cs_get_input_stream(cs_t* cs);
o_stream* cs_get_output_stream(cs_t* cs);
hx_net_addr_t* cs_get_local_address(const cs_t* cs);
u16 cs_get_local_port(const cs_t* cs);
hx_net_addr_t* cs_get_remote_address(const cs_t* cs);
u16 cs_get_remote_port(const cs_t* cs);
void cs_set_connection_id(cs_t* cs, u64 id);
u64 cs_get_connection_id(const cs_t* cs);
// A value the connection keeps for its owner (the block-store server keeps
// the chosen virtual server's time-out); 0 until set.
void cs_set_context(cs_t* cs, u64 value);
u64 cs_get_context(const cs_t* cs);
// The input stream, as the text phase reads it byte by byte (the same
// stream as cs_get_input_stream).
i_stream* cs_get_log(cs_t* cs);
u64 cs_get_bytes_received(const cs_t* cs);
u64 cs_get_bytes_sent(const cs_t* cs);
hx_socket_t* cs_get_socket(const cs_t* cs);

struct cs_observe_context {
  u64 baseline;
  cs_t* connection;
};
u64 cs_observe_bytes_sent(void* context, rope* text);
u64 cs_observe_bytes_received(void* context, rope* text);

// TLS between transactions. Refused (50004, "Clientsv read buffer is not
// empty.") while read-ahead bytes wait. The client checks the server
// against the host text it connected to; the handshake is bounded by the
// deadline, else 60 s.
u64 cs_secure_client(cs_t* cs, hx_secure_context_t* context);
u64 cs_secure_server(cs_t* cs, hx_secure_context_t* context);
bool cs_is_secure(const cs_t* cs);
u64 cs_unsecure(cs_t* cs);

void cs_add_to_poll(cs_t* cs, hx_socket_poll_t* poll, u32 operations, u64 value);
void cs_remove_from_poll(cs_t* cs, hx_socket_poll_t* poll);

#endif
