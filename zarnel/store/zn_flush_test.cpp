// Flushing a pool by mask: the names and texts of masks, the fixed order of
// the steps and their progress lines, what the states and statistics steps
// write, and that a failing step does not stop the later ones.
#include "zarnel/store/zn_flush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_access.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_store_rig_testing.h"

namespace {
namespace zn_flush_test {

std::string type_text(u32 mask) {
  rope* text = zn_flush_type_text(mask);
  std::string out = rope_cstr(text);
  rope_destroy(text);
  return out;
}

// Code and innermost message of an error stack, which is freed.
struct Outcome {
  u32 code;
  std::string first;
  bool operator==(const Outcome&) const = default;
};
Outcome outcome(u64 es) {
  if (es == 0) return {0, ""};
  Outcome o{es_code(es), es_message(es, 0)};
  es_free(es);
  return o;
}

// The progress lines, in order.
std::vector<std::string> information_of(const hx_disk_test::CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.first == LOG_INFORMATION) out.push_back(line.second);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(ZnFlushType, TextOfMasks) {
  const struct {
    u32 mask;
    const char* text;
  } cases[] = {
      {0, ""},
      {12, "States, Statistics"},
      {ZN_FLUSH_ALL, "All"},
      {1024 + 1, "Blob Tree, Blob Tree All"},
      {32 + 128, "Secondary Cluster Cache, Reference Count Journal"},
      {ZN_FLUSH_ALL + 1,
       "Blob Tree, Index, States, Statistics, Cluster Table, Cluster Header Index, "
       "Cluster Cache, Cluster Queue, Blob Tree All"},
      {0x7FF,
       "Blob Tree, Index, States, Statistics, Cluster Table, Secondary Cluster Cache, "
       "Cluster Header Index, Reference Count Journal, Cluster Cache, Cluster Queue, "
       "Blob Tree All"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_text(c.mask), c.text) << c.mask;
}

TEST(ZnFlushType, BadBitsAndMasksAreFatal) {
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { zn_flush_type_name(0); }, "Invalid flush type  0."},
      {[] { zn_flush_type_name(3); }, "Invalid flush type  3."},
      {[] { zn_flush_type_name(2048); }, "Invalid flush type  2048."},
      {[] { rope_destroy(zn_flush_type_text(2048)); }, "Unknown flush type: 2048."},
      {[] { zn_flush_check_type(0x80000000); }, "Unknown flush type: 2147483648."},
  };
  for (const auto& c : cases) EXPECT_EQ(hx::assertion_message(c.call), c.message);
  EXPECT_EQ(hx::assertion_message([] { zn_flush_check_type(0x7FF); }), "");
}

// A pool object with its states and statistics over a scratch root; every
// other structure is absent, which the flush skips.
class ZnFlush : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::MemoryScratchTest::SetUp();
    if (dir_.empty()) return;
    file_initialise();
    root_ = dir_ + "/pool/";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "admin").c_str(), 0755), 0);
    pool_ = zn_zarnel_create(root_.c_str());
    pool_->states = zn_states_create();
    pool_->statistics = zn_statistics_create();
  }
  void TearDown() override {
    if (pool_ != nullptr) {
      zn_states_destroy(pool_->states);
      zn_statistics_destroy(pool_->statistics);
      zn_zarnel_destroy(pool_);
    }
    hx_disk_test::MemoryScratchTest::TearDown();
  }
  std::string states_file() const { return rope_cstr(pool_->states_file); }
  std::string statistics_file() const { return rope_cstr(pool_->statistics_file); }
  std::vector<std::string> information() const { return information_of(log_); }

  std::string root_;
  zn_zarnel* pool_ = nullptr;
  hx_disk_test::CapturedLog log_;
};

