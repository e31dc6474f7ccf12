// Test helpers of the BLOB tree (included by its tests only): a store's
// BLOB directory in a scratch folder with its settings, states and
// statistics; instances written straight into a chosen sub-tree; a
// sub-tree made corrupt through the path real damage takes; a tree with
// the pool's work queue, whose repair jobs bring corrupt sub-trees back;
// the names of the files below a directory, for golden layouts.
#ifndef ZARNEL_BLOB_ZN_BLOB_TREE_TESTING_H
#define ZARNEL_BLOB_ZN_BLOB_TREE_TESTING_H

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/datapath/hx_signature.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_work_queue.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace zn_blob_tree_testing {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;
using zn_blob_store_testing::tag_of;
using zn_blob_store_testing::text_of;

// Small sub-trees (the floors the settings rules accept). Hash tags use
// the collision-prone test hash, whose tags keep two bytes of an MD5: two
// different BLOBs under one tag are easy to find.
inline zn_settings* tree_settings(bool hash_tags, u32 maximum_sub_trees) {
  zn_settings* s = zn_blob_store_testing::small_settings();
  zn_settings_set_integer(s, ZN_SETTING_BLOBTag, hash_tags ? 1 : 2);
  // HashFunction's value for "collision".
  if (hash_tags) zn_settings_set_integer(s, ZN_SETTING_HashFunction, 7);
  zn_settings_set_integer(s, ZN_SETTING_BLOBTreeMaximumSubTrees, maximum_sub_trees);
  return s;
}

// The tag the store would give a BLOB of `content` under the collision
// hash (16 bytes).
inline Bytes hash_tag(const std::string& content) {
  Bytes t(16);
  signature* s = sg_create(sg_id_of_nickname("collision"));
  sg_whole(s, content.data(), content.size(), t.data());
  sg_destroy(s);
  return t;
}

// `count` blocklets of hash width 8 with lengths, 4096 bytes each, in
// cluster 1 + i; `seed` tells lists apart.
inline zn_blob_blocklet_list* list_of(u64 count, u8 seed = 0) {
  zn_blob_blocklet_list* l = zn_blob_blocklet_list_create(8, true);
  for (u64 i = 0; i < count; i++) {
    u8 hash[8];
    for (int b = 0; b < 8; b++) hash[b] = static_cast<u8>(i * 8 + b + seed);
    zn_blob_blocklet_list_add(l, 4096 * i, hash, 8, static_cast<u32>(1 + i), 0, 4096, 4096, 0);
  }
  return l;
}

// What an instance written by put() carries.
struct Instance {
  Bytes tag;
  u32 blob_count = 1;
  u32 blocklet_count = 1;
  u32 flags = 0;  // header flags besides "Support non-linear"
  u64 blocklets = 3;
  u8 seed = 0;                                // of its list
  u32 unique = 2, lowest = 10, highest = 20;  // cluster figures
};

// Names below `root` (directories with a trailing '/'), relative, sorted.
inline std::set<std::string> layout(const std::string& root, const std::string& rel = "") {
  std::set<std::string> names;
  DIR* d = opendir((root + "/" + rel).c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    const std::string path = root + "/" + rel + n;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      names.insert(rel + n + "/");
      for (const auto& inner : layout(root, rel + n + "/")) names.insert(inner);
    } else {
      names.insert(rel + n);
    }
  }
  closedir(d);
  return names;
}

