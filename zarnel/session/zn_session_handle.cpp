#include "zarnel/session/zn_session_handle.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_server_features.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_trans_bracket.h"
#include "zarnel/settings/zn_settings.h"

struct zn_session_handle {
  u32 mag1;
  zn_handle* handle;              // not owned
  u32 type;                       // ZN_SESSION_HANDLE_TYPE_*, fixed at creation
  zn::session_port* transaction;  // local: owned engine session; else NULL
  zn_client* client;              // remote: the handle's, not owned; else NULL
  u32 difference_protocol;        // remote: negotiated at the handle's connect; local 0
  u32 compression;                // remote: the client's link compression; local 0
  hx_observe_t* observe;          // local: handed to the streams; not owned
  // A borrowed local session (zn_session_handle_create_borrowed): no
  // handle; the pool, the session and the log are the caller's.
  zn::pool_port* borrowed_pool;
  log_object* borrowed_log;
  u32 mag2;
};

namespace {

bool is_remote(const zn_session_handle* session) {
  return session->type == ZN_SESSION_HANDLE_TYPE_REMOTE;
}
bool is_local(const zn_session_handle* session) {
  return session->type == ZN_SESSION_HANDLE_TYPE_LOCAL;
}

// The local operations below assert on a remote session handle with their
// own text; a type word that is neither (only a damaged record has one) takes
// each operation's harmless answer.
void refuse_remote(const zn_session_handle* session, const char* text) {
  zn_session_handle_check(session);
  HX_ASSERT(!is_remote(session), "%s", text);
}

zn_session_handle* allocate(zn_handle* handle, u32 type) {
  auto* session = static_cast<zn_session_handle*>(mb_allocate(sizeof(zn_session_handle)));
  std::memset(session, 0, sizeof *session);
  session->mag1 = ZN_SESSION_HANDLE_MAG1;
  session->handle = handle;
  session->type = type;
  session->mag2 = ZN_SESSION_HANDLE_MAG2;
  return session;
}

}  // namespace

// ------------------------------------------------------------------ life

u64 zn_session_handle_create(zn_handle* handle, log_object* log, zn_session_handle** out) {
  HX_ASSERT(out != nullptr, "NULL session handle");
  *out = nullptr;
  const u32 type = zn_handle_get_type(handle);
  if (type == ZN_HANDLE_TYPE_REMOTE) {
    zn_client* client = zn_handle_get_client(handle);
    zn_session_handle* session = allocate(handle, ZN_SESSION_HANDLE_TYPE_REMOTE);
    session->client = client;
    session->difference_protocol = zn_handle_get_difference_protocol(handle);
    session->compression = zn_client_get_compression(client);
    *out = session;
    return 0;
  }
  HX_ASSERT(type == ZN_HANDLE_TYPE_LOCAL, "Invlaid handle type.");
  zn::pool_port* pool = zn_handle_get_zarnel(handle);
  HX_ASSERT(pool != nullptr, "Not connected.");
  zn::session_port* transaction = nullptr;
  const u64 es = pool->begin_session(log ? log : zn_handle_get_log(handle), &transaction);
  if (es) {
    es_add(es, "Error starting new transaction.");
    return es;
  }
  zn_session_handle* session = allocate(handle, ZN_SESSION_HANDLE_TYPE_LOCAL);
  session->transaction = transaction;
  *out = session;
  return 0;
}

u64 zn_session_handle_create_borrowed(zn::pool_port* pool, zn::session_port* transaction,
                                      log_object* log, zn_session_handle** out) {
  HX_ASSERT(out != nullptr, "NULL session handle");
  HX_ASSERT(pool != nullptr && transaction != nullptr, "Not connected.");
  zn_session_handle* session = allocate(nullptr, ZN_SESSION_HANDLE_TYPE_LOCAL);
  session->transaction = transaction;
  session->borrowed_pool = pool;
  session->borrowed_log = log;
  *out = session;
  return 0;
}

