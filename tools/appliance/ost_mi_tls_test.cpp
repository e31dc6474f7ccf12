// The XCOMM-MI client under TLS against the simulator: certificates on
// both sides, and what happens when one side has none.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/messages/pgn_wire.h"
#include "stspi.h"
#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_error.h"
#include "plugin/common/pgn_log.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm.h"
#include "testsupport/test_pki.h"
#include "testsupport/loopback_host.h"
#include "tools/appliance/vexa_sim.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace ost_mi_tls_test {

// The transport keeps connections to 127.0.0.1 itself plain, so TLS runs on
// another loopback address: one of the program's own, picked once, which
// the certificates name; the plug-in's default ports there reach no other
// run's simulator.
const std::string& TlsHost() {
  static const std::string host = loopback_host::Pick();
  return host;
}

// A second address of the program's own, which the certificates do not name.
const std::string& UnnamedHost() {
  static const std::string host = [] {
    std::string h;
    do h = loopback_host::Pick();
    while (!h.empty() && h == TlsHost());
    return h;
  }();
  return host;
}

// A CA and one directory per side with cacert.pem, cert.pem and key.pem;
// and client directories that fail: one trusting another CA only, one
// without a certificate of its own.
struct Pki {
  test_pki::TempDir tmp{"vexa_tls"};
  std::string server = tmp.subdir("server");
  std::string client = tmp.subdir("client");
  std::string stranger = tmp.subdir("stranger");
  std::string no_cert = tmp.subdir("no_cert");
  Pki() {
    using namespace test_pki;
    Key ca_key = make_rsa_key();
    Key key = make_rsa_key();
    Cert ca = make_cert(ca_key.get(), {.common_name = "Test CA", .serial = 1, .ca = true});
    const std::string san = "IP:" + TlsHost();
    Cert s = make_cert(key.get(), {.common_name = "server", .serial = 10, .san = {san}}, ca.get(),
                       ca_key.get());
    Cert c = make_cert(key.get(), {.common_name = "client", .serial = 11, .san = {san}}, ca.get(),
                       ca_key.get());
    for (const auto& [dir, cert] : {std::pair{server, s.get()}, std::pair{client, c.get()}}) {
      write_pem(dir + "/cacert.pem", ca.get());
      write_pem(dir + "/cert.pem", cert);
      write_pem(dir + "/key.pem", key.get());
    }
    Key other_key = make_rsa_key();
    Cert other = make_cert(other_key.get(), {.common_name = "Other CA", .serial = 2, .ca = true});
    write_pem(stranger + "/cacert.pem", other.get());
    write_pem(stranger + "/cert.pem", c.get());
    write_pem(stranger + "/key.pem", key.get());
    write_pem(no_cert + "/cacert.pem", ca.get());
  }
};

std::mutex g_log_mu;
std::vector<std::pair<int, std::string>> g_log;

void capture(void*, int level, const char*, unsigned long, const char* fmt, ...) {
  char buf[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log.emplace_back(level, buf);
}

// Lines of `level` (3 ERROR, 4 WARNING) holding `needle`.
int logged(int level, const std::string& needle) {
  std::lock_guard<std::mutex> g(g_log_mu);
  int n = 0;
  for (const auto& [l, text] : g_log) n += l == level && text.find(needle) != std::string::npos;
  return n;
}

std::string log_text() {
  std::lock_guard<std::mutex> g(g_log_mu);
  std::string all;
  for (const auto& [l, text] : g_log) all += std::to_string(l) + " " + text + "\n";
  return all;
}

char* S(const char* t) { return const_cast<char*>(t); }

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    ASSERT_FALSE(TlsHost().empty()) << "no free loopback address";
    xcomm_set_retry_unit_ms(10);
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
  }
  static Pki* pki_;
};
Pki* TlsTest::pki_ = nullptr;

int version_of(ost_mi_client_t* c) {
  ost_get_version_req q = {S(""), 9, 12, 0xB000C};
  ost_get_version_rep v;
  int rc = miSendRequest(c, OST_GET_VERSION, &q, &v);
  return rc != 0 ? -rc : v.versions >> 16;
}

TEST_F(TlsTest, ExchangeUnderMutualTls) {
  vexa::Config cfg;
  cfg.port = 0;
  cfg.tls_dir = pki_->server;
  cfg.bind_host = TlsHost();
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  int err = 0;
  ost_mi_client_t* c = ost_mi_session(TlsHost().c_str(), sim.port(), nullptr, nullptr,
                                      pki_->client.c_str(), true, &err);
  ASSERT_NE(c, nullptr) << dm_strerror(err);
  EXPECT_EQ(version_of(c), 10);
  EXPECT_EQ(ost_mi_ssl_config_path(c), pki_->client);
  ost_mi_shutdown(c);
}

