// Where a test puts its scratch files: under $TMPDIR when it names an
// absolute path, else under /tmp. The build names a file system in memory
// there for every test it registers (KORVANE_TEST_TMPDIR in
// cmake/korvane.cmake): on the root file system each file the pools,
// simulators and crash runs created walked ext4's inode allocation past
// the files the tests before it had just removed, and each sync waited on
// the disk. The programs the tests start (vexa-sim, korvane-host, the
// plug-in's data mover) take the same variable. A case whose subject is a
// real disk (direct I/O, preallocation, what a sync leaves on the disk)
// takes its directory from a helper that asks for one (hx_disk_test's
// make_scratch, dmio_testing's), never from here.
#ifndef TESTSUPPORT_SCRATCH_DIR_H
#define TESTSUPPORT_SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace test_scratch {

// The scratch root without a trailing '/': $TMPDIR when absolute, else
// "/tmp".
inline std::string root() {
  const char* t = getenv("TMPDIR");
  std::string r = t != nullptr && t[0] == '/' ? t : "/tmp";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// "<root>/<name>": a file's path, or a template for mkdtemp and mkstemp
// (write into data(); the length stays).
inline std::string path(const std::string& name) { return root() + "/" + name; }

// A fresh directory "<root>/<prefix>XXXXXX" (mode 0700), "" when none
// could be made. The caller removes it.
inline std::string make_dir(const std::string& prefix) {
  std::string t = path(prefix + "XXXXXX");
  return mkdtemp(t.data()) != nullptr ? t : std::string();
}

// For a death test in gtest's "threadsafe" style, whose child runs the
// test again from its start (the fixture's set-up too) and dies without
// its tear-down: made before the EXPECT_DEATH, it points TMPDIR at a fresh
// directory while it lives, so that the child makes its scratch in there,
// and removes the directory with what the child left in it. Not for a test
// whose threads read the environment meanwhile.
class ChildScratch {
 public:
  ChildScratch() : dir_(make_dir("death-child-")) {
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (!dir_.empty()) setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ChildScratch() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ChildScratch(const ChildScratch&) = delete;
  ChildScratch& operator=(const ChildScratch&) = delete;

 private:
  std::string dir_;  // the children's TMPDIR, "" when none could be made
  std::string old_;  // TMPDIR before, when had_
  bool had_ = false;
};

}  // namespace test_scratch

#endif  // TESTSUPPORT_SCRATCH_DIR_H
