/*
 * Puts one interface over two kinds of store: a local pool made by the store engine and a remote
 * server reached through a client. The type fixed at creation decides which of the two is used,
 * and the operations check the handle and then forward to it. The expected order is create,
 * connect with a connect info of the same type, open, work, shut down and destroy; two functions
 * here bundle connect with open and close with end. Failures come back as error values, 0 being
 * success, while calls on the wrong type of handle are assertions.
 */
#include "zarnel/session/zn_handle.h"

#include <cstring>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

// The magic words stand at both ends of the fields, and zn_handle_check looks at them whenever a
// handle comes in. At most one of pool and client is set, according to type.
struct zn_handle {
  u32 mag1;
  u32 type;                 // ZN_HANDLE_TYPE_REMOTE or _LOCAL, fixed at creation
  zn::pool_port* pool;      // local: owned, NULL until the connect
  zn_client* client;        // remote: owned, created with the handle
  u32 difference_protocol;  // remote: negotiated by the last successful connect
  u64 stall_limit_ms;       // remote: the connect's time-out
  log_object* log;          // owned
  u32 mag2;
};

namespace {

bool is_remote(const zn_handle* handle) { return handle->type == ZN_HANDLE_TYPE_REMOTE; }

// The guard check runs first, because the type of a damaged or freed handle means nothing.
void require_remote(const zn_handle* handle, const char* text) {
  zn_handle_check(handle);
  HX_ASSERT(is_remote(handle), "%s", text);
}

void require_local(const zn_handle* handle, const char* text) {
  zn_handle_check(handle);
  HX_ASSERT(handle->type == ZN_HANDLE_TYPE_LOCAL, "%s", text);
}

// The pool exists only after a successful local connect, so using it earlier is treated as a
// mistake in the caller's order of calls and asserted, not returned as an error.
zn::pool_port* connected_pool(const zn_handle* handle) {
  HX_ASSERT(handle->pool != nullptr, "Not connected.");
  return handle->pool;
}

}  // namespace

// ------------------------------------------------------------------ connect info

zn_connect_info* zn_connect_info_create() {
  auto* info = static_cast<zn_connect_info*>(mb_allocate(sizeof(zn_connect_info)));
  std::memset(info, 0, sizeof *info);
  // The three ropes are made here even for a kind of connection that will not use them, so the
  // setters need only replace text and the destroy function can free them without checks.
  info->vserver = rope_create(nullptr);
  info->host = rope_create(nullptr);
  info->port = ZN_CONNECT_INFO_DEFAULT_PORT;
  info->credential = nullptr;
  info->difference_protocol = ZN_ZNP_VERSION_NONE;
  info->type = ZN_HANDLE_TYPE_LOCAL;
  info->flag = 0;
  info->root_dir = rope_create(nullptr);
  return info;
}

// The credential is not freed: the info only holds the pointer it was given, so the caller keeps
// it and must keep it valid until the connect.
void zn_connect_info_destroy(zn_connect_info* info) {
  HX_ASSERT(info != nullptr, "Connect info is NULL.");
  rope_destroy(info->vserver);
  rope_destroy(info->host);
  rope_destroy(info->root_dir);
  mb_free(info);
}

void zn_connect_info_set_remote(zn_connect_info* info, const char* host, u16 port,
                                const char* vserver, zn_credential* credential) {
  HX_ASSERT(info != nullptr, "Connect info is NULL.");
  info->type = ZN_HANDLE_TYPE_REMOTE;
  rope_set_cstr(info->host, host);
  info->port = port;
  rope_set_cstr(info->vserver, vserver);
  info->credential = credential;
  // A remote info asks for version 4 unless the caller changes the field afterwards;
  // zn_handle_connect then fails on a server that does not offer it.
  info->difference_protocol = ZN_ZNP_VERSION_4;
}

void zn_connect_info_set_local(zn_connect_info* info, const char* root_dir) {
  HX_ASSERT(info != nullptr, "Connect info is NULL.");
  // Remote fields set earlier stay in place, but a local connect reads only the root directory.
  info->type = ZN_HANDLE_TYPE_LOCAL;
  rope_set_cstr(info->root_dir, root_dir);
}

u64 zn_connect_info_create_pool(const zn_connect_info* info, const zn_settings*, log_object*) {
  HX_ASSERT(info != nullptr, "Connect info is NULL.");
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
}

