// The file path value and the path names: growth of the buffer, the
// editing operations, splitting and building names, temporary names.
#include "halvex/disk/hx_file_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_pathname.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_rope.h"

namespace {

using hx_disk_test::ScratchTest;

std::string str(const hx_file_path& p) { return hx_file_path_get_string(&p); }

// Each row appends only the difference to the length already there: 1023 characters, then 1, 511,
// 1 and 1464. The buffer must also hold the NUL, so 1024 characters need 1025 bytes and move to a
// 1536-byte heap buffer, and 1536 characters need 1537 bytes and move to 2048.
TEST(FilePath, GrowthInlineThenHeapInSteps) {
  struct Step {
    u32 length;    // the path grows to this length
    u32 capacity;  // the active buffer then
  } steps[] = {{1023, 1024}, {1024, 1536}, {1535, 1536}, {1536, 2048}, {3000, 3072}};
  hx_file_path p;
  hx_file_path_init(&p, nullptr);
  for (const Step& s : steps) {
    hx_file_path_append_text(&p, std::string(s.length - hx_file_path_get_length(&p), 'a').c_str());
    EXPECT_EQ(hx_file_path_get_length(&p), s.length);
    EXPECT_EQ(hx_file_path_get_capacity(&p), s.capacity) << s.length;
    EXPECT_TRUE(hx_file_path_check(&p, HX_CHECK_FULL));
  }
  hx_file_path_clear(&p);  // keeps the heap buffer
  EXPECT_EQ(hx_file_path_get_capacity(&p), 3072u);
  // The struct lives on the stack, so its guard word can still be read once finalise has
  // overwritten it.
  hx_file_path_finalise(&p);
  EXPECT_EQ(p.mag1, 0xa8a161adu);
}

TEST(FilePath, AppendForms) {
  // One '/' separates the two parts however many sides bring it. An empty start gets none, so "b"
  // stays relative, while an empty component still leaves "a/". The directory form adds its
  // closing '/' only where the result lacks one.
  struct Case {
    const char* start;
    const char* component;
    const char* appended;   // hx_file_path_append
    const char* directory;  // hx_file_path_append_directory
  } cases[] = {
      {"a", "b", "a/b", "a/b/"},  {"a", "/b", "a/b", "a/b/"}, {"", "b", "b", "b/"},
      {"a/", "b", "a/b", "a/b/"}, {"a", "", "a/", "a/"},
  };
  for (const Case& c : cases) {
    // Appending changes the path in place, so each form starts from its own copy of the start
    // text.
    hx_file_path p, q;
    hx_file_path_init(&p, c.start);
    hx_file_path_init(&q, c.start);
    hx_file_path_append(&p, c.component);
    hx_file_path_append_directory(&q, c.component);
    EXPECT_EQ(str(p), c.appended) << c.start << " + " << c.component;
    EXPECT_EQ(str(q), c.directory) << c.start << " + " << c.component;
    hx_file_path_finalise(&p);
    hx_file_path_finalise(&q);
  }
  hx_file_path p;
  hx_file_path_init(&p, "/x");
  hx_file_path_append_printf(&p, "%s-%d", "/n", 7);
  EXPECT_EQ(str(p), "/x//n-7");  // the '/' is inserted whatever the text starts with
  hx_file_path_finalise(&p);
}

TEST(FilePath, Normalise) {
  // The first row goes through all rules: "//" becomes "/", "/./" becomes "/", then "c/../"
  // disappears, leaving "/a/b/d". Both "/./" and "x/../" need their closing '/', and "/./" its
  // opening one, so "/a/b/.." and "./a" stay as they are. "/../x" stays because no component
  // stands before the "..".
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/a//b/./c/../d", "/a/b/d"}, {"/../x", "/../x"}, {"a/../b", "b"},  {"a\\b\\\\c", "a/b/c"},
      {"/a/b/..", "/a/b/.."},       {"./a", "./a"},     {"/a/./", "/a/"}, {"/a/b/../../c", "/c"},
  };
  for (const Case& c : cases) {
    hx_file_path p;
    hx_file_path_init(&p, c.in);
    hx_file_path_normalise(&p);
    EXPECT_EQ(str(p), c.out) << c.in;
    hx_file_path_finalise(&p);
  }
}

