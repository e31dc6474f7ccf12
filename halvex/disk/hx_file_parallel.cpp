#include "halvex/disk/hx_file_parallel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_io.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"

struct file_parallel {
  u32 mag1;            // FILE_PARALLEL_MAG1
  file_object* file;   // owned
  rope* lock_name;     // "File Parallel Mutex - File %s"; the mutex keeps a pointer to it
  mutex_shared* lock;  // owned
  std::atomic<u32>
      state;  // FILE_PARALLEL_CLEAN / _FLUSHED / _WRITTEN; read unlocked by the pre-tests
  u32 mag2;   // FILE_PARALLEL_MAG2
};

namespace {

constexpr u64 kReconstructPiece = 1048576;
constexpr u64 kBouncePiece = 1048576;  // bytes a bounced read moves per pread
void (*read_hook)(void*) = nullptr;
void* read_hook_arg = nullptr;

// The lock mode a read needs: a stream has one position.
u32 read_mode(file_parallel* p) {
  return file_is_buffered(p->file) ? MUTEX_SHARED_LOCK_EXCLUSIVE : MUTEX_SHARED_LOCK_SHARED;
}

// The directory part of a path ("" when it has none).
rope* directory_part(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return rope_create(nullptr);
  return rope_create_bytes(path, static_cast<u64>(slash - path) + 1);
}

// pread until n bytes or the end: it may return less than asked before the
// end (signals, large requests), so only a 0 read is the end of the file.
u64 pread_all(file_object* f, u8* buf, u64 offset, u64 n, u64* got) {
  int fd = file_get_descriptor(f);
  u64 done = 0;
  u64 es = 0;
  while (done < n) {
    ssize_t r = pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      es = es_create_os(err, "Error reading from file \"%s\".", file_get_name(f));
      es_add(es, "%s", hx_errno_text(err));
      break;
    }
    if (r == 0) break;
    done += static_cast<u64>(r);
  }
  *got = done;
  return es;
}

// A direct descriptor refuses (EINVAL) a transfer whose buffer, offset or
// length misses its alignment. The file object's own fallback clears
// O_DIRECT on the descriptor for the call, but readers of a parallel file
// share that descriptor under a shared lock: one reader's toggle would
// change the mode under another's pread. Such reads go through an aligned
// buffer of their own instead.
bool needs_bounce(file_object* f, const u8* buf, u64 offset, u64 n) {
  u64 a = file_get_direct_alignment(f);
  if (a == 0) return false;
  return (reinterpret_cast<u64>(buf) | offset | n) & (a - 1);
}

u64 bounce_read(file_object* f, u8* buf, u64 offset, u64 n, u64* got) {
  const u64 a = file_get_direct_alignment(f);
  // No larger than the read needs: a small unaligned read (a header, a
  // record) would otherwise map and free a whole piece every time.
  const u64 whole = ((offset & (a - 1)) + n + a - 1) & ~(a - 1);
  u64 piece = kBouncePiece > a ? kBouncePiece : a;
  if (whole >= a && whole < piece) piece = whole;  // an empty read keeps a piece
  u8* bounce = static_cast<u8*>(mb_aligned_allocate(piece, a));
  u64 done = 0;
  u64 es = 0;
  while (done < n) {
    u64 at = offset + done;
    u64 start = at & ~(a - 1);
    u64 skip = at - start;
    u64 want = skip + (n - done);
    u64 span = want > piece ? piece : (want + a - 1) & ~(a - 1);
    u64 read = 0;
    es = pread_all(f, bounce, start, span, &read);
    if (es != 0 || read <= skip) break;
    u64 take = read - skip;
    if (take > n - done) take = n - done;
    std::memcpy(buf + done, bounce + skip, take);
    done += take;
    if (read < span) break;  // the end of the file
  }
  mb_aligned_free(bounce);
  *got = done;
  return es;
}

}  // namespace

u64 hx_file_parallel_open(log_object* lg, file_parallel** out, const char* path, u64 flags) {
  *out = nullptr;
  rope* name = rope_create_printf("File Parallel Mutex - File %s", path);
  mutex_shared* lock = nullptr;
  u64 es = hx_io_create_mutex_shared(lg, 0, rope_cstr(name), &lock);
  if (es != 0) {
    rope_destroy(name);
    return es;
  }
  file_object* f = nullptr;
  es = file_open(&f, path, flags);
  if (es != 0) {
    mutex_shared_destroy(lock);
    rope_destroy(name);
    return es;
  }
  file_parallel* p = static_cast<file_parallel*>(mb_allocate(sizeof(file_parallel)));
  p->file = f;
  p->lock_name = name;
  p->lock = lock;
  new (&p->state) std::atomic<u32>(FILE_PARALLEL_CLEAN);
  hx_guard_set(p, FILE_PARALLEL_MAG1, FILE_PARALLEL_MAG2);
  *out = p;
  return 0;
}

