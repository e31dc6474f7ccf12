#include "zarnel/admin/zn_trans_remote_server.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/admin/zn_replicate_check.h"
#include "zarnel/admin/zn_trans_remote.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_bracket.h"

namespace {

// The most bytes taken of each text channel of RemoteConnect.
constexpr u64 kTextLimit = 256;
// The port a request without one is taken to name (the answer is an error
// anyway; the value only shows in the connect that never runs).
constexpr u32 kDefaultPort = 1062;

// Up to `limit` queued bytes of the channel (after the peer's EOT), into a
// buffer of at least limit + 1 bytes, terminated; the rest is dropped.
void read_bounded_x(transact_t* t, u16 ch, char* buffer, u64 limit) {
  const u64 n = std::min(tr_bytes_available(t, ch), limit);
  const u64 got = n ? tr_read(t, ch, buffer, n) : 0;
  buffer[std::min(got, n)] = '\0';
  if (const u64 rest = tr_bytes_available(t, ch)) tr_skip_x(t, ch, rest);
}

std::string peer_of(zn_client* client) {
  cs_t* cs = tr_get_cs(zn_client_get_transaction_package(client));
  rope* peer = cs ? cs_get_peer_text(cs) : rope_create("<error>");
  std::string text = rope_cstr(peer);
  rope_destroy(peer);
  return text;
}

// Ends (End when connected) and frees a remote client; the End's error is
// the result.
u64 end_and_destroy(zn_client* client) {
  u64 es = 0;
  if (zn_client_is_connected(client)) es = zn_client_end(client);
  zn_client_destroy(client);
  return es;
}

// The drop without End, for a connection whose own client has gone: no
// one waits for the target's answer.
void drop(zn_client* client) {
  if (zn_client_is_connected(client))
    if (u64 es = zn_client_disconnect(client)) es_free(es);
}

u64 not_connected() {
  return es_create(ZN_ERROR_NETWORK, "The source server has no connection to a target server.");
}

// A buffer that holds a secret: wiped when it goes, whatever way.
struct secret_buffer {
  char bytes[kTextLimit + 1] = {};
  ~secret_buffer() { explicit_bzero(bytes, sizeof bytes); }
};

int remote_connect(transact_t* t, u64 timeout_ms, log_object* log, const zn_config_vserver* vserver,
                   zn_config* config, const zn_settings* settings, zn_client** place,
                   zn_client** made, u64* es) {
  tr_wait_eot_x(t);
  char id[kTextLimit + 1], host[kTextLimit + 1], method[kTextLimit + 1];
  secret_buffer credential_text;
  char version_name[ZN_TRANS_REMOTE_VERSION_LIMIT + 1];
  read_bounded_x(t, 1, id, kTextLimit);
  read_bounded_x(t, 2, host, kTextLimit);
  read_bounded_x(t, 4, method, kTextLimit);
  read_bounded_x(t, 5, credential_text.bytes, kTextLimit);
  read_bounded_x(t, 6, version_name, ZN_TRANS_REMOTE_VERSION_LIMIT);
  u32 version = ZN_ZNP_VERSION_4;
  if (version_name[0] != '\0' && !zn_znp_version_parse(version_name, &version))
    *es = es_create(ZN_ERROR_NOT_SUPPORTED,
                    "The requested differencing protocol \"%s\" is unsupported by the source "
                    "server.",
                    version_name);
  u32 port = kDefaultPort;
  if (!zn_admin_read_u32_x(t, 3, &port)) {
    port = kDefaultPort;
    if (*es == 0) *es = es_create(ZN_ERROR_NETWORK, "Error receiving target server port.");
  }
  // A port the connect would cut to 16 bits would reach another service.
  if (*es == 0 && port > 0xFFFF)
    *es = es_create(ZN_ERROR_INVALID_ARGUMENT, "The target server port %u is out of range.", port);
  if (*es == 0) *es = zn_trans_remote_connect_check_source(t, config, vserver, id, host, port);
  if (*es == 0) {
    zn_credential* credential = nullptr;
    *es = zn_credential_create_from_string(method, credential_text.bytes, &credential);
    explicit_bzero(credential_text.bytes, sizeof credential_text.bytes);
    if (*es == 0) {
      *made = zn_client_create();
      *es = zn_client_connect(*made, host, static_cast<u16>(port), id, credential, version,
                              timeout_ms, settings != nullptr, true,
                              log ? log_parent(log) : nullptr, settings);
      zn_credential_destroy(credential);
    }
  }
  if (*es == 0) {
    const char* remote_id = tr_get_connection_id(zn_client_get_transaction_package(*made));
    if (remote_id != nullptr && remote_id[0] != '\0')
      log_optional(log, LOG_INFORMATION, "Remote identifier: \"%s\".", remote_id);
    zn_trans_rope features(zn_server_features_to_text(zn_client_get_server_features(*made)));
    tr_write_rope_x(t, 2, features.get());
    tr_send_eoc_x(t, 2);
    tr_write_string_eoc_x(t, 3, zn_znp_version_name(zn_client_get_difference_protocol(*made)));
  }
  const bool failed = *es != 0;
  zn_admin_send_status_x(t, log, es, 0, 1);
  if (failed && *made) {
    if (u64 end_es = end_and_destroy(*made)) es_free(end_es);
    *made = nullptr;
  }
  if (!failed) {
    // A client left by an earlier connect (the state table lets none
    // through) would otherwise be lost.
    if (*place) {
      if (u64 end_es = end_and_destroy(*place)) es_free(end_es);
    }
    // The place holds the client before the client hears of it: should
    // the rest of the answer fail, the server loop's release ends it.
    *place = *made;
    *made = nullptr;
    log_optional(log, LOG_INFORMATION, "Opened remote connection to %s.", peer_of(*place).c_str());
  }
  tr_send_eot_x(t);
  tr_end_x(t);
  return failed ? ZN_TRANS_DONE_STAY : ZN_TRANS_DONE;
}

}  // namespace

