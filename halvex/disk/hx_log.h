// Log objects: where library modules and the block store write their
// diagnostic messages.
//
// A log sends each message, by its level, to up to three destinations, each
// with its own threshold (a message is written when its level is at least
// the threshold) and its own prefix fields:
//   - an output stream (hx_stream.h), by default none (the console log has
//     one writing to standard output);
//   - the system log, through the low-level log (hx_assert.h), only while
//     the log has an identifier;
//   - an attached file (hx_file.h).
// Runs of identical messages are folded into one line and "The last message
// was repeated %u times."; messages are counted by level into an optional
// diagnostics record (hx_counter.h), and every message, before any
// threshold, goes to an optional callback.
//
// Levels: 0 Debug_3 ... 10 Assert, 11 Silence (writes nothing). Every
// threshold starts at 11, so a new log writes nothing until one is lowered.
//
// Trees: a child log (log_create_child) takes its parent's thresholds,
// fields and repeat limit at creation and adds its name to its lines
// ("parent-name child-text"). The destinations, the identifier, the
// diagnostics record and the callback belong to the root: a child always
// writes through its root's current ones, and setting them through a child
// sets them on the root. log_set_level and log_set_fields reach every
// descendant. Children are destroyed, deepest first, before their parent.
//
// Ownership: the log copies the identifier and names. It does not own the
// stream given to log_create or log_set_stream unless told so; it owns the
// file it attaches and a diagnostics record is the caller's.
//
// Errors: invalid levels, facilities and fields, NULL arguments and misuse of
// the tree are assertions with the texts below. Writing never fails: errors
// of the file while logging are dropped.
//
// Thread safety: one mutex, "log mutex", shared by a whole tree, serialises
// every write, setting and flush, so a message is one atomic line on every
// destination. log_set_stream and log_detach_stream take no lock (callers
// change streams while nothing logs). The callback is called with the mutex
// held and must not log into the same tree.
#ifndef HALVEX_DISK_HX_LOG_H
#define HALVEX_DISK_HX_LOG_H

#include <cstdarg>

#include "halvex/foundation/hx_types.h"

struct dg_record;
struct o_stream;

inline constexpr u32 LOG_MAG1 = 0xFFD0C5F3;
inline constexpr u32 LOG_MAG2 = 0xC4F8B10E;
inline constexpr u32 LOG_MAG1_DESTROYED = 0x002F3A0C;
inline constexpr u32 LOG_MAG2_DESTROYED = 0x3B074EF1;

// Levels.
enum : u32 {
  LOG_DEBUG_3 = 0,
  LOG_DEBUG_2 = 1,
  LOG_DEBUG_1 = 2,
  LOG_DEBUG = 3,
  LOG_INFORMATION = 4,
  LOG_NOTICE = 5,
  LOG_WARNING = 6,
  LOG_ERROR = 7,
  LOG_SEVERE = 8,
  LOG_FATAL = 9,
  LOG_ASSERT = 10,
  LOG_SILENCE = 11,
  LOG_NO_LEVEL = 12,  // no level: nothing remembered, or an unknown name
};

// Facilities: the destinations.
inline constexpr u32 LOG_FACILITY_STREAM = 2;
inline constexpr u32 LOG_FACILITY_LOW = 4;
inline constexpr u32 LOG_FACILITY_FILE = 8;

// Prefix fields, in the order they appear: level letter, thread id, time,
// name, function, file[:line].
inline constexpr u16 LOG_FIELD_NAME = 1;
inline constexpr u16 LOG_FIELD_FUNCTION = 2;
inline constexpr u16 LOG_FIELD_FILE = 4;
inline constexpr u16 LOG_FIELD_LINE = 8;
inline constexpr u16 LOG_FIELD_THREAD = 16;
inline constexpr u16 LOG_FIELD_LEVEL = 32;
inline constexpr u16 LOG_FIELD_TIME = 64;

// A line (prefixes and message) holds at most this many bytes with its NUL.
inline constexpr u64 LOG_LINE_SIZE = 512;
inline constexpr u32 LOG_DEFAULT_REPEAT_LIMIT = 1000000;

struct log_object;

// Receives every message (unprefixed) with the root's identifier and the
// log's name (either may be NULL).
typedef void (*log_callback_fn)(void* arg, u32 level, const char* identifier, const char* name,
                                const char* file, const char* function, u32 line,
                                const char* message);

// ------------------------------------------------------------ create, check, destroy

