// Test PKI made at test time (nothing committed): a CA, leaves for both
// ends with SAN IP:127.0.0.1, IP:::1 and DNS:localhost, a leaf for another
// name, an expired leaf, a revoked leaf with the CRL that lists it, a
// second CA with its own leaf, and a key that fits no certificate.
// Header-only, for tests; to be folded into the shared test certificate
// maker.
#ifndef HALVEX_NET_HX_NET_TEST_PKI_H
#define HALVEX_NET_HX_NET_TEST_PKI_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace hx_test {

class NetTestPki {
 public:
  std::string dir;
  std::string ca, ca_key;       // the trusted CA
  std::string other_ca;         // a CA nobody trusts here
  std::string leaf, leaf_key;   // good for both ends, 127.0.0.1 / ::1 / localhost
  std::string other_name_leaf;  // SAN DNS:elsewhere.test, IP:127.0.0.9 (same key)
  std::string expired_leaf;     // expired yesterday (same key)
  std::string revoked_leaf;     // listed in crl (same key)
  std::string crl;              // CRL of the trusted CA
  std::string other_ca_leaf;    // signed by other_ca (same key)
  std::string stray_key;        // fits no certificate

  // One set per process: RSA keys take a while to make.
  static const NetTestPki& get() {
    static NetTestPki pki;
    return pki;
  }

  ~NetTestPki() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }

 private:
  NetTestPki() {
    char templ[] = "/tmp/hx_net_pki.XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
    dir = templ;
    EVP_PKEY *ca_k = EVP_RSA_gen(2048), *other_k = EVP_RSA_gen(2048), *leaf_k = EVP_RSA_gen(2048),
             *stray_k = EVP_RSA_gen(2048);
    X509* ca_c = make(ca_k, nullptr, ca_k, "Test CA", nullptr, true, 1, 0, 3650);
    X509* other_c = make(other_k, nullptr, other_k, "Other CA", nullptr, true, 2, 0, 3650);
    const char* good_san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    X509* leaf_c = make(leaf_k, ca_c, ca_k, "leaf", good_san, false, 10, 0, 3650);
    X509* other_name_c = make(leaf_k, ca_c, ca_k, "elsewhere", "DNS:elsewhere.test,IP:127.0.0.9",
                              false, 11, 0, 3650);
    X509* expired_c = make(leaf_k, ca_c, ca_k, "expired", good_san, false, 12, -10, -1);
    X509* revoked_c = make(leaf_k, ca_c, ca_k, "revoked", good_san, false, 13, 0, 3650);
    X509* other_leaf_c = make(leaf_k, other_c, other_k, "other leaf", good_san, false, 14, 0, 3650);

    ca = write_cert("ca.pem", ca_c);
    ca_key = write_key("ca.key", ca_k);
    other_ca = write_cert("other_ca.pem", other_c);
    leaf = write_cert("leaf.pem", leaf_c);
    leaf_key = write_key("leaf.key", leaf_k);
    other_name_leaf = write_cert("other_name.pem", other_name_c);
    expired_leaf = write_cert("expired.pem", expired_c);
    revoked_leaf = write_cert("revoked.pem", revoked_c);
    other_ca_leaf = write_cert("other_leaf.pem", other_leaf_c);
    stray_key = write_key("stray.key", stray_k);
    crl = write_crl("ca.crl", ca_c, ca_k, 13);

    for (X509* c : {ca_c, other_c, leaf_c, other_name_c, expired_c, revoked_c, other_leaf_c})
      X509_free(c);
    for (EVP_PKEY* k : {ca_k, other_k, leaf_k, stray_k}) EVP_PKEY_free(k);
  }

  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static X509* make(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                    const char* san, bool is_ca, long serial, long from_days, long to_days) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), from_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(c), to_days * 86400L);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : c;
    if (is_ca) {
      add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_ext(c, signer, NID_subject_key_identifier, "hash");
    } else {
      add_ext(c, signer, NID_basic_constraints, "CA:FALSE");
      add_ext(c, signer, NID_ext_key_usage, "serverAuth,clientAuth");
      add_ext(c, signer, NID_subject_alt_name, san);
      add_ext(c, signer, NID_authority_key_identifier, "keyid");
    }
    X509_sign(c, issuer_key, EVP_sha256());
    return c;
  }

  std::string path(const char* name) const { return dir + "/" + name; }

  std::string write_cert(const char* name, X509* c) {
    std::string p = path(name);
    FILE* f = std::fopen(p.c_str(), "w");
    PEM_write_X509(f, c);
    std::fclose(f);
    return p;
  }

  std::string write_key(const char* name, EVP_PKEY* k) {
    std::string p = path(name);
    FILE* f = std::fopen(p.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return p;
  }

  std::string write_crl(const char* name, X509* ca_c, EVP_PKEY* ca_k, long revoked_serial) {
    X509_CRL* crl_obj = X509_CRL_new();
    X509_CRL_set_version(crl_obj, 1);
    X509_CRL_set_issuer_name(crl_obj, X509_get_subject_name(ca_c));
    ASN1_TIME* now = ASN1_TIME_new();
    X509_gmtime_adj(now, -3600);
    X509_CRL_set1_lastUpdate(crl_obj, now);
    X509_gmtime_adj(now, 30L * 86400L);
    X509_CRL_set1_nextUpdate(crl_obj, now);
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, revoked_serial);
    X509_REVOKED_set_serialNumber(r, serial);
    X509_gmtime_adj(now, -3600);
    X509_REVOKED_set_revocationDate(r, now);
    X509_CRL_add0_revoked(crl_obj, r);
    X509_CRL_sort(crl_obj);
    X509_CRL_sign(crl_obj, ca_k, EVP_sha256());
    std::string p = path(name);
    FILE* f = std::fopen(p.c_str(), "w");
    PEM_write_X509_CRL(f, crl_obj);
    std::fclose(f);
    ASN1_INTEGER_free(serial);
    ASN1_TIME_free(now);
    X509_CRL_free(crl_obj);
    return p;
  }
};

}  // namespace hx_test

#endif
