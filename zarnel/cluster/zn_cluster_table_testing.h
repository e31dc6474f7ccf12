// What the cluster table's tests share: a scratch root, a pool of the small
// profile with runs of 128 clusters (ClusterTableBlockSize 32), and a table
// opened on them. Header-only; tests include it.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_TABLE_TESTING_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_TABLE_TESTING_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "zarnel/cluster/zn_cluster_table.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/settings/zn_settings_table.h"

namespace zn_cluster_table_testing {

inline constexpr u32 kRun = 128;  // clusters a run covers at block size 32
// ZN_STATES_CLUSTER_TABLE_VERIFY once a verification has finished.
inline constexpr i64 kVerifyFinished = 226505022;

// True for 0; frees anything else after printing it.
inline bool ok(u64 es) {
  if (es == 0) return true;
  ADD_FAILURE() << es_text(es, 3);
  es_free(es);
  return false;
}

// The error's code, the stack freed; 0 for success.
inline u32 code_of(u64 es) {
  if (es == 0) return 0;
  const u32 code = es_code(es);
  es_free(es);
  return code;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when the machine has it: the table syncs at every
    // close, and the crash runs close it hundreds of times.
    std::string templ = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    templ += "/zn_cluster_table_XXXXXX";
    const char* made = mkdtemp(templ.data());
    ASSERT_NE(made, nullptr);
    dir_ = made;
    root_ = dir_ + "/root/";
    zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableBlockSize, 32);
    // 256 runs: the default 1 MiB would be 65536 runs of 16 bytes, whose
    // cache every open allocates and clears.
    zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableCacheSize_, 4096);
    // The verification has run: no announcement unless a test asks.
    zn_states_set(pool_.states(), ZN_STATES_CLUSTER_TABLE_VERIFY, kVerifyFinished);
  }
  void TearDown() override {
    if (table_ != nullptr) close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  u64 open_table(u32 highest = 0, bool size_check = true) {
    return zn_cluster_table_open(&table_, pool_.statistics(), log_.get(), root_.c_str(),
                                 pool_.settings(), pool_.states(), size_check, highest);
  }
  void open(u32 highest = 0, bool size_check = true) {
    ASSERT_TRUE(ok(open_table(highest, size_check)));
  }
  void close() {
    EXPECT_TRUE(ok(zn_cluster_table_destroy(table_)));
    table_ = nullptr;
  }
  void reopen(u32 highest = 0, bool size_check = true) {
    close();
    open(highest, size_check);
  }

  // Opens a table up to `highest` whose clusters are all in use but
  // `reusable` (the "reuse" flag marks a cluster not reusable), written out
  // and nothing cached: where the allocators start from.
  void open_in_use(u32 highest, std::initializer_list<u32> reusable) {
    open(highest);
    if (highest != 0) {
      ASSERT_TRUE(ok(zn_cluster_table_set_flag_range(table_, 1, highest, ZN_CLUSTER_TABLE_REUSE,
                                                     true, ZN_CLUSTER_TABLE_REASON_UPDATE)));
    }
    for (u32 c : reusable) ASSERT_TRUE(ok(set(c, ZN_CLUSTER_TABLE_REUSE, false)));
    ASSERT_TRUE(ok(zn_cluster_table_flush(table_)));
    zn_cluster_table_release_clean(table_);
  }

  u64 set(u32 cluster, u32 flags, bool value = true, u32 reason = ZN_CLUSTER_TABLE_REASON_UPDATE) {
    return zn_cluster_table_set_flag(table_, cluster, flags, value, reason);
  }
  bool get(u32 cluster, u32 flags, bool all = true) {
    bool out = false;
    EXPECT_TRUE(ok(zn_cluster_table_get_flag(table_, cluster, flags, all, &out)));
    return out;
  }
  i64 stat(u32 id) const { return pool_.stat(id); }
  std::string file(const std::string& name) const { return root_ + "cluster_table/" + name; }

  zn_cluster_testing::Pool pool_;
  zn_cluster_testing::Log log_;
  std::string dir_;
  std::string root_;
  zn_cluster_table* table_ = nullptr;
};

}  // namespace zn_cluster_table_testing

#endif
