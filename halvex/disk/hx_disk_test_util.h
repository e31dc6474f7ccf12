// Test helpers of the file layer (included by its tests only): a scratch
// directory on a real disk under /var/tmp or in memory, removed
// afterwards, and small file makers.
#ifndef HALVEX_DISK_HX_DISK_TEST_UTIL_H
#define HALVEX_DISK_HX_DISK_TEST_UTIL_H

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_log.h"

namespace hx_disk_test {

inline bool on_tmpfs(const std::string& path) {
  struct statfs s;
  return statfs(path.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
}

// A fresh directory under /var/tmp (its text without trailing '/'), or ""
// when /var/tmp is tmpfs: the caller skips.
inline std::string make_scratch() {
  if (on_tmpfs("/var/tmp")) return "";
  char templ[] = "/var/tmp/hx_disk_XXXXXX";
  if (mkdtemp(templ) == nullptr) return "";
  chmod(templ, 0755);  // children running as nobody look inside
  return templ;
}

// A fresh directory in memory (/dev/shm, when it is tmpfs), else what
// make_scratch gives. For a test that needs only the names and contents of
// files: the crash runs (the harness rebuilds a power cut's image itself
// and counts syncs at the seam), fuzz rounds and the structures' own
// cases. A real disk made every sync a journal commit: the crash runs
// sync hundreds of times, and there it cost the larger part of their
// time. A test about the disk itself (direct I/O, allocation sizes,
// another file system) keeps make_scratch.
// $TMPDIR comes first when it is a tmpfs (the tests' scratch root,
// testsupport/scratch_dir.h, which a death test's child is pointed at).
inline std::string make_memory_scratch() {
  const char* env = getenv("TMPDIR");
  std::string base = env != nullptr && env[0] == '/' && on_tmpfs(env) ? env : "/dev/shm";
  if (!on_tmpfs(base)) return make_scratch();
  std::string templ = base + "/hx_disk_XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return "";
  chmod(templ.c_str(), 0755);  // children running as nobody look inside
  return templ;
}

inline void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

inline void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists_nofollow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Fixture: a scratch directory in dir_ (skipped on tmpfs-only machines).
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch();
    if (dir_.empty()) GTEST_SKIP() << "/var/tmp is not on a real disk; file-layer tests skipped";
  }
  void TearDown() override {
    // Every directory a test makes belongs to the user running it, so the
    // whole tree can be removed whatever modes the test gave it.
    if (!dir_.empty()) remove_tree(dir_);
  }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string dir_;
};

// Fixture: a scratch directory in memory in dir_ (make_memory_scratch).
class MemoryScratchTest : public ScratchTest {
 protected:
  void SetUp() override {
    dir_ = make_memory_scratch();
    if (dir_.empty()) GTEST_SKIP() << "no scratch directory in memory or on a real disk";
  }
};

// A log whose every message is kept (level and text).
class CapturedLog {
 public:
  CapturedLog() : lg_(log_create(nullptr, nullptr, nullptr)) {
    log_set_callback(lg_, &record, this);
  }
  ~CapturedLog() { log_destroy(lg_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  log_object* get() { return lg_; }
  // True when a message at `level` contains `part`.
  bool has(u32 level, const std::string& part) const {
    for (const auto& l : lines_)
      if (l.first == level && l.second.find(part) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::pair<u32, std::string>>& lines() const { return lines_; }

 private:
  static void record(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                     const char* message) {
    static_cast<CapturedLog*>(arg)->lines_.emplace_back(level, message);
  }
  log_object* lg_;
  std::vector<std::pair<u32, std::string>> lines_;
};

// Runs fn in a forked child as the user nobody (65534) and returns its exit
// status (fn's result), or -1 when the child died otherwise.
template <class F>
int run_as_nobody(F&& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace hx_disk_test

#endif
