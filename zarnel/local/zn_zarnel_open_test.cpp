#include "zarnel/local/zn_zarnel_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "halvex/containers/hx_kvparam.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_library.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/base/zn_zarnel_registry.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/local/zn_zarnel_close.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_setting.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_small_testing.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_integrity.h"

namespace zn_zarnel_open_test {

using hx_disk_test::exists_nofollow;
using hx_disk_test::read_text;

// The stack's messages, newest first, and its code; "" for success.
std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string text =
      std::string(es_text(es, ES_LAYOUT_LINE)) + " (code " + std::to_string(es_code(es)) + ")";
  es_free(es);
  return text;
}

// A scratch root in memory with a pool object over it; the pool object is
// closed (without saving) and destroyed at the end, whatever the case did.
class ZarnelOpen : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    file_initialise();
    // What the library's start sets up: the extractor subscribes to it.
    if (!hx::kvparam::is_initialised()) hx::kvparam::initialise();
    MemoryScratchTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ + "/pool/";
    settings_ = zn_settings_create();
    zn_settings_small_testing::apply_valid(settings_);
  }
  void TearDown() override {
    zn_zarnel_open_fail_after_step(0);
    for (zn_zarnel* pool : pools_) {
      if (u64 es = zn_zarnel_close(pool, false, log_.get())) es_free(es);
      zn_zarnel_destroy(pool);
    }
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    MemoryScratchTest::TearDown();
  }
  zn_zarnel* new_pool(const std::string& root) {
    pools_.push_back(zn_zarnel_create(root.c_str()));
    return pools_.back();
  }
  std::string create() {
    return text_of(zn_zarnel_create_on_disk(root_.c_str(), settings_, log()));
  }
  std::string open(zn_zarnel* pool, u32 mode = ZN_ZARNEL_RECOVER_FOREGROUND) {
    zn_zarnel_open_options options;
    return text_of(zn_zarnel_open(pool, mode, &options, log()));
  }
  log_object* log() { return log_.get(); }
  bool lock_file_there() const { return exists_nofollow(root_ + "admin/file_lock.txt"); }
  // The lines the log holds at `level` or above.
  std::string lines_at_least(u32 level) const {
    std::string out;
    for (const auto& line : log_.lines())
      if (line.first >= level) out += std::to_string(line.first) + " " + line.second + "\n";
    return out;
  }

  std::string root_;
  zn_settings* settings_ = nullptr;
  hx_disk_test::CapturedLog log_;
  std::vector<zn_zarnel*> pools_;
};

// The pool's threads (work queue, retrieve queue, extractor, the cluster
// machinery's) start and stop with the pool here: the one case the thread
// sanitizer runs; the others only repeat it.
using ZarnelOpenThreads = ZarnelOpen;

