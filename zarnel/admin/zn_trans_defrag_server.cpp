#include "zarnel/admin/zn_trans_defrag_server.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/session/zn_trans.h"

#define DEFRAG_LOG(log, level, ...) \
  log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

int zn_trans_defrag_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    u32 sub_tree = 0;
    if (!zn_admin_read_u32_x(t, 1, &sub_tree)) {
      // Peers read the number as a raw u32: a short one is a broken
      // connection on their side, so the connection goes here too.
      DEFRAG_LOG(log, LOG_SEVERE, "The server received a malformed sub-tree number.");
      tr_send_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_CLOSE;
    }
    zn_admin_port port;
    *es = port.open(session, tr_get_observe(t));
    if (*es == 0) *es = port->defrag_sub_tree(log, sub_tree);
    zn_admin_write_record_x(t, log, es, 0);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
