// The strand system under crashes: create (with and without the heap sync
// followed by a system flush), append, update, rewrite head and delete,
// each run in a child ended at every file operation in turn, or cut off
// there by a power cut. The reopened system must hold the strands before
// the operation or after it, never a mix, each reading back whole; a run
// that returned success must show the state after.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_test_util.h"
#include "testsupport/test_size.h"

namespace {
namespace hx_strand_crash_test {

// Declarations, not a directive: they hide same-named helpers of the
// folder's other tests, which share this translation unit.
using hx_strand_test::blk;
using hx_strand_test::Bytes;
using hx_strand_test::code_of;
using hx_strand_test::create_files;
using hx_strand_test::key_of;
using hx_strand_test::kHeap;
using hx_strand_test::kKeyWidth;
using hx_strand_test::make_strand;
using hx_strand_test::open_system;
using hx_strand_test::pattern;
using hx_strand_test::read_all;
using hx_strand_test::text_of;
using hx_strand_test::user_data_of;

struct Content {
  Bytes bytes;
  Bytes user_data;
};
using State = std::map<u64, Content>;  // key → the one strand of that key

const char* const kFiles[] = {"s_data.dat", "s_index.dat", "s_index_journal.dat"};

class StrandCrash : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(create_files(root_), 0u);
    hx_strand_system* sys = nullptr;
    ASSERT_EQ(open_system(root_, &sys), 0u);
    u32 c = 0;
    hx_strand_close(make_strand(sys, 1, {pattern(10, 1), pattern(20, 2), pattern(30, 3)}, &c));
    ASSERT_EQ(c, 0u);
    hx_strand_close(make_strand(sys, 2, {pattern(100, 4)}, &c));
    ASSERT_EQ(c, 0u);
    ASSERT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
    for (const char* f : kFiles) {
      if (hx_disk_test::exists_nofollow(root_ + "/" + f)) {
        base_[f] = hx_disk_test::read_text(root_ + "/" + f);
      }
    }
    Bytes one;
    for (u32 i = 1; i <= 3; i++) {
      Bytes p = pattern(10 * i, i);
      one.insert(one.end(), p.begin(), p.end());
    }
    before_ = {{1, {one, user_data_of(1)}}, {2, {pattern(100, 4), user_data_of(2)}}};
  }

  void setup() {
    hx_disk_test::remove_tree(root_);
    mkdir(root_.c_str(), 0755);
    for (const auto& [name, bytes] : base_) hx_disk_test::write_text(root_ + "/" + name, bytes);
  }

