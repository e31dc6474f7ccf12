/*
 * Translates host calls into worker calls and publishes the entries as one table per interface
 * version. An entry first checks the pointers it depends on, then, for many operations, refuses a
 * server handle opened for Targeted AIR, and after that converts newer records to the version-9
 * layout the workers read. The worker's result code goes back to the host, with output records
 * converted where the host's layout is newer. The tables are filled at load time, and
 * pgn_entry_table selects one by version number, so an entry is reached through the layout its
 * version promises.
 */
#include "plugin/stspi/stspi_entry.h"

#include <cstring>

#include "plugin/common/pgn_config.h"
#include "plugin/common/pgn_error.h"
#include "plugin/common/pgn_log.h"
#include "plugin/stspi/pgn_convert.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

// Targeted AIR reaches a target server through a source appliance, which
// cannot serve the operations that test it.
bool TargetedAir(const server_handle_t* sh, const char* entry) {
  // Reads the handle's flags directly, so callers must have ruled out a null handle first. The
  // entry name is passed in because this log line is the one trace of the refusal; no worker runs
  // after it.
  if ((sh->flags & SH_TARGETED_AIR) == 0) return false;
  PGN_LOG(PGN_LOG_ERROR, nullptr, "%s: Operation not supported with Targeted AIR.\n", entry);
  return true;
}

// The session pointer itself serves as the log handle. The cast removes const because the workers
// take a plain void pointer.
void* LogHandleOf(const sts_session_t* sd) { return const_cast<sts_session_t*>(sd); }

// A record with length 0 counts as no credential, just like a null pointer.
// stspi_open_target_server_v9 chooses its way of opening by this answer.
bool NoCredential(const sts_cred_t* cred) { return cred == nullptr || cred->cr_len == 0; }

}  // namespace

int stspi_async_cancel_v11(const sts_session_t* sd, stsp_opid_t opid) {
  // Just the session is checked; the operation id goes to the worker as it came.
  if (sd == nullptr) return PGN_EINVAL;
  return pgn_async_cancel_v11(LogHandleOf(sd), opid);
}

int stspi_async_copy_image_v11(const stsp_lsu_t* to_lsu, const sts_image_def_v10_t* to_image,
                               const stsp_lsu_t* from_lsu, const sts_image_def_v10_t* from_image,
                               stsp_opid_t* opid, sts_uint32_t eventflags, sts_opname_t imageset) {
  if (to_image == nullptr || from_lsu == nullptr || from_image == nullptr || opid == nullptr) {
    return PGN_EINVAL;
  }
  // The image set arrives by value but the worker takes a pointer, so this address points at the
  // entry's own parameter and is valid only until the entry returns. Note also that eventflags and
  // the image set change places between the two signatures.
  return pgn_async_copy_image_v11(to_lsu, to_image, from_lsu, from_image, opid, &imageset,
                                  eventflags);
}

int stspi_async_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                                           stsp_opid_t* opid, sts_uint64_t worm_flags,
                                           sts_uint64_t worm_interval, sts_uint64_t worm_word,
                                           sts_opname_t imageset) {
  if (lsu == nullptr || def == nullptr || opid == nullptr) return PGN_EINVAL;
  // The converted definition lives on this stack frame, so the worker can use it during the call
  // but must not keep its address.
  sts_image_def_v9_t local;
  pgn_image_def_from_v10(def, &local);
  return pgn_async_set_image_worm_prop_byname(lsu, &local, opid, worm_flags, worm_interval,
                                              worm_word, imageset);
}

int stspi_async_wait_v11(const sts_session_t* sd, stsp_opid_t opid, sts_uint32_t blockflag,
                         sts_aio_result_t* result) {
  // The result record is required even when blockflag asks for no waiting, since the check does
  // not look at the flag.
  if (sd == nullptr || result == nullptr) return PGN_EINVAL;
  return pgn_async_wait_v11(LogHandleOf(sd), opid, blockflag, result);
}

int stspi_claim(const char* serverName) {
  // There is no session in this call, so the name is all that can be checked or passed on.
  if (serverName == nullptr) return PGN_EINVAL;
  return pgn_claim(serverName);
}

int stspi_close_evchannel(stsp_evc_t* evc) {
  // The argument is the address of a handle, so both levels are tested, the outer one first
  // because the second test reads through it. stspi_get_event takes the handle itself and needs
  // one test.
  if (evc == nullptr || *evc == nullptr) return PGN_EINVAL;
  return pgn_close_evchannel(evc);
}

int stspi_close_image_list(stsp_image_list* list) {
  if (list == nullptr) return PGN_EINVAL;
  return pgn_close_image_list(list);
}

int stspi_close_image(pgn_image_t* ih, sts_uint32_t completeFlag) {
  if (ih == nullptr) return PGN_EINVAL;
  return pgn_close_image(ih, completeFlag);
}

int stspi_close_lsu_list(stsp_lsu_list* list) {
  if (list == nullptr) return PGN_EINVAL;
  return pgn_close_lsu_list(list);
}

int stspi_close_server(server_handle_t* sh) {
  // There is no Targeted AIR test here, so a handle with that flag still reaches the worker and
  // can be closed.
  if (sh == nullptr) return PGN_EINVAL;
  return pgn_close_server(sh);
}

