// The cluster body tree: creation and its strategy choice, the statistics
// each body operation counts, reads past a body's end, truncation of a
// missing body, and bulk pre-allocation (batches per leaf directory, a
// missing directory recreated, names in the way quarantined or deleted, a
// full disk rolled back, placeholders told from bodies on a real disk).
#include "zarnel/cluster/zn_cluster_body_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree_testing.h"

namespace {

using zn_cluster_body_tree_testing::Bench;
using zn_cluster_body_tree_testing::file_exists;
using zn_cluster_body_tree_testing::file_size;
using zn_cluster_body_tree_testing::is_directory;
using zn_cluster_body_tree_testing::Shape;
using zn_cluster_body_tree_testing::take_text;
using Bytes = zn_cluster_testing::Bytes;

// Passed as the size in each pre-allocation call below and expected back from the allocation size
// getter, so it has to agree with what the bench's settings give.
constexpr u64 kBody = 65536;  // the small profile's body allocation size

// Copies the tree's current list into a set, so comparisons ignore order; a number listed twice
// would show up once. The array handed out belongs to the caller, who destroys it.
std::set<u32> preallocated(zn_cluster_body_tree* tree) {
  array_t* a = zn_cluster_body_tree_get_preallocated(tree);
  std::set<u32> out;
  for (u64 i = 0; i < array_get_length(a); i++)
    out.insert(*static_cast<const u32*>(array_get_element(a, i)));
  array_destroy(a);
  return out;
}

// Both ends are included, unlike the first-and-count arguments of the pre-allocation call:
// pre-allocating (200, 300) matches range(200, 499). A `last` of the highest u32 would never end
// the loop, since c wraps to 0.
std::set<u32> range(u32 first, u32 last) {
  std::set<u32> out;
  for (u32 c = first; c <= last; c++) out.insert(c);
  return out;
}

// A body of `length` bytes of `fill`.
zn_cluster_body* body_of(u64 length, u8 fill) {
  // The caller owns the result and destroys it. The size is fixed at creation, and the fill below
  // then covers exactly those bytes.
  zn_cluster_body* body = nullptr;
  EXPECT_EQ(zn_cluster_body_create_sized(nullptr, "TEST", length, &body), 0u);
  std::fill(zn_cluster_body_get_data(body), zn_cluster_body_get_data(body) + length, fill);
  return body;
}

// A 512-aligned buffer, as direct I/O wants it.
struct Aligned {
  // Standard C asks that the size given to aligned_alloc be a multiple of the alignment, so n
  // should be a multiple of 512; the tests use 1024 and 8192.
  explicit Aligned(u64 n) : size(n), data(static_cast<u8*>(std::aligned_alloc(512, n))) {}
  ~Aligned() { std::free(data); }
  // A copy would hold the same pointer, and both destructors would free it.
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  u8* begin() const { return data; }
  u8* end() const { return data + size; }
  u64 size;
  u8* data;
};

// Opens one tree on a small-shape bench for each test. The bench keeps ownership and closes the
// tree in its destructor, so tree_ is a borrowed pointer that tests must not destroy.
class BodyTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can use
    // tree_ without checking it.
    if (b_.root().empty()) GTEST_SKIP() << "no scratch directory";
    tree_ = b_.open_tree();
    ASSERT_NE(tree_, nullptr);
  }
  // The statistics moved by `call`, among those named.
  template <class Call>
  std::vector<i64> moved(const std::vector<u32>& ids, Call call) {
    // Takes a snapshot first and returns differences, so whatever a test did to set things up does
    // not show. The results stand in the order of `ids`, which the expected vectors must follow.
    std::vector<i64> before;
    for (u32 id : ids) before.push_back(b_.stat(id));
    call();
    std::vector<i64> out;
    for (u64 i = 0; i < ids.size(); i++) out.push_back(b_.stat(ids[i]) - before[i]);
    return out;
  }
  // Every cluster of first .. last has an empty placeholder.
  void expect_placeholders(u32 first, u32 last) {
    // file_size gives -1 for a missing name, so 0 tells an existing empty file from no file at
    // all.
    for (u32 c = first; c <= last; c++) EXPECT_EQ(file_size(b_.path(c)), 0) << "cluster " << c;
  }

  Bench b_{Shape::kSmall};
  zn_cluster_body_tree* tree_ = nullptr;
};

// ------------------------------------------------------------ creation

