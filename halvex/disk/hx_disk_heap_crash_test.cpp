// Disk heap under crashes: a workload of stores (partial grants, several
// spans, growth, new free lists), an incremental store, an overwrite,
// deletes, flushes and a close, ended or failed at each of its file
// operations in turn, or cut off by a power cut there. The workload notes
// each answer it got in a side file the seam does not see; the check holds
// the heap to what those answers promised, then repairs it keeping every
// chain and holds the result to an exact block accounting. A repair itself
// is ended at each of its operations: the heap then opens as repaired or
// with 121, and a second repair completes it.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_repair.h"
#include "halvex/disk/hx_disk_heap_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"

namespace dh_crash_test {

constexpr u32 BLOCK = 96;  // one-block free lists of capacity 2: lists start often
constexpr u32 GROWTH = 4;
constexpr u32 FREE_LIST_BLOCKS = 1;

std::vector<u8> content(u32 length, u32 seed) {
  std::vector<u8> b(length);
  std::mt19937 r(seed);
  for (auto& x : b) x = static_cast<u8>(r());
  return b;
}

// What the workload learnt, in order: a change started ('o' overwrite or
// link, 'd' delete), a change answered ('S' stored, 'O' overwritten or
// linked, 'D' deleted), a flush answered ('F').
struct Note {
  u8 kind;
  u64 address;
  u32 length;
  u32 seed;
};

void note(int fd, u8 kind, u64 address, u32 length = 0, u32 seed = 0) {
  Note n{kind, address, length, seed};
  if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(80);
}

std::vector<Note> read_notes(const std::string& path) {
  std::string t = hx_disk_test::read_text(path);
  std::vector<Note> out(t.size() / sizeof(Note));
  std::memcpy(out.data(), t.data(), out.size() * sizeof(Note));
  return out;
}

u32 code_and_free(u64 es) {
  u32 c = es_code_or_zero(es);
  if (es) es_free(es);
  return c;
}

// The workload; 0 when it ran to its end, 1 at the first error it saw.
int workload(const std::string& path, const std::string& notes) {
  int fd = ::open(notes.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return 2;
  disk_heap* h = hx_disk_heap_new("crash heap", BLOCK, GROWTH, FREE_LIST_BLOCKS, path.c_str());
  auto fail = [&](u64 es) {
    es_free(es);
    return 1;  // the heap is left as the error left it: no close
  };
  if (u64 es = hx_disk_heap_open(h)) return fail(es);
  std::vector<u64> at;
  u32 seed = 1;
  auto store = [&](u32 length) -> u64 {
    std::vector<u8> b = content(length, seed);
    u64 a = 0;
    u64 es = hx_disk_heap_store(h, b.data(), length, 0, &a);
    if (es) return es;
    note(fd, 'S', a, length, seed++);
    at.push_back(a);
    return 0;
  };
  for (u32 length : {1u, 90u, 300u, 700u, 50u, 1500u}) {
    if (u64 es = store(length)) return fail(es);
  }
  for (int i : {1, 4}) {
    note(fd, 'd', at[i]);
    if (u64 es = hx_disk_heap_delete(h, at[i])) return fail(es);
    note(fd, 'D', at[i]);
  }
  if (u64 es = hx_disk_heap_flush(h, true)) return fail(es);
  note(fd, 'F', 0);
  for (u32 length : {400u, 20u, 900u}) {  // partial grants from the holes
    if (u64 es = store(length)) return fail(es);
  }
  {
    std::vector<u8> b = content(800, seed);
    note(fd, 'o', at[2], 800, seed);
    if (u64 es = hx_disk_heap_overwrite(h, at[2], b.data(), 800, true)) return fail(es);
    note(fd, 'O', at[2], 800, seed++);
  }
  {
    // Linking rewrites the head's first span: a change of the head.
    std::vector<u8> b = content(120, seed);
    u64 tail = at[0];
    note(fd, 'o', at[0], 1, 1);
    if (u64 es = hx_disk_heap_store_incremental(h, &tail, b.data(), 120)) return fail(es);
    note(fd, 'O', at[0], 1, 1);
    note(fd, 'S', tail, 120, seed++);
  }
  note(fd, 'd', at[5]);
  if (u64 es = hx_disk_heap_delete(h, at[5])) return fail(es);
  note(fd, 'D', at[5]);
  if (u64 es = hx_disk_heap_flush(h, true)) return fail(es);
  note(fd, 'F', 0);
  if (u64 es = store(260)) return fail(es);
  if (u64 es = hx_disk_heap_close_file(h)) return fail(es);
  hx_disk_heap_close(h);
  ::close(fd);
  return 0;
}

struct Expect {
  u32 length, seed;
  bool durable;  // answered before a flush that was answered, unchanged since
};

// The lists the notes promise: after a kill or a failure every answered
// list not changed since; after a power cut those a later flush covered.
std::map<u64, Expect> promised(const std::vector<Note>& notes, bool power_cut) {
  std::map<u64, Expect> live;
  for (const Note& n : notes) {
    switch (n.kind) {
      case 'S':
      case 'O':
        live[n.address] = {n.length, n.seed, false};
        break;
      case 'o':
      case 'd':
      case 'D':
        live.erase(n.address);
        break;
      case 'F':
        for (auto& [a, e] : live) e.durable = true;
        break;
    }
  }
  if (power_cut) {
    for (auto it = live.begin(); it != live.end();) {
      it = it->second.durable ? std::next(it) : live.erase(it);
    }
  }
  return live;
}

class DiskHeapCrashTest : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (IsSkipped()) return;
    root_ = p("root");
    heap_ = root_ + "/heap.dat";
    notes_ = p("notes");
  }
  // Every run starts from the same new heap, written back without a sync
  // (the harness counts the state before a run as durable).
  void setup() {
    if (fresh_.empty()) {
      hx_disk_test::remove_tree(root_);
      ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
      u64 end = 0;
      ASSERT_EQ(
          code_and_free(hx_disk_heap_create(heap_.c_str(), BLOCK, GROWTH, FREE_LIST_BLOCKS, &end)),
          0u);
      fresh_ = hx_disk_test::read_text(heap_);
    }
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    hx_disk_test::write_text(heap_, fresh_);
    hx_disk_test::write_text(notes_, "");
  }
  void check(const hx_crash::Outcome& out) {
    SCOPED_TRACE("operation " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    disk_heap* h = hx_disk_heap_new("check", BLOCK, GROWTH, FREE_LIST_BLOCKS, heap_.c_str());
    // A torn header or a growth whose header never landed is 121: the
    // heap is still readable, and a repair would take it from there.
    u32 open = code_and_free(hx_disk_heap_open(h));
    EXPECT_TRUE(open == 0 || open == 121) << open;
    const bool power_cut = out.fault == HX_SEAM_POWER_CUT;
    u64 checked = 0;
    for (const auto& [address, e] : promised(read_notes(notes_), power_cut)) {
      std::vector<u8> got;
      EXPECT_EQ(code_and_free(hx_disk_heap_read(h, address, &got, nullptr)), 0u) << address;
      EXPECT_EQ(got, content(e.length, e.seed)) << address;
      ++checked;
    }
    if (open == 0) {
      EXPECT_EQ(code_and_free(hx_disk_heap_verify(h)), 0u);
    }
    // Whatever the crash left, a repair keeping every chain gives a heap
    // whose blocks are each held exactly once, promised lists included.
    dh_testing::KeepLog keep;
    ASSERT_EQ(dh_testing::run_repair(h, &keep), 0u);
    const std::map<u64, std::vector<u8>> kept = dh_testing::kept_lists(h, keep);
    for (const auto& [address, e] : promised(read_notes(notes_), power_cut)) {
      auto it = kept.find(address);
      ASSERT_NE(it, kept.end()) << address;
      EXPECT_EQ(it->second, content(e.length, e.seed)) << address;
    }
    dh_testing::expect_accounting(h, kept);
    EXPECT_EQ(code_and_free(hx_disk_heap_verify(h)), 0u);
    hx_disk_heap_close(h);
    ++runs_;
    checked_ += checked;
  }
  std::string root_, heap_, notes_, fresh_;
  u64 runs_ = 0, checked_ = 0;
};

TEST_F(DiskHeapCrashTest, EveryAnsweredListSurvivesAKillOrAFailureAtAnyOperation) {
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_FAIL_EIO}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    runs_ = checked_ = 0;
    u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return workload(heap_, notes_); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_GT(ops, 40u);
    EXPECT_GT(checked_, runs_);  // the checks saw lists, not empty heaps
  }
}