int stspi_copy_extent(pgn_image_t* to, sts_uint64_t to_offset, pgn_image_t* from,
                      sts_uint64_t from_offset, sts_uint64_t len, sts_uint32_t flags,
                      sts_uint64_t* bytes_copied) {
  // Offsets, length and flags are not judged here; a length of 0 goes to the worker like any
  // other.
  if (to == nullptr || from == nullptr || bytes_copied == nullptr) return PGN_EINVAL;
  return pgn_copy_extent(to, to_offset, from, from_offset, len, flags, bytes_copied);
}

int stspi_create_image_v10(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                           sts_uint32_t flags, pgn_image_t** out) {
  // The LSU is tested before its server handle is read, and the handle before TargetedAir reads
  // its flags. Changing this order would dereference a null pointer for bad input. The same order
  // holds in the other entries that take an LSU and test for Targeted AIR.
  if (lsu == nullptr || def == nullptr || out == nullptr || lsu->sl_server_handle == nullptr) {
    return PGN_EINVAL;
  }
  if (TargetedAir(lsu->sl_server_handle, "stspi_create_image_v10")) return PGN_ENOTSUP;
  sts_image_def_v9_t local;
  // Conversion follows the refusals, so a refused call does not read the host's definition at all.
  pgn_image_def_from_v10(def, &local);
  return pgn_create_image(lsu, &local, flags, out);
}

int stspi_create_image_v9(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, sts_uint32_t flags,
                          pgn_image_t** out) {
  if (lsu == nullptr || def == nullptr || out == nullptr || lsu->sl_server_handle == nullptr) {
    return PGN_EINVAL;
  }
  if (TargetedAir(lsu->sl_server_handle, "stspi_create_image_v9")) return PGN_ENOTSUP;
  // The version-9 definition already has the layout the worker reads, so the host's own record is
  // passed without a copy. The other version-9 image entries do the same.
  return pgn_create_image(lsu, def, flags, out);
}

int stspi_delete_event(server_handle_t* sh, const sts_event_t* event) {
  if (sh == nullptr || event == nullptr) return PGN_EINVAL;
  return pgn_delete_event(sh, event);
}

int stspi_delete_image_v10(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def, int flags) {
  // A definition is required, but flags are handed on unexamined.
  if (lsu == nullptr || def == nullptr || lsu->sl_server_handle == nullptr) return PGN_EINVAL;
  if (TargetedAir(lsu->sl_server_handle, "stspi_delete_image_v10")) return PGN_ENOTSUP;
  sts_image_def_v9_t local;
  pgn_image_def_from_v10(def, &local);
  return pgn_delete_image(lsu, &local, flags);
}

int stspi_delete_image_v9(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, int flags) {
  if (lsu == nullptr || def == nullptr || lsu->sl_server_handle == nullptr) return PGN_EINVAL;
  if (TargetedAir(lsu->sl_server_handle, "stspi_delete_image_v9")) return PGN_ENOTSUP;
  return pgn_delete_image(lsu, def, flags);
}

int stspi_get_event_payload(server_handle_t* sh, void* payload, const sts_event_t* event) {
  // All three pointers are required here, whereas stspi_delete_event has no payload to check.
  if (sh == nullptr || payload == nullptr || event == nullptr) return PGN_EINVAL;
  return pgn_get_event_payload(sh, payload, event);
}

int stspi_get_event(stsp_evc_t evc, sts_event_t* event) {
  if (evc == nullptr || event == nullptr) return PGN_EINVAL;
  return pgn_get_event(evc, event);
}

int stspi_get_image_prop_byname_v10(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                                    sts_image_info_v10_t* info) {
  if (lsu == nullptr || def == nullptr || info == nullptr || lsu->sl_server_handle == nullptr) {
    return PGN_EINVAL;
  }
  if (TargetedAir(lsu->sl_server_handle, "stspi_get_image_prop_byname_v10")) return PGN_ENOTSUP;
  sts_image_def_v9_t local_def;
  pgn_image_def_from_v10(def, &local_def);
  sts_image_info_v9_t local_info;
  // Zeroing first means that a field the worker leaves alone reaches the host as 0 and not as
  // stack garbage.
  memset(&local_info, 0, sizeof(local_info));
  int rc = pgn_get_image_prop_byname(lsu, &local_def, &local_info);
  // On failure the host's record keeps its earlier content. This differs from
  // stspi_get_image_prop_v10, which writes the record on every result from the worker.
  if (rc == 0) pgn_image_info_to_v10(&local_info, info);
  return rc;
}

int stspi_get_image_prop_byname_v9(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def,
                                   sts_image_info_v9_t* info) {
  if (lsu == nullptr || def == nullptr || info == nullptr || lsu->sl_server_handle == nullptr) {
    return PGN_EINVAL;
  }
  if (TargetedAir(lsu->sl_server_handle, "stspi_get_image_prop_byname_v9")) return PGN_ENOTSUP;
  return pgn_get_image_prop_byname(lsu, def, info);
}

