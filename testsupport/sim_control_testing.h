// A client of vexa-sim's control port for tests: request lines out, one
// answer line back for each, and the "stats" line taken apart. Standard
// library and POSIX only. Header-only.
#ifndef TESTSUPPORT_SIM_CONTROL_TESTING_H
#define TESTSUPPORT_SIM_CONTROL_TESTING_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test_sim {

// Sends every line on one connection and reads one answer line for each
// (newlines dropped). Fewer answers than lines when the connection failed
// or closed early; none when nothing listens at host:port.
inline std::vector<std::string> control_requests(const std::string& host, uint16_t port,
                                                 const std::vector<std::string>& lines) {
  std::vector<std::string> answers;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answers;
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return answers;
  }
  FILE* in = fdopen(dup(fd), "r");
  for (const std::string& line : lines) {
    const std::string out = line + "\n";
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    std::string answer;
    int c = 0;
    while (in != nullptr && (c = fgetc(in)) != EOF && c != '\n') answer += static_cast<char>(c);
    if (c == EOF) break;
    answers.push_back(answer);
  }
  if (in != nullptr) fclose(in);
  close(fd);
  return answers;
}

// One request's answer line; "" when none came.
inline std::string control_request(const std::string& host, uint16_t port,
                                   const std::string& line) {
  std::vector<std::string> a = control_requests(host, port, {line});
  return a.empty() ? "" : a[0];
}

// The "stats" answer: engine=E stores=N blobs=N blocklets=N unique_bytes=N
// disk_bytes=N, then the program's further " key=value" fields (see
// fields_of).
struct SimStats {
  bool ok = false;  // the answer had this form
  std::string engine;
  uint64_t stores = 0;
  uint64_t blobs = 0;
  uint64_t blocklets = 0;
  uint64_t unique_bytes = 0;
  uint64_t disk_bytes = 0;  // what the stores take on disk (0 in memory)
};

inline SimStats parse_stats(const std::string& line) {
  SimStats s;
  char engine[32] = {};
  unsigned long long st = 0, b = 0, bl = 0, u = 0;
  int used = 0;
  if (sscanf(line.c_str(), "engine=%31s stores=%llu blobs=%llu blocklets=%llu unique_bytes=%llu%n",
             engine, &st, &b, &bl, &u, &used) == 5 &&
      (static_cast<size_t>(used) == line.size() || line[static_cast<size_t>(used)] == ' ')) {
    s = SimStats{true, engine, st, b, bl, u, 0};
    unsigned long long d = 0;
    if (sscanf(line.c_str() + used, " disk_bytes=%llu", &d) == 1) s.disk_bytes = d;
  }
  return s;
}

// The "key=value" words of an answer line, by key (a word without '=' is
// left out).
inline std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(start, end - start);
    const size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// A "blob" answer with its header flags cut to the corrupt bit
// (flags=0x0 or flags=0x1): the local engine's BLOBs carry flags of their
// making (non-linear, full hash...) that the in-memory engine's have not.
inline std::string corrupt_flag_only(const std::string& line) {
  const size_t at = line.find(" flags=0x");
  if (at == std::string::npos) return line;
  const unsigned long flags = strtoul(line.c_str() + at + 9, nullptr, 16);
  return line.substr(0, at) + ((flags & 1u) != 0 ? " flags=0x1" : " flags=0x0");
}

inline SimStats sim_stats(const std::string& host, uint16_t port) {
  return parse_stats(control_request(host, port, "stats"));
}

}  // namespace test_sim

#endif  // TESTSUPPORT_SIM_CONTROL_TESTING_H