// ------------------------------------------------------------------ life

zn_handle* zn_handle_create(u32 type, dg_record* diagnostics, const char* identifier,
                            o_stream* stream) {
  HX_ASSERT(type == ZN_HANDLE_TYPE_REMOTE || type == ZN_HANDLE_TYPE_LOCAL, "Invalid handle type.");
  auto* handle = static_cast<zn_handle*>(mb_allocate(sizeof(zn_handle)));
  std::memset(handle, 0, sizeof *handle);
  handle->mag1 = ZN_HANDLE_MAG1;
  handle->type = type;
  handle->pool = nullptr;
  // The client is made now so that socket options and compress workers can be set before the
  // connect. A local pool has to wait, since its root directory arrives with the connect info.
  handle->client = type == ZN_HANDLE_TYPE_REMOTE ? zn_client_create() : nullptr;
  handle->difference_protocol = ZN_ZNP_VERSION_NONE;
  handle->stall_limit_ms = ZN_HANDLE_CONNECT_TIMEOUT_MS;
  handle->log = log_create(diagnostics, identifier, stream);
  handle->mag2 = ZN_HANDLE_MAG2;
  return handle;
}

void zn_handle_destroy(zn_handle* handle) {
  zn_handle_check(handle);
  // The guards are inverted so that the memory no longer looks like a live handle. The pool and
  // client go before the log, because both were handed this log when connecting.
  handle->mag1 = ~handle->mag1;
  if (handle->pool) handle->pool->destroy();
  if (handle->client) zn_client_destroy(handle->client);
  log_destroy(handle->log);
  handle->mag2 = ~handle->mag2;
  mb_free(handle);
}

bool zn_handle_check(const zn_handle* handle) {
  HX_GUARD_CHECK(handle, ZN_HANDLE_MAG1, ZN_HANDLE_MAG2, "Handle is NULL.", "Handle MAG1.",
                 "Handle MAG2.");
  return true;
}

// ------------------------------------------------------------------ operations

u64 zn_handle_connect(zn_handle* handle, zn_connect_info* info) {
  zn_handle_check(handle);
  HX_ASSERT(info != nullptr, "Connect info is NULL.");
  // Compared up front because each branch below reads only the fields of its own type.
  HX_ASSERT(info->type == handle->type, "Handle type does not match connection information type");
  if (!is_remote(handle)) {
    HX_ASSERT(handle->pool == nullptr, "Already connected.");
    return zn_get_store_engine()->create_pool(rope_cstr(info->root_dir), handle->log,
                                              &handle->pool);
  }
  // Kept apart because the field in the info is overwritten with the negotiated version further
  // down.
  const u32 requested = info->difference_protocol;
  u64 es = zn_client_connect(handle->client, rope_cstr(info->host), info->port,
                             rope_cstr(info->vserver), info->credential, requested,
                             handle->stall_limit_ms, false, false, handle->log, nullptr);
  if (es) return es;
  // The server's features are known only once connected, so an unsuitable server is found late and
  // the connection has to be taken down again. An error from that disconnect is freed, so that the
  // caller sees the real reason.
  if (requested == ZN_ZNP_VERSION_4 &&
      !zn_server_features_has(zn_client_get_server_features(handle->client),
                              ZN_SERVER_FEATURES_ZNP4)) {
    u64 dropped = zn_client_disconnect(handle->client);
    if (dropped) es_free(dropped);
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "The requested differencing protocol \"%s\" is not supported by the server.",
                     zn_znp_version_name(requested));
  }
  // Written only on full success, to the handle and to the caller's info. Connecting again with
  // the same info therefore requests the version negotiated here, not the one first asked for.
  handle->difference_protocol = zn_client_get_difference_protocol(handle->client);
  info->difference_protocol = handle->difference_protocol;
  return 0;
}

// For a remote handle only the recovery mode is passed on; open_argument and log matter to a local
// pool alone. A NULL log falls back to the handle's own.
u64 zn_handle_open(zn_handle* handle, u32 recovery_mode, u32 open_argument, log_object* log) {
  zn_handle_check(handle);
  if (is_remote(handle)) return zn_client_open(handle->client, recovery_mode);
  return connected_pool(handle)->open(recovery_mode, open_argument, log ? log : handle->log);
}

