// The BLOB tree: its layout on disk (made new, and moved from the single
// directory of old stores), where new BLOBs go, which instance a find
// picks, what a query sums, how an insert matches a new BLOB against the
// instances of its tag, and how an unavailable sub-tree stops a delete.
#include "zarnel/blob/zn_blob_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_mutex.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_tree_testing.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"

namespace {
namespace zn_blob_tree_test {

using zn_blob_tree_testing::Bytes;
using zn_blob_tree_testing::code_of;
using zn_blob_tree_testing::hash_tag;
using zn_blob_tree_testing::Instance;
using zn_blob_tree_testing::layout;
using zn_blob_tree_testing::tag_of;
using zn_blob_tree_testing::text_of;

// The files of one empty sub-tree: its strand system "blob", the data
// heap and the index with its journal.
std::set<std::string> sub_tree_files(const std::string& d) {
  return {d, d + "blob_data.dat", d + "blob_index.dat", d + "blob_index_journal.dat"};
}

std::set<std::string> joined(std::initializer_list<std::set<std::string>> parts) {
  std::set<std::string> all;
  for (const auto& p : parts) all.insert(p.begin(), p.end());
  return all;
}

class BlobTreeLayout : public zn_blob_tree_testing::TreeFixture {};

TEST_F(BlobTreeLayout, CreateOnDiskMakesNumberedSubTrees) {
  settings_ = zn_blob_tree_testing::tree_settings(false, 4);
  ASSERT_EQ(code_of(zn_blob_tree_create_on_disk(blob_dir_.c_str(), 3, settings_, states_, nullptr,
                                                statistics_)),
            0u);
  EXPECT_EQ(layout(dir_), joined({{"blobs/"},
                                  sub_tree_files("blobs/00000000/"),
                                  sub_tree_files("blobs/00000001/"),
                                  sub_tree_files("blobs/00000002/")}));
  EXPECT_EQ(zn_states_get(states_, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT), 3);
  ASSERT_EQ(code_of(create_tree()), 0u);
  ASSERT_EQ(code_of(zn_blob_tree_open(tree_, nullptr)), 0u);
  EXPECT_EQ(zn_blob_tree_get_sub_tree_count(tree_), 3u);
  EXPECT_EQ(tree_->available, 3u);
}

// A store written before sub-trees existed: the strand files in the BLOB
// directory itself, holding one BLOB.
class BlobTreeUpgrade : public zn_blob_tree_testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    if (IsSkipped()) return;
    settings_ = zn_blob_tree_testing::tree_settings(false, 4);
    // Sub-tree 0 of a scratch BLOB directory, one BLOB in it, then moved
    // into place as the old single directory.
    const std::string seed = dir_ + "/seed/";
    zn_states* scratch = zn_states_create();
    ASSERT_EQ(
        code_of(zn_blob_tree_create_on_disk(seed.c_str(), 1, settings_, scratch, nullptr, nullptr)),
        0u);
    zn_blob_tree* t = nullptr;
    ASSERT_EQ(code_of(zn_blob_tree_create(&t, nullptr, 0, nullptr, 1, seed.c_str(), settings_,
                                          statistics_, scratch, 8)),
              0u);
    ASSERT_EQ(code_of(zn_blob_tree_open(t, nullptr)), 0u);
    std::swap(t, tree_);
    Instance in;
    in.tag = tag_of(1);
    put(0, in);
    std::swap(t, tree_);
    zn_blob_tree_destroy(t, nullptr);
    zn_states_destroy(scratch);
    ASSERT_EQ(std::rename((seed + "00000000").c_str(), (dir_ + "/blobs").c_str()), 0);
  }

  // Opens the tree and tells whether BLOB 1 is there.
  bool blob_found() {
    if (code_of(zn_blob_tree_open(tree_, nullptr)) != 0) return false;
    zn_blob_header* h = nullptr;
    const Bytes tag = tag_of(1);
    const u32 c = code_of(zn_blob_tree_find_header(
        tree_, tag.data(), 0, ZN_BLOB_TREE_FAIL_UNAVAILABLE, nullptr, nullptr, nullptr, &h));
    const bool found = c == 0 && h != nullptr;
    if (h != nullptr) zn_blob_header_destroy(h);
    return found;
  }
};

TEST_F(BlobTreeUpgrade, MovesTheSingleDirectoryIntoSubTreeZero) {
  EXPECT_EQ(layout(dir_, "blobs/"),
            std::set<std::string>(
                {"blobs/blob_data.dat", "blobs/blob_index.dat", "blobs/blob_index_journal.dat"}));
  ASSERT_EQ(code_of(create_tree()), 0u);
  EXPECT_EQ(layout(dir_), joined({{"blobs/", "seed/"}, sub_tree_files("blobs/00000000/")}));
  EXPECT_EQ(zn_states_get(states_, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT), 1);
  EXPECT_TRUE(blob_found());
}

