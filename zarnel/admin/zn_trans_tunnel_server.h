// Tunnel, server half: relays a Unix-domain socket of this host to the
// client, both ways, on the connection's own thread.
//
// The path the client names must be one of the virtual server's
// TunnelSockets exactly (zn_config_tunnel_socket_listed; none are listed
// unless configured, so Tunnel is off by default); it is reached by a
// connect of an AF_UNIX stream socket and never opened, so a listed path
// that holds a regular file, a FIFO or a device fails. Either refusal is
// logged at Error ("Failed to open Unix socket \"%s\".") and becomes the
// final record (code 11); the transaction then ends cleanly.
//
// The relay moves at most 64 KiB per direction per pass, and waits in one
// poll of the Unix socket, the connection and the signal pipe (so a
// termination signal ends an idle tunnel at once); the wait is bounded to
// a second so that a connection terminated by another (its thread's own
// flag, which wakes nothing) ends within that. It ends when the socket's
// peer closes (code 0), when the client's EOT has come and every byte it
// sent was written (code 0), at a termination (its error) or at the first
// failure of either side (its error). A failed transaction package sends
// nothing more.
//
// Returns ZN_TRANS_DONE once the final record and the end went out,
// ZN_TRANS_CLOSE when the package failed (the loop closes the connection).
//
// Ownership: the relay record is made and freed inside the call; its
// 64 KiB buffer is wiped before it is freed. A failed close of the socket
// is logged and the ending goes on.
#ifndef ZARNEL_ADMIN_ZN_TRANS_TUNNEL_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_TUNNEL_SERVER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_socket_poll_t;
struct log_object;
struct transact_t;
struct zn_config_vserver;

inline constexpr u32 ZN_TRANS_TUNNEL_SERVER_MAG1 = ZN_KIND_TRANSACTION_TUNNEL_SERVER;  // 0x4000E483
inline constexpr u32 ZN_TRANS_TUNNEL_SERVER_MAG2 = 0xb498b201u;
// The relay buffer: the most one pass moves in one direction.
inline constexpr u64 ZN_TRANS_TUNNEL_BUFFER_SIZE = 0x10000;

struct zn_trans_tunnel_server_record {
  u32 mag1;                // ZN_TRANS_TUNNEL_SERVER_MAG1; ~ once destroyed
  transact_t* t;           // borrowed
  i32 socket;              // the connected Unix socket, non-blocking; owned
  bool end_of_file;        // the socket's peer closed
  hx_socket_poll_t* poll;  // socket, connection and signal pipe; owned
  u8* buffer;              // ZN_TRANS_TUNNEL_BUFFER_SIZE bytes; owned, wiped before freed
  u32 mag2;                // ZN_TRANS_TUNNEL_SERVER_MAG2; ~ once destroyed
};

// Asserts "NULL tunnel server.", "Tunnel server magic number mismatch.",
// "NULL tunnel server transaction.", "NULL socket object.", "NULL socket
// poll object.", "NULL socket buffer.".
void zn_trans_tunnel_server_check(const zn_trans_tunnel_server_record* relay);

// `vserver` is the connection's virtual server (its TunnelSockets).
int zn_trans_tunnel_server(transact_t* t, log_object* log, const zn_config_vserver* vserver);

#endif
