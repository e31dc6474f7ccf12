/*
 * Writes log lines either to a ring of numbered files shared between processes or to one named
 * file. LogOpen and RotationCheck agree on the current file number through INDEX, which stays
 * under flock until the new file and the symlink are settled. LogMessageV hands a message to the
 * log's callback, applies the level filter, then writes the line and checks for rotation, under
 * the log's mutex in KORVANE_MT builds. The current log is one atomic pointer for the whole
 * process. pgn_log_callback passes messages on to the host session, and pgn_log_forward takes in
 * the transport's lines.
 */
#include "plugin/common/pgn_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_base.h"
#include "stspi.h"

// Starts zeroed, so a NULL stream or previous means that no file is open there; LogClose relies on
// this.
struct Log_t {
  FILE* stream;            // file lines are written to
  FILE* previous;          // file before the last rotation, closed at the next
  LogCallback_t callback;  // sees every message before the level filter
  int level;               // highest level written; negative: unset (ERROR)
  char directory[4096];    // always ends in '/'
  char base_name[4096];
  int64_t size_limit;      // a file at or above this size is rotated
  uint32_t file_limit;     // highest file number of the ring
  uint32_t single_file;    // set for a log on one named file: no rotation
  uint32_t message_count;  // messages since the last rotation check
#if KORVANE_MT
  pthread_mutex_t log_lock;  // serialises writing and rotation
#endif
};

