// The crash-testing support on a tiny owner: a counter kept in a file that
// is written to a temporary name, synced, renamed into place and its
// directory synced. Killed or failed at every operation, or cut off by a
// power cut under several seeds, the counter reads old or new, never a
// mix; an owner that skips the sync before the rename is caught. Then the
// power-cut builder's rules one by one, and the field mutator.
#include "halvex/disk/hx_crash_testing.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_crash_testing_test {

class CrashEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { file_initialise(); }
  void TearDown() override { file_finalise(); }
};
const auto* const kCrashEnvironment = ::testing::AddGlobalTestEnvironment(new CrashEnvironment);

// The counter's record: 1200 bytes, the value's byte repeated, so that a
// torn or mixed record shows.
constexpr u64 kRecord = 1200;

std::string record_of(u8 value) { return std::string(kRecord, static_cast<char>(value)); }

// One commit of the owner; 0 when acknowledged.
int commit(const std::string& dir, u8 value, bool sync_before_rename) {
  const std::string tmp = dir + "/counter.tmp", live = dir + "/counter";
  file_object* f = nullptr;
  u64 es = file_open(&f, tmp.c_str(),
                     FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY | FILE_UNBUFFERED);
  if (es == 0) {
    std::string bytes = record_of(value);
    u64 w = 0;
    es = file_write(f, bytes.data(), 600, &w);
    if (es == 0) es = file_write(f, bytes.data() + 600, kRecord - 600, &w);
    if (es == 0 && sync_before_rename) es = file_sync(f);
    es = es_merge(es, file_close(f));
  }
  if (es == 0) es = file_rename(tmp.c_str(), tmp.size(), live.c_str(), live.size(), FT_FILE);
  if (es == 0) es = file_sync_directory(dir.c_str());
  if (es == 0) return 0;
  es_free(es);
  return 1;
}

class CrashHarnessTest : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    root_ = dir_ + "/root";
  }
  // The owner's state before the workload: counter 1, durable.
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    hx_disk_test::write_text(root_ + "/counter", record_of(1));
  }
  std::string counter() { return hx_disk_test::read_text(root_ + "/counter"); }
  std::string root_;
};

TEST_F(CrashHarnessTest, EveryOperationLeavesTheOldOrTheNewCounter) {
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO,
                              HX_SEAM_FAIL_ENOSPC, HX_SEAM_SHORT_WRITE}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = fault == HX_SEAM_POWER_CUT ? root_ + "/" : root_;  // a trailing '/' changes nothing
    o.fault = fault;
    o.seeds = {1, 2, 3, 4, 5, 6, 7, 8};
    o.stride = 1;  // every operation in every tree: the count below is the harness's promise
    u64 runs = 0;
    u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return commit(root_, 2, true); },
        [&](const hx_crash::Outcome& out) {
          ++runs;
          std::string c = counter();
          EXPECT_TRUE(c == record_of(1) || c == record_of(2))
              << "k " << out.k << " seed " << out.seed << " size " << c.size();
          // What the owner acknowledged is there whatever happens next.
          if (out.completed && out.result == 0) {
            EXPECT_EQ(c, record_of(2)) << "k " << out.k;
          }
          if (out.fired && out.completed) {
            EXPECT_NE(out.result, 0) << "k " << out.k;
          }
        });
    // create, two writes, sync, rename, directory sync.
    EXPECT_EQ(ops, 6u);
    EXPECT_EQ(runs, fault == HX_SEAM_POWER_CUT ? 7u * 8 : 7u);
  }
}

// Without the sync before the rename the new name may point at bytes that
// never reached the disk: some seed must show it, or the builder is blind.
TEST_F(CrashHarnessTest, PowerCutCatchesAnOwnerThatRenamesUnsyncedBytes) {
  hx_crash::Options o;
  o.root = root_;
  o.fault = HX_SEAM_POWER_CUT;
  o.seeds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  o.stride = 1;  // the seeds that show it may fall on any point: every seed at every point
  u64 broken = 0;
  hx_crash::run_each_operation(
      o, [&] { setup(); }, [&] { return commit(root_, 2, false); },
      [&](const hx_crash::Outcome&) {
        std::string c = counter();
        if (c != record_of(1) && c != record_of(2)) ++broken;
      });
  EXPECT_GT(broken, 0u);
}

