// One ZNTP connection of the block-store server: its transaction package
// and what the connection's transactions chose or opened (virtual server,
// compression, differencing protocol, store), the transaction in progress,
// the connection's state in the transaction table's state machine, and a
// terminate flag other connections may raise.
//
// Ownership: the record owns its transaction package (created with the
// record over the caller's client/server connection, which stays the
// caller's) and its Open replies' copies of the store's settings; the server
// loop gives the virtual server back before destroying the record.
//
// Thread safety: the record belongs to its connection's thread, except the
// terminate flag and the connection's deadline, which zn_connection_terminate
// sets from another thread under the server's mutex.
#ifndef ZARNEL_SERVER_ZN_CONNECTION_H
#define ZARNEL_SERVER_ZN_CONNECTION_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/server/zn_server_access.h"

struct cs_t;
struct log_object;
struct transact_t;
struct zn_client;
struct zn_config_vserver;

inline constexpr u32 ZN_CONNECTION_MAG1 = 0xd2b14ecd;
inline constexpr u32 ZN_CONNECTION_MAG2 = 0xad44f842;
inline constexpr u32 ZN_CONNECTION_MAG1_DESTROYED = 0x2d4eb132;
inline constexpr u32 ZN_CONNECTION_MAG2_DESTROYED = 0x52bb07bd;

// Observed values every connection publishes on its transaction's observe
// object.
inline constexpr const char* ZN_CONNECTION_OBSERVE_VSERVER = "Virtual Server ID";
inline constexpr const char* ZN_CONNECTION_OBSERVE_TYPE = "Server Transaction Type";

struct zn_connection {
  u32 mag1;                        // ZN_CONNECTION_MAG1 while alive
  transact_t* transaction;         // owned
  zn_config_vserver* vserver;      // chosen by SelectServer (counted), NULL before
  u32 compression;                 // chosen by SelectCompression
  u32 difference;                  // chosen by SelectDifference
  zn_server_access_session store;  // how Open and Close reach the virtual server's store
  zn::session_port* session;       // TransactionStart's session, NULL outside one
  zn::pool_port* session_pool;     // its store, referenced while the session lasts
  // RemoteConnect's client to another block-store server (the target of
  // a replication), owned; NULL until a RemoteConnect succeeds and after
  // RemoteDisconnect. Ended and destroyed with the connection.
  zn_client* remote_client;
  u32 type;               // transaction in progress: 1 idle, 0 after an unknown word
  u32 state;              // connection state (transaction table)
  log_object* log;        // the transaction's child log, NULL between transactions
  volatile u8 terminate;  // 1 once another connection terminated this one
  // The connection's time-out on the server's clock (zn_server_now_ms),
  // under the server mutex: 0 none; set while the client must log in or
  // while it is idle between transactions, and checked by zn_server_sweep.
  u64 limit_at_ms;
  u32 limit_kind;       // ZN_CONNECTION_LIMIT_*
  bool timed_out;       // the sweep dropped the connection at its limit
  zn_connection* prev;  // the server's circular list
  zn_connection* next;
  u32 mag2;  // ZN_CONNECTION_MAG2 while alive
};

// A new record with its transaction package over cs: state connected, type
// idle, nothing chosen. The calling thread's terminate flag becomes the
// record's flag, so that long operations of this connection stop once it
// is set; the thread keeps it until the record is destroyed. The package
// may already hold an error (tr_has_error).
zn_connection* zn_connection_create(cs_t* cs);

// What a connection's time-out bounds.
enum : u32 {
  ZN_CONNECTION_LIMIT_NONE = 0,
  ZN_CONNECTION_LIMIT_LOGIN = 1,  // the master's TimeoutMillisecs, until Authenticate
  ZN_CONNECTION_LIMIT_IDLE = 2,   // the master's IdleTimeoutSecs, between transactions
};
// Asserts "zn_connection_check: Connection is null.", "zn_connection_check:
// Mag1.", "zn_connection_check: Mag2.".
void zn_connection_check(const zn_connection* c);
// Clears the fields, stores the destroyed guard words, destroys the
// package and frees the record; the thread's terminate flag is dropped.
void zn_connection_destroy(zn_connection* c);

// The number of the client/server connection.
u64 zn_connection_get_id(const zn_connection* c);
// The chosen virtual server's ID; false (out untouched) before SelectServer.
bool zn_connection_get_virtual_server_id(const zn_connection* c, std::string* out);
// Deadline now + seconds on the connection, and the terminate flag set.
void zn_connection_terminate(zn_connection* c, i64 seconds);

// Registers "Virtual Server ID" ("Unavailable" before SelectServer) and
// "Server Transaction Type" (the display name of the type) on the
// transaction's observe object, and removes them again. Errors of the two
// registrations (or removals) come back merged.
u64 zn_connection_observe_register(zn_connection* c);
u64 zn_connection_observe_deregister(zn_connection* c);

#endif
