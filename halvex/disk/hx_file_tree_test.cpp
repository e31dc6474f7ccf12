// File-tree operations on a real disk: creation, deletion, copies and
// renames, including hostile trees (links out, a directory swapped for a
// link mid-operation, copies into themselves, trees deeper than 999
// levels) and the cross-file-system rename with injected failures.
#include "halvex/disk/hx_file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_dirpath.h"
#include "halvex/disk/hx_dirread.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"

namespace {

using hx_disk_test::CapturedLog;
using hx_disk_test::exists_nofollow;
using hx_disk_test::read_text;
using hx_disk_test::write_text;

// Code and messages of an error, then freed.
struct Err {
  // Zero stands for success here: take leaves the default when it is handed no error, so tests can
  // compare code with 0 either way.
  u32 code = 0;
  std::vector<std::string> messages;
  // Substring match, so a test can name the fixed part of a message that also carries a path.
  bool has(const std::string& m) const {
    for (const auto& s : messages)
      if (s.find(m) != std::string::npos) return true;
    return false;
  }
};
// Consumes the error: the messages are copied into strings before es_free, so the handle must not
// be used again afterwards. An input of 0 means success and gives code 0 with an empty message
// list.
Err take(u64 es) {
  Err e;
  if (es == 0) return e;
  e.code = es_code(es);
  for (u64 i = 0; i < es_count(es); i++) e.messages.emplace_back(es_message(es, i));
  es_free(es);
  return e;
}

u64 del(const std::string& path, u8 type) {
  return file_delete_object(path.data(), path.size(), type);
}
u64 copy_tree(const std::string& a, const std::string& b) {
  return file_copy_tree(a.data(), a.size(), b.data(), b.size());
}
// The length travels with the pointer, so a NUL inside a name reaches file_rename instead of
// cutting the name short; RenameSameAndByType depends on that.
u64 rename_file(const std::string& a, const std::string& b, u8 type = FT_FILE) {
  return file_rename(a.data(), a.size(), b.data(), b.size(), type);
}
// Uses lstat, so a link would report its own mode and not its target's. A path that can't be
// examined gives 0, which matches none of the modes the tests expect.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The swap hook: when `name` is listed in `dir`, it is moved away and a link
// to `target` takes its place.
struct TreeSwap {
  // dir must end in '/', because it is compared whole with the directory the hook is given and is
  // also joined directly to name.
  std::string dir, name, target, parked;
  // Makes the swap happen once, and lets a test prove that it happened at all.
  bool done = false;
};
void tree_swap_hook(const char* directory, const char* name, void* arg) {
  TreeSwap* s = static_cast<TreeSwap*>(arg);
  // Entries other than the chosen one pass through untouched, so the operation under test runs
  // normally up to that point.
  if (s->done || s->dir != directory || s->name != name) return;
  s->done = true;
  // The original has to move away first, since symlink fails when its name is already taken. Its
  // contents survive under parked.
  rename((s->dir + s->name).c_str(), s->parked.c_str());
  symlink(s->target.c_str(), (s->dir + s->name).c_str());
}

// Makes `levels` directories below root, so the deepest one is `levels` steps down and root itself
// isn't counted. Each is created relative to its open parent, which keeps the path short, and the
// parent is closed once the child is open, so at most two descriptors are held.
void make_deep_tree(const std::string& root, int levels) {
  mkdir(root.c_str(), 0755);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; i++) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(fd);
}

