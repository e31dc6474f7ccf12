// The XCOMM-MI client under TLS against the simulator: certificates on
// both sides, and what happens when one side has none.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm.h"
#include "testsupport/test_pki.h"
#include "tools/appliance/vexa_sim.h"

namespace {

// A CA and one directory per side with cacert.pem, cert.pem and key.pem.
struct Pki {
  test_pki::TempDir tmp{"vexa_tls"};
  std::string server = tmp.subdir("server");
  std::string client = tmp.subdir("client");
  Pki() {
    using namespace test_pki;
    Key ca_key = make_rsa_key();
    Key key = make_rsa_key();
    Cert ca = make_cert(ca_key.get(), {.common_name = "Test CA", .serial = 1, .ca = true});
    Cert s = make_cert(key.get(), {.common_name = "server", .serial = 10, .san = {"IP:127.0.0.2"}},
                       ca.get(), ca_key.get());
    Cert c = make_cert(key.get(), {.common_name = "client", .serial = 11, .san = {"IP:127.0.0.2"}},
                       ca.get(), ca_key.get());
    for (const auto& [dir, cert] : {std::pair{server, s.get()}, std::pair{client, c.get()}}) {
      write_pem(dir + "/cacert.pem", ca.get());
      write_pem(dir + "/cert.pem", cert);
      write_pem(dir + "/key.pem", key.get());
    }
  }
};

// The transport keeps connections to 127.0.0.1 itself plain, so TLS runs on
// another loopback address.
const char kTlsHost[] = "127.0.0.2";

char* S(const char* t) { return const_cast<char*>(t); }

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    xcomm_set_retry_unit_ms(10);
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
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
  cfg.bind_host = kTlsHost;
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  int err = 0;
  ost_mi_client_t* c =
      ost_mi_session(kTlsHost, sim.port(), nullptr, nullptr, pki_->client.c_str(), true, &err);
  ASSERT_NE(c, nullptr) << dm_strerror(err);
  EXPECT_EQ(version_of(c), 10);
  EXPECT_EQ(ost_mi_ssl_config_path(c), pki_->client);
  ost_mi_shutdown(c);
}

TEST_F(TlsTest, PlainClientIsRefusedByATlsService) {
  vexa::Config cfg;
  cfg.port = 0;
  cfg.tls_dir = pki_->server;
  cfg.bind_host = kTlsHost;
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  int err = 0;
  ost_mi_client_t* c = ost_mi_session(kTlsHost, sim.port(), nullptr, nullptr, "", false, &err);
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

}  // namespace
