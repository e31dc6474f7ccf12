// The local engine's own behaviour: one open per root shared by its pool
// objects, the settings a pool object hands out before and after the open,
// the pools made at start, and what the increment does with its log and
// keep flags on a real pool. What every engine answers alike is the port
// suite's (tools/appliance/engine_port_suite_test.cpp).
#include "zarnel/local/zn_local_engine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>

#include <functional>
#include <string>
#include <vector>

#include "halvex/disk/hx_crash_seam.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {
namespace zn_local_engine_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;

class LocalEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_pool_testing::start_halvex(); }
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    settings = zn_pool_testing::small_settings();
    root = scratch.pool_root("p");
  }
  void TearDown() override { zn_settings_destroy(settings); }

  // An engine over the small profile with `logging`, its pool at `root`
  // made on disk.
  std::unique_ptr<zn::local_store_engine> make_engine(bool logging = false) {
    zn::local_engine_options options;
    options.operation_logging = logging;
    auto engine = std::make_unique<zn::local_store_engine>(settings, options);
    bool created = false;
    EXPECT_EQ(code_of(engine->create_on_disk_if_absent(root.c_str(), log.get(), &created)), 0u);
    return engine;
  }

  // Stores `data` in a session of the open pool object: its tag.
  Bytes store(zn::pool_port* pool, const Bytes& data) {
    zn::session_port* s = nullptr;
    EXPECT_EQ(code_of(pool->begin_session(log.get(), &s)), 0u);
    if (s == nullptr) return {};
    zn::store_stream_port* stream = nullptr;
    Bytes tag(s->tag_width());
    EXPECT_EQ(code_of(s->create_store_stream({}, nullptr, &stream)), 0u);
    EXPECT_EQ(code_of(stream->write(data.data(), data.size())), 0u);
    EXPECT_EQ(code_of(stream->finish(tag.data())), 0u);
    stream->destroy();
    EXPECT_EQ(code_of(s->end()), 0u);
    return tag;
  }

  zn_pool_testing::ScratchRoot scratch;
  zn_pool_testing::Log log;
  zn_settings* settings = nullptr;
  std::string root;
};

// The first open opens, later ones only count, whatever their recovery
// word; the last close closes, in any order of the pool objects. A root
// given without its final '/' is the same root.
TEST_F(LocalEngine, PoolObjectsOfOneRootShareOneOpen) {
  auto engine = make_engine();
  zn::pool_port* a = nullptr;
  zn::pool_port* b = nullptr;
  const std::string bare = root.substr(0, root.size() - 1);
  ASSERT_EQ(code_of(engine->create_pool(root.c_str(), log.get(), &a)), 0u);
  ASSERT_EQ(code_of(engine->create_pool(bare.c_str(), log.get(), &b)), 0u);
  EXPECT_EQ(b->root_directory(), bare);
  EXPECT_EQ(engine->open_count(), 0u);
  ASSERT_EQ(code_of(a->open(ZN_ZARNEL_RECOVER_FOREGROUND, 0, log.get())), 0u);
  ASSERT_EQ(code_of(b->open(ZN_ZARNEL_RECOVER_BACKGROUND, 0, log.get())), 0u);
  EXPECT_EQ(engine->open_count(), 1u);
  EXPECT_EQ(a->settings(), b->settings());  // the one opened pool's
  const Bytes data = zn_pool_testing::random_bytes(100000, 1);
  const Bytes tag = store(a, data);
  // The opener closes first: the other keeps the pool open.
  EXPECT_EQ(code_of(a->close(true, log.get())), 0u);
  a->destroy();
  EXPECT_EQ(engine->open_count(), 1u);
  EXPECT_TRUE(zn_pool_testing::path_exists(root + "admin/file_lock.txt"));
  zn::session_port* s = nullptr;
  ASSERT_EQ(code_of(b->begin_session(log.get(), &s)), 0u);
  zn::blob_properties found;
  EXPECT_EQ(code_of(s->find_blob(tag.data(), &found)), 0u);
  EXPECT_EQ(found.length, data.size());
  EXPECT_EQ(code_of(s->end()), 0u);
  EXPECT_EQ(code_of(b->close(true, log.get())), 0u);
  EXPECT_EQ(engine->open_count(), 0u);
  EXPECT_FALSE(zn_pool_testing::path_exists(root + "admin/file_lock.txt"));
  // Closed is closed: a second close answers nothing, a session is refused.
  EXPECT_EQ(code_of(b->close(true, log.get())), 0u);
  EXPECT_EQ(code_of(b->begin_session(log.get(), &s)), 10010u);
  b->destroy();
}

