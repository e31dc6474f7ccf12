// Directories: the reader, the directory path and the tree walker, on a
// real disk, with hostile trees (links out, link loops, a directory swapped
// for a link while the walk runs, a tree deeper than the walk allows).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_dirpath.h"
#include "halvex/disk/hx_dirread.h"
#include "halvex/disk/hx_dirtree.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"

namespace {

using hx_disk_test::CapturedLog;
using hx_disk_test::ScratchTest;
using hx_disk_test::write_text;

// Consumes es: the text is copied out first, then the whole chain is freed, so a caller must not
// touch es afterwards. It reads the entry with the highest index, es_count(es) - 1, which needs at
// least one entry; the caller below checks that es is non-zero before passing it in.
std::string error_text(u64 es) {
  std::string t = es_message(es, es_count(es) - 1);
  es_free(es);
  return t;
}

// Lists a directory text: name -> type.
std::vector<std::pair<std::string, u8>> list(const std::string& text, bool no_follow) {
  std::vector<std::pair<std::string, u8>> out;
  dirread* r = dirread_create();
  u64 es = dirread_open(r, text.data(), text.size());
  EXPECT_EQ(es, 0u);
  if (es != 0) {
    // A refused open leaves nothing to close, so the reader is only destroyed and the caller gets
    // an empty list.
    es_free(es);
    dirread_destroy(r);
    return out;
  }
  rope* name = rope_create(nullptr);
  for (;;) {
    // One rope serves the whole loop, and dirread_next asserts that the rope it is given is empty,
    // so the previous name has to go before each call.
    rope_clear(name);
    bool at_end = false;
    u8 type = 0;
    EXPECT_EQ(dirread_next(r, name, &at_end, no_follow, &type), 0u);
    // The end is reported through at_end, not as an error, and that last call carries no entry, so
    // the loop leaves before adding one.
    if (at_end) break;
    out.emplace_back(rope_cstr(name), type);
  }
  rope_destroy(name);
  EXPECT_EQ(dirread_close(r), 0u);
  dirread_destroy(r);
  // A directory gives its entries in no promised order; sorting by name lets callers compare with
  // a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

using DirReadTest = ScratchTest;

TEST_F(DirReadTest, OpenNeedsTheTrailingSlash) {
  // The NUL case gives its length, 6, because a plain literal would be cut at "/tm". It also ends
  // in a slash, so it gets past the trailing-slash check and reaches the NUL one. The last case is
  // well formed and fails only when the directory itself is opened.
  struct Case {
    std::string path;
    const char* error;  // nullptr: opens
  } cases[] = {
      {"/tmp", "Directory path specification invalid (does not end with a /)."},
      {"", "Directory path specification invalid (does not end with a /)."},
      {std::string("/tm\0p/", 6), "Directory specification contains a NUL (0) byte."},
      {"/tmp/", nullptr},
      {"/", nullptr},
      {dir_ + "/missing/", "Error opening directory file."},
  };
  for (const Case& c : cases) {
    dirread* r = dirread_create();
    u64 es = dirread_open(r, c.path.data(), c.path.size());
    if (c.error == nullptr) {
      EXPECT_EQ(es, 0u) << c.path;
      if (es == 0) {
        EXPECT_EQ(dirread_close(r), 0u);
      }
    } else {
      ASSERT_NE(es, 0u) << c.path;
      EXPECT_EQ(error_text(es), c.error) << c.path;
    }
    dirread_destroy(r);
  }
}

TEST_F(DirReadTest, TypesWithAndWithoutFollowingLinks) {
  mkdir(p("sub").c_str(), 0755);
  write_text(p("file"), "x");
  // to_sub leads to a directory and dangling to nothing, so the two listings must differ in
  // exactly these two entries.
  symlink(p("sub").c_str(), p("to_sub").c_str());
  symlink(p("nowhere").c_str(), p("dangling").c_str());
  std::vector<std::pair<std::string, u8>> no_follow = {
      {"dangling", FT_SYMLINK}, {"file", FT_FILE}, {"sub", FT_DIRECTORY}, {"to_sub", FT_SYMLINK}};
  // Following, a dangling link cannot be stat'ed: volatile (4).
  std::vector<std::pair<std::string, u8>> follow = {{"dangling", FT_VOLATILE},
                                                    {"file", FT_FILE},
                                                    {"sub", FT_DIRECTORY},
                                                    {"to_sub", FT_DIRECTORY}};
  EXPECT_EQ(list(dir_ + "/", true), no_follow);
  EXPECT_EQ(list(dir_ + "/", false), follow);
}

TEST_F(DirReadTest, RootListsWithoutDotEntries) {
  auto entries = list("/", true);
  EXPECT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_TRUE(e.first != "." && e.first != "..");
}

TEST(DirReadMisuse, StateAndRopeAssertions) {
  dirread* r = dirread_create();
  // A reader that was never opened may not be closed. The es_free around the call only takes care
  // of the result if no assertion fires.
  EXPECT_EQ(hx::assertion_message([&] { es_free(dirread_close(r)); }), "Incorrect open status.");
  ASSERT_EQ(dirread_open(r, "/", 1), 0u);
  // The rope starts out holding "x" to break the rule that dirread_next appends to an empty rope
  // only.
  rope* name = rope_create("x");
  bool at_end;
  u8 type;
  EXPECT_EQ(hx::assertion_message([&] { es_free(dirread_next(r, name, &at_end, true, &type)); }),
            " Argument rope is non-empty.");
  rope_destroy(name);
  dirread_destroy(r);  // closes the open reader
}

// ------------------------------------------------------------ dirpath

std::string path_text_of(const dirpath* d) {
  rope* r = rope_create(nullptr);
  dirpath_get_text(d, r);
  // The text is copied into a string because the rope that holds it is destroyed on the next line.
  std::string s = rope_cstr(r);
  rope_destroy(r);
  return s;
}

TEST(DirPath, PushPopAndTexts) {
  dirpath* d = dirpath_create();
  dirpath_set_root(d, "/data/", 6);
  dirpath_push(d, "a", 1);
  dirpath_push(d, "bb", 2);
  EXPECT_EQ(path_text_of(d), "/data/a/bb/");
  // The two depths are counted apart: "a" and "bb" make the relative depth 2, while "/data/" alone
  // makes the root depth 1.
  EXPECT_EQ(dirpath_get_depth(d), 2u);
  EXPECT_EQ(dirpath_get_root_depth(d), 1u);
  dirpath_span s;
  dirpath_get_component(d, 2, &s);
  EXPECT_EQ(std::string(s.bytes, s.length), "bb");
  rope* r = rope_create(nullptr);
  // With false the display text puts "#" in place of the root, so "/data/a/bb/" is shown as
  // "#/a/bb/".
  dirpath_get_display_text(d, false, r);
  EXPECT_STREQ(rope_cstr(r), "#/a/bb/");
  rope_clear(r);
  dirpath_get_file_path(d, "f.txt", 5, r);
  EXPECT_STREQ(rope_cstr(r), "/data/a/bb/f.txt");
  dirpath_pop(d);
  EXPECT_EQ(path_text_of(d), "/data/a/");
  dirpath_pop(d);
  // Both pushed names are gone by now. Pop works on the relative part alone and asserts instead of
  // eating into the root.
  EXPECT_EQ(hx::assertion_message([&] { dirpath_pop(d); }), "Zero length path.");
  EXPECT_EQ(hx::assertion_message([&] { dirpath_get_component(d, 1, &s); }),
            "Index is out of range.");
  // The bare root is the special case of the directory text: it comes out as "/." and not as an
  // empty string. A root without its closing slash, as "/x" below, is refused by assertion.
  dirpath_set_root(d, "/", 1);
  rope_clear(r);
  dirpath_get_directory_text(d, r);
  EXPECT_STREQ(rope_cstr(r), "/.");
  EXPECT_EQ(hx::assertion_message([&] { dirpath_set_root(d, "/x", 2); }), "Illegal absolute path.");
  rope_destroy(r);
  dirpath_destroy(d);
}

TEST(DirPath, DeeperThan999IsTheCheckAssertion) {
  dirpath* d = dirpath_create();
  dirpath_set_root(d, "/", 1);
  // The limit is inclusive: these 999 pushes succeed and the thousandth, below, asserts.
  for (int i = 0; i < 999; i++) dirpath_push(d, "d", 1);
  EXPECT_EQ(hx::assertion_message([&] { dirpath_push(d, "d", 1); }), "Relative path is too deep.");
  dirpath_clear_relative(d);
  dirpath_destroy(d);
}

TEST(DirPath, Validators) {
  struct Case {
    std::string text;
    const char *absolute, *directory, *file;
  } cases[] = {
      {"", "Path must be non-empty.", "Directory name is empty.", "Filename is empty."},
      {"a/", "Path must start with '/'.", "Directory name contains a slash (/).",
       "Filename contains a slash (/)."},
      {"/a", "Path must end with '/'.", "Directory name contains a slash (/).",
       "Filename contains a slash (/)."},
      {std::string("a\0b", 3), "Path must start with '/'.", "Directory name contains a nul.",
       "Filename contains a nul."},
      {".", "Path must start with '/'.", "Directory name is \".\".", "Filename is \".\"."},
      {"..", "Path must start with '/'.", "Directory name is \"..\".", "Filename is \"..\"."},
      {"ok", "Path must start with '/'.", nullptr, nullptr},
      {"/", nullptr, "Directory name contains a slash (/).", "Filename contains a slash (/)."},
  };
  // A validator answers nullptr for a valid text, and a std::string may not be built from nullptr.
  // Mapping it to "(null)" also makes the comparison one of contents, not of pointers.
  auto str = [](const char* s) { return std::string(s ? s : "(null)"); };
  for (const Case& c : cases) {
    EXPECT_EQ(str(dirpath_validate_absolute(c.text.data(), c.text.size())), str(c.absolute))
        << c.text;
    EXPECT_EQ(str(dirpath_validate_directory_name(c.text.data(), c.text.size())), str(c.directory));
    EXPECT_EQ(str(dirpath_validate_file_name(c.text.data(), c.text.size())), str(c.file));
  }
  // The supposed prefix comes first, and swapping the two turns the answer round.
  EXPECT_TRUE(dirpath_is_prefix("/a/", 3, "/a/b/", 5));
  EXPECT_FALSE(dirpath_is_prefix("/a/b/", 5, "/a/", 3));
}

TEST(DirPath, TextOfDirectory) {
  struct Case {
    const char* path;
    const char* text;     // on success
    const char* refusal;  // else
  } cases[] = {
      {"/a/b", "/a/b/", nullptr},
      {"/", nullptr, "Directory name is empty."},
      {"/a/b/", nullptr, "Directory name is empty."},
      {"a/b", nullptr, "Path must start with '/'."},
      {"/a/..", nullptr, "Directory name is \"..\"."},
  };
  // The path is split at its last slash: "/a/b" gives the directory "/a/" and the name "b", and
  // the result gains a closing slash. "/" and "/a/b/" have nothing after that slash, hence the
  // empty name. The function returns the refusal, nullptr meaning success, and a refusal leaves
  // the rope empty.
  for (const Case& c : cases) {
    rope* out = rope_create(nullptr);
    const char* refusal = dirpath_text_of_directory(c.path, std::strlen(c.path), out);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, nullptr) << c.path;
      EXPECT_STREQ(rope_cstr(out), c.text);
    } else {
      EXPECT_STREQ(refusal, c.refusal) << c.path;
      EXPECT_EQ(rope_length(out), 0u);
    }
    rope_destroy(out);
  }
}

