// The checks that keep a replication from reaching the store it reads:
// before a source server connects to a target, and before a client names a
// source and a target that are one server.
//
// Both resolve the address text (a name is looked up; a failure is code 8
// "Source server IP address can not be processed."). Their answers are
// error stacks, 0 when the pair may go on.
#ifndef ZARNEL_ADMIN_ZN_REPLICATE_CHECK_H
#define ZARNEL_ADMIN_ZN_REPLICATE_CHECK_H

#include "halvex/foundation/hx_types.h"

struct transact_t;
struct zn_config;
struct zn_config_vserver;

// RemoteConnect's check on the source server: when the address and port
// are this connection's own local ones, the virtual server `id` must exist
// in `config` (10026 "Server does not have a virtual server with an ID of
// \"%s\".") and must not keep its store in the directory of `vserver`'s
// store (7 "The source and destination virtual servers must not refer to
// the\nsame zarnel."). A NULL `config` or `vserver` skips the look-up.
u64 zn_trans_remote_connect_check_source(transact_t* t, zn_config* config,
                                         const zn_config_vserver* vserver, const char* id,
                                         const char* address, u32 port);

// The client's check before it asks for a replication: when the address
// and port are those this transaction is connected to and the two virtual
// servers' names are equal, 7 "The source server's IP, port and virtual
// server must not be identical\nto the destination server's IP, port and
// virtual server.".
u64 zn_trans_replicate_check_source(transact_t* t, const char* vserver_a, const char* vserver_b,
                                    const char* address, u32 port);

#endif
