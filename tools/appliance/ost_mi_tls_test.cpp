// The XCOMM-MI client under TLS against the simulator: certificates on
// both sides, and what happens when one side has none.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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
#include "tools/appliance/vexa_sim.h"

namespace {

EVP_PKEY* make_key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init(kc);
  EVP_PKEY_CTX_set_rsa_keygen_bits(kc, 2048);
  EVP_PKEY_keygen(kc, &key);
  EVP_PKEY_CTX_free(kc);
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, long serial, X509* ca, EVP_PKEY* ca_key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, ca != nullptr ? X509_get_subject_name(ca) : name);
  if (ca == nullptr) {
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, ca, NID_subject_alt_name, "IP:127.0.0.2");
  }
  X509_sign(cert, ca_key != nullptr ? ca_key : key, EVP_sha256());
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

// A CA and one directory per side with cacert.pem, cert.pem and key.pem.
struct Pki {
  std::string root, server, client;
  Pki() {
    char tmpl[] = "/tmp/vexa_tls_XXXXXX";
    root = mkdtemp(tmpl);
    server = root + "/server";
    client = root + "/client";
    mkdir(server.c_str(), 0700);
    mkdir(client.c_str(), 0700);
    EVP_PKEY* ca_key = make_key();
    EVP_PKEY* key = make_key();
    X509* ca = make_cert(ca_key, "Test CA", 1, nullptr, nullptr);
    X509* s = make_cert(key, "server", 10, ca, ca_key);
    X509* c = make_cert(key, "client", 11, ca, ca_key);
    for (const auto& [dir, cert] : {std::pair{server, s}, std::pair{client, c}}) {
      write_pem(dir + "/cacert.pem", ca, nullptr);
      write_pem(dir + "/cert.pem", cert, nullptr);
      write_pem(dir + "/key.pem", nullptr, key);
    }
    X509_free(ca);
    X509_free(s);
    X509_free(c);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
  }
  ~Pki() {
    for (const std::string& d : {server, client}) {
      for (const char* f : {"/cacert.pem", "/cert.pem", "/key.pem"}) unlink((d + f).c_str());
      rmdir(d.c_str());
    }
    rmdir(root.c_str());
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
  ost_mi_client_t* c = ost_mi_session(kTlsHost, sim.port(), nullptr, nullptr,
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
  cfg.bind_host = kTlsHost;
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  int err = 0;
  ost_mi_client_t* c = ost_mi_session(kTlsHost, sim.port(), nullptr, nullptr, "",
                                      false, &err);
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
  ost_mi_client_t* c = ost_mi_session("127.0.0.1", sim.port(), nullptr, nullptr, "",
                                      true, &err);
  ASSERT_NE(c, nullptr) << dm_strerror(err);
  EXPECT_EQ(version_of(c), 10);
  ost_mi_shutdown(c);
}

}  // namespace
