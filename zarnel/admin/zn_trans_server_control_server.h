// The server control transactions' server halves (zn_trans_server_control.h
// has the wire). Each waits for the client's EOT, answers with the code and
// text on channels 0/1, sends EOT and ends; each returns ZN_TRANS_DONE (a
// package failure is raised on to the server loop). None reaches the
// server loop itself: what they act on comes in as arguments.
//
// Thread safety: a half runs on its connection's thread; the functions it
// is handed must be safe to call from there.
#ifndef ZARNEL_ADMIN_ZN_TRANS_SERVER_CONTROL_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_SERVER_CONTROL_SERVER_H

#include <functional>

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;
struct zn_settings_array;

// ServerGet: the configuration text in the "server" layout
// (zn_save_server_text), with comments unless channel 3 is exactly "No";
// on success the text and EOC go on channel 2.
int zn_trans_server_get_server(transact_t* t, log_object* log);

// ServerReopenLogs: reopens `server_log`'s file by its path
// (log_reopen_file; nothing to do without a file, or without a log).
int zn_trans_server_reopen_logs_server(transact_t* t, log_object* server_log, log_object* log);

// Applies a received settings array to the store of the connection's
// virtual server and answers its error (0 on success). The server loop
// holds a reference on the store for the call.
using zn_set_settings_fn = std::function<u64(const zn_settings_array* settings, log_object* log)>;

// SetSettings: reads the array from channels 1 to 4 (a malformed one is
// answered with its code: 8 or 10026) and hands it to `apply`.
int zn_trans_set_settings_server(transact_t* t, log_object* log, const zn_set_settings_fn& apply);

// How Terminate reaches the server's connections: `one` stops the
// connection with that id (8 "Connection identifier [%lu] not found." when
// none has it), `others` every connection but the one with that id.
struct zn_terminate_calls {
  std::function<u64(u64 connection_id)> one;
  std::function<void(u64 spared_id)> others;
};

// Terminate: channel 1 must hold exactly 8 bytes (else 8 "Invalid
// argument length."). A non-zero id is stopped through `one` and logged at
// Information "Connection identifier [%lu] has been sent a terminate
// signal."; 0 stops every connection but the requester's (`own_id`) and
// logs "All connections have been sent a terminate signal.".
int zn_trans_terminate_server(transact_t* t, log_object* log, u64 own_id,
                              const zn_terminate_calls& calls);

#endif
