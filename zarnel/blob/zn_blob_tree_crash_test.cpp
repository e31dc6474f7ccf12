// The BLOB tree under crashes: the move of an old single-directory store
// into sub-tree 0, and an insert that shares a stored BLOB or adds an
// instance beside it, each ended at every file operation (killed, cut off
// by a power cut, or failed with EIO or ENOSPC). On reopen the move
// continues (the BLOB is there) or is refused with 6, never half-done;
// the stored BLOB's counts are the old ones or the new ones, never lost.
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_iterator.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree_testing.h"

namespace {
namespace zn_blob_tree_crash_test {

using zn_blob_tree_testing::Bytes;
using zn_blob_tree_testing::code_of;
using zn_blob_tree_testing::hash_tag;
using zn_blob_tree_testing::Instance;
using zn_blob_tree_testing::tag_of;

const hx_seam_fault kFaults[] = {HX_SEAM_EXIT, HX_SEAM_POWER_CUT, HX_SEAM_FAIL_EIO,
                                 HX_SEAM_FAIL_ENOSPC};

class BlobTreeCrash : public zn_blob_tree_testing::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    blob_dir_ = root_ + "/blobs/";
  }

  // A tree over blob_dir_ with the state counting `sub_trees` (0: the old
  // layout). The caller destroys it.
  u64 open_tree(i64 sub_trees, zn_blob_tree** out, log_object* log = nullptr) {
    zn_states_set(states_, ZN_STATES_BLOB_TREE_SUB_TREE_COUNT, sub_trees);
    u64 es = zn_blob_tree_create(out, nullptr, 0, log, zn_settings_get_hash_function(settings_),
                                 blob_dir_.c_str(), settings_, statistics_, states_, 16);
    if (es == 0) es = zn_blob_tree_open(*out, log);
    return es;
  }

  // The BLOB counts of every instance of `tag`, in serial order; {~0u}
  // when the tree does not open or read. *heap_header_torn: the sub-tree
  // found its heap's header damaged, which a power cut may leave below
  // this module (the heap rewrites it in place between syncs; the tear is
  // inside a sector, which a disk writes whole): it then waits for a
  // repair.
  std::vector<u32> counts_of(i64 sub_trees, const Bytes& tag, bool* heap_header_torn = nullptr) {
    zn_blob_tree* t = nullptr;
    std::vector<u32> counts;
    hx_disk_test::CapturedLog log;
    if (code_of(open_tree(sub_trees, &t, log.get())) != 0) {
      counts = {~0u};
    } else {
      zn_blob_iterator* it =
          zn_blob_iterator_create_for_tag(t, tag.data(), 0, ZN_BLOB_ITERATOR_FORWARD);
      for (;;) {
        zn_blob_header* h = nullptr;
        if (code_of(zn_blob_iterator_next_header(it, nullptr, &h, nullptr)) != 0) {
          counts = {~0u};
          break;
        }
        if (h == nullptr) break;
        counts.push_back(zn_blob_header_get_blob_reference_count(h));
        zn_blob_header_destroy(h);
      }
      zn_blob_iterator_destroy(it);
    }
    if (t != nullptr) zn_blob_tree_destroy(t, nullptr);
    if (heap_header_torn != nullptr) {
      *heap_header_torn = false;
      for (const auto& line : log.lines()) {
        if (line.second.find("Disk heap header is damaged.") != std::string::npos) {
          *heap_header_torn = true;
        }
      }
    }
    return counts;
  }

  static std::string describe(const std::vector<u32>& counts) {
    std::string t = "counts";
    for (u32 c : counts) t += " " + std::to_string(static_cast<i32>(c));
    return t;
  }

  void run(const std::function<int()>& work,
           const std::function<void(const hx_crash::Outcome&, const std::string&)>& check) {
    const hx_crash::Snapshot base = hx_crash::take_snapshot(root_);
    for (hx_seam_fault fault : kFaults) {
      hx_crash::Options o;
      o.root = root_;
      o.fault = fault;
      const u64 ops = hx_crash::run_each_operation(
          o, [&] { hx_crash::write_image(root_, base); }, work,
          [&](const hx_crash::Outcome& out) {
            check(out, "fault " + std::to_string(fault) + " at " + std::to_string(out.k) +
                           " seed " + std::to_string(out.seed) + " result " +
                           std::to_string(out.result));
          });
      EXPECT_NE(ops, HX_NONE64);
    }
  }

  std::string root_;
};

