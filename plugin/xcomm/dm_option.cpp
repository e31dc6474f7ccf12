/*
 * Keeps six process-wide integers in an array indexed by option number, and passes log lines to
 * the registered callback. The setter and getter both run check() before they index the array.
 * Each value is atomic on its own; relaxed access gives no order between options.
 */
#include "plugin/xcomm/dm_option.h"

#include <stdio.h>

#include <atomic>

#include "plugin/xcomm/dm_error.h"

namespace {

constexpr int kOptions = 6;
// Slot 0 is filler, so options 1 to 6 index directly.
std::atomic<int> g_options[kOptions + 1] = {{0}, {5242880}, {2097152}, {-1}, {-1}, {-1}, {-1}};

int check(int opt, int valsize) {
  if (valsize != 4) {
    dm_log(nullptr, STDMSG_ERROR, __LINE__, "valsize=%d, not supported", valsize);
    return DM_ERR_INVALID_LEN;
  }
  if (opt < 1 || opt > kOptions) {
    dm_log(nullptr, STDMSG_ERROR, __LINE__, "opt=%d, not supported", opt);
    return DM_ERR_INVALID_LEN;
  }
  return 0;
}

}  // namespace

void dm_log(void* handle, int level, int line, const char* fmt, ...) {
  stdmsg_log_fn_t cb = stdmsg_log_callback();
  if (cb == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 1023 characters and a NUL.
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  // Passing the text through "%s" keeps a percent sign in it from being read as a format again.
  cb(handle, level, "../lib/dm", static_cast<unsigned long>(line), "%s", text);
}

int dm_set_option(int opt, int* value, int valsize) {
  // Must come before the log line, which reads *value.
  if (value == nullptr) return DM_ERR_INVALID_LEN;
  dm_log(nullptr, STDMSG_INFO, __LINE__, "opt=%d, val=%d", opt, *value);
  int rc = check(opt, valsize);
  if (rc != 0) return rc;
  int v = *value;
  // 7 is stored as 1, while 0 and -1 stay as they are.
  if (opt == DM_OPT_NODELAY && v > 0) v = 1;
  g_options[opt].store(v, std::memory_order_relaxed);
  return 0;
}

int dm_get_option(int opt, int* value, int valsize) {
  if (value == nullptr) return DM_ERR_INVALID_LEN;
  int rc = check(opt, valsize);
  if (rc != 0) return rc;
  *value = g_options[opt].load(std::memory_order_relaxed);
  return 0;
}

void dm_log_init(int level, stdmsg_log_fn_t callback) {
  stdmsg_set_log(level, callback);
  stdmsg_init(nullptr, nullptr, stdmsg_forward);
}
