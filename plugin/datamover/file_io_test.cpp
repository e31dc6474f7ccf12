/*
 * Runs the shadow file operations and the asynchronous block pool against real files below a
 * scratch directory. The fixture redirects the module's base directory there before a test and
 * restores the default afterwards, so the tests share process-wide state and rely on running one
 * at a time. Single-file tests check return codes, then look at the disk through separate calls
 * such as lstat or a whole-file read. Pool tests go through taking a block, submitting it and
 * draining the file, with completions counted in static counters that must be reset first.
 */
#include "plugin/datamover/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plugin/datamover/file_io_testing.h"
#include "plugin/xcomm/dm_error.h"
#include "testsupport/file_testing.h"

namespace {

using dmio_testing::private_dir;

class FileIoTest : public ::testing::Test {
 protected:
  // The base directory must be set before anything is opened, because it affects only later opens.
  // dir_ is just a computed path at this point; the directory itself appears when a test opens a
  // file or makes it by hand.
  void SetUp() override {
    base_ = dmio_testing::make_scratch();
    DMIO_REQUIRE_SCRATCH(base_);
    file_io_set_base_dir(base_.c_str());
    dir_ = private_dir(base_);
  }
  // The default base is restored before the tree goes, so the module is not left pointing at a
  // removed directory.
  void TearDown() override {
    file_io_set_base_dir(nullptr);
    dmio_testing::remove_tree(base_);
  }
  // err starts at 1 so that the check for 0 proves file_io_open stored a result. A failed open is
  // only recorded here and the null pointer is returned, so callers need their own ASSERT before
  // using it.
  file_t* open_file(int hdr = 0, int flags = O_RDWR | O_CREAT) {
    int err = 1;
    file_t* f = file_io_open(hdr, flags, &err);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(err, 0);
    return f;
  }
  static std::string slurp(const std::string& path) { return korvane_test::read_whole_file(path); }