// A created pool opens with every member in place and warns about nothing,
// not even once the cluster machinery starts on first use; close releases
// the lock file and the root.
TEST_F(ZarnelOpenThreads, CreatedPoolOpensWithoutWarningsAndClosesReleasingTheLock) {
  ASSERT_EQ(create(), "");
  for (const char* file : {"admin/settings.dat", "admin/states.dat", "admin/statistics.dat",
                           "backup/admin/states.dat"})
    EXPECT_TRUE(exists_nofollow(root_ + file)) << file;
  EXPECT_FALSE(exists_nofollow(root_ + ZN_ZARNEL_CREATE_ADMIN_TEMPORARY));

  // The library's registry, as an initialised library has it started.
  zn_zarnel_registry* registry = zn_library_registry();
  const bool started_here = !zn_zarnel_registry_is_started(registry);
  if (started_here) {
    ASSERT_EQ(text_of(zn_zarnel_registry_start(registry)), "");
  }
  zn_zarnel* pool = new_pool(root_);
  ASSERT_EQ(open(pool), "");
  EXPECT_TRUE(lock_file_there());
  EXPECT_TRUE(zn_zarnel_open_holds_root(root_.c_str()));
  EXPECT_TRUE(zn_zarnel_registry_contains(registry, pool));
  EXPECT_NE(pool->open_time, 0u);
  for (const void* member :
       {static_cast<const void*>(pool->statistics), static_cast<const void*>(pool->states),
        static_cast<const void*>(pool->access), static_cast<const void*>(pool->quarantine),
        static_cast<const void*>(pool->index), static_cast<const void*>(pool->extractor),
        static_cast<const void*>(pool->cluster_cache), static_cast<const void*>(pool->blob_tree),
        static_cast<const void*>(pool->retrieve_queue),
        static_cast<const void*>(pool->parse_context),
        static_cast<const void*>(pool->pattern_matcher),
        static_cast<const void*>(pool->master_journal), static_cast<const void*>(pool->integrity),
        static_cast<const void*>(pool->work_queue)})
    EXPECT_NE(member, nullptr);
  EXPECT_EQ(pool->pending_thread, nullptr);
  EXPECT_EQ(zn_zarnel_get_hash_width(pool), zn_settings_get_hash_width(settings_));
  // The repository is new: its own id, its creator's values.
  EXPECT_NE(zn_settings_get_repository_id(pool->settings),
            zn_settings_get_repository_id(settings_));
  EXPECT_EQ(zn_settings_get_integer(pool->settings, ZN_SETTING_ClusterBodySize),
            zn_settings_get_integer(settings_, ZN_SETTING_ClusterBodySize));
  EXPECT_FALSE(zn_integrity_is_checking(pool->integrity));
  zn_cluster_cache_ensure_started(pool->cluster_cache);
  EXPECT_TRUE(zn_cluster_cache_is_started(pool->cluster_cache));
  EXPECT_EQ(lines_at_least(LOG_WARNING), "");

  // The registry lets go of the pool before any member goes.
  struct Registered {
    zn_zarnel_registry* registry;
    bool at_step_2;
  } registered{registry, true};
  zn_zarnel_close_set_step_hook(
      [](void* arg, zn_zarnel* closing, u32 step) {
        auto* r = static_cast<Registered*>(arg);
        if (step == 2) r->at_step_2 = zn_zarnel_registry_contains(r->registry, closing);
      },
      &registered);
  EXPECT_EQ(text_of(zn_zarnel_close(pool, true, log())), "");
  zn_zarnel_close_set_step_hook(nullptr, nullptr);
  EXPECT_FALSE(registered.at_step_2);
  EXPECT_FALSE(lock_file_there());
  EXPECT_FALSE(zn_zarnel_open_holds_root(root_.c_str()));
  if (started_here) zn_zarnel_registry_stop(registry);
  EXPECT_EQ(pool->open_time, 0u);
  EXPECT_EQ(pool->statistics, nullptr);
  EXPECT_EQ(lines_at_least(LOG_WARNING), "");
}

// Create's own checks: settings the rules refuse make nothing; a root that
// holds a pool is refused and left as it was.
TEST_F(ZarnelOpen, CreateRefusesBadSettingsAndAnExistingPool) {
  zn_settings_set_integer(settings_, ZN_SETTING_MeanBlockletLength, 3);
  const std::string refused = create();
  EXPECT_NE(refused.find("(code 9)"), std::string::npos) << refused;
  EXPECT_FALSE(exists_nofollow(root_));

  zn_settings_small_testing::apply_valid(settings_);
  ASSERT_EQ(create(), "");
  const std::string before = read_text(root_ + "admin/settings.dat");
  EXPECT_EQ(create(), "A Zarnel already exists in \"" + root_ + "\". (code 2)");
  EXPECT_EQ(read_text(root_ + "admin/settings.dat"), before);
}