int stspi_get_image_prop_v10(pgn_image_t* ih, sts_image_info_v10_t* info) {
  // An image carries its server handle in sh; it must be present because the Targeted AIR test
  // reads its flags.
  if (ih == nullptr || info == nullptr || ih->sh == nullptr) return PGN_EINVAL;
  if (TargetedAir(ih->sh, "stspi_get_image_prop_v10")) return PGN_ENOTSUP;
  // Copied out whatever the result: the host reads the record either way.
  sts_image_info_v9_t local;
  // The record is copied out even after a failure, so without this the host could receive leftover
  // stack bytes.
  memset(&local, 0, sizeof(local));
  int rc = pgn_get_image_prop(ih, &local);
  pgn_image_info_to_v10(&local, info);
  return rc;
}

int stspi_get_image_prop_v9(pgn_image_t* ih, sts_image_info_v9_t* info) {
  if (ih == nullptr || info == nullptr || ih->sh == nullptr) return PGN_EINVAL;
  if (TargetedAir(ih->sh, "stspi_get_image_prop_v9")) return PGN_ENOTSUP;
  // The worker fills the host's record directly, so what the record holds after a failure is up to
  // the worker.
  return pgn_get_image_prop(ih, info);
}

int stspi_get_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                                     sts_image_worm_prop_t* worm) {
  // The server handle inside the LSU is not read here, so it is not tested either; the same goes
  // for the other WORM entries that take an LSU.
  if (lsu == nullptr || def == nullptr || worm == nullptr) return PGN_EINVAL;
  sts_image_def_v9_t local;
  pgn_image_def_from_v10(def, &local);
  return pgn_get_image_worm_prop_byname(lsu, &local, worm);
}

int stspi_get_image_worm_prop(pgn_image_t* ih, sts_image_worm_prop_t* worm) {
  if (ih == nullptr || worm == nullptr) return PGN_EINVAL;
  return pgn_get_image_worm_prop(ih, worm);
}

int stspi_get_lsu_prop_byname_v11(const stsp_lsu_t* lsu, sts_lsu_info_v11_t* info) {
  if (lsu == nullptr || info == nullptr || lsu->sl_server_handle == nullptr) return PGN_EINVAL;
  if (TargetedAir(lsu->sl_server_handle, "stspi_get_lsu_prop_byname_v11")) return PGN_ENOTSUP;
  // The MI protocol version decides which worker runs: 4 selects the version-11 properties, while
  // 3 selects the version-9 ones. A version that is not yet known reads as 0 and so takes the
  // older path too.
  if (pgn_server_version(lsu->sl_server_handle) > 3) {
    return pgn_get_lsu_prop_byname_v11(lsu, info);
  }
  // An older appliance knows only the version-9 properties; the host reads
  // the leading version word and takes them in that layout.
  sts_lsu_info_v9_t local;
  // Clears what the version-9 worker may not set, before the record is converted for the host.
  memset(&local, 0, sizeof(local));
  int rc = pgn_get_lsu_prop_byname(lsu, &local);
  // Writes the host's version-11 record in the version-9 layout, on success only. The record is
  // the same memory in both cases, so the host must look at the version word before reading
  // further fields.
  if (rc == 0) pgn_lsu_info_to_v9(&local, info);
  return rc;
}

int stspi_get_lsu_prop_byname_v9(const stsp_lsu_t* lsu, sts_lsu_info_v9_t* info) {
  if (lsu == nullptr || info == nullptr || lsu->sl_server_handle == nullptr) return PGN_EINVAL;
  if (TargetedAir(lsu->sl_server_handle, "stspi_get_lsu_prop_byname_v9")) return PGN_ENOTSUP;
  return pgn_get_lsu_prop_byname(lsu, info);
}

int stspi_get_lsu_replication_prop_v11(const stsp_lsu_t* lsu, sts_uint32_t source_count,
                                       sts_lsu_repl_prop_t* source, sts_uint32_t target_count,
                                       sts_lsu_repl_prop_t* target) {
  // The two arrays and their counts are passed on unchecked. A null array therefore reaches the
  // worker, which has to judge it together with its count.
  if (lsu == nullptr || lsu->sl_server_handle == nullptr) return PGN_EINVAL;
  if (TargetedAir(lsu->sl_server_handle, "stspi_get_lsu_replication_prop_v11")) {
    return PGN_ENOTSUP;
  }
  return pgn_get_lsu_replication_prop_v11(lsu, source_count, source, target_count, target);
}

int stspi_get_lsu_worm_prop_byname(const stsp_lsu_t* lsu, sts_lsu_worm_prop_t* worm) {
  if (lsu == nullptr || worm == nullptr) return PGN_EINVAL;
  return pgn_get_lsu_worm_prop_byname(lsu, worm);
}

int stspi_get_server_prop_byname(const sts_session_t* sd, const char* name,
                                 sts_server_info_t* info) {
  if (sd == nullptr || name == nullptr || info == nullptr) return PGN_EINVAL;
  // Runs before the lookup, so a host whose first call is this one still hears about configuration
  // problems, even if the lookup then fails. stspi_open_server does the same.
  pgn_config_tell_host(sd);
  return pgn_get_server_prop_byname(LogHandleOf(sd), name, info);
}

