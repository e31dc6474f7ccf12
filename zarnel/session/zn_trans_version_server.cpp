/*
 * Answers a client's Hello in one pass: wait for the whole request, check banner, session
 * parameters and protocol word in that order, and reply with a status. The first error found is
 * kept and later checks are skipped, yet the reply is still built. The client looks at the banner
 * and the session parameters before the status, so a refused client needs them to get as far as
 * the reason.
 */
#include "zarnel/session/zn_trans_version_server.h"

#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_version.h"

int zn_trans_version_server(transact_t* t, log_object* log) {
  const zn_trans_rope owned_text;
  const zn_trans_rope owned_bitmap(zn_server_features_client_bitmap());
  const zn_trans_rope owned_names(zn_server_features_client_list());
  rope* text = owned_text.get();
  rope* bitmap = owned_bitmap.get();
  rope* names = owned_names.get();
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    char word[ZN_TRANS_WORD_SIZE];
    // One buffer takes banner, parameters and protocol word in turn, so each text must be used up
    // before the next read overwrites it.
    zn_trans_read_word_x(t, 2, word);
    log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__, "Client software is \"%s\".", word);
    u32 version = 0;
    const char* why = zn_trans_banner_version(word, &version);
    if (why != nullptr)
      *es = es_create(ZN_ERROR_PROTOCOL,
                      "The client version could not be determined from the version string "
                      "\"%s\", error \"%s\".",
                      word, why);
    zn_trans_read_word_x(t, 3, word);
    if (*es == 0) *es = zn_trans_session_parameters_parse(log, word, version, t, false);
    cs_t* cs = tr_get_cs(t);
    char parameters[ZN_TRANS_PARAMETERS_SIZE];
    zn_trans_session_parameters_format(parameters, tr_get_channel_count(t),
                                       cs_get_connection_id(cs));
    tr_write_string_x(t, 7, parameters);
    tr_write_string_x(t, 3, ZN_TRANS_PROTOCOL_WORD);
    zn_trans_own_banner(text);
    if (rope_length(text) > 0) tr_write_x(t, 4, rope_data(text), rope_length(text));
    zn_trans_read_word_x(t, 1, word);
    if (*es == 0 && std::strcmp(word, ZN_TRANS_PROTOCOL_WORD) != 0)
      *es = es_create(ZN_ERROR_PROTOCOL,
                      "The client requested unknown protocol \"%s\". The server only knows the "
                      "\"%s\" protocol.",
                      word, ZN_TRANS_PROTOCOL_WORD);
    if (rope_length(bitmap) > 0) tr_write_x(t, 5, rope_data(bitmap), rope_length(bitmap));
    if (rope_length(names) > 0) tr_write_x(t, 6, rope_data(names), rope_length(names));
    // The address goes out only to a client accepted so far. If it cannot be turned into text,
    // that error refuses the client like any other.
    if (*es == 0) {
      *es = hx_net_addr_to_text(cs_get_remote_address(cs), HX_NET_ADDR_NUMERIC, text);
      if (*es == 0) tr_write_x(t, 8, rope_data(text), rope_length(text));
    }
    zn_trans_send_error_x(t, *es, 1, 2);
    int done = ZN_TRANS_DONE;
    // The status was written above, so the stack is logged and freed here, and the zero leaves no
    // freed stack behind in *es. The exchange is still completed below, so that the client can
    // read the refusal before the connection is closed.
    if (*es) {
      zn_trans_log_error_stack(log, *es);
      es_free(*es);
      *es = 0;
      done = ZN_TRANS_CLOSE;
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return done;
  });
}