// Each state a crash may leave, and one no step leaves.
TEST_F(BlobTreeUpgrade, InterruptedMovesContinueAndContradictionsAreRefused) {
  const std::string blobs = dir_ + "/blobs";
  const std::string temp = dir_ + "/blobs_tmp";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renames;  // applied in order
    bool make_blob_dir;  // an empty BLOB directory after the renames
    bool make_s0_too;    // an empty sub-tree 0 directory beside what is there
    u32 code;            // of the create
    bool found;          // BLOB 1 found after it
  };
  const std::vector<Case> cases = {
      {"nothing there yet", {{blobs, dir_ + "/aside"}}, false, false, 0, false},
      {"moved to the temporary name", {{blobs, temp}}, false, false, 0, true},
      {"new BLOB directory made", {{blobs, temp}}, true, false, 0, true},
      {"moved into sub-tree 0", {{blobs, temp}, {temp, "S0"}}, true, false, 0, true},
      {"sub-tree 0 beside the old files", {}, false, true, ZN_ERROR_CORRUPTION, false},
      {"sub-tree 0 beside the temporary", {{blobs, temp}}, true, true, ZN_ERROR_CORRUPTION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir_ + "/work";
    ASSERT_EQ(std::system(("cp -a " + blobs + " " + work).c_str()), 0);
    for (const auto& r : c.renames) {
      const std::string to = r.second == "S0" ? blobs + "/00000000" : r.second;
      if (r.second == "S0") {
        ASSERT_EQ(mkdir(blobs.c_str(), 0755), 0);
      }
      ASSERT_EQ(std::rename(r.first.c_str(), to.c_str()), 0);
    }
    if (c.make_blob_dir && access(blobs.c_str(), F_OK) != 0) mkdir(blobs.c_str(), 0755);
    if (c.make_s0_too) {
      ASSERT_EQ(mkdir((blobs + "/00000000").c_str(), 0755), 0);
    }
    zn_states_set(states_, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT, 0);
    const u64 es = create_tree();
    EXPECT_EQ(es_code_or_zero(es), c.code);
    if (c.code == ZN_ERROR_CORRUPTION) {
      EXPECT_NE(text_of(es).find("upgrade started from an inconsistent state"), std::string::npos);
    } else {
      EXPECT_EQ(text_of(es), "");
      EXPECT_EQ(blob_found(), c.found);
      zn_blob_tree_destroy(tree_, nullptr);
      tree_ = nullptr;
    }
    // Back to the old layout for the next case.
    ASSERT_EQ(std::system(("rm -rf " + blobs + " " + temp + " " + dir_ + "/aside").c_str()), 0);
    ASSERT_EQ(std::rename(work.c_str(), blobs.c_str()), 0);
  }
}

class BlobTreeOps : public zn_blob_tree_testing::TreeFixture {};

TEST_F(BlobTreeOps, AddingPastTheMaximumOnlyLogs) {
  make(1, false, 1);
  hx_mutex_lock(tree_->mutex);
  EXPECT_EQ(code_of(zn_blob_tree_add_sub_tree(tree_, log_.get())), 0u);
  hx_mutex_unlock(tree_->mutex);
  EXPECT_EQ(zn_blob_tree_get_sub_tree_count(tree_), 1u);
  EXPECT_TRUE(log_.has(LOG_INFORMATION,
                       "BLOB tree reached the maximum allowable number of sub-trees (1)."));
  zn_blob_tree_destroy(tree_, nullptr);
  tree_ = nullptr;
  // The state counts more sub-trees than the settings allow.
  zn_states_set(states_, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT, 2);
  const u64 es = create_tree();
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_CORRUPTION);
  EXPECT_NE(text_of(es).find("BLOBTreeMaximumSubTrees settings is less than"), std::string::npos);
}

TEST_F(BlobTreeOps, GrowAddsSubTreesThatTakeBlobs) {
  make(1, false, 3);
  ASSERT_EQ(code_of(zn_blob_tree_grow(tree_, log_.get(), 3)), 0u);
  EXPECT_EQ(zn_blob_tree_get_sub_tree_count(tree_), 3u);
  EXPECT_EQ(tree_->available, 3u);
  EXPECT_EQ(zn_states_get(states_, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT), 3);
  EXPECT_TRUE(log_.has(LOG_INFORMATION, "successfully created new BLOB sub-tree 0x00000002."));
}