int stspi_get_server_prop(server_handle_t* sh, sts_server_info_t* info) {
  if (sh == nullptr || info == nullptr) return PGN_EINVAL;
  return pgn_get_server_prop(sh, info);
}

int stspi_include_in_image(pgn_image_t* target, sts_uint64_t target_offset, pgn_image_t* source,
                           sts_uint64_t source_offset, sts_uint64_t len,
                           sts_uint64_t* bytes_included) {
  if (target == nullptr || source == nullptr) return PGN_EINVAL;
  // The host never asks for the cached range to be sent at once (flag 0).
  return pgn_include_in_image(target, target_offset, source, source_offset, len, 0, bytes_included);
}

int stspi_ioctl_v9(server_handle_t* sh, int cmd, void* args) {
  constexpr int kAutoRegister = 35435038;
  constexpr int kAddDetachedEvent = 35435039;
  if (sh == nullptr) return PGN_EINVAL;
  // This refusal comes before the command is looked at, so a Targeted AIR handle gets PGN_ENOTSUP
  // for known and unknown commands alike, with a log line.
  if (TargetedAir(sh, "stspi_ioctl_v9")) return PGN_ENOTSUP;
  // Other commands are refused with the same code but without a log line, and the worker does not
  // see them. The args pointer is not checked, so the worker has to handle null for the two that
  // pass.
  if (cmd != kAutoRegister && cmd != kAddDetachedEvent) return PGN_ENOTSUP;
  return pgn_ioctl_v9(sh, cmd, args);
}

int stspi_label_lsu_v9(const stsp_lsu_t* lsu, const char* label) {
  // An empty label is accepted here; a null one is not.
  if (lsu == nullptr || label == nullptr || lsu->sl_server_handle == nullptr) return PGN_EINVAL;
  if (TargetedAir(lsu->sl_server_handle, "stspi_label_lsu_v9")) return PGN_ENOTSUP;
  return pgn_label_lsu(lsu, label);
}

int stspi_list_image(stsp_image_list* list, sts_image_def_v10_t* def) {
  if (list == nullptr || def == nullptr) return PGN_EINVAL;
  sts_image_def_v9_t local;
  // The record is both input and output. Converting it first lets the worker see what the host put
  // in it, not an uninitialised local.
  pgn_image_def_from_v10(def, &local);
  int rc = pgn_list_image(list, &local);
  // With a non-zero code the host's record stays exactly as it was passed in, so it must not be
  // taken for another image.
  if (rc == 0) pgn_image_def_to_v10(&local, def);
  return rc;
}

int stspi_list_image_v9(stsp_image_list* list, sts_image_def_v9_t* def) {
  if (list == nullptr || def == nullptr) return PGN_EINVAL;
  return pgn_list_image(list, def);
}

int stspi_list_lsu(stsp_lsu_list* list, char* name) {
  // No buffer size is passed, so the host must supply the 1024 bytes the worker expects.
  if (list == nullptr || name == nullptr) return PGN_EINVAL;
  return pgn_list_lsu(list, name);
}

int stspi_open_evchannel(const sts_session_t* sd, const char* name, const sts_cred_t* cred,
                         sts_uint32_t server_flags, void* push_handler, void* push_context,
                         sts_uint32_t flags, sts_uint64_t evseqno, stsp_evc_t* evc) {
  // Only the session and the name are required at this level. The credential, the push handler and
  // its context, and the place for the channel handle go on as they are, null included.
  if (sd == nullptr || name == nullptr) return PGN_EINVAL;
  return pgn_open_evchannel(LogHandleOf(sd), name, cred, server_flags, push_handler, push_context,
                            flags, evseqno, evc);
}

int stspi_open_image_list_v9(const stsp_lsu_t* lsu, sts_uint32_t type, stsp_image_list** out) {
  // The type value is left to the worker; the pointers are what this entry needs for its own test.
  if (lsu == nullptr || out == nullptr || lsu->sl_server_handle == nullptr) return PGN_EINVAL;
  if (TargetedAir(lsu->sl_server_handle, "stspi_open_image_list_v9")) return PGN_ENOTSUP;
  return pgn_open_image_list(lsu, type, out);
}

int stspi_open_image_v10(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def, int mode,
                         pgn_image_t** out) {
  if (lsu == nullptr || def == nullptr || out == nullptr || lsu->sl_server_handle == nullptr) {
    return PGN_EINVAL;
  }
  // Opening is refused before a handle exists, so the out pointer is not written on this path.
  if (TargetedAir(lsu->sl_server_handle, "stspi_open_image_v10")) return PGN_ENOTSUP;
  sts_image_def_v9_t local;
  pgn_image_def_from_v10(def, &local);
  return pgn_open_image(lsu, &local, mode, out);
}

int stspi_open_image_v9(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, int mode,
                        pgn_image_t** out) {
  if (lsu == nullptr || def == nullptr || out == nullptr || lsu->sl_server_handle == nullptr) {
    return PGN_EINVAL;
  }
  if (TargetedAir(lsu->sl_server_handle, "stspi_open_image_v9")) return PGN_ENOTSUP;
  return pgn_open_image(lsu, def, mode, out);
}

