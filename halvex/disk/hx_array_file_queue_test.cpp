// The array file queue: groups collect their own jobs, the first failure in
// queue order wins, a single worker keeps queue order, and groups of several
// callers run side by side (a ThreadSanitizer case).
#include "halvex/disk/hx_array_file_queue.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_array_file.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"

namespace {

constexpr u32 kQueueBlock = 512;

// Gives each test a three-worker queue and a list of the files it opened. Teardown closes the
// files before it destroys the queue, so a test must wait for its groups before it returns.
class ArrayFileQueueTest : public hx_disk_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // A skip inside the base SetUp returns only from that function. Stopping here leaves queue_
    // null, which is why TearDown tests it.
    if (IsSkipped()) return;
    ASSERT_EQ(hx_array_file_queue_create(nullptr, 3, "test", &queue_), 0u);
  }
  void TearDown() override {
    for (hx_array_file* af : files_) EXPECT_EQ(hx_array_file_destroy(af, nullptr, nullptr), 0u);
    if (queue_ != nullptr) hx_array_file_queue_destroy(queue_);
    ScratchTest::TearDown();
  }
  // An open array file of `blocks` allocated blocks.
  hx_array_file* file(const std::string& name, u64 blocks) {
    std::string path = p(name);
    EXPECT_EQ(hx_array_file_create_file(nullptr, path.c_str(), kQueueBlock, 0, nullptr, nullptr),
              0u);
    hx_array_file* af = nullptr;
    EXPECT_EQ(hx_array_file_create(path.c_str(), kQueueBlock, false, true, nullptr, &af), 0u);
    // A freshly opened file has no allocation, and transfers outside the allocation fail. Its
    // length stays 0, so reads of the allocated blocks give zeros until something is written.
    EXPECT_EQ(hx_array_file_set_allocation(af, nullptr, blocks), 0u);
    files_.push_back(af);
    return af;
  }
  hx_array_file_queue* queue_ = nullptr;
  std::vector<hx_array_file*> files_;
};

// Reads past the allocation fail with a code naming the block, so the
// error a wait returns shows which job it came from.
bool names_block(u64 es, u64 block) {
  // The digits are matched anywhere in the text, so the failing blocks of one group must not
  // contain each other's digits, as with 9 and 13.
  std::string text = es_text(es, ES_LAYOUT_LINE);
  return text.find(std::to_string(block)) != std::string::npos;
}

// With three workers, block 13 of the last case may fail before block 9 does; the wait must still
// return 9, because position in the queue decides and not time of failure.
TEST_F(ArrayFileQueueTest, GroupsReturnTheirFirstFailureInQueueOrder) {
  struct Case {
    const char* name;
    std::vector<u64> read_blocks;  // blocks of a 4-block file; 4 and up fail
    u64 failing_block;             // the block the merged error names; 0: success
  };
  const Case cases[] = {
      {"all succeed", {0, 1, 2, 3}, 0},
      {"no jobs", {}, 0},
      {"one fails", {0, 7, 1}, 7},
      {"two fail: the earlier wins", {0, 9, 2, 13, 3}, 9},
  };
  hx_array_file* af = file("q.dat", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One buffer per job, since jobs may run at the same time, and all are allocated before the
    // first is queued so that the pointers hold until the wait.
    std::vector<std::vector<u8>> buffers(c.read_blocks.size(), std::vector<u8>(kQueueBlock));
    u64 group = hx_array_file_queue_new_group(queue_);
    for (u64 i = 0; i < c.read_blocks.size(); i++)
      hx_array_file_queue_read(queue_, group, af, nullptr, c.read_blocks[i], 0, nullptr,
                               buffers[i].data(), kQueueBlock);
    u64 es = hx_array_file_queue_wait(queue_, group);
    if (c.failing_block == 0) {
      EXPECT_EQ(es, 0u);
    } else {
      ASSERT_NE(es, 0u);
      EXPECT_TRUE(names_block(es, c.failing_block)) << es_text(es, ES_LAYOUT_LINE);
      // The wait hands the error over to the caller, who frees it.
      es_free(es);
    }
    EXPECT_EQ(hx_array_file_queue_get_job_count(queue_), 0u) << "the group left records behind";
  }
}

// A single worker also keeps these writes to one file from overlapping, which the shared
// three-worker queue would not.
TEST_F(ArrayFileQueueTest, OneWorkerRunsJobsInQueueOrder) {
  hx_array_file_queue* single = nullptr;
  ASSERT_EQ(hx_array_file_queue_create(nullptr, 1, "single", &single), 0u);
  hx_array_file* af = file("order.dat", 1);
  // Every job writes the same bytes; the last queued must be what stays.
  std::vector<std::vector<u8>> values;
  for (u8 v = 1; v <= 20; v++) values.emplace_back(kQueueBlock, v);
  u64 group = hx_array_file_queue_new_group(single);
  for (const auto& v : values)
    hx_array_file_queue_write(single, group, af, nullptr, 0, 0, v.data(), kQueueBlock);
  EXPECT_EQ(hx_array_file_queue_wait(single, group), 0u);
  std::vector<u8> back(kQueueBlock);
  // False refuses a short read, so missing bytes would fail the call.
  bool short_read = false;
  ASSERT_EQ(hx_array_file_read_blocks(af, nullptr, 0, 1, &short_read, back.data()), 0u);
  EXPECT_EQ(back, values.back());
  hx_array_file_queue_destroy(single);
}

