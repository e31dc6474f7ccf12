// The strand system repair, run on the open system: an index rebuilt from
// the heap and the report of how it differs from the one it replaces (in
// sync, elements with no strand, strands with no element, moved strands of
// one key, the line limit), a heap repair that cannot start (keeping a
// leftover rebuilt index, the index's refusal), a second start while a
// repair runs, two heads sharing a tail, a repair killed at each file
// operation, and four threads stepping one repair while four readers walk
// the system.
//
// The test's strands say their key and user data in the first bytes of
// their first segment, which is how the callback tells a strand's head.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/disk/hx_strand_repair.h"
#include "halvex/disk/hx_strand_test_util.h"
#include "halvex/foundation/hx_assert.h"

namespace {
namespace hx_strand_repair_test {

using namespace hx_strand_test;

// Key, user data, then the strand's own bytes.
Bytes head_bytes(u64 key, u64 length) {
  Bytes b = key_of(key);
  Bytes u = user_data_of(key);
  b.insert(b.end(), u.begin(), u.end());
  Bytes rest = pattern(length, static_cast<u32>(key));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

u64 keep_heads(void*, bool* keep, std::vector<u8>* key, std::vector<u8>* user_data, const u8* bytes,
               u32 length, u64, bool, log_object*) {
  if (length < kKeyWidth + kUserData) return 0;
  key->assign(bytes, bytes + kKeyWidth);
  user_data->assign(bytes + kKeyWidth, bytes + kKeyWidth + kUserData);
  *keep = true;
  return 0;
}

// Changes the index behind the system's back: elements added, and the
// elements of some keys (serial 0: the key's first) deleted.
void edit_index(const std::string& dir, const std::vector<std::pair<u64, u64>>& add,
                const std::vector<u64>& remove) {
  bplustree* t = nullptr;
  ASSERT_EQ(code_of(bplustree_open(&t, nullptr, nullptr, (dir + "/s_index").c_str(), kKeyWidth, 16,
                                   16, "raw", nullptr)),
            0u);
  for (u64 key : remove) {
    Bytes k = key_of(key);
    hx_block kb = blk(k);
    u64 value = 0;
    EXPECT_EQ(code_of(bplustree_delete(t, &kb, 0, nullptr, &value)), 0u);
  }
  for (const auto& [key, address] : add) {
    Bytes k = key_of(key), u = user_data_of(key);
    hx_block kb = blk(k), ub = blk(u);
    u32 serial = 0;
    EXPECT_EQ(code_of(bplustree_insert(t, &kb, &ub, address, nullptr, &serial)), 0u);
  }
  EXPECT_EQ(code_of(bplustree_close(t, nullptr, nullptr)), 0u);
}

size_t count_lines(const hx_disk_test::CapturedLog& lg, u32 level, const std::string& part) {
  size_t n = 0;
  for (const auto& l : lg.lines())
    if (l.first == level && l.second.find(part) != std::string::npos) n++;
  return n;
}

class StrandRepairTest : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (dir_.empty()) return;
    ASSERT_EQ(create_files(dir_), 0u);
  }

  // Strands of the given keys (one or two segments); their first addresses.
  std::vector<u64> make(const std::vector<u64>& keys, bool two_segments = false) {
    hx_strand_system* sys = nullptr;
    EXPECT_EQ(open_system(dir_, &sys), 0u);
    std::vector<u64> out;
    for (u64 key : keys) {
      std::vector<Bytes> segments{head_bytes(key, 20 + key)};
      if (two_segments) segments.push_back(pattern(300, static_cast<u32>(key + 100)));
      u32 c = 0;
      hx_strand* s = make_strand(sys, key, segments, &c);
      EXPECT_EQ(c, 0u);
      out.push_back(s ? hx_strand_get_address(s) : 0);
      if (s) hx_strand_close(s);
    }
    EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
    return out;
  }

  hx_strand_repair_params params(u64 line_limit = 100) {
    return hx_strand_repair_params{nullptr, nullptr,     kNode,   kKeyWidth,  kUserData, 16,
                                   16,      &keep_heads, nullptr, line_limit, nullptr,   nullptr};
  }

