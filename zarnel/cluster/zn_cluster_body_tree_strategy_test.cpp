// The body tree's strategies: what a write leaves on disk and reports, the
// safe write's sequence and how a read or a commit finishes one that
// stopped, the fallbacks for missing files, direct I/O, and the Analysis
// strategy that stores nothing.
#include "zarnel/cluster/zn_cluster_body_tree_strategy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree_path.h"
#include "zarnel/cluster/zn_cluster_body_tree_strategy_filesystem.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_cluster_body_tree_strategy_test {

using zn_cluster_testing::Bytes;
using zn_cluster_testing::random_data;

constexpr u32 kWarning = LOG_WARNING;

// A body holding `bytes`.
std::unique_ptr<zn_cluster_body, void (*)(zn_cluster_body*)> body_of(const Bytes& bytes) {
  // An empty vector's data() may be null, which memcpy must not be given even for a length of 0,
  // so an empty body stays exactly as created.
  zn_cluster_body* body = zn_cluster_body_create();
  if (!bytes.empty()) {
    zn_cluster_body_set_size(body, bytes.size());
    std::memcpy(zn_cluster_body_get_data(body), bytes.data(), bytes.size());
  }
  // The pointer carries the body's own destroy function. In a call such as write_body(...,
  // body_of(bytes).get(), ...) the temporary lives to the end of the full expression, so the body
  // outlasts the call that borrows it.
  return {body, zn_cluster_body_destroy};
}

bool exists(const std::string& path) { return hx_disk_test::exists_nofollow(path); }

Bytes file_bytes(const std::string& path) {
  const std::string text = hx_disk_test::read_text(path);
  return Bytes(text.begin(), text.end());
}

void put_file(const std::string& path, const Bytes& bytes) {
  hx_disk_test::write_text(path, std::string(bytes.begin(), bytes.end()));
}

// A scratch directory: on a real disk when asked (direct I/O needs one;
// "" when there is none), else in memory where there is a memory file
// system, since every body write syncs.
std::string make_root(bool disk) {
  if (disk) return hx_disk_test::make_scratch();
  std::string name = hx_disk_test::on_tmpfs("/dev/shm") ? "/dev/shm/zn_strategy_XXXXXX"
                                                        : test_scratch::path("zn_strategy_XXXXXX");
  // mkdtemp writes its suffix over the six X's in name's own buffer, so after a success name is
  // the path of the directory just made. An empty result means failure, and SetUp turns it into a
  // skip.
  return mkdtemp(name.data()) == nullptr ? "" : name;
}

