// The body tree's path object: names from the naming rule (expected texts
// written from the rule, not captured), the directories each new cluster
// makes and the parent syncs that follow them (read from the crash seam's
// record of the file layer), the restoration of vanished directories, the
// highest-cluster search against hand-made and random trees, and the two
// name parsers against a regular-expression reading of the rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_path.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "testsupport/test_size.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_body_tree_path.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_cluster_body_tree_path_test {

namespace fs = std::filesystem;

// The error's text for a failed expectation ("" for success); frees it.
std::string text_of(u64 es) {
  // The text is copied into a std::string before es_free, because es_text belongs to the error
  // stack. The caller must not use or free `es` afterwards, so a test that still needs the stack
  // calls has_message first and frees it itself.
  if (es == 0) return "";
  std::string text = std::string(es_text(es, 1)) + " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}

// Leaves the stack to the caller, unlike text_of. The test for 0 stands in the loop condition so
// that es_count is not asked about a success value, which simply gives false.
bool has_message(u64 es, const std::string& message) {
  for (u64 i = 0; es != 0 && i < es_count(es); i++)
    if (message == es_message(es, i)) return true;
  return false;
}

// One path object over a scratch store root (root_ ends in '/', not made).
class Store {
 public:
  // Both settings must be in place before the path object is built, since it reads F and D once at
  // construction. That is also why path_ is a pointer filled in the body and not a plain member.
  Store(u32 furcation, u32 depth) {
    file_initialise();
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterTreeFurcation, furcation);
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterTreeDepth, depth);
    // Memory-backed where there is such a place: only names and entries
    // are tested, and the real disk's syncs would cost the most.
    char shm[] = "/dev/shm/zn_body_path_XXXXXX";
    std::string tmp = test_scratch::path("zn_body_path_XXXXXX");
    // mkdtemp replaces the X characters in the buffer it is given and returns that same buffer, so
    // the result is copied into scratch_ before the local arrays go out of scope.
    const char* made = mkdtemp(shm);
    if (made == nullptr) made = mkdtemp(tmp.data());
    if (made != nullptr) scratch_ = made;
    root_ = scratch_ + "/store/";
    path_ = std::make_unique<zn::ClusterBodyTreePath>(root_.c_str(), statistics_, settings_);
  }
  ~Store() {
    // The path object only borrows statistics_, so it has to go before the statistics are
    // destroyed.
    path_.reset();
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }
  // A copy would destroy the same settings and statistics twice and remove the scratch tree under
  // the other object.
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  zn::ClusterBodyTreePath& path() { return *path_; }
  log_object* log() { return log_.get(); }
  zn_cluster_testing::Log& captured() { return log_; }
  const std::string& root() const { return root_; }
  std::string bodies() const { return root_ + "cluster_bodies/"; }

  // Root and bodies directory, as a store that has started once has them.
  void make_bodies() { fs::create_directories(bodies()); }
  void make_directory(const std::string& below_bodies) {
    fs::create_directories(bodies() + below_bodies);
  }
  // Missing parent directories are made too, so a case can list files alone. The stream is a
  // temporary, closed at the end of the statement, so the file exists with one byte when the
  // search starts. Going through std::filesystem and ofstream keeps this preparation out of the
  // seam's records.
  void make_file(const std::string& below_bodies) {
    fs::create_directories(fs::path(bodies() + below_bodies).parent_path());
    std::ofstream(bodies() + below_bodies).put('x');
  }
  // Takes a path below the root, so callers write the "cluster_bodies/" part, whereas
  // make_directory and make_file take paths below the bodies directory.
  bool is_directory(const std::string& below_root) const {
    return fs::is_directory(root_ + below_root);
  }

  u32 highest() {
    // Starts from a value that the trees here do not give, so a search that returned success
    // without setting the result would show up in the comparison.
    u32 h = 0xDEAD;
    EXPECT_EQ(text_of(path_->find_highest_cluster_number(log(), &h)), "");
    return h;
  }
  // file_path appends to an empty path object, hence the initialisation with "". The text is
  // copied out before the path is finalised, and the root is cut off so that expected names do not
  // depend on the random scratch directory.
  std::string relative_file_path(u32 cluster, bool temporary) const {
    hx_file_path p;
    hx_file_path_init(&p, "");
    path_->file_path(cluster, temporary, &p);
    std::string out = hx_file_path_get_string(&p);
    hx_file_path_finalise(&p);
    return out.substr(root_.size());
  }
  // Warnings naming foreign entries, below the bodies directory.
  std::set<std::string> foreign() const {
    // A set makes the comparison independent of the order in which the directory is read. It also
    // means that an entry reported twice is not told apart from one reported once.
    std::set<std::string> out;
    const std::string head = "Found foreign file \"" + bodies();
    for (const auto& line : log_.lines()) {
      if (line.first != LOG_WARNING || line.second.rfind(head, 0) != 0) continue;
      const std::string rest = line.second.substr(head.size());
      const std::string tail = "\" in repository. Ignored.";
      const std::string::size_type quote = rest.find('"');
      if (quote == std::string::npos) {
        ADD_FAILURE() << line.second;
        continue;
      }
      // The name ends at the first quote, and what follows must be the exact ending of the
      // message. A changed wording therefore fails here instead of quietly dropping out of the
      // result.
      EXPECT_EQ(rest.substr(quote), tail) << line.second;
      out.insert(rest.substr(0, quote));
    }
    return out;
  }

 private:
  // These initialisers run before the constructor's body, which already sets values in settings_
  // and passes statistics_ on.
  zn_settings* settings_ = zn_settings_create();
  zn_statistics* statistics_ = zn_statistics_create();
  zn_cluster_testing::Log log_;
  std::string scratch_, root_;
  std::unique_ptr<zn::ClusterBodyTreePath> path_;
};