  // The system as a repair finds it: opened whatever its open answered
  // (a refused or missing index, a heap with a zeroed header).
  hx_strand_system* open_for_repair(u32* open_code = nullptr) {
    hx_strand_system* sys = nullptr;
    const u32 code = open_system(dir_, &sys);
    if (open_code) *open_code = code;
    EXPECT_NE(sys, nullptr);
    return sys;
  }

  // A whole repair of the open system on one thread; the finalise's code.
  u32 repair(hx_strand_system* sys, log_object* lg, hx_strand_repair_counts* counts,
             u64 line_limit = 100) {
    hx_strand_repair* r = hx_strand_repair_create(sys, params(line_limit), lg);
    u32 code = code_of(hx_strand_repair_start(r, false, lg));
    if (code == 0) {
      bool wait = false;
      while (!hx_strand_repair_step(r, 3, lg, &wait)) {
      }
      code = code_of(hx_strand_repair_finalise(r, lg));
    }
    hx_strand_repair_get_counts(r, counts);
    hx_strand_repair_destroy(r);
    return code;
  }

  // The same on a system opened for it and closed after.
  u32 repair(log_object* lg, hx_strand_repair_counts* counts, u64 line_limit = 100) {
    hx_strand_system* sys = open_for_repair();
    if (sys == nullptr) return 1;
    const u32 code = repair(sys, lg, counts, line_limit);
    EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
    return code;
  }

  // The system opens, verifies, and holds exactly these keys, each
  // strand reading back as made.
  void expect_system(const std::vector<u64>& keys) {
    hx_strand_system* sys = nullptr;
    ASSERT_EQ(open_system(dir_, &sys), 0u);
    EXPECT_EQ(code_of(hx_strand_system_verify(sys, false, false, nullptr)), 0u);
    u64 count = 0;
    EXPECT_EQ(code_of(hx_strand_system_count_elements(sys, nullptr, &count)), 0u);
    EXPECT_EQ(count, keys.size());
    for (u64 key : keys) {
      Bytes k = key_of(key);
      hx_block kb = blk(k);
      hx_strand* s = nullptr;
      ASSERT_EQ(code_of(hx_strand_open(sys, &kb, nullptr, &s)), 0u) << key;
      u32 c = 0;
      Bytes all = read_all(s, &c);
      EXPECT_EQ(c, 0u);
      const Bytes head = head_bytes(key, 20 + key);
      ASSERT_GE(all.size(), head.size());
      EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin())) << key;
      EXPECT_EQ(hx_strand_get_user_data(s), user_data_of(key));
      hx_strand_close(s);
    }
    EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  }
};

