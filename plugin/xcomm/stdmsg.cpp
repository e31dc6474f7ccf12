/*
 * Carries diagnostic lines through two process-wide hooks held in atomics. The forwarders pick a
 * level and pass their format and arguments, still unexpanded, to the registered sink. When that
 * sink is stdmsg_forward, it expands them into text and calls the log callback. A line is dropped
 * if no sink is set, or if stdmsg_forward finds no callback.
 */
#include "plugin/xcomm/stdmsg.h"

#include <stdio.h>

#include <atomic>

#include "plugin/common/pgn_assert.h"

namespace {

std::atomic<LibLogFuncPtr_t> g_sink{nullptr};
std::atomic<stdmsg_log_fn_t> g_callback{nullptr};
std::atomic<int> g_verbose{0};
std::atomic<int> g_trace{0};
std::atomic<int> g_detail{0};

// The sink consumes ap, so each forwarder starts its own list and ends it only after this returns.
void emit(int level, const char* file, unsigned long line, const char* fmt, va_list ap) {
  LibLogFuncPtr_t sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink(level, file, line, fmt, ap);
}

}  // namespace

void stdmsg_init(char* log_fname, char* out_fname, LibLogFuncPtr_t sink) {
  PGN_ASSERT(log_fname == __null);
  PGN_ASSERT(out_fname == __null);
  g_sink.store(sink, std::memory_order_release);
}

void stdmsg_forward(int level, const char* file, unsigned long line, const char* fmt, va_list ap) {
  stdmsg_log_fn_t cb = g_callback.load(std::memory_order_acquire);
  if (cb == nullptr) return;
  char text[1024];
  vsnprintf(text, sizeof(text), fmt, ap);
  // The finished text travels as an argument to "%s", so a percent sign inside it is not read as a
  // conversion.
  cb(nullptr, level, file, line, "%s", text);
}

void stdmsg_set_log(int level, stdmsg_log_fn_t callback) {
  // Level 6 leaves all three switches off, 7 turns on verbose alone, and 8 or more turns on all
  // three.
  g_verbose.store(level > 6 ? 1 : 0, std::memory_order_relaxed);
  g_trace.store(level > 7 ? 1 : 0, std::memory_order_relaxed);
  g_detail.store(level > 7 ? 1 : 0, std::memory_order_relaxed);
  g_callback.store(callback, std::memory_order_release);
}

stdmsg_log_fn_t stdmsg_log_callback() { return g_callback.load(std::memory_order_acquire); }

int stdmsg_verbose_on() { return g_verbose.load(std::memory_order_relaxed); }
int stdmsg_trace_on() { return g_trace.load(std::memory_order_relaxed); }
int stdmsg_detail_level() { return g_detail.load(std::memory_order_relaxed); }

void stdmsg_info(const char* file, unsigned long line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(STDMSG_INFO, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_verbose(const char* file, unsigned long line, const char* fmt, ...) {
  if (!stdmsg_verbose_on()) return;
  va_list ap;
  va_start(ap, fmt);
  emit(STDMSG_DEBUG, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_trace(const char* file, unsigned long line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(STDMSG_DEBUG, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_detail(const char* file, unsigned long line, int n, const char* fmt, ...) {
  int detail = stdmsg_detail_level();
  // Zero is tested separately because n = 0 would otherwise pass with detail off. At detail level
  // 1, n = 1 passes and n = 2 is dropped.
  if (detail == 0 || detail < n) return;
  va_list ap;
  va_start(ap, fmt);
  emit(STDMSG_TRACE, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_error(const char* file, unsigned long line, int severity, const char* fmt, ...) {
  int level;
  switch (severity) {
    case 1:
    case 3:
      level = STDMSG_ERROR;
      break;
    case 2:
      level = STDMSG_NOTICE;
      break;
    default:
      level = STDMSG_WARNING;
      break;
  }
  va_list ap;
  va_start(ap, fmt);
  emit(level, file, line, fmt, ap);
  va_end(ap);
}
