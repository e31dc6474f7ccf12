/*
 * Runs TLS over the transport's sockets with OpenSSL. An endpoint first gets the paths of its
 * certificate files; the first connect or accept then builds one context from them, and each slot
 * gets its own session on that context. A client completes its handshake within one call and a
 * deadline, while a server advances it one step per call. After that the send and receive
 * functions imitate sendmsg and recvmsg, reporting a session that cannot go on yet as EAGAIN,
 * which the transport's resume logic relies on. Shutting down a session frees it but leaves the
 * socket open for the transport to close.
 */
#include "plugin/xcomm/xcomm_ssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"
#include "plugin/xcomm/xcomm_internal.h"

using xcomm_detail::errtext;
using xcomm_detail::now_ms;

namespace {

constexpr const char* kCipherList = "AES256-SHA256";
// Includes the terminator, so a path may have 1023 characters.
constexpr size_t kMaxPath = 1024;

// Has the library version logged once per process, however many endpoints there are.
std::once_flag g_version_once;

// Returns buf so that the call can be used directly as a log argument.
const char* ssl_errtext(unsigned long e, char* buf, size_t size) {
  ERR_error_string_n(e, buf, size);
  return buf;
}

// Logs and empties the thread's OpenSSL error queue, naming the file whose
// loading failed.
void log_error_queue(const char* fn, const char* file) {
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty.
  unsigned long e;
  char text[128];
  while ((e = ERR_get_error()) != 0) {
    STDMSG_LOG_ERROR(1, "%s: (%s) err=%lu:%s", fn, file, e, ssl_errtext(e, text, sizeof(text)));
  }
}

// Logs every entry of the thread's OpenSSL error queue after a failed call
// as "<what>, ret=<ret>, err=<code>:<text>" and empties the queue. Returns
// the first entry (the cause; later ones follow from it), 0 for none.
unsigned long log_call_errors(int sev, const char* what, int ret) {
  char text[128];
  unsigned long q;
  unsigned long first = 0;
  while ((q = ERR_get_error()) != 0) {
    if (first == 0) first = q;
    STDMSG_LOG_ERROR(sev, "%s, ret=%d, err=%lu:%s", what, ret, q,
                     ssl_errtext(q, text, sizeof(text)));
  }
  return first;
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that has gone away must
// give an error result, not a SIGPIPE that ends the host process. It never
// closes the descriptor (the transport does).
int bio_write(BIO* b, const char* buf, int len) {
  // The descriptor itself is stored in the BIO's data pointer, so there is nothing to allocate or
  // free for it.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // SSL_get_error derives "want write" from the retry flag. The flag must therefore be fresh for
  // each call: a stale one would make a dead socket look busy, and a missing one would turn a full
  // socket into a fatal error.
  BIO_clear_retry_flags(b);
  ssize_t n = send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* buf, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  // A result of 0, the peer having closed, passes through without a retry flag, so OpenSSL does
  // not take it for a socket that is merely empty.
  ssize_t n = recv(fd, buf, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes its write BIO during the handshake and treats a result of 0 as failure, so the
// flush must report 1 although nothing is buffered here. BIO_C_GET_FD lets OpenSSL's descriptor
// queries work. A result of 0 marks other commands as unsupported.
long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD: {
      int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    default:
      return 0;
  }
}

// OpenSSL refuses to read or write through a BIO whose init flag is not set.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The method table is built on first use and shared by all sessions; C++ makes the initialisation
// of the static run once even with several threads. If it fails, the null pointer stays, and later
// calls to attach_socket fail as well.
BIO_METHOD* nosignal_method() {
  static BIO_METHOD* method = [] {
    // The descriptor type flag is what OpenSSL searches for when it is asked for a session's
    // socket.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "xcomm socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

bool attach_socket(SSL* ssl, int sock) {
  BIO_METHOD* method = nosignal_method();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
  // The session takes over the BIO, used here for both directions, and SSL_free releases it. No
  // destroy function is registered, so the descriptor survives that.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// Use the returned pointer, not buf: buf is written only for a version without a name here.
const char* protocol_name(int version, char* buf, size_t size) {
  switch (version) {
    case TLS1_VERSION:
      return "TLS 1.0";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_3_VERSION:
      return "TLS 1.3";
    default:
      snprintf(buf, size, "OpenSSL protocol version %d", version);
      return buf;
  }
}

void remote_text(const xcomm_fd_t* fd, char* buf, int size) {
  xcomm_svc_to_name(&fd->remote, buf, size);
}

// The result comes from strdup and belongs to the caller. *rc is written only on failure, so
// several calls can share one variable.
char* make_path(const char* dir, const char* file, int* rc) {
  char path[kMaxPath];
  int n = snprintf(path, sizeof(path), "%s/%s", dir, file);
  // snprintf returns the length it needed, so a result equal to the buffer size already means a
  // cut path. A directory of 1012 characters plus "/cacert.pem" gives 1023 and fits; one of 1013
  // gives 1024 and is refused.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
    STDMSG_LOG_ERROR(1, "%s: TLS path too long: %s/%s", "xcomm_ssl_initialize_config", dir, file);
    *rc = XCOMM_ERR_NAME;
    return nullptr;
  }
  char* copy = strdup(path);
  if (copy == nullptr) *rc = XCOMM_ERR_NOMEM;
  return copy;
}

// Which certificate is ours, for the words of a failure.
const char* own_side(const xcomm_endp_t* endp) {
  return (endp->state & XCOMM_ENDP_LISTEN) ? "server" : "client";
}

// The cause of a failed verification of the server's certificate, in the
// words an administrator acts on.
void verify_failure(xcomm_endp_t* endp, long vr, const char* rt, const char* expect) {
  // Mismatched names, unknown issuers and everything else get different texts. The expected name
  // is used only in the first, where the administrator has to compare it with the certificate.
  switch (vr) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      xcomm_detail::set_failure(endp, "the certificate of %s does not name the host %s", rt,
                                expect);
      return;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      xcomm_detail::set_failure(endp, "the certificate of %s is signed by an unknown CA (%s)", rt,
                                X509_verify_cert_error_string(vr));
      return;
    default:
      xcomm_detail::set_failure(endp, "the certificate of %s does not verify: %s", rt,
                                X509_verify_cert_error_string(vr));
  }
}

// Discards a half-built context. As endp->ssl_ctx is assigned only on success, the next connect or
// accept tries again and rereads the files, so corrected files are picked up without a restart.
int fail_ctx(SSL_CTX* ctx) {
  SSL_CTX_free(ctx);
  return XCOMM_ERR_AUTH;
}

// Peer-certificate check after a client handshake; OpenSSL has already
// verified chain, dates and the name during the handshake.
int verify_cert(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  const char* fn = "verify_cert";
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  // Either call returns a reference of its own, which must be released with X509_free on each path
  // that got a certificate.
  X509* cert = SSL_get1_peer_certificate(fd->ssl);
#else
  X509* cert = SSL_get_peer_certificate(fd->ssl);
#endif
  char rt[64];
  remote_text(fd, rt, sizeof(rt));
  if (cert == nullptr) {
    STDMSG_LOG_ERROR(1, "%s: unable to get peer certificate", fn);
    xcomm_detail::set_failure(endp, "%s sent no certificate", rt);
    return XCOMM_ERR_AUTH;
  }
  // OpenSSL also reports X509_V_OK when the peer sent no certificate at all, so this result means
  // something only after the null check above.
  long vr = SSL_get_verify_result(fd->ssl);
  if (vr != X509_V_OK) {
    STDMSG_LOG_ERROR(1, "%s: Certificate doesn't verify: %ld:%s", fn, vr,
                     X509_verify_cert_error_string(vr));
    verify_failure(endp, vr, rt, fd->peer_host);
    X509_free(cert);
    return XCOMM_ERR_AUTH;
  }
  if (stdmsg_verbose_on()) {
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof(text));
    STDMSG_LOG_DEBUG("%s: subject=%s", fn, text);
    // Reading the common name leaves the buffer untouched when the subject has none; without this
    // reset the log would show the subject in its place.
    text[0] = '\0';
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof(text));
    STDMSG_LOG_DEBUG("%s: Certificate Common Name (%s)", fn, text);
    X509_NAME_oneline(X509_get_issuer_name(cert), text, sizeof(text));
    STDMSG_LOG_DEBUG("%s: issuer=%s", fn, text);
    // 64 characters at most are read from the memory BIO, plus the terminator. A date that cannot
    // be printed stays an empty string.
    char dates[2][65] = {{0}, {0}};
    const ASN1_TIME* times[2] = {X509_get0_notBefore(cert), X509_get0_notAfter(cert)};
    for (int i = 0; i < 2; i++) {
      BIO* mem = BIO_new(BIO_s_mem());
      if (mem == nullptr) continue;
      ASN1_TIME_print(mem, times[i]);
      int n = BIO_read(mem, dates[i], 64);
      dates[i][n > 0 ? n : 0] = '\0';
      BIO_free(mem);
    }
    STDMSG_LOG_DEBUG("%s: startdate=\"%s\", enddate=\"%s\"", fn, dates[0], dates[1]);
  }
  X509_free(cert);
  return 0;
}

// Waits until the socket is ready for `events` or the deadline (on the
// transport's clock, which a poll that times out only approximates) passes.
bool wait_ready(int sock, short events, int64_t deadline) {
  // The remaining time is worked out anew on each round, so interruptions by signals do not
  // stretch the wait, and a poll that returns slightly early just goes round again.
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    struct pollfd pfd = {sock, events, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    // An error or hang-up on the socket also counts as ready. The TLS call that follows then meets
    // the failure and reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// Only composes and stores paths; the files are read by xcomm_ssl_initialize_ctx. The old strings
// are freed first, so the fields must be null or hold heap strings on entry. A context that
// already exists is not rebuilt: new paths take effect once xcomm_ssl_free_ctx has dropped it.
int xcomm_ssl_initialize_config(const char* dir, xcomm_endp_t* endp) {
  int rc = 0;
  free(endp->ssl_ca_file);
  free(endp->ssl_cert_file);
  free(endp->ssl_key_file);
  free(endp->ssl_crl_file);
  endp->ssl_ca_file = make_path(dir, "cacert.pem", &rc);
  // The first failure skips the remaining paths, and its code is what the caller gets.
  if (rc == 0) endp->ssl_cert_file = make_path(dir, "cert.pem", &rc);
  if (rc == 0) endp->ssl_key_file = make_path(dir, "key.pem", &rc);
  if (rc == 0) endp->ssl_crl_file = make_path(dir, "crl.pem", &rc);
  if (rc != 0) return rc;
  endp->tls_flags = XCOMM_TLS_CONFIGURED;
  return 0;
}

// Works on a local context until everything has loaded. Failures concerning certificate, key or CA
// also leave a readable reason on the endpoint through set_failure.
int xcomm_ssl_initialize_ctx(xcomm_endp_t* endp) {
  const char* fn = "xcomm_ssl_initialize_ctx";
  std::call_once(g_version_once, [] {
    STDMSG_LOG_DEBUG("%s %s", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
  });
  // The error queue belongs to the thread. Entries left by earlier OpenSSL use would otherwise be
  // logged as if they concerned these files.
  ERR_clear_error();
  // The generic method serves both roles, since connect and accept share this function.
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    STDMSG_LOG_ERROR(1, "SSL_CTX_new TLS_method failed");
    return XCOMM_ERR_AUTH;
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    STDMSG_LOG_ERROR(1, "SSL_CTX_set_min_proto_version failed");
    return fail_ctx(ctx);
  }
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    STDMSG_LOG_ERROR(1, "SSL_CTX_set_cipher_list failed");
    return fail_ctx(ctx);
  }
  // Both sides check each other. Without the second flag a server would let in a client that sends
  // no certificate; on a client that flag has no effect. This is why a client endpoint needs a
  // certificate and key of its own below.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // No session resumption is used, so no tickets: they would only arrive as
  // unannounced records after the handshake. No renegotiation either.
  SSL_CTX_set_num_tickets(ctx, 0);
  // Two settings are needed for the tickets: SSL_OP_NO_TICKET ends them for TLS 1.2, but in TLS
  // 1.3 a server would still send a stateful kind unless their number is 0.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // A read that processes only non-application records returns "want read"
  // instead of blocking on a blocking socket.
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  // A write that could not finish must be repeated with the same data. This mode drops OpenSSL's
  // demand that the data also be at the same address, but the length still must not shrink.
  // xcomm_send_handler meets that by resuming at m->done with the same split.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  if (endp->ssl_cert_file == nullptr) {
    STDMSG_LOG_ERROR(1, "%s: SSL certificate file not specified", fn);
    xcomm_detail::set_failure(endp, "no %s certificate", own_side(endp));
    return fail_ctx(ctx);
  }
  // Loads only the first certificate in the file; intermediate certificates placed after it are
  // not sent to the peer.
  if (SSL_CTX_use_certificate_file(ctx, endp->ssl_cert_file, SSL_FILETYPE_PEM) != 1) {
    log_error_queue(fn, endp->ssl_cert_file);
    STDMSG_LOG_ERROR(1, "%s: Can't read SSL certificate file %s", fn, endp->ssl_cert_file);
    xcomm_detail::set_failure(endp, "no %s certificate (%s cannot be read)", own_side(endp),
                              endp->ssl_cert_file);
    return fail_ctx(ctx);
  }
  if (endp->ssl_key_file == nullptr) {
    STDMSG_LOG_ERROR(1, "%s: SSL key file not specified", fn);
    xcomm_detail::set_failure(endp, "no private key for the %s certificate", own_side(endp));
    return fail_ctx(ctx);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, endp->ssl_key_file, SSL_FILETYPE_PEM) != 1) {
    log_error_queue(fn, endp->ssl_key_file);
    STDMSG_LOG_ERROR(1, "%s: Can't read SSL keyfile %s", fn, endp->ssl_key_file);
    xcomm_detail::set_failure(endp, "no private key for the %s certificate (%s cannot be read)",
                              own_side(endp), endp->ssl_key_file);
    return fail_ctx(ctx);
  }
  // Catches a certificate and key that each load but do not belong together, which would otherwise
  // surface only in a handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    log_error_queue(fn, endp->ssl_key_file);
    STDMSG_LOG_ERROR(1, "%s: SSL Key and Certificate don't match", fn);
    xcomm_detail::set_failure(endp, "the private key does not match the %s certificate",
                              own_side(endp));
    return fail_ctx(ctx);
  }
  if (endp->ssl_ca_file == nullptr) {
    STDMSG_LOG_ERROR(1, "%s: SSL CA certificate not specified", fn);
    xcomm_detail::set_failure(endp, "no CA certificate");
    return fail_ctx(ctx);
  }
  // Peers are verified against this file alone, as the system's default CA store is not loaded.
  if (SSL_CTX_load_verify_locations(ctx, endp->ssl_ca_file, nullptr) != 1) {
    log_error_queue(fn, endp->ssl_ca_file);
    STDMSG_LOG_ERROR(1, "%s: Can't read SSL CA certificate %s", fn, endp->ssl_ca_file);
    xcomm_detail::set_failure(endp, "no CA certificate (%s cannot be read)", endp->ssl_ca_file);
    return fail_ctx(ctx);
  }
  // A revocation list beside the certificates is honoured: a revoked peer
  // certificate fails verification.
  if (endp->ssl_crl_file != nullptr && access(endp->ssl_crl_file, F_OK) == 0) {
    // A missing list just means no revocation check, but a list that exists and cannot be loaded
    // fails the whole context, so that revocation is not silently skipped. The store owns the
    // lookup object.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr ||
        X509_load_crl_file(lookup, endp->ssl_crl_file, X509_FILETYPE_PEM) < 1) {
      log_error_queue(fn, endp->ssl_crl_file);
      STDMSG_LOG_ERROR(1, "%s: Can't read SSL CRL file %s", fn, endp->ssl_crl_file);
      return fail_ctx(ctx);
    }
    // Checks the peer's own certificate, not the CAs above it. Once the flag is set, OpenSSL also
    // rejects a certificate for whose issuer it finds no valid list, so crl.pem must cover each CA
    // that issues peer certificates and be renewed before it expires.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  endp->ssl_ctx = ctx;
  STDMSG_LOG_DEBUG("SSL TLS ctx initialized OK");
  return 0;
}

