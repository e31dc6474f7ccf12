#include "plugin/stspi/pgn_entry.h"

#include <cstdarg>
#include <string>

#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_text.h"
#include "plugin/stspi/pgn_init.h"

pgn_error_t pgn_entry_prologue(const char* file, unsigned long line, int level,
                               void* log_handle, const char* fn, const char* details, ...) {
  if (pgnInitCount.load(std::memory_order_relaxed) == 0) {
    LogMessage(PGN_LOG_ERROR, file, line, LogGetCurrent(), log_handle,
               "%s: %s is not initialized\n", fn, PGN_VERSION_BANNER);
    return PGN_EINIT;
  }
  va_list args;
  va_start(args, details);
  std::string text = string_vformat(details, args);
  va_end(args);
  LogMessage(level, file, line, LogGetCurrent(), log_handle, "ENTER %s: %s\n", fn, text.c_str());
  return PGN_OK;
}
