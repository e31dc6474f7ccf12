/*
 * Client side of four administrative requests, each a single transaction run inside
 * zn_trans_client_frame. A request writes its name on channel 0 and its arguments on other
 * channels, sends EOT, and waits for the server's EOT before it reads an answer. The status read
 * from channels 0 and 1 becomes the error, and tr_end_x comes after that.
 */
#include "zarnel/admin/zn_trans_server_control.h"

#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings_array.h"

u64 zn_trans_server_get_client(transact_t* t, std::string* out, bool comments) {
  // Cleared up front, so a non-zero status leaves an empty string and not the caller's old text.
  out->clear();
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 3, comments ? "Yes" : "No");
    tr_write_string_eoc_x(t, 0, "ServerGet");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    // The server half writes channel 2 only when its status is 0. If that text cannot be read, the
    // zero status turns into a network error and *out stays empty.
    if (*es == 0) {
      zn_trans_rope text;
      if (zn_trans_read_text_x(t, 2, text.get()))
        out->assign(rope_cstr(text.get()), rope_length(text.get()));
      else
        zn_trans_mark_network_error(es);
    }
    tr_end_x(t);
  });
}

u64 zn_trans_server_reopen_logs_client(transact_t* t) {
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "ServerReopenLogs");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}

u64 zn_trans_set_settings_client(transact_t* t, const zn_settings_array* settings) {
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "SetSettings");
    *es = zn_settings_array_send_v127(settings, t);
    if (*es) return;
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}

u64 zn_trans_terminate_client(transact_t* t, u64 connection_id) {
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "Terminate");
    u8 id[8];
    // Big-endian at full width: id 7 travels as seven zero bytes and then 07. The server half
    // refuses other lengths.
    zn_admin_put_be(id, connection_id, 8);
    tr_write_eoc_x(t, 1, id, sizeof id);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}
