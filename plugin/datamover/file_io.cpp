/*
 * Keeps shadow files in a private per-user directory and moves their data directly with pread64
 * and pwrite64 or through POSIX AIO. A pool block leaves the free list in file_get_aio, is queued
 * and made pending by file_aio_submit, and returns to the free list when a collection pass
 * finishes it. No background thread collects: the threads that wait run the passes, and io_is_done
 * runs on them. The pool mutex guards lists and block states. Drain a file with file_aio_sync
 * before file_io_close, because a pass still uses the file_t of each block it finishes.
 */
#include "plugin/datamover/file_io.h"

#include <alloca.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "plugin/xcomm/dm_error.h"
#include "plugin/common/pgn_assert.h"
#include "plugin/xcomm/ost_dlist.h"
#include "plugin/xcomm/ost_string.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/stdmsg.h"

namespace {

// Diagnostic lines of this module carry its historic source name.
const char kSrc[] = "../lib/file_io";
// A macro, so that __LINE__ names the place of the warning.
#define FILE_IO_WARN(...) stdmsg_error(kSrc, __LINE__, 4, __VA_ARGS__)

// Generations tell apart files that reuse an inode; atomic because the
// callers open files from several threads at once in the multi-threaded
// build.
std::atomic<uint32_t> g_gen{0};

pthread_mutex_t g_dir_mutex = PTHREAD_MUTEX_INITIALIZER;
std::string g_base_dir;  // guarded by g_dir_mutex; empty = default

// Copies the string under the lock, so a concurrent file_io_set_base_dir cannot change it while it
// is read. A relative TMPDIR is ignored, as its meaning would depend on the working directory.
std::string base_dir() {
  pthread_mutex_lock(&g_dir_mutex);
  std::string b = g_base_dir;
  pthread_mutex_unlock(&g_dir_mutex);
  if (!b.empty()) return b;
  const char* t = getenv("TMPDIR");
  if (t != nullptr && t[0] == '/') return t;
  return "/tmp";
}

// Makes "<base>/dm-<euid>" exist as a directory of ours with mode 0700 and no
// link on its last component. The temporary directory is shared and
// world-writable, so anything found there is checked through a descriptor
// opened without following links before it is trusted.
int private_dir(std::string* out) {
  std::string base = base_dir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The effective uid keeps users apart: with base "/tmp/" and euid 1000 the result is
  // "/tmp/dm-1000", the trailing slash having been stripped.
  std::string dir = base + "/dm-" + std::to_string(geteuid());
  // EEXIST is the normal case after the first call; whether the existing entry is acceptable is
  // decided by the checks below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    char e[128];
    ost_errstr(errno, e, sizeof e);
    FILE_IO_WARN("%s: mkdir(%s) failed - %s", "file_io_open", dir.c_str(), e);
    return FILE_ERR_OPEN;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    char e[128];
    ost_errstr(errno, e, sizeof e);
    FILE_IO_WARN("%s: shadow directory %s refused - %s", "file_io_open", dir.c_str(), e);
    return FILE_ERR_OPEN;
  }
  struct stat st;
  // The result starts as a failure and only the last branch clears it, so each refused check needs
  // no more than its message. The owner is tested before the mode because fchmod works on a
  // directory of our own.
  int rc = FILE_ERR_OPEN;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    FILE_IO_WARN("%s: shadow directory %s is not a directory", "file_io_open", dir.c_str());
  } else if (st.st_uid != geteuid()) {
    FILE_IO_WARN("%s: shadow directory %s is owned by uid %u", "file_io_open", dir.c_str(),
                 static_cast<unsigned>(st.st_uid));
  } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    // Reached only when fchmod fails. A mode such as 02700, inherited set-group-id, or one
    // narrowed by the umask is corrected to 0700 and accepted.
    FILE_IO_WARN("%s: shadow directory %s cannot be made private", "file_io_open", dir.c_str());
  } else {
    rc = 0;
  }
  close(fd);
  // On failure *out is left as it was.
  if (rc == 0) *out = dir;
  return rc;
}