  // Which of `states` the reopened system holds; -1 for none. A heap left
  // mid-growth (its recorded end behind the file's length) opens as damaged
  // and waits for a repair: then only the index is compared, by keys and
  // user data.
  // With `torn_allowed` (a power cut of a change the heap had not synced),
  // a strand may instead read as damaged, never as other bytes.
  int state_found(const std::vector<State>& states, const std::string& what,
                  bool torn_allowed = false) {
    hx_strand_system* sys = nullptr;
    u64 es = hx_strand_system_open(&sys, root_.c_str(), nullptr, "s", kKeyWidth, "crash", 16, 16,
                                   kHeap, nullptr, nullptr);
    bool heap_damaged = false;
    if (es) {
      const u32 code = es_code(es);
      const std::string text = text_of(es);
      heap_damaged = code == STRAND_DATA_CORRUPT && text.find("Disk heap") != std::string::npos;
      EXPECT_TRUE(heap_damaged) << what << ": " << text;
      if (heap_damaged) repairs_needed_++;
    }
    int found = -1;
    if (sys != nullptr && hx_strand_system_get_key_width(sys) == kKeyWidth) {
      if (!heap_damaged) {
        EXPECT_EQ(code_of(hx_strand_system_verify(sys, true, false, nullptr)), 0u) << what;
      }
      State got;
      std::set<Bytes> torn_keys;
      hx_strand_iterator* it = nullptr;
      EXPECT_EQ(code_of(hx_strand_iterator_create(&it, sys, 1, 0, nullptr, nullptr)), 0u);
      while (it != nullptr && !hx_strand_iterator_at_end(it)) {
        hx_strand* s = nullptr;
        EXPECT_EQ(code_of(hx_strand_open_from_iterator(it, &s)), 0u);
        u32 c = 0;
        Content content{heap_damaged ? Bytes() : read_all(s, &c), hx_strand_get_user_data(s)};
        const bool torn =
            torn_allowed && (c == STRAND_DATA_CORRUPT || c == STRAND_DATA_LIST_CORRUPT ||
                             c == STRAND_INDEX_CORRUPT);
        if (torn) torn_keys.insert(hx_strand_get_key(s));
        if (!torn) {
          EXPECT_EQ(c, 0u) << what << ": an indexed strand does not read back";
        }
        u64 key = 0;
        for (u8 b : hx_strand_get_key(s)) key = key << 8 | b;
        EXPECT_EQ(got.count(key), 0u) << what;
        got[key] = content;
        hx_strand_close(s);
        if (code_of(hx_strand_iterator_next(it, nullptr)) != 0) break;
      }
      if (it) hx_strand_iterator_destroy(it);
      for (size_t i = 0; i < states.size() && found < 0; i++) {
        bool same = got.size() == states[i].size();
        for (const auto& [key, c] : states[i]) {
          auto g = got.find(key);
          same =
              same && g != got.end() &&
              (heap_damaged || torn_keys.count(key_of(key)) != 0 || g->second.bytes == c.bytes) &&
              g->second.user_data == c.user_data;
        }
        if (same) found = static_cast<int>(i);
      }
    }
    if (sys != nullptr) {
      u32 closed = code_of(hx_strand_system_close(sys, nullptr, nullptr));
      if (!heap_damaged) {
        EXPECT_EQ(closed, 0u) << what;
      }
    }
    return found;
  }

  // The child: open, change, close; 0 when all of it worked.
  int in_child(const std::function<u64(hx_strand_system*)>& change) {
    hx_strand_system* sys = nullptr;
    u64 es = hx_strand_system_open(&sys, root_.c_str(), nullptr, "s", kKeyWidth, "crash", 16, 16,
                                   kHeap, nullptr, nullptr);
    if (es) {
      es_free(es);
      if (sys) hx_strand_system_close(sys, nullptr, nullptr);
      return 1;
    }
    u32 changed = code_of(change(sys));
    u32 closed = code_of(hx_strand_system_close(sys, nullptr, nullptr));
    return changed == 0 && closed == 0 ? 0 : 2;
  }

  void run(const std::function<u64(hx_strand_system*)>& change, const State& after, bool power_cut,
           bool torn_allowed = false) {
    std::vector<hx_seam_fault> faults = {HX_SEAM_EXIT};
    if (power_cut) faults.push_back(HX_SEAM_POWER_CUT);
    for (hx_seam_fault fault : faults) {
      hx_crash::Options o;
      o.root = root_;
      o.fault = fault;
      u64 ops = hx_crash::run_each_operation(
          o, [&] { setup(); }, [&] { return in_child(change); },
          [&](const hx_crash::Outcome& out) {
            const std::string what = "fault " + std::to_string(fault) + " at " +
                                     std::to_string(out.k) + " seed " + std::to_string(out.seed);
            const bool torn =
                torn_allowed && fault == HX_SEAM_POWER_CUT && !(out.completed && out.result == 0);
            const int found = state_found({before_, after}, what, torn);
            EXPECT_GE(found, 0) << what;
            if (out.completed && out.result == 0) {
              EXPECT_EQ(found, 1) << what;
            }
          });
      EXPECT_NE(ops, HX_NONE64);
    }
  }