TEST(BodyTreeCreate, PoolTypeChoosesTheStrategy) {
  struct Case {
    i64 pool_type;
    u32 code;               // 0: created
    const char* described;  // part of describe's text
  } cases[] = {
      {0, 0, "Strategy     : File system"},
      {1, 0, "Strategy: Analysis"},
      {2, ZN_ERROR_INVALID_ARGUMENT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool_type);
    // A fresh bench per case, because the pool type has to be in the settings before the tree is
    // created from them.
    Bench b;
    b.set(ZN_SETTING_PoolType_, c.pool_type);
    zn_cluster_body_tree* tree = nullptr;
    // Uses open rather than open_tree, which expects success: here the error stack itself is
    // examined. The bench does not remember a tree opened this way, so the case destroys it at its
    // end.
    const u64 es = b.open(&tree);
    if (c.code != 0) {
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), c.code);
      // The stack's last message is the one at count - 1, and it must be read before es_free
      // releases the stack.
      EXPECT_STREQ(es_message(es, es_count(es) - 1),
                   "Pool type must be one of \"Normal\" or \"Analysis\".");
      EXPECT_EQ(tree, nullptr);
      es_free(es);
      continue;
    }
    ASSERT_EQ(take_text(es), "");
    std::string text;
    ZN_EXPECT_OK(zn_cluster_body_tree_describe(tree, b.log(), 1, &text));
    EXPECT_NE(text.find(c.described), std::string::npos) << text;
    EXPECT_TRUE(zn_cluster_body_tree_supports_truncation(tree));
    EXPECT_EQ(zn_cluster_body_tree_get_allocation_size(tree), kBody);
    ZN_EXPECT_OK(zn_cluster_body_tree_destroy(tree, b.log(), true));
  }
}

TEST(BodyTreeCreate, HighestPreparedClusterIsTheHighestOnDisk) {
  Bench b;
  zn_cluster_body_tree* tree = b.open_tree();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(zn_cluster_body_tree_get_highest_cluster(tree), 0u);
  // Preparing raises the highest cluster although no body is written, so at this point the number
  // comes from the request and not from files.
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree, b.log(), 7));
  EXPECT_EQ(zn_cluster_body_tree_get_highest_cluster(tree), 7u);
  // Directories alone hold no body: the highest found on disk comes from
  // body files.
  zn_cluster_body_tree_testing::write_file(b.path(6), Bytes(10, 1));
  b.close_tree();
  tree = b.open_tree();
  ASSERT_NE(tree, nullptr);
  // The answer is 6 and not the 7 prepared earlier, although the leaf directory covering clusters
  // 5 to 8 still exists on disk.
  EXPECT_EQ(zn_cluster_body_tree_get_highest_cluster(tree), 6u);
  // The setter takes the number as given: no body or directory has been made for cluster 40.
  zn_cluster_body_tree_set_highest_cluster(tree, 40);
  EXPECT_EQ(zn_cluster_body_tree_get_highest_cluster(tree), 40u);
}

TEST(BodyTreeCreate, PathsFollowTheNamingRule) {
  Bench b(Shape::kDefault);
  ASSERT_NE(b.open_tree(), nullptr);
  // Paths are built from the cluster number less one, split in base 256 with the lowest digit
  // naming the file. Cluster 257 gives 256, which is leaf 1, file 0; cluster 65537 gives 65536,
  // which is 02_0001, leaf 0, file 0.
  EXPECT_EQ(b.path(1), b.root() + "cluster_bodies/03_0000/02_0000/01_0000/0000.dat");
  EXPECT_EQ(b.path(257), b.root() + "cluster_bodies/03_0000/02_0000/01_0001/0000.dat");
  EXPECT_EQ(b.path(65537), b.root() + "cluster_bodies/03_0000/02_0001/01_0000/0000.dat");
}

// ------------------------------------------------------------ preparation

