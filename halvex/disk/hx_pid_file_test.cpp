// PID files across forked processes: first locker 2, second 1 with the
// first's pid, free again when the holder exits; hostile contents and a
// planted link; a second lock inside the holding process; the release with
// delete while another process waits for the lock; a lock taken on a file
// the path no longer names.
#include "halvex/disk/hx_pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"

namespace {

using hx_disk_test::read_text;
using hx_disk_test::write_text;

// A child process driven through two pipes: it reports one word, then
// waits for the parent's word before going on.
class Child {
 public:
  template <class F>
  explicit Child(F&& body) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      auto report = [&](u32 word) { (void)!write(up[1], &word, sizeof word); };
      auto wait_go = [&] {
        u32 word;
        (void)!read(down[0], &word, sizeof word);
      };
      _exit(body(report, wait_go));
    }
    close(up[1]);
    close(down[0]);
    from_ = up[0];
    to_ = down[1];
  }
  u32 read_word() {
    u32 word = 0xFFFFFFFF;
    EXPECT_EQ(read(from_, &word, sizeof word), static_cast<ssize_t>(sizeof word));
    return word;
  }
  void go() {
    u32 word = 1;
    EXPECT_EQ(write(to_, &word, sizeof word), static_cast<ssize_t>(sizeof word));
  }
  int join() {
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
};

using PidFileTest = hx_disk_test::ScratchTest;

TEST_F(PidFileTest, FirstLocksSecondSeesTheHolderThenItIsFreeAgain) {
  std::string path = p("server.pid");
  Child holder([&](auto report, auto wait_go) {
    u32 status = 9, pid = 0;
    file_object* f = nullptr;
    u64 es = pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f);
    report(es == 0 ? status : 100);
    wait_go();
    return 0;  // exits without unlocking
  });
  ASSERT_EQ(holder.read_word(), PID_FILE_LOCKED);
  std::string content = read_text(path);
  ASSERT_EQ(content.size(), PID_FILE_SIZE);
  EXPECT_EQ(std::string(content.c_str()), std::to_string(holder.pid()));
  EXPECT_EQ(content.find_first_not_of('\0', std::strlen(content.c_str())), std::string::npos);
  u32 status = 9, pid = 0;
  file_object* f = nullptr;
  ASSERT_EQ(pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f), 0u);
  EXPECT_EQ(status, PID_FILE_HELD);
  EXPECT_EQ(pid, static_cast<u32>(holder.pid()));
  EXPECT_EQ(f, nullptr);
  holder.go();
  EXPECT_EQ(holder.join(), 0);
  ASSERT_EQ(pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f), 0u);
  EXPECT_EQ(status, PID_FILE_LOCKED);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(read_text(path).c_str()), std::to_string(getpid()));
  EXPECT_EQ(pid_file_unlock_and_delete(nullptr, 0, f), 0u);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(path));
}

TEST_F(PidFileTest, ContentsOfAFileHeldElsewhere) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);  // its pid now names no process
  struct Case {
    std::string content;
    u32 status;         // when no error
    const char* error;  // else the first message
  } cases[] = {
      {"abc", 0, "Bad decimal constant."},
      {"0", 0, "Process id out of range."},
      {"4294967295", 0, "Process id out of range."},
      {"2147483648", 0, "Process id out of range."},
      {"-1", 0, "Bad decimal constant."},
      {"", 0, "Empty decimal constant."},
      {std::to_string(gone) + "\nrest", PID_FILE_GONE, nullptr},
      {"1", PID_FILE_HELD, nullptr},  // init exists
  };
  std::string path = p("held.pid");
  for (const Case& c : cases) {
    write_text(path, c.content);
    Child locker([&](auto report, auto wait_go) {
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      report(fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0);
      wait_go();
      return 0;
    });
    ASSERT_EQ(locker.read_word(), 1u);
    u32 status = 9, pid = 0;
    file_object* f = nullptr;
    u64 es = pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f);
    if (c.error != nullptr) {
      ASSERT_NE(es, 0u) << c.content;
      EXPECT_STREQ(es_message(es, 0), c.error) << c.content;
      EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error parsing PID from PID file.");
      EXPECT_EQ(status, PID_FILE_FAILED);
      es_free(es);
    } else {
      ASSERT_EQ(es, 0u) << c.content;
      EXPECT_EQ(status, c.status) << c.content;
    }
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(read_text(path), c.content);  // a reader never writes
    locker.go();
    locker.join();
  }
}

TEST_F(PidFileTest, PlantedLinkIsRefusedAndItsTargetUntouched) {
  write_text(p("victim"), "do not overwrite");
  symlink(p("victim").c_str(), p("link.pid").c_str());
  u32 status = 9, pid = 0;
  file_object* f = nullptr;
  u64 es = pid_file_lock(nullptr, 0, p("link.pid").c_str(), &status, &pid, &f);
  ASSERT_NE(es, 0u);
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error opening PID file.");
  es_free(es);
  EXPECT_EQ(status, PID_FILE_FAILED);
  EXPECT_EQ(read_text(p("victim")), "do not overwrite");
  mkdir(p("dir.pid").c_str(), 0755);
  es = pid_file_lock(nullptr, 0, p("dir.pid").c_str(), &status, &pid, &f);
  EXPECT_NE(es, 0u);
  es_free(es);
}

