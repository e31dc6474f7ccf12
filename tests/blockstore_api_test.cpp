// The block-store API against the simulator's block store: vexa-sim runs
// Zarnel's server (--zn-port 0) in its own process, and this program goes
// through the mivo2_ entries as the plug-in's bridge does. One table of
// sessions for every security method (connect, open, tag length, close,
// disconnect, destroy), then the refusals with their API codes and the
// states they leave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/loopback_host.h"
#include "testsupport/sim_process_testing.h"
#include "tests/support/blockstore_sim_fixture.h"
#include "testsupport/test_pki.h"
#include "zarnel/api/mivo2.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace blockstore_api_test {

using blockstore_sim::Sim;

// The API for one test.
class BlockStoreApi : public ::testing::Test {
 protected:
  void SetUp() override {
    char* message = nullptr;
    ASSERT_EQ(mivo2_initialize("blockstore_api_test", &message), 0u);
    mivo2_free_error_message(message);
  }
  void TearDown() override {
    char* message = nullptr;
    EXPECT_EQ(mivo2_finalize(&message), 0u) << (message ? message : "");
    mivo2_free_error_message(message);
  }
};

// Runs an entry and keeps its message; the result is the entry's code.
struct Call {
  mivo2_error_t code = 0;
  std::string message;
  template <typename F>
  mivo2_error_t operator()(F&& entry) {
    char* m = nullptr;
    code = entry(&m);
    message = m != nullptr ? m : "";
    mivo2_free_error_message(m);
    return code;
  }
};

uint32_t state_of(_mivo2_handle_t* h) {
  uint32_t state = 99;
  Call call;
  call([&](char** m) { return mivo2_handle_get_state(h, &state, 0, m); });
  return state;
}

_mivo2_handle_t* password_handle(uint32_t port, uint32_t method, const char* vserver,
                                 const char* password, const char* host = "127.0.0.1") {
  _mivo2_handle_t* h = nullptr;
  Call call;
  EXPECT_EQ(call([&](char** m) {
              return mivo2_handle_create_remote(host, port, 0, method, vserver, password, 0, &h, m);
            }),
            0u)
      << call.message;
  return h;
}

// With one client connected to `vserver`, a second is refused with `code`
// and stays unconnected.
void expect_limit(uint32_t port, const char* vserver, mivo2_error_t code) {
  const uint32_t sha256 = MIVO2_SECURITY_METHOD_SHA256_AES256;
  _mivo2_handle_t* first = password_handle(port, sha256, vserver, "secret");
  _mivo2_handle_t* second = password_handle(port, sha256, vserver, "secret");
  Call call;
  EXPECT_EQ(call([&](char** m) { return mivo2_connect(first, 0, m); }), 0u) << call.message;
  EXPECT_EQ(call([&](char** m) { return mivo2_connect(second, 0, m); }), code) << call.message;
  EXPECT_EQ(state_of(second), MIVO2_HANDLE_STATE_NOT_CONNECTED);
  EXPECT_EQ(call([&](char** m) { return mivo2_disconnect(first, 0, m); }), 0u) << call.message;
  for (_mivo2_handle_t* h : {first, second}) {
    EXPECT_EQ(call([&](char** m) { return mivo2_handle_destroy(h, 0, m); }), 0u);
  }
}

// A CA and a leaf for 127.0.0.1, for both ends.
struct Pki {
  test_pki::TempDir tmp{"blockstore_api_tls"};
  std::string dir = tmp.subdir("tls");
  Pki() {
    test_pki::Key ca_key = test_pki::make_rsa_key();
    test_pki::Key key = test_pki::make_rsa_key();
    test_pki::Cert ca =
        test_pki::make_cert(ca_key.get(), {.common_name = "Test CA", .serial = 1, .ca = true});
    test_pki::Cert leaf = test_pki::make_cert(
        key.get(), {.common_name = "leaf", .serial = 10, .san = {"IP:127.0.0.1"}}, ca.get(),
        ca_key.get());
    test_pki::write_pem(dir + "/cacert.pem", ca.get());
    test_pki::write_pem(dir + "/cert.pem", leaf.get());
    test_pki::write_pem(dir + "/key.pem", key.get());
  }
};

