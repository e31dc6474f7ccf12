/*
 * Opens a host entry: while the init count is zero it logs an error and returns PGN_EINIT,
 * otherwise it formats the caller's details and logs the ENTER line. The two public functions
 * gather their variadic arguments into a va_list and share one helper; the first passes its single
 * handle for both lines.
 */
#include "plugin/stspi/pgn_entry.h"

#include <cstdarg>
#include <string>

#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_text.h"
#include "plugin/stspi/pgn_init.h"

namespace {

pgn_error_t Prologue(const char* file, unsigned long line, int level, void* init_log_handle,
                     void* log_handle, const char* fn, const char* details, va_list args) {
  // The caller has already evaluated the detail arguments by now, so they must be valid even when
  // this check fails.
  if (pgnInitCount.load(std::memory_order_relaxed) == 0) {
    LogMessage(PGN_LOG_ERROR, file, line, LogGetCurrent(), init_log_handle,
               "%s: %s is not initialized\n", fn, PGN_VERSION_BANNER);
    return PGN_EINIT;
  }
  std::string text = string_vformat(details, args);
  LogMessage(level, file, line, LogGetCurrent(), log_handle, "ENTER %s: %s\n", fn, text.c_str());
  return PGN_OK;
}

}  // namespace

pgn_error_t pgn_entry_prologue(const char* file, unsigned long line, int level, void* log_handle,
                               const char* fn, const char* details, ...) {
  va_list args;
  va_start(args, details);
  pgn_error_t rc = Prologue(file, line, level, log_handle, log_handle, fn, details, args);
  va_end(args);
  return rc;
}

pgn_error_t pgn_entry_prologue_on(const char* file, unsigned long line, int level,
                                  void* init_log_handle, void* log_handle, const char* fn,
                                  const char* details, ...) {
  va_list args;
  va_start(args, details);
  pgn_error_t rc = Prologue(file, line, level, init_log_handle, log_handle, fn, details, args);
  va_end(args);
  return rc;
}
