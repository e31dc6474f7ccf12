#include "halvex/disk/hx_pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_string.h"

namespace {

constexpr u64 kOpenFlags = FILE_RDWR | FILE_CREATE | FILE_TEXT | FILE_UNBUFFERED;
constexpr u32 kMaxPid = 0x7FFFFFFF;

// The PID files this process holds, by device and inode. Each entry names
// the process that took the lock: a forked child inherits the list but not
// the record locks.
struct HeldFile {
  dev_t dev;
  ino_t ino;
  pid_t owner;
  bool operator==(const HeldFile&) const = default;
};
std::mutex held_mutex;
std::vector<HeldFile> held;

bool is_held(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> guard(held_mutex);
  return std::find(held.begin(), held.end(), HeldFile{dev, ino, getpid()}) != held.end();
}

void set_held(dev_t dev, ino_t ino, bool on) {
  std::lock_guard<std::mutex> guard(held_mutex);
  HeldFile key{dev, ino, getpid()};
  auto it = std::find(held.begin(), held.end(), key);
  if (on && it == held.end()) held.push_back(key);
  if (!on && it != held.end()) held.erase(it);
}

u64 opening_error(u64 es) {
  es_add(es, "Error opening PID file.");
  return es;
}

// Opens the path as the file object, making sure it is the regular file
// that an open without following links finds there.
u64 open_regular(log_object* lg, u64 res, const char* path, file_object** out, struct stat* st) {
  int probe = hx_sys_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (probe < 0) return opening_error(es_create_errno("Error opening file \"%s\".", path));
  struct stat probe_st;
  if (fstat(probe, &probe_st) != 0 || !S_ISREG(probe_st.st_mode)) {
    close(probe);
    return opening_error(
        es_create(ES_INVALID_ARGUMENT, "PID file \"%s\" is not a regular file.", path));
  }
  u64 es = hx_io_open_file(nullptr, lg, res, path, kOpenFlags, out);
  if (es == 0) {
    int fd = file_get_descriptor(*out);
    if (fstat(fd, st) != 0 || st->st_dev != probe_st.st_dev || st->st_ino != probe_st.st_ino) {
      es = es_create(ES_INVALID_ARGUMENT, "PID file \"%s\" changed while it was opened.", path);
      u64 close_es = file_close(*out);
      if (close_es != 0) es_free(close_es);
      *out = nullptr;
    } else {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // Nothing of ours is locked on this file yet, so this close drops no lock.
  close(probe);
  return es == 0 ? 0 : opening_error(es);
}

u64 write_own_pid(log_object* lg, u64 res, file_object* f) {
  char text[PID_FILE_SIZE];
  std::memset(text, 0, sizeof text);
  std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  u64 es = file_set_length(f, 0);
  if (es == 0) es = hx_io_seek_file(nullptr, lg, res, f, 0, SEEK_SET);
  if (es == 0)
    es = hx_io_write_file(nullptr, lg, res, f, reinterpret_cast<const u8*>(text), sizeof text);
  if (es == 0) es = hx_io_sync_file(lg, res, f);
  return es;
}

// The holder's pid from the file's first 50 bytes.
u64 read_holder(log_object* lg, u64 res, file_object* f, const char* path, u32* pid) {
  u8 text[PID_FILE_SIZE + 1];
  u64 got = 0;
  u64 es = hx_io_read_file(nullptr, lg, res, f, text, PID_FILE_SIZE, &got);
  if (es != 0) {
    es_add(es, "Error reading PID from PID file.");
    return es;
  }
  text[got] = 0;
  char* s = reinterpret_cast<char*>(text);
  char* newline = std::strchr(s, '\n');
  if (newline != nullptr) *newline = 0;
  u32 value = 0;
  const char* refusal = hx_string_to_u32(s, &value);
  if (refusal == nullptr && (value == 0 || value > kMaxPid)) refusal = "Process id out of range.";
  if (refusal != nullptr) {
    es = es_create(ES_NO_CODE, "%s", refusal);
    es_add(es, "Error reading from file \"%s\".", path);
    es_add(es, "Error parsing PID from PID file.");
    return es;
  }
  *pid = value;
  return 0;
}

u64 close_quietly(log_object* lg, u64 res, file_object* f, u64 es) {
  u64 close_es = hx_io_close_file(lg, res, f);
  if (close_es != 0) es_free(close_es);
  return es;
}

std::atomic<pid_file_lock_hook_fn> g_lock_hook{nullptr};
std::atomic<void*> g_lock_hook_arg{nullptr};

// A holder that releases unlinks the file before it unlocks, so a lock
// taken on a descriptor opened earlier may be on a file no longer at the
// path, and a third process may already hold the one that is: the lock
// counts only while the path still names the locked file.
bool still_named(file_object* f, const char* path, struct stat* st) {
  struct stat named;
  if (fstat(file_get_descriptor(f), st) != 0 || lstat(path, &named) != 0) return false;
  return st->st_nlink > 0 && st->st_dev == named.st_dev && st->st_ino == named.st_ino;
}

// A lock on a file the path no longer names is given up and the path
// opened again, this many times at most.
constexpr u32 kLockAttempts = 16;

}  // namespace

u64 pid_file_lock(log_object* lg, u64 res, const char* path, u32* status, u32* pid,
                  file_object** file) {
  *status = PID_FILE_FAILED;
  *pid = 0;
  *file = nullptr;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && is_held(st.st_dev, st.st_ino)) {
    *status = PID_FILE_HELD;
    *pid = static_cast<u32>(getpid());
    return 0;
  }
  file_object* f = nullptr;
  u32 lock_state = 2;
  for (u32 attempt = 1;; attempt++) {
    u64 es = open_regular(lg, res, path, &f, &st);
    if (es != 0) return es;
    if (pid_file_lock_hook_fn hook = g_lock_hook.load(std::memory_order_acquire))
      hook(g_lock_hook_arg.load(std::memory_order_acquire), path);
    lock_state = 2;
    es = hx_io_lock_file(lg, res, f, &lock_state);
    if (es != 0 || lock_state == 2) {
      if (es == 0) es = es_create(ES_GENERAL, "Locking failed.");
      es_add(es, "Error locking PID file.");
      return close_quietly(lg, res, f, es);
    }
    if (lock_state != 0 || still_named(f, path, &st)) break;
    es = hx_io_unlock_file(lg, res, f);
    if (es != 0) es_free(es);
    if (attempt == kLockAttempts) {
      es = es_create(ES_GENERAL, "PID file \"%s\" was replaced at every attempt to lock it.", path);
      es_add(es, "Error locking PID file.");
      return close_quietly(lg, res, f, es);
    }
    close_quietly(lg, res, f, 0);
  }
  u64 es = 0;
  if (lock_state == 0) {
    es = write_own_pid(lg, res, f);
    if (es != 0) {
      es_add(es, "Error writing PID to PID file.");
      u64 unlock_es = hx_io_unlock_file(lg, res, f);
      if (unlock_es != 0) es_free(unlock_es);
      return close_quietly(lg, res, f, es);
    }
    set_held(st.st_dev, st.st_ino, true);
    *status = PID_FILE_LOCKED;
    *file = f;
    return 0;
  }
  u32 holder = 0;
  es = read_holder(lg, res, f, path, &holder);
  if (es == 0) {
    *pid = holder;
    *status = ms_process_exists(static_cast<pid_t>(holder)) ? PID_FILE_HELD : PID_FILE_GONE;
  }
  es = close_quietly(lg, res, f, es);
  if (*status == PID_FILE_FAILED && es == 0)
    HX_FAIL("pid_file_lock: Inconsistent error status returned.");
  return es;
}

u64 pid_file_release(log_object* lg, u64 res, file_object* file, bool remove) {
  u64 es = 0;
  struct stat st;
  bool known = fstat(file_get_descriptor(file), &st) == 0;
  if (remove) {
    // Unlinked while still ours: a process that takes the lock after us
    // creates a new file, which we never delete.
    const char* name = file_get_name(file);
    es = hx_io_delete_file(lg, res, name, std::strlen(name), FT_FILE);
  }
  if (known) set_held(st.st_dev, st.st_ino, false);
  u64 unlock_es = hx_io_unlock_file(lg, res, file);
  if (unlock_es != 0) {
    es_add(unlock_es, "Error unlocking PID file.");
    return es_merge(es, close_quietly(lg, res, file, unlock_es));
  }
  u64 close_es = hx_io_close_file(lg, res, file);
  if (close_es != 0) es_add(close_es, "Error closing PID file.");
  return es_merge(es, close_es);
}

u64 pid_file_unlock(log_object* lg, u64 res, file_object* file) {
  return pid_file_release(lg, res, file, false);
}

u64 pid_file_unlock_and_delete(log_object* lg, u64 res, file_object* file) {
  return pid_file_release(lg, res, file, true);
}

void pid_file_set_lock_hook(pid_file_lock_hook_fn hook, void* arg) {
  g_lock_hook_arg.store(arg, std::memory_order_release);
  g_lock_hook.store(hook, std::memory_order_release);
}
