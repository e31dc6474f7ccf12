// File-system queries: types, status, allocation, identity, precompressed
// names and free space, as tables over a scratch tree on a real disk.
#include "halvex/disk/hx_file_query.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

using hx_disk_test::ScratchTest;
using hx_disk_test::write_text;

// Codes start at 1 and the arrays at 0, hence k - 1. Going from code to letter and back must
// return the same code, which also ties the order of the table to the codes.
TEST(FileTypes, NamesLettersAndTheirInverse) {
  const char* names[] = {"directory",    "file",           "symbolic link", "volatile file",
                         "registry key", "registry value", "socket"};
  const char letters[] = "DFSVKAT";
  for (u32 k = 1; k <= 7; k++) {
    EXPECT_STREQ(ft_name(k), names[k - 1]);
    EXPECT_EQ(ft_ktc(k), letters[k - 1]);
    EXPECT_EQ(ft_ctk(static_cast<u8>(letters[k - 1])), k);
  }
  EXPECT_FALSE(ft_is_valid(0));
  EXPECT_EQ(hx::assertion_message([] { ft_name(8); }), "Bad argument.");
  EXPECT_EQ(hx::assertion_message([] { ft_ktc(0); }), "ft_ktc: Bad argument.");
  // Letters match in upper case only, so 'f' is refused although 'F' is a file.
  EXPECT_EQ(hx::assertion_message([] { ft_ctk('f'); }), "ft_ctk: Bad argument.");
}

// Gives each test a small tree: a directory d, a file f of 10 bytes, and the links lf and ld
// pointing to them.
class QueryTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // Without a scratch directory the set-up ends here and creates nothing.
    if (dir_.empty()) return;
    mkdir(p("d").c_str(), 0755);
    write_text(p("f"), "0123456789");
    symlink(p("f").c_str(), p("lf").c_str());
    symlink(p("d").c_str(), p("ld").c_str());
  }
};

TEST_F(QueryTest, TypeOfAPath) {
  // The pairs differ in follow: lf is a link or a file depending on it. "d/" loses its '/' before
  // the query while "/" keeps it, and /dev/null stands for the volatile files.
  struct Case {
    std::string path;
    bool follow;
    u8 type;
  } cases[] = {
      {p("d"), false, FT_DIRECTORY},  {p("d/"), false, FT_DIRECTORY},
      {p("d"), true, FT_DIRECTORY},   {p("f"), true, FT_FILE},
      {p("lf"), false, FT_SYMLINK},   {p("lf"), true, FT_FILE},
      {p("ld/"), true, FT_DIRECTORY}, {"/dev/null", true, FT_VOLATILE},
      {"/", false, FT_DIRECTORY},
  };
  for (const Case& c : cases) {
    // 0 is no valid type, so a call that succeeded without setting the result would show.
    u8 type = 0;
    ASSERT_EQ(file_get_type(c.path.data(), c.path.size(), c.follow, &type), 0u) << c.path;
    EXPECT_EQ(type, c.type) << c.path << " follow " << c.follow;
  }
  u8 type = 0;
  std::string missing = p("missing");
  u64 es = file_get_type(missing.data(), missing.size(), true, &type);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  // In a stack made from errno the caller's text stands at index 1.
  EXPECT_STREQ(es_message(es, 1), "Cannot query file.");
  es_free(es);
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // at the NUL.
  std::string with_nul("a\0b", 3);
  // es_free takes the error stack the call hands back if it continues past the assertion.
  EXPECT_EQ(hx::assertion_message([&] { es_free(file_get_type(with_nul.data(), 3, true, &type)); }),
            "NUL in pathname!");
  bool link = false;
  ASSERT_EQ(file_is_symlink(p("lf").c_str(), &link), 0u);
  EXPECT_TRUE(link);
}