int stspi_open_lsu_list_v11(server_handle_t* sh, const sts_lsu_def_v11_t* def,
                            stsp_lsu_list** out) {
  if (sh == nullptr || out == nullptr) return PGN_EINVAL;
  if (TargetedAir(sh, "stspi_open_lsu_list_v11")) return PGN_ENOTSUP;
  // A null definition is accepted and handed on as null, not converted, so the worker can tell it
  // from a definition whose fields are empty.
  if (def == nullptr) return pgn_open_lsu_list(sh, nullptr, out);
  sts_lsu_def_fields_t local;
  pgn_lsu_def_from_v11(def, &local);
  return pgn_open_lsu_list(sh, &local, out);
}

int stspi_open_lsu_list_v9(server_handle_t* sh, const sts_lsu_def_v9_t* def, stsp_lsu_list** out) {
  if (sh == nullptr || out == nullptr) return PGN_EINVAL;
  if (TargetedAir(sh, "stspi_open_lsu_list_v9")) return PGN_ENOTSUP;
  // Same rule as in the version-11 entry: null stays null and skips the conversion.
  if (def == nullptr) return pgn_open_lsu_list(sh, nullptr, out);
  // The version-9 record leads with its version word; the worker reads the
  // plug-in's layout, as after the version-11 conversion.
  sts_lsu_def_fields_t local;
  pgn_lsu_def_from_v9(def, &local);
  return pgn_open_lsu_list(sh, &local, out);
}

int stspi_open_server(const sts_session_t* sd, const char* name, const sts_cred_t* cred,
                      sts_uint32_t flags, server_handle_t** out) {
  if (sd == nullptr || name == nullptr) return PGN_EINVAL;
  // The first session of the process hears what was wrong with the
  // configuration, whether or not the plug-in's own log is on.
  pgn_config_tell_host(sd);
  // The last argument is the source server. Null means there is none, while
  // stspi_open_target_server_v9 passes its own handle there. The out pointer is not checked before
  // it is handed on.
  return pgn_open_server(LogHandleOf(sd), name, cred, flags, out, nullptr);
}

// Opens a second server with an already open one as its source. The source's MI protocol version
// and the credential decide how: with a credential the ordinary open is used at any version;
// without one, version 9 or lower is refused and version 10 or higher uses the target open. So
// version 9 without a credential gives PGN_ENOTSUP, and version 10 without one calls
// pgn_open_target_server.
int stspi_open_target_server_v9(server_handle_t* sh, const char* name, const sts_cred_t* cred,
                                sts_uint32_t flags, server_handle_t** target) {
  static const char kEntry[] = "stspi_open_target_server_v9";
  if (sh == nullptr || name == nullptr) return PGN_EINVAL;
  // Unlike most entries, this one logs ENTER and EXIT lines itself, so it needs the log handle of
  // the source server up front.
  void* log_handle = pgn_sh_log_handle(sh);
  // The initialisation check belongs to this macro, so it has to pass before the version is asked
  // for or a worker is chosen.
  if (PGN_ENTER_ON(PGN_LOG_DEBUG, nullptr, log_handle, kEntry, "sh=%p, sts_server_name=%s",
                   static_cast<void*>(sh), name) != PGN_OK) {
    return PGN_EINIT;
  }
  // Takes the handle value for the refusal's log line. A null target is shown as null; a non-null
  // one is read before the open, so the host must have set it to something.
  void* shown = target == nullptr ? nullptr : static_cast<void*>(*target);
  int rc;
  // A version that is still unknown reads as 0 and is treated like an old appliance, so a
  // credential is then required.
  if (pgn_server_version(sh) <= 9) {
    if (NoCredential(cred)) {
      PGN_LOG(PGN_LOG_ERROR, log_handle,
              "EXIT %s: (%s:%d) Targeted AIR behavior not supported with this Vexa version.  "
              "sts_server_name=%s, sh=%p, target_server_handle=%p\n",
              kEntry, getStsErrStr(PGN_ENOTSUP), PGN_ENOTSUP, name, static_cast<void*>(sh), shown);
      // This path has written its own EXIT line with the reason, and returning here keeps the
      // general one below from being logged as well.
      return PGN_ENOTSUP;
    }
    rc = pgn_open_server(log_handle, name, cred, flags, target, sh);
  } else if (NoCredential(cred)) {
    // The absence of a credential is what asks for Targeted AIR; the source handle goes along
    // because the target is reached through it.
    rc = pgn_open_target_server(log_handle, name, cred, flags, target, sh);
  } else {
    rc = pgn_open_server(log_handle, name, cred, flags, target, sh);
  }
  // Read again because the worker may have stored a new handle since the first look; the EXIT line
  // should show the current one.
  shown = target == nullptr ? nullptr : static_cast<void*>(*target);
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), log_handle,
          "EXIT %s: (%s:%d) sts_server_name=%s, sh=%p, target_server_handle=%p\n", kEntry,
          getStsErrStr(rc), rc, name, static_cast<void*>(sh), shown);
  return rc;
}

// Refuses metadata reads without looking at an argument or asking whether the plug-in is
// initialised. It still fills its slot, so a host that calls through the table gets an error code
// and not a null pointer.
int stspi_read_image_meta_v9(pgn_image_t*, void*, sts_uint64_t, sts_uint64_t, sts_uint64_t*) {
  PGN_LOG(PGN_LOG_ERROR, nullptr, "EXIT %s: (%s:%d) \n", "stspi_read_image_meta_v9",
          "operation not supported", PGN_ENOTSUP);
  return PGN_ENOTSUP;
}

