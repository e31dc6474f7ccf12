// The security methods a client and a virtual server agree on: numbers
// and names. Numbers 2 and 3 belong to withdrawn methods that no name maps
// to; 0 means "no method".
#ifndef ZARNEL_CLIENT_ZN_SECURITY_METHOD_H
#define ZARNEL_CLIENT_ZN_SECURITY_METHOD_H

#include "halvex/foundation/hx_types.h"

enum : u32 {
  ZN_SECURITY_METHOD_UNKNOWN = 0,
  ZN_SECURITY_METHOD_NONE = 1,
  ZN_SECURITY_METHOD_SHA_AES = 4,
  ZN_SECURITY_METHOD_SHA_NONE = 5,
  ZN_SECURITY_METHOD_SHA256_AES256 = 6,
  ZN_SECURITY_METHOD_SHA256_NONE = 7,
  ZN_SECURITY_METHOD_TLS_SHA256_AES256 = 8,
};

// "None", "SHA-AES", "SHA-None", "SHA256-AES256", "SHA256-None",
// "TLS-SHA256-AES256" for 1 and 4 to 8; any other number asserts "Bad
// security method." (only parsed or checked numbers may reach it) and
// answers "" when the assertion returns.
const char* zn_security_method_name(u32 method);
// The number of a name compared without regard to case; 0 for an unknown
// name or NULL.
u32 zn_security_method_parse(const char* name);
// True for the password methods 1 and 4 to 7.
bool zn_security_method_takes_password(u32 method);

#endif