  std::string root_;
  std::map<std::string, std::string> base_;
  u64 repairs_needed_ = 0;  // outcomes whose heap waits for a repair
  State before_;
};

u64 create_strand(hx_strand_system* sys, u64 key, const std::vector<Bytes>& segments, bool flush) {
  Bytes k = key_of(key), u = user_data_of(key);
  hx_block kb = blk(k), ub = blk(u);
  std::vector<hx_block> parts;
  for (const Bytes& s : segments) parts.push_back(hx_block{const_cast<u8*>(s.data()), s.size()});
  hx_strand* s = nullptr;
  u64 es = flush ? hx_strand_create(sys, &kb, &ub, parts, nullptr, &s)
                 : hx_strand_create_no_flush(sys, &kb, &ub, parts, nullptr, &s);
  if (es == 0) hx_strand_close(s);
  return es;
}

// Opens key's strand, applies `op`, closes it.
u64 with_strand(hx_strand_system* sys, u64 key, const std::function<u64(hx_strand*)>& op) {
  Bytes k = key_of(key);
  hx_block kb = blk(k);
  hx_strand* s = nullptr;
  u64 es = hx_strand_open(sys, &kb, nullptr, &s);
  if (es) return es;
  es = op(s);
  if (s != nullptr) hx_strand_close(s);
  return es;
}

TEST_F(StrandCrash, FlushingCreate) {
  State after = before_;
  after[3] = {pattern(300, 7), user_data_of(3)};
  run([](hx_strand_system* sys) { return create_strand(sys, 3, {pattern(300, 7)}, true); }, after,
      true);
}

TEST_F(StrandCrash, CreateWithoutSyncThenSystemFlush) {
  State after = before_;
  Bytes a = pattern(40, 8), b = pattern(200, 9), all = a;
  all.insert(all.end(), b.begin(), b.end());
  after[3] = {all, user_data_of(3)};
  run(
      [&](hx_strand_system* sys) {
        u64 es = create_strand(sys, 3, {a, b}, false);
        return es ? es : hx_strand_system_flush(sys, false, nullptr, nullptr);
      },
      after, true, true);
}

TEST_F(StrandCrash, AppendThenSystemFlush) {
  State after = before_;
  Bytes more = pattern(150, 10);
  after[1].bytes.insert(after[1].bytes.end(), more.begin(), more.end());
  run(
      [&](hx_strand_system* sys) {
        u64 es = with_strand(sys, 1, [&](hx_strand* s) {
          u64 o = 1000;
          u64 e = hx_strand_seek(s, nullptr, &o, nullptr);  // learns the end
          if (e) es_free(e);
          hx_block b = blk(more);
          return hx_strand_write(s, nullptr, 60, &b);
        });
        return es ? es : hx_strand_system_flush(sys, false, nullptr, nullptr);
      },
      after, true);
}

TEST_F(StrandCrash, UserDataUpdate) {
  State after = before_;
  after[2].user_data = user_data_of(0x77);
  run(
      [&](hx_strand_system* sys) {
        return with_strand(sys, 2, [&](hx_strand* s) {
          Bytes u = user_data_of(0x77);
          hx_block ub = blk(u);
          return hx_strand_update(s, &ub, nullptr, false, nullptr);
        });
      },
      after, true);
}

TEST_F(StrandCrash, RewriteHeadUnderANewKey) {
  State after = before_;
  Bytes head = pattern(12, 11);
  Content moved = after[1];
  moved.bytes.erase(moved.bytes.begin(), moved.bytes.begin() + 10);
  moved.bytes.insert(moved.bytes.begin(), head.begin(), head.end());
  moved.user_data = user_data_of(9);
  after.erase(1);
  after[9] = moved;
  run(
      [&](hx_strand_system* sys) {
        return with_strand(sys, 1, [&](hx_strand* s) {
          Bytes k = key_of(9), u = user_data_of(9);
          hx_block kb = blk(k), ub = blk(u), hb = blk(head);
          return hx_strand_rewrite_head(s, &kb, &ub, &hb, true, nullptr);
        });
      },
      after, true);
}

