// The parallel load: the worker count from "blocklet_index.load_threads"
// (unset, invalid and bounded values as a table), every cycle loaded with
// one worker, several, and more workers than cycles, an index already
// loaded left alone, a failing cycle read that leaves the loaded flag clear
// and no cycle locked, and the parameter's documentation registered once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "halvex/containers/hx_kvparam.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "zarnel/index/zn_index_load.h"
#include "zarnel/index/zn_index_resize_testing.h"

namespace zn_index_load_test {

using hx_disk_test::CapturedLog;
using namespace zn_index_resize_testing;

constexpr u32 kEntries = 300;

class IndexLoad : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    if (!hx::kvparam::is_initialised()) hx::kvparam::initialise();
  }
  void TearDown() override {
    hx_crash_seam_disarm();
    set_parameters("");  // no parameter outlives the test
    hx_disk_test::ScratchTest::TearDown();
  }
  // Replaces every key/value parameter by `text` (an INI file's content).
  void set_parameters(const std::string& text) {
    const std::string path = dir_ + "/parameters.ini";
    std::ofstream(path) << text;
    const u64 es = hx_kvparam_load_file(path.c_str());
    EXPECT_EQ(es, 0u);
    if (es != 0) es_free(es);
  }
  // An index of `cycles` cycles holding kEntries entries, closed and opened
  // again so that no cycle is loaded.
  void make_index(const std::string& d, u32 cycles) {
    OpenIndex x(d, settings_.settings, ZN_CACHE_MODE_MEMORY, cycles);
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(x.add(0, kEntries), 0u);
    ASSERT_EQ(x.close(), 0u);
  }
  IndexSettings settings_;
};

TEST_F(IndexLoad, TheWorkerCountComesFromTheParameter) {
  struct Case {
    const char* parameters;
    u32 threads;
    const char* warning;  // nullptr: none
  };
  const char* kDefaulting = "Failed to parse a valid index load thread count. Defaulting to 4";
  const Case cases[] = {
      {"", 4, nullptr},  // 4 x IndexFileCount
      {"[blocklet_index]\nload_threads = 2\n", 2, nullptr},
      {"[blocklet_index]\nload_threads = 1000\n", 1000, nullptr},
      {"[blocklet_index]\nload_threads = 0\n", 4, kDefaulting},
      {"[blocklet_index]\nload_threads = many\n", 4, kDefaulting},
      {"[blocklet_index]\nload_threads = 4294967296\n", 4, kDefaulting},
      {"[blocklet_index]\nload_threads = 4294967295\n", 1000,
       "Index load thread count 4294967295 is above 1000. Using 1000 threads."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    set_parameters(c.parameters);
    CapturedLog log;
    EXPECT_EQ(zn_index_load_thread_count(log.get(), settings_.settings), c.threads);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(LOG_WARNING, c.warning));
    } else {
      EXPECT_FALSE(log.has(LOG_WARNING, ""));
    }
  }
}

TEST_F(IndexLoad, EveryCycleIsLoadedWhateverTheWorkerCount) {
  for (u32 threads : {1u, 4u, 64u}) {
    SCOPED_TRACE(threads);
    const std::string d = dir_ + "/threads" + std::to_string(threads) + "/";
    make_index(d, 8);
    set_parameters("[blocklet_index]\nload_threads = " + std::to_string(threads) + "\n");
    OpenIndex x(d, settings_.settings, ZN_CACHE_MODE_MEMORY, 8);
    ASSERT_TRUE(x.ok());
    ASSERT_FALSE(zn_index_is_loaded(x.get()));
    CapturedLog log;
    ASSERT_EQ(zn_index_load_parallel(x.get(), log.get(), nullptr, settings_.settings), 0u);
    EXPECT_TRUE(log.has(LOG_NOTICE,
                        "Loading blocklet index (with " + std::to_string(threads) + " threads)"));
    EXPECT_TRUE(zn_index_is_loaded(x.get()));
    for (u32 c = 0; c < x.cycles(); c++) {
      zn_cycle_lock lock{};
      ASSERT_TRUE(zn_index_try_lock_cycle(x.get(), c, &lock)) << c;
      EXPECT_TRUE(zn_cycle_cache_is_loaded(zn_cycle_lock_get_cycle(&lock))) << c;
      zn_index_delete_stale_entries(x.get(), nullptr, &lock);
    }
    EXPECT_TRUE(x.missing(0, kEntries).empty());
  }
}

TEST_F(IndexLoad, ALoadedIndexIsLeftAlone) {
  make_index(dir_ + "/index/", 2);
  OpenIndex x(dir_ + "/index/", settings_.settings, ZN_CACHE_MODE_MEMORY, 2);
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(zn_index_load_parallel(x.get(), nullptr, nullptr, settings_.settings), 0u);
  CapturedLog log;
  ASSERT_EQ(zn_index_load_parallel(x.get(), log.get(), nullptr, settings_.settings), 0u);
  EXPECT_FALSE(log.has(LOG_NOTICE, "Loading blocklet index"));
}

TEST_F(IndexLoad, AFailingCycleLeavesTheFlagClearAndNoCycleLocked) {
  // Hybrid cycles leave their pending changes in the disk cache at close;
  // the load takes them back, and that write is made to fail.
  zn_settings_set_integer(settings_.settings, ZN_SETTING_IndexDiskCache, 1);
  {
    OpenIndex x(dir_ + "/index/", settings_.settings, ZN_CACHE_MODE_HYBRID, 4);
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(x.add(0, kEntries), 0u);
    ASSERT_EQ(x.close(), 0u);
  }
  set_parameters("[blocklet_index]\nload_threads = 1\n");
  OpenIndex x(dir_ + "/index/", settings_.settings, ZN_CACHE_MODE_HYBRID, 4);
  ASSERT_TRUE(x.ok());
  const hx_seam_plan plan = {1, HX_SEAM_FAIL_EIO, -1};
  hx_crash_seam_arm(&plan);
  const u64 es = zn_index_load_parallel(x.get(), nullptr, nullptr, settings_.settings);
  hx_crash_seam_disarm();
  ASSERT_NE(es, 0u);
  es_free(es);
  EXPECT_FALSE(zn_index_is_loaded(x.get()));
  for (u32 c = 0; c < x.cycles(); c++) {
    zn_cycle_lock lock{};
    ASSERT_TRUE(zn_index_try_lock_cycle(x.get(), c, &lock)) << c;
    zn_index_delete_stale_entries(x.get(), nullptr, &lock);
  }
  // The failure was the read's, not the data's: a second load finds all.
  ASSERT_EQ(zn_index_load_parallel(x.get(), nullptr, nullptr, settings_.settings), 0u);
  EXPECT_TRUE(x.missing(0, kEntries).empty());
}

TEST_F(IndexLoad, TheDocumentationIsRegisteredOnce) {
  zn_index_load_register_documentation();
  zn_index_load_register_documentation();
  rope* text = rope_create(nullptr);
  o_stream* out = os_create();
  os_attach_rope(out, text);
  hx::kvparam::print_documentation(out);
  os_flush(out);
  const std::string printed = rope_cstr(text);
  os_destroy(out);
  rope_destroy(text);
  const std::string expected =
      "Blocklet Index Configuration (blocklet_index section)\n"
      "-----------------------------------------------------\n"
      "load_threads\n"
      "  The number of threads to use when loading the index.\n";
  const size_t at = printed.find(expected);
  ASSERT_NE(at, std::string::npos) << printed;
  EXPECT_EQ(printed.find(expected, at + 1), std::string::npos);
}

}  // namespace zn_index_load_test
