// The server control transactions' client halves: ServerGet (the server's
// configuration text), ServerReopenLogs (the server log's file reopened by
// its path), SetSettings (run-time settings of the store behind the
// session) and Terminate (other connections stopped).
//
// Wire: the wire name with EOC on channel 0, then
//   ServerGet:        "Yes" or "No" (comments) on channel 3; the text on
//                     channel 2 of the answer;
//   ServerReopenLogs: nothing more;
//   SetSettings:      the settings array on channels 1 to 4
//                     (zn_settings_array_send_v127);
//   Terminate:        the u64 connection id on channel 1 (0: every other
//                     connection);
// then EOT; the answer is the code and text on channels 0/1.
//
// Errors: the server's, or 10021 "Network connection lost." when the
// transaction fails.
#ifndef ZARNEL_ADMIN_ZN_TRANS_SERVER_CONTROL_H
#define ZARNEL_ADMIN_ZN_TRANS_SERVER_CONTROL_H

#include <string>

#include "halvex/foundation/hx_types.h"

struct transact_t;
struct zn_settings_array;

// *out (replaced) gets every byte of channel 2 on success.
u64 zn_trans_server_get_client(transact_t* t, std::string* out, bool comments);
u64 zn_trans_server_reopen_logs_client(transact_t* t);
u64 zn_trans_set_settings_client(transact_t* t, const zn_settings_array* settings);
u64 zn_trans_terminate_client(transact_t* t, u64 connection_id);

#endif
