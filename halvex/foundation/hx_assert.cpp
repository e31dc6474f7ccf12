// Assertion reporter, low-level log and stack trace.
#include "halvex/foundation/hx_assert.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The marker starts with a line feed so that it stands on its own line. as_append_text copies it
// together with its terminator, and the asserts below tie the sizes: 16332 content characters plus
// 51 for the marker make 16383, which leaves one byte for the terminator.
const char kTruncation[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
static_assert(sizeof(kTruncation) - 1 == 51);
static_assert(AS_TEXT_CONTENT_MAX + sizeof(kTruncation) - 1 == AS_TEXT_SIZE - 1);

std::atomic<as_handler_t> g_handler{nullptr};

// Per thread, so that two threads failing at once are not taken for a
// failure inside a handler (which would drop the installed handler for the
// whole process).
thread_local bool t_in_assertion = false;

std::atomic<low_log_writer_t> g_low_log_writer{nullptr};

struct LevelInfo {
  const char* letter;
  int priority;
};

// Indexed directly by level, so the order must follow the LOW_LOG_ constants, and every lookup
// must first rule out levels above LOW_LOG_ASSERT. The four debug levels share one priority and
// differ just in their letter.
const LevelInfo kLevels[11] = {
    {"D3", LOG_DEBUG}, {"D2", LOG_DEBUG}, {"D1", LOG_DEBUG},  {"D", LOG_DEBUG},
    {"I", LOG_INFO},   {"N", LOG_NOTICE}, {"W", LOG_WARNING}, {"E", LOG_ERR},
    {"S", LOG_CRIT},   {"F", LOG_ALERT},  {"A", LOG_EMERG},
};

}  // namespace

// ---------------------------------------------------------------- assertions

u64 as_report_failure(const char* file, const char* function, u32 line, const char* format, ...) {
  char report[AS_TEXT_SIZE];
  char message[AS_MESSAGE_SIZE];
  // as_append_text finds its write position with strlen, so both buffers must start as empty
  // strings.
  std::memset(report, 0, sizeof report);
  std::memset(message, 0, sizeof message);

  if (format != nullptr) {
    char formatted[AS_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    // message is far smaller than the AS_TEXT_SIZE that as_append_text assumes. It cannot overflow
    // because formatted holds at most 1023 characters, and the filter can drop characters but
    // never adds one.
    as_append_text(message, formatted);
  }
  // Appended unformatted: a message of 1023 characters must keep its line
  // end, or the Filename line would join it.
  as_append_text(report, message);
  as_append_text(report, "\n");
  if (file != nullptr) as_appendf(report, "   Filename = \"%s\".\n", file);
  as_appendf(report, "   Function = \"%s\".\n", function != nullptr ? function : "");
  if (line != 0) as_appendf(report, "   Line     = %d.\n", static_cast<int>(line));

  // The flag is still set when the handler called below has itself run into a failed check on this
  // thread. Removing the installed handler before the load further down sends this report to the
  // default handler, so the failure cannot recurse without end.
  if (t_in_assertion) {
    as_append_text(report,
                   "An assertion failed during assertion failure recovery!\n"
                   "Switching over to the default assertion failure handler.\n");
    g_handler.store(nullptr);
  }

  as_handler_t handler = g_handler.load();
  if (handler == nullptr) handler = as_default_handler;
  // Set just around the call. A handler that leaves by an exception skips the reset after it, and
  // the thread's next failure would then count as a recursion unless the handler cleared the flag
  // itself.
  t_in_assertion = true;
  u64 result = handler(report);
  t_in_assertion = false;
  return result;
}

void as_set_handler(as_handler_t handler) { g_handler.store(handler); }

as_handler_t as_get_handler() {
  as_handler_t handler = g_handler.load();
  return handler != nullptr ? handler : as_default_handler;
}

void as_clear_recursion_flag() { t_in_assertion = false; }

u64 as_default_handler(const char* text) {
  std::fputs(text != nullptr ? text : "", stderr);
  std::fputs("An assertion has failed! See the messages above.\n", stderr);
  std::fputs("Aborting.\n", stderr);
  std::fflush(stderr);
  std::abort();
}

u64 as_throwing_handler(const char* text) {
  as_clear_recursion_flag();
  throw hx::AssertionError(text != nullptr ? text : "");
}

void as_append_text(char* buffer, const char* text) {
  u64 length = std::strlen(buffer);
  // A length of 16383 means that the marker is already in place, so later appends leave the text
  // as it is.
  if (length >= AS_TEXT_SIZE - 1 || text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c != '\n' && (c < 0x20 || c > 0x7E)) continue;
    // Tested once a printable character or line feed is waiting, so content of exactly 16332
    // characters stays unmarked until one more such character arrives. That character is dropped
    // and the marker takes its place.
    if (length >= AS_TEXT_CONTENT_MAX) {
      std::memcpy(buffer + length, kTruncation, sizeof kTruncation);
      return;
    }
    buffer[length++] = static_cast<char>(c);
  }
  buffer[length] = '\0';
}

