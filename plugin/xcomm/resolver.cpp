#include "plugin/xcomm/resolver.h"

namespace {
// Constant-initialised, so a test's resolver installed during static
// initialisation is never overwritten.
constinit xcomm_resolver_t current{::getaddrinfo, ::freeaddrinfo, ::getnameinfo};
}  // namespace

xcomm_resolver_t xcomm_system_resolver() {
  return xcomm_resolver_t{::getaddrinfo, ::freeaddrinfo, ::getnameinfo};
}

const xcomm_resolver_t& xcomm_resolver() { return current; }

xcomm_resolver_t xcomm_set_resolver(const xcomm_resolver_t& resolver) {
  xcomm_resolver_t previous = current;
  current = resolver;
  return previous;
}