int zn_trans_remote_connect_server(transact_t* t, u64 timeout_ms, log_object* log,
                                   const zn_config_vserver* vserver, zn_config* config,
                                   const zn_settings* settings, zn_client** place) {
  zn_client* made = nullptr;
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    int result = ZN_TRANS_CLOSE;
    const char* raised = hx_ex_try([&] {
      result = remote_connect(t, timeout_ms, log, vserver, config, settings, place, &made, es);
    });
    if (raised) {
      if (made) {
        drop(made);
        zn_client_destroy(made);
      }
      _exrai(raised);
    }
    return result;
  });
}

int zn_trans_remote_disconnect_server(transact_t* t, log_object* log, zn_client** place) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    const char* raised = hx_ex_try([&] {
      tr_wait_eot_x(t);
      if (*place && zn_client_is_connected(*place)) {
        const std::string peer = peer_of(*place);
        *es = zn_client_end(*place);
        log_optional(log, LOG_INFORMATION, "Closed remote connection to %s.", peer.c_str());
      }
    });
    if (raised) {
      if (*place) {
        drop(*place);
        zn_client_destroy(*place);
        *place = nullptr;
      }
      _exrai(raised);
    }
    const int result = *es ? ZN_TRANS_CLOSE : ZN_TRANS_DONE;
    // The client goes whatever the answer's fate: a package failure while
    // answering passes on with the place already clear.
    if (*place) {
      drop(*place);
      zn_client_destroy(*place);
      *place = nullptr;
    }
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}

int zn_trans_open_remote_session_server(transact_t* t, log_object* log, zn_client* remote) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    if (remote == nullptr || !zn_client_is_connected(remote))
      *es = not_connected();
    else
      *es = zn_trans_transaction_start_client(zn_client_get_transaction_package(remote));
    const int result = *es ? ZN_TRANS_CLOSE : ZN_TRANS_DONE;
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}

int zn_trans_close_remote_session_server(transact_t* t, log_object* log, zn_client* remote) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    tr_wait_eot_x(t);
    if (remote != nullptr && zn_client_is_connected(remote))
      *es = zn_trans_transaction_finish_client(zn_client_get_transaction_package(remote));
    const int result = *es ? ZN_TRANS_CLOSE : ZN_TRANS_DONE;
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}
