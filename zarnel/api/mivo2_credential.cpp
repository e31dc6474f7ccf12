// API credentials: certificate and password credentials over the library
// credential, their check and destruction, and the security-method words.
#include <new>

#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/api/mivo2_frame.h"
#include "zarnel/api/mivo2_handle.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"

namespace {

// Pairs a security-method word of the public API with the library's own constant, so callers'
// numbers are translated before they reach the library.
struct method_row {
  u32 word;
  u32 method;
};

constexpr method_row kMethods[] = {
    {MIVO2_SECURITY_METHOD_NONE, ZN_SECURITY_METHOD_NONE},
    {MIVO2_SECURITY_METHOD_SHA_AES, ZN_SECURITY_METHOD_SHA_AES},
    {MIVO2_SECURITY_METHOD_SHA_NONE, ZN_SECURITY_METHOD_SHA_NONE},
    {MIVO2_SECURITY_METHOD_SHA256_AES256, ZN_SECURITY_METHOD_SHA256_AES256},
    {MIVO2_SECURITY_METHOD_SHA256_NONE, ZN_SECURITY_METHOD_SHA256_NONE},
    {MIVO2_SECURITY_METHOD_TLS_SHA256_AES256, ZN_SECURITY_METHOD_TLS_SHA256_AES256},
};

// Shared by both creation entries; the one %s takes the entry's name, so each use must pass
// __func__.
constexpr const char* kInvalidMethod =
    "%s() failed: The 'security_method' argument does not contain a valid security method.";

// Wraps a library credential and takes over its ownership. The memory comes from mb_allocate with
// placement new, so it has to be released with mb_free, as mivo2_credential_destroy does, and not
// with delete. The two guard words are what check_credential_internal later tests.
_mivo2_credential_t* new_credential(zn_credential* credential) {
  auto* c = new (mb_allocate(sizeof(_mivo2_credential_t))) _mivo2_credential_t{};
  c->mag1 = MIVO2_CREDENTIAL_MAG1;
  c->credential = credential;
  c->mag2 = MIVO2_CREDENTIAL_MAG2;
  return c;
}

}  // namespace

// Scans the table in order. A word without a row yields ZN_SECURITY_METHOD_UNKNOWN, which both
// creation entries turn into an invalid-argument result before calling the library.
u32 mivo2_security_method_internal(u32 word) {
  for (const method_row& row : kMethods) {
    if (row.word == word) return row.method;
  }
  return ZN_SECURITY_METHOD_UNKNOWN;
}

// NULL is settled first, so it gets the "is NULL" text and the guard test sees only non-null
// pointers. A pointer with wrong guard words gets the "is not valid" text with the same result
// code.
mivo2_error_t check_credential_internal(const char* entry, const _mivo2_credential_t* credential,
                                        const char* name, char** message) {
  const mivo2_error_t rc = check_parameter_internal(entry, credential, name, message);
  if (rc != MIVO2_SUCCESS) return rc;
  if (!hx_guard_valid(credential, MIVO2_CREDENTIAL_MAG1, MIVO2_CREDENTIAL_MAG2)) {
    set_message_internal(message, "%s() failed: Parameter \"%s\" is not valid.", entry, name);
    return MIVO2_ERROR_INVALID_ARGUMENT;
  }
  return MIVO2_SUCCESS;
}

extern "C" mivo2_error_t mivo2_credential_create_certificate_files(
    uint32_t security_method, uint32_t certificate_format, const char* cacert_file,
    const char* cert_file, const char* key_file, const char* crl_file, uint64_t flags,
    _mivo2_credential_t** p_credential, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_credential, "p_credential"},
                  mivo2_param{cacert_file, "cacert_file"}, mivo2_param{cert_file, "cert_file"},
                  mivo2_param{key_file, "key_file"}))
    return frame.result();
  // PEM is the one format accepted, which is why the library call below can pass its PEM constant
  // directly.
  if (certificate_format != MIVO2_CERTIFICATE_FORMAT_PEM) {
    set_message_internal(
        message, "%s() failed: The 'certificate_format' argument does not contain a valid format.",
        __func__);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  const u32 method = mivo2_security_method_internal(security_method);
  // Only the TLS method goes with certificate files. A known word such as
  // MIVO2_SECURITY_METHOD_SHA_AES is told that it cannot contain them, while a word outside the
  // table is told that it is no security method.
  if (method != ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
    if (method == ZN_SECURITY_METHOD_UNKNOWN) {
      set_message_internal(message, kInvalidMethod, __func__);
    } else {
      set_message_internal(
          message, "%s() failed: The selected security method cannot contain certificate files.",
          __func__);
    }
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  zn_credential* library = nullptr;
  // crl_file is passed on without a NULL check, unlike the three file names tested above.
  const u64 es = zn_credential_create_certificate_files(
      method, ZN_CERTIFICATE_FORMAT_PEM, cacert_file, cert_file, key_file, crl_file, &library);
  if (es != 0) {
    mivo2_error_t rc = MIVO2_SUCCESS;
    // The conversion also frees the error stack, so es must not be used or freed after this call.
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  *p_credential = new_credential(library);
  // On success the caller's message becomes NULL, so a text left from before is not taken for a
  // failure.
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_credential_create_password(uint32_t security_method,
                                                          const char* password, uint64_t flags,
                                                          _mivo2_credential_t** p_credential,
                                                          char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_param{p_credential, "p_credential"},
                  mivo2_param{password, "password"}))
    return frame.result();
  const u32 method = mivo2_security_method_internal(security_method);
  // The mirror of the certificate entry: here the TLS method is the one refused, and the other
  // table rows, MIVO2_SECURITY_METHOD_NONE included, go on to the library.
  if (method == ZN_SECURITY_METHOD_TLS_SHA256_AES256) {
    set_message_internal(
        message, "%s() failed: The selected security method cannot contain a password.", __func__);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  if (method == ZN_SECURITY_METHOD_UNKNOWN) {
    set_message_internal(message, kInvalidMethod, __func__);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  zn_credential* library = nullptr;
  const u64 es = zn_credential_create_password(method, password, &library);
  if (es != 0) {
    mivo2_error_t rc = MIVO2_SUCCESS;
    error_from_stack_internal(es, __func__, &rc, message);
    return frame.finish(rc);
  }
  *p_credential = new_credential(library);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_credential_destroy(_mivo2_credential_t* credential, uint64_t flags,
                                                  char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_flags{flags}, mivo2_credential_param{credential, "p_credential"}))
    return frame.result();
  // Inverting both guard words before the release makes them differ from the values that
  // check_credential_internal expects.
  credential->mag1 = ~MIVO2_CREDENTIAL_MAG1;
  credential->mag2 = ~MIVO2_CREDENTIAL_MAG2;
  // The library credential goes first, because the only pointer to it here lies in the wrapper
  // that mb_free releases.
  zn_credential_destroy(credential->credential);
  credential->credential = nullptr;
  mb_free(credential);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}
