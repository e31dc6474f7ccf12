/*
 * Reports a failed assertion as ERROR lines and then aborts. The caller's message is formatted
 * into a local buffer first, so that it can be logged as one line behind its own prefix.
 */
#include "plugin/common/pgn_fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "plugin/common/pgn_log.h"

void com_assert_fail(const char* file, const char* function, int line, const char* format, ...) {
  PGN_LOG(PGN_LOG_ERROR, nullptr, "******** An assertion failed! ********\n");
  PGN_LOG(PGN_LOG_ERROR, nullptr, "*** In %s at %s:%d\n", function, file, line);
  if (format != nullptr) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    PGN_LOG(PGN_LOG_ERROR, nullptr, "*** %s\n", text);
  }
  abort();
}