TEST_F(BlobTreeCrash, TheLayoutUpgradeContinuesOrIsRefused) {
  settings_ = zn_blob_tree_testing::tree_settings(false, 2);
  // The old layout: the strand files of one sub-tree, holding BLOB 1,
  // straight in the BLOB directory.
  const std::string seed = dir_ + "/seed/";
  ASSERT_EQ(
      code_of(zn_blob_tree_create_on_disk(seed.c_str(), 1, settings_, states_, nullptr, nullptr)),
      0u);
  ASSERT_EQ(code_of(zn_blob_tree_create(&tree_, nullptr, 0, nullptr, 1, seed.c_str(), settings_,
                                        statistics_, states_, 16)),
            0u);
  ASSERT_EQ(code_of(zn_blob_tree_open(tree_, nullptr)), 0u);
  Instance in;
  in.tag = tag_of(1);
  put(0, in);
  zn_blob_tree_destroy(tree_, nullptr);
  tree_ = nullptr;
  ASSERT_EQ(
      std::rename((seed + "00000000").c_str(), blob_dir_.substr(0, blob_dir_.size() - 1).c_str()),
      0);
  run(
      [&] {
        zn_blob_tree* t = nullptr;
        const u32 code = code_of(open_tree(0, &t));
        if (t != nullptr) zn_blob_tree_destroy(t, nullptr);
        return code == 0 ? 0 : 1;
      },
      [&](const hx_crash::Outcome& out, const std::string& what) {
        zn_blob_tree* t = nullptr;
        const u64 es = open_tree(0, &t);
        const u32 code = es_code_or_zero(es);
        const std::string text = zn_blob_tree_testing::text_of(es);
        if (code == 0) {
          zn_blob_tree_destroy(t, nullptr);
          EXPECT_EQ(counts_of(1, in.tag), std::vector<u32>{1}) << what;
        } else {
          EXPECT_EQ(code, ZN_ERROR_CORRUPTION) << what << ": " << text;
          EXPECT_FALSE(out.completed && out.result == 0) << what;
        }
      });
}

// One stored BLOB (counts 2) and a new one of the same tag: the same list
// shares the stored BLOB (counts 3), another list becomes an instance of
// its own (counts 1).
class BlobTreeInsertCrash : public BlobTreeCrash {
 protected:
  void SetUp() override {
    BlobTreeCrash::SetUp();
    if (IsSkipped()) return;
    settings_ = zn_blob_tree_testing::tree_settings(true, 2);
    ASSERT_EQ(code_of(zn_blob_tree_create_on_disk(blob_dir_.c_str(), 1, settings_, states_, nullptr,
                                                  nullptr)),
              0u);
    ASSERT_EQ(code_of(open_tree(1, &tree_)), 0u);
    Instance in;
    in.tag = tag_;
    in.blob_count = 2;
    in.blocklet_count = 2;
    in.blocklets = kBlocklets;
    put(0, in);
    zn_blob_tree_destroy(tree_, nullptr);
    tree_ = nullptr;
  }

  int insert(u8 seed) {
    zn_blob_tree* t = nullptr;
    if (code_of(open_tree(1, &t)) != 0) {
      if (t != nullptr) zn_blob_tree_destroy(t, nullptr);
      return 1;
    }
    zn_blob* blob = nullptr;
    u32 code = code_of(zn_blob_tree_new_blob(t, nullptr, 8, true, &blob));
    for (u64 i = 0; code == 0 && i < kBlocklets; i++) {
      u8 hash[8];
      for (int b = 0; b < 8; b++) hash[b] = static_cast<u8>(i * 8 + b + seed);
      code = code_of(zn_blob_add_blocklet(blob, 4096 * i, static_cast<u32>(1 + i), 0, hash, 8, 4096,
                                          4096, 0, nullptr));
    }
    if (code == 0) {
      zn_blob_set_flag(blob, nullptr, ZN_BLOB_FLAG_PARTIAL, false);
      zn_blob_set_tag(blob, tag_.data());
      zn_blob_record* r = zn_blob_tree_protect_tag(t, tag_.data(), ZN_BLOB_LOCK_WRITE);
      code =
          code_of(zn_blob_tree_insert_blob(t, nullptr, false, blob, ZN_BLOB_LOCK_WRITE, nullptr));
      zn_blob_tree_unprotect_tag(t, r, tag_.data(), ZN_BLOB_LOCK_WRITE);
    }
    zn_blob_destroy(blob);
    zn_blob_tree_destroy(t, nullptr);
    return code == 0 ? 0 : 1;
  }

