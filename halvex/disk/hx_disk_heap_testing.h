// Test support of the disk heap (included by its tests only): a read
// failure injected by interposing pread, the block accounting every test
// of a reopened or repaired heap checks, a repair runner on one thread or
// several, and small helpers the heap's test files share.
//
// The interposer is this test program's definition of pread: inert (one
// relaxed load, then the system call) until a ReadFault is alive, which
// fails with EIO every read of one file that touches its byte range. Arm
// it only while no other thread of the test reads that file unless the
// test wants those reads failed too.
#ifndef HALVEX_DISK_HX_DISK_HEAP_TESTING_H
#define HALVEX_DISK_HX_DISK_HEAP_TESTING_H

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_heap.h"
#include "halvex/disk/hx_disk_heap_repair.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_types.h"

namespace dh_testing {

struct read_fault_state {
  std::atomic<bool> armed{false};
  std::atomic<u64> device{0}, inode{0};  // the file whose reads fail
  std::atomic<u64> lo{0}, hi{0};         // failing byte range [lo, hi)
  std::atomic<u64> failed{0};            // reads failed so far
};

inline read_fault_state& read_fault() {
  static read_fault_state s;
  return s;
}

// While alive, reads of `path` touching [lo, hi) fail with EIO.
class ReadFault {
 public:
  ReadFault(const std::string& path, u64 lo, u64 hi) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    read_fault_state& s = read_fault();
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.lo = lo;
    s.hi = hi;
    s.failed = 0;
    s.armed.store(true);
  }
  ~ReadFault() { read_fault().armed.store(false); }
  ReadFault(const ReadFault&) = delete;
  ReadFault& operator=(const ReadFault&) = delete;
  u64 failed() const { return read_fault().failed.load(); }
};

// Frees an error stack and gives its code (0 for success).
inline u32 code_of(u64 es) {
  u32 c = es_code_or_zero(es);
  if (es) es_free(es);
  return c;
}

inline std::vector<u8> pattern(u64 n, u32 seed) {
  std::vector<u8> b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = static_cast<u8>(r());
  return b;
}

// Every block of the file belongs to exactly one of: a live data list's
// span, a free-list span, a free-list entry; and the header's counters say
// what the lists hold.
inline void expect_accounting(disk_heap* h, const std::map<u64, std::vector<u8>>& model) {
  const dh_header_fields f = hx_disk_heap_header(h);
  const u32 B = f.block_size;
  const u64 blocks = (f.file_end - 124) / B;
  std::vector<int> owner(blocks, 0);
  auto cover = [&](u64 a, u64 n, const char* what) {
    for (u64 k = 0; k < n; ++k) {
      u64 i = (a - 124) / B + k;
      ASSERT_LT(i, blocks) << what;
      EXPECT_EQ(owner[i]++, 0) << what << " block " << i;
    }
  };
  u64 list_blocks = 0, slack = 0, stored = 0, initial = 0, subsequent = 0;
  for (const auto& [a, bytes] : model) {
    std::vector<dh_span> spans;
    std::vector<u8> got;
    u64 linked = 0;
    ASSERT_EQ(code_of(hx_disk_heap_read_data_list(h, a, true, &got, &linked, &spans)), 0u) << a;
    EXPECT_EQ(got, bytes);
    (spans[0].initial ? initial : subsequent) += 1;
    stored += bytes.size();
    for (const dh_span& s : spans) {
      cover(s.address, s.blocks, "data list");
      list_blocks += s.blocks;
      slack += u64{s.blocks} * B - s.data.size();
    }
  }
  u64 address = f.current_free_list, lists = 0;
  while (address != 0 && lists <= f.free_lists) {
    dh_free_list l;
    ASSERT_EQ(code_of(hx_disk_heap_read_free_list(h, &l, address)), 0u);
    cover(l.address, l.blocks, "free-list span");
    list_blocks += l.blocks;
    for (const dh_run& r : l.entries) cover(r.address, r.blocks, "free run");
    ++lists;
    address = l.next;
  }
  EXPECT_EQ(lists, f.free_lists);
  for (u64 i = 0; i < blocks; ++i) EXPECT_EQ(owner[i], 1) << "block " << i;
  EXPECT_EQ(f.allocated_blocks, list_blocks);
  EXPECT_EQ(f.slack_bytes, slack);
  EXPECT_EQ(f.stored_bytes, stored);
  EXPECT_EQ(f.initial_lists, initial);
  EXPECT_EQ(f.subsequent_lists, subsequent);
}

