/*
 * Runs real endpoints against each other on loopback addresses and checks which connections end up
 * encrypted, which certificates are refused, and how silence or a closed peer is reported. The
 * suite makes one set of certificate directories, held in g_pki, and a test picks a directory by
 * role name for each side. The server side is configured by the callback that tls() returns, the
 * client side by connect_client() between init() and open(). Tests then judge the result of
 * open(), the session pointer in the first fds slot, an echoed rpc() or the captured log.
 */
#include "plugin/xcomm/xcomm_ssl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/xcomm_internal.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "testsupport/test_pki.h"

using namespace xcomm_testing;

namespace {

// ---- Certificates, made at test time. Every leaf names 127.0.0.2 to
// 127.0.0.40 (not 127.0.0.41).

// One directory per role, each with cacert.pem, cert.pem, key.pem (and
// crl.pem where named).
struct Pki {
  // Null before make() and after remove(); dir() dereferences it, so paths can be asked for only
  // in between.
  std::unique_ptr<test_pki::TempDir> tmp;
  std::string dir(const std::string& role) const { return tmp->path() + "/" + role; }

  // All leaf certificates share leaf_key. That makes other_key, which belongs to the second CA,
  // usable as a key that matches no leaf.
  void make() {
    using namespace test_pki;
    tmp = std::make_unique<TempDir>("xcomm_ssl_test");
    Key ca_key = make_rsa_key();
    Key leaf_key = make_rsa_key();
    Key other_key = make_rsa_key();
    Cert ca = make_cert(ca_key.get(), {.common_name = "Test CA", .serial = 1, .ca = true});
    // Issues only the "server_other_ca" leaf. No directory lists it as trusted, so a client cannot
    // build a chain for that server.
    Cert other_ca =
        make_cert(other_key.get(), {.common_name = "Other CA", .serial = 2, .ca = true});
    // Validity is given in days from now: -1 to 30 is valid today with a day of slack at the
    // start, -10 to -1 ended yesterday.
    auto leaf = [&](const char* cn, long serial, long from_days, long to_days, X509* issuer,
                    EVP_PKEY* issuer_key) {
      return make_cert(leaf_key.get(),
                       {.common_name = cn,
                        .serial = serial,
                        .valid_from_days = from_days,
                        .valid_to_days = to_days,
                        .san = ip_range("127.0.0.", 2, 40)},
                       issuer, issuer_key);
    };
    // The serials tie rows together: "server_crl" revokes 13, the serial of "client_revoked", so
    // the two must change together. The key pointers are borrowed from leaf_key and other_key,
    // which outlive the array.
    struct Role {
      const char* name;
      Cert cert;
      EVP_PKEY* key;  // nullptr: no key.pem
      long revoked;   // > 0: crl.pem revoking that serial
    } roles[] = {
        {"server", leaf("server", 10, -1, 30, ca.get(), ca_key.get()), leaf_key.get(), 0},
        {"client", leaf("client", 11, -1, 30, ca.get(), ca_key.get()), leaf_key.get(), 0},
        {"server_crl", leaf("server", 12, -1, 30, ca.get(), ca_key.get()), leaf_key.get(), 13},
        {"client_revoked", leaf("client", 13, -1, 30, ca.get(), ca_key.get()), leaf_key.get(), 0},
        {"client_expired", leaf("client", 14, -10, -1, ca.get(), ca_key.get()), leaf_key.get(), 0},
        {"server_expired", leaf("server", 15, -10, -1, ca.get(), ca_key.get()), leaf_key.get(), 0},
        {"server_other_ca", leaf("server", 16, -1, 30, other_ca.get(), other_key.get()),
         leaf_key.get(), 0},
        {"server_mismatch", leaf("server", 17, -1, 30, ca.get(), ca_key.get()), other_key.get(), 0},
        {"client_nokey", leaf("client", 18, -1, 30, ca.get(), ca_key.get()), nullptr, 0},
    };
    // Each role trusts the same CA, even the one whose own certificate comes from the other CA, so
    // a rejection comes from the certificate presented and not from differing trust.
    for (const Role& r : roles) {
      std::string d = tmp->subdir(r.name);
      write_pem(d + "/cacert.pem", ca.get());
      write_pem(d + "/cert.pem", r.cert.get());
      if (r.key != nullptr) write_pem(d + "/key.pem", r.key);
      // The list goes into the directory of the side that verifies, not of the revoked client, and
      // is signed by the CA that issued the revoked leaf.
      if (r.revoked > 0) {
        write_pem(d + "/crl.pem",
                  make_crl(ca.get(), ca_key.get(), {.revoked_serials = {r.revoked}}).get());
      }
    }
  }

