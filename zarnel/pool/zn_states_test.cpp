/*
 * Checks the states object in two groups. The plain tests work on an object in memory: table,
 * counters, settings and path building. The fixture tests write byte images into a scratch
 * directory laid out like a pool, load or save through the real functions, and compare values,
 * warnings, statistics and file bytes. The images are built here by hand, independently of
 * zn_states_serialise, so a layout mistake shared by its writer and reader would still show.
 */
#include "zarnel/pool/zn_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// A states file built from the layout: N, N little-endian values, the MD5
// digest of what comes before it.
std::string states_file(const std::vector<i64>& values, u32 n_word) {
  // n_word is separate from the number of values, so a test can claim a wrong count in a file
  // whose digest still holds.
  std::string b;
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>(n_word >> (8 * i)));
  for (i64 v : values)
    for (int i = 0; i < 8; i++) b.push_back(static_cast<char>(static_cast<u64>(v) >> (8 * i)));
  u8 digest[16];
  sf_md5_buffer(b.data(), b.size(), digest);
  b.append(reinterpret_cast<const char*>(digest), 16);
  return b;
}
// The consistent form, in which the count word matches the values.
std::string states_file(const std::vector<i64>& values) {
  return states_file(values, static_cast<u32>(values.size()));
}

// 1000 + id for each of n states; id % 2 for the boolean ones.
std::vector<i64> numbered(u32 n) {
  // State 41 becomes 1041 and state 25 becomes 1. Values of 1000 and up stand apart from the
  // defaults, while 0 or 1 for the boolean states keeps a load free of warnings.
  std::vector<i64> v;
  for (u32 i = 0; i < n; i++) {
    const bool boolean = i == 24 || i == 25 || i == 28 || i == 29 || i == 40;
    v.push_back(boolean ? i % 2 : 1000 + i);
  }
  return v;
}

// Owns the states, statistics and log of one test, and collects the log's warnings so that their
// exact text can be compared. The three objects are created with the fixture and destroyed in
// TearDown, before the base class cleans up.
class States : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // Without a scratch directory there is nowhere to build the tree, so the paths stay empty.
    if (dir_.empty()) return;
    // Both folders must exist before a save or backup; the tests do not count on the code under
    // test to create them.
    ASSERT_EQ(mkdir(p("admin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("backup").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("backup/admin").c_str(), 0755), 0);
    primary_ = p("admin/states.dat");
    backup_ = p("backup/admin/states.dat");
    // Passes the fixture itself as the argument, which keep casts back to reach warnings.
    log_set_callback(log_, keep, this);
  }
  void TearDown() override {
    zn_states_destroy(states_);
    zn_statistics_destroy(stats_);
    log_destroy(log_);
    ScratchTest::TearDown();
  }
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    if (level == LOG_WARNING) static_cast<States*>(arg)->warnings.push_back(message);
  }
  void write(const std::string& path, const std::string& bytes) {
    // Removing the file first makes sure nothing of its old content can remain, however write_text
    // opens it.
    unlink(path.c_str());
    hx_disk_test::write_text(path, bytes);
  }
  u64 load(bool primary_only = false) {
    return zn_states_load(states_, log_, stats_, primary_.c_str(), primary_only);
  }
  // Compares against a new object instead of a list, so it follows the table when defaults change;
  // the table test checks chosen defaults against literal values.
  void expect_defaults() {
    zn_states* fresh = zn_states_create();
    for (u32 id = 0; id < ZN_STATES_COUNT; id++)
      EXPECT_EQ(zn_states_get(states_, id), zn_states_get(fresh, id)) << id;
    zn_states_destroy(fresh);
  }
  // Returns a std::string so that EXPECT_EQ compares text and not pointers.
  std::string message(u64 es, u64 i) { return es_message(es, i); }

  zn_states* states_ = zn_states_create();
  zn_statistics* stats_ = zn_statistics_create();
  log_object* log_ = log_create(nullptr, nullptr, nullptr);
  std::vector<std::string> warnings;
  std::string primary_, backup_;
};