// A root log; each argument may be NULL. The stream is not owned.
log_object* log_create(dg_record* diagnostics, const char* identifier, o_stream* stream);
// A root log that owns a new stream writing to standard output.
log_object* log_create_console(const char* identifier);
// A child named by the formatted text (after the parent's name and a space).
log_object* log_create_child(log_object* parent, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Asserts "NULL log object.", "Corrupt magic 1." or "Corrupt magic 2.".
bool log_check(const log_object* log);

// The parent, or the log itself for a root.
log_object* log_parent(log_object* log);
// Flushes and frees a child ("Log still has children." while it has some).
void log_destroy_child(log_object* child);
// Flushes and frees a root with its identifier, its file, an owned stream
// and the mutex. "Trying to destroy child log." for a child; "Children of log
// exist." while it has children.
void log_destroy(log_object* log);

// ------------------------------------------------------------ writing

// One message; file and function may be NULL, line 0. Level 11 (and above)
// writes nothing.
void log_printf(log_object* log, u32 level, const char* file, const char* function, u32 line,
                const char* format, ...) __attribute__((format(printf, 6, 7)));
void log_vprintf(log_object* log, u32 level, const char* file, const char* function, u32 line,
                 const char* format, va_list args) __attribute__((format(printf, 6, 0)));
// One message without file, function or line, to a log that may be absent:
// a NULL log writes nothing (for modules whose caller may pass no log).
void log_optional(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The error stack's one-line text (layout 3) as the message; the stack stays
// the caller's. "NULL log object passed.", "NULL error stack passed.".
void log_errstack(log_object* log, u32 level, const char* file, const char* function, u32 line,
                  u64 es);
// The formatted text, then " Error: " and the stack's one-line text.
void log_printf_errstack(log_object* log, u32 level, u64 es, const char* file, const char* function,
                         u32 line, const char* format, ...) __attribute__((format(printf, 7, 8)));
// The calling thread's stack trace, one message per line at `level`; the
// lines also go to the system log at level 3.
void log_stack_trace(log_object* log, u32 level);
// Writes out pending repeat counts, then flushes the stream and the file.
void log_flush(log_object* log);

// ------------------------------------------------------------ settings

// Threshold of one facility, on the log and every descendant. "Unknown log
// level specified." above 11; "Unknown log facility specified.".
void log_set_level(log_object* log, u32 facility, u32 level);
// log_set_level for each facility bit of the mask.
void log_set_levels(log_object* log, u32 facility_mask, u32 level);
// The threshold; 12 (and "Unknown log facility specified.") for another
// facility.
u32 log_get_level(log_object* log, u32 facility);
// Fields of each facility of the mask, on the log and every descendant.
// "Must only pass valid log facilities.", "Must only pass valid log fields.".
void log_set_fields(log_object* log, u32 facility_mask, u16 fields);
// The fields; 0 for another facility.
u16 log_get_fields(log_object* log, u32 facility);
// The identifier under which lines go to the system log ("NULL identifier
// passed!" for NULL); without one that destination is off.
void log_set_identifier(log_object* log, const char* identifier);
void log_clear_identifier(log_object* log);
// Closes a file already attached (returning its error if that fails), then
// opens `path` for appending text through a stream. On failure the log has
// no file and the error has "Error attaching log file." added. "filename
// cannot be NULL.".
u64 log_attach_file(log_object* log, const char* path);
// Closes and drops the file (a close error is dropped).
void log_detach_file(log_object* log);
// Reopens the attached file by its path (after it was moved away); 0 with
// no file.
u64 log_reopen_file(log_object* log);
// Installs a stream and returns the previous one (which the log no longer
// owns or uses). No lock.
o_stream* log_set_stream(log_object* log, o_stream* stream, bool owns);
o_stream* log_detach_stream(log_object* log);
void log_set_callback(log_object* log, log_callback_fn callback, void* arg);
void log_clear_callback(log_object* log);
// Suppressed repeats written out at once when their count reaches `limit`.
void log_set_repeat_limit(log_object* log, u32 limit);

// The level of a name, without regard to case; 12 for none.
u32 log_level_from_name(const char* name);
// "Debug_3" ... "Silence"; above 11 asserts "Unknown log level." and gives "".
const char* log_level_name(u32 level);

// ------------------------------------------------------------ network log

// Process-wide threshold of the socket layer's trace messages (11 until set).
// Above 11 asserts "Unknown log level specified." and keeps the threshold.
void hx_network_log_set_level(u32 level);
u32 hx_network_log_get_level();
// Nothing below the threshold; levels 0-2 get the time of day
// ("hh:mm:ss.mmm- ") before the text; then log_vprintf without file,
// function or line.
void hx_network_log_printf(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif
