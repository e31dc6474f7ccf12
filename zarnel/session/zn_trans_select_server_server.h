// SelectServer, server half: chooses the virtual server the client names
// (by ID, else by the domain it connected to, else "default"), checks that
// it is enabled and that the connection's addresses pass its ServerIP and
// ClientIP filters, stores its time-out with the connection and admits the
// connection under its connection limit.
//
// Returns the dispatcher result: 0 with *vserver the chosen record (its
// connection counted: the dispatcher gives it back at the end), 2 when the
// request was refused (the status sent, the error logged) or a text of the
// request passed 64 KiB. A package failure passes on as the package's
// raise.
#ifndef ZARNEL_SESSION_ZN_TRANS_SELECT_SERVER_SERVER_H
#define ZARNEL_SESSION_ZN_TRANS_SELECT_SERVER_SERVER_H

struct log_object;
struct transact_t;
struct zn_config;
struct zn_config_vserver;

int zn_trans_select_server_server(transact_t* t, log_object* log, zn_config* config,
                                  zn_config_vserver** vserver);

#endif