TEST_F(ZnFlush, ReferenceCountJournalIsUnsupportedYetStatisticsAreWritten) {
  EXPECT_EQ(outcome(zn_flush_structures(pool_, 128 + 8, false, log_.get(), false)),
            (Outcome{ZN_ERROR_NOT_SUPPORTED, "Reference count journal is unsupported."}));
  EXPECT_TRUE(exists(statistics_file()));
  EXPECT_FALSE(exists(states_file()));
}

TEST_F(ZnFlush, UnchangedStatesWriteNothing) {
  EXPECT_EQ(zn_flush_structures(pool_, ZN_FLUSH_STATES, false, log_.get(), false), 0u);
  EXPECT_FALSE(exists(states_file()));
  // A change is what makes the flush write, once.
  zn_states_set(pool_->states, ZN_STATES_INTEGRITY_TAG, 5);
  ASSERT_EQ(zn_flush_structures(pool_, ZN_FLUSH_STATES, false, log_.get(), false), 0u);
  ASSERT_TRUE(exists(states_file()));
  ASSERT_EQ(unlink(states_file().c_str()), 0);
  EXPECT_EQ(zn_flush_structures(pool_, ZN_FLUSH_STATES, false, log_.get(), false), 0u);
  EXPECT_FALSE(exists(states_file()));
}

// Every bit set: each step framed by its lines in the fixed order; the two
// unsupported steps fail, the first of them is the result.
TEST_F(ZnFlush, VerboseLinesFollowTheFixedOrder) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "emptying" : "flushing");
    hx_disk_test::CapturedLog log;
    EXPECT_EQ(outcome(zn_flush_structures(pool_, 0x7FF, empty, log.get(), true)),
              (Outcome{ZN_ERROR_NOT_SUPPORTED, "Reference count journal is unsupported."}));
    const std::string verb = empty ? "Emptying" : "Flushing";
    std::vector<std::string> expected;
    for (const char* step : {"Blob Tree All", "Index", "States", "Statistics",
                             "Reference Count Journal", "Cluster Cache", "Secondary Cluster Cache",
                             "Cluster Table", "Cluster Header Index", "Cluster Queue"}) {
      expected.push_back(verb + " \"" + step + "\" ...");
      const bool unsupported = std::string(step) == "Reference Count Journal" ||
                               std::string(step) == "Secondary Cluster Cache";
      expected.push_back(unsupported ? "Flush failed." : "Flushed.");
    }
    EXPECT_EQ(information_of(log), expected);
  }
}

TEST_F(ZnFlush, BlobTreeStepIsNamedByItsBit) {
  ASSERT_EQ(zn_flush_structures(pool_, ZN_FLUSH_BLOB_TREE, false, log_.get(), true), 0u);
  EXPECT_EQ(information(), (std::vector<std::string>{"Flushing \"Blob Tree\" ...", "Flushed."}));
}

TEST_F(ZnFlush, QuietWithoutVerbose) {
  ASSERT_EQ(zn_flush_structures(pool_, ZN_FLUSH_STATES, false, log_.get(), false), 0u);
  EXPECT_TRUE(information().empty());
}

// The statistics file cannot be written (a directory holds its name): the
// states after it are still saved, and its error, the first, is the result.
TEST_F(ZnFlush, FailingStepDoesNotStopTheLaterOnes) {
  ASSERT_EQ(mkdir(statistics_file().c_str(), 0755), 0);
  zn_states_set(pool_->states, ZN_STATES_INTEGRITY_TAG, 5);
  const u64 es = zn_flush_structures(pool_, 8 + 4 + 128, false, log_.get(), true);
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  es_free(es);
  EXPECT_TRUE(exists(states_file()));
  EXPECT_EQ(information(),
            (std::vector<std::string>{
                "Flushing \"States\" ...", "Flushed.", "Flushing \"Statistics\" ...",
                "Flush failed.", "Flushing \"Reference Count Journal\" ...", "Flush failed."}));
}

