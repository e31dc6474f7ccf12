// The client connection (object kind "client"): one network session with a
// block-store server. Connecting runs the whole session set-up in a fixed
// order (socket, ZNIP greeting, transaction package, Hello, SelectServer,
// Authenticate, SelectCompression, SelectDifference and, on request, Open)
// and then keeps what the server told: its banner, features, the offered
// lists, the settings and root directory Open brought, and the client's
// address as the server saw it. A remote handle owns one; the server side
// wraps an accepted, relayed connection in one.
//
// States: unconnected -> (a connect that succeeds) connected -> (end,
// disconnect or close_connection) unconnected -> destroy. A client may be
// connected again after a drop. Open, Close, End, Ping and the report need
// a connection ("Not connected."); connect and the socket options need
// none ("Already connected."). Destroying a connected client asserts
// "Connected.". Guard-word checks assert "NULL.", "Mag1.", "Mag2.".
//
// Errors: every u64 result is an error stack, 0 for success, owned by the
// caller. A failed connect leaves nothing open and the client unconnected;
// the texts it stored up to the failing step stay (they are diagnostics).
// Socket failures are 10021 with "Error connecting to %s:%u."; the
// transaction steps give their own errors (session/zn_trans*.h).
//
// Ownership: the texts and objects the accessors return belong to the
// client and stay valid until the next connect, drop or destroy; the
// settings object lives as long as the client.
//
// Thread safety: none of its own; one caller at a time (the API serialises
// per handle).
#ifndef ZARNEL_SESSION_ZN_CLIENT_H
#define ZARNEL_SESSION_ZN_CLIENT_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct cs_t;
struct log_object;
struct o_stream;
struct rope;
struct transact_t;
struct zn_client;
struct zn_credential;
struct zn_server_features;
struct zn_settings;

inline constexpr u32 ZN_CLIENT_MAG1 = ZN_KIND_CLIENT;
inline constexpr u32 ZN_CLIENT_MAG2 = 0xF23A73FF;

// The socket option ids the client keeps for its next connect (the ids of
// the socket layer's option table, halvex/net/hx_socket.h). The send and
// receive buffer sizes read back as twice the value set (the system's
// bookkeeping); the socket layer checks them that way.
enum : u32 {
  ZN_SOCKET_OPTION_NONE = 0,  // ignored
  ZN_SOCKET_OPTION_NODELAY = 1,
  ZN_SOCKET_OPTION_REUSEADDR = 2,
  ZN_SOCKET_OPTION_KEEPALIVE = 3,
  ZN_SOCKET_OPTION_NONBLOCK = 4,  // the value is not used
  ZN_SOCKET_OPTION_SNDBUF = 5,
  ZN_SOCKET_OPTION_RCVBUF = 6,
  ZN_SOCKET_OPTION_KEEPCNT = 7,
  ZN_SOCKET_OPTION_KEEPIDLE = 8,
  ZN_SOCKET_OPTION_KEEPINTVL = 9,
  ZN_SOCKET_OPTION_LAST = 9,
};

// ------------------------------------------------------------------ life

// An unconnected client: empty texts, compression 0, differencing protocol
// 4, a settings object with every setting at its default, settings count
// unknown (0xFFFFFFFF), compression set 0, no socket options.
zn_client* zn_client_create();

// Server side: a connected client around an accepted connection. Takes
// ownership of every argument (the transaction package runs on `cs`);
// `features` and `settings` may not be NULL. The settings count is the
// number of settings in `settings`.
zn_client* zn_client_create_connected(cs_t* cs, transact_t* transaction, rope* version,
                                      zn_server_features* features, rope* root_directory,
                                      u32 compression, zn_settings* settings);

// Asserts "Connected." while connected; frees everything.
void zn_client_destroy(zn_client* client);

// Asserts on a NULL client or a bad guard word; true otherwise.
bool zn_client_check(const zn_client* client);

// ------------------------------------------------------------------ session

