// Logging from the file layer: the tree operations and the walker log to a
// caller's log that may be NULL (the I/O wrappers allow it), in which case
// the line is dropped.
#ifndef HALVEX_DISK_HX_DISK_LOG_H
#define HALVEX_DISK_HX_DISK_LOG_H

#include <cstdarg>

#include "halvex/disk/hx_log.h"

inline void hx_disk_log(log_object* lg, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void hx_disk_log(log_object* lg, u32 level, const char* format, ...) {
  if (lg == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(lg, level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

#endif