TEST_F(DiskHeapCrashTest, EveryFlushedListSurvivesAPowerCutAtAnyOperation) {
  hx_crash::Options o;
  o.root = root_;
  o.fault = HX_SEAM_POWER_CUT;
  o.seeds = {1, 2, 3};
  u64 ops = hx_crash::run_each_operation(
      o, [&] { setup(); }, [&] { return workload(heap_, notes_); },
      [&](const hx_crash::Outcome& out) { check(out); });
  EXPECT_GT(ops, 40u);
  EXPECT_GT(checked_, 0u);
}

// An append not yet flushed, cut off by a power cut at any of its
// operations: whatever of it the image keeps, the heap never hands out the
// blocks of a list a kept link reaches. The next list stored (as long as
// the appended one, so a free run that still held the appended list's
// blocks would give them) and flushed must leave the appended list reading
// its own bytes through the link. The head itself must read: a tear of
// the link's 8 bytes (inside one sector here) is not among these images.
TEST_F(DiskHeapCrashTest, AnUnflushedAppendCutOffKeepsItsBlocksAllocated) {
  const std::vector<u8> head = content(200, 31), appended = content(300, 32),
                        probe = content(300, 33);
  u64 address = 0;
  std::string image;
  {
    setup();
    disk_heap* h = hx_disk_heap_new("prepare", BLOCK, GROWTH, FREE_LIST_BLOCKS, heap_.c_str());
    ASSERT_EQ(code_and_free(hx_disk_heap_open(h)), 0u);
    ASSERT_EQ(code_and_free(hx_disk_heap_store(h, head.data(), 200, 0, &address)), 0u);
    ASSERT_EQ(code_and_free(hx_disk_heap_flush(h, true)), 0u);
    ASSERT_EQ(code_and_free(hx_disk_heap_close_file(h)), 0u);
    hx_disk_heap_close(h);
    image = hx_disk_test::read_text(heap_);
  }
  auto prepare = [&] {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    hx_disk_test::write_text(heap_, image);
  };
  auto append = [&] {
    disk_heap* h = hx_disk_heap_new("append", BLOCK, GROWTH, FREE_LIST_BLOCKS, heap_.c_str());
    u64 tail = address;
    u64 es = hx_disk_heap_open(h);
    if (es == 0) es = hx_disk_heap_store_incremental(h, &tail, appended.data(), 300);
    return code_and_free(es) == 0 ? 0 : 1;  // ends unflushed, the heap left open
  };
  u64 linked_seen = 0;
  auto check_probe = [&](const hx_crash::Outcome& out) {
    SCOPED_TRACE("operation " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    disk_heap* h = hx_disk_heap_new("check", BLOCK, GROWTH, FREE_LIST_BLOCKS, heap_.c_str());
    const u32 open = code_and_free(hx_disk_heap_open(h));
    EXPECT_TRUE(open == 0 || open == 121) << open;  // 121: a torn header, for a repair
    if (open == 0) {
      std::vector<u8> got;
      u64 linked = 0;
      ASSERT_EQ(code_and_free(hx_disk_heap_read(h, address, &got, &linked)), 0u);
      EXPECT_EQ(got, head);
      if (linked != 0) {
        ++linked_seen;
        ASSERT_EQ(code_and_free(hx_disk_heap_read(h, linked, &got, nullptr)), 0u);
        EXPECT_EQ(got, appended);
      }
      u64 other = 0;
      ASSERT_EQ(code_and_free(hx_disk_heap_store(h, probe.data(), 300, 0, &other)), 0u);
      ASSERT_EQ(code_and_free(hx_disk_heap_flush(h, true)), 0u);
      if (linked != 0) {
        EXPECT_NE(other, linked) << "the appended list's blocks were handed out again";
        ASSERT_EQ(code_and_free(hx_disk_heap_read(h, linked, &got, nullptr)), 0u);
        EXPECT_EQ(got, appended);
      }
      ASSERT_EQ(code_and_free(hx_disk_heap_read(h, other, &got, nullptr)), 0u);
      EXPECT_EQ(got, probe);
    }
    hx_disk_heap_close(h);
  };
  hx_crash::Options o;
  o.root = root_;
  o.fault = HX_SEAM_POWER_CUT;
  o.seeds = {1, 2, 3, 4, 5, 6, 7, 8};
  const u64 ops = hx_crash::run_each_operation(o, prepare, append, check_probe);
  EXPECT_NE(ops, HX_NONE64);
  EXPECT_GT(linked_seen, 0u);  // some images kept the link
}

// A repair ended (or failed, or cut off) at any of its operations leaves a
// heap that opens as repaired, or with 121 and a second repair completes
// it; either way every list of the heap reads back and the blocks are
// accounted for exactly. The heap repaired holds its lists without a
// header, as a crash of the workload above can leave it.
TEST_F(DiskHeapCrashTest, AStoppedRepairLeavesA121ThatASecondRepairMends) {
  std::map<u64, std::vector<u8>> lists;
  std::string image;
  {
    setup();
    disk_heap* h = hx_disk_heap_new("prepare", BLOCK, GROWTH, FREE_LIST_BLOCKS, heap_.c_str());
    ASSERT_EQ(code_and_free(hx_disk_heap_open(h)), 0u);
    for (u32 i = 0; i < 14; ++i) {
      std::vector<u8> b = content(1 + (i * 131) % 700, 100 + i);
      u64 a = 0;
      ASSERT_EQ(code_and_free(hx_disk_heap_store(h, b.data(), static_cast<u32>(b.size()), 0, &a)),
                0u);
      lists[a] = b;
      if (i % 4 == 0) {
        u64 tail = a;
        std::vector<u8> t = content(9, 200 + i);
        ASSERT_EQ(code_and_free(hx_disk_heap_store_incremental(h, &tail, t.data(), 9)), 0u);
        lists[tail] = t;
      }
    }
    ASSERT_EQ(code_and_free(hx_disk_heap_close_file(h)), 0u);
    hx_disk_heap_close(h);
    image = hx_disk_test::read_text(heap_);
    std::fill(image.begin(), image.begin() + 124, '\0');
  }
  auto prepare = [&] {
    hx_disk_test::remove_tree(root_);
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    hx_disk_test::write_text(heap_, image);
  };
  auto repair = [&] {
    disk_heap* h = hx_disk_heap_new("repair", BLOCK, GROWTH, FREE_LIST_BLOCKS, heap_.c_str());
    dh_testing::KeepLog keep;
    u32 code = dh_testing::run_repair(h, &keep, 1, 4);
    if (code == 0) code = code_and_free(hx_disk_heap_close_file(h));
    hx_disk_heap_close(h);
    return code == 0 ? 0 : 1;
  };
  std::set<u64> armed;
  auto check_repaired = [&](const hx_crash::Outcome& out) {
    SCOPED_TRACE("operation " + std::to_string(out.k) + " seed " + std::to_string(out.seed));
    armed.insert(out.k);
    disk_heap* h = hx_disk_heap_new("check", BLOCK, GROWTH, FREE_LIST_BLOCKS, heap_.c_str());
    u32 open = code_and_free(hx_disk_heap_open(h));
    EXPECT_TRUE(open == 0 || open == 121) << open;
    if (out.completed && out.result == 0 && out.fault != HX_SEAM_POWER_CUT) {
      EXPECT_EQ(open, 0u);
    }
    if (open != 0) {
      dh_testing::KeepLog keep;
      ASSERT_EQ(dh_testing::run_repair(h, &keep), 0u);
    }
    dh_testing::expect_accounting(h, lists);
    EXPECT_EQ(code_and_free(hx_disk_heap_verify(h)), 0u);
    hx_disk_heap_close(h);
    ++runs_;
  };
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_FAIL_EIO, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = root_;
    o.fault = fault;
    o.seeds = {1, 2};
    runs_ = 0;
    armed.clear();
    u64 ops = hx_crash::run_each_operation(o, prepare, repair, check_repaired);
    EXPECT_GT(ops, 10u);
    // Every check ran to its end, the completed repair's among them.
    EXPECT_EQ(runs_, armed.size() * (fault == HX_SEAM_POWER_CUT ? hx_crash::seeds_a_point(o) : 1));
    EXPECT_EQ(armed.count(ops + 1), 1u);
  }
}

}  // namespace dh_crash_test