TEST_F(BodyTree, PrepareCreatesEachLeafDirectoryOnce) {
  // Cluster 9 is the first of the third leaf, so this one call must also make the two leaves below
  // it. The fourth leaf would begin at cluster 13 and must stay absent.
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree_, b_.log(), 9));
  // F = 4, D = 3: clusters 1-4, 5-8, 9-12 in 01_0000..01_0002 of 02_0000.
  for (const char* leaf : {"01_0000", "01_0001", "01_0002"})
    EXPECT_TRUE(is_directory(b_.bodies() + "02_0000/" + leaf)) << leaf;
  EXPECT_FALSE(file_exists(b_.bodies() + "02_0000/01_0003"));
  // Below the highest prepared cluster nothing is done again.
  const std::vector<i64> counted = moved({ZN_STAT_OPEN_COUNT}, [&] {
    ZN_EXPECT_OK(zn_cluster_body_tree_prepare(tree_, b_.log(), 5));
  });
  EXPECT_EQ(counted, std::vector<i64>({0}));
}

// ------------------------------------------------------------ body operations

TEST_F(BodyTree, EachOperationCountsItsStatistics) {
  const std::vector<u32> ids = {ZN_STAT_CLUSTER_BODY_READ_COUNT, ZN_STAT_CLUSTER_BODY_WRITE_COUNT,
                                ZN_STAT_CLUSTER_BODY_RANDOM_READ_COUNT, ZN_STAT_DISK,
                                ZN_STAT_CLUSTER_BODY_TRUNCATE_COUNT};
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree_, b_.log(), 1));
  zn_cluster_body* body = body_of(4096, 0x5A);
  Aligned buffer(1024);
  u64 got = 0;
  // The steps share one body and run in order, each relying on the size the one before left: 4096,
  // 1024, 4096, then 1000. Reordering or dropping one changes what the later ones should count.
  struct Step {
    const char* name;
    std::function<u64()> call;
    // Expected movement of each statistic, in the order of `ids` above.
    std::vector<i64> counted;  // 51, 52, 53, 57, 65
  } steps[] = {
      {"write a new body of 4096",
       [&] {
         // The caller states the size difference through this pointer, and the disk statistic is
         // expected to move by that amount.
         i64 change = 4096;
         return zn_cluster_body_tree_write(tree_, b_.log(), 1, body, false, &change);
       },
       {0, 1, 0, 4096, 0}},
      {"read it",
       [&] {
         zn_cluster_body* in = zn_cluster_body_create();
         const u64 es = zn_cluster_body_tree_read(tree_, b_.log(), 1, in);
         EXPECT_EQ(zn_cluster_body_get_size(in), 4096u);
         zn_cluster_body_destroy(in);
         return es;
       },
       {1, 0, 0, 0, 0}},
      {"read a range",
       [&] {
         return zn_cluster_body_tree_read_range(tree_, b_.log(), 1, 0, 1024, buffer.data, &got);
       },
       {0, 0, 1, 0, 0}},
      {"truncate to 1024",
       [&] { return zn_cluster_body_tree_truncate(tree_, b_.log(), 1, 1024, -3072); },
       {0, 0, 0, -3072, 1}},
      {"rewrite it safely (staged, then swapped in), growing back by 3072",
       [&] {
         i64 change = 3072;
         // A safe write leaves the new body staged until replace swaps it in, so both calls make
         // up the step and together count one write. If the write fails, its error is returned and
         // no swap is tried.
         const u64 es = zn_cluster_body_tree_write(tree_, b_.log(), 1, body, true, &change);
         return es != 0 ? es : zn_cluster_body_tree_replace(tree_, b_.log(), 1);
       },
       {0, 1, 0, 3072, 0}},
      {"finish a cut the header on disk owes (4096 -> 1000): counted as a truncation",
       [&] { return zn_cluster_body_tree_finish_cut(tree_, b_.log(), 1, 1000); },
       {0, 0, 0, -3096, 1}},
      {"finish it again (1000 fits a header of 1000): nothing",
       [&] { return zn_cluster_body_tree_finish_cut(tree_, b_.log(), 1, 1000); },
       {0, 0, 0, 0, 0}},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::vector<i64> counted = moved(ids, [&] { ZN_EXPECT_OK(step.call()); });
    EXPECT_EQ(counted, step.counted);
  }
  // The disk changes add up to the same figure: 4096 - 3072 + 3072 - 3096 = 1000.
  EXPECT_EQ(file_size(b_.path(1)), 1000);
  EXPECT_TRUE(b_.captured().has(
      LOG_WARNING, "Cluster body 1 was 4096 bytes, its header names 1000. Finished the cut."));
  zn_cluster_body_destroy(body);
}