  void remove() { tmp.reset(); }
};

Pki* g_pki = nullptr;

class XcommSslTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the RSA keys are generated once and not again for each test.
  static void SetUpTestSuite() {
    g_pki = new Pki;
    g_pki->make();
  }
  static void TearDownTestSuite() {
    g_pki->remove();
    delete g_pki;
    g_pki = nullptr;
  }
  void SetUp() override { apply_test_settings(7); }
  void TearDown() override { restore_test_settings(); }

  // A server configured from `role` ("" for none); required adds the flag.
  static std::function<void(xcomm_endp_t*)> tls(const std::string& role, bool required,
                                                int negotiate_ms = 0) {
    // Captures by value, because the function runs inside Server after the arguments of tls() are
    // gone. The flag is added after the configuration call, which clears it. A failing ASSERT here
    // leaves only this lambda, not the test. A negotiate_ms of 0 keeps the endpoint's own limit.
    return [=](xcomm_endp_t* e) {
      if (!role.empty()) {
        ASSERT_EQ(0, xcomm_ssl_initialize_config(g_pki->dir(role).c_str(), e));
        if (required) e->tls_flags |= XCOMM_TLS_REQUIRED;
      }
      if (negotiate_ms > 0) e->negotiate_ms = negotiate_ms;
    };
  }
};

struct Side {
  const char* role;  // "" for no TLS configuration
  bool required;
};

// Returns the result of open(). The set-up steps use EXPECT because ASSERT macros cannot return
// from a function that yields an int.
int connect_client(Client& c, Side side, const std::string& address, int max_version = 0) {
  EXPECT_EQ(0, c.init());
  if (side.role[0] != '\0') {
    EXPECT_EQ(0, xcomm_ssl_initialize_config(g_pki->dir(side.role).c_str(), &c.endp));
    if (side.required) c.endp.tls_flags |= XCOMM_TLS_REQUIRED;
  }
  // Makes the context ahead of open() so that the version cap can be put on it; the endpoint keeps
  // that context for the handshake. The role needs usable files here, since a context that failed
  // is not kept.
  if (max_version != 0) {
    EXPECT_EQ(0, xcomm_ssl_initialize_ctx(&c.endp));
    SSL_CTX_set_max_proto_version(c.endp.ssl_ctx, max_version);
  }
  return c.open(address);
}

}  // namespace

// Which connections end up under TLS, by both sides' configuration and the
// address the server is reached on.
TEST_F(XcommSslTest, NegotiationMatrix) {
  struct Case {
    const char* what;
    Side client, server;
    const char* host;
    int rc;
    bool encrypted;
    const char* line;
  } cases[] = {
      {"both require", {"client", true}, {"server", true}, "127.0.0.2", 0, true, nullptr},
      {"client requires", {"client", true}, {"server", false}, "127.0.0.3", 0, true, nullptr},
      {"server upgrades",
       {"client", false},
       {"server", true},
       "127.0.0.4",
       0,
       true,
       "Upgrading security"},
      {"neither requires",
       {"client", false},
       {"server", false},
       "127.0.0.5",
       0,
       false,
       "is not encrypted"},
      {"client lacks TLS",
       {"", false},
       {"server", true},
       "127.0.0.6",
       XCOMM_ERR_NEGOTIATE,
       false,
       "does not support TLS but this server"},
      {"server lacks TLS",
       {"client", true},
       {"", false},
       "127.0.0.7",
       XCOMM_ERR_NEGOTIATE,
       false,
       "requires SSL but it is not enabled"},
      {"loopback stays plain",
       {"client", true},
       {"server", true},
       "127.0.0.1",
       XCOMM_ERR_NEGOTIATE,
       false,
       "SSL not supported by server"},
      {"loopback plain for optional",
       {"client", false},
       {"server", true},
       "127.0.0.1",
       0,
       false,
       "is not encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_log_capture(7);
    Server srv(c.host, 4, 64, tls(c.server.role, c.server.required));
    ASSERT_EQ(0, srv.init_rc());
    srv.start();
    Client cl;
    EXPECT_EQ(c.rc, connect_client(cl, c.client, srv.address(c.host))) << log_dump();
    // The session pointer tells an encrypted connection from a plain one; the echo then shows that
    // data passes both ways on it.
    if (c.rc == 0) {
      EXPECT_EQ(c.encrypted, cl.endp.fds[0].ssl != nullptr);
      std::string reply;
      EXPECT_EQ(0, rpc(cl, "over " + std::string(c.what), &reply));
      EXPECT_EQ("over " + std::string(c.what), reply);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log_contains(c.line)) << log_dump();
    }
    cl.shutdown();
    srv.stop();
  }
}