// The file layer's mutating calls while recording, as "mkdir <path>" and
// "sync <directory>" below `base`.
class Recording {
 public:
  // The base is kept in trimmed form because take() cuts it off as a plain prefix and then removes
  // the slash that is left at the front.
  explicit Recording(std::string base) : base_(hx_crash::detail::trimmed(base)) {
    char shm[] = "/dev/shm/zn_body_path_record_XXXXXX";
    std::string tmp = test_scratch::path("zn_body_path_record_XXXXXX");
    fd_ = mkstemp(shm);
    file_ = shm;
    if (fd_ < 0) {
      fd_ = mkstemp(tmp.data());
      file_ = tmp;
    }
    // Operation number 0 matches no call, so nothing is made to fail and the seam only writes its
    // records to fd_. The fault named here has no effect.
    const hx_seam_plan plan = {0, HX_SEAM_FAIL_EIO, fd_};
    hx_crash_seam_arm(&plan);
  }
  ~Recording() {
    // Disarmed before the descriptor is closed, so that later file operations do not write records
    // to a closed or reused descriptor.
    hx_crash_seam_disarm();
    if (fd_ >= 0) close(fd_);
    unlink(file_.c_str());
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // What was recorded since the last take.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& r : hx_crash::read_records(file_)) {
      // With base "/x/store/cluster_bodies", the record "/x/store/cluster_bodies/03_0000" becomes
      // "/03_0000" and then "03_0000". The base itself becomes ".". A path outside the base is
      // kept, without its leading slash.
      std::string p = r.path.rfind(base_, 0) == 0 ? r.path.substr(base_.size()) : r.path;
      if (p.empty()) p = ".";
      if (!p.empty() && p[0] == '/') p = p.substr(1);
      // Operations of other kinds are kept as "other" lines and not skipped, so an unexpected file
      // operation makes the comparison of the whole list fail.
      const char* op = r.op == HX_SEAM_MAKE_DIRECTORY   ? "mkdir "
                       : r.op == HX_SEAM_SYNC_DIRECTORY ? "sync "
                                                        : "other ";
      // The second test for an empty text covers the base written with a trailing slash: only "/"
      // is left after the prefix is cut, and nothing once the slash is gone.
      out.push_back(op + (p.empty() ? std::string(".") : p));
    }
    // Truncating does not move the file offset. Without the seek the next record would land at the
    // old position, behind a gap of zero bytes. A failed reset is added as a line so that the
    // caller's comparison fails.
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) out.push_back("reset failed");
    return out;
  }

 private:
  std::string base_, file_;
  int fd_ = -1;
};

using Lines = std::vector<std::string>;

// ------------------------------------------------------------ names

