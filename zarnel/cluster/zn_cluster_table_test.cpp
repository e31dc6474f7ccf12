// The cluster table: flags kept in runs of 128 clusters (block size 32),
// changes batched per run, corruption marks flushed at once, damaged and
// lying runs read cautiously, files corrected at open, and the questions
// (find, count, densest run, the iterator) checked against a model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/cluster/zn_cluster_table_testing.h"
#include "zarnel/pool/zn_memory_report.h"
#include "testsupport/test_size.h"

namespace {
namespace zn_cluster_table_test {

using namespace zn_cluster_table_testing;

// Every run file holds run bytes (16) and a 16-byte digest per run; the
// counts file a u64 per run and a digest.
constexpr u64 kBlock = 32;

class ClusterTable : public TableTest {};

TEST_F(ClusterTable, RunsSplitClustersAtTheirLength) {
  open();
  struct Case {
    u32 cluster;
    u32 run_start;
  };
  const Case cases[] = {{1, 1},     {128, 1},   {129, 129},
                        {256, 129}, {257, 257}, {0xFFFFFFFF, 0xFFFFFF81}};
  for (const Case& c : cases)
    EXPECT_EQ(zn_cluster_table_get_run_start(table_, c.cluster), c.run_start) << c.cluster;

  // The default block size: 3968 clusters a run.
  close();
  zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableBlockSize, 512);
  open();
  EXPECT_EQ(zn_cluster_table_get_run_length(table_), 3968u);
  EXPECT_EQ(zn_cluster_table_get_run_start(table_, 3968), 1u);
  EXPECT_EQ(zn_cluster_table_get_run_start(table_, 3969), 3969u);
  ASSERT_TRUE(ok(set(3968, ZN_CLUSTER_TABLE_VERIFIED)));
  ASSERT_TRUE(ok(set(3969, ZN_CLUSTER_TABLE_VERIFIED)));
  u64 count = 0;
  ASSERT_TRUE(ok(
      zn_cluster_table_count(table_, 0, 0, ZN_CLUSTER_TABLE_VERIFIED, true, nullptr, 0, &count)));
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(ok(
      zn_cluster_table_count(table_, 1, 1, ZN_CLUSTER_TABLE_VERIFIED, true, nullptr, 0, &count)));
  EXPECT_EQ(count, 1u);
}

// At the defaults a run is written after its 40th change; a change that
// changes nothing is no change.
TEST_F(ClusterTable, ChangesAreBatchedPerRun) {
  zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableBlockSize, 512);
  open();
  const i64 writes = stat(ZN_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT);
  for (u32 c = 1; c <= 39; ++c) ASSERT_TRUE(ok(set(c, ZN_CLUSTER_TABLE_COMPACT)));
  for (u32 c = 1; c <= 39; ++c) ASSERT_TRUE(ok(set(c, ZN_CLUSTER_TABLE_COMPACT)));
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), writes);
  ASSERT_TRUE(ok(set(40, ZN_CLUSTER_TABLE_COMPACT)));
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), writes + 1);
  EXPECT_EQ(zn_cluster_table_get_highest_cluster(table_), 40u);
}

TEST_F(ClusterTable, CorruptionMarksAreFlushedAtOnce) {
  open();
  const i64 writes = stat(ZN_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT);
  const i64 flushes = stat(ZN_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT);
  ASSERT_TRUE(ok(set(5, ZN_CLUSTER_TABLE_CORRUPT | ZN_CLUSTER_TABLE_VERIFIED)));
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), writes + 1);  // "corrupt" only
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT), flushes + 1);
  // On disk now: the run and its count, without a close.
  EXPECT_EQ(std::filesystem::file_size(file("corrupt.dat")), kBlock);
  EXPECT_EQ(std::filesystem::file_size(file("corrupt_counts.dat")), 8u + 16u);
  // Clearing it is no mark: it waits for the batch.
  ASSERT_TRUE(ok(set(5, ZN_CLUSTER_TABLE_CORRUPT, false)));
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT), flushes + 1);
}

