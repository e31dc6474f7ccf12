// The disk B+ tree under crashes: an insert that splits the root, a delete
// that merges the last two leaves and collapses the root, a replace (one
// element deleted, another inserted, one commit), and a deferred
// run that writes many nodes at once, each followed by a close, are ended
// or cut off by a power cut at every file operation in turn. The reopened
// tree must be the state before the operation or after it (for the
// deferred run: after some prefix of its inserts), never a mix, and its
// leaf chain must count what lookups find. An upgrade killed anywhere
// leaves the source whole and the destination empty, refused or whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"

namespace {
namespace hx_bplustree_crash_test {

using Bytes = std::vector<u8>;

// B 256, K 8, U 34: leaf order 4, so five keys make two leaves.
constexpr u32 kB = 256;
constexpr u32 kU = 34;

Bytes key_of(u64 v) {
  Bytes k(8);
  for (int i = 0; i < 8; i++) k[i] = static_cast<u8>(v >> (56 - 8 * i));
  return k;
}

u64 release(u64 es) {
  u64 c = es ? es_code(es) : 0;
  if (es) es_free(es);
  return c;
}

u64 insert(bplustree* t, u64 k, log_object* lg) {
  Bytes key = key_of(k), ud(kU, static_cast<u8>(k));
  hx_block kb{key.data(), key.size()}, ub{ud.data(), ud.size()};
  u32 s = 0;
  return bplustree_insert(t, &kb, &ub, k, lg, &s);
}

u64 erase(bplustree* t, u64 k, log_object* lg) {
  Bytes key = key_of(k);
  hx_block kb{key.data(), key.size()};
  u64 v = 0;
  return bplustree_delete(t, &kb, 0, lg, &v);
}

class BplusTreeCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ + "/root";
    prefix_ = root_ + "/t";
  }

  // Builds the base tree holding `keys`, then keeps its files.
  void build_base(const std::vector<u64>& keys, const std::vector<u64>& deleted) {
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    hx_disk_test::CapturedLog lg;
    u64 size = 0;
    ASSERT_EQ(release(bplustree_create(nullptr, nullptr, prefix_.c_str(), kB, 8, kU, nullptr,
                                       lg.get(), &size)),
              0u);
    bplustree* t = nullptr;
    ASSERT_EQ(
        release(bplustree_open(&t, nullptr, nullptr, prefix_.c_str(), 8, 16, 16, "t", lg.get())),
        0u);
    for (u64 k : keys) ASSERT_EQ(release(insert(t, k, lg.get())), 0u);
    for (u64 k : deleted) ASSERT_EQ(release(erase(t, k, lg.get())), 0u);
    ASSERT_EQ(release(bplustree_close(t, lg.get(), nullptr)), 0u);
    data_ = hx_disk_test::read_text(prefix_ + ".dat");
    journal_ = hx_disk_test::read_text(prefix_ + "_journal.dat");
  }

  void setup() {
    hx_disk_test::remove_tree(root_);
    mkdir(root_.c_str(), 0755);
    hx_disk_test::write_text(prefix_ + ".dat", data_);
    hx_disk_test::write_text(prefix_ + "_journal.dat", journal_);
  }

  // Opens the tree and says which of `states` (sets of keys) it holds;
  // -1 when none, or when it does not open.
  int state_found(const std::vector<std::vector<u64>>& states, const std::string& what) {
    hx_disk_test::CapturedLog lg;
    bplustree* t = nullptr;
    u64 es = bplustree_open(&t, nullptr, nullptr, prefix_.c_str(), 8, 16, 16, "t", lg.get());
    EXPECT_EQ(es, 0u) << what << ": " << (es ? es_message(es, 0) : "");
    if (es) {
      es_free(es);
      return -1;
    }
    u64 count = 0;
    EXPECT_EQ(release(bplustree_count_elements(t, lg.get(), &count)), 0u) << what;
    int found = -1;
    for (size_t i = 0; i < states.size() && found < 0; i++) {
      if (states[i].size() != count) continue;
      bool all = true;
      for (u64 k : states[i]) {
        Bytes key = key_of(k);
        hx_block kb{key.data(), key.size()};
        bool present = false;
        u32 s = 0;
        u64 v = 0;
        all = release(bplustree_lookup(t, &kb, lg.get(), &s, &v, nullptr, &present)) == 0 &&
              present && v == k;
        if (!all) break;
      }
      if (all) found = static_cast<int>(i);
    }
    EXPECT_EQ(release(bplustree_close(t, lg.get(), nullptr)), 0u) << what;
    return found;
  }

