/*
 * Opens, reads, writes, locks, maps and syncs files through one object that wraps either a raw
 * descriptor or a stdio stream. An open checks its flags first, then builds one of the two kinds;
 * later calls validate the object and branch on which kind it is. Failures come back as error
 * stacks, with 0 for success. Mutations that the crash seam can see ask it for permission before
 * the system call and are recorded after it succeeds. Shared state is the default buffering
 * switch, the zero buffer, which file_initialise must create before zeros are written, and the
 * three console objects.
 */
#include "halvex/disk/hx_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"

#ifndef STATX_DIOALIGN
// Headers that do not define the mask bit get it here, so that query_direct_alignment can ask for
// the direct I/O fields by name.
#define STATX_DIOALIGN 0x00002000U
#endif

// Exactly one of fd and stream is in use, chosen by buffered; the other holds its empty value. The
// guard words sit at both ends so that file_check can notice an object that was overrun or is not
// a file object. The name is used for error texts, but also as the path that file_reopen opens.
struct file_object {
  u32 mag1;              // FILE_MAG1
  char* name;            // owned copy of the path
  void* buffer;          // stream buffer of file_set_buffering, owned, or NULL
  int fd;                // the descriptor when !buffered, else -1
  FILE* stream;          // the stream when buffered, else NULL
  u8 buffered;           // 1 for a stream
  u8 text;               // FILE_TEXT: reads drop carriage returns
  u8 locked;             // file_lock holds this object's lock
  u8 type;               // ft_k of the handle, from fstat at open
  u64 direct_alignment;  // O_DIRECT in force: required alignment; 0 otherwise
  u32 mag2;              // FILE_MAG2
};