// Gives each test the same small tree: t holds files of 3, 4 and 5 bytes on three levels, and out
// sits beside it as the place links point to. A changed or missing out/secret shows that an
// operation left its tree.
class TreeTest : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (dir_.empty()) return;
    // The expected modes depend on this mask: with 022, a requested 0666 becomes 0644 while 0600
    // stays 0600.
    umask(022);
    // Parents come before children, because mkdir makes one level at a time.
    for (const char* d : {"t", "t/a", "t/a/b", "out"}) mkdir(p(d).c_str(), 0755);
    write_text(p("t/f1"), "one");
    write_text(p("t/a/f2"), "two!");
    write_text(p("t/a/b/f3"), "three", 0600);
    write_text(p("out/secret"), "keep me");
  }
  // Some tests end with a fault still set, and a failed ASSERT can return early, so faults and
  // hook are reset here before the base class does its own teardown.
  void TearDown() override {
    file_tree_set_test_faults(0);
    dirread_set_entry_hook(nullptr, nullptr);
    ScratchTest::TearDown();
  }
};

// ------------------------------------------------------------ creating

TEST_F(TreeTest, CreateObjectByType) {
  write_text(p("ten"), "0123456789");
  std::string ten = p("ten");
  // Creating a file that already exists succeeds and must not truncate it, whereas a second
  // creation of a directory is reported as an error.
  EXPECT_EQ(file_create_object(ten.data(), ten.size(), FT_FILE), 0u);
  EXPECT_EQ(read_text(ten), "0123456789");
  std::string nd = p("newdir");
  EXPECT_EQ(file_create_object(nd.data(), nd.size(), FT_DIRECTORY), 0u);
  EXPECT_EQ(take(file_create_object(nd.data(), nd.size(), FT_DIRECTORY)).code, ES_ALREADY_EXISTS);
  struct Case {
    u8 type;
    const char* message;
  } refused[] = {{FT_SYMLINK, "The creation of symbolic links is not yet supported."},
                 {FT_VOLATILE, "The creation of volatile files is not supported."},
                 {FT_SOCKET, "The creation of sockets is not supported."}};
  for (const Case& c : refused)
    EXPECT_TRUE(take(file_create_object("x", 1, c.type)).has(c.message));
  // The explicit length of 3 carries the NUL into the call; as a plain C string the name would
  // read as "a".
  EXPECT_TRUE(take(file_create_object("a\0b", 3, FT_FILE))
                  .has("File specification contains a NUL (0) byte."));
  // An unlisted type counts as a programming error: it must assert, not come back as an error the
  // caller could handle.
  EXPECT_EQ(hx::assertion_message([] { es_free(file_create_object("x", 1, 9)); }), "ft_k.");
}

TEST_F(TreeTest, CreateDirectoryPath) {
  rope* r = rope_create((p("n1/n2/n3") + "/").c_str());
  EXPECT_EQ(file_create_directory_path(r), 0u);
  struct stat st;
  EXPECT_EQ(stat(p("n1/n2/n3").c_str(), &st), 0);
  EXPECT_EQ(file_create_directory_path(r), 0u);  // already there
  // Same kind of path without the final '/'. The error is expected to carry both the general
  // message and the precise reason.
  rope_set_cstr(r, p("n9").c_str());
  Err e = take(file_create_directory_path(r));
  EXPECT_TRUE(e.has("Invalid directory specification"));
  EXPECT_TRUE(e.has("Path must end with '/'."));
  rope_destroy(r);
}

TEST_F(TreeTest, TwoThreadsCreatingOneDeepPathBothSucceed) {
  // Each round uses a fresh path with eight missing levels, so the threads can collide at any of
  // them. The one that finds a level just made by the other must carry on as if it had made it.
  for (int round = 0; round < 20; round++) {
    std::string path = p("race" + std::to_string(round) + "/a/b/c/d/e/f/g/");
    u64 results[2] = {1, 1};
    std::thread t1([&] {
      rope* r = rope_create(path.c_str());
      results[0] = file_create_directory_path(r);
      rope_destroy(r);
    });
    std::thread t2([&] {
      rope* r = rope_create(path.c_str());
      results[1] = file_create_directory_path(r);
      rope_destroy(r);
    });
    t1.join();
    t2.join();
    // Comparing the messages and not just the code makes a failure print its cause.
    EXPECT_EQ(take(results[0]).messages, std::vector<std::string>{}) << round;
    EXPECT_EQ(take(results[1]).messages, std::vector<std::string>{}) << round;
  }
}

