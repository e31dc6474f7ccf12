// RemoteConnect, RemoteDisconnect, OpenRemoteSession and
// CloseRemoteSession, client halves: the client asks the server it is
// connected to (the source) to open a client connection of its own to
// another block-store server (the target), to open and close a session on
// it, and to drop it again. Replications then run from the source to the
// target over that nested connection.
//
// Wire (RemoteConnect): "RemoteConnect" on channel 0; the target's
// virtual-server id on 1, its host on 2, the u32 port on 3, the
// credential's security-method name on 4 and its text on 5, the requested
// ZNP version's name on 6. The answer: code and text on 0/1, the target's
// features (a length-prefixed text) on 2 and the negotiated ZNP version's
// name on 3. The other three write their name on channel 0 only and read
// the code and text on 0/1.
//
// The credential's text is a secret (a password, or the certificate
// files): it goes only over a connection whose parcels are encrypted or
// which runs under TLS. Over any other connection the half sends nothing
// and answers 7, naming the credential's method; a credential of method
// "None" with an empty password carries no secret and always goes.
//
// Errors: the server's error; 10021 "Network connection lost." when the
// transaction fails; 10021 for an answer that does not parse (a version
// name longer than 15 bytes, a feature text that is not length-prefixed).
// `out_features` must be an empty set (assertion "Server feature output
// container must be empty.") or NULL; it is filled only on success.
//
// Thread safety: one transaction at a time on the package.
#ifndef ZARNEL_ADMIN_ZN_TRANS_REMOTE_H
#define ZARNEL_ADMIN_ZN_TRANS_REMOTE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;
struct zn_credential;
struct zn_server_features;

inline constexpr const char* ZN_TRANS_REMOTE_CONNECT = "RemoteConnect";
inline constexpr const char* ZN_TRANS_REMOTE_DISCONNECT = "RemoteDisconnect";
inline constexpr const char* ZN_TRANS_OPEN_REMOTE_SESSION = "OpenRemoteSession";
inline constexpr const char* ZN_TRANS_CLOSE_REMOTE_SESSION = "CloseRemoteSession";

// The most bytes of a ZNP version name either side reads.
inline constexpr u32 ZN_TRANS_REMOTE_VERSION_LIMIT = 15;

// `vserver` and `host` may be empty, not NULL; `znp_version` is
// ZN_ZNP_VERSION_NONE or ZN_ZNP_VERSION_4. `log` may be NULL.
// `out_version` (may be NULL) gets the negotiated version when the server
// names one.
u64 zn_trans_remote_connect_client(transact_t* t, const char* vserver, const char* host, u32 port,
                                   const zn_credential* credential, u32 znp_version,
                                   log_object* log, zn_server_features* out_features,
                                   u32* out_version);
u64 zn_trans_remote_disconnect_client(transact_t* t);
u64 zn_trans_open_remote_session_client(transact_t* t);
u64 zn_trans_close_remote_session_client(transact_t* t);

#endif