TEST_F(QueryTest, StatusSizesAndTimes) {
  u64 size = 0, blocks = 0;
  std::string f = p("f");
  ASSERT_EQ(file_get_size_by_name(f.data(), f.size(), true, &size), 0u);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(file_get_block_count(f.data(), f.size(), &blocks), 0u);
  EXPECT_GT(blocks, 0u);
  struct stat st;
  // file_stat_path treats a NUL as an ordinary error with a code, where file_get_type asserts.
  std::string nul("x\0y", 3);
  u64 es = file_stat_path(nul.data(), 3, true, &st);
  EXPECT_EQ(es_code(es), ES_INVALID_ARGUMENT);
  es_free(es);
  std::string missing = p("missing");
  es = file_stat_path(missing.data(), missing.size(), true, &st);
  EXPECT_STREQ(es_message(es, 1), ("Can't stat file \"" + missing + "\".").c_str());
  es_free(es);
  u64 ctime = 0, mtime = 0;
  // Times that are not wanted may be passed as NULL.
  EXPECT_TRUE(file_get_times(f.c_str(), true, &ctime, &mtime, nullptr));
  // The bound is 10^18 ns, or 10^9 seconds, a moment in 2001. A time given in microseconds would
  // be a thousand times smaller and fail.
  EXPECT_GT(mtime, 1000000000ull * 1000000000ull);
  EXPECT_FALSE(file_get_times(missing.c_str(), true, &ctime, nullptr, nullptr));
}

TEST_F(QueryTest, AllocationOfSparseAndDenseFiles) {
  // Sparse: 1 MiB long, 8 KiB written.
  int fd = open(p("sparse").c_str(), O_RDWR | O_CREAT, 0644);
  std::string block(8192, 'x');
  ASSERT_EQ(pwrite(fd, block.data(), block.size(), 0), 8192);
  // Lengthening the file this way leaves a hole behind the 8192 bytes written, so far fewer bytes
  // are allocated than the size says.
  ASSERT_EQ(ftruncate(fd, 1048576), 0);
  close(fd);
  write_text(p("dense"), std::string(100000, 'y'));
  // The sparse file has less allocated than its size, so the size is reported. The dense one is no
  // multiple of 512: 100000 bytes need at least 196 units, or 100352 bytes, so the block count
  // wins.
  struct Case {
    std::string path;
    u64 size;
    bool allocation_is_size;
  } cases[] = {{p("sparse"), 1048576, true}, {p("dense"), 100000, false}};
  for (const Case& c : cases) {
    u64 allocated = 0, size = 0;
    ASSERT_EQ(file_get_allocation(c.path.c_str(), &allocated, &size), 0u);
    EXPECT_EQ(size, c.size);
    struct stat st;
    stat(c.path.c_str(), &st);
    EXPECT_EQ(allocated, c.allocation_is_size ? c.size : static_cast<u64>(st.st_blocks) * 512);
    // Starts at 99 to show that the call itself writes the 0.
    u64 released = 99;
    EXPECT_EQ(file_shrink(c.path.c_str(), &released), 0u);
    EXPECT_EQ(released, 0u);
  }
  // Both start at 1, so the zero sum below proves that a failure resets them.
  u64 allocated = 1, size = 1;
  u64 es = file_get_allocation(p("missing").c_str(), &allocated, &size);
  EXPECT_STREQ(es_message(es, 0), "Internal reference #EBB61AC2.");
  EXPECT_EQ(allocated + size, 0u);
  es_free(es);
}

TEST_F(QueryTest, ExistenceAndIdentity) {
  bool exists = true;
  EXPECT_EQ(file_directory_exists(p("missing").c_str(), &exists), 0u);
  EXPECT_FALSE(exists);
  EXPECT_EQ(file_directory_exists(p("d").c_str(), &exists), 0u);
  EXPECT_TRUE(exists);
  // exists is still true from the call before, so the check below shows that it is set to false
  // even when an error is returned.
  u64 es = file_directory_exists(p("f").c_str(), &exists);  // ENOTDIR is an error
  EXPECT_NE(es, 0u);
  EXPECT_FALSE(exists);
  es_free(es);
  EXPECT_TRUE(file_can_open_directory(p("d").c_str()));
  bool same = false;
  // Links are followed, so the link and its target share device and inode.
  ASSERT_EQ(file_is_same(p("f").c_str(), p("lf").c_str(), &same), 0u);
  EXPECT_TRUE(same);
  ASSERT_EQ(file_is_same(p("f").c_str(), p("d").c_str(), &same), 0u);
  EXPECT_FALSE(same);
  // The first path is fine and the second is missing, which reaches the second of the two stat
  // calls.
  es = file_is_same(p("f").c_str(), p("missing").c_str(), &same);
  EXPECT_EQ(es_code(es), ES_NOT_FOUND);
  EXPECT_STREQ(es_message(es, 0), "Internal reference #2C29BADE.");
  es_free(es);
  rope* r = rope_create("/a/b///");
  file_strip_trailing_slashes(r);
  EXPECT_STREQ(rope_cstr(r), "/a/b");
  // A path made only of '/' loses all of them, the root included, and ends up empty.
  rope_set_cstr(r, "///");
  file_strip_trailing_slashes(r);
  EXPECT_EQ(rope_length(r), 0u);
  rope_destroy(r);
}