TEST(ClusterBodyTreePathNames, FilePathsFollowTheNamingRule) {
  struct Case {
    u32 furcation, depth, cluster;
    bool temporary;
    const char* expected;
  };
  // Worked example for cluster 1000000 with F = 256: n = 999999 = 15 * 65536 + 66 * 256 + 63,
  // which gives 02_0015, 01_0066 and file 0063, with 0 at level 3. The pairs 256/257 and 4/5 lie
  // on either side of a leaf boundary.
  const Case cases[] = {
      // The defaults: three directory levels of 256.
      {256, 4, 1, false, "cluster_bodies/03_0000/02_0000/01_0000/0000.dat"},
      {256, 4, 256, false, "cluster_bodies/03_0000/02_0000/01_0000/0255.dat"},
      {256, 4, 257, false, "cluster_bodies/03_0000/02_0000/01_0001/0000.dat"},
      {256, 4, 65537, false, "cluster_bodies/03_0000/02_0001/01_0000/0000.dat"},
      {256, 4, 1000000, false, "cluster_bodies/03_0000/02_0015/01_0066/0063.dat"},
      {256, 4, 16777217, false, "cluster_bodies/03_0001/02_0000/01_0000/0000.dat"},
      {256, 4, 1, true, "cluster_bodies/03_0000/02_0000/01_0000/0000.tmp"},
      {256, 4, 0xFFFFFFFFu, false, "cluster_bodies/03_0255/02_0255/01_0255/0254.dat"},
      // Five-digit indices cut the suffix to keep eight characters.
      {65536, 2, 12346, false, "cluster_bodies/01_0000/12345.da"},
      {65536, 2, 12346, true, "cluster_bodies/01_0000/12345.tm"},
      {65536, 2, 65537 + 10000, false, "cluster_bodies/01_0001/10000.da"},
      {65536, 2, 9999, false, "cluster_bodies/01_0000/9998.dat"},
      // The small shape's boundaries.
      {4, 3, 4, false, "cluster_bodies/02_0000/01_0000/0003.dat"},
      {4, 3, 5, false, "cluster_bodies/02_0000/01_0001/0000.dat"},
      {4, 3, 17, true, "cluster_bodies/02_0001/01_0000/0000.tmp"},
      {4, 3, 64, false, "cluster_bodies/02_0003/01_0003/0003.dat"},
      // One level: bodies straight in the bodies directory.
      {65536, 1, 7, false, "cluster_bodies/0006.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.furcation) + "/" + std::to_string(c.depth) + " cluster " +
                 std::to_string(c.cluster));
    // Each case needs its own object, because the shape is fixed at construction.
    Store s(c.furcation, c.depth);
    EXPECT_EQ(s.relative_file_path(c.cluster, c.temporary), c.expected);
    EXPECT_EQ(std::string(s.path().bodies_directory()), s.bodies());
    EXPECT_EQ(std::string(s.path().root_directory()), s.root());
  }
}

