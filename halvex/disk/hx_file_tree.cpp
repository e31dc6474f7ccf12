/*
 * Creates, deletes, copies, renames and measures files and whole directory trees. Public functions
 * check their arguments, turn counted paths into terminated ropes and pass the work to the helpers
 * above them. The tree walks are recursive, one dirread to a level, and reach entries through open
 * directory descriptors, while a single dirpath, pushed on the way down and popped on the way up,
 * supplies the depth and the names for messages. Results are u64 error handles, 0 for success and
 * owned by the caller; es_merge joins a clean-up error to an earlier one. Some operations also
 * announce themselves to the crash seam, which can inject an errno and records what was done.
 */
#include "halvex/disk/hx_file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_dirpath.h"
#include "halvex/disk/hx_dirread.h"
#include "halvex/disk/hx_dirtree.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/disk/hx_file_path.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"

namespace {

// One piece is 512 KiB. A 600000-byte file that reads in full pieces goes over as 524288 bytes and
// then 75712.
constexpr u64 kCopyPiece = 524288;
constexpr const char* kNulInSpec = "File specification contains a NUL (0) byte.";

// A set of FILE_TREE_FAULT_ bits, 0 in normal use. A set bit replaces the real write, fsync or
// rename with a failure carrying ENOSPC, EIO or EXDEV, so the error paths can be run at will.
u32 test_faults = 0;

// Paths arrive with a length, but system calls stop at the first NUL: the three bytes a, NUL, b
// would act on "a". Hence the callers' test, which refuses such a path before any system call.
bool has_nul(const char* bytes, u64 len) { return std::memchr(bytes, 0, len) != nullptr; }

// A NUL-terminated copy of len bytes (the caller destroys it).
rope* text(const char* bytes, u64 len) { return rope_create_bytes(bytes, len); }

// Repeats a system call for as long as a signal interrupts it. errno is cleared before each try,
// so after a failure it belongs to that call, and 0 means the call gave no reason. It is left
// intact for the caller to turn into an error.
template <class Call>
auto retry(Call call) {
  for (;;) {
    errno = 0;
    auto r = call();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

// An error with the system's text for errno as message ("Unspecified ..."
// when errno is 0): the create and close texts of file_create_object.
u64 errno_text_error(int err, const char* with_errno, const char* without) {
  // Without an errno there is no system text to fill into the format, so the fixed sentence is
  // used, and the error has no code.
  if (err == 0) return es_create(ES_NO_CODE, "%s", without);
  // The code follows errno as everywhere else in the file layer: a caller
  // must tell "no space" (50007) from other failures.
  return es_create(hx_errno_to_code(err), with_errno, hx_errno_text(err));
}

// ------------------------------------------------------------ copying bytes

// Copies everything from src_fd to dst_fd; the names are for messages.
// With seam_ino, each piece written is recorded for the crash seam as a
// write to that file.
u64 copy_bytes(int src_fd, int dst_fd, const char* src, const char* dst, u64 seam_ino = 0) {
  // Bytes written so far, which is also the file offset at which the next piece is recorded.
  u64 at = 0;
  u8* buffer = static_cast<u8*>(mb_allocate(kCopyPiece));
  u64 es = 0;
  for (;;) {
    ssize_t got = retry([&] { return read(src_fd, buffer, kCopyPiece); });
    if (got < 0) {
      es = es_create_errno("Error reading copy source file \"%s\".", src);
      break;
    }
    // A read may return less than a full piece, so a short one is no sign of the end; only a count
    // of 0 is.
    if (got == 0) break;
    // Cleared so that a short write that sets no errno can be told from one that does.
    errno = 0;
    i64 put = (test_faults & FILE_TREE_FAULT_WRITE)
                  ? (errno = ENOSPC, -1)
                  : hx_sys_write_all(dst_fd, buffer, static_cast<u64>(got));
    if (put != got) {
      // A short count with errno 0 (a full device answering 0) is still a
      // lost write.
      int err = errno != 0 ? errno : ENOSPC;
      es = es_create_os(err, "Error writing copy destination file \"%s\".", dst);
      break;
    }
    // Recorded after the piece is fully written, so the seam sees no write that failed. An ino of
    // 0 means the caller wants no record.
    if (seam_ino != 0)
      hx_crash_seam_record(HX_SEAM_WRITE, seam_ino, at, static_cast<u64>(got), nullptr, nullptr,
                           buffer);
    at += static_cast<u64>(got);
  }
  // Each way out of the loop is a break, so the buffer is released here on success and on failure
  // alike.
  mb_free(buffer);
  return es;
}

u64 close_checked(int fd, const char* path, const char* what) {
  // Not wrapped in retry: on Linux the descriptor is released even when close reports an
  // interruption, and a second close could hit a number reused by another thread. The result
  // matters because close can be the first to report a delayed write error.
  if (close(fd) == 0) return 0;
  return es_create_errno("Failed to close %s \"%s\".", what, path);
}

u64 sync_checked(int fd, const char* path) {
  int rc =
      (test_faults & FILE_TREE_FAULT_FSYNC) ? (errno = EIO, -1) : retry([&] { return fsync(fd); });
  if (rc != 0) return es_create_errno("Error syncing file \"%s\".", path);
  return 0;
}

// ------------------------------------------------------------ tree helpers

// The directory text for messages: the dirpath's text.
rope* dirpath_text(const dirpath* d) {
  // The caller destroys the rope.
  rope* r = rope_create(nullptr);
  dirpath_get_text(d, r);
  return r;
}

// Opens the subdirectory `name` of the directory open in parent, refusing a
// link; the caller has checked the depth and pushed name onto d.
u64 open_child(dirread* child, dirread* parent, const dirpath* d, const char* name) {
  rope* t = dirpath_text(d);
  // The child is opened by name relative to the parent's descriptor, so renaming a directory
  // higher up does not divert the walk. On failure the caller still owns child and destroys it.
  u64 es = dirread_open_at(child, dirread_fd(parent), name, rope_cstr(t), rope_length(t));
  if (es != 0) es_add(es, "Error opening directory \"%s\".", rope_cstr(t));
  rope_destroy(t);
  return es;
}

// name has not been pushed yet, so it is added by hand: at "/a/b/" with the name "c" the message
// shows "/a/b/c/".
u64 too_deep(const dirpath* d, const rope* name) {
  rope* t = dirpath_text(d);
  rope_append_rope(t, name);
  rope_append_char(t, '/');
  u64 es = dirtree_too_deep_error(rope_cstr(t));
  rope_destroy(t);
  return es;
}

// ------------------------------------------------------------ delete

u64 delete_contents(dirread* r, dirpath* d) {
  // Empties the directory open in r, children before parents, and stops at the first error with
  // the remaining entries left in place. d stands at this directory on entry and again on return.
  rope* name = rope_create(nullptr);
  u64 es = 0;
  for (;;) {
    rope_clear(name);
    bool at_end = false;
    u8 type = 0;
    es = dirread_next(r, name, &at_end, true, &type);
    if (es != 0 || at_end) break;
    // Removal goes through the descriptor of the directory being listed, so it affects entries of
    // that directory even if its path has come to mean something else.
    int parent = dirread_fd(r);
    // Anything that is not a directory, symbolic links included, goes to the plain unlinkat below.
    // That removes the link itself and does not touch its target.
    if (type == FT_DIRECTORY) {
      // Tested before the push. Each level holds an open directory and a stack frame, so this
      // bounds both the recursion and the descriptors in use.
      if (dirpath_get_depth(d) >= DIRPATH_MAX_DEPTH) {
        es = too_deep(d, name);
        break;
      }
      // Pushed before the open, because open_child takes the name for its messages from d.
      dirpath_push(d, rope_cstr(name), rope_length(name));
      dirread* child = dirread_create();
      es = open_child(child, r, d, rope_cstr(name));
      if (es == 0) {
        es = delete_contents(child, d);
        u64 close_es = dirread_close(child);
        es = es_merge(es, close_es);
      }
      dirread_destroy(child);
      // Taken before the pop, so that t still names the child for the error below, while d is back
      // at the parent whatever happens.
      rope* t = dirpath_text(d);
      dirpath_pop(d);
      // Tried after the contents went without error. Otherwise the directory would not be empty,
      // and a second failure would hide the first. name still holds the child, since the recursive
      // call used a rope of its own.
      if (es == 0 && retry([&] { return unlinkat(parent, rope_cstr(name), AT_REMOVEDIR); }) != 0) {
        // Saved at once, because the calls that build the error may change errno.
        int err = errno;
        es = es_create(ES_NO_CODE, "%s.", hx_errno_text(err));
        es_add(es, "Error removing directory \"%s\".", rope_cstr(t));
      }
      rope_destroy(t);
    } else if (retry([&] { return unlinkat(parent, rope_cstr(name), 0); }) != 0) {
      rope* t = dirpath_text(d);
      es = es_create_errno("Error deleting file \"%s%s\".", rope_cstr(t), rope_cstr(name));
      rope_destroy(t);
    }
    if (es != 0) break;
  }
  rope_destroy(name);
  return es;
}

// path: NUL-free, trailing slashes dropped.
u64 delete_tree(const char* path) {
  hx_file_path abs;
  hx_file_path_init(&abs, path);
  hx_file_path_make_absolute(&abs);
  rope* t = rope_create(nullptr);
  const char* refusal =
      dirpath_text_of_directory(hx_file_path_get_string(&abs), hx_file_path_get_length(&abs), t);
  // A refusal is a text saying why the path cannot serve as a directory path. Nothing has been
  // opened yet, so releasing the path and the rope is enough.
  if (refusal != nullptr) {
    hx_file_path_finalise(&abs);
    rope_destroy(t);
    return es_create(ES_NO_CODE, "%s", refusal);
  }
  dirread* r = dirread_create();
  // The root itself is opened without following a link in its place.
  u64 es =
      dirread_open_at(r, AT_FDCWD, hx_file_path_get_string(&abs), rope_cstr(t), rope_length(t));
  if (es == 0) {
    dirpath* d = dirpath_create();
    dirpath_set_root(d, rope_cstr(t), rope_length(t));
    es = delete_contents(r, d);
    dirpath_destroy(d);
    es = es_merge(es, dirread_close(r));
  }
  dirread_destroy(r);
  // The walk removes what is inside, and the root itself goes last, after its dirread has been
  // closed. The rmdir is skipped if anything below failed.
  if (es == 0 && retry([&] { return rmdir(hx_file_path_get_string(&abs)); }) != 0) {
    int err = errno;
    if (err != 0) {
      es = es_create(ES_NO_CODE, "%s.", hx_errno_text(err));
      es_add(es, "Error removing directory \"%s\".", path);
    } else {
      es = es_create(ES_NO_CODE, "Error removing directory \"%s\".", path);
    }
  }
  hx_file_path_finalise(&abs);
  rope_destroy(t);
  return es;
}

// ------------------------------------------------------------ tree copy

struct CopyTree {
  rope* src_root;  // with trailing '/'
  // Ends in '/' like src_root. Both ropes belong to file_copy_tree, which also destroys them. The
  // one dirpath serves both sides, since source and destination have the same shape below their
  // roots.
  rope* dst_root;
  dirpath* d;  // relative position (root "/" only for the check)
};

// The caller destroys the rope. The name is given separately, so the path of an entry can be had
// without pushing it onto d.
rope* entry_path(const rope* root, const dirpath* d, const rope* name) {
  rope* out = rope_create(nullptr);
  file_tree_path(root, d, name, out);
  return out;
}

// Copies the regular file `name` of src_dir into dst_dir, never through a
// link on either side.
u64 copy_entry_file(CopyTree& c, int src_dir, int dst_dir, const rope* name) {
  // Of the source's attributes only the permission bits go along, less the umask. A file that
  // cannot be completed is left behind here, and file_copy_tree removes the whole destination.
  rope* src = entry_path(c.src_root, c.d, name);
  rope* dst = entry_path(c.dst_root, c.d, name);
  u64 es = 0;
  int in =
      retry([&] { return openat(src_dir, rope_cstr(name), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  struct stat st;
  if (in < 0) {
    es = es_create_errno("Error opening file \"%s\".", rope_cstr(src));
  } else if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The listing said regular file, but the entry may have been replaced since. The check is made
    // on the opened descriptor, so it holds for the very object that would be read.
    es = es_create(ES_NOT_SUPPORTED, "\"%s\" is no longer a file.", rope_cstr(name));
    close(in);
  } else {
    int out = retry([&] {
      // O_EXCL refuses a name that already exists, so nothing is overwritten. The mask drops the
      // set-id and sticky bits: a source mode of 04755 becomes 0755.
      return openat(dst_dir, rope_cstr(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 0777);
    });
    if (out < 0) {
      es = es_create_errno("Error opening file \"%s\".", rope_cstr(dst));
    } else {
      es = copy_bytes(in, out, rope_cstr(src), rope_cstr(dst));
      // The close is checked even after a failed copy, so the descriptor is released and both
      // errors are kept.
      es = es_merge(es, close_checked(out, rope_cstr(dst), "destination"));
    }
    es = es_merge(es, close_checked(in, rope_cstr(src), "source"));
  }
  if (es != 0) es_add(es, "%s.", rope_cstr(src));
  rope_destroy(src);
  rope_destroy(dst);
  return es;
}

u64 copy_level(CopyTree& c, dirread* r, int dst_dir) {
  // Copies one level, from the directory open in r to the one open as dst_dir. dst_dir stays the
  // caller's to close. The first entry that fails ends the copy at all levels, since each level
  // returns the error upwards.
  rope* name = rope_create(nullptr);
  u64 es = 0;
  for (;;) {
    rope_clear(name);
    bool at_end = false;
    u8 type = 0;
    es = dirread_next(r, name, &at_end, true, &type);
    if (es != 0 || at_end) break;
    if (type == FT_FILE) {
      es = copy_entry_file(c, dirread_fd(r), dst_dir, name);
    } else if (type == FT_DIRECTORY) {
      if (dirpath_get_depth(c.d) >= DIRPATH_MAX_DEPTH) {
        rope* t = entry_path(c.src_root, c.d, name);
        rope_append_char(t, '/');
        es = dirtree_too_deep_error(rope_cstr(t));
        rope_destroy(t);
        break;
      }
      // A directory already there is an error, since the destination tree is made from nothing.
      // The source directory's mode is not carried over: new ones get 0777 less the umask.
      if (retry([&] { return mkdirat(dst_dir, rope_cstr(name), 0777); }) != 0) {
        rope* t = entry_path(c.dst_root, c.d, name);
        es = es_create_errno("Error creating directory \"%s\".", rope_cstr(t));
        rope_destroy(t);
        break;
      }
      int child_dst = retry([&] {
        // O_NOFOLLOW makes the open fail if the directory just made has been swapped for a link,
        // so nothing is written outside the destination.
        return openat(dst_dir, rope_cstr(name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
      if (child_dst < 0) {
        rope* t = entry_path(c.dst_root, c.d, name);
        es = es_create_errno("Error opening directory \"%s\".", rope_cstr(t));
        rope_destroy(t);
        break;
      }
      dirread* child = dirread_create();
      rope* src_text = entry_path(c.src_root, c.d, name);
      rope_append_char(src_text, '/');
      es = dirread_open_at(child, dirread_fd(r), rope_cstr(name), rope_cstr(src_text),
                           rope_length(src_text));
      if (es != 0) es_add(es, "Error opening directory \"%s\".", rope_cstr(src_text));
      rope_destroy(src_text);
      if (es == 0) {
        // Pushed after the open here, because the paths above are built from d and a separate
        // name. The pop follows directly, so c.d is in step again before errors are merged.
        dirpath_push(c.d, rope_cstr(name), rope_length(name));
        es = copy_level(c, child, child_dst);
        dirpath_pop(c.d);
        es = es_merge(es, dirread_close(child));
      }
      dirread_destroy(child);
      // Reached whether or not the source directory could be opened, as child_dst is open in both
      // cases.
      close(child_dst);
    } else if (ft_is_valid(type)) {
      // A link, socket or other known type is not skipped but fails the copy, so a copy that
      // succeeds holds every entry that was listed.
      es = es_create(ES_NOT_SUPPORTED, "\"%s\" is a %s.", rope_cstr(name), ft_name(type));
    } else {
      HX_FAIL("Unknown type %u in \"%s\".", type, rope_cstr(name));
      es = es_create(ES_NO_CODE, "Unknown type %u in \"%s\".", type, rope_cstr(name));
    }
    if (es != 0) break;
  }
  rope_destroy(name);
  return es;
}

// True when the canonical parent of dst is src or lies inside it.
bool destination_inside_source(const char* src, const char* dst) {
  // realpath resolves links and dots, so two spellings of one directory compare equal. If the
  // source cannot be resolved the answer is false.
  char* src_real = realpath(src, nullptr);
  if (src_real == nullptr) return false;
  // The destination does not exist yet and so cannot be resolved itself; its parent is taken
  // instead. "/a/b" gives "/a", "/x" gives "/" and a bare "x" gives ".".
  rope* parent = rope_create(dst);
  char* slash = std::strrchr(rope_cstr(parent), '/');
  if (slash == nullptr)
    rope_set_cstr(parent, ".");
  else if (slash == rope_cstr(parent))
    rope_set_cstr(parent, "/");
  else
    rope_truncate(parent, static_cast<u64>(slash - rope_cstr(parent)));
  char* parent_real = realpath(rope_cstr(parent), nullptr);
  bool inside = false;
  if (parent_real != nullptr) {
    u64 n = std::strlen(src_real);
    // A prefix counts if it ends at a component: with the source "/a/b" the parent "/a/b/c" is
    // inside and "/a/bc" is not. The root needs its own clause, because its slash is already part
    // of the prefix and the next character is a letter, as in "/a".
    inside = std::strncmp(parent_real, src_real, n) == 0 &&
             (parent_real[n] == 0 || parent_real[n] == '/' || (n == 1 && src_real[0] == '/'));
  }
  // parent_real may be null here, which free accepts.
  std::free(src_real);
  std::free(parent_real);
  rope_destroy(parent);
  return inside;
}

// ------------------------------------------------------------ rename fallback

// Moves the regular file old to new across file systems without a window
// in which new is partial or old is gone before new is durable.
u64 move_across(const char* old_path, const char* new_path) {
  // The order carries the guarantee: copy to a temporary name, sync, close, rename onto new, sync
  // the directory, and then delete old. Whatever step fails, old is still there.
  int in = retry([&] { return open(old_path, O_RDONLY | O_CLOEXEC); });
  if (in < 0) return es_create_errno("Error opening file \"%s\".", old_path);
  struct stat st;
  if (fstat(in, &st) != 0) {
    u64 es = es_create_errno("Error opening file \"%s\".", old_path);
    close(in);
    return es;
  }
  rope* tmp = rope_create(nullptr);
  int out = -1;
  // A name that is taken, perhaps left by an earlier run, leads to the next number. Any other
  // failure would recur with each name, so it ends the search.
  for (u32 n = 0; n < 1000 && out < 0; n++) {
    // The temporary name is new_path with a suffix and so lies in the same directory. That keeps
    // the final rename within one file system, where it replaces new in a single step.
    rope_printf(tmp, "%s.hxtmp-%d-%u", new_path, static_cast<int>(getpid()), n);
    out = retry([&] {
      return open(rope_cstr(tmp), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  st.st_mode & 0777);
    });
    if (out < 0 && errno != EEXIST) break;
  }
  u64 es = 0;
  if (out < 0) {
    es = es_create_errno("Error opening file \"%s\".", rope_cstr(tmp));
    close(in);
    rope_destroy(tmp);
    return es;
  }
  es = copy_bytes(in, out, old_path, rope_cstr(tmp));
  // Must come before the rename. Otherwise a crash could leave new in place with its data not yet
  // on disk.
  if (es == 0) es = sync_checked(out, rope_cstr(tmp));
  es = es_merge(es, close_checked(out, rope_cstr(tmp), "destination"));
  es = es_merge(es, close_checked(in, old_path, "source"));
  if (es == 0 && hx_sys_rename(rope_cstr(tmp), new_path) != 0)
    es = es_create_errno("Error renaming \"%s\" to \"%s\".", rope_cstr(tmp), new_path);
  if (es != 0) {
    // Removes the partial or unplaced copy. old has not been touched, so the caller can simply try
    // again.
    unlink(rope_cstr(tmp));
    rope_destroy(tmp);
    return es;
  }
  rope_destroy(tmp);
  // new is in place: make its directory entry durable before old goes.
  rope* dir = rope_create(new_path);
  // Cuts new_path to its directory: "a/b" gives "a" and a bare "b" gives ".". For "/b" one
  // character is kept, because cutting at the slash would leave nothing.
  char* slash = std::strrchr(rope_cstr(dir), '/');
  if (slash == nullptr)
    rope_set_cstr(dir, ".");
  else
    rope_truncate(dir, slash == rope_cstr(dir) ? 1 : static_cast<u64>(slash - rope_cstr(dir)));
  es = file_sync_directory(rope_cstr(dir));
  rope_destroy(dir);
  // new is complete by now, but its entry may not survive a crash. Keeping old means that both
  // names exist rather than, possibly, neither.
  if (es != 0) return es;
  if (retry([&] { return unlink(old_path); }) != 0)
    return es_create_errno("Error deleting file \"%s\".", old_path);
  return 0;
}

// ------------------------------------------------------------ size sums

enum class SumKind { size, usage };

// Adds one level and everything below it to *total. Both kinds count a regular file by its
// st_size, and usage also counts the allocated blocks of each subdirectory. Entries of other types
// add nothing: they are logged and the walk goes on.
u64 sum_level(dirread* r, dirpath* d, log_object* lg, SumKind kind, u64* total) {
  rope* name = rope_create(nullptr);
  u64 es = 0;
  for (;;) {
    rope_clear(name);
    bool at_end = false;
    u8 type = 0;
    es = dirread_next(r, name, &at_end, true, &type);
    if (es != 0 || at_end) break;
    int fd = dirread_fd(r);
    if (type == FT_FILE) {
      struct stat st;
      // NOFOLLOW measures the entry itself, even if a link has taken the file's place since it was
      // listed.
      if (retry([&] { return fstatat(fd, rope_cstr(name), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
        rope* t = dirpath_text(d);
        es = es_create_errno("Can't stat file \"%s%s\".", rope_cstr(t), rope_cstr(name));
        rope_destroy(t);
        break;
      }
      *total += static_cast<u64>(st.st_size);
    } else if (type == FT_DIRECTORY) {
      if (dirpath_get_depth(d) >= DIRPATH_MAX_DEPTH) {
        es = too_deep(d, name);
        break;
      }
      dirpath_push(d, rope_cstr(name), rope_length(name));
      dirread* child = dirread_create();
      es = open_child(child, r, d, rope_cstr(name));
      if (es == 0) {
        if (kind == SumKind::usage) {
          struct stat st;
          // A directory whose fstat fails is left out of the sum without an error, unlike a file
          // that cannot be examined, which ends the walk.
          if (fstat(dirread_fd(child), &st) == 0) *total += static_cast<u64>(st.st_blocks) * 512;
        }
        es = sum_level(child, d, lg, kind, total);
        es = es_merge(es, dirread_close(child));
      }
      dirread_destroy(child);
      // Popped on success and failure alike, so the caller's dirpath comes back as it was.
      dirpath_pop(d);
    } else if (type == FT_SYMLINK && kind == SumKind::usage) {
      hx_disk_log(lg, LOG_WARNING, "Ignoring symbolic link.");
    } else {
      // Any type that is neither file nor directory lands here, and so does a symbolic link when
      // sizes are summed. For usage a link gets the milder warning above.
      hx_disk_log(lg, LOG_ERROR, "File type not dealt with.");
    }
    if (es != 0) break;
  }
  rope_destroy(name);
  return es;
}

u64 sum_tree(dirpath* d, log_object* lg, SumKind kind, u64* total) {
  // d must stand at the top of the tree to be measured. The blocks of that top directory are not
  // part of the sum; file_tree_usage_total adds them.
  rope* t = dirpath_text(d);
  dirread* r = dirread_create();
  u64 es = dirread_open(r, rope_cstr(t), rope_length(t));
  if (es == 0) {
    es = sum_level(r, d, lg, kind, total);
    es = es_merge(es, dirread_close(r));
  }
  dirread_destroy(r);
  rope_destroy(t);
  return es;
}

}  // namespace

// ------------------------------------------------------------ creating

u64 file_create_object(const char* path, u64 len, u8 type) {
  if (!ft_is_valid(type)) {
    HX_FAIL("ft_k.");
    return es_create(ES_INVALID_ARGUMENT, "ft_k.");
  }
  if (has_nul(path, len)) return es_create(ES_NO_CODE, "%s", kNulInSpec);
  rope* p = text(path, len);
  u64 es = 0;
  switch (type) {
    case FT_DIRECTORY:
      // An existing directory is an error at this point. file_create_directory_path recognises its
      // code and decides whether that is acceptable.
      if (hx_sys_mkdir(rope_cstr(p), 0777) != 0)
        es = es_create_errno("Error creating directory \"%s\".", rope_cstr(p));
      break;
    case FT_FILE: {
      // Creating a missing file is a mutating operation; an existing one is
      // left as it is.
      const bool seen = hx_crash_seam_armed() && hx_crash_seam_ino_of_path(rope_cstr(p)) == 0;
      // The seam is asked before the open, and just for a path that does not exist yet. If it
      // answers with an errno, the open is not made and the failure is reported as if the system
      // had given it.
      int err = seen ? hx_crash_seam_enter(HX_SEAM_CREATE, 0, nullptr) : 0;
      int fd = err != 0 ? (errno = err, -1)
                        : hx_sys_open(rope_cstr(p), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0 && seen)
        hx_crash_seam_record(HX_SEAM_CREATE, hx_crash_seam_ino_of_fd(fd), 0, 0, rope_cstr(p),
                             nullptr, nullptr);
      if (fd < 0) {
        es = errno_text_error(errno, "Could not create file. Error was \"%s\".",
                              "Unspecified error creating file.");
      } else {
        errno = 0;
        if (close(fd) != 0)
          es = errno_text_error(errno, "Could not close created file. Error was \"%s\".",
                                "Unspecified error closing created file.");
      }
      break;
    }
    case FT_SYMLINK:
      es = es_create(ES_NO_CODE, "The creation of symbolic links is not yet supported.");
      break;
    case FT_VOLATILE:
      es = es_create(ES_NO_CODE, "The creation of volatile files is not supported.");
      break;
    case FT_SOCKET:
      es = es_create(ES_NO_CODE, "The creation of sockets is not supported.");
      break;
    default:
      HX_FAIL("ft_k (case).");
      es = es_create(ES_INVALID_ARGUMENT, "ft_k (case).");
  }
  rope_destroy(p);
  return es;
}

u64 file_create_directory_path(const rope* path) {
  hx_file_path abs;
  hx_file_path_init(&abs, rope_cstr(path));
  hx_file_path_make_absolute(&abs);
  const char* a = hx_file_path_get_string(&abs);
  u64 n = hx_file_path_get_length(&abs);
  u64 es = 0;
  // The absolute form is checked before any disk access, so a malformed path creates no part of
  // itself.
  const char* refusal = dirpath_validate_absolute(a, n);
  bool exists = false;
  if (refusal != nullptr) {
    es = es_create(ES_NO_CODE, "Invalid directory specification \"%s\". %s", a, refusal);
  } else if ((es = file_directory_exists(rope_cstr(path), &exists)) != 0 || exists) {
    // An error of the test, or nothing to do.
  } else {
    bool any = false;
    // Starts at 1 to pass over the root's slash and stops at each later one. For "/a/b/" the
    // prefixes are "/a/" and "/a/b/", so a parent exists before its child is made. Directories
    // made before a failure are kept.
    for (u64 i = 1; i < n && es == 0; i++) {
      if (a[i] != '/') continue;
      any = true;
      rope* prefix = rope_create_bytes(a, i + 1);
      bool here = false;
      es = file_directory_exists(rope_cstr(prefix), &here);
      if (es != 0) {
        es_add(es, "Unable to create directory \"%s\".", a);
      } else if (!here) {
        es = file_create_object(rope_cstr(prefix), rope_length(prefix), FT_DIRECTORY);
        // Someone else made it meanwhile: what was wanted exists.
        if (es != 0 && es_code(es) == ES_ALREADY_EXISTS) {
          bool now = false;
          // "Already exists" is also the answer when a regular file has that name, so the path is
          // tested again as a directory. If it is none, the creation error stands.
          u64 again = file_directory_exists(rope_cstr(prefix), &now);
          if (again == 0 && now) {
            es_free(es);
            es = 0;
          } else if (again != 0) {
            // The error from creating is the one reported. The one from the second test is
            // dropped, but it still has to be released.
            es_free(again);
          }
        }
      }
      rope_destroy(prefix);
    }
    // No slash after the first means the loop tried no prefix, so success here would claim a
    // directory that was not made.
    if (es == 0 && !any) es = es_create(ES_NO_CODE, "Missing root directory \"%s\".", a);
  }
  hx_file_path_finalise(&abs);
  return es;
}

u64 file_create_allocated(const char* path, u64 size, u8 type, bool expand, u32 reserved,
                          bool zero_data) {
  (void)reserved;
  if (type != FT_DIRECTORY && type != FT_FILE) {
    HX_FAIL("Invalid file type found.");
    return es_create(ES_INVALID_ARGUMENT, "Invalid file type found.");
  }
  // Zeroing makes sense just for a file extended to its size: one left empty has no bytes to zero.
  if (zero_data && !expand) {
    HX_FAIL("zero_data TRUE but expand_file FALSE.");
    return es_create(ES_INVALID_ARGUMENT, "zero_data TRUE but expand_file FALSE.");
  }
  u64 es = file_create_sized(path, size, expand);
  if (es != 0) es_add(es, "Creation and Allocation of file \"%s\" failed.", path);
  return es;
}

// Makes all the files or, as far as the roll-back succeeds, none. On success *total is the sum of
// the sizes. On failure it is the sum of those made before the failing one: sizes 10, 20 and 30
// with the third failing give 30. An empty list leaves *total untouched.
u64 file_create_allocated_many(file_alloc_element* list, u64 count, bool expand, u64* total) {
  if (count == 0) return 0;
  const char* first = rope_cstr(list[0].path);
  const char* slash = std::strrchr(first, '/');
  if (slash == nullptr) HX_FAIL("Empty pathname found.");
  u64 sum = 0;
  for (u64 i = 0; i < count; i++) {
    // Not extended, a file is made ahead of its content: empty, with its
    // space asked for.
    u64 es = expand ? file_create_allocated(rope_cstr(list[i].path), list[i].size, list[i].type,
                                            true, 1, false)
                    : file_create_reserved(rope_cstr(list[i].path), list[i].size);
    // file_create_allocated adds this same message itself, so it is added here for the reserving
    // branch alone.
    if (es != 0 && !expand)
      es_add(es, "Creation and Allocation of file \"%s\" failed.", rope_cstr(list[i].path));
    if (es != 0) {
      // The elements are all regular files, whatever their type says, so the
      // roll-back removes them as files.
      for (u64 j = i; j > 0; j--) {
        u64 del =
            file_delete_object(rope_cstr(list[j - 1].path), rope_length(list[j - 1].path), FT_FILE);
        // A failed removal is dropped, so that the caller gets the error that caused the
        // roll-back.
        if (del != 0) es_free(del);
      }
      es_add(es, "Bulk file allocation failed.");
      if (total != nullptr) *total = sum;
      return es;
    }
    sum += list[i].size;
  }
  if (total != nullptr) *total = sum;
  return 0;
}

// ------------------------------------------------------------ deleting

u64 file_delete_object(const char* path, u64 len, u8 type) {
  while (len > 1 && path[len - 1] == '/') len--;
  if (!ft_is_valid(type)) {
    HX_FAIL("ft_k.");
    return es_create(ES_INVALID_ARGUMENT, "ft_k.");
  }
  if (has_nul(path, len)) return es_create(ES_NO_CODE, "%s", kNulInSpec);
  // Built from the length already cut back past trailing slashes, while a path of "/" alone keeps
  // its one character.
  rope* p = text(path, len);
  u64 es = 0;
  const bool seen = hx_crash_seam_armed();
  int err = seen ? hx_crash_seam_enter(HX_SEAM_DELETE, 0, nullptr) : 0;
  // An injected errno ends the operation before anything on disk is touched.
  if (err != 0) {
    es = es_create_os(err, "Error deleting file \"%s\".", rope_cstr(p));
  } else if (type == FT_DIRECTORY) {
    // A directory goes together with everything in it, whereas the other types take the single
    // remove call below.
    es = delete_tree(rope_cstr(p));
  } else if (retry([&] { return remove(rope_cstr(p)); }) != 0) {
    es = es_create_errno("Error deleting file \"%s\".", rope_cstr(p));
  }
  if (seen && err == 0)
    hx_crash_seam_record(HX_SEAM_DELETE, 0, 0, 0, rope_cstr(p), nullptr, nullptr);
  rope_destroy(p);
  return es;
}

void file_delete_allocated_range(file_alloc_element* list, i64 first, u64 count) {
  // With first 2 and count 3 the range is 4 down to 2. A count of 0 at first 0 gives -1 and raises
  // the assertion, which is why file_delete_allocated_many returns early on an empty range.
  i64 last = first + static_cast<i64>(count) - 1;
  if (last < 0) {
    HX_FAIL("Too many elements.");
    return;
  }
  for (i64 i = last; i >= first; i--) {
    u64 es = file_delete_object(rope_cstr(list[i].path), rope_length(list[i].path), list[i].type);
    // Clean-up goes on past a failure: each element is tried, and the caller is not told which
    // ones remain.
    if (es != 0) es_free(es);
  }
}

void file_delete_allocated_many(file_alloc_element* list, i64 first, u64 count) {
  if (count == 0) return;
  file_delete_allocated_range(list, first, count);
}

// ------------------------------------------------------------ copying

u64 file_copy(const char* src, u64 srclen, const char* dst, u64 dstlen) {
  if (has_nul(src, srclen)) return es_create(ES_NO_CODE, "Source filename contains a nul.");
  if (has_nul(dst, dstlen)) return es_create(ES_NO_CODE, "Destination filename contains a nul.");
  rope* s = text(src, srclen);
  rope* d = text(dst, dstlen);
  u64 es = 0;
  // Unlike the tree copy, this follows a symbolic link given as the source and copies what it
  // points to.
  int in = hx_sys_open(rope_cstr(s), O_RDONLY | O_CLOEXEC, 0);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) {
    es = es_create_errno("Error opening file \"%s\".", rope_cstr(s));
    // The condition above is also true when the open worked and fstat failed, and then the
    // descriptor is still to be closed.
    if (in >= 0) close(in);
  } else {
    // The whole copy is one operation of the crash seam, recorded as the
    // create (or emptying) of the destination and its writes.
    const bool seen = hx_crash_seam_armed();
    // Must be asked before the open below, which creates a missing destination and would make both
    // cases look alike. The answer chooses between a recorded create and a recorded emptying.
    const bool existed = seen && hx_crash_seam_ino_of_path(rope_cstr(d)) != 0;
    int err =
        seen ? hx_crash_seam_enter(existed ? HX_SEAM_SET_LENGTH : HX_SEAM_CREATE, 0, nullptr) : 0;
    int out = err != 0 ? (errno = err, -1)
                       : hx_sys_open(rope_cstr(d), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                     st.st_mode & 0777);
    u64 ino = 0;
    if (out >= 0 && seen) {
      ino = hx_crash_seam_ino_of_fd(out);
      hx_crash_seam_record(existed ? HX_SEAM_SET_LENGTH : HX_SEAM_CREATE, ino, 0, 0,
                           existed ? nullptr : rope_cstr(d), nullptr, nullptr);
    }
    if (out < 0) {
      es = es_create_errno("Error opening file \"%s\".", rope_cstr(d));
    } else {
      // ino is still 0 when the seam is not armed, and copy_bytes then records nothing.
      es = copy_bytes(in, out, rope_cstr(s), rope_cstr(d), ino);
      es = es_merge(es, close_checked(out, rope_cstr(d), "destination"));
    }
    es = es_merge(es, close_checked(in, rope_cstr(s), "source"));
  }
  rope_destroy(s);
  rope_destroy(d);
  return es;
}

u64 file_copy_tree(const char* src, u64 srclen, const char* dst, u64 dstlen) {
  while (srclen > 1 && src[srclen - 1] == '/') srclen--;
  while (dstlen > 1 && dst[dstlen - 1] == '/') dstlen--;
  if (has_nul(src, srclen)) return es_create(ES_NO_CODE, "Source filename contains a nul.");
  if (has_nul(dst, dstlen)) return es_create(ES_NO_CODE, "Destination filename contains a nul.");
  rope* s = text(src, srclen);
  rope* d = text(dst, dstlen);
  u64 es = 0;
  bool exists = false;
  // Case is ignored, so "/Data" and "/data" count as the same path. This is a comparison of text;
  // links and nesting are dealt with by destination_inside_source further down.
  if (srclen == dstlen && strncasecmp(rope_cstr(s), rope_cstr(d), srclen) == 0) {
    es = es_create(ES_NO_CODE, "Can't copy %s to itself", rope_cstr(s));
  } else if ((es = file_directory_exists(rope_cstr(s), &exists)) != 0) {
  } else if (!exists) {
    es = es_create(ES_NOT_FOUND, "Source path %s does not exist.", rope_cstr(s));
  } else if ((es = file_directory_exists(rope_cstr(d), &exists)) != 0) {
  } else if (exists) {
    es = es_create(ES_ALREADY_EXISTS, "Destination path %s already exists.", rope_cstr(d));
  } else if (destination_inside_source(rope_cstr(s), rope_cstr(d))) {
    // Copying into its own subtree would copy what it creates, without end.
    es = es_create(ES_NO_CODE, "Can't copy %s to itself", rope_cstr(s));
  }
  // The chain above stops at the first objection. Nothing has been created by then, so releasing
  // the two ropes is all the clean-up needed.
  if (es != 0) {
    rope_destroy(s);
    rope_destroy(d);
    return es;
  }
  rope_append_char(s, '/');
  rope_append_char(d, '/');
  // c holds the same two ropes and not copies, so the '/' taken off d and put back below also
  // changes what c sees.
  CopyTree c{s, d, dirpath_create()};
  dirpath_set_root(c.d, "/", 1);
  dirread* r = dirread_create();
  // The source is opened before the destination is made, so an unreadable source leaves nothing
  // behind.
  es = dirread_open(r, rope_cstr(s), rope_length(s));
  if (es == 0) {
    es = file_create_object(rope_cstr(d), rope_length(d) - 1, FT_DIRECTORY);
    if (es == 0) {
      // The slash has to go for this open: with a trailing '/' the system would follow a link in
      // spite of O_NOFOLLOW. It is put back at once, since the paths built through c rely on it.
      rope_truncate(d, rope_length(d) - 1);
      int dst_fd = hx_sys_open(rope_cstr(d), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      rope_append_char(d, '/');
      if (dst_fd < 0) {
        es = es_create_errno("Error opening directory \"%s\".", rope_cstr(d));
      } else {
        es = copy_level(c, r, dst_fd);
        close(dst_fd);
      }
      // This call made the destination, so on failure it removes the partial tree. An error from
      // the removal is merged with the one that stopped the copy.
      if (es != 0) {
        u64 del = file_delete_object(rope_cstr(d), rope_length(d), FT_DIRECTORY);
        es = es_merge(es, del);
      }
    }
    es = es_merge(es, dirread_close(r));
  }
  dirread_destroy(r);
  dirpath_destroy(c.d);
  rope_destroy(s);
  rope_destroy(d);
  return es;
}

// ------------------------------------------------------------ renaming

u64 file_rename(const char* old_path, u64 oldlen, const char* new_path, u64 newlen, u8 type) {
  if (!ft_is_valid(type)) {
    HX_FAIL("ft_k.");
    return es_create(ES_INVALID_ARGUMENT, "ft_k.");
  }
  // Renaming a path to itself succeeds without a system call, and so whether or not the path
  // exists.
  if (oldlen == newlen && std::memcmp(old_path, new_path, oldlen) == 0) return 0;
  // Made before the NUL checks, because the message added at the end names both paths on every
  // error.
  rope* o = text(old_path, oldlen);
  rope* n = text(new_path, newlen);
  u64 es = 0;
  if (has_nul(old_path, oldlen)) {
    es = es_create(ES_NO_CODE, "%s file specification contains a NUL (0) byte.", "Old");
  } else if (has_nul(new_path, newlen)) {
    es = es_create(ES_NO_CODE, "%s file specification contains a NUL (0) byte.", "New");
  } else if (type == FT_DIRECTORY || type == FT_FILE) {
    const bool seen = hx_crash_seam_armed();
    int injected = seen ? hx_crash_seam_enter(HX_SEAM_RENAME, 0, nullptr) : 0;
    int rc = injected != 0                           ? (errno = injected, -1)
             : (test_faults & FILE_TREE_FAULT_EXDEV) ? (errno = EXDEV, -1)
                                                     : hx_sys_rename(rope_cstr(o), rope_cstr(n));
    // Kept at once: the seam calls that follow may change errno, and the choice of fallback
    // depends on it.
    int err = errno;
    if (injected != 0) err = injected;
    if (rc == 0 && seen)
      hx_crash_seam_record(HX_SEAM_RENAME, hx_crash_seam_ino_of_path(rope_cstr(n)), 0, 0,
                           rope_cstr(o), rope_cstr(n), nullptr);
    if (rc == 0) {
    } else if (err == EXDEV && type == FT_FILE) {
      // rename cannot cross file systems, so a regular file is copied and then deleted instead. A
      // directory gets the EXDEV error.
      es = move_across(rope_cstr(o), rope_cstr(n));
    } else if (err == 0 && type == FT_FILE) {
      es = es_create(ES_NO_CODE, "Rename %s system call failed.", ft_name(type));
    } else {
      es = es_create_os(err, "Rename %s system call failed.", ft_name(type));
    }
  } else if (type == FT_SYMLINK) {
    es = es_create(ES_NO_CODE, "The renaming of symbolic links is not yet supported.");
  } else if (type == FT_VOLATILE) {
    es = es_create(ES_NO_CODE, "The renaming of volatile files is not supported.");
  } else if (type == FT_SOCKET) {
    es = es_create(ES_NO_CODE, "The renaming of sockets is not supported.");
  } else {
    HX_FAIL("Invalid file type for ft_k (case).");
  }
  if (es != 0)
    es_add(es, "Error renaming %s \"%s\" to \"%s\".", ft_name(type), rope_cstr(o), rope_cstr(n));
  rope_destroy(o);
  rope_destroy(n);
  return es;
}

u64 file_rename_open(file_object* f, const char* new_path) {
  // The rename works by path, so the object must stand for a regular file; pipes, sockets and
  // consoles are refused.
  if (file_get_type(f) != FT_FILE) return es_create(ES_NOT_SUPPORTED, "Cannot rename non-file.");
  const char* old_path = file_get_name(f);
  u64 es = file_rename(old_path, std::strlen(old_path), new_path, std::strlen(new_path), FT_FILE);
  // The stored name changes after the rename has succeeded, so on failure the object still names
  // its old path.
  if (es == 0) file_set_name(f, new_path);
  return es;
}

// ------------------------------------------------------------ sizes of trees

u64 file_tree_size(dirpath* d, log_object* lg, u64* total) {
  *total = 0;
  return sum_tree(d, lg, SumKind::size, total);
}

// Usage of the whole tree with the top directory's own blocks. *total is added to and not set, so
// the caller gives it a start value. From 0, a top directory of 8 blocks holding one 100-byte file
// gives 4096 + 100 = 4196.
u64 file_tree_usage_total(dirpath* d, log_object* lg, u64* total) {
  rope* t = dirpath_text(d);
  struct stat st;
  u64 es = file_stat_path(rope_cstr(t), rope_length(t), false, &st);
  rope_destroy(t);
  if (es != 0) return es;
  *total += static_cast<u64>(st.st_blocks) * 512;
  return file_tree_usage(d, lg, total);
}

// Adds to *total as well, unlike file_tree_size, which starts from 0.
u64 file_tree_usage(dirpath* d, log_object* lg, u64* total) {
  return sum_tree(d, lg, SumKind::usage, total);
}

// Joins root, the position of d below its own root, and name. With the root "/t/", d one level
// down in "a" and the name "f", the result is "/t/a/f". A null name gives the directory itself.
// out is cleared first, so it must not be the same rope as root or name.
void file_tree_path(const rope* root, const dirpath* d, const rope* name, rope* out) {
  rope_clear(out);
  rope_append_rope(out, root);
  rope* rel = rope_create(nullptr);
  dirpath_get_relative_text(d, rel);
  rope_append_rope(out, rel);
  rope_destroy(rel);
  if (name != nullptr) rope_append_rope(out, name);
}

// Replaces the whole set and does not add to it. The faults stay on for each later call until this
// is called with 0.
void file_tree_set_test_faults(u32 faults) { test_faults = faults; }
