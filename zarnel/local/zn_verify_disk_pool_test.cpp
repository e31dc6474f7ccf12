// The disk statistic across repository verifies on a pool on disk (the
// pool rig, small profile). The store counts what it writes; the
// statistics stage counts each cluster as cached; the cluster tree verify
// counts each cluster as read back from its header. A second verify pair
// after a quiet store must find all three agreeing:
// - a cluster that a Full verify's recount compacts (orphans of a BLOB
//   dropped from the tree, beside a kept BLOB's blocklets) is rewritten
//   padded to the transfer size, and its header must say so; a cluster
//   read back after a reopen counts its body file's length;
// - a cluster whose body cannot be read (cut short on disk) counts the
//   length its header names in both walks, not nothing in the one that
//   failed to read it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/maint/zn_verify.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/view/zn_cluster_view.h"

namespace zn_verify_disk_pool_test {

using zn_pool_testing::Bytes;
using zn_pool_testing::code_of;
using zn_pool_testing::has;
using zn_pool_testing::random_bytes;
using zn_pool_testing::text_of;

// Two BLOBs of 24 KiB share the first 64 KiB cluster.
class VerifyDiskPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zn_pool_testing::start_halvex());
    ASSERT_TRUE(scratch_.ok());
    ASSERT_EQ(zn_pool_testing::create_and_open(
                  scratch_.pool_root("p"), log_.get(),
                  [](zn_settings* s) {
                    zn_settings_set_integer(s, ZN_SETTING_VerifyBlockletsThreadCount, 1);
                  },
                  &pool_),
              "");
    first_ = store(random_bytes(24 * 1024, 1));
    store(random_bytes(24 * 1024, 2));
  }
  void TearDown() override {
    if (pool_ && pool_->is_open()) {
      EXPECT_EQ(text_of(pool_->close(true, log())), "");
    }
  }

  zn_zarnel* p() const { return pool_->get(); }
  log_object* log() const { return log_.get(); }

  Bytes store(const Bytes& data) {
    Bytes tag;
    EXPECT_EQ(text_of(zn_pool_testing::store_blob(p(), data, &tag, log())), "");
    return tag;
  }

  void drop_from_tree(const Bytes& tag) {
    zn_blob_tree* tree = zn_zarnel_get_blob_tree(p());
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_find_blob(tree, tag.data(), ZN_BLOB_LOCK_DELETE, 0,
                                             ZN_BLOB_TREE_FAIL_UNAVAILABLE, log(), nullptr, &blob)),
              0u);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(code_of(zn_blob_tree_delete_blob(tree, blob, log())), 0u);
    zn_blob_destroy(blob);
  }

  // The first BLOB leaves the tree with its references left behind: its
  // blocklets are orphans in the middle of the cluster, and a recount
  // compacts them out of it, a body rewritten shorter at a length no
  // multiple of the 512-byte transfer size.
  void orphan_the_first() { drop_from_tree(first_); }

  // The body file of cluster `number`.
  std::string body_file(u32 number) {
    zn_cluster_body_tree* tree = nullptr;
    EXPECT_EQ(code_of(zn_cluster_cache_get_body_tree(zn_zarnel_get_cluster_cache(p()), &tree)), 0u);
    if (tree == nullptr) return "";
    rope* path = zn_cluster_body_tree_get_path(tree, number);
    const std::string file = rope_cstr(path);
    rope_destroy(path);
    return file;
  }

  // A verify in a session of its own, ended (so flushed) after: its status,
  // or its error's text.
  std::string verify(u32 mask) {
    zn_pool_testing::Session s(p(), log());
    u64 es = s.begin();
    u32 status = 99;
    if (es == 0) es = zn_verify_repository(s.transaction(), log(), mask, false, nullptr, &status);
    es = es_merge(es, s.end());
    return es != 0 ? text_of(es) : "status " + std::to_string(status);
  }

  // The log's text since the last call.
  std::string new_log() {
    const std::string all = log_.text();
    const std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;
  std::unique_ptr<zn_pool_testing::Pool> pool_;
  Bytes first_;
  size_t seen_ = 0;
};

