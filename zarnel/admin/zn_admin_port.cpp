/*
 * Holds at most one maintenance port: open destroys the earlier one before asking the session, so
 * a failed reopen leaves the holder empty.
 */
#include "zarnel/admin/zn_admin_port.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

u64 zn_admin_port::open(zn::session_port* session, hx_observe_t* observe) {
  reset();
  if (session == nullptr)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  zn::maintenance_port* port = nullptr;
  if (u64 es = session->create_maintenance(&port)) return es;
  port->set_observe(observe);
  port_ = port;
  return 0;
}

void zn_admin_port::reset() {
  // Makes repeated resets harmless.
  if (port_ == nullptr) return;
  port_->destroy();
  port_ = nullptr;
}
