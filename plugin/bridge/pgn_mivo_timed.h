// Timed block-store calls: every API call the bridge makes while an image
// is open runs through timed_mivo_call, which adds its duration to the
// image's per-kind total and, for a call of ADMIN_ALERT_TIME seconds or
// more, logs a warning and raises an administrator alert on the appliance
// (when the image may send them). The clock is the plug-in's clock seam
// (pgn_time.h), so tests can make a call take any time.
//
// The wrapper never changes the API's result; failures of the alert itself
// are logged and go no further.
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_MIVO_TIMED_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_MIVO_TIMED_H_

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <tuple>
#include <utility>

#include "plugin/bridge/pgn_mivo.h"
#include "zarnel/api/mivo2.h"

// Runs `body`, adds its duration to *total and one to *count, and when it
// took ADMIN_ALERT_TIME seconds or more: with OST_IMG_FLAG_ADMIN_ALERTS
// sends OST_ADMIN_ALERT (flags 1, +0x2 in include mode, +0x8 once
// admin_alert_count reached ADMIN_ALERT_LIMIT; a reply raises
// admin_alert_count, MI_STS_EADMINALERTDISABLED clears the image's flag
// instead), and logs "<file>:<line>, <function>(): <name> is slow, took N
// seconds" at WARNING. REQUIRES: ih, total, count not NULL.
void process_admin_alert(image_handle_t* ih, const char* name, const std::source_location& where,
                         double* total, uint32_t* count, const std::function<void()>& body);

// Logs at INFO "Image Name: <name>", one line per call kind ("<name> =
// <seconds>, calls count = <n>", in kind order) and "total_time of mivo2
// APIs = <sum>". REQUIRES: ih->mivo_info set.
void pgnmivo_log_metrics(const image_handle_t* ih);

// Calls `call(args..., &message)` through process_admin_alert, timing it in
// `metric`; returns the API's code and its message text ("" when none),
// the message already freed.
template <typename F, typename... Args>
std::tuple<mivo2_error_t, std::string> timed_mivo_call(image_handle_t* ih, const char* name,
                                                       const std::source_location& where,
                                                       mivo_api_profile_metric& metric, F&& call,
                                                       Args&&... args) {
  mivo2_error_t code = 0;
  char* message = nullptr;
  std::string text;
  process_admin_alert(ih, name, where, &metric.total, &metric.count,
                      [&]() { code = call(std::forward<Args>(args)..., &message); });
  if (message != nullptr) {
    text = message;
    mivo2_free_error_message(message);
  }
  return {code, text};
}

// The timed call of kind `kind` on the image's own metrics, from here.
#define PGNMIVO_TIMED(ih, kind, call, ...)                                       \
  timed_mivo_call((ih), kMivoMetricNames[kind], std::source_location::current(), \
                  (ih)->mivo_info->metrics[kind], (call), __VA_ARGS__)

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_MIVO_TIMED_H_
