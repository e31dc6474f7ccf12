// Paths of the programs and modules a test runs, found in the build tree at
// run time. The build names them relative to the tree's root
// (KORVANE_TEST_PROGRAM_DIR, the test program's own folder, and the
// relative paths in macros such as VEXA_SIM_TOOL): an absolute path in a
// compile line differs from clone to clone and made ccache miss every
// test unit that carried one. Header-only, the standard library only.
#ifndef TESTSUPPORT_BUILD_TREE_H
#define TESTSUPPORT_BUILD_TREE_H

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace korvane_test {

// The build tree's root: this program's folder, less the folder the build
// put it in (KORVANE_TEST_PROGRAM_DIR, relative to the root).
inline std::filesystem::path build_root() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
#ifdef KORVANE_TEST_PROGRAM_DIR
  for (const auto& part : std::filesystem::path(KORVANE_TEST_PROGRAM_DIR)) {
    if (!part.empty() && part != ".") dir = dir.parent_path();
  }
#endif
  return dir;
}

// `relative` (to the build tree's root) as an absolute path. The text lives
// as long as the program, so it may stand where a string literal stood.
inline const char* built(const char* relative) {
  static const std::filesystem::path root = build_root();
  static std::mutex mu;
  static std::deque<std::string> paths;
  const std::string path = (root / relative).lexically_normal().string();
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& known : paths) {
    if (known == path) return known.c_str();
  }
  return paths.emplace_back(path).c_str();
}

}  // namespace korvane_test

// The build gives a test program the paths it needs as NAME_REL (relative
// to the root); the test names them NAME, an absolute path. A file that
// uses NAME without this header fails to compile rather than run a
// relative path from wherever it stands.
#ifdef VEXA_SIM_TOOL_REL
#define VEXA_SIM_TOOL korvane_test::built(VEXA_SIM_TOOL_REL)
#endif
#ifdef KORVANE_SIM_TOOL_REL
#define KORVANE_SIM_TOOL korvane_test::built(KORVANE_SIM_TOOL_REL)
#endif
#ifdef KORVANE_HOST_TOOL_REL
#define KORVANE_HOST_TOOL korvane_test::built(KORVANE_HOST_TOOL_REL)
#endif
#ifdef KORVANE_MT_LIB_REL
#define KORVANE_MT_LIB korvane_test::built(KORVANE_MT_LIB_REL)
#endif
#ifdef KORVANE_ST_LIB_REL
#define KORVANE_ST_LIB korvane_test::built(KORVANE_ST_LIB_REL)
#endif
#ifdef KORVANE_RESOLVER_SHIM_REL
#define KORVANE_RESOLVER_SHIM korvane_test::built(KORVANE_RESOLVER_SHIM_REL)
#endif
#ifdef HX_TEST_SERVER_REL
#define HX_TEST_SERVER korvane_test::built(HX_TEST_SERVER_REL)
#endif
#ifdef KORVANE_FAILPOINT_FIXTURE_REL
#define KORVANE_FAILPOINT_FIXTURE korvane_test::built(KORVANE_FAILPOINT_FIXTURE_REL)
#endif
#ifdef KORVANE_FAILPOINT_FIXTURE_NOENTRY_REL
#define KORVANE_FAILPOINT_FIXTURE_NOENTRY korvane_test::built(KORVANE_FAILPOINT_FIXTURE_NOENTRY_REL)
#endif
#ifdef HX_SEER_TEST_LIBRARY_REL
#define HX_SEER_TEST_LIBRARY korvane_test::built(HX_SEER_TEST_LIBRARY_REL)
#endif

#endif  // TESTSUPPORT_BUILD_TREE_H
