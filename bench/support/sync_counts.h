// The file syncs of another process, counted without a tracer: the process
// runs with sync_count_preload (LD_PRELOAD) and ZN_SYNC_COUNT_FILE naming a
// file this side made and maps; the preloaded library adds to the same
// counters in its mapping. Counts are read between phases (relaxed: a
// phase's syncs are done once its reply came).
#ifndef BENCH_SUPPORT_SYNC_COUNTS_H
#define BENCH_SUPPORT_SYNC_COUNTS_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace bench_support {

struct sync_counts {
  std::atomic<uint64_t> fsync;
  std::atomic<uint64_t> fdatasync;
  std::atomic<uint64_t> sync_file_range;
  std::atomic<uint64_t> syncfs;
  std::atomic<uint64_t> msync;

  uint64_t total() const {
    return fsync.load(std::memory_order_relaxed) + fdatasync.load(std::memory_order_relaxed) +
           sync_file_range.load(std::memory_order_relaxed) +
           syncfs.load(std::memory_order_relaxed) + msync.load(std::memory_order_relaxed);
  }
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters shared between processes");

// The counters' file and this side's mapping of it; the file is removed
// when the object goes. ok() is false when it could not be made.
class SyncCountFile {
 public:
  explicit SyncCountFile(const std::string& path) : path_(path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(sync_counts)) == 0) {
      void* p = mmap(nullptr, sizeof(sync_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) counts_ = static_cast<sync_counts*>(p);
    }
    close(fd);
  }
  ~SyncCountFile() {
    if (counts_ != nullptr) munmap(counts_, sizeof(sync_counts));
    unlink(path_.c_str());
  }
  SyncCountFile(const SyncCountFile&) = delete;
  SyncCountFile& operator=(const SyncCountFile&) = delete;

  bool ok() const { return counts_ != nullptr; }
  const std::string& path() const { return path_; }
  // Every sync counted so far (0 when not ok).
  uint64_t total() const { return counts_ != nullptr ? counts_->total() : 0; }

 private:
  std::string path_;
  sync_counts* counts_ = nullptr;
};

}  // namespace bench_support

#endif
