// ServerSet, server half: reads the two settings texts after the client's
// EOT, validates both whole, and only then applies the server text (its
// log thresholds on `server_log`, the server's own log) and the
// virtual-server text (zn_trans_server_set.h). A text with a NUL byte or
// beyond ZN_TRANS_TEXT_LIMIT is 9 "The settings provided are invalid.".
// The answer is the code and text on channels 0/1.
//
// Results: ZN_TRANS_DONE; ZN_TRANS_CLOSE after an error was sent (the
// connection closes). A package failure is raised on.
#ifndef ZARNEL_ADMIN_ZN_TRANS_SERVER_SET_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_SERVER_SET_SERVER_H

struct log_object;
struct server;
struct transact_t;
struct zn_config_vserver;

int zn_trans_server_set_server(transact_t* t, server* parameters, log_object* server_log,
                               zn_config_vserver* vserver, log_object* log);

#endif
