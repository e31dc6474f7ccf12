// Storage-server handles: parsing the host's storage-server name, creating
// a handle with its message connection (through path optimisation), the
// open sequence (versions, login, OST_OPEN_SERVER, configuration word,
// replication address, client announcement), the Targeted AIR open of a
// target server through a source server, close and release.
//
// A handle counts as open (OSTHandleCount) from a successful open until a
// close the appliance confirms; a close whose message fails frees the
// handle as well and then lowers the count too, so a terminate is never
// refused for a handle the host can no longer name.
//
// Errors: every worker returns 0 or a plug-in code, checks the
// initialisation first (2060010) and logs ENTER and EXIT lines. Nothing is
// thrown across these functions: failures of the standard library inside
// an open (memory, resolver, sockets) end as plug-in codes.
//
// Thread safety: an open or a target open works on its new handle alone.
// A handle's message exchanges are serialised by its connection, which keeps
// each thread's reply apart, so hosts may share an open handle between
// threads; closing and freeing must not overlap any other use of it.
#ifndef KORVANE_PLUGIN_STSPI_PGN_SERVER_H_
#define KORVANE_PLUGIN_STSPI_PGN_SERVER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "plugin/common/pgn_error.h"
#include "plugin/stspi/pgn_handles.h"
#include "stspi.h"

enum { PGN_SERVER_NAME_SIZE = 512 };

// Splits "<prefix...>{:|_}<server>{:|_}<host>" (prefix "Korvane") into the
// two 512-byte outputs. 0 or 2060026.
pgn_error_t pgn_parse_server_name(const char* name, char* server_name_out, char* host_out);

// Creates a handle for `server_name` on `host` and opens its message
// session (pgn_apo_open_session, port 10002). On success *out owns the
// handle (pgn_free_server_handle). A session failure whose transport code
// maps to 0 leaves a handle without a session. 2060002 when memory runs
// out; otherwise the mapped transport code.
pgn_error_t ostCreateServerHandle(server_handle_t** out, uint64_t log_handle,
                                  const char* server_name, const char* host);

// The version exchange on the handle's session: stores the OST version as
// the connection's `version` and the MI protocol as its `server_version`.
// 2060047 for an MI protocol below 3; mapped error of the exchange.
pgn_error_t pgn_check_server_version(server_handle_t* sh, void* log_handle);

// What an open does once its name is parsed: builds the handle in *sh (set
// as soon as one exists, so that a failure frees it) and answers 0 or a
// plug-in code. It may throw; the frame turns that into a code.
using pgn_open_steps_t =
    std::function<int(const char* server_name, const char* host, server_handle_t** sh)>;

// The frame every open of a server handle shares, written once: the
// initialisation check and "ENTER <fn>: sts_server_name=..., source_sh=..."
// line, the check of `out` (and of `source_sh` when `needs_source`), the
// parse of `name`, then `steps`; a failure frees what the steps built and
// logs "EXIT <fn>: (<text>:<code>) sts_server_name=<name>", a success counts
// the handle as open, stores it in *out and logs the EXIT line with it.
int pgn_open_server_frame(const char* fn, void* log_handle, const char* name,
                          server_handle_t* source_sh, bool needs_source, server_handle_t** out,
                          const pgn_open_steps_t& steps);

// The host's open; `source_sh` is the source server when the host opens a
// target server with credentials of its own, NULL otherwise. On failure
// nothing is left behind and *out is untouched.
int pgn_open_server(void* log_handle, const char* name, const sts_cred_t* cred, sts_uint32_t flags,
                    server_handle_t** out, server_handle_t* source_sh);
// Targeted AIR: opens the target `name` through `source_sh`'s host with the
// source's stored credential; `cred` and `flags` are not used. 2060001 for
// a NULL source.
int pgn_open_target_server(void* log_handle, const char* name, const sts_cred_t* cred,
                           sts_uint32_t flags, server_handle_t** out, server_handle_t* source_sh);
// 2060005 (handle kept) while images or asynchronous operations use it;
// otherwise sends OST_CLOSE_SERVER, frees the handle and lowers the
// open-handle count, whatever the message's outcome, which is returned.
int pgn_close_server(server_handle_t* sh);
// Releases a handle without any message: data-mover session, message
// session and connection; wipes the stored credential. NULL is ignored.
void pgn_free_server_handle(server_handle_t* sh);

// The appliance's MI protocol version on the handle's connection (0 until
// known, and for NULL).
uint32_t pgn_server_version(const server_handle_t* sh);

// Where the TLS files (cacert.pem, cert.pem, key.pem, crl.pem) of the MI
// and data-mover sessions are: the directory of the configuration file in
// use (ost_config_path), so a deployment that moves its configuration
// moves its keys with it.
std::string pgn_tls_directory();

// Test seam: the message service's port new handles connect to (10002
// unless set); returns the previous one. Set before handles are opened.
int pgn_set_server_port(int port);

#endif  // KORVANE_PLUGIN_STSPI_PGN_SERVER_H_
