// Sockets: the library's thin layer over TCP sockets — client sockets that
// try each resolved candidate in turn, listening and accepted sockets,
// option bits and a verified option table, readiness waits, reads and
// writes that tell "would block" apart, and TLS switched on and off on a
// connected socket (hx_secure_socket.h).
//
// Reads and writes under TLS go through the secure socket. Bytes already
// decrypted inside OpenSSL count as readable for every wait. Plain writes
// use send/sendmsg with MSG_NOSIGNAL: no SIGPIPE whatever the host's
// disposition, and each call passes at most HX_SOCKET_MAX_IO bytes.
//
// Errors: error stacks with the errno's code and text and the step's line;
// argument checks of the server use code all ones; misuse asserts. Every
// system call is repeated on EINTR.
//
// Ownership: a socket owns its descriptor, its addresses and its secure
// socket. Thread safety: a socket is used by one thread at a time.
#ifndef HALVEX_NET_HX_SOCKET_H
#define HALVEX_NET_HX_SOCKET_H

#include "halvex/foundation/hx_types.h"

struct hash_table_t;
struct hx_socket_addr_t;
struct hx_secure_socket_t;
struct hx_secure_context_t;

inline constexpr u32 HX_SOCKET_MAG1 = 0x859d88c4;
inline constexpr u32 HX_SOCKET_MAG2 = 0xd5c299cb;

// Option bits.
inline constexpr u32 HX_SOCKET_OPT_NODELAY = 1;
inline constexpr u32 HX_SOCKET_OPT_REUSEADDR = 2;
inline constexpr u32 HX_SOCKET_OPT_KEEPALIVE = 4;
inline constexpr u32 HX_SOCKET_OPT_NONBLOCK = 8;
inline constexpr u32 HX_SOCKET_OPT_SNDBUF = 16;  // 998400
inline constexpr u32 HX_SOCKET_OPT_RCVBUF = 32;  // 1048576

// Option table ids (u32 keys and values of a hash table).
enum : u32 {
  HX_SOCKOPT_NONE = 0,
  HX_SOCKOPT_NODELAY = 1,
  HX_SOCKOPT_REUSEADDR = 2,
  HX_SOCKOPT_KEEPALIVE = 3,
  HX_SOCKOPT_NONBLOCK = 4,
  HX_SOCKOPT_SNDBUF = 5,
  HX_SOCKOPT_RCVBUF = 6,
  HX_SOCKOPT_KEEPCNT = 7,
  HX_SOCKOPT_KEEPIDLE = 8,
  HX_SOCKOPT_KEEPINTVL = 9,
};

// The most one read or write call passes to the system.
inline constexpr u64 HX_SOCKET_MAX_IO = u64{1} << 30;

struct hx_socket_t {
  u32 mag1;  // HX_SOCKET_MAG1 while alive
  i32 fd;
  hx_secure_socket_t* tls;   // while TLS is on
  hx_socket_addr_t* remote;  // candidates of a client, peer of an accepted socket
  hx_socket_addr_t* local;   // the local endpoint
  u32 options;               // bits it was created with
  u32 mag2;
};

// Connects to the first candidate of host:port that accepts. The option
// table (may be NULL) is applied and verified before connecting. With
// connect_timeout_ms non-zero each connect is bounded by it; with 0 it waits
// as long as the system does, checking process termination.
u64 hx_socket_create_client(const char* host, u64 port, u32 options, hash_table_t* table,
                            hx_socket_t** out);
u64 hx_socket_create_client_timeout(const char* host, u64 port, u32 options, hash_table_t* table,
                                    u64 connect_timeout_ms, hx_socket_t** out);
// Listens on host ("*": any address, IPv6 first where offered) and port.
// "Port (%lu) not in [0,65535]", "Queuelen == 0." (code all ones).
u64 hx_socket_create_server(const char* host, u64 port, u32 backlog, u32 options,
                            hx_socket_t** out);
u64 hx_socket_accept(hx_socket_t* listener, u32 options, hx_socket_t** out);
// Asserts "Socket object is NULL", "Invalid socket magic number 1",
// "Invalid socket magic number 2".
bool hx_socket_check(const hx_socket_t* s);
// Frees the addresses and closes the descriptor (a failure goes to the
// low-level log). TLS must have been ended.
void hx_socket_close(hx_socket_t* s);

i32 hx_socket_get_fd(const hx_socket_t* s);
hx_socket_addr_t* hx_socket_get_local_addr(const hx_socket_t* s);
hx_socket_addr_t* hx_socket_get_remote_addr(const hx_socket_t* s);
// One option bit; a failing setsockopt is ignored. Another value asserts
// "Invalid socket option".
void hx_socket_set_option(i32 fd, u32 bit);
// Bits 1, 4, 16, 32, then 8.
void hx_socket_apply_options(hx_socket_t* s, u32 options);
// Raises the send (HX_SOCKOPT_SNDBUF) or receive (HX_SOCKOPT_RCVBUF)
// buffer to hold `bytes` at least; never shrinks one the system has grown
// already. The system caps it at its own most (net.core.wmem_max and
// rmem_max); a failure leaves it as it was.
void hx_socket_raise_buffer(hx_socket_t* s, u32 id, u64 bytes);
// Sets, reads back and verifies every entry of the table.
u64 hx_socket_apply_option_table(i32 fd, hash_table_t* table);