bool hx_file_parallel_check(const file_parallel* p) {
  return HX_GUARD_CHECK(p, FILE_PARALLEL_MAG1, FILE_PARALLEL_MAG2, "NULL Parallel File!",
                        "Corrupt magic1!", "Corrupt magic2!");
}

u64 hx_file_parallel_close(file_parallel* p) {
  if (!hx_file_parallel_check(p)) return 0;
  u64 es = file_close(p->file);
  mutex_shared_destroy(p->lock);
  rope_destroy(p->lock_name);
  hx_guard_clear(p, FILE_PARALLEL_MAG1, FILE_PARALLEL_MAG2);
  mb_free(p);
  return es;
}

const char* hx_file_parallel_get_name(const file_parallel* p) {
  if (!hx_file_parallel_check(p)) return "";
  return file_get_name(p->file);
}

u64 hx_file_parallel_get_length(file_parallel* p, u64* length) {
  if (!hx_file_parallel_check(p)) return 0;
  return file_get_length(p->file, length);
}

u32 hx_file_parallel_get_state(const file_parallel* p) {
  if (!hx_file_parallel_check(p)) return 0;
  return p->state.load();
}

file_object* hx_file_parallel_get_file(file_parallel* p) {
  if (!hx_file_parallel_check(p)) return nullptr;
  return p->file;
}

u64 hx_file_parallel_rename(file_parallel* p, const char* new_path) {
  if (!hx_file_parallel_check(p)) return 0;
  return file_rename_open(p->file, new_path);
}

u64 hx_file_parallel_read_at(file_parallel* p, u8* buf, u64 offset, u64 n, u64* got) {
  *got = 0;
  if (!hx_file_parallel_check(p)) return 0;
  u32 mode = read_mode(p);
  mutex_shared_lock(p->lock, mode);
  if (read_hook != nullptr) read_hook(read_hook_arg);
  u64 es = 0;
  if (file_is_buffered(p->file)) {
    es = file_seek(p->file, static_cast<i64>(offset), SEEK_SET);
    if (es == 0) es = file_read(p->file, buf, n, got);
  } else if (needs_bounce(p->file, buf, offset, n)) {
    es = bounce_read(p->file, buf, offset, n, got);
  } else {
    es = pread_all(p->file, buf, offset, n, got);
  }
  mutex_shared_unlock(p->lock, mode);
  return es;
}

