// The host's entry tables for interface versions 9 to 12 and the entry
// wrappers in their slots.
//
// A wrapper refuses missing arguments (2060001, no log line), refuses
// operations a Targeted AIR server cannot serve (2060016 with an ERROR
// line), converts newer host layouts to the plug-in's and back, and passes
// the call to its worker (pgn_workers.h); results go back unchanged. The
// wrappers keep no state and take no locks; the tables never change after
// load.
#ifndef KORVANE_PLUGIN_STSPI_STSPI_ENTRY_H_
#define KORVANE_PLUGIN_STSPI_STSPI_ENTRY_H_

#include "plugin/stspi/pgn_handles.h"
#include "stspi.h"

// The table of `version` (9..12), STSPI_TABLE_SLOTS slots; NULL for any
// other version.
const stspi_op_t* pgn_entry_table(sts_uint64_t version);

// The tables hold these functions cast to the generic stspi_op_t, so the compiler does not compare
// a signature here with the one the host calls through. A change to a parameter's type, order or
// count would still compile in the table and go wrong only at the call.
int stspi_async_cancel_v11(const sts_session_t* sd, stsp_opid_t opid);
// A NULL to_lsu is accepted here: the call goes on to its worker, which logs that to_lsu is NULL.
// If the worker then refuses, a NULL *opid stays NULL, so there is no operation to wait for or
// cancel.
int stspi_async_copy_image_v11(const stsp_lsu_t* to_lsu, const sts_image_def_v10_t* to_image,
                               const stsp_lsu_t* from_lsu, const sts_image_def_v10_t* from_image,
                               stsp_opid_t* opid, sts_uint32_t eventflags, sts_opname_t imageset);
int stspi_async_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                                           stsp_opid_t* opid, sts_uint64_t worm_flags,
                                           sts_uint64_t worm_interval, sts_uint64_t worm_word,
                                           sts_opname_t imageset);
int stspi_async_wait_v11(const sts_session_t* sd, stsp_opid_t opid, sts_uint32_t blockflag,
                         sts_aio_result_t* result);
int stspi_claim(const char* serverName);
// Takes the address of the channel, whereas stspi_get_event takes the channel itself. A valid
// pointer to a NULL channel still counts as a missing argument and gets 2060001.
int stspi_close_evchannel(stsp_evc_t* evc);
int stspi_close_image_list(stsp_image_list* list);
int stspi_close_image(pgn_image_t* ih, sts_uint32_t completeFlag);
int stspi_close_lsu_list(stsp_lsu_list* list);
int stspi_close_server(server_handle_t* sh);
int stspi_copy_extent(pgn_image_t* to, sts_uint64_t to_offset, pgn_image_t* from,
                      sts_uint64_t from_offset, sts_uint64_t len, sts_uint32_t flags,
                      sts_uint64_t* bytes_copied);
// Non-NULL pointers are not enough: an LSU whose sl_server_handle is NULL is refused with 2060001
// as well. The function sits in slot 11 for versions 10 and 11 but in slot 17 for version 12, so a
// slot number means nothing without its version.
int stspi_create_image_v10(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                           sts_uint32_t flags, pgn_image_t** out);
// Takes slot 11 in the version 9 table, where versions 10 and 11 have the v10 form. The
// definitions are different types, so the wrong form in that slot would read the host's record by
// the wrong layout.
int stspi_create_image_v9(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, sts_uint32_t flags,
                          pgn_image_t** out);
int stspi_delete_event(server_handle_t* sh, const sts_event_t* event);
int stspi_delete_image_v10(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def, int flags);
int stspi_delete_image_v9(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, int flags);
int stspi_get_event_payload(server_handle_t* sh, void* payload, const sts_event_t* event);
int stspi_get_event(stsp_evc_t evc, sts_event_t* event);
// Writes info only on success. After a failure, such as 2060022 for a server without a connection,
// the caller's record is as it was before the call.
int stspi_get_image_prop_byname_v10(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                                    sts_image_info_v10_t* info);
int stspi_get_image_prop_byname_v9(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def,
                                   sts_image_info_v9_t* info);
// Copies info out even when the worker fails, so an error return does not mean the caller's record
// is untouched. With no connection it returns 2060022 and leaves a size of 0 and a definition
// version of 7; only the return value tells whether the properties are real.
int stspi_get_image_prop_v10(pgn_image_t* ih, sts_image_info_v10_t* info);
int stspi_get_image_prop_v9(pgn_image_t* ih, sts_image_info_v9_t* info);
int stspi_get_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                                     sts_image_worm_prop_t* worm);
int stspi_get_image_worm_prop(pgn_image_t* ih, sts_image_worm_prop_t* worm);
int stspi_get_lsu_prop_byname_v11(const stsp_lsu_t* lsu, sts_lsu_info_v11_t* info);
int stspi_get_lsu_prop_byname_v9(const stsp_lsu_t* lsu, sts_lsu_info_v9_t* info);
int stspi_get_lsu_replication_prop_v11(const stsp_lsu_t* lsu, sts_uint32_t source_count,
                                       sts_lsu_repl_prop_t* source, sts_uint32_t target_count,
                                       sts_lsu_repl_prop_t* target);
