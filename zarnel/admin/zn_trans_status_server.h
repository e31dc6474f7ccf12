// Status, server half (the wire in zn_trans_status.h).
//
// The half sets "Zarnel Open?" ("Yes" when `store_open`) and "Server
// State" ("Running", "Soft Terminating", "Hard Terminating") on its own
// transaction's observe object, then asks `gather` for the packed observed
// values of every connection of its virtual server (its own among them),
// and only then writes them. The server loop's gather copies them under
// the server mutex and returns: a requester that stops reading blocks only
// its own connection, never the connects and disconnects that need the
// mutex.
//
// Results: ZN_TRANS_DONE; ZN_TRANS_CLOSE after an error (gather's, or a
// failed write) was sent. A package failure is raised on.
#ifndef ZARNEL_ADMIN_ZN_TRANS_STATUS_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_STATUS_SERVER_H

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;

// Observed-value descriptions the half sets.
inline constexpr const char* ZN_STATUS_STORE_OPEN = "Zarnel Open?";
inline constexpr const char* ZN_STATUS_SERVER_STATE = "Server State";

// Appends one string per connection: its records packed as
// hx_trans_observe_pack packs them. The first error stops the walk.
using zn_status_gather_fn = std::function<u64(std::vector<std::string>* sets)>;

int zn_trans_status_server(transact_t* t, log_object* log, bool store_open,
                           const zn_status_gather_fn& gather);

#endif
