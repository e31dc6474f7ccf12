// The message calls that storage-server sessions and the block-store bridge
// make, behind one table.
//
// Server opening, authentication, version negotiation, path optimisation,
// the image operations and the bridge's extent messages reach the appliance
// only through pgn_wire(): the OST send on a connection, the MI send on a
// client, and the opening, closing and peer address of an XCOMM-MI session.
// Production uses the message layer's own functions; tests install a table
// of their own (pgn_wire_set) to play the appliance without a network.
//
// Thread safety: the table pointer is read without a lock; tests set it
// before any thread uses the plug-in.
#ifndef KORVANE_PLUGIN_MESSAGES_PGN_WIRE_H_
#define KORVANE_PLUGIN_MESSAGES_PGN_WIRE_H_

#include <cstdint>
#include <string>

#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"

struct pgn_wire_t {
  // As ostSendRequest.
  ostLibError_t (*ost_send)(void* conn, ost_message msg, ost_sts_error err, void* request,
                            void** reply);
  // As miSendRequest.
  int (*mi_send)(ost_mi_client_t* client, uint32_t msg, void* request, void* reply);
  // As ost_mi_session.
  ost_mi_client_t* (*session)(const char* host, int port, void* log_ctx, ost_mi_log_fn_t log_fn,
                              const char* tls_dir, bool encryption_required, int* err);
  // As ost_mi_shutdown.
  void (*shutdown)(ost_mi_client_t* client);
  // As ost_mi_client_remote_addr.
  std::string (*remote_addr)(const ost_mi_client_t* client);
};

// The table in use; never NULL.
const pgn_wire_t* pgn_wire();
// Test seam: installs `wire` (NULL restores the message layer's) and
// returns the previous table. `wire` must outlive its use.
const pgn_wire_t* pgn_wire_set(const pgn_wire_t* wire);

#endif  // KORVANE_PLUGIN_MESSAGES_PGN_WIRE_H_
