// TLS over loopback connections: both ways, every refusal the peer can
// cause, handshake deadlines, and TLS switched on and off on one
// connection. The PKI is made at test time.
#include "halvex/net/hx_secure_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_test_loopback.h"
#include "halvex/net/hx_socket.h"
#include "testsupport/test_pki.h"

namespace {

using hx_test::LoopbackServer;
using test_pki::LoopbackSet;

// Takes ownership of es: the messages are joined in index order with " | " and the stack is freed,
// so read es_code(es) before calling this and do not touch es afterwards. Zero, meaning no error,
// gives "", which is what the success checks compare against.
std::string error_text(u64 es) {
  if (!es) return "";
  std::string s;
  for (u64 i = 0; i < es_count(es); i++) s += std::string(i ? " | " : "") + es_message(es, i);
  es_free(es);
  return s;
}

// Pairs every certificate with the same leaf_key. A certificate made for another key would fail
// here, since context creation checks that the two match. The check is non-fatal, so a failure is
// reported and the caller still gets the pointer back. The caller destroys the context.
hx_secure_context_t* context(const std::string& cert, const char* crl = nullptr,
                             const std::string& ca = LoopbackSet::get().ca) {
  hx_secure_context_t* c = nullptr;
  u64 es = hx_secure_socket_create_context(ca.c_str(), cert.c_str(),
                                           LoopbackSet::get().leaf_key.c_str(), crl, &c);
  EXPECT_EQ(error_text(es), "");
  return c;
}

// A one-way gate that keeps a server callback, and with it the connection, open until the test has
// seen its result. Releasing before the wait is fine: wait() blocks only while the value is still
// false.
struct DoneLatch {
  std::atomic<bool> open{false};
  void release() {
    open.store(true);
    // The store alone would not wake a thread already blocked in wait().
    open.notify_all();
  }
  void wait() { open.wait(false); }
};

// Initialisation belongs to the suite and not to each test, because a second
// hx_secure_socket_initialise() without a finalise asserts. Tests therefore must not call it
// themselves, except to provoke that assertion.
class SecureSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hx_secure_socket_initialise();
    LoopbackSet::get();
  }
  static void TearDownTestSuite() { hx_secure_socket_finalise(); }
  void SetUp() override {
    // One throwaway error stack per test puts the pool's first use on the test's own thread,
    // before a server callback can create an error.
    es_free(es_create(ES_GENERAL, "The error-stack pool is made on first use."));
  }
};

TEST_F(SecureSocketTest, VersionText) {
  // rfind with position 0 can match only at the start, so this is a prefix test that accepts any
  // 3.x version text.
  EXPECT_EQ(std::string(hx_secure_socket_get_library_version()).rfind("OpenSSL 3", 0), 0u);
  EXPECT_EQ(hx::assertion_message([] { hx_secure_socket_initialise(); }),
            "hx_secure_socket_initialise() called twice without finalising.");
}

