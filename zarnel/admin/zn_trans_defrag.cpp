/*
 * Sends the sub-tree number and returns the server's error record, keeping a failure to read that
 * record apart from an error the record carries.
 */
#include "zarnel/admin/zn_trans_defrag.h"

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/session/zn_trans.h"

u64 zn_trans_defrag_client(transact_t* t, u32 sub_tree) {
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "defrag");
    zn_admin_write_be_x(t, 1, sub_tree, 4);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    u64 received = 0;
    *es = zn_trans_read_error(t, 0, &received);
    if (*es == 0) {
      *es = received;
    } else {
      // The record could not be read, so anything partly received is dropped.
      if (received) es_free(received);
      zn_trans_mark_network_error(es);
    }
    tr_end_x(t);
  });
}
