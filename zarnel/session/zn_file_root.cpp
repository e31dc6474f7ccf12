/*
 * Turns a path named by a peer into an open descriptor confined to one root directory. The text is
 * judged first, without touching the file system, and only a path that passes is walked. The walk
 * holds one directory descriptor and resolves the next component relative to it, so the whole path
 * is not looked up again by name. Both public open functions share the walk and differ in what
 * they hand back, a bare descriptor or a file object. Errors are returned as values, with 0 for
 * success.
 */
#include "zarnel/session/zn_file_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {

u64 refuse(const char* path, const char* why) {
  return es_create(ZN_ERROR_FILE_IO, "The path \"%s\" cannot be used: %s", path, why);
}

u64 system_error(const char* path, const char* step, int error) {
  return es_create(ZN_ERROR_FILE_IO, "The path \"%s\" cannot be used: %s failed: %s.", path, step,
                   std::strerror(error));
}

// A descriptor closed when its scope ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;  // -1: none
};

}  // namespace

u64 zn_file_root_check(const char* root, const char* path, u64 length) {
  if (length > ZN_FILE_ROOT_PATH_LIMIT)
    return es_create(
        ZN_ERROR_FILE_IO, "The path \"%.64s...\" of %lu bytes is longer than %lu bytes.", path,
        static_cast<unsigned long>(length), static_cast<unsigned long>(ZN_FILE_ROOT_PATH_LIMIT));
  // System calls stop at the first NUL, so a path with an early one would be opened under a
  // shorter name than the peer sent.
  if (std::strlen(path) != length) return refuse(path, "it holds a NUL byte.");
  if (root == nullptr || *root == '\0') return refuse(path, "no FileWriteRoot is configured.");
  if (std::strcmp(path, "-") == 0) return refuse(path, "standard input and output are refused.");
  if (path[0] != '/') return refuse(path, "it is not absolute.");
  const u64 root_length = std::strlen(root);
  // The root must end in '/', or a plain prefix match would let the root "/r/files" accept
  // "/r/filesx/data".
  if (root[root_length - 1] != '/' || std::strncmp(path, root, root_length) != 0)
    return refuse(path, "it is not beneath the FileWriteRoot.");
  const char* rest = path + root_length;
  if (*rest == '\0') return refuse(path, "it names no file beneath the FileWriteRoot.");
  for (const char* p = rest;;) {
    const char* end = std::strchr(p, '/');
    const u64 n = end ? static_cast<u64>(end - p) : std::strlen(p);
    // With "a//b" below the root, the first turn sees "a" and the second has n == 0 at the next
    // slash. A trailing slash as in "a/" also leaves an empty last component and is refused.
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
      return refuse(path, "it has an empty, \".\" or \"..\" component.");
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

namespace {

// The walk of zn_file_root_open; `direct` adds O_DIRECT to the file's open.
u64 open_confined(const char* root, const char* path, u64 length, zn_file_root_mode mode,
                  bool direct, int* fd) {
  *fd = -1;
  if (u64 es = zn_file_root_check(root, path, length)) return es;
  // The root is the administrator's; from there on nothing is followed.
  Descriptor dir(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return system_error(path, "opening the FileWriteRoot", errno);
  std::string rest(path + std::strlen(root));
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    // For "sub/data" the first turn takes 3 bytes from 0, the second the rest from 4, where npos
    // as the count means up to the end.
    const std::string name = rest.substr(start, slash == std::string::npos ? slash : slash - start);
    if (slash == std::string::npos) {
      int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      flags |= mode == ZN_FILE_ROOT_WRITE ? (O_WRONLY | O_CREAT) : O_RDONLY;
      Descriptor file(openat(dir.get(), name.c_str(), flags | (direct ? O_DIRECT : 0), 0600));
      // A file system without direct I/O: the ordinary open does, as
      // FILE_DIRECT does for a path.
      if (file.get() < 0 && direct && errno == EINVAL)
        file.reset(openat(dir.get(), name.c_str(), flags, 0600));
      if (file.get() < 0) {
        if (errno == ELOOP) return refuse(path, "it is a symbolic link.");
        return system_error(path, "opening", errno);
      }
      // The type is read from the descriptor, so replacing the name after the open cannot change
      // what was checked.
      struct stat st;
      if (fstat(file.get(), &st) != 0) return system_error(path, "fstat", errno);
      if (!S_ISREG(st.st_mode)) return refuse(path, "it is not a regular file.");
      // O_NONBLOCK served only the open; it is cleared while the other status flags, O_DIRECT
      // among them, stay as they were read.
      const int now = fcntl(file.get(), F_GETFL);
      if (now < 0 || fcntl(file.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
        return system_error(path, "fcntl", errno);
      *fd = file.release();
      // The guard has released the descriptor by now, so its destructor does not close what the
      // caller receives.
      return 0;
    }
    const int next =
        openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // With O_DIRECTORY and O_NOFOLLOW together a symbolic link may be reported under either
      // code, hence one text for both.
      if (errno == ELOOP || errno == ENOTDIR)
        return refuse(path, "a directory on it is a symbolic link or not a directory.");
      return system_error(path, "opening a directory", errno);
    }
    // The parent is closed only after the child was opened relative to it, so at most two
    // directory descriptors are held at any depth.
    dir.reset(next);
    start = slash + 1;
  }
}

}  // namespace

u64 zn_file_root_open(const char* root, const char* path, u64 length, zn_file_root_mode mode,
                      int* fd) {
  return open_confined(root, path, length, mode, false, fd);
}

u64 zn_file_root_open_file(const char* root, const char* path, u64 length, zn_file_root_mode mode,
                           bool direct, file_object** out) {
  *out = nullptr;
  int fd = -1;
  if (u64 es = open_confined(root, path, length, mode, direct, &fd)) return es;
  // From here the descriptor belongs to the file layer; if the walk failed, *out is still NULL.
  return file_adopt_descriptor(fd, path, out);
}
