/*
 * Runs a flush request as one client transaction: the name, the four-byte mask and the Yes or No
 * word go out before the EOT, and the server's status is read afterwards.
 */
#include "zarnel/admin/zn_trans_flush.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/session/zn_trans.h"

u64 zn_trans_flush_client(transact_t* t, u32 mask, bool empty) {
  HX_ASSERT(mask <= ZN_TRANS_FLUSH_MASK_LIMIT, "Unknown flush type: %u.", mask);
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "Flush");
    zn_admin_write_be_x(t, 1, mask, 4);
    tr_write_string_eoc_x(t, 2, empty ? "Yes" : "No");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}