namespace {

// open_descriptor switches on these bits as a group, so exactly one of them must be set.
constexpr u64 kAccessBits = FILE_RDWR | FILE_RDONLY | FILE_WRONLY;
// At most one of these may be given. FILE_UNBUFFERED and FILE_DIRECT force a descriptor,
// FILE_BUFFERED forces a stream, and FILE_RANDOM leaves the choice to default_buffering.
constexpr u64 kHintBits = FILE_BUFFERED | FILE_UNBUFFERED | FILE_RANDOM | FILE_DIRECT;
// The bits rule 7 ignores: everything from FILE_TEXT to FILE_SOCKET_ALLOWED.
constexpr u64 kModeAndHintBits = 0x3FC0;
constexpr u64 kReadIntoRopeChunk = 1048576;

// Consulted by file_open when the flags hold none of FILE_BUFFERED, FILE_UNBUFFERED and
// FILE_DIRECT. Changing it affects later opens and leaves existing objects as they are.
bool default_buffering = false;
// Source for file_write_zeros. It is NULL before file_initialise and again after file_finalise.
u8* zero_buffer = nullptr;
// Static storage, so these objects must not reach mb_free; is_console recognises them by address
// and file_close leaves them alone.
file_object consoles[3];

bool is_console(const file_object* f) { return f >= &consoles[0] && f <= &consoles[2]; }

// Repeats a call while it fails with EINTR; errno is cleared before each try.
template <class Call>
auto retry_eintr(Call call) {
  // The failure value depends on the result type: NULL for pointers such as those of fopen, -1 for
  // everything else. Because errno is cleared on each try, a caller that still needs an earlier
  // errno must save it before coming here.
  for (;;) {
    errno = 0;
    auto r = call();
    bool failed;
    if constexpr (std::is_pointer_v<decltype(r)>)
      failed = r == nullptr;
    else
      failed = r == static_cast<decltype(r)>(-1);
    if (failed && errno == EINTR) continue;
    return r;
  }
}

// Calls made on this descriptor act below stdio. Bytes still held in a stream's buffer are not yet
// in the file for fstat, ftruncate or fdatasync, so file_flush has to come first when they matter.
int descriptor_of(const file_object* f) { return f->buffered ? fileno(f->stream) : f->fd; }

// The crash seam's view of a file object: only regular files and
// directories are numbered (consoles, pipes and sockets hold nothing that
// a crash could lose; a console redirected to a file would make the
// numbering depend on how the program was started).
bool seam_sees(const file_object* f) {
  return hx_crash_seam_armed() && !is_console(f) && (f->type == FT_FILE || f->type == FT_DIRECTORY);
}

// Declared early because file_write, which chooses between the two, stands before their
// definitions.
u64 plain_write(file_object* f, const void* buf, u64 n, u64* written);
u64 seam_write(file_object* f, const void* buf, u64 n, u64* written);

// A directory path as the seam records it: without trailing slashes.
std::string seam_directory(const char* path) {
  // For example "/a/b//" becomes "/a/b". The size test keeps the root: "/" has one character and
  // is left as it is.
  std::string d(path);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Gives a heap object the settings of an idle binary file. Both handles are still empty, so
// file_check would reject it until the caller fills in fd, or stream together with buffered.
file_object* new_object(const char* path) {
  file_object* f = static_cast<file_object*>(mb_allocate(sizeof(file_object)));
  f->name = mb_strdup(path);
  f->buffer = nullptr;
  f->fd = -1;
  f->stream = nullptr;
  f->buffered = 0;
  f->text = 0;
  f->locked = 0;
  f->type = FT_FILE;
  f->direct_alignment = 0;
  hx_guard_set(f, FILE_MAG1, FILE_MAG2);
  return f;
}

// Releases what an object owns, handle included; returns the close error.
u64 release(file_object* f) {
  // The handle is closed first because fclose may still flush from f->buffer, and because the
  // error text needs f->name. The close is not repeated after EINTR: on Linux the descriptor is
  // already gone by then, and its number may belong to another thread's file. The object itself is
  // not freed, which lets file_reopen fill it again.
  int rc = f->buffered ? fclose(f->stream) : close(f->fd);
  u64 es = rc != 0 ? es_create_errno("Error closing file \"%s\".", f->name) : 0;
  mb_free(f->name);
  mb_free(f->buffer);
  f->name = nullptr;
  f->buffer = nullptr;
  return es;
}

// Reports a flag-rule assertion; should the handler return, the open fails
// with the same text.
u64 flag_failure(const char* message) {
  HX_FAIL("%s", message);
  return es_create(ES_NO_CODE, "%s", message);
}

// Applies the rules in order and reports the first one broken, so the text a caller sees depends
// on this order. Returns 0 when the combination is allowed.
u64 check_flags(u64 flags) {
  auto has = [flags](u64 bit) { return (flags & bit) != 0; };
  if (has(FILE_CREATE) && has(FILE_EXCL) && has(FILE_TRUNC))
    return flag_failure("Don't use FILE_TRUNC with FILE_EXCL.");
  if (has(FILE_DIRECT) && has(FILE_APPEND))
    return flag_failure("Don't use FILE_DIRECT with FILE_APPEND.");
  if (has(FILE_EXCL) && !has(FILE_CREATE))
    return flag_failure("Don't use FILE_EXCL without FILE_CREATE.");
  // Equality covers both mistakes at once: both bits set and neither bit set.
  if (has(FILE_TEXT) == has(FILE_BINARY))
    return flag_failure("Must specify either FILE_TEXT or FILE_BINARY.");
  if (__builtin_popcountll(flags & kHintBits) > 1)
    return flag_failure("Must specify only 0 or 1 buffer hints.");
  // Compares the whole word apart from the text and binary bits, so just these four combinations
  // are refused. FILE_BUFFERED | FILE_WRONLY | FILE_CREATE | FILE_TRUNC is not among them and goes
  // on to its row in open_stream.
  u64 word = flags & ~(FILE_TEXT | FILE_BINARY);
  const u64 buffered_write = FILE_BUFFERED | FILE_WRONLY;
  if (word == buffered_write || word == (buffered_write | FILE_CREATE) ||
      word == (buffered_write | FILE_TRUNC) || word == (buffered_write | FILE_APPEND))
    return flag_failure("Unexpected flags: buffered and write only.");
  // The complete list of access and creation combinations. It implies that FILE_RDONLY goes with
  // no creation bit, and that FILE_APPEND needs both FILE_WRONLY and FILE_CREATE.
  const u64 allowed[] = {
      FILE_RDWR,
      FILE_RDONLY,
      FILE_WRONLY,
      FILE_RDWR | FILE_CREATE,
      FILE_WRONLY | FILE_CREATE,
      FILE_RDWR | FILE_CREATE | FILE_TRUNC,
      FILE_WRONLY | FILE_CREATE | FILE_TRUNC,
      FILE_WRONLY | FILE_CREATE | FILE_APPEND,
      FILE_RDWR | FILE_CREATE | FILE_EXCL,
      FILE_WRONLY | FILE_CREATE | FILE_EXCL,
  };
  // FILE_RDONLY | FILE_BINARY | FILE_DIRECT, for example, is reduced to FILE_RDONLY and matches.
  // Bits outside the mask stay in and make the comparison fail, so an unknown flag there is
  // refused.
  u64 access = flags & ~kModeAndHintBits;
  for (u64 a : allowed)
    if (access == a) return 0;
  return flag_failure("Unexpected permission/creation mode flags.");
}

// The alignment direct I/O needs on this descriptor, or 0 when the file
// system does not do direct I/O for it.
u64 query_direct_alignment(int fd) {
  struct statx sx;
  std::memset(&sx, 0, sizeof sx);
  // With AT_EMPTY_PATH and an empty name, statx reports on fd itself. The returned mask has to be
  // checked as well, because a kernel that does not know the request can succeed without filling
  // in the fields.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
    u32 mem_align = sx.stx_dio_mem_align;
    u32 offset_align = sx.stx_dio_offset_align;
    if (mem_align == 0 || offset_align == 0) return 0;
    // One number has to serve for the address, the length and the offset. Alignments are powers of
    // two, so the larger is a multiple of the smaller: 4 for memory and 512 for offsets gives 512.
    return mem_align > offset_align ? mem_align : offset_align;
  }
  // A kernel that cannot tell: the page size meets every logical block size
  // up to 4 KiB.
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<u64>(page) : 4096;
}

// Builds a descriptor object. *out is set in the last step, so each failure return leaves the NULL
// that file_open stored there.
u64 open_descriptor(file_object** out, const char* path, u64 flags) {
  int oflag;
  switch (flags & kAccessBits) {
    case FILE_RDONLY:
      oflag = O_RDONLY;
      break;
    case FILE_WRONLY:
      oflag = O_WRONLY;
      break;
    case FILE_RDWR:
      oflag = O_RDWR;
      break;
    default:
      return flag_failure("Invalid access mode combination.");
  }
  if (flags & FILE_CREATE) oflag |= O_CREAT | ((flags & FILE_EXCL) ? O_EXCL : 0);
  if (flags & FILE_DIRECT) oflag |= O_DIRECT;
  if (flags & FILE_TRUNC) oflag |= O_TRUNC;
  if (flags & FILE_APPEND) oflag |= O_APPEND;
  if (flags & FILE_NONBLOCK) oflag |= O_NONBLOCK;

  // An open that creates or empties a file is a mutating operation.
  const bool seam_write = hx_crash_seam_armed() && (oflag & O_ACCMODE) != O_RDONLY &&
                          (oflag & (O_CREAT | O_TRUNC)) != 0;
  bool seam_existed = false;
  if (seam_write) {
    // An inode number of 0 is taken to mean that the path does not exist yet. This has to be found
    // out before the open, since afterwards the file is there in either case.
    seam_existed = hx_crash_seam_ino_of_path(path) != 0;
    // Opening an existing file with O_CREAT but without O_TRUNC changes nothing on disk, so it is
    // neither announced nor recorded. Emptying an existing file counts as setting its length to 0.
    if (!seam_existed || (oflag & O_TRUNC)) {
      // Asked before the real open, so that an injected error leaves the disk untouched.
      int err = hx_crash_seam_enter(seam_existed ? HX_SEAM_SET_LENGTH : HX_SEAM_CREATE, 0, nullptr);
      if (err != 0) return es_create_os(err, "Error opening file \"%s\".", path);
    }
  }
  bool is_socket = false;
  int fd = (flags & FILE_SOCKET_ALLOWED) ? hx_sys_open_or_connect(path, oflag, 0666, &is_socket)
                                         : hx_sys_open(path, oflag, 0666);
  // Clearing the bit in oflag also matters further down: direct_alignment then stays 0 and later
  // calls skip the alignment checks.
  if (fd < 0 && (oflag & O_DIRECT) && errno == EINVAL) {
    // The file system does no direct I/O: an ordinary descriptor does.
    oflag &= ~O_DIRECT;
    fd = hx_sys_open(path, oflag, 0666);
  }
  if (fd < 0) return es_create_errno("Error opening file \"%s\".", path);
  // Recorded only once the open has succeeded. A new file is identified by inode and path, an
  // emptied one by its inode alone.
  if (seam_write && !seam_existed) {
    hx_crash_seam_record(HX_SEAM_CREATE, hx_crash_seam_ino_of_fd(fd), 0, 0, path, nullptr, nullptr);
  } else if (seam_write && (oflag & O_TRUNC)) {
    hx_crash_seam_record(HX_SEAM_SET_LENGTH, hx_crash_seam_ino_of_fd(fd), 0, 0, nullptr, nullptr,
                         nullptr);
  }

  struct stat st;
  if (retry_eintr([&] { return fstat(fd, &st); }) != 0) {
    u64 es = es_create_errno("Error opening file \"%s\".", path);
    close(fd);
    return es;
  }
  file_object* f = new_object(path);
  f->fd = fd;
  f->text = (flags & FILE_TEXT) ? 1 : 0;
  f->type = file_get_descriptor_type(fd);
  if (oflag & O_DIRECT) {
    f->direct_alignment = query_direct_alignment(fd);
    // An alignment of 0 means no direct I/O for this file. The flag has to come off the descriptor
    // too, because with_direct_fallback reads 0 as an ordinary descriptor and would not bypass it.
    if (f->direct_alignment == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
  }
  if (flags & FILE_APPEND) {
    // Positioned at the end at once, so that file_get_offset reports it.
    u64 es = file_seek(f, 0, SEEK_END);
    if (es != 0) {
      // f already owns fd, so file_close releases both. A second error from that close is dropped
      // in favour of the seek error, which is the cause.
      u64 close_es = file_close(f);
      if (close_es != 0) es_free(close_es);
      return es;
    }
  }
  *out = f;
  return 0;
}

// Builds a stream object by looking the flags up in a table of fopen modes. It repeats some rules
// of check_flags and adds its own: direct, non-blocking and socket opens need a descriptor.
u64 open_stream(file_object** out, const char* path, u64 flags) {
  if (flags & (FILE_DIRECT | FILE_NONBLOCK))
    return flag_failure("Call open_unbuffered_file() instead.");
  if ((flags & FILE_EXCL) && !(flags & FILE_CREATE))
    return flag_failure("Don't use FILE_EXCL without FILE_CREATE.");
  if (flags & FILE_SOCKET_ALLOWED) return flag_failure("Socket file must be unbuffered.");

  struct Row {
    u64 access;
    int oflag;  // 0: fopen; otherwise open with these flags, then fdopen
    const char* text_mode;
    const char* binary_mode;
  };
  // fopen with "w+" would empty an existing file, and the modes used here cannot express
  // FILE_EXCL. Those rows therefore open a descriptor with exact flags and wrap it with fdopen,
  // which does not truncate even for "w+". Rows are matched on the exact combination, so plain
  // FILE_WRONLY has no stream form.
  static const Row rows[] = {
      {FILE_RDWR, 0, "r+", "rb+"},
      {FILE_RDONLY, 0, "r", "rb"},
      {FILE_RDWR | FILE_CREATE, O_RDWR | O_CREAT, "w+", "wb+"},
      {FILE_RDWR | FILE_CREATE | FILE_EXCL, O_RDWR | O_CREAT | O_EXCL, "r+", "rb+"},
      {FILE_WRONLY | FILE_CREATE | FILE_EXCL, O_WRONLY | O_CREAT | O_EXCL, "w", "wb"},
      {FILE_RDWR | FILE_CREATE | FILE_TRUNC, 0, "w+", "wb+"},
      {FILE_WRONLY | FILE_CREATE | FILE_TRUNC, 0, "w", "wb"},
      {FILE_WRONLY | FILE_CREATE | FILE_APPEND, 0, "a", "ab"},
  };
  // Leaves out the text, binary and hint bits, which the rows do not contain.
  u64 access = flags & (kAccessBits | FILE_CREATE | FILE_TRUNC | FILE_APPEND | FILE_EXCL);
  const Row* row = nullptr;
  for (const Row& r : rows)
    if (r.access == access) row = &r;
  if (row == nullptr) return flag_failure("Doubly unexpected file flags.");
  const char* mode = (flags & FILE_TEXT) ? row->text_mode : row->binary_mode;

  FILE* stream;
  if (row->oflag == 0) {
    stream = retry_eintr([&] { return fopen(path, mode); });
    if (stream == nullptr) return es_create_errno("Error opening file \"%s\".", path);
  } else {
    int fd = hx_sys_open(path, row->oflag, 0666);
    if (fd < 0) return es_create_errno("Error opening file \"%s\".", path);
    stream = retry_eintr([&] { return fdopen(fd, mode); });
    // A failed fdopen does not take over the descriptor, so it is closed here. After success the
    // stream owns it, which is why the fstat failure below calls fclose alone.
    if (stream == nullptr) {
      u64 es = es_create_errno("Error opening file \"%s\".", path);
      close(fd);
      return es;
    }
  }
  struct stat st;
  if (retry_eintr([&] { return fstat(fileno(stream), &st); }) != 0) {
    u64 es = es_create_errno("Error opening file \"%s\".", path);
    fclose(stream);
    return es;
  }
  file_object* f = new_object(path);
  f->stream = stream;
  f->buffered = 1;
  f->text = (flags & FILE_TEXT) ? 1 : 0;
  f->type = file_get_descriptor_type(fileno(stream));
  *out = f;
  return 0;
}

// Whether a call of n bytes at buf may go direct on this object.
bool direct_call_is_aligned(file_object* f, const void* buf, u64 n) {
  // The caller must have ruled out an alignment of 0, which would divide by zero. Address, length
  // and file position must all be multiples: with 512, a request of 1000 bytes fails because 1000
  // % 512 is 488. A position that cannot be read counts as unaligned.
  u64 a = f->direct_alignment;
  if (reinterpret_cast<u64>(buf) % a != 0 || n % a != 0) return false;
  off_t offset = lseek(f->fd, 0, SEEK_CUR);
  return offset >= 0 && static_cast<u64>(offset) % a == 0;
}

// Runs one I/O call on a direct descriptor, bypassing direct I/O when the
// request does not meet its alignment.
template <class Call>
auto with_direct_fallback(file_object* f, const void* buf, u64 n, Call call) {
  // Ordinary descriptors take this path at no extra cost, as the alignment test is not reached for
  // them.
  if (f->direct_alignment == 0 || direct_call_is_aligned(f, buf, n)) return call();
  int fl = fcntl(f->fd, F_GETFL);
  // The flag belongs to the open file description, so duplicates of this descriptor also lose
  // direct I/O until it is restored below.
  fcntl(f->fd, F_SETFL, fl & ~O_DIRECT);
  auto r = call();
  // The caller reports errno of the I/O call, and the fcntl that restores the flags could
  // overwrite it.
  int saved = errno;
  fcntl(f->fd, F_SETFL, fl);
  errno = saved;
  return r;
}

// Blocks until the descriptor has data, an error or a hang-up to report. The one-second timeout
// does not end the wait, it just polls again. Thanks to this a read on a FILE_NONBLOCK pipe waits
// instead of failing with EAGAIN.
u64 wait_readable(file_object* f) {
  struct pollfd p = {f->fd, POLLIN | POLLERR | POLLHUP, 0};
  for (;;) {
    errno = 0;
    int r = poll(&p, 1, 1000);
    if (r > 0) return 0;
    if (r == 0 || errno == EINTR) continue;
    return es_create_errno("Error reading from file \"%s\".", f->name);
  }
}

}  // namespace

// ------------------------------------------------------------ package

ft_k file_get_descriptor_type(int fd) {
  // Pipes, terminals and devices fall under FT_VOLATILE. A descriptor that cannot be examined
  // gives FT_UNKNOWN and no error stack.
  struct stat st;
  if (retry_eintr([&] { return fstat(fd, &st); }) != 0) return FT_UNKNOWN;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return FT_DIRECTORY;
    case S_IFREG:
      return FT_FILE;
    case S_IFLNK:
      return FT_SYMLINK;
    case S_IFSOCK:
      return FT_SOCKET;
    default:
      return FT_VOLATILE;
  }
}

