// The maintenance port of an engine session, held for one piece of work.
// Every server half and local handle operation of this folder reaches the
// store through one: an engine without maintenance (the simulator's
// in-memory one) answers code 7 "Zarnel feature is not supported." here,
// so the halves answer 7 on their error channels instead of asserting on a
// session they cannot use.
//
// Ownership: the holder owns the port and destroys it (stopping what it
// started) when it goes; the session is borrowed and outlives it.
#ifndef ZARNEL_ADMIN_ZN_ADMIN_PORT_H
#define ZARNEL_ADMIN_ZN_ADMIN_PORT_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct hx_observe_t;

class zn_admin_port {
 public:
  zn_admin_port() = default;
  zn_admin_port(const zn_admin_port&) = delete;
  zn_admin_port& operator=(const zn_admin_port&) = delete;
  ~zn_admin_port() { reset(); }

  // Makes the session's port (a NULL session is code 7 as well) and hands
  // it `observe` (may be NULL). On failure get() stays NULL.
  u64 open(zn::session_port* session, hx_observe_t* observe);
  zn::maintenance_port* get() const { return port_; }
  zn::maintenance_port* operator->() const { return port_; }
  // Destroys the port now.
  void reset();

 private:
  zn::maintenance_port* port_ = nullptr;
};

// A BLOB report cursor destroyed however the report or page ends.
struct zn_admin_blob_report_cursor {
  zn::blob_report_port* port = nullptr;
  zn_admin_blob_report_cursor() = default;
  zn_admin_blob_report_cursor(const zn_admin_blob_report_cursor&) = delete;
  zn_admin_blob_report_cursor& operator=(const zn_admin_blob_report_cursor&) = delete;
  ~zn_admin_blob_report_cursor() {
    if (port != nullptr) port->destroy();
  }
};

#endif