TEST_F(StrandRepairTest, ReportsHowTheRebuiltIndexDiffers) {
  struct Case {
    const char* what;
    std::vector<std::pair<u64, u64>> add;  // index elements added (key, address)
    std::vector<u64> remove;               // keys whose element is deleted
    bool move_sevens;                      // the two strands of key 7 indexed at other addresses
    u64 previous, rebuilt, missing, added;
    std::vector<std::string> lines;  // Warning lines expected
  };
  const Case cases[] = {
      {"in sync", {}, {}, false, 5, 5, 0, 0, {}},
      {"element with no strand",
       {{99, 4096}},
       {},
       false,
       6,
       5,
       1,
       0,
       {"test repair failed to recover key 0000000000000063 which was previously indexed at "
        "address 4096."}},
      {"strand with no element",
       {},
       {2},
       false,
       4,
       5,
       0,
       1,
       {"test repair added key 0000000000000002"}},
      {"moved strands of one key", {}, {}, true, 5, 5, 2, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hx_disk_test::remove_tree(dir_);
    dir_ = hx_disk_test::make_memory_scratch();
    ASSERT_EQ(create_files(dir_), 0u);
    const std::vector<u64> heads = make({1, 2, 3, 7, 7});
    std::vector<std::pair<u64, u64>> add = c.add;
    std::vector<u64> remove = c.remove;
    if (c.move_sevens) {
      remove = {7, 7};
      add = {{7, heads[3] + 128 * 40}, {7, heads[4] + 128 * 40}};
    }
    edit_index(dir_, add, remove);

    hx_disk_test::CapturedLog lg;
    hx_strand_repair_counts n{};
    ASSERT_EQ(repair(lg.get(), &n), 0u);
    EXPECT_EQ(n.previous_keys, c.previous);
    EXPECT_EQ(n.rebuilt_keys, c.rebuilt);
    EXPECT_EQ(n.missing, c.missing);
    EXPECT_EQ(n.added, c.added);
    EXPECT_TRUE(n.previous_complete);
    for (const std::string& l : c.lines) EXPECT_TRUE(lg.has(LOG_WARNING, l)) << l;
    EXPECT_EQ(count_lines(lg, LOG_WARNING, "failed to recover key"), c.missing);
    EXPECT_EQ(count_lines(lg, LOG_WARNING, "which was not previously indexed"), c.added);
    EXPECT_TRUE(lg.has(LOG_INFORMATION, "test repair report complete. Original keys " +
                                            std::to_string(c.previous) + ", Recovered keys " +
                                            std::to_string(c.rebuilt) + "."));
    EXPECT_TRUE(lg.has(LOG_INFORMATION, "test repair report: " + std::to_string(c.missing) +
                                            " key(s) were not recovered, " +
                                            std::to_string(c.added) + " key(s) were added."));
    // The report runs under its own progress report, to its end.
    EXPECT_TRUE(lg.has(LOG_NOTICE, "Reporting test repair..."));
    EXPECT_TRUE(lg.has(LOG_NOTICE, "Reporting test repair (100% complete)"));
    EXPECT_TRUE(lg.has(LOG_NOTICE, "Reporting test repair completed after"));
    expect_system({1, 2, 3, 7, 7});
  }
}

// Verify's 211 sends the owner to a repair, which runs on the system as
// it is: while the heap is scanned, reads and walks go on (the rebuilt
// elements, then the previous index's) and changes and verify answer 351;
// once installed the system verifies again.
TEST_F(StrandRepairTest, AVerifyThatFailsIsMendedByALiveRepair) {
  make({1, 2, 3});
  edit_index(dir_, {{99, 4096}}, {});
  hx_strand_system* sys = open_for_repair();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(code_of(hx_strand_system_verify(sys, false, false, nullptr)), STRAND_INDEX_CORRUPT);
  hx_strand_repair* r = hx_strand_repair_create(sys, params(), nullptr);
  ASSERT_EQ(code_of(hx_strand_repair_start(r, false, nullptr)), 0u);

  EXPECT_EQ(code_of(hx_strand_system_verify(sys, false, false, nullptr)), STRAND_DATA_NOT_OPEN);
  u32 c = 0;
  EXPECT_EQ(make_strand(sys, 50, {head_bytes(50, 70)}, &c), nullptr);
  EXPECT_EQ(c, STRAND_DATA_NOT_OPEN);
  std::vector<u64> seen;
  hx_strand_iterator* it = nullptr;
  ASSERT_EQ(code_of(hx_strand_iterator_create(&it, sys, 1, 0, nullptr, nullptr)), 0u);
  while (!hx_strand_iterator_at_end(it)) {
    seen.push_back(hx_strand_iterator_get_key(it)[kKeyWidth - 1]);
    if (seen.back() != 99) {
      hx_strand* s = nullptr;
      ASSERT_EQ(code_of(hx_strand_open_from_iterator(it, &s)), 0u);
      EXPECT_EQ(read_all(s, &c), head_bytes(seen.back(), 20 + seen.back()));
      EXPECT_EQ(c, 0u);
      hx_strand_close(s);
    }
    ASSERT_EQ(code_of(hx_strand_iterator_next(it, nullptr)), 0u);
  }
  hx_strand_iterator_destroy(it);
  EXPECT_EQ(seen, (std::vector<u64>{1, 2, 3, 99}));  // nothing rebuilt before the first step

  bool wait = false;
  while (!hx_strand_repair_step(r, 3, nullptr, &wait)) {
  }
  EXPECT_EQ(code_of(hx_strand_repair_finalise(r, nullptr)), 0u);
  hx_strand_repair_counts n{};
  hx_strand_repair_get_counts(r, &n);
  hx_strand_repair_destroy(r);
  EXPECT_EQ(n.missing, 1u);
  EXPECT_EQ(code_of(hx_strand_system_verify(sys, false, false, nullptr)), 0u);
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  expect_system({1, 2, 3});
}

// A termination request met by the report ends it with 251: the progress
// report says so, nothing is installed and the previous index is live
// again over a heap the scan has already mended. Termination is
// process-wide and never cleared: a child runs it.
TEST_F(StrandRepairTest, ATerminationRequestStopsTheReport) {
  make({1, 2, 3});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    hx_disk_test::CapturedLog lg;
    hx_strand_system* sys = nullptr;
    if (open_system(dir_, &sys) != 0) _exit(2);
    hx_strand_repair* r = hx_strand_repair_create(sys, params(), lg.get());
    if (code_of(hx_strand_repair_start(r, false, lg.get())) != 0) _exit(3);
    bool wait = false;
    u64 scanned = 0, remaining = 1;
    while (remaining != 0) {
      if (hx_strand_repair_step(r, 1, lg.get(), &wait)) _exit(4);
      hx_strand_repair_progress(r, &scanned, &remaining);
    }
    ms_request_soft_termination(15);
    while (!hx_strand_repair_step(r, 1, lg.get(), &wait)) {
    }
    const u32 code = code_of(hx_strand_repair_finalise(r, lg.get()));
    hx_strand_repair_destroy(r);
    u64 count = 0;
    const bool kept = !hx_strand_system_is_repairing(sys) &&
                      code_of(hx_strand_system_count_elements(sys, nullptr, &count)) == 0 &&
                      count == 3;
    const bool told = lg.has(LOG_NOTICE, "Reporting test repair failed after");
    if (code_of(hx_strand_system_close(sys, nullptr, nullptr)) != 0) _exit(5);
    _exit(code == STRAND_CANCELLED && kept && told ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(hx_disk_test::exists_nofollow(dir_ + "/s_index_rec.dat"));
  expect_system({1, 2, 3});
}

TEST_F(StrandRepairTest, TheLineLimitStopsLinesButNotCounts) {
  make({1, 2});
  edit_index(dir_, {{90, 5000}, {91, 5128}, {92, 5256}, {93, 5384}, {94, 5512}}, {});
  hx_disk_test::CapturedLog lg;
  hx_strand_repair_counts n{};
  ASSERT_EQ(repair(lg.get(), &n, 2), 0u);
  EXPECT_EQ(n.missing, 5u);
  EXPECT_EQ(count_lines(lg, LOG_WARNING, "failed to recover key"), 2u);
  EXPECT_EQ(count_lines(lg, LOG_INFORMATION, "Number of indexes reported exceeds allowed maximum."),
            1u);
  expect_system({1, 2});
}

TEST_F(StrandRepairTest, WithoutAnIndexTheReportIsIncomplete) {
  make({4, 5, 6});
  bplustree_delete_files((dir_ + "/s_index").c_str());
  hx_disk_test::CapturedLog lg;
  hx_strand_repair_counts n{};
  ASSERT_EQ(repair(lg.get(), &n), 0u);
  EXPECT_FALSE(n.previous_complete);
  EXPECT_EQ(n.rebuilt_keys, 3u);
  EXPECT_EQ(n.added, 0u);  // nothing to compare with: nothing called added
  EXPECT_TRUE(
      lg.has(LOG_INFORMATION,
             "test repair report incomplete. Original keys (partial) 0, Recovered keys 3."));
  expect_system({4, 5, 6});
}

TEST_F(StrandRepairTest, AHeapRepairThatCannotStartKeepsTheIndex) {
  make({1, 2});
  // Opened with a block size that is not the heap's: the heap stays shut
  // (303), the index opens, and the heap repair cannot start either.
  hx_strand_system* sys = nullptr;
  EXPECT_EQ(code_of(hx_strand_system_open(&sys, dir_.c_str(), nullptr, "s", kKeyWidth, "test", 16,
                                          16, hx_strand_heap_params{256, 8, 0}, nullptr, nullptr)),
            STRAND_BLOCK_SIZE);
  ASSERT_NE(sys, nullptr);
  hx_disk_test::CapturedLog lg;
  hx_strand_repair* r = hx_strand_repair_create(sys, params(), lg.get());
  EXPECT_EQ(code_of(hx_strand_repair_start(r, false, lg.get())), STRAND_BLOCK_SIZE);
  EXPECT_TRUE(lg.has(LOG_ERROR, "Strand system \"test\" failed to start repairing its data heap."));
  EXPECT_FALSE(hx_strand_system_is_repairing(sys));
  bool wait = true;
  EXPECT_TRUE(hx_strand_repair_step(r, 3, lg.get(), &wait));  // finished
  EXPECT_FALSE(wait);
  // Accepted again after the failure (and failing the same way).
  EXPECT_EQ(code_of(hx_strand_repair_start(r, false, lg.get())), STRAND_BLOCK_SIZE);
  EXPECT_EQ(code_of(hx_strand_repair_finalise(r, lg.get())), 0u);
  hx_strand_repair_destroy(r);
  u64 count = 0;
  EXPECT_EQ(code_of(hx_strand_system_count_elements(sys, nullptr, &count)), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  bool exists = true;
  EXPECT_EQ(code_of(file_exists((dir_ + "/s_index_rec.dat").c_str(), &exists)), 0u);
  EXPECT_FALSE(exists);
  expect_system({1, 2});
}

// A rebuilt index left by a repair stopped in its install is what keeps
// the system refusing the index that repair was called for; a start that
// fails (here the heap repair cannot start) must leave that refusal.
TEST_F(StrandRepairTest, AStartThatFailsKeepsALeftoverRebuiltIndex) {
  make({1, 2});
  hx_disk_test::write_text(dir_ + "/s_index_rec.dat",
                           hx_disk_test::read_text(dir_ + "/s_index.dat"));
  hx_strand_system* sys = nullptr;
  EXPECT_NE(code_of(hx_strand_system_open(&sys, dir_.c_str(), nullptr, "s", kKeyWidth, "test", 16,
                                          16, hx_strand_heap_params{256, 8, 0}, nullptr, nullptr)),
            0u);
  ASSERT_NE(sys, nullptr);
  hx_strand_repair* r = hx_strand_repair_create(sys, params(), nullptr);
  EXPECT_EQ(code_of(hx_strand_repair_start(r, false, nullptr)), STRAND_BLOCK_SIZE);
  EXPECT_EQ(code_of(hx_strand_repair_finalise(r, nullptr)), 0u);
  hx_strand_repair_destroy(r);
  code_of(hx_strand_system_close(sys, nullptr, nullptr));
  EXPECT_FALSE(bplustree_is_absent((dir_ + "/s_index_rec").c_str()));
  sys = nullptr;
  EXPECT_EQ(open_system(dir_, &sys), STRAND_INDEX_CORRUPT);
  if (sys) code_of(hx_strand_system_close(sys, nullptr, nullptr));
  hx_strand_repair_counts n{};
  ASSERT_EQ(repair(nullptr, &n), 0u);
  expect_system({1, 2});
}

// A second repair of a system under repair answers 211 and leaves the
// first one's rebuilt index (its live index) alone.
TEST_F(StrandRepairTest, ASecondStartLeavesTheRepairInProgressAlone) {
  make({1, 2, 3});
  hx_strand_system* sys = nullptr;
  ASSERT_EQ(open_system(dir_, &sys), 0u);
  hx_strand_repair* first = hx_strand_repair_create(sys, params(), nullptr);
  ASSERT_EQ(code_of(hx_strand_repair_start(first, false, nullptr)), 0u);
  struct stat before, after;
  ASSERT_EQ(stat((dir_ + "/s_index_rec.dat").c_str(), &before), 0);
  hx_strand_repair* second = hx_strand_repair_create(sys, params(), nullptr);
  EXPECT_EQ(code_of(hx_strand_repair_start(second, false, nullptr)), STRAND_INDEX_CORRUPT);
  hx_strand_repair_destroy(second);
  ASSERT_EQ(stat((dir_ + "/s_index_rec.dat").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the running repair's index files were replaced";
  bool wait = false;
  while (!hx_strand_repair_step(first, 3, nullptr, &wait)) {
  }
  EXPECT_EQ(code_of(hx_strand_repair_finalise(first, nullptr)), 0u);
  hx_strand_repair_destroy(first);
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  expect_system({1, 2, 3});
}

// A crash inside a head rewrite leaves a second head linked to the
// strand's second segment. Which head stays depends on the index.
TEST_F(StrandRepairTest, TwoHeadsSharingATailKeepOne) {
  struct Case {
    const char* what;
    bool index_names_new;  // the index names the orphan instead of the old head
    bool index_lost;
    u64 kept_key;
  };
  const Case cases[] = {
      {"index names the old head", false, false, 5},
      {"index names the new head", true, false, 6},
      {"no index: lower address", false, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hx_disk_test::remove_tree(dir_);
    dir_ = hx_disk_test::make_memory_scratch();
    ASSERT_EQ(create_files(dir_), 0u);
    const u64 old_head = make({5}, true)[0];
    // The orphan head: another key, linked to the old head's tail.
    u64 tail = 0, orphan = 0;
    {
      disk_heap* h = hx_disk_heap_new("t", kHeap.block_size, kHeap.growth_blocks, 0,
                                      (dir_ + "/s_data.dat").c_str());
      ASSERT_EQ(code_of(hx_disk_heap_open(h)), 0u);
      Bytes first;
      ASSERT_EQ(code_of(hx_disk_heap_read(h, old_head, &first, &tail)), 0u);
      ASSERT_NE(tail, 0u);
      Bytes b = head_bytes(6, 26);
      ASSERT_EQ(code_of(hx_disk_heap_store(h, b.data(), static_cast<u32>(b.size()), tail, &orphan)),
                0u);
      ASSERT_EQ(code_of(hx_disk_heap_flush(h, true)), 0u);
      hx_disk_heap_close(h);
    }
    ASSERT_GT(orphan, old_head);
    if (c.index_names_new) edit_index(dir_, {{6, orphan}}, {5});
    if (c.index_lost) bplustree_delete_files((dir_ + "/s_index").c_str());

    hx_disk_test::CapturedLog lg;
    hx_strand_repair_counts n{};
    ASSERT_EQ(repair(lg.get(), &n), 0u);
    const u64 dropped = c.kept_key == 5 ? orphan : old_head;
    EXPECT_TRUE(lg.has(LOG_WARNING, "at address " + std::to_string(dropped) +
                                        ": its data continues in the strand at address"));
    EXPECT_EQ(n.rebuilt_keys, 1u);
    expect_system({c.kept_key});
    // The tail is the survivor's: its whole bytes read back.
    hx_strand_system* sys = nullptr;
    ASSERT_EQ(open_system(dir_, &sys), 0u);
    Bytes k = key_of(c.kept_key);
    hx_block kb = blk(k);
    hx_strand* s = nullptr;
    ASSERT_EQ(code_of(hx_strand_open(sys, &kb, nullptr, &s)), 0u);
    u32 code = 0;
    std::vector<u64> lengths;
    read_all(s, &code, &lengths);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(lengths, (std::vector<u64>{c.kept_key == 5 ? 39u : 40u, 300u}));
    hx_strand_close(s);
    EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  }
}

// Four threads step one repair of an open system while four readers walk
// it with iterators and read every strand they meet. A reader sees only
// whole strands of the made keys; a walk made stale by the repair's start
// or install (371) starts again.
TEST_F(StrandRepairTest, FourThreadsStepOneRepairWhileReadersIterate) {
  std::vector<u64> keys;
  for (u64 k = 0; k < 40; k++) keys.push_back(k);
  make(keys);
  hx_strand_system* sys = open_for_repair();
  ASSERT_NE(sys, nullptr);
  std::atomic<bool> repaired{false};
  std::atomic<u64> strands_read{0}, failures{0};
  auto read_walk = [&] {
    hx_strand_iterator* it = nullptr;
    u32 code = code_of(hx_strand_iterator_create(&it, sys, 1, 0, nullptr, nullptr));
    while (code == 0 && !hx_strand_iterator_at_end(it)) {
      u64 key = 0;
      for (u32 i = 0; i < kKeyWidth; i++) key = key << 8 | hx_strand_iterator_get_key(it)[i];
      hx_strand* s = nullptr;
      code = code_of(hx_strand_open_from_iterator(it, &s));
      if (code != 0) break;
      u32 c = 0;
      const Bytes all = read_all(s, &c);
      hx_strand_close(s);
      if (c == STRAND_STALE) break;
      if (c != 0 || key >= 40 || all != head_bytes(key, 20 + key)) failures++;
      strands_read++;
      code = code_of(hx_strand_iterator_next(it, nullptr));
    }
    if (code != 0 && code != STRAND_STALE) failures++;
    if (it) hx_strand_iterator_destroy(it);
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!repaired.load()) read_walk();
      read_walk();  // once more on the installed index
    });
  }
  hx_strand_repair* r = hx_strand_repair_create(sys, params(), nullptr);
  ASSERT_EQ(code_of(hx_strand_repair_start(r, false, nullptr)), 0u);
  std::vector<std::thread> steppers;
  for (int t = 0; t < 4; t++) {
    steppers.emplace_back([r] {
      bool wait = false;
      // A waiting caller tries again: the work it waits for is another
      // thread's step, which ends on its own.
      while (!hx_strand_repair_step(r, 1, nullptr, &wait)) std::this_thread::yield();
    });
  }
  for (auto& th : steppers) th.join();
  EXPECT_EQ(code_of(hx_strand_repair_finalise(r, nullptr)), 0u);
  repaired = true;
  for (auto& th : readers) th.join();
  hx_strand_repair_counts n{};
  hx_strand_repair_get_counts(r, &n);
  hx_strand_repair_destroy(r);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GE(strands_read.load(), 4u * 40);
  EXPECT_EQ(n.rebuilt_keys, 40u);
  EXPECT_EQ(n.missing + n.added, 0u);
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  expect_system(keys);
}

// A repair killed (or cut off by a power cut) at each of its file
// operations in turn: the system then opens with its index (stopped before
// the rebuilt index existed or after it was installed), refuses its index
// with 211 (rebuilt index present, heap repaired) or answers 311 (heap
// header still zeroed); a new repair succeeds and every strand the system
// acknowledged is indexed again.
TEST_F(StrandRepairTest, AKilledRepairIsFinishedByTheNext) {
  const std::vector<u64> keys = {1, 2, 3, 7, 7};
  make(keys, true);
  std::map<std::string, std::string> start;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    start[e.path().string()] = hx_disk_test::read_text(e.path().string());
  auto setup = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (!start.count(e.path().string())) std::filesystem::remove(e.path());
    for (const auto& [path, bytes] : start) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  };
  auto work = [&] {
    hx_strand_repair_counts n{};
    return repair(nullptr, &n) == 0 ? 0 : 1;
  };
  std::set<u32> seen;
  auto check = [&](const hx_crash::Outcome& out) {
    SCOPED_TRACE(out.k);
    if (out.completed) {
      EXPECT_EQ(out.result, 0);
    } else {
      hx_strand_system* sys = nullptr;
      const u32 open = open_system(dir_, &sys);
      if (sys) code_of(hx_strand_system_close(sys, nullptr, nullptr));
      EXPECT_TRUE(open == 0 || open == STRAND_INDEX_CORRUPT || open == STRAND_DATA_CORRUPT) << open;
      seen.insert(open);
      hx_strand_repair_counts n{};
      ASSERT_EQ(repair(nullptr, &n), 0u);
      EXPECT_EQ(n.rebuilt_keys, keys.size());
    }
    expect_system(keys);
  };
  // Killed, then cut off by a power cut (only what was synced, some later
  // writes, one of them torn): the same outcomes either way.
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = dir_;
    o.fault = fault;
    o.seeds = {1, 2};
    EXPECT_NE(hx_crash::run_each_operation(o, setup, work, check), HX_NONE64);
  }
  EXPECT_TRUE(seen.count(STRAND_INDEX_CORRUPT));
  EXPECT_TRUE(seen.count(STRAND_DATA_CORRUPT));
}

TEST_F(StrandRepairTest, MisuseAsserts) {
  make({1});
  hx_strand_system* sys = open_for_repair();
  ASSERT_NE(sys, nullptr);
  hx::ScopedAssertionHandler handler(as_throwing_handler);
  hx_strand_repair_params p = params();
  p.callback = nullptr;
  EXPECT_THROW((void)hx_strand_repair_create(sys, p, nullptr), hx::AssertionError);
  hx_strand_repair* r = hx_strand_repair_create(sys, params(), nullptr);
  ASSERT_EQ(code_of(hx_strand_repair_start(r, false, nullptr)), 0u);
  try {
    (void)hx_strand_repair_start(r, false, nullptr);
    ADD_FAILURE() << "a second start was accepted";
  } catch (const hx::AssertionError& e) {
    EXPECT_NE(e.message().find("Repair is not create or previous repair not finished."),
              std::string::npos);
  }
  // A second repair of the same system is refused and changes nothing.
  hx_strand_repair* other = hx_strand_repair_create(sys, params(), nullptr);
  EXPECT_EQ(code_of(hx_strand_repair_start(other, false, nullptr)), STRAND_INDEX_CORRUPT);
  EXPECT_EQ(code_of(hx_strand_repair_finalise(other, nullptr)), 0u);
  hx_strand_repair_destroy(other);
  EXPECT_TRUE(hx_strand_system_is_repairing(sys));
  EXPECT_THROW((void)hx_strand_system_close(sys, nullptr, nullptr), hx::AssertionError);
  // Finalised before the scan ended: cancelled, nothing installed, the
  // heap's header still zeroed until a repair runs to its end.
  EXPECT_EQ(code_of(hx_strand_repair_finalise(r, nullptr)), STRAND_CANCELLED);
  hx_strand_repair_destroy(r);
  EXPECT_FALSE(hx_strand_system_is_repairing(sys));
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  u32 open = 0;
  sys = open_for_repair(&open);
  EXPECT_EQ(open, STRAND_DATA_CORRUPT);
  hx_strand_repair_counts n{};
  EXPECT_EQ(repair(sys, nullptr, &n), 0u);
  EXPECT_EQ(code_of(hx_strand_system_close(sys, nullptr, nullptr)), 0u);
  expect_system({1});
}

u64 wrong_width(void*, bool* keep, std::vector<u8>* key, std::vector<u8>* user_data, const u8*, u32,
                u64, bool, log_object*) {
  key->assign(kKeyWidth + 1, 0);
  user_data->assign(kUserData, 0);
  *keep = true;
  return 0;
}

using StrandRepairDeathTest = StrandRepairTest;

TEST_F(StrandRepairDeathTest, ACallbackKeyOfAnotherWidthAsserts) {
  make({1});
  hx_strand_repair_params p = params();
  p.callback = &wrong_width;
  EXPECT_DEATH(
      {
        hx_strand_system* sys = open_for_repair();
        hx_strand_repair* r = hx_strand_repair_create(sys, p, nullptr);
        (void)hx_strand_repair_start(r, false, nullptr);
        bool wait = false;
        while (!hx_strand_repair_step(r, 8, nullptr, &wait)) {
        }
      },
      "Callback returned incorrect key size.");
}

}  // namespace hx_strand_repair_test
}  // namespace