TEST(ClusterBodyTreePathNames, DigitsAndMisuse) {
  struct Case {
    u64 value;
    u32 base, level, expected;
  };
  // The last three rows are the edges: 2^63 is the highest power of two that fits in 64 bits,
  // 2^100 no longer fits and must give 0, and in base 1 the only digit is 0.
  const Case cases[] = {
      {999999, 256, 0, 63},
      {999999, 256, 1, 66},
      {999999, 256, 2, 15},
      {999999, 256, 3, 0},
      {0xFFFFFFFFull, 65536, 1, 65535},
      {12345, 10, 4, 1},
      {12345, 10, 5, 0},
      {~u64{0}, 2, 63, 1},
      {~u64{0}, 2, 100, 0},
      {7, 1, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zn::ClusterBodyTreePath::cluster_digit(c.value, c.base, c.level), c.expected)
        << c.value << " " << c.base << " " << c.level;

  // The refused values lie just outside the limits: level 101, and bases 0 and 65537. The table
  // above uses level 100 and base 65536, which must pass.
  EXPECT_EQ(hx::assertion_message([] { zn::ClusterBodyTreePath::cluster_digit(1, 10, 101); }),
            "Digit arg.");
  EXPECT_EQ(hx::assertion_message([] { zn::ClusterBodyTreePath::cluster_digit(1, 0, 1); }),
            "Base arg.");
  EXPECT_EQ(hx::assertion_message([] { zn::ClusterBodyTreePath::cluster_digit(1, 65537, 1); }),
            "Base arg.");
  Store s(4, 3);
  hx_file_path p;
  hx_file_path_init(&p, "");
  EXPECT_EQ(hx::assertion_message([&] { s.path().file_path(0, false, &p); }), "Cluster is zero.");
  EXPECT_EQ(hx::assertion_message([&] { s.path().directory_path(1, nullptr); }),
            "NULL file path object.");
  EXPECT_EQ(hx::assertion_message([&] { (void)s.path().create_directories(s.log(), 0); }),
            "Cluster is zero.");
  hx_file_path_finalise(&p);
}

// ------------------------------------------------------------ creation

TEST(ClusterBodyTreePathCreate, EachNewDirectoryIsFollowedByASyncOfItsParent) {
  Store s(256, 4);
  // The bodies directory is made before recording starts, so the records hold only what
  // create_directories does.
  s.make_bodies();
  Recording rec(s.bodies());
  // The cases run in this order on one tree. Clusters 2 and 256 have n = 1 and 255, inside the
  // first leaf, so nothing happens. Cluster 257 has n = 256 and needs only a new leaf. Cluster
  // 65537 has n = 65536, where the two lowest digits are 0, so a level 2 directory and its first
  // leaf are made.
  const std::pair<u32, Lines> cases[] = {
      {1,
       {"mkdir 03_0000", "sync .", "mkdir 03_0000/02_0000", "sync 03_0000",
        "mkdir 03_0000/02_0000/01_0000", "sync 03_0000/02_0000"}},
      {2, {}},
      {256, {}},
      {257, {"mkdir 03_0000/02_0000/01_0001", "sync 03_0000/02_0000"}},
      {65537,
       {"mkdir 03_0000/02_0001", "sync 03_0000", "mkdir 03_0000/02_0001/01_0000",
        "sync 03_0000/02_0001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(text_of(s.path().create_directories(s.log(), c.first)), "");
    EXPECT_EQ(rec.take(), c.second);
  }
  // A second run finds every directory there: "already exists" is
  // success, and the parent is synced all the same.
  EXPECT_EQ(text_of(s.path().create_directories(s.log(), 257)), "");
  EXPECT_EQ(rec.take(), (Lines{"sync 03_0000/02_0000"}));
  // Making directories for a new cluster is ordinary work and logs nothing. Warnings are kept for
  // directories that should already be there.
  EXPECT_TRUE(s.captured().lines().empty());
}

TEST(ClusterBodyTreePathCreate, TheSmallShapeMakesEveryLeafOnceAndFindsEachCluster) {
  Store s(4, 3);
  ASSERT_EQ(text_of(s.path().check_directories(s.log())), "");
  std::set<std::string> made;
  {
    // The recording ends with this block, so the body files and searches below run with the seam
    // disarmed.
    Recording rec(s.bodies());
    for (u32 c = 1; c <= 64; c++) {
      ASSERT_EQ(text_of(s.path().create_directories(s.log(), c)), "") << c;
      for (const std::string& line : rec.take())
        if (line.rfind("mkdir ", 0) == 0) {
          // insert reports false for a path already in the set, which would mean that a directory
          // was made for a second time.
          EXPECT_TRUE(made.insert(line.substr(6)).second) << line;
        }
    }
  }
  // 4 directories of level 2 and 16 leaves, each made once.
  EXPECT_EQ(made.size(), 20u);
  for (u32 c = 1; c <= 64; c++) {
    // Every third cluster gets a temporary body, so the search is shown to count both kinds.
    // Clusters are added in rising order, so the newest one must be the highest each time.
    const std::string file = s.relative_file_path(c, c % 3 == 0);
    ASSERT_TRUE(s.is_directory(fs::path(file).parent_path().string())) << c;
    std::ofstream(s.root() + file).put('b');
    EXPECT_EQ(s.highest(), c);
  }
}

TEST(ClusterBodyTreePathCreate, AFailureAtEachOperationIsReturnedAndARetryMends) {
  struct Case {
    hx_seam_fault fault;
    u32 code;
  };
  for (const Case c : {Case{HX_SEAM_FAIL_EIO, ZN_ERROR_STORE_IO},
                       Case{HX_SEAM_FAIL_ENOSPC, ZN_ERROR_STORE_DISK_FULL}}) {
    // Cluster 17 of the small shape makes 02_0001 and its first leaf:
    // mkdir, sync, mkdir, sync.
    for (u64 k = 1; k <= 4; k++) {
      SCOPED_TRACE("fault " + std::to_string(c.fault) + " at " + std::to_string(k));
      // A fresh store for each k, because the failed attempt leaves some of the directories behind
      // and would change the numbering of the operations.
      Store s(4, 3);
      s.make_bodies();
      ASSERT_EQ(text_of(s.path().create_directories(s.log(), 1)), "");
      const hx_seam_plan plan = {k, c.fault, -1};
      hx_crash_seam_arm(&plan);
      const u64 es = s.path().create_directories(s.log(), 17);
      // Disarmed at once, so that the checks and the retry run without a fault. The fired flag
      // then proves that operation k was really reached.
      hx_crash_seam_disarm();
      ASSERT_TRUE(hx_crash_seam_fired());
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), c.code);
      // Operations 1 and 3 are the mkdirs and 2 and 4 the syncs, so the message about creating a
      // directory belongs to odd k only.
      EXPECT_EQ(has_message(es, "Error creating cluster directory."), k % 2 == 1);
      es_free(es);
      // After a failed sync the directory already exists, so the retry depends on "already exists"
      // counting as success before it goes on to what is still missing.
      EXPECT_EQ(text_of(s.path().create_directories(s.log(), 17)), "");
      EXPECT_TRUE(s.is_directory("cluster_bodies/02_0001/01_0000"));
    }
  }
}

// ------------------------------------------------------------ check, recreate

TEST(ClusterBodyTreePathCheck, MissingRootOrBodiesAreMadeWithAWarningAndSynced) {
  struct Case {
    const char* name;
    bool root, bodies;
    Lines records;
  };
  const Case cases[] = {
      {"both there", true, true, {}},
      {"bodies missing", true, false, {"mkdir store/cluster_bodies", "sync store"}},
      {"root missing",
       false,
       false,
       {"mkdir store", "sync .", "mkdir store/cluster_bodies", "sync store"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(4, 3);
    if (c.bodies) s.make_bodies();
    if (c.root && !c.bodies) fs::create_directories(s.root());
    // The root ends in '/', so the first parent_path only drops that slash and the second drops
    // "store". Recording from there makes the root's own mkdir visible, as well as the sync of the
    // directory above it.
    const std::string scratch = fs::path(s.root()).parent_path().parent_path().string();
    Recording rec(scratch);
    EXPECT_EQ(text_of(s.path().check_directories(s.log())), "");
    EXPECT_EQ(rec.take(), c.records);
    EXPECT_TRUE(s.is_directory("cluster_bodies"));
    const std::string warning = "\" is missing. Internal reference #CFC22D9F. Recreating...";
    // The warning must be present exactly when the directory was missing, so both its absence and
    // its presence are checked.
    EXPECT_EQ(s.captured().has(LOG_WARNING, "Cluster directory \"" + s.root() + warning), !c.root);
    EXPECT_EQ(s.captured().has(LOG_WARNING, "Cluster directory \"" + s.bodies() + warning),
              !c.bodies);
  }
}

TEST(ClusterBodyTreePathCheck, ARootThatCannotBeMadeIsAnError) {
  zn_settings* settings = zn_settings_create();
  // Several levels above the root are missing too, and check_directories makes only the root and
  // the bodies directory, not what lies above them. NULL statistics and a NULL log are passed as
  // well.
  zn::ClusterBodyTreePath path("/nonexistent_zn_body_path/a/b/", nullptr, settings);
  const u64 es = path.check_directories(nullptr);
  EXPECT_NE(es, 0u);
  if (es != 0) es_free(es);
  zn_settings_destroy(settings);
}

TEST(ClusterBodyTreePathRecreate, AVanishedChainIsRestoredByTheNextCreation) {
  Store s(4, 3);
  ASSERT_EQ(text_of(s.path().check_directories(s.log())), "");
  for (u32 c = 1; c <= 8; c++) ASSERT_EQ(text_of(s.path().create_directories(s.log(), c)), "");
  fs::remove_all(s.bodies() + "02_0000");
  // Cluster 9 starts leaf 01_0002 under the vanished 02_0000.
  Recording rec(s.bodies());
  EXPECT_EQ(text_of(s.path().create_directories(s.log(), 9)), "");
  // Cluster 9 has n = 8, digits 0, 2, 0 from level 2 down, so by itself it needs only the leaf.
  // That mkdir fails for lack of its parent, and the restoration makes the chain from the top.
  // Leaves 01_0000 and 01_0001 are not brought back, since only the chain of cluster 9 is
  // restored.
  EXPECT_EQ(rec.take(),
            (Lines{"mkdir 02_0000", "sync .", "mkdir 02_0000/01_0002", "sync 02_0000"}));
  EXPECT_TRUE(s.is_directory("cluster_bodies/02_0000/01_0002"));
}

TEST(ClusterBodyTreePathRecreate, EveryMissingLevelFromTheRootIsMade) {
  Store s(4, 3);
  // Nothing at all: root, bodies and the chain of cluster 22 (02_0001/01_0001).
  EXPECT_EQ(text_of(s.path().recreate_directories(s.log(), 22)), "");
  EXPECT_TRUE(s.is_directory("cluster_bodies/02_0001/01_0001"));
  // Everything there: only the level syncs.
  Recording rec(s.bodies());
  EXPECT_EQ(text_of(s.path().recreate_directories(s.log(), 22)), "");
  // The parents are synced even when nothing was created: a directory found in place may have been
  // made by another thread that has not synced it yet.
  EXPECT_EQ(rec.take(), (Lines{"sync .", "sync 02_0001"}));
  // A failing creation names the directory (operation 1 is the sync of
  // the bodies directory, 2 the leaf's creation).
  fs::remove_all(s.bodies() + "02_0001/01_0001");
  const hx_seam_plan plan = {2, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  const u64 es = s.path().recreate_directories(s.log(), 22);
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  EXPECT_TRUE(has_message(es, "Internal reference #3F0CC7B7."));
  EXPECT_TRUE(
      has_message(es, "Error re-creating directory \"" + s.bodies() + "02_0001/01_0001/\"."));
  es_free(es);
}

// The body writers restore chains without the tree's mutex, so two may
// restore the same one at once: each must succeed, whichever made a
// directory first.
TEST(ClusterBodyTreePathThreads, RestorationsRacingOnOneChainAllSucceed) {
  Store s(4, 3);
  ASSERT_EQ(text_of(s.path().check_directories(s.log())), "");
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; round++) {
    fs::remove_all(s.bodies() + "02_0001");
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The results are read after the joins.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      // Clusters 17-20 share the chain 02_0001/01_0000; 21 adds a leaf.
      const u32 cluster = 17 + static_cast<u32>((t + round) % 5);
      threads.emplace_back([&s, &results, t, cluster] {
        results[t] = text_of(s.path().recreate_directories(nullptr, cluster));
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(results[t], "") << round << " " << t;
    // The four threads take four different values out of 17 to 21, so at least three of them need
    // 01_0000 in each round.
    EXPECT_TRUE(s.is_directory("cluster_bodies/02_0001/01_0000")) << round;
  }
}

// ------------------------------------------------------------ highest search

TEST(ClusterBodyTreePathHighest, TheSearchFallsBackAndSkipsForeignEntries) {
  struct Case {
    const char* name;
    u32 furcation, depth;
    std::vector<std::string> files, directories;  // below the bodies directory
    u32 expected;
    std::set<std::string> foreign;
  };
  // Results follow from the digits: 01_0001/0002 with F = 4 is 4 + 2 + 1 = 7, and
  // 02_0001/01_0000/0001 is 16 + 1 + 1 = 18. At the upper end, 65535 * 65536 + 65534 + 1 is
  // 0xFFFFFFFF, while index 65535 would give 2^32, which does not fit in 32 bits. 03_0001 with F =
  // 65536 starts at 2^48, so the whole directory is foreign.
  const Case cases[] = {
      {"no body files", 4, 3, {}, {"02_0000/01_0000"}, 0, {}},
      {"empty bodies directory", 4, 3, {}, {}, 0, {}},
      {"one body", 4, 3, {"02_0000/01_0000/0000.dat"}, {}, 1, {}},
      {"highest leaf empty",
       4,
       3,
       {"02_0000/01_0001/0002.dat", "02_0000/01_0000/0003.dat"},
       {"02_0000/01_0003"},
       7,
       {}},
      {"highest level-2 directory empty",
       4,
       3,
       {"02_0001/01_0000/0001.dat"},
       {"02_0003/01_0000", "02_0002"},
       18,
       {}},
      {"temporary body alone", 4, 3, {"02_0000/01_0001/0003.tmp"}, {}, 8, {}},
      {"body and its temporary twin",
       4,
       3,
       {"02_0000/01_0000/0002.dat", "02_0000/01_0000/0002.tmp", "02_0000/01_0000/0001.dat"},
       {},
       3,
       {}},
      {"foreign entries",
       4,
       3,
       {"02_0000/01_0000/0001.dat", "02_0000/01_0000/readme.txt", "02_0003/01_0000/0004.dat",
        "notes"},
       {"02_0003/01_0000/0002.dat", "xx", "01_0003", "02_0004", "02_0000/02_0001"},
       2,
       {"02_0000/01_0000/readme.txt", "02_0003/01_0000/0004.dat", "02_0003/01_0000/0002.dat",
        "notes", "xx", "01_0003", "02_0004", "02_0000/02_0001"}},
      {"five-digit body", 65536, 2, {"01_0000/12345.da", "01_0000/0007.dat"}, {}, 12346, {}},
      {"five-digit temporary is not a body",
       65536,
       2,
       {"01_0000/12345.tm", "01_0000/12345.dat"},
       {},
       0,
       {"01_0000/12345.tm", "01_0000/12345.dat"}},
      {"cut suffix with four digits",
       256,
       2,
       {"01_0000/12345.da", "01_0000/0001.da"},
       {},
       0,
       {"01_0000/12345.da", "01_0000/0001.da"}},
      {"one level", 65536, 1, {"0009.dat", "65535.da"}, {}, 65536, {}},
      // A name past the last cluster number would wrap to a small one.
      {"beyond the last cluster, file",
       65536,
       2,
       {"01_65535/65535.da", "01_65535/65534.da"},
       {},
       0xFFFFFFFFu,
       {"01_65535/65535.da"}},
      {"beyond the last cluster, directory",
       65536,
       4,
       {"03_0000/02_0000/01_0000/0000.dat", "03_0001/02_0000/01_0000/0000.dat"},
       {},
       1,
       {"03_0001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(c.furcation, c.depth);
    s.make_bodies();
    for (const auto& d : c.directories) s.make_directory(d);
    for (const auto& f : c.files) s.make_file(f);
    // The search has to run first, because foreign() reads the warnings that it logs.
    EXPECT_EQ(s.highest(), c.expected);
    EXPECT_EQ(s.foreign(), c.foreign);
  }
}

TEST(ClusterBodyTreePathHighest, AMissingBodiesDirectoryIsAnError) {
  Store s(4, 3);
  // Starts at a nonzero value so that the check below proves the failure path sets it to 0.
  u32 highest = 5;
  const u64 es = s.path().find_highest_cluster_number(s.log(), &highest);
  EXPECT_NE(es, 0u);
  EXPECT_EQ(highest, 0u);
  if (es != 0) es_free(es);
}

// Random trees of the small shape with valid and invalid names: the search
// gives the highest cluster of the valid body files, whatever the empty
// directories and foreign names around them.
TEST(ClusterBodyTreePathHighest, RandomTreesAgreeWithTheModel) {
  // Each name breaks one part of the rule for F = 4: an index of 4 or more, a cut suffix without
  // the five digits and large F it needs, a letter among the digits, upper case, or a wrong
  // length.
  const char* foreign_files[] = {"readme.txt", "0004.dat", "0001.da",  "12345.da",
                                 "0001.tm",    "000a.dat", "0001.DAT", "00001.dat"};
  const char* foreign_directories[] = {"01_0004", "1_0001", "01-0001", "01_000x", "03_0000"};
  // A fixed seed, so a failing round comes out the same on the next run.
  std::mt19937 random(58116);
  const u64 rounds = test_size::Rounds<u64>(120);
  for (u64 round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    Store s(4, 3);
    s.make_bodies();
    u32 model = 0;
    for (u32 d2 = 0; d2 < 4; d2++) {
      if (random() % 3 == 0) continue;
      const std::string level2 = "02_000" + std::to_string(d2) + "/";
      s.make_directory(level2);
      for (u32 d1 = 0; d1 < 4; d1++) {
        if (random() % 3 == 0) continue;
        const std::string leaf = level2 + "01_000" + std::to_string(d1) + "/";
        s.make_directory(leaf);
        for (u32 i = 0; i < 4; i++) {
          const u32 pick = random() % 8;
          if (pick > 2) continue;
          s.make_file(leaf + "000" + std::to_string(i) + (pick == 0 ? ".tmp" : ".dat"));
          // The cluster number put together from its digits, for example 16 * 3 + 4 * 3 + 3 + 1 =
          // 64 for the last one. Pick 0 makes a temporary body, 1 and 2 a body, and the other five
          // values leave the slot empty.
          model = std::max(model, 16 * d2 + 4 * d1 + i + 1);
        }
        if (random() % 4 == 0) s.make_file(leaf + foreign_files[random() % 8]);
        // A directory with a body's name must not count as a body, so the model stays as it is. It
        // is made only where no file already has that name, since creating a directory over a file
        // would fail.
        if (random() % 6 == 0 && !fs::exists(s.bodies() + leaf + "0000.dat"))
          s.make_directory(leaf + "0000.dat");
      }
      if (random() % 5 == 0) s.make_directory(level2 + foreign_directories[random() % 5]);
    }
    if (random() % 5 == 0) s.make_directory(foreign_directories[random() % 5]);
    EXPECT_EQ(s.highest(), model);
  }
}

// ------------------------------------------------------------ parsers

// The parsers against the rule read as regular expressions, over names
// built to lie near the accepted ones (mutations of good names, the
// alphabet of names) and bytes outside it.
TEST(ClusterBodyTreePathParseFuzz, ParsersAgreeWithTheRule) {
  const std::regex directory_rule("([0-9]{2})_([0-9]{4,5})");
  const std::regex file_rule("([0-9]{4})\\.(dat|tmp)");
  const std::regex cut_rule("([0-9]{5})\\.da");
  const std::string alphabet = "0123456789_.datmpx/ 12";
  const std::string seeds[] = {"01_0000",  "02_0255",  "01_12345", "03_65535", "0000.dat",
                               "0255.tmp", "12345.da", "65535.tm", "9999.dat"};
  std::mt19937 random(11116);
  const u64 rounds = test_size::Rounds<u64>(4000);
  // The sizes cover both sides of the five-digit limit. At 10000 the highest index still has four
  // digits, but five-digit file names are already accepted, so "00012.da" is read as 12.
  for (u32 furcation : {4u, 256u, 10000u, 65536u}) {
    Store s(furcation, 4);
    for (u64 round = 0; round < rounds; round++) {
      std::string name;
      if (random() % 2 == 0) {
        name = seeds[random() % 9];
        for (u32 edits = 1 + random() % 2; edits > 0; edits--) {
          // An empty name gives position 0, which avoids a remainder by zero and is still a valid
          // place for an insertion.
          const u32 at = name.empty() ? 0 : random() % name.size();
          // One edit character in sixteen is a byte from 0x80 up, which is negative where char is
          // signed, to show that such bytes are not taken for digits.
          const char c = random() % 16 == 0 ? static_cast<char>(0x80 + random() % 128)
                                            : alphabet[random() % alphabet.size()];
          switch (random() % 3) {
            case 0:
              if (!name.empty()) name[at] = c;
              break;
            case 1:
              name.insert(name.begin() + at, c);
              break;
            default:
              if (!name.empty()) name.erase(name.begin() + at);
          }
        }
      } else {
        for (u32 n = random() % 10; n > 0; n--) name += alphabet[random() % alphabet.size()];
      }
      SCOPED_TRACE("F " + std::to_string(furcation) + " name \"" + name + "\"");
      std::smatch m;
      for (u32 level = 0; level < 4; level++) {
        const bool expected = std::regex_match(name, m, directory_rule) &&
                              std::stoul(m[1]) == level && std::stoul(m[2]) < furcation;
        // Larger than any valid index, which is at most 65535, so a parser that accepts a name
        // without setting the index is noticed.
        u32 index = 0xFFFF0000u;
        ASSERT_EQ(s.path().parse_directory_name(name.c_str(), level, &index), expected);
        if (expected) {
          ASSERT_EQ(index, std::stoul(m[2]));
        }
      }
      bool expected = false;
      u64 value = 0;
      // The match object holds the result of the last attempt, so whichever rule matched, its
      // first group holds the digits.
      if (std::regex_match(name, m, file_rule) ||
          (furcation > 9999 && std::regex_match(name, m, cut_rule))) {
        value = std::stoul(m[1]);
        expected = value < furcation;
      }
      u32 index = 0xFFFF0000u;
      ASSERT_EQ(s.path().parse_file_name(name.c_str(), &index), expected);
      if (expected) {
        ASSERT_EQ(index, value);
      }
    }
  }
}

// Every name the rule makes parses back to its digit.
TEST(ClusterBodyTreePathParse, NamesTheRuleMakesParseBack) {
  for (u32 furcation : {4u, 256u, 65536u}) {
    Store s(furcation, 2);
    std::mt19937 random(furcation);
    for (int round = 0; round < 200; round++) {
      // The product is formed in 64 bits because 65536 * 65536 would wrap to 0 in 32 bits. The
      // remainder is at most F * F - 2, so the cluster lies in 1 .. F * F - 1 and reaches
      // 0xFFFFFFFF at most.
      const u32 cluster = 1 + static_cast<u32>(random() % (u64{furcation} * furcation - 1));
      const std::string file = s.relative_file_path(cluster, false);
      const fs::path p(file);
      u32 index = 0;
      ASSERT_TRUE(s.path().parse_file_name(p.filename().c_str(), &index)) << file;
      // With D = 2 the file holds n mod F and its directory n / F. For F = 4, cluster 7 has n = 6
      // and is stored as 01_0001/0002.dat.
      EXPECT_EQ(index, (cluster - 1) % furcation);
      ASSERT_TRUE(s.path().parse_directory_name(p.parent_path().filename().c_str(), 1, &index))
          << file;
      EXPECT_EQ(index, (cluster - 1) / furcation);
    }
  }
}

}  // namespace zn_cluster_body_tree_path_test
}  // namespace
