// Small shared pieces of the plug-in: its identity, the fatal assertion
// report and the always-on assertion, the error-checking mutex initialiser,
// text helpers and the OST message-name lookup.
//
// Everything here is reentrant and keeps no state of its own.
#ifndef KORVANE_PLUGIN_COMMON_PGN_UTIL_H_
#define KORVANE_PLUGIN_COMMON_PGN_UTIL_H_

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include "plugin/common/pgn_assert.h"
#include "plugin/common/pgn_base.h"

// The plug-in's identity, constant for the life of the process.
inline constexpr char PGN_PLUGIN_PREFIX[] = "Korvane";
inline constexpr char PGN_PLUGIN_LABEL[] = "Korvane OST plugin";
inline constexpr char PGN_VERSION_BANNER[] = "11.0.0.4724 Korvane OST plugin (Redhat)";
inline constexpr char PGN_FEATURE_NAME[] = "Avrin";

// Logs at ERROR "******** An assertion failed! ********", "*** In <function>
// at <file>:<line>" and, when `format` is set, "*** <text>" (cut to 1023
// characters); then aborts the process. Never returns.
[[noreturn]] void com_assert_fail(const char* file, const char* function,
                                  int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#if KORVANE_MT
// Initialises `mutex` as an error-checking mutex; asserts on failure. Must
// run before the mutex is shared.
void compat_mutex_init(pthread_mutex_t* mutex);
#endif

// strsep: NULL when *cursor is NULL; otherwise returns *cursor, ends the
// token at the first of `delimiters` and moves *cursor past it, or sets
// *cursor to NULL when no delimiter follows.
char* pgn_strsep(char** cursor, const char* delimiters);

// printf into a std::string of any length.
std::string string_vformat(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
std::string string_format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Splits at the first '='; without one, key is the whole text, value empty.
void split_key_value(const std::string& text, std::string& key,
                     std::string& value);

// A text of two or more characters opening with '"' gives what follows up
// to the next unescaped '"', each backslash taking the next character
// literally; anything else comes back unchanged. NULL gives "".
std::string unquote(const char* text);

// Splits at ',' and trims white space of each piece; a final ',' adds no
// piece; an empty text gives an empty list.
std::vector<std::string> split_list(const char* text);

std::string to_upper_copy(const std::string& text);
// Removes blanks and tabs at both ends, in place.
void trim_blanks(std::string& text);
// Before and after the first `c`; without it, before = text, after = "",
// result false.
bool split_at_char(const char* text, char c, std::string& before,
                   std::string& after);

// pgn_strlcpy, the bounded copy, is in pgn_base.h.

// Rewrites a server name as "<prefix>:<name>" within 512 bytes; when that
// does not fit, logs the truncation at ERROR under `logHandle` and keeps the
// cut text.
void pgn_vendor_prefix_fixup(void* logHandle, char name[512]);

// Time seam. Sleep-heavy paths (close waits, busy and connect retries)
// sleep and read the clock only through these, so tests can replace both.
// A hook set to NULL restores the system's. Set hooks before the plug-in is
// shared between threads.
typedef void (*pgn_sleep_hook_t)(double seconds);
typedef double (*pgn_clock_hook_t)();
// Sleeps `seconds`; a sleep cut short by a signal continues for the rest.
void pgn_sleep(double seconds);
// Seconds of the monotonic clock.
double pgn_monotonic_seconds();
pgn_sleep_hook_t pgn_set_sleep_hook(pgn_sleep_hook_t hook);
pgn_clock_hook_t pgn_set_clock_hook(pgn_clock_hook_t hook);

// Name of an OST message id 0x20000000..0x20000052; "UNKNOWN" otherwise.
const char* ostMessageName(int id);

#endif  // KORVANE_PLUGIN_COMMON_PGN_UTIL_H_