// Runs the session set-up (needs no connection). `host` and `vserver` may
// not be NULL (an empty `vserver` lets the server choose); `credential` may
// not be NULL either and is only read. `requested` is the ZNP version wanted (0, 4, or the unknown
// marker). `timeout_ms` bounds the connect, every write stall and every
// read's wait for data of the socket (a silent server fails the read with
// code 50004, "No data for ..."), and a ZNP4 stream's waits. With `open`, Open runs in the
// background recovery mode; with `local_difference` as well, the received settings must equal
// `local_settings` as the parser sees them (else code 7 "Replicating a
// BLOB between zarnels with different settings is currently
// unsupported."). `local_settings` given without both flags asserts
// "Remote servers must be opened to support differencing to a local
// pool.". `log` may be NULL.
u64 zn_client_connect(zn_client* client, const char* host, u16 port, const char* vserver,
                      const zn_credential* credential, u32 requested, u64 timeout_ms,
                      bool local_difference, bool open, log_object* log,
                      const zn_settings* local_settings);

// Open with the recovery mode word (ZN_RECOVER_FOREGROUND or
// ZN_RECOVER_BACKGROUND, session/zn_trans_open.h): fills the settings, the
// settings count, the compression set and the root directory.
u64 zn_client_open(zn_client* client, u32 recovery_mode);
// Close: the server closes the store (10019 while other sessions use it).
u64 zn_client_close(zn_client* client);
// End, then the drop; the End error wins over the drop's (the other is
// freed). The client is unconnected afterwards in every case.
u64 zn_client_end(zn_client* client);
// The drop alone: the package is destroyed and the socket closed; the
// result is the socket's read error, else its write error, else its close
// error (10021 with "Error reading from server.", "Error writing to
// server." or "Error closing connection to server."). Unconnected
// afterwards in every case. The negotiated texts are emptied, the root
// directory is kept.
u64 zn_client_disconnect(zn_client* client);
// As zn_client_disconnect, without asking the socket for its read and
// write errors: only a close error is reported.
u64 zn_client_close_connection(zn_client* client);
// Ping: 0 when the server answers.
u64 zn_client_ping(zn_client* client);

// Inserts or replaces (id, value) in the table applied to the next
// connect's socket. Needs no connection; an id above ZN_SOCKET_OPTION_LAST
// asserts "Invalid socket option".
void zn_client_set_socket_option(zn_client* client, u32 id, u32 value);
// The threads a ZNP4 store of this client compresses requested blocklets
// on (0 until set: on the caller's thread, the only choice of a
// single-threaded caller). Needs no connection; any state.
void zn_client_set_compress_workers(zn_client* client, u32 workers);
u32 zn_client_get_compress_workers(const zn_client* client);
// True and *value set when the table holds `id`. Any state.
bool zn_client_get_socket_option(const zn_client* client, u32 id, u32* value);

// ------------------------------------------------------------------ report

// Writes the "Server Information" report to `stream`; needs a connection.
// Returns 0.
u64 zn_client_report(zn_client* client, o_stream* stream);
// Writes `label`, then each non-empty comma-separated item of `list` on a
// line of its own: the first after one blank, every further one after as
// many blanks as the label is long plus one. An empty list gives the label
// and "\n".
void zn_client_report_list(o_stream* stream, const char* label, const char* list);

// ------------------------------------------------------------------ accessors

// Any state.
bool zn_client_is_connected(const zn_client* client);
// 0xFFFFFFFF while unknown.
u32 zn_client_get_settings_count(const zn_client* client);
const char* zn_client_get_reported_address(const zn_client* client);

// The texts the client keeps, in any state (diagnostics and tests; the
// report shows them while connected). Valid until the next connect, drop
// or destroy.
struct zn_client_texts {
  const char* version;               // the server's banner
  const char* virtual_server;        // as given to connect
  const char* difference_protocols;  // offered by the server, comma-separated
  const char* compression_methods;   // offered by the server, comma-separated
  const char* root_directory;        // from the last Open
  const char* reported_address;      // the client's address as the server saw it
};
zn_client_texts zn_client_get_texts(const zn_client* client);

// Need a connection.
u64 zn_client_get_bytes_received(const zn_client* client);
u64 zn_client_get_bytes_sent(const zn_client* client);
const char* zn_client_get_root_dir(const zn_client* client);
u32 zn_client_get_compression(const zn_client* client);
u32 zn_client_get_difference_protocol(const zn_client* client);
zn_settings* zn_client_get_settings(const zn_client* client);
u64 zn_client_get_compression_set(const zn_client* client);
// The connect's `timeout_ms`: the longest any read or write of the
// connection waits for the server.
u64 zn_client_get_stall_limit_ms(const zn_client* client);
transact_t* zn_client_get_transaction_package(const zn_client* client);
const zn_server_features* zn_client_get_server_features(const zn_client* client);

#endif
