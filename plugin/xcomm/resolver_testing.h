// Test support: a resolver that never leaves the machine. Including this
// header installs it for the whole test program before main runs.
//
// It answers "localhost" and numeric addresses through the system (no
// query is sent for those), the machine's own name (gethostname) as
// 127.0.0.1, and every other name with EAI_NONAME. Reverse lookups are
// answered numerically, but 127.0.0.1 asked by name is "localhost".
#ifndef KORVANE_PLUGIN_XCOMM_RESOLVER_TESTING_H_
#define KORVANE_PLUGIN_XCOMM_RESOLVER_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "plugin/xcomm/resolver.h"

namespace resolver_testing {

inline int LocalGetaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                            struct addrinfo** res) {
  if (node == nullptr || strcmp(node, "localhost") == 0) {
    return ::getaddrinfo(node, service, hints, res);
  }
  struct addrinfo numeric;
  memset(&numeric, 0, sizeof(numeric));
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  char own[256] = {};
  if (gethostname(own, sizeof(own) - 1) == 0 && strcmp(node, own) == 0) node = "127.0.0.1";
  return ::getaddrinfo(node, service, &numeric, res);
}

inline int LocalGetnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host,
                            socklen_t hostlen, char* serv, socklen_t servlen, int flags) {
  int rc = ::getnameinfo(addr, addrlen, host, hostlen, serv, servlen,
                         flags | NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc == 0 && (flags & NI_NUMERICHOST) == 0 && host != nullptr &&
      strcmp(host, "127.0.0.1") == 0 && hostlen > strlen("localhost")) {
    strcpy(host, "localhost");
  }
  return rc;
}

inline bool Install() {
  xcomm_set_resolver(xcomm_resolver_t{LocalGetaddrinfo, ::freeaddrinfo, LocalGetnameinfo});
  return true;
}

inline const bool kInstalled = Install();

}  // namespace resolver_testing

#endif  // KORVANE_PLUGIN_XCOMM_RESOLVER_TESTING_H_
