#include "zarnel/blob/zn_blob_subtree_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"

namespace {
namespace zn_blob_subtree_dirs_test {

using hx_disk_test::CapturedLog;
using hx_disk_test::exists_nofollow;
using hx_disk_test::read_text;
using hx_disk_test::write_text;

// What a sub-tree directory holds in these tests.
enum class DirState { absent, empty, heap, index, complete };

const char* state_name(DirState s) {
  switch (s) {
    case DirState::absent:
      return "absent";
    case DirState::empty:
      return "empty";
    case DirState::heap:
      return "heap only";
    case DirState::index:
      return "index only";
    case DirState::complete:
      return "complete";
  }
  return "?";
}

u32 mask_of(DirState s) {
  switch (s) {
    case DirState::absent:
      return 0;
    case DirState::empty:
      return 1;
    case DirState::heap:
      return 3;
    case DirState::index:
      return 5;
    case DirState::complete:
      return 7;
  }
  return 0;
}

u32 code_of(u64 es) {
  const u32 code = es == 0 ? 0 : es_code(es);
  if (es != 0) es_free(es);
  return code;
}

// The files a mask stands for, each holding the name of the directory it
// was written in, so that where D's files came from can be read back.
void make_dir(const std::string& dir, DirState s, const std::string& origin) {
  if (s == DirState::absent) return;
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  const u32 m = mask_of(s);
  if (m & ZN_BLOB_DIR_DATA) write_text(dir + "blob_data.dat", origin);
  if (m & ZN_BLOB_DIR_INDEX) {
    write_text(dir + "blob_index.dat", origin);
    write_text(dir + "blob_index_journal.dat", origin);
  }
}

// The origins of D's heap and index ("" for a file that is not there).
struct Origin {
  std::string heap;
  std::string index;
};

Origin origin_of(const std::string& dir) {
  Origin o;
  if (exists_nofollow(dir + "blob_data.dat")) o.heap = read_text(dir + "blob_data.dat");
  if (exists_nofollow(dir + "blob_index.dat")) o.index = read_text(dir + "blob_index.dat");
  return o;
}

// The tree's create-empty as the recovery sees it: the directory, then
// files naming "new".
u64 make_empty_for_test(void* context, const char* directory, log_object* log) {
  ++*static_cast<int*>(context);
  u64 es = zn_blob_subtree_create_directory(nullptr, log, directory);
  if (es != 0) return es;
  write_text(std::string(directory) + "blob_data.dat", "new");
  write_text(std::string(directory) + "blob_index.dat", "new");
  return 0;
}

class SubtreeDirs : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    if (!hxlib_is_initialised()) {
      ASSERT_TRUE(hxlib_initialise());
    }
    blob_ = dir_ + "/blob/";
    ASSERT_EQ(mkdir(blob_.c_str(), 0755), 0);
    dirs_ = zn_blob_subtree_dirs_name(blob_.c_str(), 0x2A);
    stats_ = zn_statistics_create();
  }
  void TearDown() override {
    if (stats_ != nullptr) zn_statistics_destroy(stats_);
    hx_disk_test::ScratchTest::TearDown();
  }
  void make_states(DirState live, DirState defrag, DirState temp) {
    hx_disk_test::remove_tree(dirs_.live);
    hx_disk_test::remove_tree(dirs_.defrag);
    hx_disk_test::remove_tree(dirs_.temp);
    make_dir(dirs_.live, live, "live");
    make_dir(dirs_.defrag, defrag, "defrag");
    make_dir(dirs_.temp, temp, "temp");
  }
  u32 recover(zn_blob_subtree_recovery* what = nullptr, log_object* log = nullptr) {
    return code_of(
        zn_blob_subtree_recover(stats_, log, dirs_, make_empty_for_test, &creates_, what));
  }
  std::string blob_;
  zn_blob_subtree_dirs dirs_;
  zn_statistics* stats_ = nullptr;
  int creates_ = 0;
};

