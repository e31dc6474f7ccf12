/*
 * Answers questions about paths by asking the kernel through stat, statvfs and opendir, without
 * opening regular files. The status functions rest on dirread_stat; those that take a length first
 * copy the path into a rope to get a terminated string. Functions returning u64 give 0 for success
 * or an error stack, and since its code and text come from errno, errno has to be used or saved
 * before a later call can change it. The file system part fills fsinfo records, whose valid flag
 * lets a filled record answer again without a system call.
 */
#include "halvex/disk/hx_file_query.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "halvex/disk/hx_dirread.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

namespace {

struct TypeRow {
  const char* name;
  char letter;
};
// The index is the ft_k code itself, so the rows must keep the order of the codes. Row 0 is a
// placeholder, as codes start at 1.
const TypeRow kTypes[8] = {
    {nullptr, 0},           {"directory", 'D'},    {"file", 'F'},           {"symbolic link", 'S'},
    {"volatile file", 'V'}, {"registry key", 'K'}, {"registry value", 'A'}, {"socket", 'T'}};

// Entries are written without the dot. The search compares them one by one ignoring case, so their
// order does not matter.
const char* const kPrecompressed[] = {
    "ace", "arc",  "arj",  "avi",  "bz",   "bz2", "bzip2", "cab", "dd",  "gif", "gz",  "hpk", "hqx",
    "jar", "jfif", "jpe",  "jpeg", "jpg",  "lha", "lzh",   "lzw", "m1v", "m3u", "mov", "mpa", "mp2",
    "mp3", "mpe",  "mpeg", "mpg",  "mpv2", "ogg", "pak",   "pcx", "png", "qt",  "qti", "qt3", "ra",
    "ram", "rar",  "rm",   "rpm",  "sea",  "sit", "tgz",   "war", "z",   "zip", "zoo"};

// Repeats the call when a signal interrupts it. On NULL errno still holds the reason, which
// callers read; otherwise the caller must close the stream.
DIR* open_directory(const char* path) {
  DIR* d;
  do {
    errno = 0;
    d = opendir(path);
  } while (d == nullptr && errno == EINTR);
  return d;
}

// The block counts of statvfs are in units of f_frsize, not f_bsize, so 1000 free blocks with an
// f_frsize of 4096 are 4096000 bytes. f_bfree includes the blocks reserved for the superuser,
// f_bavail leaves them out.
bool fill(fsinfo* r, const struct statvfs& v) {
  r->block_size = v.f_bsize;
  r->available = (geteuid() == 0 ? v.f_bfree : v.f_bavail) * v.f_frsize;
  r->fsid = v.f_fsid;
  r->valid = 1;
  return true;
}

// Leaves errno as set by the last attempt, for callers that build an error from it.
bool query_statvfs(const char* path, struct statvfs* v) {
  int rc;
  do {
    errno = 0;
    rc = statvfs(path, v);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

// ------------------------------------------------------------ file types

bool ft_is_valid(u32 k) { return k >= 1 && k <= 7; }

// The range check has to come before the table access: 0 would return the placeholder and 8 would
// read past the end.
const char* ft_name(u32 k) {
  if (!ft_is_valid(k)) {
    HX_FAIL("Bad argument.");
    return nullptr;
  }
  return kTypes[k].name;
}

char ft_ktc(u32 k) {
  if (!ft_is_valid(k)) {
    HX_FAIL("ft_ktc: Bad argument.");
    return 0;
  }
  return kTypes[k].letter;
}

// The search starts at row 1, so a c of 0 cannot match the placeholder's letter and ends in the
// assertion.
u8 ft_ctk(u32 c) {
  for (u8 k = 1; k <= 7; k++)
    if (static_cast<u32>(kTypes[k].letter) == c) return k;
  HX_FAIL("ft_ctk: Bad argument.");
  return 0;
}

u64 file_get_type(const char* path, u64 len, bool follow, u8* type) {
  // A C string ends at its first NUL, so "a\0b" would otherwise be answered for the file "a".
  if (std::memchr(path, 0, len) != nullptr) {
    HX_FAIL("NUL in pathname!");
    return es_create(ES_INVALID_ARGUMENT, "NUL in pathname!");
  }
  // With the '/' left on, even lstat would follow a link to a directory and report the directory.
  // The root path "/" has length 1 and stays whole.
  if (len > 1 && path[len - 1] == '/') len--;
  rope* p = rope_create_bytes(path, len);
  struct stat st;
  bool ok = dirread_stat(rope_cstr(p), follow, &st);
  // The error is built before the rope is destroyed, because freeing memory may change errno.
  u64 es = ok ? 0 : es_create_errno("Cannot query file.");
  rope_destroy(p);
  if (es != 0) return es;
  // A stat that follows links never reports a link, so this can only mean that follow was not
  // honoured.
  if (follow && S_ISLNK(st.st_mode)) {
    HX_FAIL("Symlink not followed!");
    return es_create(ES_NO_CODE, "Symlink not followed!");
  }
  *type = dirread_type_of_mode(st.st_mode);
  return 0;
}

u64 file_is_symlink(const char* path, bool* is_link) {
  struct stat st;
  if (!dirread_stat(path, false, &st))
    return es_create_errno("Error calling stat() on file \"%s\".", path);
  *is_link = S_ISLNK(st.st_mode);
  return 0;
}

// ------------------------------------------------------------ status of a path

bool file_stat(const char* path, bool follow, struct stat* buf) {
  if (buf == nullptr) {
    HX_FAIL("buffer is NULL.");
    return false;
  }
  if (path == nullptr) {
    HX_FAIL("file name is NULL.");
    return false;
  }
  return dirread_stat(path, follow, buf);
}

u64 file_stat_path(const char* path, u64 len, bool follow, struct stat* buf) {
  // The rope is made before the NUL check because the error text quotes it; %s then shows the name
  // up to the NUL.
  rope* p = rope_create_bytes(path, len);
  u64 es = 0;
  if (std::memchr(path, 0, len) != nullptr) {
    es = es_create(ES_INVALID_ARGUMENT, "Nul found in file name \"%s\".", rope_cstr(p));
  } else {
    // Cleared first, so that a failure which sets no errno can be told from one that does.
    errno = 0;
    if (!file_stat(rope_cstr(p), follow, buf)) {
      int err = errno;
      if (err == 0) HX_FAIL("file_stat() failed with no error.");
      es = es_create_os(err, "Can't stat file \"%s\".", rope_cstr(p));
    }
  }
  rope_destroy(p);
  return es;
}

u64 file_get_size_by_name(const char* path, u64 len, bool follow, u64* size) {
  struct stat st;
  u64 es = file_stat_path(path, len, follow, &st);
  if (es == 0) *size = static_cast<u64>(st.st_size);
  return es;
}

// A symbolic link is counted itself, not its target.
u64 file_get_block_count(const char* path, u64 len, u64* blocks) {
  struct stat st;
  u64 es = file_stat_path(path, len, false, &st);
  if (es == 0) *blocks = static_cast<u64>(st.st_blocks);
  return es;
}

// ctime is the last change of the inode, not the creation. Seconds are widened to u64 before
// multiplying: 1 s and 5 ns give 1000000005.
bool file_get_times(const char* path, bool follow, u64* ctime, u64* mtime, u64* atime) {
  struct stat st;
  if (!dirread_stat(path, follow, &st)) return false;
  auto ns = [](const struct timespec& t) {
    return static_cast<u64>(t.tv_sec) * 1000000000ull + static_cast<u64>(t.tv_nsec);
  };
  if (ctime != nullptr) *ctime = ns(st.st_ctim);
  if (mtime != nullptr) *mtime = ns(st.st_mtim);
  if (atime != nullptr) *atime = ns(st.st_atim);
  return true;
}

u64 file_get_allocation(const char* path, u64* allocated, u64* size) {
  struct stat st;
  if (!dirread_stat(path, true, &st)) {
    *allocated = 0;
    *size = 0;
    return es_create_errno_reference("#EBB61AC2");
  }
  *size = static_cast<u64>(st.st_size);
  // st_blocks counts 512-byte units whatever the file system's block size. A sparse file of
  // 1048576 bytes with 16 units has only 8192 allocated, so its size is reported instead; a file
  // of 100000 bytes with 200 units reports 102400.
  u64 blocks = static_cast<u64>(st.st_blocks) * 512;
  *allocated = blocks > *size ? blocks : *size;
  return 0;
}

u64 file_shrink(const char* path, u64* released) {
  *released = 0;
  u64 first = 0, second = 0, size = 0;
  u64 es = file_get_allocation(path, &first, &size);
  // Nothing happens to the file between the two measurements, so they differ only if someone else
  // changes it meanwhile.
  if (es == 0) es = file_get_allocation(path, &second, &size);
  if (es != 0) {
    es_add(es, "Error shrinking file \"%s\".", path);
    return es;
  }
  // The second condition keeps the unsigned subtraction from wrapping when the file has grown.
  if (first > size && second <= first) *released = first - second;
  return 0;
}

u64 file_print_status(const char* path, iostat* stats, u32 flags, o_stream* out) {
  (void)stats;
  (void)flags;
  if (path == nullptr) {
    HX_FAIL("File name must not be NULL.");
    return es_create(ES_INVALID_ARGUMENT, "File name must not be NULL.");
  }
  struct stat st;
  // Does not follow, so a link shows its own inode and mode.
  if (!dirread_stat(path, false, &st)) {
    u64 es = es_create_errno("Error calling stat() on file \"%s\".", path);
    es_add(es, "Error printing status for \"%s\".", path);
    return es;
  }
  os_printf(out, "File \"%s\":\n", path);
  os_printf(out, "  st_dev:   %lxh/%ldd\n", static_cast<unsigned long>(st.st_dev),
            static_cast<long>(st.st_dev));
  os_printf(out, "  st_ino:   %ld\n", static_cast<long>(st.st_ino));
  // Octal, with the file type bits included: a regular file with permissions 0644 prints as
  // 100644.
  os_printf(out, "  st_mode:  %lo\n", static_cast<unsigned long>(st.st_mode));
  os_printf(out, "  st_nlink: %ld\n", static_cast<long>(st.st_nlink));
  os_printf(out, "  st_uid:   %ld\n", static_cast<long>(st.st_uid));
  os_printf(out, "  st_gid:   %ld\n", static_cast<long>(st.st_gid));
  os_printf(out, "  st_rdev:  %ld\n", static_cast<long>(st.st_rdev));
  os_printf(out, "  st_size:  %ld\n", static_cast<long>(st.st_size));
  os_printf(out, "  st_atime: %ld\n", static_cast<long>(st.st_atime));
  os_printf(out, "  st_mtime: %ld\n", static_cast<long>(st.st_mtime));
  os_printf(out, "  st_ctime: %ld\n", static_cast<long>(st.st_ctime));
  return 0;
}

// ------------------------------------------------------------ existence, identity

u64 file_directory_exists(const char* path, bool* exists) {
  *exists = false;
  DIR* d = open_directory(path);
  if (d != nullptr) {
    *exists = true;
    if (closedir(d) != 0) HX_FAIL("closedir failed.");
    return 0;
  }
  // Only "not found" counts as a plain no. A directory that may not be read comes back as an
  // error, with *exists false.
  if (hx_errno_to_code(errno) == ES_NOT_FOUND) return 0;
  return es_create_errno("Error identifying presence of \"%s\".", path);
}

// False covers every reason for failing, also missing permission.
bool file_can_open_directory(const char* path) {
  DIR* d = open_directory(path);
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

// Inode numbers are unique only within one device, so both numbers must agree. Hard links to one
// file and a link with its target therefore count as the same.
u64 file_is_same(const char* a, const char* b, bool* same) {
  if (a == nullptr) HX_FAIL("First file is NULL.");
  if (b == nullptr) HX_FAIL("Second file is NULL.");
  if (same == nullptr) HX_FAIL("p_same is NULL.");
  if (a == nullptr || b == nullptr || same == nullptr)
    return es_create(ES_INVALID_ARGUMENT, "NULL argument.");
  *same = false;
  struct stat sa, sb;
  const char* failed = nullptr;
  // The second path is queried only after the first succeeded, so errno belongs to the path in
  // failed.
  if (!dirread_stat(a, true, &sa))
    failed = a;
  else if (!dirread_stat(b, true, &sb))
    failed = b;
  if (failed != nullptr) {
    int err = errno;
    if (err == 0) return 0;
    u64 es = es_create(hx_errno_to_code(err), "Internal reference #2C29BADE.");
    es_add(es, "Error processing status of \"%s\": %s", failed, hx_errno_text(err));
    return es;
  }
  *same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return 0;
}

void file_strip_trailing_slashes(rope* path) { rope_trim_trailing_char(path, '/'); }

// The target is not looked up, so a dangling link is created without complaint; an existing link
// name is an error.
u64 file_create_symlink(const char* target, const char* link) {
  if (symlink(target, link) != 0)
    return es_create_errno("Error creating symbolic link from \"%s\" to \"%s\".", target, link);
  return 0;
}

bool file_is_precompressed(const rope* name) {
  u64 n = rope_length(name);
  // Must come before the loop, as n - 1 would wrap around for an empty name.
  if (n == 0) {
    HX_FAIL("filename.");
    return false;
  }
  const char* s = rope_cstr(name);
  // Stops before position 0, so ".zip" has no extension. Only the last dot is considered:
  // "a.zip.txt" is judged by "txt" alone.
  for (u64 i = n - 1; i >= 1; i--) {
    if (s[i] != '.') continue;
    for (const char* ext : kPrecompressed)
      if (strcasecmp(s + i + 1, ext) == 0) return true;
    return false;
  }
  return false;
}

// ------------------------------------------------------------ file systems

bool fsinfo_initialise(fsinfo* r) { return fsinfo_clear(r); }

// A new record must pass through here before the fsinfo_get_for functions, which would take a
// stray nonzero valid for a finished query.
bool fsinfo_clear(fsinfo* r) {
  if (r == nullptr) return false;
  std::memset(r, 0, sizeof *r);
  return true;
}

bool fsinfo_finalise(fsinfo* r) { return r != nullptr; }

// Asks the system even when the record is already valid, and overwrites it. r must not be NULL.
bool fsinfo_query_path(fsinfo* r, const char* path) {
  struct statvfs v;
  if (!query_statvfs(path, &v)) return false;
  return fill(r, v);
}

// A valid record is returned without looking at path, so it has to be cleared before it is used
// for another one.
bool fsinfo_get_for_path(fsinfo* r, const char* path) {
  if (r == nullptr) return false;
  if (r->valid) return true;
  return fsinfo_query_path(r, path);
}

bool fsinfo_get_for_descriptor(fsinfo* r, int fd) {
  if (r == nullptr) return false;
  if (r->valid) return true;
  struct statvfs v;
  int rc;
  do {
    errno = 0;
    rc = fstatvfs(fd, &v);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  return fill(r, v);
}

bool fsinfo_same_file_system(const fsinfo* a, const fsinfo* b) {
  return a != nullptr && b != nullptr && a->valid && b->valid && a->fsid == b->fsid;
}

// A failing query of path gives false, just as a different file system does.
bool fsinfo_same_file_system_as_path(const fsinfo* r, const char* path) {
  if (r == nullptr || !r->valid) return false;
  fsinfo other;
  fsinfo_clear(&other);
  return fsinfo_query_path(&other, path) && other.fsid == r->fsid;
}

u64 file_get_block_size(const char* path, u64* size) {
  fsinfo r;
  fsinfo_clear(&r);
  if (!fsinfo_query_path(&r, path)) {
    *size = 0;
    u64 es = es_create_errno_reference("#27A96FB0");
    es_add(es, "Unable to determine the file system block size.");
    return es;
  }
  *size = r.block_size;
  return 0;
}

u64 file_get_free_space(const char* dir, u64* bytes) {
  u64 es = 0;
  fsinfo r;
  fsinfo_clear(&r);
  // statvfs would also accept a regular file, so opening the path first makes sure that it is a
  // directory. On an error *bytes is left alone.
  if (!file_can_open_directory(dir))
    es = es_create(ES_NO_CODE, "No such directory %s.", dir);
  else if (!fsinfo_query_path(&r, dir))
    es = es_create(ES_NO_CODE, "%s", hx_errno_text(errno));
  if (es != 0) {
    es_add(es, "Unable to determine space available on file system at %s.", dir);
    return es;
  }
  *bytes = r.available;
  return 0;
}
