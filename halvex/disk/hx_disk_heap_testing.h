// Test support of the disk heap (included by its tests only): a read
// failure injected by interposing pread, and small helpers the heap's test
// files share.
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
#include <random>
#include <string>
#include <vector>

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

}  // namespace dh_testing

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