// Bodies below a scratch root, F = 4 and D = 3 (four clusters a leaf
// directory), the small profile's 64 KiB bodies.
class Strategy : public ::testing::Test {
 protected:
  // Picks the scratch location. SetUp asks it after construction, so a derived fixture's answer
  // counts.
  virtual bool on_disk() const { return false; }
  // The order matters: the root must exist before the path object is built on it, the furcation
  // and depth must be set before that object takes the settings, and the strategy comes last
  // because it borrows the path. A skip returns early with path_ and strategy_ still null, and
  // TearDown still runs.
  void SetUp() override {
    file_initialise();
    root_ = make_root(on_disk());
    if (root_.empty()) GTEST_SKIP() << "/var/tmp is not on a real disk; direct I/O cases skipped";
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterTreeFurcation, 4);
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterTreeDepth, 3);
    zn_settings_set_integer(settings_, ZN_SETTING_DirectIO, 0);
    path_ =
        std::make_unique<zn::ClusterBodyTreePath>(root_.c_str(), pool_.statistics(), settings_.s);
    expect_ok(path_->check_directories(log_.get()));
    // One cluster from each leaf directory: with four clusters a leaf, 1 stands for 1 to 4 and 5
    // for 5 to 8. The tests keep to clusters 1 to 8, so a missing directory arises just where a
    // test removes one.
    for (u32 cluster : {1u, 5u}) expect_ok(path_->recreate_directories(log_.get(), cluster));
    strategy_ = make();
    log_.clear();  // the bodies directory was missing
  }
  // The strategy goes before the path object it borrows, and the files go after both. An empty
  // root_ (a skipped test) must not reach remove_tree.
  void TearDown() override {
    strategy_.reset();
    path_.reset();
    if (!root_.empty()) hx_disk_test::remove_tree(root_);
  }

  // The constructor reads the settings once, so changing them here affects the new strategy and
  // leaves strategy_ as it was. Both then work on the same files through the same path object and
  // statistics. For pre-allocation what counts is that the threshold is not 0.
  std::unique_ptr<zn::FilesystemClusterBodyTreeStrategy> make(bool direct = false,
                                                              bool preallocate = false) {
    zn_settings_set_integer(settings_, ZN_SETTING_DirectIO, direct ? 1 : 0);
    zn_settings_set_integer(settings_, ZN_SETTING_ClusterAllocateHighThreshold,
                            preallocate ? 16 : 0);
    return std::make_unique<zn::FilesystemClusterBodyTreeStrategy>(path_.get(), settings_.s,
                                                                   pool_.statistics());
  }

  std::string file(u32 cluster, bool temporary = false) const {
    hx_file_path p;
    hx_file_path_init(&p, "");
    path_->file_path(cluster, temporary, &p);
    // Copied into the string before the path object is finalised, so the result does not depend on
    // it.
    std::string out = hx_file_path_get_string(&p);
    hx_file_path_finalise(&p);
    return out;
  }

  // Takes ownership of the error stack: the text is built for the failure message first, then the
  // stack is freed. The caller must not use es afterwards.
  static void expect_ok(u64 es) {
    EXPECT_EQ(es, 0u) << (es != 0 ? es_text(es, 3) : "");
    if (es != 0) es_free(es);
  }

  // Writes `bytes` as the cluster's body the way the tree does: P is the
  // change from what is on disk now. Returns the error; the reports go to
  // *disk_change and *expected.
  u64 write(zn::ClusterBodyTreeStrategy* s, u32 cluster, const Bytes& bytes, bool temporary,
            i64* disk_change = nullptr, i64* expected = nullptr) {
    // Measured before the write, which may replace or cut the file. A missing file counts as 0, so
    // a new body of 300 bytes gives P = 300, and 300 bytes shrinking to 100 give P = -200.
    const i64 before =
        exists(file(cluster)) ? static_cast<i64>(file_bytes(file(cluster)).size()) : 0;
    i64 change = 0;
    i64 p = static_cast<i64>(bytes.size()) - before;
    u64 es = s->write_body(log_.get(), cluster, temporary, body_of(bytes).get(), &p, &change);
    // Handed out before the error is looked at, so the failure tests see what a stopped write
    // reported. With a temporary write the error returned may come from either half.
    if (disk_change != nullptr) *disk_change = change;
    if (expected != nullptr) *expected = p;
    // A safe write's two halves, with nothing between them here.
    if (es == 0 && temporary) es = s->replace_body(log_.get(), cluster);
    return es;
  }

  // The body as read_body gives it.
  Bytes read(zn::ClusterBodyTreeStrategy* s, u32 cluster) {
    // read_body asserts room for a full body, so the buffer is made at the allocation size
    // whatever the file holds. The read then sets the body's size to the bytes it got, which the
    // check below compares.
    auto body = body_of(Bytes(s->body_allocation_size()));
    u64 got = 99;
    expect_ok(s->read_body(log_.get(), cluster, body.get(), &got));
    EXPECT_EQ(got, zn_cluster_body_get_size(body.get()));
    const u8* data = zn_cluster_body_get_data(body.get());
    // With nothing read the data pointer is not used at all, so it need not be valid for an empty
    // body.
    return got == 0 ? Bytes() : Bytes(data, data + got);
  }

  // The number (from 1) of the n-th operation of kind `op` that `work`
  // passes to the crash seam, counted by a run armed nowhere.
  u64 operation_number(const std::function<void()>& work, hx_seam_op op, u32 n = 1) {
    // The work really runs here and changes the disk, so a caller has to restore the starting
    // state before failing the operation found; otherwise the second run might take other steps
    // and the number would point elsewhere.
    const std::string record = root_ + "/ops.record";
    const int fd = open(record.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Operations count from 1, so number 0 is never reached: nothing fails, and the descriptor
    // just collects a record of each operation.
    const hx_seam_plan plan = {0, HX_SEAM_FAIL_EIO, fd};
    hx_crash_seam_arm(&plan);
    work();
    hx_crash_seam_disarm();
    close(fd);
    const std::vector<hx_crash::Record> records = hx_crash::read_records(record);
    unlink(record.c_str());
    for (u64 i = 0; i < records.size(); i++) {
      // The && makes n count down on matching records alone. With the operations write, sync,
      // rename, a search for the first rename stops at i = 2 and returns 3.
      if (records[i].op == op && --n == 0) return i + 1;
    }
    // The 0 returned here arms nothing, so a following failing_at reports as well that its fault
    // did not fire.
    ADD_FAILURE() << "operation " << op << " not reached";
    return 0;
  }

  // `work` with operation `at` failing with `fault`.
  static void failing_at(u64 at, hx_seam_fault fault, const std::function<void()>& work) {
    const hx_seam_plan plan = {at, fault, -1};
    hx_crash_seam_arm(&plan);
    work();
    // If the number were never reached, work would simply succeed and the test would check an
    // ordinary run, so the firing itself is asserted.
    EXPECT_TRUE(hx_crash_seam_fired());
    hx_crash_seam_disarm();
  }

  // Members are destroyed in reverse order of declaration: the pool, whose statistics the path
  // object and the strategy hold, outlives both, and strategy_ goes before the path_ it borrows.
  zn_cluster_testing::Pool pool_;
  zn_settings_small_testing::SmallSettings settings_;
  zn_cluster_testing::Log log_;
  std::string root_;
  std::unique_ptr<zn::ClusterBodyTreePath> path_;
  std::unique_ptr<zn::FilesystemClusterBodyTreeStrategy> strategy_;
};

