// Hello, server half: reads the client's protocol word, banner and session
// parameters, answers with its own, its features and the client's address
// as seen from here. Texts from the client are read up to 255 bytes.
//
// Returns the dispatcher result: 0 done, 2 when the client's request was
// refused (its status sent, the error logged) and the connection is to be
// closed. A transaction-package failure passes on as the package's raise.
#ifndef ZARNEL_SESSION_ZN_TRANS_VERSION_SERVER_H
#define ZARNEL_SESSION_ZN_TRANS_VERSION_SERVER_H

struct log_object;
struct transact_t;

int zn_trans_version_server(transact_t* t, log_object* log);

#endif