TEST_F(BodyTree, RangeReadsPastTheEndAsPadding) {
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree_, b_.log(), 2));
  // Written straight to disk, past the tree. 5000 is not a multiple of 512 (nine units and 392
  // bytes), so the body's end falls inside a transfer unit and the padding must start mid-unit.
  zn_cluster_body_tree_testing::write_file(b_.path(1), Bytes(5000, 0x11));
  struct Case {
    u32 cluster;
    u64 data;                       // bytes of the body's own
  } cases[] = {{1, 5000}, {2, 0}};  // cluster 2 has no body
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    Aligned buffer(8192);
    // Neither the zero fill nor the 99 below is an expected outcome, so a call that leaves the
    // buffer or the count untouched fails the checks.
    std::fill(buffer.begin(), buffer.end(), 0);
    u64 got = 99;
    ZN_ASSERT_OK(zn_cluster_body_tree_read_range(tree_, b_.log(), c.cluster, 0, buffer.size,
                                                 buffer.data, &got));
    // A missing body is a successful read of 0 bytes. The rest of the buffer must be 0xFE: 3192
    // bytes for cluster 1, all 8192 for cluster 2.
    EXPECT_EQ(got, c.data);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + c.data, 0x11), static_cast<long>(c.data));
    EXPECT_EQ(std::count(buffer.begin() + c.data, buffer.end(), 0xFE),
              static_cast<long>(8192 - c.data));
  }
}

TEST_F(BodyTree, TruncatingAMissingBodyIsAWarning) {
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree_, b_.log(), 3));
  const std::vector<i64> counted = moved({ZN_STAT_DISK, ZN_STAT_CLUSTER_BODY_TRUNCATE_COUNT}, [&] {
    // The call succeeds and counts as a truncation, but the -512 passed in must not reach the disk
    // statistic, since no bytes were released.
    ZN_EXPECT_OK(zn_cluster_body_tree_truncate(tree_, b_.log(), 3, 0, -512));
  });
  EXPECT_EQ(counted, std::vector<i64>({0, 1}));
  EXPECT_TRUE(b_.captured().has(LOG_WARNING, "Cluster body 3 not found for truncation. Ignored."));
}

TEST_F(BodyTree, WritingTakesTheClusterOutOfThePreallocatedSetEvenWhenItFails) {
  ZN_ASSERT_OK(zn_cluster_body_tree_preallocate(tree_, b_.log(), 1, 4, kBody));
  ASSERT_EQ(preallocated(tree_), range(1, 4));
  zn_cluster_body* body = body_of(512, 0x22);
  i64 change = 512;
  ZN_EXPECT_OK(zn_cluster_body_tree_write(tree_, b_.log(), 1, body, false, &change));
  // A directory standing at cluster 2's body path makes its write fail.
  ASSERT_EQ(unlink(b_.path(2).c_str()), 0);
  ASSERT_EQ(mkdir(b_.path(2).c_str(), 0755), 0);
  // Set again because the previous write was given a pointer to it.
  change = 512;
  const i64 writes = b_.stat(ZN_STAT_CLUSTER_BODY_WRITE_COUNT);
  const u64 es = zn_cluster_body_tree_write(tree_, b_.log(), 2, body, false, &change);
  EXPECT_NE(es, 0u);
  if (es != 0) es_free(es);
  // The failed attempt is counted as a write too.
  EXPECT_EQ(b_.stat(ZN_STAT_CLUSTER_BODY_WRITE_COUNT), writes + 1);
  // Cluster 1 left the set through a successful write and cluster 2 through a failed one; the
  // untouched 3 and 4 remain.
  EXPECT_EQ(preallocated(tree_), std::set<u32>({3, 4}));
  zn_cluster_body_destroy(body);
}

TEST_F(BodyTree, ShrinkingAMissingBodyIsAWarning) {
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree_, b_.log(), 1));
  // As with truncation, a missing body gives success and a warning, not an error. The expected
  // text stops just before the path.
  ZN_EXPECT_OK(zn_cluster_body_tree_shrink(tree_, b_.log(), 1));
  EXPECT_TRUE(b_.captured().has(LOG_WARNING, "Attempt to shrink missing cluster at \""));
}

// ------------------------------------------------------------ pre-allocation