// What an interrupted create leaves (no "admin/", some structures, the
// temporary admin) is removed by the next create; nothing else of the root
// is touched.
TEST_F(ZarnelOpen, CreateOverLeftoversRemovesOnlyThem) {
  ASSERT_EQ(create(), "");
  ASSERT_EQ(rename((root_ + "admin").c_str(), (root_ + "admin.creating").c_str()), 0);
  hx_disk_test::write_text(root_ + "index/stray.dat", "left");
  hx_disk_test::write_text(root_ + "notes.txt", "the owner's");
  EXPECT_NE(zn_zarnel_check_directory(root_.c_str()), 0u) << "no pool without admin/";

  ASSERT_EQ(create(), "");
  EXPECT_FALSE(exists_nofollow(root_ + "index/stray.dat"));
  EXPECT_FALSE(exists_nofollow(root_ + ZN_ZARNEL_CREATE_ADMIN_TEMPORARY));
  EXPECT_EQ(read_text(root_ + "notes.txt"), "the owner's");
  zn_zarnel* pool = new_pool(root_);
  EXPECT_EQ(open(pool), "");
}

// A root that bears create's names without the in-progress mark holds
// someone else's directories: create refuses it, names them, and removes
// and makes nothing.
TEST_F(ZarnelOpen, CreateRefusesARootHoldingItsNamesWithoutTheMark) {
  for (const char* d : {"", "backup", "index"}) ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0);
  hx_disk_test::write_text(root_ + "backup/precious.txt", "the owner's");
  hx_disk_test::write_text(root_ + "index/notes.txt", "the owner's");
  const std::string refused = create();
  EXPECT_NE(refused.find("(code 2)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"backup/\", \"index/\""), std::string::npos) << refused;
  EXPECT_EQ(read_text(root_ + "backup/precious.txt"), "the owner's");
  EXPECT_EQ(read_text(root_ + "index/notes.txt"), "the owner's");
  EXPECT_FALSE(exists_nofollow(root_ + ZN_ZARNEL_CREATE_ADMIN_TEMPORARY));
  EXPECT_FALSE(exists_nofollow(root_ + "blobs"));
}

// A failure at each step of open closes what was opened: no lock file is
// left, the root is not held, the pool object is as zn_zarnel_create made
// it, and the next open succeeds and finds the last stop clean.
TEST_F(ZarnelOpen, FailureAtEachStepClosesCleanly) {
  ASSERT_EQ(create(), "");
  zn_zarnel* pool = new_pool(root_);
  for (u32 step = 1; step <= 9; step++) {
    SCOPED_TRACE(step);
    zn_zarnel_open_fail_after_step(step);
    EXPECT_EQ(open(pool), "Error opening the Zarnel. Injected failure after open step " +
                              std::to_string(step) + ". (code 8)");
    EXPECT_FALSE(lock_file_there());
    EXPECT_FALSE(zn_zarnel_open_holds_root(root_.c_str()));
    EXPECT_EQ(pool->statistics, nullptr);
    EXPECT_EQ(pool->cluster_cache, nullptr);
    EXPECT_EQ(pool->work_queue, nullptr);
    EXPECT_EQ(pool->open_time, 0u);
  }
  zn_zarnel_open_fail_after_step(0);
  ASSERT_EQ(open(pool), "");
  EXPECT_FALSE(zn_integrity_is_checking(pool->integrity));
  EXPECT_EQ(zn_statistics_get(pool->statistics, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT), 0);
}

// One process opens a root once: a second pool object on it, by any
// spelling, is refused with 10019 before its lock file is touched; after the
// close the root opens again. Both recovery modes open alike.
TEST_F(ZarnelOpen, SecondOpenInOneProcessIsBusy) {
  ASSERT_EQ(create(), "");
  zn_zarnel* first = new_pool(root_);
  ASSERT_EQ(open(first, ZN_ZARNEL_RECOVER_BACKGROUND), "");
  for (const std::string& spelling : {root_, root_ + "./", dir_ + "/pool/../pool/"}) {
    zn_zarnel* second = new_pool(spelling);
    EXPECT_EQ(open(second),
              "The Zarnel in \"" + spelling + "\" is already open in this process. (code 10019)");
    EXPECT_EQ(second->statistics, nullptr);
  }
  EXPECT_TRUE(lock_file_there());
  ASSERT_EQ(text_of(zn_zarnel_close(first, true, log())), "");
  zn_zarnel* again = new_pool(root_);
  EXPECT_EQ(open(again, ZN_ZARNEL_RECOVER_FOREGROUND), "");
}

