// The plug-in's fatal report: an assertion failure written to the plug-in
// log before the process stops. (PGN_ASSERT, pgn_assert.h, is the plain
// check of conditions the code itself guarantees.)
#ifndef KORVANE_PLUGIN_COMMON_PGN_FATAL_H_
#define KORVANE_PLUGIN_COMMON_PGN_FATAL_H_

// Logs at ERROR "******** An assertion failed! ********", "*** In <function>
// at <file>:<line>" and, when `format` is set, "*** <text>" (cut to 1023
// characters); then aborts the process. Never returns.
[[noreturn]] void com_assert_fail(const char* file, const char* function, int line,
                                  const char* format, ...) __attribute__((format(printf, 4, 5)));

#endif  // KORVANE_PLUGIN_COMMON_PGN_FATAL_H_