// A read-ahead buffer attached at a BLOB's place serves the reads of its
// records; a sub-tree that turns corrupt while the buffer is attached
// refuses a new attach (17) but still lets go of the buffer at detach,
// which gives the hits: the caller frees the memory right after, and a
// heap that kept it would read freed memory. A second detach finds
// nothing and reports 0.
TEST_F(BlobTreeOps, AReadAheadBufferServesRecordReadsAndLeavesACorruptSubTree) {
  make(1, false);
  zn_blob_tree_testing::Instance in;
  in.tag = tag_of(1);
  in.blocklets = 300;
  put(0, in);
  zn_blob_bplus_tree* sub = tree_->sub_trees[0];
  zn_blob_bplus_tree_iterator* it = nullptr;
  ASSERT_EQ(code_of(zn_blob_bplus_tree_iterator_create(sub, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, log_.get(), &it)),
            0u);
  const u64 place = zn_blob_bplus_tree_iterator_get_address(it);
  zn_blob_bplus_tree_iterator_destroy(it);
  std::vector<u8> buffer(256 * 1024);
  ASSERT_EQ(code_of(zn_blob_bplus_tree_attach_buffer(sub, place, buffer.size(), buffer.data(),
                                                     log_.get())),
            0u);
  zn_blob* blob = nullptr;
  ASSERT_EQ(code_of(zn_blob_tree_find_blob_at(tree_, in.tag.data(), place, 0, ZN_BLOB_LOCK_READ,
                                              log_.get(), &blob)),
            0u);
  zn_blob_blocklet_list* list = nullptr;
  ASSERT_EQ(code_of(zn_blob_get_blocklet_list(blob, log_.get(), &list)), 0u);
  EXPECT_EQ(zn_blob_blocklet_list_get_count(list), 300u);
  zn_blob_blocklet_list_destroy(list);
  zn_blob_destroy(blob);

  corrupt(0);
  std::vector<u8> other(4096);
  EXPECT_EQ(
      code_of(zn_blob_bplus_tree_attach_buffer(sub, place, other.size(), other.data(), log_.get())),
      ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  u64 hits = 0;
  u64 served = 0;
  zn_blob_bplus_tree_detach_buffer(sub, buffer.data(), &hits, &served);
  EXPECT_GT(hits, 0u);
  EXPECT_GT(served, 0u);
  zn_blob_bplus_tree_detach_buffer(sub, buffer.data(), &hits, &served);
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(served, 0u);
}

// Where a new BLOB goes: the first available sub-tree that no scan and no
// defragmentation uses; scans only rule a sub-tree out when another is
// free of them.
TEST_F(BlobTreeOps, PlacementAvoidsScansAndDefragmentation) {
  struct Case {
    u32 sub_trees;
    std::vector<u32> scanned, defragmented, corrupt;
    int expected;  // sub-tree, or -1 for 17 "BLOB tree out of service."
  };
  const std::vector<Case> cases = {
      {3, {}, {}, {}, 0},        {3, {0}, {}, {}, 1},        {3, {0}, {1}, {}, 2},
      {3, {0, 1, 2}, {}, {}, 0}, {3, {0, 1, 2}, {0}, {}, 1}, {3, {}, {0, 1, 2}, {}, -1},
      {1, {0}, {}, {}, 0},       {1, {}, {0}, {}, -1},       {2, {}, {}, {0}, 1},
      {2, {1}, {}, {0}, 1},      {2, {}, {1}, {0}, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    TearDown();
    SetUp();
    make(c.sub_trees, false);
    std::vector<zn_blob_bplus_tree_iterator*> scans;
    for (u32 s : c.scanned) {
      scans.push_back(nullptr);
      ASSERT_EQ(code_of(zn_blob_tree_scan_sub_tree(tree_, nullptr, s, &scans.back())), 0u);
    }
    for (u32 s : c.defragmented) tree_->defrag_marks[s] = 1;
    for (u32 s : c.corrupt) corrupt(s);
    zn_blob* blob = nullptr;
    const u64 es = zn_blob_tree_new_blob(tree_, nullptr, 8, true, &blob);
    if (c.expected < 0) {
      EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
      EXPECT_NE(text_of(es).find("BLOB tree out of service."), std::string::npos);
    } else {
      ASSERT_EQ(code_of(es), 0u);
      EXPECT_EQ(zn_blob_get_sub_tree_id(blob), static_cast<u32>(c.expected));
      zn_blob_destroy(blob);
    }
    for (auto* s : scans) zn_blob_bplus_tree_iterator_destroy(s);
  }
}

// Which instance a find picks, by the "Possibly Corrupt" flags of an
// instance in sub-tree 0 and one in sub-tree 1 and the flag wanted.
TEST_F(BlobTreeOps, FindPicksTheBestInstance) {
  struct Case {
    bool corrupt0, corrupt1;  // "Possibly Corrupt" of each instance
    u8 wanted;
    bool subtree0_unavailable;
    u32 mode;
    u32 code;    // of the find
    int chosen;  // sub-tree of the instance found, -1 none
    u8 differs;  // the out flag
  };
  const u32 kFail = ZN_BLOB_TREE_FAIL_UNAVAILABLE, kSkip = ZN_BLOB_TREE_SKIP_UNAVAILABLE;
  const std::vector<Case> cases = {
      {false, false, 0, false, kFail, 0, 0, 0},
      {true, false, 0, false, kFail, 0, 1, 0},
      {true, true, 0, false, kFail, 0, 0, 1},
      {false, true, 1, false, kFail, 0, 1, 0},
      {false, false, 0, true, kFail, ZN_ERROR_TEMPORARILY_UNAVAILABLE, -1, 0},
      {false, false, 0, true, kSkip, 0, 1, 0},
      {true, true, 0, true, kSkip, 0, 1, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    TearDown();
    SetUp();
    make(2, false);
    Instance in;
    in.tag = tag_of(7);
    in.flags = c.corrupt0 ? u32{ZN_BLOB_FLAG_POSSIBLY_CORRUPT} : 0u;
    put(0, in);
    in.flags = c.corrupt1 ? u32{ZN_BLOB_FLAG_POSSIBLY_CORRUPT} : 0u;
    put(1, in);
    if (c.subtree0_unavailable) corrupt(0);
    zn_blob* blob = nullptr;
    u8 differs = 9;
    const u64 es = zn_blob_tree_find_blob(tree_, in.tag.data(), ZN_BLOB_LOCK_READ, c.wanted, c.mode,
                                          nullptr, &differs, &blob);
    EXPECT_EQ(code_of(es), c.code);
    if (c.chosen < 0) {
      EXPECT_EQ(blob, nullptr);
    } else {
      ASSERT_NE(blob, nullptr);
      EXPECT_EQ(zn_blob_get_sub_tree_id(blob), static_cast<u32>(c.chosen));
      EXPECT_EQ(zn_blob_get_lock_type(blob), ZN_BLOB_LOCK_READ);
      EXPECT_EQ(differs, c.differs);
      zn_blob_destroy(blob);
    }
    // Nothing stays referenced: the BLOB took the protection and let it go.
    zn_blob_space_counts counts;
    zn_blob_space_get_counts(tree_->space, &counts);
    EXPECT_EQ(counts.referenced_tags, 0u);
  }
}

TEST_F(BlobTreeOps, FindOfAnAbsentTagAndFindAtAnAddress) {
  make(2, false);
  Instance in;
  in.tag = tag_of(3);
  put(1, in);
  zn_blob* blob = nullptr;
  const Bytes absent = tag_of(4);
  EXPECT_EQ(code_of(zn_blob_tree_find_blob(tree_, absent.data(), ZN_BLOB_LOCK_WRITE, 0,
                                           ZN_BLOB_TREE_FAIL_UNAVAILABLE, nullptr, nullptr, &blob)),
            0u);
  EXPECT_EQ(blob, nullptr);

  ASSERT_EQ(code_of(zn_blob_tree_find_blob(tree_, in.tag.data(), 0, 0,
                                           ZN_BLOB_TREE_FAIL_UNAVAILABLE, nullptr, nullptr, &blob)),
            0u);
  ASSERT_NE(blob, nullptr);
  const u64 address = zn_blob_get_disk_address(blob);
  zn_blob_destroy(blob);
  ASSERT_EQ(code_of(zn_blob_tree_find_blob_at(tree_, in.tag.data(), address, 1, 0, nullptr, &blob)),
            0u);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(zn_blob_get_disk_address(blob), address);
  zn_blob_destroy(blob);
  u64 es = zn_blob_tree_find_blob_at(tree_, in.tag.data(), address, 0, 0, nullptr, &blob);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_BLOB_NOT_FOUND);
  EXPECT_NE(text_of(es).find("is not in the zarnel."), std::string::npos);
  es = zn_blob_tree_find_blob_at(tree_, in.tag.data(), address, 2, 0, nullptr, &blob);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_INTERNAL);
  EXPECT_NE(text_of(es).find("Missing BLOB sub-tree."), std::string::npos);
}

TEST_F(BlobTreeOps, QuerySumsTheInstances) {
  make(2, false);
  zn_settings_set_integer(settings_, ZN_SETTING_BLOBTenureThreshold_, 10);
  struct Case {
    std::vector<Instance> instances;  // alternately into sub-trees 0 and 1
    u8 found;
    u64 sum, length;
    u32 flags, unique, lowest, highest;
  };
  auto inst = [](u32 count, u32 flags, u32 unique, u32 lowest, u32 highest, u64 blocklets) {
    Instance i;
    i.blob_count = count;
    i.blocklet_count = count;
    i.flags = flags;
    i.unique = unique;
    i.lowest = lowest;
    i.highest = highest;
    i.blocklets = blocklets;
    return i;
  };
  const u32 kNl = ZN_BLOB_FLAG_SUPPORT_NON_LINEAR, kPc = ZN_BLOB_FLAG_POSSIBLY_CORRUPT;
  const std::vector<Case> cases = {
      {{}, 0, 0, 0, 0, 0, 0, 0},
      {{inst(3, 0, 2, 10, 20, 2)}, 1, 3, 8192, kNl, 2, 10, 20},
      {{inst(3, 0, 2, 10, 20, 2), inst(4, 0, 5, 7, 15, 3)}, 1, 7, 12288, kNl, 5, 7, 20},
      // The sum saturates at the tenure threshold.
      {{inst(6, 0, 2, 10, 20, 2), inst(9, 0, 2, 10, 20, 2)}, 1, 10, 8192, kNl, 2, 10, 20},
      // An instance without cluster figures makes them all unknown.
      {{inst(1, 0, 2, 10, 20, 2), inst(1, 0, 0, 0, 0, 2)}, 1, 2, 0, kNl, 0, 0, 0},
      // Flags of the first instance not marked "Possibly Corrupt".
      {{inst(1, kPc, 2, 10, 20, 2), inst(1, ZN_BLOB_FLAG_REFERENCES_REQUIRED, 2, 10, 20, 2)},
       1,
       2,
       8192,
       kNl | ZN_BLOB_FLAG_REFERENCES_REQUIRED,
       2,
       10,
       20},
  };
  u64 n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("tag " + std::to_string(n));
    const Bytes tag = tag_of(n++);
    u32 sub = 0;
    for (Instance i : c.instances) {
      i.tag = tag;
      put(sub, i);
      sub ^= 1;
    }
    u8 found = 9;
    u64 sum = 9, length = 9, address = 9;
    u32 flags = 9, unique = 9, lowest = 9, highest = 9;
    ASSERT_EQ(
        code_of(zn_blob_tree_query_blob(tree_, tag.data(), ZN_BLOB_LOCK_READ, nullptr, &found, &sum,
                                        &length, &flags, &unique, &lowest, &highest, &address)),
        0u);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(unique, c.unique);
    EXPECT_EQ(lowest, c.lowest);
    EXPECT_EQ(highest, c.highest);
    if (c.found) {
      EXPECT_NE(address, 0u);
    }
  }
  EXPECT_EQ(zn_statistics_get(statistics_, ZN_STAT_OP_QUERY_BLOB_COUNT),
            static_cast<i64>(cases.size()));
}

