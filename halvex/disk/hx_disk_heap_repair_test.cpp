// Disk heap repair: a heap whose header is gone comes back whole from its
// data lists; damaged chains (a link loop, a bad digest, an orphaned later
// list, an unreadable block) are dropped with a Warning and their blocks
// freed; the owner's callback decides the rest; steps share the work and
// the finish refuses an unfinished scan. After every repair the blocks are
// accounted for exactly: kept lists, free-list spans and free runs.
#include "halvex/disk/hx_disk_heap_repair.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_testing.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"

namespace {
namespace dh_repair_test {

using Bytes = std::vector<u8>;
using Lists = std::map<u64, Bytes>;
using dh_testing::code_of;
using dh_testing::expect_accounting;
using dh_testing::KeepLog;
using dh_testing::pattern;
using dh_testing::run_repair;

void put_be64(const std::string& path, u64 at, u64 v) {
  u8 b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<u8>(v >> (56 - 8 * i));
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, b, 8, static_cast<off_t>(at)), 8);
  ::close(fd);
}

void put_bytes(const std::string& path, u64 at, const Bytes& v) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, v.data(), v.size(), static_cast<off_t>(at)), static_cast<ssize_t>(v.size()));
  ::close(fd);
}

u64 file_length(const std::string& path) { return hx_disk_test::read_text(path).size(); }

class DiskHeapRepairTest : public hx_disk_test::MemoryScratchTest {
 protected:
  void TearDown() override {
    if (h_) hx_disk_heap_close(h_);
    h_ = nullptr;
    ScratchTest::TearDown();
  }
  // A new heap at `name`, opened.
  void make(const std::string& name, u32 block = 128, u32 growth = 8, u32 free_list_blocks = 2) {
    if (h_) hx_disk_heap_close(h_);
    h_ = nullptr;
    block_ = block;
    growth_ = growth;
    fl_ = free_list_blocks;
    path_ = p(name);
    u64 end = 0;
    ASSERT_EQ(code_of(hx_disk_heap_create(path_.c_str(), block, growth, free_list_blocks, &end)),
              0u);
    h_ = hx_disk_heap_new("repair heap", block, growth, free_list_blocks, path_.c_str());
    ASSERT_EQ(code_of(hx_disk_heap_open(h_)), 0u);
  }
  u64 store(const Bytes& b) {
    u64 a = 0;
    EXPECT_EQ(code_of(hx_disk_heap_store(h_, b.data(), static_cast<u32>(b.size()), 0, &a)), 0u);
    lists_[a] = b;
    return a;
  }
  u64 append(u64 tail, const Bytes& b) {
    EXPECT_EQ(
        code_of(hx_disk_heap_store_incremental(h_, &tail, b.data(), static_cast<u32>(b.size()))),
        0u);
    lists_[tail] = b;
    return tail;
  }
  void erase(u64 a) {
    ASSERT_EQ(code_of(hx_disk_heap_delete(h_, a)), 0u);
    lists_.erase(a);
  }
  // Closes the heap and zeroes its header, as a crash inside a repair
  // leaves it; a new object then opens with 121.
  void lose_header() {
    ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
    hx_disk_heap_close(h_);
    put_bytes(path_, 0, Bytes(124, 0));
    h_ = hx_disk_heap_new("repair heap", block_, growth_, fl_, path_.c_str());
    ASSERT_EQ(code_of(hx_disk_heap_open(h_)), 121u);
  }
  void reopen() {
    ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
    ASSERT_EQ(code_of(hx_disk_heap_open(h_)), 0u);
  }
  // A mixed population: one- and many-span lists, a chain of three, holes.
  void populate() {
    u64 a = store(pattern(10, 1));
    store(pattern(600, 2));
    u64 head = store(pattern(40, 3));
    u64 mid = append(head, pattern(300, 4));
    append(mid, pattern(5, 5));
    u64 gone = store(pattern(200, 6));
    store(pattern(2000, 7));
    erase(gone);
    erase(a);
    store(pattern(1, 8));
  }

  disk_heap* h_ = nullptr;
  std::string path_;
  u32 block_ = 0, growth_ = 0, fl_ = 0;
  Lists lists_;  // every live data list, initial and subsequent
};

