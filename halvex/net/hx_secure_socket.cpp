/*
 * Runs TLS over a descriptor that the caller has already connected and still owns. A context holds
 * the credentials and protocol rules, and each socket made from it holds one OpenSSL session.
 * Connecting and accepting share one handshake loop, which retries in short waits until it
 * succeeds, fails, is told to stop or runs out of time; reading and writing share a single-attempt
 * transfer. Results that need interpreting go through one classifier, which gives an error stack
 * or a request to try again. It depends on OpenSSL's per-thread error queue and on errno, so both
 * must be in a known state before a call.
 */
#include "halvex/net/hx_secure_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// Governs TLS 1.2 only. OpenSSL keeps the TLS 1.3 suites in a separate list, which this code
// leaves at its default.
const char kCipherList[] = "DH-RSA-AES256-SHA256:DHE-RSA-AES256-SHA256:AES256-SHA256";
// Indexed by the HX_SECURE_OP_ constants, so the order must follow theirs. Each entry is a verb
// that fits "Failed to %s the secure socket."
const char* const kOperationNames[] = {"connect", "accept", "shutdown", "read", "write"};
constexpr int kPollSliceMs = 250;  // how often a wait looks at termination

std::atomic<bool> g_initialised{false};
std::string g_version;

SSL_CTX* ctx_of(hx_secure_context_t* c) { return static_cast<SSL_CTX*>(c->ctx); }
SSL* ssl_of(const hx_secure_socket_t* s) { return static_cast<SSL*>(s->ssl); }

// ------------------------------------------------------------ socket BIO
// Writes with MSG_NOSIGNAL: a peer that went away gives an error result,
// never a SIGPIPE that ends the host process. The descriptor stays the
// socket layer's.

