// What the two stream handles take from a session handle: which back end
// it stands for, the engine session of a local one, and the stream link of
// a remote one's client connection. Private to the stream handles.
#ifndef ZARNEL_STREAM_ZN_HANDLE_STREAM_SESSION_H
#define ZARNEL_STREAM_ZN_HANDLE_STREAM_SESSION_H

#include "halvex/foundation/hx_assert.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/stream/zn_trans_stream.h"

namespace zn_stream_session {

enum class kind { local, remote, other };

inline kind kind_of(const zn_session_handle* session) {
  switch (zn_session_handle_get_type(session)) {
    case ZN_SESSION_HANDLE_TYPE_LOCAL:
      return kind::local;
    case ZN_SESSION_HANDLE_TYPE_REMOTE:
      return kind::remote;
    default:
      return kind::other;
  }
}

// The engine session of a local session handle.
inline zn::session_port* engine_session(const zn_session_handle* session) {
  zn::session_port* port = zn_session_handle_get_transaction(session);
  HX_ASSERT(port != nullptr, "Local session handle without a transaction.");
  return port;
}

// The client connection of a remote session handle.
inline zn_client* client(const zn_session_handle* session) {
  return zn_session_handle_get_client(session);
}

// What a stream transaction runs on: the client's package, its server's
// features, the settings Open brought and the link compression.
inline zn_stream_link link(const zn_session_handle* session) {
  const zn_client* c = client(session);
  return zn_stream_link{zn_client_get_transaction_package(c), zn_client_get_server_features(c),
                        zn_client_get_settings(c), zn_client_get_compression(c)};
}

}  // namespace zn_stream_session

#endif