  void run(const std::function<int()>& work, const std::vector<std::vector<u64>>& states) {
    for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT}) {
      hx_crash::Options o;
      o.root = root_;
      o.fault = fault;
      u64 ops = hx_crash::run_each_operation(
          o, [&] { setup(); }, work,
          [&](const hx_crash::Outcome& out) {
            std::string what = "fault " + std::to_string(fault) + " at " + std::to_string(out.k) +
                               " seed " + std::to_string(out.seed);
            int found = state_found(states, what);
            EXPECT_GE(found, 0) << what;
            if (out.completed && out.result == 0) {
              EXPECT_EQ(found, static_cast<int>(states.size()) - 1) << what;
            }
          });
      EXPECT_NE(ops, HX_NONE64);
    }
  }

  // The child's side: open, change, close; 0 when all of it worked.
  int in_child(const std::function<u64(bplustree*, log_object*)>& change, u32 mode) {
    hx_disk_test::CapturedLog lg;
    bplustree* t = nullptr;
    if (release(bplustree_open(&t, nullptr, nullptr, prefix_.c_str(), 8, 16, 16, "t", lg.get())) !=
        0)
      return 1;
    bplustree_set_flush_mode(t, mode);
    u64 es = change(t, lg.get());
    u64 closed = release(bplustree_close(t, lg.get(), nullptr));
    return release(es) == 0 && closed == 0 ? 0 : 2;
  }

  std::string root_, prefix_, data_, journal_;
};

TEST_F(BplusTreeCrash, InsertSplittingTheRoot) {
  build_base({1, 2, 3, 4}, {});
  run(
      [&] {
        return in_child([](bplustree* t, log_object* lg) { return insert(t, 5, lg); },
                        BPLUSTREE_IMMEDIATE);
      },
      {{1, 2, 3, 4}, {1, 2, 3, 4, 5}});
}

TEST_F(BplusTreeCrash, DeleteMergingAndCollapsingTheRoot) {
  // Leaves [1, 2] and [3, 4]: deleting 1 merges them into the new root.
  build_base({1, 2, 3, 4, 5}, {5});
  run(
      [&] {
        return in_child([](bplustree* t, log_object* lg) { return erase(t, 1, lg); },
                        BPLUSTREE_IMMEDIATE);
      },
      {{1, 2, 3, 4}, {2, 3, 4}});
}

TEST_F(BplusTreeCrash, ReplaceMergingOneLeafAndSplittingAnother) {
  // Leaves [1, 2] [3, 4] [5, 6, 7, 8]: deleting 1 merges the first two,
  // inserting 9 splits the last. One commit: the old element or the new.
  build_base({1, 2, 3, 4, 5, 6, 7, 8}, {});
  run(
      [&] {
        return in_child(
            [](bplustree* t, log_object* lg) {
              Bytes old_key = key_of(1), key = key_of(9), ud(kU, 9);
              hx_block ob{old_key.data(), old_key.size()}, kb{key.data(), key.size()},
                  ub{ud.data(), ud.size()};
              u64 old_value = 0;
              u32 s = 0;
              return bplustree_replace(t, &ob, 0, &kb, &ub, 9, lg, &old_value, &s);
            },
            BPLUSTREE_IMMEDIATE);
      },
      {{1, 2, 3, 4, 5, 6, 7, 8}, {2, 3, 4, 5, 6, 7, 8, 9}});
}

