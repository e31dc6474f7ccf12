/*
 * Replicates one BLOB, named by its tag, along a route chosen by the kind of session. The push and
 * pull entries meet in one dispatcher: a local session runs the transfer here over the remote
 * connection, while a remote session turns its options into flag bits and lets its server do the
 * work. A pull first has its feature checked on the server that must support it. On the local
 * route the connection, tag, repositories and protocol are checked before a request object is
 * made; that object then carries the error, result tag and state from the transfer to the log
 * line.
 */
#include "zarnel/admin/zn_handle_replicate.h"

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_trans_replicate.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_replicate.h"

namespace {

// Any type other than local or remote trips the assertion, so callers can read false as "remote".
bool is_local(const zn_session_handle* session) {
  zn_session_handle_check(session);
  const u32 type = zn_session_handle_get_type(session);
  HX_ASSERT(type == ZN_SESSION_HANDLE_TYPE_LOCAL || type == ZN_SESSION_HANDLE_TYPE_REMOTE,
            "Invalid handle type!");
  return type == ZN_SESSION_HANDLE_TYPE_LOCAL;
}

u64 pull_not_supported() {
  return es_create(ZN_ERROR_NOT_SUPPORTED,
                   "Replicate pull feature is not supported by remote server.");
}

// The tag must have the local store's width; a peer's tag may be wider
// than any tag, which the record cannot hold.
u64 check_tag(const u8* tag, u32 tag_length, const zn_settings* settings) {
  const u64 width = zn_settings_get_tag_width(settings);
  if (tag_length > ZN_BLOB_TAG_MAX_WIDTH) {
    // The message counts text characters, two for each tag byte: a store width of 20 bytes reads
    // as "Expecting 40 characters".
    const u64 es = es_create(ZN_ERROR_STORE_INTERNAL,
                             "The tag argument is not the correct length.\nExpecting %lu "
                             "characters, got %lu.",
                             static_cast<unsigned long>(2 * width),
                             static_cast<unsigned long>(2 * u64{tag_length}));
    es_add(es, "The tag argument contained an error.");
    return es;
  }
  // The record is filled only once the length is known to fit. The check's result is held in a
  // variable so that the record is finalised on failure as well as on success.
  zn_blob_tag record;
  zn_blob_tag_initialise(&record, tag, tag_length);
  const u64 es = zn_blob_tag_check_text_length(&record, settings);
  zn_blob_tag_finalise(&record);
  return es;
}

u64 replicate(zn_session_handle* session, zn_client* remote, log_object* log, const u8* tag,
              u32 tag_length, std::string* target_tag, hx_observe_t* observe,
              bool update_references, bool do_not_compress, bool engine_option, bool pull) {
  // The forwarded call has no use for `remote`, and the local one takes no update_references, so
  // each of these arguments matters on one route only.
  if (!is_local(session))
    return zn_handle_replicate_forward(session, log, tag, tag_length, target_tag, observe,
                                       update_references, do_not_compress, engine_option, pull);
  return zn_handle_replicate_blobs(session, log, tag, tag_length, target_tag, remote, observe,
                                   do_not_compress, engine_option, pull);
}

// Runs the ZNP4 side of one replication; the package's failure on the
// remote connection is a lost connection.
u64 run_request(zn_session_handle* session, zn_client* remote, zn_replicate_request* request,
                u32 option, log_object* log, hx_observe_t* observe, bool pull) {
  const char* id = hx_ex_try([&] {
    if (pull)
      zn_znp4_client_replicate_open(session, remote, request, option, log, observe);
    else
      zn_znp4_client_replicate_push(session, remote, request, option, log, observe);
  });
  if (id != nullptr) {
    // Only TR_ERROR becomes an error stack; another exception id is raised again, so it is not
    // reported as a network failure.
    if (id != TR_ERROR) _exrai(id);
    const u64 es = es_create(ZN_ERROR_NETWORK, "Network connection lost.");
    es_add(es, "Unhanded exception.");
    return es;
  }
  // Reached only when no exception came out. A push that left no error but never started is turned
  // into an error here, since a 0 would make the caller read a result and log a replication that
  // did not happen. A pull is exempt from this test.
  u64 es = zn_replicate_request_get_error(request);
  if (es == 0 && !pull && !zn_replicate_request_is_started(request))
    es = es_create(ZN_ERROR_CALL_ORDER, "Unable to start replication");
  return es;
}

}  // namespace

u64 zn_handle_replicate_blob(zn_session_handle* session, zn_client* remote, log_object* log,
                             const u8* tag, u32 tag_length, std::string* target_tag,
                             hx_observe_t* observe, bool update_references, bool do_not_compress,
                             bool engine_option) {
  return replicate(session, remote, log, tag, tag_length, target_tag, observe, update_references,
                   do_not_compress, engine_option, false);
}