// Sessions hold their own reference to the context, so those still open keep working. The next
// connect or accept builds a new context from the files.
void xcomm_ssl_free_ctx(xcomm_endp_t* endp) {
  if (endp->ssl_ctx != nullptr) SSL_CTX_free(endp->ssl_ctx);
  endp->ssl_ctx = nullptr;
}

int xcomm_ssl_connect(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  const char* fn = "xcomm_ssl_connect";
  ost_mutex_lock(&endp->lock);
  // Done under the lock so that two threads connecting at the same time do not each build a
  // context.
  int rc = endp->ssl_ctx == nullptr ? xcomm_ssl_initialize_ctx(endp) : 0;
  SSL_CTX* ctx = endp->ssl_ctx;
  ost_mutex_unlock(&endp->lock);
  if (rc != 0) {
    STDMSG_LOG_ERROR(1,
                     "%s: xcomm_ssl_initialize_ctx failed, keyfile=%s "
                     "rc=%d",
                     fn, endp->ssl_key_file ? endp->ssl_key_file : "NULL", rc);
    return rc;
  }
  char rt[64];
  remote_text(fd, rt, sizeof(rt));
  STDMSG_LOG_DEBUG("%s: attempt SSL connection to %s", fn, rt);

  char et[128];
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    unsigned long e = ERR_get_error();
    STDMSG_LOG_ERROR(1, "SSL_new failed, err=%lu:%s", e, ssl_errtext(e, et, sizeof(et)));
    return XCOMM_ERR_AUTH;
  }
  // Stored in the slot before the steps that can fail. The error returns below leave it there, and
  // the caller releases it through xcomm_ssl_shutdown or xcomm_close.
  fd->ssl = ssl;
  if (!attach_socket(ssl, fd->sock)) {
    STDMSG_LOG_ERROR(1, "%s: cannot attach the socket to the TLS session", fn);
    return XCOMM_ERR_AUTH;
  }

  // The server's certificate must name what we connected to: the host name
  // given, or the address when a number (or nothing) was given.
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &fd->remote.addr.sin_addr, ip, sizeof(ip));
  const char* expect = fd->peer_host[0] != '\0' ? fd->peer_host : ip;
  struct in_addr probe;
  // Certificates list addresses and host names as different kinds of entry, and OpenSSL matches
  // them through different calls: an address set as a host name would not be compared with the
  // address entries.
  bool numeric = inet_pton(AF_INET, expect, &probe) == 1;
  int named = numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), expect)
                      : SSL_set1_host(ssl, expect);
  // The name is also sent to the server in the handshake (SNI), which the protocol allows for host
  // names but not for literal addresses.
  if (!numeric) SSL_set_tlsext_host_name(ssl, expect);
  if (named != 1) {
    STDMSG_LOG_ERROR(1, "%s: cannot set the expected peer name %s", fn, expect);
    return XCOMM_ERR_AUTH;
  }

  // The handshake runs non-blocking against a deadline, so that a silent
  // server cannot hold the caller forever.
  int flags = fcntl(fd->sock, F_GETFL);
  // The original flags are kept and put back on each way out of the handshake loop, so the socket
  // returns to the mode the caller gave it.
  if (flags < 0 || fcntl(fd->sock, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    STDMSG_LOG_ERROR(1, "%s: fcntl - errno: %d, errmsg: %s", fn, e, errtext(e, et, sizeof(et)));
    return XCOMM_ERR_AUTH;
  }
  // One limit for the entire handshake rather than for each wait, so a server that sends a few
  // bytes at a time cannot prolong it.
  int64_t deadline = now_ms() + endp->negotiate_ms;
  int ret;
  for (;;) {
    // SSL_get_error looks at the thread's error queue as well as at ret; a leftover entry would
    // turn a plain "want read" into SSL_ERROR_SSL.
    ERR_clear_error();
    ret = SSL_connect(ssl);
    if (ret == 1) break;
    int e = SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The direction to wait for is the one OpenSSL names, since a handshake step may need
      // either. Calling SSL_connect again on the same session then carries on where it stopped.
      if (wait_ready(fd->sock, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        continue;
      }
      STDMSG_LOG_ERROR(1, "SSL_connect to %s timed out after %d ms", rt, endp->negotiate_ms);
      xcomm_detail::set_failure(endp, "the TLS handshake with %s took more than %d ms", rt,
                                endp->negotiate_ms);
      fcntl(fd->sock, F_SETFL, flags);
      return XCOMM_ERR_AUTH;
    }
    char text[160];
    if (e == SSL_ERROR_SSL) {
      unsigned long first = log_call_errors(1, "SSL_connect failed", ret);
      if (first != 0) {
        ssl_errtext(first, text, sizeof(text));
      } else {
        snprintf(text, sizeof(text), "SSL_ERROR_SSL");
      }
    } else if (e == SSL_ERROR_SYSCALL) {
      int se = errno;
      // With SSL_ERROR_SYSCALL an errno of 0 means that no system call failed but the stream ended
      // in the middle of the handshake.
      if (se != 0) {
        snprintf(text, sizeof(text), "SSL_ERROR_SYSCALL: %s", errtext(se, et, sizeof(et)));
      } else {
        snprintf(text, sizeof(text), "SSL_ERROR_SYSCALL remote connection closed");
      }
    } else {
      ssl_errtext(ERR_get_error(), text, sizeof(text));
    }
    STDMSG_LOG_ERROR(1, "SSL_connect to %s failed, ret=%d, err=%d:%s", rt, ret, e, text);
    // A rejected certificate makes the handshake itself fail, with only a general OpenSSL text.
    // The verify result tells that case apart, so that the endpoint records what is wrong with the
    // certificate.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      STDMSG_LOG_ERROR(1, "%s: Certificate doesn't verify: %ld:%s", "verify_cert", vr,
                       X509_verify_cert_error_string(vr));
      verify_failure(endp, vr, rt, expect);
    } else {
      xcomm_detail::set_failure(endp, "the TLS handshake with %s failed: %s", rt, text);
    }
    fcntl(fd->sock, F_SETFL, flags);
    return XCOMM_ERR_AUTH;
  }
  fcntl(fd->sock, F_SETFL, flags);

  rc = verify_cert(endp, fd);
  if (rc != 0) return rc;
  if (stdmsg_verbose_on()) {
    char pt[48];
    STDMSG_LOG_DEBUG("%s: %s %s OK", fn, rt, protocol_name(SSL_version(ssl), pt, sizeof(pt)));
  }
  return 0;
}