// The campaigns' check after a quiet store: Full then statistics, twice.
// The first Full's recount compacts the orphans; the statistics stage
// after it sees the rewritten cluster cached, the second Full reads it
// back from its header. Neither second run may correct a statistic.
TEST_F(VerifyDiskPool, ASecondVerifyPairAgreesWithTheFirst) {
  orphan_the_first();
  new_log();
  EXPECT_EQ(verify(ZN_VERIFY_DEPTH_FULL), "status 0");
  ASSERT_TRUE(has(new_log(), "orphan blocklets")) << "the fixture compacted nothing";
  EXPECT_EQ(verify(ZN_VERIFY_STATISTICS), "status 0");
  const i64 disk = zn_statistics_get(zn_zarnel_get_statistics(p()), ZN_STAT_DISK);
  new_log();
  EXPECT_EQ(verify(ZN_VERIFY_DEPTH_FULL), "status 0");
  EXPECT_EQ(verify(ZN_VERIFY_STATISTICS), "status 0");
  const std::string second = new_log();
  EXPECT_FALSE(has(second, "Fixed.")) << second;
  EXPECT_EQ(zn_statistics_get(zn_zarnel_get_statistics(p()), ZN_STAT_DISK), disk);
}

// After the compaction and a clean close, every cluster read back from
// its header counts what its body file holds: the figure the disk
// statistic is made of is the bytes on disk.
TEST_F(VerifyDiskPool, AClusterReadBackCountsItsBodyFilesLength) {
  orphan_the_first();
  new_log();
  EXPECT_EQ(verify(ZN_VERIFY_DEPTH_FULL), "status 0");
  ASSERT_TRUE(has(new_log(), "orphan blocklets")) << "the fixture compacted nothing";
  ASSERT_EQ(text_of(pool_->close(true, log())), "");
  ASSERT_EQ(text_of(pool_->open(log())), "");

  zn_pool_testing::Session s(p(), log());
  ASSERT_EQ(text_of(s.begin()), "");
  zn_cluster_view* view = zn_transaction_get_cluster_view(s.transaction());
  const u32 highest = zn_cluster_view_get_highest_cluster_number(view);
  ASSERT_GE(highest, 1u);
  for (u32 n = 1; n <= highest; n++) {
    zn_cluster* c = nullptr;
    ASSERT_EQ(code_of(zn_cluster_view_check_out(view, log(), n, 0, &c)), 0u);
    if (c == nullptr) continue;
    const u64 stored = zn_cluster_get_stored_body_length(c);
    ASSERT_EQ(code_of(zn_cluster_view_check_in(view, c, 0)), 0u);
    const std::string file = body_file(n);
    const u64 on_disk = zn_pool_testing::path_exists(file)
                            ? static_cast<u64>(zn_pool_testing::file_bytes(file).size())
                            : 0;
    EXPECT_EQ(stored, on_disk) << "cluster " << n << " (" << file << ")";
  }
  EXPECT_EQ(text_of(s.end()), "");
}

// The cluster's body cut to half on disk, read after a reopen: the tree
// verify salvages what is left and reports the pool Corrupt. Both walks
// then count the length the salvaged header names, so the second pair
// corrects no disk figure.
TEST_F(VerifyDiskPool, AnUnreadableBodyCountsAsItsHeaderSaysInBothWalks) {
  const std::string file = body_file(1);
  ASSERT_EQ(text_of(pool_->close(true, log())), "");
  const Bytes body = zn_pool_testing::file_bytes(file);
  ASSERT_GT(body.size(), 2u) << file;
  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(body.size() / 2)), 0);
  ASSERT_EQ(text_of(pool_->open(log())), "");

  new_log();
  EXPECT_EQ(verify(ZN_VERIFY_DEPTH_FULL), "status 1");
  EXPECT_EQ(verify(ZN_VERIFY_STATISTICS), "status 0");
  ASSERT_TRUE(has(new_log(), "Cluster 1 contains corrupt data")) << "the fixture damaged nothing";
  EXPECT_EQ(verify(ZN_VERIFY_DEPTH_FULL), "status 1");
  EXPECT_EQ(verify(ZN_VERIFY_STATISTICS), "status 0");
  const std::string second = new_log();
  EXPECT_FALSE(has(second, "Statistic ZN_STAT_DISK")) << second;
}

}  // namespace zn_verify_disk_pool_test
