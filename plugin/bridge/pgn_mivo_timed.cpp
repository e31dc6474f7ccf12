/*
 * Runs a block-store call between two clock readings and adds the result to the caller's totals. A
 * call that reaches the configured threshold gets one text naming its source position, used for
 * both the optional server alert and the local warning. The image handle carries the state between
 * calls: sending an alert can raise its count or clear the flag that allows alerts. The per-kind
 * totals build up until they are logged with their sum.
 */
#include "plugin/bridge/pgn_mivo_timed.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_log.h"
#include "plugin/common/pgn_time.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/messages/pgn_wire.h"

// Indexed by call kind, like the image's metrics array, so the order here must follow the kinds or
// times are logged under the wrong name.
const char* const kMivoMetricNames[MM_COUNT] = {
    "mivo2_session_create",
    "mivo2_session_start",
    "mivo2_session_finish",
    "mivo2_session_destroy",
    "mivo2_store_create",
    "mivo2_store_start",
    "mivo2_store_tag",
    "mivo2_store_finish",
    "mivo2_store_destroy",
    "mivo2_retrieve_create",
    "mivo2_retrieve_start",
    "mivo2_retrieve_seek",
    "mivo2_retrieve_finish",
    "mivo2_retrieve_destroy",
    "mivo2_buffer_create",
    "mivo2_buffer_attach_memory",
    "mivo2_retrieve_buffer",
    "mivo2_store_buffer",
    "mivo2_buffer_destroy",
    "mivo2_buffer_attach_tag",
    "mivo2_buffer_seek",
    "mivo2_buffer_detach",
    "mivo2_ascii_to_tag",
    "mivo2_tag_to_ascii",
    "mivo2_store_get_link_statistics",
    "mivo2_store_get_operation_statistics",
};

namespace {

// Sends the alert for a slow call; failures stay here.
void send_admin_alert(image_handle_t* ih, const char* text, double seconds) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[1024]());
  if (buffer == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "malloc failed in %s\n", "process_admin_alert");
    return;
  }
  std::snprintf(buffer.get(), 1024, "%s", text);
  uint64_t flags = 1;
  if ((ih->local_flags & IMG_LOCAL_INCLUDE_MODE) != 0) flags |= 0x2;
  // Reaching the limit only marks the alert, which is still sent: with a limit of 3 and a count of
  // 3 in include mode, the flags are 1 + 2 + 8 = 0xB.
  if (static_cast<int64_t>(ih->admin_alert_count) >= pgn_config.admin_alert_limit) flags |= 0x8;
  ost_admin_alert_req req{};
  req.image_id = ih->server_image_id;
  req.pid = static_cast<uint64_t>(getpid());
  req.seconds = static_cast<uint64_t>(static_cast<uint32_t>(seconds));
  // The request only borrows the text, so the buffer has to outlive the send.
  req.alert_text = buffer.get();
  req.alert_flags = flags;
  ost_status_reply rep{};
  const int rc = pgn_wire()->mi_send(ih->mi_client, OST_ADMIN_ALERT, &req, &rep);
  if (rc != 0) {
    PGN_LOG(PGN_LOG_ERROR, nullptr, "Message(MI_ADMIN_ALERT) send failed: %d\n", rc);
  } else if (static_cast<uint32_t>(rep.status) == MI_STS_EADMINALERTDISABLED) {
    PGN_LOG(PGN_LOG_INFO, nullptr, "OST admin alerts for MIVO transport disabled on server\n");
    // process_admin_alert tests this flag, so later slow calls on this image are only logged.
    ih->img_flags &= ~OST_IMG_FLAG_ADMIN_ALERTS;
  } else {
    ih->admin_alert_count++;
  }
  miFreeReply(OST_ADMIN_ALERT, &rep);
}

}  // namespace

void process_admin_alert(image_handle_t* ih, const char* name, const std::source_location& where,
                         double* total, uint32_t* count, const std::function<void()>& body) {
  const double start = pgn_monotonic_seconds();
  body();
  const double d = pgn_monotonic_seconds() - start;
  *count += 1;
  *total += d;
  // Fast calls are already counted by now; a duration equal to the threshold goes on as slow.
  if (d < static_cast<double>(pgn_config.admin_alert_time)) return;

  char text[1024];
  std::snprintf(text, sizeof text, "%s:%d, %s(): %s", where.file_name(),
                static_cast<int>(where.line()), where.function_name(), name);
  if ((ih->img_flags & OST_IMG_FLAG_ADMIN_ALERTS) != 0) send_admin_alert(ih, text, d);
  PGN_LOG(PGN_LOG_WARNING, nullptr, "%s is slow, took %u seconds\n", text,
          static_cast<unsigned>(d));
}

void pgnmivo_log_metrics(const image_handle_t* ih) {
  PGN_LOG(PGN_LOG_INFO, nullptr, "Image Name: %s\n", ih->image_name);
  double total = 0;
  for (int k = 0; k < MM_COUNT; k++) {
    const mivo_api_profile_metric& m = ih->mivo_info->metrics[k];
    PGN_LOG(PGN_LOG_INFO, nullptr, "%s = %.6f, calls count = %u\n", kMivoMetricNames[k], m.total,
            m.count);
    // Sums the unrounded values, so the last digit may differ from adding the printed lines.
    total += m.total;
  }
  PGN_LOG(PGN_LOG_INFO, nullptr, "total_time of mivo2 APIs = %.6f\n", total);
}