u64 zn_session_handle_destroy(zn_session_handle* session, log_object*) {
  zn_session_handle_check(session);
  u64 es = 0;
  if (session->borrowed_pool != nullptr) {
    // The session is its owner's, and so is any operation on it.
    session->transaction = nullptr;
  } else if (is_local(session)) {
    // An operation left running (its caller failed half-way) is released
    // here, so that the engine session ends with its lock given back.
    if (session->transaction->in_operation()) es = session->transaction->operation_finish();
    // The ending makes the session's work durable; its failure is the
    // destroy's answer, after the operation's.
    const u64 ended = session->transaction->end();
    if (es == 0) {
      es = ended;
    } else if (ended != 0) {
      es_free(ended);
    }
    session->transaction = nullptr;
  }
  session->client = nullptr;
  session->mag1 = ~session->mag1;
  session->mag2 = ~session->mag2;
  mb_free(session);
  return es;
}

bool zn_session_handle_check(const zn_session_handle* session) {
  HX_GUARD_CHECK(session, ZN_SESSION_HANDLE_MAG1, ZN_SESSION_HANDLE_MAG2, "NULL session handle",
                 "Corrupt Magic 1", "Corrupt Magic 2");
  return true;
}

// ------------------------------------------------------------------ bracket

u64 zn_session_handle_start(zn_session_handle* session) {
  zn_session_handle_check(session);
  if (!is_remote(session)) return 0;
  return zn_trans_transaction_start_client(zn_client_get_transaction_package(session->client));
}

u64 zn_session_handle_finish(zn_session_handle* session) {
  zn_session_handle_check(session);
  if (!is_remote(session)) return 0;
  return zn_trans_transaction_finish_client(zn_client_get_transaction_package(session->client));
}

u64 zn_session_handle_finish_after_error(zn_session_handle* session, u64 error, o_stream* out,
                                         zn_report_counts* counts) {
  zn_session_handle_check(session);
  if (error) {
    const bool network = zn_error_is_network_error(es_code(error));
    zn_error_write_stack(out, counts, error);
    es_free(error);
    // The connection that carried the failed operation is gone: a
    // TransactionFinish would only fail again, or block on a dead peer.
    if (network) return 0;
  }
  return zn_session_handle_finish(session);
}

// ------------------------------------------------------------------ local operations

u64 zn_session_handle_start_operation(zn_session_handle* session, log_object*, u32 mode,
                                      u32 operation, u32 wait_style) {
  refuse_remote(session, "Cannot start operation on remote session handle!");
  if (!is_local(session)) return 0;
  return session->transaction->operation_start(mode, operation, wait_style);
}

bool zn_session_handle_in_operation(zn_session_handle* session) {
  refuse_remote(session, "Cannot check operation on remote session handle!");
  if (!is_local(session)) return false;
  return session->transaction->in_operation();
}

u64 zn_session_handle_finish_operation(zn_session_handle* session) {
  refuse_remote(session, "Cannot finish operation on remote session handle!");
  if (!is_local(session)) return 0;
  return session->transaction->operation_finish();
}

u64 zn_session_handle_add_statistics(zn_session_handle* session, log_object*, u32 id, i64 amount) {
  refuse_remote(session, "Cannot add statisitics to remote session handle!");
  if (!is_local(session)) return 0;
  return session->transaction->add_statistic(id, amount);
}