// What a repair's keep callback saw: the chains (first address, linked
// address, first list's bytes) in the order handed over, and the answer it
// gives. Safe from several stepping threads.
struct KeepLog {
  struct Chain {
    u64 address, linked;
    std::vector<u8> bytes;
  };
  std::mutex lock;
  std::vector<Chain> chains;
  bool keep = true;   // the answer for every chain
  u64 fail_code = 0;  // non-zero: the callback fails with this code
};

inline u64 keep_log_callback(void* context, bool* keep, const u8* bytes, u32 length, u64 address,
                             u64 linked, disk_heap*, log_object*) {
  auto* k = static_cast<KeepLog*>(context);
  std::lock_guard<std::mutex> guard(k->lock);
  k->chains.push_back({address, linked, std::vector<u8>(bytes, bytes + length)});
  if (k->fail_code) return es_create(static_cast<u32>(k->fail_code), "The owner refused.");
  *keep = k->keep;
  return 0;
}

// Runs a whole repair of `h` with `threads` stepping threads of `blocks`
// blocks a step; the finish's code (start's when start fails). *too_many
// (optional) counts the steps that found every segment busy.
inline u32 run_repair(disk_heap* h, KeepLog* keep, u32 threads = 1, u64 blocks = 8,
                      log_object* lg = nullptr, u64* too_many = nullptr, bool io_allowed = false) {
  disk_heap_repair* r =
      hx_disk_heap_repair_create(h, keep ? keep_log_callback : nullptr, keep, nullptr, lg);
  u64 es = hx_disk_heap_repair_start(r, io_allowed, lg);
  if (es) {
    hx_disk_heap_repair_destroy(r);
    return code_of(es);
  }
  std::atomic<u64> busy{0};
  auto stepper = [&] {
    bool many = false;
    while (!hx_disk_heap_repair_step(r, blocks, lg, &many)) {
      if (many) {
        busy.fetch_add(1);
        std::this_thread::yield();
      }
    }
  };
  std::vector<std::thread> pool;
  for (u32 i = 1; i < threads; ++i) pool.emplace_back(stepper);
  stepper();
  for (auto& t : pool) t.join();
  u32 code = code_of(hx_disk_heap_repair_finish(r, lg));
  hx_disk_heap_repair_destroy(r);
  if (too_many) *too_many = busy.load();
  return code;
}

// The data lists a repair kept: every list of every chain the callback
// was handed (all kept), read back through the heap.
inline std::map<u64, std::vector<u8>> kept_lists(disk_heap* h, const KeepLog& k) {
  std::map<u64, std::vector<u8>> out;
  for (const KeepLog::Chain& c : k.chains) {
    for (u64 a = c.address; a != 0;) {
      std::vector<u8> bytes;
      u64 next = 0;
      if (code_of(hx_disk_heap_read(h, a, &bytes, &next)) != 0) break;
      out[a] = std::move(bytes);
      a = next;
    }
  }
  return out;
}

}  // namespace dh_testing

// The interposer itself (see the top of this file).
extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  dh_testing::read_fault_state& s = dh_testing::read_fault();
  if (s.armed.load(std::memory_order_relaxed)) {
    struct stat st;
    u64 from = static_cast<u64>(offset);
    if (fstat(fd, &st) == 0 && st.st_dev == s.device.load() && st.st_ino == s.inode.load() &&
        from < s.hi.load() && from + n > s.lo.load()) {
      s.failed.fetch_add(1);
      errno = EIO;
      return -1;
    }
  }
  return static_cast<ssize_t>(syscall(SYS_pread64, fd, buf, n, offset));
}

#endif
