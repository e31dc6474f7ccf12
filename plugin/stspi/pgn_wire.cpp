/*
 * Routes calls to the appliance through one replaceable table of functions, which starts as the
 * message layer's own.
 */
#include "plugin/stspi/pgn_wire.h"

#include "plugin/messages/mi_msg.h"

namespace {

const pgn_wire_t kMessageLayer = {
    ostSendRequest, miSendRequest, ost_mi_session, ost_mi_shutdown, ost_mi_client_remote_addr,
};

const pgn_wire_t* g_wire = &kMessageLayer;

}  // namespace

const pgn_wire_t* pgn_wire() { return g_wire; }

// Null restores the message layer; the returned table lets a caller undo its change.
const pgn_wire_t* pgn_wire_set(const pgn_wire_t* wire) {
  const pgn_wire_t* previous = g_wire;
  g_wire = wire == nullptr ? &kMessageLayer : wire;
  return previous;
}

ostLibError_t pgn_sh_send(server_handle_t* sh, ost_message msg, void* request, void** reply) {
  return pgn_wire()->ost_send(sh->ssh_connection, msg, OST_STS_OK, request, reply);
}