// Each row: what the server presents, how the client connects, and the
// code the client's handshake ends with (0: success, data both ways).
TEST_F(SecureSocketTest, HandshakeOutcomes) {
  const LoopbackSet& pki = LoopbackSet::get();
  struct {
    const char* what;
    std::string server_cert;
    std::string client_cert;
    const char* host;
    // Only the client's context ever gets the revocation list. That is why the same revoked
    // certificate passes in one row and fails in another.
    bool client_crl;
    // 1 is a marker, not an error code: the server refuses, and the client may notice that in the
    // handshake or only later. Other non-zero values are compared with the handshake's code
    // exactly.
    u32 client_code;
  } cases[] = {
      {"good, by address", pki.leaf, pki.leaf, "127.0.0.1", true, 0},
      {"good, by name", pki.leaf, pki.leaf, "localhost", true, 0},
      {"revoked passes without a CRL", pki.revoked_leaf, pki.leaf, "127.0.0.1", false, 0},
      {"server from another CA", pki.other_ca_leaf, pki.leaf, "127.0.0.1", false,
       ES_PEER_CERTIFICATE},
      {"revoked server", pki.revoked_leaf, pki.leaf, "127.0.0.1", true, ES_PEER_CERTIFICATE},
      {"expired server", pki.expired_leaf, pki.leaf, "127.0.0.1", false, ES_PEER_CERTIFICATE},
      {"wrong address", pki.other_name_leaf, pki.leaf, "127.0.0.1", false, ES_PEER_CERTIFICATE},
      {"wrong name", pki.other_name_leaf, pki.leaf, "localhost", false, ES_PEER_CERTIFICATE},
      {"client from another CA", pki.leaf, pki.other_ca_leaf, "127.0.0.1", false, 1},
  };
  for (auto& c : cases) {
    hx_secure_context_t* server_ctx = context(c.server_cert);
    hx_secure_context_t* client_ctx =
        context(c.client_cert, c.client_crl ? pki.crl.c_str() : nullptr);
    LoopbackServer server("*");
    u64 server_es = 0;
    std::string server_got;
    // The callback writes server_es and server_got by reference, so the test reads them only after
    // server.join().
    server.serve([&](cs_t* cs) {
      cs_set_timeout(cs, 30);
      server_es = cs_secure_server(cs, server_ctx);
      if (server_es) return;
      // One byte more than is read, zeroed, so the four bytes of "ping" end in a NUL when assigned
      // to the string.
      char buf[5] = {};
      if (cs_read(cs, buf, 4) == 4) server_got = buf;
      cs_write(cs, "pong", 4);
      u64 es = cs_unsecure(cs);
      if (es) es_free(es);
    });
    cs_t* cs = nullptr;
    ASSERT_EQ(error_text(cs_connect(c.host, server.port(), 10000, nullptr, nullptr, &cs)), "")
        << c.what;
    cs_set_timeout(cs, 30);
    u64 es = cs_secure_client(cs, client_ctx);
    if (c.client_code == 0) {
      ASSERT_EQ(error_text(es), "") << c.what;
      EXPECT_TRUE(cs_is_secure(cs));
      EXPECT_TRUE(cs_write(cs, "ping", 4));
      char buf[5] = {};
      EXPECT_EQ(cs_read(cs, buf, 4), 4);
      EXPECT_STREQ(buf, "pong") << c.what;
      EXPECT_EQ(error_text(cs_unsecure(cs)), "");
    } else if (c.client_code == 1) {
      // Refused by the server: the client sees either a failed handshake or
      // a connection that fails at its first read.
      char buf[4];
      // The order matters: a failed handshake short-circuits the write and read, and a server that
      // refused never sends "pong", so the read cannot return 4.
      bool failed = es != 0 || !cs_write(cs, "ping", 4) || cs_read(cs, buf, 4) != 4;
      EXPECT_TRUE(failed) << c.what;
      if (es) es_free(es);
    } else {
      // The code has to be read first, because error_text frees the stack.
      EXPECT_EQ(es_code(es), c.client_code) << c.what;
      std::string text = error_text(es);
      EXPECT_NE(text.find("Failed to connect the secure socket."), std::string::npos) << text;
    }
    // Dropping the client's end before the join lets a callback still waiting on this connection
    // finish without running into its timeout.
    cs_destroy(cs);
    server.join();
    if (c.client_code == 0) {
      EXPECT_EQ(error_text(server_es), "") << c.what;
      EXPECT_EQ(server_got, "ping") << c.what;
    } else {
      // The server fails in both kinds of refusal: it rejects the client's certificate itself, or
      // the client gives up before completing the handshake the server is waiting for.
      EXPECT_NE(server_es, 0u) << c.what;
      if (server_es) es_free(server_es);
    }
    // Contexts go last, after the join, since the callback uses server_ctx.
    hx_secure_socket_destroy_context(server_ctx);
    hx_secure_socket_destroy_context(client_ctx);
  }
}