TEST_F(TlsTest, PlainClientIsRefusedByATlsService) {
  vexa::Config cfg;
  cfg.port = 0;
  cfg.tls_dir = pki_->server;
  cfg.bind_host = TlsHost();
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  int err = 0;
  ost_mi_client_t* c =
      ost_mi_session(TlsHost().c_str(), sim.port(), nullptr, nullptr, "", false, &err);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(err, XCOMM_ERR_NEGOTIATE);
  if (c != nullptr) ost_mi_shutdown(c);
}

TEST_F(TlsTest, EmptyDirectoryMeansPlainWhateverTheRequirement) {
  vexa::Config cfg;
  cfg.port = 0;
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  int err = 0;
  ost_mi_client_t* c = ost_mi_session("127.0.0.1", sim.port(), nullptr, nullptr, "", true, &err);
  ASSERT_NE(c, nullptr) << dm_strerror(err);
  EXPECT_EQ(version_of(c), 10);
  ost_mi_shutdown(c);
}

// Every TLS failure keeps the negotiation's code; its ERROR line names the
// cause in words.
TEST_F(TlsTest, NegotiationFailuresNameTheirCause) {
  const struct Case {
    const char* what;
    std::string bind;        // where the service listens
    bool server_tls;         // the service requires TLS
    const std::string* dir;  // the client's TLS directory
    std::string cause;
  } cases[] = {
      {"unknown CA", TlsHost(), true, &pki_->stranger, "is signed by an unknown CA"},
      {"host not named", UnnamedHost(), true, &pki_->client,
       "does not name the host " + UnnamedHost()},
      {"no client certificate", TlsHost(), true, &pki_->no_cert,
       "no client certificate (" + pki_->no_cert + "/cert.pem cannot be read)"},
      // A service keeps connections to 127.0.0.1 plain whatever it requires.
      {"plain while required", "127.0.0.1", true, &pki_->client,
       "chose plain while TLS is required"},
      {"no TLS at the service", TlsHost(), false, &pki_->client,
       "closed the connection instead of answering the negotiation (it may not offer TLS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(g_log_mu);
      g_log.clear();
    }
    vexa::Config cfg;
    cfg.port = 0;
    cfg.bind_host = c.bind;
    if (c.server_tls) cfg.tls_dir = pki_->server;
    vexa::Service sim(cfg);
    ASSERT_EQ(sim.start(), 0);
    int err = 0;
    ost_mi_client_t* cl =
        ost_mi_session(c.bind.c_str(), sim.port(), nullptr, capture, c.dir->c_str(), true, &err);
    EXPECT_EQ(cl, nullptr);
    EXPECT_EQ(err, XCOMM_ERR_NEGOTIATE);
    EXPECT_EQ(logged(3, "xcomm_endp_open failed"), 1) << log_text();
    EXPECT_EQ(logged(3, c.cause), 1) << log_text();
    if (cl != nullptr) ost_mi_shutdown(cl);
  }
}

// TLS configured but not required, and a server that answers plain: the
// session works, and the warning is said once for that server.
TEST_F(TlsTest, PlainAnswerIsWarnedOncePerServer) {
  vexa::Config cfg;
  cfg.port = 0;
  cfg.bind_host = TlsHost();
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  for (int i = 0; i < 2; i++) {
    int err = 0;
    ost_mi_client_t* c = ost_mi_session(TlsHost().c_str(), sim.port(), nullptr, capture,
                                        pki_->client.c_str(), false, &err);
    ASSERT_NE(c, nullptr) << dm_strerror(err);
    EXPECT_EQ(version_of(c), 10);
    ost_mi_shutdown(c);
  }
  EXPECT_EQ(logged(4, "is not encrypted"), 1) << log_text();
}

