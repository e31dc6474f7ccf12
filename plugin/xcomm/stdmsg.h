// The route of the transport and data-mover modules' diagnostic lines into
// the plug-in log.
//
// The modules never see the plug-in log itself: they call the forwarders
// below, which hand the line to a registered sink; the sink (`stdmsg_forward`)
// formats it and passes it to a registered plug-in log callback. Both are set
// once, at plug-in initialisation, by `dm_log_init` (dm_option.h). With
// neither registered every forwarder drops its line, so the modules run (and
// are tested) without any log at all.
//
// Levels are the plug-in log's: 0 EMERGENCY .. 3 ERROR, 4 WARNING, 5 NOTICE,
// 6 INFO, 7 DEBUG, 8 TRACE, 9 TRACE1.
//
// Thread safety: registration is meant to happen before any transport object
// exists; the values are atomics, so a late change is still race-free. The
// forwarders are reentrant (each formats into its own stack buffer).
#pragma once

#include <stdarg.h>

// The library log sink: receives every forwarded line with its level.
typedef void (*LibLogFuncPtr_t)(int level, const char* file, unsigned long line, const char* fmt,
                                va_list ap);

// The plug-in log entry: (handle, level, source file, line, format, ...).
typedef void (*stdmsg_log_fn_t)(void* handle, int level, const char* file, unsigned long line,
                                const char* fmt, ...);

enum {
  STDMSG_ERROR = 3,
  STDMSG_WARNING = 4,
  STDMSG_NOTICE = 5,
  STDMSG_INFO = 6,
  STDMSG_DEBUG = 7,
  STDMSG_TRACE = 8,
};

// Registers the sink. Only the sink form exists: both file names must be
// NULL (asserted).
void stdmsg_init(char* log_fname, char* out_fname, LibLogFuncPtr_t sink);

// The sink that `dm_log_init` registers: formats the line into 1024 bytes
// (longer text is cut to 1023 characters) and calls the plug-in log callback
// with a NULL handle, the level, file and line, "%s" and the text. Does
// nothing without a callback.
void stdmsg_forward(int level, const char* file, unsigned long line, const char* fmt, va_list ap);

// Stores the plug-in log callback and the three level switches from the
// plug-in log level: verbose when level > 6, trace and detail level 1 when
// level > 7. Used by `dm_log_init`.
void stdmsg_set_log(int level, stdmsg_log_fn_t callback);
stdmsg_log_fn_t stdmsg_log_callback();

int stdmsg_verbose_on();    // debug lines wanted
int stdmsg_trace_on();      // trace lines wanted
int stdmsg_detail_level();  // 1 when detail lines are wanted, else 0

// The forwarders. The file is the caller's source path.
//   info:    always, at INFO.
//   verbose: when the verbose switch is on, at DEBUG.
//   trace:   always at DEBUG; callers call it only when stdmsg_trace_on().
//   detail:  when the detail level is non-zero and at least n, at TRACE.
//   error:   severity 1 or 3 at ERROR, 2 at NOTICE, anything else at WARNING.
void stdmsg_info(const char* file, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_verbose(const char* file, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_trace(const char* file, unsigned long line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_detail(const char* file, unsigned long line, int n, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void stdmsg_error(const char* file, unsigned long line, int severity, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Short forms for the modules; the conditional ones test their switch before
// the arguments are evaluated, so a disabled line costs one load.
#define STDMSG_LOG_INFO(...) stdmsg_info(__FILE__, __LINE__, __VA_ARGS__)
#define STDMSG_LOG_DEBUG(...)                                                 \
  do {                                                                        \
    if (stdmsg_verbose_on()) stdmsg_verbose(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define STDMSG_LOG_TRACE(...)                                             \
  do {                                                                    \
    if (stdmsg_trace_on()) stdmsg_trace(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define STDMSG_LOG_DETAIL(...)                                                         \
  do {                                                                                 \
    if (stdmsg_detail_level() >= 1) stdmsg_detail(__FILE__, __LINE__, 1, __VA_ARGS__); \
  } while (0)
#define STDMSG_LOG_ERROR(sev, ...) stdmsg_error(__FILE__, __LINE__, (sev), __VA_ARGS__)
