/*
 * Turns a host name into addresses and an address back into a name, through the resolver that
 * xcomm_resolver() supplies. A net_addr_t carries the hints and name flags in, and the result list
 * from resolve to name_info, so resolve has to come first. host_service_name runs the whole chain:
 * system_hostname, resolve, name_info. A failing step throws, which ends the chain there.
 */
#include "plugin/messages/pgn_net.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "plugin/common/pgn_log.h"
#include "plugin/xcomm/resolver.h"

namespace pgn::net {

net_addr_t::net_addr_t() : results(nullptr), name_flags(0) { memset(&hints, 0, sizeof(hints)); }

net_addr_t::net_addr_t(int name_flags_, int ai_flags, int family, int socktype, int protocol)
    : results(nullptr), name_flags(name_flags_) {
  set_hints(ai_flags, family, socktype, protocol);
}

net_addr_t::~net_addr_t() {
  // The list goes back through the same resolver interface that produced it; null means nothing
  // was resolved or the last resolve failed.
  if (results != nullptr) xcomm_resolver().freeaddrinfo(results);
}

void net_addr_t::set_hints(int ai_flags, int family, int socktype, int protocol) {
  // getaddrinfo requires the hint fields not set below to be zero or null.
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = ai_flags;
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
}

std::string errno_text(int errnum) {
  char buf[256];
  buf[0] = '\0';
  // The GNU variant returns the text, which may or may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof(buf));
  return text != nullptr ? std::string(text) : std::string();
}

std::string system_hostname() {
  char name[64];
  memset(name, 0, sizeof(name));
  if (gethostname(name, sizeof(name)) != 0) {
    throw std::runtime_error("Failed: (" + errno_text(errno) + ")");
  }
  // A name that filled the buffer may lack its terminator.
  name[sizeof(name) - 1] = '\0';
  PGN_LOG(PGN_LOG_DEBUG, nullptr, "System hostname: [%s]\n", name);
  return name;
}

void resolve(const std::string& host, const std::shared_ptr<net_addr_t>& addr) {
  // A second resolve on one object would otherwise leak the first list.
  if (addr->results != nullptr) {
    xcomm_resolver().freeaddrinfo(addr->results);
    // The destructor and name_info take a non-null pointer for a live list, so a freed one must
    // not stay here.
    addr->results = nullptr;
  }
  int rc = xcomm_resolver().getaddrinfo(host.c_str(), nullptr, &addr->hints, &addr->results);
  if (rc != 0) {
    // Saved first, since building the message may itself change errno.
    int err = errno;
    addr->results = nullptr;
    throw std::runtime_error(std::string("Failed to get address info: ") + gai_strerror(rc) +
                             " | Errno: " + errno_text(err));
  }
}

std::string name_info(const std::shared_ptr<net_addr_t>& addr) {
  if (addr->results == nullptr || addr->results->ai_addr == nullptr) {
    // No resolver call was made here, so EAI_NONAME and errno 0 fill the usual message format.
    throw std::runtime_error(std::string("Failed to get name info: ") + gai_strerror(EAI_NONAME) +
                             " | Errno: " + errno_text(0));
  }
  sockaddr_storage sa;
  memset(&sa, 0, sizeof(sa));
  socklen_t len = addr->results->ai_addrlen;
  // Keeps the copy within sa, 128 bytes on Linux; an IPv4 address, 16 bytes long, is copied whole.
  if (len > 128) len = 128;
  memcpy(&sa, addr->results->ai_addr, len);
  char host[1025];
  memset(host, 0, sizeof(host));
  // Without NI_NAMEREQD in name_flags, an address that has no name comes back as numeric text.
  int rc = xcomm_resolver().getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof(host),
                                        nullptr, 0, addr->name_flags);
  if (rc != 0) {
    int err = errno;
    throw std::runtime_error(std::string("Failed to get name info: ") + gai_strerror(rc) +
                             " | Errno: " + errno_text(err));
  }
  return host;
}

std::string host_service_name(const std::shared_ptr<net_addr_t>& addr) {
  std::string name = system_hostname();
  resolve(name, addr);
  std::string full = name_info(addr);
  PGN_LOG(PGN_LOG_DEBUG, nullptr, "Host/Service name: [%s]\n", full.c_str());
  return full;
}

}  // namespace pgn::net
