// Tunnel, client half: a Unix-domain socket of the server's host relayed
// over the client's connection, for as long as one transaction lasts.
//
// Wire: "Tunnel" on channel 0 and the socket path (u32 big-endian length,
// then its bytes) on channel 1, each ended; then the client's bytes for
// the socket go on channel 2, the socket's bytes come on channel 1, and
// the server ends with one error record on channel 2 (code 0 for a normal
// end) and its EOT. The server relays only a path its virtual server lists
// in TunnelSockets, byte for byte; anything else comes back as the final
// record (code 11).
//
// Reading: bytes of channel 1 until the server ends. The first read after
// that gives 0 bytes and the server's error (none for code 0) and marks
// the tunnel closed; every later read is 10007 "Tunnelled Unix socket was
// closed by remote end.".
//
// Errors: every u64 is an error stack the caller owns: the server's final
// error, or 10021 "Network connection lost." when the transaction fails
// (the connection is then unusable). Misuse asserts (the check's texts,
// "Invalid timeout value.").
//
// Ownership: the record borrows the client, which must outlive it and
// run nothing else until zn_trans_tunnel_close, which frees the record.
//
// Thread safety: one thread at a time, as the client's transaction.
#ifndef ZARNEL_ADMIN_ZN_TRANS_TUNNEL_H
#define ZARNEL_ADMIN_ZN_TRANS_TUNNEL_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct log_object;
struct rope;
struct transact_t;
struct zn_client;

inline constexpr u32 ZN_TRANS_TUNNEL_CLIENT_MAG1 = ZN_KIND_TRANSACTION_TUNNEL_CLIENT;  // 0x982E1867
inline constexpr u32 ZN_TRANS_TUNNEL_CLIENT_MAG2 = 0x3d3bc024u;

// The code of a read after the tunnel closed.
inline constexpr u32 ZN_TRANS_TUNNEL_CLOSED_CODE = 10007;

struct zn_trans_tunnel {
  u32 mag1;           // ZN_TRANS_TUNNEL_CLIENT_MAG1; ~ once destroyed
  zn_client* client;  // borrowed
  transact_t* t;      // the client's package, borrowed
  rope* path;         // the socket path asked for; owned
  bool closed;        // the server's final record was read
  u32 mag2;           // ZN_TRANS_TUNNEL_CLIENT_MAG2; ~ once destroyed
};

// Sends the request for `path` and makes the record (*out). On failure the
// error is logged (log may be NULL), *out is NULL and the connection is
// unusable.
u64 zn_trans_tunnel_client(zn_client* client, const char* path, log_object* log,
                           zn_trans_tunnel** out);
// Asserts "NULL tunnel client.", "Tunnel client magic number mismatch.",
// "NULL tunnel client transaction.".
void zn_trans_tunnel_client_check(const zn_trans_tunnel* tunnel);

// *ready when a read would not wait: the server has ended, or bytes wait
// on channel 1 or 2 (one more parcel is taken in without waiting), or a
// parcel came within `timeout_ms` (-1: no limit; a termination of this
// process ends an unlimited wait not ready).
u64 zn_trans_tunnel_wait(zn_trans_tunnel* tunnel, i64 timeout_ms, bool* ready);
// Up to `size` bytes of the socket into `buffer`, waiting for at least one
// (or for the server's end: see above). *count is what was read.
u64 zn_trans_tunnel_read(zn_trans_tunnel* tunnel, void* buffer, u64 size, u64* count);
// Queues bytes for the socket on channel 2; they leave once the channel's
// buffer fills or on zn_trans_tunnel_flush.
u64 zn_trans_tunnel_write(zn_trans_tunnel* tunnel, const void* bytes, u64 count);
u64 zn_trans_tunnel_flush(zn_trans_tunnel* tunnel);
// Ends the tunnel (EOT), waits for the server's end, reads its final
// record unless a read did, ends the transaction and frees the record. The
// server's error, merged with the ending's.
u64 zn_trans_tunnel_close(zn_trans_tunnel* tunnel);

#endif