// Before the open a pool object hands out the template's copy; after it,
// the opened pool's settings, which are the pool's own from its create:
// a template changed later does not change an existing pool.
TEST_F(LocalEngine, SettingsAreTheTemplatesUntilOpenThenThePools) {
  const i64 made = zn_settings_get_integer(settings, ZN_SETTING_BlockletBufferSize);
  make_engine();  // the pool exists now, made with `made`
  zn_settings_set_integer(settings, ZN_SETTING_BlockletBufferSize, made * 2);
  auto engine = make_engine();  // an existing pool is not made again
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(code_of(engine->create_pool(root.c_str(), log.get(), &pool)), 0u);
  EXPECT_EQ(zn_settings_get_integer(pool->settings(), ZN_SETTING_BlockletBufferSize), made * 2);
  EXPECT_STREQ(pool->root_directory(), root.c_str());
  ASSERT_EQ(code_of(pool->open(0, 0, log.get())), 0u);
  EXPECT_EQ(zn_settings_get_integer(pool->settings(), ZN_SETTING_BlockletBufferSize), made);
  EXPECT_EQ(code_of(pool->close(false, log.get())), 0u);
  pool->destroy();
  bool created = true;
  EXPECT_EQ(code_of(engine->create_on_disk_if_absent(root.c_str(), log.get(), &created)), 0u);
  EXPECT_FALSE(created);
}

// A client's settings change reaches the opened pool: a run-time setting
// becomes current for every pool object of the root and is saved for the
// next open; a create-time one is refused and changes nothing; a pool
// object that is not open has nothing to change.
TEST_F(LocalEngine, RunTimeSettingsUpdateTheOpenPool) {
  auto engine = make_engine();
  zn::pool_port* a = nullptr;
  zn::pool_port* b = nullptr;
  ASSERT_EQ(code_of(engine->create_pool(root.c_str(), log.get(), &a)), 0u);
  ASSERT_EQ(code_of(engine->create_pool(root.c_str(), log.get(), &b)), 0u);
  zn_settings_array* change = zn_settings_array_create();
  zn_settings_array_set_integer(change, ZN_SETTING_MaxDisk, i64{1} << 30);
  EXPECT_EQ(code_of(a->update_settings(change, log.get())), u32{ZN_ERROR_CALL_ORDER});
  ASSERT_EQ(code_of(a->open(0, 0, log.get())), 0u);
  ASSERT_EQ(code_of(b->open(0, 0, log.get())), 0u);
  const i64 hash = zn_settings_get_integer(a->settings(), ZN_SETTING_HashFunction);
  EXPECT_EQ(zn_pool_testing::text_of(a->update_settings(change, log.get())), "");
  EXPECT_TRUE(zn_pool_testing::has(log.text(), "MaxDisk has changed from"));
  EXPECT_EQ(zn_settings_get_integer(b->settings(), ZN_SETTING_MaxDisk), i64{1} << 30);

  zn_settings_array* fixed = zn_settings_array_create();
  zn_settings_array_set_integer(fixed, ZN_SETTING_HashFunction, hash + 1);
  EXPECT_EQ(code_of(b->update_settings(fixed, log.get())), u32{ZN_ERROR_BAD_SETTINGS});
  EXPECT_EQ(zn_settings_get_integer(a->settings(), ZN_SETTING_HashFunction), hash);
  zn_settings_array_destroy(fixed);
  zn_settings_array_destroy(change);

  EXPECT_EQ(code_of(b->close(true, log.get())), 0u);
  EXPECT_EQ(code_of(a->close(true, log.get())), 0u);
  ASSERT_EQ(code_of(a->open(0, 0, log.get())), 0u);
  EXPECT_EQ(zn_settings_get_integer(a->settings(), ZN_SETTING_MaxDisk), i64{1} << 30);
  EXPECT_EQ(code_of(a->close(true, log.get())), 0u);
  a->destroy();
  b->destroy();
}

// A failed first open counts nothing and leaves the pool object closed:
// it may be destroyed, or opened once the pool is there.
TEST_F(LocalEngine, FailedOpenLeavesNothingOpen) {
  zn::local_store_engine engine(settings, {});
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(code_of(engine.create_pool(root.c_str(), log.get(), &pool)), 0u);
  EXPECT_NE(code_of(pool->open(0, 0, log.get())), 0u);
  EXPECT_EQ(engine.open_count(), 0u);
  bool created = false;
  ASSERT_EQ(code_of(engine.create_on_disk_if_absent(root.c_str(), log.get(), &created)), 0u);
  EXPECT_TRUE(created);
  ASSERT_EQ(code_of(pool->open(0, 0, log.get())), 0u);
  EXPECT_EQ(engine.open_count(), 1u);
  std::vector<std::string> roots;
  engine.for_each_open([&](const char* r, zn_zarnel* p) {
    roots.push_back(r);
    EXPECT_NE(p, nullptr);
  });
  EXPECT_EQ(roots, std::vector<std::string>{root});
  EXPECT_EQ(code_of(pool->close(true, log.get())), 0u);
  pool->destroy();
}