TEST_F(ZnFlush, StatisticsAreSavedOnlyOnceMovedFarEnough) {
  EXPECT_EQ(zn_flush_statistics_if_changed(pool_, log_.get()), 0u);
  EXPECT_FALSE(exists(statistics_file()));
  zn_statistics_add(pool_->statistics, nullptr, ZN_STAT_DISK, ZN_STATISTICS_SAVE_THRESHOLD + 1);
  EXPECT_EQ(zn_flush_statistics_if_changed(pool_, log_.get()), 0u);
  EXPECT_TRUE(exists(statistics_file()));
}

// A real pool: the store-path rig's (index, cluster cache with its writer
// threads, master journal, access object) with a BLOB tree of its own.
class ZnFlushThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    zn_session_testing::start_halvex();
    ASSERT_EQ(rig_.open({}), "");
    zn_zarnel* pool = rig_.pool();
    const char* blobs = rope_cstr(pool->blob_dir);
    ASSERT_EQ(zn_view_testing::take_text(zn_blob_tree_create_on_disk(
                  blobs, 1, pool->settings, pool->states, rig_.log(), pool->statistics)),
              "");
    ASSERT_EQ(
        zn_view_testing::take_text(zn_blob_tree_create(
            &tree_, nullptr, 0, rig_.log(), zn_settings_get_hash_function(pool->settings), blobs,
            pool->settings, pool->statistics, pool->states, ZN_BLOB_TREE_SPACE_RECORDS)),
        "");
    ASSERT_EQ(zn_view_testing::take_text(zn_blob_tree_open(tree_, rig_.log())), "");
    pool->blob_tree = tree_;
  }
  void TearDown() override {
    if (tree_ != nullptr) {
      rig_.pool()->blob_tree = nullptr;
      zn_blob_tree_destroy(tree_, rig_.log());
    }
    EXPECT_EQ(rig_.close(), "");
  }
  zn_zarnel* pool() { return rig_.pool(); }
  // The flush's own progress lines so far, in order.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& line : rig_.captured().lines()) {
      const std::string& text = line.second;
      if (line.first == LOG_INFORMATION &&
          (text.rfind("Flushing \"", 0) == 0 || text.rfind("Emptying \"", 0) == 0 ||
           text == "Flushed." || text == "Flush failed."))
        out.push_back(text);
    }
    return out;
  }

  zn_view_testing::StorePool rig_;
  zn_blob_tree* tree_ = nullptr;
};

// Random blocklets of 1500 to 3000 bytes: forty fill a 64 KiB cluster and
// spill into the next.
std::vector<std::vector<u8>> random_blocklets(u32 count, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<u8>> out(count);
  for (auto& data : out) {
    data.resize(1500 + rng() % 1501);
    for (u8& byte : data) byte = static_cast<u8>(rng());
  }
  return out;
}

