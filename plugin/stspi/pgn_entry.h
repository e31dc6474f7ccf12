// The host-entry prologue every worker begins with, written once: the
// "not initialised" check and the ENTER line. The image, LSU and WORM
// workers use it as the server workers do.
#ifndef KORVANE_PLUGIN_STSPI_PGN_ENTRY_H_
#define KORVANE_PLUGIN_STSPI_PGN_ENTRY_H_

#include "plugin/common/pgn_error.h"

// When the plug-in is not initialised, logs "<fn>: <banner> is not
// initialized" at ERROR and answers 2060010; otherwise logs
// "ENTER <fn>: <details>" at `level` and answers 0. Both lines carry
// `log_handle` and the caller's source position (use PGN_ENTER).
pgn_error_t pgn_entry_prologue(const char* file, unsigned long line, int level,
                               void* log_handle, const char* fn, const char* details, ...)
    __attribute__((format(printf, 6, 7)));

#define PGN_ENTER(level, log_handle, fn, ...) \
  pgn_entry_prologue(__FILE__, __LINE__, (level), (log_handle), (fn), __VA_ARGS__)

#endif  // KORVANE_PLUGIN_STSPI_PGN_ENTRY_H_
