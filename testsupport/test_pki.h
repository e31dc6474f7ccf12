// Certificates made at test time for the TLS tests of every floor: RSA keys,
// CA and leaf certificates with a chosen subject-alternative-name list and
// validity, CRLs revoking chosen serials, and PEM files of each.
//
// OpenSSL only: this folder includes nothing of the project, so any test may
// use it. Failures throw std::runtime_error with OpenSSL's reason, which
// gtest reports against the test (or its suite set-up) that asked.
#ifndef TESTSUPPORT_TEST_PKI_H
#define TESTSUPPORT_TEST_PKI_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace test_pki {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

Key make_rsa_key(int bits = 2048);

// Validity is given in days relative to now: {-10, -1} is an expired
// certificate, {1, 30} one not yet valid.
struct CertSpec {
  std::string common_name = {};
  long serial = 1;
  long valid_from_days = -1;
  long valid_to_days = 30;
  // A CA gets basic constraints CA:TRUE, keyCertSign and cRLSign, and a
  // subject key identifier; a leaf gets the issuer's key identifier.
  bool ca = false;
  // Subject alternative names in OpenSSL's notation: "IP:127.0.0.1",
  // "IP:::1", "DNS:localhost". Empty: no such extension.
  std::vector<std::string> san = {};
};

// Signed by issuer_key and named after issuer; both null: self-signed.
Cert make_cert(EVP_PKEY* key, const CertSpec& spec, X509* issuer = nullptr,
               EVP_PKEY* issuer_key = nullptr);

// "IP:<prefix><first>" to "IP:<prefix><last>", for leaves that must answer
// to a range of loopback addresses.
std::vector<std::string> ip_range(const std::string& prefix, int first, int last);

struct CrlSpec {
  std::vector<long> revoked_serials = {};  // each revoked an hour ago
  long last_update_days = -1;
  long next_update_days = 30;
};
Crl make_crl(X509* ca, EVP_PKEY* ca_key, const CrlSpec& spec);

// PEM text, and PEM files (created or truncated, mode 0600 for keys).
std::string pem(X509* cert);
std::string pem(EVP_PKEY* key);
std::string pem(X509_CRL* crl);
void write_pem(const std::string& path, X509* cert);
void write_pem(const std::string& path, EVP_PKEY* key);
void write_pem(const std::string& path, X509_CRL* crl);

// A fresh directory under /tmp, removed with everything in it when the
// object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test_pki");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Creates path()/name (once) and returns its path.
  std::string subdir(const std::string& name) const;

 private:
  std::string path_;
};

// The set the loopback TLS tests and benchmarks share, made once per
// process (RSA keys take a while): a CA, leaves for both ends with SAN
// IP:127.0.0.1, IP:::1 and DNS:localhost, a leaf for another name and
// address, an expired leaf, a revoked leaf with the CRL that lists it, a
// second CA with its own leaf, and a key that fits no certificate. Every
// leaf but the other CA's is signed by the CA and carries the leaf key.
class LoopbackSet {
 public:
  static const LoopbackSet& get();
  LoopbackSet(const LoopbackSet&) = delete;
  LoopbackSet& operator=(const LoopbackSet&) = delete;

  std::string ca, ca_key;       // the trusted CA
  std::string other_ca;         // a CA nobody trusts here
  std::string leaf, leaf_key;   // good for both ends, 127.0.0.1 / ::1 / localhost
  std::string other_name_leaf;  // SAN DNS:elsewhere.test, IP:127.0.0.9
  std::string expired_leaf;     // expired yesterday
  std::string revoked_leaf;     // listed in crl
  std::string crl;              // CRL of the trusted CA
  std::string other_ca_leaf;    // signed by other_ca
  std::string stray_key;        // fits no certificate
  std::string dir;              // the folder that holds them, removed at exit

 private:
  LoopbackSet();
  TempDir dir_{"loopback_pki"};
};

}  // namespace test_pki

#endif  // TESTSUPPORT_TEST_PKI_H