// Splits the part of `path` below `dir` into components, refusing anything
// that could name a place outside it.
bool relative_parts(const char* path, const std::string& dir, std::string* rel) {
  size_t n = dir.size();
  // The byte behind the prefix must be a slash; otherwise "/tmp/dm-10001/x" would count as lying
  // below "/tmp/dm-1000". Reading path[n] is in bounds because the first n bytes have just
  // matched.
  if (strncmp(path, dir.c_str(), n) != 0 || path[n] != '/') return false;
  std::string r = path + n + 1;
  if (r.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = r.find('/', start);
    std::string part =
        r.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The empty part catches "a//b" and a trailing slash, and ".." would climb out of the
    // directory.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *rel = r;
  return true;
}

// Opens the directory that holds the last component of rel (relative to
// dirfd), following no link on the way. Returns the descriptor or -1; *leaf
// receives the last component.
int open_parent(int dirfd, const std::string& rel, std::string* leaf) {
  // Works on a duplicate, so each step can close the descriptor it leaves while the caller's dirfd
  // stays open. For a rel without a slash the duplicate itself is returned; the caller closes the
  // result in either case.
  int fd = dup(dirfd);
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) {
      *leaf = rel.substr(start);
      return fd;
    }
    std::string part = rel.substr(start, slash - start);
    // One component is opened at a time because O_NOFOLLOW guards only the last component of the
    // path it is given. For "a/b/c" this opens a, then b, and leaves c as the leaf.
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    if (next < 0) return -1;
    fd = next;
    start = slash + 1;
  }
}

pthread_once_t g_aio_once = PTHREAD_ONCE_INIT;

#if defined(__SANITIZE_THREAD__)
constexpr int kAioThreads = 1;
#else
constexpr int kAioThreads = 8;
#endif

// aio_init tunes glibc's AIO threads and is meant to run before the first request, so
// file_iosubmit and file_aio_init both go through the once-guard before anything is queued.
void aio_setup_once() {
  struct aioinit init;
  memset(&init, 0, sizeof init);
  init.aio_threads = kAioThreads;
  init.aio_num = 256;
  init.aio_idle_time = 3600;
  aio_init(&init);
}

}  // namespace

void file_io_aio_setup(void) { pthread_once(&g_aio_once, aio_setup_once); }

// NULL or "" returns to the default. The change applies to later calls: files already open keep
// their names, but file_io_delete then refuses paths below the former directory.
void file_io_set_base_dir(const char* dir) {
  pthread_mutex_lock(&g_dir_mutex);
  g_base_dir = dir != nullptr ? dir : "";
  pthread_mutex_unlock(&g_dir_mutex);
}

// Creates the directory when it does not exist yet, so asking for the name is not free of side
// effects.
int file_io_dir(char* buf, size_t size) {
  std::string dir;
  int rc = private_dir(&dir);
  if (rc != 0) return rc;
  if (ost_strlcpy(buf, dir.c_str(), size) > size) return FILE_ERR_NAMELEN;
  return 0;
}

// ---- create, check, destroy ----

file_t* file_io_open(int hdr_sz, int flags, int* err) {
  std::string dir;
  if (hdr_sz < 0) {
    *err = FILE_ERR_OPEN;
    return nullptr;
  }
  file_t* f = new (std::nothrow) file_t();
  char* hdr = nullptr;
  // The header buffer is zeroed and belongs to the file_t; with hdr_sz 0 there is none and the
  // pointer stays null.
  if (f != nullptr && hdr_sz > 0) {
    hdr = static_cast<char*>(calloc(1, static_cast<size_t>(hdr_sz)));
    if (hdr == nullptr) {
      delete f;
      f = nullptr;
    }
  }
  if (f == nullptr) {
    *err = FILE_ERR_NOMEM;
    return nullptr;
  }
  f->magic = FILE_IO_MAGIC;
  f->fd = -1;
  f->swap_fd = -1;
  f->flags = flags;
  f->hdr_sz = hdr_sz;
  f->header = hdr;
  f->pg_first = f->pg_last = nullptr;

  int rc = private_dir(&dir);
  // Built even when private_dir failed, because the warning below prints it.
  std::string tmpl = dir + "/shadow_XXXXXX";
  // The length is checked before copying, since a cut template would lose the trailing X's that
  // mkostemp needs.
  if (rc == 0 && tmpl.size() > FILE_IO_NAME_MAX) rc = FILE_ERR_OPEN;
  if (rc != 0) {
    FILE_IO_WARN("%s: open(%s) failed - %s", "file_io_open", tmpl.c_str(),
                 "no private shadow directory");
    free(f->header);
    delete f;
    *err = FILE_ERR_OPEN;
    return nullptr;
  }
  ost_strlcpy(f->name, tmpl.c_str(), sizeof f->name);

  // mkostemp replaces the X's in f->name, so from here on the name is the real path. It opens for
  // reading and writing whatever `flags` says; the flags matter later, in file_io_close and
  // file_io_anon_open.
  f->fd = mkostemp(f->name, O_CLOEXEC);
  if (f->fd < 0) {
    char e[128];
    ost_errstr(errno, e, sizeof e);
    FILE_IO_WARN("%s: open(%s) failed - %s", "file_io_open", f->name, e);
    free(f->header);
    delete f;
    *err = FILE_ERR_OPEN;
    return nullptr;
  }
  if (fstat(f->fd, &f->st) != 0) {
    char e[128];
    ost_errstr(errno, e, sizeof e);
    FILE_IO_WARN("%s: fstat(%s) failed - %s", "file_io_open", f->name, e);
    close(f->fd);
    free(f->header);
    delete f;
    *err = FILE_ERR_STAT;
    return nullptr;
  }
  f->ino = f->st.st_ino;
  // fetch_add returns the value before the increment, so the first file gets generation 0.
  f->gen = g_gen.fetch_add(1);
  if (!S_ISREG(f->st.st_mode) && !S_ISBLK(f->st.st_mode)) {
    close(f->fd);
    free(f->header);
    delete f;
    *err = FILE_ERR_NOTFILE;
    return nullptr;
  }
  // The file was just created and is empty, so this read comes up short. Its result is dropped on
  // purpose and the header keeps its zeros.
  if (hdr_sz > 0) (void)file_io_rdhdr(f);
  f->error = 0;
  *err = 0;
  return f;
}