TEST(SubtreeDirNames, EightUpperCaseDigitsAndTwoSiblings) {
  const struct {
    const char* blob;
    u32 n;
    const char* live;
    const char* defrag;
    const char* temp;
  } cases[] = {
      {"/s/blob/", 0x2A, "/s/blob/0000002A/", "/s/blob/0000002A_defrag/", "/s/blob/0000002A_temp/"},
      {"/s/blob", 0x0001A2B3, "/s/blob/0001A2B3/", "/s/blob/0001A2B3_defrag/",
       "/s/blob/0001A2B3_temp/"},
      {"b/", 0xFFFFFFFF, "b/FFFFFFFF/", "b/FFFFFFFF_defrag/", "b/FFFFFFFF_temp/"},
      // An empty BLOB directory is the working one, never the root.
      {"", 5, "00000005/", "00000005_defrag/", "00000005_temp/"},
  };
  for (const auto& c : cases) {
    const zn_blob_subtree_dirs d = zn_blob_subtree_dirs_name(c.blob, c.n);
    EXPECT_EQ(d.sub_tree, c.n);
    EXPECT_EQ(d.live, c.live);
    EXPECT_EQ(d.defrag, c.defrag);
    EXPECT_EQ(d.temp, c.temp);
  }
}

// The forms the file layer and the directory syncs are given.
TEST(SubtreeDirNames, BareFormAndParent) {
  const struct {
    const char* path;
    const char* bare;
    const char* parent;
  } cases[] = {
      {"/s/blob/0000002A/", "/s/blob/0000002A", "/s/blob"},
      {"/s/blob//", "/s/blob", "/s"},
      {"/blob", "/blob", "/"},
      {"/", "/", "/"},
      {"blob/", "blob", "."},
      {"b/c", "b/c", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zn_blob_dir_bare(c.path), c.bare) << c.path;
    EXPECT_EQ(zn_blob_dir_parent(c.path), c.parent) << c.path;
  }
}

TEST_F(SubtreeDirs, MasksOfEachState) {
  for (DirState s :
       {DirState::absent, DirState::empty, DirState::heap, DirState::index, DirState::complete}) {
    SCOPED_TRACE(state_name(s));
    make_states(s, DirState::absent, DirState::absent);
    u32 mask = 99;
    EXPECT_EQ(code_of(zn_blob_subtree_dir_mask(stats_, nullptr, dirs_.live.c_str(), &mask)), 0u);
    EXPECT_EQ(mask, mask_of(s));
  }
}

// A link or a file where a sub-tree directory belongs is refused, and
// nothing behind the link is touched, whichever of the three it is.
TEST_F(SubtreeDirs, ALinkInPlaceOfAnyDirectoryIsRefused) {
  const std::string outside = dir_ + "/outside/";
  for (int which = 0; which < 3; ++which) {
    for (bool as_link : {true, false}) {
      SCOPED_TRACE(std::to_string(which) + (as_link ? " link" : " file"));
      hx_disk_test::remove_tree(outside);
      make_dir(outside, DirState::complete, "outside");
      make_states(which == 0 ? DirState::absent : DirState::index, DirState::absent,
                  DirState::absent);
      const std::string& place = which == 0 ? dirs_.live : which == 1 ? dirs_.defrag : dirs_.temp;
      const std::string bare = place.substr(0, place.size() - 1);
      if (as_link) {
        ASSERT_EQ(symlink(outside.c_str(), bare.c_str()), 0);
      } else {
        write_text(bare, "not a directory");
      }
      u32 mask = 99;
      EXPECT_EQ(code_of(zn_blob_subtree_dir_mask(stats_, nullptr, place.c_str(), &mask)),
                ZN_ERROR_STORE_IO);
      EXPECT_EQ(mask, 0u);
      EXPECT_EQ(recover(), ZN_ERROR_STORE_IO);
      EXPECT_EQ(code_of(zn_blob_subtree_delete_directory(stats_, nullptr, place.c_str(), nullptr)),
                ZN_ERROR_STORE_IO);
      EXPECT_TRUE(exists_nofollow(bare));
      EXPECT_EQ(origin_of(outside).heap, "outside");
      EXPECT_EQ(origin_of(outside).index, "outside");
      unlink(bare.c_str());
    }
  }
  EXPECT_EQ(creates_, 0);
}

