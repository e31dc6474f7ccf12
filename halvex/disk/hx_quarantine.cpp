/*
 * Keeps damaged files and memory buffers in per-event directories under one store, within a byte
 * quota and an event limit. Creating a store measures what is already on disk; after that, atomic
 * counters carry the totals. An event claims a slot and a fresh directory, and each capture then
 * reserves its bytes, writes a description, and moves or writes the data. Bytes reserved for a
 * capture whose data did not arrive are given back. An event points to its store and adjusts the
 * store's counters, so the store has to outlive it.
 */
#include "halvex/disk/hx_quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvex/disk/hx_dirtree.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_file_tree.h"
#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex_shared.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_stream.h"

namespace {

hx_quarantine_clock_fn g_clock = nullptr;

// Wall-clock time, used here only to build event directory names.
void now(struct timeval* tv) {
  if (g_clock)
    g_clock(tv);
  else
    gettimeofday(tv, nullptr);
}

void log_line(log_object* lg, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_line(log_object* lg, u32 level, const char* format, ...) {
  // Callers may pass a null log; the message is then dropped.
  if (!lg) return;
  va_list args;
  va_start(args, format);
  log_vprintf(lg, level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

bool match_directory(const rope*, u8 type, void*) { return type == FT_DIRECTORY; }

// Returning 0 lets the walk go on; the caller treats a non-zero result of the walk as a failure.
u32 count_directory(log_object*, const rope*, u8 type, void* user) {
  HX_ASSERT(type == FT_DIRECTORY, "Only directory paths should be passed to this function.");
  ++*static_cast<i64*>(user);
  return 0;
}

// A size past INT64_MAX, or a sum past the quota, never fits; the sum is
// formed without overflow.
u64 reserve(hx_quarantine_event* e, u64 bytes) {
  hx_quarantine* q = e->store;
  // No lock is needed to count: when another thread changes the total first, the exchange fails,
  // puts the current value into usage, and the loop tests the quota again.
  i64 usage = q->usage.load();
  for (;;) {
    // The order matters. The first test makes the cast to i64 valid, and the second keeps quota -
    // usage from going negative. With quota 100 and usage 90, 10 bytes fit and 11 do not. A
    // refusal leaves both counters untouched.
    bool fits = bytes <= static_cast<u64>(INT64_MAX) && usage <= q->quota &&
                static_cast<i64>(bytes) <= q->quota - usage;
    if (!fits)
      return es_create(ES_OUT_OF_SPACE,
                       "Cannot reserve %ld bytes of quarantine quota. Current disk usage is %ld, "
                       "quota is %ld.",
                       static_cast<long>(bytes), static_cast<long>(usage),
                       static_cast<long>(q->quota));
    if (q->usage.compare_exchange_weak(usage, usage + static_cast<i64>(bytes))) break;
  }
  e->usage += bytes;
  return 0;
}

// Undoes a reserve and must get the same byte count, since the store's and the event's counters
// move together.
void release(hx_quarantine_event* e, u64 bytes) {
  hx_quarantine* q = e->store;
  i64 before = q->usage.fetch_sub(static_cast<i64>(bytes));
  HX_ASSERT(before >= static_cast<i64>(bytes), "Quarantine disk usage underflow.");
  HX_ASSERT(e->usage >= bytes, "Quarantine event disk usage underflow.");
  e->usage -= bytes;
}

// Counts bytes that are already on disk, so there is nothing left to refuse. This can push usage
// past the quota, after which reserve turns down every request, even one of 0 bytes.
void add_unchecked(hx_quarantine_event* e, u64 bytes) {
  e->store->usage.fetch_add(static_cast<i64>(bytes));
  e->usage += bytes;
}

// Makes an empty file readable by its owner only, so that the wrappers'
// later open (which would create it 0666 less the umask) finds it there.
u64 create_private_file(const char* path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the data
  // cannot land in the link's target.
  int fd = hx_sys_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return es_create_errno("Error creating \"%s\".", path);
  // The mode given to open counts only for a new file and is reduced by the umask; this sets
  // exactly 0600 in either case.
  if (fchmod(fd, 0600) != 0) {
    // The error is built before close, which may overwrite errno.
    u64 es = es_create_errno("Error setting the mode of \"%s\".", path);
    close(fd);
    return es;
  }
  close(fd);
  return 0;
}

// The description file of capture `number`: opened, attached to a stream.
struct Description {
  // Null until the file is open; the later steps test it to see whether there is a description to
  // count and close.
  file_object* file = nullptr;
  o_stream* stream = nullptr;
};

u64 open_description(log_object* lg, u64 res, const char* path, Description* d) {
  u64 es = create_private_file(path);
  if (!es)
    es = hx_io_open_file(nullptr, lg, res, path,
                         FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY, &d->file);
  if (es) return es;
  d->stream = os_create();
  os_attach_file(d->stream, d->file);
  return 0;
}

// Does nothing if no file was opened. The stream writes into the file, so it is flushed and
// destroyed before the file is closed.
u64 close_description(log_object* lg, u64 res, Description* d) {
  if (!d->file) return 0;
  os_flush(d->stream);
  os_destroy(d->stream);
  return hx_io_close_file(lg, res, d->file);
}

// A file that cannot be examined counts as 0 bytes.
u64 file_length(const char* path) {
  struct stat st;
  if (!file_stat(path, false, &st)) return 0;
  return static_cast<u64>(st.st_size);
}

}  // namespace

void hx_quarantine_set_clock(hx_quarantine_clock_fn fn) { g_clock = fn; }

u64 hx_quarantine_create(log_object* lg, u64 res, const char* directory, i64 quota, i64 limit,
                         hx_quarantine** out) {
  HX_ASSERT(limit >= HX_QUARANTINE_EVENTS_UNLIMITED,
            "Must be non-negative or equal to HX_QUARANTINE_EVENTS_UNLIMITED.");
  *out = nullptr;
  auto* q = new (mb_allocate(sizeof(hx_quarantine))) hx_quarantine();
  q->mag1 = HX_QUARANTINE_MAG1;
  q->mag2 = HX_QUARANTINE_MAG2;
  hx_file_path_init(&q->directory, directory);
  q->quota = quota;
  q->limit = limit;
  q->quota_lock = nullptr;
  u64 es = 0;
  bool existed = false;
  // Asked before the directory is made, because only a directory created here gets its mode
  // changed; an existing one keeps its own.
  es = file_directory_exists(directory, &existed);
  if (!es) {
    rope* r = rope_create(directory);
    // The length is tested first, so an empty string is not indexed at -1.
    if (rope_length(r) == 0 || rope_cstr(r)[rope_length(r) - 1] != '/') rope_append_char(r, '/');
    es = hx_io_make_directory_path(lg, res, r);
    rope_destroy(r);
  }
  if (!es && !existed && chmod(directory, 0700) != 0)
    es = es_create_errno("Error setting the mode of \"%s\".", directory);
  // Done before the path is used for measuring and for event names, so a later change of working
  // directory does not move the store.
  if (!es && !hx_file_path_make_absolute(&q->directory))
    es = es_create(ES_GENERAL, "Error making \"%s\" absolute.", directory);
  if (!es) es = hx_io_create_mutex_shared(lg, res, "Quarantine top-level quota.", &q->quota_lock);
  u64 bytes = 0;
  // Usage starts from what is on disk, so captures left by earlier runs count against the quota.
  if (!es) es = hx_io_get_directory_usage(lg, res, hx_file_path_get_string(&q->directory), &bytes);
  i64 count = 0;
  if (!es) {
    rope* r = rope_create(hx_file_path_get_string(&q->directory));
    u32 status = dirtree_walk(r, lg, match_directory, count_directory, &count);
    rope_destroy(r);
    if (status != 0)
      es = es_create(ES_OUT_OF_RESOURCES, "Error traversing the directory %s.",
                     hx_file_path_get_string(&q->directory));
  }
  // Each step above is skipped once es is set, so all failures are undone here. quota_lock was
  // nulled at the start and shows whether the mutex exists. A directory already made stays on
  // disk.
  if (es) {
    es_add(es, "Error creating quarantine manager.");
    if (q->quota_lock) mutex_shared_destroy(q->quota_lock);
    hx_file_path_finalise(&q->directory);
    // The object was built with placement new, so its destructor is called by hand before the raw
    // memory is freed.
    q->~hx_quarantine();
    mb_free(q);
    return es;
  }
  q->usage = static_cast<i64>(bytes);
  q->events = count;
  // Too many existing events do not fail the creation; they only make hx_quarantine_event_create
  // refuse new ones.
  if (limit != HX_QUARANTINE_EVENTS_UNLIMITED && count > limit)
    log_line(lg, LOG_WARNING, "Quarantine event limit %ld is already exceeded, found %ld events.",
             static_cast<long>(limit), static_cast<long>(count));
  *out = q;
  return 0;
}

void hx_quarantine_check(const hx_quarantine* q) {
  HX_GUARD_CHECK(q, HX_QUARANTINE_MAG1, HX_QUARANTINE_MAG2, "Quarantine is NULL.",
                 "Quarantine MAG1.", "Quarantine MAG2.");
}

// Frees only the memory; the directory and its captures stay on disk.
void hx_quarantine_destroy(hx_quarantine* q) {
  hx_quarantine_check(q);
  mutex_shared_destroy(q->quota_lock);
  hx_file_path_finalise(&q->directory);
  q->mag1 = HX_QUARANTINE_MAG1_DESTROYED;
  q->mag2 = HX_QUARANTINE_MAG2_DESTROYED;
  q->~hx_quarantine();
  mb_free(q);
}

i64 hx_quarantine_get_disk_usage(const hx_quarantine* q) {
  hx_quarantine_check(q);
  return q->usage.load();
}

i64 hx_quarantine_get_event_count(const hx_quarantine* q) {
  hx_quarantine_check(q);
  return q->events.load();
}

u64 hx_quarantine_event_create(hx_quarantine* q, log_object* lg, u64 /*res*/, const char* name,
                               hx_quarantine_event** out) {
  hx_quarantine_check(q);
  *out = nullptr;
  // The slot is taken first and checked afterwards, so two threads cannot both get the last one.
  // With a limit of 2 and 2 events present, the count becomes 3, which is too many, and the slot
  // is given back.
  i64 count = q->events.fetch_add(1) + 1;
  if (q->limit != HX_QUARANTINE_EVENTS_UNLIMITED && count > q->limit) {
    q->events.fetch_sub(1);
    return es_create(ES_OUT_OF_RESOURCES, "Exceeded limit for creating quarantine events.");
  }
  auto* e = static_cast<hx_quarantine_event*>(mb_allocate(sizeof(hx_quarantine_event)));
  e->mag1 = HX_QUARANTINE_EVENT_MAG1;
  e->mag2 = HX_QUARANTINE_EVENT_MAG2;
  e->store = q;
  rope_init_cstr(&e->directory_name, nullptr);
  rope_init_cstr(&e->event_name, name);
  e->usage = 0;
  hx_file_path_init(&e->directory, nullptr);
  e->file_counter = 0;
  struct timeval tv;
  // Read once before the loop, so names tried for one event differ only in n.
  now(&tv);
  struct tm tm;
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &tm);
  u64 es = 0;
  // mkdir either creates the directory or fails with EEXIST, so two threads or processes cannot
  // end up with the same one. A taken name only raises n; any other error ends the loop.
  for (unsigned long n = 0;; ++n) {
    rope_clear(&e->directory_name);
    rope_printf(&e->directory_name, "%s-%lu-%04d%02d%02d%02d%02d%02d-%06u-%lu",
                hx_identity_log_ident(), static_cast<unsigned long>(ms_get_pid()),
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(tv.tv_usec), n);
    // Starts again from the store's path, or a retry would append its name to the previous one.
    hx_file_path_reset(&e->directory, hx_file_path_get_string(&q->directory));
    hx_file_path_append(&e->directory, rope_cstr(&e->directory_name));
    const char* dir = hx_file_path_get_string(&e->directory);
    // Created 0700 directly: the wrappers' 0777 less the umask would let
    // other users read what is moved in.
    if (hx_sys_mkdir(dir, 0700) == 0) {
      // The capture names are printed directly behind this path, so it has to end in a slash.
      hx_file_path_append_slash(&e->directory);
      break;
    }
    // Saved at once, before another call can change errno.
    int err = errno;
    if (err == EEXIST) continue;
    es = es_create_os(err, "Error creating directory \"%s\".", dir);
    if (lg) log_errstack(lg, LOG_NOTICE, nullptr, nullptr, 0, es);
    break;
  }
  // No event exists, so its slot in the count is returned along with the memory.
  if (es) {
    q->events.fetch_sub(1);
    rope_finalise(&e->directory_name);
    rope_finalise(&e->event_name);
    hx_file_path_finalise(&e->directory);
    mb_free(e);
    return es;
  }
  *out = e;
  return 0;
}

void hx_quarantine_event_check(const hx_quarantine_event* e) {
  HX_GUARD_CHECK(e, HX_QUARANTINE_EVENT_MAG1, HX_QUARANTINE_EVENT_MAG2, "Quarantine event is NULL.",
                 "Quarantine event MAG1.", "Quarantine event MAG2.");
}

const char* hx_quarantine_event_get_directory(const hx_quarantine_event* e) {
  hx_quarantine_event_check(e);
  return hx_file_path_get_string(&e->directory);
}

// Reserves the file's size, writes the description and only then renames the file, so a file that
// has been moved in has its description beside it. The error is both logged and returned.
u64 hx_quarantine_event_preserve(hx_quarantine_event* e, log_object* lg, u64 res,
                                 const char* description, const char* path) {
  hx_quarantine_event_check(e);
  const char* event = rope_cstr(&e->event_name);
  u64 size = 0;
  u64 es = hx_io_get_file_size(nullptr, lg, res, path, std::strlen(path), false, &size);
  rope* txt = rope_create(nullptr);
  rope* dat = rope_create(nullptr);
  Description d;
  // Held in shared mode, so captures into different events can run side by side; the totals
  // themselves are kept right by the atomics.
  mutex_shared_lock(e->store->quota_lock, MUTEX_SHARED_LOCK_SHARED);
  if (!es) es = reserve(e, size);
  if (!es) {
    // The number is used up even if the capture fails later, so a description left behind is not
    // overwritten by the next capture. The names run 00, 01 and so on.
    u32 n = e->file_counter++;
    rope_printf(txt, "%s%02u-preserve.txt", hx_file_path_get_string(&e->directory), n);
    rope_printf(dat, "%s%02u-preserve.dat", hx_file_path_get_string(&e->directory), n);
    es = open_description(lg, res, rope_cstr(txt), &d);
    if (!es) {
      os_printf(d.stream, "Preserving %s (\"%s\") for event \"%s\".\n", description, path, event);
      // Records the file's status at its old path, before the rename; the status at the new path
      // is added after the move.
      es = file_print_status(path, nullptr, 0, d.stream);
    }
    if (!es) es = hx_io_rename(lg, res, path, rope_cstr(dat), FT_FILE);
    // Only failures up to and including the rename give the bytes back. After it the data lies in
    // the event, so the reservation stays even if a later step reports an error.
    if (es) {
      release(e, size);
    } else {
      // The moved file keeps the mode it had; captured data is the owner's.
      if (chmod(rope_cstr(dat), 0600) != 0)
        log_line(lg, LOG_WARNING, "Could not make \"%s\" private: %s.", rope_cstr(dat),
                 hx_errno_text(errno));
      es = file_print_status(rope_cstr(dat), nullptr, 0, d.stream);
    }
  }
  u64 es_close = 0;
  // Also done after a failed capture, because the description remains on disk. The flush comes
  // first so that the measured length includes all the text.
  if (d.file) {
    os_flush(d.stream);
    add_unchecked(e, file_length(rope_cstr(txt)));
  }
  mutex_shared_unlock(e->store->quota_lock, MUTEX_SHARED_LOCK_SHARED);
  es_close = close_description(lg, res, &d);
  es = es_merge(es, es_close);
  if (es) {
    // The name is still empty if the size query or the reservation failed, and the message then
    // leaves it out.
    if (!rope_is_empty(dat))
      es_add(es, "Error preserving %s (\"%s\") at \"%s\" for event \"%s\".", description, path,
             rope_cstr(dat), event);
    else
      es_add(es, "Error preserving %s (\"%s\") for event \"%s\".", description, path, event);
    if (lg) log_errstack(lg, LOG_NOTICE, nullptr, nullptr, 0, es);
  } else {
    log_line(lg, LOG_NOTICE, "Preserved %s (\"%s\") at \"%s\" for event \"%s\".", description, path,
             rope_cstr(dat), event);
  }
  rope_destroy(txt);
  rope_destroy(dat);
  return es;
}

// Follows the same order as preserve, but writes the data itself. With size 0 the buffer is not
// touched, so it may be null.
u64 hx_quarantine_event_attach(hx_quarantine_event* e, log_object* lg, u64 res, const char* name,
                               const void* buffer, u64 size) {
  hx_quarantine_event_check(e);
  const char* event = rope_cstr(&e->event_name);
  rope* txt = rope_create(nullptr);
  rope* dat = rope_create(nullptr);
  Description d;
  mutex_shared_lock(e->store->quota_lock, MUTEX_SHARED_LOCK_SHARED);
  u64 es = reserve(e, size);
  if (!es) {
    u32 n = e->file_counter++;
    rope_printf(txt, "%s%02u-attach.txt", hx_file_path_get_string(&e->directory), n);
    rope_printf(dat, "%s%02u-attach.dat", hx_file_path_get_string(&e->directory), n);
    es = open_description(lg, res, rope_cstr(txt), &d);
    if (!es) os_printf(d.stream, "Attaching \"%s\" for event \"%s\".\n", name, event);
    // An empty attachment is its description alone.
    if (!es && size > 0) {
      // The file is made private while still empty, so the data is not exposed under a wider mode
      // while it is being written.
      es = create_private_file(rope_cstr(dat));
      if (!es)
        es = hx_io_save_file(lg, res, rope_cstr(dat), FILE_BINARY | FILE_TRUNC,
                             static_cast<const u8*>(buffer), size);
      // Removes a partly written file, since the bytes reserved for it are released next.
      if (es) unlink(rope_cstr(dat));
    }
    if (es) release(e, size);
  }
  if (d.file) {
    os_flush(d.stream);
    add_unchecked(e, file_length(rope_cstr(txt)));
  }
  mutex_shared_unlock(e->store->quota_lock, MUTEX_SHARED_LOCK_SHARED);
  es = es_merge(es, close_description(lg, res, &d));
  if (es) {
    if (!rope_is_empty(dat))
      es_add(es, "Error attaching %s at \"%s\" for event \"%s\".", name, rope_cstr(dat), event);
    else
      es_add(es, "Error attaching %s for event \"%s\".", name, event);
    if (lg) log_errstack(lg, LOG_NOTICE, nullptr, nullptr, 0, es);
  } else {
    log_line(lg, LOG_NOTICE, "Attached %s at \"%s\" for event \"%s\".", name, rope_cstr(dat),
             event);
  }
  rope_destroy(txt);
  rope_destroy(dat);
  return es;
}

void hx_quarantine_event_destroy(hx_quarantine_event* e, log_object* lg, u64* used) {
  hx_quarantine_event_check(e);
  const char* dir = hx_file_path_get_string(&e->directory);
  // A counter of 0 means that no capture got past its reservation, so nothing was written here. A
  // capture that failed later has raised the counter and keeps the directory, as its description
  // may be in it.
  if (e->file_counter == 0 && dir[0] != '\0') {
    u64 es = file_delete_object(dir, hx_file_path_get_length(&e->directory), FT_DIRECTORY);
    if (!es) {
      e->usage = 0;
      log_line(lg, LOG_NOTICE,
               "Deleting quarantine directory at \"%s\" for event \"%s\". No files were captured.",
               dir, rope_cstr(&e->event_name));
    } else {
      // The function returns nothing, so the error is logged and freed here and teardown goes on.
      es_add(es, "Error deleting quarantine directory at \"%s\" for event \"%s\".", dir,
             rope_cstr(&e->event_name));
      if (lg) log_errstack(lg, LOG_WARNING, nullptr, nullptr, 0, es);
      es_free(es);
    }
  }
  if (used) *used = e->usage;
  // Only now, because dir and the event name used in the messages above point into these members.
  rope_finalise(&e->directory_name);
  rope_finalise(&e->event_name);
  hx_file_path_finalise(&e->directory);
  e->mag1 = HX_QUARANTINE_EVENT_MAG1_DESTROYED;
  e->mag2 = HX_QUARANTINE_EVENT_MAG2_DESTROYED;
  mb_free(e);
}