// Runs the files never covered start clear for every flag, "corrupt"
// included: growing the files to a higher cluster marks nothing, and one
// corruption mark marks one cluster.
TEST_F(ClusterTable, NewRunsStartClear) {
  open();
  ASSERT_TRUE(ok(set(2, ZN_CLUSTER_TABLE_VERIFIED)));
  reopen(3 * kRun);
  ASSERT_EQ(std::filesystem::file_size(file("corrupt.dat")), 3 * kBlock);
  ASSERT_TRUE(ok(set(kRun + 5, ZN_CLUSTER_TABLE_CORRUPT)));
  u64 count = 0;
  ASSERT_TRUE(
      ok(zn_cluster_table_count(table_, 0, 2, ZN_CLUSTER_TABLE_CORRUPT, true, nullptr, 0, &count)));
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(get(kRun + 6, ZN_CLUSTER_TABLE_CORRUPT));
  EXPECT_FALSE(get(5 * kRun, ZN_CLUSTER_TABLE_CORRUPT));  // past the files
}

// A run whose write fails keeps its changes: the error goes to the caller
// and the next flush writes them.
TEST_F(ClusterTable, AFailedRunWriteKeepsItsChangesForTheNextFlush) {
  open();
  ASSERT_TRUE(ok(set(3, ZN_CLUSTER_TABLE_COMPACT)));
  struct Step {
    const char* name;
    std::function<u64()> call;
    const char* message;
  };
  const Step steps[] = {
      {"the second change writes the run", [&] { return set(4, ZN_CLUSTER_TABLE_COMPACT); },
       "Cluster table run write failed for \"compact\"."},
      {"flush", [&] { return zn_cluster_table_flush(table_); }, "Error flushing cluster table."},
      {"sync", [&] { return zn_cluster_table_sync(table_); }, "Error syncing cluster table."},
  };
  for (const Step& step : steps) {
    const hx_seam_plan plan{1, HX_SEAM_FAIL_EIO, -1};
    hx_crash_seam_arm(&plan);
    const u64 es = step.call();
    hx_crash_seam_disarm();
    ASSERT_NE(es, 0u) << step.name;
    EXPECT_NE(std::string(es_text(es, 3)).find(step.message), std::string::npos) << step.name;
    EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO) << step.name;
    es_free(es);
  }
  reopen(4);
  EXPECT_TRUE(get(3, ZN_CLUSTER_TABLE_COMPACT));
  EXPECT_TRUE(get(4, ZN_CLUSTER_TABLE_COMPACT));
}

// Damage in each flag's run 0: it reads as the flag's cautious default,
// logged, and the table goes on working over it.
TEST_F(ClusterTable, DamagedRunsReadAsTheFlagsDefault) {
  struct Case {
    u32 flag;
    const char* file;
    bool reads_set;
  };
  const Case cases[] = {
      {ZN_CLUSTER_TABLE_REUSE, "reuse", false},
      {ZN_CLUSTER_TABLE_COMPACT, "compact", false},
      {ZN_CLUSTER_TABLE_COMPRESS, "compress", false},
      {ZN_CLUSTER_TABLE_DEDUPE, "dedupe", false},
      {ZN_CLUSTER_TABLE_CORRUPT, "corrupt", true},
      {ZN_CLUSTER_TABLE_VERIFIED, "verified", false},
  };
  open();
  for (const Case& c : cases) ASSERT_TRUE(ok(set(3, c.flag)));
  close();
  for (const Case& c : cases)
    ASSERT_TRUE(hx_crash::mutate_file_field(file(std::string(c.file) + ".dat"), 7, 1, 0x40,
                                            hx_crash::Edit::flip));
  open(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(get(3, c.flag), c.reads_set);
    EXPECT_EQ(get(100, c.flag), c.reads_set);
    u64 count = 0;
    ASSERT_TRUE(ok(zn_cluster_table_count(table_, 0, 0, c.flag, true, nullptr, 0, &count)));
    EXPECT_EQ(count, c.reads_set ? kRun : 0u);
    EXPECT_TRUE(log_.has(LOG_WARNING, std::string("Cluster table run 0 read for ") + c.file +
                                          " encountered corruption. Ignored. Cached bitmap are "
                                          "all default to " +
                                          (c.reads_set ? "set." : "cleared.")));
    // Changes over the default keep the count in line with the bits.
    ASSERT_TRUE(ok(set(7, c.flag, !c.reads_set)));
    ASSERT_TRUE(ok(set(7, c.flag, c.reads_set)));
  }
}

