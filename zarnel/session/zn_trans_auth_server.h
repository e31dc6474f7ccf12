// Authenticate, the server half: offers the virtual server's security
// methods, runs the password exchange with the stored K of the method the
// client chose, and switches the transaction package to encryption or the
// socket to TLS.
//
// Result for the dispatcher: ZN_TRANS_DONE when the client authenticated
// (the transaction has ended), ZN_TRANS_CLOSE otherwise (the reason is
// logged; the connection is to be closed). A transaction-package failure
// is raised on to the dispatcher.
//
// Secrets: X, Y, S and every decrypted buffer are wiped before the half
// returns; digests are compared in constant time; no key is logged.
//
// Thread safety: one thread uses a transaction at a time; the method list
// is only read.
#ifndef ZARNEL_SESSION_ZN_TRANS_AUTH_SERVER_H
#define ZARNEL_SESSION_ZN_TRANS_AUTH_SERVER_H

#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/config/zn_config.h"

struct log_object;
struct transact_t;

// The names of all methods joined by ", ". `out` must be empty and the list
// not ("zn_security_methods_text: ..." assertions otherwise).
void zn_security_methods_text(const std::vector<zn_config_security_method>& methods,
                              std::string* out);

// Runs the server half after the dispatcher read the wire name. An empty
// list asserts "No security methods specified." (and closes).
int zn_trans_authenticate_server(transact_t* t, log_object* log,
                                 const std::vector<zn_config_security_method>& methods);

// Test seam: where Y comes from (NULL restores encrypt_random_bytes). Set
// while no server half runs.
void zn_trans_auth_server_set_random_source(void (*source)(void* buffer, u64 length));

#endif
