// The first two session transactions, client halves: Hello exchanges the
// protocol word "ZNSP-V27", the software banners, the session parameters
// and the server's features; SelectServer names the virtual server wanted.
//
// A version is taken from a banner at its first "V" that begins the text or
// follows a blank and is followed by a digit or "*" (a program name such as
// "MIVO_API" carries a "V" that is no version).
//
// Errors (stacks the caller owns): 10022 for a banner without a version or
// beyond 64 KiB, bad session parameters or a reply text beyond 64 KiB
// (these come before the server's status); otherwise the server's status;
// any transaction-package failure is 10021. Hello ends its transaction in
// every case; SelectServer after a complete exchange.
#ifndef ZARNEL_SESSION_ZN_TRANS_VERSION_H
#define ZARNEL_SESSION_ZN_TRANS_VERSION_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct rope;
struct transact_t;
struct zn_server_features;

inline constexpr const char* ZN_TRANS_PROTOCOL_WORD = "ZNSP-V27";

// Finds the version in a banner (the rule above). NULL and *version set, or
// the reason ("Version not found." or the parser's sentence).
const char* zn_trans_banner_version(const char* banner, u32* version);

// The library's own banner (empty while quiet) into out.
void zn_trans_own_banner(rope* out);

// On success *features is a new set the caller destroys (NULL on error).
u64 zn_trans_version_client(transact_t* t, log_object* log, rope* server_banner,
                            zn_server_features** features, rope* client_address);

// `host` and `vserver_id` may be empty, not NULL.
u64 zn_trans_select_server_client(transact_t* t, const char* host, const char* vserver_id);

#endif