TEST_F(BlockStoreApi, EverySecurityMethodConnectsOpensAndCloses) {
  Pki pki;
  const std::vector<std::string> all_methods = {"--tls-dir",     pki.dir,
                                                "--zn-security", "None",
                                                "--zn-security", "SHA-AES",
                                                "--zn-security", "SHA-None",
                                                "--zn-security", "SHA256-AES256",
                                                "--zn-security", "SHA256-None",
                                                "--zn-security", "TLS-SHA256-AES256"};
  std::vector<std::string> sha256 = all_methods;
  sha256.insert(sha256.end(), {"--zn-setting", "HashFunction=sha256"});
  Sim md5_store(all_methods);
  Sim sha256_store(sha256);
  ASSERT_NE(md5_store.port(), 0u);
  ASSERT_NE(sha256_store.port(), 0u);

  _mivo2_credential_t* tls = nullptr;
  Call call;
  ASSERT_EQ(call([&](char** m) {
              return mivo2_credential_create_certificate_files(
                  MIVO2_SECURITY_METHOD_TLS_SHA256_AES256, MIVO2_CERTIFICATE_FORMAT_PEM,
                  (pki.dir + "/cacert.pem").c_str(), (pki.dir + "/cert.pem").c_str(),
                  (pki.dir + "/key.pem").c_str(), nullptr, 0, &tls, m);
            }),
            0u)
      << call.message;

  struct Case {
    const char* method_name;
    uint32_t method;
  };
  const Case cases[] = {
      {"None", MIVO2_SECURITY_METHOD_NONE},
      {"SHA-AES", MIVO2_SECURITY_METHOD_SHA_AES},
      {"SHA-None", MIVO2_SECURITY_METHOD_SHA_NONE},
      {"SHA256-AES256", MIVO2_SECURITY_METHOD_SHA256_AES256},
      {"SHA256-None", MIVO2_SECURITY_METHOD_SHA256_NONE},
      {"TLS-SHA256-AES256", MIVO2_SECURITY_METHOD_TLS_SHA256_AES256},
  };
  for (const Case& c : cases) {
    for (const auto& [sim, tag_length] :
         {std::pair<const Sim*, uint32_t>{&md5_store, 16}, {&sha256_store, 32}}) {
      SCOPED_TRACE(std::string(c.method_name) + ", tag length " + std::to_string(tag_length));
      _mivo2_handle_t* h = nullptr;
      if (c.method == MIVO2_SECURITY_METHOD_TLS_SHA256_AES256) {
        ASSERT_EQ(call([&](char** m) {
                    return mivo2_handle_create_remote_with_credential("127.0.0.1", sim->port(), 0,
                                                                      "ost", tls, 0, &h, m);
                  }),
                  0u)
            << call.message;
      } else {
        h = password_handle(sim->port(), c.method, "ost",
                            c.method == MIVO2_SECURITY_METHOD_NONE ? "" : "secret");
      }
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(call([&](char** m) { return mivo2_connect(h, 0, m); }), 0u) << call.message;
      EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_CONNECTED);
      EXPECT_EQ(call([&](char** m) { return mivo2_open(h, 0, m); }), 0u) << call.message;
      EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_OPEN);
      uint32_t length = 0;
      EXPECT_EQ(call([&](char** m) { return mivo2_get_tag_length(h, &length, m); }), 0u);
      EXPECT_EQ(length, tag_length);
      EXPECT_EQ(call([&](char** m) { return mivo2_close(h, 0, m); }), 0u) << call.message;
      EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_CONNECTED);
      EXPECT_EQ(call([&](char** m) { return mivo2_disconnect(h, 0, m); }), 0u) << call.message;
      EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_NOT_CONNECTED);
      EXPECT_EQ(call([&](char** m) { return mivo2_handle_destroy(h, 0, m); }), 0u);
    }
  }
  EXPECT_EQ(call([&](char** m) { return mivo2_credential_destroy(tls, 0, m); }), 0u);
}

