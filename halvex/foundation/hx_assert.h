// Assertion reporter, low-level log and stack trace.
//
// Every consistency check of Halvex and of the block store ends in
// as_report_failure(). It builds one report text (message, file, function,
// line) and hands it to the installed handler. The default handler prints
// the report to standard error and aborts; tests install
// as_throwing_handler so that a failed check becomes a C++ exception.
//
// None of these functions allocates from the library's allocator or takes a
// lock: they work in any state of the library, including out of memory.
// Report buffers live on the caller's stack (about 18 KiB per report).
//
// Assertions guard programming errors, never input. Functions that can
// assert are not noexcept, so that a throwing handler can unwind.
#ifndef HALVEX_FOUNDATION_HX_ASSERT_H
#define HALVEX_FOUNDATION_HX_ASSERT_H

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "halvex/foundation/hx_types.h"

// ---------------------------------------------------------------- assertions

// Size of an accumulation buffer of the bounded append (report texts and
// dump texts). Content stops at AS_TEXT_CONTENT_MAX characters, followed by
// the truncation marker, so a full buffer holds AS_TEXT_SIZE - 1 characters.
inline constexpr u64 AS_TEXT_SIZE = 16384;
inline constexpr u64 AS_TEXT_CONTENT_MAX = 16332;
// The message part of a report, and each formatted append, is cut here.
inline constexpr u64 AS_MESSAGE_SIZE = 1024;

// A handler receives the whole report text; what it returns is returned by
// as_report_failure to the assertion site. A handler that does not return
// (long jump, exception, process exit) must call as_clear_recursion_flag()
// first.
typedef u64 (*as_handler_t)(const char* text);

