/*
 * Each handler waits for the client's EOT, acts, then sends the status and ends the transaction,
 * all inside zn_trans_server_frame. The set handler copies the list, hands it whole to
 * zn_failure_points_set and logs only a filtered form.
 */
#include "zarnel/admin/zn_trans_failure_server.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_failure.h"
#include "zarnel/session/zn_trans.h"

#define FAILURE_LOG(log, level, ...) \
  log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

// The log line's share of the list.
constexpr size_t kLogTextLimit = 255;

}  // namespace

std::string zn_trans_failure_log_text(const std::string& list) {
  std::string text;
  for (const char c : list) {
    // Where char is signed, a byte such as 0xC3 would be negative, fall below 0x20 and be dropped,
    // so UTF-8 text would be lost without the cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    // Tested after the filter, so dropped bytes do not use up the limit: ten newlines followed by
    // 260 letters still give 255 letters.
    if (text.size() == kLogTextLimit) break;
    text.push_back(c);
  }
  return text;
}

int zn_trans_failure_set_server(transact_t* t, log_object* log) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    std::string list;
    u64 n = 0;
    if (void* data = tr_read_available_x(t, 1, &n)) {
      list.assign(static_cast<const char*>(data), n);
      mb_free(data);
    }
    *es = zn_failure_points_set(list.c_str());
    // Taken before the send, which gets es itself, so the return value does not depend on what the
    // send leaves there.
    const bool failed = *es != 0;
    if (!failed)
      FAILURE_LOG(log, LOG_DEBUG, "%s: Set active failure point list \"%s\".", "FailureSet",
                  zn_trans_failure_log_text(list).c_str());
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return failed ? ZN_TRANS_CLOSE : ZN_TRANS_DONE;
  });
}

int zn_trans_failure_unset_server(transact_t* t, log_object* log) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    FAILURE_LOG(log, LOG_DEBUG, "%s: Resetting failure points.", "FailureUnSet");
    zn_failure_points_reset();
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