// A stop between a run's write and its count's leaves a counts file that
// passes its digest and lies. The run is recounted on load, the recount
// used and written back, so clearing every bit never trips the check.
TEST_F(ClusterTable, ALyingCountsFileIsRecountedAndRewritten) {
  open();
  for (u32 c = 1; c <= 10; ++c) ASSERT_TRUE(ok(set(c, ZN_CLUSTER_TABLE_COMPACT)));
  close();
  ASSERT_TRUE(hx_crash::mutate_file_field(file("compact_counts.dat"), 0, 8, 3, hx_crash::Edit::set,
                                          {{0, 8, 8}}));
  open(10);
  for (u32 c = 1; c <= 10; ++c) {
    EXPECT_TRUE(get(c, ZN_CLUSTER_TABLE_COMPACT)) << c;
    ASSERT_TRUE(ok(set(c, ZN_CLUSTER_TABLE_COMPACT, false)));
  }
  EXPECT_TRUE(log_.has(LOG_WARNING,
                       "Cluster table run 0 of compact kept a count of 3 set bits "
                       "but holds 10."));
  reopen(10);
  log_.clear();
  u64 count = 0;
  ASSERT_TRUE(
      ok(zn_cluster_table_count(table_, 0, 0, ZN_CLUSTER_TABLE_COMPACT, true, nullptr, 0, &count)));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(get(1, ZN_CLUSTER_TABLE_COMPACT));
  EXPECT_FALSE(log_.has(LOG_WARNING, "kept a count"));
}

// Open corrects what it finds against the highest cluster it is given,
// with Warnings that the two silent-repair states quieten.
TEST_F(ClusterTable, OpenCorrectsFilesAgainstTheHighestCluster) {
  struct Case {
    const char* name;
    i64 upgrade_verify;  // ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY
    bool missing_warned;
    bool small_warned;
  };
  const Case cases[] = {
      {"loud", 0, true, true},
      {"silent repair", 2048, true, false},
      {"quiet upgrade", 3096, false, false},
  };
  zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableReuseClusters_, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zn_states_set(pool_.states(), ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 0);
    open();
    ASSERT_TRUE(ok(set(5 * kRun, ZN_CLUSTER_TABLE_DEDUPE)));  // five runs
    close();
    ASSERT_EQ(std::filesystem::file_size(file("dedupe.dat")), 5 * kBlock);
    ASSERT_EQ(unlink(file("verified.dat").c_str()), 0);
    zn_states_set(pool_.states(), ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, c.upgrade_verify);
    log_.clear();

    // Two runs expected: "dedupe" is cut, the others grown, "reuse" left
    // alone while reuse is off, "verified" made anew.
    const i64 disk = stat(ZN_STAT_DISK);
    open(2 * kRun - 1);
    EXPECT_EQ(std::filesystem::file_size(file("dedupe.dat")), 2 * kBlock);
    EXPECT_EQ(std::filesystem::file_size(file("compact.dat")), 2 * kBlock);
    EXPECT_EQ(std::filesystem::file_size(file("verified.dat")), 2 * kBlock);
    EXPECT_EQ(std::filesystem::file_size(file("reuse.dat")), 0u);
    // Four files grow by two runs (a run and its count, 40 bytes), one is
    // a new counts file (16), three runs are cut.
    EXPECT_EQ(stat(ZN_STAT_DISK) - disk, 4 * 2 * 40 + 16 - 3 * 40);
    EXPECT_TRUE(
        log_.has(LOG_WARNING, "Cluster table data file too large for flag \"dedupe\", correcting"));
    EXPECT_EQ(log_.has(LOG_WARNING, "Cluster table file(s) for \"verified\" missing, recreated."),
              c.missing_warned);
    EXPECT_EQ(log_.has(LOG_WARNING, "data file too small for flag \"compact\""), c.small_warned);
    EXPECT_EQ(log_.has(LOG_INFORMATION,
                       "An automatic background cluster table verify will be "
                       "run. Internal reference #C4BE8879."),
              c.upgrade_verify != 0);
    // The cut run's flag is gone with it.
    EXPECT_FALSE(get(5 * kRun, ZN_CLUSTER_TABLE_DEDUPE));
    close();
    ASSERT_TRUE(ok(zn_cluster_table_delete_files(root_.c_str())));
  }
  zn_states_set(pool_.states(), ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 0);

  // Without the size check nothing is corrected.
  open();
  ASSERT_TRUE(ok(set(3 * kRun, ZN_CLUSTER_TABLE_DEDUPE)));
  reopen(1, false);
  EXPECT_EQ(std::filesystem::file_size(file("dedupe.dat")), 3 * kBlock);
}

