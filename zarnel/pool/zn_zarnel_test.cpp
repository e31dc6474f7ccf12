/*
 * Tests the pool object without opening a pool: the object cases build one with zn_zarnel_create,
 * set or damage its members directly, and read the result through the accessors and checks. Each
 * of them ends with zn_zarnel_destroy, so whatever a case planted in the object is taken out or
 * put back first. The directory case makes real directories under its fixture's scratch path
 * instead. Two helpers turn returned ropes and error stacks into standard strings and free them.
 */
#include "zarnel/pool/zn_zarnel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// The rope's text, and the rope destroyed.
std::string take(rope* r) {
  // Copied by length before the rope goes, since the buffer ends with it. The caller must not use
  // r afterwards.
  std::string s(rope_cstr(r), rope_length(r));
  rope_destroy(r);
  return s;
}

// The code and whole text of a stack, and the stack freed; {0, ""} for none.
std::pair<u32, std::string> outcome(u64 es) {
  if (es == 0) return {0, ""};
  // Code and text are both read before es_free, as the stack is gone after it.
  std::pair<u32, std::string> r{es_code(es), es_text(es, 1)};
  es_free(es);
  return r;
}

// The path makers and the object's own members are checked against the same root, so the two ways
// of building a path cannot drift apart unnoticed. No such directory is made here; only names are
// compared.
TEST(ZarnelLayout, PathsOfARoot) {
  const char* root = "/data/pool/";
  const struct {
    rope* (*make)(const char*);
    const char* expected;
  } makers[] = {
      {zn_zarnel_settings_path, "/data/pool/admin/settings.dat"},
      {zn_zarnel_statistics_path, "/data/pool/admin/statistics.dat"},
      {zn_zarnel_states_path, "/data/pool/admin/states.dat"},
      {zn_zarnel_disk_reserve_path, "/data/pool/admin/disk_reserve.dat"},
      {zn_zarnel_clusters_path, "/data/pool/clusters/"},
      {zn_zarnel_quarantine_path, "/data/pool/quarantine/"},
  };
  for (const auto& m : makers) EXPECT_EQ(take(m.make(root)), m.expected);

  zn_zarnel* pool = zn_zarnel_create(root);
  // These ropes still belong to the pool, so they are read in place and not passed to take(),
  // which would destroy them ahead of zn_zarnel_destroy.
  const struct {
    const rope* text;
    const char* expected;
  } members[] = {
      {pool->root_dir, "/data/pool/"},
      {pool->blob_dir, "/data/pool/blobs/"},
      {pool->cluster_dir, "/data/pool/clusters/"},
      {pool->index_dir, "/data/pool/index/"},
      {pool->settings_file, "/data/pool/admin/settings.dat"},
      {pool->statistics_file, "/data/pool/admin/statistics.dat"},
      {pool->states_file, "/data/pool/admin/states.dat"},
      {pool->lock_file, "/data/pool/admin/file_lock.txt"},
  };
  for (const auto& m : members) EXPECT_STREQ(rope_cstr(m.text), m.expected);
  EXPECT_STREQ(zn_zarnel_get_settings_path(pool), "/data/pool/admin/settings.dat");
  // The accessor copies into a rope the caller supplies, so this one is the test's own and take()
  // may destroy it.
  rope* out = rope_create(nullptr);
  zn_zarnel_get_root_dir(pool, out);
  EXPECT_EQ(take(out), "/data/pool/");
  zn_zarnel_destroy(pool);
}