// The pools' operation logging is the engine's option; the increment's
// "Incrementing" line follows it and the caller's log flag.
TEST_F(LocalEngine, IncrementLogsItsLineWhenThePoolLogsOperations) {
  for (bool logging : {true, false}) {
    SCOPED_TRACE(logging ? "logging" : "quiet");
    std::filesystem::remove_all(root);
    auto engine = make_engine(logging);
    zn::pool_port* pool = nullptr;
    ASSERT_EQ(code_of(engine->create_pool(root.c_str(), log.get(), &pool)), 0u);
    EXPECT_EQ(pool->operation_logging(), logging);  // before the open: the option
    ASSERT_EQ(code_of(pool->open(0, 0, log.get())), 0u);
    EXPECT_EQ(pool->operation_logging(), logging);
    const Bytes tag = store(pool, zn_pool_testing::random_bytes(5000, 2));
    char hex[ZN_BLOB_TAG_HEX_SIZE] = {};
    zn_blob_tag_bytes_to_hex(tag.data(), tag.size(), hex);
    std::string shown = hex;
    for (char& ch : shown) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string line = "Incrementing 1 BLOB " + shown + ".";
    for (bool log_increment : {true, false}) {
      SCOPED_TRACE(log_increment ? "asked" : "not asked");
      zn_pool_testing::Log session_log;
      zn::session_port* s = nullptr;
      ASSERT_EQ(code_of(pool->begin_session(session_log.get(), &s)), 0u);
      EXPECT_EQ(code_of(s->increment_reference_count(tag.data(), 1, false, log_increment, false,
                                                     nullptr)),
                0u);
      EXPECT_EQ(code_of(s->end()), 0u);
      EXPECT_EQ(session_log.text().find(line) != std::string::npos, logging && log_increment)
          << session_log.text();
    }
    EXPECT_EQ(code_of(pool->close(true, log.get())), 0u);
    pool->destroy();
  }
}

// The syncs of files under `directory` (which exist before) while `work`
// runs, through the crash seam's records, which name a synced file by its
// inode.
u64 syncs_under(const std::string& directory, const std::string& scratch,
                const std::function<void()>& work) {
  std::set<u64> inodes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) inodes.insert(st.st_ino);
  }
  EXPECT_FALSE(inodes.empty());
  const std::string path = scratch + "seam-records";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  const hx_seam_plan plan{0, HX_SEAM_FAIL_EIO, fd};
  hx_crash_seam_arm(&plan);
  work();
  hx_crash_seam_disarm();
  u64 syncs = 0;
  ::lseek(fd, 0, SEEK_SET);
  hx_seam_record_header h;
  while (::read(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h)) {
    if (h.op == HX_SEAM_SYNC && inodes.count(h.ino) != 0) syncs++;
    const u64 skip = h.path_length + h.path2_length + (h.op == HX_SEAM_WRITE ? h.length : 0);
    ::lseek(fd, static_cast<off_t>(skip), SEEK_CUR);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return syncs;
}

// A replication target that defers the BLOB tree's flush keeps its
// increments' flushes for the end of the session's transaction. Each
// header still goes to disk at once (a new head synced before the index
// names it), but without keep each increment then flushes the tree (its
// heap synced once more), with keep none does and the session's end
// flushes it once. Either way every reference counts.
TEST_F(LocalEngine, KeepDefersTheBlobTreeFlushToTheSessionsEnd) {
  zn_settings_set_integer(settings, ZN_SETTING_ReplicateDeferBlobTreeFlush, 1);
  auto engine = make_engine();
  zn::pool_port* pool = nullptr;
  ASSERT_EQ(code_of(engine->create_pool(root.c_str(), log.get(), &pool)), 0u);
  ASSERT_EQ(code_of(pool->open(0, 0, log.get())), 0u);
  const Bytes tag = store(pool, zn_pool_testing::random_bytes(5000, 3));
  u64 during[2] = {};
  u64 at_end[2] = {};
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "flush");
    zn::session_port* s = nullptr;
    ASSERT_EQ(code_of(pool->begin_session(log.get(), &s)), 0u);
    during[keep] = syncs_under(root + "blobs/", scratch.path(), [&] {
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(code_of(s->increment_reference_count(tag.data(), 1, false, false, keep, nullptr)),
                  0u);
    });
    at_end[keep] =
        syncs_under(root + "blobs/", scratch.path(), [&] { EXPECT_EQ(code_of(s->end()), 0u); });
  }
  EXPECT_EQ(during[false] - during[true], 3u);  // one flush per increment, none kept
  EXPECT_EQ(at_end[true], 1u);                  // the end's one flush
  EXPECT_EQ(at_end[false], 1u);
  zn::session_port* s = nullptr;
  ASSERT_EQ(code_of(pool->begin_session(log.get(), &s)), 0u);
  zn::blob_properties found;
  EXPECT_EQ(code_of(s->find_blob(tag.data(), &found)), 0u);
  EXPECT_EQ(found.reference_count, 7u);
  EXPECT_EQ(code_of(s->end()), 0u);
  EXPECT_EQ(code_of(pool->close(true, log.get())), 0u);
  pool->destroy();
}

}  // namespace zn_local_engine_test
}  // namespace