TEST_F(ClusterTable, FilesAreCreatedFoundAndDeleted) {
  bool exists = true;
  ASSERT_TRUE(ok(zn_cluster_table_exists(root_.c_str(), &exists)));  // no root yet
  EXPECT_FALSE(exists);
  ASSERT_TRUE(ok(zn_cluster_table_create_files(pool_.statistics(), log_.get(), root_.c_str())));
  ASSERT_TRUE(ok(zn_cluster_table_exists(root_.c_str(), &exists)));
  EXPECT_TRUE(exists);
  open();
  EXPECT_FALSE(log_.has(LOG_WARNING, "missing"));
  EXPECT_EQ(zn_cluster_table_get_disk_size(table_), 6 * 16u);  // six empty counts files
  close();
  ASSERT_TRUE(ok(zn_cluster_table_delete_files(root_.c_str())));
  ASSERT_TRUE(ok(zn_cluster_table_exists(root_.c_str(), &exists)));
  EXPECT_FALSE(exists);
  EXPECT_NE(code_of(zn_cluster_table_delete_files(root_.c_str())), 0u);
  // A root that is a file holds no table.
  const std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "not a directory";
  ASSERT_TRUE(ok(zn_cluster_table_exists(plain.c_str(), &exists)));
  EXPECT_FALSE(exists);
}

TEST_F(ClusterTable, CheapAnswersNeedCachedRuns) {
  open();
  ASSERT_TRUE(ok(set(kRun + 2, ZN_CLUSTER_TABLE_COMPRESS)));
  reopen(2 * kRun);
  const i64 reads = stat(ZN_STAT_CLUSTER_TABLE_DISK_READ_COUNT);
  EXPECT_EQ(zn_cluster_table_get_flag_cheap(table_, kRun + 2, ZN_CLUSTER_TABLE_COMPRESS, true),
            ZN_CLUSTER_TABLE_MAYBE);
  // Run 0 is all clear on disk: neither the test nor a find reads it.
  EXPECT_FALSE(get(2, ZN_CLUSTER_TABLE_COMPRESS));
  u32 found = 9;
  ASSERT_TRUE(ok(zn_cluster_table_find(table_, 1, kRun, ZN_CLUSTER_TABLE_COMPRESS, true, &found)));
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_TABLE_DISK_READ_COUNT), reads);
  EXPECT_TRUE(get(kRun + 2, ZN_CLUSTER_TABLE_COMPRESS));
  EXPECT_EQ(stat(ZN_STAT_CLUSTER_TABLE_DISK_READ_COUNT), reads + 1);
  EXPECT_EQ(zn_cluster_table_get_flag_cheap(table_, kRun + 2, ZN_CLUSTER_TABLE_COMPRESS, true), 1u);
  EXPECT_EQ(zn_cluster_table_get_flag_cheap(table_, kRun + 3, ZN_CLUSTER_TABLE_COMPRESS, true), 0u);
  // A mask: any flag set is 1 even with another not cached.
  EXPECT_EQ(zn_cluster_table_get_flag_cheap(
                table_, kRun + 2, ZN_CLUSTER_TABLE_COMPRESS | ZN_CLUSTER_TABLE_REUSE, false),
            1u);
  EXPECT_EQ(zn_cluster_table_get_flag_cheap(
                table_, kRun + 2, ZN_CLUSTER_TABLE_COMPRESS | ZN_CLUSTER_TABLE_REUSE, true),
            ZN_CLUSTER_TABLE_MAYBE);
  u32 flags = 0;
  ASSERT_TRUE(ok(zn_cluster_table_get_flags(table_, kRun + 2, &flags)));
  EXPECT_EQ(flags, ZN_CLUSTER_TABLE_COMPRESS);
}

