// Workers of operations that are not built yet. Each checks initialisation
// and logs like a real worker, then answers "operation not supported"
// (2060016), so a host sees a clean refusal instead of a missing slot.
#include "plugin/common/pgn_error.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

// Shared body of the workers below. The name goes into both log lines, so it has to match the
// worker that passes it, and the handle may be null when the worker has nothing to derive one
// from.
int Pending(const char* name, void* log_handle, int enter_level = PGN_LOG_DEBUG) {
  // The initialisation check precedes the refusal, so a host that calls too early gets PGN_EINIT
  // and not PGN_ENOTSUP. The empty argument text fills the macro's format.
  if (PGN_ENTER(enter_level, log_handle, name, "%s", "") != PGN_OK) return PGN_EINIT;
  // The refusal is logged at ERROR even when the ENTER line went out at DEBUG or TRACE.
  PGN_LOG(PGN_LOG_ERROR, log_handle, "EXIT %s: (%s:%d) \n", name, getStsErrStr(PGN_ENOTSUP),
          PGN_ENOTSUP);
  return PGN_ENOTSUP;
}

void* LsuLog(const stsp_lsu_t* lsu) { return pgn_lsu_log_handle(lsu); }

}  // namespace

// Storage servers (open, target open and close: pgn_server.cpp).
int pgn_get_server_prop(server_handle_t* sh, sts_server_info_t*) {
  // The info record is not written, so a caller must go by the return code and not read the
  // record.
  return Pending("pgn_get_server_prop", pgn_sh_log_handle(sh));
}
int pgn_get_server_prop_byname(void* log_handle, const char*, sts_server_info_t*) {
  return Pending("pgn_get_server_prop_byname", log_handle);
}
int pgn_async_cancel_v11(void* log_handle, stsp_opid_t) {
  return Pending("pgn_async_cancel_v11", log_handle);
}
int pgn_async_wait_v11(void* log_handle, stsp_opid_t, sts_uint32_t, sts_aio_result_t*) {
  return Pending("pgn_async_wait_v11", log_handle);
}
int pgn_ioctl_v9(server_handle_t* sh, int, void*) {
  // Both commands that stspi_ioctl_v9 lets through end here with the same refusal, whatever their
  // arguments.
  return Pending("pgn_ioctl_v9", pgn_sh_log_handle(sh));
}

// LSUs.
int pgn_open_lsu_list(server_handle_t* sh, const sts_lsu_def_fields_t*, stsp_lsu_list**) {
  // Nothing is stored through the out pointer, so after this refusal there is no list to walk or
  // close.
  return Pending("pgn_open_lsu_list", pgn_sh_log_handle(sh));
}
int pgn_close_lsu_list(stsp_lsu_list* list) {
  return Pending("pgn_close_lsu_list", pgn_lsu_list_log_handle(list));
}
int pgn_list_lsu(stsp_lsu_list* list, char*) {
  return Pending("pgn_list_lsu", pgn_lsu_list_log_handle(list));
}
int pgn_label_lsu(const stsp_lsu_t* lsu, const char*) {
  return Pending("pgn_label_lsu", LsuLog(lsu));
}
int pgn_get_lsu_prop_byname(const stsp_lsu_t* lsu, sts_lsu_info_v9_t*) {
  return Pending("pgn_get_lsu_prop_byname", LsuLog(lsu));
}
int pgn_get_lsu_prop_byname_v11(const stsp_lsu_t* lsu, sts_lsu_info_v11_t*) {
  // stspi_get_lsu_prop_byname_v11 picks this worker for an MI protocol above 3 and the version-9
  // worker otherwise; as both refuse, the host gets the same code either way.
  return Pending("pgn_get_lsu_prop_byname_v11", LsuLog(lsu));
}
int pgn_get_lsu_replication_prop_v11(const stsp_lsu_t* lsu, sts_uint32_t, sts_lsu_repl_prop_t*,
                                     sts_uint32_t, sts_lsu_repl_prop_t*) {
  // Neither property array is touched, whatever the two counts say.
  return Pending("pgn_get_lsu_replication_prop_v11", LsuLog(lsu));
}
int pgn_get_lsu_worm_prop_byname(const stsp_lsu_t* lsu, sts_lsu_worm_prop_t*) {
  return Pending("pgn_get_lsu_worm_prop_byname", LsuLog(lsu));
}

// Replication events.
int pgn_open_evchannel(void* log_handle, const char*, const sts_cred_t*, sts_uint32_t, void*, void*,
                       sts_uint32_t, sts_uint64_t, stsp_evc_t*) {
  // The channel handle behind the last argument stays as the caller left it.
  return Pending("pgn_open_evchannel", log_handle);
}
// A channel gives no log handle here, so both log lines are written with a null one, as in
// pgn_get_event.
int pgn_close_evchannel(stsp_evc_t*) { return Pending("pgn_close_evchannel", nullptr); }
int pgn_get_event(stsp_evc_t, sts_event_t*) { return Pending("pgn_get_event", nullptr); }
int pgn_get_event_payload(server_handle_t* sh, void*, const sts_event_t*) {
  return Pending("pgn_get_event_payload", pgn_sh_log_handle(sh));
}
int pgn_delete_event(server_handle_t* sh, const sts_event_t*) {
  return Pending("pgn_delete_event", pgn_sh_log_handle(sh));
}

// Images (create, open, write, read, close, delete, lists and properties:
// pgn_image_*.cpp).
int pgn_include_in_image(pgn_image_t* target, sts_uint64_t, pgn_image_t*, sts_uint64_t,
                         sts_uint64_t, sts_uint32_t, sts_uint64_t*) {
  // Passes TRACE in place of the default DEBUG for the ENTER line; the count of included bytes is
  // not written.
  return Pending("pgn_include_in_image", pgn_image_log_handle(target), PGN_LOG_TRACE);
}
int pgn_async_copy_image_v11(const stsp_lsu_t*, const sts_image_def_v10_t*,
                             const stsp_lsu_t* from_lsu, const sts_image_def_v10_t*, stsp_opid_t*,
                             const sts_opname_t*, sts_uint32_t) {
  // The log handle comes from the source LSU, because the entry checks that one for null but not
  // the destination LSU.
  return Pending("pgn_async_copy_image_v11", LsuLog(from_lsu));
}
int pgn_async_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t*,
                                         stsp_opid_t*, sts_uint64_t, sts_uint64_t, sts_uint64_t,
                                         sts_opname_t) {
  // No operation is started, so the operation id is not filled in and there is nothing to wait
  // for.
  return Pending("pgn_async_set_image_worm_prop_byname", LsuLog(lsu));
}
int pgn_get_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t*,
                                   sts_image_worm_prop_t*) {
  return Pending("pgn_get_image_worm_prop_byname", LsuLog(lsu));
}
int pgn_get_image_worm_prop(pgn_image_t* ih, sts_image_worm_prop_t*) {
  return Pending("pgn_get_image_worm_prop", pgn_image_log_handle(ih));
}
int pgn_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t*, sts_uint64_t,
                                   sts_uint64_t) {
  return Pending("pgn_set_image_worm_prop_byname", LsuLog(lsu));
}
int pgn_set_image_worm_prop(pgn_image_t* ih, sts_uint64_t, sts_uint64_t) {
  // Neither the flags nor the interval is looked at, so the answer is the same for valid and
  // invalid settings.
  return Pending("pgn_set_image_worm_prop", pgn_image_log_handle(ih));
}