TEST_F(BlockStoreApi, RefusedConnectsLeaveTheHandleUnconnected) {
  // One virtual server offers only SHA-AES, one is disabled, one takes a
  // single connection (one no other case selects: a refused connection
  // gives its count back when its server thread ends, which this test does
  // not wait for).
  Sim sim({"--zn-vserver-field", "ost-no-encrypt:Security:SHA-AES", "--zn-vserver-field",
           "srv1:Enabled:No", "--zn-vserver-field", "hybrid-dedupe:MaxClients:1"});
  ASSERT_NE(sim.port(), 0u);
  const uint32_t sha256 = MIVO2_SECURITY_METHOD_SHA256_AES256;
  struct Case {
    const char* what;
    const char* vserver;
    const char* password;
    mivo2_error_t code;
  };
  const Case cases[] = {
      {"wrong password", "ost", "wrong", MIVO2_ERROR_PASSWORD},
      {"unknown virtual server", "nosuch", "secret", MIVO2_ERROR_NETWORK_ARGUMENT},
      {"method mismatch", "ost-no-encrypt", "secret", MIVO2_ERROR_SECURITY_METHOD},
      {"disabled virtual server", "srv1", "secret", MIVO2_ERROR_VSERVER_DISABLED},
  };
  Call call;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _mivo2_handle_t* h = password_handle(sim.port(), sha256, c.vserver, c.password);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(call([&](char** m) { return mivo2_connect(h, 0, m); }), c.code) << call.message;
    EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_NOT_CONNECTED);
    EXPECT_EQ(call([&](char** m) { return mivo2_handle_destroy(h, 0, m); }), 0u);
  }
  expect_limit(sim.port(), "hybrid-dedupe", MIVO2_ERROR_BUSY);
}

// The master's limit: a second client while one is connected.
TEST_F(BlockStoreApi, TheMasterLimitRefusesTheNextClient) {
  Sim sim({"--zn-max-clients", "1"});
  ASSERT_NE(sim.port(), 0u);
  expect_limit(sim.port(), "ost", MIVO2_ERROR_NETWORK_BUSY);
}

TEST_F(BlockStoreApi, NothingListeningThenTheServerStarts) {
  // A port that refuses (bound, never listening) on an address of the
  // test's own, until the simulator takes it: on a shared address, another
  // program could answer there or take the port first.
  const std::string host = loopback_host::Pick({});
  ASSERT_FALSE(host.empty()) << "no free loopback address";
  auto refusing = std::make_unique<loopback_host::RefusingPort>(host);
  const uint32_t port = refusing->port();
  ASSERT_NE(port, 0u);

  _mivo2_handle_t* h =
      password_handle(port, MIVO2_SECURITY_METHOD_SHA_AES, "ost", "secret", host.c_str());
  ASSERT_NE(h, nullptr);
  Call call;
  EXPECT_EQ(call([&](char** m) { return mivo2_connect(h, 0, m); }), MIVO2_ERROR_NETWORK)
      << call.message;
  EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_NOT_CONNECTED);
  refusing.reset();
  {
    Sim sim({"--bind", host}, static_cast<int>(port));
    ASSERT_EQ(sim.printed_port("block store listening on"), static_cast<int>(port));
    EXPECT_EQ(call([&](char** m) { return mivo2_connect(h, 0, m); }), 0u) << call.message;
    EXPECT_EQ(call([&](char** m) { return mivo2_disconnect(h, 0, m); }), 0u) << call.message;
  }
  EXPECT_EQ(call([&](char** m) { return mivo2_handle_destroy(h, 0, m); }), 0u);
}

TEST_F(BlockStoreApi, WithoutAStoreEngineOpenIsUnsupported) {
  Sim sim({"--zn-engine", "none"});
  ASSERT_NE(sim.port(), 0u);
  _mivo2_handle_t* h = password_handle(sim.port(), MIVO2_SECURITY_METHOD_SHA_AES, "ost", "secret");
  ASSERT_NE(h, nullptr);
  Call call;
  EXPECT_EQ(call([&](char** m) { return mivo2_connect(h, 0, m); }), 0u) << call.message;
  EXPECT_EQ(call([&](char** m) { return mivo2_open(h, 0, m); }), MIVO2_ERROR_UNSUPPORTED)
      << call.message;
  EXPECT_EQ(state_of(h), MIVO2_HANDLE_STATE_CONNECTED);
  EXPECT_EQ(call([&](char** m) { return mivo2_disconnect(h, 0, m); }), 0u) << call.message;
  EXPECT_EQ(call([&](char** m) { return mivo2_handle_destroy(h, 0, m); }), 0u);
}

}  // namespace blockstore_api_test
}  // namespace
