/*
 * Counts the file operations reported to it while a plan is armed, makes the chosen one fail or
 * end the process, and logs operations to a descriptor. Arming sets the plan and restarts the
 * count; enter then decides each operation's fate, while record appends its details without
 * touching the count. One mutex covers both, so threads share a single numbering and records do
 * not interleave.
 */
#include "halvex/disk/hx_crash_seam.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

std::atomic<bool> hx_crash_seam_armed_flag{false};

namespace {

std::mutex seam_lock;  // guards the plan, the count and the record's writes
// An `at` of 0 never matches, because the count is raised before the comparison: such a plan only
// counts.
hx_seam_plan plan{0, HX_SEAM_FAIL_EIO, -1};
u64 count = 0;
bool fired = false;

void write_all(int fd, const void* bytes, u64 n) {
  const u8* p = static_cast<const u8*>(bytes);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A record that cannot be written leaves the rebuild short of an
    // operation; the reader stops at a cut record, so nothing is made up.
    if (w <= 0) return;
    p += w;
    n -= static_cast<u64>(w);
  }
}

}  // namespace

void hx_crash_seam_arm(const hx_seam_plan* p) {
  std::lock_guard<std::mutex> hold(seam_lock);
  plan = *p;
  count = 0;
  fired = false;
  hx_crash_seam_armed_flag.store(true);
}

// The count and the fired mark stay readable until the next arm. The record descriptor is
// forgotten, not closed.
void hx_crash_seam_disarm() {
  std::lock_guard<std::mutex> hold(seam_lock);
  hx_crash_seam_armed_flag.store(false);
  plan.record_fd = -1;
}

u64 hx_crash_seam_count() {
  std::lock_guard<std::mutex> hold(seam_lock);
  return count;
}

bool hx_crash_seam_fired() {
  std::lock_guard<std::mutex> hold(seam_lock);
  return fired;
}

// Returns 0 to go ahead or an errno value to fail with. The match is exact, so a plan fires once:
// with `at` 3, calls 1 and 2 pass, call 3 fails and call 4 passes again.
int hx_crash_seam_enter(hx_seam_op op, u64 length, u64* short_bytes) {
  std::lock_guard<std::mutex> hold(seam_lock);
  if (!hx_crash_seam_armed_flag.load()) return 0;
  if (++count != plan.at) return 0;
  fired = true;
  switch (plan.fault) {
    case HX_SEAM_FAIL_EIO:
      return EIO;
    case HX_SEAM_FAIL_ENOSPC:
      return ENOSPC;
    case HX_SEAM_FAIL_ENOMEM:
      return ENOMEM;
    case HX_SEAM_SHORT_WRITE:
      // Half rounds down: 4096 gives 2048, 1 gives 0. In all other cases *short_bytes is left
      // untouched, so the caller must set it beforehand.
      if (op == HX_SEAM_WRITE && short_bytes != nullptr) *short_bytes = length / 2;
      return EIO;
    case HX_SEAM_EXIT:
    case HX_SEAM_POWER_CUT:
      // _exit runs no atexit handlers and flushes no stdio buffers, so buffered data is lost as in
      // a crash.
      _exit(HX_SEAM_EXIT_STATUS);
  }
  return EIO;
}

// A record is the header, path, path2, then the data for writes only. Paths carry no terminating
// zero, so the header's lengths are needed to split them: a 5-byte path and a 512-byte write take
// 517 bytes after the header.
void hx_crash_seam_record(hx_seam_op op, u64 ino, u64 offset, u64 length, const char* path,
                          const char* path2, const void* data) {
  std::lock_guard<std::mutex> hold(seam_lock);
  if (!hx_crash_seam_armed_flag.load() || plan.record_fd < 0) return;
  hx_seam_record_header h{};
  h.op = op;
  h.path_length = path == nullptr ? 0 : static_cast<u32>(std::strlen(path));
  h.path2_length = path2 == nullptr ? 0 : static_cast<u32>(std::strlen(path2));
  h.ino = ino;
  h.offset = offset;
  h.length = length;
  // One write per record where it fits, so a record is rarely cut apart.
  std::vector<u8> bytes(sizeof h + h.path_length + h.path2_length +
                        (op == HX_SEAM_WRITE ? length : 0));
  u8* at = bytes.data();
  std::memcpy(at, &h, sizeof h);
  at += sizeof h;
  if (h.path_length > 0) std::memcpy(at, path, h.path_length);
  at += h.path_length;
  if (h.path2_length > 0) std::memcpy(at, path2, h.path2_length);
  at += h.path2_length;
  if (op == HX_SEAM_WRITE && length > 0) std::memcpy(at, data, length);
  write_all(plan.record_fd, bytes.data(), bytes.size());
}

u64 hx_crash_seam_ino_of_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<u64>(st.st_ino) : 0;
}

// lstat does not follow a symbolic link, so a link gives its own inode number. 0 means the lookup
// failed.
u64 hx_crash_seam_ino_of_path(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 ? static_cast<u64>(st.st_ino) : 0;
}
