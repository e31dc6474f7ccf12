// The standard output of a shell command, for benchmarks that build their
// input with the system's archivers; empty when it cannot be started.
#pragma once

#include <cstdio>
#include <string>

namespace bench_support {

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  static char buf[1 << 20];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace bench_support