TEST_F(ClusterTable, SetFlagsRangesUpdatesAndClearAbove) {
  open();
  // set_flags: the wanted flags of the mask set, the others cleared.
  ASSERT_TRUE(ok(set(9, ZN_CLUSTER_TABLE_REUSE | ZN_CLUSTER_TABLE_DEDUPE)));
  ASSERT_TRUE(ok(zn_cluster_table_set_flags(table_, 9, ZN_CLUSTER_TABLE_COMPACT,
                                            ZN_CLUSTER_TABLE_COMPACT | ZN_CLUSTER_TABLE_REUSE,
                                            ZN_CLUSTER_TABLE_REASON_UPDATE)));
  u32 flags = 0;
  ASSERT_TRUE(ok(zn_cluster_table_get_flags(table_, 9, &flags)));
  EXPECT_EQ(flags, ZN_CLUSTER_TABLE_COMPACT | ZN_CLUSTER_TABLE_DEDUPE);

  // update_flag tells whether it changed and leaves the highest alone.
  bool changed = false;
  ASSERT_TRUE(
      ok(zn_cluster_table_update_flag(table_, 500, ZN_CLUSTER_TABLE_VERIFIED, true, &changed)));
  EXPECT_TRUE(changed);
  ASSERT_TRUE(
      ok(zn_cluster_table_update_flag(table_, 500, ZN_CLUSTER_TABLE_VERIFIED, true, &changed)));
  EXPECT_FALSE(changed);
  EXPECT_EQ(zn_cluster_table_get_highest_cluster(table_), 9u);

  // Ranges: to a last, then to the highest.
  ASSERT_TRUE(ok(zn_cluster_table_set_flag_range(table_, 100, 300, ZN_CLUSTER_TABLE_REUSE, true,
                                                 ZN_CLUSTER_TABLE_REASON_UPDATE)));
  EXPECT_EQ(zn_cluster_table_get_highest_cluster(table_), 300u);
  ASSERT_TRUE(ok(zn_cluster_table_set_flag_range(table_, 250, ZN_CLUSTER_TABLE_TO_HIGHEST,
                                                 ZN_CLUSTER_TABLE_REUSE, false,
                                                 ZN_CLUSTER_TABLE_REASON_UPDATE)));
  u64 count = 0;
  ASSERT_TRUE(
      ok(zn_cluster_table_count(table_, 0, 2, ZN_CLUSTER_TABLE_REUSE, true, nullptr, 0, &count)));
  EXPECT_EQ(count, 150u);
  EXPECT_EQ(code_of(zn_cluster_table_set_flag_range(table_, 5, 4, ZN_CLUSTER_TABLE_REUSE, true,
                                                    ZN_CLUSTER_TABLE_REASON_UPDATE)),
            ZN_ERROR_INVALID_ARGUMENT);

  // Clearing above a cluster reaches the last cluster the file covers
  // (run 3 ends at 512; 500 is in it, and 512 itself).
  ASSERT_TRUE(ok(set(4 * kRun, ZN_CLUSTER_TABLE_VERIFIED)));
  ASSERT_TRUE(ok(set(2, ZN_CLUSTER_TABLE_VERIFIED)));
  ASSERT_TRUE(
      ok(zn_cluster_table_clear_flag_above(table_, 2, ZN_CLUSTER_TABLE_VERIFIED, &changed)));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(get(2, ZN_CLUSTER_TABLE_VERIFIED));
  EXPECT_FALSE(get(500, ZN_CLUSTER_TABLE_VERIFIED));
  EXPECT_FALSE(get(4 * kRun, ZN_CLUSTER_TABLE_VERIFIED));
  ASSERT_TRUE(
      ok(zn_cluster_table_clear_flag_above(table_, 2, ZN_CLUSTER_TABLE_VERIFIED, &changed)));
  EXPECT_FALSE(changed);
  ASSERT_TRUE(ok(
      zn_cluster_table_clear_flag_above(table_, 0xFFFFFFFF, ZN_CLUSTER_TABLE_VERIFIED, &changed)));
  EXPECT_FALSE(changed);
}

