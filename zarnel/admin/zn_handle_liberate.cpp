/*
 * Drives one liberation, each call branching on a `remote` flag fixed at create: a local handle
 * forwards to the port it opened, a remote one runs a client transaction on the session's package.
 * Remote calls share `saved` and `finished`: start resets both, status refreshes `saved`, and once
 * wait has set the flag status answers from `saved`.
 */
#include "zarnel/admin/zn_handle_liberate.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_trans_liberate.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"

struct zn_handle_liberate {
  u32 mag1 = ZN_HANDLE_LIBERATE_MAG1;
  zn_session_handle* session = nullptr;  // borrowed
  bool remote = false;
  zn_admin_port port;           // local: the store's liberation behind it
  zn::liberation_status saved;  // remote: the last status received
  bool finished = false;        // remote: waited for; status is `saved`
  u32 mag2 = ZN_HANDLE_LIBERATE_MAG2;
};

namespace {

transact_t* package_of(const zn_handle_liberate* handle) {
  return zn_client_get_transaction_package(zn_session_handle_get_client(handle->session));
}

}  // namespace

u64 zn_handle_liberate_create(zn_session_handle* session, zn_handle_liberate** out) {
  HX_ASSERT(out != nullptr, "NULL liberate handle out.");
  *out = nullptr;
  zn_session_handle_check(session);
  auto* handle = new zn_handle_liberate;
  handle->session = session;
  handle->remote = zn_session_handle_get_type(session) == ZN_SESSION_HANDLE_TYPE_REMOTE;
  if (!handle->remote) {
    if (u64 es = handle->port.open(zn_session_handle_get_transaction(session),
                                   zn_session_handle_get_observe(session))) {
      // The member initialisers have already set the guard words, so destroy's check passes on
      // this half-built handle.
      zn_handle_liberate_destroy(handle);
      return es;
    }
  }
  *out = handle;
  return 0;
}

bool zn_handle_liberate_check(const zn_handle_liberate* handle) {
  HX_GUARD_CHECK(handle, ZN_HANDLE_LIBERATE_MAG1, ZN_HANDLE_LIBERATE_MAG2,
                 "Liberate handle NULL check.", "Liberate handle mag1 check.",
                 "Liberate handle mag2 check.");
  return true;
}

u64 zn_handle_liberate_start(zn_handle_liberate* handle, log_object* log, const u32* clusters,
                             u64 count, u32 flags) {
  zn_handle_liberate_check(handle);
  // NULL with a count of 5 becomes count 0, which asks for every cluster. Of `flags` only the low
  // byte counts: 0x100 is dropped on both sides, while 2 reaches the port as true and the client
  // transaction as 2.
  if (clusters == nullptr) count = 0;
  if (!handle->remote)
    return handle->port->liberate_start(log, count ? clusters : nullptr, count,
                                        (flags & 0xff) != 0);
  // Reset before the transaction, so a second run's status asks the server again instead of
  // returning the first run's figures.
  handle->finished = false;
  handle->saved = zn::liberation_status{};
  return zn_trans_liberate_start_client(package_of(handle), clusters, count,
                                        static_cast<u16>(flags & 0xff));
}

u64 zn_handle_liberate_status(zn_handle_liberate* handle, zn::liberation_status* out) {
  zn_handle_liberate_check(handle);
  if (!handle->remote) return handle->port->liberate_status(out);
  if (handle->finished) {
    // The server has left its half after the wait: asking would start a
    // transaction it no longer serves.
    *out = handle->saved;
    return 0;
  }
  // `saved` is copied out on an error too, so *out does not keep the caller's old contents.
  const u64 es = zn_trans_liberate_status_client(package_of(handle), &handle->saved);
  *out = handle->saved;
  return es;
}

u64 zn_handle_liberate_cancel(zn_handle_liberate* handle) {
  zn_handle_liberate_check(handle);
  if (!handle->remote) return handle->port->liberate_cancel();
  return zn_trans_liberate_cancel_client(package_of(handle));
}

u64 zn_handle_liberate_wait(zn_handle_liberate* handle, log_object* log) {
  zn_handle_liberate_check(handle);
  // Set before the result is known, so a status after a failed remote wait still answers from
  // `saved`. A local status does not read the flag.
  handle->finished = true;
  if (!handle->remote) return handle->port->liberate_wait(log);
  // A failed wait brings no status: the last one received stays saved.
  return zn_trans_liberate_wait_client(package_of(handle), &handle->saved);
}

void zn_handle_liberate_destroy(zn_handle_liberate* handle) {
  zn_handle_liberate_check(handle);
  handle->port.reset();
  // Inverting turns 0xff930a7a into 0x006cf585, which no longer matches the constant the check
  // compares with.
  handle->mag1 = ~handle->mag1;
  handle->mag2 = ~handle->mag2;
  delete handle;
}
