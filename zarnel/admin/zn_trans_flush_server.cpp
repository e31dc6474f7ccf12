/*
 * Reads the mask and the empty word once the client's EOT is in, then either refuses the mask or
 * flushes through a port opened for this one request. Both paths meet at the same status answer.
 */
#include "zarnel/admin/zn_trans_flush_server.h"

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_flush.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

int zn_trans_flush_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    u32 mask = 0;
    if (!zn_admin_read_u32_x(t, 1, &mask)) mask = 0;
    const bool empty = zn_admin_read_word_x(t, 2) == "Yes";
    if (mask > ZN_TRANS_FLUSH_MASK_LIMIT) {
      *es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown flush type: %u.", mask);
    } else {
      zn_admin_port port;
      *es = port.open(session, tr_get_observe(t));
      // An error from open is kept as the answer, and port is dereferenced only when open
      // succeeded.
      if (*es == 0) *es = port->flush(log, mask, empty);
    }
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
