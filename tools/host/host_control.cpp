// korvane-host's client of vexa-sim's control port. See host_control.h.
#include "tools/host/host_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane_host {

namespace {

constexpr int kAnswerTimeoutMs = 10000;  // a simulator that says nothing this long is gone
constexpr size_t kMaxAnswer = 4096;      // longer than any answer line the simulator gives

}  // namespace

// Each request opens its own connection and closes it on every path out once the socket exists.
// *answer is written only on success.
bool control_request(const std::string& host, uint16_t port, const std::string& request,
                     std::string* answer, std::string* why) {
  const std::string where = host + ":" + std::to_string(port);
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton takes dotted IPv4 only and resolves no names. It runs before the socket exists, so
  // this return has nothing to close.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    *why = "control port " + where + ": not a numeric address";
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    *why = "control port " + where + ": " + strerror(errno);
    // The message is built first because close() may change errno. fd is negative when socket()
    // itself failed.
    if (fd >= 0) close(fd);
    return false;
  }
  const std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    // send() may take only part of the line, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "control port " + where + ": " + strerror(errno);
      close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      *why = "control port " + where + ": no answer to \"" + request + "\"";
      close(fd);
      return false;
    }
    char buf[512];
    // A failed poll takes the same path as a failed recv; a recv of 0 means the peer closed.
    const ssize_t n = ready < 0 ? -1 : recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "control port " + where + ": closed before answering \"" + request + "\"";
      close(fd);
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
    // The line may arrive in pieces, so the whole of what has gathered is searched. Bytes after
    // the newline are dropped.
    const size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      got.resize(nl);
      break;
    }
    if (got.size() > kMaxAnswer) {
      *why = "control port " + where + ": answer longer than " + std::to_string(kMaxAnswer);
      close(fd);
      return false;
    }
  }
  close(fd);
  // rfind from position 0 tests the prefix only, so "error: " later in an answer does no harm.
  if (got.rfind("error: ", 0) == 0) {
    *why = "control port " + where + " answered \"" + got + "\" to \"" + request + "\"";
    return false;
  }
  *answer = got;
  return true;
}

}  // namespace korvane_host