void as_vappendf(char* buffer, const char* format, va_list args) {
  char formatted[AS_MESSAGE_SIZE];
  // Formatting comes before filtering, so control characters brought in by the arguments are
  // removed as well.
  std::vsnprintf(formatted, sizeof formatted, format, args);
  as_append_text(buffer, formatted);
}

void as_appendf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  as_vappendf(buffer, format, args);
  va_end(args);
}

// ---------------------------------------------------------- low-level log

void low_log_printf(u32 level, const char* ident, const char* format, ...) {
  va_list args;
  va_start(args, format);
  low_log_vprintf(level, ident, format, args);
  va_end(args);
}

void low_log_vprintf(u32 level, const char* ident, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format != nullptr ? format : "", args);
  low_log_syslog(ident, level, text);
}

const char* low_log_level_letter(u32 level) {
  if (level > LOW_LOG_ASSERT) {
    HX_FAIL("Unknown log level encountered");
    return "?";
  }
  return kLevels[level].letter;
}

int low_log_level_priority(u32 level) {
  return level > LOW_LOG_ASSERT ? LOG_ERR : kLevels[level].priority;
}

void low_log_syslog(const char* ident, u32 level, const char* text) {
  // These values remain in use when the level is invalid and the assertion handler returns, so the
  // line is still written.
  const char* letter = "?";
  int priority = LOG_ERR;
  if (level > LOW_LOG_ASSERT) {
    HX_FAIL("Invalid log level encountered.");
  } else {
    letter = kLevels[level].letter;
    priority = kLevels[level].priority;
  }
  if (text == nullptr) text = "";

  // The identity travels inside the text: openlog() would replace the
  // identity of the process that hosts us for every later syslog() call.
  char line[1024];
  if (ident != nullptr)
    std::snprintf(line, sizeof line, "%s: %s: %s", ident, letter, text);
  else
    std::snprintf(line, sizeof line, "%s: %s", letter, text);

  low_log_writer_t writer = g_low_log_writer.load();
  if (writer != nullptr) {
    writer(priority, line);
    return;
  }
  // The finished line goes in as an argument, since a percent sign in it would otherwise be read
  // as a conversion.
  syslog(LOG_USER | priority, "%s", line);
}

void low_log_set_writer(low_log_writer_t writer) { g_low_log_writer.store(writer); }

// ------------------------------------------------------------ stack trace

void stacktrace_capture(stacktrace* trace) {
  int n = backtrace(trace->frames, static_cast<int>(STACKTRACE_DEPTH));
  trace->count = n > 0 ? static_cast<u32>(n) : 0;
}

namespace {

void stacktrace_line(FILE* file, u32 level, stacktrace_callback_t callback, void* callback_arg,
                     const char* format, ...) __attribute__((format(printf, 5, 6)));

void stacktrace_line(FILE* file, u32 level, stacktrace_callback_t callback, void* callback_arg,
                     const char* format, ...) {
  va_list args;
  va_start(args, format);
  low_log_vprintf(level, nullptr, format, args);
  va_end(args);
  if (file != nullptr) {
    // A va_list is used up by the function that walks it, so each receiver gets a fresh start on
    // the arguments.
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
  }
  if (callback != nullptr) {
    va_start(args, format);
    callback(callback_arg, format, args);
    va_end(args);
  }
}

}  // namespace

void stacktrace_dmp(const stacktrace* trace, FILE* file, u32 level, stacktrace_callback_t callback,
                    void* callback_arg) {
  u32 count = trace->count > STACKTRACE_DEPTH ? STACKTRACE_DEPTH : trace->count;
  Dl_info info;
  // frames[0] is looked up only when the trace has a frame. The base is the load address of the
  // object holding that frame, which lets raw addresses be turned into offsets within it.
  if (count > 0 && dladdr(trace->frames[0], &info) != 0) {
    stacktrace_line(file, level, callback, callback_arg, "stacktrace_dmp(base): 0x%lx",
                    reinterpret_cast<unsigned long>(info.dli_fbase));
  }
  // backtrace_symbols() returns one heap block holding the pointers and their texts, so the single
  // free below releases it all. NULL, from a failed allocation or an empty trace, leads to the
  // one-line substitute.
  char** symbols = count > 0 ? backtrace_symbols(trace->frames, static_cast<int>(count)) : nullptr;
  if (symbols == nullptr) {
    stacktrace_line(file, level, callback, callback_arg, "Stacktrace data unavailable.");
    return;
  }
  for (u32 i = 0; i < count; ++i) {
    stacktrace_line(file, level, callback, callback_arg, "stacktrace_dmp(%lu): %s",
                    static_cast<unsigned long>(i + 1), symbols[i]);
  }
  std::free(symbols);
}

void stacktrace_dump_file(const stacktrace* trace, FILE* file) {
  stacktrace_dmp(trace, file, LOW_LOG_WARNING, nullptr, nullptr);
}

void stacktrace_log(const stacktrace* trace, u32 level) {
  stacktrace_dmp(trace, nullptr, level, nullptr, nullptr);
}

void stacktrace_dump_callback(const stacktrace* trace, stacktrace_callback_t callback, void* arg) {
  stacktrace_dmp(trace, nullptr, LOW_LOG_DEBUG, callback, arg);
}

u32 stacktrace_frame_count(const stacktrace* trace) { return trace->count; }