  // Unfinished BLOBs left under the all-zero tag; ~0u when unreadable.
  u32 leftovers() {
    zn_blob_tree* t = nullptr;
    u32 n = 0;
    if (code_of(open_tree(1, &t)) != 0) {
      n = ~0u;
    } else {
      zn_blob_iterator* it = zn_blob_iterator_create_cancelled(t, 0);
      for (;;) {
        zn_blob_header* h = nullptr;
        if (code_of(zn_blob_iterator_next_header(it, nullptr, &h, nullptr)) != 0) n = ~0u;
        if (h == nullptr) break;
        n++;
        zn_blob_header_destroy(h);
      }
      zn_blob_iterator_destroy(it);
    }
    if (t != nullptr) zn_blob_tree_destroy(t, nullptr);
    return n;
  }

  static constexpr u64 kBlocklets = 5;
  const Bytes tag_ = hash_tag("stored content");
};

TEST_F(BlobTreeInsertCrash, SharingTheStoredBlobKeepsItsCounts) {
  run([&] { return insert(0); },
      [&](const hx_crash::Outcome& out, const std::string& what) {
        bool torn = false;
        const std::vector<u32> counts = counts_of(1, tag_, &torn);
        if (torn && out.fault == HX_SEAM_POWER_CUT) return;
        const bool old_or_new = counts == std::vector<u32>{2} || counts == std::vector<u32>{3};
        EXPECT_TRUE(old_or_new) << what << ": " << describe(counts);
        if (out.completed && out.result == 0) {
          EXPECT_EQ(counts, std::vector<u32>{3}) << what;
        }
      });
}

// A buffer of two blocklets: the new BLOB is written under the all-zero
// tag before the insert. A cut between the stored BLOB's save and the
// new one's delete leaves that unfinished instance beside the grown
// counts, for the clean-up of unfinished BLOBs; the counts hold.
TEST_F(BlobTreeInsertCrash, ANewBlobWrittenEarlyLeavesAtMostAnUnfinishedInstance) {
  zn_settings_set_integer(settings_, ZN_SETTING_BlockletBufferSize, 64);
  run([&] { return insert(0); },
      [&](const hx_crash::Outcome& out, const std::string& what) {
        bool torn = false;
        const std::vector<u32> counts = counts_of(1, tag_, &torn);
        if (torn && out.fault == HX_SEAM_POWER_CUT) return;
        const bool old_or_new = counts == std::vector<u32>{2} || counts == std::vector<u32>{3};
        EXPECT_TRUE(old_or_new) << what << ": " << describe(counts);
        const u32 left = leftovers();
        EXPECT_LE(left, 1u) << what;
        if (out.completed && out.result == 0) {
          EXPECT_EQ(counts, std::vector<u32>{3}) << what;
          EXPECT_EQ(left, 0u) << what;
        }
      });
  // What the case rests on: the new BLOB is on disk before its insert.
  ASSERT_EQ(code_of(open_tree(1, &tree_)), 0u);
  zn_blob* blob = nullptr;
  ASSERT_EQ(code_of(zn_blob_tree_new_blob(tree_, nullptr, 8, true, &blob)), 0u);
  for (u64 i = 0; i < kBlocklets; i++) {
    const u8 hash[8] = {static_cast<u8>(i), 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(code_of(zn_blob_add_blocklet(blob, 4096 * i, 1, 0, hash, 8, 4096, 4096, 0, nullptr)),
              0u);
  }
  EXPECT_TRUE(zn_blob_is_written(blob));
  zn_blob_destroy(blob);
}

TEST_F(BlobTreeInsertCrash, ANewInstanceBesideLeavesTheStoredOne) {
  run([&] { return insert(50); },
      [&](const hx_crash::Outcome& out, const std::string& what) {
        bool torn = false;
        const std::vector<u32> counts = counts_of(1, tag_, &torn);
        if (torn && out.fault == HX_SEAM_POWER_CUT) return;
        const bool old_or_new = counts == std::vector<u32>{2} || counts == std::vector<u32>{2, 1};
        EXPECT_TRUE(old_or_new) << what << ": " << describe(counts);
        if (out.completed && out.result == 0) {
          EXPECT_EQ(counts, (std::vector<u32>{2, 1})) << what;
        }
      });
}

}  // namespace zn_blob_tree_crash_test
}  // namespace
