// Handles (object kind "handle") and connect information: how the library
// reaches one pool. A remote handle owns a client connection
// (session/zn_client.h) and turns connect, open, close and end into session
// transactions; a local handle owns a pool object of the registered store
// engine (engine/zn_engine.h) and turns them into the pool's ports. The
// plug-in only creates remote handles.
//
// Lifecycle: created (unconnected) -> connected -> opened -> closed ->
// ended or disconnected -> destroyed. A remote handle may skip the close
// (close flag false) before its end. Every successful connect must be
// followed by zn_handle_end or zn_handle_disconnect before
// zn_handle_destroy (the client asserts "Connected." otherwise); a second
// connect asserts "Already connected.".
//
// Errors: operations returning u64 return an error stack the caller owns
// (0 on success). NULL handles, bad guard words ("Handle is NULL.",
// "Handle MAG1.", "Handle MAG2.") and an operation on the wrong handle
// type (the texts below) are assertions.
//
// Ownership: the handle owns its client or pool object and its log; what
// the accessors return belongs to the handle. Connect information does not
// own its credential.
//
// Thread safety: none of its own; callers serialise the use of one handle
// (the API holds a mutex per handle).
#ifndef ZARNEL_SESSION_ZN_HANDLE_H
#define ZARNEL_SESSION_ZN_HANDLE_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct dg_record;
struct hx_observe_t;
struct log_object;
struct o_stream;
struct rope;
struct zn_client;
struct zn_credential;
struct zn_handle;
struct zn_settings;

namespace zn {
class pool_port;
}

inline constexpr u32 ZN_HANDLE_MAG1 = ZN_KIND_HANDLE;
inline constexpr u32 ZN_HANDLE_MAG2 = 0xDF624FF1;

// Handle types (also the type word of connect information).
inline constexpr u32 ZN_HANDLE_TYPE_REMOTE = 0x07bd2344;
inline constexpr u32 ZN_HANDLE_TYPE_LOCAL = 0x0981b162;

// Connect modes of zn_handle_connect_and_open: the recovery mode follows
// the handle's type (background for remote, foreground for local), or is
// foreground; any other value is background.
inline constexpr u32 ZN_CONNECT_RECOVERY_BY_TYPE = 0x10c7ef12;
inline constexpr u32 ZN_CONNECT_RECOVERY_FOREGROUND = 0x35f300cd;

// The time-out a remote connect gives the socket layer (the connect, every
// write stall and every read's wait for data) and its ZNP4 streams (the
// longest silence of the server), unless zn_handle_set_stall_limit
// changed it.
inline constexpr u64 ZN_HANDLE_CONNECT_TIMEOUT_MS = 180000;

// The default port of a block-store server.
inline constexpr u16 ZN_CONNECT_INFO_DEFAULT_PORT = 1062;

// ------------------------------------------------------------------ connect info

// How a handle reaches its pool. A plain record: the creator fills the
// fields it needs; the ropes are the record's.
struct zn_connect_info {
  rope* vserver;              // virtual server name; empty by default
  rope* host;                 // server host name or address; empty by default
  u16 port;                   // ZN_CONNECT_INFO_DEFAULT_PORT by default
  zn_credential* credential;  // not owned; NULL by default
  u32 difference_protocol;    // ZNP version asked for; 0 by default; a remote
                              // connect overwrites it with the negotiated one
  u32 type;                   // ZN_HANDLE_TYPE_LOCAL by default
  u8 flag;                    // 0; kept for the record's layout, unused
  rope* root_dir;             // root directory of a local pool; empty by default
};

// A record with the defaults above.
zn_connect_info* zn_connect_info_create();
// Frees the ropes and the record (not the credential). NULL asserts
// "Connect info is NULL.".
void zn_connect_info_destroy(zn_connect_info* info);
// What the API's remote creators set: type remote, host, port, virtual
// server, credential (not owned) and differencing protocol 4. `host` and
// `vserver` may not be NULL.
void zn_connect_info_set_remote(zn_connect_info* info, const char* host, u16 port,
                                const char* vserver, zn_credential* credential);
// Sets type local and the root directory.
void zn_connect_info_set_local(zn_connect_info* info, const char* root_dir);
// Creating a pool through connect information: always code 7 "Zarnel
// feature is not supported.".
u64 zn_connect_info_create_pool(const zn_connect_info* info, const zn_settings* settings,
                                log_object* log);

// ------------------------------------------------------------------ life

// A new unconnected handle of `type` (ZN_HANDLE_TYPE_REMOTE: with an
// unconnected client; ZN_HANDLE_TYPE_LOCAL: no pool yet; any other value
// asserts "Invalid handle type."). The handle's log is made from the three
// arguments as halvex/disk/hx_log.h log_create takes them.
zn_handle* zn_handle_create(u32 type, dg_record* diagnostics, const char* identifier,
                            o_stream* stream);
// Frees the pool object (if any), the client (which must be unconnected)
// and the log; the guard words are complemented first.
void zn_handle_destroy(zn_handle* handle);
bool zn_handle_check(const zn_handle* handle);

// ------------------------------------------------------------------ operations

