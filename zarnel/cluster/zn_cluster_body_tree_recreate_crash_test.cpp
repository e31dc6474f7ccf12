// A leaf chain vanishing under a running body tree, under the crash seam.
// The store holds the bodies of clusters 1-8 (F = 4, D = 3: leaves
// 02_0000/01_0000 and 01_0001). A tree opens over it, the whole chain
// 02_0000 is deleted beneath it, and the tree writes new bodies for
// clusters 5-8 (5 and 6 plainly, 7 and 8 the safe way, through their
// temporary names): the first write finds its directory missing, restores
// the chain and writes again. The run is killed, failed with EIO or
// ENOSPC, or cut off by a power cut at each of its file operations in
// turn. On reopen the tree opens without an assertion, its highest cluster
// is at most 8, every body reads as its old bytes, its new bytes or
// nothing, and writing 5-8 again succeeds and reads back.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree.h"
#include "zarnel/cluster/zn_cluster_body_tree_testing.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/settings/zn_settings.h"
#include "testsupport/scratch_dir.h"

namespace {
namespace zn_cluster_body_tree_recreate_crash_test {

using Bytes = std::vector<u8>;

constexpr u64 kLength = 4096;  // every body's length
constexpr u32 kClusters = 8;
constexpr u32 kFirstRewritten = 5;

// The bytes of a body: its cluster and generation in every byte pair.
Bytes content(u32 cluster, u8 generation) {
  Bytes b(kLength);
  for (u64 i = 0; i < kLength; i++)
    b[i] = static_cast<u8>(i % 2 == 0 ? cluster : generation + (i % 251));
  return b;
}

// "" for success, else the error's text; frees it.
std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string text = es_text(es, 1);
  es_free(es);
  return text;
}

class BodyTreeRecreateCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    file_initialise();
    zn_cluster_body_tree_testing::apply_shape(settings_,
                                              zn_cluster_body_tree_testing::Shape::kSmall);
    // Names and entries are what is tested: buffered writes, so that a
    // memory-backed scratch (no direct I/O there) spares the disk's syncs.
    zn_settings_set_integer(settings_, ZN_SETTING_DirectIO, 0);
    char shm[] = "/dev/shm/zn_body_recreate_XXXXXX";
    std::string tmp = test_scratch::path("zn_body_recreate_XXXXXX");
    const char* made = mkdtemp(shm);
    if (made == nullptr) made = mkdtemp(tmp.data());
    ASSERT_NE(made, nullptr);
    scratch_ = made;
    root_ = scratch_ + "/store";
    const u64 es = hx_quarantine_create(nullptr, 0, (scratch_ + "/quarantine").c_str(), 1 << 30,
                                        HX_QUARANTINE_EVENTS_UNLIMITED, &quarantine_);
    ASSERT_EQ(text_of(es), "");
  }
  void TearDown() override {
    if (quarantine_ != nullptr) hx_quarantine_destroy(quarantine_);
    zn_states_destroy(states_);
    zn_statistics_destroy(statistics_);
    zn_settings_destroy(settings_);
    if (!scratch_.empty()) hx_disk_test::remove_tree(scratch_);
  }

  u64 open(zn_cluster_body_tree** tree) {
    *tree = nullptr;
    const std::string root = root_ + "/";
    const u64 es = zn_cluster_body_tree_create_directory(statistics_, nullptr, root.c_str());
    if (es != 0) return es;
    return zn_cluster_body_tree_create(tree, quarantine_, nullptr, settings_, states_, statistics_,
                                       root.c_str());
  }

  static u64 write(zn_cluster_body_tree* tree, u32 cluster, u8 generation, bool temporary) {
    zn_cluster_body* body = nullptr;
    u64 es = zn_cluster_body_create_sized(nullptr, "TEST", kLength, &body);
    if (es != 0) return es;
    const Bytes bytes = content(cluster, generation);
    std::copy(bytes.begin(), bytes.end(), zn_cluster_body_get_data(body));
    i64 change = static_cast<i64>(kLength);
    es = zn_cluster_body_tree_write(tree, nullptr, cluster, body, temporary, &change);
    // A safe write's two halves, with nothing between them here.
    if (es == 0 && temporary) es = zn_cluster_body_tree_replace(tree, nullptr, cluster);
    zn_cluster_body_destroy(body);
    return es;
  }

  static Bytes read(zn_cluster_body_tree* tree, u32 cluster) {
    zn_cluster_body* body = zn_cluster_body_create();
    EXPECT_EQ(text_of(zn_cluster_body_tree_read(tree, nullptr, cluster, body)), "");
    const u8* data = zn_cluster_body_get_data(body);
    Bytes out(data, data + zn_cluster_body_get_size(body));
    zn_cluster_body_destroy(body);
    return out;
  }

  // Before the run: bodies 1-8 of generation 1, their entries synced.
  void setup() {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    zn_cluster_body_tree* tree = nullptr;
    ASSERT_EQ(text_of(open(&tree)), "");
    ASSERT_EQ(text_of(zn_cluster_body_tree_prepare(tree, nullptr, kClusters)), "");
    for (u32 c = 1; c <= kClusters; c++) ASSERT_EQ(text_of(write(tree, c, 1, false)), "") << c;
    ASSERT_EQ(text_of(zn_cluster_body_tree_destroy(tree, nullptr, true)), "");
  }

  // The child. 0 when every step returned success; 1 when opening failed,
  // 2 when the chain's deletion did, 3 when a write did, 4 the closing sync.
  int work() {
    zn_cluster_body_tree* tree = nullptr;
    u64 es = open(&tree);
    if (es != 0) return es_free(es), 1;
    int result = 0;
    // Through the file layer, so that the harness sees it (a power cut may
    // bring the chain back).
    es = zn_wrap_file_delete(statistics_, nullptr, 0, 1,
                             (root_ + "/cluster_bodies/02_0000").c_str(), FT_DIRECTORY, false);
    if (es != 0) result = 2;
    for (u32 c = kFirstRewritten; c <= kClusters && es == 0; c++) {
      es = write(tree, c, 2, c >= 7);
      if (es != 0) result = 3;
    }
    if (es != 0) es_free(es);
    es = zn_cluster_body_tree_destroy(tree, nullptr, result == 0);
    if (es != 0) {
      es_free(es);
      if (result == 0) result = 4;
    }
    return result;
  }

  void check(const hx_crash::Outcome& out) {
    SCOPED_TRACE("k " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    zn_cluster_body_tree* tree = nullptr;
    ASSERT_EQ(text_of(open(&tree)), "");
    EXPECT_LE(zn_cluster_body_tree_get_highest_cluster(tree), kClusters);
    for (u32 c = 1; c <= kClusters; c++) {
      SCOPED_TRACE(c);
      const Bytes now = read(tree, c);
      const bool rewritten = c >= kFirstRewritten;
      EXPECT_TRUE(now.empty() || now == content(c, 1) || (rewritten && now == content(c, 2)))
          << now.size() << " bytes";
      // A run that returned success left the new bodies and no old ones.
      if (out.completed && out.result == 0 && out.fault != HX_SEAM_POWER_CUT) {
        EXPECT_EQ(now, rewritten ? content(c, 2) : Bytes());
      }
    }
    // The store carries on: the directories are prepared (or restored) and
    // the bodies written again.
    ASSERT_EQ(text_of(zn_cluster_body_tree_prepare(tree, nullptr, kClusters)), "");
    for (u32 c = kFirstRewritten; c <= kClusters; c++) {
      EXPECT_EQ(text_of(write(tree, c, 3, c % 2 == 0)), "") << c;
      EXPECT_EQ(read(tree, c), content(c, 3)) << c;
    }
    EXPECT_EQ(text_of(zn_cluster_body_tree_destroy(tree, nullptr, true)), "");
  }

  std::string scratch_, root_;
  zn_settings* settings_ = zn_settings_create();
  zn_states* states_ = zn_states_create();
  zn_statistics* statistics_ = zn_statistics_create();
  hx_quarantine* quarantine_ = nullptr;
};

TEST_F(BodyTreeRecreateCrash, AChainVanishedUnderWritesIsRestoredWhereverTheRunEnds) {
  for (hx_seam_fault fault :
       {HX_SEAM_EXIT, HX_SEAM_FAIL_EIO, HX_SEAM_FAIL_ENOSPC, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    const u64 operations = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    // The deletion, the chain's two directories and their syncs, and four
    // writes at the least.
    EXPECT_GT(operations, 9u);
  }
}

}  // namespace zn_cluster_body_tree_recreate_crash_test
}  // namespace