u64 hx_file_parallel_write_at(file_parallel* p, const u8* buf, u64 n, u64 offset, u64* written) {
  *written = 0;
  if (!hx_file_parallel_check(p)) return 0;
  mutex_shared_lock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 length = 0;
  u64 zeros = 0;
  u64 es = file_get_length(p->file, &length);
  if (es == 0) {
    if (offset > length) {
      es = file_seek(p->file, 0, SEEK_END);
      if (es == 0) es = file_write_zeros(p->file, offset - length, &zeros);
    } else {
      es = file_seek(p->file, static_cast<i64>(offset), SEEK_SET);
    }
  }
  if (es == 0) {
    u64 put = 0;
    es = file_write(p->file, buf, n, &put);
    *written = zeros + (es == 0 ? put : 0);
  }
  p->state.store(FILE_PARALLEL_WRITTEN);
  mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

u64 hx_file_parallel_zero_span(file_parallel* p, u64 offset, u64 length, bool extend, u64* zeroed,
                               u64* new_length) {
  *zeroed = 0;
  if (!hx_file_parallel_check(p)) return 0;
  mutex_shared_lock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = 0;
  u64 end = offset + length;
  u64 file_length = 0;
  if (!extend) {
    es = file_get_length(p->file, &file_length);
    if (es == 0 && offset >= file_length) {
      *new_length = file_length;
      mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
      return 0;
    }
    if (end > file_length) end = file_length;
  }
  if (es == 0) es = file_seek(p->file, static_cast<i64>(offset), SEEK_SET);
  if (es == 0) es = file_write_zeros(p->file, end - offset, zeroed);
  p->state.store(FILE_PARALLEL_WRITTEN);
  *new_length = end > file_length ? end : file_length;
  mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

u64 hx_file_parallel_set_length(file_parallel* p, u64 length) {
  if (!hx_file_parallel_check(p)) return 0;
  mutex_shared_lock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = file_set_length(p->file, length);
  p->state.store(FILE_PARALLEL_WRITTEN);
  mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

u64 hx_file_parallel_flush(file_parallel* p) {
  if (!hx_file_parallel_check(p) || p->state.load() != FILE_PARALLEL_WRITTEN) return 0;
  mutex_shared_lock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = 0;
  if (p->state.load() == FILE_PARALLEL_WRITTEN) {
    es = file_flush(p->file);
    if (es == 0) p->state.store(FILE_PARALLEL_FLUSHED);
  }
  mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

u64 hx_file_parallel_sync(file_parallel* p) {
  if (!hx_file_parallel_check(p) || p->state.load() == FILE_PARALLEL_CLEAN) return 0;
  mutex_shared_lock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = 0;
  if (p->state.load() != FILE_PARALLEL_CLEAN) {
    es = file_sync(p->file);
    // Written data may still sit in a stream's buffer: only a flushed file
    // becomes clean.
    if (es == 0 && p->state.load() == FILE_PARALLEL_FLUSHED) p->state.store(FILE_PARALLEL_CLEAN);
  }
  mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

u64 hx_file_parallel_reconstruct(file_parallel* p, bool* reconstructed) {
  *reconstructed = false;
  if (!hx_file_parallel_check(p)) return 0;
  mutex_shared_lock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = file_reconstruct(p->file, reconstructed);
  if (es == 0 && *reconstructed) p->state.store(FILE_PARALLEL_CLEAN);
  mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

u64 hx_file_parallel_extend_allocation(file_parallel* p, u64 size) {
  if (!hx_file_parallel_check(p)) return 0;
  mutex_shared_lock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = file_extend_allocation(file_get_name(p->file), size);
  mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

u64 hx_file_parallel_shrink_allocation(file_parallel* p, u64 size) {
  if (!hx_file_parallel_check(p)) return 0;
  mutex_shared_lock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  u64 es = file_shrink_allocation(file_get_name(p->file), size);
  mutex_shared_unlock(p->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
  return es;
}

void hx_file_parallel_set_test_read_hook(void (*hook)(void* arg), void* arg) {
  read_hook = hook;
  read_hook_arg = arg;
}

// ------------------------------------------------------------ reconstruction

u64 file_reconstruct(file_object* f, bool* reconstructed) {
  *reconstructed = false;
  const char* path = file_get_name(f);
  bool exists = false;
  u64 es = file_exists(path, &exists);
  if (es != 0 || exists) return es;

  rope* dir = directory_part(path);
  if (rope_length(dir) > 0) es = file_create_directory_path(dir);
  rope_destroy(dir);
  // The mode of the file still open; its descriptor answers for a stream too.
  struct stat st;
  int src_fd = file_is_buffered(f) ? -1 : file_get_descriptor(f);
  mode_t mode = 0666;
  if (src_fd >= 0 && fstat(src_fd, &st) == 0) mode = st.st_mode & 0777;
  int out = -1;
  // The re-created file is one operation of the crash seam, recorded as
  // the create, the copy's writes and the sync it is.
  const bool seen = hx_crash_seam_armed();
  if (es == 0 && seen) {
    int err = hx_crash_seam_enter(HX_SEAM_CREATE, 0, nullptr);
    if (err != 0) es = es_create_os(err, "Error opening file \"%s\".", path);
  }
  if (es == 0) {
    // A link planted at the path is not followed and nothing there is
    // overwritten: the create must make a new file.
    out = hx_sys_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out >= 0 && seen)
      hx_crash_seam_record(HX_SEAM_CREATE, hx_crash_seam_ino_of_fd(out), 0, 0, path, nullptr,
                           nullptr);
    if (out < 0) {
      es = es_create_errno("Error opening file \"%s\".", path);
      es_add(es, "Failed to open reconstructed file.");
    } else if (fchmod(out, mode) != 0) {
      // Same bits as before, not those the umask leaves.
      es = es_create_errno("Error setting the mode of \"%s\".", path);
    }
  }
  u64 length = 0;
  if (es == 0) es = file_get_length(f, &length);
  if (es == 0) es = file_seek(f, 0, SEEK_SET);
  if (es == 0) {
    u8* buffer = static_cast<u8*>(mb_allocate(kReconstructPiece));
    u64 at = 0;
    for (;;) {
      u64 got = 0;
      es = file_read(f, buffer, kReconstructPiece, &got);
      if (es != 0 || got == 0) break;
      errno = 0;
      if (hx_sys_write_all(out, buffer, got) != static_cast<i64>(got)) {
        es = es_create_os(errno != 0 ? errno : ENOSPC, "Error writing file \"%s\".", path);
        break;
      }
      if (seen)
        hx_crash_seam_record(HX_SEAM_WRITE, hx_crash_seam_ino_of_fd(out), at, got, nullptr, nullptr,
                             buffer);
      at += got;
    }
    mb_free(buffer);
  }
  if (out >= 0) {
    if (es == 0 && fsync(out) != 0) es = es_create_errno("Error syncing file \"%s\".", path);
    if (es == 0 && seen)
      hx_crash_seam_record(HX_SEAM_SYNC, hx_crash_seam_ino_of_fd(out), 0, 0, nullptr, nullptr,
                           nullptr);
    if (close(out) != 0 && es == 0) es = es_create_errno("Error closing file \"%s\".", path);
    // A partial copy must not stand at the path: it would pass for the file.
    if (es != 0) unlink(path);
  }
  if (es != 0) {
    es_add(es, "Failed to reconstruct file.");
    return es;
  }
  *reconstructed = true;
  return 0;
}
