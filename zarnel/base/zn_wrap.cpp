/*
 * Places a layer of wrappers between Zarnel and Halvex's calls for files, threads, locks, memory
 * and disk bitmaps. A typical wrapper makes the Halvex call, adds its work to optional statistics,
 * and passes a failure through zn_wrap_set_error_number, which replaces the Halvex code with a
 * Zarnel one but keeps the messages. A test for a particular Halvex code therefore has to come
 * before that step. Errors are u64 stacks, with 0 for success, and a stack that is not passed on
 * has to be freed. Replacing a file goes through a temporary that is written, synced and renamed,
 * in that order. Process-wide flags let tests make the creators or the rename fail.
 */
#include "zarnel/base/zn_wrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_hash_thread.h"
#include "halvex/datapath/hx_rw_thread.h"
#include "halvex/disk/hx_dirread.h"
#include "halvex/disk/hx_disk_bitmap.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_iostat.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_pid_file.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_huge_pool.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_mutex_space.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_shared_memory.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"

namespace {

constexpr u64 kMiB = u64{1} << 20;
constexpr const char* kResourcesText = "Out of memory or other system resources.";

// Read at the start of the thread and lock creators below. While it is set they fail as if the
// system had run out of resources, without calling Halvex.
std::atomic<bool> g_creators_fail{false};
std::atomic<bool> g_replace_fail{false};
// Atomic, so that two threads replacing files at the same moment draw different numbers for their
// temporaries.
std::atomic<u64> g_replace_serial{0};

// Counting is optional: a wrapper used outside a pool has no statistics.
void count(zn_statistics* s, log_object* log, u32 id, i64 amount) {
  if (s != nullptr) zn_statistics_add(s, log, id, amount);
}

// Bytes a call reported; a failed call may report all ones.
i64 reported(u64 bytes) { return bytes == ~u64{0} ? 0 : static_cast<i64>(bytes); }

// The constructor wrappers turn a failure into 10009, keeping Halvex's text.
u64 creation_failed(u64 es) {
  if (es != 0) es_set_code(es, ZN_ERROR_OUT_OF_SYSTEM_RESOURCES);
  return es;
}

// Builds a stack of two messages: the general text first, then the object that could not be made.
u64 resources_error(const char* what) {
  u64 es = es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "%s", kResourcesText);
  es_add(es, "%s", what);
  return es;
}

// The open without the rule: read-at must see Halvex's "not found".
u64 open_raw(zn_statistics* s, log_object* log, const char* path, u64 flags, file_object** out) {
  u64 es = hx_io_open_file(nullptr, log, 0, path, flags, out);
  if (es != 0) {
    // Added for creations alone; a failed plain open carries just what Halvex reported.
    if ((flags & FILE_CREATE) != 0) es_add(es, "Error creating file \"%s\".", path);
    return es;
  }
  // Only an open that worked is counted here, whereas several wrappers below count theirs before
  // the outcome is known.
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  return 0;
}

}  // namespace

// Changes the code in place and returns the same stack, so it can wrap a call in a return
// statement; 0 passes through. It expects a stack that still carries a Halvex code: one that was
// already re-coded is matched again by its new number and, if no case fits, ends as an I/O error.
u64 zn_wrap_set_error_number(u64 es, u32 critical) {
  if (es == 0) return 0;
  u32 code = 0;
  switch (es_code(es)) {
    case ES_OUT_OF_SPACE:
      // The critical argument says whose disk it is: a full disk gives ZN_ERROR_STORE_DISK_FULL
      // when it is nonzero and ZN_ERROR_FILE_DISK_FULL when it is 0.
      code = critical != 0 ? ZN_ERROR_STORE_DISK_FULL : ZN_ERROR_FILE_DISK_FULL;
      break;
    case ES_OUT_OF_RESOURCES:
      code = ZN_ERROR_OUT_OF_SYSTEM_RESOURCES;
      break;
    case ES_DATA_CORRUPTION:
      code = ZN_ERROR_CORRUPTION;
      break;
    default:
      // Not found and already exists land here too, so callers that need to tell them apart look
      // at the code beforehand.
      code = critical != 0 ? ZN_ERROR_STORE_IO : ZN_ERROR_FILE_IO;
      break;
  }
  es_set_code(es, code);
  return es;
}

// ------------------------------------------------------------ files