TEST(Precompressed, Names) {
  // The last dot decides, so "x.tar.gz" counts through "gz" and "a.zip.txt" does not count. A dot
  // in first position starts no extension, which rules out ".zip".
  struct Case {
    const char* name;
    bool yes;
  } cases[] = {{"ARCHIVE.ZIP", true}, {"x.tar.gz", true},    {"a.Mp3", true},     {"data", false},
               {".zip", false},       {"report.txt", false}, {"a.zip.txt", false}};
  for (const Case& c : cases) {
    rope* r = rope_create(c.name);
    EXPECT_EQ(file_is_precompressed(r), c.yes) << c.name;
    rope_destroy(r);
  }
}

TEST_F(QueryTest, FreeSpaceAsRootAndAsNobody) {
  struct statvfs v;
  ASSERT_EQ(statvfs(dir_.c_str(), &v), 0);
  u64 bytes = 0;
  ASSERT_EQ(file_get_free_space(dir_.c_str(), &bytes), 0u);
  // Root is shown all free blocks and other users only f_bavail. Checking both needs a process
  // that can give up its rights, so this part runs for root alone.
  if (geteuid() == 0) {
    // Free blocks move while the machine runs: compare within 1 %.
    double expect = static_cast<double>(v.f_bfree) * v.f_frsize;
    EXPECT_NEAR(static_cast<double>(bytes), expect, expect / 100);
    int rc = hx_disk_test::run_as_nobody([&] {
      struct statvfs w;
      u64 b = 0;
      if (statvfs(dir_.c_str(), &w) != 0 || file_get_free_space(dir_.c_str(), &b) != 0) return 1;
      double e = static_cast<double>(w.f_bavail) * w.f_frsize;
      // Accepts a deviation of 1 % to either side. Code 1 means that a query failed, 2 that the
      // numbers disagree.
      return (b <= e + e / 100 && b + e / 100 >= e) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
  }
  u64 es = file_get_free_space(p("missing").c_str(), &bytes);
  EXPECT_STREQ(es_message(es, 0), ("No such directory " + p("missing") + ".").c_str());
  es_free(es);
  fsinfo a, b;
  // Needed before fsinfo_get_for_path, which trusts the valid field of a record and would skip the
  // query on a stray value.
  fsinfo_initialise(&a);
  fsinfo_initialise(&b);
  EXPECT_TRUE(fsinfo_get_for_path(&a, dir_.c_str()));
  EXPECT_TRUE(fsinfo_query_path(&b, p("d").c_str()));
  EXPECT_TRUE(fsinfo_same_file_system(&a, &b));
  // A file inside the scratch directory lies on the same file system, so a record taken from the
  // directory must match it.
  EXPECT_TRUE(fsinfo_same_file_system_as_path(&a, p("f").c_str()));
  u64 block = 0;
  EXPECT_EQ(file_get_block_size(dir_.c_str(), &block), 0u);
  EXPECT_EQ(block, v.f_bsize);
  EXPECT_FALSE(fsinfo_initialise(nullptr));
}

TEST_F(QueryTest, PrintStatus) {
  o_stream* out = os_create();
  rope* text = rope_create(nullptr);
  os_attach_rope(out, text);
  ASSERT_EQ(file_print_status(p("f").c_str(), nullptr, 0, out), 0u);
  // The rope is only attached to the stream: it outlives it, is read afterwards and needs its own
  // destroy.
  os_destroy(out);
  // The newline belongs to the search text; without it a size of 100 would match as well.
  EXPECT_NE(std::string(rope_cstr(text)).find("  st_size:  10\n"), std::string::npos);
  rope_destroy(text);
}

}  // namespace