int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// The retry flag is how OpenSSL tells a full send buffer from a broken connection: with it
// SSL_get_error reports a wanted write, without it a system error. errno is left as send set it,
// for classify to read.
int bio_write(BIO* b, const char* buf, int len) {
  // A flag left over from an earlier call would make a real failure look like one worth retrying.
  BIO_clear_retry_flags(b);
  ssize_t n = send(fd_of(b), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Mirrors bio_write for the other direction. A result of 0, the peer having closed, sets no retry
// flag, so OpenSSL sees an end of input instead of a reason to wait.
int bio_read(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = recv(fd_of(b), buf, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and needs a positive answer, though nothing is
// buffered here. The descriptor query is what SSL_get_fd relies on in shutdown_tls.
long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = fd_of(b);
      return fd_of(b);
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* nosignal_method() {
  // Built on the first call, and C++ guarantees that concurrent first calls build it once. A
  // failed creation is remembered as well, so each later attach_socket then returns false.
  static BIO_METHOD* method = [] {
    // The descriptor bit in the type lets SSL_get_fd find this BIO; without it, the lookup would
    // give -1.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "halvex socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

bool attach_socket(SSL* ssl, int fd) {
  BIO_METHOD* method = nosignal_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return false;
  // The descriptor number is stored in the pointer itself, so there is nothing to allocate or
  // free. No destroy callback is set either, so freeing the BIO leaves the descriptor open.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // The same BIO serves both directions and the session takes over its one reference: SSL_free
  // releases it, and callers must not.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// ------------------------------------------------------------ errors

u64 add_openssl_error(u64 es) {
  // Takes the oldest queued error and removes it. With an empty queue the stack comes back
  // unchanged.
  unsigned long e = ERR_get_error();
  if (e) {
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    es_add(es, "%s", text);
  }
  return es;
}

// Shows only that the path resolves, and gives false for NULL. Whether the content is usable is
// found when OpenSSL loads it.
bool file_exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

// Classifies an OpenSSL result: error stack, or 0 with *retry telling
// whether to go round again.
u64 classify(SSL* ssl, int rc, u32 operation, bool* retry) {
  *retry = false;
  // Must precede the table lookup below, which would otherwise read past its last name.
  if (operation > HX_SECURE_OP_WRITE) {
    HX_FAIL("Invalid secure socket operation.");
    return es_create(ES_TRANSACTION, "impossible path");
  }
  const char* op = kOperationNames[operation];
  // Saved before any further library call can overwrite it; the SSL_ERROR_SYSCALL branch depends
  // on it.
  int saved_errno = errno;
  int code = SSL_get_error(ssl, rc);
  switch (code) {
    case SSL_ERROR_NONE:
    // The peer closed the TLS session in an orderly way. With no error and no retry, transfer
    // reports this as a count of 0.
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
      *retry = true;
      return 0;
    case SSL_ERROR_SSL: {
      // Only peeks, so the entry is still queued when its text is fetched for the message below.
      unsigned long e = ERR_peek_error();
      // An unexpected EOF ends a shutdown quietly, as a closed socket would.
      if (operation == HX_SECURE_OP_SHUTDOWN &&
          ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
      }
      // A rejected certificate gets its own code, so callers can tell it from a transport or
      // protocol failure.
      u32 es_code =
          ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED
              ? ES_PEER_CERTIFICATE
              : ES_TRANSACTION;
      u64 es = es_create(es_code, "Failed to %s the secure socket.", op);
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      es_add(es, "%s", text);
      // The queued error says only that verification failed; this adds the reason, such as an
      // expired certificate or a name that does not match.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) es_add(es, "%s", X509_verify_cert_error_string(verify));
      // Drops what is left in the queue, since SSL_get_error consults it and would misjudge this
      // thread's next call.
      ERR_clear_error();
      return es;
    }
    case SSL_ERROR_SYSCALL:
      if (saved_errno == EINTR || saved_errno == EAGAIN) {
        *retry = true;
        return 0;
      }
      // A peer that has already gone leaves nothing to shut down, so this counts as done.
      if (operation == HX_SECURE_OP_SHUTDOWN) return 0;
      {
        u64 es = es_create(ES_TRANSACTION, "Failed to %s the secure socket.", op);
        // An errno of 0 means that no system call failed and the input simply stopped. transfer
        // clears errno beforehand to make this distinction possible.
        es_add(es, "%s", saved_errno ? hx_errno_text(saved_errno) : "Unexpected end of file.");
        return es;
      }
    // Comes from BIOs that open connections themselves. Ours wraps a descriptor that is already
    // open, so waiting could not help.
    case SSL_ERROR_WANT_CONNECT: {
      u64 es = es_create(ES_TRANSACTION, "Failed to %s the secure socket.", op);
      es_add(es, "want connect");
      return es;
    }
    case SSL_ERROR_WANT_ACCEPT: {
      u64 es = es_create(ES_TRANSACTION, "Failed to %s the secure socket.", op);
      es_add(es, "want accept");
      return es;
    }
    default: {
      u64 es = es_create(ES_TRANSACTION, "Failed to %s the secure socket.", op);
      es_add(es, "unknown error");
      return es;
    }
  }
}

// Waits for the direction OpenSSL asked for, at most `ms`.
void wait_for(SSL* ssl, int rc, int fd, int ms) {
  // Asking again with the same rc is valid because no other call on this session came in between.
  // Waiting in the wrong direction could sleep through the whole slice.
  short events = SSL_get_error(ssl, rc) == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  pollfd p{fd, events, 0};
  // The result is not needed: on readiness, timeout or interruption alike, the caller goes round
  // and tries OpenSSL again.
  poll(&p, 1, ms);
}

// Sends our close_notify and tries to collect the peer's, since an unread one would stay in the
// descriptor and mix with whatever is read from it after TLS ends. It makes at most five rounds of
// 250 ms, so about 1.25 seconds of waiting, and a peer that stays silent is not an error.
u64 shutdown_tls(SSL* ssl) {
  int fd = SSL_get_fd(ssl);
  for (int round = 0; round < 5; round++) {
    ERR_clear_error();
    int rc = SSL_shutdown(ssl);
    // 1 means that both sides have closed, 0 that only ours was sent, and a negative value needs
    // classifying.
    if (rc == 1) return 0;
    if (rc < 0) {
      bool retry = false;
      u64 es = classify(ssl, rc, HX_SECURE_OP_SHUTDOWN, &retry);
      if (es || !retry) return es;
    }
    // Our close_notify is out; the peer's is on its way.
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, kPollSliceMs);
  }
  return 0;
}

u64 open_tls(int fd, hx_secure_context_t* context, u32 operation, const char* expected_host,
             u64 deadline_ms, hx_secure_socket_t** out) {
  *out = nullptr;
  if (operation != HX_SECURE_OP_CONNECT && operation != HX_SECURE_OP_ACCEPT) {
    HX_FAIL("Operation not supported.");
    return es_create(ES_TRANSACTION, "Operation not supported.");
  }
  hx_secure_context_check(context);
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx_of(context));
  if (!ssl)
    return add_openssl_error(
        es_create(ES_TRANSACTION, "Error creating secure socket resource %s.", "SSL"));
  if (!attach_socket(ssl, fd)) {
    SSL_free(ssl);
    return es_create(ES_TRANSACTION, "Error setting the secure socket's parameters.");
  }
  if (operation == HX_SECURE_OP_CONNECT && expected_host && *expected_host) {
    // The chain alone proves only that some trusted authority signed the
    // certificate: the name or address must be the one connected to.
    unsigned char probe[16];
    bool numeric = inet_pton(AF_INET, expected_host, probe) == 1 ||
                   inet_pton(AF_INET6, expected_host, probe) == 1;
    int ok =
        numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), expected_host)
                : SSL_set1_host(ssl, expected_host) && SSL_set_tlsext_host_name(ssl, expected_host);
    if (!ok) {
      SSL_free(ssl);
      return add_openssl_error(
          es_create(ES_TRANSACTION, "Error setting the secure socket's parameters."));
    }
  }
  // An absolute point on the monotonic clock, not a duration, so changes to the wall clock do not
  // move it. 0 asks for the default span counted from now.
  const u64 deadline =
      deadline_ms ? deadline_ms : dt_monotonic_ms() + HX_SECURE_HANDSHAKE_DEFAULT_MS;
  u64 es = 0;
  while (true) {
    // Checked once per round. As no wait is longer than kPollSliceMs, a stop request is noticed
    // within about a quarter of a second.
    u64 stop = ms_check_termination();
    if (stop) {
      // The handshake is already complete, so there is nothing left to cut short: the stop is
      // dropped and the session goes on to the verification check.
      if (SSL_is_init_finished(ssl)) {
        es_free(stop);
        break;
      }
      // The termination stack itself becomes the result, so it must not be freed here.
      es_add(stop, "Failed to %s the secure socket.", kOperationNames[operation]);
      es = stop;
      break;
    }
    // A stale entry would make SSL_get_error report a protocol failure where the handshake is
    // merely waiting for data.
    ERR_clear_error();
    int rc = operation == HX_SECURE_OP_CONNECT ? SSL_connect(ssl) : SSL_accept(ssl);
    if (rc == 1) break;
    bool retry = false;
    es = classify(ssl, rc, operation, &retry);
    if (es) break;
    if (!retry) break;
    u64 now = dt_monotonic_ms();
    // Tested after an attempt, so even a deadline already past allows one try. It also keeps the
    // subtraction below from wrapping around.
    if (now >= deadline) {
      es = es_create(ES_TRANSACTION, "Failed to %s the secure socket.", kOperationNames[operation]);
      es_add(es, "Timed out waiting for the peer during the TLS handshake.");
      break;
    }
    // The wait is the smaller of the time left and one slice: with 3000 ms left it is 250 ms, with
    // 100 ms left it is 100 ms.
    u64 left = deadline - now;
    wait_for(ssl, rc, fd,
             left < static_cast<u64>(kPollSliceMs) ? static_cast<int>(left) : kPollSliceMs);
  }
  if (!es && SSL_get_verify_result(ssl) != X509_V_OK)
    es = es_create(ES_PEER_CERTIFICATE, "Certificate failed verification.");
  if (es) {
    // OpenSSL does not allow a shutdown in the middle of a handshake, so only a finished one is
    // closed politely. A failure there is discarded, because the first error is the one to report.
    if (SSL_is_init_finished(ssl)) {
      u64 quiet = shutdown_tls(ssl);
      if (quiet) es_free(quiet);
    }
    SSL_free(ssl);
    return es;
  }
  // Allocated only after success, so the failure paths above have just the SSL object to release.
  hx_secure_socket_t* s = static_cast<hx_secure_socket_t*>(mb_allocate(sizeof(hx_secure_socket_t)));
  hx_guard_set(s, HX_SECURE_SOCKET_MAG1, HX_SECURE_SOCKET_MAG2);
  s->ssl = ssl;
  *out = s;
  return 0;
}

}  // namespace

// ------------------------------------------------------------ package

void hx_secure_socket_initialise() {
  if (g_initialised.load()) {
    HX_FAIL("hx_secure_socket_initialise() called twice without finalising.");
    return;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  g_version =
      std::string(OpenSSL_version(OPENSSL_VERSION)) + " " + OpenSSL_version(OPENSSL_BUILT_ON);
  // Set last, so the flag is raised only once the version text is complete.
  g_initialised.store(true);
}

// Resets this module's own state so that initialise may run again; OpenSSL itself stays loaded.
void hx_secure_socket_finalise() {
  g_version.clear();
  g_initialised.store(false);
}

// Points into g_version, so the text is good only until the next initialise or finalise. Before
// initialise it is "".
const char* hx_secure_socket_get_library_version() { return g_version.c_str(); }

// Nothing to do: OpenSSL releases its per-thread state by itself when a thread ends.
void hx_secure_socket_thread_cleanup() {}

// ------------------------------------------------------------ context

u64 hx_secure_socket_create_context(const char* ca_file, const char* certificate_file,
                                    const char* key_file, const char* crl_file,
                                    hx_secure_context_t** out) {
  *out = nullptr;
  // Checked up front so that a missing file is reported by name. These three are required, and a
  // NULL path is refused; only the CRL may be left out.
  for (const char* path : {ca_file, certificate_file, key_file})
    if (!file_exists(path))
      return es_create(ES_TRANSACTION, "Error reading security credential %s.",
                       path ? path : "(null)");
  if (crl_file && !file_exists(crl_file))
    return es_create(ES_TRANSACTION, "Error reading security credential %s.", crl_file);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx)
    return add_openssl_error(
        es_create(ES_TRANSACTION, "Error creating secure socket resource %s.", "SSL CTX"));
  u64 es = 0;
  // Frees the half-built context on an early return. The error stack is built as the argument, so
  // the OpenSSL error is read before SSL_CTX_free runs.
  auto fail = [&](u64 e) {
    SSL_CTX_free(ctx);
    return e;
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return fail(add_openssl_error(es_create(ES_TRANSACTION, "Could not set minimum TLS version.")));
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1)
    return fail(add_openssl_error(
        es_create(ES_TRANSACTION, "Error setting the secure socket cipher list.")));
  // OpenSSL 3 drops the DHE suite silently without DH parameters.
  SSL_CTX_set_dh_auto(ctx, 1);
  // TLS comes and goes mid-stream: nothing may arrive unasked after the
  // handshake (tickets) or after the shutdown (read-ahead), and nothing may
  // renegotiate.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Needed besides SSL_OP_NO_TICKET, which under TLS 1.3 only changes the kind of ticket and does
  // not stop a server from sending them.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_read_ahead(ctx, 0);
  // Lets a write that must be retried come from a different address. The bytes must still be the
  // same, otherwise OpenSSL rejects the retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Applies to both roles: a client verifies the server, and a server demands a certificate and
  // refuses a client without one. OpenSSL ignores the second flag on the client side.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (SSL_CTX_use_certificate_file(ctx, certificate_file, SSL_FILETYPE_PEM) != 1)
    return fail(add_openssl_error(
        es_create(ES_TRANSACTION, "Error reading security credential %s.", certificate_file)));
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
    // OpenSSL refuses a key that does not fit the certificate already here.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
      return fail(add_openssl_error(
          es_create(ES_TRANSACTION, "Private key does not match the certificate public key.")));
    return fail(add_openssl_error(
        es_create(ES_TRANSACTION, "Error reading security credential %s.", key_file)));
  }
  if (SSL_CTX_check_private_key(ctx) != 1)
    return fail(add_openssl_error(
        es_create(ES_TRANSACTION, "Private key does not match the certificate public key.")));
  // Each step runs only if the one before succeeded, and es keeps the first failure. The flag set
  // here checks revocation of the peer's own certificate, not of the authorities above it, and
  // verification then fails when no matching CRL is found.
  if (crl_file) {
    BIO* bio = BIO_new(BIO_s_file());
    X509_CRL* crl = nullptr;
    X509_VERIFY_PARAM* param = nullptr;
    if (!bio) {
      es = es_create(ES_TRANSACTION, "Error creating secure socket resource %s.", "BIO");
    } else if (BIO_read_filename(bio, crl_file) != 1) {
      es = es_create(ES_TRANSACTION, "Error reading security credential %s.", crl_file);
    } else {
      // Borrowed from the context, so it is not freed with the others below.
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      if (!store) {
        es = es_create(ES_TRANSACTION, "Error retrieving secure socket resource %s.", "X509_STORE");
      } else if (!(crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr))) {
        es = es_create(ES_TRANSACTION, "Error retrieving secure socket resource %s.", "X509_CRL");
      } else if (X509_STORE_add_crl(store, crl) != 1) {
        es = es_create(ES_TRANSACTION, "Unable to add CRL %s to the secure socket.", crl_file);
      } else if (!(param = X509_VERIFY_PARAM_new())) {
        es = es_create(ES_TRANSACTION, "Error creating secure socket resource %s.",
                       "X509_VERIFY_PARAM");
      } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1) {
        es = es_create(ES_TRANSACTION, "Error setting X509 flag check CRL.");
      } else if (SSL_CTX_set1_param(ctx, param) != 1) {
        es = es_create(ES_TRANSACTION, "Error setting the secure socket's parameters.");
      }
    }
    // Runs on success and failure alike, since these functions accept NULL. On success the store
    // holds its own reference to the CRL and the context its own copy of the parameters.
    X509_VERIFY_PARAM_free(param);
    X509_CRL_free(crl);
    BIO_free(bio);
    if (es) return fail(es);
  }
  if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1)
    return fail(add_openssl_error(
        es_create(ES_TRANSACTION, "Error reading security credential %s.", ca_file)));
  // Nothing can fail with an error stack from here on; the wrapper owns the SSL_CTX until
  // hx_secure_socket_destroy_context.
  hx_secure_context_t* c =
      static_cast<hx_secure_context_t*>(mb_allocate(sizeof(hx_secure_context_t)));
  hx_guard_set(c, HX_SECURE_CONTEXT_MAG1, HX_SECURE_CONTEXT_MAG2);
  c->ctx = ctx;
  *out = c;
  return 0;
}