u64 zn_handle_close(zn_handle* handle, bool close, bool save, log_object* log) {
  zn_handle_check(handle);
  // With close false nothing is sent and save is not looked at. zn_handle_shutdown uses this for
  // remote handles, where ending or dropping the connection follows.
  if (!close) {
    HX_ASSERT(is_remote(handle), "Only a remote handle can be left unclosed");
    return 0;
  }
  if (is_remote(handle)) return zn_client_close(handle->client);
  return connected_pool(handle)->close(save, log ? log : handle->log);
}

u64 zn_handle_disconnect(zn_handle* handle) {
  zn_handle_check(handle);
  // A local handle has no connection to drop, so this succeeds without touching the pool, which
  // lives until zn_handle_destroy.
  return is_remote(handle) ? zn_client_disconnect(handle->client) : 0;
}

u64 zn_handle_end(zn_handle* handle) {
  zn_handle_check(handle);
  return is_remote(handle) ? zn_client_end(handle->client) : 0;
}

u64 zn_handle_ping(zn_handle* handle) {
  require_remote(handle, "Not remote!");
  return zn_client_ping(handle->client);
}

u64 zn_handle_attach_observe(zn_handle* handle, hx_observe_t* observe) {
  require_local(handle, "Cannot attach observe on remote handle!");
  return connected_pool(handle)->attach_observe(observe);
}

u64 zn_handle_detach_observe(zn_handle* handle, hx_observe_t*) {
  require_local(handle, "Cannot detach observe on remote handle!");
  return connected_pool(handle)->detach_observe();
}

void zn_handle_set_socket_option(zn_handle* handle, u32 id, u32 value) {
  zn_handle_check(handle);
  HX_ASSERT(handle->type != ZN_HANDLE_TYPE_LOCAL,
            "Socket options cannot be set on a local handle.");
  HX_ASSERT(is_remote(handle), "Invalid Handle Type");
  zn_client_set_socket_option(handle->client, id, value);
}

void zn_handle_set_compress_workers(zn_handle* handle, u32 workers) {
  require_remote(handle, "Invalid Handle Type");
  zn_client_set_compress_workers(handle->client, workers);
}

void zn_handle_set_stall_limit(zn_handle* handle, u64 milliseconds) {
  require_remote(handle, "Invalid Handle Type");
  HX_ASSERT(milliseconds > 0, "Stall limit is zero.");
  // Only stored here and handed over by the next connect, so a change made after connecting does
  // not reach the current connection through this call.
  handle->stall_limit_ms = milliseconds;
}

u64 zn_handle_connect_and_open(zn_handle* handle, zn_connect_info* info, u32 open_argument,
                               u32 connect_mode, log_object* log, o_stream* out) {
  zn_handle_check(handle);
  HX_ASSERT(info != nullptr, "Connect info is NULL.");
  const bool remote = is_remote(handle);
  log_object* lines = log ? log : handle->log;
  if (!remote) {
    // Set before connecting, so that lines logged while the pool is being created already follow
    // these levels.
    log_set_levels(lines, LOG_FACILITY_STREAM | LOG_FACILITY_LOW, LOG_INFORMATION);
  } else if (zn_quiet == 0 && out) {
    os_printf(out, "Connecting to server \"%s\"...\n", rope_cstr(info->host));
  }
  u64 es = zn_handle_connect(handle, info);
  if (es) return es;
  // Background is also the result for a connect_mode that neither branch names. By type, a remote
  // handle recovers in the background and a local one in the foreground; the foreground mode
  // applies to both.
  u32 mode = ZN_RECOVER_BACKGROUND;
  if (connect_mode == ZN_CONNECT_RECOVERY_BY_TYPE)
    mode = remote ? ZN_RECOVER_BACKGROUND : ZN_RECOVER_FOREGROUND;
  else if (connect_mode == ZN_CONNECT_RECOVERY_FOREGROUND)
    mode = ZN_RECOVER_FOREGROUND;
  es = zn_handle_open(handle, mode, open_argument, log);
  if (es) {
    // After a network error the session cannot be ended in an orderly way, so the connection is
    // just dropped; any other error still ends it properly. For a local handle both calls return
    // 0, and the pool stays in the handle until it is destroyed.
    const u64 after = zn_error_is_network_error(es_code(es)) ? zn_handle_disconnect(handle)
                                                             : zn_handle_end(handle);
    return es_merge(es, after);
  }
  if (out == nullptr) return 0;
  if (remote) {
    // The line before connecting appears only at zn_quiet 0, this one up to 1, so at 1 the user
    // sees the outcome without the announcement.
    if (zn_quiet <= 1) {
      os_put_string(out, "Successfully connected.\n");
      const char* id = zn_handle_get_remote_identifier(handle);
      if (*id) os_put_formatted_line(out, "Remote identifier: \"%s\".", id);
    }
  } else {
    // The pool's index opens in the mode its settings name.
    const i64 cache_mode =
        zn_settings_get_integer(connected_pool(handle)->settings(), ZN_SETTING_IndexCacheMode);
    // The range is tested while the value is still signed; cast first, -1 would become 4294967295.
    if (cache_mode >= 0 && cache_mode <= 4)
      zn_index_cache_mode_text(out, static_cast<u32>(cache_mode));
  }
  return 0;
}