// What create fills, and what it leaves to the opening code.
TEST(ZarnelObject, CreateFillsItsOwnMembersOnly) {
  zn_zarnel* pool = zn_zarnel_create("/data/pool/");
  EXPECT_EQ(pool->mag1, ZN_KIND_ZARNEL);
  EXPECT_EQ(pool->mag2, ZN_ZARNEL_MAG2);
  // Written out as a number, so that a changed ZN_ZARNEL_RESERVE_SIZE fails here.
  EXPECT_EQ(pool->reserve_size, 0x100000u);
  ASSERT_NE(pool->observe, nullptr);
  ASSERT_NE(pool->settings, nullptr);
  ASSERT_NE(pool->pending_settings, nullptr);
  // Two separate objects are needed because zn_zarnel_destroy destroys both; one shared pointer
  // would be released twice.
  EXPECT_NE(pool->settings, pool->pending_settings);
  // Both at the table defaults.
  EXPECT_TRUE(zn_settings_compare(pool->settings, pool->pending_settings, ZN_COMPARE_ALL, nullptr));
  // 0 means no limit, as the last row of the MaxDiskLimit cases shows.
  EXPECT_EQ(zn_zarnel_get_setting(pool, ZN_SETTING_MaxDisk), 0);
  EXPECT_EQ(zn_zarnel_get_states(pool), nullptr);
  EXPECT_EQ(zn_zarnel_get_index(pool), nullptr);
  EXPECT_EQ(zn_zarnel_get_work_queue(pool), nullptr);
  EXPECT_EQ(zn_zarnel_get_open_time(pool), 0u);
  EXPECT_FALSE(zn_zarnel_get_operation_logging(pool));
  EXPECT_EQ(zn_zarnel_get_hash_width(pool), 0u);  // until the settings are final
  // Before this call the width is 0; after it the cached members must agree with what the settings
  // object itself reports.
  zn_zarnel_fill_from_settings(pool);
  EXPECT_EQ(zn_zarnel_get_hash_width(pool), zn_settings_get_hash_width(pool->settings));
  EXPECT_EQ(zn_zarnel_get_hash_function(pool), zn_settings_get_hash_function(pool->settings));
  EXPECT_FALSE(zn_zarnel_has_blocklet_option(pool));
  EXPECT_EQ(zn_zarnel_get_tag_width(pool), zn_settings_get_tag_width(pool->settings));
  zn_zarnel_destroy(pool);
}

TEST(ZarnelObject, PendingWorkIsActiveOnlyWithThreadFirstFlagAndNotSecond) {
  zn_zarnel* pool = zn_zarnel_create("/data/pool/");
  // Only the address matters: it stands in as a pending_thread that is not NULL, and no thread is
  // started.
  int thread = 0;
  // Each of the first three rows breaks one of the three conditions, and the last row meets them
  // all.
  const struct {
    void* thread;
    u8 first, second;
    bool active;
  } cases[] = {
      {nullptr, 1, 0, false},
      {&thread, 0, 0, false},
      {&thread, 1, 1, false},
      {&thread, 1, 0, true},
  };
  for (const auto& c : cases) {
    pool->pending_thread = c.thread;
    pool->pending_flags[0] = c.first;
    pool->pending_flags[1] = c.second;
    EXPECT_EQ(zn_zarnel_is_pending_active(pool), c.active);
  }
  // Cleared so that the pool does not reach destroy with a pointer to a local variable.
  pool->pending_thread = nullptr;
  zn_zarnel_destroy(pool);
}

TEST(ZarnelObject, ChecksNameWhatIsDamaged) {
  zn_zarnel* pool = zn_zarnel_create("/data/pool/");
  // Gives the text of the assertion that a check raises, or "" when it passes. The test goes on
  // after a failed check, so one pool can serve every case.
  auto check = [&](u32 strength) {
    return hx::assertion_message([&] { zn_zarnel_check(pool, strength); });
  };
  EXPECT_EQ(hx::assertion_message([] { zn_zarnel_check(nullptr, HX_CHECK_LIGHT); }), "NULL!");
  EXPECT_EQ(check(HX_CHECK_LIGHT), "");
  EXPECT_EQ(check(ZN_ZARNEL_CHECK_FULL), "");
  // One above the strongest accepted value, which pins the upper bound exactly.
  EXPECT_EQ(check(ZN_ZARNEL_CHECK_FULL + 1), "Unknown strength argument.");

  // Each text must be non-empty; the light check sees guard words only.
  const struct {
    // A pointer to member lets one loop damage each text in turn and expect the message that names
    // it.
    rope* zn_zarnel::*member;
    const char* message;
  } texts[] = {
      {&zn_zarnel::root_dir, "Root dir."},
      {&zn_zarnel::blob_dir, "BLOBs dir."},
      {&zn_zarnel::cluster_dir, "Cluster dir."},
      {&zn_zarnel::index_dir, "Index dir."},
      {&zn_zarnel::settings_file, "Settings file."},
      {&zn_zarnel::lock_file, "Lock file."},
      {&zn_zarnel::states_file, "States file."},
      {&zn_zarnel::statistics_file, "Statistic file."},
  };
  for (const auto& t : texts) {
    // The real rope is kept and put back, so that destroy frees it and the test frees only its own
    // empty one. Restoring it also keeps one row's damage from showing in the next.
    rope* kept = pool->*t.member;
    rope* empty = rope_create(nullptr);
    pool->*t.member = empty;
    EXPECT_EQ(check(ZN_ZARNEL_CHECK_FULL), t.message);
    EXPECT_EQ(check(HX_CHECK_LIGHT), "");
    pool->*t.member = kept;
    rope_destroy(empty);
  }

  // The complement is what zn_zarnel_destroy leaves in a guard word, so this imitates a pool used
  // after its end.
  pool->mag1 = ~ZN_KIND_ZARNEL;
  EXPECT_EQ(check(HX_CHECK_LIGHT), "Mag1.");
  // An accessor reports the damage too, because it checks the guard words before it returns the
  // member.
  EXPECT_EQ(hx::assertion_message([&] { zn_zarnel_get_index(pool); }), "Mag1.");
  // mag1 is checked first, so it must be whole again before damage to mag2 can show.
  pool->mag1 = ZN_KIND_ZARNEL;
  pool->mag2 = 0;
  EXPECT_EQ(check(HX_CHECK_LIGHT), "Mag2.");
  // Both guard words are whole again before destroy.
  pool->mag2 = ZN_ZARNEL_MAG2;
  zn_zarnel_destroy(pool);
}