bool hx_secure_context_check(const hx_secure_context_t* c) {
  if (!HX_GUARD_CHECK(c, HX_SECURE_CONTEXT_MAG1, HX_SECURE_CONTEXT_MAG2, "NULL check.",
                      "Magic1 check.", "Magic2 check."))
    return false;
  if (!c->ctx) {
    HX_FAIL("SSL context check.");
    return false;
  }
  return true;
}

void hx_secure_socket_destroy_context(hx_secure_context_t* c) {
  hx_secure_context_check(c);
  // Drops only this reference. Each open session holds its own, so sockets made from the context
  // keep working.
  SSL_CTX_free(ctx_of(c));
  // Cleared before the memory is released, so that a stale pointer fails the guard check as long
  // as the block has not been reused.
  hx_guard_clear(c, HX_SECURE_CONTEXT_MAG1, HX_SECURE_CONTEXT_MAG2);
  mb_free(c);
}

// ------------------------------------------------------------ sockets

u64 hx_secure_socket_connect(int fd, hx_secure_context_t* context, const char* expected_host,
                             u64 deadline_ms, hx_secure_socket_t** out) {
  return open_tls(fd, context, HX_SECURE_OP_CONNECT, expected_host, deadline_ms, out);
}

u64 hx_secure_socket_accept(int fd, hx_secure_context_t* context, u64 deadline_ms,
                            hx_secure_socket_t** out) {
  // No host is passed, because an accepting side has no name to expect; the client's certificate
  // chain is still verified.
  return open_tls(fd, context, HX_SECURE_OP_ACCEPT, nullptr, deadline_ms, out);
}

