/*
 * Tests credentials from creation to destruction through the public functions. Accepted text is
 * turned into a credential, read back through the accessors and as a string, then destroyed;
 * refused text is judged by error code, message and a null output pointer. Certificate cases use
 * files from the shared loopback set, since a TLS context is built from them. Misuse is checked by
 * the assertion message, and the password wipe is seen through an observer.
 */
#include "zarnel/client/zn_credential.h"

#include <gtest/gtest.h>

#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "testsupport/test_pki.h"
#include "zarnel/client/zn_client_testing.h"

namespace {

class Credential : public ::testing::Test {
 protected:
  // Runs before each test, which works because start_halvex does nothing once the library is up.
  void SetUp() override { zn_client_testing::start_halvex(); }
  static const test_pki::LoopbackSet& pki() { return test_pki::LoopbackSet::get(); }
};

// Takes over the rope and destroys it after copying, so a zn_credential_to_string result can be
// compared in one expression.
std::string text_of(rope* r) {
  std::string s = rope_cstr(r);
  rope_destroy(r);
  return s;
}

// Covers name lookup, the rules for each method and the field count. "a::b" fails like "a:b",
// because its empty field is dropped.
TEST_F(Credential, FromMethodNameAndString) {
  const struct {
    const char* name;
    const char* text;
    u32 method;  // 0: refused
    const char* refusal;
  } cases[] = {
      {"none", "", 1, nullptr},
      {"NONE", "", 1, nullptr},
      {"None", "secret", 0, "Security method does not take a password."},
      {"", "", 1, nullptr},
      {"", "secret", 0, "Invalid security method."},
      {"SHA-512", "secret", 0, "Invalid security method."},
      {"sha256-aes256", "secret", 6, nullptr},
      {"SHA-None", "", 5, nullptr},
      {"TLS-SHA256-AES256", "a:b", 0, "Not enough files in the credential string."},
      {"TLS-SHA256-AES256", "a::b", 0, "Not enough files in the credential string."},
      {"TLS-SHA256-AES256", "a:b:c:d:e", 0, "Too many files in the credential string."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.text);
    // Starts non-null on purpose: only then does the null check below prove that a refusal resets
    // the pointer.
    zn_credential* cred = reinterpret_cast<zn_credential*>(1);
    const u64 es = zn_credential_create_from_string(c.name, c.text, &cred);
    if (c.method == 0) {
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), 8u);
      EXPECT_STREQ(es_message(es, 0), c.refusal);
      EXPECT_EQ(cred, nullptr);
      es_free(es);
      continue;
    }
    ASSERT_EQ(es, 0u);
    EXPECT_EQ(zn_credential_get_security_method(cred), c.method);
    EXPECT_EQ(zn_credential_get_certificate_format(cred), ZN_CERTIFICATE_FORMAT_NONE);
    EXPECT_STREQ(zn_credential_get_password(cred), c.method == 1 ? "" : c.text);
    EXPECT_EQ(text_of(zn_credential_to_string(cred)), c.method == 1 ? "" : c.text);
    EXPECT_EQ(zn_credential_get_secure_context(cred), nullptr);
    // A certificate accessor must assert on a password credential and not quietly answer null.
    EXPECT_EQ(hx::assertion_message([&] { zn_credential_get_cacert_file(cred); }),
              "Security method does not hold certificates.");
    zn_credential_destroy(cred);
  }
}

// Runs the same files as three fields and as four, and expects the string form to equal the input
// exactly.
TEST_F(Credential, CertificateWithAndWithoutCrl) {
  const test_pki::LoopbackSet& p = pki();
  for (bool crl : {false, true}) {
    SCOPED_TRACE(crl);
    std::string text = p.ca + ":" + p.leaf + ":" + p.leaf_key;
    if (crl) text += ":" + p.crl;
    zn_credential* cred = nullptr;
    const u64 es = zn_credential_create_from_string("TLS-SHA256-AES256", text.c_str(), &cred);
    ASSERT_EQ(es, 0u) << (es != 0 ? es_text(es, 1) : "");
    EXPECT_EQ(zn_credential_get_security_method(cred), 8u);
    EXPECT_STREQ(zn_credential_get_security_method_name(cred), "TLS-SHA256-AES256");
    EXPECT_EQ(zn_credential_get_certificate_format(cred), ZN_CERTIFICATE_FORMAT_PEM);
    EXPECT_NE(zn_credential_get_secure_context(cred), nullptr);
    EXPECT_EQ(zn_credential_get_cacert_file(cred), p.ca);
    EXPECT_EQ(zn_credential_get_cert_file(cred), p.leaf);
    EXPECT_EQ(zn_credential_get_key_file(cred), p.leaf_key);
    if (crl) {
      EXPECT_EQ(zn_credential_get_crl_file(cred), p.crl);
    } else {
      EXPECT_EQ(zn_credential_get_crl_file(cred), nullptr);
    }
    EXPECT_EQ(text_of(zn_credential_to_string(cred)), text);
    EXPECT_EQ(hx::assertion_message([&] { zn_credential_get_password(cred); }),
              "Security method does not hold a password.");
    zn_credential_destroy(cred);
  }
}