TEST_F(Strategy, AWriteLeavesTheBodyAndReportsTheDiskChange) {
  struct Case {
    const char* name;
    i64 before;  // length on disk, -1: no file
    u64 after;
    bool temporary;
  };
  const Case cases[] = {
      {"new", -1, 300, false},
      {"new, safe", -1, 300, true},
      {"grows", 100, 300, false},
      {"grows, safe", 100, 300, true},
      {"shrinks (P = -200)", 300, 100, false},
      {"shrinks, safe", 300, 100, true},
      {"to nothing", 300, 0, false},
      {"full body, safe", 1000, 65536, true},
  };
  u32 cluster = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Steps through 1, 2, ... 8, one cluster for each of the eight cases, so the later four write
    // in the second leaf directory.
    cluster = cluster % 8 + 1;
    unlink(file(cluster).c_str());
    // The old and new contents come from different seeds, so a byte left over from the old body
    // shows in the comparison.
    if (c.before >= 0) put_file(file(cluster), random_data(static_cast<u64>(c.before), 1));
    const Bytes next = random_data(c.after, 2);
    log_.clear();
    // Both start at a value no case expects, so a report that was never filled in fails the
    // checks.
    i64 change = 99;
    i64 expected = 99;
    expect_ok(write(strategy_.get(), cluster, next, c.temporary, &change, &expected));
    EXPECT_EQ(file_bytes(file(cluster)), next);
    // A missing file (-1) counts as length 0: the new body reports 300 - 0 = 300, the shrinking
    // one 100 - 300 = -200. A safe write reports the same figures as a plain one, since the change
    // is measured against the body and not the temporary file.
    EXPECT_EQ(change, static_cast<i64>(c.after) - std::max<i64>(c.before, 0));
    // P was exactly the change the write made, so a completed write uses it up.
    EXPECT_EQ(expected, 0);
    EXPECT_FALSE(exists(file(cluster, true)));
    EXPECT_TRUE(log_.lines().empty());
  }
}

TEST_F(Strategy, AFailedWriteNeverReportsANegativeDiskChange) {
  struct Case {
    const char* name;
    i64 before;
    u64 after;
    hx_seam_op op;  // fails
    hx_seam_fault fault;
    i64 disk_change;
    i64 expected_change;  // as passed in when the write stopped early
    u32 code;
  };
  // W is the number of bytes written, and the sum in each row is W + P - length. A failed write
  // reports a negative sum as 0. In the last row the sum is 300 + 300 - 300 = 300, which is
  // reported although the write returns an error, and P is used up.
  const Case cases[] = {
      // W = 0: 0 + (-200) - 100 would be -300.
      {"shrink, write fails", 300, 100, HX_SEAM_WRITE, HX_SEAM_FAIL_EIO, 0, -200,
       ZN_ERROR_STORE_IO},
      // W = 100 and the file still 300 long: -200 is not reported.
      {"shrink, truncation fails", 300, 100, HX_SEAM_SET_LENGTH, HX_SEAM_FAIL_EIO, 0, -200,
       ZN_ERROR_STORE_IO},
      // W = 0: 0 + 200 - 300.
      {"grow, disk full", 100, 300, HX_SEAM_WRITE, HX_SEAM_FAIL_ENOSPC, 0, 200,
       ZN_ERROR_STORE_DISK_FULL},
      // Everything written, the sync failed: the change stands.
      {"new, sync fails", -1, 300, HX_SEAM_SYNC, HX_SEAM_FAIL_EIO, 300, 0, ZN_ERROR_STORE_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old_bytes = random_data(c.before < 0 ? 0 : static_cast<u64>(c.before), 3);
    const Bytes next = random_data(c.after, 4);
    // Run before the counting run and again before the failing one, so both start from the same
    // file and reach the same operations in the same order.
    auto setup = [&] {
      unlink(file(2).c_str());
      if (c.before >= 0) put_file(file(2), old_bytes);
    };
    i64 change = 99;
    i64 expected = 99;
    u64 es = 0;
    auto work = [&] { es = write(strategy_.get(), 2, next, false, &change, &expected); };
    setup();
    // The number depends on the case: a set-length operation, for instance, is expected where the
    // body shrinks. It is therefore counted afresh for each row.
    const u64 at = operation_number(work, c.op);
    // Checks and frees the counting run's result, as the failing run overwrites es.
    expect_ok(es);
    setup();
    failing_at(at, c.fault, work);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), c.code) << es_text(es, 3);
    es_free(es);
    // These are the failing run's reports: write hands them out even when it returns an error,
    // replacing those of the counting run.
    EXPECT_EQ(change, c.disk_change);
    EXPECT_EQ(expected, c.expected_change);
  }
}

