// The resize under the crash seam: a grow, a reorder followed by a shrink,
// and shrink passes over an ordered index, each killed, or failed with EIO
// or ENOSPC, at every operation in turn. Whatever the point, the next open
// succeeds, its tree agrees with the data array (no reorder copy is left
// beside it), and every entry flushed before the resize is found under the
// cycle that owns its key.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_disk_array.h"
#include "zarnel/base/zn_disk_array.h"
#include "zarnel/index/zn_cycle_io.h"
#include "zarnel/index/zn_index_resize.h"
#include "zarnel/index/zn_index_resize_testing.h"

namespace zn_index_resize_crash_test {

using namespace zn_index_resize_testing;

constexpr u32 kSeeded = 100;

struct Workload {
  const char* what;
  u32 before;  // cycles when the resize starts
  u32 after;   // cycles it asks for
  bool unordered;
  u32 mode;  // Hybrid: the seeded entries wait in the disk cache file
};

const Workload kWorkloads[] = {
    {"grow", 2, 4, false, ZN_CACHE_MODE_MEMORY},
    {"reorder and shrink", 4, 2, true, ZN_CACHE_MODE_MEMORY},
    {"shrink pass", 4, 1, false, ZN_CACHE_MODE_MEMORY},
    {"disk cache merge and grow", 2, 4, false, ZN_CACHE_MODE_HYBRID},
};

class IndexResizeCrash : public hx_disk_test::MemoryScratchTest,
                         public ::testing::WithParamInterface<hx_seam_fault> {
 protected:
  std::string root() const { return dir_ + "/root"; }
  std::string index_dir() const { return root() + "/index/"; }

  // The index the resize starts from, seeded and flushed by a close: built
  // once per workload, then copied into place before each run (a copy
  // costs no syncs, which is most of a build's time).
  void setup(const Workload& w) {
    const std::string image = dir_ + "/image-" + std::to_string(w.before) + "-" +
                              std::to_string(w.after) + "-" + std::to_string(w.mode) + "/";
    if (!std::filesystem::exists(image)) build(w, image);
    hx_disk_test::remove_tree(root());
    ASSERT_EQ(mkdir(root().c_str(), 0700), 0);
    std::filesystem::copy(image, index_dir(), std::filesystem::copy_options::recursive);
  }
  void build(const Workload& w, const std::string& directory) {
    OpenIndex x(directory, settings_.settings, w.mode, w.unordered ? 1 : 2);
    ASSERT_TRUE(x.ok());
    if (w.unordered) {
      ASSERT_EQ(x.split(0), 0u);
      ASSERT_EQ(x.split(1), 0u);
      ASSERT_EQ(x.split(0), 0u);
    } else if (w.before != 2) {
      ASSERT_EQ(zn_index_resize(x.get(), nullptr, w.before * kCycleBytes), 0u);
    }
    ASSERT_EQ(x.cycles(), w.before);
    ASSERT_EQ(x.add(0, kSeeded), 0u);
    ASSERT_EQ(x.close(), 0u);
  }

  // What the next open will meet: the data array, or the reorder copy it
  // will move into place. When the tree file on disk is valid and counts
  // that array's cycles, the open trusts it after a spot check of two
  // headers; so every header must agree with it, or entries would be
  // looked for under cycles that do not hold them.
  void expect_tree_describes_array(const std::string& at) {
    std::string name = index_dir() + "index_data";
    bool exists = false;
    ASSERT_EQ(
        zn_disk_array_exists(nullptr, nullptr, name.c_str(), ZN_INDEX_DATA_EXTENSION, 1, &exists),
        0u);
    if (!exists) name += "_reorder";
    zn_index_tree* tree = zn_index_tree_create(nullptr, settings_.settings, index_dir().c_str());
    bool valid = false;
    const u64 read = zn_index_tree_read(tree, nullptr, &valid);
    if (read != 0) es_free(read);
    hx_disk_array* array = nullptr;
    bool created = false;
    ASSERT_EQ(zn_disk_array_open(nullptr, nullptr, &array, nullptr, name.c_str(),
                                 ZN_INDEX_DATA_EXTENSION, 1, 1, kCycleBytes, 0, 0, &created),
              0u);
    const u64 blocks = hx_disk_array_get_block_count(array);
    if (valid && zn_index_tree_get_cycle_count(tree) == blocks) {
      u8* cycle = zn_cycle_create(settings_.settings, 0, 0, 0);
      for (u32 c = 0; c < blocks; c++) {
        ASSERT_EQ(zn_cycle_read(nullptr, nullptr, settings_.settings, array, cycle, c), 0u);
        EXPECT_EQ(zn_cycle_get_mask_bits(cycle), zn_index_tree_get_mask_bits(tree, c))
            << at << " cycle " << c;
        EXPECT_EQ(zn_cycle_get_mask(cycle), zn_index_tree_get_mask(tree, c))
            << at << " cycle " << c;
      }
      zn_cycle_destroy(cycle);
    }
    EXPECT_EQ(zn_disk_array_close(nullptr, nullptr, array), 0u);
    zn_index_tree_destroy(tree);
  }

  IndexResizeCrash() { zn_settings_set_integer(settings_.settings, ZN_SETTING_IndexDiskCache, 1); }
  IndexSettings settings_;
};

TEST_P(IndexResizeCrash, ReopenFindsEveryFlushedEntry) {
  const hx_seam_fault fault = GetParam();
  for (const Workload& w : kWorkloads) {
    SCOPED_TRACE(w.what);
    hx_crash::Options o;
    o.root = root();
    o.fault = fault;
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { setup(w); },
        [&] {
          // The resize as the store meets it: an open whose configured
          // range leaves the index outside it.
          IndexSettings range(w.after > w.before ? w.after : 1);
          if (w.after < w.before) {
            zn_settings_set_integer(range.settings, ZN_SETTING_IndexMaxSize,
                                    static_cast<i64>(w.after * kCycleBytes));
          }
          zn_settings_set_integer(range.settings, ZN_SETTING_IndexDiskCache, 1);
          OpenIndex x(index_dir(), range.settings, w.mode, 1);
          const int result = x.ok() ? 0 : 3;
          const u64 closed = x.close();
          if (closed != 0) {
            es_free(closed);
            return result == 0 ? 4 : result;
          }
          return result;
        },
        [&](const hx_crash::Outcome& out) {
          const std::string at = "k " + std::to_string(out.k);
          expect_tree_describes_array(at);
          OpenIndex x(index_dir(), settings_.settings, w.mode, 1);
          ASSERT_TRUE(x.ok()) << at << " code " << x.open_code();
          EXPECT_TRUE(names_with(index_dir(), "reorder").empty()) << at;
          EXPECT_EQ(zn_disk_array_get_size(x.get()->data), zn_index_get_size(x.get())) << at;
          EXPECT_TRUE(x.missing(0, kSeeded).empty()) << at;
          if (out.completed && out.result == 0) {
            EXPECT_EQ(x.cycles(), w.after) << at;
          }
        });
    EXPECT_NE(operations, HX_NONE64);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, IndexResizeCrash,
                         ::testing::Values(HX_SEAM_EXIT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC),
                         [](const ::testing::TestParamInfo<hx_seam_fault>& info) {
                           switch (info.param) {
                             case HX_SEAM_EXIT:
                               return std::string("Killed");
                             case HX_SEAM_FAIL_EIO:
                               return std::string("Eio");
                             default:
                               return std::string("Enospc");
                           }
                         });

}  // namespace zn_index_resize_crash_test