// Takes the error of the work done so far and returns it merged with whatever goes wrong while
// closing. The handle itself stays allocated, so the caller still has to destroy it.
u64 zn_handle_shutdown(zn_handle* handle, log_object* log, u64 previous) {
  zn_handle_check(handle);
  const bool remote = is_remote(handle);
  if (previous && zn_error_is_network_error(es_code(previous))) {
    // The second argument is false for a remote handle, which makes the close return at once, and
    // true for a local one, whose pool is closed with save set.
    u64 closed = zn_handle_close(handle, !remote, true, log);
    if (remote && closed) {
      es_free(closed);
      closed = 0;
    }
    u64 es = es_merge(previous, closed);
    return es_merge(es, zn_handle_disconnect(handle));
  }
  // The close must come before the end, and both run even when previous holds an error, so a
  // failed operation does not leave the pool open.
  u64 es = es_merge(previous, zn_handle_close(handle, !remote, true, log));
  return es_merge(es, zn_handle_end(handle));
}

// ------------------------------------------------------------------ accessors

u32 zn_handle_get_type(const zn_handle* handle) {
  zn_handle_check(handle);
  return handle->type;
}

zn::pool_port* zn_handle_get_zarnel(const zn_handle* handle) {
  require_local(handle, "Not local!");
  // Returns NULL before the connect, unlike the operations above, which assert that a pool is
  // there.
  return handle->pool;
}

zn::pool_port* zn_handle_get_host_zarnel(const zn_handle* handle) {
  require_local(handle, "Cannot get host zarnel on remote handle!");
  return handle->pool;
}

zn_client* zn_handle_get_client(const zn_handle* handle) {
  require_remote(handle, "Not remote!");
  return handle->client;
}

const char* zn_handle_get_remote_identifier(const zn_handle* handle) {
  require_remote(handle, "Not remote!");
  return tr_get_connection_id(zn_client_get_transaction_package(handle->client));
}

const char* zn_handle_get_reported_address(const zn_handle* handle) {
  require_remote(handle, "Not remote!");
  return zn_client_get_reported_address(handle->client);
}

u32 zn_handle_get_difference_protocol(const zn_handle* handle) {
  require_remote(handle, "Not REMOTE!");
  // Stays ZN_ZNP_VERSION_NONE until a connect succeeds, and a later failed connect leaves the
  // earlier value standing.
  return handle->difference_protocol;
}

u64 zn_handle_get_tag_length(const zn_handle* handle) {
  // Goes through the settings, so a local handle must be connected first or the assertion there
  // fires.
  return zn_settings_get_tag_width(zn_handle_get_settings(handle));
}

zn_settings* zn_handle_get_settings(const zn_handle* handle) {
  zn_handle_check(handle);
  if (is_remote(handle)) return zn_client_get_settings(handle->client);
  HX_ASSERT(handle->type == ZN_HANDLE_TYPE_LOCAL, "Invalid handle type!");
  return connected_pool(handle)->settings();
}

log_object* zn_handle_get_log(const zn_handle* handle) {
  zn_handle_check(handle);
  // The handle keeps ownership, so the pointer must not be used after zn_handle_destroy.
  return handle->log;
}
