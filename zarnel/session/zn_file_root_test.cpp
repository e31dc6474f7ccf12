// Paths a peer names, against a root laid out in a fresh directory: what is
// opened, what is refused and with which text.
#include "zarnel/session/zn_file_root.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/session/zn_session_testing.h"
#include "testsupport/scratch_dir.h"

// A file system that refuses O_DIRECT, for one test: openat, replaced for
// this test program (its definition takes precedence over the C library's),
// fails such opens with EINVAL while the switch is on.
namespace {
// Starts false, so opens pass through to the C library; the openat below reads it on each call.
std::atomic<bool> file_root_refuses_direct{false};
}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
  using openat_fn = int (*)(int, const char*, int, ...);
  // RTLD_NEXT finds the definition after this program's own. Calling openat by name here would
  // recurse. Being static, the lookup happens once.
  static const openat_fn real = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  // The refusal comes before the real call, so a refused open with O_CREAT leaves no file behind
  // and the retry without O_DIRECT is the one that creates it.
  if (file_root_refuses_direct && (flags & O_DIRECT)) {
    errno = EINVAL;
    return -1;
  }
  return real(dir, path, flags, mode);
}

namespace {

using zn_session_testing::text_of;

// Gives each test a fresh directory holding the root "files/" and, beside it, a file the root must
// not reach. Escapes therefore aim at a file that exists and could be read, so a refusal cannot be
// mistaken for a missing target.
class FileRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so base_ may be copied from the pattern only after the
    // call.
    std::string pattern = test_scratch::path("zn_file_root_XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ + "/files/";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "sub").c_str(), 0700), 0);
    write(root_ + "sub/data", "inside");
    write(base_ + "/outside", "outside");
    // The two links cover both places a link can stand: "link" as the last component, and
    // "dirlink" as a directory in the middle, which leads to the parent of the root.
    ASSERT_EQ(symlink((base_ + "/outside").c_str(), (root_ + "link").c_str()), 0);
    ASSERT_EQ(symlink(base_.c_str(), (root_ + "dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "fifo").c_str(), 0600), 0);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so "dirlink" pointing
  // back at base_ causes no loop.
  void TearDown() override { std::filesystem::remove_all(base_); }

  static void write(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The leading :: is needed because the fixture's own write hides the system call of that name.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  // Opens and reads the file whole; "" on refusal (*error gets its text).
  std::string open_read(const std::string& path, std::string* error) {
    int fd = -1;
    *error = text_of(
        zn_file_root_open(root_.c_str(), path.c_str(), path.size(), ZN_FILE_ROOT_READ, &fd));
    // A refusal leaves fd at -1, so this tells "not opened" apart from a file that was opened and
    // is empty.
    if (fd < 0) return "";
    char b[64];
    const ssize_t n = read(fd, b, sizeof b);
    close(fd);
    return std::string(b, n > 0 ? n : 0);
  }

  std::string base_;  // the fresh directory
  std::string root_;  // base_/files/, the FileWriteRoot
};

// Runs each path through a read open and compares both the bytes and the error text.
// "/filesx/data" shares the letters of the root but not its closing slash, and "sub" passes the
// text check and opens as a directory before the type check refuses it.
TEST_F(FileRoot, ReadsOnlyRegularFilesBeneathTheRoot) {
  const std::string why = "11: The path \"";
  struct Case {
    std::string path;
    std::string content;  // read when opened
    std::string refusal;  // the end of the error text; "" when opened
  } cases[] = {
      {root_ + "sub/data", "inside", ""},
      {root_ + "link", "", "it is a symbolic link."},
      {root_ + "dirlink/outside", "", "a directory on it is a symbolic link or not a directory."},
      {root_ + "sub/../sub/data", "", "it has an empty, \".\" or \"..\" component."},
      {root_ + "sub/./data", "", "it has an empty, \".\" or \"..\" component."},
      {root_ + "sub//data", "", "it has an empty, \".\" or \"..\" component."},
      {root_ + "sub/", "", "it has an empty, \".\" or \"..\" component."},
      {root_ + "..", "", "it has an empty, \".\" or \"..\" component."},
      {root_, "", "it names no file beneath the FileWriteRoot."},
      {base_ + "/outside", "", "it is not beneath the FileWriteRoot."},
      {base_ + "/filesx/data", "", "it is not beneath the FileWriteRoot."},
      {"sub/data", "", "it is not absolute."},
      {"-", "", "standard input and output are refused."},
      {root_ + "fifo", "", "it is not a regular file."},
      {root_ + "sub", "", "it is not a regular file."},
      {root_ + "sub/absent", "", "opening failed: No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(open_read(c.path, &error), c.content);
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(error.rfind(why + c.path + "\" cannot be used: ", 0), 0u) << error;
      // The minimum keeps the start of substr from wrapping below zero. With an error of 10 bytes
      // and an expected ending of 25 it starts at 0, compares the whole error and fails with a
      // readable difference.
      EXPECT_EQ(error.substr(error.size() - std::min(error.size(), c.refusal.size())), c.refusal);
    }
  }
}

TEST_F(FileRoot, RefusesLongPathsEarlyNulsAndNoRoot) {
  // Longer than the limit by exactly the length of the root.
  const std::string long_path = root_ + std::string(ZN_FILE_ROOT_PATH_LIMIT, 'a');
  int fd = -1;
  // The first 14 characters are the code and the opening words up to the quote, so 16 reach two
  // bytes into the path. The message cuts long paths to 64 bytes, so the full text cannot be
  // compared.
  EXPECT_EQ(text_of(zn_file_root_open(root_.c_str(), long_path.c_str(), long_path.size(),
                                      ZN_FILE_ROOT_READ, &fd))
                .substr(0, 16),
            "11: The path \"" + long_path.substr(0, 2));
  EXPECT_NE(text_of(zn_file_root_check(root_.c_str(), long_path.c_str(), long_path.size()))
                .find("bytes is longer than 4096 bytes."),
            std::string::npos);
  // Exactly 4096 bytes, which shows that the limit itself is allowed. Only the text check is run,
  // because a single component this long exceeds what common file systems take as a name.
  const std::string at_limit = root_ + std::string(ZN_FILE_ROOT_PATH_LIMIT - root_.size(), 'a');
  EXPECT_EQ(text_of(zn_file_root_check(root_.c_str(), at_limit.c_str(), at_limit.size())), "");
  // size() counts the NUL and the "x" while strlen stops after "data", so the two lengths differ
  // by 2.
  const std::string nul = root_ + "sub/data" + std::string(1, '\0') + "x";
  EXPECT_NE(text_of(zn_file_root_check(root_.c_str(), nul.c_str(), nul.size())).find("NUL"),
            std::string::npos);
  const std::string data = root_ + "sub/data";
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(text_of(zn_file_root_open(none, data.c_str(), data.size(), ZN_FILE_ROOT_READ, &fd)),
              "11: The path \"" + data + "\" cannot be used: no FileWriteRoot is configured.");
    EXPECT_EQ(fd, -1);
  }
}

// Covers write mode: a missing file is created and can be read back through the root, while links
// and the FIFO are refused.
TEST_F(FileRoot, CreatesPrivateFilesAndNeverWritesThroughALink) {
  const std::string fresh = root_ + "sub/fresh";
  int fd = -1;
  ASSERT_EQ(text_of(zn_file_root_open(root_.c_str(), fresh.c_str(), fresh.size(),
                                      ZN_FILE_ROOT_WRITE, &fd)),
            "");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "new", 3), 3);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // A usual umask such as 022 takes nothing away from 0600, so the mode can be compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The link's target outside keeps its bytes; the FIFO opens no writer.
  for (const std::string& path : {root_ + "link", root_ + "dirlink/outside", root_ + "fifo"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(text_of(zn_file_root_open(root_.c_str(), path.c_str(), path.size(),
                                        ZN_FILE_ROOT_WRITE, &fd)),
              "");
    // Before the first turn fd still holds the number of the closed descriptor, so -1 shows that
    // the refusal itself resets it.
    EXPECT_EQ(fd, -1);
  }
  std::string error;
  EXPECT_EQ(open_read(root_ + "sub/fresh", &error), "new");
  const int outside = open((base_ + "/outside").c_str(), O_RDONLY);
  char b[16];
  // Seven bytes is the length of "outside", so the refused write opens neither emptied nor
  // extended it.
  EXPECT_EQ(read(outside, b, sizeof b), 7);
  close(outside);
}

// Direct opens as file_open's FILE_DIRECT: the same alignment where the
// file system takes O_DIRECT, an ordinary descriptor (alignment 0) where it
// refuses, and in both cases bytes in and out through the file object, an
// odd tail too.
TEST_F(FileRoot, DirectOpensFallBackWhereTheFileSystemRefuses) {
  // The expected alignment is measured through file_open on the same file system, so the test
  // holds whether or not that file system takes O_DIRECT.
  file_object* reference = nullptr;
  const std::string probe = root_ + "sub/data";
  ASSERT_EQ(text_of(file_open(&reference, probe.c_str(), FILE_RDONLY | FILE_BINARY | FILE_DIRECT)),
            "");
  const u64 alignment = file_get_direct_alignment(reference);
  ASSERT_EQ(file_close(reference), 0u);
  // Three whole blocks and an odd tail, 12293 bytes in all.
  const std::string data(3 * 4096 + 5, 'd');
  for (const bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "refusing" : "taking");
    file_root_refuses_direct = refuses;
    // Each pass has its own file, so the second cannot read back what the first wrote.
    const std::string path = root_ + (refuses ? "sub/refused" : "sub/taken");
    file_object* f = nullptr;
    const std::string opened = text_of(zn_file_root_open_file(
        root_.c_str(), path.c_str(), path.size(), ZN_FILE_ROOT_WRITE, true, &f));
    ASSERT_EQ(opened, "");
    EXPECT_EQ(file_get_direct_alignment(f), refuses ? 0 : alignment);
    // Aligned to the page, so the whole blocks go direct where they can.
    void* block = std::aligned_alloc(4096, 4 * 4096);
    std::memcpy(block, data.data(), data.size());
    u64 written = 0;
    EXPECT_EQ(text_of(file_write(f, block, data.size(), &written)), "");
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(file_close(f), 0u);
    ASSERT_EQ(text_of(zn_file_root_open_file(root_.c_str(), path.c_str(), path.size(),
                                             ZN_FILE_ROOT_READ, true, &f)),
              "");
    // Cleared, so that only bytes really read can match the data again.
    std::memset(block, 0, 4 * 4096);
    u64 got = 0;
    // Asks for 16384 bytes where the file holds 12293; the string built from got then checks the
    // count as well as the content.
    EXPECT_EQ(text_of(file_read(f, static_cast<u8*>(block), 4 * 4096, &got)), "");
    EXPECT_EQ(std::string(static_cast<char*>(block), got), data);
    EXPECT_EQ(file_close(f), 0u);
    std::free(block);
  }
  // Switched off so that the last open here and later tests reach the real openat unchanged.
  file_root_refuses_direct = false;
  // A refusal of the path stays a refusal, direct or not.
  file_object* f = nullptr;
  const std::string link = root_ + "link";
  EXPECT_NE(text_of(zn_file_root_open_file(root_.c_str(), link.c_str(), link.size(),
                                           ZN_FILE_ROOT_READ, true, &f)),
            "");
  EXPECT_EQ(f, nullptr);
}

}  // namespace
