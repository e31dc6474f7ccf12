// A sub-tree's defragmentation under crashes. A child opens a small,
// fragmented sub-tree (records appended after other BLOBs, a BLOB deleted,
// a header rewritten) and defragments it with one worker: prepare, run,
// finish (the copy synced, D -> D_temp, D_defrag -> D, the new D opened,
// D_temp deleted). It is ended at each file operation in turn (killed,
// or cut off by a power cut that keeps, drops or tears what was written
// since the last sync), or that operation fails with EIO. Reopened (the
// directory-state recovery runs first), the sub-tree holds every BLOB as
// before, byte for byte: the index entry's fixed part and the strand's
// data (tagged header and records); it verifies clean, no D_defrag or
// D_temp is left, and no corruption was reported. A run that answered
// success has swapped: the data heap is the copy's, laid out anew.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_strand.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/blob/zn_blob_defrag.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/blob/zn_blob_subtree_dirs.h"

namespace {
namespace zn_blob_defrag_crash_test {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::Handler;
using zn_blob_store_testing::Header;
using zn_blob_store_testing::header_of;
using zn_blob_store_testing::kSubTree;
using zn_blob_store_testing::kTagWidth;
using zn_blob_store_testing::List;
using zn_blob_store_testing::list_of;
using zn_blob_store_testing::open_store;
using zn_blob_store_testing::store_failure_code;
using zn_blob_store_testing::tag_of;
using zn_blob_store_testing::text_of;

// What one BLOB instance is on disk: its index entry's fixed part and its
// strand's data, all segments in order as one byte string.
struct Stored {
  Bytes fixed;
  Bytes data;
  bool operator==(const Stored& o) const { return fixed == o.fixed && data == o.data; }
};
using Contents = std::map<Bytes, Stored>;  // tag -> its one instance

// The child's answers.
enum : int {
  kDone = 0,    // defragmented and swapped
  kNoOpen = 1,  // the sub-tree did not open
  kFailed = 2,  // a phase failed with a store code
  kOddly = 3,   // ... with any other code
};

// Every BLOB of an open sub-tree, read below the records module.
Contents contents_of(zn_blob_bplus_tree* tree, const std::string& what) {
  Contents got;
  zn_blob_bplus_tree_iterator* it = nullptr;
  EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &it)),
            0u)
      << what;
  while (it != nullptr && !zn_blob_bplus_tree_iterator_at_end(it)) {
    const u8* key = zn_blob_bplus_tree_iterator_get_key(it);
    const Bytes tag(key, key + kTagWidth);
    const u8* fixed = zn_blob_bplus_tree_iterator_get_user_data(it);
    Stored s{Bytes(fixed, fixed + 104), {}};
    hx_strand* strand = nullptr;
    EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_open_strand(it, nullptr, &strand)), 0u) << what;
    if (strand != nullptr) {
      std::vector<Bytes> segments;
      EXPECT_EQ(code_of(hx_strand_read(strand, nullptr, &segments)), 0u) << what;
      for (const Bytes& segment : segments)
        s.data.insert(s.data.end(), segment.begin(), segment.end());
      hx_strand_close(strand);
    }
    EXPECT_EQ(got.count(tag), 0u) << what << ": two instances of one tag";
    got[tag] = s;
    if (code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)) != 0) break;
  }
  if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
  return got;
}

class BlobDefragCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = zn_blob_store_testing::small_settings();
    zn_settings_set_integer(settings_, ZN_SETTING_BlobTreeDefragThreadCount, 1);
    root_ = dir_ + "/root";
    blob_dir_ = root_ + "/blobs/";
    dirs_ = zn_blob_subtree_dirs_name(blob_dir_.c_str(), kSubTree);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn_blob_bplus_tree* tree = nullptr;
    ASSERT_EQ(
        code_of(zn_blob_store_testing::open_tree(blob_dir_, settings_, &handler_, true, &tree)),
        0u);
    // Five BLOBs of one record; then a second record for BLOBs 1 and 3
    // (their segments now lie after BLOB 5's), BLOB 2 deleted (a hole) and
    // BLOB 4's header rewritten (its head moved): the heap order is not
    // the BLOBs' order, which the copy puts right.
    for (u64 n = 1; n <= 5; n++) {
      Header h(header_of(settings_, n));
      zn_blob_header_set_reference_counts(h, static_cast<u32>(n), static_cast<u32>(n + 3));
      List l(list_of(0, 3, static_cast<u8>(n)));
      zn_blob_store* s = nullptr;
      ASSERT_EQ(code_of(zn_blob_bplus_tree_create_blob(tree, h, l, nullptr, &s)), 0u);
      zn_blob_bplus_tree_free_blob_store(s);
    }
    for (u64 n : {1u, 3u}) {
      zn_blob_store* s = nullptr;
      ASSERT_EQ(code_of(open_store(tree, tag_of(n), &s)), 0u);
      List more(list_of(3, 4, static_cast<u8>(n)));
      ASSERT_EQ(code_of(zn_blob_bplus_tree_write_blocklets(s, 3, more, nullptr)), 0u);
      zn_blob_bplus_tree_free_blob_store(s);
    }
    {
      zn_blob_store* s = nullptr;
      ASSERT_EQ(code_of(open_store(tree, tag_of(2), &s)), 0u);
      bool deleted = false;
      ASSERT_EQ(code_of(zn_blob_bplus_tree_delete_blob(s, nullptr, &deleted)), 0u);
      ASSERT_TRUE(deleted);
    }
    {
      zn_blob_store* s = nullptr;
      ASSERT_EQ(code_of(open_store(tree, tag_of(4), &s)), 0u);
      Header h(zn_blob_bplus_tree_store_get_header(s));
      zn_blob_header_set_reference_counts(h, 9, 11);
      ASSERT_EQ(code_of(zn_blob_bplus_tree_write_header(s, h, false, nullptr)), 0u);
      zn_blob_bplus_tree_free_blob_store(s);
    }
    ASSERT_EQ(code_of(zn_blob_bplus_tree_flush(tree, nullptr, true)), 0u);
    before_ = contents_of(tree, "setup");
    zn_blob_bplus_tree_close(tree, nullptr);
    ASSERT_EQ(before_.size(), 4u);
    base_ = hx_crash::take_snapshot(root_);
    const std::string heap = dirs_.live + "blob_data.dat";
    ASSERT_EQ(base_.files.count(heap), 1u);
    heap_bytes_ = base_.files.at(heap);
  }
  void TearDown() override {
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  // The child: open with the BLOB space a defragmentation takes, the three
  // phases, close.
  int defragment() {
    Handler handler;
    zn_blob_space* space = zn_blob_space_create(4, kTagWidth, nullptr);
    zn_blob_bplus_tree* tree = nullptr;
    u64 es = zn_blob_bplus_tree_create(&tree, nullptr, kSubTree, blob_dir_.c_str(), settings_,
                                       nullptr, nullptr, space, 0, &Handler::call, &handler);
    if (es == 0) es = zn_blob_bplus_tree_open(tree, nullptr);
    if (es) {
      es_free(es);
      if (tree != nullptr) zn_blob_bplus_tree_close(tree, nullptr);
      zn_blob_space_destroy(space);
      return kNoOpen;
    }
    // The phases log (the progress report needs a log); this one writes
    // nowhere, so the child leaves nothing to flush.
    log_object* log = log_create(nullptr, nullptr, nullptr);
    es = zn_blob_bplus_tree_defrag_prepare(tree, log);
    if (es == 0) {
      es = zn_blob_bplus_tree_defrag_run(tree, log);
      es = zn_blob_bplus_tree_defrag_finish(tree, es, log);
    }
    log_destroy(log);
    const u32 code = code_of(es);
    zn_blob_bplus_tree_close(tree, nullptr);
    zn_blob_space_destroy(space);
    if (code == 0) return kDone;
    return store_failure_code(code) ? kFailed : kOddly;
  }

  // The reopened sub-tree against before_.
  void check(const hx_crash::Outcome& out) {
    const std::string what = "fault " + std::to_string(out.fault) + " at " + std::to_string(out.k) +
                             " seed " + std::to_string(out.seed) + " result " +
                             std::to_string(out.result);
    // The run the seam never reached is the defragmentation itself.
    if (!out.fired) {
      EXPECT_EQ(out.result, kDone) << what;
    }
    if (out.completed) {
      EXPECT_TRUE(out.result == kDone || out.result == kFailed) << what;
    }
    Handler handler;
    zn_blob_bplus_tree* tree = nullptr;
    const u64 es = zn_blob_store_testing::open_tree(blob_dir_, settings_, &handler, false, &tree);
    ASSERT_EQ(es_code_or_zero(es), 0u) << what << ": " << text_of(es);
    EXPECT_TRUE(contents_of(tree, what) == before_) << what << ": BLOBs differ from before";
    EXPECT_EQ(code_of(zn_blob_bplus_tree_verify(tree, false, nullptr)), 0u) << what;
    zn_blob_bplus_tree_close(tree, nullptr);
    EXPECT_EQ(handler.calls, 0u) << what;
    for (const std::string& left : {dirs_.defrag, dirs_.temp}) {
      struct stat st;
      EXPECT_NE(lstat(zn_blob_dir_bare(left).c_str(), &st), 0) << what << ": " << left << " left";
    }
    // By its bytes, not its inode number: every run starts from files
    // written again, and a number freed by one may come back in the next.
    if (out.completed && out.result == kDone) {
      const std::string heap = hx_disk_test::read_text(dirs_.live + "blob_data.dat");
      EXPECT_FALSE(heap.empty()) << what;
      EXPECT_NE(std::vector<u8>(heap.begin(), heap.end()), heap_bytes_)
          << what << ": success without a swap";
    }
  }

  void run_with(hx_seam_fault fault) {
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    const u64 ops = hx_crash::run_each_operation(
        o, [&] { hx_crash::write_image(root_, base_); }, [&] { return defragment(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_NE(ops, HX_NONE64);
  }

  zn_settings* settings_ = nullptr;
  Handler handler_;
  std::string root_, blob_dir_;
  zn_blob_subtree_dirs dirs_;
  hx_crash::Snapshot base_;
  Contents before_;
  std::vector<u8> heap_bytes_;  // the fragmented heap every run starts from
};

// The workload reaches what the points are for: the swap's two renames
// and the delete of the old files, in that order, ending the run.
TEST_F(BlobDefragCrash, TheWorkloadSwaps) {
  hx_crash::Options o;
  o.root = root_;
  auto work = [&] { return defragment(); };
  std::vector<hx_crash::Record> records;
  const hx_crash::Outcome out = hx_crash::run_once(o, 0, work, &records);
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.result, kDone);
  const std::string live = zn_blob_dir_bare(dirs_.live), defrag = zn_blob_dir_bare(dirs_.defrag),
                    temp = zn_blob_dir_bare(dirs_.temp);
  std::vector<std::string> swap;
  for (const hx_crash::Record& r : records) {
    if (r.op == HX_SEAM_RENAME && r.path == live && r.path2 == temp) swap.push_back("D -> D_temp");
    if (r.op == HX_SEAM_RENAME && r.path == defrag && r.path2 == live)
      swap.push_back("D_defrag -> D");
    if (r.op == HX_SEAM_DELETE && r.path == temp) swap.push_back("delete D_temp");
  }
  // (Prepare's delete of a leftover D_temp comes first.)
  const std::vector<std::string> want = {"D -> D_temp", "D_defrag -> D", "delete D_temp"};
  ASSERT_GE(swap.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(swap.end() - 3, swap.end()), want);
  check(out);
}

TEST_F(BlobDefragCrash, KilledAtEachOperation) { run_with(HX_SEAM_EXIT); }

TEST_F(BlobDefragCrash, EachOperationFailsWithEio) { run_with(HX_SEAM_FAIL_EIO); }

TEST_F(BlobDefragCrash, PowerCutAtEachOperation) { run_with(HX_SEAM_POWER_CUT); }

}  // namespace zn_blob_defrag_crash_test
}  // namespace
