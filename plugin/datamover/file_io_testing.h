// Test support for the file layer and the page cache: a scratch directory on
// a real disk file system. tmpfs is avoided on purpose: POSIX AIO and short
// reads behave differently there than on the ext4 the plug-in runs on.
#pragma once

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>

#include "plugin/datamover/file_io.h"

namespace dmio_testing {

inline bool on_tmpfs(const std::string& dir) {
  struct statfs s;
  return statfs(dir.c_str(), &s) != 0 || s.f_type == TMPFS_MAGIC;
}

// Makes a fresh directory under /var/tmp, else under the working directory
// (the build tree); empty when both are tmpfs.
inline std::string make_scratch() {
  for (const char* base : {"/var/tmp", "."}) {
    if (on_tmpfs(base)) continue;
    std::string tmpl = std::string(base) + "/dmio-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) continue;
    if (tmpl[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) continue;
      tmpl = std::string(cwd) + tmpl.substr(1);
    }
    return tmpl;
  }
  return "";
}

inline void remove_tree(const std::string& dir) {
  if (dir.empty()) return;
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
}

// The private directory the file layer makes under `base`.
inline std::string private_dir(const std::string& base) {
  return base + "/dm-" + std::to_string(geteuid());
}

}  // namespace dmio_testing

// Skips the test when no disk file system is available.
#define DMIO_REQUIRE_SCRATCH(dir)                                      \
  do {                                                                 \
    if ((dir).empty())                                                 \
      GTEST_SKIP() << "no non-tmpfs directory (/var/tmp or the build " \
                      "tree) for AIO tests";                           \
  } while (0)