bool hx_secure_socket_check(const hx_secure_socket_t* s) {
  if (!HX_GUARD_CHECK(s, HX_SECURE_SOCKET_MAG1, HX_SECURE_SOCKET_MAG2, "NULL check.",
                      "Magic1 check.", "Magic2 check."))
    return false;
  if (!s->ssl) {
    HX_FAIL("SSL handle check.");
    return false;
  }
  return true;
}

namespace {

// Makes one attempt without waiting. *count is positive for bytes moved, 0 when the peer ended the
// session, -1 together with an error stack, and -2 when the caller should wait and repeat the
// call.
u64 transfer(hx_secure_socket_t* s, void* buffer, const void* data, i64 n, i64* count,
             u32 operation) {
  hx_secure_socket_check(s);
  // OpenSSL takes the length as an int, so a larger value would be cut by the casts below.
  if (n < 0 || n > INT32_MAX) {
    HX_FAIL("Overflow check.");
    *count = -1;
    return es_create(ES_TRANSACTION, "Overflow check.");
  }
  ERR_clear_error();
  // A leftover EINTR or EAGAIN would make classify ask for a retry when the connection has in fact
  // ended.
  errno = 0;
  int rc = operation == HX_SECURE_OP_READ ? SSL_read(ssl_of(s), buffer, static_cast<int>(n))
                                          : SSL_write(ssl_of(s), data, static_cast<int>(n));
  bool retry = false;
  u64 es = classify(ssl_of(s), rc, operation, &retry);
  if (es) {
    *count = -1;
    return es;
  }
  *count = retry ? -2 : (rc > 0 ? rc : 0);
  return 0;
}

}  // namespace

