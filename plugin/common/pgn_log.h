// The plug-in log: one text log shared by every process on the machine that
// loads the plug-in.
//
// Files live in one directory D under a base name B: the numbered ring
// D/B<n>.log (n = 0 .. file limit), the symbolic link D/B.log naming the file
// in use, and D/INDEX holding the current number ("%u ") under an exclusive
// flock, so that several host processes rotate the same ring without
// stepping on each other.
//
// A line is: level name, TAB, " - ", local time "%Y%m%d %H:%M:%S.mmm",
// "pid:tid" (pid alone in the single-threaded build), "file:line", then the
// message. Message texts carry their own trailing "\n".
//
// Thread safety: in the multi-threaded build writing and rotation of one log
// are serialised by its lock; the callback runs outside it on the caller's
// thread. The current-log pointer is set at initialisation and at close and
// read without locking. The single-threaded build takes no lock at all.
#ifndef KORVANE_PLUGIN_COMMON_PGN_LOG_H_
#define KORVANE_PLUGIN_COMMON_PGN_LOG_H_

#include <cstdarg>
#include <cstdint>

// Log levels, most severe first. A log records a line when its level is at
// or below the log's level.
enum {
  PGN_LOG_EMERGENCY = 0,
  PGN_LOG_ALERT = 1,
  PGN_LOG_CRITICAL = 2,
  PGN_LOG_ERROR = 3,
  PGN_LOG_WARNING = 4,
  PGN_LOG_NOTICE = 5,
  PGN_LOG_INFO = 6,
  PGN_LOG_DEBUG = 7,
  PGN_LOG_TRACE = 8,
  PGN_LOG_TRACE1 = 9,
};

struct Log_t;

// Called for every message of a log, before the level filter. `file` is the
// base name of the caller's source file. `args` is the caller's own copy.
typedef void (*LogCallback_t)(int level, const char* file, uint64_t line, Log_t* log, void* handle,
                              const char* format, va_list args);

// Opens (creating directories as needed) the ring of `baseName` in
// `directory` ("/" is appended when missing): reads INDEX under its lock,
// opens the numbered file for appending and points the link at it.
// Returns NULL with errno set when any of these fails; nothing is left open.
// The caller owns the result and releases it with LogClose.
Log_t* LogOpen(const char* directory, const char* baseName, LogCallback_t callback);

// A log on one named file opened for appending; it never rotates.
Log_t* LogOpenSingleFile(const char* path, LogCallback_t callback);

// Closes both streams and frees the log; clears the current log when it was
// this one, and sets *log to NULL. NULL or *log NULL does nothing.
void LogClose(Log_t** log);

// The process-wide current log (NULL when none). LogSetCurrent returns the
// previous one. LogCloseCurrent closes the current log.
Log_t* LogGetCurrent();
Log_t* LogSetCurrent(Log_t* log);
void LogCloseCurrent();

// Level: LogSetLevel returns the previous level (-1 for a NULL log);
// LogGetLevel answers PGN_LOG_ERROR for a NULL log or an unset (negative)
// level.
int LogSetLevel(Log_t* log, int level);
int LogGetLevel(const Log_t* log);

// Rotation limits: a file at or above `bytes` is rotated; the ring holds
// `highest` + 1 files. A NULL log is ignored.
void LogSetSizeLimit(Log_t* log, int64_t bytes);
void LogSetFileLimit(Log_t* log, uint32_t highest);

// 0..9 for a level name in any case; -1 for NULL or an unknown name.
int LogLevelFromString(const char* name);
// The level's name; "UNKNOWN" outside 0..9.
const char* LogGetDebugLevelString(int level);

// Writes one message: hands it to the log's callback (whatever the level),
// then writes it when `level` passes the log's level. A NULL log does
// nothing. `handle` is the host session record the message is about, or
// NULL. Failures to write are silent.
void LogMessage(int level, const char* file, uint64_t line, Log_t* log, void* handle,
                const char* format, ...) __attribute__((format(printf, 6, 7)));
void LogMessageV(int level, const char* file, uint64_t line, Log_t* log, void* handle,
                 const char* format, va_list args) __attribute__((format(printf, 6, 0)));

// The callback pgn_init installs: forwards ERROR, WARNING, INFO and DEBUG
// messages whose handle is a host session record with a log function to
// that function (host severities 4, 2, 1, 3), cut to 1023 characters.
void pgn_log_callback(int level, const char* file, uint64_t line, Log_t* log, void* handle,
                      const char* format, va_list args) __attribute__((format(printf, 6, 0)));

// One message into the current log with `handle`. This is the log entry the
// plug-in hands to the transport and the data mover; its type matches their
// registered callback, void (void*, int, const char*, unsigned long,
// const char*, ...).
void pgn_log_forward(void* handle, int level, const char* file, unsigned long line,
                     const char* format, ...) __attribute__((format(printf, 5, 6)));

// Logs into the current log at `level` from the calling source line.
#define PGN_LOG(level, handle, ...) \
  LogMessage((level), __FILE__, __LINE__, LogGetCurrent(), (handle), __VA_ARGS__)

#endif  // KORVANE_PLUGIN_COMMON_PGN_LOG_H_
