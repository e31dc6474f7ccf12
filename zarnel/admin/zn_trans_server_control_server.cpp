/*
 * Server side of the four requests. Each waits for the client's EOT, reads its arguments, acts
 * through the objects or functions it was handed, and finishes in answer_x. Errors are put in *es,
 * so the client is told of them and the half still returns ZN_TRANS_DONE. The order matters: *es
 * must be settled and any payload written before answer_x, because that sends EOT.
 */
#include "zarnel/admin/zn_trans_server_control_server.h"

#include <cstdarg>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_text.h"

namespace {

// The attribute has the compiler check the arguments from the fourth on against the format in the
// third.
void log_line(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_line(log_object* log, u32 level, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

// The answer every half ends with.
int answer_x(transact_t* t, log_object* log, u64* es) {
  zn_admin_send_status_x(t, log, es, 0, 1);
  tr_send_eot_x(t);
  tr_end_x(t);
  return ZN_TRANS_DONE;
}

}  // namespace

int zn_trans_server_get_server(transact_t* t, log_object* log) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    const bool comments = zn_admin_read_word_x(t, 3) != "No";
    zn_trans_rope text;
    *es = zn_save_server_text("server", comments, nullptr, text.get());
    // A failed save writes nothing here, which matches the client: it reads channel 2 only after a
    // zero status.
    if (*es == 0) tr_write_eoc_x(t, 2, rope_data(text.get()), rope_length(text.get()));
    return answer_x(t, log, es);
  });
}

int zn_trans_server_reopen_logs_server(transact_t* t, log_object* server_log, log_object* log) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    // `server_log` is the log acted on, while `log` takes this half's own messages. Without a
    // server log *es is left alone and the request is still answered.
    if (server_log != nullptr) *es = log_reopen_file(server_log);
    return answer_x(t, log, es);
  });
}

int zn_trans_set_settings_server(transact_t* t, log_object* log, const zn_set_settings_fn& apply) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    zn_settings_array* array = zn_settings_array_create();
    *es = zn_settings_array_receive_v127(array, t);
    // An array that failed to arrive whole is not passed to the store; its receive code is the
    // answer.
    if (*es == 0) *es = apply(array, log);
    // Destroyed on success and failure alike, and right after `apply` returns, so `apply` must
    // copy what it wants to keep.
    zn_settings_array_destroy(array);
    return answer_x(t, log, es);
  });
}

int zn_trans_terminate_server(transact_t* t, log_object* log, u64 own_id,
                              const zn_terminate_calls& calls) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    u8 id_bytes[8];
    // Returns before decoding, so a short id is neither widened nor taken for 0, which would stop
    // the other connections.
    if (!zn_admin_read_exact_x(t, 1, id_bytes, sizeof id_bytes)) {
      *es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Invalid argument length.");
      return answer_x(t, log, es);
    }
    const u64 id = zn_admin_get_be(id_bytes, 8);
    if (id != 0) {
      *es = calls.one(id);
      // An id that `one` refuses is answered with its error and leaves no line in the log.
      if (*es == 0)
        log_line(log, LOG_INFORMATION,
                 "Connection identifier [%lu] has been sent a terminate signal.", id);
    } else {
      // The requester is spared: it waits for this answer.
      calls.others(own_id);
      // `others` returns nothing, so this branch has no failure to report and logs
      // unconditionally.
      log_line(log, LOG_INFORMATION, "All connections have been sent a terminate signal.");
    }
    return answer_x(t, log, es);
  });
}