TEST(BodyTreePreallocate, BatchesNeverCrossALeafDirectory) {
  Bench b(Shape::kDefault);
  zn_cluster_body_tree* tree = b.open_tree();
  ASSERT_NE(tree, nullptr);
  const i64 calls = b.stat(ZN_STAT_BULK_ALLOC_COUNT);
  const i64 files = b.stat(ZN_STAT_BULK_ALLOC_FILES_COUNT);
  // The arguments are the first cluster and a count, so this covers 200 to 499 and crosses one
  // leaf boundary, which gives the two bulk calls expected below.
  ZN_ASSERT_OK(zn_cluster_body_tree_preallocate(tree, b.log(), 200, 300, kBody));
  // Clusters 200-256 fill the rest of leaf 01_0000, 257-499 start 01_0001.
  EXPECT_EQ(b.stat(ZN_STAT_BULK_ALLOC_COUNT) - calls, 2);
  EXPECT_EQ(b.stat(ZN_STAT_BULK_ALLOC_FILES_COUNT) - files, 300);
  const std::string leaf0 = b.bodies() + "03_0000/02_0000/01_0000/";
  const std::string leaf1 = b.bodies() + "03_0000/02_0000/01_0001/";
  EXPECT_EQ(b.path(200), leaf0 + "0199.dat");
  EXPECT_EQ(b.path(256), leaf0 + "0255.dat");
  EXPECT_EQ(b.path(257), leaf1 + "0000.dat");
  EXPECT_EQ(b.path(499), leaf1 + "0242.dat");
  u64 in0 = 0, in1 = 0;
  // Counts only empty files. Leaf 01_0000 should hold 256 - 200 + 1 = 57 and leaf 01_0001 should
  // hold 499 - 257 + 1 = 243, together the 300 requested.
  for (const auto& e : std::filesystem::directory_iterator(leaf0)) in0 += e.file_size() == 0;
  for (const auto& e : std::filesystem::directory_iterator(leaf1)) in1 += e.file_size() == 0;
  EXPECT_EQ(in0, 57u);
  EXPECT_EQ(in1, 243u);
  EXPECT_EQ(preallocated(tree), range(200, 499));
  // No prepare call came first: pre-allocation itself raises the highest cluster to the last one
  // requested.
  EXPECT_EQ(zn_cluster_body_tree_get_highest_cluster(tree), 499u);
}

TEST_F(BodyTree, AMissingLeafDirectoryIsRecreatedForItsBatch) {
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree_, b_.log(), 8));
  // The leaf of clusters 5-8 vanishes after it was prepared.
  const std::string leaf = b_.bodies() + "02_0000/01_0001";
  // rmdir removes only an empty directory, which works here because preparing made directories but
  // no files.
  ASSERT_EQ(rmdir(leaf.c_str()), 0);
  // Six clusters from 3 are 3 to 8: the batch 3-4 falls in the first leaf and 5-8 in the removed
  // one.
  ZN_ASSERT_OK(zn_cluster_body_tree_preallocate(tree_, b_.log(), 3, 6, kBody));
  expect_placeholders(3, 8);
  EXPECT_EQ(preallocated(tree_), range(3, 8));
  EXPECT_TRUE(b_.captured().has(
      LOG_WARNING,
      "Cluster directory \"" + b_.bodies() +
          "02_0000/01_0000/\" is missing. Internal reference #54E57CAC. Recreating..."));
}

TEST_F(BodyTree, ANameInTheWayIsQuarantinedAndTheFileCreated) {
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree_, b_.log(), 4));
  ASSERT_EQ(mkdir(b_.path(3).c_str(), 0755), 0);
  // A file inside makes the obstacle a directory that is not empty, so a plain rmdir could not
  // clear it, and gives the quarantine some bytes to hold.
  zn_cluster_body_tree_testing::write_file(b_.path(3) + "/inside", Bytes(3000, 7));
  const i64 disk = b_.stat(ZN_STAT_DISK);
  const i64 held = b_.quarantined();
  ZN_ASSERT_OK(zn_cluster_body_tree_preallocate(tree_, b_.log(), 1, 4, kBody));
  expect_placeholders(1, 4);
  EXPECT_EQ(preallocated(tree_), range(1, 4));
  // Measured from the store itself, then compared with both statistics. Since ZN_STAT_DISK must
  // move by exactly this amount, the four empty placeholders add nothing to it.
  const i64 added = b_.quarantined() - held;
  EXPECT_GT(added, 0);
  EXPECT_EQ(b_.stat(ZN_STAT_QUARANTINE_DISK), added);
  EXPECT_EQ(b_.stat(ZN_STAT_DISK) - disk, added);
}