u64 zn_wrap_file_open(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                      u64 flags, file_object** out) {
  const u64 es = open_raw(s, log, path, flags, out);
  // An exclusive creation that meets an existing file is an answer the caller asked for. It gets a
  // code of its own, because the rule would turn it into a general I/O error.
  if (es != 0 && (flags & FILE_EXCL) && es_code(es) == ES_ALREADY_EXISTS) {
    es_set_code(es, ZN_ERROR_EXISTS);
    return es;
  }
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_dir_sync(zn_statistics* s, log_object* log, u64, u32 critical, const char* path) {
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  return zn_wrap_set_error_number(file_sync_directory(path), critical);
}

// A failed read is counted like a good one.
u64 zn_wrap_file_read(zn_statistics* s, log_object* log, u64, u32 critical, file_object* f,
                      u8* buffer, u64 n, u64* got) {
  *got = 0;
  const u64 es = file_read(f, buffer, n, got);
  count(s, log, ZN_STAT_READ_COUNT, 1);
  // A failed call may leave all ones in *got. As an i64 that is -1 and would lower the byte
  // counter, so reported() turns it into 0.
  count(s, log, ZN_STAT_READ_BYTES, reported(*got));
  return zn_wrap_set_error_number(es, critical);
}

// The line number is used for nothing but the message, so the caller has to keep the count. The
// bytes are taken from the rope after the call, whether or not the read failed.
u64 zn_wrap_file_read_line(zn_statistics* s, log_object* log, u64, u32 critical, file_object* f,
                           u64 line_number, rope* line, u64 maximum) {
  u64 es = file_read_line(f, line, maximum);
  count(s, log, ZN_STAT_READ_COUNT, 1);
  count(s, log, ZN_STAT_READ_BYTES, static_cast<i64>(rope_length(line)));
  if (es != 0) {
    es_add(es, "Maximum line length reached (%lu) on line %lu.", maximum, line_number);
    es_add(es, "Error reading from file \"%s\".", file_get_name(f));
  }
  return zn_wrap_set_error_number(es, critical);
}

// Reads in pieces of 64 KiB and appends them to the rope. A limit of 0 means no limit; otherwise
// reading stops after that many bytes, and a longer file is not an error. What was appended before
// a failure stays in the rope.
u64 zn_wrap_file_read_whole(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                            u64 limit, rope* data) {
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  file_object* f = nullptr;
  u64 es = file_open(&f, path, FILE_RDONLY | FILE_BINARY);
  u64 total = 0;
  if (es == 0) {
    u8 chunk[65536];
    for (;;) {
      u64 want = sizeof chunk;
      // Cuts the last request to what the limit leaves. With a limit of 100000 and full reads, the
      // first asks for 65536 and the second for 34464; after that nothing is wanted and the loop
      // ends.
      if (limit != 0 && limit - total < want) want = limit - total;
      if (want == 0) break;
      u64 got = 0;
      es = file_read(f, chunk, want, &got);
      // A successful read of no bytes marks the end of the file.
      if (es != 0 || got == 0) break;
      rope_append_bytes(data, chunk, got);
      total += got;
    }
    // The file is closed after a failed read as well, and a failure of the close is merged into
    // the result.
    es = es_merge(es, file_close(f));
  }
  count(s, log, ZN_STAT_READ_BYTES, static_cast<i64>(total));
  // The read count is reckoned from the size and not from the calls made: 2.5 MiB counts as 3, and
  // an empty or unreadable file as 1.
  count(s, log, ZN_STAT_READ_COUNT, static_cast<i64>(total / kMiB + 1));
  return zn_wrap_set_error_number(es, critical);
}

// A missing file still returns an error here, and *missing tells the caller why. The flag has to
// be set before the rule replaces ES_NOT_FOUND.
u64 zn_wrap_file_load(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                      u64 limit, u8* buffer, u64* length, bool* missing) {
  *length = 0;
  *missing = false;
  iostat io;
  iostat_initialise(&io);
  const u64 es =
      hx_io_load_file(&io, log, 0, path, FILE_RDONLY | FILE_BINARY, buffer, limit, length);
  if (es == 0) {
    // The I/O counters reach the statistics only after a successful load.
    if (s != nullptr) zn_statistics_add_file_counters(s, log, &io);
  } else {
    *missing = es_code(es) == ES_NOT_FOUND;
  }
  iostat_finalise(&io);
  return zn_wrap_set_error_number(es, critical);
}

// Reads one piece at an offset and treats a missing or too short file as success with a warning,
// so the caller has to compare *got with length. If the file has 100 bytes, reading 50 from offset
// 80 can bring at most 20.
u64 zn_wrap_file_read_at(zn_statistics* s, log_object* log, u64 context, u32 critical,
                         const char* path, u64 offset, u64 length, u64 flags, u8* buffer,
                         u64* got) {
  *got = 0;
  file_object* f = nullptr;
  u64 es = open_raw(s, log, path, flags | FILE_RDONLY | FILE_BINARY, &f);
  if (es != 0) {
    if (es_code(es) == ES_NOT_FOUND) {
      if (log != nullptr) {
        log_printf(log, LOG_WARNING, __FILE__, "", __LINE__, "File \"%s\" is missing.", path);
      }
      // The missing file is reported as success with *got at 0, so its error stack ends here.
      es_free(es);
      return 0;
    }
    // Re-coded here and once more below, as every failure of this wrapper.
    return zn_wrap_set_error_number(zn_wrap_set_error_number(es, critical), critical);
  }
  // A newly opened file stands at its start, so offset 0 needs no seek and adds none to the
  // statistics.
  if (offset != 0) {
    es = zn_wrap_file_seek(s, log, context, critical, f, static_cast<i64>(offset), 0);
  }
  if (es == 0) {
    es = zn_wrap_file_read(s, log, context, critical, f, buffer, length, got);
    if (es == 0 && *got < length && log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, "", __LINE__, "File \"%s\" is truncated.", path);
    }
  }
  // The file is closed whatever happened before. A failure of the seek or the read was re-coded
  // inside its own wrapper and meets the rule again below.
  es = es_merge(es, hx_io_close_file(log, 0, f));
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_file_read_buffer(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                             u64 flags, u8* buffer, u64 capacity, u64* got) {
  *got = 0;
  file_object* f = nullptr;
  u64 es = open_raw(s, log, path, flags | FILE_RDONLY | FILE_BINARY, &f);
  // A missing file is an error here, unlike in zn_wrap_file_read_at.
  if (es != 0) return zn_wrap_set_error_number(es, critical);
  // A read may come back short before the end (a direct read the file
  // system cut): go on until a read brings nothing. The rule is applied
  // once, at the end, so Halvex's code is what it re-codes.
  while (*got < capacity) {
    u64 n = 0;
    es = file_read(f, buffer + *got, capacity - *got, &n);
    count(s, log, ZN_STAT_READ_COUNT, 1);
    count(s, log, ZN_STAT_READ_BYTES, reported(n));
    // Without the test for no bytes, a file shorter than the capacity would keep the loop running
    // for ever. That last empty read is counted too. A buffer that fills exactly ends the loop
    // without another read, so success does not tell whether the file goes on.
    if (es != 0 || n == 0) break;
    *got += n;
  }
  es = es_merge(es, hx_io_close_file(log, 0, f));
  return zn_wrap_set_error_number(es, critical);
}

// Recognises a missing file both before and after re-coding: first by Halvex's code, then by the
// system's message.
bool zn_wrap_error_is_not_found(u64 es) {
  if (es == 0) return false;
  if (es_code(es) == ES_NOT_FOUND) return true;
  // Re-coding keeps the messages, and callers add lines of their own: the
  // system's text is one of them.
  const std::string not_found = std::string(hx_errno_text(ENOENT)) + ".";
  // Compares whole messages, so a longer line that merely contains the text does not match. This
  // relies on the system's text standing in the stack as its own entry with a full stop added.
  for (u64 i = 0; i < es_count(es); i++)
    if (not_found == es_message(es, i)) return true;
  return false;
}

u64 zn_wrap_file_seek(zn_statistics* s, log_object* log, u64, u32 critical, file_object* f,
                      i64 offset, u32 whence) {
  count(s, log, ZN_STAT_SEEK_COUNT, 1);
  return zn_wrap_set_error_number(file_seek(f, offset, whence), critical);
}

u64 zn_wrap_file_truncate(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                          u64 length) {
  count(s, log, ZN_STAT_TRUNCATE_COUNT, 1);
  return zn_wrap_set_error_number(file_truncate_path(path, length), critical);
}

u64 zn_wrap_file_write(zn_statistics* s, log_object* log, u64, u32 critical, file_object* f,
                       const void* data, u64 n) {
  u64 written = 0;
  const u64 es = file_write(f, data, n, &written);
  count(s, log, ZN_STAT_WRITE_COUNT, 1);
  count(s, log, ZN_STAT_WRITE_BYTES, reported(written));
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_file_write_line(zn_statistics* s, log_object* log, u64, u32 critical, file_object* f,
                            const char* text) {
  const u64 es = file_write_line(f, true, text);
  count(s, log, ZN_STAT_WRITE_COUNT, 1);
  // Counts the length of the text handed in, not what reached the file, so a failed write counts
  // in full and only the text itself is included.
  count(s, log, ZN_STAT_WRITE_BYTES, static_cast<i64>(std::strlen(text)));
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_file_write_whole(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                             u64 flags, const u8* data, u64 length, u64* written) {
  u64 done = 0;
  const u64 es = file_write_path(path, flags, true, data, length, &done);
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  count(s, log, ZN_STAT_WRITE_COUNT, 1);
  count(s, log, ZN_STAT_WRITE_BYTES, reported(done));
  // Callers with no interest in the number of bytes may pass null.
  if (written != nullptr) *written = done;
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_file_exists(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                        bool* exists) {
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  return zn_wrap_set_error_number(file_exists(path, exists), critical);
}

// Returns Halvex's code unchanged: the rule is not applied here, so the critical argument has no
// name.
u64 zn_wrap_file_get_type(zn_statistics* s, log_object* log, u64, u32, const char* path,
                          bool follow, u8* type) {
  count(s, log, ZN_STAT_OPEN_COUNT, 2);
  return file_get_type(path, std::strlen(path), follow, type);
}

u64 zn_wrap_file_copy(zn_statistics* s, log_object* log, u64, u32 critical, const char* source,
                      const char* target) {
  count(s, log, ZN_STAT_OPEN_COUNT, 2);
  // A target that can already be opened is about to be overwritten, which counts as a deletion.
  // The test has to come before the copy, since afterwards the target exists in either case.
  if (file_can_open(target)) count(s, log, ZN_STAT_DELETE_COUNT, 1);
  return zn_wrap_set_error_number(
      file_copy(source, std::strlen(source), target, std::strlen(target)), critical);
}

namespace {

// Beside the target, so the rename stays within one file system and
// directory; unique within the process, and O_EXCL refuses a stray one.
std::string replace_temporary_name(const char* target) {
  // For the target "/a/list", process 42 and the first number, this gives "/a/list.tmp42.0".
  return std::string(target) + ".tmp" + std::to_string(static_cast<u64>(getpid())) + "." +
         std::to_string(g_replace_serial.fetch_add(1));
}

// Gives "a/b" for "a/b/c" and "." for a bare name. A file directly under the root needs its own
// case, because the part before its slash is empty.
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// The temporary is complete and synced; rename it over the target and make
// the rename itself durable. Removes the temporary on failure.
u64 replace_finish(const std::string& temporary, const char* target, bool target_existed,
                   mode_t target_mode) {
  u64 es = 0;
  // The rename puts the temporary in the target's place, mode included, so the old mode has to be
  // copied over first. The mask 07777 keeps the permission bits and drops the file type that
  // st_mode also holds.
  if (target_existed && chmod(temporary.c_str(), target_mode & 07777) != 0) {
    es = es_create_errno("Error setting the mode of \"%s\".", temporary.c_str());
  }
  // Lets a test fail at the last moment before the target changes: the temporary is complete, and
  // the old target is still in place.
  if (es == 0 && g_replace_fail.load()) {
    es = es_create(ES_FAILURE_POINT, "Injected failure before rename of \"%s\".", target);
  }
  if (es == 0) {
    es = file_rename(temporary.c_str(), temporary.size(), target, std::strlen(target), FT_FILE);
    if (es != 0)
      es_add(es, "Error renaming file from \"%s\" to \"%s\".", temporary.c_str(), target);
  }
  // Up to here the target has not been replaced. The stack of a failed clean-up is freed, so the
  // caller gets the first cause.
  if (es != 0) {
    const u64 gone = file_delete_object(temporary.c_str(), temporary.size(), FT_FILE);
    if (gone != 0) es_free(gone);
    return es;
  }
  // The new content is already in place at this point. A failure here is returned although the
  // target has changed, and the old content cannot be brought back.
  return file_sync_directory(directory_of(target).c_str());
}

// The first of two outcomes that failed; the later stack is freed when
// an earlier failure stands (a close after a failed write).
u64 first_failure(u64 es, u64 later) {
  if (es == 0) return later;
  if (later != 0) es_free(later);
  return es;
}

}  // namespace

// Writes the data to a temporary, syncs and closes it, and leaves the rename to replace_finish. A
// reader of the path finds either the old content or the complete new one, not a half-written
// file.
u64 zn_wrap_file_replace(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                         u64 flags, const u8* data, u64 length, u64* written) {
  struct stat before {};
  // Taken before anything is written, so that the old mode is known later; before.st_mode is used
  // only when existed is true.
  const bool existed = file_stat(path, true, &before);
  const std::string temporary = replace_temporary_name(path);
  u64 done = 0;
  file_object* f = nullptr;
  // Of the caller's flags just text or binary is kept; the rest is fixed here. When this open
  // fails nothing is deleted, since a file already bearing that name would not belong to this
  // call.
  u64 es = file_open(&f, temporary.c_str(),
                     (flags & (FILE_TEXT | FILE_BINARY)) | FILE_WRONLY | FILE_CREATE | FILE_EXCL |
                         FILE_UNBUFFERED);
  if (es == 0) {
    es = file_write(f, data, length, &done);
    // The sync has to come before the rename. Otherwise a crash could leave the new name on disk
    // while its content is still missing.
    if (es == 0) es = file_sync(f);
    // The file is closed even after a failed write, and the write's error wins over one from the
    // close.
    es = first_failure(es, file_close(f));
    if (es != 0) {
      const u64 gone = file_delete_object(temporary.c_str(), temporary.size(), FT_FILE);
      if (gone != 0) es_free(gone);
    } else {
      es = replace_finish(temporary, path, existed, before.st_mode);
    }
  }
  // The statistics are raised on failure too, including when the temporary could not even be
  // opened.
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  count(s, log, ZN_STAT_WRITE_COUNT, 1);
  count(s, log, ZN_STAT_WRITE_BYTES, reported(done));
  if (written != nullptr) *written = reported(done);
  return zn_wrap_set_error_number(es, critical);
}

// Works like zn_wrap_file_replace, with the content copied from another file: the copy goes to a
// temporary beside the target, which is then synced and renamed.
u64 zn_wrap_file_replace_copy(zn_statistics* s, log_object* log, u64, u32 critical,
                              const char* source, const char* target) {
  // Two opens are counted, as for a plain copy; opening the temporary again for the sync adds
  // none.
  count(s, log, ZN_STAT_OPEN_COUNT, 2);
  if (file_can_open(target)) count(s, log, ZN_STAT_DELETE_COUNT, 1);
  struct stat before {};
  const bool existed = file_stat(target, true, &before);
  const std::string temporary = replace_temporary_name(target);
  u64 es = file_copy(source, std::strlen(source), temporary.c_str(), temporary.size());
  if (es == 0) {
    // The copy closes without syncing: the bytes must be on disk before the
    // rename makes them the target.
    file_object* f = nullptr;
    es = file_open(&f, temporary.c_str(), FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
    if (es == 0) {
      es = file_sync(f);
      es = first_failure(es, file_close(f));
    }
  }
  // Reached after a failed copy, reopen, sync or close. The temporary is removed and the target
  // keeps its old content.
  if (es != 0) {
    const u64 gone = file_delete_object(temporary.c_str(), temporary.size(), FT_FILE);
    if (gone != 0) es_free(gone);
    return zn_wrap_set_error_number(es, critical);
  }
  return zn_wrap_set_error_number(replace_finish(temporary, target, existed, before.st_mode),
                                  critical);
}

// Stays in force for every replacement in the process until it is called again with false.
void zn_wrap_set_test_replace_fail_before_rename(bool fail) { g_replace_fail.store(fail); }

u64 zn_wrap_file_rename(zn_statistics* s, log_object* log, u64, u32 critical, const char* from,
                        const char* to) {
  count(s, log, ZN_STAT_RENAME_COUNT, 1);
  // file_rename retries an interrupted rename(2) itself.
  u64 es = file_rename(from, std::strlen(from), to, std::strlen(to), FT_FILE);
  if (es != 0) {
    es_add(es, "Internal reference #5BD2D47A.");
    es_add(es, "Error renaming file from \"%s\" to \"%s\".", from, to);
  }
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_file_delete(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                        u8 type, bool recursive) {
  // A recursive delete would remove an unknown number of objects while the counter rises by one,
  // so it is refused before anything is touched.
  HX_ASSERT(!recursive, "Wrapper does not capture dir delete stats.");
  if (recursive) return 0;
  count(s, log, ZN_STAT_DELETE_COUNT, 1);
  return zn_wrap_set_error_number(file_delete_object(path, std::strlen(path), type), critical);
}

u64 zn_wrap_dir_create(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                       u8 type) {
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  const u64 es = file_create_object(path, std::strlen(path), type);
  // An existing object gets its own code, so the caller can tell it from a real failure. Unlike in
  // zn_wrap_file_open, no flag is needed to ask for this.
  if (es != 0 && es_code(es) == ES_ALREADY_EXISTS) {
    es_set_code(es, ZN_ERROR_EXISTS);
    return es;
  }
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_dir_exists(zn_statistics* s, log_object* log, u64, u32, const char* path,
                       bool* exists) {
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  *exists = false;
  const u64 es = file_directory_exists(path, exists);
  // Any failure becomes a store I/O error: the cause is not looked at, and the critical argument
  // is not used.
  if (es != 0) es_set_code(es, ZN_ERROR_STORE_IO);
  return es;
}

u64 zn_wrap_file_close(zn_statistics*, log_object* log, u64, u32 critical, file_object* f) {
  return zn_wrap_set_error_number(hx_io_close_file(log, 0, f), critical);
}

u64 zn_wrap_file_close_named(zn_statistics*, log_object*, u64, u32 critical, file_object* f) {
  // The name goes with the object: keep a copy for the message.
  rope* name = rope_create(file_get_name(f));
  u64 es = file_close(f);
  if (es != 0) es_add(es, "Error closing file \"%s\".", rope_cstr(name));
  rope_destroy(name);
  return zn_wrap_set_error_number(es, critical);
}

// On success the caller owns the reader and gives it back through zn_wrap_dir_close. On failure it
// is destroyed here and *out stays null.
u64 zn_wrap_dir_open(zn_statistics*, log_object*, u64, u32 critical, const char* path,
                     dirread** out) {
  *out = nullptr;
  dirread* d = dirread_create();
  const u64 es = dirread_open(d, path, std::strlen(path));
  if (es != 0) {
    dirread_destroy(d);
    return zn_wrap_set_error_number(es, critical);
  }
  *out = d;
  return 0;
}

u64 zn_wrap_dir_read(zn_statistics*, log_object*, u64, u32 critical, dirread* d, rope* name,
                     bool* at_end, u8* type) {
  return zn_wrap_set_error_number(dirread_next(d, name, at_end, true, type), critical);
}

// The reader is destroyed even when closing it fails, so it must not be used or closed again after
// this call.
u64 zn_wrap_dir_close(zn_statistics*, log_object*, u64, u32 critical, dirread* d) {
  const u64 es = dirread_close(d);
  dirread_destroy(d);
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_file_create_allocated(zn_statistics* s, log_object* log, u64, u32 critical,
                                  const char* path, u64 size, bool extend) {
  count(s, log, ZN_STAT_ALLOC_NEW_COUNT, 1);
  count(s, log, ZN_STAT_ALLOC_BYTES, static_cast<i64>(size));
  // Not extended, the file is made ahead of its content, as the bulk
  // creation makes its files: empty, with its space asked for.
  u64 es = 0;
  // Extended, the file is created at its full size; otherwise the space is just reserved.
  if (extend) {
    es = file_create_allocated(path, size, FT_FILE, true, 0, false);
  } else {
    es = file_create_reserved(path, size);
    if (es != 0) es_add(es, "Creation and Allocation of file \"%s\" failed.", path);
  }
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_file_create_allocated_many(zn_statistics* s, log_object* log, u64, u32 critical,
                                       file_alloc_element* list, u64 n) {
  u64 total = 0;
  // Not extended: each file stays empty with its space asked for, so a
  // file made ahead of its content never reads as content.
  const u64 es = file_create_allocated_many(list, n, false, &total);
  // One bulk call counts once, however many files it makes; their number goes into a counter of
  // its own.
  count(s, log, ZN_STAT_BULK_ALLOC_COUNT, 1);
  count(s, log, ZN_STAT_BULK_ALLOC_FILES_COUNT, static_cast<i64>(n));
  count(s, log, ZN_STAT_ALLOC_BYTES, static_cast<i64>(total));
  return zn_wrap_set_error_number(es, critical);
}

// A missing file counts as success with *exists set to false. After any other error *exists is
// still true and says nothing about the file.
u64 zn_wrap_file_shrink(zn_statistics* s, log_object* log, u64, u32 critical, const char* path,
                        u64* released, bool* exists) {
  *released = 0;
  *exists = true;
  u64 es = file_shrink(path, released);
  count(s, log, ZN_STAT_UNALLOC_COUNT, 1);
  count(s, log, ZN_STAT_UNALLOC_BYTES, static_cast<i64>(*released));
  // This test has to come before the rule, which would replace ES_NOT_FOUND with an I/O code.
  if (es != 0 && es_code(es) == ES_NOT_FOUND) {
    es_free(es);
    *exists = false;
    return 0;
  }
  return zn_wrap_set_error_number(es, critical);
}

// Handles a missing file as zn_wrap_file_shrink does: success, both sizes 0 and *exists false. No
// statistics are touched.
u64 zn_wrap_file_get_size(zn_statistics*, log_object*, u64, u32 critical, const char* path,
                          u64* allocated, u64* size, bool* exists) {
  *allocated = 0;
  *size = 0;
  *exists = true;
  u64 es = file_get_allocation(path, allocated, size);
  if (es != 0 && es_code(es) == ES_NOT_FOUND) {
    es_free(es);
    *exists = false;
    return 0;
  }
  return zn_wrap_set_error_number(es, critical);
}

u64 zn_wrap_console_open(int which, file_object** out) {
  *out = file_get_console(which);
  if (*out != nullptr) return 0;
  // The text comes from errno as file_get_console left it, so no other call may be put between the
  // two.
  u64 es = es_create(ZN_ERROR_FILE_IO, "%s.", std::strerror(errno));
  es_add(es, "Internal reference #E2144136.");
  es_add(es, "Error opening console.");
  return es;
}

// ------------------------------------------------------------ threads and locks

u64 zn_wrap_read_thread_create(read_thread** out, file_object* f) {
  *out = nullptr;
  // *out is already null here, so the caller finds no half-made object after a failure, injected
  // or real. The creators below follow the same pattern.
  if (g_creators_fail.load()) return resources_error("Error creating read thread.");
  return creation_failed(read_thread_create(out, nullptr, f));
}

u64 zn_wrap_write_thread_create(write_thread** out, file_object* f) {
  *out = nullptr;
  if (g_creators_fail.load()) return resources_error("Error creating write thread.");
  return creation_failed(write_thread_create(out, nullptr, f));
}

u64 zn_wrap_hash_thread_create(hash_thread** out, log_object* log, u32 signature_id) {
  *out = nullptr;
  if (g_creators_fail.load()) return resources_error("Error creating hash thread.");
  return creation_failed(hash_thread_create(out, log, signature_id));
}

u64 zn_wrap_thread_launch(hx_thread** out, hx_thread_fn fn, void* arg, const char* name) {
  *out = nullptr;
  if (g_creators_fail.load()) return resources_error("Error creating thread.");
  return creation_failed(hx_io_create_thread(nullptr, 0, fn, arg, name, out));
}

u64 zn_wrap_condition_create(condition** out, hx_mutex* m) {
  *out = nullptr;
  if (g_creators_fail.load()) return resources_error("Error creating condition.");
  return creation_failed(hx_io_create_condition(nullptr, 0, m, out));
}

// Waits for the reader thread's current piece and counts it once it has arrived. A failure becomes
// a file I/O error whatever its cause, and neither the read nor its bytes are counted.
u64 zn_wrap_read_thread_wait(zn_statistics* s, log_object* log, read_thread* reader, u64* length,
                             bool* end) {
  *length = 0;
  const u64 es = read_thread_wait(reader, length, end);
  if (es != 0) {
    es_set_code(es, ZN_ERROR_FILE_IO);
    return es;
  }
  count(s, log, ZN_STAT_READ_COUNT, 1);
  count(s, log, ZN_STAT_READ_BYTES, static_cast<i64>(*length));
  return 0;
}

// Counts the write only after a successful wait, as the outcome is not known before then.
u64 zn_wrap_write_thread_wait(zn_statistics* s, log_object* log, write_thread* writer,
                              u32 critical) {
  const u64 es = write_thread_wait(writer);
  if (es != 0) return zn_wrap_set_error_number(es, critical);
  count(s, log, ZN_STAT_WRITE_COUNT, 1);
  // Asked for after the wait, when the writer has finished the piece this length belongs to.
  count(s, log, ZN_STAT_WRITE_BYTES, static_cast<i64>(write_thread_get_length(writer)));
  return 0;
}

// Takes a printf-style name and passes its arguments on as a va_list. While the test flag is set,
// the arguments are not touched at all.
u64 zn_wrap_mutex_create(hx_mutex** out, u32 level, const char* format, ...) {
  *out = nullptr;
  if (!g_creators_fail.load()) {
    va_list args;
    va_start(args, format);
    *out = hx_mutex_create_vprintf(level, format, args);
    va_end(args);
  }
  // This creator returns a pointer and no error stack, so there is no Halvex text to keep and a
  // null result gets a new stack. The next three creators do the same.
  return *out != nullptr ? 0 : resources_error("Error creating mutex.");
}

u64 zn_wrap_shared_mutex_create(mutex_shared** out, const char* name, u32 level) {
  *out = g_creators_fail.load() ? nullptr : mutex_shared_create(name, level);
  return *out != nullptr ? 0 : resources_error("Error creating shared mutex.");
}

u64 zn_wrap_mutex_space_create(mutex_space** out, const char* name, u64 lockname_size,
                               u64 expected_names, u32 level, u32 kind) {
  *out = g_creators_fail.load()
             ? nullptr
             : mutex_space_create(name, lockname_size, expected_names, level, kind);
  return *out != nullptr ? 0 : resources_error("Error creating mutex space.");
}

u64 zn_wrap_mutex_variable_create(u64 value, const char* name, mutex_variable** out) {
  *out = g_creators_fail.load() ? nullptr : mutex_variable_create(value, name);
  return *out != nullptr ? 0 : resources_error("Error creating mutex variable.");
}

// Affects the thread and lock creators of the whole process, so a test has to call it again with
// false when done.
void zn_wrap_set_test_creators_fail(bool fail) { g_creators_fail.store(fail); }

// ------------------------------------------------------------ allocation

namespace {

u64 out_of_memory(const char* reference, u64 requested) {
  return zn_error_create_out_of_memory(reference, false, requested);
}

}  // namespace

// The allocation wrappers turn a null result into an out-of-memory error that carries the caller's
// reference and the number of bytes asked for.
u64 zn_wrap_allocate(const char* reference, u64 size, void** out) {
  *out = mb_thin_try_allocate(size);
  return *out != nullptr ? 0 : out_of_memory(reference, size);
}

u64 zn_wrap_aligned_alloc(const char* reference, u64 size, u64 alignment, void** out) {
  *out = mb_aligned_try_allocate(size, alignment);
  // The amount reported includes the alignment, as room for it may be needed on top of the size:
  // 4096 bytes aligned to 512 are reported as 4608.
  return *out != nullptr ? 0 : out_of_memory(reference, size + alignment);
}

u64 zn_wrap_aligned_alloc_zeroed(const char* reference, u64 size, u64 alignment, void** out) {
  *out = mb_aligned_try_allocate_no_heap(size, alignment);
  if (*out == nullptr) return out_of_memory(reference, size + alignment);
  // Clears just the size asked for, and only once the allocation is known to have worked.
  std::memset(*out, 0, size);
  return 0;
}

// Makes the same allocation as the zeroed variant but does not clear it.
u64 zn_wrap_aligned_alloc_mapped(const char* reference, u64 size, u64 alignment, void** out) {
  *out = mb_aligned_try_allocate_no_heap(size, alignment);
  return *out != nullptr ? 0 : out_of_memory(reference, size + alignment);
}

// Takes the address of the caller's pointer because the block may move; after success, *block is
// the one to use.
u64 zn_wrap_aligned_realloc(const char* reference, void** block, u64 size) {
  return mb_aligned_try_reallocate(block, size) ? 0 : out_of_memory(reference, size);
}

u64 zn_wrap_huge_alloc(const char* reference, u64 size, void** out) {
  *out = huge_pool_alloc(size);
  return *out != nullptr ? 0 : out_of_memory(reference, size);
}

u64 zn_wrap_array_create(const char* reference, u64 element_size, u64 n, array_t** out) {
  *out = array_try_create_with_length(element_size, n);
  return *out != nullptr ? 0 : out_of_memory(reference, element_size * n);
}

// ------------------------------------------------------------ others

bool zn_wrap_md5_matches(const void* buffer, u64 length, const u8 digest[16]) {
  return hx_io_md5_matches(buffer, length, digest);
}

// Passes Halvex's error through with its own code and adds nothing to the statistics.
u64 zn_wrap_decompress(const void* block, u64 block_length, void* dst, u64 dst_length,
                       u64* uncompressed_length) {
  return compress_decompress_this(block, block_length, dst, dst_length, uncompressed_length);
}

// There is no output buffer: the block is checked against the expected length, and no decompressed
// data is handed back.
u64 zn_wrap_decompress_with_header(const void* data, u64 length, u64 expected_length) {
  return compress_check_block(data, length, expected_length);
}

// The caller chooses the error code, so the rule is not applied; the messages are kept.
u64 zn_wrap_shared_memory_attach(u32 code, const rope* key, u32 type, u32 mode,
                                 hx_shared_memory_t** out) {
  const u64 es = hx_shared_memory_attach(key, type, mode, out);
  if (es != 0) es_set_code(es, code);
  return es;
}

u64 zn_wrap_shared_memory_unmap(u32 code, hx_shared_memory_t* segment) {
  const u64 es = hx_shared_memory_unmap(segment);
  if (es != 0) es_set_code(es, code);
  return es;
}

// Returns 0 unless the process is hard terminating. Callers put it where an operation can still be
// given up, and choose the code and the reference that identify the place.
u64 zn_wrap_check_hard_termination(u32 code, const char* reference) {
  if (!ms_is_hard_terminating()) return 0;
  u64 es = es_create(code, "Internal reference #%s.", reference);
  es_add(es, "Hard terminating, operation cancelled.");
  return es;
}

// ------------------------------------------------------------ disk bitmaps

namespace {

// One disk-bitmap call with its own I/O counters, added to the statistics
// whether or not it failed.
template <typename Call>
u64 counted_bitmap_call(zn_statistics* s, log_object* log, Call call) {
  iostat io;
  iostat_initialise(&io);
  const u64 es = call(&io);
  // The counters have to be added before they are finalised. They are added after a failure too,
  // since the call may have done part of its I/O.
  if (s != nullptr) zn_statistics_add_file_counters(s, log, &io);
  iostat_finalise(&io);
  // Bitmaps are handled as part of the store, so critical is fixed at 1: a full disk, for example,
  // comes back as ZN_ERROR_STORE_DISK_FULL.
  return zn_wrap_set_error_number(es, 1);
}

}  // namespace

u64 zn_wrap_disk_bitmap_open(zn_statistics* s, log_object* log, const char* name, i64 run_bits,
                             bool default_set, bool direct, hx_disk_bitmap** out, bool* created,
                             bool* truncated, u64* bytes_written) {
  *out = nullptr;
  const u64 es = counted_bitmap_call(s, log, [&](iostat* io) {
    return hx_disk_bitmap_open(name, run_bits, default_set, direct, io, log, out, created,
                               truncated, bytes_written);
  });
  // The open can fail and still leave a bitmap behind. It is closed here, so the caller owns one
  // only on success, and the error of the open is the one returned.
  if (es != 0 && *out != nullptr) {
    const u64 close_es = zn_wrap_disk_bitmap_close(s, log, *out);
    if (close_es != 0) es_free(close_es);
    *out = nullptr;
  }
  return es;
}

u64 zn_wrap_disk_bitmap_close(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap) {
  // Null is accepted, so clean-up code may call this without checking first.
  if (bitmap == nullptr) return 0;
  return counted_bitmap_call(s, log,
                             [&](iostat* io) { return hx_disk_bitmap_close(bitmap, io, log); });
}

u64 zn_wrap_disk_bitmap_create_files(zn_statistics* s, log_object* log, const char* name,
                                     u64* bytes_written) {
  return counted_bitmap_call(s, log, [&](iostat* io) {
    return hx_disk_bitmap_create_files(name, io, log, bytes_written);
  });
}

u64 zn_wrap_disk_bitmap_delete_files(zn_statistics* s, log_object* log, const char* name) {
  return counted_bitmap_call(s, log,
                             [&](iostat* io) { return hx_disk_bitmap_delete_files(name, io); });
}

u64 zn_wrap_disk_bitmap_read(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap,
                             hx_bitmap_t* bits, u64 run, u64* bytes_written) {
  return counted_bitmap_call(s, log, [&](iostat* io) {
    return hx_disk_bitmap_read(bitmap, bits, run, io, log, bytes_written);
  });
}

u64 zn_wrap_disk_bitmap_write(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap,
                              const hx_bitmap_t* bits, u64 run, u64* bytes_written) {
  return counted_bitmap_call(s, log, [&](iostat* io) {
    return hx_disk_bitmap_write(bitmap, bits, run, io, bytes_written);
  });
}

u64 zn_wrap_disk_bitmap_flush(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap) {
  return counted_bitmap_call(s, log,
                             [&](iostat* io) { return hx_disk_bitmap_flush(bitmap, io, log); });
}

u64 zn_wrap_disk_bitmap_sync(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap) {
  return counted_bitmap_call(s, log,
                             [&](iostat* io) { return hx_disk_bitmap_sync(bitmap, io, log); });
}

u64 zn_wrap_disk_bitmap_extend(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap,
                               u64 run_count, u64* bytes_written) {
  return counted_bitmap_call(s, log, [&](iostat* io) {
    return hx_disk_bitmap_extend(bitmap, run_count, io, log, bytes_written);
  });
}

u64 zn_wrap_disk_bitmap_truncate(zn_statistics* s, log_object* log, hx_disk_bitmap* bitmap,
                                 u64 run_count, u64* bytes_freed) {
  *bytes_freed = 0;
  // Halvex's truncate does not report what it freed, so the size is taken before and after. Going
  // from 4096 to 1024 bytes gives 3072.
  const u64 before = hx_disk_bitmap_get_byte_size(bitmap);
  const u64 es = counted_bitmap_call(
      s, log, [&](iostat* io) { return hx_disk_bitmap_truncate(bitmap, run_count, io); });
  // The counts file keeps its length until the next flush; its size is
  // already reckoned from the counts held.
  if (es == 0) *bytes_freed = before - hx_disk_bitmap_get_byte_size(bitmap);
  return es;
}

// ------------------------------------------------------------ the lock file

u64 zn_wrap_lock_file_lock(zn_statistics* s, u32 critical, const char* path, log_object* log,
                           file_object** lock) {
  // Statistics are required here, whereas the other wrappers accept null.
  HX_ASSERT(s != nullptr, "Statistics pointer is NULL.");
  *lock = nullptr;
  // Starts as failed, so a call that returns without setting a status ends in the default branch
  // and not in one of the others.
  u32 status = PID_FILE_FAILED;
  u32 pid = 0;
  file_object* f = nullptr;
  u64 es = pid_file_lock(log, 0, path, &status, &pid, &f);
  // Opening and reading the lock file are counted whatever the outcome; the write is added below,
  // once the lock was obtained.
  count(s, log, ZN_STAT_OPEN_COUNT, 1);
  count(s, log, ZN_STAT_READ_COUNT, 1);
  count(s, log, ZN_STAT_READ_BYTES, static_cast<i64>(PID_FILE_SIZE));
  // Three of the outcomes arrive without an error stack. Held and gone are refusals, for which the
  // message is built here with the concurrent access code and without the critical rule. Only the
  // default branch has a Halvex error to re-code.
  switch (status) {
    case PID_FILE_HELD:
      HX_ASSERT(es == 0, "Error stack is not NULL [1].");
      // The process ID comes from the lock call and tells the user which process to wait for.
      return es_create(ZN_ERROR_CONCURRENT_ACCESS,
                       "It appears that the Zarnel is currently opened by a process with a\n"
                       "process ID of %lu. Please wait until that process has closed the\n"
                       "Zarnel.",
                       static_cast<unsigned long>(pid));
    case PID_FILE_GONE:
      HX_ASSERT(es == 0, "Error stack is not NULL [2].");
      return es_create(ZN_ERROR_CONCURRENT_ACCESS,
                       "The Zarnel lock file is currently still locked, but it appears\n"
                       "that the Zarnel is no longer open. Either wait for the\n"
                       "operating system to free the lock or delete the lock file\n"
                       "\"%s\".",
                       path);
    case PID_FILE_LOCKED:
      HX_ASSERT(es == 0, "Error stack is not NULL [3].");
      count(s, log, ZN_STAT_WRITE_COUNT, 1);
      count(s, log, ZN_STAT_WRITE_BYTES, static_cast<i64>(PID_FILE_SIZE));
      *lock = f;
      // Only here does the caller receive the open file. It has to keep it and give it back
      // through one of the two functions below.
      return 0;
    default:
      HX_ASSERT(es != 0, "Error stack is NULL [4].");
      return zn_wrap_set_error_number(es, critical);
  }
}

// Gives up the lock and deletes the file; the deletion is counted only when both have worked.
u64 zn_wrap_lock_file_unlock(zn_statistics* s, u32 critical, file_object* lock, log_object* log) {
  const u64 es = pid_file_unlock_and_delete(log, 0, lock);
  if (es != 0) return zn_wrap_set_error_number(es, critical);
  count(s, log, ZN_STAT_DELETE_COUNT, 1);
  return 0;
}

// Gives up the lock without asking for the file to be deleted, so there is nothing to count and no
// statistics are taken.
u64 zn_wrap_lock_file_release(u32 critical, file_object* lock, log_object* log) {
  const u64 es = pid_file_unlock(log, 0, lock);
  return es == 0 ? 0 : zn_wrap_set_error_number(es, critical);
}
