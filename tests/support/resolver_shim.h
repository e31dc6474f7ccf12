// Test support: the LD_PRELOAD value with which a test starts korvane-host
// or vexa-sim, so that the child's name lookups stay on the machine
// (tests/support/resolver_shim.c).
//
// A sanitizer runtime must come first in LD_PRELOAD: when this test program
// carries one, its file leads; an LD_PRELOAD the test inherited follows (a
// runtime already in it is not repeated); the shim comes last.
#ifndef KORVANE_TESTS_SUPPORT_RESOLVER_SHIM_H_
#define KORVANE_TESTS_SUPPORT_RESOLVER_SHIM_H_

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "testsupport/build_tree.h"

namespace resolver_shim {

// The file of the sanitizer runtime loaded into this process, or "", and
// the stem by which an inherited LD_PRELOAD names it under any path.
inline std::string SanitizerRuntime(std::string* stem) {
  const struct {
    const char* symbol;
    const char* stem;
  } runtimes[] = {{"__asan_init", "libasan"}, {"__tsan_init", "libtsan"}};
  for (const auto& r : runtimes) {
    void* address = dlsym(RTLD_DEFAULT, r.symbol);
    Dl_info info;
    if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
      std::string file = info.dli_fname;
      // A runtime linked statically lives in the program itself.
      if (file.find(".so") == std::string::npos) continue;
      *stem = r.stem;
      return file;
    }
  }
  return std::string();
}

inline std::string Preload() {
  const char* inherited = getenv("LD_PRELOAD");
  std::string rest = inherited == nullptr ? "" : inherited;
  std::string stem;
  std::string runtime = SanitizerRuntime(&stem);
  std::string out;
  if (!runtime.empty() && rest.find(stem) == std::string::npos) out = runtime;
  if (!rest.empty()) out += (out.empty() ? "" : ":") + rest;
  out += (out.empty() ? "" : ":") + std::string(KORVANE_RESOLVER_SHIM);
  return out;
}

// "LD_PRELOAD='...' ", to stand before one command of a shell line, so that
// the shell itself runs without it.
inline std::string ShellPrefix() { return "LD_PRELOAD='" + Preload() + "' "; }
}  // namespace resolver_shim

#endif  // KORVANE_TESTS_SUPPORT_RESOLVER_SHIM_H_