TEST_F(PidFileTest, SecondLockInTheHoldingProcessKeepsTheLock) {
  std::string path = p("self.pid");
  u32 status = 9, pid = 0;
  file_object* f = nullptr;
  ASSERT_EQ(pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f), 0u);
  ASSERT_EQ(status, PID_FILE_LOCKED);
  file_object* again = nullptr;
  ASSERT_EQ(pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &again), 0u);
  EXPECT_EQ(status, PID_FILE_HELD);
  EXPECT_EQ(pid, static_cast<u32>(getpid()));
  // Another process still finds the lock held by us.
  Child other([&](auto report, auto) {
    u32 s = 9, q = 0;
    file_object* g = nullptr;
    u64 es = pid_file_lock(nullptr, 0, path.c_str(), &s, &q, &g);
    report(es == 0 && s == PID_FILE_HELD && q == static_cast<u32>(getppid()) ? 1 : 0);
    return 0;
  });
  EXPECT_EQ(other.read_word(), 1u);
  other.join();
  EXPECT_EQ(pid_file_unlock(nullptr, 0, f), 0u);
  EXPECT_TRUE(hx_disk_test::exists_nofollow(path));  // unlock alone keeps the file
}

TEST_F(PidFileTest, ReleaseWithDeleteWhileAnotherProcessWaits) {
  std::string path = p("wait.pid");
  u32 status = 9, pid = 0;
  file_object* f = nullptr;
  ASSERT_EQ(pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f), 0u);
  ASSERT_EQ(status, PID_FILE_LOCKED);
  Child waiter([&](auto report, auto wait_go) {
    int fd = open(path.c_str(), O_RDWR);
    report(fd >= 0 ? 1 : 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLKW, &fl) != 0) return 2;
    struct stat st;
    fstat(fd, &st);
    report(static_cast<u32>(st.st_nlink));  // the file it won is already unlinked
    wait_go();
    return 0;
  });
  ASSERT_EQ(waiter.read_word(), 1u);
  ASSERT_EQ(pid_file_unlock_and_delete(nullptr, 0, f), 0u);
  EXPECT_EQ(waiter.read_word(), 0u);
  // The waiter holds a lock on the old file only: the path is free.
  ASSERT_EQ(pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f), 0u);
  EXPECT_EQ(status, PID_FILE_LOCKED);
  waiter.go();
  EXPECT_EQ(waiter.join(), 0);
  EXPECT_EQ(pid_file_unlock_and_delete(nullptr, 0, f), 0u);
}

// Between the open and the lock, the path is made to name a new file, as
// a holder's release (unlink, then unlock) and a third process's lock leave
// it. `left` is how many more times to do so.
void replace_file(void* arg, const char* path) {
  u32* left = static_cast<u32*>(arg);
  if (*left == 0) return;
  --*left;
  EXPECT_EQ(unlink(path), 0);
  write_text(path, "");
}

TEST_F(PidFileTest, LockOnAFileNoLongerAtThePathIsTakenAgain) {
  std::string path = p("replaced.pid");
  u32 left = 1;
  pid_file_set_lock_hook(replace_file, &left);
  u32 status = 9, pid = 0;
  file_object* f = nullptr;
  ASSERT_EQ(pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f), 0u);
  pid_file_set_lock_hook(nullptr, nullptr);
  ASSERT_EQ(status, PID_FILE_LOCKED);
  EXPECT_EQ(left, 0u);
  struct stat locked, named;
  ASSERT_EQ(fstat(file_get_descriptor(f), &locked), 0);
  ASSERT_EQ(lstat(path.c_str(), &named), 0);
  EXPECT_EQ(locked.st_ino, named.st_ino);
  EXPECT_GT(locked.st_nlink, 0u);
  const std::string text = read_text(path);
  EXPECT_EQ(text.substr(0, text.find('\0')), std::to_string(getpid()));
  EXPECT_EQ(pid_file_unlock_and_delete(nullptr, 0, f), 0u);
}

TEST_F(PidFileTest, FileReplacedAtEveryAttemptIsNotLocked) {
  std::string path = p("churn.pid");
  u32 left = 1000;
  pid_file_set_lock_hook(replace_file, &left);
  u32 status = 9, pid = 0;
  file_object* f = nullptr;
  u64 es = pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f);
  pid_file_set_lock_hook(nullptr, nullptr);
  ASSERT_NE(es, 0u);
  ASSERT_EQ(es_count(es), 2u);
  EXPECT_EQ(std::string(es_message(es, 0)),
            "PID file \"" + path + "\" was replaced at every attempt to lock it.");
  EXPECT_STREQ(es_message(es, 1), "Error locking PID file.");
  es_free(es);
  EXPECT_EQ(status, PID_FILE_FAILED);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(1000u - left, 16u);
  // Nothing of this process holds the path now.
  ASSERT_EQ(pid_file_lock(nullptr, 0, path.c_str(), &status, &pid, &f), 0u);
  EXPECT_EQ(status, PID_FILE_LOCKED);
  EXPECT_EQ(pid_file_unlock_and_delete(nullptr, 0, f), 0u);
}

}  // namespace