// The main path: a heap with a zeroed header (open 121) is rebuilt from
// its data lists. The callback sees each chain's head once, with its bytes
// and link; afterwards the heap is writable, every list reads back, the
// blocks are accounted for exactly, and it takes new stores and reopens.
TEST_F(DiskHeapRepairTest, AHeapWithoutItsHeaderComesBackWholeFromItsDataLists) {
  make("heap.dat");
  populate();
  const dh_header_fields before = hx_disk_heap_header(h_);
  lose_header();
  KeepLog keep;
  hx_disk_test::CapturedLog log;
  ASSERT_EQ(run_repair(h_, &keep, 1, 8, log.get()), 0u);
  EXPECT_TRUE(hx_disk_heap_is_writable(h_));
  std::map<u64, Bytes> heads;
  for (const KeepLog::Chain& c : keep.chains) {
    EXPECT_TRUE(heads.emplace(c.address, c.bytes).second) << "twice: " << c.address;
    EXPECT_EQ(c.bytes, lists_[c.address]);
  }
  EXPECT_EQ(heads.size(), before.initial_lists);
  expect_accounting(h_, lists_);
  const dh_header_fields after = hx_disk_heap_header(h_);
  EXPECT_EQ(after.initial_lists, before.initial_lists);
  EXPECT_EQ(after.subsequent_lists, before.subsequent_lists);
  EXPECT_EQ(after.stored_bytes, before.stored_bytes);
  EXPECT_EQ(after.first_data_list, lists_.begin()->first);
  EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), 0u);
  EXPECT_TRUE(log.has(LOG_INFORMATION, "Total BLOBs recovered                  : 4"));
  EXPECT_TRUE(log.has(LOG_INFORMATION, "Total subsequent data lists            : 2"));
  EXPECT_TRUE(log.has(LOG_INFORMATION, "Freeing "));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(path_ + "_bitmap.dat"));
  reopen();
  expect_accounting(h_, lists_);
  store(pattern(900, 9));
  reopen();
  expect_accounting(h_, lists_);
}

// Each case damages or arranges one thing, then repairs keeping what the
// callback is asked to keep. Dropped chains' blocks end up free; the kept
// lists (the model after `arrange`) read back with exact accounting.
TEST_F(DiskHeapRepairTest, EdgeCases) {
  struct Case {
    const char* name;
    // Changes the closed heap's file and the model of what must survive.
    std::function<void(DiskHeapRepairTest*, const std::string&, Lists&)> arrange;
    bool keep;
    const char* warning;  // a Warning line that must be logged, or null
  };
  // Addresses of the population below (B = 128): A at 124 + 2 free-list
  // blocks, its chain A -> S; C alone; D of two spans.
  struct Pop {
    u64 a, s, c, d;
  };
  static Pop pop;
  const std::vector<Case> cases = {
      {"looping chain",
       [](DiskHeapRepairTest*, const std::string& path, Lists& model) {
         put_be64(path, pop.s + 44, pop.a);  // S links back to A
         model.erase(pop.a);
         model.erase(pop.s);
       },
       true, "is already in use"},
      {"bad digest",
       [](DiskHeapRepairTest*, const std::string& path, Lists& model) {
         put_bytes(path, pop.c + 72 + 4, {0xEE});
         model.erase(pop.c);
       },
       true, "incorrect checksum"},
      {"orphan subsequent list",
       [](DiskHeapRepairTest*, const std::string& path, Lists& model) {
         put_be64(path, pop.a + 44, 0);  // A no longer names S
         model.erase(pop.s);             // A stays, alone
       },
       true, nullptr},
      {"callback drops all",
       [](DiskHeapRepairTest*, const std::string&, Lists& model) { model.clear(); }, false,
       nullptr},
      {"partial last block",
       [](DiskHeapRepairTest*, const std::string& path, Lists&) {
         u64 end = file_length(path);
         put_bytes(path, end, Bytes(50, 0xAB));
       },
       true, nullptr},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lists_.clear();
    make("edge" + std::to_string(n++) + ".dat");
    pop.a = store(pattern(30, 1));
    pop.s = append(pop.a, pattern(20, 2));
    pop.c = store(pattern(50, 3));
    pop.d = store(pattern(400, 4));
    ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
    const u64 whole = file_length(path_);
    Lists model = lists_;
    k.arrange(this, path_, model);
    hx_disk_heap_close(h_);
    h_ = hx_disk_heap_new("repair heap", block_, growth_, fl_, path_.c_str());
    KeepLog keep;
    keep.keep = k.keep;
    hx_disk_test::CapturedLog log;
    ASSERT_EQ(run_repair(h_, &keep, 1, 8, log.get()), 0u);
    if (k.warning) {
      EXPECT_TRUE(log.has(LOG_WARNING, k.warning));
      EXPECT_TRUE(log.has(LOG_WARNING, "could not recover"));
    }
    expect_accounting(h_, model);
    EXPECT_EQ(hx_disk_heap_header(h_).first_data_list, model.empty() ? 0 : model.begin()->first);
    EXPECT_EQ(file_length(path_), whole);
    reopen();
    expect_accounting(h_, model);
  }
}