TEST(BodyTreePreallocate, ANameInTheWayIsDeletedWhenTheQuarantineFails) {
  Bench b;
  // Has to come before open_tree: it destroys the bench's quarantine store and makes another, and
  // the tree is handed the store's pointer when it is created.
  b.limit_quarantine(0);  // every event is refused
  zn_cluster_body_tree* tree = b.open_tree();
  ASSERT_NE(tree, nullptr);
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree, b.log(), 4));
  ASSERT_EQ(mkdir(b.path(2).c_str(), 0755), 0);
  ZN_ASSERT_OK(zn_cluster_body_tree_preallocate(tree, b.log(), 1, 4, kBody));
  for (u32 c = 1; c <= 4; c++) EXPECT_EQ(file_size(b.path(c)), 0) << c;
  EXPECT_TRUE(b.captured().has(
      LOG_WARNING, "Error collecting corruption forensics for unexpected file \"" + b.path(2)));
  // Nothing was taken in, so no quarantined bytes may be counted although the obstacle is gone
  // from its path.
  EXPECT_EQ(b.stat(ZN_STAT_QUARANTINE_DISK), 0);
}

// A failure injected at each file operation of a request in turn (the bulk
// call, a single creation, the quarantine or deletion of a name in the
// way) leaves either every placeholder of the request or none of the files
// it created. A full disk stops the request; with the quarantine refused, a
// failed deletion of the name in the way does.
TEST(BodyTreePreallocate, AFailureAnywhereLeavesAllPlaceholdersOrNone) {
  struct Case {
    bool quarantine;  // events allowed
    hx_seam_fault fault;
    u32 code;          // the code some point must fail the request with
    const char* last;  // and the last line it must carry then, or NULL
  } cases[] = {
      {true, HX_SEAM_FAIL_ENOSPC, ZN_ERROR_STORE_DISK_FULL, nullptr},
      {false, HX_SEAM_FAIL_EIO, ZN_ERROR_STORE_IO, "Error deleting unexpected file \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quarantine ? "quarantine" : "no quarantine");
    Bench b;
    if (!c.quarantine) b.limit_quarantine(0);
    zn_cluster_body_tree* tree = b.open_tree();
    ASSERT_NE(tree, nullptr);
    // Makes both leaves of clusters 2 to 7 before any fault is armed.
    ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree, b.log(), 8));
    bool seen = false;
    // Moves the fault one operation further each round. The loop ends when a whole request runs
    // without reaching it, which shows that each operation has had its turn.
    for (u64 at = 1;; at++) {
      SCOPED_TRACE(at);
      // Cluster 4's name is in the way, so its batch is done one at a time.
      std::filesystem::remove_all(b.path(4));
      for (u32 k = 2; k <= 7; k++) std::filesystem::remove(b.path(k));
      ASSERT_EQ(mkdir(b.path(4).c_str(), 0755), 0);
      const hx_seam_plan plan = {at, c.fault, -1};
      // Armed around the one request only, so the setup above and the checks below neither use up
      // the operation count nor run into the fault.
      hx_crash_seam_arm(&plan);
      const u64 es = zn_cluster_body_tree_preallocate(tree, b.log(), 2, 6, kBody);
      hx_crash_seam_disarm();
      if (!hx_crash_seam_fired()) {
        ZN_EXPECT_OK(es);
        break;
      }
      // The fault fired but the request succeeded all the same, so it must have delivered each of
      // its placeholders, cluster 4 included.
      if (es == 0) {
        for (u32 k = 2; k <= 7; k++) EXPECT_EQ(file_size(b.path(k)), 0) << "cluster " << k;
        EXPECT_EQ(preallocated(tree), range(2, 7));
      } else {
        const std::string last = es_message(es, es_count(es) - 1);
        // Other failure codes are accepted at other points; it is enough that one point gives the
        // expected code and, where `last` is set, a final message beginning with it. rfind with
        // position 0 tests for that prefix.
        seen = seen || (es_code(es) == c.code && (c.last == nullptr || last.rfind(c.last, 0) == 0));
        es_free(es);
        for (u32 k = 2; k <= 7; k++) {
          // Cluster 4 is left out because the directory put there by the test may still stand, and
          // it is not a file the request made.
          if (k != 4) {
            EXPECT_FALSE(file_exists(b.path(k))) << "cluster " << k;
          }
        }
        EXPECT_TRUE(preallocated(tree).empty());
      }
      for (u32 k = 2; k <= 7; k++) {
        // Empties the tree's pre-allocated set for the next round, which checks that set again.
        // Errors here are not what is being tested, so they are only freed.
        const u64 dropped = zn_cluster_body_tree_delete_preallocated(tree, b.log(), k);
        if (dropped != 0) es_free(dropped);
      }
      // A bound on the loop, should the fault keep firing at every position.
      ASSERT_LT(at, 200u);
    }
    EXPECT_TRUE(seen) << "no point failed the request with code " << c.code;
  }
}

