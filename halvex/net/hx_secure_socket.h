// TLS over a connected socket descriptor.
//
// A context holds this side's certificate and key, the authorities it
// trusts and an optional revocation list; every connection made from it
// requires and verifies the peer's certificate. The client also checks the
// server's name or address against the host text it connected to. The
// cipher list is the peer's ("DH-RSA-AES256-SHA256:DHE-RSA-AES256-SHA256:
// AES256-SHA256" for TLS 1.2, TLS 1.3 where both ends can; automatic DH
// parameters keep the DHE suite usable); nothing older than TLS 1.2.
//
// TLS switches on and off between transactions on one connection: OpenSSL's
// read-ahead stays off, no session tickets, no renegotiation, and shutdown
// waits for the peer's close_notify, so the bytes after TLS are the plain
// stream again. Writes never raise SIGPIPE (a socket BIO sending with
// MSG_NOSIGNAL).
//
// Handshakes poll the socket for the direction OpenSSL wants, bounded by a
// deadline (monotonic milliseconds; 0 means 60 s from the start) and
// checking process termination each round: a handshake ended by
// termination returns 50013 unless it had finished.
//
// Errors: 50004 for run-time failures, 50017 for a peer certificate that
// fails verification (chain, revocation, expiry, name). The thread's
// OpenSSL error queue is cleared before each call that reads it.
//
// Thread safety: a context may be shared by connections on different
// threads; a secure socket is used by one thread at a time.
#ifndef HALVEX_NET_HX_SECURE_SOCKET_H
#define HALVEX_NET_HX_SECURE_SOCKET_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_SECURE_CONTEXT_MAG1 = 0x414d7c40;
inline constexpr u32 HX_SECURE_CONTEXT_MAG2 = 0xc0c8d2a2;
inline constexpr u32 HX_SECURE_SOCKET_MAG1 = 0xe58ee820;
inline constexpr u32 HX_SECURE_SOCKET_MAG2 = 0x10d5993f;

inline constexpr u64 HX_SECURE_HANDSHAKE_DEFAULT_MS = 60000;

// Operations, as named in the error texts.
enum : u32 {
  HX_SECURE_OP_CONNECT = 0,
  HX_SECURE_OP_ACCEPT = 1,
  HX_SECURE_OP_SHUTDOWN = 2,
  HX_SECURE_OP_READ = 3,
  HX_SECURE_OP_WRITE = 4,
};

struct hx_secure_context_t {
  u32 mag1;   // HX_SECURE_CONTEXT_MAG1 while alive
  void* ctx;  // SSL_CTX *
  u32 mag2;
};

struct hx_secure_socket_t {
  u32 mag1;   // HX_SECURE_SOCKET_MAG1 while alive
  void* ssl;  // SSL *
  u32 mag2;
};

// Once per process (a stage of library initialisation); twice without
// finalising asserts "hx_secure_socket_initialise() called twice without
// finalising.". OpenSSL itself is never cleaned up.
void hx_secure_socket_initialise();
void hx_secure_socket_finalise();
// "<version> <built on>", or "" before initialisation.
const char* hx_secure_socket_get_library_version();
// Nothing to release per thread with OpenSSL 3.
void hx_secure_socket_thread_cleanup();

// Files must exist: "Error reading security credential %s.". Other
// failures name the step; a key that does not fit the certificate gives
// "Private key does not match the certificate public key.".
u64 hx_secure_socket_create_context(const char* ca_file, const char* certificate_file,
                                    const char* key_file, const char* crl_file,
                                    hx_secure_context_t** out);
// Asserts "NULL check.", "Magic1 check.", "Magic2 check.", "SSL context check.".
bool hx_secure_context_check(const hx_secure_context_t* c);
void hx_secure_socket_destroy_context(hx_secure_context_t* c);

// Opens TLS as the connecting side. expected_host (may be NULL: no name
// check) is the host text the socket connected to: a numeric address is
// checked against the certificate's IP entries, a name against its DNS
// entries (and sent as SNI). Mismatch: 50017.
u64 hx_secure_socket_connect(int fd, hx_secure_context_t* context, const char* expected_host,
                             u64 deadline_ms, hx_secure_socket_t** out);
u64 hx_secure_socket_accept(int fd, hx_secure_context_t* context, u64 deadline_ms,
                            hx_secure_socket_t** out);
// *count: bytes (0 when the peer closed TLS), -2 for "try again", -1 with
// the error returned. n above 2^31 - 1 asserts "Overflow check.".
u64 hx_secure_socket_read(hx_secure_socket_t* s, void* buffer, i64 n, i64* count);
u64 hx_secure_socket_write(hx_secure_socket_t* s, const void* data, i64 n, i64* count);
// Bytes already decrypted inside OpenSSL, readable without the socket.
u64 hx_secure_socket_pending(const hx_secure_socket_t* s);
// Shuts TLS down (up to 5 rounds of 250 ms for the peer's close_notify),
// frees the socket object and returns the shutdown's error.
u64 hx_secure_socket_close(hx_secure_socket_t* s);
// Asserts "NULL check.", "Magic1 check.", "Magic2 check.", "SSL handle check.".
bool hx_secure_socket_check(const hx_secure_socket_t* s);
// Adds the oldest queued OpenSSL error text as a line.
u64 hx_secure_socket_push_ssl_error(u64 es);

#endif