// The sanitizer trees' subset: a strided run arms the first and last
// operations, every stride-th and the first of each kind, and check sees
// the completed run last, as in a run over every operation.
TEST_F(CrashHarnessTest, AStridedRunArmsItsPointsAndEndsCompleted) {
  // Ten commits: create, write, write, sync, rename, directory sync each.
  auto ten = [&] {
    for (u8 v = 2; v < 12; ++v)
      if (commit(root_, v, true) != 0) return 1;
    return 0;
  };
  hx_crash::Options o;
  o.root = root_;
  o.stride = 25;
  std::vector<u64> armed;
  u64 ops = hx_crash::run_each_operation(
      o, [&] { setup(); }, ten,
      [&](const hx_crash::Outcome& out) {
        armed.push_back(out.k);
        std::string c = counter();
        EXPECT_TRUE(c.size() == kRecord && c == std::string(kRecord, c[0])) << "k " << out.k;
        if (out.completed && out.result == 0) {
          EXPECT_EQ(c, record_of(11)) << "k " << out.k;
        }
      });
  ASSERT_EQ(ops, 60u);
  // 1, 26, 51 by the stride, 60 the last; the first of each kind: create
  // 1, write 2, sync 4, rename 5, directory sync 6; then 61 runs to the end.
  EXPECT_EQ(armed, (std::vector<u64>{1, 2, 4, 5, 6, 26, 51, 60, 61}));
}

// A strided power cut checks each point with seeds_a_point of its seeds:
// all of them in the normal tree, one under a sanitizer, taken in turn so
// that every seed still builds images over the run. (A stride of 1 checks
// every seed at every point in every tree: the count of the first case.)
TEST_F(CrashHarnessTest, AStridedPowerCutTakesItsSeedsInTurnUnderASanitizer) {
  auto ten = [&] {
    for (u8 v = 2; v < 12; ++v)
      if (commit(root_, v, true) != 0) return 1;
    return 0;
  };
  hx_crash::Options o;
  o.root = root_;
  o.fault = HX_SEAM_POWER_CUT;
  o.seeds = {7, 8, 9};
  o.stride = 25;
  std::map<u64, std::vector<u64>> seeds_at;  // point -> the seeds it was checked with
  const u64 ops = hx_crash::run_each_operation(
      o, [&] { setup(); }, ten,
      [&](const hx_crash::Outcome& out) { seeds_at[out.k].push_back(out.seed); });
  ASSERT_EQ(ops, 60u);
  const u64 each = hx_crash::seeds_a_point(o);
  EXPECT_EQ(each, test_size::kSanitized ? 1u : 3u);
  EXPECT_EQ(seeds_at.size(), 9u);  // the points of the strided run above
  std::set<u64> seen;
  u64 turn = 0;
  for (const auto& [k, seeds] : seeds_at) {
    ASSERT_EQ(seeds.size(), each) << "k " << k;
    if (each == 1) {
      EXPECT_EQ(seeds[0], o.seeds[turn++ % 3]) << "k " << k;
    }
    seen.insert(seeds.begin(), seeds.end());
  }
  EXPECT_EQ(seen, (std::set<u64>{7, 8, 9}));
}

