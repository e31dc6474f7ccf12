/*
 * Lists one directory as a sequence of names and types on top of the POSIX directory calls. A
 * reader alternates between closed and open: both ways of opening end in open_stream, which hands
 * the stream and its path to the reader, and dirread_close releases them so that it can be opened
 * again. dirread_check compares the current state with the one a call needs. Functions returning
 * u64 give 0 for success or an error stack that the receiver frees with es_free.
 */
#include "halvex/disk/hx_dirread.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"

struct dirread {
  u32 mag1;    // DIRREAD_MAG1
  u8 open;     // 1 while a directory is open
  DIR* dir;    // the open stream, NULL while closed
  rope* path;  // directory text with its trailing '/', present while open
  u32 mag2;    // DIRREAD_MAG2
};

namespace {

dirread_entry_hook_fn entry_hook = nullptr;
void* entry_hook_arg = nullptr;

// A null dir becomes an error built from errno and leaves the fields alone, so after a failed open
// the reader is still closed and may be opened again.
u64 open_stream(dirread* r, DIR* dir, const char* path, u64 len) {
  if (dir == nullptr) return es_create_errno("Error opening directory file.");
  r->dir = dir;
  r->path = rope_create_bytes(path, len);
  r->open = 1;
  return 0;
}

}  // namespace

dirread* dirread_create() {
  dirread* r = static_cast<dirread*>(mb_allocate(sizeof(dirread)));
  r->open = 0;
  r->dir = nullptr;
  r->path = nullptr;
  hx_guard_set(r, DIRREAD_MAG1, DIRREAD_MAG2);
  return r;
}

bool dirread_check(const dirread* r, u8 expected_open) {
  if (!HX_GUARD_CHECK(r, DIRREAD_MAG1, DIRREAD_MAG2, "Argument is NULL!",
                      "Bad header magic number.", "Bad trailer magic number."))
    return false;
  if (r->open != expected_open) {
    HX_FAIL("Incorrect open status.");
    return false;
  }
  return true;
}

void dirread_destroy(dirread* r) {
  // The guards are tested directly because dirread_check insists on one open state, and both are
  // acceptable here.
  if (!HX_GUARD_CHECK(r, DIRREAD_MAG1, DIRREAD_MAG2, "Argument is NULL!",
                      "Bad header magic number.", "Bad trailer magic number."))
    return;
  if (r->open) {
    u64 es = dirread_close(r);
    if (es != 0) {
      HX_FAIL("Attempt to close, failed.");
      es_free(es);
    }
  }
  r->mag1 = 0;
  r->mag2 = 0;
  mb_free(r);
}

u64 dirread_open(dirread* r, const char* path, u64 len) {
  if (!dirread_check(r, 0)) return es_create(ES_NO_CODE, "Incorrect open status.");
  // opendir takes a C string, so an embedded NUL would cut the path short and open a different
  // directory.
  if (std::memchr(path, 0, len) != nullptr)
    return es_create(ES_NO_CODE, "Directory specification contains a NUL (0) byte.");
  if (len == 0 || path[len - 1] != '/')
    return es_create(ES_NO_CODE, "Directory path specification invalid (does not end with a /).");
  // "/data/" is opened as "/data"; for "/" nothing would remain, so "/." stands in for it.
  rope* name = len == 1 ? rope_create("/.") : rope_create_bytes(path, len - 1);
  DIR* dir;
  do {
    errno = 0;
    dir = opendir(rope_cstr(name));
  } while (dir == nullptr && errno == EINTR);
  rope_destroy(name);
  return open_stream(r, dir, path, len);
}

u64 dirread_open_at(dirread* r, int parent_fd, const char* name, const char* path, u64 len) {
  if (!dirread_check(r, 0)) return es_create(ES_NO_CODE, "Incorrect open status.");
  int fd;
  do {
    errno = 0;
    fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return es_create_errno("Error opening directory file.");
  // On success the stream owns fd and closedir will close it; only a failure leaves fd to be
  // closed here.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // close may overwrite errno, which open_stream still needs for its error.
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return open_stream(r, dir, path, len);
}

// The descriptor belongs to the stream: callers must not close it, and it ends with dirread_close.
int dirread_fd(const dirread* r) {
  if (!dirread_check(r, 1)) return -1;
  return dirfd(r->dir);
}

const char* dirread_path(const dirread* r) {
  if (!dirread_check(r, 1)) return "";
  return rope_cstr(r->path);
}

u64 dirread_next(dirread* r, rope* name, bool* at_end, bool no_follow, u8* type) {
  if (!dirread_check(r, 1)) return es_create(ES_NO_CODE, "Incorrect open status.");
  if (rope_length(name) != 0) {
    HX_FAIL(" Argument rope is non-empty.");
    return es_create(ES_NO_CODE, " Argument rope is non-empty.");
  }
  for (;;) {
    // readdir returns NULL both at the end and on failure, and only errno tells them apart, so it
    // must be 0 before each call.
    errno = 0;
    struct dirent* e = readdir(r->dir);
    if (e == nullptr) {
      if (errno == 0) {
        *at_end = true;
        return 0;
      }
      if (errno == EINTR) continue;
      return es_create(ES_NO_CODE, "Error obtaining next filename within directory.");
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    rope_set_cstr(name, e->d_name);
    *at_end = false;
    struct stat st;
    int rc;
    do {
      errno = 0;
      // With no_follow a link is typed as FT_SYMLINK, otherwise by its target. If the entry
      // vanished after readdir, the call fails and the entry is still reported, as FT_VOLATILE.
      rc = fstatat(dirfd(r->dir), e->d_name, &st, no_follow ? AT_SYMLINK_NOFOLLOW : 0);
    } while (rc != 0 && errno == EINTR);
    *type = rc == 0 ? dirread_type_of_mode(st.st_mode) : FT_VOLATILE;
    // Runs after the type is stored, so whatever the hook does to the entry does not show in
    // *type.
    if (entry_hook != nullptr) entry_hook(rope_cstr(r->path), rope_cstr(name), entry_hook_arg);
    return 0;
  }
}

u64 dirread_close(dirread* r) {
  if (!dirread_check(r, 1)) return es_create(ES_NO_CODE, "Incorrect open status.");
  // The reader is marked closed and its fields are cleared before closedir, so a failure there
  // cannot leave a half-open reader or lead to a second close.
  r->open = 0;
  rope_destroy(r->path);
  r->path = nullptr;
  DIR* dir = r->dir;
  r->dir = nullptr;
  if (closedir(dir) != 0) return es_create(ES_NO_CODE, "Error closing directory.");
  return 0;
}

bool dirread_stat(const char* path, bool follow, struct stat* buf) {
  if (buf == nullptr) {
    HX_FAIL("Buffer is NULL.");
    return false;
  }
  if (path == nullptr) {
    HX_FAIL("File name is NULL.");
    return false;
  }
  int rc;
  do {
    errno = 0;
    rc = follow ? stat(path, buf) : lstat(path, buf);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

u8 dirread_type_of_mode(mode_t mode) {
  // The mask drops the permission bits: mode 0100644 becomes 0100000, which is S_IFREG. FIFOs and
  // devices fall to the default and share FT_VOLATILE with entries whose stat failed.
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return FT_SYMLINK;
    case S_IFDIR:
      return FT_DIRECTORY;
    case S_IFREG:
      return FT_FILE;
    case S_IFSOCK:
      return FT_SOCKET;
    default:
      return FT_VOLATILE;
  }
}

void dirread_set_entry_hook(dirread_entry_hook_fn hook, void* arg) {
  entry_hook = hook;
  entry_hook_arg = arg;
}
