#include "zarnel/local/zn_zarnel_close.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "halvex/containers/hx_kvparam.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/local/zn_zarnel_open.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_zarnel_close_test {

using hx_disk_test::exists_nofollow;
using hx_disk_test::read_text;

std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string text =
      std::string(es_text(es, ES_LAYOUT_LINE)) + " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}

// A pool created in a scratch root in memory, opened by the case; closed
// without saving and destroyed at the end whatever the case did.
class ZarnelClose : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    file_initialise();
    if (!hx::kvparam::is_initialised()) hx::kvparam::initialise();
    MemoryScratchTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ + "/pool/";
    zn_settings* settings = zn_settings_create();
    zn_settings_small_testing::apply_valid(settings);
    const u64 es = zn_zarnel_create_on_disk(root_.c_str(), settings, log_.get());
    zn_settings_destroy(settings);
    ASSERT_EQ(text_of(es), "");
    pool_ = zn_zarnel_create(root_.c_str());
  }
  void TearDown() override {
    zn_zarnel_close_set_step_hook(nullptr, nullptr);
    if (pool_ != nullptr) {
      if (u64 es = zn_zarnel_close(pool_, false, log_.get())) es_free(es);
      zn_zarnel_destroy(pool_);
    }
    MemoryScratchTest::TearDown();
  }
  std::string open() {
    zn_zarnel_open_options options;
    return text_of(zn_zarnel_open(pool_, 0, &options, log_.get()));
  }
  std::string path(const char* name) const { return root_ + name; }

  std::string root_;
  zn_zarnel* pool_ = nullptr;
  hx_disk_test::CapturedLog log_;
};

