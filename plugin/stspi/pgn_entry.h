// The host-entry prologue every worker begins with, written once: the
// "not initialised" check and the ENTER line. The image, LSU and WORM
// workers use it as the server workers do.
#ifndef KORVANE_PLUGIN_STSPI_PGN_ENTRY_H_
#define KORVANE_PLUGIN_STSPI_PGN_ENTRY_H_

#include "plugin/common/pgn_error.h"

// When the plug-in is not initialised, logs "<fn>: <banner> is not
// initialized" at ERROR with `init_log_handle` and answers 2060010;
// otherwise logs "ENTER <fn>: <details>" at `level` with `log_handle` and
// answers 0. Both lines carry the caller's source position (use PGN_ENTER,
// or PGN_ENTER_ON for an entry whose two lines go to different handles).
pgn_error_t pgn_entry_prologue(const char* file, unsigned long line, int level, void* log_handle,
                               const char* fn, const char* details, ...)
    __attribute__((format(printf, 6, 7)));
pgn_error_t pgn_entry_prologue_on(const char* file, unsigned long line, int level,
                                  void* init_log_handle, void* log_handle, const char* fn,
                                  const char* details, ...) __attribute__((format(printf, 7, 8)));

#define PGN_ENTER(level, log_handle, fn, ...) \
  pgn_entry_prologue(__FILE__, __LINE__, (level), (log_handle), (fn), __VA_ARGS__)

// The Targeted AIR entry takes its log handle from a server handle, which
// the plug-in reads only once it is initialised: its "not initialized"
// line carries no handle (NULL), its ENTER line the server's.
#define PGN_ENTER_ON(level, init_log_handle, log_handle, fn, ...)                           \
  pgn_entry_prologue_on(__FILE__, __LINE__, (level), (init_log_handle), (log_handle), (fn), \
                        __VA_ARGS__)

#endif  // KORVANE_PLUGIN_STSPI_PGN_ENTRY_H_
