// A preloaded library (LD_PRELOAD) that counts a process's file syncs for a
// benchmark that runs the process: fsync, fdatasync, sync_file_range,
// syncfs and msync each add one to a counter in the file named by
// ZN_SYNC_COUNT_FILE (made by the benchmark, at least sizeof(sync_counts)
// bytes, mapped shared), then call the C library's own. The benchmark reads
// the counters between phases; no tracer is needed. Without the variable,
// or when the file cannot be mapped, the calls are only passed on.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bench/support/sync_counts.h"

namespace {

bench_support::sync_counts* counts() {
  static bench_support::sync_counts* const mapped = []() -> bench_support::sync_counts* {
    const char* path = getenv("ZN_SYNC_COUNT_FILE");
    if (path == nullptr) return nullptr;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(bench_support::sync_counts), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<bench_support::sync_counts*>(p);
  }();
  return mapped;
}

void count(std::atomic<uint64_t> bench_support::sync_counts::*which) {
  if (bench_support::sync_counts* c = counts()) (c->*which).fetch_add(1, std::memory_order_relaxed);
}

// Appends "call path" to the log named by ZN_SYNC_COUNT_LOG, if any. One
// write with O_APPEND, so lines of threads do not interleave.
void log_sync(const char* call, int fd) {
  static const int log = [] {
    const char* path = getenv("ZN_SYNC_COUNT_LOG");
    return path == nullptr ? -1 : open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  if (log < 0) return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char line[4200];
  int n = snprintf(line, sizeof line, "%s ", call);
  const ssize_t got = readlink(link, line + n, sizeof line - n - 2);
  n += got > 0 ? static_cast<int>(got) : 0;
  line[n++] = '\n';
  const ssize_t w = write(log, line, static_cast<size_t>(n));
  (void)w;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  count(&bench_support::sync_counts::fsync);
  log_sync("fsync", fd);
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  count(&bench_support::sync_counts::fdatasync);
  log_sync("fdatasync", fd);
  return real(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  static const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  count(&bench_support::sync_counts::sync_file_range);
  log_sync("sync_file_range", fd);
  return real(fd, offset, length, flags);
}

int syncfs(int fd) {
  static const auto real = next<int (*)(int)>("syncfs");
  count(&bench_support::sync_counts::syncfs);
  log_sync("syncfs", fd);
  return real(fd);
}

int msync(void* address, size_t length, int flags) {
  static const auto real = next<int (*)(void*, size_t, int)>("msync");
  count(&bench_support::sync_counts::msync);
  return real(address, length, flags);
}

}  // extern "C"
