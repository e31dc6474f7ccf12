// Disk arrays through crashes: a workload of batched and buffered writes
// over three files is ended, failed or cut off at each of its file
// operations in turn. Whatever happens, the next open settles on one
// prefix: every write the workload saw acknowledged is there (short of a
// power cut before the sync), every block the open counts holds its
// written bytes or zeros where a write was cut, and nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_buffered_disk_array.h"
#include "halvex/disk/hx_crash_testing.h"
#include "halvex/disk/hx_disk_array.h"
#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/foundation/hx_error.h"

namespace {

constexpr u32 kCrashBlock = 512;
constexpr u32 kCrashFiles = 3;
constexpr u64 kCrashRun = 2;
constexpr u64 kCrashBlocks = 60;

u8 crash_byte(u64 block, u64 i) { return static_cast<u8>(block * 29 + i * 7 + 3) | 0x40; }

std::vector<u8> crash_blocks(u64 first, u64 count) {
  std::vector<u8> v(count * kCrashBlock);
  for (u64 b = 0; b < count; b++)
    for (u64 i = 0; i < kCrashBlock; i++) v[b * kCrashBlock + i] = crash_byte(first + b, i);
  return v;
}

class DiskArrayCrashTest : public hx_disk_test::MemoryScratchTest {
 protected:
  std::string base() const { return dir_ + "/root/arr"; }
  std::string ack_file() const { return dir_ + "/ack"; }

  void setup() {
    hx_disk_test::remove_tree(dir_ + "/root");
    ASSERT_EQ(mkdir((dir_ + "/root").c_str(), 0755), 0);
    unlink(ack_file().c_str());
  }

  // The end of the writes acknowledged so far goes to a file outside the
  // file layer, so the seam neither counts nor stops it.
  static void acknowledge(int fd, u64 end) {
    if (pwrite(fd, &end, sizeof end, 0) != sizeof end) _exit(80);
  }

  // Writes blocks 0..59 in calls of several kinds, then syncs and closes.
  int work() {
    int ack = open(ack_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (ack < 0) return 81;
    hx_disk_array* da = nullptr;
    bool created = false;
    if (hx_disk_array_open(&da, nullptr, base().c_str(), ".dat", kCrashFiles, 0, kCrashRun,
                           kCrashBlock, 0, false, nullptr, &created, nullptr) != 0)
      return 1;
    hx_buffered_disk_array* bda = hx_buffered_disk_array_create(da, 0, 4096);
    struct Step {
      u64 first, count;
      bool buffered;
    };
    const Step steps[] = {
        {0, 5, false}, {5, 40, false}, {45, 3, true}, {48, 1, true}, {49, 11, false}};
    u64 es = 0;
    for (const Step& s : steps) {
      std::vector<u8> data = crash_blocks(s.first, s.count);
      es = s.buffered ? hx_buffered_disk_array_write_blocks(bda, nullptr, 0, s.first,
                                                            static_cast<u32>(s.count), data.data())
                      : hx_disk_array_write_blocks(da, nullptr, s.first, s.count, data.data());
      if (es != 0) break;
      acknowledge(ack, s.first + s.count);
    }
    if (es == 0) es = hx_disk_array_sync(da);
    if (es == 0) acknowledge(ack, kCrashBlocks + 1);  // synced
    hx_buffered_disk_array_destroy(bda);
    u64 closed = hx_disk_array_close(da, nullptr, nullptr);
    close(ack);
    if (es != 0) {
      es_free(es);
      if (closed != 0) es_free(closed);
      return 2;
    }
    if (closed != 0) {
      es_free(closed);
      return 3;
    }
    return 0;
  }

  u64 acknowledged() {
    std::string a = hx_disk_test::read_text(ack_file());
    u64 end = 0;
    if (a.size() == sizeof end) memcpy(&end, a.data(), sizeof end);
    return end;
  }

  void check(const hx_crash::Outcome& out) {
    SCOPED_TRACE(testing::Message() << "k " << out.k << " seed " << out.seed);
    u64 acked = acknowledged();
    bool synced = acked == kCrashBlocks + 1;
    hx_disk_array* da = nullptr;
    bool created = false;
    u64 es = hx_disk_array_open(&da, nullptr, base().c_str(), ".dat", kCrashFiles, 0, kCrashRun,
                                kCrashBlock, 0, false, nullptr, &created, nullptr);
    ASSERT_EQ(es, 0u) << es_text(es, ES_LAYOUT_LINE);
    const u64 count = hx_disk_array_get_block_count(da);
    // A power cut keeps only what a sync covered; a killed or failed run
    // keeps everything it wrote.
    const u64 kept = out.fault == HX_SEAM_POWER_CUT && !synced ? 0 : std::min(acked, kCrashBlocks);
    EXPECT_GE(count, kept);
    EXPECT_LE(count, kCrashBlocks);
    for (u32 f = 0; f < kCrashFiles; f++) {
      char name[16];
      snprintf(name, sizeof name, "/%04u.dat", f);
      struct stat st;
      ASSERT_EQ(stat((base() + name).c_str(), &st), 0);
      EXPECT_EQ(static_cast<u64>(st.st_size),
                hx_disk_array_file_share(count, kCrashRun, kCrashFiles, f) * kCrashBlock)
          << "file " << f << " is not its share of the prefix";
    }
    std::vector<u8> block(kCrashBlock);
    for (u64 b = 0; b < count; b++) {
      bool short_read = false;
      u64 bytes = 0;
      ASSERT_EQ(hx_disk_array_read_blocks(da, nullptr, b, 1, &short_read, block.data(), &bytes),
                0u);
      if (b + 1 == count) {
        EXPECT_NE(std::count(block.begin(), block.end(), 0), static_cast<long>(kCrashBlock))
            << "the last block counted is all zeros";
      }
      for (u64 i = 0; i < kCrashBlock; i++) {
        bool whole = b < kept;
        if (block[i] != crash_byte(b, i) && (whole || block[i] != 0)) {
          ADD_FAILURE() << "block " << b << " byte " << i << " of " << count << ", acknowledged "
                        << acked;
          break;
        }
      }
    }
    ASSERT_EQ(hx_disk_array_close(da, nullptr, nullptr), 0u);
    if (out.completed && out.result == 0) {
      EXPECT_EQ(count, kCrashBlocks);
    }
  }
};

TEST_F(DiskArrayCrashTest, EveryOperationCutLeavesOnePrefix) {
  // A short write fails the call as ENOSPC does: the array sees the same.
  for (hx_seam_fault fault : {HX_SEAM_EXIT, HX_SEAM_FAIL_ENOSPC, HX_SEAM_POWER_CUT}) {
    SCOPED_TRACE(fault);
    hx_crash::Options o;
    o.root = dir_ + "/root";
    o.fault = fault;
    o.seeds = {1, 2};
    o.record_file = dir_ + "/record";
    u64 ops = hx_crash::run_each_operation(
        o, [&] { setup(); }, [&] { return work(); },
        [&](const hx_crash::Outcome& out) { check(out); });
    EXPECT_NE(ops, HX_NONE64);
  }
}

}  // namespace