// The recovery's choices, one row per case that tells its rules apart.
// "live", "defrag", "temp" name where D's heap and index came from; "new"
// an empty sub-tree made through the create function.
TEST_F(SubtreeDirs, RecoveryTable) {
  using S = DirState;
  const struct {
    S live, defrag, temp;
    u32 code;
    const char* heap;   // origin of D's heap afterwards ("" none)
    const char* index;  // origin of D's index afterwards
    const char* source;
  } cases[] = {
      // An intact sub-tree is left alone.
      {S::complete, S::absent, S::absent, 0, "live", "live", nullptr},
      // Killed between the two renames of a swap: the copy becomes D and the
      // old files go.
      {S::absent, S::complete, S::complete, 0, "defrag", "defrag", "defrag"},
      // Killed before the old files were deleted: they go.
      {S::complete, S::absent, S::complete, 0, "live", "live", nullptr},
      // Killed before the swap began: the unfinished copy goes.
      {S::complete, S::complete, S::absent, 0, "live", "live", nullptr},
      // A complete sibling is preferred to one with a heap only.
      {S::absent, S::heap, S::complete, 0, "temp", "temp", "temp"},
      {S::absent, S::complete, S::heap, 0, "defrag", "defrag", "defrag"},
      // D without its heap gives way to a sibling with one; the old files
      // (temp) come before the copy.
      {S::index, S::absent, S::complete, 0, "temp", "temp", "temp"},
      {S::empty, S::heap, S::absent, 0, "defrag", "", "defrag"},
      // D keeping its heap is not replaced, even by a complete copy: the
      // copy goes and D's index is rebuilt later.
      {S::heap, S::complete, S::absent, 0, "live", "", nullptr},
      // Without a heap anywhere, an existing sibling still stands in for D,
      // the copy first.
      {S::absent, S::index, S::empty, 0, "", "defrag", "defrag"},
      {S::absent, S::absent, S::empty, 0, "", "", "temp"},
      // D without a heap and nothing better beside it stays.
      {S::index, S::empty, S::absent, 0, "", "live", nullptr},
      // Nothing at all: an empty sub-tree.
      {S::absent, S::absent, S::absent, 0, "new", "new", nullptr},
      // Both siblings beside D: no rule says which is which.
      {S::complete, S::empty, S::empty, ZN_ERROR_STORE_INTERNAL, "live", "live", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(state_name(c.live)) + " / " + state_name(c.defrag) + " / " +
                 state_name(c.temp));
    make_states(c.live, c.defrag, c.temp);
    CapturedLog log;
    zn_blob_subtree_recovery what{};
    EXPECT_EQ(recover(&what, log.get()), c.code);
    const Origin o = origin_of(dirs_.live);
    EXPECT_EQ(o.heap, c.heap);
    EXPECT_EQ(o.index, c.index);
    if (c.code != 0) {
      EXPECT_TRUE(exists_nofollow(dirs_.defrag));
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(what.source == nullptr ? "" : what.source, std::string(c.source ? c.source : ""));
    EXPECT_TRUE(exists_nofollow(dirs_.live));
    EXPECT_FALSE(exists_nofollow(dirs_.defrag));
    EXPECT_FALSE(exists_nofollow(dirs_.temp));
    if (c.source != nullptr) {
      EXPECT_TRUE(log.has(LOG_WARNING,
                          "BLOB sub-tree 0x0000002A directory is missing. "
                          "Recovering from " +
                              blob_ + "0000002A_" + c.source + "/..."));
    }
  }
  EXPECT_EQ(creates_, 1);
}

// Every combination of the three directories' states. Beyond the rows
// above: the unknown state is exactly "D and both siblings"; otherwise D
// alone remains; a D with its heap keeps it; a data heap is never lost
// while any directory had one, and a complete sibling makes D complete when
// D had no heap; create-empty runs only when nothing was there.
TEST_F(SubtreeDirs, EveryCombinationKeepsAHeap) {
  const DirState all[] = {DirState::absent, DirState::empty, DirState::heap, DirState::index,
                          DirState::complete};
  for (DirState live : all) {
    for (DirState defrag : all) {
      for (DirState temp : all) {
        SCOPED_TRACE(std::string(state_name(live)) + " / " + state_name(defrag) + " / " +
                     state_name(temp));
        make_states(live, defrag, temp);
        const int creates_before = creates_;
        zn_blob_subtree_recovery what{};
        const u32 code = recover(&what);
        EXPECT_EQ(what.live_mask, mask_of(live));
        EXPECT_EQ(what.defrag_mask, mask_of(defrag));
        EXPECT_EQ(what.temp_mask, mask_of(temp));
        const bool unknown =
            live != DirState::absent && defrag != DirState::absent && temp != DirState::absent;
        if (unknown) {
          EXPECT_EQ(code, ZN_ERROR_STORE_INTERNAL);
          continue;
        }
        ASSERT_EQ(code, 0u);
        EXPECT_TRUE(exists_nofollow(dirs_.live));
        EXPECT_FALSE(exists_nofollow(dirs_.defrag));
        EXPECT_FALSE(exists_nofollow(dirs_.temp));
        const Origin o = origin_of(dirs_.live);
        const auto heap = [](DirState s) { return (mask_of(s) & ZN_BLOB_DIR_DATA) != 0; };
        if (heap(live)) {
          EXPECT_EQ(o.heap, "live");
        }
        if (heap(live) || heap(defrag) || heap(temp)) {
          EXPECT_FALSE(o.heap.empty());
        }
        if (!heap(live) && (defrag == DirState::complete || temp == DirState::complete)) {
          EXPECT_EQ(o.heap, o.index);
        }
        const bool nothing =
            live == DirState::absent && defrag == DirState::absent && temp == DirState::absent;
        EXPECT_EQ(creates_ - creates_before, nothing ? 1 : 0);
        EXPECT_EQ(what.recreated, nothing);
      }
    }
  }
}

// The pool counts the recovery's file operations as its own: after a swap
// cut between its renames, one rename and one delete, each with the
// directory sync counted as an open.
TEST_F(SubtreeDirs, RecoveryCountsItsFileOperations) {
  make_states(DirState::absent, DirState::complete, DirState::complete);
  CapturedLog log;
  ASSERT_EQ(recover(nullptr, log.get()), 0u);
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_RENAME_COUNT), 1);
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DELETE_COUNT), 1);
  EXPECT_GE(zn_statistics_get(stats_, ZN_STAT_OPEN_COUNT), 2);
  EXPECT_TRUE(
      log.has(LOG_NOTICE, "Deleted BLOB sub-tree 0x0000002A directory " + dirs_.temp + "."));
}

