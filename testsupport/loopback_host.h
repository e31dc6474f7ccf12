// A loopback address of a test's own, picked at run time. A simulator
// the plug-in dials cannot take a free port (the message service is always
// on port 10002 and the block store on port 1062 of the server's host);
// listeners that must share one port on several addresses (the interfaces
// of one appliance) take a free port on the first and then need addresses
// where that port is free too. An address named in the source is shared by
// every run of the test on the machine (and by anything else that picked
// it): two runs side by side, or a demo, make one of them fail, or reach
// the other's listener. A random address of 127.0.0.0/8 whose ports bind
// now is another run's with odds of about one in sixteen million.
// Standard library and POSIX only. Header-only.
#ifndef TESTSUPPORT_LOOPBACK_HOST_H
#define TESTSUPPORT_LOOPBACK_HOST_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace loopback_host {

// True when a listening socket could take `host`:`port` now.
inline bool Binds(const std::string& host, int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1 &&
                  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(s);
  return ok;
}

// "127.A.B.C" (each of A, B, C in 1..254) whose `ports` all bind now; ""
// when a hundred draws found none. With no ports, any such address: one
// where a test listens on port 0 but whose address must be its own (it
// names files, certificates or a server after it, or others dial it on
// the fixed ports).
inline std::string Pick(std::initializer_list<int> ports = {10002, 1062}) {
  std::random_device seed;
  std::mt19937 draw(seed());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int i = 0; i < 100; i++) {
    const std::string host = "127." + std::to_string(octet(draw)) + "." +
                             std::to_string(octet(draw)) + "." + std::to_string(octet(draw));
    bool free = true;
    for (int port : ports) free = free && Binds(host, port);
    if (free) return host;
  }
  return "";
}

// `n` distinct addresses as Pick gives them, for listeners that will share
// `ports` but are not all listening yet (so Pick alone could draw one twice);
// empty when one of them could not be found.
inline std::vector<std::string> PickSeveral(size_t n, std::initializer_list<int> ports) {
  std::vector<std::string> hosts;
  for (int misses = 0; hosts.size() < n && misses < 100;) {
    const std::string host = Pick(ports);
    if (host.empty()) return {};
    bool again = false;
    for (const std::string& h : hosts) again = again || h == host;
    if (again) {
      misses++;
    } else {
      hosts.push_back(host);
    }
  }
  if (hosts.size() < n) hosts.clear();
  return hosts;
}

// A port of a loopback address that refuses every connection while the
// object lives: a socket bound to it that never listens. A port found free
// and closed again would be anyone's before the test dials it, and another
// program's listener there would answer. Not copyable.
class RefusingPort {
 public:
  // Binds `host` (numeric) on a free port, or on `port`.
  explicit RefusingPort(const std::string& host = "127.0.0.1", int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(sa);
    if (fd_ >= 0 && inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // The refusing port; 0 when the address could not be bound.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;        // bound, never listening
  uint16_t port_ = 0;  // its port once bound
};

}  // namespace loopback_host

#endif  // TESTSUPPORT_LOOPBACK_HOST_H
