/*
 * Answers a status request with one set of packed values per connection. The half first puts its
 * own two values on the transaction's observe object; this must come before gather runs, or the
 * requester's own set would go out without them. The error record is sent after the sets, so it
 * can also report a write that failed.
 */
#include "zarnel/admin/zn_trans_status_server.h"

#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_trans_observe.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/session/zn_trans.h"

namespace {

const char* server_state() {
  // The hard state is asked for first, so it wins when both tests are true.
  if (ms_is_hard_terminating()) return "Hard Terminating";
  if (ms_is_terminating()) return "Soft Terminating";
  return "Running";
}

}  // namespace

int zn_trans_status_server(transact_t* t, log_object* log, bool store_open,
                           const zn_status_gather_fn& gather) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    hx_trans_observe_setup_channels(t);
    tr_wait_eot_x(t);
    hx_observe_t* own = tr_get_observe(t);
    hx_observe_set_value(own, ZN_STATUS_STORE_OPEN, store_open ? "Yes" : "No", 0);
    hx_observe_set_value(own, ZN_STATUS_SERVER_STATE, server_state(), 0);
    std::vector<std::string> sets;
    *es = gather(&sets);
    // The copies are written only now, with nothing of the server held.
    for (const std::string& set : sets) {
      if (*es) break;
      *es = tr_write_u32(t, 2, static_cast<u32>(set.size()));
      if (*es == 0 && !set.empty()) *es = tr_write(t, 3, set.data(), set.size());
      if (*es == 0) *es = tr_write_u8(t, 4, 1);
    }
    // Kept before the send, which is handed the error by address; the result below must not depend
    // on what is left there.
    const bool failed = *es != 0;
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return failed ? ZN_TRANS_CLOSE : ZN_TRANS_DONE;
  });
}