  std::string base_;
  std::string dir_;
};

TEST_F(FileIoTest, OpensUniqueFilesInAPrivateDirectory) {
  file_t* a = open_file();
  file_t* b = open_file();
  ASSERT_TRUE(a && b);
  std::string prefix = dir_ + "/shadow_";
  EXPECT_EQ(std::string(a->name).substr(0, prefix.size()), prefix);
  // The six extra characters are the unique suffix that replaces XXXXXX.
  EXPECT_EQ(strlen(a->name), prefix.size() + 6);
  EXPECT_STRNE(a->name, b->name);
  // The counter is process-wide, so the difference is exactly 1 only because nothing else opens a
  // file between the two calls.
  EXPECT_EQ(b->gen, a->gen + 1);
  EXPECT_EQ(a->ino, static_cast<uint64_t>(a->st.st_ino));
  EXPECT_EQ(a->swap_fd, -1);
  EXPECT_EQ(a->error.load(), 0);

  struct stat st;
  ASSERT_EQ(lstat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(a->st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_io_close(a), 0);
  EXPECT_EQ(file_io_close(b), 0);
}

TEST_F(FileIoTest, LooseDirectoryOfOursIsMadePrivate) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so chmod is needed to make the directory really open to
  // everyone before the module tightens it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  file_t* f = open_file();
  ASSERT_NE(f, nullptr);
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  file_io_close(f);
}

// A directory another user controls (a link to elsewhere, a file, someone
// else's directory) is never used.
TEST_F(FileIoTest, RefusesAnUnsafeShadowDirectory) {
  std::string elsewhere = base_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"symlink", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), dir_.c_str()), 0); }},
      {"regular file",
       [&] {
         int fd = open(dir_.c_str(), O_CREAT | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         close(fd);
       }},
      {"foreign owner",
       [&] {
         ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
         if (geteuid() == 0) {
           ASSERT_EQ(chown(dir_.c_str(), 12345, 12345), 0);
         }
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dmio_testing::remove_tree(dir_);
    // The link or regular file planted by the previous case must be gone before the next one is
    // planted at the same path. With nothing there, unlink just fails and the result is ignored.
    unlink(dir_.c_str());
    c.plant();
    // Only root can give the directory to another user. Without root it would still be ours and
    // the open would rightly succeed, so the case is skipped.
    if (std::string(c.what) == "foreign owner" && geteuid() != 0) continue;
    int err = 0;
    EXPECT_EQ(file_io_open(0, O_RDWR, &err), nullptr);
    EXPECT_EQ(err, FILE_ERR_OPEN);
  }
  // Nothing was created through the link.
  std::string ls = "ls -A '" + elsewhere + "' | wc -l";
  FILE* p = popen(ls.c_str(), "r");
  int n = -1;
  ASSERT_EQ(fscanf(p, "%d", &n), 1);
  pclose(p);
  EXPECT_EQ(n, 0);
}

TEST_F(FileIoTest, DirectTransfers) {
  file_t* f = open_file();
  ASSERT_NE(f, nullptr);
  const char msg[] = "shadow data";
  // The message is 12 bytes with its NUL, so writing it at offset 100 makes the file 112 bytes
  // long. A 64-byte read at 105 therefore returns 7.
  EXPECT_EQ(file_io_wrt(f, msg, 100, sizeof msg), static_cast<int>(sizeof msg));
  char buf[64] = {};
  EXPECT_EQ(file_io_rd(f, buf, 100, sizeof msg), static_cast<int>(sizeof msg));
  EXPECT_STREQ(buf, msg);
  // Short read at the end, nothing past it.
  EXPECT_EQ(file_io_rd(f, buf, 105, sizeof buf), static_cast<int>(sizeof msg) - 5);
  EXPECT_EQ(file_io_rd(f, buf, 1 << 20, sizeof buf), 0);
  // Refused arguments.
  EXPECT_EQ(file_io_wrt(f, msg, 0, -1), FILE_ERR_IO);
  EXPECT_EQ(f->error.load(), FILE_ERR_IO);
  // The error word keeps the first error, so it has to be cleared by hand before another failure
  // could be recorded.
  f->error = 0;
  EXPECT_EQ(file_io_rd(f, buf, -1, 4), FILE_ERR_IO);
  EXPECT_EQ(file_io_sync(f), 0);
  file_io_close(f);
}

TEST_F(FileIoTest, HeaderIsWrittenAtCloseOnlyWhenThereIsOne) {
  file_t* f = open_file(8, O_RDWR);
  ASSERT_NE(f, nullptr);
  // file_io_close frees the object, so the path is copied while the name is still valid.
  std::string path = f->name;
  memcpy(f->header, "HDR12345", 8);
  EXPECT_EQ(file_io_close(f), 0);
  EXPECT_EQ(slurp(path), "HDR12345");

  f = open_file(0, O_RDWR | O_CREAT);
  ASSERT_NE(f, nullptr);
  path = f->name;
  EXPECT_EQ(file_io_close(f), 0);
  EXPECT_EQ(slurp(path), "");
}

TEST_F(FileIoTest, SwapFileBesideTheFile) {
  file_t* f = open_file(0, O_RDWR | O_CREAT);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_io_anon_open(f), 0);
  EXPECT_GE(f->swap_fd, 0);
  EXPECT_EQ(file_io_anon_open(f), 0);  // already open
  struct stat st;
  EXPECT_EQ(stat((std::string(f->name) + ".swp").c_str(), &st), 0);
  // A name with no room for ".swp" is refused, not cut.
  char saved[sizeof f->name];
  memcpy(saved, f->name, sizeof saved);
  // The name becomes 252 characters; with the four of ".swp" it would need 256, above the limit of
  // 254.
  memset(f->name, 'a', FILE_IO_NAME_MAX - 2);
  f->name[FILE_IO_NAME_MAX - 2] = '\0';
  close(f->swap_fd);
  // With a descriptor still set, the call would return 0 as already open and never reach the
  // length check.
  f->swap_fd = -1;
  EXPECT_EQ(file_io_anon_open(f), FILE_ERR_NAMELEN);
  memcpy(f->name, saved, sizeof saved);
  file_io_close(f);
}