// A heap holding no data list at all gets free lists covering every block
// and no first data list.
TEST_F(DiskHeapRepairTest, AHeapWithNoDataListIsAllFree) {
  make("empty.dat");
  lose_header();
  ASSERT_EQ(run_repair(h_, nullptr), 0u);
  expect_accounting(h_, {});
  EXPECT_EQ(hx_disk_heap_header(h_).first_data_list, 0u);
  EXPECT_EQ(hx_disk_heap_header(h_).initial_lists, 0u);
}

// Any step size completes the scan, down to one block and up to counts
// whose byte size would wrap (2^57 blocks of 128 bytes is 2^64).
TEST_F(DiskHeapRepairTest, AnyStepSizeCompletesTheScan) {
  make("steps.dat", 128, 4, 2);
  for (u32 i = 0; i < 10; ++i) store(pattern(50 + 90 * i, i));
  for (u64 blocks : {u64{1}, u64{3}, u64{1} << 57, ~u64{0}}) {
    SCOPED_TRACE(blocks);
    KeepLog keep;
    ASSERT_EQ(run_repair(h_, &keep, 1, blocks), 0u);
    EXPECT_EQ(keep.chains.size(), 10u);
    expect_accounting(h_, lists_);
  }
}

// A step that finds every segment with work left busy answers false with
// too-many set, touching nothing: here the one segment's own step asks
// again from inside the owner's callback.
TEST_F(DiskHeapRepairTest, EverySegmentBusyAnswersTooMany) {
  make("busy.dat", 128, 64, 2);
  store(pattern(30, 1));
  lose_header();
  struct Nested {
    disk_heap_repair* r;
    bool answered = false, too_many = false;
    u64 scanned = 0, remaining = 0;
  } nested;
  disk_heap_repair* r = hx_disk_heap_repair_create(
      h_,
      [](void* ctx, bool*, const u8*, u32, u64, u64, disk_heap*, log_object*) -> u64 {
        auto* n = static_cast<Nested*>(ctx);
        n->answered = hx_disk_heap_repair_step(n->r, 8, nullptr, &n->too_many);
        hx_disk_heap_repair_progress(n->r, &n->scanned, &n->remaining);
        return 0;
      },
      &nested, nullptr, nullptr);
  nested.r = r;
  u64 scanned = 9, remaining = 9;
  hx_disk_heap_repair_progress(r, &scanned, &remaining);
  EXPECT_EQ(scanned, 0u);
  EXPECT_EQ(remaining, 1u);
  ASSERT_EQ(code_of(hx_disk_heap_repair_start(r, false, nullptr)), 0u);
  bool too_many = false;
  while (!hx_disk_heap_repair_step(r, 1000, nullptr, &too_many)) ASSERT_FALSE(too_many);
  EXPECT_FALSE(nested.answered);
  EXPECT_TRUE(nested.too_many);
  EXPECT_EQ(nested.scanned, 124u);
  EXPECT_EQ(nested.remaining, hx_disk_heap_get_file_size(h_) - 124);
  EXPECT_EQ(code_of(hx_disk_heap_repair_finish(r, nullptr)), 0u);
  hx_disk_heap_repair_destroy(r);
  expect_accounting(h_, lists_);
}