// A new BLOB as a store makes it: blocklets added, its tag set, "Partial"
// cleared, the tag locked for writing; then inserted.
class BlobTreeInsert : public zn_blob_tree_testing::TreeFixture {
 protected:
  zn_blob* new_blob(const Bytes& tag, u64 blocklets, u8 seed) {
    zn_blob* blob = nullptr;
    EXPECT_EQ(code_of(zn_blob_tree_new_blob(tree_, nullptr, 8, true, &blob)), 0u);
    for (u64 i = 0; i < blocklets; i++) {
      u8 hash[8];
      for (int b = 0; b < 8; b++) hash[b] = static_cast<u8>(i * 8 + b + seed);
      EXPECT_EQ(code_of(zn_blob_add_blocklet(blob, 4096 * i, static_cast<u32>(1 + i), 0, hash, 8,
                                             4096, 4096, 0, nullptr)),
                0u);
    }
    zn_blob_set_tag(blob, tag.data());
    zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
    zn_blob_set_tag(blob, tag.data());
    return blob;
  }

  // A new BLOB of one 4096-byte blocklet per (cluster, partial hash).
  zn_blob* new_blob_at(const Bytes& tag, const std::vector<std::pair<u32, u64>>& blocklets) {
    zn_blob* blob = nullptr;
    EXPECT_EQ(code_of(zn_blob_tree_new_blob(tree_, nullptr, 8, true, &blob)), 0u);
    u64 offset = 0;
    for (const auto& b : blocklets) {
      u8 hash[8];
      for (int i = 0; i < 8; i++) hash[i] = static_cast<u8>(b.second >> (8 * i));
      EXPECT_EQ(
          code_of(zn_blob_add_blocklet(blob, offset, b.first, 0, hash, 8, 4096, 4096, 0, nullptr)),
          0u);
      offset += 4096;
    }
    zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
    zn_blob_set_tag(blob, tag.data());
    return blob;
  }

