/*
 * Client halves of the two opening transactions, plus the banner helpers that the server half of
 * Hello uses too. Both transactions write numbered parameters, send the end mark, wait for the
 * server's and only then read. In Hello the reply is read as a chain in which each step runs only
 * while no error is set: the banner yields the version, which the feature set and the session
 * parameters need, then come the client's address and last the server's status.
 */
#include "zarnel/session/zn_trans_version.h"

#include <cstring>
#include <string>

#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_version.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/session/zn_trans.h"

// Scans on after a "V" that fails the test: in "MIVO_API V8" the first "V" follows an "I" and is
// passed over, and parsing starts at the "V" of "V8".
const char* zn_trans_banner_version(const char* banner, u32* version) {
  for (const char* p = banner; *p; p++) {
    if (*p != 'V' || (p != banner && p[-1] != ' ')) continue;
    const char next = p[1];
    if ((next >= '0' && next <= '9') || next == '*') return hx_version_parse(p, version);
  }
  return "Version not found.";
}

void zn_trans_own_banner(rope* out) {
  rope_clear(out);
  o_stream* s = os_create();
  os_attach_rope(s, out);
  zn_report_banner(s, false);
  // Flushed before the stream is destroyed, so that the whole banner is in the rope.
  os_flush(s);
  os_destroy(s);
}

u64 zn_trans_version_client(transact_t* t, log_object* log, rope* server_banner,
                            zn_server_features** features, rope* client_address) {
  *features = nullptr;
  rope* text = rope_create(nullptr);
  u64 es = zn_trans_client_frame(t, [&](u64* own) {
    char parameters[ZN_TRANS_PARAMETERS_SIZE];
    zn_trans_session_parameters_format(parameters, ZN_TRANS_CHANNELS,
                                       cs_get_connection_id(tr_get_cs(t)));
    zn_trans_own_banner(text);
    tr_write_string_x(t, 0, "Hello");
    tr_write_string_x(t, 1, ZN_TRANS_PROTOCOL_WORD);
    // An empty banner is left out, but the numbers stay fixed: the session parameters are number 3
    // either way.
    if (rope_length(text) > 0) tr_write_x(t, 2, rope_data(text), rope_length(text));
    tr_write_string_x(t, 3, parameters);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    u32 version = 0;
    if (!zn_trans_read_text_x(t, 4, server_banner)) {
      *own = es_create(ZN_ERROR_PROTOCOL, "The server's version string is longer than %lu bytes.",
                       static_cast<unsigned long>(ZN_TRANS_TEXT_LIMIT));
    } else {
      const char* why = zn_trans_banner_version(rope_cstr(server_banner), &version);
      if (why != nullptr)
        *own = es_create(ZN_ERROR_PROTOCOL,
                         "The client version could not be determined from the version string "
                         "\"%s\", error \"%s\".",
                         rope_cstr(server_banner), why);
    }
    if (*own == 0) {
      // The rope held our own banner until that was written and now takes the feature list.
      if (!zn_trans_read_text_x(t, 6, text)) {
        *own = es_create(ZN_ERROR_PROTOCOL, "The server's feature list is longer than %lu bytes.",
                         static_cast<unsigned long>(ZN_TRANS_TEXT_LIMIT));
      } else {
        *features = zn_server_features_create(log, version,
                                              rope_length(text) > 0 ? rope_cstr(text) : nullptr);
      }
    }
    if (*own == 0) {
      char word[ZN_TRANS_WORD_SIZE];
      zn_trans_read_word_x(t, 7, word);
      *own = zn_trans_session_parameters_parse(log, word, version, t, true);
    }
    if (*own == 0) {
      if (!zn_trans_read_text_x(t, 8, client_address)) {
        *own = es_create(ZN_ERROR_PROTOCOL, "The client address sent is longer than %lu bytes.",
                         static_cast<unsigned long>(ZN_TRANS_TEXT_LIMIT));
      } else {
        *own = zn_trans_receive_error(t, 1, 2);
      }
    }
    tr_end_x(t);
  });
  rope_destroy(text);
  // The set may already exist when a later step fails, such as the session parameters or the
  // server's status, so it is destroyed here to keep the promise of NULL on error.
  if (es && *features) {
    zn_server_features_destroy(*features);
    *features = nullptr;
  }
  return es;
}

u64 zn_trans_select_server_client(transact_t* t, const char* host, const char* vserver_id) {
  return zn_trans_client_frame(t, [&](u64* own) {
    tr_write_string_x(t, 0, "SelectServer");
    if (*vserver_id) tr_write_string_x(t, 1, vserver_id);
    if (*host) tr_write_string_x(t, 2, host);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *own = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}
