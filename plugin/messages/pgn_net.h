// Network addresses and host names: a small resolver object over the
// system resolver, and the local machine's name as the name service knows
// it.
//
// Every resolver failure is thrown as std::runtime_error whose text names
// the failing call, the resolver's text and the system error text.
//
// Threads: no shared state; an object must not be used by two threads at
// once, different objects may.
#ifndef KORVANE_PLUGIN_MESSAGES_PGN_NET_H_
#define KORVANE_PLUGIN_MESSAGES_PGN_NET_H_

#include <netdb.h>

#include <memory>
#include <string>

namespace pgn::net {

// Held by shared pointers (std::make_shared); owns the result list of its
// last resolve and frees it when destroyed.
class net_addr_t {
 public:
  net_addr_t();
  net_addr_t(int name_flags, int ai_flags, int family, int socktype, int protocol);
  ~net_addr_t();
  net_addr_t(const net_addr_t&) = delete;
  net_addr_t& operator=(const net_addr_t&) = delete;

  // Sets the resolver hints anew (the rest of the hints zeroed).
  void set_hints(int ai_flags, int family, int socktype, int protocol);

  addrinfo* results;  // of the last resolve, or NULL
  int name_flags;     // getnameinfo flags
  addrinfo hints;     // flags, family, socket type, protocol; rest zero
};

// gethostname's name. Throws "Failed: (<errno text>)".
std::string system_hostname();
// Resolves `host` into addr->results (freeing earlier results). Throws
// "Failed to get address info: <gai text> | Errno: <errno text>".
void resolve(const std::string& host, const std::shared_ptr<net_addr_t>& addr);
// The name of the first resolved address. Throws "Failed to get name info:
// ..."; also when nothing has been resolved.
std::string name_info(const std::shared_ptr<net_addr_t>& addr);
// The local machine's name resolved through its own address.
std::string host_service_name(const std::shared_ptr<net_addr_t>& addr);
// The system's text for `errnum`; never fails.
std::string errno_text(int errnum);

}  // namespace pgn::net

#endif  // KORVANE_PLUGIN_MESSAGES_PGN_NET_H_
