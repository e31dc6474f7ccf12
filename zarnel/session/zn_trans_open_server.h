// Open, Close, End and Ping, server halves. Open and Close reach the store
// through the caller's function (server access, which opens and closes the
// virtual server's store); this module does their wire part.
//
// Results: the dispatcher result (0 done; Ping 1 when it reported an
// error). Errors are sent as the status, logged and freed. A package
// failure passes on as the package's raise.
#ifndef ZARNEL_SESSION_ZN_TRANS_OPEN_SERVER_H
#define ZARNEL_SESSION_ZN_TRANS_OPEN_SERVER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;
struct zn_settings;

// What an opened store shows the client. The pointers stay valid until the
// connection closes the store.
struct zn_trans_open_store {
  const zn_settings* settings;  // the store's settings object
  const char* root_directory;   // the store's root directory
};

// Opens the store in `recovery_mode` (ZN_RECOVER_FOREGROUND or _BACKGROUND)
// and fills *store; returns an error stack.
typedef u64 (*zn_trans_open_fn)(void* context, u32 recovery_mode, zn_trans_open_store* store);
// Closes the store; 10019 while sessions hold it.
typedef u64 (*zn_trans_close_fn)(void* context);

int zn_trans_open_server(transact_t* t, log_object* log, zn_trans_open_fn open, void* context);
int zn_trans_close_server(transact_t* t, log_object* log, zn_trans_close_fn close, void* context);
int zn_trans_end_server(transact_t* t, log_object* log);
int zn_trans_ping_server(transact_t* t, log_object* log);

#endif