  u64 insert(zn_blob* blob, const Bytes& tag, bool compare_data = false) {
    zn_blob_record* r = zn_blob_tree_protect_tag(tree_, tag.data(), ZN_BLOB_LOCK_WRITE);
    const u64 es = zn_blob_tree_insert_blob(tree_, nullptr, compare_data, blob, ZN_BLOB_LOCK_WRITE,
                                            log_.get());
    zn_blob_tree_unprotect_tag(tree_, r, tag.data(), ZN_BLOB_LOCK_WRITE);
    return es;
  }

  // The instances of a tag: (sub-tree, BLOB count) in iteration order.
  std::vector<std::pair<u32, u32>> instances(const Bytes& tag) {
    std::vector<std::pair<u32, u32>> out;
    zn_blob_iterator* it =
        zn_blob_iterator_create_for_tag(tree_, tag.data(), 0, ZN_BLOB_ITERATOR_FORWARD);
    for (;;) {
      zn_blob_header* h = nullptr;
      zn_blob_store* s = nullptr;
      zn_blob_bplus_tree* sub = nullptr;
      EXPECT_EQ(code_of(zn_blob_iterator_next_instance(it, nullptr, &h, &s, &sub)), 0u);
      if (h == nullptr) break;
      out.emplace_back(zn_blob_bplus_tree_get_sub_tree_id(sub),
                       zn_blob_header_get_blob_reference_count(h));
      zn_blob_header_destroy(h);
      zn_blob_bplus_tree_free_blob_store(s);
    }
    zn_blob_iterator_destroy(it);
    return out;
  }
};

// Two different contents under one tag of the collision-prone hash.
std::pair<std::string, std::string> colliding_contents() {
  std::vector<std::pair<Bytes, std::string>> seen;
  for (int i = 0;; i++) {
    const std::string c = "BLOB content " + std::to_string(i);
    const Bytes t = hash_tag(c);
    for (const auto& s : seen)
      if (s.first == t) return {s.second, c};
    seen.emplace_back(t, c);
  }
}