TEST_F(ClusterTable, HeaderReasonsReportStaleFlagsUnlessQuiet) {
  open();
  const std::string stale =
      "Cluster table: cluster 4 flag \"Corrupt\" is stale (clear) with respect to the header. "
      "Correcting. Internal reference #CC8A629C.";
  ASSERT_TRUE(ok(set(4, ZN_CLUSTER_TABLE_CORRUPT, true, ZN_CLUSTER_TABLE_REASON_HEADER)));
  EXPECT_TRUE(log_.has(LOG_WARNING, stale));
  log_.clear();
  // Clearing "corrupt" for a cluster without blocklets is silent; for one
  // with blocklets it is stale.
  ASSERT_TRUE(ok(set(4, ZN_CLUSTER_TABLE_CORRUPT, false, ZN_CLUSTER_TABLE_REASON_HEADER_EMPTY)));
  EXPECT_TRUE(log_.lines().empty());
  ASSERT_TRUE(ok(set(4, ZN_CLUSTER_TABLE_VERIFIED, true, ZN_CLUSTER_TABLE_REASON_UPDATE)));
  EXPECT_TRUE(log_.lines().empty());
  ASSERT_TRUE(ok(set(4, ZN_CLUSTER_TABLE_VERIFIED, false, ZN_CLUSTER_TABLE_REASON_HEADER_EMPTY)));
  EXPECT_TRUE(log_.has(LOG_WARNING, "cluster 4 flag \"Verified\" is stale (set)"));

  // A verify started by a settings change quietens them until it is done.
  close();
  zn_states_set(pool_.states(), ZN_STATES_CLUSTER_TABLE_VERIFY, 678713002);
  open(4);
  log_.clear();
  ASSERT_TRUE(ok(set(4, ZN_CLUSTER_TABLE_DEDUPE, true, ZN_CLUSTER_TABLE_REASON_HEADER)));
  EXPECT_FALSE(log_.has(LOG_WARNING, "stale"));
  zn_cluster_table_clear_upgrade(table_);
  ASSERT_TRUE(ok(set(4, ZN_CLUSTER_TABLE_DEDUPE, false, ZN_CLUSTER_TABLE_REASON_HEADER)));
  EXPECT_TRUE(log_.has(LOG_WARNING, "cluster 4 flag \"Skipped dedupe\" is stale (set)"));
}

TEST_F(ClusterTable, ACacheOfPinnedRunsAsserts) {
  // 1024 bytes of cache hold 64 runs of 16 bytes.
  zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableCacheSize_, 1024);
  open();
  ASSERT_TRUE(ok(zn_cluster_table_pin_runs(table_, 1, 64 * kRun, ZN_CLUSTER_TABLE_REUSE, true)));
  zn_memory_report report{};
  report.cluster_table = 7;
  zn_cluster_table_get_memory_usage(table_, &report);
  EXPECT_EQ(report.cluster_table, 7 + 64 * 16u);
  EXPECT_EQ(hx::assertion_message([&] { (void)set(64 * kRun + 1, ZN_CLUSTER_TABLE_REUSE); }),
            "Cache full of pinned entries.");
  // Let one go: the next load evicts it and the table carries on.
  ASSERT_TRUE(ok(zn_cluster_table_pin_runs(table_, 1, 1, ZN_CLUSTER_TABLE_REUSE, false)));
  ASSERT_TRUE(ok(set(64 * kRun + 1, ZN_CLUSTER_TABLE_REUSE)));
  EXPECT_TRUE(get(64 * kRun + 1, ZN_CLUSTER_TABLE_REUSE));
  // Release keeps pinned and changed runs.
  zn_cluster_table_release_clean(table_);
  report = {};
  zn_cluster_table_get_memory_usage(table_, &report);
  EXPECT_EQ(report.cluster_table, 64 * 16u);
  ASSERT_TRUE(ok(zn_cluster_table_flush(table_)));
  ASSERT_TRUE(ok(zn_cluster_table_pin_runs(table_, 1, 64 * kRun, ZN_CLUSTER_TABLE_REUSE, false)));
  zn_cluster_table_release_clean(table_);
  report = {};
  zn_cluster_table_get_memory_usage(table_, &report);
  EXPECT_EQ(report.cluster_table, 0u);
}

TEST_F(ClusterTable, ProgrammingErrorsAssert) {
  open();
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  bool b = false;
  const std::vector<Case> cases = {
      {"Invalid cluster number.", [&] { (void)set(0, ZN_CLUSTER_TABLE_REUSE); }},
      {"Flags should not be empty.", [&] { (void)set(1, 0); }},
      {"Invalid flags.", [&] { (void)set(1, 0x40); }},
      {"Single flag expected.",
       [&] {
         (void)zn_cluster_table_update_flag(table_, 1, ZN_CLUSTER_TABLE_REUSE | 2, true, &b);
       }},
      {"Invalid flag.", [&] { (void)zn_cluster_table_clear_flag_above(table_, 1, 0x80, &b); }},
      {"NULL.", [&] { zn_cluster_table_check(nullptr); }},
  };
  for (const Case& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message);
}