void file_initialise() {
  // A repeated call keeps the existing buffer.
  if (zero_buffer != nullptr) return;
  // The 512-byte alignment lets zeros go out directly where that is enough. Where more is
  // required, with_direct_fallback handles a buffer that does not meet it.
  zero_buffer = static_cast<u8*>(mb_aligned_allocate(FILE_ZERO_BUFFER_SIZE, 512));
  std::memset(zero_buffer, 0, FILE_ZERO_BUFFER_SIZE);
}

void file_finalise() {
  if (zero_buffer == nullptr) return;
  mb_aligned_free(zero_buffer);
  // Resetting the pointer allows a later file_initialise and makes file_write_zeros assert until
  // then.
  zero_buffer = nullptr;
}

void file_set_default_buffering(bool buffered) { default_buffering = buffered; }
bool file_get_default_buffering() { return default_buffering; }

// ------------------------------------------------------------ create

u64 file_open(file_object** out, const char* path, u64 flags) {
  *out = nullptr;
  u64 es = check_flags(flags);
  if (es == 0) {
    // FILE_RANDOM on its own, or no hint at all, follows default_buffering; the other three hints
    // decide by themselves.
    bool stream = (flags & FILE_BUFFERED) != 0 ||
                  ((flags & (FILE_UNBUFFERED | FILE_DIRECT)) == 0 && default_buffering);
    es = stream ? open_stream(out, path, flags) : open_descriptor(out, path, flags);
  }
  // Success must come with an object and failure without one. Equal truth values mean one of the
  // two openers broke that rule.
  if ((es == 0) == (*out == nullptr)) HX_FAIL("Inconsistent return values.");
  return es;
}

u64 file_adopt_descriptor(int fd, const char* name, file_object** out) {
  *out = nullptr;
  // Takes ownership of fd, which is closed even when adoption fails, so the caller must not close
  // it afterwards. The name serves as a label and is not opened here. The resulting object is
  // unbuffered and binary.
  HX_ASSERT(fd >= 0, "File descriptor is invalid.");
  struct stat st;
  if (retry_eintr([&] { return fstat(fd, &st); }) != 0) {
    u64 es = es_create_errno("Error opening file \"%s\".", name);
    close(fd);
    return es;
  }
  file_object* f = new_object(name);
  f->fd = fd;
  f->type = file_get_descriptor_type(fd);
  const int oflag = fcntl(fd, F_GETFL);
  // The descriptor may come with O_DIRECT already set, so the alignment is found just as in
  // open_descriptor.
  if (oflag >= 0 && (oflag & O_DIRECT)) {
    f->direct_alignment = query_direct_alignment(fd);
    if (f->direct_alignment == 0) fcntl(fd, F_SETFL, oflag & ~O_DIRECT);
  }
  *out = f;
  return 0;
}

// ------------------------------------------------------------ check

