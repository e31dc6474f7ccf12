// RemoteConnect, RemoteDisconnect, OpenRemoteSession and
// CloseRemoteSession, server halves, over the connection's remote client
// (the place the server loop keeps it in, handed in by the dispatcher).
//
// RemoteConnect reads the target (virtual-server id, host, port, security
// method and credential text, at most 256 bytes each; the ZNP version name,
// at most 15), refuses a target that is this server's own store
// (zn_trans_remote_connect_check_source), then connects a new client to it
// with the session store's settings (a target with other settings is
// refused by the connect). The credential is wiped and freed as soon as
// the connect has used it, and its text is never logged. On success the
// place holds the connected client and the half answers ZN_TRANS_DONE; on
// any failure nothing is kept and the connection stays in its state
// (ZN_TRANS_DONE_STAY).
//
// RemoteDisconnect ends a connected remote client (End), destroys it and
// clears the place; OpenRemoteSession and CloseRemoteSession run
// TransactionStart and TransactionFinish on it. A failure of these three
// is answered, then closes the client's connection (ZN_TRANS_CLOSE).
//
// A package failure inside a half (the client gone) passes on to the
// server loop; RemoteConnect and RemoteDisconnect first drop the remote
// client's connection without End (a client made by this RemoteConnect is
// destroyed, the place's stays for the loop's release).
#ifndef ZARNEL_ADMIN_ZN_TRANS_REMOTE_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_REMOTE_SERVER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;
struct zn_client;
struct zn_config;
struct zn_config_vserver;
struct zn_settings;

// `timeout_ms` bounds the connect and every later wait on the target;
// `vserver` is the connection's virtual server and `config` the server's
// configuration (NULL: the own-store check passes every target);
// `settings` are the session store's (NULL: not compared).
int zn_trans_remote_connect_server(transact_t* t, u64 timeout_ms, log_object* log,
                                   const zn_config_vserver* vserver, zn_config* config,
                                   const zn_settings* settings, zn_client** place);
int zn_trans_remote_disconnect_server(transact_t* t, log_object* log, zn_client** place);
// `remote` may be NULL only where the state table cannot reach the half
// (answered 10010).
int zn_trans_open_remote_session_server(transact_t* t, log_object* log, zn_client* remote);
int zn_trans_close_remote_session_server(transact_t* t, log_object* log, zn_client* remote);

#endif
