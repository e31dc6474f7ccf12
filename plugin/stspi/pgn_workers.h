// The workers the host entries call, one per host operation.
//
// Every worker returns 0 or a plug-in code (plugin/common/pgn_error.h),
// first answers 2060010 when the plug-in is not initialised, and logs an
// ENTER and an EXIT line. Records are the plug-in's own layouts (the
// version-9 host layouts of include/stspi.h); the entry wrappers convert
// newer host layouts before and after the call. Each is defined in the
// module of its subject (the table of plugin/stspi/README.md).
#ifndef KORVANE_PLUGIN_STSPI_PGN_WORKERS_H_
#define KORVANE_PLUGIN_STSPI_PGN_WORKERS_H_

#include <cstdint>

#include "plugin/common/pgn_error.h"
#include "plugin/stspi/pgn_handles.h"
#include "stspi.h"

// Storage servers (pgn_server.h holds their contract).
int pgn_open_server(void* log_handle, const char* name, const sts_cred_t* cred, sts_uint32_t flags,
                    server_handle_t** out, server_handle_t* source_sh);
int pgn_open_target_server(void* log_handle, const char* name, const sts_cred_t* cred,
                           sts_uint32_t flags, server_handle_t** out, server_handle_t* source_sh);
int pgn_close_server(server_handle_t* sh);
int pgn_get_server_prop(server_handle_t* sh, sts_server_info_t* info);
int pgn_get_server_prop_byname(void* log_handle, const char* name, sts_server_info_t* info);
int pgn_async_cancel_v11(void* log_handle, stsp_opid_t opid);
int pgn_async_wait_v11(void* log_handle, stsp_opid_t opid, sts_uint32_t blockflag,
                       sts_aio_result_t* result);
int pgn_ioctl_v9(server_handle_t* sh, int cmd, void* args);
// The appliance's MI protocol version on the server's connection (0 until
// known).
uint32_t pgn_server_version(const server_handle_t* sh);

// LSUs.
int pgn_open_lsu_list(server_handle_t* sh, const sts_lsu_def_fields_t* def, stsp_lsu_list** out);
int pgn_close_lsu_list(stsp_lsu_list* list);
int pgn_list_lsu(stsp_lsu_list* list, char* name /* 1024 bytes */);
int pgn_label_lsu(const stsp_lsu_t* lsu, const char* label);
int pgn_get_lsu_prop_byname(const stsp_lsu_t* lsu, sts_lsu_info_v9_t* info);
int pgn_get_lsu_prop_byname_v11(const stsp_lsu_t* lsu, sts_lsu_info_v11_t* info);
int pgn_get_lsu_replication_prop_v11(const stsp_lsu_t* lsu, sts_uint32_t source_count,
                                     sts_lsu_repl_prop_t* source, sts_uint32_t target_count,
                                     sts_lsu_repl_prop_t* target);
int pgn_get_lsu_worm_prop_byname(const stsp_lsu_t* lsu, sts_lsu_worm_prop_t* worm);

// Replication events.
int pgn_open_evchannel(void* log_handle, const char* name, const sts_cred_t* cred,
                       sts_uint32_t server_flags, void* push_handler, void* push_context,
                       sts_uint32_t flags, sts_uint64_t evseqno, stsp_evc_t* evc);
int pgn_close_evchannel(stsp_evc_t* evc);
int pgn_get_event(stsp_evc_t evc, sts_event_t* event);
int pgn_get_event_payload(server_handle_t* sh, void* payload, const sts_event_t* event);
int pgn_delete_event(server_handle_t* sh, const sts_event_t* event);
// Reached through the ioctl; `payload` is a pgn_detached_payload_t
// (pgn_events.h, which holds the contract).
int pgn_add_detached_event(server_handle_t* sh, sts_uint32_t payload_type, void* payload,
                           sts_uint64_t* event_id);

// Images.
int pgn_create_image(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, sts_uint32_t flags,
                     pgn_image_t** out);
int pgn_open_image(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, int mode,
                   pgn_image_t** out);
int pgn_write_image(pgn_image_t* ih, sts_stat_t* stat, void* buf, sts_uint64_t len,
                    sts_uint64_t offset, sts_uint64_t* written);
int pgn_read_image(pgn_image_t* ih, void* buf, sts_uint64_t len, sts_uint64_t offset,
                   sts_uint64_t* bytes_read);
int pgn_close_image(pgn_image_t* ih, sts_uint32_t completeFlag);
int pgn_delete_image(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def, int flags);
int pgn_open_image_list(const stsp_lsu_t* lsu, sts_uint32_t type, stsp_image_list** out);
int pgn_list_image(stsp_image_list* list, sts_image_def_v9_t* def);
int pgn_close_image_list(stsp_image_list* list);
int pgn_get_image_prop(pgn_image_t* ih, sts_image_info_v9_t* info);
int pgn_get_image_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def,
                              sts_image_info_v9_t* info);
int pgn_copy_extent(pgn_image_t* to, sts_uint64_t to_offset, pgn_image_t* from,
                    sts_uint64_t from_offset, sts_uint64_t len, sts_uint32_t flags,
                    sts_uint64_t* bytes_copied);
int pgn_include_in_image(pgn_image_t* target, sts_uint64_t target_offset, pgn_image_t* source,
                         sts_uint64_t source_offset, sts_uint64_t len, sts_uint32_t flags,
                         sts_uint64_t* bytes_included);
int pgn_async_copy_image_v11(const stsp_lsu_t* to_lsu, const sts_image_def_v10_t* to_image,
                             const stsp_lsu_t* from_lsu, const sts_image_def_v10_t* from_image,
                             stsp_opid_t* opid, const sts_opname_t* imageset,
                             sts_uint32_t eventflags);
int pgn_async_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def,
                                         stsp_opid_t* opid, sts_uint64_t worm_flags,
                                         sts_uint64_t worm_interval, sts_uint64_t worm_word,
                                         sts_opname_t imageset);
int pgn_get_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def,
                                   sts_image_worm_prop_t* worm);
int pgn_get_image_worm_prop(pgn_image_t* ih, sts_image_worm_prop_t* worm);
int pgn_set_image_worm_prop_byname(const stsp_lsu_t* lsu, const sts_image_def_v9_t* def,
                                   sts_uint64_t worm_flags, sts_uint64_t worm_interval);
int pgn_set_image_worm_prop(pgn_image_t* ih, sts_uint64_t worm_flags, sts_uint64_t worm_interval);

#endif  // KORVANE_PLUGIN_STSPI_PGN_WORKERS_H_
