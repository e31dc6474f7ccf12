/*
 * Runs one remote deletion as a single transaction: the whole request goes out, the whole answer
 * is awaited, and only then are the status and, after a success, the figures decoded.
 */
#include "zarnel/admin/zn_trans_delete_blob.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans.h"

u64 zn_trans_delete_blob_client(zn_client* client, bool all, const zn_blob_tag* tag,
                                const zn::delete_options& options, zn_operation_statistics* out) {
  zn_blob_tag_check(tag);
  zn_operation_statistics scratch;
  // The reader needs a record to fill even when the caller passed NULL; its contents are then
  // dropped on return.
  zn_operation_statistics* statistics = out ? out : &scratch;
  zn_operation_statistics_initialise(statistics);
  const bool figures = zn_server_features_has(zn_client_get_server_features(client),
                                              ZN_SERVER_FEATURES_DELETE_OPERATION_STATISTICS);
  transact_t* t = zn_client_get_transaction_package(client);
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "DeleteBLOB");
    tr_write_eoc_x(t, 1, tag->bytes, tag->width);
    zn_admin_write_be_x(t, 2, all ? 0 : options.amount, 4);
    tr_write_string_eoc_x(t, 3, options.no_compaction ? "Yes" : "No");
    tr_write_string_eoc_x(t, 4, options.wait ? "Yes" : "No");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    // The EOT wait above makes this byte count final; a block under 24 bytes is left unread and
    // the record stays as initialised.
    if (*es == 0 && figures && tr_bytes_available(t, 2) > 23)
      *es = zn_trans_read_operation_statistics(t, 2, statistics);
    tr_end_x(t);
  });
}