TEST_F(BlobTreeInsert, MatchDifferentCollisionAndReferencesRequired) {
  make(1, true);
  const auto contents = colliding_contents();
  const Bytes tag = hash_tag(contents.first);
  ASSERT_EQ(tag, hash_tag(contents.second));
  Instance stored;
  stored.tag = tag;
  stored.blob_count = 2;
  stored.blocklet_count = 2;
  stored.blocklets = 3;
  put(0, stored);

  // The same list: the stored BLOB's counts grow, no new instance.
  zn_blob* same = new_blob(tag, 3, 0);
  EXPECT_EQ(code_of(insert(same, tag)), 0u);
  zn_blob_destroy(same);
  EXPECT_EQ(instances(tag), (std::vector<std::pair<u32, u32>>{{0, 3}}));

  // The other content: its own list, same length, no data compared.
  zn_blob* other = new_blob(tag, 3, 50);
  EXPECT_EQ(code_of(insert(other, tag)), 0u);
  zn_blob_destroy(other);
  EXPECT_EQ(instances(tag).size(), 2u);
  EXPECT_TRUE(log_.has(LOG_INFORMATION,
                       "Tag exists in the BLOB tree, but no BLOB with a "
                       "matching blocklet list was found."));

  // Another length under the tag: a hash collision, nothing stored.
  zn_blob* longer = new_blob(tag, 4, 0);
  const u64 es = insert(longer, tag);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_HASH_COLLISION);
  EXPECT_NE(text_of(es).find("BLOB hash collision."), std::string::npos);
  zn_blob_destroy(longer);
  EXPECT_EQ(instances(tag).size(), 2u);
  EXPECT_EQ(zn_statistics_get(statistics_, ZN_STAT_BLOB_HASH_COLLISION_COUNT), 1);

  // A match flagged "References required" is stored beside, not shared.
  const Bytes tag2 = tag_of(2);
  Instance required = stored;
  required.tag = tag2;
  required.flags = ZN_BLOB_FLAG_REFERENCES_REQUIRED;
  put(0, required);
  zn_blob* again = new_blob(tag2, 3, 0);
  EXPECT_EQ(code_of(insert(again, tag2)), 0u);
  zn_blob_destroy(again);
  EXPECT_EQ(instances(tag2), (std::vector<std::pair<u32, u32>>{{0, 2}, {0, 1}}));
}

// Lists that differ only in where their blocklets are stored: the stored
// bytes decide between another instance and a hash collision.
TEST_F(BlobTreeInsert, DifferingBlockletsAreComparedByTheirData) {
  make(1, true);
  zn_cluster_testing::Pool pool;
  zn_cluster_store_testing::FakeClusterStore store(pool.settings(), pool.states(),
                                                   pool.statistics());
  zn_cluster_store_testing::Registered on(&store);
  const u32 c1 = store.add_cluster();
  const u32 c2 = store.add_cluster();
  const auto x1 = store.add_blocklet(c1, std::vector<u8>(4096, 'x'));
  const auto x2 = store.add_blocklet(c2, std::vector<u8>(4096, 'x'));
  const auto y2 = store.add_blocklet(c2, std::vector<u8>(4096, 'y'));
  const Bytes tag = hash_tag("compared by data");

  zn_blob* first = new_blob_at(tag, {{c1, x1.key}});
  EXPECT_EQ(code_of(insert(first, tag, true)), 0u);
  zn_blob_destroy(first);
  // The same bytes stored twice: not the same list, not a collision.
  zn_blob* copy = new_blob_at(tag, {{c2, x2.key}});
  EXPECT_EQ(code_of(insert(copy, tag, true)), 0u);
  zn_blob_destroy(copy);
  EXPECT_EQ(instances(tag).size(), 2u);
  // Other bytes under the same tag and length: a collision.
  zn_blob* other = new_blob_at(tag, {{c2, y2.key}});
  EXPECT_EQ(code_of(insert(other, tag, true)), ZN_ERROR_HASH_COLLISION);
  zn_blob_destroy(other);
  // A blocklet its cluster lost reads as damage: a collision too, logged.
  store.drop_blocklet(c1, x1.index);
  zn_blob* lost = new_blob_at(tag, {{c1, x1.key}});
  EXPECT_EQ(code_of(insert(lost, tag, true)), ZN_ERROR_HASH_COLLISION);
  zn_blob_destroy(lost);
  EXPECT_TRUE(log_.has(LOG_ERROR, "does not contain blocklet with partial hash"));
  EXPECT_EQ(instances(tag).size(), 2u);
}

// A caller that saved the new BLOB under its tag before the insert: the
// BLOB is then the newest instance of its tag, and must not be taken for
// the stored one it matches.
TEST_F(BlobTreeInsert, ANewBlobAlreadyWrittenIsNotItsOwnMatch) {
  make(1, true);
  const Bytes tag = hash_tag("written early");
  Instance stored;
  stored.tag = tag;
  stored.blob_count = 2;
  stored.blocklet_count = 2;
  put(0, stored);
  zn_blob* blob = new_blob(tag, 3, 0);
  ASSERT_EQ(code_of(zn_blob_save(blob, nullptr)), 0u);
  EXPECT_EQ(instances(tag), (std::vector<std::pair<u32, u32>>{{0, 2}, {0, 1}}));
  EXPECT_EQ(code_of(insert(blob, tag)), 0u);
  zn_blob_destroy(blob);
  EXPECT_EQ(instances(tag), (std::vector<std::pair<u32, u32>>{{0, 3}}));
}

