// What every stand-in answers. A stand-in takes the place of a local-store
// service not built yet, with the service's own signature: a function that
// returns an error stack answers code 7 naming itself
// (zn_error_create_not_supported), any other function asserts "<name> is
// not supported.". Nothing a client or the plug-in runs reaches one.
#ifndef ZARNEL_STANDIN_ZN_STANDIN_H
#define ZARNEL_STANDIN_ZN_STANDIN_H

#include <type_traits>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_error.h"

// The internal reference of every stand-in's answer.
inline constexpr const char* ZN_STANDIN_REFERENCE = "5741D1E0";

// A new stack: code 7, "Internal reference #5741D1E0.", the function's
// name, "This operation is not supported.".
inline u64 zn_standin_not_supported(const char* function) {
  return zn_error_create_not_supported(ZN_STANDIN_REFERENCE, function);
}

// Asserts "<function> is not supported."; when the handler returns, a
// zero value of T.
template <class T = void>
inline T zn_standin_unsupported(const char* function) {
  HX_FAIL("%s is not supported.", function);
  if constexpr (!std::is_void_v<T>) return T{};
}

#define ZN_STANDIN_ERROR() zn_standin_not_supported(__func__)
#define ZN_STANDIN_ASSERT(T) zn_standin_unsupported<T>(__func__)

#endif