TEST_F(Strategy, ATemporaryWriteLeavesTheBodyUntilTheSwap) {
  const Bytes old_bytes = random_data(700, 5);
  const Bytes next = random_data(900, 6);
  put_file(file(3), old_bytes);
  i64 p = static_cast<i64>(next.size() - old_bytes.size());
  i64 change = 0;
  // Calls write_body directly, because the write helper follows a temporary write with
  // replace_body at once and the state between the two halves could not be seen.
  expect_ok(strategy_->write_body(log_.get(), 3, true, body_of(next).get(), &p, &change));
  EXPECT_EQ(file_bytes(file(3)), old_bytes);
  EXPECT_EQ(file_bytes(file(3, true)), next);
  expect_ok(strategy_->replace_body(log_.get(), 3));
  EXPECT_EQ(file_bytes(file(3)), next);
  EXPECT_FALSE(exists(file(3, true)));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Strategy, AFailedSwapLeavesTheOldBodyAndTheTemporaryForTheCommit) {
  const Bytes old_bytes = random_data(700, 5);
  const Bytes next = random_data(900, 6);
  u64 es = 0;
  // Also removes the temporary, so each run starts with the old body alone and the temporary found
  // at the end is the one the failing run wrote.
  auto setup = [&] {
    unlink(file(3, true).c_str());
    put_file(file(3), old_bytes);
  };
  auto work = [&] { es = write(strategy_.get(), 3, next, true); };
  setup();
  // The rename belongs to replace_body, so when it fails the temporary write before it has already
  // completed and been synced.
  const u64 at = operation_number(work, HX_SEAM_RENAME);
  expect_ok(es);
  setup();
  failing_at(at, HX_SEAM_FAIL_EIO, work);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  es_free(es);
  EXPECT_EQ(file_bytes(file(3)), old_bytes);
  EXPECT_EQ(file_bytes(file(3, true)), next);
  // The header on disk names the new length: the temporary is the body.
  log_.clear();
  // The header length is 900, or 1024 once rounded to 512-byte blocks. The old body's 700 bytes
  // match neither and the temporary's 900 match the first, so the commit carries out the rename
  // that failed.
  expect_ok(strategy_->commit_body(log_.get(), 3, next.size()));
  EXPECT_EQ(file_bytes(file(3)), next);
  EXPECT_FALSE(exists(file(3, true)));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Strategy, ABodyMissingBesideItsTemporaryReadsAsTheTemporary) {
  const Bytes next = random_data(900, 6);
  unlink(file(3).c_str());
  put_file(file(3, true), next);
  EXPECT_EQ(read(strategy_.get(), 3), next);
  EXPECT_TRUE(log_.has(kWarning,
                       "Cluster body \"" + file(3) + "\" is missing. Checking temporary cluster."));
  // The read finishes the stopped swap, so no temporary is left for a later read to fall back on.
  EXPECT_FALSE(exists(file(3, true)));
}

TEST_F(Strategy, ABodyAndItsTemporaryBothMissingReadAsEmptyWithTwoWarnings) {
  // Cluster 4's directory exists but neither file does. The read still succeeds with 0 bytes: a
  // missing body is a warning, not an error.
  EXPECT_EQ(read(strategy_.get(), 4), Bytes());
  ASSERT_EQ(log_.lines().size(), 2u);
  EXPECT_TRUE(log_.has(kWarning,
                       "Cluster body \"" + file(4) + "\" is missing. Checking temporary cluster."));
  // The second warning, given once the temporary is found missing too, also names the body's path
  // and not the temporary's.
  EXPECT_TRUE(log_.has(kWarning, "Cluster file \"" + file(4) + "\" is missing."));
}