// Reports a failed check: formats `format` (printf rules; may be NULL) into
// at most 1023 characters, adds the "Filename" (when file is not NULL),
// "Function" and "Line" (when line is not 0) lines, and calls the handler.
// A second failure while this thread runs a handler appends "An assertion
// failed during assertion failure recovery!..." and switches the process to
// the default handler.
u64 as_report_failure(const char* file, const char* function, u32 line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Installs `handler` for the whole process; NULL restores the default.
void as_set_handler(as_handler_t handler);
as_handler_t as_get_handler();
// Clears the calling thread's in-assertion flag.
void as_clear_recursion_flag();
// Writes `text` and "An assertion has failed! See the messages above.\n"
// "Aborting.\n" to standard error and aborts.
[[noreturn]] u64 as_default_handler(const char* text);

// Bounded append to a zero-initialised buffer of AS_TEXT_SIZE bytes. Only
// printable ASCII (0x20-0x7E) and line feeds are kept; past the content limit
// the truncation marker is written once and further appends do nothing.
void as_append_text(char* buffer, const char* text);
void as_appendf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void as_vappendf(char* buffer, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Assertion sites. The condition is evaluated once; the message is a printf
// format with its arguments. Both pass the empty function name, as every
// site of the library does.
#define HX_FAIL(...) ((void)as_report_failure(__FILE__, "", __LINE__, __VA_ARGS__))
#define HX_ASSERT(cond, ...)                                \
  do {                                                      \
    if (__builtin_expect(!(cond), 0)) HX_FAIL(__VA_ARGS__); \
  } while (0)

// ------------------------------------------------- assertions in tests

namespace hx {

// Thrown by as_throwing_handler; what() is the whole report text.
class AssertionError : public std::runtime_error {
 public:
  explicit AssertionError(const char* report) : std::runtime_error(report) {}
  // The first line of the report: the assertion's message.
  std::string message() const {
    std::string all = what();
    return all.substr(0, all.find('\n'));
  }
};

// Installs a handler for the lifetime of the object, restoring the previous
// one afterwards. Not for concurrent use with other installers.
class ScopedAssertionHandler {
 public:
  explicit ScopedAssertionHandler(as_handler_t handler) : previous_(as_get_handler()) {
    as_set_handler(handler);
  }
  ~ScopedAssertionHandler() { as_set_handler(previous_); }
  ScopedAssertionHandler(const ScopedAssertionHandler&) = delete;
  ScopedAssertionHandler& operator=(const ScopedAssertionHandler&) = delete;

 private:
  as_handler_t previous_;  // handler to put back
};

}  // namespace hx

// Clears the recursion flag and throws hx::AssertionError(text). Install it
// in tests (as_set_handler or hx::ScopedAssertionHandler) to test failed
// checks without death tests. An object whose operation asserted may be left
// half-changed (a mutex stays held, for example).
[[noreturn]] u64 as_throwing_handler(const char* text);

namespace hx {
// Runs fn() with as_throwing_handler installed and returns the message line
// of the first assertion it raised, or "" when none was raised.
template <class F>
std::string assertion_message(F&& fn) {
  ScopedAssertionHandler scoped(as_throwing_handler);
  try {
    fn();
  } catch (const AssertionError& e) {
    return e.message();
  }
  return std::string();
}
}  // namespace hx

// ---------------------------------------------------------- low-level log

// Levels 0..10: Debug_3, Debug_2, Debug_1, Debug, Information, Notice,
// Warning, Error, Severe, Fatal, Assert (the log objects add 11, Silence).
enum : u32 {
  LOW_LOG_DEBUG_3 = 0,
  LOW_LOG_DEBUG_2 = 1,
  LOW_LOG_DEBUG_1 = 2,
  LOW_LOG_DEBUG = 3,
  LOW_LOG_INFORMATION = 4,
  LOW_LOG_NOTICE = 5,
  LOW_LOG_WARNING = 6,
  LOW_LOG_ERROR = 7,
  LOW_LOG_SEVERE = 8,
  LOW_LOG_FATAL = 9,
  LOW_LOG_ASSERT = 10,
};

// Formats into at most 511 characters and writes one system-log entry.
// `ident` (may be NULL) names the writer; see low_log_syslog.
void low_log_printf(u32 level, const char* ident, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void low_log_vprintf(u32 level, const char* ident, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Writes "<ident>: <letter>: <text>" (or "<letter>: <text>" for a NULL
// ident) to the system log, user facility, at the level's priority. The
// identity is a text prefix: the process's own openlog() settings (a host's
// identity) are never changed. A level above 10 asserts "Invalid log level
// encountered." and writes at priority 3 (err) if the handler returns.
void low_log_syslog(const char* ident, u32 level, const char* text);

// The level's letter ("D3" ... "A"); above 10 asserts "Unknown log level
// encountered" and answers "?" if the handler returns.
const char* low_log_level_letter(u32 level);
// The syslog priority of a level (7 for Debug levels ... 0 for Assert).
int low_log_level_priority(u32 level);

// Test seam: receives every low-level log line (priority, complete text as
// it would go to syslog) instead of the system log. NULL restores syslog.
typedef void (*low_log_writer_t)(int priority, const char* line);
void low_log_set_writer(low_log_writer_t writer);

// ------------------------------------------------------------ stack trace

inline constexpr u32 STACKTRACE_DEPTH = 32;

// Held by the caller; filled by stacktrace_capture.
struct stacktrace {
  void* frames[STACKTRACE_DEPTH];  // return addresses, innermost first
  u32 count;                       // how many of frames are valid, 0..32
};

// Receives each line of a dump (printf format and arguments).
typedef void (*stacktrace_callback_t)(void* arg, const char* format, va_list args);

// Captures up to 32 return addresses of the calling thread.
void stacktrace_capture(stacktrace* trace);
// Writes "stacktrace_dmp(base): 0x%lx" (when the holding object is known),
// then "stacktrace_dmp(%lu): %s" per frame, or "Stacktrace data
// unavailable.", each line to the system log at `level` (NULL ident), to
// `file` with a newline when not NULL, and to `callback` when not NULL.
// Symbol texts come from the platform's heap and are released at once.
void stacktrace_dmp(const stacktrace* trace, FILE* file, u32 level, stacktrace_callback_t callback,
                    void* callback_arg);
void stacktrace_dump_file(const stacktrace* trace, FILE* file);  // level 6
void stacktrace_log(const stacktrace* trace, u32 level);
void stacktrace_dump_callback(const stacktrace* trace, stacktrace_callback_t callback,
                              void* arg);  // level 3
u32 stacktrace_frame_count(const stacktrace* trace);

#endif