TEST_F(TreeTest, BulkCreationRollsBackAndReportsTheSizesMade) {
  // The third path lies in a directory that doesn't exist, so the first two files are made before
  // the failure.
  rope* paths[3] = {rope_create(p("bulk1").c_str()), rope_create(p("bulk2").c_str()),
                    rope_create(p("nodir/bulk3").c_str())};
  file_alloc_element list[3] = {
      {paths[0], 4096, FT_FILE}, {paths[1], 100, FT_FILE}, {paths[2], 7, FT_FILE}};
  u64 total = 0;
  Err e = take(file_create_allocated_many(list, 3, true, &total));
  EXPECT_TRUE(e.has("Bulk file allocation failed."));
  // 4096 + 100: the total still reports what had been made, although both files have been removed
  // again.
  EXPECT_EQ(total, 4196u);
  EXPECT_FALSE(exists_nofollow(p("bulk1")));
  EXPECT_FALSE(exists_nofollow(p("bulk2")));
  // Repeating the call with the two good entries shows that the rollback left their names free.
  EXPECT_EQ(file_create_allocated_many(list, 2, true, &total), 0u);
  EXPECT_EQ(total, 4196u);
  struct stat st;
  stat(p("bulk1").c_str(), &st);
  EXPECT_EQ(st.st_size, 4096);
  for (rope* r : paths) rope_destroy(r);
}

// ------------------------------------------------------------ deleting

TEST_F(TreeTest, DeleteTreeRemovesLinksNeverTheirTargets) {
  // One link leads out of the tree and the other back to its root. Following the first would
  // delete out/secret; following the second would walk in a circle.
  symlink(p("out").c_str(), p("t/a/link_out").c_str());
  symlink(p("t").c_str(), p("t/a/b/loop").c_str());
  EXPECT_EQ(del(p("t") + "/", FT_DIRECTORY), 0u);
  EXPECT_FALSE(exists_nofollow(p("t")));
  EXPECT_EQ(read_text(p("out/secret")), "keep me");
}

TEST_F(TreeTest, DeleteFileWithTrailingSlashAndLinkAsRoot) {
  // A plain unlink of a regular file's name with a slash at the end fails with ENOTDIR, so the
  // delete has to cope with the slash itself.
  EXPECT_EQ(del(p("t/f1") + "/", FT_FILE), 0u);
  EXPECT_FALSE(exists_nofollow(p("t/f1")));
  symlink(p("out").c_str(), p("root_link").c_str());
  // A link given as the root isn't taken for the directory it points to: the call fails, and both
  // link and target stay.
  Err e = take(del(p("root_link"), FT_DIRECTORY));
  EXPECT_NE(e.code, 0u);
  EXPECT_TRUE(exists_nofollow(p("root_link")));
  EXPECT_EQ(read_text(p("out/secret")), "keep me");
}

TEST_F(TreeTest, DirectorySwappedForALinkDuringDeleteTouchesNothingOutside) {
  // At the moment t/a is listed as a directory it becomes a link to out. A delete that trusted the
  // listed type and descended by name would empty out.
  TreeSwap s{p("t/"), "a", p("out"), p("parked")};
  dirread_set_entry_hook(tree_swap_hook, &s);
  Err e = take(del(p("t"), FT_DIRECTORY));
  // The hook holds the address of the local s, so it is removed before any check can leave the
  // function.
  dirread_set_entry_hook(nullptr, nullptr);
  // Without this, a hook that never fired would let the checks below say nothing about the swap.
  ASSERT_TRUE(s.done);
  EXPECT_NE(e.code, 0u);
  EXPECT_EQ(read_text(p("out/secret")), "keep me");
  EXPECT_TRUE(exists_nofollow(p("t/a")));  // the link, left as it was
}

