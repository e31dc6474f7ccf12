/*
 * Runs both halves of the bracket through one helper inside zn_trans_client_frame, so a package
 * failure and a status sent by the server both reach the caller as one error stack.
 */
#include "zarnel/session/zn_trans_bracket.h"

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/session/zn_trans.h"

namespace {

constexpr u16 kChName = 0;
constexpr u16 kInStatusCode = 0;
constexpr u16 kInStatusText = 1;

u64 bracket_client(transact_t* t, const char* name) {
  return zn_trans_client_frame(t, [&](u64* own) {
    tr_write_string_x(t, kChName, name);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *own = zn_trans_receive_error(t, kInStatusCode, kInStatusText);
    tr_end_x(t);
  });
}

}  // namespace

u64 zn_trans_transaction_start_client(transact_t* t) { return bracket_client(t, ZN_TRANS_START); }

u64 zn_trans_transaction_finish_client(transact_t* t) {
  // The added line goes behind what is already in the stack, so a server status such as 10010
  // stays first.
  const u64 es = bracket_client(t, ZN_TRANS_FINISH);
  if (es) es_add(es, "Unable to finish the current transaction.");
  return es;
}