// A finish before the scan is complete is 171 and leaves the heap readable
// with its header zeroed (the next open is 121); a new repair completes.
// An owner's error ends the repair the same way, with its own code.
TEST_F(DiskHeapRepairTest, AnUnfinishedScanOrAnOwnerErrorLeavesTheHeapForAnotherRepair) {
  make("cancel.dat", 128, 4, 2);
  for (u32 i = 0; i < 12; ++i) store(pattern(100 + 37 * i, i));
  ASSERT_EQ(code_of(hx_disk_heap_flush(h_, true)), 0u);
  {
    disk_heap_repair* r = hx_disk_heap_repair_create(h_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(code_of(hx_disk_heap_repair_start(r, false, nullptr)), 0u);
    bool too_many = false;
    EXPECT_FALSE(hx_disk_heap_repair_step(r, 2, nullptr, &too_many));
    u64 es = hx_disk_heap_repair_finish(r, nullptr);
    EXPECT_EQ(es_code_or_zero(es), 171u);
    if (es) {
      EXPECT_NE(std::string(es_text(es, ES_LAYOUT_LINE)).find("Repair has been cancelled."),
                std::string::npos);
      es_free(es);
    }
    hx_disk_heap_repair_destroy(r);
  }
  EXPECT_TRUE(hx_disk_heap_is_readable(h_));
  EXPECT_FALSE(hx_disk_heap_is_writable(h_));
  EXPECT_FALSE(hx_disk_test::exists_nofollow(path_ + "_bitmap.dat"));
  {
    disk_heap* other = hx_disk_heap_new("other", block_, growth_, fl_, path_.c_str());
    EXPECT_EQ(code_of(hx_disk_heap_open(other)), 121u);
    hx_disk_heap_close(other);
  }
  KeepLog refuse;
  refuse.fail_code = 50000;
  EXPECT_EQ(run_repair(h_, &refuse), 50000u);
  EXPECT_FALSE(hx_disk_heap_is_writable(h_));
  KeepLog keep;
  ASSERT_EQ(run_repair(h_, &keep), 0u);
  expect_accounting(h_, lists_);
}

// A heap closed under a running repair is caught by the next step's check
// rather than scanned from a file that is no longer there.
using DiskHeapRepairDeathTest = DiskHeapRepairTest;

TEST_F(DiskHeapRepairDeathTest, AStepOnAHeapClosedUnderItAsserts) {
  make("closed.dat");
  store(pattern(300, 1));
  ASSERT_EQ(code_of(hx_disk_heap_flush(h_, true)), 0u);
  EXPECT_DEATH(
      {
        disk_heap_repair* r = hx_disk_heap_repair_create(h_, nullptr, nullptr, nullptr, nullptr);
        (void)hx_disk_heap_repair_start(r, false, nullptr);
        (void)hx_disk_heap_close_file(h_);
        bool too_many = false;
        (void)hx_disk_heap_repair_step(r, 1, nullptr, &too_many);
      },
      "Repair started but heap is not repairable.");
}

// A termination request seen by a step ends the repair for every caller:
// the step answers true and the finish 171, the heap left for another
// repair. Termination is process-wide and never cleared: a child runs it.
TEST_F(DiskHeapRepairTest, ATerminationRequestCancelsTheRepair) {
  make("stop.dat", 128, 4, 2);
  for (u32 i = 0; i < 6; ++i) store(pattern(200, i));
  ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    disk_heap* h = hx_disk_heap_new("stop", block_, growth_, fl_, path_.c_str());
    disk_heap_repair* r = hx_disk_heap_repair_create(h, nullptr, nullptr, nullptr, nullptr);
    if (code_of(hx_disk_heap_repair_start(r, false, nullptr)) != 0) _exit(2);
    ms_request_soft_termination(15);
    bool too_many = false;
    if (!hx_disk_heap_repair_step(r, 4, nullptr, &too_many)) _exit(3);
    u32 code = code_of(hx_disk_heap_repair_finish(r, nullptr));
    hx_disk_heap_repair_destroy(r);
    bool readable = hx_disk_heap_is_readable(h) && !hx_disk_heap_is_writable(h);
    _exit(code == 171 && readable ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(code_of(hx_disk_heap_open(h_)), 121u);
  ASSERT_EQ(run_repair(h_, nullptr), 0u);
  expect_accounting(h_, lists_);
}

// A block that cannot be read ends a repair with 132, unless I/O errors
// are allowed: then it reads as zeros (Warning) and only the chain that
// needed it is dropped.
TEST_F(DiskHeapRepairTest, UnreadableBlocksEndTheRepairOrDropOnlyTheirChain) {
  make("io.dat");
  u64 a = store(pattern(30, 1));
  u64 b = store(pattern(400, 2));  // four blocks: its third is unreadable
  u64 c = store(pattern(30, 3));
  lose_header();
  {
    dh_testing::ReadFault fault(path_, b + 2 * 128, b + 3 * 128);
    EXPECT_EQ(run_repair(h_, nullptr), 132u);
  }
  hx_disk_test::CapturedLog log;
  {
    dh_testing::ReadFault fault(path_, b + 2 * 128, b + 3 * 128);
    ASSERT_EQ(run_repair(h_, nullptr, 1, 64, log.get(), nullptr, true), 0u);
  }
  EXPECT_TRUE(log.has(LOG_WARNING, "encountered errors reading"));
  EXPECT_TRUE(log.has(LOG_WARNING,
                      "error reading the block at disk address " + std::to_string(b + 2 * 128)));
  EXPECT_TRUE(log.has(LOG_WARNING, "stream at address " + std::to_string(b)));
  lists_.erase(b);
  expect_accounting(h_, lists_);
  EXPECT_TRUE(lists_.count(a) && lists_.count(c));
}

// Four threads stepping one repair of a heap of many segments: every chain
// is handed over once, and the result is the one a single thread gets.
TEST_F(DiskHeapRepairTest, FourThreadsSteppingOneRepairAgreeWithOne) {
  make("threads.dat", 128, 4, 2);
  for (u32 i = 0; i < 160; ++i) {
    u64 a = store(pattern(1 + (i * 97) % 700, i));
    if (i % 5 == 0) append(a, pattern(1 + i % 300, 1000 + i));
    if (i % 7 == 3 && i % 5 != 0) erase(a);
  }
  ASSERT_EQ(code_of(hx_disk_heap_close_file(h_)), 0u);
  const std::string image = hx_disk_test::read_text(path_);
  dh_header_fields one{};
  for (u32 threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    hx_disk_test::write_text(path_, image);
    hx_disk_heap_close(h_);
    h_ = hx_disk_heap_new("repair heap", block_, growth_, fl_, path_.c_str());
    KeepLog keep;
    u64 busy = 0;
    ASSERT_EQ(run_repair(h_, &keep, threads, 2, nullptr, &busy), 0u);
    std::map<u64, int> seen;
    for (const KeepLog::Chain& c : keep.chains) seen[c.address] += 1;
    for (const auto& [a, times] : seen) EXPECT_EQ(times, 1) << a;
    expect_accounting(h_, lists_);
    dh_header_fields f = hx_disk_heap_header(h_);
    if (threads == 1) {
      one = f;
    } else {
      EXPECT_EQ(f.initial_lists, one.initial_lists);
      EXPECT_EQ(f.allocated_blocks, one.allocated_blocks);
      EXPECT_EQ(f.stored_bytes, one.stored_bytes);
    }
  }
}

// Random populations in small geometries (where free lists fill, new ones
// start and a grant can be too small for a list) and one at 1 KiB blocks
// with the default growth: after each repair the accounting is exact, and
// the heap keeps working across a reopen.
TEST_F(DiskHeapRepairTest, RandomHeapsOfEveryGeometryRepairExactly) {
  struct Geometry {
    u32 block, growth, free_list_blocks, lists;
  } geometries[] = {{84, 4, 2, 120}, {96, 4, 1, 150}, {128, 16, 2, 200}, {1024, 0, 0, 60}};
  int n = 0;
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(g.block);
    lists_.clear();
    make("random" + std::to_string(n++) + ".dat", g.block, g.growth, g.free_list_blocks);
    std::mt19937 rng(g.block);
    std::vector<u64> heads;
    for (u32 i = 0; i < g.lists; ++i) {
      u32 op = rng() % 10;
      if (op < 6 || heads.empty()) {
        heads.push_back(store(pattern(rng() % (g.block * 6), rng())));
      } else if (op < 8) {
        u64 tail = heads[rng() % heads.size()];
        u64 next = 0;
        Bytes ignored;
        while (code_of(hx_disk_heap_read(h_, tail, &ignored, &next)) == 0 && next != 0) tail = next;
        append(tail, pattern(rng() % (g.block * 3), rng()));
      } else {
        size_t k = rng() % heads.size();
        u64 a = heads[k];
        for (u64 x = a; x != 0;) {
          u64 next = 0;
          Bytes ignored;
          ASSERT_EQ(code_of(hx_disk_heap_read(h_, x, &ignored, &next)), 0u);
          lists_.erase(x);
          x = next;
        }
        bool initial = false;
        ASSERT_EQ(code_of(hx_disk_heap_delete_incremental(h_, a, &initial)), 0u);
        heads.erase(heads.begin() + static_cast<long>(k));
      }
    }
    lose_header();
    KeepLog keep;
    ASSERT_EQ(run_repair(h_, &keep, 1 + n % 2, 3), 0u);
    EXPECT_EQ(keep.chains.size(), heads.size());
    expect_accounting(h_, lists_);
    EXPECT_EQ(code_of(hx_disk_heap_verify(h_)), 0u);
    for (int i = 0; i < 20; ++i) store(pattern(rng() % (g.block * 4), rng()));
    reopen();
    expect_accounting(h_, lists_);
  }
}

}  // namespace dh_repair_test
}  // namespace