TEST_F(SubtreeDirs, CreationRecreatesTheBlobDirectoryAndRefusesAnExistingOne) {
  hx_disk_test::remove_tree(blob_);
  CapturedLog log;
  EXPECT_EQ(code_of(zn_blob_subtree_create_directory(stats_, log.get(), dirs_.live.c_str())), 0u);
  EXPECT_TRUE(log.has(LOG_WARNING, "BLOB directory [" + dir_ + "/blob] is missing. Recreating..."));
  EXPECT_TRUE(exists_nofollow(dirs_.live));
  u64 es = zn_blob_subtree_create_directory(stats_, log.get(), dirs_.live.c_str());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_EXISTS);
  EXPECT_EQ(std::string(es_message(es, es_count(es) - 1)), dirs_.live + " already exists.");
  es_free(es);
  bool missing = false;
  EXPECT_EQ(
      code_of(zn_blob_subtree_delete_directory(stats_, nullptr, dirs_.live.c_str(), &missing)), 0u);
  EXPECT_FALSE(missing);
  EXPECT_EQ(
      code_of(zn_blob_subtree_delete_directory(stats_, nullptr, dirs_.live.c_str(), &missing)), 0u);
  EXPECT_TRUE(missing);
}

// ---------------------------------------------------------------- crashes

// The small strand-system parameters the settings rules accept.
constexpr u32 kDirsKeyWidth = 20;
constexpr u32 kDirsUserData = 104;
constexpr u32 kDirsNode = 1024;
constexpr hx_strand_heap_params kDirsHeap{256, 16, 4};