TEST_F(TreeTest, TreesDeeperThan999LevelsErrEverywhere) {
  // One level past the limit; the 999-level tree at the end is the deepest that delete must still
  // accept.
  make_deep_tree(p("deep"), 1000);
  dirpath* d = dirpath_create();
  std::string root = p("deep") + "/";
  dirpath_set_root(d, root.data(), root.size());
  u64 total = 0;
  struct Case {
    const char* what;
    u64 es;
  } cases[] = {
      {"size", file_tree_size(d, nullptr, &total)},
      {"usage", file_tree_usage(d, nullptr, &total)},
      {"copy", copy_tree(p("deep"), p("deep_copy"))},
      {"delete", del(p("deep"), FT_DIRECTORY)},
  };
  // The four calls already ran, in the order listed, while the array was being initialised, so
  // delete came last and the others saw the whole tree. Only their errors are examined here.
  for (const Case& c : cases) {
    Err e = take(c.es);
    EXPECT_EQ(e.code, ES_OUT_OF_RESOURCES) << c.what;
    EXPECT_TRUE(e.has("Directory tree deeper than 999 levels at")) << c.what;
  }
  dirpath_destroy(d);
  // The failed copy must not leave a partial destination behind.
  EXPECT_FALSE(exists_nofollow(p("deep_copy")));
  make_deep_tree(p("ok"), 999);
  EXPECT_EQ(del(p("ok"), FT_DIRECTORY), 0u);
}

// ------------------------------------------------------------ copying

TEST_F(TreeTest, CopyKeepsPermissionBitsLessTheUmask) {
  std::string src = p("t/a/b/f3"), dst = p("copy_of_f3");
  EXPECT_EQ(file_copy(src.data(), src.size(), dst.data(), dst.size()), 0u);
  EXPECT_EQ(read_text(dst), "three");
  EXPECT_EQ(mode_of(dst), 0600u);
  write_text(p("wide"), "w", 0666);
  // chmod ignores the umask, so the source really has 0666 and the 0644 of the copy (0666 & ~022)
  // can come only from copying.
  chmod(p("wide").c_str(), 0666);
  std::string wide = p("wide"), wide_copy = p("wide_copy");
  EXPECT_EQ(file_copy(wide.data(), wide.size(), wide_copy.data(), wide_copy.size()), 0u);
  EXPECT_EQ(mode_of(wide_copy), 0644u);
  file_tree_set_test_faults(FILE_TREE_FAULT_WRITE);
  std::string third = p("third");
  Err e = take(file_copy(src.data(), src.size(), third.data(), third.size()));
  EXPECT_TRUE(e.has("Error writing copy destination file"));
}

TEST_F(TreeTest, CopyTreeAndItsRefusals) {
  // This copy also sets up the first refusal below, which needs c to exist already.
  ASSERT_EQ(copy_tree(p("t"), p("c")), 0u);
  EXPECT_EQ(read_text(p("c/a/b/f3")), "three");
  EXPECT_EQ(mode_of(p("c/a/b/f3")), 0600u);
  struct Case {
    std::string src, dst;
    u32 code;
    std::string message;
  } cases[] = {
      {p("t"), p("c"), ES_ALREADY_EXISTS, "Destination path " + p("c") + " already exists."},
      {p("none"), p("c2"), ES_NOT_FOUND, "Source path " + p("none") + " does not exist."},
      {p("t"), p("T"), ES_NO_CODE, "Can't copy " + p("t") + " to itself"},
      {p("t"), p("t/a/inner"), ES_NO_CODE, "Can't copy " + p("t") + " to itself"},
      {p("t"), p("t/inner"), ES_NO_CODE, "Can't copy " + p("t") + " to itself"},
      {p("t/a"), p("t/a/b/../x"), ES_NO_CODE, "Can't copy " + p("t/a") + " to itself"},
  };
  // The "to itself" cases include a destination that differs only in letter case, and t/a/b/../x,
  // which looks deeper but resolves to t/a/x, still inside the source t/a.
  for (const Case& c : cases) {
    Err e = take(copy_tree(c.src, c.dst));
    EXPECT_EQ(e.code, c.code) << c.dst;
    EXPECT_TRUE(e.has(c.message)) << c.dst << ": " << (e.messages.empty() ? "" : e.messages[0]);
  }
  // Refusal has to come before anything is made, or the source tree would keep a stray directory.
  EXPECT_FALSE(exists_nofollow(p("t/a/inner")));
  EXPECT_FALSE(exists_nofollow(p("t/inner")));
  // A single link anywhere in the tree fails the whole copy, and the parts already copied must be
  // gone too.
  symlink(p("out").c_str(), p("t/a/link").c_str());
  Err e = take(copy_tree(p("t"), p("c3")));
  EXPECT_EQ(e.code, ES_NOT_SUPPORTED);
  EXPECT_TRUE(e.has("\"link\" is a symbolic link."));
  EXPECT_FALSE(exists_nofollow(p("c3")));
}

TEST_F(TreeTest, DirectorySwappedForALinkDuringCopyPullsNothingIn) {
  // Following the new link would bring out/secret into the copy as c/a/secret.
  TreeSwap s{p("t/"), "a", p("out"), p("parked")};
  dirread_set_entry_hook(tree_swap_hook, &s);
  Err e = take(copy_tree(p("t"), p("c")));
  dirread_set_entry_hook(nullptr, nullptr);
  ASSERT_TRUE(s.done);
  EXPECT_NE(e.code, 0u);
  EXPECT_FALSE(exists_nofollow(p("c")));
  EXPECT_EQ(read_text(p("out/secret")), "keep me");
}

TEST_F(TreeTest, FileSwappedForALinkDuringCopyIsNotRead) {
  // The same swap on a file: opening f1 by name and following the link would put the secret's text
  // into c/f1.
  TreeSwap s{p("t/"), "f1", p("out/secret"), p("parked")};
  dirread_set_entry_hook(tree_swap_hook, &s);
  Err e = take(copy_tree(p("t"), p("c")));
  dirread_set_entry_hook(nullptr, nullptr);
  ASSERT_TRUE(s.done);
  EXPECT_NE(e.code, 0u);
  EXPECT_FALSE(exists_nofollow(p("c")));
}

// ------------------------------------------------------------ renaming

TEST_F(TreeTest, RenameSameAndByType) {
  EXPECT_EQ(rename_file(p("t/f1"), p("t/f1")), 0u);
  EXPECT_EQ(rename_file(p("t/f1"), p("moved")), 0u);
  EXPECT_EQ(read_text(p("moved")), "one");
  // Neither path exists, yet the error is about the type.
  Err e = take(rename_file(p("x"), p("y"), FT_SOCKET));
  EXPECT_TRUE(e.has("The renaming of sockets is not supported."));
  EXPECT_TRUE(e.has("Error renaming socket"));
  e = take(rename_file(std::string("a\0b", 3), p("y")));
  EXPECT_TRUE(e.has("Old file specification contains a NUL (0) byte."));
}

// No "<name>.hxtmp..." is left in the directory.
bool no_temporary(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().find(".hxtmp") != std::string::npos) return false;
  return true;
}

TEST_F(TreeTest, RenameAcrossFileSystemsBySeamKeepsModeAndSyncsBeforeUnlink) {
  // Makes the rename behave as if the two names were on different file systems, although both lie
  // in the scratch directory.
  file_tree_set_test_faults(FILE_TREE_FAULT_EXDEV);
  ASSERT_EQ(rename_file(p("t/a/b/f3"), p("out/f3")), 0u);
  EXPECT_EQ(read_text(p("out/f3")), "three");
  EXPECT_EQ(mode_of(p("out/f3")), 0600u);
  EXPECT_FALSE(exists_nofollow(p("t/a/b/f3")));
  EXPECT_TRUE(no_temporary(p("out")));
  // Directories get no copying fallback: the rename fails and the source stays complete.
  Err e = take(rename_file(p("t/a"), p("out/a"), FT_DIRECTORY));
  EXPECT_TRUE(e.has("Rename directory system call failed."));
  EXPECT_EQ(read_text(p("t/a/f2")), "two!");
}