TEST_F(StrandCrash, DeleteThenSystemFlush) {
  State after = before_;
  after.erase(1);
  run(
      [&](hx_strand_system* sys) {
        Bytes k = key_of(1);
        hx_block kb = blk(k);
        hx_strand* s = nullptr;
        u64 es = hx_strand_open(sys, &kb, nullptr, &s);
        if (es) return es;
        bool closed = false;
        es = hx_strand_delete(s, nullptr, &closed);
        if (!closed) hx_strand_close(s);
        return es ? es : hx_strand_system_flush(sys, false, nullptr, nullptr);
      },
      after, true);
}

// A create failed at each file operation in turn (EIO): while the index
// stayed attached the chain is gone again (the heap counts no strand the
// index does not name, so no repair could bring the failed create back);
// once the index detached (its commit may be in the journal) the chain is
// kept and the reopened index decides.
TEST_F(StrandCrash, AFailedCreateLeavesNoChainUnlessTheIndexMayHoldIt) {
  constexpr int kDone = 0, kFailedAttached = 10, kFailedDetached = 11, kInStore = 12;
  int attached = 0, detached = 0, in_store = 0;
  hx_crash::Options o;
  o.root = root_;
  o.fault = HX_SEAM_FAIL_EIO;
  u64 ops = hx_crash::run_each_operation(
      o, [&] { setup(); },
      [&] {
        hx_strand_system* sys = nullptr;
        u64 es = hx_strand_system_open(&sys, root_.c_str(), nullptr, "s", kKeyWidth, "crash", 16,
                                       16, kHeap, nullptr, nullptr);
        if (es) {
          es_free(es);
          if (sys) hx_strand_system_close(sys, nullptr, nullptr);
          return 1;
        }
        const std::string failure =
            text_of(create_strand(sys, 3, {pattern(200, 5), pattern(90, 6)}, true));
        const bool open = hx_strand_system_is_open(sys);
        hx_strand_system_close(sys, nullptr, nullptr);
        if (failure.empty()) return kDone;
        // A store the heap itself failed: it undid its initial list.
        if (failure.find("Storing the strand's segments") != std::string::npos) return kInStore;
        return open ? kFailedAttached : kFailedDetached;
      },
      [&](const hx_crash::Outcome& out) {
        const std::string what = "EIO at " + std::to_string(out.k);
        if (!out.completed || out.result == 1) return;  // the failure hit the open
        hx_strand_system* sys = nullptr;
        ASSERT_EQ(open_system(root_, &sys), 0u) << what;
        u64 elements = 0;
        EXPECT_EQ(code_of(hx_strand_system_count_elements(sys, nullptr, &elements)), 0u);
        const u64 strands = hx_strand_system_get_strand_count(sys);
        if (out.result == kFailedAttached) {
          attached++;
          EXPECT_EQ(elements, 2u) << what;
          EXPECT_EQ(strands, 2u) << what << ": the failed create's chain stayed";
        } else if (out.result == kFailedDetached) {
          detached++;
          EXPECT_EQ(strands, 3u) << what << ": the chain the journal may name was dropped";
        } else if (out.result == kDone) {
          EXPECT_EQ(elements, 3u) << what;
        } else {
          in_store++;
          EXPECT_EQ(elements, 2u) << what;
          // A head left behind would come back at the next repair's scan.
          EXPECT_EQ(strands, 2u) << what << ": the failed store left its first list";
        }
        EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
      });
  EXPECT_NE(ops, HX_NONE64);
  EXPECT_GT(attached, 0);
  EXPECT_GT(detached, 0);
  EXPECT_GT(in_store, 0);
}