// A real empty sub-tree, as the tree's create-empty makes it.
u64 make_real_empty(void*, const char* directory, log_object* log) {
  u64 es = zn_blob_subtree_create_directory(nullptr, log, directory);
  if (es != 0) return es;
  u64 size = 0;
  return hx_strand_system_create(directory, nullptr, nullptr, ZN_BLOB_SUBTREE_STRAND_NAME,
                                 kDirsKeyWidth, kDirsUserData, kDirsNode, kDirsHeap, nullptr, log,
                                 &size);
}

// Whether the strand system in D opens, and the origin file beside it.
std::string open_and_origin(const std::string& dir) {
  hx_strand_system* sys = nullptr;
  u64 es = hx_strand_system_open(&sys, dir.c_str(), nullptr, ZN_BLOB_SUBTREE_STRAND_NAME,
                                 kDirsKeyWidth, "dirs", 16, 16, kDirsHeap, nullptr, nullptr);
  const u32 code = code_of(es);
  if (sys != nullptr) code_of(hx_strand_system_close(sys, nullptr, nullptr));
  if (code != 0) return "does not open: " + std::to_string(code);
  return exists_nofollow(dir + "origin") ? read_text(dir + "origin") : "no origin";
}

class SubtreeDirsCrash : public SubtreeDirs {
 protected:
  // A complete sub-tree at `dir` with a file naming it.
  void make_real(const std::string& dir, const std::string& origin) {
    ASSERT_EQ(code_of(make_real_empty(nullptr, dir.c_str(), nullptr)), 0u);
    write_text(dir + "origin", origin);
  }
  void reset() {
    hx_disk_test::remove_tree(blob_);
    ASSERT_EQ(mkdir(blob_.c_str(), 0755), 0);
  }
  // After whatever a run left, a recovery without faults finds one sub-tree
  // whose strand system opens, alone in the BLOB directory.
  std::string recover_and_read() {
    const u32 code =
        code_of(zn_blob_subtree_recover(stats_, nullptr, dirs_, make_real_empty, nullptr, nullptr));
    if (code != 0) return "recovery failed: " + std::to_string(code);
    if (exists_nofollow(dirs_.defrag) || exists_nofollow(dirs_.temp)) return "siblings left";
    return open_and_origin(dirs_.live);
  }
  hx_crash::Options options(hx_seam_fault fault) {
    hx_crash::Options o;
    o.root = dir_;
    o.fault = fault;
    o.max_operations = 200;
    return o;
  }
};

const hx_seam_fault kDirsFaults[] = {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO,
                                     HX_SEAM_FAIL_ENOSPC};