// ------------------------------------------------------------ walker

struct Visit {
  std::set<std::string> seen;  // paths relative to the root, '/' after directories
  // Set by walk() with a closing slash, so that cutting its length off a reported path leaves no
  // leading slash.
  std::string root;
  std::string stop_at;  // action answers 2 here
  std::string one_at;   // action answers 1 here
};

// Lets every entry through, so that what a test sees depends on the walker and record_entry alone.
bool match_all(const rope*, u8, void*) { return true; }

// The walker reports full paths without a closing slash. With root "/x/t/", the directory "/x/t/a"
// is cut to "a" and becomes "a/", the form stop_at and one_at must be written in. The entry is
// recorded before the answer is chosen, so a refused one still shows in seen.
u32 record_entry(log_object*, const rope* path, u8 type, void* user) {
  Visit* v = static_cast<Visit*>(user);
  std::string rel = std::string(rope_cstr(path)).substr(v->root.size());
  if (type == FT_DIRECTORY) rel += "/";
  v->seen.insert(rel);
  if (rel == v->stop_at) return 2;
  if (rel == v->one_at) return 1;
  return 0;
}

u32 walk(const std::string& root, Visit& v, log_object* lg = nullptr) {
  v.root = root + "/";
  rope* r = rope_create(root.c_str());
  u32 status = dirtree_walk(r, lg, match_all, record_entry, &v);
  rope_destroy(r);
  return status;
}

class WalkTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // Without a scratch directory the paths below would not lie under it, so nothing is built.
    if (dir_.empty()) return;
    for (const char* d : {"t", "t/a", "t/a/b", "out"}) mkdir(p(d).c_str(), 0755);
    write_text(p("t/f1"), "1");
    write_text(p("t/a/f2"), "2");
    write_text(p("t/a/b/f3"), "3");
    write_text(p("out/secret"), "s");
    // One link leads out of the walked tree and the other back to its top; following the first
    // would report the secret, following the second would never come to a natural end.
    symlink(p("out").c_str(), p("t/link_out").c_str());
    symlink(p("t").c_str(), p("t/a/loop").c_str());
  }
};

TEST_F(WalkTest, VisitsFilesAndDirectoriesNeverLinks) {
  Visit v;
  EXPECT_EQ(walk(p("t"), v), 0u);
  std::set<std::string> expected = {"a/", "a/b/", "a/b/f3", "a/f2", "f1"};
  EXPECT_EQ(v.seen, expected);
}

TEST_F(WalkTest, StatusOneRunsOnTwoStops) {
  Visit one;
  one.one_at = "f1";
  EXPECT_EQ(walk(p("t"), one), 1u);
  // An answer of 1 is remembered as the walk's status but does not cut it short: all five entries
  // are still seen.
  EXPECT_EQ(one.seen.size(), 5u);
  Visit two;
  two.stop_at = "a/";  // refused directory: never entered
  EXPECT_EQ(walk(p("t"), two), 2u);
  EXPECT_EQ(two.seen.count("a/f2"), 0u);
}

