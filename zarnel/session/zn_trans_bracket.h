// TransactionStart and TransactionFinish, client halves: the bracket of a
// remote session. Between the two, the server holds a session on the
// virtual server's store (and a reference to that store) for the
// connection; the stream, query and ZNP4 transactions run inside it. The
// server halves take and give back that store reference, so they live with
// the server's store access (server/zn_trans_stream_server).
//
// Each half writes its name on channel 0, sends EOT, waits for the server's
// EOT and status (code on channel 0, text on channel 1) and ends the
// transaction.
//
// Errors: error stacks owned by the caller, 0 on success; the server's
// status; 10021 for any failure of the transaction package. A failed
// finish adds "Unable to finish the current transaction.".
//
// Thread safety: one transaction runs on a connection at a time.
#ifndef ZARNEL_SESSION_ZN_TRANS_BRACKET_H
#define ZARNEL_SESSION_ZN_TRANS_BRACKET_H

#include "halvex/foundation/hx_types.h"

struct transact_t;

inline constexpr const char* ZN_TRANS_START = "TransactionStart";
inline constexpr const char* ZN_TRANS_FINISH = "TransactionFinish";

u64 zn_trans_transaction_start_client(transact_t* t);
u64 zn_trans_transaction_finish_client(transact_t* t);

#endif