TEST_F(BplusTreeCrash, DeferredRunWritingManyNodes) {
  build_base({1000}, {});
  std::vector<std::vector<u64>> states;
  std::vector<u64> keys = {1000};
  states.push_back(keys);
  for (u64 k = 1; k <= 40; k++) {
    keys.push_back(k * 7 % 41);
    states.push_back(keys);
  }
  run(
      [&] {
        return in_child(
            [](bplustree* t, log_object* lg) {
              for (u64 k = 1; k <= 40; k++) {
                u64 es = insert(t, k * 7 % 41, lg);
                if (es) return es;
              }
              return u64{0};
            },
            BPLUSTREE_DEFERRED);
      },
      states);
}

// An upgrade killed or cut off at every file operation: the source always
// opens as it was; the destination opens empty (nothing committed yet),
// refuses to open (leaves without a root), or opens whole and verified,
// never as part of the tree.
TEST_F(BplusTreeCrash, UpgradeKilledAtEveryStep) {
  std::vector<u64> keys;
  for (u64 k = 1; k <= 24; k++) keys.push_back(k);
  build_base(keys, {});
  std::string dest = root_ + "/d";
  {
    hx_disk_test::CapturedLog lg;
    u64 size = 0;
    ASSERT_EQ(release(bplustree_create(nullptr, nullptr, dest.c_str(), 2 * kB, 8, kU + 16, nullptr,
                                       lg.get(), &size)),
              0u);
  }
  std::string dest_data = hx_disk_test::read_text(dest + ".dat");
  std::string dest_journal = hx_disk_test::read_text(dest + "_journal.dat");
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT}) {
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    u32 whole = 0, refused = 0;
    u64 ops = hx_crash::run_each_operation(
        o,
        [&] {
          setup();
          hx_disk_test::write_text(dest + ".dat", dest_data);
          hx_disk_test::write_text(dest + "_journal.dat", dest_journal);
        },
        [&] {
          hx_disk_test::CapturedLog lg;
          bplustree *s = nullptr, *d = nullptr;
          if (release(bplustree_open(&s, nullptr, nullptr, prefix_.c_str(), 8, 16, 16, "s",
                                     lg.get())) != 0)
            return 1;
          // Four leaf entries: the deferred rebuild commits every few leaves.
          if (release(
                  bplustree_open(&d, nullptr, nullptr, dest.c_str(), 8, 4, 16, "d", lg.get())) != 0)
            return 1;
          bplustree_set_flush_mode(d, BPLUSTREE_DEFERRED);
          u64 es = release(bplustree_upgrade(s, d, lg.get(), "Upgrading", nullptr));
          u64 closed = release(bplustree_close(d, lg.get(), nullptr));
          release(bplustree_close(s, lg.get(), nullptr));
          return es == 0 && closed == 0 ? 0 : 2;
        },
        [&](const hx_crash::Outcome& out) {
          std::string what = "fault " + std::to_string(fault) + " at " + std::to_string(out.k) +
                             " seed " + std::to_string(out.seed);
          EXPECT_EQ(state_found({keys}, what), 0) << what;
          hx_disk_test::CapturedLog lg;
          bplustree* d = nullptr;
          u64 es = bplustree_open(&d, nullptr, nullptr, dest.c_str(), 8, 16, 16, "d", lg.get());
          if (es) {
            refused++;
            EXPECT_EQ(release(es), 211u) << what;
            EXPECT_FALSE(out.completed && out.result == 0) << what;
            return;
          }
          u64 count = 0;
          EXPECT_EQ(release(bplustree_verify(d, lg.get(), &count)), 0u) << what;
          EXPECT_TRUE(count == 0 || count == keys.size()) << what << ": " << count;
          if (count == keys.size()) whole++;
          if (out.completed && out.result == 0) {
            EXPECT_EQ(count, keys.size()) << what;
          }
          release(bplustree_close(d, lg.get(), nullptr));
        });
    EXPECT_NE(ops, HX_NONE64);
    EXPECT_GT(whole, 0u);
    EXPECT_GT(refused, 0u);
  }
}