// Without save the admin files stay as they were, whatever changed in
// memory; with save both are written.
TEST_F(ZarnelClose, SaveClearLeavesAdminFilesUntouched) {
  const std::string states = read_text(path("admin/states.dat"));
  const std::string statistics = read_text(path("admin/statistics.dat"));
  for (bool save : {false, true}) {
    SCOPED_TRACE(save);
    ASSERT_EQ(open(), "");
    zn_states_set(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
    zn_statistics_add(pool_->statistics, nullptr, ZN_STAT_DISK, 4096);
    EXPECT_EQ(text_of(zn_zarnel_close(pool_, save, log_.get())), "");
    EXPECT_EQ(read_text(path("admin/states.dat")) == states, !save);
    EXPECT_EQ(read_text(path("admin/statistics.dat")) == statistics, !save);
    EXPECT_FALSE(exists_nofollow(path("admin/file_lock.txt")));
  }
}

// A pool object never opened closes without error; one holding only some
// members has those handled and the missing ones skipped.
TEST_F(ZarnelClose, PartlyOpenedPoolSkipsMissingMembers) {
  EXPECT_EQ(text_of(zn_zarnel_close(pool_, true, log_.get())), "");
  const std::string statistics = read_text(path("admin/statistics.dat"));

  pool_->statistics = zn_statistics_create();
  pool_->states = zn_states_create();
  zn_states_set(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
  EXPECT_EQ(text_of(zn_zarnel_close(pool_, true, log_.get())), "");
  EXPECT_EQ(pool_->statistics, nullptr);
  EXPECT_EQ(pool_->states, nullptr);
  zn_statistics* read_back = zn_statistics_create();
  zn_states* states = zn_states_create();
  EXPECT_EQ(
      text_of(zn_states_load(states, nullptr, read_back, path("admin/states.dat").c_str(), true)),
      "");
  EXPECT_EQ(zn_states_get(states, ZN_STATES_CLUSTER_TABLE_VERIFY), 0x287456AA);
  zn_states_destroy(states);
  zn_statistics_destroy(read_back);
  EXPECT_NE(read_text(path("admin/statistics.dat")), statistics) << "an empty object was saved";
}

// What the disk holds just before each step of the close.
struct Seen {
  u32 step;
  bool lock_file;    // "admin/file_lock.txt" there
  i64 verify_state;  // ZN_STATES_CLUSTER_TABLE_VERIFY in "admin/states.dat"
};

void record(void* arg, zn_zarnel* pool, u32 step) {
  auto* seen = static_cast<std::vector<Seen>*>(arg);
  std::string root = rope_cstr(pool->root_dir);
  zn_statistics* statistics = zn_statistics_create();
  zn_states* states = zn_states_create();
  if (u64 es =
          zn_states_load(states, nullptr, statistics, (root + "admin/states.dat").c_str(), true))
    es_free(es);
  seen->push_back({step, exists_nofollow(root + "admin/file_lock.txt"),
                   zn_states_get(states, ZN_STATES_CLUSTER_TABLE_VERIFY)});
  zn_states_destroy(states);
  zn_statistics_destroy(statistics);
}

// The lock file goes after the states and statistics are written, and
// nothing of the pool is on disk to change after it: another process that
// takes the pool then finds the admin files final.
TEST_F(ZarnelClose, LockFileIsReleasedAfterTheSaves) {
  ASSERT_EQ(open(), "");
  zn_states_set(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
  std::vector<Seen> seen;
  zn_zarnel_close_set_step_hook(record, &seen);
  EXPECT_EQ(text_of(zn_zarnel_close(pool_, true, log_.get())), "");
  zn_zarnel_close_set_step_hook(nullptr, nullptr);
  ASSERT_EQ(seen.size(), 20u);
  const i64 stored = seen[0].verify_state;
  ASSERT_NE(stored, 0x287456AA);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.step);
    EXPECT_EQ(s.lock_file, s.step <= 16);
    EXPECT_EQ(s.verify_state, s.step <= 14 ? stored : 0x287456AA);
  }
}

// A failing step stops nothing: the later steps run, and the close's error
// names it under "Error closing the Zarnel.". The lock file is released but
// stays: the close did not finish.
TEST_F(ZarnelClose, FailingStepDoesNotStopTheClose) {
  ASSERT_EQ(open(), "");
  // The statistics file cannot be replaced by a file while a non-empty
  // directory stands in its place.
  ASSERT_EQ(remove(path("admin/statistics.dat").c_str()), 0);
  ASSERT_EQ(mkdir(path("admin/statistics.dat").c_str(), 0700), 0);
  hx_disk_test::write_text(path("admin/statistics.dat/in"), "x");
  zn_states_set(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
  const std::string failed = text_of(zn_zarnel_close(pool_, true, log_.get()));
  EXPECT_EQ(failed.rfind("Error closing the Zarnel. ", 0), 0u) << failed;
  EXPECT_NE(failed.find("Error writing statistics file."), std::string::npos) << failed;
  EXPECT_TRUE(exists_nofollow(path("admin/file_lock.txt")));
  EXPECT_FALSE(zn_zarnel_open_holds_root(root_.c_str()));
  EXPECT_EQ(pool_->access, nullptr);
  EXPECT_EQ(pool_->work_queue, nullptr);
  EXPECT_EQ(pool_->open_time, 0u);
}

// A close whose states write fails (the old file stays whole, as a full
// disk leaves it) leaves the lock file: the next open finds the states
// stale and must take the stop as unclean, not as a clean close.
TEST_F(ZarnelClose, FailedStatesSaveLeavesTheStopUnclean) {
  ASSERT_EQ(open(), "");
  const std::string states = read_text(path("admin/states.dat"));
  // The states file cannot be replaced by a file while a non-empty
  // directory stands in its place.
  ASSERT_EQ(remove(path("admin/states.dat").c_str()), 0);
  ASSERT_EQ(mkdir(path("admin/states.dat").c_str(), 0700), 0);
  hx_disk_test::write_text(path("admin/states.dat/in"), "x");
  zn_states_set(pool_->states, ZN_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
  const std::string failed = text_of(zn_zarnel_close(pool_, true, log_.get()));
  EXPECT_NE(failed.find("Error writing states"), std::string::npos) << failed;
  EXPECT_TRUE(exists_nofollow(path("admin/file_lock.txt")));
  EXPECT_FALSE(zn_zarnel_open_holds_root(root_.c_str()));

  ASSERT_EQ(remove(path("admin/states.dat/in").c_str()), 0);
  ASSERT_EQ(rmdir(path("admin/states.dat").c_str()), 0);
  hx_disk_test::write_text(path("admin/states.dat"), states);
  ASSERT_EQ(open(), "");
  EXPECT_EQ(zn_statistics_get(pool_->statistics, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
}

}  // namespace zn_zarnel_close_test