TEST(StatesTable, DefaultsNamesAndRules) {
  zn_states* s = zn_states_create();
  struct Row {
    u32 id;
    const char* name;
    i64 value;
  };
  // A sample with the first and last ids and the defaults that are not 0, such as the two not-set
  // words, so a shifted row would be noticed.
  const Row rows[] = {
      {0, "ZN_STATES_HAS_SIFTED_INDEX", 0},
      {11, "ZN_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC", 1},
      {12, "ZN_STATES_INITIAL_COMPRESSION_FUNCTION", ZN_STATES_NOT_SET},
      {24, "ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED", 1},
      {26, "ZN_STATES_STORE_COMPACT_CLUSTERS", ZN_STATES_NOT_SET},
      {30, "ZN_STATES_CLUSTER_TABLE_VERIFY", 0x0D80313E},
      {35, "ZN_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME", 0xFFFFFFFF},
      {37, "ZN_STATES_RCVOL_PHASE", ZN_RCVOL_PHASE_IDLE},
      {41, "ZN_STATES_CLUSTER_TABLE_UPGRADE_VERIFY", 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(zn_states_get(s, r.id), r.value) << r.name;
    EXPECT_STREQ(zn_states_get_name(r.id), r.name);
    EXPECT_EQ(zn_states_find_by_name(r.name), static_cast<i32>(r.id));
  }
  // Lookup ignores letter case.
  EXPECT_EQ(zn_states_find_by_name("zn_states_rcvol_phase"), 37);
  EXPECT_EQ(zn_states_find_by_name("ZN_STATES_NONE"), -1);
  // 42 is the first id past the table, the edge that both the name lookup and the getter must
  // refuse.
  EXPECT_EQ(hx::assertion_message([] { zn_states_get_name(42); }), "State value is unknown.");
  EXPECT_EQ(hx::assertion_message([&] { zn_states_get(s, 42); }), "State out of range.");
  EXPECT_EQ(hx::assertion_message([] { zn_states_check(nullptr, HX_CHECK_LIGHT); }),
            "States is NULL.");

  struct Check {
    u32 id;
    i64 value;
    const char* message;  // nullptr: valid
  };
  // State 13 accepts 2 because it is not boolean. The -1 for state 40 needs the unsigned
  // comparison: a signed test for above 1 would let it through.
  const Check checks[] = {
      {24, 1, nullptr},
      {13, 2, nullptr},  // not a boolean
      {25, 2,
       "State \"ZN_STATES_BLOB_REFERENCE_COUNTS_INVALID\" contains invalid value (2). Should "
       "contain a boolean (0/1) value."},
      {40, -1,
       "State \"ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS\" contains invalid value (-1). Should "
       "contain a boolean (0/1) value."},
      {42, 0, "State field 42 is invalid."},
  };
  for (const Check& c : checks) {
    const u64 es = zn_states_check_value(c.id, c.value);
    if (c.message == nullptr) {
      EXPECT_EQ(es, 0u) << c.id;
      continue;
    }
    ASSERT_NE(es, 0u) << c.id;
    // The code is checked for both kinds of refusal, the bad boolean and the unknown id.
    EXPECT_EQ(es_code(es), ZN_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(es_message(es, 0), c.message);
    es_free(es);
  }
  zn_states_destroy(s);
}

TEST(StatesTable, CountersAndStatesFixedFromTheSettings) {
  zn_states* s = zn_states_create();
  zn_settings* settings = zn_settings_create();
  // This counter returns the value before the increment, hence 0 with 1 left in the state; the
  // other two return the value after it, hence 1.
  EXPECT_EQ(zn_states_next_sub_tree_id(s), 0u);
  EXPECT_EQ(zn_states_get(s, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT), 1);
  EXPECT_EQ(zn_states_next_blob_sequence_number(s), 1);
  EXPECT_EQ(zn_states_next_cluster_body_epoch(s), 1);
  // The counters above have set the flag. Clearing it shows that the getter below sets it by
  // itself when it fixes the state.
  s->changed = 0;
  zn_settings_set_integer(settings, ZN_SETTING_CompressionFunction, 3);
  EXPECT_EQ(zn_states_get_initial_compression_function(s, settings), 3);
  EXPECT_EQ(s->changed, 1u);
  // Changing the setting afterwards must have no effect, since the state is no longer
  // ZN_STATES_NOT_SET.
  zn_settings_set_integer(settings, ZN_SETTING_CompressionFunction, 4);
  EXPECT_EQ(zn_states_get_initial_compression_function(s, settings), 3) << "fixed once";
  zn_settings_set_integer(settings, ZN_SETTING_StoreCompactClusters, 0);
  EXPECT_FALSE(zn_states_get_store_compact_clusters(s, settings));
  // The stored word is 0 and not the not-set marker, so the decision is recorded even when it is
  // off.
  EXPECT_EQ(zn_states_get(s, ZN_STATES_STORE_COMPACT_CLUSTERS), 0);

  // One above the largest 32-bit id. The counter returns the old value, so this very number is
  // what fails the range check.
  zn_states_set(s, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT, 0x100000000);
  EXPECT_EQ(hx::assertion_message([&] { zn_states_next_sub_tree_id(s); }),
            "Next sub-tree ID is out of range.");
  // The largest i64: adding 1 wraps it to a negative number, which is below 1.
  zn_states_set(s, ZN_STATES_LAST_BLOB_SEQUENCE_NUMBER, 0x7FFFFFFFFFFFFFFF);
  EXPECT_EQ(hx::assertion_message([&] { zn_states_next_blob_sequence_number(s); }),
            "Invalid BLOB sequenece number found (possible overflow).");
  // -1 plus 1 gives 0, the one epoch that is refused.
  zn_states_set(s, ZN_STATES_CLUSTER_BODY_EPOCH, -1);
  EXPECT_EQ(hx::assertion_message([&] { zn_states_next_cluster_body_epoch(s); }),
            "Invalid cluster body epoch number found (possible overflow).");
  zn_settings_destroy(settings);
  zn_states_destroy(s);
}

TEST(StatesTable, BackupPath) {
  char out[64];
  ASSERT_TRUE(zn_states_backup_path("/x/admin/states.dat", out, sizeof out));
  EXPECT_STREQ(out, "/x/backup/admin/states.dat");
  EXPECT_FALSE(zn_states_backup_path("/x/states.dat", out, sizeof out));
  // The result needs 27 bytes with its terminator, so 10 are too few.
  EXPECT_FALSE(zn_states_backup_path("/x/admin/states.dat", out, 10)) << "too small a buffer";
}

TEST_F(States, AWholeFileLoadsEveryState) {
  write(primary_, states_file(numbered(42)));
  // 4 bytes of count, 336 of values and 16 of digest.
  ASSERT_EQ(hx_disk_test::read_text(primary_).size(), 356u);
  EXPECT_EQ(load(), 0u);
  const std::vector<i64> expected = numbered(42);
  for (u32 id = 0; id < 42; id++) EXPECT_EQ(zn_states_get(states_, id), expected[id]);
  // The file already has the full length, so no growth is counted and there is nothing to save.
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 0);
  EXPECT_EQ(states_->changed, 0u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(States, AnOlderShorterFileKeepsTheNewStatesAtTheirDefaults) {
  write(primary_, states_file(numbered(40)));
  // 4 + 320 + 16, which is 16 bytes short of a full file.
  ASSERT_EQ(hx_disk_test::read_text(primary_).size(), 340u);
  EXPECT_EQ(load(), 0u);
  // State 39 is the last one in the file; 40 and 41 come from the table.
  EXPECT_EQ(zn_states_get(states_, 39), 1039);
  EXPECT_EQ(zn_states_get(states_, 40), 0);
  EXPECT_EQ(zn_states_get(states_, 41), 0);
  EXPECT_EQ(states_->count, 42u);
  // The two missing states of 8 bytes each, counted at load and not at save.
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 16);
  EXPECT_EQ(states_->changed, 1u) << "the next save writes the longer file";
  // Not forced: the flag set by the load is enough to have the file written.
  EXPECT_EQ(zn_states_save(states_, log_, stats_, primary_.c_str(), false), 0u);
  EXPECT_EQ(hx_disk_test::read_text(primary_).size(), 356u);
}

TEST_F(States, ALongerFileKeepsItsExtraStates) {
  write(primary_, states_file(numbered(44)));
  EXPECT_EQ(load(), 0u);
  EXPECT_EQ(states_->count, 44u);
  // 8 * 44 + 20.
  EXPECT_EQ(zn_states_serialised_size(states_), 372u);
  // Forced, because a file of this length does not mark the states changed.
  EXPECT_EQ(zn_states_save(states_, log_, stats_, primary_.c_str(), true), 0u);
  // States 42 and 43 cannot be read through the getter, so the whole file is compared to show that
  // they survived.
  EXPECT_EQ(hx_disk_test::read_text(primary_), states_file(numbered(44)));
}

TEST_F(States, AFileOfTheWrongLengthIsRefusedWithTheDefaults) {
  // The digest is computed over the claimed count, so the file passes the checksum and only the
  // length check can refuse it.
  std::string bytes = states_file(numbered(41), 42);  // N says 42, 348 bytes
  ASSERT_EQ(bytes.size(), 348u);
  write(primary_, bytes);
  // A value that is not the default, so the reset after the refusal can be seen.
  zn_states_set(states_, 3, 77);
  const u64 es = load();
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  // The lengths come first and the path is added after them.
  ASSERT_EQ(es_count(es), 2u);
  EXPECT_EQ(message(es, 0), "States file length is 348. Expected 356.");
  EXPECT_EQ(message(es, 1), "The states file \"" + primary_ + "\" is invalid.");
  es_free(es);
  expect_defaults();
}

TEST_F(States, AnInvalidBooleanIsAWarningAndIsKept) {
  std::vector<i64> v = numbered(42);
  // The only value that breaks the rule; the other boolean states get 0 or 1, so exactly one
  // warning is expected.
  v[ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED] = 2;
  v[ZN_STATES_BLOB_REFERENCE_COUNTS_INVALID] = 0;
  v[ZN_STATES_CLUSTER_UPGRADE_DELETED_BYTES] = 1;
  v[ZN_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS] = 0;
  v[ZN_STATES_CLUSTER_UPGRADE_USAGE_STATS] = 1;
  write(primary_, states_file(v));
  EXPECT_EQ(load(), 0u);
  EXPECT_EQ(zn_states_get(states_, ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED), 2);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("State \"ZN_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED\" contains "
                             "invalid value (2)."),
            std::string::npos)
      << warnings[0];
}

TEST_F(States, AnUnchangedStateWritesNothing) {
  // Writes back the value just read, which must not count as a change.
  zn_states_set(states_, 5, zn_states_get(states_, 5));
  EXPECT_EQ(states_->changed, 0u);
  EXPECT_EQ(zn_states_save(states_, log_, stats_, primary_.c_str(), false), 0u);
  struct stat st;
  // The fixture creates only the folders, so a states file here could only have come from the
  // save.
  EXPECT_NE(stat(primary_.c_str(), &st), 0) << "nothing was written";
  zn_states_set(states_, 5, 9);
  EXPECT_EQ(zn_states_save(states_, log_, stats_, primary_.c_str(), false), 0u);
  EXPECT_EQ(states_->changed, 0u);
  // A second object starts from the defaults, so the 9 must have come from the file. With
  // primary_only set, no backup can stand in for it.
  zn_states* again = zn_states_create();
  EXPECT_EQ(zn_states_load(again, log_, stats_, primary_.c_str(), true), 0u);
  EXPECT_EQ(zn_states_get(again, 5), 9);
  zn_states_destroy(again);
}

TEST_F(States, ABadPrimaryFallsBackToTheBackupAndIsMadeWhole) {
  const std::string good = states_file(numbered(42));
  std::string bad = good;
  // Byte 10 belongs to the first value. Flipping one bit keeps the length right and breaks only
  // the digest.
  bad[10] ^= 1;
  struct Case {
    const char* what;
    bool present;
    const char* warning;
  };
  const Case cases[] = {
      {"missing", false, "The states file %s is missing. Trying to read backup file..."},
      {"corrupt", true, "States file %s checksum mismatch. Trying to read backup file..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    warnings.clear();
    // Each case starts without a primary, since the case before it left one restored from the
    // backup.
    unlink(primary_.c_str());
    if (c.present) write(primary_, bad);
    write(backup_, good);
    EXPECT_EQ(load(), 0u);
    // The table's default for state 41 is 0, so 1041 proves that the backup was used.
    EXPECT_EQ(zn_states_get(states_, 41), 1041);
    EXPECT_EQ(hx_disk_test::read_text(primary_), good) << "the backup was copied over it";
    std::string expected = c.warning;
    expected.replace(expected.find("%s"), 2, primary_);
    // A single warning, about the primary, means the backup was read without complaint.
    EXPECT_EQ(warnings, std::vector<std::string>{expected});
  }
}

TEST_F(States, NeitherFileGivesTheDefaultsAnd10007) {
  struct Case {
    const char* what;
    bool primary_only;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"both missing",
       false,
       {"The states file %p is missing. Trying to read backup file...",
        "The states file %b is missing."}},
      {"primary only", true, {"The states file %p is missing. Trying to read backup file..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    warnings.clear();
    // Set again in each case, because the failed load before it has put the defaults back.
    zn_states_set(states_, 0, 5);
    // A good backup lies ready, and the load must still fail because primary_only forbids reading
    // it.
    if (c.primary_only) write(backup_, states_file(numbered(42)));  // not looked at
    const u64 es = load(c.primary_only);
    ASSERT_NE(es, 0u);
    EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
    EXPECT_EQ(message(es, 0), "Unable to read the states files.");
    es_free(es);
    expect_defaults();
    // In the templates %p stands for the primary path and %b for the backup path, which are known
    // only at run time.
    std::vector<std::string> expected;
    for (std::string w : c.warnings) {
      const auto at = w.find('%');
      w.replace(at, 2, w[at + 1] == 'p' ? primary_ : backup_);
      expected.push_back(w);
    }
    // Comparing the whole list also fixes the order, primary before backup, and rules out a second
    // warning in the primary-only case.
    EXPECT_EQ(warnings, expected);
  }
}

TEST_F(States, BackupCopiesTheFileAndCountsTheGrowth) {
  zn_states_set(states_, 7, 70);
  ASSERT_EQ(zn_states_save(states_, log_, stats_, primary_.c_str(), false), 0u);
  EXPECT_EQ(zn_states_backup(log_, stats_, primary_.c_str()), 0u);
  EXPECT_EQ(hx_disk_test::read_text(backup_), hx_disk_test::read_text(primary_));
  // There was no backup, so the old size counts as 0 and the full 356 bytes are added. The save
  // before it adds nothing to this figure.
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 356) << "a new backup";
  // The missing backup is only a warning; the call itself succeeds.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"The states backup file " + backup_ + " is missing."});
  // Now the old and new sizes are both 356 and the change is 0.
  EXPECT_EQ(zn_states_backup(log_, stats_, primary_.c_str()), 0u);
  EXPECT_EQ(zn_statistics_get(stats_, ZN_STAT_DISK), 356) << "same size again";
  // The path lacks the admin folder, so no backup path can be formed and the call does nothing.
  EXPECT_EQ(zn_states_backup(log_, stats_, p("states.dat").c_str()), 0u) << "no backup form";
}

// A failure between writing and renaming (a crash, for the file) leaves
// the old states file and the old backup whole: both are replaced, never
// rewritten in place.
TEST_F(States, AnInterruptedRewriteLeavesTheOldFilesWhole) {
  zn_states_set(states_, 7, 70);
  ASSERT_EQ(zn_states_save(states_, log_, stats_, primary_.c_str(), false), 0u);
  ASSERT_EQ(zn_states_backup(log_, stats_, primary_.c_str()), 0u);
  // The bytes with state 7 at 70, which at this point are in both files.
  const std::string old_file = hx_disk_test::read_text(primary_);

  zn_states_set(states_, 7, 71);
  // Switched on around the one call only; the saves and backups that follow need a working
  // replace.
  zn_wrap_set_test_replace_fail_before_rename(true);
  u64 es = zn_states_save(states_, log_, stats_, primary_.c_str(), false);
  zn_wrap_set_test_replace_fail_before_rename(false);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  // The save adds its own message last, behind those of the replace.
  EXPECT_EQ(message(es, es_count(es) - 1), "Error writing states to states file.");
  es_free(es);
  EXPECT_EQ(states_->changed, 1u) << "still to be written";
  EXPECT_EQ(hx_disk_test::read_text(primary_), old_file);

  // With the failure off and the flag still set, an unforced save now writes 71 to the primary.
  ASSERT_EQ(zn_states_save(states_, log_, stats_, primary_.c_str(), false), 0u);
  zn_wrap_set_test_replace_fail_before_rename(true);
  es = zn_states_backup(log_, stats_, primary_.c_str());
  zn_wrap_set_test_replace_fail_before_rename(false);
  ASSERT_NE(es, 0u);
  es_free(es);
  // The primary has moved on to 71 while the backup still holds the complete older file with 70.
  EXPECT_EQ(hx_disk_test::read_text(backup_), old_file);

  zn_states* again = zn_states_create();
  // Read with primary_only, so the 71 must come from the primary and cannot be supplied by the
  // backup.
  EXPECT_EQ(zn_states_load(again, log_, stats_, primary_.c_str(), true), 0u);
  EXPECT_EQ(zn_states_get(again, 7), 71);
  zn_states_destroy(again);
}

}  // namespace