TEST_F(BodyTree, DeletingAPlaceholderLeavesWrittenBodies) {
  ZN_ASSERT_OK(zn_cluster_body_tree_preallocate(tree_, b_.log(), 1, 3, kBody));
  zn_cluster_body_tree_testing::write_file(b_.path(2), Bytes(100, 1));  // written meanwhile
  ASSERT_EQ(unlink(b_.path(3).c_str()), 0);                             // gone meanwhile
  struct Case {
    u32 cluster;
    bool file_after;
    const char* debug;
  } cases[] = {
      {1, false, nullptr},
      {2, true, "is unexpectedly not empty."},
      {3, false, "is missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    // All three cases succeed and drop the cluster from the set, but only a file that is still
    // empty is removed. Cluster 2 keeps its 100 bytes, and cluster 3 has nothing left to remove.
    ZN_EXPECT_OK(zn_cluster_body_tree_delete_preallocated(tree_, b_.log(), c.cluster));
    EXPECT_EQ(file_exists(b_.path(c.cluster)), c.file_after);
    if (c.debug != nullptr) {
      EXPECT_TRUE(b_.captured().has(LOG_DEBUG, b_.path(c.cluster) + " " + c.debug));
    }
  }
  EXPECT_TRUE(preallocated(tree_).empty());
}

// The allocation sizes are a real disk's: tmpfs and others may answer
// differently.
TEST(BodyTreeOnDisk, APlaceholderIsNoBodyUnlessAskedFor) {
  Bench b(Shape::kSmall, true);
  if (b.root().empty()) GTEST_SKIP() << Bench::skip_reason();
  zn_cluster_body_tree* tree = b.open_tree();
  ASSERT_NE(tree, nullptr);
  ZN_ASSERT_OK(zn_cluster_body_tree_preallocate(tree, b.log(), 1, 2, kBody));
  zn_cluster_body* body = body_of(512, 0x33);
  i64 change = 512;
  // Turns the second placeholder into a real body, leaving cluster 1 as the only bare one.
  ZN_ASSERT_OK(zn_cluster_body_tree_write(tree, b.log(), 2, body, false, &change));
  zn_cluster_body_destroy(body);
  ZN_ASSERT_OK(zn_cluster_body_tree_prepare(tree, b.log(), 4));
  // Cluster 3: only its temporary body; cluster 4: nothing.
  zn_cluster_body_tree_testing::write_file(b.path(3).substr(0, b.path(3).size() - 3) + "tmp",
                                           Bytes(512, 1));
  struct Case {
    u32 cluster;
    bool counted;  // counting placeholders
    bool plain;    // not counting them
  } cases[] = {{1, true, false}, {2, true, true}, {3, true, true}, {4, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    // Preset to the opposite of the expected answer, so a call that never sets it fails.
    bool exists = !c.counted;
    // The fourth argument decides whether placeholders count. Only cluster 1 answers differently
    // for true and false; a temporary body alone, as for cluster 3, counts either way.
    ZN_EXPECT_OK(zn_cluster_body_tree_exists(tree, b.log(), c.cluster, true, &exists));
    EXPECT_EQ(exists, c.counted);
    exists = !c.plain;
    ZN_EXPECT_OK(zn_cluster_body_tree_exists(tree, b.log(), c.cluster, false, &exists));
    EXPECT_EQ(exists, c.plain);
  }
  // A read of the placeholder finds no body.
  zn_cluster_body* in = zn_cluster_body_create();
  // Succeeds with an empty body instead of failing, so callers tell a placeholder by the size of 0
  // and not by an error.
  ZN_EXPECT_OK(zn_cluster_body_tree_read(tree, b.log(), 1, in));
  EXPECT_EQ(zn_cluster_body_get_size(in), 0u);
  zn_cluster_body_destroy(in);
}

}  // namespace
