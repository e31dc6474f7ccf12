#include "zarnel/admin/zn_trans_server_set_server.h"

#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_trans_server_set.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"

namespace {

// Every byte of the channel as a C text; false for a text the parsers
// cannot see whole (a NUL inside, or beyond the text limit).
bool read_settings_x(transact_t* t, u16 ch, rope* out) {
  if (!zn_trans_read_text_x(t, ch, out)) return false;
  return std::memchr(rope_data(out), '\0', rope_length(out)) == nullptr;
}

}  // namespace

int zn_trans_server_set_server(transact_t* t, server* parameters, log_object* server_log,
                               zn_config_vserver* vserver, log_object* log) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    zn_trans_rope server_text;
    zn_trans_rope vserver_text;
    if (!read_settings_x(t, 1, server_text.get()) || !read_settings_x(t, 2, vserver_text.get()))
      *es = es_create(ZN_ERROR_BAD_SETTINGS, "The settings provided are invalid.");
    // Both texts are checked whole before anything changes: a bad item
    // must not leave the server with half of the client's settings.
    if (*es == 0)
      *es = zn_trans_server_set_parse(rope_cstr(server_text.get()), nullptr, nullptr, false);
    if (*es == 0)
      *es =
          zn_trans_server_set_parse_vserver(rope_cstr(vserver_text.get()), nullptr, nullptr, false);
    if (*es == 0)
      *es = zn_trans_server_set_parse(rope_cstr(server_text.get()), parameters, server_log, true);
    if (*es == 0)
      *es = zn_trans_server_set_parse_vserver(rope_cstr(vserver_text.get()), vserver, log, true);
    const bool failed = *es != 0;
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return failed ? ZN_TRANS_CLOSE : ZN_TRANS_DONE;
  });
}
