// Halvex started once for the client tests (the credential's TLS context
// needs the TLS package).
#ifndef ZARNEL_CLIENT_ZN_CLIENT_TESTING_H
#define ZARNEL_CLIENT_ZN_CLIENT_TESTING_H

#include <gtest/gtest.h>

#include "halvex/runtime/hx_lib.h"

namespace zn_client_testing {

inline void start_halvex() {
  if (!hxlib_is_initialised()) ASSERT_TRUE(hxlib_initialise());
}

}  // namespace zn_client_testing

#endif