// A full file system once the journal is written: growing the data file
// (the commit's reservation) or writing a block into it fails with ENOSPC.
// The journal holds the commit whole, so the tree detaches with 223 and the
// reopened tree has replayed it. The operations are told apart by a first
// run that records them: every write of the reservation, the first block
// written and the header area written last.
TEST_F(BplusTreeCrash, NoSpaceAfterTheJournalIsWritten) {
  build_base({1, 2, 3, 4}, {});
  std::vector<u64> after = {1, 2, 3, 4};
  for (u64 k = 5; k <= 40; k++) after.push_back(k);
  auto work = [&](log_object* lg, bplustree* t) {
    bplustree_set_flush_mode(t, BPLUSTREE_DEFERRED);
    for (u64 k = 5; k <= 40; k++) {
      u64 es = insert(t, k, lg);
      if (es) return es;
    }
    return bplustree_flush(t, lg, nullptr);
  };
  auto open_tree = [&](log_object* lg) {
    bplustree* t = nullptr;
    EXPECT_EQ(release(bplustree_open(&t, nullptr, nullptr, prefix_.c_str(), 8, 64, 64, "t", lg)),
              0u);
    return t;
  };
  // The record: which operations grow or write the data file after the
  // journal's last sync.
  setup();
  std::vector<u64> grow, write;
  {
    hx_disk_test::CapturedLog lg;
    bplustree* t = open_tree(lg.get());
    ASSERT_NE(t, nullptr);
    std::string file = root_ + ".record";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    u64 data = hx_crash_seam_ino_of_path((prefix_ + ".dat").c_str());
    u64 journal = hx_crash_seam_ino_of_path((prefix_ + "_journal.dat").c_str());
    hx_seam_plan plan{0, HX_SEAM_FAIL_EIO, fd};
    hx_crash_seam_arm(&plan);
    u64 es = work(lg.get(), t);
    hx_crash_seam_disarm();
    ::close(fd);
    ASSERT_EQ(release(es), 0u);
    ASSERT_EQ(release(bplustree_close(t, lg.get(), nullptr)), 0u);
    std::vector<hx_crash::Record> records = hx_crash::read_records(file);
    // After the journal's sync: the data file's reservation (writes up to
    // the one of zeros longer than a block), then its blocks and header.
    u64 journal_synced = 0;
    bool reserved = false;
    for (u64 i = 0; i < records.size(); i++) {
      const hx_crash::Record& r = records[i];
      if (r.ino == journal && r.op == HX_SEAM_SYNC && journal_synced == 0) journal_synced = i + 1;
      if (journal_synced == 0 || r.ino != data || r.op != HX_SEAM_WRITE) continue;
      if (!reserved) {
        grow.push_back(i + 1);
        reserved = r.length > kB;
      } else {
        write.push_back(i + 1);
      }
    }
    unlink(file.c_str());
  }
  ASSERT_FALSE(grow.empty());
  ASSERT_GE(write.size(), 2u);
  std::vector<u64> steps = grow;
  steps.push_back(write.front());
  steps.push_back(write.back());
  for (u64 k : steps) {
    std::string what = "operation " + std::to_string(k);
    setup();
    hx_disk_test::CapturedLog lg;
    bplustree* t = open_tree(lg.get());
    ASSERT_NE(t, nullptr);
    hx_seam_plan plan{k, HX_SEAM_FAIL_ENOSPC, -1};
    hx_crash_seam_arm(&plan);
    u64 es = work(lg.get(), t);
    bool fired = hx_crash_seam_fired();
    hx_crash_seam_disarm();
    EXPECT_TRUE(fired) << what;
    EXPECT_EQ(release(es), 223u) << what;
    EXPECT_FALSE(bplustree_is_open(t)) << what;
    EXPECT_EQ(release(insert(t, 99, lg.get())), 203u) << what;
    release(bplustree_close(t, lg.get(), nullptr));
    EXPECT_EQ(state_found({after}, what), 0) << what;
  }
}

}  // namespace hx_bplustree_crash_test
}  // namespace