u64 hx_secure_socket_read(hx_secure_socket_t* s, void* buffer, i64 n, i64* count) {
  return transfer(s, buffer, nullptr, n, count, HX_SECURE_OP_READ);
}

// Partial writes are not enabled on the context, so a positive count means that all n bytes were
// taken. After -2 the same data must be offered again.
u64 hx_secure_socket_write(hx_secure_socket_t* s, const void* data, i64 n, i64* count) {
  return transfer(s, nullptr, data, n, count, HX_SECURE_OP_WRITE);
}

// Counts bytes already decrypted and held inside the session. poll on the descriptor does not show
// them, so they should be drained before waiting.
u64 hx_secure_socket_pending(const hx_secure_socket_t* s) {
  hx_secure_socket_check(s);
  int n = SSL_pending(ssl_of(s));
  return n > 0 ? static_cast<u64>(n) : 0;
}

// The socket is released whatever the shutdown returns, so s must not be used again even after an
// error. The descriptor stays open for its owner.
u64 hx_secure_socket_close(hx_secure_socket_t* s) {
  hx_secure_socket_check(s);
  u64 es = shutdown_tls(ssl_of(s));
  SSL_free(ssl_of(s));
  hx_guard_clear(s, HX_SECURE_SOCKET_MAG1, HX_SECURE_SOCKET_MAG2);
  mb_free(s);
  return es;
}

// Unlike add_openssl_error, this adds a line even when the queue is empty, with the text OpenSSL
// gives for code 0.
u64 hx_secure_socket_push_ssl_error(u64 es) {
  unsigned long e = ERR_get_error();
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  es_add(es, "%s", text);
  return es;
}