// A TLS directory without a certificate (the configuration's directory of
// a user who never set TLS up): a plain answer is what was asked for, so
// nothing is warned.
TEST_F(TlsTest, PlainAnswerWithoutACertificateIsNoWarning) {
  vexa::Config cfg;
  cfg.port = 0;
  cfg.bind_host = TlsHost();
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  std::string dir = test_scratch::path("korvane-no-tls-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  int err = 0;
  ost_mi_client_t* c =
      ost_mi_session(TlsHost().c_str(), sim.port(), nullptr, capture, dir.c_str(), false, &err);
  ASSERT_NE(c, nullptr) << dm_strerror(err);
  EXPECT_EQ(version_of(c), 10);
  ost_mi_shutdown(c);
  EXPECT_EQ(logged(4, "is not encrypted"), 0) << log_text();
  EXPECT_EQ(logged(7, "is plain (no certificate in "), 1) << log_text();
  rmdir(dir.c_str());
}

// Through the plug-in's open: the cause and the warning reach the host's
// log function, whatever level the plug-in's own log is set to.
class HostTlsTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
    log_ = LogOpen(logdir_.path().c_str(), "tls", pgn_log_callback);
    LogSetCurrent(log_);
    session_.sd_log_context = this;
    session_.sd_log_fn = [](void* ctx, const char* text, int severity) {
      static_cast<HostTlsTest*>(ctx)->host_.emplace_back(severity, text);
    };
    // Sessions use the test's certificates instead of the installed ones.
    wire_ = *pgn_wire();
    wire_.session = [](const char* host, int port, void* log_ctx, ost_mi_log_fn_t log_fn,
                       const char*, bool required, int* err) {
      return ost_mi_session(host, port, log_ctx, log_fn, tls_dir_.c_str(), required, err);
    };
    previous_wire_ = pgn_wire_set(&wire_);
  }
  static std::string ServerName() { return "Korvane:srv1:" + TlsHost(); }
  void TearDown() override {
    pgn_wire_set(previous_wire_);
    if (previous_port_ != 0) {
      pgn_set_server_port(previous_port_);
      pgn_apo_set_probe_port(previous_port_);
    }
    pgn_config.encryption_required = 0;
    LogClose(&log_);
    pgnInitCount = 0;
    OSTHandleCount = 0;
  }
  void UsePort(int port) {
    int previous = pgn_set_server_port(port);
    pgn_apo_set_probe_port(port);
    if (previous_port_ == 0) previous_port_ = previous;
  }
  int host_lines(int severity, const std::string& needle) const {
    int n = 0;
    for (const auto& [s, text] : host_)
      n += s == severity && text.find(needle) != std::string::npos;
    return n;
  }
  std::string host_text() const {
    std::string all;
    for (const auto& [s, text] : host_) all += std::to_string(s) + " " + text;
    return all;
  }

  static std::string tls_dir_;
  test_pki::TempDir logdir_{"tls_log"};
  Log_t* log_ = nullptr;
  sts_session_t session_{};
  std::vector<std::pair<int, std::string>> host_;
  pgn_wire_t wire_{};
  const pgn_wire_t* previous_wire_ = nullptr;
  int previous_port_ = 0;
};
std::string HostTlsTest::tls_dir_;

sts_cred_t Cred(const std::string& user, const std::string& password) {
  sts_cred_t c;
  memset(&c, 0, sizeof(c));
  c.cr_len = static_cast<sts_uint32_t>(user.size() + password.size() + 2);
  memcpy(c.cr_data, user.data(), user.size());
  memcpy(c.cr_data + user.size() + 1, password.data(), password.size());
  return c;
}

TEST_F(HostTlsTest, CauseOfAFailedOpenReachesTheHost) {
  vexa::Config cfg;
  cfg.port = 0;
  cfg.bind_host = TlsHost();
  cfg.tls_dir = pki_->server;
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  UsePort(sim.port());
  tls_dir_ = pki_->stranger;
  pgn_config.encryption_required = 1;
  sts_cred_t cred = Cred("admin", "secret");
  server_handle_t* sh = nullptr;
  EXPECT_EQ(pgn_open_server(&session_, ServerName().c_str(), &cred, 0, &sh, nullptr), PGN_EABORT);
  EXPECT_EQ(sh, nullptr);
  EXPECT_GE(host_lines(STS_ESERROR, "is signed by an unknown CA"), 1) << host_text();
}

TEST_F(HostTlsTest, PlainAnswerIsWarnedToTheHostOncePerServer) {
  vexa::Config cfg;
  cfg.port = 0;
  cfg.bind_host = TlsHost();
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  UsePort(sim.port());
  tls_dir_ = pki_->client;
  pgn_config.encryption_required = 0;
  sts_cred_t cred = Cred("admin", "secret");
  for (int i = 0; i < 2; i++) {
    server_handle_t* sh = nullptr;
    ASSERT_EQ(pgn_open_server(&session_, ServerName().c_str(), &cred, 0, &sh, nullptr), 0)
        << host_text();
    EXPECT_EQ(pgn_close_server(sh), 0);
  }
  EXPECT_EQ(host_lines(STS_ESWARNING, "is not encrypted"), 1) << host_text();
}

}  // namespace ost_mi_tls_test
}  // namespace