// A child forked while the parent holds a root is another process: its
// open meets the parent's lock (10002 naming the parent), not this
// process's set of open roots (10019).
TEST_F(ZarnelOpen, ForkedChildMeetsTheParentsLock) {
  ASSERT_EQ(create(), "");
  zn_zarnel* pool = new_pool(root_);
  ASSERT_EQ(open(pool), "");
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(answer[0]);
    char held = zn_zarnel_open_holds_root(root_.c_str()) ? 'y' : 'n';
    zn_zarnel* mine = zn_zarnel_create(root_.c_str());
    const std::string text = open(mine);
    const std::string reply = held + text;
    if (write(answer[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
      _exit(2);
    _exit(0);
  }
  close(answer[1]);
  std::string reply;
  char buffer[512];
  for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, got);
  close(answer[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 'n') << "the child does not hold the root";
  EXPECT_NE(reply.find("(code 10002)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(std::to_string(getpid())), std::string::npos) << reply;
  EXPECT_TRUE(zn_zarnel_open_holds_root(root_.c_str()));
}

// The members keep the open's log for work that starts later: a NULL one
// is refused before anything is taken, not at the first store.
TEST_F(ZarnelOpen, NullLogIsRefusedBeforeAnythingIsTaken) {
  ASSERT_EQ(create(), "");
  zn_zarnel* pool = new_pool(root_);
  EXPECT_EQ(hx::assertion_message([&] { zn_zarnel_open(pool, 0, nullptr, nullptr); }),
            "NULL log object.");
  EXPECT_FALSE(lock_file_there());
  EXPECT_FALSE(zn_zarnel_open_holds_root(root_.c_str()));
}

// A settings file an older program wrote (here: shorter by its last
// record) is upgraded at open and written back once, whole.
TEST_F(ZarnelOpen, OlderSettingsFileIsUpgradedAndWrittenBack) {
  ASSERT_EQ(create(), "");
  const std::string path = root_ + "admin/settings.dat";
  std::string bytes = read_text(path);
  const u32 last = zn_settings_count(settings_) - 1;
  const u32 record = zn_setting_serialised_size(zn_settings_record(settings_, last));
  bytes.erase(bytes.size() - 16 - record);  // the last record and the digest
  u8 digest[16];
  sf_md5_buffer(bytes.data(), bytes.size(), digest);
  bytes.append(reinterpret_cast<const char*>(digest), 16);
  hx_disk_test::write_text(path, bytes);

  zn_zarnel* pool = new_pool(root_);
  ASSERT_EQ(open(pool), "");
  EXPECT_TRUE(log_.has(LOG_NOTICE, "Upgraded repository from"));
  const std::string upgraded = read_text(path);
  EXPECT_EQ(upgraded.size(), bytes.size() + record);
  EXPECT_EQ(text_of(zn_zarnel_close(pool, true, log())), "");
  EXPECT_EQ(read_text(path), upgraded) << "written back once";
}

// A pool another process holds is refused with that process's lock error;
// the failed open leaves the holder's lock file alone and holds nothing.
TEST_F(ZarnelOpen, PoolHeldByAnotherProcessIsLeftAlone) {
  ASSERT_EQ(create(), "");
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    zn_statistics* statistics = zn_statistics_create();
    file_object* lock = nullptr;
    const u64 es = zn_wrap_lock_file_lock(statistics, 1, (root_ + "admin/file_lock.txt").c_str(),
                                          nullptr, &lock);
    const char answer = es == 0 ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    char ignored;
    while (read(release[0], &ignored, 1) > 0) {
    }
    _exit(es == 0 && zn_wrap_lock_file_unlock(statistics, 1, lock, nullptr) == 0 ? 0 : 1);
  }
  close(ready[1]);
  close(release[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  zn_zarnel* pool = new_pool(root_);
  const std::string refused = open(pool);
  EXPECT_NE(refused.find(std::to_string(child)), std::string::npos) << refused;
  EXPECT_NE(refused.find("(code 10002)"), std::string::npos) << refused;
  EXPECT_TRUE(lock_file_there());
  EXPECT_FALSE(zn_zarnel_open_holds_root(root_.c_str()));
  EXPECT_EQ(pool->statistics, nullptr);

  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  EXPECT_EQ(open(pool), "");
  EXPECT_FALSE(zn_integrity_is_checking(pool->integrity)) << "the holder closed cleanly";
}

// A lock file already there when the pool opens was left by a process that
// never closed it: the stop is unclean, counted and warned about, and the
// open recovers from it before it returns: the run's new integrity tag and
// the cleared unclean mark are on disk.
TEST_F(ZarnelOpen, LeftoverLockFileMeansUncleanStop) {
  ASSERT_EQ(create(), "");
  hx_disk_test::write_text(root_ + "admin/file_lock.txt", std::string(50, '\0'));
  zn_zarnel* pool = new_pool(root_);
  ASSERT_EQ(open(pool), "");
  EXPECT_EQ(zn_statistics_get(pool->statistics, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
  EXPECT_TRUE(log_.has(LOG_WARNING, "The Zarnel was uncleanly shut down."));
  EXPECT_FALSE(zn_integrity_is_checking(pool->integrity)) << "recovered at open";
  EXPECT_EQ(zn_states_get(pool->states, ZN_STATES_UNCLEAN_SHUTDOWN), 0);
  zn_statistics* statistics = zn_statistics_create();
  zn_states* stored = zn_states_create();
  EXPECT_EQ(text_of(zn_states_load(stored, nullptr, statistics,
                                   (root_ + "admin/states.dat").c_str(), true)),
            "");
  EXPECT_EQ(zn_states_get(stored, ZN_STATES_INTEGRITY_TAG),
            zn_states_get(pool->states, ZN_STATES_INTEGRITY_TAG));
  EXPECT_NE(zn_states_get(stored, ZN_STATES_INTEGRITY_TAG), 0);
  EXPECT_EQ(zn_states_get(stored, ZN_STATES_UNCLEAN_SHUTDOWN), 0);
  zn_states_destroy(stored);
  zn_statistics_destroy(statistics);
}

// An open that finds the lock file left by an unclean stop, then fails at a
// later step, leaves the file: the next open still sees that stop.
TEST_F(ZarnelOpen, FailedOpenKeepsTheSignOfAnUncleanStop) {
  ASSERT_EQ(create(), "");
  hx_disk_test::write_text(root_ + "admin/file_lock.txt", std::string(50, '\0'));
  zn_zarnel* pool = new_pool(root_);
  zn_zarnel_open_fail_after_step(5);
  EXPECT_EQ(open(pool), "Error opening the Zarnel. Injected failure after open step 5. (code 8)");
  zn_zarnel_open_fail_after_step(0);
  EXPECT_TRUE(lock_file_there());
  EXPECT_FALSE(zn_zarnel_open_holds_root(root_.c_str()));
  ASSERT_EQ(open(pool), "");
  EXPECT_EQ(zn_statistics_get(pool->statistics, ZN_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
  EXPECT_TRUE(log_.has(LOG_WARNING, "The Zarnel was uncleanly shut down."));
}

// The defaults make a pool too, and it opens without warnings. The cluster
// machinery is left unstarted: at the defaults its start alone takes two
// seconds and 200 MB (the small profile's case starts it).
TEST_F(ZarnelOpen, DefaultSettingsCreateAndOpen) {
  zn_settings_set_defaults(settings_);
  ASSERT_EQ(create(), "");
  zn_zarnel* pool = new_pool(root_);
  ASSERT_EQ(open(pool), "");
  EXPECT_EQ(lines_at_least(LOG_WARNING), "");
  EXPECT_EQ(text_of(zn_zarnel_close(pool, true, log())), "");
}

}  // namespace zn_zarnel_open_test