// Clusters changed by stores and not yet written are written by a flush of
// All; emptying then drops what the caches hold, and every blocklet still
// reads back, now from disk.
TEST_F(ZnFlushThreads, AllWritesWhatTheStoresChangedAndEmptyingLosesNothing) {
  const auto blocklets = random_blocklets(48, 7);
  zn_view_testing::StoreStream stream(rig_);
  ASSERT_EQ(stream.open_error(), "");
  std::set<u32> clusters;
  for (const auto& data : blocklets) {
    const zn_blocklet_hash hash = rig_.hash(data.data(), data.size());
    zn_parsed_blocklet blocklet{};
    zn_parsed_blocklet_initialise_checked(&blocklet, data.data(), data.size(), 0, data.size(),
                                          data.size(), 0, 0, 0, hash.bytes, hash.width);
    zn_view_testing::StoreStream::Stored stored;
    ASSERT_EQ(zn_view_testing::take_text(stream.store(&blocklet, &stored)), "");
    clusters.insert(stored.cluster);
  }
  ASSERT_GE(clusters.size(), 2u);
  zn_cluster_cache* cache = pool()->cluster_cache;
  // The last cluster is still the stream's open one: changed in the cache,
  // no write of it queued (the full ones may be written already).
  ASSERT_FALSE(zn_cluster_cache_is_cluster_settled(cache, *clusters.rbegin()));

  const u32 mask = ZN_FLUSH_ALL | ZN_FLUSH_BLOB_TREE;
  ASSERT_EQ(zn_view_testing::take_text(zn_flush_structures(pool(), mask, false, rig_.log(), true)),
            "");
  for (u32 c : clusters) EXPECT_TRUE(zn_cluster_cache_is_cluster_settled(cache, c)) << c;
  EXPECT_EQ(access(rope_cstr(pool()->statistics_file), F_OK), 0);
  std::vector<std::string> expected;
  for (const char* step : {"Blob Tree All", "Index", "States", "Statistics", "Cluster Cache",
                           "Cluster Table", "Cluster Header Index", "Cluster Queue"}) {
    expected.push_back(std::string("Flushing \"") + step + "\" ...");
    expected.push_back("Flushed.");
  }
  EXPECT_EQ(progress(), expected);

  ASSERT_EQ(zn_view_testing::take_text(zn_flush_structures(pool(), mask, true, rig_.log(), false)),
            "");
  for (const auto& data : blocklets) {
    const zn_blocklet_hash hash = rig_.hash(data.data(), data.size());
    zn_view_testing::StoreStream::Found found;
    ASSERT_EQ(zn_view_testing::take_text(stream.find(hash.bytes, &found)), "");
    ASSERT_TRUE(found.found);
    EXPECT_EQ(found.data, data);
  }
  EXPECT_EQ(zn_view_testing::take_text(stream.close()), "");
}

// The pool flush takes a shared-read grant of the transaction for the
// flush and gives it back, also when a step fails; a transaction already
// in an operation is refused and keeps its grant.
TEST_F(ZnFlushThreads, PoolFlushRunsInsideAnOperationOfTheTransaction) {
  zn_transaction* t = nullptr;
  ASSERT_EQ(zn_view_testing::take_text(zn_transaction_create(pool(), rig_.log(), &t)), "");
  EXPECT_EQ(zn_flush_pool(t, ZN_FLUSH_STATES | ZN_FLUSH_STATISTICS, false, rig_.log()), 0u);
  EXPECT_FALSE(zn_transaction_in_operation(t));
  EXPECT_TRUE(zn_transaction_is_read_only(t));
  EXPECT_EQ(progress(), (std::vector<std::string>{"Flushing \"States\" ...", "Flushed.",
                                                  "Flushing \"Statistics\" ...", "Flushed."}));

  // A directory where the statistics file goes: the step fails.
  const std::string statistics = rope_cstr(pool()->statistics_file);
  ASSERT_EQ(unlink(statistics.c_str()), 0);
  ASSERT_EQ(mkdir(statistics.c_str(), 0755), 0);
  u64 es = zn_flush_pool(t, ZN_FLUSH_STATISTICS, false, rig_.log());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error flushing the Zarnel.");
  es_free(es);
  EXPECT_FALSE(zn_transaction_in_operation(t));
  ASSERT_EQ(rmdir(statistics.c_str()), 0);

  ASSERT_EQ(zn_transaction_start_operation(t, rig_.log(), ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
                                           ZN_ACCESS_WAIT),
            0u);
  es = zn_flush_pool(t, ZN_FLUSH_STATES, false, rig_.log());
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_CALL_ORDER);
  EXPECT_STREQ(es_message(es, es_count(es) - 1), "Error flushing the Zarnel.");
  es_free(es);
  EXPECT_TRUE(zn_transaction_in_operation(t));
  zn_transaction_finish_operation(t);
  EXPECT_EQ(zn_view_testing::take_text(zn_transaction_destroy(t, rig_.log())), "");
}

}  // namespace zn_flush_test
}  // namespace
