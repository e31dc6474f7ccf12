// The ZNIP text phase every connection starts in: the server greets and
// prompts so a person with a terminal program can type commands; a program
// sends "ZNTP-V1" and both sides switch to the transaction protocol.
//
// Both sides work on the connection's byte streams directly, before any
// transaction exists.
//
// Client (zn_client_znip_greeting): reads the greeting byte by byte, bounded
// at 2001 bytes after "ZNIP-V1"; never reads past the server's "OK\r\n".
// Errors: 10022 for everything that is not a greeting this client knows,
// 10023 for a server with no free connection ("ZNIP-EXHAUSTED"); a peer
// that ends the connection midway gives the connection's own read or write
// error, or 10022.
//
// Server (zn_trans_interactive_server): writes the greeting, then answers
// commands line by line (lines are bounded by server_read_line); returns
// 0 once the client switched, 2 when the connection is to be closed. Never
// fails otherwise.
//
// Thread safety: one thread per connection.
#ifndef ZARNEL_SESSION_ZN_ZNIP_H
#define ZARNEL_SESSION_ZN_ZNIP_H

#include "halvex/foundation/hx_types.h"

struct cs_t;
struct log_object;

// The most bytes of a greeting after "ZNIP-V1" (the prompt included).
inline constexpr u64 ZN_ZNIP_GREETING_LIMIT = 2001;

u64 zn_client_znip_greeting(cs_t* cs);

// `log` may be NULL.
int zn_trans_interactive_server(cs_t* cs, log_object* log);

#endif
