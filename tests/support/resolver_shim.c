/* Test support, preloaded into the programs the integration tests start
 * (korvane-host, vexa-sim): a resolver that never leaves the machine. Those
 * programs load the deliverable as it ships, so the seam the unit tests use
 * (plugin/xcomm/resolver_testing.h) cannot reach them; interposing the C
 * library's calls can, without changing the deliverable.
 *
 * "localhost" and numeric addresses are answered by the C library (no query
 * is sent for those), the machine's own name (gethostname) as 127.0.0.1,
 * every other name with EAI_NONAME. Reverse lookups are
 * answered numerically, but 127.0.0.1 asked by name is "localhost". The
 * older calls (gethostbyname and kin) are left alone: nothing the tests
 * start uses them.
 *
 * Never linked into a deliverable; built without sanitizer instrumentation,
 * so that it can follow a sanitizer runtime in LD_PRELOAD. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
typedef int (*getnameinfo_fn)(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t,
                              int);

static int is_own_name(const char* node) {
  char own[256];
  memset(own, 0, sizeof(own));
  return gethostname(own, sizeof(own) - 1) == 0 && strcmp(node, own) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (next == NULL) return EAI_SYSTEM;
  if (node == NULL || strcmp(node, "localhost") == 0) return next(node, service, hints, res);
  struct addrinfo numeric;
  memset(&numeric, 0, sizeof(numeric));
  if (hints != NULL) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (is_own_name(node)) node = "127.0.0.1";
  return next(node, service, &numeric, res);
}

int getnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen,
                char* serv, socklen_t servlen, int flags) {
  getnameinfo_fn next = (getnameinfo_fn)dlsym(RTLD_NEXT, "getnameinfo");
  if (next == NULL) return EAI_SYSTEM;
  int rc =
      next(addr, addrlen, host, hostlen, serv, servlen, flags | NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc == 0 && (flags & NI_NUMERICHOST) == 0 && host != NULL && strcmp(host, "127.0.0.1") == 0 &&
      hostlen > strlen("localhost")) {
    strcpy(host, "localhost");
  }
  return rc;
}