static void file_check(const file_t* f) { PGN_ASSERT(f != nullptr && f->magic == FILE_IO_MAGIC); }

// The header is written while the descriptor is still open. A failure there does not stop the
// cleanup: f is gone after every return, and the header's error wins over that of close. The
// shadow file stays on disk until file_io_delete.
int file_io_close(file_t* f) {
  file_check(f);
  int hrc = 0;
  if ((f->flags & (O_RDWR | O_CREAT)) != 0 && f->hdr_sz > 0) hrc = file_io_wrhdr(f);
  int rc = close(f->fd);
  f->fd = -1;
  if (f->swap_fd >= 0) close(f->swap_fd);
  f->swap_fd = -1;
  f->magic = 0;
  free(f->header);
  delete f;
  return hrc != 0 ? hrc : rc;
}

// ---- direct transfers ----

int file_io_rd(file_t* f, void* buf, dmoff_t off, size_t len) {
  file_check(f);
  // The result is an int byte count, so a longer request cannot be reported.
  if (off < 0 || len > static_cast<size_t>(INT_MAX)) {
    f->error = FILE_ERR_IO;
    return FILE_ERR_IO;
  }
  // One attempt, no loop: near the end of the file the count is smaller than len, and at the end
  // it is 0. Neither is an error.
  ssize_t n = pread64(f->fd, buf, len, off);
  if (n < 0) {
    f->error = FILE_ERR_IO;
    return FILE_ERR_IO;
  }
  return static_cast<int>(n);
}

int file_io_wrt(file_t* f, const void* buf, dmoff_t off, int len) {
  file_check(f);
  ssize_t n = -1;
  // A negative length or offset never reaches pwrite64 and is reported with this EINVAL.
  int e = EINVAL;
  if (len >= 0 && off >= 0) {
    n = pwrite64(f->fd, buf, static_cast<size_t>(len), off);
    // Saved at once, before another library call can change errno.
    e = errno;
  }
  if (n < 0) {
    char t[128];
    ost_errstr(e, t, sizeof t);
    // A full disk keeps its own code so that callers can tell it from other failures.
    f->error = e == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_IO;
    FILE_IO_WARN("%s: pwrite64 failed (%s) - %s", "file_io_wrt", f->name, t);
    return f->error;
  }
  return static_cast<int>(n);
}

int file_io_rdhdr(file_t* f) {
  file_check(f);
  if (f->hdr_sz <= 0) return 0;
  ssize_t n = pread64(f->fd, f->header, static_cast<size_t>(f->hdr_sz), 0);
  // Only a complete header counts; a short read is a failure here, unlike in file_io_rd.
  return n == f->hdr_sz ? 0 : FILE_ERR_HDRIO;
}

