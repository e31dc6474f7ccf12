/*
 * Builds throwaway X.509 material with OpenSSL and leaves it on disk as PEM files. Keys come
 * first, then certificates that bind them to a name and validity, then a revocation list signed by
 * the CA's key; each is serialized through a memory BIO to a string and written out. OpenSSL
 * failures end in one helper that turns the library's error queue into an exception. The shared
 * loopback set runs this whole path once, inside a temporary directory it owns, and then only
 * hands out file paths.
 */
#include "testsupport/test_pki.h"
#include "testsupport/scratch_dir.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_pki {
namespace {

// Reports the oldest error in OpenSSL's queue, usually the root cause, and empties the rest so
// that a later failure cannot pick up a stale reason.
[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "no reason given";
  unsigned long e = ERR_get_error();
  if (e != 0) ERR_error_string_n(e, reason, sizeof(reason));
  ERR_clear_error();
  throw std::runtime_error("test_pki: " + what + ": " + reason);
}

// For OpenSSL calls that report failure as 0 or a negative number.
void check(int ok, const std::string& what) {
  if (ok <= 0) fail(what);
}

constexpr long kDay = 86400;

// The context names both certificates because some values are computed from them: "hash" digests
// the public key of `cert`, and "keyid" is taken from `issuer`. The public key must therefore be
// set before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + std::string(OBJ_nid2sn(nid)) + " " + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so `ext` is released on either outcome, and before check() can
  // throw.
  X509_EXTENSION_free(ext);
  check(ok, "adding extension");
}

template <typename T, typename Writer>
std::string to_pem(T* obj, Writer write, const char* what) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) fail("BIO_new");
  if (write(bio, obj) <= 0) {
    BIO_free(bio);
    fail(std::string("writing ") + what);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// Gives the key writer the two-argument shape to_pem() calls. With no cipher passed, the key is
// written unencrypted.
int write_key_bio(BIO* bio, EVP_PKEY* key) {
  return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also catches a write that fails only at that
  // point.
  out.close();
  if (!out) throw std::runtime_error("test_pki: cannot write " + path);
  chmod(path.c_str(), mode);
}

}  // namespace

Key make_rsa_key(int bits) {
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (kc == nullptr) fail("EVP_PKEY_CTX_new_id");
  EVP_PKEY* key = nullptr;
  bool ok = EVP_PKEY_keygen_init(kc) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(kc, bits) > 0 &&
            EVP_PKEY_keygen(kc, &key) > 0;
  // Freed before the result is tested, since fail() throws.
  EVP_PKEY_CTX_free(kc);
  if (!ok) fail("RSA key generation");
  return Key(key);
}

// Pass `issuer` and `issuer_key` together: the issuer name comes from one and the signature from
// the other, and nothing here checks that they belong together. Signing comes last because the
// signature covers all the fields set before it.
Cert make_cert(EVP_PKEY* key, const CertSpec& spec, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  check(X509_set_version(c, 2), "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), spec.serial), "serial");
  // Offsets are seconds from now: valid_to_days = -1 gives -86400, an end one day ago.
  if (X509_gmtime_adj(X509_getm_notBefore(c), spec.valid_from_days * kDay) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(c), spec.valid_to_days * kDay) == nullptr) {
    fail("validity");
  }
  check(X509_set_pubkey(c, key), "public key");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                                   -1, -1, 0),
        "common name");
  check(X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name),
        "issuer name");
  X509* signer = issuer != nullptr ? issuer : c;
  if (spec.ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // A leaf's authority key identifier is taken from this one, so a CA needs it before it issues.
    add_ext(c, signer, NID_subject_key_identifier, "hash");
  }
  if (!spec.san.empty()) {
    std::string san;
    for (const std::string& s : spec.san) san += (san.empty() ? "" : ",") + s;
    add_ext(c, signer, NID_subject_alt_name, san);
  }
  if (!spec.ca && issuer != nullptr) {
    add_ext(c, signer, NID_authority_key_identifier, "keyid");
  }
  if (X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    fail("signing " + spec.common_name);
  }
  return cert;
}

// Both ends are included: ("127.0.0.", 1, 3) gives three entries, and first > last gives none.
std::vector<std::string> ip_range(const std::string& prefix, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; i++) out.push_back("IP:" + prefix + std::to_string(i));
  return out;
}

