// ServerSet: run-time settings of a running block-store server (channel 1)
// and of the client's virtual server (channel 2), each a settings text of
// name=value items joined by ":". Names ignore case; an empty text changes
// nothing and succeeds.
//
// Server items: "LogFileSeverity", "LogStreamSeverity",
// "LogSystemSeverity", "NetworkLogSeverity" (a log level name, any case)
// and "MaxClients" (decimal, 1 to ZN_SERVER_SET_MAX_CLIENTS). Virtual-server
// item: "MaxClients" ("Unlimited", any case, or a decimal u32).
//
// Errors (code 9): "Invalid single setting \"%s\"." (an item without a
// name before its "=" or a value after it; "vsetting" for the virtual
// server), "%s is not a run time setting.", "The settings provided are
// invalid." (an unknown level, a bad MaxClients with its own lines before
// it). Parsing stops at the first error; with `apply`, the items before it
// stay applied, so callers validate whole texts first (apply false).
//
// Wire: "ServerSet" on channel 0, the server text on channel 1, the
// virtual-server text on channel 2, each with EOC; the answer is the code
// and text on channels 0/1. A failure closes the connection.
#ifndef ZARNEL_ADMIN_ZN_TRANS_SERVER_SET_H
#define ZARNEL_ADMIN_ZN_TRANS_SERVER_SET_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct server;
struct transact_t;
struct zn_config_vserver;

// The highest server-wide MaxClients.
inline constexpr u32 ZN_SERVER_SET_MAX_CLIENTS = 1500;

// Walks the server items in order, applying each when `apply`: the log
// thresholds go to `server_log` and the process-wide network threshold
// (none of them changes when `server_log` is NULL), MaxClients to the
// generic server (REQUIRES with apply: `parameters`, "NULL zarnel
// server."). With `apply` false nothing is read or changed but the text.
u64 zn_trans_server_set_parse(const char* text, server* parameters, log_object* server_log,
                              bool apply);

// The same for the virtual-server items. Applying MaxClients logs at
// Notice to `log` (may be NULL) the old and new texts in lower case and
// the current connection count, then stores the limit and its text under
// the virtual server's mutex (REQUIRES with apply: `vserver`).
u64 zn_trans_server_set_parse_vserver(const char* text, zn_config_vserver* vserver, log_object* log,
                                      bool apply);

// Validates both texts here first (their errors come back without a
// transaction), then asks the server. NULL texts are empty.
u64 zn_trans_server_set_client(transact_t* t, const char* server_text, const char* vserver_text);

#endif
