// The server halves of StreamBLOB, TransactionStart and TransactionFinish.
//
// TransactionStart takes a reference on the connection's store through the
// server access and begins a session on it (the store-engine seam's session
// port); TransactionFinish ends the session and drops the reference. A
// StreamBLOB between them serves one BLOB: it reads the client's request
// channels, opens a store stream (CreateBLOB) or a retrieve stream
// (OpenBLOB) on the session, then runs the client's one-byte commands on
// channel 6 until the client closes or aborts or the transaction fails.
//
// Peer input is never an assertion: every count and length read from the
// wire is bounded before anything is allocated from it, a client that
// stops sending where arguments were due takes the abort path ("The
// transaction was aborted by the client." at Severe, EOT, result 2), and
// every refusal goes to the client as an error status followed by the EOT
// exchange (the end sequence), after which the connection serves its next
// transaction.
//
// Shared-memory commands (read into and write from a segment, release a
// segment) are served only when the connection's remote address equals its
// local address and only for segment types 1 (POSIX) and 3 (XSI); anything
// else is code 7 through the end sequence.
//
// Thread safety: a half runs on its connection's thread; the server access
// locks what connections share. A plain read of more than one store call
// reads the next call's bytes on a thread of its own while the connection's
// thread sends the ones before, handing the retrieve stream over so that
// one caller at a time uses it; the thread ends with the read command.
#ifndef ZARNEL_SERVER_ZN_TRANS_STREAM_SERVER_H
#define ZARNEL_SERVER_ZN_TRANS_STREAM_SERVER_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct log_object;
struct transact_t;
struct zn_config_vserver;
struct zn_server_access;
struct zn_settings;

// Plain reads and writes move at most this many bytes per store call.
inline constexpr u64 ZN_STREAM_SERVER_BUFFER = 0x100000;
// Asynchronous retrieve: the most requests one command may carry and the
// largest buffer a request may ask for (the bounds of a record are the
// stream reader's).
inline constexpr u32 ZN_STREAM_SERVER_ASYNC_MAX = 1024;
inline constexpr u64 ZN_STREAM_SERVER_ASYNC_BUFFER_MAX = 0x1000000;
// The most buffer bytes a stream's outstanding asynchronous requests hold.
inline constexpr u64 ZN_STREAM_SERVER_ASYNC_BYTES_MAX = 0x4000000;
// Shared-memory segment keys are at most this many bytes.
inline constexpr u64 ZN_STREAM_SERVER_KEY_MAX = 255;

// Serves one StreamBLOB on the connection's session. `access` reaches the
// shared-memory segments (NULL: none are served); `compression` is the
// connection's link compression (0 none); `settings` are the store's (NULL:
// SharedMemoryModificationCheck off). Result 0, or 2 (ZN_TRANS_CLOSE)
// when the transaction failed and the connection is to be closed. A
// transaction-package failure is re-raised after the streams are cleaned up.
int zn_trans_stream_server(transact_t* t, log_object* log, zn::session_port* session,
                           zn_server_access* access, u32 compression, const zn_settings* settings);

// TransactionStart: with *slot empty, acquires the virtual server's store
// and begins a session into *slot (the store's pool into *pool_slot when
// not NULL: valid while the session holds its reference); else code 10010 "Attempt to create a
// handle when one is already created.". `log` is this transaction's;
// `session_log` is the one the session keeps and writes to until it ends
// (the connection's): it must outlive the session. Result 0, or 1 when an
// error was sent.
int zn_trans_transaction_start_server(transact_t* t, log_object* log, log_object* session_log,
                                      zn_server_access* access, const zn_config_vserver* vserver,
                                      zn::session_port** slot, zn::pool_port** pool_slot);

// TransactionFinish: ends the session in *slot, clears it (and *pool_slot
// when not NULL) and releases the store; the session's ending error (its
// work not made durable) is the status sent and logged, the session gone
// all the same. Without one code 10010 "Attempt to destroy a handle when
// none is create.". Result 0.
int zn_trans_transaction_finish_server(transact_t* t, log_object* log, zn_server_access* access,
                                       const zn_config_vserver* vserver, zn::session_port** slot,
                                       zn::pool_port** pool_slot);

#endif
