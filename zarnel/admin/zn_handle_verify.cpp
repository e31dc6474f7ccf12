/*
 * Runs a verify of a repository, a BLOB or a cluster through the maintenance port for a local
 * session, or through the client's transactions for a remote one. Each operation sets its result
 * before doing anything that can fail, so callers can read it next to the error stack. Local calls
 * open a port that lives for that one call.
 */
#include "zarnel/admin/zn_handle_verify.h"

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_trans_verify.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/engine/zn_verify_actions.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"

// A macro rather than a function, so that the file, function and line in the log are those of the
// place that logs.
#define HANDLE_VERIFY_LOG(log, level, ...) \
  log_printf((log), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

// A type that is neither local nor remote trips the assertion. Where assertions do not stop the
// program, it would be treated as remote.
bool is_local(zn_session_handle* session) {
  const u32 type = zn_session_handle_get_type(session);
  HX_ASSERT(type == ZN_SESSION_HANDLE_TYPE_LOCAL || type == ZN_SESSION_HANDLE_TYPE_REMOTE,
            "Invalid handle type!");
  return type == ZN_SESSION_HANDLE_TYPE_LOCAL;
}

u64 open_local(zn_session_handle* session, zn_admin_port* port) {
  return port->open(zn_session_handle_get_transaction(session),
                    zn_session_handle_get_observe(session));
}

transact_t* remote_package(zn_session_handle* session) {
  return zn_client_get_transaction_package(zn_session_handle_get_client(session));
}

}  // namespace

u64 zn_handle_verify_repository(zn_session_handle* session, log_object* log, u32 actions,
                                bool skip_compact, const array_t* clusters, u32* status) {
  *status = ZN_VERIFY_STATUS_OK;
  if (is_local(session)) {
    zn_admin_port port;
    if (u64 es = open_local(session, &port)) {
      *status = ZN_VERIFY_STATUS_ERROR;
      return es;
    }
    // A null list is passed on as a null pointer with length 0. The cast relies on the array
    // holding u32 elements, which is not checked here.
    const bool listed = clusters != nullptr;
    return port->verify_repository(
        log, actions, skip_compact,
        listed ? static_cast<const u32*>(array_get_data(clusters)) : nullptr,
        listed ? array_get_length(clusters) : 0, status);
  }
  transact_t* t = remote_package(session);
  // Both the compact flag and the cluster list need this feature. Without it the call still goes
  // ahead with the action mask alone, so a request for a few clusters is no longer limited to
  // them.
  if (zn_session_handle_has_feature(session, ZN_SERVER_FEATURES_VERIFY2))
    return zn_trans_verify2_run(t, actions, skip_compact, clusters, status);
  HANDLE_VERIFY_LOG(log, LOG_INFORMATION,
                    "The verify skip compact flag is not supported by this server. Ignoring.");
  if (clusters != nullptr) {
    HANDLE_VERIFY_LOG(log, LOG_INFORMATION,
                      "The blocklet references verify with specific clusters is not supported "
                      "by this server. Ignoring.");
  }
  return zn_trans_verify_client(t, actions, status);
}

u64 zn_handle_verify_blob(zn_session_handle* session, log_object* log, const u8* tag,
                          u64 tag_length, u32* valid) {
  *valid = 0;
  u64 es = 0;
  if (is_local(session)) {
    zn_admin_port port;
    es = open_local(session, &port);
    // The port reads a tag of the store's width: a shorter one would be
    // read past its end.
    if (es == 0 && tag_length != zn_session_handle_get_tag_length(session)) {
      // Two messages go on one stack: the reference when it is created, then the text with the
      // expected length.
      es = es_create(ZN_ERROR_TAG_LENGTH, "Internal reference #F3F4F5D2.");
      es_add(es, "The specified tag was an incorrect length. Expected %lu characters.",
             zn_session_handle_get_tag_length(session));
    }
    // Reached with no error only if the port opened and the length matched, so an earlier failure
    // is kept and returned as it is.
    if (es == 0) es = port->verify_blob(log, tag, valid);
  } else {
    es = zn_trans_verify_blob_client(remote_package(session), tag, tag_length, valid);
  }
  // A BLOB is only shown whole by a verify that succeeded.
  if (es != 0) *valid = 0;
  return es;
}

// The status starts as Error here, unlike the repository verify, which starts at OK. The early
// return after a failed open therefore needs no assignment of its own.
u64 zn_handle_verify_cluster(zn_session_handle* session, log_object* log, u32 actions, u32 cluster,
                             bool wait, u32* status) {
  *status = ZN_VERIFY_STATUS_ERROR;
  if (is_local(session)) {
    zn_admin_port port;
    if (u64 es = open_local(session, &port)) return es;
    return port->verify_cluster(log, actions, cluster, wait, status);
  }
  return zn_trans_verify_cluster_client(remote_package(session), actions, cluster, wait, status);
}
