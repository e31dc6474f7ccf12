// The generic server's client pool: one "server_thread" per accepted
// connection and a "server_cleaner" thread that joins finished ones and
// destroys their connections.
//
// Thread safety: the pool mutex guards the counts and the lists; the
// connection function runs outside it. Used by the master thread of
// hx_server only.
#ifndef HALVEX_NET_HX_SERVER_THREAD_H
#define HALVEX_NET_HX_SERVER_THREAD_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct cs_t;
struct server;
struct server_pool;

inline constexpr u32 SERVER_POOL_MAG1 = 0x8f485b72;
inline constexpr u32 SERVER_POOL_MAG2 = 0x9ab6647d;
inline constexpr u32 SERVER_CLIENT_MAG1 = 0x4d7fd19a;
inline constexpr u32 SERVER_CLIENT_MAG2 = 0xbaa23845;

// Starts the cleaner; NULL with an error when it cannot.
u64 server_pool_create(log_object* log, u64 hard_timeout_s, server* s, server_pool** out);
// Serves the connection on a new thread; when none can be made the
// connection is destroyed and the error logged.
void server_pool_add(server_pool* p, cs_t* cs);
u32 server_pool_active_count(server_pool* p);
// Stops: when the process is terminating each running client is logged and
// gets a deadline of the hard time-out; returns after every client thread
// was reaped, and frees the pool.
void server_pool_stop(server_pool* p);

#endif