int stspi_get_lsu_worm_prop_byname(const stsp_lsu_t* lsu, sts_lsu_worm_prop_t* worm);
int stspi_get_server_prop_byname(const sts_session_t* sd, const char* name,
                                 sts_server_info_t* info);
// Not barred on a Targeted AIR server. Its worker also answers 2060001, for a handle without a
// connection, so that code alone does not show who refused; the worker logs and the wrapper's
// argument check does not.
int stspi_get_server_prop(server_handle_t* sh, sts_server_info_t* info);
int stspi_include_in_image(pgn_image_t* target, sts_uint64_t target_offset, pgn_image_t* source,
                           sts_uint64_t source_offset, sts_uint64_t len,
                           sts_uint64_t* bytes_included);
// A NULL handle gives 2060001 even with a known command. An unknown command gives 2060016 without
// the usual ERROR line, and NULL args are passed on to the worker.
int stspi_ioctl_v9(server_handle_t* sh, int cmd, void* args);
int stspi_label_lsu_v9(const stsp_lsu_t* lsu, const char* label);
int stspi_list_image(stsp_image_list* list, sts_image_def_v10_t* def);
int stspi_list_image_v9(stsp_image_list* list, sts_image_def_v9_t* def);
int stspi_list_lsu(stsp_lsu_list* list, char* name);
int stspi_open_evchannel(const sts_session_t* sd, const char* name, const sts_cred_t* cred,
                         sts_uint32_t server_flags, void* push_handler, void* push_context,
                         sts_uint32_t flags, sts_uint64_t evseqno, stsp_evc_t* evc);
int stspi_open_image_list_v9(const stsp_lsu_t* lsu, sts_uint32_t type, stsp_image_list** out);
int stspi_open_image_v10(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def, int mode,
                         pgn_image_t** out);
int stspi_open_image_v9(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, int mode,
                        pgn_image_t** out);
int stspi_open_lsu_list_v11(server_handle_t* sh, const sts_lsu_def_v11_t* def, stsp_lsu_list** out);
// Serves version 10 as well as its own suffix suggests; the v11 form takes over the slot from
// version 11.
int stspi_open_lsu_list_v9(server_handle_t* sh, const sts_lsu_def_v9_t* def, stsp_lsu_list** out);
// cred may be NULL as far as the wrapper is concerned. The worker, not the wrapper, answers
// 2060010 while the plug-in is not initialised.
int stspi_open_server(const sts_session_t* sd, const char* name, const sts_cred_t* cred,
                      sts_uint32_t flags, server_handle_t** out);
// Ends in the same worker as stspi_open_server. On an old appliance a credential with cr_len 0 is
// refused first, with 2060016 and an ERROR line naming the target.
int stspi_open_target_server_v9(server_handle_t* sh, const char* name, const sts_cred_t* cred,
                                sts_uint32_t flags, server_handle_t** target);
// Answers 2060016 whatever it is given: even all-NULL arguments do not turn the result into
// 2060001.
int stspi_read_image_meta_v9(pgn_image_t* ih, void* buf, sts_uint64_t len, sts_uint64_t offset,
                             sts_uint64_t* bytes_read);
// bytes_read is required: without it the call is refused with 2060001 even if the image and buffer
// are valid.
int stspi_read_image(pgn_image_t* ih, void* buf, sts_uint64_t len, sts_uint64_t offset,
                     sts_uint64_t* bytes_read);
int stspi_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v10_t* def,
                                     sts_uint64_t worm_flags, sts_uint64_t worm_interval);
int stspi_set_image_worm_prop(pgn_image_t* ih, sts_uint64_t worm_flags, sts_uint64_t worm_interval);
// Takes no handle, so there is no argument to refuse and no server to test for Targeted AIR.
int stspi_terminate();
int stspi_write_image_meta_v9(pgn_image_t* ih, void* buf, sts_uint64_t len, sts_uint64_t offset,
                              sts_uint64_t* bytes_written);
int stspi_write_image(pgn_image_t* ih, sts_stat_t* stat, void* buf, sts_uint64_t len,
                      sts_uint64_t offset, sts_uint64_t* bytes_written);

#endif  // KORVANE_PLUGIN_STSPI_STSPI_ENTRY_H_