// A stored instance whose blocklet list is damaged on disk cannot be
// compared: it is passed over and the new BLOB stored beside it.
TEST_F(BlobTreeInsert, ADamagedCandidateIsPassedOver) {
  make(2, true);
  const Bytes tag = hash_tag("damaged candidate");
  Instance stored;
  stored.tag = tag;
  stored.seed = 0x40;
  put(0, stored);
  zn_blob_tree_destroy(tree_, nullptr);
  tree_ = nullptr;
  // The first element's hash bytes (0x40 to 0x47) in sub-tree 0's heap.
  const std::string heap = blob_dir_ + "00000000/blob_data.dat";
  std::FILE* f = std::fopen(heap.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::vector<u8> bytes(1 << 20);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  const u8 first[8] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const auto at = std::search(bytes.begin(), bytes.end(), first, first + 8);
  ASSERT_NE(at, bytes.end());
  ASSERT_EQ(std::fseek(f, static_cast<long>(at - bytes.begin()) + 3, SEEK_SET), 0);
  std::fputc(0xEE, f);
  std::fclose(f);
  ASSERT_EQ(code_of(create_tree()), 0u);
  ASSERT_EQ(code_of(zn_blob_tree_open(tree_, log_.get())), 0u);

  // A scan of sub-tree 0 sends the new BLOB to sub-tree 1.
  zn_blob_bplus_tree_iterator* scan = nullptr;
  ASSERT_EQ(code_of(zn_blob_tree_scan_sub_tree(tree_, nullptr, 0, &scan)), 0u);
  zn_blob* blob = new_blob(tag, 3, 0x40);
  zn_blob_bplus_tree_iterator_destroy(scan);
  EXPECT_EQ(zn_blob_get_sub_tree_id(blob), 1u);
  EXPECT_EQ(code_of(insert(blob, tag)), 0u);
  zn_blob_destroy(blob);
  // The heap's own checksum caught it: a damaged record, not a damaged
  // sub-tree.
  EXPECT_TRUE(log_.has(LOG_ERROR, "incorrect checksum"));
  std::string hex;
  for (u8 b : tag) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  EXPECT_TRUE(log_.has(LOG_ERROR, "An instance of BLOB " + hex + " is corrupt."));
  EXPECT_FALSE(zn_blob_bplus_tree_is_corrupt(tree_->sub_trees[0]));
  // The new BLOB is an instance of its own in sub-tree 1.
  zn_blob_header* h = nullptr;
  u32 sub = 9;
  ASSERT_EQ(code_of(zn_blob_tree_find_header(tree_, tag.data(), 0, ZN_BLOB_TREE_SKIP_UNAVAILABLE,
                                             nullptr, nullptr, &sub, &h)),
            0u);
  ASSERT_NE(h, nullptr);
  zn_blob_header_destroy(h);
  zn_blob_bplus_tree_iterator* in_one = nullptr;
  ASSERT_EQ(
      code_of(zn_blob_bplus_tree_iterator_create(tree_->sub_trees[1], ZN_BLOB_ITERATE_TAG,
                                                 ZN_BLOB_FORWARD, tag.data(), nullptr, &in_one)),
      0u);
  EXPECT_FALSE(zn_blob_bplus_tree_iterator_at_end(in_one));
  zn_blob_bplus_tree_iterator_destroy(in_one);
}

TEST_F(BlobTreeInsert, SequenceTagsRefuseAnyExistingInstance) {
  make(1, false);
  const Bytes tag = tag_of(5);
  zn_blob* first = new_blob(tag, 2, 0);
  EXPECT_EQ(code_of(insert(first, tag)), 0u);
  zn_blob_destroy(first);
  zn_blob* second = new_blob(tag, 2, 0);
  const u64 es = insert(second, tag);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_STORE_INTERNAL);
  EXPECT_NE(text_of(es).find("BLOB tag collision."), std::string::npos);
  zn_blob_destroy(second);
  EXPECT_EQ(instances(tag).size(), 1u);
}

// The only candidate in a corrupt sub-tree: nothing to count on, so the
// new BLOB is stored as an instance of its own.
TEST_F(BlobTreeInsert, ACandidateInACorruptSubTreeIsPassedOver) {
  make(2, true);
  const Bytes tag = hash_tag("some content");
  Instance stored;
  stored.tag = tag;
  put(0, stored);
  corrupt(0);
  zn_blob* blob = new_blob(tag, 3, 0);
  EXPECT_EQ(zn_blob_get_sub_tree_id(blob), 1u);
  EXPECT_EQ(code_of(insert(blob, tag)), 0u);
  zn_blob_destroy(blob);
  zn_blob_iterator* it = zn_blob_iterator_create_for_tag_skip_unavailable(tree_, tag.data(), 0,
                                                                          ZN_BLOB_ITERATOR_FORWARD);
  zn_blob_header* h = nullptr;
  ASSERT_EQ(code_of(zn_blob_iterator_next_header(it, nullptr, &h, nullptr)), 0u);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zn_blob_header_get_blob_reference_count(h), 1u);
  zn_blob_header_destroy(h);
  zn_blob_iterator_destroy(it);
}