bool file_check(const file_object* f) {
  // Each test is followed by a return because the HX_FAIL handler may come back. Most callers then
  // return 0, so a bad object shows up as an assertion and not as an error stack. mag1 is tested
  // before the handle fields are trusted.
  if (f == nullptr) {
    HX_FAIL("File is NULL.");
    return false;
  }
  if (f->mag1 != FILE_MAG1) {
    HX_FAIL("File Mag1.");
    return false;
  }
  if (f->buffered ? f->stream == nullptr : f->fd < 0) {
    HX_FAIL(f->buffered ? "File handle is invalid." : "File descriptor is invalid.");
    return false;
  }
  if (f->mag2 != FILE_MAG2) {
    HX_FAIL("File Mag2.");
    return false;
  }
  return true;
}

// ------------------------------------------------------------ destroy

u64 file_close(file_object* f) {
  // The object is gone after this call even when an error is returned, so the caller must not try
  // again. A console is accepted and left open.
  if (!file_check(f)) return 0;
  if (is_console(f)) return 0;
  u64 es = release(f);
  hx_guard_clear(f, FILE_MAG1, FILE_MAG2);
  mb_free(f);
  return es;
}

// ------------------------------------------------------------ reopen, temporary, console

u64 file_reopen(file_object* f, u64 flags) {
  // Changes the flags of an open file while callers keep the same pointer. The new handle is
  // opened first, so a failed open leaves f just as it was.
  if (!file_check(f)) return 0;
  file_object* fresh = nullptr;
  u64 es = file_open(&fresh, f->name, flags);
  if (es != 0) return es;
  // The old handle goes once the new one exists. A close error is still returned at the end
  // although f is by then open with the new flags.
  u64 close_es = release(f);
  f->name = fresh->name;
  f->buffer = fresh->buffer;
  f->fd = fresh->fd;
  f->stream = fresh->stream;
  f->buffered = fresh->buffered;
  f->text = fresh->text;
  // This is 0 for a fresh object, which matches the system: closing a descriptor drops the
  // process's fcntl locks on that file.
  f->locked = fresh->locked;
  f->type = fresh->type;
  f->direct_alignment = fresh->direct_alignment;
  // Name and handle now belong to f, so only the empty shell is freed. Calling file_close here
  // would close the handle just moved.
  hx_guard_clear(fresh, FILE_MAG1, FILE_MAG2);
  mb_free(fresh);
  return close_es;
}

u64 file_open_temporary(char* template_path, file_object** out) {
  *out = nullptr;
  // mkstemp writes the chosen name into template_path, so it must be writable and end in XXXXXX.
  // The object is made afterwards and so copies the final name. The file is not unlinked here;
  // removing it is left to the caller.
  int fd = mkstemp(template_path);
  if (fd < 0) return es_create_errno("Error opening temporary file.");
  file_object* f = new_object(template_path);
  f->fd = fd;
  f->type = FT_FILE;
  *out = f;
  return 0;
}

// The numbers are not descriptor numbers: 0 is stdout and 1 is stdin. Each call fills the static
// object again, which also resets its text and locked fields. An unknown number falls back to
// stdout if the assertion returns.
file_object* file_get_console(int which) {
  int index;
  FILE* stream;
  const char* name;
  switch (which) {
    case 0:
      index = 0;
      stream = stdout;
      name = "<stdout>";
      break;
    case 1:
      index = 1;
      stream = stdin;
      name = "<stdin>";
      break;
    case 2:
      index = 2;
      stream = stderr;
      name = "<stderr>";
      break;
    default:
      HX_FAIL("Unknown console.");
      index = 0;
      stream = stdout;
      name = "<stdout>";
  }
  file_object* f = &consoles[index];
  // The name is a literal, not an allocated copy as in other objects. file_close returns before
  // release for consoles and so does not free it.
  f->name = const_cast<char*>(name);
  f->buffer = nullptr;
  f->fd = -1;
  f->stream = stream;
  f->buffered = 1;
  f->text = 0;
  f->locked = 0;
  f->type = FT_VOLATILE;
  f->direct_alignment = 0;
  hx_guard_set(f, FILE_MAG1, FILE_MAG2);
  return f;
}

// ------------------------------------------------------------ accessors

const char* file_get_name(const file_object* f) {
  file_check(f);
  return f->name;
}

void file_set_name(file_object* f, const char* path) {
  if (!file_check(f)) return;
  // Copied before the old name is freed, so path may point into the current name. Nothing is
  // renamed on disk, but file_reopen will open the new name.
  char* copy = mb_strdup(path);
  mb_free(f->name);
  f->name = copy;
}

int file_get_descriptor(const file_object* f) {
  if (!file_check(f)) return -1;
  if (f->buffered) {
    // A stream keeps its own buffer, so using its descriptor directly would mix up the order of
    // the data. The number is still returned should the handler come back.
    HX_FAIL("file_get_descriptor() on buffered file.");
    return fileno(f->stream);
  }
  return f->fd;
}

bool file_is_buffered(const file_object* f) {
  file_check(f);
  return f->buffered != 0;
}

ft_k file_get_type(const file_object* f) {
  file_check(f);
  return f->type;
}

u64 file_get_direct_alignment(const file_object* f) {
  file_check(f);
  return f->direct_alignment;
}

u64 file_get_length(file_object* f, u64* length) {
  if (!file_check(f)) return 0;
  struct stat st;
  if (retry_eintr([&] { return fstat(descriptor_of(f), &st); }) != 0)
    return es_create_errno("Error determining length of file \"%s\".", f->name);
  *length = static_cast<u64>(st.st_size);
  return 0;
}

u64 file_get_offset(file_object* f, u64* offset) {
  if (!file_check(f)) return 0;
  // For a stream, ftello accounts for bytes that stdio holds in its buffer, which lseek on the
  // descriptor would not. Pipes and sockets have no offset and give an error.
  off_t at = f->buffered ? retry_eintr([&] { return ftello(f->stream); })
                         : retry_eintr([&] { return lseek(f->fd, 0, SEEK_CUR); });
  if (at < 0) return es_create_errno("Error determining offset in file \"%s\".", f->name);
  *offset = static_cast<u64>(at);
  return 0;
}

rope* file_flags_text(u64 flags) {
  static const struct {
    u64 bit;
    const char* name;
  } names[] = {
      {FILE_RDWR, "FILE_RDWR"},
      {FILE_RDONLY, "FILE_RDONLY"},
      {FILE_WRONLY, "FILE_WRONLY"},
      {FILE_CREATE, "FILE_CREATE"},
      {FILE_TRUNC, "FILE_TRUNC"},
      {FILE_APPEND, "FILE_APPEND"},
      {FILE_TEXT, "FILE_TEXT"},
      {FILE_BINARY, "FILE_BINARY"},
      {FILE_RANDOM, "FILE_RANDOM"},
      {FILE_BUFFERED, "FILE_BUFFERED"},
      {FILE_UNBUFFERED, "FILE_UNBUFFERED"},
      {FILE_DIRECT, "FILE_DIRECT"},
      {FILE_NONBLOCK, "FILE_NONBLOCK"},
      {FILE_SOCKET_ALLOWED, "FILE_SOCKET_ALLOWED"},
      {FILE_EXCL, "FILE_EXCL"},
  };
  // Lists the names in table order, for example "FILE_RDONLY | FILE_BINARY". Bits without a name
  // are left out, and no known bits give an empty rope. The caller owns the result.
  rope* text = rope_create(nullptr);
  for (const auto& n : names) {
    if ((flags & n.bit) == 0) continue;
    if (!rope_is_empty(text)) rope_append_cstr(text, " | ");
    rope_append_cstr(text, n.name);
  }
  return text;
}

// ------------------------------------------------------------ read

