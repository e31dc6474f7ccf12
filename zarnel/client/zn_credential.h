// How a client proves itself to a block-store server, or how a virtual
// server is secured (object kind "credential"): a security method with a
// password, or with the TLS certificate files and the TLS context built
// from them.
//
// Ownership: the creators hand out a credential the caller destroys with
// zn_credential_destroy; it owns its ropes and its TLS context. Text
// accessors return text valid while the credential lives. Passwords are
// wiped before their memory is freed.
//
// Failures: a caller's text that cannot be used is code 8 with the texts
// below; unreadable certificate files come back with code 50004. Wrong
// methods for a creator or accessor, an unsupported format and missing
// file names are programming errors (assertions).
#ifndef ZARNEL_CLIENT_ZN_CREDENTIAL_H
#define ZARNEL_CLIENT_ZN_CREDENTIAL_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/client/zn_security_method.h"

struct hx_secure_context_t;
struct rope;

inline constexpr u32 ZN_CREDENTIAL_MAG1 = ZN_KIND_CREDENTIAL;
inline constexpr u32 ZN_CREDENTIAL_MAG2 = 0xEE2F3F70;

enum : u32 {
  ZN_CERTIFICATE_FORMAT_NONE = 0x06e3f227,
  ZN_CERTIFICATE_FORMAT_PEM = 0x0a5b4f12,
};

struct zn_credential {
  u32 mag1;
  u32 security_method;
  rope* password;  // password methods (possibly empty), else NULL
  u32 certificate_format;
  rope* cacert_file;  // certificate method only
  rope* cert_file;
  rope* key_file;
  rope* crl_file;  // optional
  hx_secure_context_t* context;
  u32 mag2;
};

// Method 1 or 4 to 7 ("Security method does not take a password.");
// NULL password is empty. Never fails.
u64 zn_credential_create_password(u32 method, const char* password, zn_credential** out);
// Method 8, PEM; CA, certificate and key file required; CRL optional.
u64 zn_credential_create_certificate_files(u32 method, u32 format, const char* cacert_file,
                                           const char* cert_file, const char* key_file,
                                           const char* crl_file, zn_credential** out);
// "CA:cert:key[:crl]" (split at ':', empty fields dropped).
u64 zn_credential_parse(u32 method, u32 format, const char* text, zn_credential** out);
u64 zn_credential_parse_files(u32 method, u32 format, const char* text, zn_credential** out);
// From a method name (case ignored) and a credential string.
u64 zn_credential_create_from_string(const char* method_name, const char* text,
                                     zn_credential** out);
// Certificate method: "CA:cert:key" and ":crl" when one is given and not
// empty; other methods: a copy of the password. The caller destroys it.
rope* zn_credential_to_string(const zn_credential* credential);
void zn_credential_destroy(zn_credential* credential);
// Asserts "Credential is NULL.", "MAG1.", "MAG2.".
void zn_credential_check(const zn_credential* credential);

u32 zn_credential_get_security_method(const zn_credential* credential);
const char* zn_credential_get_security_method_name(const zn_credential* credential);
u32 zn_credential_get_certificate_format(const zn_credential* credential);
hx_secure_context_t* zn_credential_get_secure_context(const zn_credential* credential);
// Password methods only: "Security method does not hold a password.".
const char* zn_credential_get_password(const zn_credential* credential);
// Certificate method only: "Security method does not hold certificates.".
const char* zn_credential_get_cacert_file(const zn_credential* credential);
const char* zn_credential_get_cert_file(const zn_credential* credential);
const char* zn_credential_get_key_file(const zn_credential* credential);
// NULL when none was given.
const char* zn_credential_get_crl_file(const zn_credential* credential);

// Test seam: sees each wiped password (bytes, length) just before it is
// freed. NULL removes it.
void zn_credential_set_wipe_observer(void (*observer)(const char* bytes, u64 length));

#endif