// A null CRL name leaves the string at three fields, with no colon after the key file.
TEST_F(Credential, AnEmptyCrlNameIsLeftOutOfTheString) {
  const test_pki::LoopbackSet& p = pki();
  zn_credential* cred = nullptr;
  ASSERT_EQ(
      zn_credential_create_certificate_files(8, ZN_CERTIFICATE_FORMAT_PEM, p.ca.c_str(),
                                             p.leaf.c_str(), p.leaf_key.c_str(), nullptr, &cred),
      0u);
  EXPECT_EQ(text_of(zn_credential_to_string(cred)), p.ca + ":" + p.leaf + ":" + p.leaf_key);
  zn_credential_destroy(cred);
}

// The text has three fields, so it passes the split and fails only when the TLS context is built.
// The output must then be null and not the 1 it started with.
TEST_F(Credential, AMissingFileGives50004) {
  const test_pki::LoopbackSet& p = pki();
  const std::string text = p.ca + ":" + p.dir + "/missing.pem:" + p.leaf_key;
  zn_credential* cred = reinterpret_cast<zn_credential*>(1);
  const u64 es = zn_credential_create_from_string("TLS-SHA256-AES256", text.c_str(), &cred);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 50004u);
  EXPECT_EQ(cred, nullptr);
  es_free(es);
}

// The creators test method, then format, then file names. Each call is valid up to the check it
// aims at, so the message shows which one fired.
TEST_F(Credential, ProgrammingErrorsAssert) {
  zn_credential* cred = nullptr;
  EXPECT_EQ(hx::assertion_message([&] { zn_credential_create_password(8, "x", &cred); }),
            "Security method does not take a password.");
  EXPECT_EQ(hx::assertion_message([&] {
              zn_credential_create_certificate_files(6, ZN_CERTIFICATE_FORMAT_PEM, "a", "b", "c",
                                                     nullptr, &cred);
            }),
            "Security method does not take certificates.");
  EXPECT_EQ(hx::assertion_message([&] {
              zn_credential_create_certificate_files(8, ZN_CERTIFICATE_FORMAT_NONE, "a", "b", "c",
                                                     nullptr, &cred);
            }),
            "Certificate format not supported.");
  EXPECT_EQ(hx::assertion_message([&] {
              zn_credential_create_certificate_files(8, ZN_CERTIFICATE_FORMAT_PEM, nullptr, "b",
                                                     "c", nullptr, &cred);
            }),
            "cacert file cannot be NULL.");
  EXPECT_EQ(hx::assertion_message([] { zn_credential_check(nullptr); }), "Credential is NULL.");
}

// The password's bytes are wiped before its memory goes back.
std::string g_seen;
// The observer is a plain function pointer, so the lambda cannot capture and has to leave the
// bytes in a global.
TEST_F(Credential, PasswordIsWipedOnDestroy) {
  zn_credential_set_wipe_observer([](const char* bytes, u64 n) { g_seen.assign(bytes, n); });
  zn_credential* cred = nullptr;
  ASSERT_EQ(zn_credential_create_password(6, "very-secret", &cred), 0u);
  zn_credential_destroy(cred);
  // The observer is process-wide and would otherwise see the passwords of later tests.
  zn_credential_set_wipe_observer(nullptr);
  // "very-secret" has 11 characters, so 11 zero bytes show that its full length was overwritten.
  EXPECT_EQ(g_seen, std::string(11, '\0'));
}

}  // namespace