// Each directory change, once it returned, survives a power cut: the
// directory holding the entry was synced. Cut earlier, the change is there
// whole or not at all.
TEST_F(SubtreeDirsCrash, AcknowledgedDirectoryChangesSurviveAPowerCut) {
  const struct {
    const char* name;
    bool blob_missing;  // the BLOB directory is made first
    std::function<u64()> change;
    std::function<bool()> before;  // the state before the change
    std::function<bool()> after;   // the state it acknowledged
  } cases[] = {
      {"create with the BLOB directory missing", true,
       [this] { return zn_blob_subtree_create_directory(stats_, nullptr, dirs_.live.c_str()); },
       [this] { return !exists_nofollow(dirs_.live); },
       [this] { return exists_nofollow(dirs_.live); }},
      {"delete", false,
       [this] {
         return zn_blob_subtree_delete_directory(stats_, nullptr, dirs_.temp.c_str(), nullptr);
       },
       [this] { return open_and_origin(dirs_.temp) == "temp"; },
       [this] { return !exists_nofollow(dirs_.temp); }},
      {"rename", false,
       [this] {
         return zn_blob_subtree_rename_directory(stats_, nullptr, dirs_.temp.c_str(),
                                                 dirs_.live.c_str());
       },
       [this] { return open_and_origin(dirs_.temp) == "temp"; },
       [this] { return !exists_nofollow(dirs_.temp) && open_and_origin(dirs_.live) == "temp"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hx_crash::run_each_operation(
        options(HX_SEAM_POWER_CUT),
        [&] {
          reset();
          if (c.blob_missing) {
            hx_disk_test::remove_tree(blob_);
          } else {
            make_real(dirs_.temp, "temp");
          }
        },
        [&]() -> int { return c.change() == 0 ? 0 : 1; },
        [&](const hx_crash::Outcome& out) {
          SCOPED_TRACE("operation " + std::to_string(out.k) + ", seed " + std::to_string(out.seed));
          if (out.completed && out.result == 0) {
            EXPECT_TRUE(c.after());
          } else {
            EXPECT_TRUE(c.before() || c.after());
          }
        });
  }
}

// The swap at the end of a defragmentation. Stopped at each file operation
// (killed, power cut, or the operation failing), the next open's recovery
// finds the old sub-tree or the new one, whole; once the swap returned
// success the new one stays, power cut or not. (The old files' delete
// afterwards is the recovery's "old files left" case below.)
TEST_F(SubtreeDirsCrash, SwapStoppedAnywhereRecoversOneWholeSubtree) {
  for (hx_seam_fault fault : kDirsFaults) {
    SCOPED_TRACE(fault);
    const u64 ops = hx_crash::run_each_operation(
        options(fault),
        [&] {
          reset();
          make_real(dirs_.live, "old");
          make_real(dirs_.defrag, "new");
        },
        [&]() -> int { return zn_blob_subtree_swap(stats_, nullptr, dirs_) == 0 ? 0 : 1; },
        [&](const hx_crash::Outcome& out) {
          SCOPED_TRACE("operation " + std::to_string(out.k));
          const std::string got = recover_and_read();
          if (out.completed && out.result == 0) {
            EXPECT_EQ(got, "new");
          } else {
            EXPECT_TRUE(got == "old" || got == "new") << got;
          }
        });
    // Two renames, each with its directory sync.
    EXPECT_EQ(ops, 4u);
  }
}

// The recovery itself stopped at each file operation: run again, it ends
// where an uninterrupted run would have.
TEST_F(SubtreeDirsCrash, RecoveryStoppedAnywhereFinishesOnTheNextRun) {
  const struct {
    const char* name;
    bool live, defrag, temp;  // which exist (complete, with their origin)
    bool live_without_heap;   // D holds only its index
    const char* expect;
    bool recreates;  // the recovery makes an empty sub-tree
  } cases[] = {
      {"between the swap's renames", false, true, true, false, "defrag", false},
      {"old files left", true, false, true, false, "live", false},
      {"D without its heap", true, false, true, true, "temp", false},
      {"nothing there", false, false, false, false, "no origin", true},
  };
  for (const auto& c : cases) {
    for (hx_seam_fault fault : kDirsFaults) {
      SCOPED_TRACE(std::string(c.name) + ", fault " + std::to_string(fault));
      hx_crash::run_each_operation(
          options(fault),
          [&] {
            reset();
            if (c.live) make_real(dirs_.live, "live");
            if (c.live_without_heap) unlink((dirs_.live + "blob_data.dat").c_str());
            if (c.defrag) make_real(dirs_.defrag, "defrag");
            if (c.temp) make_real(dirs_.temp, "temp");
          },
          [&]() -> int {
            u64 es =
                zn_blob_subtree_recover(stats_, nullptr, dirs_, make_real_empty, nullptr, nullptr);
            return es == 0 ? 0 : 1;
          },
          [&](const hx_crash::Outcome& out) {
            SCOPED_TRACE("operation " + std::to_string(out.k));
            const std::string got = recover_and_read();
            if (got == c.expect) return;
            // An empty sub-tree cut off while its files were being made is
            // left as it is, alone in the BLOB directory: the open reports
            // its files damaged or missing, and the repair makes them again.
            // One whose creation returned opens, power cut or not.
            EXPECT_TRUE(c.recreates) << got;
            EXPECT_FALSE(out.completed && out.result == 0) << got;
            EXPECT_EQ(got.rfind("does not open", 0), 0u) << got;
          });
    }
  }
}

}  // namespace zn_blob_subtree_dirs_test
}  // namespace
