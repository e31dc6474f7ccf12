/*
 * Wraps a file descriptor in a small guarded record and adds a few functions that work on paths
 * alone. A record has to be initialised before it is opened; write, seek and close first go
 * through a common test of the guards and of fd. Most system calls run through a loop that repeats
 * them when a signal interrupts them. The filler function combines the parts: it opens a record on
 * its stack, writes blocks and closes it again.
 */
#include "halvex/disk/hx_simple_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// A multiple of the 32-byte text (2048 copies), so the copies in simple_file_append_rubbish end
// exactly at the end of the buffer.
constexpr u64 kRubbishBuffer = 65536;
constexpr char kRubbish[] = "This constitutes rubbish bytes.\n";  // 32 bytes

// Repeats the call only for EINTR. Any other result goes back with errno untouched, which callers
// rely on for the reason of a failure.
template <class Call>
auto retry(Call call) {
  for (;;) {
    auto r = call();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

bool open_or_fail(const simple_file* sf, const char* message) {
  if (!simple_file_check(sf, HX_CHECK_NORMAL)) return false;
  if (sf->fd != -1) return true;
  HX_FAIL("%s", message);
  return false;
}

}  // namespace

void simple_file_initialize(simple_file* sf) {
  if (sf == nullptr) {
    HX_FAIL("simple_file_initialize: simple_file is NULL.");
    return;
  }
  hx_guard_set(sf, SIMPLE_FILE_MAG1, SIMPLE_FILE_MAG2);
  sf->fd = -1;
}

void simple_file_finalize(simple_file* sf) {
  if (sf == nullptr) {
    HX_FAIL("simple_file_finalize: simple_file is NULL.");
    return;
  }
  hx_guard_clear(sf, SIMPLE_FILE_MAG1, SIMPLE_FILE_MAG2);
  sf->fd = -1;
}

simple_file* simple_file_create() {
  simple_file* sf = static_cast<simple_file*>(mb_allocate(sizeof(simple_file)));
  simple_file_initialize(sf);
  simple_file_check(sf, HX_CHECK_NORMAL);
  return sf;
}

bool simple_file_check(const simple_file* sf, hx_check_strength strength) {
  (void)strength;
  return HX_GUARD_CHECK(
      sf, SIMPLE_FILE_MAG1, SIMPLE_FILE_MAG2, "simple_file_check: simple_file is NULL.",
      "simple_file_check: simple_file MAG1.", "simple_file_check: simple_file MAG2.");
}

void simple_file_destroy(simple_file* sf) {
  if (!simple_file_check(sf, HX_CHECK_NORMAL)) return;
  simple_file_finalize(sf);
  mb_free(sf);
}

bool simple_file_is_open(const simple_file* sf) { return sf->fd != -1; }

bool simple_file_open(simple_file* sf, const char* path, bool truncate, bool append) {
  if (path == nullptr) {
    HX_FAIL("simple_file_open: File name is a NULL pointer.");
    return false;
  }
  // A record that is already open is refused with a plain false and no assertion, and its
  // descriptor stays in place.
  if (!simple_file_check(sf, HX_CHECK_NORMAL) || sf->fd != -1) return false;
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0) | (append ? O_APPEND : 0);
  int fd = retry([&] { return open(path, flags, 0666); });
  if (fd < 0) return false;
  sf->fd = fd;
  return true;
}

bool simple_file_close(simple_file* sf) {
  if (!open_or_fail(sf, "simple_file_close: File context is not open.")) return false;
  // Not repeated on EINTR: on Linux the descriptor is released even then, and a second close could
  // hit a number that has been reused.
  int rc = close(sf->fd);
  sf->fd = -1;
  return rc == 0;
}

bool simple_file_seek(simple_file* sf, i64 offset, int whence) {
  if (!open_or_fail(sf, "simple_file_seek: File context is not open.")) return false;
  int w = whence < 0 ? SEEK_SET : whence == 0 ? SEEK_CUR : SEEK_END;
  return retry([&] { return lseek(sf->fd, offset, w); }) != -1;
}

bool simple_file_write(simple_file* sf, const u8* buf, u64 n) {
  if (!open_or_fail(sf, "simple_file_write: File context is not open.")) return false;
  if (buf == nullptr) {
    HX_FAIL("simple_file_write: Buffer argument is a NULL pointer.");
    return false;
  }
  // One write(2) moves at most about 2 GiB: continue until all is out.
  u64 done = 0;
  while (done < n) {
    ssize_t w = retry([&] { return write(sf->fd, buf + done, n - done); });
    // A result of 0 counts as failure too, otherwise the loop could go round forever without
    // progress.
    if (w <= 0) return false;
    done += static_cast<u64>(w);
  }
  return true;
}

bool simple_file_flush(simple_file* sf) {
  open_or_fail(sf, "simple_file_flush: File context is not open.");
  // Writes go straight to the descriptor, so the record has no buffer to empty. Nothing is synced
  // to the disk here.
  return true;
}

bool simple_file_exists(const char* path) {
  struct stat st;
  return retry([&] { return stat(path, &st); }) == 0;
}

u64 simple_file_get_size(const char* path) {
  struct stat st;
  // A failed stat also gives 0, so a caller cannot tell a missing file from an empty one by this
  // result.
  if (retry([&] { return stat(path, &st); }) != 0) return 0;
  return static_cast<u64>(st.st_size);
}

bool simple_file_truncate(const char* path, i64 length) {
  if (path == nullptr) {
    HX_FAIL("simple_file_truncate: File name is a NULL pointer.");
    return false;
  }
  if (length < 0) length = 0;
  struct stat st;
  // A missing file counts as success, as does one that is already short enough.
  if (retry([&] { return stat(path, &st); }) != 0 || st.st_size <= length) return true;
  return retry([&] { return truncate(path, length); }) == 0;
}

bool simple_file_append_rubbish(const char* path, i64 count, bool truncate) {
  if (path == nullptr) {
    HX_FAIL("simple_file_append_rubbish: file name argument is NULL.");
    return false;
  }
  // Returns before the file is opened, so with a count below 1 the file is neither created nor
  // truncated.
  if (count < 1) return true;
  u8* buffer = static_cast<u8*>(mb_allocate(kRubbishBuffer));
  for (u64 i = 0; i < kRubbishBuffer; i += sizeof kRubbish - 1)
    std::memcpy(buffer + i, kRubbish, sizeof kRubbish - 1);
  simple_file sf;
  simple_file_initialize(&sf);
  bool ok = simple_file_open(&sf, path, truncate, true);
  u64 left = static_cast<u64>(count);
  while (ok && left > 0) {
    // A count of 70000 goes out as 65536 and then 4464 bytes; each write starts at the beginning
    // of the text.
    u64 n = left < kRubbishBuffer ? left : kRubbishBuffer;
    ok = simple_file_write(&sf, buffer, n);
    left -= n;
  }
  // The close stands first so that it runs even after a failed write, and the failure still
  // decides the result.
  if (simple_file_is_open(&sf)) ok = simple_file_close(&sf) && ok;
  simple_file_finalize(&sf);
  mb_free(buffer);
  return ok;
}

bool simple_file_remove(const char* path) { return remove(path) == 0; }
