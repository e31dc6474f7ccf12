// The TLS half of the XCOMM transport: an endpoint's certificate files, its
// OpenSSL context, the client and server handshakes that the negotiation
// starts, TLS reads and writes of a connected socket, and ending a session.
//
// Both peers authenticate with certificates: each presents "cert.pem" with
// "key.pem" and verifies the other's certificate against "cacert.pem" (and
// against "crl.pem" when that file exists). A client also checks that the
// server's certificate names the host (or IPv4 address) it connected to.
// TLS 1.2 is the lowest version; TLS 1.2 sessions use the cipher list
// "AES256-SHA256", TLS 1.3 sessions its standard suites.
//
// Results: 0 or a byte count; XCOMM_ERR_AUTH for every set-up, handshake and
// verification failure (after its log lines); XCOMM_ERR_RCV / XCOMM_ERR_SEND
// with an errno-like *err for I/O (EAGAIN: would block).
//
// Threads: the context is created under the endpoint lock; a socket's session
// is used only by the thread holding the endpoint lock, or by the connecting
// thread before the socket is marked connected.
//
// Writes never raise SIGPIPE: a peer that has gone away is an error result.
#pragma once

#include <sys/socket.h>

#include "plugin/xcomm/xcomm.h"

// Names "<dir>/cacert.pem", "<dir>/cert.pem", "<dir>/key.pem" and
// "<dir>/crl.pem" and marks the endpoint TLS-configured (an earlier
// TLS-required flag is cleared; the owner adds XCOMM_TLS_REQUIRED after).
// 0, XCOMM_ERR_NOMEM, or XCOMM_ERR_NAME when a path exceeds 1023
// characters. Names already made stay with the endpoint, which frees them.
int xcomm_ssl_initialize_config(const char* dir, xcomm_endp_t* endp);

// Creates the endpoint's SSL_CTX (kept until the endpoint is shut down).
// 0 or XCOMM_ERR_AUTH; a context that failed is not kept, so a later use
// retries. REQUIRES the endpoint lock, or exclusive use of the endpoint.
int xcomm_ssl_initialize_ctx(xcomm_endp_t* endp);
// Frees the endpoint's SSL_CTX (endpoint shutdown).
void xcomm_ssl_free_ctx(xcomm_endp_t* endp);

// Client handshake on a connected socket, bounded by endp->negotiate_ms,
// then the peer-certificate check. 0 or XCOMM_ERR_AUTH.
int xcomm_ssl_connect(xcomm_endp_t* endp, xcomm_fd_t* fd);

// One non-blocking step of the server handshake: 0 when finished,
// XCOMM_ERR_NOMSG to be called again on the next input, XCOMM_ERR_AUTH.
int xcomm_ssl_accept(xcomm_endp_t* endp, xcomm_fd_t* fd);

// Reads into the buffers of `msg` through TLS. A read ends at the first
// short TLS record read; the caller resumes at the next byte. Bytes read
// (0: the peer closed before any byte), or XCOMM_ERR_RCV with *err.
int xcomm_ssl_recvmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, struct msghdr* msg, int flags, int* err);
// Writes the buffers of `msg` through TLS, one TLS write per buffer. Bytes
// written (possibly fewer than asked on a non-blocking socket), or
// XCOMM_ERR_SEND with *err.
int xcomm_ssl_sendmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, struct msghdr* msg, int flags, int* err);

// Decrypted bytes buffered in the socket's session (0 without a session):
// data that poll() cannot announce.
int xcomm_ssl_pending(xcomm_fd_t* fd);

// Ends the socket's session: unless `no_notify`, sends the close notice
// (only after a finished handshake); frees the session. The socket itself is
// closed by the caller.
void xcomm_ssl_shutdown(xcomm_fd_t* fd, int no_notify);