int file_io_wrhdr(file_t* f) {
  file_check(f);
  if (f->hdr_sz <= 0) return 0;
  ssize_t n = pwrite64(f->fd, f->header, static_cast<size_t>(f->hdr_sz), 0);
  if (n == f->hdr_sz) return 0;
  // errno means something only when n is negative, so a short write is reported as FILE_ERR_HDRIO
  // even if the disk has just filled up.
  int code = (n < 0 && errno == ENOSPC) ? FILE_ERR_NOSPC : FILE_ERR_HDRIO;
  f->error = code;
  return code;
}

int file_io_anon_open(file_t* f) {
  file_check(f);
  // A second call keeps the swap file already open.
  if (f->swap_fd >= 0) return 0;
  char path[FILE_IO_NAME_MAX + 1];
  int n = snprintf(path, sizeof path, "%s.swp", f->name);
  // A length equal to FILE_IO_NAME_MAX still fits, because the buffer has one more byte for the
  // NUL.
  if (n < 0 || n > FILE_IO_NAME_MAX) return FILE_ERR_NAMELEN;
  // The swap file sits in the private directory beside its file; O_NOFOLLOW
  // keeps a planted link from redirecting the writes all the same.
  int fd = open(path, f->flags | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return FILE_ERR_AOPEN;
  f->swap_fd = fd;
  return 0;
}

int file_io_delete(const char* path) {
  std::string dir, rel, leaf;
  int rc = path != nullptr ? private_dir(&dir) : FILE_ERR_DELETE;
  if (rc != 0 || !relative_parts(path, dir, &rel)) {
    FILE_IO_WARN("%s: unlink(%s) failed - %s", "file_io_delete", path != nullptr ? path : "(null)",
                 "outside the shadow directory");
    return FILE_ERR_DELETE;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int pfd = dfd >= 0 ? open_parent(dfd, rel, &leaf) : -1;
  // Taken before close can overwrite it.
  int e = errno;
  if (dfd >= 0) close(dfd);
  if (pfd >= 0) {
    rc = unlinkat(pfd, leaf.c_str(), 0);
    e = errno;
    close(pfd);
  } else {
    rc = -1;
  }
  if (rc != 0) {
    char t[128];
    ost_errstr(e, t, sizeof t);
    FILE_IO_WARN("%s: unlink(%s) failed - %s", "file_io_delete", path, t);
    return FILE_ERR_DELETE;
  }
  return 0;
}

// Removes the directories between path's leaf and top, leaving both ends alone. With top "D/a" and
// path "D/a/b/c/f" it removes a/b/c, then a/b, stops at a and returns 2. The slash test behind the
// common prefix keeps top "a" from matching "ab/c".
int file_io_remove_dirs(const char* path, const char* top) {
  std::string dir, top_rel, rel;
  if (path == nullptr || top == nullptr || private_dir(&dir) != 0 ||
      !relative_parts(top, dir, &top_rel) || !relative_parts(path, dir, &rel) ||
      rel.size() <= top_rel.size() + 1 || rel.compare(0, top_rel.size(), top_rel) != 0 ||
      rel[top_rel.size()] != '/')
    return FILE_ERR_DELETE;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return FILE_ERR_DELETE;
  int removed = 0;
  // Strip the leaf, then each parent in turn while it is below top.
  for (;;) {
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos || slash <= top_rel.size()) break;
    rel.resize(slash);
    std::string leaf;
    int pfd = open_parent(dfd, rel, &leaf);
    if (pfd < 0) break;
    // AT_REMOVEDIR succeeds only on an empty directory. The first one still in use ends the walk,
    // which is not an error: the count so far is returned.
    int rc = unlinkat(pfd, leaf.c_str(), AT_REMOVEDIR);
    close(pfd);
    if (rc != 0) break;
    ++removed;
  }
  close(dfd);
  return removed;
}

int file_io_sync(file_t* f) {
  file_check(f);
  return fsync(f->fd);
}

// Only the change from 0 succeeds, so the first error sticks when several transfers fail at once.
// Code 0 does not clear it. The return value is the code in force, not necessarily the one passed.
int file_io_set_error(file_t* f, int code) {
  int expected = 0;
  if (code != 0) f->error.compare_exchange_strong(expected, code);
  return f->error.load();
}

// ---- asynchronous transfers ----

namespace {

// The pool's free and pending lists; the caller holds the pool mutex.
using aio_list = ost_dlist<file_aio_t, &file_aio_t::next, &file_aio_t::prev>;

// Fills the request; false for a type that is neither read nor write.
bool fill_cb(file_aio_t* aio, int fd, int type, void* buf, dmoff_t off, size_t len) {
  // Strips the modifier bits, leaving the bare direction.
  int dir = type & ~(FILE_IO_SWAP | FILE_IO_SYNC);
  if (dir != FILE_IO_READ && dir != FILE_IO_WRITE) return false;
  memset(&aio->cb, 0, sizeof aio->cb);
  aio->cb.aio_fildes = fd;
  aio->cb.aio_buf = buf;
  aio->cb.aio_nbytes = len;
  aio->cb.aio_offset = off;
  // No signal or callback announces completion; it is seen only by asking aio_error64 or waiting
  // in aio_suspend64.
  aio->cb.aio_sigevent.sigev_notify = SIGEV_NONE;
  aio->cb.aio_lio_opcode = dir == FILE_IO_READ ? LIO_READ : LIO_WRITE;
  return true;
}

// Hands a filled request to the system; false (logged in fn's name) when it
// is refused.
bool queue_cb(file_aio_t* aio, const file_t* f, int dir, const char* fn) {
  // From a successful call until completion the system uses the control block and its buffer, so
  // neither may be moved, freed or reused.
  int rc = dir == FILE_IO_WRITE ? aio_write64(&aio->cb) : aio_read64(&aio->cb);
  if (rc == 0) return true;
  char t[128];
  ost_errstr(errno, t, sizeof t);
  FILE_IO_WARN(
      dir == FILE_IO_WRITE ? "%s: aio_write(%s) failed - %s" : "%s: aio_read(%s) failed - %s", fn,
      f->name, t);
  return false;
}

}  // namespace

int file_iosubmit(file_aio_t* aio, file_t* f, int type, void* buf, dmoff_t off, size_t len) {
  // The block here is the caller's own and joins no pool list, so no collector picks it up. An
  // asynchronous request returns 0 once queued, while a synchronous one returns the byte count.
  PGN_ASSERT(aio != nullptr && f != nullptr && buf != nullptr);
  file_check(f);
  int dir = type & ~(FILE_IO_SWAP | FILE_IO_SYNC);
  if ((dir != FILE_IO_READ && dir != FILE_IO_WRITE) || off < 0) {
    FILE_IO_WARN("%s: unknown type[%0x]", "file_iosubmit", type);
    return FILE_ERR_IO;
  }
  if (type & FILE_IO_SYNC) {
    if (dir == FILE_IO_WRITE) {
      if (len > static_cast<size_t>(INT_MAX)) return FILE_ERR_IO;
      return file_io_wrt(f, buf, off, static_cast<int>(len));
    }
    return file_io_rd(f, buf, off, len);
  }
  file_io_aio_setup();
  // swap_fd is -1 until file_io_anon_open has succeeded, so that call must come before a swap
  // transfer.
  int fd = (type & FILE_IO_SWAP) ? f->swap_fd : f->fd;
  fill_cb(aio, fd, type, buf, off, len);
  return queue_cb(aio, f, dir, "file_iosubmit") ? 0 : FILE_ERR_IO;
}

// ---- the block pool: create, check, destroy first ----

file_aio_cb_t* file_aio_init(unsigned cnt, file_aio_done_fn io_is_done) {
  PGN_ASSERT(cnt > 0 && io_is_done != nullptr);
  // The pool counts its blocks in an int.
  if (cnt > static_cast<unsigned>(INT_MAX)) return nullptr;
  file_io_aio_setup();
  file_aio_cb_t* cb = new (std::nothrow) file_aio_cb_t();
  if (cb == nullptr) return nullptr;
  cb->aio = static_cast<file_aio_t*>(calloc(cnt, sizeof(file_aio_t)));
  if (cb->aio == nullptr) {
    delete cb;
    return nullptr;
  }
  ost_mutex_init(&cb->mutex);
  ost_cond_init(&cb->freed);
  cb->io_is_done = io_is_done;
  cb->aio_cnt = static_cast<int>(cnt);
  ost_mutex_lock(&cb->mutex);
  for (unsigned i = 0; i < cnt; ++i) {
    file_aio_t* a = &cb->aio[i];
    a->state = FILE_AIO_FREE;
    aio_list::append(&cb->free_first, &cb->free_last, a);
  }
  cb->aio_free_cnt = static_cast<int>(cnt);
  ost_mutex_unlock(&cb->mutex);
  return cb;
}

static void pool_check(const file_aio_cb_t* cb) {
  PGN_ASSERT(cb != nullptr && cb->aio != nullptr && cb->aio_cnt > 0);
}

// Every block must be back on the free list before the memory goes: pending ones are collected
// here, but one taken with file_get_aio and neither submitted nor released trips the assertion. If
// waiting fails, nothing is freed and the pool remains valid.
int file_aio_cleanup(file_aio_cb_t* cb) {
  pool_check(cb);
  while (cb->pend_cnt.load() != 0) {
    if (file_aio_wait_done(cb, cb->aio_cnt) < 0) return FILE_ERR_AIO;
  }
  ost_mutex_lock(&cb->mutex);
  PGN_ASSERT(cb->aio_free_cnt == cb->aio_cnt);
  ost_mutex_unlock(&cb->mutex);
  ost_cond_destroy(&cb->freed);
  ost_mutex_destroy(&cb->mutex);
  free(cb->aio);
  delete cb;
  return 0;
}

// The block comes back in state 0, neither free nor pending, and belongs to the caller until it is
// submitted or released. With an exhausted pool the caller itself collects finished transfers.
// Null means that waiting failed.
file_aio_t* file_get_aio(file_aio_cb_t* cb, file_t* f) {
  pool_check(cb);
  file_check(f);
  ost_mutex_lock(&cb->mutex);
  while (cb->free_first == nullptr) {
    if (cb->pend_first != nullptr) {
      // The collector takes this mutex itself, so it must be dropped first. Another thread may
      // grab the freed block in between, which is why the loop tests the free list again.
      ost_mutex_unlock(&cb->mutex);
      int n = file_aio_wait_done(cb, cb->aio_cnt);
      ost_mutex_lock(&cb->mutex);
      if (n < 0) {
        ost_mutex_unlock(&cb->mutex);
        return nullptr;
      }
    } else {
      // Every block is bound by another caller (not yet pending) or being
      // collected: their release signals.
      ost_cond_wait(&cb->freed, &cb->mutex);
    }
  }
  file_aio_t* a = cb->free_first;
  PGN_ASSERT(a->state == FILE_AIO_FREE);
  aio_list::unlink(&cb->free_first, &cb->free_last, a);
  a->state = 0;
  a->f = f;
  cb->aio_free_cnt--;
  ost_mutex_unlock(&cb->mutex);
  return a;
}

int file_aio_setup(file_aio_t* aio, int type, void* buf, dmoff_t off, size_t len) {
  PGN_ASSERT(aio != nullptr && aio->f != nullptr);
  int fd = (type & FILE_IO_SWAP) ? aio->f->swap_fd : aio->f->fd;
  if (!fill_cb(aio, fd, type, buf, off, len))
    FILE_IO_WARN("%s: unknown type[%0x]", "file_aio_setup", type);
  return 0;
}

// The request may already have finished by now. That loses nothing, because a collector asks
// aio_error64 for each pending block instead of waiting for a notice.
int file_pend_aio(file_aio_cb_t* cb, file_aio_t* aio) {
  ost_mutex_lock(&cb->mutex);
  PGN_ASSERT(aio->state == 0);
  aio_list::append(&cb->pend_first, &cb->pend_last, aio);
  aio->state = FILE_AIO_PENDING;
  cb->pend_cnt.fetch_add(1);
  cb->submits++;
  // A thread waiting for a block may now collect this one.
  ost_cond_broadcast(&cb->freed);
  ost_mutex_unlock(&cb->mutex);
  return 0;
}

int file_release_aio(file_aio_cb_t* cb, file_aio_t* aio) {
  ost_mutex_lock(&cb->mutex);
  // A block still on either list would be linked twice, so it must have been unlinked first.
  PGN_ASSERT((aio->state & (FILE_AIO_FREE | FILE_AIO_PENDING)) == 0);
  aio->f = nullptr;
  aio->state = FILE_AIO_FREE;
  aio_list::append(&cb->free_first, &cb->free_last, aio);
  int n = ++cb->aio_free_cnt;
  // A broadcast, because threads waiting for a block and threads waiting for the end of a pass
  // share this condition.
  ost_cond_broadcast(&cb->freed);
  ost_mutex_unlock(&cb->mutex);
  return n;
}

// Takes over the block: on every return it has been released or is pending and will be released by
// a collector, so the caller must not touch it afterwards. Returns 0 for a queued request, the
// byte count for a synchronous one.
int file_aio_submit(file_aio_cb_t* cb, file_aio_t* aio, int type, void* buf, dmoff_t off,
                    size_t len) {
  pool_check(cb);
  PGN_ASSERT(aio != nullptr && aio->f != nullptr && buf != nullptr);
  int dir = type & ~(FILE_IO_SWAP | FILE_IO_SYNC);
  if (dir != FILE_IO_READ && dir != FILE_IO_WRITE) {
    FILE_IO_WARN("%s: unknown type[%0x]", "file_aio_submit", type);
    file_release_aio(cb, aio);
    return FILE_ERR_IO;
  }
  file_aio_setup(aio, type, buf, off, len);
  file_t* f = aio->f;
  // Raised before queueing, so file_aio_sync cannot see zero while the request is already running;
  // a refused request takes it back.
  f->aio_pend_cnt.fetch_add(1);
  if (!queue_cb(aio, f, dir, "file_aio_submit")) {
    f->aio_pend_cnt.fetch_sub(1);
    ost_mutex_lock(&cb->mutex);
    cb->failures++;
    ost_mutex_unlock(&cb->mutex);
    file_release_aio(cb, aio);
    return FILE_ERR_IO;
  }
  if (type & FILE_IO_SYNC) {
    // A synchronous request is never on the pending list, so it is waited for
    // here rather than by the collectors.
    while (aio_error64(&aio->cb) == EINPROGRESS) {
      if (file_aio_suspend(&aio, 1) != 0) break;
    }
    ssize_t n = aio_error64(&aio->cb) == EINPROGRESS ? -1 : aio_return64(&aio->cb);
    f->aio_pend_cnt.fetch_sub(1);
    ost_mutex_lock(&cb->mutex);
    cb->sync_submits++;
    ost_mutex_unlock(&cb->mutex);
    file_release_aio(cb, aio);
    return n < 0 ? FILE_ERR_IO : static_cast<int>(n);
  }
  file_pend_aio(cb, aio);
  return 0;
}

// One pass: mark up to max pending blocks, wait only if none has finished, then hand the finished
// ones to the owner. The busy and pass_end callbacks run with the mutex held, finish without it.
int file_aio_collect(const file_aio_collector_t* c, int max) {
  if (max <= 0) return 0;
  // The list lives on the stack, so callers must keep max small; file_aio_wait_done limits it to
  // the pool's size.
  file_aio_t** taken =
      static_cast<file_aio_t**>(alloca(sizeof(file_aio_t*) * static_cast<size_t>(max)));
  int n = 0, finished = 0;
  ost_mutex_lock(c->mutex);
  bool empty = *c->pending == nullptr;
  // The COLLECTING mark keeps a taken block on the pending list (so that the
  // owner's counts stay right) while this thread waits for it without the
  // mutex; no other collector takes it meanwhile.
  for (file_aio_t* a = *c->pending; a != nullptr && n < max; a = a->next) {
    if (a->state & FILE_AIO_COLLECTING) continue;
    a->state |= FILE_AIO_COLLECTING;
    taken[n++] = a;
    // A single finished block is enough to skip the wait below.
    if (aio_error64(&a->cb) != EINPROGRESS) finished++;
  }
  if (n == 0) {
    // Pending blocks exist but other threads have marked them all. Returning at once would make a
    // caller's loop spin, so the owner may wait here. With an empty list the pass simply returns
    // 0.
    if (!empty && c->busy != nullptr) c->busy(c->owner);
    ost_mutex_unlock(c->mutex);
    return 0;
  }
  ost_mutex_unlock(c->mutex);

  int rc = 0;
  if (finished == 0) {
    // Returns when at least one of the blocks is done, not all of them.
    int err = file_aio_suspend(taken, n);
    if (err != 0) {
      char t[128];
      ost_errstr(err, t, sizeof t);
      FILE_IO_WARN("%s: aio_suspend failed - %s", c->fn, t);
      rc = FILE_ERR_AIO;
    }
  }

  // After a failed wait the blocks are still looked at: one that finished
  // meanwhile is collected, the others are left for the next pass.
  int count = 0;
  for (int i = 0; i < n; ++i) {
    file_aio_t* a = taken[i];
    int err = aio_error64(&a->cb);
    if (err == EINPROGRESS) {
      ost_mutex_lock(c->mutex);
      // Only the mark is cleared; the block stays pending and open to the next pass.
      a->state &= ~FILE_AIO_COLLECTING;
      ost_mutex_unlock(c->mutex);
      continue;
    }
    c->finish(c->owner, a, err);
    count++;
  }
  // Runs even if nothing was collected, since threads held in the busy callback wait for this
  // signal.
  ost_mutex_lock(c->mutex);
  c->pass_end(c->owner);
  ost_mutex_unlock(c->mutex);
  // Progress outranks a failed wait: the error is returned only when no block was collected.
  if (count == 0 && rc != 0) return rc;
  return count;
}

namespace {

// The pool's parts of a collection pass; the pool mutex is held where the
// collector says so.
void pool_busy(void* owner) {
  // The condition is also signalled when blocks are released or become pending, so a wake-up alone
  // proves nothing. The changed generation shows that a pass has really ended.
  file_aio_cb_t* cb = static_cast<file_aio_cb_t*>(owner);
  // Another thread collects everything pending: wait for it to finish.
  uint64_t gen = cb->collect_gen;
  while (gen == cb->collect_gen) ost_cond_wait(&cb->freed, &cb->mutex);
}

void pool_finish(void* owner, file_aio_t* a, int err) {
  file_aio_cb_t* cb = static_cast<file_aio_cb_t*>(owner);
  ost_mutex_lock(&cb->mutex);
  // Unlinking and clearing the state come first, because file_release_aio asserts that the block
  // is no longer pending.
  aio_list::unlink(&cb->pend_first, &cb->pend_last, a);
  a->state = 0;
  cb->pend_cnt.fetch_sub(1);
  cb->completions++;
  ost_mutex_unlock(&cb->mutex);
  file_t* f = a->f;
  uint64_t before = f->aio_pend_cnt.fetch_sub(1);
  PGN_ASSERT(before > 0);
  (void)before;
  // Called without the pool mutex and before the release, so the callback may use pool functions
  // that lock and still finds the file in a->f.
  cb->io_is_done(cb, a, err);
  if (err != 0) {
    char t[128];
    ost_errstr(err, t, sizeof t);
    FILE_IO_WARN("%s: aio failed [%s] - %s", "file_aio_wait_done", f->name, t);
    // The transfer's error is kept on the file, where an earlier one is not overwritten; the count
    // returned by the pass does not show it.
    file_io_set_error(f, err == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_AIO);
  }
  file_release_aio(cb, a);
}

void pool_pass_end(void* owner) {
  file_aio_cb_t* cb = static_cast<file_aio_cb_t*>(owner);
  cb->suspends++;
  // Changed under the mutex, which the collector holds here, so a thread in pool_busy cannot miss
  // it between its test and its wait.
  cb->collect_gen++;
  ost_cond_broadcast(&cb->freed);
}

}  // namespace

int file_aio_wait_done(file_aio_cb_t* cb, int max) {
  pool_check(cb);
  if (max > cb->aio_cnt) max = cb->aio_cnt;  // bounds the collector's stack list
  const file_aio_collector_t c = {
      .mutex = &cb->mutex,
      .pending = &cb->pend_first,
      .busy = pool_busy,
      .finish = pool_finish,
      .pass_end = pool_pass_end,
      .owner = cb,
      .fn = "file_aio_wait_done",
  };
  return file_aio_collect(&c, max);
}

// Returns 0 or the errno value itself, not -1, so the caller can log it directly.
int file_aio_suspend(file_aio_t* const* blocks, int n) {
  PGN_ASSERT(n > 0);
  const struct aiocb64** list =
      static_cast<const struct aiocb64**>(alloca(sizeof(struct aiocb64*) * static_cast<size_t>(n)));
  for (int i = 0; i < n; ++i) list[i] = &blocks[i]->cb;
  // Bounded: EINTR is the only failure retried, and each retry waits again.
  while (aio_suspend64(list, n, nullptr) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int file_iodone(file_aio_cb_t* cb, struct aiocb64* req) {
  // Each pass may also collect other requests of the pool, so their io_is_done callbacks can run
  // on this thread.
  while (aio_error64(req) == EINPROGRESS) {
    if (file_aio_wait_done(cb, cb->aio_cnt) < 0) return FILE_ERR_AIO;
  }
  return static_cast<int>(aio_return64(req));
}

int file_aio_sync(file_aio_cb_t* cb, file_t* f) {
  pool_check(cb);
  // The passes are not limited to this file, so blocks of other files are finished along the way.
  // A result of 0 means that nothing is outstanding, not that the transfers succeeded: their
  // failures are in f->error.
  while (f->aio_pend_cnt.load() != 0) {
    if (file_aio_wait_done(cb, cb->aio_cnt) < 0) return FILE_ERR_AIO;
  }
  return 0;
}