TEST_F(TreeTest, RenameFallbackFailureLeavesBothFilesAsTheyWere) {
  write_text(p("out/target"), "old target", 0640);
  for (u32 fault : {FILE_TREE_FAULT_WRITE, FILE_TREE_FAULT_FSYNC}) {
    // The EXDEV fault is combined with each other one because a direct rename would succeed
    // without reaching the write or the sync. The old target must keep both text and mode, so it
    // may be replaced only once the new contents are complete.
    file_tree_set_test_faults(FILE_TREE_FAULT_EXDEV | fault);
    Err e = take(rename_file(p("t/f1"), p("out/target")));
    EXPECT_NE(e.code, 0u) << fault;
    EXPECT_EQ(read_text(p("t/f1")), "one");
    EXPECT_EQ(read_text(p("out/target")), "old target");
    EXPECT_EQ(mode_of(p("out/target")), 0640u);
    EXPECT_TRUE(no_temporary(p("out")));
  }
}

TEST_F(TreeTest, RenameAcrossRealFileSystems) {
  struct stat a, b;
  if (stat("/dev/shm", &b) != 0 || stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a different file system here";
  // The process id keeps simultaneous runs from using the same name.
  std::string target = "/dev/shm/hx_tree_test_" + std::to_string(getpid());
  ASSERT_EQ(rename_file(p("t/a/b/f3"), target), 0u);
  EXPECT_EQ(read_text(target), "three");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(exists_nofollow(p("t/a/b/f3")));
  // The target lies outside the scratch directory, so the test removes it itself.
  unlink(target.c_str());
}

TEST_F(TreeTest, RenameOpenFileRecordsTheNewName) {
  file_object* f = nullptr;
  ASSERT_EQ(file_open(&f, p("t/f1").c_str(), FILE_BINARY | FILE_RDONLY), 0u);
  ASSERT_EQ(file_rename_open(f, p("renamed").c_str()), 0u);
  // The open object must report the new name, not the one it was opened with.
  EXPECT_EQ(std::string(file_get_name(f)), p("renamed"));
  EXPECT_EQ(file_close(f), 0u);
  EXPECT_EQ(read_text(p("renamed")), "one");
}

// ------------------------------------------------------------ sizes

TEST_F(TreeTest, SizesNeverFollowLinks) {
  symlink(p("out").c_str(), p("t/a/link_out").c_str());
  symlink(p("t").c_str(), p("t/a/b/loop").c_str());
  dirpath* d = dirpath_create();
  std::string root = p("t") + "/";
  dirpath_set_root(d, root.data(), root.size());
  CapturedLog log;
  // Starts at a wrong value to show that the size is stored and not added: the result must be 12,
  // not 111.
  u64 total = 99;
  ASSERT_EQ(file_tree_size(d, log.get(), &total), 0u);
  EXPECT_EQ(total, 3u + 4u + 5u);
  EXPECT_TRUE(log.has(LOG_ERROR, "File type not dealt with."));
  u64 usage = 0;
  ASSERT_EQ(file_tree_usage_total(d, log.get(), &usage), 0u);
  u64 dirs = 0;
  for (const char* dname : {"t", "t/a", "t/a/b"}) {
    struct stat st;
    lstat(p(dname).c_str(), &st);
    // st_blocks counts units of 512 bytes. If each of the three directories took 8 blocks, dirs
    // would be 12288 and the expected usage 12300.
    dirs += static_cast<u64>(st.st_blocks) * 512;
  }
  EXPECT_EQ(usage, dirs + 12u);  // each directory once, plus the files' sizes
  EXPECT_TRUE(log.has(LOG_WARNING, "Ignoring symbolic link."));
  dirpath_destroy(d);
}

}  // namespace