TEST_F(WalkTest, RootThatIsNoDirectoryTextGivesTwo) {
  Visit v;
  rope* r = rope_create("relative/path");
  EXPECT_EQ(dirtree_walk(r, nullptr, match_all, record_entry, &v), 2u);
  rope_destroy(r);
}

// The hook swaps t/a for a link to out/ after it was listed as a directory.
struct Swap {
  // dir ends in a slash and must equal the hook's directory text exactly. parked is where the real
  // directory is moved to.
  std::string dir, name, target, parked;
  bool done = false;
};
void swap_hook(const char* directory, const char* name, void* arg) {
  Swap* s = static_cast<Swap*>(arg);
  // Acts once, on the one entry wanted; other entries pass untouched.
  if (s->done || s->dir != directory || s->name != name) return;
  s->done = true;
  // The real directory has to move away first, since symlink fails on a name that exists.
  rename((s->dir + s->name).c_str(), s->parked.c_str());
  symlink(s->target.c_str(), (s->dir + s->name).c_str());
}

TEST_F(WalkTest, DirectorySwappedForALinkIsNotFollowed) {
  Swap s{p("t/"), "a", p("out"), p("parked")};
  dirread_set_entry_hook(swap_hook, &s);
  CapturedLog log;
  Visit v;
  u32 status = walk(p("t"), v, log.get());
  // The hook is set for the reader as a whole and points at the local s, so it is removed before
  // the ASSERT below can leave the test early.
  dirread_set_entry_hook(nullptr, nullptr);
  ASSERT_TRUE(s.done);
  EXPECT_EQ(status, 0u);
  // Had the link been followed, out/secret would have been reported under this name. The directory
  // is logged as one that can't be opened, and the status stays 0.
  EXPECT_EQ(v.seen.count("a/secret"), 0u);
  EXPECT_TRUE(log.has(LOG_ERROR, "Can't open directory \"" + p("t/a/") + "\"."));
}

TEST_F(WalkTest, UnopenableSubdirectoryIsLoggedAndSkipped) {
  mkdir(p("t/closed").c_str(), 0700);  // root's; nobody cannot open it
  write_text(p("t/closed/hidden"), "h");
  // The other user needs to get through the scratch directory to reach t; only t/closed may stop
  // it.
  chmod(dir_.c_str(), 0755);
  int rc = hx_disk_test::run_as_nobody([&] {
    CapturedLog log;
    Visit v;
    u32 status = walk(p("t"), v, log.get());
    bool logged = log.has(LOG_ERROR, "Can't open directory \"" + p("t/closed/") + "\".");
    // The outcome is folded into one number, 0 for success, because run_as_nobody hands back only
    // an int. The closed directory itself is still reported; what lies in it is not.
    return (status == 0 && logged && v.seen.count("closed/") == 1 &&
            v.seen.count("closed/hidden") == 0)
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
}

// Makes root/d/d/.../d with `levels` directories below root.
void make_deep(const std::string& root, int levels) {
  mkdir(root.c_str(), 0755);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  // Each level is made and opened relative to its parent's descriptor, and the parent is closed
  // once the child is open, so at most two stay open however deep the tree gets.
  for (int i = 0; i < levels; i++) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(fd);
}

TEST_F(WalkTest, TreeDeeperThan999LevelsStopsWithTwo) {
  make_deep(p("deep"), 1000);
  CapturedLog log;
  Visit v;
  // The 1000th level is one more than the walk allows: it logs and answers 2. The second tree,
  // with exactly 999, is walked in full, one entry per level.
  EXPECT_EQ(walk(p("deep"), v, log.get()), 2u);
  EXPECT_TRUE(log.has(LOG_ERROR, "Directory tree deeper than 999 levels at"));
  Visit shallow;
  make_deep(p("ok"), 999);
  EXPECT_EQ(walk(p("ok"), shallow), 0u);
  EXPECT_EQ(shallow.seen.size(), 999u);
}

}  // namespace
