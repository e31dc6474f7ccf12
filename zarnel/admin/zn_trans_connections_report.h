// ConnectionsReport: the client connections of a block-store server, per
// virtual server with connections of its own (id, name, count), with the
// server's time. A local-only transaction: the server loop refuses it from
// another host before this half runs.
//
// Errors: the server's status; 10021 for a short reply or any
// transaction-package failure.
//
// Thread safety: one thread uses a transaction at a time; the gather
// function runs on the connection's thread.
#ifndef ZARNEL_ADMIN_ZN_TRANS_CONNECTIONS_REPORT_H
#define ZARNEL_ADMIN_ZN_TRANS_CONNECTIONS_REPORT_H

#include <functional>
#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"

struct transact_t;

struct zn_connection_summary {
  std::string id;
  std::string name;
  u32 count = 0;
};
// What the server hands its half: the summaries of its configuration.
using zn_connection_summaries_fn = std::function<std::vector<zn_connection_summary>()>;

// *time: the server's packed datetime.
u64 zn_trans_connections_report_client(transact_t* t, u32* time,
                                       std::vector<zn_connection_summary>* summaries);

#endif