// The info's type must be the handle's ("Handle type does not match
// connection information type"). Remote: the session set-up with the
// info's host, port, virtual server, credential and requested protocol and
// the handle's stall limit, without Open; a failure leaves the handle
// unconnected. When protocol 4 was asked for and the server lacks the ZNP4
// feature: code 7 "The requested differencing protocol \"ZNP4\" is not
// supported by the server." and the connection is dropped again (the
// handle can be destroyed). Otherwise the negotiated protocol goes into
// the handle and into info->difference_protocol. Local: makes the pool
// object for info->root_dir through the registered store engine.
u64 zn_handle_connect(zn_handle* handle, zn_connect_info* info);

// Remote: Open with the recovery mode word (the open argument is not
// sent). Local: the pool's open port (asserts "Not connected." before the
// connect). `log` may be NULL: a local pool then writes to the handle's
// log.
u64 zn_handle_open(zn_handle* handle, u32 recovery_mode, u32 open_argument, log_object* log);

// Close flag false: a remote handle stays unclosed, nothing is sent,
// success; on a local handle it asserts "Only a remote handle can be left
// unclosed". Close flag true: remote, the Close transaction; local, the
// pool's close port with the save flag (the pool object stays until
// destroy). `log` as for zn_handle_open.
u64 zn_handle_close(zn_handle* handle, bool close, bool save, log_object* log);

// Remote: drops the connection. Local: nothing.
u64 zn_handle_disconnect(zn_handle* handle);
// Remote: End, then the drop. Local: nothing.
u64 zn_handle_end(zn_handle* handle);
// Remote only ("Not remote!"): Ping.
u64 zn_handle_ping(zn_handle* handle);

// Local only ("Cannot attach observe on remote handle!", "Cannot detach
// observe on remote handle!"): links `observe` to the pool's observe
// object, or unlinks it. Needs a connected local handle.
u64 zn_handle_attach_observe(zn_handle* handle, hx_observe_t* observe);
u64 zn_handle_detach_observe(zn_handle* handle, hx_observe_t* observe);

// Remote only ("Socket options cannot be set on a local handle."; another
// type "Invalid Handle Type"): kept by the client for its next connect; a
// second value for one id replaces the first.
void zn_handle_set_socket_option(zn_handle* handle, u32 id, u32 value);
// The time-out the next connect gives the socket layer and the ZNP4
// streams (ZN_HANDLE_CONNECT_TIMEOUT_MS until set); remote handles only,
// milliseconds > 0.
void zn_handle_set_stall_limit(zn_handle* handle, u64 milliseconds);
// The threads its ZNP4 stores compress requested blocklets on (0, the
// default: on the caller's thread); remote handles only.
void zn_handle_set_compress_workers(zn_handle* handle, u32 workers);

// Connect and open with progress lines on `out` (may be NULL for no
// lines): "Connecting to server \"HOST\"...\n" (remote, not quiet), the
// connect, the open in the recovery mode `connect_mode` chooses, then
// "Successfully connected.\n" and "Remote identifier: \"ID\".\n" when the
// identifier is not empty (remote, quiet at most 1), or the index cache
// mode line (local). A failed open drops the connection (network errors)
// or ends it (others); the result is the open error merged with that
// result.
u64 zn_handle_connect_and_open(zn_handle* handle, zn_connect_info* info, u32 open_argument,
                               u32 connect_mode, log_object* log, o_stream* out);

// Ends a connection after an operation whose error is `previous` (taken
// over; 0 when it succeeded). A network error: remote leaves the store
// unclosed (nothing is sent), local closes and saves; then the drop.
// Otherwise: a local close with save, then End. The result is `previous`
// merged with the close and drop or end results.
u64 zn_handle_shutdown(zn_handle* handle, log_object* log, u64 previous);

// ------------------------------------------------------------------ accessors

u32 zn_handle_get_type(const zn_handle* handle);
// Local only ("Not local!"); NULL before the connect.
zn::pool_port* zn_handle_get_zarnel(const zn_handle* handle);
// Local only ("Cannot get host zarnel on remote handle!").
zn::pool_port* zn_handle_get_host_zarnel(const zn_handle* handle);
// Remote only ("Not remote!").
zn_client* zn_handle_get_client(const zn_handle* handle);
// Remote only ("Not remote!"), needs a connection: the connection
// identifier the server gave in Hello, "" when it gave none. The text is
// the handle's until the drop; the API cuts it to 20 characters.
const char* zn_handle_get_remote_identifier(const zn_handle* handle);
// Remote only ("Not remote!"): the client's address as the server saw it.
const char* zn_handle_get_reported_address(const zn_handle* handle);
// Remote only ("Not REMOTE!"): the protocol of the last successful
// connect; 0 before.
u32 zn_handle_get_difference_protocol(const zn_handle* handle);
// BLOB tag width in bytes: remote, from the settings Open received (needs
// a connection); local, the pool's (needs the connect).
u64 zn_handle_get_tag_length(const zn_handle* handle);
// Remote, the client's settings (needs a connection); local, the pool's
// (needs the connect); another type "Invalid handle type!".
zn_settings* zn_handle_get_settings(const zn_handle* handle);
log_object* zn_handle_get_log(const zn_handle* handle);

#endif