u64 file_read(file_object* f, u8* buf, u64 n, u64* got) {
  *got = 0;
  if (!file_check(f)) return 0;
  u64 done = 0;
  // Binary files finish in one pass, so a descriptor may return fewer bytes than asked for. Text
  // files may loop, since dropping carriage returns leaves room in the buffer. If a pass fails,
  // *got stays 0 even though earlier passes stored bytes.
  for (;;) {
    if (!f->buffered && f->type != FT_FILE) {
      u64 es = wait_readable(f);
      if (es != 0) return es;
    }
    u8* at = buf + done;
    u64 missing = n - done;
    u64 count;
    if (!f->buffered) {
      ssize_t r = with_direct_fallback(
          f, at, missing, [&] { return retry_eintr([&] { return read(f->fd, at, missing); }); });
      if (r < 0) return es_create_errno("Error reading from file \"%s\".", f->name);
      count = static_cast<u64>(r);
    } else {
      errno = 0;
      count = fread(at, 1, missing, f->stream);
      // A short fread can mean end of file or an error, and ferror tells them apart. End of file
      // is not an error here.
      if (count < missing && ferror(f->stream))
        return es_create_errno("Error reading from file \"%s\".", f->name);
    }
    if (!f->text || count == 0) {
      *got = done + count;
      return 0;
    }
    u64 kept = 0;
    // Compacts in place. This works because kept does not run ahead of i, so no byte is
    // overwritten before it has been looked at.
    for (u64 i = 0; i < count; ++i)
      if (at[i] != '\r') at[kept++] = at[i];
    done += kept;
    // With n = 4 and the text "a\r\nbc", the first pass reads four bytes and keeps three. The next
    // pass asks for one more, gets "c", drops nothing and ends with *got = 4.
    if (kept == count || done == n) {
      *got = done;
      return 0;
    }
  }
}

u64 file_read_char(file_object* f, i64* ch) {
  *ch = -1;
  if (!file_check(f)) return 0;
  // *ch is a byte from 0 to 255, -2 at end of file, or -1 when an error is returned.
  for (;;) {
    if (f->buffered) {
      errno = 0;
      int c = fgetc(f->stream);
      if (c == EOF) {
        if (ferror(f->stream))
          return es_create_errno("Error reading character from file \"%s\".", f->name);
        *ch = -2;
        return 0;
      }
      *ch = c;
    } else {
      u8 byte;
      u64 got;
      u64 es = file_read(f, &byte, 1, &got);
      if (es != 0) return es;
      if (got == 0) {
        *ch = -2;
        return 0;
      }
      *ch = byte;
    }
    // Matters for streams, where fgetc returns the raw byte. On a descriptor file_read has already
    // removed carriage returns from text files.
    if (!(f->text && *ch == '\r')) return 0;
  }
}

u64 file_read_line(file_object* f, rope* line, u64 max) {
  if (!file_check(f)) return 0;
  if (!rope_is_empty(line)) {
    HX_FAIL("Rope is not empty.");
    return es_create(ES_NO_CODE, "Rope is not empty.");
  }
  // The newline is kept in the rope, so an empty rope means end of file while a blank line gives
  // "\n". A last line without a newline is returned as it is. With max = 3, "ab\n" fits, while
  // "abc\n" gives the error with "abc" already in the rope. On a descriptor each character costs a
  // separate read call.
  for (u64 read = 0;; ++read) {
    if (read == max) return es_create(ES_NO_CODE, "Maximum line length (%lu) reached.", max);
    i64 ch;
    u64 es = file_read_char(f, &ch);
    if (es != 0) return es;
    if (ch == -2) return 0;
    rope_append_char(line, static_cast<char>(ch));
    if (ch == '\n') return 0;
  }
}

// ------------------------------------------------------------ write

u64 file_write(file_object* f, const void* buf, u64 n, u64* written) {
  *written = 0;
  if (!file_check(f)) return 0;
  // Files the seam numbers take the recorded path; everything else is written straight away.
  if (seam_sees(f)) return seam_write(f, buf, n, written);
  return plain_write(f, buf, n, written);
}

namespace {

// *written is the count, or HX_NONE64 when how much arrived is unknown or nothing did. A short
// fwrite falls in this group because stdio may have passed on part of its buffer.
u64 plain_write(file_object* f, const void* buf, u64 n, u64* written) {
  i64 count;
  if (f->buffered) {
    errno = 0;
    count = static_cast<i64>(fwrite(buf, 1, n, f->stream));
    if (static_cast<u64>(count) < n) {
      *written = HX_NONE64;
      return es_create_errno("Error writing to file \"%s\".", f->name);
    }
  } else {
    count = with_direct_fallback(
        f, buf, n, [&] { return hx_sys_write_all(f->fd, static_cast<const u8*>(buf), n); });
    if (count < 0) {
      *written = HX_NONE64;
      return es_create_errno("Error writing to file \"%s\".", f->name);
    }
  }
  *written = static_cast<u64>(count);
  // A descriptor write that stops early is an error but still reports its count: 4096 of 8192
  // bytes on a full disk sets *written to 4096. Sockets may accept less, and their callers must
  // look at the count.
  if (static_cast<u64>(count) < n && f->type != FT_SOCKET)
    return es_create_errno(
        "Error writing file - intended to write %lu bytes but wrote %li bytes to file \"%s\".", n,
        count, f->name);
  return 0;
}

}  // namespace

namespace {

// Where the next write of f lands (an appending descriptor: its end).
u64 write_position(file_object* f) {
  // With O_APPEND the kernel writes at the end wherever the offset stands, so the file size is the
  // position. A position that cannot be found is reported as 0.
  off_t at = -1;
  if (f->buffered) {
    at = ftello(f->stream);
  } else {
    int fl = fcntl(f->fd, F_GETFL);
    struct stat st;
    if (fl >= 0 && (fl & O_APPEND))
      at = fstat(f->fd, &st) == 0 ? st.st_size : -1;
    else
      at = lseek(f->fd, 0, SEEK_CUR);
  }
  return at < 0 ? 0 : static_cast<u64>(at);
}

u64 seam_write(file_object* f, const void* buf, u64 n, u64* written) {
  // Taken before writing, because the write itself moves the position.
  const u64 at = write_position(f);
  u64 part = HX_NONE64;
  int err = hx_crash_seam_enter(HX_SEAM_WRITE, n, &part);
  if (err == 0) {
    u64 es = plain_write(f, buf, n, written);
    // Recorded after success only; a write that really failed is returned to the caller without a
    // record.
    if (es == 0)
      hx_crash_seam_record(HX_SEAM_WRITE, hx_crash_seam_ino_of_fd(descriptor_of(f)), at, n, nullptr,
                           nullptr, buf);
    return es;
  }
  // When the seam gives an error it also says how much to let through: HX_NONE64 or 0 means
  // nothing. With n = 100 and part = 50, the first 50 bytes are written and recorded, *written is
  // 50, and the injected error is returned.
  if (part != HX_NONE64 && part > 0) {
    // A short write: the first half reaches the file, then the failure.
    u64 put = 0;
    u64 es = plain_write(f, buf, part, &put);
    if (es != 0) return es;
    hx_crash_seam_record(HX_SEAM_WRITE, hx_crash_seam_ino_of_fd(descriptor_of(f)), at, part,
                         nullptr, nullptr, buf);
    *written = part;
    return es_create_os(
        err, "Error writing file - intended to write %lu bytes but wrote %lu bytes to file \"%s\".",
        n, part, f->name);
  }
  *written = HX_NONE64;
  return es_create_os(err, "Error writing to file \"%s\".", f->name);
}

}  // namespace

u64 file_write_line(file_object* f, bool newline, const char* text) {
  if (!file_check(f)) return 0;
  // On a stream both pieces go through stdio. On a descriptor the text and the newline are two
  // separate writes, so another writer's output can land between them.
  if (f->buffered) {
    errno = 0;
    if (fputs(text, f->stream) < 0 || (newline && fputs("\n", f->stream) < 0))
      return es_create_errno("Error writing line to file \"%s\".", f->name);
    return 0;
  }
  u64 written;
  u64 es = file_write(f, text, std::strlen(text), &written);
  if (es == 0 && newline) es = file_write(f, "\n", 1, &written);
  return es;
}