TEST_F(XcommSslTest, Tls13ByDefaultCarriesLargeMessages) {
  Server srv("127.0.0.8", 4, 64, tls("server", true));
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, connect_client(c, {"client", true}, srv.address("127.0.0.8")));
  ASSERT_NE(nullptr, c.endp.fds[0].ssl);
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(c.endp.fds[0].ssl));
  // Larger than a TLS record: reads end at record boundaries and resume.
  std::string big(3 << 20, '\0');
  // The message is 3,145,728 bytes, at least 192 TLS records of up to 16,384 bytes. The bytes run
  // 1, 14, 27 and so on, repeating only after 256, so a shift by a few bytes would show.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 13 + 1);
  // The second round and the small message after it show that nothing of an earlier message is
  // left in the session.
  for (int i = 0; i < 2; i++) {
    std::string reply;
    ASSERT_EQ(0, rpc(c, big, &reply));
    // Compared as a bool so that a failure does not print megabytes of data.
    EXPECT_TRUE(reply == big);
  }
  std::string reply;
  ASSERT_EQ(0, rpc(c, "small", &reply));
  EXPECT_EQ("small", reply);
}

TEST_F(XcommSslTest, Tls12UsesTheConfiguredCipher) {
  Server srv("127.0.0.9", 4, 64, tls("server", true));
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  // Only the client is capped; the server would take TLS 1.3, and the handshake settles on the
  // highest version both allow.
  ASSERT_EQ(0, connect_client(c, {"client", true}, srv.address("127.0.0.9"), TLS1_2_VERSION));
  SSL* ssl = c.endp.fds[0].ssl;
  ASSERT_NE(nullptr, ssl);
  EXPECT_EQ(TLS1_2_VERSION, SSL_version(ssl));
  EXPECT_STREQ("AES256-SHA256", SSL_get_cipher_name(ssl));
  EXPECT_TRUE(log_contains("TLS 1.2 OK"));
  std::string reply;
  ASSERT_EQ(0, rpc(c, "tls12", &reply));
  EXPECT_EQ("tls12", reply);
}