TEST_F(ArrayFileQueueTest, WritesAndSyncsOfSeveralFilesLand) {
  const u64 kFiles = 4;
  std::vector<hx_array_file*> afs;
  std::vector<std::vector<u8>> data;
  for (u64 i = 0; i < kFiles; i++) {
    afs.push_back(file("w" + std::to_string(i), 2));
    // Fills of 0x40 to 0x43 tell the files apart, so data written to the wrong one shows.
    data.emplace_back(2 * kQueueBlock, static_cast<u8>(0x40 + i));
  }
  u64 group = hx_array_file_queue_new_group(queue_);
  for (u64 i = 0; i < kFiles; i++)
    hx_array_file_queue_write(queue_, group, afs[i], nullptr, 0, 0, data[i].data(), data[i].size());
  ASSERT_EQ(hx_array_file_queue_wait(queue_, group), 0u);
  // The syncs need a second group: queued beside the writes, a sync could run on another worker
  // before its file's write had finished.
  group = hx_array_file_queue_new_group(queue_);
  for (hx_array_file* af : afs) hx_array_file_queue_sync(queue_, group, af);
  ASSERT_EQ(hx_array_file_queue_wait(queue_, group), 0u);
  for (u64 i = 0; i < kFiles; i++) {
    EXPECT_EQ(hx_array_file_get_stored_blocks(afs[i]), 2u);
    EXPECT_EQ(hx_disk_test::read_text(p("w" + std::to_string(i))),
              std::string(data[i].begin(), data[i].end()));
  }
}

TEST_F(ArrayFileQueueTest, CallersWaitOnlyForTheirOwnGroups) {
  // Several callers share the queue at once, each with jobs that fail and
  // jobs that succeed: each wait gets exactly its own first failure.
  const int kCallers = 4, kRounds = 50;
  // Files are created before the threads start because file() appends to files_ without a lock.
  std::vector<hx_array_file*> afs;
  for (int c = 0; c < kCallers; c++) afs.push_back(file("c" + std::to_string(c), 4));
  std::vector<std::thread> callers;
  // Each thread touches only its own element, and the main thread reads them after the joins.
  std::vector<int> wrong(kCallers, 0);
  for (int c = 0; c < kCallers; c++) {
    callers.emplace_back([&, c] {
      std::vector<u8> a(kQueueBlock), b(kQueueBlock), d(kQueueBlock, static_cast<u8>(c));
      for (int r = 0; r < kRounds; r++) {
        u64 group = hx_array_file_queue_new_group(queue_);
        // Caller 2 in round 7 gets 100 + 2000 + 7 = 2107. Callers' ranges don't overlap, and even
        // the smallest number, 100, lies past the 4 allocated blocks.
        u64 bad = 100 + static_cast<u64>(c) * 1000 + static_cast<u64>(r);
        // The group's only job that can change the file; r % 4 keeps it inside the allocation.
        hx_array_file_queue_write(queue_, group, afs[c], nullptr, r % 4, 0, d.data(), kQueueBlock);
        hx_array_file_queue_read(queue_, group, afs[c], nullptr, bad, 0, nullptr, a.data(),
                                 kQueueBlock);
        hx_array_file_queue_read(queue_, group, afs[c], nullptr, bad + 1, 0, nullptr, b.data(),
                                 kQueueBlock);
        u64 es = hx_array_file_queue_wait(queue_, group);
        if (es == 0 || !names_block(es, bad)) wrong[c]++;
        if (es != 0) es_free(es);
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; c++) EXPECT_EQ(wrong[c], 0) << "caller " << c;
  EXPECT_EQ(hx_array_file_queue_get_job_count(queue_), 0u);
}

TEST_F(ArrayFileQueueTest, DestroyJoinsIdleWorkers) {
  for (u32 threads : {1u, 2u, 8u}) {
    hx_array_file_queue* q = nullptr;
    ASSERT_EQ(hx_array_file_queue_create(nullptr, threads, "idle", &q), 0u);
    // Numbering starts at 1 in each new queue. The group gets no jobs, so its wait returns 0 and
    // destroy meets workers that have had nothing to run.
    EXPECT_EQ(hx_array_file_queue_new_group(q), 1u);
    EXPECT_EQ(hx_array_file_queue_wait(q, 1), 0u);
    hx_array_file_queue_destroy(q);
  }
}

}  // namespace