int stspi_read_image(pgn_image_t* ih, void* buf, sts_uint64_t len, sts_uint64_t offset,
                     sts_uint64_t* bytes_read) {
  // The byte count is required along with the buffer, even for a length of 0.
  if (ih == nullptr || buf == nullptr || bytes_read == nullptr) return PGN_EINVAL;
  return pgn_read_image(ih, buf, len, offset, bytes_read);
}

int stspi_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                                     sts_uint64_t worm_flags, sts_uint64_t worm_interval) {
  if (lsu == nullptr || def == nullptr) return PGN_EINVAL;
  sts_image_def_v9_t local;
  pgn_image_def_from_v10(def, &local);
  // The entry passes on flags and interval without checking their ranges or whether they fit
  // together.
  return pgn_set_image_worm_prop_byname(lsu, &local, worm_flags, worm_interval);
}

int stspi_set_image_worm_prop(pgn_image_t* ih, sts_uint64_t worm_flags,
                              sts_uint64_t worm_interval) {
  // Works on an open image, so no definition has to be converted as in the by-name variant.
  if (ih == nullptr) return PGN_EINVAL;
  return pgn_set_image_worm_prop(ih, worm_flags, worm_interval);
}

int stspi_terminate() { return pgn_terminate(); }

// Counterpart of stspi_read_image_meta_v9: it logs and refuses, and nothing is written.
int stspi_write_image_meta_v9(pgn_image_t*, void*, sts_uint64_t, sts_uint64_t, sts_uint64_t*) {
  PGN_LOG(PGN_LOG_ERROR, nullptr, "EXIT %s: (%s:%d) \n", "stspi_write_image_meta_v9",
          "operation not supported", PGN_ENOTSUP);
  return PGN_ENOTSUP;
}

int stspi_write_image(pgn_image_t* ih, sts_stat_t* stat, void* buf, sts_uint64_t len,
                      sts_uint64_t offset, sts_uint64_t* bytes_written) {
  // The stat record is left out of this test, so the worker may receive it as null.
  if (ih == nullptr || buf == nullptr || bytes_written == nullptr) return PGN_EINVAL;
  return pgn_write_image(ih, stat, buf, len, offset, bytes_written);
}

// ---------------------------------------------------------------------------
// Entry tables.

