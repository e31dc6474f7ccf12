/*
 * Runs sub-tree defragmentation and BLOB deletion for a session handle, keeping no state between
 * calls. Each call either opens a maintenance port that lives only until it returns, or runs a
 * client transaction; both delete entry points share one helper and differ only in its `all`
 * argument.
 */
#include "zarnel/admin/zn_handle_maint.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_trans_defrag.h"
#include "zarnel/admin/zn_trans_delete_blob.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"

namespace {

// Checks the handle before reading its type; a type other than local takes the transaction path.
bool is_local(const zn_session_handle* session) {
  zn_session_handle_check(session);
  return zn_session_handle_get_type(session) == ZN_SESSION_HANDLE_TYPE_LOCAL;
}

u64 delete_blob(zn_session_handle* session, log_object* log, const zn_blob_tag* tag, bool all,
                const zn::delete_options& options, zn_operation_statistics* out) {
  zn_blob_tag_check(tag);
  zn_operation_statistics scratch;
  // `scratch` stands in when the caller wants no figures. Initialising comes before the width
  // check, so a refused delete leaves cleared figures in *out.
  zn_operation_statistics* statistics = out ? out : &scratch;
  zn_operation_statistics_initialise(statistics);
  const u64 width = zn_session_handle_get_tag_length(session);
  // Must come before both paths: the local call below passes the tag's bytes without their length,
  // so a 3-byte tag could not be told from a full one there.
  if (tag->width != width)
    return es_create(ZN_ERROR_INVALID_ARGUMENT,
                     "The tag argument is not the correct length. Expecting %llu bytes, got %llu.",
                     static_cast<unsigned long long>(width),
                     static_cast<unsigned long long>(tag->width));
  if (!is_local(session))
    return zn_trans_delete_blob_client(zn_session_handle_get_client(session), all, tag, options,
                                       statistics);
  // The options are const, so "all" is applied to a copy: an amount of 2 becomes 0 and the other
  // options stay. The transaction takes `all` as its own argument instead.
  zn::delete_options request = options;
  if (all) request.amount = 0;
  zn_admin_port port;
  if (u64 es = port.open(zn_session_handle_get_transaction(session),
                         zn_session_handle_get_observe(session)))
    return es;
  return port->delete_blob(log, tag->bytes, request, statistics);
}

}  // namespace

u64 zn_handle_defrag_sub_tree(zn_session_handle* session, log_object* log, u32 sub_tree) {
  if (!is_local(session))
    return zn_trans_defrag_client(
        zn_client_get_transaction_package(zn_session_handle_get_client(session)), sub_tree);
  // The sub-tree number is not range-checked here; an invalid one comes back as the port's or the
  // server's error.
  zn_admin_port port;
  if (u64 es = port.open(zn_session_handle_get_transaction(session),
                         zn_session_handle_get_observe(session)))
    return es;
  return port->defrag_sub_tree(log, sub_tree);
}

u64 zn_handle_delete_blob(zn_session_handle* session, log_object* log, const zn_blob_tag* tag,
                          const zn::delete_options& options, zn_operation_statistics* out) {
  return delete_blob(session, log, tag, false, options, out);
}

u64 zn_handle_delete_blob_all(zn_session_handle* session, log_object* log, const zn_blob_tag* tag,
                              const zn::delete_options& options, zn_operation_statistics* out) {
  return delete_blob(session, log, tag, true, options, out);
}