// A store's BLOB directory in a scratch folder and the pool services the
// tree takes.
class TreeFixture : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    blob_dir_ = dir_ + "/blobs/";
    states_ = zn_states_create();
    statistics_ = zn_statistics_create();
  }
  void TearDown() override {
    // As a pool closes: the queue ends (waiting for the repairs, which
    // block its termination) before the tree goes.
    if (queue_ != nullptr) {
      if (queue_->active) zn_work_queue_terminate(queue_, log_.get());
      zn_work_queue_destroy(queue_);
      queue_ = nullptr;
    }
    if (tree_ != nullptr) zn_blob_tree_destroy(tree_, log_.get());
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    if (states_ != nullptr) zn_states_destroy(states_);
    if (statistics_ != nullptr) zn_statistics_destroy(statistics_);
    tree_ = nullptr;
    settings_ = nullptr;
    states_ = nullptr;
    statistics_ = nullptr;
    hx_disk_test::ScratchTest::TearDown();
  }

  // A tree of `n` sub-trees made on disk, created and opened.
  void make(u32 n, bool hash_tags, u32 maximum = 4) {
    settings_ = tree_settings(hash_tags, maximum);
    ASSERT_EQ(code_of(zn_blob_tree_create_on_disk(blob_dir_.c_str(), n, settings_, states_,
                                                  log_.get(), statistics_)),
              0u);
    ASSERT_EQ(code_of(create_tree()), 0u);
    ASSERT_EQ(code_of(zn_blob_tree_open(tree_, log_.get())), 0u);
  }

  // make() with a work queue of `threads` workers throttled to `percent`
  // (0: nothing runs until the percent is raised), whose repair jobs take
  // 16 heap blocks per batch. The queue logs into log_: read it only
  // after zn_blob_tree_wait_repairs.
  void make_with_queue(u32 n, u32 maximum, i64 threads, i64 percent = 100) {
    settings_ = tree_settings(false, maximum);
    zn_settings_set_integer(settings_, ZN_SETTING_WorkQueueThreadCount, threads);
    zn_settings_set_integer(settings_, ZN_SETTING_WorkQueueThrottlePercent, percent);
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBTreeRepairBatchBlocks, 16);
    ASSERT_EQ(code_of(zn_work_queue_create(settings_, statistics_, log_.get(), &queue_)), 0u);
    ASSERT_EQ(code_of(zn_blob_tree_create_on_disk(blob_dir_.c_str(), n, settings_, states_,
                                                  log_.get(), statistics_)),
              0u);
    ASSERT_EQ(code_of(create_tree()), 0u);
    ASSERT_EQ(code_of(zn_blob_tree_open(tree_, log_.get())), 0u);
  }

  u64 create_tree() {
    return zn_blob_tree_create(&tree_, queue_, 0, log_.get(),
                               zn_settings_get_hash_function(settings_), blob_dir_.c_str(),
                               settings_, statistics_, states_, ZN_BLOB_TREE_SPACE_RECORDS);
  }

  // Writes an instance straight into sub-tree `sub`; its serial number.
  u32 put(u32 sub, const Instance& in) {
    zn_blob_header* h = zn_blob_header_create(settings_);
    zn_blob_header_set_tag(h, in.tag.data());
    zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
    for (u32 f = 1; f != 0 && f <= ZN_BLOB_FLAG_REFERENCES_REQUIRED; f <<= 1) {
      if ((in.flags & f) != 0) zn_blob_header_set_flag(h, nullptr, f, true);
    }
    if ((in.flags & (ZN_BLOB_FLAG_CANCELLED | ZN_BLOB_FLAG_PARTIAL)) != 0) {
      // Setting either flag zeroes the tag: a cancelled BLOB lives there.
      zn_blob_header_set_tag(h, Bytes(16, 0).data());
    }
    zn_blob_header_set_clusters(h, in.unique, in.lowest, in.highest);
    zn_blob_header_set_reference_counts(h, in.blob_count, in.blocklet_count);
    zn_blob_blocklet_list* l = list_of(in.blocklets, in.seed);
    for (u64 i = 0; i < in.blocklets; i++) zn_blob_header_add_blocklet(h, 4096 * i, 0, 4096, 4096);
    zn_blob_store* s = nullptr;
    const u64 es = zn_blob_bplus_tree_create_blob(tree_->sub_trees[sub], h, l, nullptr, &s);
    EXPECT_EQ(es_code_or_zero(es), 0u) << text_of(es);
    const u32 serial = zn_blob_header_get_serial_number(h);
    zn_blob_bplus_tree_free_blob_store(s);
    zn_blob_blocklet_list_destroy(l);
    zn_blob_header_destroy(h);
    return serial;
  }

  // Damage met in sub-tree `sub` the way an operation meets it: the
  // sub-tree records a corruption code and reports it to the tree.
  void corrupt(u32 sub) {
    zn_blob_bplus_tree* t = tree_->sub_trees[sub];
    ASSERT_EQ(code_of(zn_blob_bplus_tree_lock(t, ZN_BLOB_TREE_EXCLUSIVE, log_.get())), 0u);
    const u64 es = zn_blob_bplus_tree_classify(
        t, es_create(ZN_BLOB_CORRUPTION_DATA, "damage planted by the test"), ZN_BLOB_TREE_IN_USE,
        log_.get());
    EXPECT_EQ(code_of(zn_blob_bplus_tree_finish(t, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH,
                                                nullptr, es, log_.get())),
              ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  }

  std::string blob_dir_;
  zn_settings* settings_ = nullptr;
  zn_states* states_ = nullptr;
  zn_statistics* statistics_ = nullptr;
  hx_disk_test::CapturedLog log_;
  zn_work_queue* queue_ = nullptr;  // make_with_queue's, or NULL
  zn_blob_tree* tree_ = nullptr;
};

}  // namespace zn_blob_tree_testing

#endif