// The commit decides by the header on disk (its body length), not by which
// files exist. The small profile's transfer size is 512 bytes: a header of
// 8000 bytes names a file of 8000 or 8192.
TEST_F(Strategy, CommitChoosesTheFileTheHeaderOnDiskNames) {
  // The two files differ in length as well as content, so a header length can point to one of them
  // and the bytes show which one was kept.
  const Bytes body = random_data(8192, 7);
  const Bytes temporary = random_data(4096, 8);
  struct Case {
    const char* what;
    bool body;
    bool temporary;
    u64 header_length;
    bool result_exists;
    const Bytes* result;
  };
  // 8000 rounds up to 16 blocks of 512, which is 8192, the old body. 100 rounds to 512 and fits
  // neither file, so the body wins. In the row without a body the header names 8192 while the
  // temporary has 4096: with nothing to choose between, the length is not held against it.
  const Case cases[] = {
      {"the header names the old body: the temporary is dropped", true, true, 8192, true, &body},
      {"rounded up to the transfer size, the same", true, true, 8000, true, &body},
      {"the header names the temporary: it becomes the body", true, true, 4096, true, &temporary},
      {"the header names neither: the body stays", true, true, 100, true, &body},
      {"no body: the temporary becomes it", false, true, 8192, true, &temporary},
      {"no temporary: nothing to do", true, false, 4096, true, &body},
      {"neither", false, false, 4096, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(file(1).c_str());
    unlink(file(1, true).c_str());
    if (c.body) put_file(file(1), body);
    if (c.temporary) put_file(file(1, true), temporary);
    expect_ok(strategy_->commit_body(log_.get(), 1, c.header_length));
    // Holds for every row: whether it was renamed, dropped or never there, no temporary remains
    // after a commit.
    EXPECT_FALSE(exists(file(1, true)));
    ASSERT_EQ(exists(file(1)), c.result_exists);
    if (c.result != nullptr) {
      EXPECT_EQ(file_bytes(file(1)), *c.result);
    }
  }
}

// A cut stopped between its header and the body leaves the body longer
// than the header on disk names; only such a body is cut. A body padded to
// the transfer size (512 in the small profile) or shorter than its header
// stays as it is.
TEST_F(Strategy, FinishCutCutsOnlyABodyLongerThanItsHeaderNames) {
  const Bytes body = random_data(8192, 12);
  struct Case {
    const char* what;
    bool body;
    u64 header_length;
    u64 result_length;
  };
  // A header of 4000 rounds to 4096, still less than 8192, so the body is cut, and to the exact
  // 4000 rather than the rounded length. 8000 rounds to 8192, the body's own length, so that body
  // counts as padded and stays.
  const Case cases[] = {
      {"longer: cut to the header's length", true, 4000, 4000},
      {"padded to the transfer size: kept", true, 8000, 8192},
      {"equal: kept", true, 8192, 8192},
      {"shorter: kept", true, 9000, 8192},
      {"no body: nothing to do", false, 4000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(file(1).c_str());
    if (c.body) put_file(file(1), body);
    log_.clear();
    i64 change = 99;
    expect_ok(strategy_->finish_cut(log_.get(), 1, c.header_length, &change));
    // The change is negative for a cut: 4000 - 8192 = -4192. A body that is kept reports 0, and so
    // does a missing one.
    EXPECT_EQ(change, c.body ? static_cast<i64>(c.result_length) - 8192 : 0);
    ASSERT_EQ(exists(file(1)), c.body);
    if (c.body) {
      EXPECT_EQ(file_bytes(file(1)), Bytes(body.begin(), body.begin() + c.result_length));
    }
    EXPECT_TRUE(log_.lines().empty());
  }
}

TEST_F(Strategy, ALongerTemporaryLeftByACrashLeavesNoTailInTheBody) {
  // The temporary is created in a different way when space is pre-allocated, so both ways must get
  // rid of the old contents.
  for (const bool preallocate : {false, true}) {
    SCOPED_TRACE(preallocate ? "pre-allocated" : "plain");
    auto s = make(false, preallocate);
    put_file(file(2), random_data(100, 9));
    // 5000 stale bytes against a new body of 300: if the temporary were reused without being
    // emptied, the body would end in 4700 foreign bytes after the rename.
    put_file(file(2, true), random_data(5000, 10));
    const Bytes next = random_data(300, 11);
    const i64 allocations = pool_.stat(ZN_STAT_ALLOC_NEW_COUNT);
    i64 change = 0;
    expect_ok(write(s.get(), 2, next, true, &change));
    EXPECT_EQ(file_bytes(file(2)), next);
    // 300 - 100: the change counts from the old body, and the stale temporary's 5000 bytes play no
    // part in it.
    EXPECT_EQ(change, 200);
    // Compared as a difference because both rounds share the pool and its counters keep running.
    EXPECT_EQ(pool_.stat(ZN_STAT_ALLOC_NEW_COUNT) - allocations, preallocate ? 1 : 0);
  }
}

TEST_F(Strategy, AVanishedDirectoryIsRecreatedForTheWrite) {
  // Removes the upper directory together with both leaves, so the write to cluster 6 needs two
  // levels made again, not just its leaf.
  hx_disk_test::remove_tree(root_ + "/cluster_bodies/02_0000");
  const Bytes next = random_data(512, 12);
  expect_ok(write(strategy_.get(), 6, next, false));
  EXPECT_EQ(file_bytes(file(6)), next);
  hx_file_path directory;
  hx_file_path_init(&directory, "");
  path_->directory_path(6, &directory);
  // The warning names the cluster's own leaf directory, although its parent was missing as well.
  EXPECT_TRUE(log_.has(kWarning, std::string("Cluster directory \"") +
                                     hx_file_path_get_string(&directory) +
                                     "\" is missing. Internal reference #50FF6D26. Recreating..."));
  hx_file_path_finalise(&directory);
}

TEST_F(Strategy, ADirectoryIsSyncedWhenWritingLeavesItAndAtSync) {
  // Clusters 1 and 2 share a leaf directory, 5 is in the next one.
  const std::string record = root_ + "/ops.record";
  const int fd = open(record.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const hx_seam_plan plan = {0, HX_SEAM_FAIL_EIO, fd};
  std::vector<u64> marks;  // operations done after each step
  hx_crash_seam_arm(&plan);
  // Plain writes on purpose: a temporary write syncs its directory itself and would hide when the
  // remembered one is synced.
  for (u32 cluster : {1u, 2u, 5u}) {
    expect_ok(write(strategy_.get(), cluster, random_data(100, cluster), false));
    marks.push_back(hx_crash_seam_count());
  }
  // The first call syncs the directory remembered from cluster 5; the second finds none remembered
  // and must do nothing.
  for (int i = 0; i < 2; i++) {
    expect_ok(strategy_->sync_directories(log_.get()));
    marks.push_back(hx_crash_seam_count());
  }
  hx_crash_seam_disarm();
  close(fd);
  const std::vector<hx_crash::Record> records = hx_crash::read_records(record);
  // (step, directory) of every directory sync.
  std::vector<std::pair<u64, std::string>> syncs;
  // Record i is operation i + 1, and it belongs to the first step whose mark reaches that number.
  // With marks 3, 6 and 10, say, record 6 is operation 7 and falls in step 2.
  for (u64 i = 0; i < records.size(); i++) {
    if (records[i].op != HX_SEAM_SYNC_DIRECTORY) continue;
    u64 step = 0;
    while (marks[step] < i + 1) step++;
    syncs.emplace_back(step, hx_crash::detail::trimmed(records[i].path));
  }
  const std::string leaf = root_ + "/cluster_bodies/02_0000/01_000";
  // Steps 0 and 1 stay in the first leaf and sync nothing. Step 2, the write of cluster 5, syncs
  // the leaf it leaves behind, and step 3, the first sync_directories, syncs the second leaf.
  EXPECT_EQ(syncs, (std::vector<std::pair<u64, std::string>>{{2, leaf + "0"}, {3, leaf + "1"}}));
}

TEST_F(Strategy, RangeReadsTruncationAndMissingFiles) {
  const Bytes bytes = random_data(1000, 13);
  put_file(file(1), bytes);
  u8 buffer[600];
  u64 got = 0;
  expect_ok(strategy_->read_body_range(log_.get(), 1, 100, 200, buffer, &got));
  ASSERT_EQ(got, 200u);
  EXPECT_EQ(Bytes(buffer, buffer + got), Bytes(bytes.begin() + 100, bytes.begin() + 300));
  // Bytes 900 to 1499 are asked for and the file ends at 1000, so 100 come back, without an error.
  expect_ok(strategy_->read_body_range(log_.get(), 1, 900, 600, buffer, &got));
  EXPECT_EQ(got, 100u);  // past the end: what there is

  expect_ok(strategy_->truncate_body(log_.get(), 1, 400));
  EXPECT_EQ(file_bytes(file(1)), Bytes(bytes.begin(), bytes.begin() + 400));

  // A missing body: a range read is 0 bytes, a truncation a failure the
  // caller can tell apart.
  got = 99;
  expect_ok(strategy_->read_body_range(log_.get(), 3, 0, 100, buffer, &got));
  EXPECT_EQ(got, 0u);
  const u64 es = strategy_->truncate_body(log_.get(), 3, 10);
  ASSERT_NE(es, 0u);
  EXPECT_TRUE(zn_wrap_error_is_not_found(es)) << es_text(es, 3);
  es_free(es);
}

TEST_F(Strategy, PreserveMovesTheOriginalAwayAndLeavesACopy) {
  const Bytes bytes = random_data(1500, 14);
  put_file(file(7), bytes);
  hx_quarantine* q = nullptr;
  expect_ok(hx_quarantine_create(log_.get(), 0, (root_ + "/quarantine").c_str(), 1 << 30, 10, &q));
  hx_quarantine_event* event = nullptr;
  expect_ok(hx_quarantine_event_create(q, log_.get(), 0, "test", &event));
  const i64 writes = pool_.stat(ZN_STAT_CLUSTER_BODY_WRITE_COUNT);
  // The body's inode number before the move, compared afterwards: the same number would mean the
  // original file had stayed in place.
  const ino_t before = [&] {
    struct stat st {};
    stat(file(7).c_str(), &st);
    return st.st_ino;
  }();
  expect_ok(strategy_->preserve_body(event, log_.get(), 7));
  // The copy left in the original's place is one body write, and the statistics count it.
  EXPECT_EQ(pool_.stat(ZN_STAT_CLUSTER_BODY_WRITE_COUNT) - writes, 1);
  EXPECT_EQ(read(strategy_.get(), 7), bytes);
  struct stat st {};
  ASSERT_EQ(stat(file(7).c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);  // a copy in its place
  EXPECT_FALSE(exists(file(7, true)));
  const std::string moved =
      std::string(hx_quarantine_event_get_directory(event)) + "/00-preserve.dat";
  EXPECT_EQ(file_bytes(moved), bytes);
  EXPECT_NE(hx_disk_test::read_text(std::string(hx_quarantine_event_get_directory(event)) +
                                    "/00-preserve.txt")
                .find("original cluster body 7"),
            std::string::npos);

  // A body that is not there cannot be preserved.
  const u64 es = strategy_->preserve_body(event, log_.get(), 8);
  ASSERT_NE(es, 0u);
  // The strategy's own message is the last entry of the stack.
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error preserving cluster body 8.");
  es_free(es);
  // The event was made from the quarantine, so it is destroyed first.
  hx_quarantine_event_destroy(event, log_.get(), nullptr);
  hx_quarantine_destroy(q);
}

TEST_F(Strategy, TheFixedSlotsAndTheDescription) {
  EXPECT_TRUE(strategy_->supports_truncation());
  EXPECT_EQ(strategy_->body_allocation_size(), 65536u);
  EXPECT_TRUE(strategy_->keeps_default_update_settings());
  EXPECT_TRUE(strategy_->keeps_default_cluster_added());
  expect_ok(strategy_->cluster_added(log_.get(), 5));
  // The text already there must survive: describe appends to the string.
  std::string out = "> ";
  expect_ok(strategy_->describe(log_.get(), 5, &out));
  // Cluster 5 is the first of the second leaf: (5 - 1) / 4 = 1 gives 01_0001, and the remainder 0
  // gives 0000.dat.
  EXPECT_EQ(out, "> " + std::string("  Strategy     : File system\n  Body location: ") + root_ +
                     "/cluster_bodies/02_0000/01_0001/0000.dat\n");
}

TEST_F(Strategy, AlignmentIsAssertedOnlyUnderDirectIo) {
  // A body whose data starts 8 bytes past a sector, and a buffer likewise.
  alignas(512) static u8 space[4096];
  // Built by hand over static storage, so it must not go to zn_cluster_body_destroy. Its 1024
  // bytes are two whole sectors, which makes the write eligible for direct I/O and leaves the
  // address as the one thing wrong.
  zn_cluster_body odd = {ZN_KIND_CLUSTER_BODY, 1024, space + 8, ZN_CLUSTER_BODY_MAG2, nullptr};
  put_file(file(1), random_data(2048, 15));
  struct Case {
    const char* name;
    std::function<u64(zn::FilesystemClusterBodyTreeStrategy*)> call;
    const char* direct_message;  // "" : none
  };
  u64 got = 0;
  u64 written = 0;
  // Each of the first three rows breaks a single rule: offset 7 comes with an aligned buffer, and
  // the odd buffer with offset 0. The last row breaks both, but 100 bytes are not whole sectors,
  // so nothing is asserted.
  const Case cases[] = {
      {"whole-sector body off a sector",
       [&](auto* s) { return s->write_file(log_.get(), 2, false, &odd, &written); },
       "Cluster body data is not aligned for a direct I/O."},
      {"sector-long range read at an odd offset",
       [&](auto* s) { return s->read_body_range(log_.get(), 1, 7, 512, space, &got); },
       "Offset is not aligned for a direct I/O random cluster body read."},
      {"sector-long range read into an odd buffer",
       [&](auto* s) { return s->read_body_range(log_.get(), 1, 0, 512, space + 8, &got); },
       "Buffer is not aligned for a direct I/O."},
      {"a length that is not whole sectors goes through the cache",
       [&](auto* s) { return s->read_body_range(log_.get(), 1, 7, 100, space + 8, &got); }, ""},
  };
  for (const bool direct : {false, true}) {
    auto s = make(direct);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", direct" : ""));
      u64 es = 0;
      // What is judged is the assertion's message, empty when none is raised. An error the call
      // returns is freed without being checked.
      EXPECT_EQ(hx::assertion_message([&] { es = c.call(s.get()); }),
                direct ? c.direct_message : "");
      if (es != 0) es_free(es);
    }
  }
}

// Whether any page of the file is in the page cache.
bool cached(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  fstat(fd, &st);
  const long page = sysconf(_SC_PAGESIZE);
  // mincore fills one byte per page, so a partial last page needs its own entry: with 4096-byte
  // pages, 1000 bytes and 4096 bytes both take one page.
  const size_t pages = (static_cast<size_t>(st.st_size) + page - 1) / page;
  // Mapping the file does not read it, so looking does not itself bring pages into the cache. The
  // mapping stays valid after the descriptor is closed.
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> resident(pages);
  mincore(map, static_cast<size_t>(st.st_size), resident.data());
  munmap(map, static_cast<size_t>(st.st_size));
  // Only the lowest bit of each entry says whether the page is resident; the others carry no
  // defined meaning.
  for (unsigned char r : resident)
    if ((r & 1) != 0) return true;
  return false;
}

class StrategyOnDisk : public Strategy {
 protected:
  bool on_disk() const override { return true; }
};

TEST_F(StrategyOnDisk, WholeSectorBodiesGoAroundThePageCacheUnderDirectIo) {
  // Some file systems refuse O_DIRECT when the file is opened, and the strategy's direct writes
  // would then fail for a reason that is not under test.
  const int probe = open((root_ + "/probe").c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
  if (probe < 0) GTEST_SKIP() << "the scratch file system refuses direct I/O";
  close(probe);
  auto s = make(true);
  struct Case {
    u64 length;
    bool cached;
  };
  // 4096 bytes are eight whole sectors and go around the cache; 1000 bytes are not a multiple of
  // 512 and go through it even with DirectIO 1.
  for (const Case& c : {Case{4096, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.length);
    const u32 cluster = c.length == 4096 ? 1 : 2;
    const Bytes bytes = random_data(c.length, 16);
    expect_ok(write(s.get(), cluster, bytes, false));
    // Checked before the body is read back, so it shows what the write alone left in the cache.
    // The files are new in this scratch directory, so the write helper has not read them earlier
    // either.
    EXPECT_EQ(cached(file(cluster)), c.cached);
    EXPECT_EQ(read(s.get(), cluster), bytes);
  }
}

// Writers on several threads share the remembered directory: each moves
// between the two leaf directories and syncs, and every body is whole. The
// one case of these suites that ThreadSanitizer runs (scripts/sanitize).
class StrategyThreads : public Strategy {};

TEST_F(StrategyThreads, WritersOnFourThreadsInTwoDirectories) {
  constexpr u32 kThreads = 4;
  constexpr u32 kRounds = 3;
  // One slot per thread: each thread touches its own element alone, so the vector needs no lock,
  // and the results are checked on the main thread after the joins.
  std::vector<u64> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (u32 t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (u32 round = 0; round < kRounds; round++) {
        // Thread t owns clusters t + 1 and t + 5, one in each leaf directory. No cluster belongs
        // to two threads, since operations on one cluster must not overlap, yet all of them keep
        // changing the shared remembered directory.
        for (u32 cluster : {t + 1, t + 5}) {
          // P stays 0 although the lengths change. They grow from 600 to 700 to 800, so there is
          // never a tail to cut.
          i64 p = 0;
          i64 change = 0;
          auto body = body_of(random_data(600 + 100 * round, cluster * 10 + round));
          // Round 1 writes the temporary file and never swaps it in, so the body goes from round
          // 0's 600 bytes straight to round 2's 800. No log is passed, so the threads do not share
          // log_.
          u64 es = strategy_->write_body(nullptr, cluster, round % 2 == 1, body.get(), &p, &change);
          if (es == 0) es = strategy_->sync_directories(nullptr);
          if (es != 0) {
            failures[t]++;
            es_free(es);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<u64>(kThreads, 0));
  for (u32 cluster = 1; cluster <= 8; cluster++) {
    // Round 2 wrote last: 600 + 100 * 2 = 800 bytes from seed cluster * 10 + 2. The temporary left
    // by round 1 does not matter, because a read turns to it only when the body is missing.
    EXPECT_EQ(read(strategy_.get(), cluster), random_data(800, cluster * 10 + 2)) << cluster;
  }
}

// ------------------------------------------------------------ Analysis

TEST(AnalysisStrategy, StoresNothingAndReadsAFullBody) {
  zn_settings_small_testing::SmallSettings settings;
  zn::AnalysisClusterBodyTreeStrategy s(settings);
  zn_cluster_testing::Log log;
  EXPECT_TRUE(s.supports_truncation());
  EXPECT_EQ(s.body_allocation_size(), 65536u);
  EXPECT_TRUE(s.keeps_default_update_settings());
  EXPECT_TRUE(s.keeps_default_cluster_added());

  auto body = body_of(Bytes(100, 0xAB));
  // Arbitrary values that must come back unchanged: unlike the filesystem strategy, this one
  // neither uses up P nor reports a disk change.
  i64 expected = -7;
  i64 change = 13;
  EXPECT_EQ(s.write_body(log.get(), 1, true, body.get(), &expected, &change), 0u);
  EXPECT_EQ(expected, -7);  // untouched
  EXPECT_EQ(change, 13);
  u64 got = 0;
  EXPECT_EQ(s.read_body(log.get(), 1, body.get(), &got), 0u);
  // A full body is reported although the body passed in was made with 100 bytes and nothing was
  // ever stored.
  EXPECT_EQ(got, 65536u);
  u8 buffer[16];
  got = 99;
  EXPECT_EQ(s.read_body_range(log.get(), 1, 0, sizeof buffer, buffer, &got), 0u);
  // A range read, by contrast, reports 0 bytes and replaces the 99 set before the call.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(s.truncate_body(log.get(), 1, 0), 0u);
  EXPECT_EQ(s.replace_body(log.get(), 1), 0u);
  EXPECT_EQ(s.commit_body(log.get(), 1, 100), 0u);
  EXPECT_EQ(s.sync_directories(log.get()), 0u);
  // The event may be null here, as this strategy has nothing to preserve.
  EXPECT_EQ(s.preserve_body(nullptr, log.get(), 1), 0u);
  EXPECT_EQ(s.cluster_added(log.get(), 1), 0u);
  std::string out;
  EXPECT_EQ(s.describe(log.get(), 1, &out), 0u);
  EXPECT_EQ(out, "  Strategy: Analysis\n");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace zn_cluster_body_tree_strategy_test
}  // namespace