u64 file_write_zeros(file_object* f, u64 n, u64* written) {
  *written = 0;
  if (!file_check(f)) return 0;
  HX_ASSERT(zero_buffer != nullptr, "File package not initialised.");
  u64 total = 0;
  while (total < n) {
    // Each piece is a full buffer except perhaps the last: two and a half buffers take three
    // writes, and n = 0 takes none. If any piece fails, *written is HX_NONE64 even though earlier
    // pieces are in the file.
    u64 piece = n - total < FILE_ZERO_BUFFER_SIZE ? n - total : FILE_ZERO_BUFFER_SIZE;
    u64 w;
    u64 es = file_write(f, zero_buffer, piece, &w);
    if (es != 0) {
      *written = HX_NONE64;
      return es;
    }
    total += w;
  }
  *written = total;
  return 0;
}

// ------------------------------------------------------------ position, length, sync

u64 file_seek(file_object* f, i64 offset, u32 whence) {
  if (!file_check(f)) return 0;
  if (whence > 2) {
    HX_FAIL("Unknown seek position.");
    return es_create(ES_NO_CODE, "Unknown seek position.");
  }
  // The numbers 0, 1 and 2 mean start, current position and end, whatever values the platform's
  // constants have.
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  int rc = f->buffered ? retry_eintr([&] { return fseeko(f->stream, offset, w); })
                       : (retry_eintr([&] { return lseek(f->fd, offset, w); }) < 0 ? -1 : 0);
  if (rc != 0)
    return es_create_errno("Error seeking to byte %lu within file \"%s\".",
                           static_cast<u64>(offset), f->name);
  return 0;
}

u64 file_set_length(file_object* f, u64 length) {
  if (!file_check(f)) return 0;
  // Kept in a variable so that the question before the call and the record after it go together.
  const bool seen = seam_sees(f);
  if (seen) {
    int err = hx_crash_seam_enter(HX_SEAM_SET_LENGTH, length, nullptr);
    if (err != 0) return es_create_os(err, "Error truncating file \"%s\".", f->name);
  }
  // Works in both directions: a shorter length cuts the file, a longer one fills it with zero
  // bytes. The file position does not move, so it can end up beyond the new end.
  if (retry_eintr([&] { return ftruncate(descriptor_of(f), static_cast<off_t>(length)); }) != 0)
    return es_create_errno("Error truncating file \"%s\".", f->name);
  if (seen)
    hx_crash_seam_record(HX_SEAM_SET_LENGTH, hx_crash_seam_ino_of_fd(descriptor_of(f)), 0, length,
                         nullptr, nullptr, nullptr);
  return 0;
}

u64 file_truncate_and_close(file_object* f, u64 length) {
  // The file is closed even if setting the length failed, and both errors are merged. f must not
  // be used afterwards.
  u64 es = file_set_length(f, length);
  return es_merge(es, file_close(f));
}

u64 file_truncate_path(const char* path, u64 length) {
  // Without an object there is no type to test, so an armed seam is asked for any path. The inode
  // is looked up by path after the truncation.
  const bool seen = hx_crash_seam_armed();
  if (seen) {
    int err = hx_crash_seam_enter(HX_SEAM_SET_LENGTH, length, nullptr);
    if (err != 0) return es_create_os(err, "Error truncating file \"%s\".", path);
  }
  if (retry_eintr([&] { return truncate(path, static_cast<off_t>(length)); }) != 0)
    return es_create_errno("Error truncating file \"%s\".", path);
  if (seen)
    hx_crash_seam_record(HX_SEAM_SET_LENGTH, hx_crash_seam_ino_of_path(path), 0, length, nullptr,
                         nullptr, nullptr);
  return 0;
}

u64 file_sync(file_object* f) {
  if (!file_check(f)) return 0;
  const bool seen = seam_sees(f);
  // Directories and files are separate operations for the seam: a directory is recorded by its
  // path without trailing slashes, a file by its inode.
  const hx_seam_op op = f->type == FT_DIRECTORY ? HX_SEAM_SYNC_DIRECTORY : HX_SEAM_SYNC;
  if (seen) {
    int err = hx_crash_seam_enter(op, 0, nullptr);
    if (err != 0) return es_create_os(err, "Error synchronizing file \"%s\".", f->name);
  }
  // fdatasync also writes the metadata needed to read the data back, such as a changed length, but
  // may leave out timestamps.
  if (retry_eintr([&] { return fdatasync(descriptor_of(f)); }) != 0)
    return es_create_errno("Error synchronizing file \"%s\".", f->name);
  if (seen && op == HX_SEAM_SYNC_DIRECTORY)
    hx_crash_seam_record(op, 0, 0, 0, seam_directory(f->name).c_str(), nullptr, nullptr);
  else if (seen)
    hx_crash_seam_record(op, hx_crash_seam_ino_of_fd(descriptor_of(f)), 0, 0, nullptr, nullptr,
                         nullptr);
  return 0;
}

// Needs nothing of its own, because file_sync already uses fdatasync.
u64 file_sync_data(file_object* f) { return file_sync(f); }

u64 file_flush(file_object* f) {
  if (!file_check(f)) return 0;
  // A descriptor has no buffer of its own to empty. For a stream this hands the bytes to the
  // kernel; getting them to the disk still takes file_sync.
  if (!f->buffered) return 0;
  if (retry_eintr([&] { return fflush(f->stream); }) != 0)
    return es_create_errno("Error flushing file \"%s\".", f->name);
  return 0;
}

u64 file_set_buffering(file_object* f, u32 mode, u64 size) {
  if (!file_check(f)) return 0;
  // Mode 1 buffers fully and mode 0 by line; on a descriptor the request is ignored. The C library
  // wants setvbuf before any other operation on the stream, so call this right after the open.
  if (!f->buffered) return 0;
  if (mode > 1) {
    HX_FAIL("Unknown file buffering type.");
    return es_create(ES_NO_CODE, "Unknown file buffering type.");
  }
  mb_free(f->buffer);
  // The stream uses this memory until it is closed, so it belongs to the object and release frees
  // it after fclose. Size 0 passes NULL, which leaves the allocation to the C library.
  f->buffer = size != 0 ? mb_allocate(size) : nullptr;
  errno = 0;
  if (setvbuf(f->stream, static_cast<char*>(f->buffer), mode == 1 ? _IOFBF : _IOLBF, size) != 0)
    return es_create_errno("Error setting buffer mode for file \"%s\".", f->name);
  return 0;
}

// ------------------------------------------------------------ locking

u64 file_lock(file_object* f, u32* state) {
  *state = 2;
  if (!file_check(f)) return 0;
  if (f->locked) {
    HX_FAIL("This file handle is already locked.");
    return es_create(ES_NO_CODE, "This file handle is already locked.");
  }
  // With start and length both 0 the lock covers the whole file, including bytes added later. It
  // belongs to the process: a second object in the same process is not kept out, and closing any
  // descriptor of this file drops the lock. A write lock also needs a descriptor open for writing.
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (retry_eintr([&] { return fcntl(descriptor_of(f), F_SETLK, &fl); }) == 0) {
    f->locked = 1;
    *state = 0;
    return 0;
  }
  // Another process holds the lock. This is a normal answer, state 1 with no error; F_SETLK does
  // not wait. State 2 remains when an error is returned.
  if (errno == EACCES || errno == EAGAIN) {
    *state = 1;
    return 0;
  }
  return es_create_errno("Error locking file \"%s\".", f->name);
}

u64 file_unlock(file_object* f) {
  if (!file_check(f)) return 0;
  if (!f->locked) {
    HX_FAIL("This file handle is not locked.");
    return es_create(ES_NO_CODE, "This file handle is not locked.");
  }
  // Cleared before the system call, so the object counts as unlocked even if the call fails.
  f->locked = 0;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  if (retry_eintr([&] { return fcntl(descriptor_of(f), F_SETLK, &fl); }) != 0)
    return es_create_errno("Error unlocking file \"%s\".", f->name);
  return 0;
}

// ------------------------------------------------------------ mapping