namespace {

// Wrapping the array in a struct lets the Make functions return a whole table by value, which a
// bare array does not allow.
struct EntryTable {
  stspi_op_t slot[STSPI_TABLE_SLOTS];
};

template <typename F>
stspi_op_t Op(F* entry) {
  // Stores entries of different signatures under one pointer type. A caller must cast a slot back
  // to the entry's real signature before the call; calling through the generic type, or another
  // signature, is undefined.
  return reinterpret_cast<stspi_op_t>(entry);
}

EntryTable MakeV12() {
  // Value initialisation sets all slots to null, so a slot that is not assigned below stays null.
  // The other Make functions rely on this too.
  EntryTable t{};
  // Version 12 has its own slot constants, so this table is filled on its own and does not use the
  // common helpers. An entry added for versions 9 to 11 must be added here separately.
  t.slot[STSPI_V12_ASYNC_CANCEL] = Op(stspi_async_cancel_v11);
  t.slot[STSPI_V12_ASYNC_COPY_IMAGE] = Op(stspi_async_copy_image_v11);
  t.slot[STSPI_V12_ASYNC_SET_IMAGE_WORM_PROP_BYNAME] = Op(stspi_async_set_image_worm_prop_byname);
  t.slot[STSPI_V12_ASYNC_WAIT] = Op(stspi_async_wait_v11);
  t.slot[STSPI_V12_CLAIM] = Op(stspi_claim);
  t.slot[STSPI_V12_CLOSE_EVCHANNEL] = Op(stspi_close_evchannel);
  t.slot[STSPI_V12_CLOSE_IMAGE_LIST] = Op(stspi_close_image_list);
  t.slot[STSPI_V12_CLOSE_IMAGE] = Op(stspi_close_image);
  t.slot[STSPI_V12_CLOSE_LSU_LIST] = Op(stspi_close_lsu_list);
  t.slot[STSPI_V12_CLOSE_SERVER] = Op(stspi_close_server);
  t.slot[STSPI_V12_COPY_EXTENT] = Op(stspi_copy_extent);
  // Image entries come in the version-10 layout here, while LSU properties and LSU lists use
  // version 11. Putting a version-9 entry in such a slot would compile, because Op hides the
  // signature, but the host's record would be read in the wrong layout.
  t.slot[STSPI_V12_CREATE_IMAGE] = Op(stspi_create_image_v10);
  t.slot[STSPI_V12_DELETE_EVENT] = Op(stspi_delete_event);
  t.slot[STSPI_V12_DELETE_IMAGE] = Op(stspi_delete_image_v10);
  t.slot[STSPI_V12_GET_EVENT_PAYLOAD] = Op(stspi_get_event_payload);
  t.slot[STSPI_V12_GET_EVENT] = Op(stspi_get_event);
  t.slot[STSPI_V12_GET_IMAGE_PROP_BYNAME] = Op(stspi_get_image_prop_byname_v10);
  t.slot[STSPI_V12_GET_IMAGE_PROP] = Op(stspi_get_image_prop_v10);
  t.slot[STSPI_V12_GET_IMAGE_WORM_PROP_BYNAME] = Op(stspi_get_image_worm_prop_byname);
  t.slot[STSPI_V12_GET_IMAGE_WORM_PROP] = Op(stspi_get_image_worm_prop);
  t.slot[STSPI_V12_GET_LSU_PROP_BYNAME] = Op(stspi_get_lsu_prop_byname_v11);
  t.slot[STSPI_V12_GET_LSU_REPLICATION_PROP] = Op(stspi_get_lsu_replication_prop_v11);
  t.slot[STSPI_V12_GET_LSU_WORM_PROP_BYNAME] = Op(stspi_get_lsu_worm_prop_byname);
  t.slot[STSPI_V12_GET_SERVER_PROP_BYNAME] = Op(stspi_get_server_prop_byname);
  t.slot[STSPI_V12_GET_SERVER_PROP] = Op(stspi_get_server_prop);
  t.slot[STSPI_V12_INCLUDE_IN_IMAGE] = Op(stspi_include_in_image);
  t.slot[STSPI_V12_IOCTL] = Op(stspi_ioctl_v9);
  t.slot[STSPI_V12_LABEL_LSU] = Op(stspi_label_lsu_v9);
  t.slot[STSPI_V12_LIST_IMAGE] = Op(stspi_list_image);
  t.slot[STSPI_V12_LIST_LSU] = Op(stspi_list_lsu);
  t.slot[STSPI_V12_OPEN_EVCHANNEL] = Op(stspi_open_evchannel);
  t.slot[STSPI_V12_OPEN_IMAGE_LIST] = Op(stspi_open_image_list_v9);
  t.slot[STSPI_V12_OPEN_IMAGE] = Op(stspi_open_image_v10);
  t.slot[STSPI_V12_OPEN_LSU_LIST] = Op(stspi_open_lsu_list_v11);
  t.slot[STSPI_V12_OPEN_SERVER] = Op(stspi_open_server);
  t.slot[STSPI_V12_OPEN_TARGET_SERVER] = Op(stspi_open_target_server_v9);
  t.slot[STSPI_V12_READ_IMAGE_META] = Op(stspi_read_image_meta_v9);
  t.slot[STSPI_V12_READ_IMAGE] = Op(stspi_read_image);
  t.slot[STSPI_V12_SET_IMAGE_WORM_PROP_BYNAME] = Op(stspi_set_image_worm_prop_byname);
  t.slot[STSPI_V12_SET_IMAGE_WORM_PROP] = Op(stspi_set_image_worm_prop);
  t.slot[STSPI_V12_TERMINATE] = Op(stspi_terminate);
  t.slot[STSPI_V12_WRITE_IMAGE_META] = Op(stspi_write_image_meta_v9);
  t.slot[STSPI_V12_WRITE_IMAGE] = Op(stspi_write_image);
  return t;
}

// Slots common to versions 9, 10 and 11.
void FillCommonV9(EntryTable& t) {
  t.slot[STSPI_V9_CLAIM] = Op(stspi_claim);
  t.slot[STSPI_V9_CLOSE_IMAGE] = Op(stspi_close_image);
  t.slot[STSPI_V9_CLOSE_IMAGE_LIST] = Op(stspi_close_image_list);
  t.slot[STSPI_V9_CLOSE_LSU_LIST] = Op(stspi_close_lsu_list);
  t.slot[STSPI_V9_CLOSE_SERVER] = Op(stspi_close_server);
  t.slot[STSPI_V9_COPY_EXTENT] = Op(stspi_copy_extent);
  t.slot[STSPI_V9_GET_SERVER_PROP] = Op(stspi_get_server_prop);
  t.slot[STSPI_V9_GET_SERVER_PROP_BYNAME] = Op(stspi_get_server_prop_byname);
  t.slot[STSPI_V9_LIST_LSU] = Op(stspi_list_lsu);
  t.slot[STSPI_V9_OPEN_SERVER] = Op(stspi_open_server);
  t.slot[STSPI_V9_OPEN_TARGET_SERVER] = Op(stspi_open_target_server_v9);
  t.slot[STSPI_V9_OPEN_IMAGE_LIST] = Op(stspi_open_image_list_v9);
  t.slot[STSPI_V9_READ_IMAGE] = Op(stspi_read_image);
  t.slot[STSPI_V9_TERMINATE] = Op(stspi_terminate);
  t.slot[STSPI_V9_WRITE_IMAGE] = Op(stspi_write_image);
  t.slot[STSPI_V9_LABEL_LSU] = Op(stspi_label_lsu_v9);
  t.slot[STSPI_V9_READ_IMAGE_META] = Op(stspi_read_image_meta_v9);
  t.slot[STSPI_V9_WRITE_IMAGE_META] = Op(stspi_write_image_meta_v9);
}

// Slots common to versions 10 and 11: the version-10 image layouts.
void FillCommonV10(EntryTable& t) {
  // Version 10 adds to the version-9 base. The image operations assigned below are absent from
  // that base, since their entries differ between the two versions.
  FillCommonV9(t);
  t.slot[STSPI_V10_CREATE_IMAGE] = Op(stspi_create_image_v10);
  t.slot[STSPI_V10_DELETE_IMAGE] = Op(stspi_delete_image_v10);
  t.slot[STSPI_V10_GET_IMAGE_PROP] = Op(stspi_get_image_prop_v10);
  t.slot[STSPI_V10_GET_IMAGE_PROP_BYNAME] = Op(stspi_get_image_prop_byname_v10);
  t.slot[STSPI_V10_INCLUDE_IN_IMAGE] = Op(stspi_include_in_image);
  t.slot[STSPI_V10_LIST_IMAGE] = Op(stspi_list_image);
  t.slot[STSPI_V10_OPEN_IMAGE] = Op(stspi_open_image_v10);
}

EntryTable MakeV11() {
  EntryTable t{};
  FillCommonV10(t);
  t.slot[STSPI_V11_ASYNC_WAIT] = Op(stspi_async_wait_v11);
  t.slot[STSPI_V11_CLOSE_EVCHANNEL] = Op(stspi_close_evchannel);
  t.slot[STSPI_V11_DELETE_EVENT] = Op(stspi_delete_event);
  t.slot[STSPI_V11_GET_EVENT] = Op(stspi_get_event);
  // From version 11 on, LSU properties go through the entry that chooses a layout by the
  // appliance's protocol version; version 10 hosts get the fixed version-9 layout.
  t.slot[STSPI_V11_GET_LSU_PROP_BYNAME] = Op(stspi_get_lsu_prop_byname_v11);
  t.slot[STSPI_V11_IOCTL] = Op(stspi_ioctl_v9);
  t.slot[STSPI_V11_OPEN_EVCHANNEL] = Op(stspi_open_evchannel);
  t.slot[STSPI_V11_OPEN_LSU_LIST] = Op(stspi_open_lsu_list_v11);
  t.slot[STSPI_V11_ASYNC_CANCEL] = Op(stspi_async_cancel_v11);
  t.slot[STSPI_V11_ASYNC_COPY_IMAGE] = Op(stspi_async_copy_image_v11);
  t.slot[STSPI_V11_GET_EVENT_PAYLOAD] = Op(stspi_get_event_payload);
  t.slot[STSPI_V11_GET_LSU_REPLICATION_PROP] = Op(stspi_get_lsu_replication_prop_v11);
  return t;
}

EntryTable MakeV10() {
  EntryTable t{};
  FillCommonV10(t);
  // Pairs the version-10 image entries with version-9 LSU entries. Event and asynchronous slots
  // are not assigned, so they stay null for a version-10 host.
  t.slot[STSPI_V10_OPEN_LSU_LIST] = Op(stspi_open_lsu_list_v9);
  t.slot[STSPI_V10_GET_LSU_PROP_BYNAME] = Op(stspi_get_lsu_prop_byname_v9);
  return t;
}

EntryTable MakeV9() {
  EntryTable t{};
  FillCommonV9(t);
  // The layout-dependent operations all take their version-9 form here. This table gets no
  // include-in-image entry; that operation first appears in FillCommonV10.
  t.slot[STSPI_V9_OPEN_LSU_LIST] = Op(stspi_open_lsu_list_v9);
  t.slot[STSPI_V9_GET_LSU_PROP_BYNAME] = Op(stspi_get_lsu_prop_byname_v9);
  t.slot[STSPI_V9_CREATE_IMAGE] = Op(stspi_create_image_v9);
  t.slot[STSPI_V9_DELETE_IMAGE] = Op(stspi_delete_image_v9);
  t.slot[STSPI_V9_OPEN_IMAGE] = Op(stspi_open_image_v9);
  t.slot[STSPI_V9_LIST_IMAGE] = Op(stspi_list_image_v9);
  t.slot[STSPI_V9_GET_IMAGE_PROP] = Op(stspi_get_image_prop_v9);
  t.slot[STSPI_V9_GET_IMAGE_PROP_BYNAME] = Op(stspi_get_image_prop_byname_v9);
  return t;
}

// Built while the library loads, before the host can call stspi_init.
const EntryTable pgn_ep_v9 = MakeV9();
const EntryTable pgn_ep_v10 = MakeV10();
const EntryTable pgn_ep_v11 = MakeV11();
const EntryTable pgn_ep_v12 = MakeV12();

}  // namespace

// Returns the first slot of a table with static lifetime: the caller must not free it, and the
// pointer is valid as long as the library is loaded. Versions outside 9 to 12, such as 8 or 13,
// give null. A non-null table can still contain null slots, so test a slot before calling it.
const stspi_op_t* pgn_entry_table(sts_uint64_t version) {
  switch (version) {
    case 9:
      return pgn_ep_v9.slot;
    case 10:
      return pgn_ep_v10.slot;
    case 11:
      return pgn_ep_v11.slot;
    case 12:
      return pgn_ep_v12.slot;
    default:
      return nullptr;
  }
}