// Kinds by what an operation does and to which file, digits aside: the
// numbered files of one structure are one kind (2 and 4, 3 and 5), a
// write is named through the inode the tree before the run or its create
// gave it.
TEST(CrashPoints, Table) {
  auto rec = [](u32 op, u64 ino, const std::string& path = "") {
    hx_crash::Record r;
    r.op = op;
    r.ino = ino;
    r.path = path;
    return r;
  };
  hx_crash::Snapshot before;
  before.inos["/r/log"] = 3;
  const std::vector<hx_crash::Record> records = {
      rec(HX_SEAM_WRITE, 3),                 // 1 log
      rec(HX_SEAM_CREATE, 5, "/r/0.dat"),    // 2
      rec(HX_SEAM_WRITE, 5),                 // 3 0.dat
      rec(HX_SEAM_CREATE, 6, "/r/1.dat"),    // 4 the same kind as 2
      rec(HX_SEAM_WRITE, 6),                 // 5 the same kind as 3
      rec(HX_SEAM_WRITE, 3),                 // 6 log
      rec(HX_SEAM_WRITE, 3),                 // 7 log
      rec(HX_SEAM_SYNC, 3),                  // 8
      rec(HX_SEAM_SYNC_DIRECTORY, 0, "/r"),  // 9
      rec(HX_SEAM_WRITE, 5),                 // 10 0.dat
  };
  struct {
    const char* what;
    bool recorded;  // the records of the run, or none
    u64 operations;
    u64 stride;
    std::vector<u64> want;
  } cases[] = {
      {"stride 1 is every operation", true, 10, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"the first of each kind beside the stride", true, 10, 100, {1, 2, 3, 8, 9, 10}},
      {"the stride from the first", true, 10, 2, {1, 2, 3, 5, 7, 8, 9, 10}},
      {"no kinds without a record per operation", false, 12, 5, {1, 6, 11, 12}},
      {"an empty workload has no points", false, 0, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hx_crash::crash_points(before, c.recorded ? records : std::vector<hx_crash::Record>{},
                                     c.operations, c.stride),
              c.want);
  }
}

// ------------------------------------------------------------ the builder's rules

class PowerCutImageTest : public hx_disk_test::ScratchTest {
 protected:
  hx_crash::Record rec(u32 op, u64 ino, const std::string& path = "",
                       const std::string& path2 = "") {
    hx_crash::Record r;
    r.op = op;
    r.ino = ino;
    r.path = path;
    r.path2 = path2;
    return r;
  }
  hx_crash::Record write(u64 ino, u64 offset, const std::string& bytes) {
    hx_crash::Record r = rec(HX_SEAM_WRITE, ino);
    r.offset = offset;
    r.length = bytes.size();
    r.data.assign(bytes.begin(), bytes.end());
    return r;
  }
  // The bytes each seed of 1..n gives the file at path (absent: "-").
  std::set<std::string> outcomes(const hx_crash::Snapshot& before,
                                 const std::vector<hx_crash::Record>& records,
                                 const std::string& path, u64 n = 64) {
    std::set<std::string> seen;
    for (u64 seed = 1; seed <= n; ++seed) {
      hx_crash::Snapshot img = hx_crash::power_cut_image(dir_, before, records, seed);
      auto it = img.files.find(path);
      seen.insert(it == img.files.end() ? "-" : std::string(it->second.begin(), it->second.end()));
    }
    return seen;
  }
  hx_crash::Snapshot one_file(const std::string& path, const std::string& bytes, u64 ino) {
    hx_crash::Snapshot s;
    s.files[path].assign(bytes.begin(), bytes.end());
    s.inos[path] = ino;
    return s;
  }
};