// A delete whose heap part fails (EIO at each operation in turn) after the
// element went leaves the handle at serial 0. Such a handle must never
// reach the index again: serial 0 means "the key's first element" there,
// which is now another strand of the same key. Its user-data update is
// 391, and a second delete only retries the chain.
TEST_F(StrandCrash, AHandleLeftAtSerialZeroNeverReachesAnotherStrand) {
  constexpr int kDone = 0, kSerialZeroHeld = 20, kSerialZeroBroke = 21;
  int held = 0;
  hx_crash::Options o;
  o.root = root_;
  o.fault = HX_SEAM_FAIL_EIO;
  // The count below needs a failure inside the delete's heap part, which
  // repeats kinds the open and the create met first: every fourth point in
  // every tree, so the sanitizer trees' sparser share still lands there.
  o.stride = test_size::kNormalCrashShare;
  u64 ops = hx_crash::run_each_operation(
      o, [&] { setup(); },
      [&] {
        hx_strand_system* sys = nullptr;
        u64 es = hx_strand_system_open(&sys, root_.c_str(), nullptr, "s", kKeyWidth, "crash", 16,
                                       16, kHeap, nullptr, nullptr);
        if (es) {
          es_free(es);
          if (sys) hx_strand_system_close(sys, nullptr, nullptr);
          return 1;
        }
        int result = kDone;
        Bytes k = key_of(1);
        hx_block kb = blk(k);
        hx_strand* first = nullptr;
        if (code_of(hx_strand_open(sys, &kb, nullptr, &first)) != 0) result = 1;
        // A second strand of key 1 (serial 2): the one a stray serial 0 would hit.
        if (result == kDone && code_of(create_strand(sys, 1, {pattern(33, 3)}, true)) != 0) {
          result = 1;
        }
        bool closed = false;
        if (result == kDone && code_of(hx_strand_delete(first, nullptr, &closed)) != 0 && !closed &&
            hx_strand_get_serial(first) == 0) {
          Bytes u = user_data_of(0x99);
          hx_block ub = blk(u);
          const bool refused =
              code_of(hx_strand_update(first, &ub, nullptr, false, nullptr)) == STRAND_INCONSISTENT;
          code_of(hx_strand_delete(first, nullptr, &closed));
          hx_strand* other = nullptr;
          const bool kept = code_of(hx_strand_open(sys, &kb, nullptr, &other)) == 0 &&
                            hx_strand_get_serial(other) == 2 &&
                            hx_strand_get_user_data(other) == user_data_of(1);
          if (other) hx_strand_close(other);
          result = refused && kept ? kSerialZeroHeld : kSerialZeroBroke;
        }
        if (first != nullptr && !closed) hx_strand_close(first);
        hx_strand_system_close(sys, nullptr, nullptr);
        return result;
      },
      [&](const hx_crash::Outcome& out) {
        EXPECT_NE(out.result, kSerialZeroBroke) << "EIO at " << out.k;
        if (out.result == kSerialZeroHeld) held++;
      });
  EXPECT_NE(ops, HX_NONE64);
  EXPECT_GT(held, 0);
}

u64 pad_with_key(const u8* key, const u8*, u32 old_length, u8* out, u32 new_length, void*) {
  for (u32 i = old_length; i < new_length; i++) out[i] = key[kKeyWidth - 1];
  return 0;
}

// The swap of the index's files: deleting its journal, renaming the copy's
// data file and journal over it, syncing the directory. Every crash point
// opens as the old index or the upgraded one, with every strand.
TEST_F(StrandCrash, UserDataUpgrade) {
  State after = before_;
  for (auto& [key, content] : after) content.user_data.resize(10, static_cast<u8>(key));
  run(
      [](hx_strand_system* sys) {
        return hx_strand_system_upgrade_user_data(sys, nullptr, nullptr, hx_strand_test::kNode, 10,
                                                  nullptr, pad_with_key, nullptr);
      },
      after, true);
}

}  // namespace hx_strand_crash_test
}  // namespace