// Performs one handshake step per call: 0 means finished, XCOMM_ERR_NOMSG means call again when
// the socket has input, and other codes are final. Unlike xcomm_ssl_connect it neither loops nor
// changes the socket's mode, so a call returns early only on a non-blocking socket.
int xcomm_ssl_accept(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  const char* fn = "xcomm_ssl_accept";
  STDMSG_LOG_DEBUG("%s: process SSL_accept, fd=%p, ssl=%p", fn, static_cast<void*>(fd),
                   static_cast<void*>(fd->ssl));
  char et[128];
  if (endp->ssl_ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0) {
      STDMSG_LOG_ERROR(1,
                       "%s: xcomm_ssl_initialize_ctx failed, key_file=%s "
                       "rc=%d",
                       fn, endp->ssl_key_file ? endp->ssl_key_file : "NULL", rc);
      return rc;
    }
  }
  // A session already in the slot is a handshake under way: creating another would lose its
  // progress.
  if (fd->ssl == nullptr) {
    ERR_clear_error();
    SSL* ssl = SSL_new(endp->ssl_ctx);
    if (ssl == nullptr) {
      unsigned long e = ERR_get_error();
      STDMSG_LOG_ERROR(1, "SSL_new fd=%p, failed, err=%lu:%s", static_cast<void*>(fd), e,
                       ssl_errtext(e, et, sizeof(et)));
      return XCOMM_ERR_AUTH;
    }
    fd->ssl = ssl;
    if (!attach_socket(ssl, fd->sock)) return XCOMM_ERR_AUTH;
  }
  ERR_clear_error();
  int ret = SSL_accept(fd->ssl);
  if (ret > 0) {
    STDMSG_LOG_DEBUG("%s: SSL_accept fd=%p, complete", fn, static_cast<void*>(fd));
    return 0;
  }
  int e = SSL_get_error(fd->ssl, ret);
  char text[160];
  switch (e) {
    case SSL_ERROR_SSL: {
      char what[64];
      snprintf(what, sizeof(what), "SSL_accept fd=%p, failed", static_cast<void*>(fd));
      unsigned long first = log_call_errors(0, what, ret);
      if (first != 0) {
        ssl_errtext(first, text, sizeof(text));
      } else {
        snprintf(text, sizeof(text), "SSL_ERROR_SSL");
      }
      break;
    }
    case SSL_ERROR_SYSCALL: {
      int se = errno;
      if (se != 0) {
        snprintf(text, sizeof(text), "SSL_ERROR_SYSCALL %d:%s", se, errtext(se, et, sizeof(et)));
      } else {
        snprintf(text, sizeof(text), "SSL_ERROR_SYSCALL remote connection closed");
      }
      break;
    }
    case SSL_ERROR_ZERO_RETURN:
      ssl_errtext(ERR_get_error(), text, sizeof(text));
      break;
    default:
      // Wants more input (or output); resumed on the socket's next input.
      STDMSG_LOG_DEBUG("%s: SSL_accept fp=%p, not complete, retry later", fn,
                       static_cast<void*>(fd));
      return XCOMM_ERR_NOMSG;
  }
  STDMSG_LOG_ERROR(0, "SSL_accept fd=%p, failed, ret=%d, err=%d:%s", static_cast<void*>(fd), ret, e,
                   text);
  return XCOMM_ERR_AUTH;
}