u64 zn_handle_replicate_blob_pull(zn_session_handle* session, zn_client* remote, log_object* log,
                                  const u8* tag, u32 tag_length, std::string* target_tag,
                                  hx_observe_t* observe, bool update_references,
                                  bool do_not_compress, bool engine_option) {
  // A local session needs the feature on the far server, a remote one on its own server. The null
  // test comes first because the features are read through `remote`.
  if (is_local(session)) {
    if (remote == nullptr || !zn_server_features_has(zn_client_get_server_features(remote),
                                                     ZN_SERVER_FEATURES_REPLICATE_PULL))
      return pull_not_supported();
  } else if (!zn_session_handle_has_feature(session, ZN_SERVER_FEATURES_REPLICATE_PULL)) {
    return pull_not_supported();
  }
  return replicate(session, remote, log, tag, tag_length, target_tag, observe, update_references,
                   do_not_compress, engine_option, true);
}

u64 zn_handle_replicate_forward(zn_session_handle* session, log_object* log, const u8* tag,
                                u32 tag_length, std::string* target_tag, hx_observe_t* observe,
                                bool update_references, bool do_not_compress, bool engine_option,
                                bool pull) {
  (void)log;
  u32 flags = 0;
  // This bit is inverted: it is set when references are not to be updated. With all four options
  // false the flags hold just ZN_REPLICATE_FLAG_NO_REFERENCES; with update_references alone true
  // they are 0.
  if (!update_references) flags |= ZN_REPLICATE_FLAG_NO_REFERENCES;
  if (do_not_compress) flags |= ZN_REPLICATE_FLAG_NO_COMPRESS;
  if (engine_option) flags |= ZN_REPLICATE_FLAG_ENGINE_OPTION;
  if (pull) flags |= ZN_REPLICATE_FLAG_PULL;
  transact_t* t = zn_client_get_transaction_package(zn_session_handle_get_client(session));
  return zn_trans_replicate_blob_client(t, flags, tag, tag_length, target_tag, observe);
}

u64 zn_handle_replicate_blobs(zn_session_handle* session, log_object* log, const u8* tag,
                              u32 tag_length, std::string* target_tag, zn_client* remote,
                              hx_observe_t* observe, bool do_not_compress, bool engine_option,
                              bool pull) {
  // A server half reaches here without a remote connection when its client
  // skipped RemoteConnect: refused, not asserted.
  if (remote == nullptr || !zn_client_is_connected(remote))
    return es_create(ZN_ERROR_NOT_SUPPORTED, "No remote connection to replicate to.");
  const zn_settings* remote_settings = zn_client_get_settings(remote);
  HX_ASSERT(remote_settings != nullptr, "NULL remote settings.");
  const zn_settings* local_settings = zn_session_handle_get_settings(session);
  // The local settings decide the tag's width even for a pull, where the BLOB comes from the far
  // store.
  if (u64 es = check_tag(tag, tag_length, local_settings)) return es;
  // Equal repository ids count as the same store. This and the other refusals come before the
  // request is created, so they can return with nothing to destroy.
  if (zn_settings_get_repository_id(remote_settings) ==
      zn_settings_get_repository_id(local_settings)) {
    const u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #36F0D0AE.");
    es_add(es, "The source and destination zarnels must not be the same.\n");
    return es;
  }
  // A remote connection made with another differencing protocol (a
  // client's RemoteConnect may ask for "None") cannot replicate: refused
  // rather than asserted, since a peer chose it.
  if (zn_client_get_difference_protocol(remote) != ZN_ZNP_VERSION_4)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Invalid ZNP version");

  // Starts from every bit set and takes away the peer's compression set, leaving what the peer
  // does not list: a set of 0x5 leaves all bits but 0 and 2.
  const u64 excluded = hx_compress_set_remove(~u64{0}, zn_client_get_compression_set(remote));
  const bool pattern = zn_server_features_has(zn_client_get_server_features(remote),
                                              ZN_SERVER_FEATURES_PATTERN_BLOCKLETS);
  zn_replicate_request* request =
      zn_replicate_request_create(tag, tag_length, excluded, do_not_compress, 1, pattern);
  const u64 es = run_request(session, remote, request, engine_option ? 1 : 0, log, observe, pull);
  // The result is read, and *target_tag written, only on success; after a failure the caller's
  // string keeps its old value.
  if (es == 0) {
    const std::string result = zn_replicate_request_get_result_tag(request);
    if (target_tag) *target_tag = result;
    const u32 state = zn_replicate_request_get_state(request);
    zn::pool_port* pool = zn_session_handle_get_zarnel(session);
    // The logger gets one length for both tags, so the result tag is passed only if its size
    // equals tag_length; with a 20-byte tag and an empty result it gets null instead of a pointer
    // to too few bytes. The state tells a BLOB that was transferred from one the target already
    // held. A null pool counts as logging switched off.
    zn_trans_replicate_log_blob(
        pool != nullptr && pool->operation_logging(), log,
        zn_client_get_transaction_package(remote), pull, false, state == ZN_REPLICATE_TRANSFERRED,
        tag, result.size() == tag_length ? reinterpret_cast<const u8*>(result.data()) : nullptr,
        tag_length, nullptr);
  }
  // Runs for success and for a returned error alike, after the last read of the request's result
  // and state.
  zn_replicate_request_destroy(request);
  return es;
}