TEST_F(ClusterTable, DumpTitles) {
  EXPECT_EQ(zn_cluster_table_dump_title(nullptr), "Dumping cluster table flags for each cluster.");
  struct Case {
    std::vector<u32> clusters;
    const char* title;
  };
  const Case cases[] = {
      {{7}, "Dumping cluster table flags for cluster 7."},
      {{7, 9, 12}, "Dumping cluster table flags for clusters 7, 9, 12."},
  };
  for (const Case& c : cases) {
    array_t* a = array_create(sizeof(u32));
    for (u32 v : c.clusters) array_append(a, &v);
    EXPECT_EQ(zn_cluster_table_dump_title(a), c.title);
    array_destroy(a);
  }
}

// Random flags over eight runs against a model bit set: find, count with
// and without excluded ranges, the densest run and the iterator agree.
TEST_F(ClusterTable, QuestionsAgreeWithAModel) {
  zn_settings_set_integer(pool_.settings(), ZN_SETTING_ClusterTableCacheSize_, 1024);
  constexpr u32 kClusters = 8 * kRun;
  const u32 flags[] = {ZN_CLUSTER_TABLE_COMPACT, ZN_CLUSTER_TABLE_DEDUPE};
  for (u32 seed = 1; seed <= test_size::Rounds(8u); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    open(kClusters);
    std::vector<std::vector<bool>> model(2, std::vector<bool>(kClusters + 1, false));
    // Runs of each density: empty, full, sparse, dense.
    for (u32 f = 0; f < 2; ++f) {
      for (u32 run = 0; run < 8; ++run) {
        const u32 kind = rng() % 4;
        for (u32 k = 1; k <= kRun; ++k) {
          const u32 c = run * kRun + k;
          const bool v =
              kind == 1 || (kind == 2 && rng() % 16 == 0) || (kind == 3 && rng() % 4 != 0);
          if (v) {
            ASSERT_TRUE(ok(set(c, flags[f])));
          }
          model[f][c] = v;
        }
      }
    }
    if (seed % 2 == 0) reopen(kClusters);  // answers from the files' counts too
    auto any = [&](u32 mask, u32 c) {
      return ((mask & flags[0]) && model[0][c]) || ((mask & flags[1]) && model[1][c]);
    };
    const u32 masks[] = {flags[0], flags[1], flags[0] | flags[1]};
    for (u32 round = 0; round < 20; ++round) {
      const u32 mask = masks[rng() % 3];
      const bool value = rng() % 2 == 0;
      u32 first = 1 + rng() % kClusters;
      u32 last = 1 + rng() % kClusters;
      if (first > last) std::swap(first, last);
      u32 expected = 0;
      for (u32 c = first; c <= last && expected == 0; ++c) {
        const bool hit = ((mask & flags[0]) && model[0][c] == value) ||
                         ((mask & flags[1]) && model[1][c] == value);
        if (hit) expected = c;
      }
      u32 found = 0;
      ASSERT_TRUE(ok(zn_cluster_table_find(table_, first, last, mask, value, &found)));
      EXPECT_EQ(found, expected) << first << "-" << last << " mask " << mask << " " << value;

      const zn_cluster_range excluded[] = {{first, std::min(first + 40, last)}, {last, last}};
      const u64 r0 = rng() % 8;
      const u64 r1 = r0 + rng() % (8 - r0);
      u64 want = 0;
      u64 want_excluded = 0;
      for (u32 f = 0; f < 2; ++f) {
        if ((mask & flags[f]) == 0) continue;
        for (u64 c = r0 * kRun + 1; c <= (r1 + 1) * kRun; ++c) {
          if (model[f][c] != value) continue;
          ++want;
          const bool out = (c >= excluded[0].first && c <= excluded[0].last) || c == last;
          if (!out) ++want_excluded;
        }
      }
      u64 count = 0;
      ASSERT_TRUE(ok(zn_cluster_table_count(table_, r0, r1, mask, value, nullptr, 0, &count)));
      EXPECT_EQ(count, want);
      ASSERT_TRUE(ok(zn_cluster_table_count(table_, r0, r1, mask, value, excluded, 2, &count)));
      EXPECT_EQ(count, want_excluded);

      const u32 f = rng() % 2;
      u64 best = 0;
      u32 best_first = 1;
      for (u32 run = 0; run < 8; ++run) {
        u64 n = 0;
        for (u32 k = 1; k <= kRun; ++k) {
          const u32 c = run * kRun + k;
          const bool out = (c >= excluded[0].first && c <= excluded[0].last) || c == last;
          if (model[f][c] == value && !out) ++n;
        }
        if (n > best) {
          best = n;
          best_first = run * kRun + 1;
        }
      }
      u32 densest = 0;
      ASSERT_TRUE(ok(zn_cluster_table_find_densest_run(table_, excluded, 2, flags[f], value,
                                                       &densest, &count)));
      EXPECT_EQ(densest, best_first);
      EXPECT_EQ(count, best);

      // The iterator over the mask, its count checked before and halfway.
      zn_cluster_table_iterator* it = zn_cluster_table_iterator_create(table_, mask);
      u64 total = 0;
      for (u32 c = 1; c <= kClusters; ++c) total += any(mask, c) ? 1 : 0;
      u64 told = 0;
      ASSERT_TRUE(ok(zn_cluster_table_iterator_count(it, &told)));
      EXPECT_EQ(told, total);
      u32 at = 0;
      u64 seen = 0;
      for (u32 c = 1; c <= kClusters; ++c) {
        if (!any(mask, c)) continue;
        ASSERT_TRUE(ok(zn_cluster_table_iterator_next(it, &at)));
        ASSERT_EQ(at, c);
        if (++seen == total / 2) {
          ASSERT_TRUE(ok(zn_cluster_table_iterator_count(it, &told)));
          EXPECT_EQ(told, total);
        }
      }
      ASSERT_TRUE(ok(zn_cluster_table_iterator_next(it, &at)));
      EXPECT_EQ(at, 0u);
      zn_cluster_table_iterator_destroy(it);
    }
    close();
    ASSERT_TRUE(ok(zn_cluster_table_delete_files(root_.c_str())));
  }
}