// Certificates that must not be accepted. Client-side rejections of the
// server's certificate end the client's handshake; server-side rejections of
// the client's certificate are tested at TLS 1.2, where they end the client's
// handshake too.
TEST_F(XcommSslTest, BadCertificatesFailTheConnection) {
  struct Case {
    const char* what;
    Side client, server;
    const char* host;
    int max_version;
    const char* line;
  } cases[] = {
      {"server from another CA",
       {"client", true},
       {"server_other_ca", true},
       "127.0.0.10",
       0,
       "unable to get local issuer certificate"},
      {"server expired",
       {"client", true},
       {"server_expired", true},
       "127.0.0.11",
       0,
       "certificate has expired"},
      {"server names other hosts",
       {"client", true},
       {"server", true},
       "127.0.0.41",
       0,
       "IP address mismatch"},
      {"client key missing",
       {"client_nokey", true},
       {"server", true},
       "127.0.0.12",
       0,
       "Can't read SSL keyfile"},
      {"client revoked",
       {"client_revoked", true},
       {"server_crl", true},
       "127.0.0.13",
       TLS1_2_VERSION,
       "certificate revoked"},
      {"client expired",
       {"client_expired", true},
       {"server", true},
       "127.0.0.14",
       TLS1_2_VERSION,
       "certificate expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_log_capture(7);
    Server srv(c.host, 4, 64, tls(c.server.role, c.server.required));
    ASSERT_EQ(0, srv.init_rc());
    srv.start();
    Client cl;
    // The TLS layer's XCOMM_ERR_AUTH does not reach the caller of open(), which sees
    // XCOMM_ERR_NEGOTIATE for each of these causes.
    EXPECT_EQ(XCOMM_ERR_NEGOTIATE,
              connect_client(cl, c.client, srv.address(c.host), c.max_version));
    cl.shutdown();
    srv.stop();
    // Checked after the server has stopped, so lines from its side count as well.
    EXPECT_TRUE(log_contains(c.line)) << log_dump();
  }
}

// At TLS 1.3 the client's handshake ends before the server has judged the
// client's certificate: the refusal arrives on first use.
TEST_F(XcommSslTest, RevokedClientAtTls13FailsOnFirstUse) {
  Server srv("127.0.0.15", 4, 64, tls("server_crl", true));
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  // Both outcomes are accepted, as the refusal may arrive while open() is still running or only
  // afterwards. If open() succeeds, the first call has to fail.
  int rc = connect_client(c, {"client_revoked", true}, srv.address("127.0.0.15"));
  if (rc == 0) {
    std::string reply;
    EXPECT_NE(0, rpc(c, "let me in", &reply));
  } else {
    EXPECT_EQ(XCOMM_ERR_NEGOTIATE, rc);
  }
  c.shutdown();
  srv.stop();
  EXPECT_TRUE(log_contains("SSL_accept fd=")) << log_dump();
}

TEST_F(XcommSslTest, KeyThatDoesNotMatchTheCertificateFailsTheServer) {
  Server srv("127.0.0.16", 4, 64, tls("server_mismatch", true));
  // The server reports the bad key from its own initialization, so it is never started. Either log
  // line will do: OpenSSL can refuse a mismatched key while loading it, or a separate check can
  // find it.
  EXPECT_EQ(XCOMM_ERR_AUTH, srv.init_rc());
  EXPECT_TRUE(log_contains("Can't read SSL keyfile") ||
              log_contains("SSL Key and Certificate don't match"));
}

TEST_F(XcommSslTest, ClientGivesUpOnASilentTlsServer) {
  // The negotiation and the handshake share one limit. The transport's clock
  // stands still until the peer has seen the handshake begin and then moves
  // 20 ms a reading, so that only the handshake can run out of time, however
  // slowly the peer's thread is scheduled.
  static std::atomic<bool> handshake_seen;
  static std::atomic<int64_t> readings;
  handshake_seen = false;
  readings = 0;
  // The destructor puts the normal clock back even when an ASSERT leaves the test early.
  struct ClockInHand {
    ClockInHand() {
      xcomm_detail::set_clock_reader([](clockid_t, struct timespec* ts) {
        // Until the hello is seen each reading is 1,000,000 ms, which is 1000 s and 0 ns. The next
        // ones are 1,000,020, 1,000,040 and 1,000,060 ms, so the third is already past the 50 ms
        // limit.
        int64_t ms = 1000000 + (handshake_seen ? 20 * ++readings : 0);
        ts->tv_sec = static_cast<time_t>(ms / 1000);
        ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        return 0;
      });
    }
    ~ClockInHand() { xcomm_detail::set_clock_reader(nullptr); }
  } clock_in_hand;
  // A server that selects TLS and then never answers the handshake.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.17", &a.sin_addr);
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  listen(l, 1);
  socklen_t len = sizeof(a);
  // The bind used port 0, so the kernel chose the port; it is read back here for the client's
  // address.
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread peer([l] {
    int s = accept(l, nullptr, nullptr);
    char buf[24];
    // Takes the whole 24-byte negotiation header first, so that the next bytes to arrive are the
    // client's handshake.
    recv(s, buf, sizeof(buf), MSG_WAITALL);
    xcomm_hdr_t h = {};
    h.type = XCOMM_MSG_NEGOTIATE;
    h.sz_u = 1;
    h.rpc_id = XCOMM_NEG_TLS;
    h.gen_no = 1;
    unsigned char w[24];
    xcomm_hton_hdr(nullptr, w, &h);
    send(s, w, sizeof(w), MSG_NOSIGNAL);
    char sink[4096];
    if (recv(s, sink, sizeof(sink), 0) > 0) handshake_seen = true;  // the client's hello
    while (recv(s, sink, sizeof(sink), 0) > 0) {
    }
    close(s);
  });
  Client c;
  ASSERT_EQ(0, c.init());
  ASSERT_EQ(0, xcomm_ssl_initialize_config(g_pki->dir("client").c_str(), &c.endp));
  // The client does not require TLS; it starts the handshake because the peer's reply selects it.
  c.endp.negotiate_ms = 50;
  EXPECT_EQ(XCOMM_ERR_NEGOTIATE, c.open(std::to_string(ntohs(a.sin_port)) + "@127.0.0.17"));
  EXPECT_TRUE(log_contains("timed out")) << log_dump();
  // Comes before the join, because the peer's read loop ends only when the client's socket is
  // closed.
  c.shutdown();
  peer.join();
  close(l);
}

TEST_F(XcommSslTest, ServerDropsAClientThatNeverStartsTls) {
  // The last argument gives the server a 50 ms negotiation limit.
  Server srv("127.0.0.18", 4, 64, tls("server", true, 50));
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  inet_pton(AF_INET, "127.0.0.18", &a.sin_addr);
  ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  // Bounds the reads below: if the server kept the connection open, recv would return -1 after 5 s
  // and fail the check instead of hanging the test.
  struct timeval tv = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // A hand-made negotiation message that offers TLS. The server answers by selecting it, and this
  // side then sends nothing more.
  xcomm_hdr_t h = {};
  h.type = XCOMM_MSG_NEGOTIATE;
  h.sz_u = 1;
  h.sz_l = XCOMM_NEG_FLAG_TLS;
  h.rpc_id = XCOMM_NEG_TLS;
  h.msg_id = 0xffff;
  h.gen_no = 1;
  unsigned char w[24];
  xcomm_hton_hdr(nullptr, w, &h);
  send(s, w, sizeof(w), MSG_NOSIGNAL);
  unsigned char reply[24];
  ASSERT_EQ(24, recv(s, reply, sizeof(reply), MSG_WAITALL));
  xcomm_ntoh_hdr(nullptr, &h, reply);
  EXPECT_EQ(XCOMM_NEG_TLS, h.rpc_id);
  char c;
  // 0 means an orderly close by the server; a timeout or a reset would give -1.
  EXPECT_EQ(0, recv(s, &c, 1, 0));  // dropped, not held forever
  close(s);
  srv.stop();
  EXPECT_TRUE(log_contains("negotiate timeout"));
}

// A peer that closes a TLS connection under a sender costs an error result,
// never a SIGPIPE.
TEST_F(XcommSslTest, WritingToAClosedTlsPeerIsAnErrorNotASignal) {
  Server srv("127.0.0.19", 4, 64, tls("server", true));
  ASSERT_EQ(0, srv.init_rc());
  srv.start();
  Client c;
  ASSERT_EQ(0, connect_client(c, {"client", true}, srv.address("127.0.0.19")));
  xcomm_msg_t* bye = make_msg(XCOMM_MSG_REQUEST, "bye", kTagClose);
  ASSERT_EQ(0, xcomm_send_msg(&c.ctx, &c.endp, bye, 0));
  // Wait (without reading) until the server's close has arrived.
  struct pollfd pfd = {c.endp.fds[0].sock, POLLRDHUP, 0};
  ASSERT_EQ(1, poll(&pfd, 1, 5000));
  int failures = 0;
  // The first write after the close can still succeed, since the kernel accepts it before the
  // peer's reset comes back. Hence several tries, with at least one failure demanded and not four.
  for (int i = 0; i < 4; i++) {
    xcomm_msg_t* m = make_msg(XCOMM_MSG_ONEWAY, "anyone?");
    int rc = xcomm_send_msg(&c.ctx, &c.endp, m, 0);
    if (rc != 0) {
      failures++;
      // A message whose send failed still belongs to the caller, so it is released here.
      xcomm_release_msg(m);
    }
  }
  EXPECT_GT(failures, 0);
  c.shutdown();
  // Releases the messages the endpoint has finished with. The next pointer is read first, because
  // the message may be gone after its release.
  for (xcomm_msg_t* m = c.endp.completed.head; m != nullptr;) {
    xcomm_msg_t* next = m->next;
    xcomm_release_msg(m);
    m = next;
  }
}