TEST_F(BlobTreeOps, DeleteWaitsForEverySubTree) {
  make(2, false);
  Instance in;
  in.tag = tag_of(9);
  put(0, in);
  zn_blob* blob = nullptr;
  ASSERT_EQ(code_of(zn_blob_tree_find_blob(tree_, in.tag.data(), ZN_BLOB_LOCK_DELETE, 0,
                                           ZN_BLOB_TREE_FAIL_UNAVAILABLE, nullptr, nullptr, &blob)),
            0u);
  ASSERT_NE(blob, nullptr);
  corrupt(1);
  EXPECT_TRUE(log_.has(LOG_ERROR, "Unable to repair BLOB sub-tree 0x00000001: no work queue."));
  EXPECT_EQ(tree_->available, 1u);
  EXPECT_EQ(zn_blob_tree_get_epoch(tree_), 1);
  const u64 es = zn_blob_tree_delete_blob(tree_, blob, nullptr);
  EXPECT_EQ(es_code_or_zero(es), ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_NE(text_of(es).find("BLOB tree out of service."), std::string::npos);
  zn_blob_destroy(blob);
  // Still there.
  zn_blob_header* h = nullptr;
  ASSERT_EQ(code_of(zn_blob_tree_find_header(tree_, in.tag.data(), 0, ZN_BLOB_TREE_SKIP_UNAVAILABLE,
                                             nullptr, nullptr, nullptr, &h)),
            0u);
  EXPECT_NE(h, nullptr);
  if (h != nullptr) zn_blob_header_destroy(h);
}

// Protection without a BLOB: a try never waits and holds nothing when
// it fails.
TEST_F(BlobTreeOps, TryProtectHoldsNothingWhenTheLockIsTaken) {
  make(1, false);
  const Bytes tag = tag_of(11);
  zn_blob_record* writer = zn_blob_tree_protect_tag(tree_, tag.data(), ZN_BLOB_LOCK_WRITE);
  zn_blob_record* reader = nullptr;
  EXPECT_FALSE(zn_blob_tree_try_protect_tag(tree_, tag.data(), ZN_BLOB_LOCK_READ, &reader));
  EXPECT_EQ(reader, nullptr);
  zn_blob_record_counts counts;
  zn_blob_space_get_record_counts(tree_->space, writer, &counts);
  EXPECT_EQ(counts.references, 1u);
  zn_blob_tree_unprotect_tag(tree_, writer, tag.data(), ZN_BLOB_LOCK_WRITE);
  ASSERT_TRUE(zn_blob_tree_try_protect_tag(tree_, tag.data(), ZN_BLOB_LOCK_READ, &reader));
  zn_blob_tree_unprotect_tag(tree_, reader, tag.data(), ZN_BLOB_LOCK_READ);
  zn_blob_space_counts all;
  zn_blob_space_get_counts(tree_->space, &all);
  EXPECT_EQ(all.referenced_tags, 0u);
}

TEST_F(BlobTreeOps, PassesAndInfoCoverEverySubTree) {
  make(3, false);
  for (u32 s = 0; s < 3; s++) {
    Instance in;
    in.tag = tag_of(s);
    put(s, in);
  }
  EXPECT_EQ(zn_blob_tree_get_blob_count(tree_), 3u);
  EXPECT_EQ(code_of(zn_blob_tree_flush(tree_, nullptr, true)), 0u);
  u64 size = 0;
  EXPECT_EQ(code_of(zn_blob_tree_get_disk_size(tree_, &size)), 0u);
  EXPECT_GT(size, 0u);
  corrupt(1);
  EXPECT_EQ(zn_blob_tree_get_blob_count(tree_), 2u);
  EXPECT_EQ(code_of(zn_blob_tree_verify_sub_trees(tree_, true, log_.get())),
            ZN_ERROR_TEMPORARILY_UNAVAILABLE);
  EXPECT_TRUE(log_.has(LOG_ERROR, "BLOB tree is unable to verify sub-tree 0x00000001."));
  std::string text;
  EXPECT_EQ(code_of(zn_blob_tree_dump_sub_tree(tree_, 0, nullptr, &text)), 0u);
  EXPECT_FALSE(text.empty());
  text.clear();
  EXPECT_EQ(code_of(zn_blob_tree_print_sub_tree_statistics(tree_, 2, nullptr, &text)), 0u);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(code_of(zn_blob_tree_dump_sub_tree(tree_, 3, nullptr, &text)), ZN_ERROR_INTERNAL);
  zn_blob_tree_dump_space(tree_, log_.get());
  EXPECT_TRUE(log_.has(LOG_INFORMATION, "BLOB SPACE"));
  zn_blob_tree_info info;
  zn_blob_tree_get_info(tree_, &info);
  EXPECT_EQ(info.open, 1u);
  EXPECT_EQ(info.epoch, 1u);
  EXPECT_EQ(info.sub_trees, 3u);
  EXPECT_EQ(info.existing_sub_trees, 3u);
  EXPECT_EQ(info.complete, 2u);
  EXPECT_EQ(info.all_complete, 0u);
}

}  // namespace zn_blob_tree_test
}  // namespace