TEST_F(PowerCutImageTest, Rules) {
  const std::string a = p("a"), b = p("b"), sub = p("sub");
  hx_crash::Snapshot before = one_file(a, "0000", 7);
  struct {
    const char* what;
    std::vector<hx_crash::Record> records;
    std::string path;
    std::set<std::string> want;  // every seed gives one of these, and each is seen
  } cases[] = {
      {"a synced write stands", {write(7, 1, "xy"), rec(HX_SEAM_SYNC, 7)}, a, {"0xy0"}},
      {"an unsynced write is kept, dropped or torn",
       {write(7, 1, "xy")},
       a,
       {"0000", "0xy0", "0x00"}},
      {"writes after the sync are chosen one by one",
       {write(7, 0, "x"), rec(HX_SEAM_SYNC, 7), write(7, 3, "y")},
       a,
       {"x000", "x00y"}},
      {"an uncovered create is undone",
       {rec(HX_SEAM_CREATE, 9, b), rec(HX_SEAM_SYNC, 9)},
       b,
       {"-"}},
      {"a covered create stands",
       {rec(HX_SEAM_CREATE, 9, b), write(9, 0, "new"), rec(HX_SEAM_SYNC, 9),
        rec(HX_SEAM_SYNC_DIRECTORY, 0, dir_)},
       b,
       {"new"}},
      {"an uncovered delete is undone", {rec(HX_SEAM_DELETE, 0, a)}, a, {"0000"}},
      {"a covered delete stands",
       {rec(HX_SEAM_DELETE, 0, a), rec(HX_SEAM_SYNC_DIRECTORY, 0, dir_)},
       a,
       {"-"}},
      {"an uncovered rename leaves the old name", {rec(HX_SEAM_RENAME, 7, a, b)}, a, {"0000"}},
      {"a covered rename moves the name",
       {rec(HX_SEAM_RENAME, 7, a, b), rec(HX_SEAM_SYNC_DIRECTORY, 0, dir_)},
       b,
       {"0000"}},
      {"a sync of another directory covers nothing",
       {rec(HX_SEAM_MAKE_DIRECTORY, 0, sub), rec(HX_SEAM_SYNC_DIRECTORY, 0, dir_),
        rec(HX_SEAM_RENAME, 7, a, sub + "/a"), rec(HX_SEAM_SYNC_DIRECTORY, 0, dir_)},
       sub + "/a",
       {"-"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcomes(before, c.records, c.path), c.want);
  }
}

// One kept write may be torn: a prefix ending at a 512-byte boundary inside
// it, or at any byte. Over many seeds every kind shows; same seed, same image.
TEST_F(PowerCutImageTest, TornWritesAndDeterminism) {
  const std::string a = p("a");
  hx_crash::Snapshot before = one_file(a, std::string(2000, '0'), 7);
  std::vector<hx_crash::Record> records = {write(7, 100, std::string(1800, 'x'))};
  bool dropped = false, kept = false, boundary = false, any = false;
  for (u64 seed = 1; seed <= 400; ++seed) {
    hx_crash::Snapshot img = hx_crash::power_cut_image(dir_, before, records, seed);
    const std::vector<u8>& f = img.files.at(a);
    ASSERT_EQ(f.size(), 2000u);
    u64 n = 0;
    while (100 + n < 2000 && f[100 + n] == 'x') ++n;
    for (u64 i = 100 + n; i < 2000; ++i) ASSERT_EQ(f[i], '0') << "a prefix, nothing else";
    if (n == 0)
      dropped = true;
    else if (n == 1800)
      kept = true;
    else if ((100 + n) % 512 == 0)
      boundary = true;
    else
      any = true;
    EXPECT_EQ(hx_crash::power_cut_image(dir_, before, records, seed).files, img.files);
  }
  EXPECT_TRUE(dropped && kept && boundary && any);
}

// ------------------------------------------------------------ the field mutator

TEST(CrashFieldMutator, SetsOrFlipsAFieldAndRecomputesTheDigest) {
  std::vector<u8> header(64, 0);
  for (u64 i = 0; i < 32; ++i) header[i] = static_cast<u8>(i);
  sf_md5_buffer(header.data(), 32, header.data() + 32);
  std::vector<u8> set = header, flip = header, bad = header;
  ASSERT_TRUE(hx_crash::mutate_field(set, 8, 4, 0xA1B2C3D4, hx_crash::Edit::set, {{0, 32, 32}}));
  EXPECT_EQ(set[8], 0xD4);
  EXPECT_EQ(set[11], 0xA1);
  u8 digest[16];
  sf_md5_buffer(set.data(), 32, digest);
  EXPECT_TRUE(std::equal(digest, digest + 16, set.begin() + 32));
  ASSERT_TRUE(hx_crash::mutate_field(flip, 0, 1, 0x80, hx_crash::Edit::flip));
  EXPECT_EQ(flip[0], 0x80);
  EXPECT_TRUE(std::equal(header.begin() + 32, header.end(), flip.begin() + 32));  // digest kept
  struct {
    u64 offset;
    u32 width;
  } refused[] = {{0, 0}, {0, 9}, {61, 4}, {64, 1}, {~0ull, 8}};
  for (auto& r : refused)
    EXPECT_FALSE(hx_crash::mutate_field(bad, r.offset, r.width, 1, hx_crash::Edit::set));
  EXPECT_FALSE(hx_crash::mutate_field(bad, 0, 1, 1, hx_crash::Edit::set, {{0, 32, 50}}));
  EXPECT_EQ(bad, header);
}

}  // namespace hx_crash_testing_test
}  // namespace
