// The process-wide settings that plug-in initialisation hands to the
// transport and the data mover: the socket options applied to every socket
// the transport opens, and the log route of the transport, data-mover, page
// cache and file modules.
//
// Thread safety: meant to be set once during plug-in initialisation before
// any connection exists; values are atomics, so reads from transport threads
// are race-free even if a setter runs later.
#pragma once

#include "plugin/xcomm/stdmsg.h"

enum {
  DM_OPT_RCVBUF = 1,     // SO_RCVBUF, default 5242880; 0 leaves the system's
  DM_OPT_SNDBUF = 2,     // SO_SNDBUF, default 2097152; 0 leaves the system's
  DM_OPT_NODELAY = 3,    // TCP_NODELAY, stored as 0 or 1; default -1 (not set)
  DM_OPT_KEEPIDLE = 4,   // TCP_KEEPIDLE seconds, default -1 (not set)
  DM_OPT_KEEPCNT = 5,    // TCP_KEEPCNT probes, default -1 (not set)
  DM_OPT_KEEPINTVL = 6,  // TCP_KEEPINTVL seconds, default -1 (not set)
};

// One log line of the data-mover modules (option store, client, files),
// with the given log handle; the lines carry the data mover's own source
// name whatever file writes them. Nothing is formatted without a route.
void dm_log(void* handle, int level, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Stores option `opt` (1 to 6) from `*value`; `valsize` must be 4.
// 0, or DM_ERR_INVALID_LEN (nothing changed) for another size or option.
int dm_set_option(int opt, int* value, int valsize);

// Reads option `opt` into `*value` with the same checks; 0 or
// DM_ERR_INVALID_LEN.
int dm_get_option(int opt, int* value, int valsize);

// Sets the log route from the plug-in log level (0 to 9; 3 when there is no
// log): stores `callback` as the plug-in log entry, sets the verbose switch
// (level above 6), the trace switch and detail level (level above 7), and
// registers `stdmsg_forward` as the library sink. A NULL callback silences
// the modules.
void dm_log_init(int level, stdmsg_log_fn_t callback);
