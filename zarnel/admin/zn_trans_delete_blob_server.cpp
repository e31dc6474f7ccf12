/*
 * Answers one deletion request: decodes the channels, checks the count and then the tag, runs the
 * deletion through a port opened for this call, and sends any figures and the status.
 */
#include "zarnel/admin/zn_trans_delete_blob_server.h"

#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_admin_wire.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/session/zn_trans.h"

#define DELETE_LOG(log, level, ...) \
  log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace {

// A broken request: the transaction ends without an answer and the
// connection goes.
int refuse_x(transact_t* t, log_object* log, const char* message) {
  DELETE_LOG(log, LOG_SEVERE, "%s", message);
  tr_send_eot_x(t);
  tr_end_x(t);
  return ZN_TRANS_CLOSE;
}

}  // namespace

int zn_trans_delete_blob_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) -> int {
    DELETE_LOG(log, LOG_DEBUG, "DeleteBLOB");
    // Both exact-width checks below can judge complete channels because the whole request has
    // arrived by here.
    tr_wait_eot_x(t);
    zn::delete_options options;
    if (!zn_admin_read_u32_x(t, 2, &options.amount))
      return refuse_x(t, log, "Error retrieving reference count.");
    options.no_compaction = zn_admin_read_word_x(t, 3) == "Yes";
    // The two flags default in opposite directions: an empty word gives no_compaction false but
    // wait true.
    options.wait = zn_admin_read_word_x(t, 4) != "No";
    u8 tag[ZN_BLOB_TAG_MAX_WIDTH] = {};
    // An engine that names no tag width has no store to delete from either:
    // its port answers 7 below.
    const u64 width = session ? session->tag_width() : 0;
    // Width 0 skips the tag check, so a NULL session reaches port.open and gets an answer instead
    // of a closed connection. The size test comes first because tag holds at most
    // ZN_BLOB_TAG_MAX_WIDTH bytes.
    if (width != 0 && (width > ZN_BLOB_TAG_MAX_WIDTH || !zn_admin_read_exact_x(t, 1, tag, width)))
      return refuse_x(t, log, "The server received a malformed tag.");
    zn_operation_statistics statistics;
    zn_operation_statistics_initialise(&statistics);
    zn_admin_port port;
    *es = port.open(session, tr_get_observe(t));
    if (*es == 0) *es = port->delete_blob(log, tag, options, &statistics);
    if (*es == 0 && statistics.valid) {
      // The deletion has already succeeded, so a failed write is raised as a package error rather
      // than put in *es.
      if (u64 failed = zn_trans_write_operation_statistics(t, 2, &statistics)) {
        es_free(failed);
        _exrai(TR_ERROR);
      }
    }
    zn_admin_send_status_x(t, log, es, 0, 1);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}
