/*
 * Holds the process-wide pointer to the message-call table, which starts at the message layer's
 * own functions; pgn_wire_set swaps it and pgn_wire reads it.
 */
#include "plugin/messages/pgn_wire.h"

#include "plugin/messages/mi_msg.h"

namespace {

const pgn_wire_t kMessageLayer = {
    ostSendRequest, miSendRequest, ost_mi_session, ost_mi_shutdown, ost_mi_client_remote_addr,
};

const pgn_wire_t* g_wire = &kMessageLayer;

}  // namespace

const pgn_wire_t* pgn_wire() { return g_wire; }

const pgn_wire_t* pgn_wire_set(const pgn_wire_t* wire) {
  const pgn_wire_t* previous = g_wire;
  g_wire = wire == nullptr ? &kMessageLayer : wire;
  return previous;
}