namespace {

struct LevelName {
  int level;
  const char* name;
};

// Must stay in level order without gaps, because LogGetDebugLevelString uses the level as the
// index.
const LevelName dbLevels[] = {
    {PGN_LOG_EMERGENCY, "EMERGENCY"}, {PGN_LOG_ALERT, "ALERT"},     {PGN_LOG_CRITICAL, "CRITICAL"},
    {PGN_LOG_ERROR, "ERROR"},         {PGN_LOG_WARNING, "WARNING"}, {PGN_LOG_NOTICE, "NOTICE"},
    {PGN_LOG_INFO, "INFO"},           {PGN_LOG_DEBUG, "DEBUG"},     {PGN_LOG_TRACE, "TRACE"},
    {PGN_LOG_TRACE1, "TRACE1"},
};

// Read by every log call without a lock; atomic so that a reader on another
// thread sees either the old or the new log, never a torn pointer.
std::atomic<Log_t*> g_current{nullptr};

// Size of the path buffers; FileName and LinkName expect `out` to have this much room.
constexpr size_t kNameBound = 4096;

// With both limits at their maximum no file counts as full, so the log does not rotate until a
// size limit is set.
Log_t* LogCreate(LogCallback_t callback) {
  Log_t* log = static_cast<Log_t*>(calloc(1, sizeof(Log_t)));
  if (log == nullptr) return nullptr;
  log->level = -1;
  log->size_limit = INT64_MAX;
  log->file_limit = UINT32_MAX;
  log->callback = callback;
#if KORVANE_MT
  compat_mutex_init(&log->log_lock);
#endif
  return log;
}

// Frees the structure only; the caller closes the streams first.
void LogDestroy(Log_t* log) {
#if KORVANE_MT
  PGN_ASSERT(pthread_mutex_destroy(&(log->log_lock)) == 0);
#endif
  free(log);
}

bool MakeDirectories(const char* dir) {
  char path[kNameBound];
  if (pgn_strlcpy(path, dir, sizeof(path)) >= sizeof(path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Starts after the first character so that a leading '/' is not cut to an empty path. For
  // "/a/b/" the loop makes "/a" and "/a/b", and the last mkdir meets EEXIST, which counts as
  // success.
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST) return false;
    *p = '/';
  }
  if (mkdir(path, 0755) != 0 && errno != EEXIST) return false;
  return true;
}

// With directory "/d/", base name "x" and n = 3 this gives "/d/x3.log", while LinkName gives
// "/d/x.log". A path that would be cut is refused, so no wrong file is opened or removed.
bool FileName(const Log_t* log, uint64_t n, char* out) {
  int len = snprintf(out, kNameBound, "%s%s%lu.log", log->directory, log->base_name,
                     static_cast<unsigned long>(n));
  return len > 0 && static_cast<size_t>(len) < kNameBound;
}

bool LinkName(const Log_t* log, char* out) {
  int len = snprintf(out, kNameBound, "%s%s.log", log->directory, log->base_name);
  return len > 0 && static_cast<size_t>(len) < kNameBound;
}

// Opens D/INDEX under an exclusive flock (waiting for other processes) and
// reads the current file number; an unreadable number is rewritten as 0.
FILE* IndexOpen(const Log_t* log, uint32_t* n) {
  char path[kNameBound];
  int len = snprintf(path, sizeof(path), "%sINDEX", log->directory);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // Append mode creates a missing INDEX without emptying an existing one. The reopen as "r+" is
  // needed because append mode would put every write at the end instead of at offset 0.
  FILE* f = fopen(path, "a");
  if (f == nullptr) return nullptr;
  f = freopen(path, "r+", f);
  if (f == nullptr) return nullptr;
  if (flock(fileno(f), LOCK_EX) != 0) {
    int saved = errno;
    fclose(f);
    errno = saved;
    return nullptr;
  }
  unsigned int value = 0;
  // The number is read only once the lock is held, so a change made by another process while this
  // one waited is seen.
  rewind(f);
  if (fscanf(f, "%u", &value) != 1) {
    value = 0;
    if (fseek(f, 0, SEEK_SET) != 0 || fprintf(f, "%u ", 0u) < 0 || fflush(f) != 0) {
      int saved = errno;
      fclose(f);
      errno = saved;
      return nullptr;
    }
  }
  *n = value;
  return f;
}

// Rewritten from offset 0 without truncation: the trailing blank keeps a
// shorter number readable over a longer one.
bool IndexWrite(FILE* f, uint32_t n) {
  // Writing 0 over "12 " leaves a 0 followed by blanks; without the blank it would leave "02 ",
  // which reads as 2.
  return fseek(f, 0, SEEK_SET) == 0 && fprintf(f, "%u ", n) > 0 && fflush(f) == 0;
}

// Flushes before unlocking, so that the next holder reads the new number. Each step runs even when
// an earlier one failed, and `f` is closed afterwards in either case.
bool IndexRelease(FILE* f) {
  bool ok = fflush(f) == 0;
  ok = flock(fileno(f), LOCK_UN) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  return ok;
}

const char* BaseName(const char* file) {
  if (file == nullptr) return "???";
  const char* slash = strrchr(file, '/');
  return slash == nullptr ? file : slash + 1;
}

// Counts only what has reached the file, so buffered text must be flushed before the call. Gives
// -1 on failure, as 0 is a valid size.
int64_t StreamSize(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  return st.st_size;
}

// Runs under the log's lock after every written line.
void RotationCheck(Log_t* log) {
  if (log->single_file) return;
  // The count starts at 0, so the size is checked at message 1, then at 11, 21 and so on. This
  // saves an fstat on the lines between.
  if (log->message_count % 10 != 0) {
    log->message_count++;
    return;
  }
  log->message_count = 1;
  if (log->stream == nullptr || log->stream == stderr) return;
  int64_t size = StreamSize(log->stream);
  if (size < 0 || size < log->size_limit) return;

  uint32_t n = 0;
  FILE* index = IndexOpen(log, &n);
  // The current file stays in use, and the next attempt comes ten messages later.
  if (index == nullptr) return;
  // 64-bit so that an unset file limit (UINT32_MAX) cannot wrap to 0.
  const uint64_t ring = static_cast<uint64_t>(log->file_limit) + 1;
  char name[kNameBound];
  bool advanced = false;
  FILE* next = nullptr;
  // Looks for a file with room, starting at the number in INDEX. With file_limit 2 and files 0, 1
  // and 2 all full, attempts 0 to 2 step back round to 0; attempt 3 finds 0 full again, moves to 1
  // and removes that file, and attempt 4 opens it empty.
  for (uint64_t attempt = 0;; ++attempt) {
    if (!FileName(log, n, name) || (next = fopen(name, "a")) == nullptr) {
      IndexRelease(index);
      return;
    }
    int64_t next_size = StreamSize(next);
    if (next_size < 0) {
      fclose(next);
      IndexRelease(index);
      return;
    }
    if (next_size < log->size_limit) break;
    fclose(next);
    next = nullptr;
    n = static_cast<uint32_t>((n + 1) % ring);
    advanced = true;
    // Stored while the lock is held, so that other processes move on to the same file.
    if (!IndexWrite(index, n)) {
      IndexRelease(index);
      return;
    }
    // Every file of the ring is full: start over on this one.
    if (attempt > log->file_limit && FileName(log, n, name)) unlink(name);
  }
  // The file being left stays open as `previous` until the next rotation, so at most two streams
  // are held.
  if (log->previous != nullptr) fclose(log->previous);
  log->previous = log->stream;
  log->stream = next;
  if (!advanced) {  // another process had rotated already
    IndexRelease(index);
    return;
  }
  // With file_limit 4 the ring has 5 numbers; moving to file 4 gives (4 + 1) % 5 = 0, so file 0
  // goes. This leaves the next number free for the following rotation.
  uint32_t oldest = static_cast<uint32_t>((n + 1) % ring);
  // With a one-file ring the oldest is the file just opened: keep it.
  if (oldest != n && FileName(log, oldest, name)) unlink(name);
  char link[kNameBound];
  if (LinkName(log, link) && unlink(link) == 0 && FileName(log, n, name)) {
    if (symlink(name, link) != 0) {
      // Left missing; the next LogOpen recreates it.
    }
  }
  IndexRelease(index);
}

}  // namespace

