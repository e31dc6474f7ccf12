/*
 * Builds, reads back and destroys credentials that hold either a password or certificate file
 * names with the TLS context made from them. Text input goes through the method-name parser to one
 * of two creators, and certificate text is first split into file names. A creator clears its
 * output pointer on entry and sets it only once the credential is complete, so a returned error
 * leaves the caller nothing to destroy. Accessors verify the two guard words before they read a
 * field, and destruction inverts those words.
 */
#include "zarnel/client/zn_credential.h"

#include <openssl/crypto.h>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_secure_socket.h"
#include "zarnel/base/zn_error.h"

namespace {

// The pointers start null so that zn_credential_destroy can run on a record that a creator has
// only partly filled.
zn_credential* new_credential(u32 method, u32 format) {
  auto* c = static_cast<zn_credential*>(mb_allocate(sizeof(zn_credential)));
  c->mag1 = ZN_CREDENTIAL_MAG1;
  c->security_method = method;
  c->password = nullptr;
  c->certificate_format = format;
  c->cacert_file = nullptr;
  c->cert_file = nullptr;
  c->key_file = nullptr;
  c->crl_file = nullptr;
  c->context = nullptr;
  c->mag2 = ZN_CREDENTIAL_MAG2;
  return c;
}

void (*g_wipe_observer)(const char*, u64) = nullptr;

// Overwrites the text before its release. OPENSSL_cleanse is used because a compiler may drop a
// plain memset on memory that is about to be freed.
void destroy_secret(rope* r) {
  if (r == nullptr) return;
  OPENSSL_cleanse(rope_cstr(r), rope_length(r));
  // Runs between wipe and release, so the observer gets zero bytes at the password's length.
  if (g_wipe_observer != nullptr) g_wipe_observer(rope_cstr(r), rope_length(r));
  rope_destroy(r);
}

// The guard words come first, because security_method means nothing in memory that is not a live
// credential.
void check_certificates(const zn_credential* c) {
  zn_credential_check(c);
  HX_ASSERT(c->security_method == ZN_SECURITY_METHOD_TLS_SHA256_AES256,
            "Security method does not hold certificates.");
}

const char* text_of(const rope* r) { return r == nullptr ? nullptr : rope_cstr(r); }

}  // namespace

void zn_credential_set_wipe_observer(void (*observer)(const char*, u64)) {
  g_wipe_observer = observer;
}

void zn_credential_check(const zn_credential* credential) {
  HX_GUARD_CHECK(credential, ZN_CREDENTIAL_MAG1, ZN_CREDENTIAL_MAG2, "Credential is NULL.", "MAG1.",
                 "MAG2.");
}

u64 zn_credential_create_password(u32 method, const char* password, zn_credential** out) {
  *out = nullptr;
  HX_ASSERT(zn_security_method_takes_password(method), "Security method does not take a password.");
  zn_credential* c = new_credential(method, ZN_CERTIFICATE_FORMAT_NONE);
  // A rope is made even for a null password, because zn_credential_to_string reads it without a
  // null check.
  c->password = rope_create(password == nullptr ? "" : password);
  *out = c;
  return 0;
}

// Stores the names first and builds the TLS context last, straight into the record, so that one
// call to zn_credential_destroy undoes a failed attempt.
u64 zn_credential_create_certificate_files(u32 method, u32 format, const char* cacert_file,
                                           const char* cert_file, const char* key_file,
                                           const char* crl_file, zn_credential** out) {
  *out = nullptr;
  HX_ASSERT(method == ZN_SECURITY_METHOD_TLS_SHA256_AES256,
            "Security method does not take certificates.");
  HX_ASSERT(format == ZN_CERTIFICATE_FORMAT_PEM, "Certificate format not supported.");
  HX_ASSERT(cacert_file != nullptr, "cacert file cannot be NULL.");
  HX_ASSERT(cert_file != nullptr, "cert file cannot be NULL.");
  HX_ASSERT(key_file != nullptr, "key file cannot be NULL.");
  zn_credential* c = new_credential(method, format);
  c->cacert_file = rope_create(cacert_file);
  c->cert_file = rope_create(cert_file);
  c->key_file = rope_create(key_file);
  if (crl_file != nullptr) c->crl_file = rope_create(crl_file);
  const u64 es =
      hx_secure_socket_create_context(cacert_file, cert_file, key_file, crl_file, &c->context);
  if (es != 0) {
    zn_credential_destroy(c);
    return es;
  }
  *out = c;
  return 0;
}

// Takes three or four fields. As the split drops empty ones, "a::b" counts as two and is refused.
u64 zn_credential_parse(u32 method, u32 format, const char* text, zn_credential** out) {
  *out = nullptr;
  array_t* fields = hx_string_split(text, ':');
  const u64 n = array_get_length(fields);
  u64 es = 0;
  if (n < 3) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Not enough files in the credential string.");
  } else if (n > 4) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Too many files in the credential string.");
  } else {
    auto field = [&](u64 i) {
      return *static_cast<const char* const*>(array_get_element(fields, i));
    };
    es = zn_credential_create_certificate_files(method, format, field(0), field(1), field(2),
                                                n == 4 ? field(3) : nullptr, out);
  }
  // The creator reads texts held by the split result, so this must come after it; the refusals
  // pass through here too.
  hx_string_split_destroy(fields);
  return es;
}