TEST_F(ClusterTable, AnEmptyFilesDensestRunIsTheFirst) {
  open();
  u32 first = 0;
  u64 count = 9;
  ASSERT_TRUE(ok(zn_cluster_table_find_densest_run(table_, nullptr, 0, ZN_CLUSTER_TABLE_REUSE,
                                                   false, &first, &count)));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, kRun);
  ASSERT_TRUE(ok(zn_cluster_table_find_densest_run(table_, nullptr, 0, ZN_CLUSTER_TABLE_REUSE, true,
                                                   &first, &count)));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, 0u);
}

// Four threads change interleaved clusters of the same runs while a fifth
// flushes and releases; the mutex keeps every run's count in line.
class ClusterTableThreads : public TableTest {};

TEST_F(ClusterTableThreads, ConcurrentChangesKeepCountsInLine) {
  open();
  constexpr u32 kClusters = 4 * kRun;
  std::atomic<bool> done{false};
  std::atomic<u32> failures{0};
  std::vector<std::thread> writers;
  for (u32 t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (u32 c = 1 + t; c <= kClusters; c += 4) {
        u64 es = zn_cluster_table_set_flag(table_, c, ZN_CLUSTER_TABLE_COMPACT, true,
                                           ZN_CLUSTER_TABLE_REASON_UPDATE);
        bool set = false;
        if (es == 0)
          es = zn_cluster_table_get_flag(table_, c, ZN_CLUSTER_TABLE_COMPACT, true, &set);
        if (es != 0 || !set) failures.fetch_add(1);
        if (es != 0) es_free(es);
      }
    });
  }
  std::thread flusher([&] {
    while (!done.load()) {
      const u64 es = zn_cluster_table_flush(table_);
      if (es != 0) {
        failures.fetch_add(1);
        es_free(es);
      }
      zn_cluster_table_release_clean(table_);
    }
  });
  for (std::thread& w : writers) w.join();
  done.store(true);
  flusher.join();
  EXPECT_EQ(failures.load(), 0u);
  u64 count = 0;
  ASSERT_TRUE(
      ok(zn_cluster_table_count(table_, 0, 3, ZN_CLUSTER_TABLE_COMPACT, true, nullptr, 0, &count)));
  EXPECT_EQ(count, kClusters);
  EXPECT_EQ(zn_cluster_table_get_highest_cluster(table_), kClusters);
}

}  // namespace zn_cluster_table_test
}  // namespace