// Fills the buffers in order with one SSL_read each and returns the sum. With buffers of 24 and
// 1000 bytes, reads of 24 and 600 return 624. A return of 0 is end of stream, and a negative one
// comes with a cause in *err.
int xcomm_ssl_recvmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, struct msghdr* msg, int flags, int* err) {
  const char* fn = "xcomm_ssl_recvmsg";
  STDMSG_LOG_DETAIL("Entering %s", fn);
  *err = 0;
  // A client's socket blocks; a read that must not wait first asks whether
  // anything is there - buffered in the session or in the socket.
  if (!(endp->state & XCOMM_ENDP_LISTEN) && (flags & MSG_DONTWAIT) && SSL_pending(fd->ssl) == 0) {
    // A poll with no waiting time. It cannot see bytes that OpenSSL has already taken from the
    // socket and decrypted, which is why SSL_pending is asked first.
    struct pollfd pfd = {fd->sock, POLLIN, 0};
    int r;
    while ((r = poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return XCOMM_ERR_NOCONN;
    if (r == 0) {
      *err = EAGAIN;
      return XCOMM_ERR_RCV;
    }
  }
  int total = 0;
  int reads = 0;
  char et[128];
  for (size_t i = 0; i < msg->msg_iovlen; i++) {
    struct iovec* v = &msg->msg_iov[i];
    if (v->iov_len == 0) continue;
    ERR_clear_error();
    int len = v->iov_len > INT32_MAX ? INT32_MAX : static_cast<int>(v->iov_len);
    int n = SSL_read(fd->ssl, v->iov_base, len);
    reads++;
    if (n > 0) {
      total += n;
      // Going on to the next buffer would leave a gap in this one, and the bytes would no longer
      // be contiguous for the caller.
      if (n < len) break;  // the caller resumes at the next byte
      continue;
    }
    int e = SSL_get_error(fd->ssl, n);
    // Can happen even after poll reported input, when only part of a record has arrived or it
    // carried no application data. Bytes from earlier buffers have left the session and must be
    // returned. *err is EAGAIN then too, so callers must look at the return value first.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_NONE) {
      *err = EAGAIN;
      STDMSG_LOG_DETAIL("Exiting %s, reads=%d, rc=%d", fn, reads, total);
      return total > 0 ? total : XCOMM_ERR_RCV;
    }
    char text[160];
    // Saved at once, because the logging calls that follow may change errno.
    int se = errno;
    switch (e) {
      case SSL_ERROR_SSL: {
        unsigned long first = log_call_errors(1, "SSL_ERROR_SSL", n);
        snprintf(text, sizeof(text), "SSL_ERROR_SSL: %lu:%s", first,
                 ssl_errtext(first, et, sizeof(et)));
        break;
      }
      case SSL_ERROR_SYSCALL:
        snprintf(text, sizeof(text), "SSL_ERROR_SYSCALL: %d:%s", se, errtext(se, et, sizeof(et)));
        if (se != 0) *err = se;
        break;
      case SSL_ERROR_ZERO_RETURN:
        *err = se;
        snprintf(text, sizeof(text), "SSL_ERROR_ZERO_RETURN: %d:%s", se,
                 errtext(se, et, sizeof(et)));
        break;
      default:
        ssl_errtext(ERR_get_error(), text, sizeof(text));
        break;
    }
    if (n < 0) {
      STDMSG_LOG_ERROR(1,
                       "%s: SSL_read failed, fd=%p, sock=%d, ret=%d, "
                       "err=%d:%s",
                       fn, static_cast<void*>(fd), fd->sock, n, e, text);
      // A failed read must carry some cause, so one without an errno is reported as EINVAL.
      if (*err == 0) *err = EINVAL;
      STDMSG_LOG_DETAIL("Exiting %s, reads=%d, rc=%d", fn, reads, XCOMM_ERR_RCV);
      return XCOMM_ERR_RCV;
    }
    // 0: the peer closed (with or without a close notice); what was read so
    // far is returned, nothing at all reads as end of stream.
    STDMSG_LOG_DEBUG("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s", fn,
                     static_cast<void*>(fd), fd->sock, n, e, text);
    *err = 0;
    break;
  }
  STDMSG_LOG_DETAIL("Exiting %s, reads=%d, rc=%d", fn, reads, total);
  return total;
}

// Writes the buffers in order and returns the number of plain bytes accepted, not the larger
// encrypted size. Only MSG_DONTWAIT is looked at in flags, and only for a client endpoint.
int xcomm_ssl_sendmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, struct msghdr* msg, int flags, int* err) {
  const char* fn = "xcomm_ssl_sendmsg";
  STDMSG_LOG_DETAIL("Entering %s", fn);
  *err = 0;
  char et[128];
  if (!(endp->state & XCOMM_ENDP_LISTEN) && (flags & MSG_DONTWAIT)) {
    struct pollfd pfd = {fd->sock, POLLOUT, 0};
    int r;
    while ((r = poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      *err = errno;
      STDMSG_LOG_ERROR(1, "%s: select failed: %d:%s", fn, *err, errtext(*err, et, sizeof(et)));
      return XCOMM_ERR_SEND;
    }
    if (r == 0) {
      *err = EAGAIN;
      return XCOMM_ERR_SEND;
    }
  }
  int total = 0;
  int writes = 0;
  for (size_t i = 0; i < msg->msg_iovlen; i++) {
    struct iovec* v = &msg->msg_iov[i];
    if (v->iov_len == 0) continue;
    int len = v->iov_len > INT32_MAX ? INT32_MAX : static_cast<int>(v->iov_len);
    // Started at the first "want read" of this buffer and then kept, so repeated waits for the
    // same buffer share one limit.
    int64_t deadline = 0;
    for (;;) {
      ERR_clear_error();
      int n = SSL_write(fd->ssl, v->iov_base, len);
      writes++;
      if (n > 0) {
        // Partial writes are not enabled on the context, so a positive result means all len bytes
        // were taken. There is no remainder to handle within a buffer.
        total += n;
        break;
      }
      int e = SSL_get_error(fd->ssl, n);
      int se = errno;
      // If the 24-byte header went out and the payload would block, this returns 24.
      // xcomm_send_handler adds that to m->done, and its next pass skips the header and offers the
      // same payload buffer again, as OpenSSL requires. If nothing went out, the error comes with
      // EAGAIN, which the handler treats as a partial write too.
      if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_WRITE) {
        *err = EAGAIN;
        STDMSG_LOG_DETAIL("%s: SSL_write would block, fd=%p, sock=%d, ret=%d", fn,
                          static_cast<void*>(fd), fd->sock, n);
        return total > 0 ? total : XCOMM_ERR_SEND;
      }
      if (e == SSL_ERROR_WANT_READ) {
        // The session must read before it can write: wait for input (with
        // a limit) rather than spin.
        if (deadline == 0) deadline = now_ms() + endp->negotiate_ms;
        // Repeats SSL_write with unchanged arguments, which OpenSSL demands after an unfinished
        // write.
        if (wait_ready(fd->sock, POLLIN, deadline)) continue;
        *err = ETIMEDOUT;
        STDMSG_LOG_ERROR(1,
                         "%s: SSL_write failed, fd=%p, sock=%d, ret=%d, "
                         "err=%d:%s",
                         fn, static_cast<void*>(fd), fd->sock, n, e,
                         "SSL_ERROR_WANT_READ timed out");
        return XCOMM_ERR_SEND;
      }
      char text[160];
      switch (e) {
        case SSL_ERROR_SSL: {
          unsigned long first = log_call_errors(1, "SSL_write failed", n);
          ssl_errtext(first, text, sizeof(text));
          break;
        }
        case SSL_ERROR_SYSCALL:
          *err = se;
          snprintf(text, sizeof(text), "SSL_ERROR_SYSCALL: %d:%s", se, errtext(se, et, sizeof(et)));
          break;
        case SSL_ERROR_ZERO_RETURN:
          *err = se;
          snprintf(text, sizeof(text), "SSL_ERROR_ZERO_RETURN: %s", errtext(se, et, sizeof(et)));
          break;
        default:
          ssl_errtext(ERR_get_error(), text, sizeof(text));
          break;
      }
      STDMSG_LOG_ERROR(1,
                       "%s: SSL_write failed, fd=%p, sock=%d, ret=%d, "
                       "err=%d:%s",
                       fn, static_cast<void*>(fd), fd->sock, n, e, text);
      // EAGAIN must not leave here with a real failure: xcomm_send_handler would take it for a
      // full socket and keep retrying on a broken session. A cause of 0 would tell the caller
      // nothing, so both become EINVAL.
      if (*err == 0 || *err == EAGAIN) *err = EINVAL;
      STDMSG_LOG_DETAIL("Exiting %s, writes=%d, rc=%d", fn, writes, XCOMM_ERR_SEND);
      return XCOMM_ERR_SEND;
    }
  }
  STDMSG_LOG_DETAIL("Exiting %s, writes=%d, rc=%d", fn, writes, total);
  return total;
}