u64 zn_session_handle_find_blob(zn_session_handle* session, const zn_blob_tag* tag, log_object*,
                                zn::blob_properties* out) {
  refuse_remote(session, "Cannot find BLOB on remote session handle!");
  zn_blob_tag_check(tag);
  HX_ASSERT(out != nullptr, "NULL BLOB properties.");
  if (!is_local(session)) return 0;
  zn::blob_properties found;
  u64 es = session->transaction->find_blob(zn_blob_tag_get_bytes(tag), &found);
  if (es == 0) {
    *out = found;
    return 0;
  }
  if (es_code(es) != ZN_ERROR_BLOB_NOT_FOUND) return es;
  // The engine's own wording is replaced by the one every caller of this
  // look-up reports, naming the tag at the pool's width.
  es_free(es);
  const u64 width = session->transaction->tag_width();
  HX_ASSERT(width <= ZN_BLOB_TAG_MAX_WIDTH, "BLOB tag larger than maximum BLOB tag width.");
  zn_blob_tag shown;
  zn_blob_tag_initialise(&shown, zn_blob_tag_get_bytes(tag), width);
  es = es_create(ZN_ERROR_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
  zn_error_add_blob_not_found(es, &shown);
  zn_blob_tag_finalise(&shown);
  return es;
}

u64 zn_znp_get_blob_properties(zn_session_handle* session, log_object* log, const zn_blob_tag* tag,
                               zn_znp_blob_properties* out) {
  HX_ASSERT(out != nullptr, "NULL blob properties object.");
  // A look-up only reads: it shares the pool even with an exclusive writer.
  u64 es = zn_session_handle_start_operation(session, log, ZN_ACCESS_SHARED_READ, ZN_OPERATION_NONE,
                                             ZN_ACCESS_WAIT);
  if (es) return es;
  zn::blob_properties found;
  es = zn_session_handle_find_blob(session, tag, log, &found);
  if (es == 0) {
    zn_blob_tag_to_hex(tag, out->tag);
    out->reference_count = static_cast<u32>(found.reference_count);
    out->length = found.length;
    out->header_flags = found.header_flags;
    out->lookup = found.lookup_flags != 0 ? 1 : 0;
  }
  es = es_merge(es, zn_session_handle_finish_operation(session));
  // A stored BLOB without references is one the look-up reports as absent.
  HX_ASSERT(es != 0 || out->reference_count != 0,
            "Must return an error stack if returning zero references.");
  return es;
}

void zn_session_handle_set_observe(zn_session_handle* session, hx_observe_t* observe) {
  refuse_remote(session, "Cannot set observe on remote session handle!");
  HX_ASSERT(is_local(session), "Invalid sesssion handle type.");
  session->observe = observe;
}

hx_observe_t* zn_session_handle_get_observe(const zn_session_handle* session) {
  zn_session_handle_check(session);
  HX_ASSERT(is_local(session), "Not a local session handle!");
  return session->observe;
}

// ------------------------------------------------------------------ remote queries

bool zn_session_handle_has_feature(const zn_session_handle* session, u32 feature) {
  zn_session_handle_check(session);
  HX_ASSERT(!is_local(session), "Cannot check supported features on a local session handle");
  if (!is_remote(session)) return false;
  return zn_server_features_has(zn_client_get_server_features(session->client), feature);
}

// ------------------------------------------------------------------ accessors

u32 zn_session_handle_get_type(const zn_session_handle* session) {
  zn_session_handle_check(session);
  return session->type;
}

zn_handle* zn_session_handle_get_handle(const zn_session_handle* session) {
  zn_session_handle_check(session);
  return session->handle;
}

zn::session_port* zn_session_handle_get_transaction(const zn_session_handle* session) {
  zn_session_handle_check(session);
  HX_ASSERT(is_local(session), "Not a local session handle!");
  return session->transaction;
}

zn_client* zn_session_handle_get_client(const zn_session_handle* session) {
  zn_session_handle_check(session);
  HX_ASSERT(is_remote(session), "Not a remote session handle!");
  return session->client;
}

u32 zn_session_handle_get_difference_protocol(const zn_session_handle* session) {
  zn_session_handle_check(session);
  return session->difference_protocol;
}

u32 zn_session_handle_get_compression(const zn_session_handle* session) {
  zn_session_handle_check(session);
  return session->compression;
}

zn::pool_port* zn_session_handle_get_zarnel(const zn_session_handle* session) {
  zn_session_handle_check(session);
  if (session->borrowed_pool != nullptr) return session->borrowed_pool;
  return zn_handle_get_host_zarnel(session->handle);
}

zn_settings* zn_session_handle_get_settings(const zn_session_handle* session) {
  zn_session_handle_check(session);
  if (session->borrowed_pool != nullptr) return session->borrowed_pool->settings();
  return zn_handle_get_settings(session->handle);
}

u64 zn_session_handle_get_tag_length(const zn_session_handle* session) {
  zn_session_handle_check(session);
  if (session->borrowed_pool != nullptr)
    return zn_settings_get_tag_width(session->borrowed_pool->settings());
  return zn_handle_get_tag_length(session->handle);
}

log_object* zn_session_handle_get_log(const zn_session_handle* session) {
  zn_session_handle_check(session);
  if (session->borrowed_pool != nullptr) return session->borrowed_log;
  return zn_handle_get_log(session->handle);
}