Log_t* LogOpen(const char* directory, const char* baseName, LogCallback_t callback) {
  Log_t* log = LogCreate(callback);
  if (log == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t dlen = pgn_strlcpy(log->directory, directory, sizeof(log->directory));
  // Keeps two bytes free for the '/' and the terminator that may be added below.
  if (dlen + 2 > sizeof(log->directory) ||
      pgn_strlcpy(log->base_name, baseName, sizeof(log->base_name)) >= sizeof(log->base_name)) {
    LogDestroy(log);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (dlen == 0 || log->directory[dlen - 1] != '/') {
    log->directory[dlen] = '/';
    log->directory[dlen + 1] = '\0';
  }
  if (!MakeDirectories(log->directory)) {
    // Saved because the cleanup calls may change errno, and the caller is to see the first
    // failure.
    int saved = errno;
    LogDestroy(log);
    errno = saved;
    return nullptr;
  }
  uint32_t n = 0;
  // The lock is held until the symlink is in place, so no other process can rotate between reading
  // the number and linking its file.
  FILE* index = IndexOpen(log, &n);
  if (index == nullptr) {
    int saved = errno;
    LogDestroy(log);
    errno = saved;
    return nullptr;
  }
  char name[kNameBound];
  char link[kNameBound];
  if (!FileName(log, n, name) || !LinkName(log, link)) {
    IndexRelease(index);
    LogDestroy(log);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  log->stream = fopen(name, "a");
  if (log->stream == nullptr) {
    int saved = errno;
    IndexRelease(index);
    LogDestroy(log);
    errno = saved;
    return nullptr;
  }
  // symlink does not replace an existing name, so the old link has to go first. The result is
  // ignored because a first open has no link to remove.
  unlink(link);
  if (symlink(name, link) != 0) {
    int saved = errno;
    fclose(log->stream);
    IndexRelease(index);
    LogDestroy(log);
    errno = saved;
    return nullptr;
  }
  if (!IndexRelease(index)) {
    int saved = errno;
    fclose(log->stream);
    LogDestroy(log);
    errno = saved;
    return nullptr;
  }
  return log;
}

// Uses no directory, INDEX or symlink; `single_file` makes RotationCheck return at once.
Log_t* LogOpenSingleFile(const char* path, LogCallback_t callback) {
  Log_t* log = LogCreate(callback);
  if (log == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  log->single_file = 1;
  log->stream = fopen(path, "a");
  if (log->stream == nullptr) {
    int saved = errno;
    LogDestroy(log);
    errno = saved;
    return nullptr;
  }
  return log;
}

void LogClose(Log_t** log) {
  if (log == nullptr || *log == nullptr) return;
  Log_t* l = *log;
  if (l->stream != nullptr) fclose(l->stream);
  if (l->previous != nullptr) fclose(l->previous);
  Log_t* expected = l;
  // Clears the current log only if it is this one; closing another log leaves the current one set.
  g_current.compare_exchange_strong(expected, nullptr);
  LogDestroy(l);
  *log = nullptr;
}

Log_t* LogGetCurrent() { return g_current.load(std::memory_order_acquire); }

// The previous log is returned and not closed, so closing it is up to the caller.
Log_t* LogSetCurrent(Log_t* log) { return g_current.exchange(log, std::memory_order_acq_rel); }

void LogCloseCurrent() {
  Log_t* log = LogGetCurrent();
  LogClose(&log);
}

// Returns the stored value, which is negative while unset, so a caller can put exactly that state
// back. LogGetLevel reports ERROR for the same state.
int LogSetLevel(Log_t* log, int level) {
  if (log == nullptr) return -1;
  int previous = log->level;
  log->level = level;
  return previous;
}

int LogGetLevel(const Log_t* log) {
  if (log == nullptr || log->level < 0) return PGN_LOG_ERROR;
  return log->level;
}

void LogSetSizeLimit(Log_t* log, int64_t bytes) {
  if (log != nullptr) log->size_limit = bytes;
}

void LogSetFileLimit(Log_t* log, uint32_t highest) {
  if (log != nullptr) log->file_limit = highest;
}

// Ignores case. The -1 for an unknown name, when given to LogSetLevel, leaves the log at its ERROR
// default.
int LogLevelFromString(const char* name) {
  if (name == nullptr) return -1;
  for (const LevelName& l : dbLevels) {
    if (strcasecmp(name, l.name) == 0) return l.level;
  }
  return -1;
}

const char* LogGetDebugLevelString(int debugLevel) {
  if (debugLevel < PGN_LOG_EMERGENCY || debugLevel > PGN_LOG_TRACE1) return "UNKNOWN";
  PGN_ASSERT(dbLevels[debugLevel].level == debugLevel);
  return dbLevels[debugLevel].name;
}

void LogMessage(int level, const char* file, uint64_t line, Log_t* log, void* handle,
                const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(level, file, line, log, handle, format, args);
  va_end(args);
}

void LogMessageV(int level, const char* file, uint64_t line, Log_t* log, void* handle,
                 const char* format, va_list args) {
  if (log == nullptr) return;
  const char* base = BaseName(file);
  if (log->callback != nullptr) {
    // The callback gets its own copy because reading a va_list uses it up, and the arguments are
    // needed again for the file. It runs before the lock is taken.
    va_list copy;
    va_copy(copy, args);
    log->callback(level, base, line, log, handle, format, copy);
    va_end(copy);
  }
  // Lower numbers are more severe: at ERROR (3) a CRITICAL message (2) passes and a WARNING (4) is
  // dropped.
  if (level > LogGetLevel(log) || log->stream == nullptr) return;

  const char* level_name = LogGetDebugLevelString(level);
  char ids[64];
#if KORVANE_MT
  snprintf(ids, sizeof(ids), "%lu:%lu", static_cast<unsigned long>(getpid()),
           static_cast<unsigned long>(gettid()));
  // Taken before the clock is read, so that threads write their lines in the order of their time
  // stamps.
  PGN_ASSERT(pthread_mutex_lock(&(log->log_lock)) == 0);
#else
  snprintf(ids, sizeof(ids), "%lu", static_cast<unsigned long>(getpid()));
#endif
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char when[64];
  size_t w = strftime(when, sizeof(when), "%Y%m%d %H:%M:%S.", &tm);
  // Microseconds are cut to milliseconds, not rounded: 123987 prints as 123.
  snprintf(when + w, sizeof(when) - w, "%03d", static_cast<int>(tv.tv_usec / 1000));

  fprintf(log->stream, "%s\t - %s %s %s:%lu ", level_name, when, ids, base,
          static_cast<unsigned long>(line));
  va_list copy;
  va_copy(copy, args);
  vfprintf(log->stream, format, copy);
  va_end(copy);
  // Puts the line in the file at once, which also lets the size check below count it.
  fflush(log->stream);
  RotationCheck(log);
#if KORVANE_MT
  PGN_ASSERT(pthread_mutex_unlock(&(log->log_lock)) == 0);
#endif
}

// `handle` must be NULL or point to an sts_session_t, as the cast cannot check it. Only the four
// levels in the switch reach the host; others, such as NOTICE or CRITICAL, are dropped here.
void pgn_log_callback(int level, const char* /*file*/, uint64_t /*line*/, Log_t* /*log*/,
                      void* handle, const char* format, va_list args) {
  if (handle == nullptr) return;
  const sts_session_t* session = static_cast<const sts_session_t*>(handle);
  if (session->sd_log_fn == nullptr) return;
  int severity;
  switch (level) {
    case PGN_LOG_ERROR:
      severity = STS_ESERROR;
      break;
    case PGN_LOG_WARNING:
      severity = STS_ESWARNING;
      break;
    case PGN_LOG_INFO:
      severity = STS_ESINFO;
      break;
    case PGN_LOG_DEBUG:
      severity = STS_ESDEBUG;
      break;
    default:
      return;
  }
  char text[1024];
  int n = vsnprintf(text, sizeof(text), format, args);
  // Skips empty text and failed formatting. Longer text gives n above 1023 and is still sent, cut
  // to the buffer.
  if (n <= 0) return;
  session->sd_log_fn(session->sd_log_context, text, severity);
}

void pgn_log_forward(void* handle, int level, const char* file, unsigned long line,
                     const char* format, ...) {
  // The transport's lines come without the newline the plug-in's own
  // formats carry; without it two lines would run together in the file.
  char with_newline[1024];
  const char* line_format = format;
  const size_t n = strlen(format);
  // The newline goes into the format, so the arguments still match it. A format of up to 1022
  // characters fits with newline and terminator; a longer one is passed on unchanged.
  if (n > 0 && format[n - 1] != '\n' && n + 2 <= sizeof(with_newline)) {
    memcpy(with_newline, format, n);
    with_newline[n] = '\n';
    with_newline[n + 1] = '\0';
    line_format = with_newline;
  }
  va_list args;
  va_start(args, format);
  LogMessageV(level, file, line, LogGetCurrent(), handle, line_format, args);
  va_end(args);
}
