/*
 * Maps security method numbers to names and back through one table, so both directions agree, and
 * tells which numbers go with a password.
 */
#include "zarnel/client/zn_security_method.h"

#include <strings.h>

#include "halvex/foundation/hx_assert.h"

namespace {

struct method_row {
  u32 number;
  const char* name;
};

// Both lookups search this table and do not index it, so the numbers may have gaps.
constexpr method_row kMethods[] = {
    {ZN_SECURITY_METHOD_NONE, "None"},
    {ZN_SECURITY_METHOD_SHA_AES, "SHA-AES"},
    {ZN_SECURITY_METHOD_SHA_NONE, "SHA-None"},
    {ZN_SECURITY_METHOD_SHA256_AES256, "SHA256-AES256"},
    {ZN_SECURITY_METHOD_SHA256_NONE, "SHA256-None"},
    {ZN_SECURITY_METHOD_TLS_SHA256_AES256, "TLS-SHA256-AES256"},
};

}  // namespace

const char* zn_security_method_name(u32 method) {
  for (const method_row& row : kMethods) {
    if (row.number == method) return row.name;
  }
  HX_FAIL("Bad security method.");
  return "";
}

u32 zn_security_method_parse(const char* name) {
  if (name == nullptr) return ZN_SECURITY_METHOD_UNKNOWN;
  for (const method_row& row : kMethods) {
    if (strcasecmp(row.name, name) == 0) return row.number;
  }
  return ZN_SECURITY_METHOD_UNKNOWN;
}

// The range test holds only while 4 to 7 are all password methods; 8 falls outside.
bool zn_security_method_takes_password(u32 method) {
  return method == ZN_SECURITY_METHOD_NONE ||
         (method >= ZN_SECURITY_METHOD_SHA_AES && method <= ZN_SECURITY_METHOD_SHA256_NONE);
}