TEST(ZarnelObject, MaxDiskLimit) {
  zn_zarnel* pool = zn_zarnel_create("/data/pool/");
  pool->statistics = zn_statistics_create();
  // The limit counts as reached at equality: 999 of 1000 passes, while 1000 and 1001 fail. With a
  // limit of 0, even 1000000 bytes pass.
  const struct {
    i64 max_disk, used;
    u32 code;
  } cases[] = {
      {1000, 999, 0},
      {1000, 1000, ZN_ERROR_DISK_LIMIT},
      {1000, 1001, ZN_ERROR_DISK_LIMIT},
      {0, 1000000, 0},
  };
  for (const auto& c : cases) {
    zn_settings_set_integer(pool->settings, ZN_SETTING_MaxDisk, c.max_disk);
    // The statistic is moved by a difference, not set. From 0 the rows add 999, 1, 1 and then
    // 998999 to arrive at 1000000.
    zn_statistics_add(pool->statistics, nullptr, ZN_STAT_DISK,
                      c.used - zn_statistics_get(pool->statistics, ZN_STAT_DISK));
    const auto r = outcome(zn_zarnel_check_disk_usage(pool));
    EXPECT_EQ(r.first, c.code) << c.max_disk << " " << c.used;
    // Both failing rows use a limit of 1000, which is why the expected text can hold that number
    // as a constant.
    if (c.code != 0) {
      EXPECT_NE(r.second.find("Zarnel disk usage limit exceeded: Current usage = " +
                              std::to_string(c.used) + " bytes, MaxDisk = 1000 bytes."),
                std::string::npos)
          << r.second;
    }
  }
  // zn_zarnel_destroy does not release the statistics; whoever filled the member does, here the
  // test.
  zn_statistics_destroy(pool->statistics);
  pool->statistics = nullptr;
  zn_zarnel_destroy(pool);
}

class ZarnelDirectory : public hx_disk_test::MemoryScratchTest {};

TEST_F(ZarnelDirectory, TellsAPoolFromWhatIsNot) {
  const std::string with_admin = p("pool") + "/";
  const std::string without_admin = p("plain") + "/";
  const std::string missing = p("missing") + "/";
  ASSERT_EQ(mkdir(p("pool").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(p("pool/admin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(p("plain").c_str(), 0755), 0);
  // The plain directory exists but lacks "admin", so it must give a different code from the
  // missing one. The empty string is refused as a path, before the question of existence.
  const struct {
    std::string path;
    u32 code;
    std::string text;
  } cases[] = {
      {with_admin, 0, ""},
      {p("pool"), 0, ""},  // the trailing '/' is optional for the test
      {without_admin, ZN_ERROR_STORE_IO,
       "Critical files were not found in \"" + without_admin + "\"."},
      {missing, ZN_ERROR_STORE_NOT_FOUND, "No directory found at \"" + missing + "\"."},
      {"", ZN_ERROR_BAD_DIRECTORY,
       "The string \"\" is not a syntactically valid directory specification."},
  };
  for (const auto& c : cases) {
    const auto r = outcome(zn_zarnel_check_directory(c.path.c_str()));
    EXPECT_EQ(r.first, c.code) << c.path;
    // An empty expected text is found in any string, so the two passing rows rest on the code
    // alone.
    EXPECT_NE(r.second.find(c.text), std::string::npos) << c.path << ": " << r.second;
  }
}

}  // namespace