TEST_F(FileIoTest, DeleteStaysInsideThePrivateDirectory) {
  char dir[256];
  ASSERT_EQ(file_io_dir(dir, sizeof dir), 0);
  ASSERT_EQ(dir_, dir);
  std::string victim = base_ + "/victim";
  std::ofstream(victim) << "keep";
  std::string sub = dir_ + "/shadow/123srv";
  ASSERT_EQ(system(("mkdir -p '" + sub + "'").c_str()), 0);
  std::ofstream(sub + "/img.img") << "x";
  // The link leads back to the scratch directory, so "/link/victim" names the real victim while
  // its text lies inside the private directory. Comparing prefixes alone would let it through.
  ASSERT_EQ(symlink(base_.c_str(), (dir_ + "/link").c_str()), 0);

  struct Case {
    std::string path;
    int rc;
  };
  std::vector<Case> cases = {
      {victim, FILE_ERR_DELETE},
      {dir_ + "/../victim", FILE_ERR_DELETE},
      {dir_ + "/shadow/../../victim", FILE_ERR_DELETE},
      {dir_ + "/./x", FILE_ERR_DELETE},
      {dir_ + "//x", FILE_ERR_DELETE},
      {dir_, FILE_ERR_DELETE},
      {dir_ + "/", FILE_ERR_DELETE},
      {dir_ + "/link/victim", FILE_ERR_DELETE},  // through a link
      {dir_ + "-other/x", FILE_ERR_DELETE},
      {"relative/x", FILE_ERR_DELETE},
      {sub + "/missing", FILE_ERR_DELETE},
      {sub + "/img.img", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_io_delete(c.path.c_str()), c.rc);
  }
  EXPECT_EQ(file_io_delete(nullptr), FILE_ERR_DELETE);
  EXPECT_EQ(slurp(victim), "keep");

  // The emptied parents go, up to but not including the top.
  std::string top = dir_ + "/shadow";
  // The image was deleted by the last case above, so "123srv" is empty and is removed. The climb
  // then stops at the top, giving a count of 1.
  EXPECT_EQ(file_io_remove_dirs((sub + "/img.img").c_str(), top.c_str()), 1);
  struct stat st;
  EXPECT_NE(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(stat(top.c_str(), &st), 0);
  EXPECT_EQ(file_io_remove_dirs((base_ + "/x/y").c_str(), top.c_str()), FILE_ERR_DELETE);
  EXPECT_EQ(file_io_remove_dirs((dir_ + "/shadow/../x/y").c_str(), top.c_str()), FILE_ERR_DELETE);
}

TEST_F(FileIoTest, SubmitSynchronousAndAsynchronous) {
  file_t* f = open_file();
  ASSERT_NE(f, nullptr);
  file_aio_t blk;
  memset(&blk, 0, sizeof blk);
  std::vector<char> out(8192, 'q'), in(8192, 0);
  EXPECT_EQ(file_iosubmit(&blk, f, FILE_IO_WRITE | FILE_IO_SYNC, out.data(), 0, 4096), 4096);

  // Asynchronous write and read back; the caller collects the completion.
  ASSERT_EQ(file_iosubmit(&blk, f, FILE_IO_WRITE, out.data() + 4096, 4096, 4096), 0);
  const struct aiocb64* l[1] = {&blk.cb};
  while (aio_error64(&blk.cb) == EINPROGRESS) aio_suspend64(l, 1, nullptr);
  // aio_return64 may be called once per request, and only after it has left EINPROGRESS. After
  // that the same block can carry the read below.
  EXPECT_EQ(aio_return64(&blk.cb), 4096);
  ASSERT_EQ(file_iosubmit(&blk, f, FILE_IO_READ, in.data(), 0, 8192), 0);
  while (aio_error64(&blk.cb) == EINPROGRESS) aio_suspend64(l, 1, nullptr);
  EXPECT_EQ(aio_return64(&blk.cb), 8192);
  EXPECT_EQ(in, out);

  // Without the modifier bits, 0x22 leaves 2 and 0x03 leaves 3, neither of which is write (0) or
  // read (1).
  EXPECT_EQ(file_iosubmit(&blk, f, 0x22, in.data(), 0, 1), FILE_ERR_IO);
  EXPECT_EQ(file_iosubmit(&blk, f, 0x03, in.data(), 0, 1), FILE_ERR_IO);
  file_io_close(f);
}

// The pool's callback is a plain function pointer, so the counts are static. They are atomic
// because submitting threads may collect completions at the same time.
struct PoolCounter {
  static inline std::atomic<int> done{0};
  static inline std::atomic<int> failed{0};
  static void cb(file_aio_cb_t*, file_aio_t*, int err) {
    done++;
    if (err != 0) failed++;
  }
};

// More requests than blocks, from several threads: every request completes
// once, the pool ends with all blocks free, and the data lands.
TEST_F(FileIoTest, PoolUnderConcurrentSubmitters) {
  PoolCounter::done = 0;
  PoolCounter::failed = 0;
  file_aio_cb_t* cb = file_aio_init(3, PoolCounter::cb);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(file_aio_wait_done(cb, 3), 0);  // nothing pending

  file_t* f = open_file();
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 4, kPerThread = 16, kSz = 4096;
  std::vector<std::vector<char>> bufs(kThreads * kPerThread);
  for (size_t i = 0; i < bufs.size(); ++i) bufs[i].assign(kSz, static_cast<char>('a' + i % 26));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int k = t * kPerThread + i;
        // With 3 blocks for 64 requests, this call often has to wait for a completion, so
        // submitters also collect each other's finished requests.
        file_aio_t* a = file_get_aio(cb, f);
        ASSERT_NE(a, nullptr);
        // Request k writes its own 4096 bytes at k * 4096, so the threads never overlap, and bufs
        // outlives the transfers.
        ASSERT_EQ(file_aio_submit(cb, a, FILE_IO_WRITE, bufs[k].data(),
                                  static_cast<dmoff_t>(k) * kSz, kSz),
                  0);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Joining the threads only proves that everything was submitted; the counts below are final once
  // the file has been drained.
  EXPECT_EQ(file_aio_sync(cb, f), 0);
  EXPECT_EQ(f->aio_pend_cnt.load(), 0u);
  EXPECT_EQ(PoolCounter::done.load(), kThreads * kPerThread);
  EXPECT_EQ(PoolCounter::failed.load(), 0);

  // Synchronous submission through the pool returns the byte count.
  std::vector<char> in(kSz);
  file_aio_t* a = file_get_aio(cb, f);
  EXPECT_EQ(file_aio_submit(cb, a, FILE_IO_READ | FILE_IO_SYNC, in.data(), 5 * kSz, kSz), kSz);
  EXPECT_EQ(in, bufs[5]);
  EXPECT_EQ(file_aio_cleanup(cb), 0);
  file_io_close(f);
}

// A request that fails in the AIO thread sets the file's error word.
TEST_F(FileIoTest, FailedAsynchronousRequestSetsTheErrorWord) {
  PoolCounter::done = 0;
  PoolCounter::failed = 0;
  file_aio_cb_t* cb = file_aio_init(2, PoolCounter::cb);
  file_t* f = open_file();
  ASSERT_TRUE(cb && f);
  int real_fd = f->fd;
  // The directory descriptor lets the request be queued normally, so the failure shows up only at
  // completion.
  f->fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);  // reads give EISDIR
  char buf[512];
  file_aio_t* a = file_get_aio(cb, f);
  ASSERT_EQ(file_aio_submit(cb, a, FILE_IO_READ, buf, 0, sizeof buf), 0);
  // The drain returns 0 because waiting succeeded; the request's own failure is reported through
  // the callback and the error word.
  EXPECT_EQ(file_aio_sync(cb, f), 0);
  EXPECT_EQ(PoolCounter::failed.load(), 1);
  EXPECT_EQ(f->error.load(), FILE_ERR_AIO);
  close(f->fd);
  // The real descriptor goes back so that file_io_close closes the shadow file and not a number
  // already closed.
  f->fd = real_fd;
  EXPECT_EQ(file_aio_cleanup(cb), 0);
  file_io_close(f);
}

}  // namespace