TEST(FilePath, SplitBuildExtensionValidity) {
  // A trailing '/' belongs to the last component, so "/a/b/c/" gives "c/". When nothing remains in
  // front of the name, the root '/' goes with it: "/abc" leaves an empty path.
  struct Split {
    const char *in, *rest, *last;
  } splits[] = {{"/a/b/c", "/a/b/", "c"},
                {"/a/b/c/", "/a/b/", "c/"},
                {"abc", "", "abc"},
                {"/abc", "", "/abc"}};
  for (const Split& s : splits) {
    hx_file_path p, last;
    hx_file_path_init(&p, s.in);
    // The old text shows that splitting replaces the contents of last and does not append to them.
    hx_file_path_init(&last, "old");
    hx_file_path_split_last(&p, &last);
    EXPECT_EQ(str(p), s.rest) << s.in;
    EXPECT_EQ(str(last), s.last) << s.in;
    hx_file_path_finalise(&p);
    hx_file_path_finalise(&last);
  }
  // The extension may come with or without its dot and the directory with or without its '/'; the
  // result has one of each. NULL parts add neither text nor separator, so the last row is the bare
  // name.
  struct Build {
    const char *dir, *name, *ext, *out;
  } builds[] = {{"/d", "n", "ext", "/d/n.ext"},
                {"/d/", "n", ".ext", "/d/n.ext"},
                {nullptr, "n", nullptr, "n"}};
  for (const Build& b : builds) {
    hx_file_path p;
    hx_file_path_init(&p, "junk");
    hx_file_path_build(&p, b.dir, b.name, b.ext);
    EXPECT_EQ(str(p), b.out);
    hx_file_path_finalise(&p);
  }
  hx_file_path p, e;
  // Only the part from the last dot counts, so ".tar" and the dot in the directory name play no
  // role. The depth of 2 is the two '/' characters.
  hx_file_path_init(&p, "/a.b/c.tar.gz");
  hx_file_path_init(&e, nullptr);
  hx_file_path_get_extension(&p, &e);
  EXPECT_EQ(str(e), ".gz");
  EXPECT_EQ(hx_file_path_depth(&p), 2u);
  EXPECT_EQ(hx::assertion_message([&] { hx_file_path_build(&p, "", nullptr, ""); }),
            "All path components are NULL or empty strings. This is certainly wrong.");
  hx_file_path_finalise(&p);
  hx_file_path_finalise(&e);
  // A dot is refused only at the end, which is why "x.y" passes and "x." does not. The two UTF-8
  // bytes of the accented letter are both above 0x7f and fail for that reason.
  struct Valid {
    const char* name;
    bool ok;
  } names[] = {{"x.y", true},   {"-x", false},          {" x", false}, {"x.", false},
               {"a\tb", false}, {"caf\xc3\xa9", false}, {"", false}};
  for (const Valid& v : names) EXPECT_EQ(hx_file_path_is_valid_name(v.name), v.ok) << v.name;
}

TEST(FilePath, WorkingDirectoryUnreadableLeavesThePath) {
  // A deleted working directory cannot be read: false, the path unchanged.
  int rc = fork();
  // The working directory belongs to the whole process, so a child gives it up and the parent
  // keeps its own for the second half and for later tests. The exit code tells the outcomes apart:
  // 3 for a failed set-up, 1 for a wrong result, 0 for success. _exit also keeps the child from
  // running the exit handlers it shares with the test runner.
  if (rc == 0) {
    char templ[] = "/var/tmp/hx_cwd_XXXXXX";
    if (mkdtemp(templ) == nullptr || chdir(templ) != 0 || rmdir(templ) != 0) _exit(3);
    hx_file_path p;
    hx_file_path_init(&p, "rel");
    // The second call runs only if the first returned false, so ok stays false only when both have
    // failed.
    bool ok = hx_file_path_make_absolute(&p) || hx_file_path_get_cwd(&p);
    _exit(!ok && str(p) == "rel" ? 0 : 1);
  }
  int status = 0;
  waitpid(rc, &status, 0);
  // WIFEXITED comes first because a child killed by a signal has no meaningful exit status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  hx_file_path p;
  hx_file_path_init(&p, "rel");
  ASSERT_TRUE(hx_file_path_make_absolute(&p));
  EXPECT_TRUE(hx_file_path_is_absolute(&p));
  hx_file_path_finalise(&p);
}

