// SelectCompression and SelectDifference, server halves: offer, read the
// client's pick (at most 255 bytes), check it, answer success.
//
// Returns the dispatcher result: 0 with the pick stored, 2 when the client
// said "Bye" or picked what this server cannot take (a Severe line is
// logged and only EOT is sent: the client sees no status). A package
// failure passes on as the package's raise.
#ifndef ZARNEL_SESSION_ZN_TRANS_SELECTION_SERVER_H
#define ZARNEL_SESSION_ZN_TRANS_SELECTION_SERVER_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct transact_t;

// `setting` is the virtual server's compression setting: "*" offers every
// method, else that one method's name.
int zn_trans_select_compression_server(transact_t* t, log_object* log, const char* setting,
                                       u32* method);
// Offers `offered`, the server's differencing list (comma-separated
// names); the pick is not checked against it (a client may pick what it
// knows).
int zn_trans_select_difference_server(transact_t* t, log_object* log, const char* offered,
                                      u32* protocol);

#endif