// Peers that our contexts would never make: no certificate, or TLS 1.1 only.
TEST_F(SecureSocketTest, ServerRefusesForeignPeers) {
  const LoopbackSet& pki = LoopbackSet::get();
  struct {
    const char* what;
    bool tls11_only;
  } cases[] = {{"no client certificate", false}, {"TLS 1.1 only", true}};
  for (auto& c : cases) {
    hx_secure_context_t* server_ctx = context(pki.leaf);
    LoopbackServer server;
    u64 server_es = 0;
    server.serve([&](cs_t* cs) { server_es = cs_secure_server(cs, server_ctx); });
    cs_t* cs = nullptr;
    ASSERT_EQ(error_text(cs_connect("127.0.0.1", server.port(), 10000, nullptr, nullptr, &cs)), "");
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    // The raw client accepts any server certificate, so a failure must come from the server's
    // side.
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    if (c.tls11_only) {
      // Lower our own security level so that 1.1 is really offered.
      SSL_CTX_set_security_level(raw, 0);
      SSL_CTX_set_cipher_list(raw, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(raw, TLS1_1_VERSION);
      // With minimum and maximum equal, 1.1 is the only version offered and there is nothing newer
      // to negotiate.
      SSL_CTX_set_max_proto_version(raw, TLS1_1_VERSION);
    }
    SSL* ssl = SSL_new(raw);
    int fd = hx_socket_get_fd(cs_get_socket(cs));
    // Blocking for the raw client's handshake.
    int flags = fcntl(fd, F_GETFL);
    // On a non-blocking descriptor SSL_connect could return -1 merely because it has to wait, and
    // the rc <= 0 check below would pass without any refusal.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    int rc = SSL_connect(ssl);
    if (rc == 1) {
      // TLS 1.3 finishes the client first; the server's refusal follows.
      char b;
      rc = SSL_read(ssl, &b, 1);
    }
    EXPECT_LE(rc, 0) << c.what;
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor open when the SSL is freed, so cs still owns it and
    // cs_destroy comes later.
    SSL_free(ssl);
    SSL_CTX_free(raw);
    server.join();
    // Neither case gives the server a certificate that fails verification, so the code is the
    // general run-time one and not ES_PEER_CERTIFICATE.
    EXPECT_EQ(es_code(server_es), ES_TRANSACTION) << c.what;
    EXPECT_NE(error_text(server_es).find("Failed to accept the secure socket."), std::string::npos)
        << c.what;
    cs_destroy(cs);
    hx_secure_socket_destroy_context(server_ctx);
  }
}

TEST_F(SecureSocketTest, ContextCreationFailures) {
  const LoopbackSet& pki = LoopbackSet::get();
  hx_secure_context_t* c = nullptr;
  u64 es = hx_secure_socket_create_context(pki.ca.c_str(), pki.leaf.c_str(), pki.stray_key.c_str(),
                                           nullptr, &c);
  EXPECT_EQ(es_code(es), ES_TRANSACTION);
  // The expected sentence is 54 characters long. Only that prefix is compared, so further error
  // lines may follow it.
  EXPECT_EQ(error_text(es).substr(0, 54), "Private key does not match the certificate public key.");
  EXPECT_EQ(c, nullptr);
  es = hx_secure_socket_create_context("/no/such/ca.pem", pki.leaf.c_str(), pki.leaf_key.c_str(),
                                       nullptr, &c);
  EXPECT_EQ(es_code(es), ES_TRANSACTION);
  EXPECT_EQ(error_text(es), "Error reading security credential /no/such/ca.pem.");
  es = hx_secure_socket_create_context(pki.ca.c_str(), pki.leaf.c_str(), pki.leaf_key.c_str(),
                                       "/no/such.crl", &c);
  EXPECT_EQ(error_text(es), "Error reading security credential /no/such.crl.");
  // A key file stands where the certificate belongs: it exists but holds no certificate, so
  // loading fails rather than the existence check. The prefix is 34 characters of text, the path
  // and a full stop, hence 35 plus the path's length.
  es = hx_secure_socket_create_context(pki.ca.c_str(), pki.ca_key.c_str(), pki.leaf_key.c_str(),
                                       nullptr, &c);
  EXPECT_EQ(error_text(es).substr(0, 35 + pki.ca_key.size()),
            "Error reading security credential " + pki.ca_key + ".");
}

// A peer that never answers the handshake ends it at the connection's deadline.
TEST_F(SecureSocketTest, SilentPeerEndsAtTheDeadline) {
  hx_secure_context_t* client_ctx = context(LoopbackSet::get().leaf);
  LoopbackServer server;
  DoneLatch done;
  // The callback holds the connection without answering. If it returned, the client could see a
  // closed connection instead of a timeout. The latch must be released before the join, or the
  // join would never end.
  server.serve([&done](cs_t*) { done.wait(); });
  cs_t* cs = nullptr;
  ASSERT_EQ(error_text(cs_connect("127.0.0.1", server.port(), 10000, nullptr, nullptr, &cs)), "");
  cs_set_timeout(cs, 1);
  u64 es = cs_secure_client(cs, client_ctx);
  EXPECT_EQ(es_code(es), ES_TRANSACTION);
  EXPECT_NE(error_text(es).find("Timed out"), std::string::npos);
  EXPECT_FALSE(cs_is_secure(cs));
  done.release();
  server.join();
  cs_destroy(cs);
  hx_secure_socket_destroy_context(client_ctx);
}

// A termination request ends a handshake that has not finished with 50013,
// never with a "secure" socket. The thread's own flag stands in for the
// process-wide request, which could never be cleared again.
TEST_F(SecureSocketTest, TerminationEndsAnUnfinishedHandshake) {
  hx_secure_context_t* client_ctx = context(LoopbackSet::get().leaf);
  LoopbackServer server;
  DoneLatch done;
  server.serve([&done](cs_t*) { done.wait(); });
  cs_t* cs = nullptr;
  ASSERT_EQ(error_text(cs_connect("127.0.0.1", server.port(), 10000, nullptr, nullptr, &cs)), "");
  volatile u8 stop = 1;
  // Set only after the connection is made, so that the handshake is what meets the flag.
  ms_set_thread_terminate_flag(&stop);
  u64 es = cs_secure_client(cs, client_ctx);
  // Cleared at once, because the flag points at a local variable and would otherwise affect later
  // calls on this thread.
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(es_code(es), ES_TERMINATED);
  EXPECT_EQ(error_text(es),
            "Operation has been terminated. | Failed to connect the secure socket.");
  EXPECT_FALSE(cs_is_secure(cs));
  done.release();
  server.join();
  cs_destroy(cs);
  hx_secure_socket_destroy_context(client_ctx);
}

// Plain, then TLS, then plain again on one connection; bytes decrypted
// inside OpenSSL count as readable.
TEST_F(SecureSocketTest, PlainTlsPlainOnOneConnection) {
  hx_secure_context_t* ctx = context(LoopbackSet::get().leaf);
  LoopbackServer server;
  std::string seen;
  server.serve([&](cs_t* cs) {
    char buf[8] = {};
    if (cs_read(cs, buf, 5) != 5) return;
    seen += buf;
    cs_write(cs, "go", 2);  // TLS starts only once the peer has answered
    if (cs_secure_server(cs, ctx)) return;
    cs_write(cs, "secret", 6);  // one record
    // Without clearing, "tls" read over "plain" would leave "tlsin" in the buffer.
    std::memset(buf, 0, sizeof(buf));
    if (cs_read(cs, buf, 3) != 3) return;
    seen += buf;
    u64 es = cs_unsecure(cs);
    if (es) {
      // A failed shutdown on the server spoils the final comparison of seen, which reports it on
      // the test's thread.
      seen += "!unsecure";
      es_free(es);
    }
    std::memset(buf, 0, sizeof(buf));
    if (cs_read(cs, buf, 5) != 5) return;
    seen += buf;
    cs_write(cs, "bye", 3);
  });
  cs_t* cs = nullptr;
  ASSERT_EQ(error_text(cs_connect("127.0.0.1", server.port(), 10000, nullptr, nullptr, &cs)), "");
  ASSERT_TRUE(cs_write(cs, "plain", 5));
  char go[3] = {};
  ASSERT_EQ(cs_read(cs, go, 2), 2);
  ASSERT_EQ(error_text(cs_secure_client(cs, ctx)), "");
  hx_socket_t* s = cs_get_socket(cs);
  bool ready = false;
  ASSERT_EQ(hx_socket_wait_readable(s, 10000000, &ready), 0u);
  char one = 0;
  ASSERT_EQ(hx_socket_read(s, &one, 1), 1);  // the rest stays inside OpenSSL
  EXPECT_EQ(one, 's');
  // "secret" came as one record, so reading 's' made OpenSSL decrypt all six bytes, and five
  // remain.
  EXPECT_EQ(hx_socket_pending(s), 5u);
  // With a zero timeout and the record already taken off the socket, readiness can come only from
  // those five pending bytes. The poll set below must agree.
  ASSERT_EQ(hx_socket_wait_readable(s, 0, &ready), 0u);
  EXPECT_TRUE(ready);
  hx_socket_poll_t* p = hx_socket_poll_create();
  cs_add_to_poll(cs, p, HX_POLL_READ, 7);
  ASSERT_EQ(hx_socket_poll_wait(p, 0, &ready), 0u);
  EXPECT_TRUE(ready);
  cs_remove_from_poll(cs, p);
  hx_socket_poll_destroy(p);
  char rest[6] = {};
  EXPECT_EQ(cs_read(cs, rest, 5), 5);
  EXPECT_STREQ(rest, "ecret");
  ASSERT_TRUE(cs_write(cs, "tls", 3));
  EXPECT_EQ(error_text(cs_unsecure(cs)), "");
  EXPECT_FALSE(cs_is_secure(cs));
  ASSERT_TRUE(cs_write(cs, "again", 5));
  char bye[4] = {};
  EXPECT_EQ(cs_read(cs, bye, 3), 3);
  EXPECT_STREQ(bye, "bye");
  server.join();
  // One string covers all three phases in order: "plain" before TLS, "tls" inside it and "again"
  // after it.
  EXPECT_EQ(seen, "plaintlsagain");
  cs_destroy(cs);
  hx_secure_socket_destroy_context(ctx);
}

}  // namespace