u64 file_map(file_object* f, u32 flags, u64 offset, u64 length, void** addr) {
  *addr = nullptr;
  if (!file_check(f)) return 0;
  // Bit 0 asks for a writable mapping, which needs a file opened for both reading and writing.
  int prot = (flags & 1) ? PROT_READ | PROT_WRITE : PROT_READ;
  // MAP_SHARED carries stores through to the file. The offset must be a multiple of the page size
  // and the length must not be 0, or mmap fails. The mapping stays valid after file_close and ends
  // with file_unmap.
  void* p = mmap(nullptr, length, prot, MAP_SHARED, descriptor_of(f), static_cast<off_t>(offset));
  if (p == MAP_FAILED)
    return es_create_errno("Error memory mapping from byte %lu within file \"%s\".", offset,
                           f->name);
  *addr = p;
  return 0;
}

u64 file_unmap(void* addr, u64 length) {
  // A failure is an assertion and not an error stack, so the result is 0 in either case.
  if (munmap(addr, length) != 0) HX_FAIL("Memory unmap failed: %s", hx_errno_text(errno));
  return 0;
}

// ------------------------------------------------------------ whole-path operations

u64 file_read_path(const char* path, u64 n, u64 flags, u8* buf, u64* got) {
  *got = 0;
  if (path == nullptr) {
    HX_FAIL("file_name is NULL string");
    return es_create(ES_NO_CODE, "file_name is NULL string");
  }
  file_object* f;
  // Access and binary mode are added here, so callers pass hints at most; FILE_TEXT in flags would
  // break the rule of one or the other. A file shorter than n is no error, and *got tells how much
  // was read.
  u64 es = file_open(&f, path, flags | FILE_RDONLY | FILE_BINARY);
  if (es != 0) return es;
  es = file_read(f, buf, n, got);
  return es_merge(es, file_close(f));
}

u64 file_read_span(const char* path, u64 offset, u64 n, u8* buf) {
  file_object* f;
  u64 es = file_open(&f, path, FILE_BINARY | FILE_RDONLY);
  if (es != 0) return es;
  // A fresh open already stands at byte 0, so the seek is needed for other offsets only.
  if (offset != 0) es = file_seek(f, static_cast<i64>(offset), 0);
  if (es == 0) {
    u64 got;
    es = file_read(f, buf, n, &got);
    // Unlike file_read_path, the caller gets no count, so a span reaching past the end of the file
    // has to be an error.
    if (es == 0 && got < n)
      es = es_create(ES_NO_CODE, "Error reading %lu bytes at offset %lu within file \"%s\".", n,
                     offset, path);
  }
  u64 close_es = file_close(f);
  if (close_es != 0) es_add(close_es, "Error after reading span.");
  return es_merge(es, close_es);
}

u64 file_write_span(const char* path, u64 offset, u64 n, const u8* buf) {
  file_object* f;
  // The file must exist, as nothing here creates it, and bytes outside the span keep their
  // contents. FILE_RDWR has both a descriptor and a stream form, so this open works under either
  // default buffering.
  u64 es = file_open(&f, path, FILE_BINARY | FILE_RDWR);
  if (es != 0) return es;
  if (offset != 0) es = file_seek(f, static_cast<i64>(offset), 0);
  if (es == 0) {
    u64 written;
    es = file_write(f, buf, n, &written);
  }
  u64 close_es = file_close(f);
  if (close_es != 0) es_add(close_es, "Error after writing span.");
  return es_merge(es, close_es);
}

u64 file_read_into_rope(const char* path, u64 kind, rope* data) {
  if (!rope_is_empty(data)) {
    HX_FAIL("Data rope should be empty.");
    return es_create(ES_NO_CODE, "Data rope should be empty.");
  }
  if (kind != FILE_TEXT && kind != FILE_BINARY) {
    HX_FAIL("File type must be either FILE_TEXT or FILE_BINARY.");
    return es_create(ES_NO_CODE, "File type must be either FILE_TEXT or FILE_BINARY.");
  }
  file_object* f;
  u64 es = file_open(&f, path, kind | FILE_RDONLY);
  if (es != 0) return es;
  rope* scratch = rope_create_length(kReadIntoRopeChunk);
  // Reads chunks of 1 MiB until one comes back short. A regular binary file of 2.5 MiB takes three
  // reads; one of exactly 1 MiB takes two, the second returning 0. After an error the rope keeps
  // the chunks appended so far.
  for (;;) {
    u64 got;
    es = file_read(f, rope_data(scratch), kReadIntoRopeChunk, &got);
    if (es != 0) break;
    rope_append_bytes(data, rope_data(scratch), got);
    if (got < kReadIntoRopeChunk) break;
  }
  rope_destroy(scratch);
  return es_merge(es, file_close(f));
}

u64 file_write_path(const char* path, u64 flags, bool sync, const u8* buf, u64 n, u64* written) {
  if ((flags & (FILE_TEXT | FILE_BINARY)) == 0) {
    HX_FAIL("Must pass one of FILE_BINARY or FILE_TEXT.");
    return es_create(ES_NO_CODE, "Must pass one of FILE_BINARY or FILE_TEXT.");
  }
  file_object* f;
  // Without FILE_TRUNC in flags the old contents are overwritten from the start, and a longer file
  // keeps its tail. FILE_APPEND is refused, since the list in check_flags does not combine it with
  // FILE_RDWR.
  u64 es = file_open(&f, path, flags | FILE_RDWR | FILE_CREATE);
  if (es != 0) return es;
  u64 count = 0;
  // With n = 0 the file is still created, or emptied if asked, and buf may be NULL.
  if (n != 0) {
    if (buf == nullptr) {
      HX_FAIL("Pointer is NULL!");
      es = es_create(ES_NO_CODE, "Pointer is NULL!");
    } else {
      es = file_write(f, buf, n, &count);
    }
  }
  // Syncing comes before the close and is skipped after a failed write.
  if (es == 0 && sync) es = file_sync(f);
  es = es_merge(es, file_close(f));
  if (written != nullptr) *written = count;
  return es;
}

u64 file_append_path(const char* path, const u8* buf, u64 n) {
  file_object* f;
  // Creates the file if it is missing. Append mode makes the kernel place the bytes at the end,
  // even if another writer has extended the file since the open.
  u64 es = file_open(&f, path, FILE_BINARY | FILE_WRONLY | FILE_CREATE | FILE_APPEND);
  if (es != 0) {
    es_add(es, "Error appending to file.");
    return es;
  }
  u64 written;
  es = file_write(f, buf, n, &written);
  u64 close_es = file_close(f);
  if (close_es != 0) es_add(close_es, "Error after appending to file.");
  return es_merge(es, close_es);
}

u64 file_zero_contents(const char* path, u64* written) {
  *written = 0;
  file_object* f;
  u64 es = file_open(&f, path, FILE_BINARY | FILE_WRONLY);
  if (es != 0) return es;
  u64 length = 0;
  // The length is read first and exactly that many zeros are written from the start, so the size
  // stays the same. file_initialise must have run.
  es = file_get_length(f, &length);
  if (es == 0) es = file_write_zeros(f, length, written);
  return es_merge(es, file_close(f));
}

u64 file_create_sized(const char* path, u64 length, bool set_length) {
  file_object* f;
  u64 es = file_open(&f, path, FILE_BINARY | FILE_WRONLY | FILE_CREATE | FILE_TRUNC);
  if (es != 0) return es;
  // Without set_length the file is left empty and length is ignored. Extending this way reserves
  // no disk space, which is what file_create_reserved is for.
  if (set_length) es = file_set_length(f, length);
  return es_merge(es, file_close(f));
}

