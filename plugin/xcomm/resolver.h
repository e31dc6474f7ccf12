// The name-service seam: every host-name lookup the plug-in makes (XCOMM
// service names, the data mover's peers, path optimisation's addresses and
// the local host name sent to the appliance) goes through these three
// functions. Production uses the system resolver; tests install a resolver
// that answers only "localhost", numeric addresses and the machine's own
// name, so that no test sends a query off the machine
// (plugin/xcomm/resolver_testing.h).
//
// Thread safety: install a resolver before any thread resolves, and never
// while an address list it returned is still held (each list is freed by
// the free function of the resolver that is current then).
#ifndef KORVANE_PLUGIN_XCOMM_RESOLVER_H_
#define KORVANE_PLUGIN_XCOMM_RESOLVER_H_

#include <netdb.h>
#include <sys/socket.h>

// Same contracts as the system functions of the same names.
struct xcomm_resolver_t {
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res);
  void (*freeaddrinfo)(struct addrinfo* res);
  int (*getnameinfo)(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen,
                     char* serv, socklen_t servlen, int flags);
};

// The resolver in use (the system's until one is installed).
const xcomm_resolver_t& xcomm_resolver();
// Installs `resolver` and returns the one it replaces.
xcomm_resolver_t xcomm_set_resolver(const xcomm_resolver_t& resolver);
// The system resolver.
xcomm_resolver_t xcomm_system_resolver();

#endif  // KORVANE_PLUGIN_XCOMM_RESOLVER_H_