u64 zn_credential_parse_files(u32 method, u32 format, const char* text, zn_credential** out) {
  return zn_credential_parse(method, format, text, out);
}

// Sorts out the method before calling a creator, since the creators assert on a method they do not
// support, while a caller's bad text has to come back as an error.
u64 zn_credential_create_from_string(const char* method_name, const char* text,
                                     zn_credential** out) {
  *out = nullptr;
  HX_ASSERT(method_name != nullptr, "Security method is NULL.");
  HX_ASSERT(text != nullptr, "Credential is NULL.");
  // Gives an error if the assertions return, before either pointer is read.
  if (method_name == nullptr || text == nullptr) {
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Invalid security method.");
  }
  const u32 method = zn_security_method_parse(method_name);
  switch (method) {
    case ZN_SECURITY_METHOD_NONE:
      // The creator below is passed an empty password, so without this test the caller's text
      // would be dropped silently.
      if (text[0] != '\0') {
        return es_create(ZN_ERROR_INVALID_ARGUMENT, "Security method does not take a password.");
      }
      return zn_credential_create_password(method, "", out);
    case ZN_SECURITY_METHOD_SHA_AES:
    case ZN_SECURITY_METHOD_SHA_NONE:
    case ZN_SECURITY_METHOD_SHA256_AES256:
    case ZN_SECURITY_METHOD_SHA256_NONE:
      return zn_credential_create_password(method, text, out);
    case ZN_SECURITY_METHOD_TLS_SHA256_AES256:
      return zn_credential_parse(method, ZN_CERTIFICATE_FORMAT_PEM, text, out);
    case ZN_SECURITY_METHOD_UNKNOWN:
      // An empty name with empty text is taken as "None"; an empty name with "secret" is an error.
      if (method_name[0] == '\0' && text[0] == '\0') {
        return zn_credential_create_password(ZN_SECURITY_METHOD_NONE, "", out);
      }
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Invalid security method.");
    // The parser answers only with table numbers or 0, which have cases above; this catches a
    // method added to the table but not here.
    default:
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Invalid security method.");
  }
}

rope* zn_credential_to_string(const zn_credential* credential) {
  zn_credential_check(credential);
  if (credential->security_method != ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
    return rope_create(rope_cstr(credential->password));
  }
  rope* text =
      rope_create_printf("%s:%s:%s", rope_cstr(credential->cacert_file),
                         rope_cstr(credential->cert_file), rope_cstr(credential->key_file));
  // An empty CRL name is treated like a null one, so the text does not end in a bare colon.
  if (credential->crl_file != nullptr && rope_length(credential->crl_file) != 0) {
    rope_append_cstr(text, ":");
    rope_append_cstr(text, rope_cstr(credential->crl_file));
  }
  return text;
}

// Also cleans up after a failed certificate creation, which is why each owned field may still be
// null.
void zn_credential_destroy(zn_credential* credential) {
  zn_credential_check(credential);
  // Makes a later zn_credential_check on this memory fail for as long as the memory is not reused.
  credential->mag1 = ~ZN_CREDENTIAL_MAG1;
  if (credential->context != nullptr) hx_secure_socket_destroy_context(credential->context);
  destroy_secret(credential->password);
  if (credential->cacert_file != nullptr) rope_destroy(credential->cacert_file);
  if (credential->cert_file != nullptr) rope_destroy(credential->cert_file);
  if (credential->key_file != nullptr) rope_destroy(credential->key_file);
  if (credential->crl_file != nullptr) rope_destroy(credential->crl_file);
  credential->mag2 = ~ZN_CREDENTIAL_MAG2;
  mb_free(credential);
}

u32 zn_credential_get_security_method(const zn_credential* credential) {
  zn_credential_check(credential);
  return credential->security_method;
}

const char* zn_credential_get_security_method_name(const zn_credential* credential) {
  zn_credential_check(credential);
  return zn_security_method_name(credential->security_method);
}

u32 zn_credential_get_certificate_format(const zn_credential* credential) {
  zn_credential_check(credential);
  return credential->certificate_format;
}

// Null for password methods. The credential keeps ownership, so the context must not be used after
// zn_credential_destroy.
hx_secure_context_t* zn_credential_get_secure_context(const zn_credential* credential) {
  zn_credential_check(credential);
  return credential->context;
}

// Tests the method and not the pointer, so a certificate credential asserts here and is not
// mistaken for one with no password.
const char* zn_credential_get_password(const zn_credential* credential) {
  zn_credential_check(credential);
  HX_ASSERT(zn_security_method_takes_password(credential->security_method),
            "Security method does not hold a password.");
  return text_of(credential->password);
}

const char* zn_credential_get_cacert_file(const zn_credential* credential) {
  check_certificates(credential);
  return text_of(credential->cacert_file);
}

const char* zn_credential_get_cert_file(const zn_credential* credential) {
  check_certificates(credential);
  return text_of(credential->cert_file);
}

const char* zn_credential_get_key_file(const zn_credential* credential) {
  check_certificates(credential);
  return text_of(credential->key_file);
}

const char* zn_credential_get_crl_file(const zn_credential* credential) {
  check_certificates(credential);
  return text_of(credential->crl_file);
}
