// A loopback address of a test's own, picked at run time, for a simulator
// whose ports are fixed: the plug-in dials the message service on port
// 10002 and the block store on port 1062 of the server's host, so a
// simulator serving it cannot take a free port. An address named in the
// source is shared by every run of the test on the machine (and by
// anything else that picked it): two runs side by side, or a demo, make
// one of them fail. A random address of 127.0.0.0/8 whose ports bind now is
// another run's with odds of about one in sixteen million.
#ifndef KORVANE_TESTS_SUPPORT_LOOPBACK_HOST_H_
#define KORVANE_TESTS_SUPPORT_LOOPBACK_HOST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <random>
#include <string>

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
// when a hundred draws found none.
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

}  // namespace loopback_host

#endif  // KORVANE_TESTS_SUPPORT_LOOPBACK_HOST_H_