Crl make_crl(X509* ca, EVP_PKEY* ca_key, const CrlSpec& spec) {
  Crl crl(X509_CRL_new());
  if (!crl) fail("X509_CRL_new");
  // Also counted from zero: 1 is a v2 CRL.
  check(X509_CRL_set_version(crl.get(), 1), "CRL version");
  check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca)), "CRL issuer");
  // One time object serves all the dates, as the setters copy it. After a failure `ok` skips the
  // remaining steps, so the object is freed in one place before fail() throws.
  ASN1_TIME* t = ASN1_TIME_new();
  bool ok = t != nullptr && X509_gmtime_adj(t, spec.last_update_days * kDay) != nullptr &&
            X509_CRL_set1_lastUpdate(crl.get(), t) > 0 &&
            X509_gmtime_adj(t, spec.next_update_days * kDay) != nullptr &&
            X509_CRL_set1_nextUpdate(crl.get(), t) > 0;
  for (long serial : spec.revoked_serials) {
    if (!ok) break;
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    // X509_CRL_add0_revoked takes ownership of `r` and stands last in the chain: when `ok` is true
    // the CRL owns the entry, otherwise it is freed here. The serial is copied, so `n` is always
    // freed.
    ok = r != nullptr && n != nullptr && ASN1_INTEGER_set(n, serial) > 0 &&
         X509_REVOKED_set_serialNumber(r, n) > 0 && X509_gmtime_adj(t, -3600) != nullptr &&
         X509_REVOKED_set_revocationDate(r, t) > 0 && X509_CRL_add0_revoked(crl.get(), r) > 0;
    ASN1_INTEGER_free(n);
    if (!ok) X509_REVOKED_free(r);
  }
  ASN1_TIME_free(t);
  if (!ok) fail("CRL fields");
  // Sorting reorders the entries by serial, which changes the signed content, so it precedes
  // signing.
  check(X509_CRL_sort(crl.get()), "CRL sort");
  if (X509_CRL_sign(crl.get(), ca_key, EVP_sha256()) <= 0) fail("signing the CRL");
  return crl;
}

std::string pem(X509* cert) { return to_pem(cert, PEM_write_bio_X509, "certificate"); }
std::string pem(EVP_PKEY* key) { return to_pem(key, write_key_bio, "key"); }
std::string pem(X509_CRL* crl) { return to_pem(crl, PEM_write_bio_X509_CRL, "CRL"); }

void write_pem(const std::string& path, X509* cert) { write_file(path, pem(cert), 0644); }
void write_pem(const std::string& path, EVP_PKEY* key) { write_file(path, pem(key), 0600); }
void write_pem(const std::string& path, X509_CRL* crl) { write_file(path, pem(crl), 0644); }

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = test_scratch::path(prefix + "_XXXXXX");
  // mkdtemp replaces the X's in place, so `tmpl` then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test_pki: mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// The result of mkdir is not examined, so asking again for an existing name returns the same path.
// Only one level is created.
std::string TempDir::subdir(const std::string& name) const {
  std::string d = path_ + "/" + name;
  mkdir(d.c_str(), 0700);
  return d;
}

const LoopbackSet& LoopbackSet::get() {
  // Built on first use, with concurrent callers waiting for it. If the constructor throws, the
  // next call tries again.
  static const LoopbackSet set;
  return set;
}

// `dir_` is already built when this body runs, so its folder is removed even if a step here
// throws.
LoopbackSet::LoopbackSet() {
  dir = dir_.path();
  const std::string d = dir + "/";
  Key ca_k = make_rsa_key(), other_k = make_rsa_key(), leaf_k = make_rsa_key(),
      stray_k = make_rsa_key();
  Cert ca_c = make_cert(ca_k.get(), {"Test CA", 1, -1, 3650, true, {}});
  Cert other_c = make_cert(other_k.get(), {"Other CA", 2, -1, 3650, true, {}});
  const std::vector<std::string> good = {"IP:127.0.0.1", "IP:::1", "DNS:localhost"};
  // One row per leaf: the member that receives the path, the file name, the certificate's fields,
  // and whether the second CA signs it.
  struct Leaf {
    std::string* path;
    const char* file;
    CertSpec spec;
    bool other_issuer;
  } leaves[] = {
      {&leaf, "leaf.pem", {"leaf", 10, -1, 3650, false, good}, false},
      {&other_name_leaf,
       "other_name.pem",
       {"elsewhere", 11, -1, 3650, false, {"DNS:elsewhere.test", "IP:127.0.0.9"}},
       false},
      {&expired_leaf, "expired.pem", {"expired", 12, -10, -1, false, good}, false},
      {&revoked_leaf, "revoked.pem", {"revoked", 13, -1, 3650, false, good}, false},
      {&other_ca_leaf, "other_leaf.pem", {"other leaf", 14, -1, 3650, false, good}, true},
  };
  for (const Leaf& l : leaves) {
    Cert c = l.other_issuer ? make_cert(leaf_k.get(), l.spec, other_c.get(), other_k.get())
                            : make_cert(leaf_k.get(), l.spec, ca_c.get(), ca_k.get());
    *l.path = d + l.file;
    write_pem(*l.path, c.get());
  }
  ca = d + "ca.pem";
  write_pem(ca, ca_c.get());
  ca_key = d + "ca.key";
  write_pem(ca_key, ca_k.get());
  other_ca = d + "other_ca.pem";
  write_pem(other_ca, other_c.get());
  leaf_key = d + "leaf.key";
  write_pem(leaf_key, leaf_k.get());
  stray_key = d + "stray.key";
  write_pem(stray_key, stray_k.get());
  crl = d + "ca.crl";
  // 13 is the serial of the "revoked" row above; the two must change together.
  write_pem(crl, make_crl(ca_c.get(), ca_k.get(), {{13}, -1, 30}).get());
}

}  // namespace test_pki