// Counts decrypted bytes waiting in the session. They do not show up in poll, so code that waits
// on the socket has to ask here first. A slot without TLS has none.
int xcomm_ssl_pending(xcomm_fd_t* fd) { return fd->ssl != nullptr ? SSL_pending(fd->ssl) : 0; }

// Ends the slot's session, if it has one. A nonzero no_notify skips the close notice and only
// frees it.
void xcomm_ssl_shutdown(xcomm_fd_t* fd, int no_notify) {
  if (fd->ssl == nullptr) return;
  // A close notice is only meaningful (and only allowed) on a session whose
  // handshake finished.
  if (!no_notify && SSL_is_init_finished(fd->ssl)) {
    ERR_clear_error();
    // Called once, which sends our notice without waiting for the peer's. A result of 0 says just
    // that and is no error, and neither is a full socket: in both cases the session is freed
    // anyway.
    int ret = SSL_shutdown(fd->ssl);
    if (ret < 0) {
      int e = SSL_get_error(fd->ssl, ret);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        char et[128];
        unsigned long q = ERR_get_error();
        STDMSG_LOG_ERROR(1, "SSL_shutdown failed, ret=%d, err=%d:%s", ret, e,
                         ssl_errtext(q, et, sizeof(et)));
        // Leaves the thread's error queue empty, so that a later call for another session is not
        // blamed for this failure.
        ERR_clear_error();
      }
    }
  }
  // Also frees the BIO but not the descriptor, which xcomm_close closes next. With the pointer
  // cleared, a repeated call returns at once and xcomm_recvmsg would treat the slot as plain.
  SSL_free(fd->ssl);
  fd->ssl = nullptr;
}