// ------------------------------------------------------------ path names

TEST(PathName, Split) {
  // A version is a ';' followed by digits or by nothing; ";x" therefore stays part of the
  // extension. Under kind '?' the '/' does not split off a directory, so "/a.d/b" divides at its
  // dot alone.
  struct Case {
    std::string in;
    u32 kind;
    const char *dir, *ident, *ext, *ver;
  } cases[] = {
      {"/a/b.c;12", '8', "/a/", "b", ".c", ";12"}, {"/a/b.c;x", '8', "/a/", "b", ".c;x", ""},
      {"name", '8', "", "name", "", ""},           {"/a/b.c;", '8', "/a/", "b", ".c", ";"},
      {"/a.d/b", '?', "", "/a", ".d/b", ""},
  };
  for (const Case& c : cases) {
    pn_fields* f = pn_fields_create();
    pn_split(f, c.in.data(), c.in.size(), c.kind);
    EXPECT_STREQ(rope_cstr(f->directory), c.dir) << c.in;
    EXPECT_STREQ(rope_cstr(f->ident), c.ident) << c.in;
    EXPECT_STREQ(rope_cstr(f->extension), c.ext) << c.in;
    EXPECT_STREQ(rope_cstr(f->version), c.ver) << c.in;
    // Joining must give back the input exactly, which proves that splitting neither loses nor adds
    // a character.
    rope* joined = rope_create(nullptr);
    pn_join(f, joined);
    EXPECT_EQ(std::string(rope_cstr(joined)), c.in);
    rope_destroy(joined);
    pn_fields_destroy(f);
  }
  rope* r = rope_create("/old/dir/file.txt");
  // The new name supplies identifier and extension; the directory it lacks is kept from the old
  // path.
  pn_merge_cstr(r, "new.dat");
  EXPECT_STREQ(rope_cstr(r), "/old/dir/new.dat");
  rope_clear(r);
  pn_get_pith("/a/b.c;1", 8, PN_PITH_NAME, r);
  EXPECT_STREQ(rope_cstr(r), "/a/b.c;1");
  // This pith runs from the start of the path through the identifier: "/a/b" is 4 characters.
  EXPECT_EQ(pn_pith_length("/a/b.c;1", 8, PN_PITH_IDENT), 4u);
  rope_destroy(r);
  EXPECT_TRUE(pn_same_directory("/a/x", "/a/b/y"));
  EXPECT_FALSE(pn_same_directory("x", "y"));
  EXPECT_FALSE(pn_has_file_name("/a/"));
}

TEST(Platform, NamesBothWays) {
  EXPECT_STREQ(pl_str(10), "Linux");
  EXPECT_EQ(pl_from_str("Linux"), 10u);
  // The lookup is case sensitive. An unknown name gives 17, which has no name of its own, so
  // pl_str asserts on it.
  EXPECT_EQ(pl_from_str("linux"), 17u);
  EXPECT_EQ(pl_from_str("*"), 0u);
  EXPECT_EQ(hx::assertion_message([] { pl_str(17); }), "pl_str: Argument.");
}

using TempNameTest = ScratchTest;

TEST_F(TempNameTest, FirstFreeNameCountsLinksAndUnreadableFilesAsTaken) {
  char cwd[4096];
  // The temporary names are relative, so the test moves into the scratch directory and has to go
  // back at the end.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  hx_disk_test::write_text("tmpf0001.tmp", "");
  hx_disk_test::write_text("tmpf0002.tmp", "", 0000);  // unreadable
  // A check that follows links would find no target here and call the name free.
  symlink("/nonexistent/target", "tmpf0003.tmp");      // dangling
  // Twelve characters, as in "tmpf0004.tmp", and the NUL.
  char buffer[13];
  const char* name = pn_temp_file_name(buffer);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "tmpf0004.tmp");
  EXPECT_EQ(pn_temp_file_name(nullptr), nullptr);
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