// Waits up to timeout_us for readability / writability.
u64 hx_socket_wait_readable(hx_socket_t* s, u64 timeout_us, bool* ready);
u64 hx_socket_wait_writable(hx_socket_t* s, u64 timeout_us, bool* ready);
// Either wait (writable or readable), ended early with *ready false when
// `wake_fd` (an eventfd; -1 none) is signalled; the signal is consumed.
u64 hx_socket_wait_or_wake(hx_socket_t* s, bool writable, u64 timeout_us, i32 wake_fd, bool* ready);
// Count, 0 when the peer closed, -2 would block, -1 failure.
i64 hx_socket_read(hx_socket_t* s, void* buffer, i64 n);
i64 hx_socket_write(hx_socket_t* s, const void* data, i64 n);

// Up to HX_SOCKET_PIECES_MAX byte ranges, read into or written from in
// order by one call (recvmsg / sendmsg with MSG_NOSIGNAL), at most
// HX_SOCKET_MAX_IO bytes in all; results as for hx_socket_read / write.
// Under TLS only the first non-empty piece is passed (one record at a time).
inline constexpr u32 HX_SOCKET_PIECES_MAX = 8;
struct hx_socket_piece {
  void* data;
  u64 length;
};
i64 hx_socket_read_pieces(hx_socket_t* s, const hx_socket_piece* pieces, u32 count);
i64 hx_socket_write_pieces(hx_socket_t* s, const hx_socket_piece* pieces, u32 count);
// how 0 read, 1 write, 2 both ("Unknown shutdown mode.").
bool hx_socket_shutdown(hx_socket_t* s, u32 how);

// TLS: the client checks the server against expected_host (see
// hx_secure_socket_connect); deadline_ms as there.
u64 hx_socket_secure_client(hx_socket_t* s, hx_secure_context_t* context, const char* expected_host,
                            u64 deadline_ms);
u64 hx_socket_secure_server(hx_socket_t* s, hx_secure_context_t* context, u64 deadline_ms);
u64 hx_socket_unsecure(hx_socket_t* s);
bool hx_socket_is_secure(const hx_socket_t* s);
// Decrypted bytes waiting inside TLS (0 for a plain socket).
u64 hx_socket_pending(const hx_socket_t* s);

// ------------------------------------------------------------ poll sets
// Library sockets and plain descriptors with a caller's value each, polled
// together; ready entries are handed out one at a time in insertion order.

inline constexpr u32 HX_SOCKET_POLL_MAG1 = 0x01d63791;
inline constexpr u32 HX_SOCKET_POLL_MAG2 = 0x03a912ef;
inline constexpr u32 HX_POLL_READ = 1;
inline constexpr u32 HX_POLL_WRITE = 2;
inline constexpr u32 HX_POLL_ERROR = 4;  // reported only

struct array_t;
struct hx_socket_poll_t {
  u32 mag1;
  array_t* entries;  // hx_socket_poll_entry, insertion order; NULL until the first add
  array_t* records;  // pollfd, parallel to entries
  u32 mag2;
};

hx_socket_poll_t* hx_socket_poll_create();
bool hx_socket_poll_check(const hx_socket_poll_t* p);
void hx_socket_poll_destroy(hx_socket_poll_t* p);
void hx_socket_poll_add_socket(hx_socket_poll_t* p, hx_socket_t* s, u64 value);
void hx_socket_poll_add_os_socket(hx_socket_poll_t* p, i32 fd, u64 value);
void hx_socket_poll_remove_socket(hx_socket_poll_t* p, hx_socket_t* s);
void hx_socket_poll_remove_os_socket(hx_socket_poll_t* p, i32 fd);
void hx_socket_poll_enable_socket(hx_socket_poll_t* p, hx_socket_t* s, u32 operations);
void hx_socket_poll_enable_os_socket(hx_socket_poll_t* p, i32 fd, u32 operations);
void hx_socket_poll_disable_socket(hx_socket_poll_t* p, hx_socket_t* s, u32 operations);
void hx_socket_poll_disable_os_socket(hx_socket_poll_t* p, i32 fd, u32 operations);
// Polls every entry up to timeout_ms; *ready when any is ready. An empty
// set sleeps the time-out.
u64 hx_socket_poll_wait(hx_socket_poll_t* p, i64 timeout_ms, bool* ready);
// The next ready entry since the last wait; false when none is left.
bool hx_socket_poll_next(hx_socket_poll_t* p, hx_socket_t** socket, i32* fd, u32* operations,
                         u64* value);

#endif