u64 file_create_reserved(const char* path, u64 length) {
  file_object* f;
  u64 es = file_open(&f, path, FILE_BINARY | FILE_WRONLY | FILE_CREATE | FILE_TRUNC);
  if (es != 0) return es;
  // A file system that cannot allocate ahead gives the space at the first
  // write instead: only a full disk is a failure.
  const int fd = descriptor_of(f);
  // FALLOC_FL_KEEP_SIZE takes the blocks but leaves the reported length at 0. The test for a
  // positive length is needed because fallocate rejects 0.
  if (length > 0 && retry_eintr([&] {
                      return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
                    }) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    es = es_create_errno("Error allocating space for file \"%s\".", path);
  return es_merge(es, file_close(f));
}

bool file_can_open(const char* path) {
  file_object* f;
  // Answers whether the file can be opened for reading, which is narrower than file_exists: a file
  // without read permission gives false here.
  u64 es = file_open(&f, path, FILE_BINARY | FILE_RDONLY);
  if (es != 0) {
    es_free(es);
    return false;
  }
  es = file_close(f);
  if (es != 0) {
    HX_FAIL("Error closing file \"%s\" whose existence is being tested!\n%s", path, es_text(es, 1));
    es_free(es);
  }
  return true;
}

u64 file_exists(const char* path, bool* exists) {
  if (exists != nullptr) *exists = false;
  if (path == nullptr)
    return es_create(ES_NO_CODE, "file_exists(): Please use a non-NULL file name string address.");
  // The empty path is let through to stat, which fails with ENOENT, so it counts as not existing.
  // The length test keeps path[len - 1] in range.
  u64 len = std::strlen(path);
  if (len > 0 && path[len - 1] == '/') {
    HX_FAIL("File name must not end with path delimiter.");
    return es_create(ES_NO_CODE, "File name must not end with path delimiter.");
  }
  struct stat st;
  // stat follows symbolic links, so a link to a missing target counts as absent. Errors other than
  // ENOENT are returned, because they leave the question open.
  if (retry_eintr([&] { return stat(path, &st); }) == 0) {
    if (exists != nullptr) *exists = true;
    return 0;
  }
  if (errno == ENOENT) return 0;
  return es_create_errno("Error identifying presence of \"%s\".", path);
}

u64 file_sync_directory(const char* path) {
  file_object* f;
  // The explicit hint gives a descriptor whatever the default buffering is. The object gets type
  // FT_DIRECTORY, which makes file_sync record a directory sync.
  u64 es = file_open(&f, path, FILE_UNBUFFERED | FILE_BINARY | FILE_RDONLY);
  if (es == 0) {
    es = file_sync(f);
    es = es_merge(es, file_close(f));
  }
  if (es != 0) es_add(es, "Error syncing directory \"%s\".", path);
  return es;
}

u64 file_sync_parent_directory(const char* path) {
  // A newly created or renamed entry survives a crash only once its directory has been synced. "a"
  // leads to ".", "/a" to "/", and "/x/a" to "/x".
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return file_sync_directory(".");
  if (slash == path) return file_sync_directory("/");
  std::string dir(path, static_cast<size_t>(slash - path));
  return file_sync_directory(dir.c_str());
}

// ------------------------------------------------------------ unsupported here

u64 file_set_affinity(file_object* f, u64 affinity) {
  if (!file_check(f)) return 0;
  // The eight bytes of the number are shown as characters in memory order. The ninth stays 0 and
  // ends the string.
  char text[9] = {};
  std::memcpy(text, &affinity, 8);
  u64 es = es_create(ES_NOT_SUPPORTED, "Setting file affinity is not supported.");
  es_add(es, "Error setting affinity %.8s for file \"%s\".", text, f->name);
  return es;
}

u64 file_extend_allocation(const char* path, u64 size) {
  (void)size;
  // Fails for any path and size, whereas file_shrink_allocation below does nothing and reports
  // success.
  u64 es = es_create(FILE_UNSUPPORTED_CODE, "Operation unsupported.");
  es_add(es, "Error extending allocation for file \"%s\".", path);
  return es;
}

u64 file_shrink_allocation(const char* path, u64 size) {
  (void)path;
  (void)size;
  return 0;
}

// ------------------------------------------------------------ failure points (inert)

void hx_failure_point_initialise() {}
void hx_failure_point_finalise() {}
void hx_failure_point_reset() {}
// Returns 0 for any name, so no failure is raised at these points.
u64 hx_failure_point_check(void* context, const char* name) {
  (void)context;
  (void)name;
  return 0;
}

// ------------------------------------------------------------ system-call wrappers

int hx_sys_open(const char* path, int oflag, mode_t mode) {
  return retry_eintr([&] { return open(path, oflag, mode); });
}

int hx_sys_open_or_connect(const char* path, int oflag, mode_t mode, bool* is_socket) {
  *is_socket = false;
  int fd = hx_sys_open(path, oflag, mode);
  if (fd >= 0) return fd;
  // Saved because retry_eintr clears errno, and a path that is no socket should report why the
  // open failed, not what stat left behind.
  int open_errno = errno;
  struct stat st;
  sockaddr_un address;
  // The order matters, as st is valid only after stat has succeeded. The length test leaves room
  // for the terminating zero: sun_path has 108 bytes on Linux, so up to 107 characters fit.
  if (retry_eintr([&] { return stat(path, &st); }) != 0 || !S_ISSOCK(st.st_mode) ||
      std::strlen(path) > sizeof address.sun_path - 1) {
    errno = open_errno;
    return -1;
  }
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  int s = retry_eintr([&] { return socket(AF_UNIX, SOCK_STREAM, 0); });
  if (s < 0) return -1;
  if (retry_eintr([&] {
        return connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) != 0) {
    // close may change errno, and the caller needs the reason why connect failed.
    int saved = errno;
    close(s);
    errno = saved;
    return -1;
  }
  *is_socket = true;
  return s;
}

i64 hx_sys_write_all(int fd, const u8* buf, u64 n) {
  u64 done = 0;
  // Goes on after partial writes and after EINTR. An error after some progress returns the count
  // so far, so -1 means that nothing was written; n = 0 returns 0 without a system call.
  while (done < n) {
    ssize_t w = write(fd, buf + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<i64>(done) : -1;
    }
    if (w == 0) break;  // no progress (a full device): the caller sees the short count
    done += static_cast<u64>(w);
  }
  return static_cast<i64>(done);
}

// Not wrapped in retry_eintr, for the same reason as in release: a second close could hit a
// descriptor opened in the meantime.
int hx_sys_close(int fd) { return close(fd); }

int hx_sys_mkdir(const char* path, mode_t mode) {
  const bool seen = hx_crash_seam_armed();
  if (seen) {
    int err = hx_crash_seam_enter(HX_SEAM_MAKE_DIRECTORY, 0, nullptr);
    if (err != 0) {
      // An injected error is delivered the way a system call would, through errno and -1, so
      // callers need no special case.
      errno = err;
      return -1;
    }
  }
  int rc = retry_eintr([&] { return mkdir(path, mode); });
  if (rc == 0 && seen) {
    // Recording may change errno, so the value left by mkdir is put back.
    int saved = errno;
    hx_crash_seam_record(HX_SEAM_MAKE_DIRECTORY, 0, 0, 0, seam_directory(path).c_str(), nullptr,
                         nullptr);
    errno = saved;
  }
  return rc;
}

int hx_sys_rename(const char* old_path, const char* new_path) {
  return retry_eintr([&] { return rename(old_path, new_path); });
}

// ------------------------------------------------------------------ output stream's file end

namespace {

// The callback has no result, so a write error is freed and does not reach whoever writes to the
// stream. Code that must know about failures should call file_write itself.
void file_sink_write(void* object, const void* bytes, u64 length) {
  u64 written;
  const u64 es = file_write(static_cast<file_object*>(object), bytes, length, &written);
  if (es != 0) es_free(es);
}

void file_sink_flush(void* object) {
  const u64 es = file_flush(static_cast<file_object*>(object));
  if (es != 0) es_free(es);
}

}  // namespace

// The callbacks receive f as their object, so it must stay open for as long as the stream may
// write or flush. Neither callback closes it.
void os_attach_file(o_stream* s, file_object* f) { os_att(s, f, file_sink_write, file_sink_flush); }
