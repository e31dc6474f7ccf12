/*
 * Builds and tears down the per-connection record and lets other code look up, observe or stop it.
 * Creation ties the record to the calling thread by lending it the address of the terminate flag,
 * and destruction undoes that tie. The functions that take a record check its guard words before
 * using it. The two observers at the top get the record as their context, so the record must
 * outlive their registration.
 */
#include "zarnel/server/zn_connection.h"

#include <cstring>

#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/server/zn_server_transactions.h"

namespace {

// Copies at most the field's width; the observe object zero-filled it.
void put(char* value, const char* text) { std::strncpy(value, text, HX_OBSERVE_VALUE_SIZE - 1); }

// Reads the record at each update, so a virtual server chosen after registration shows up without
// registering again.
u64 observe_vserver(void* context, char* value) {
  const auto* c = static_cast<const zn_connection*>(context);
  put(value, c->vserver ? c->vserver->id.c_str() : "Unavailable");
  return 0;
}

u64 observe_type(void* context, char* value) {
  const auto* c = static_cast<const zn_connection*>(context);
  put(value, zn_server_transaction_name(c->type));
  return 0;
}

}  // namespace

zn_connection* zn_connection_create(cs_t* cs) {
  // The empty braces zero compression and difference, which are not assigned below.
  auto* c = new zn_connection{};
  c->mag1 = ZN_CONNECTION_MAG1;
  c->transaction = tr_create(cs);
  c->vserver = nullptr;
  c->type = ZN_SERVER_TRANS_IDLE;
  c->state = ZN_SERVER_STATE_CONNECTED;
  c->session = nullptr;
  c->session_pool = nullptr;
  c->remote_client = nullptr;
  c->log = nullptr;
  c->terminate = 0;
  c->limit_at_ms = 0;
  c->limit_kind = ZN_CONNECTION_LIMIT_NONE;
  c->timed_out = false;
  c->prev = c->next = nullptr;
  c->mag2 = ZN_CONNECTION_MAG2;
  // The thread keeps this raw address, which stays valid because the record lives on the heap
  // until it is destroyed.
  ms_set_thread_terminate_flag(&c->terminate);
  return c;
}

void zn_connection_check(const zn_connection* c) {
  HX_GUARD_CHECK(c, ZN_CONNECTION_MAG1, ZN_CONNECTION_MAG2,
                 "zn_connection_check: Connection is null.", "zn_connection_check: Mag1.",
                 "zn_connection_check: Mag2.");
}

void zn_connection_destroy(zn_connection* c) {
  zn_connection_check(c);
  HX_ASSERT(c->session == nullptr, "Destroying a connection that holds a session.");
  // The thread may hold another record's flag if it created one later, so the flag is dropped only
  // on a match. Without this the thread would keep a pointer into freed memory.
  if (ms_get_thread_terminate_flag() == &c->terminate) ms_set_thread_terminate_flag(nullptr);
  c->vserver = nullptr;
  c->store.vserver = nullptr;
  c->log = nullptr;
  c->prev = c->next = nullptr;
  c->mag1 = ZN_CONNECTION_MAG1_DESTROYED;
  c->mag2 = ZN_CONNECTION_MAG2_DESTROYED;
  tr_destroy(c->transaction);
  c->transaction = nullptr;
  delete c;
}

u64 zn_connection_get_id(const zn_connection* c) {
  zn_connection_check(c);
  return cs_get_connection_id(tr_get_cs(c->transaction));
}

bool zn_connection_get_virtual_server_id(const zn_connection* c, std::string* out) {
  zn_connection_check(c);
  if (!c->vserver) return false;
  *out = c->vserver->id;
  return true;
}

void zn_connection_terminate(zn_connection* c, i64 seconds) {
  zn_connection_check(c);
  // The deadline acts on the client/server connection, the flag on the thread's long operations.
  // The record itself stays in place for its owner to destroy.
  cs_set_timeout(tr_get_cs(c->transaction), seconds);
  ms_raise_terminate_flag(&c->terminate);
}

u64 zn_connection_observe_register(zn_connection* c) {
  zn_connection_check(c);
  hx_observe_t* o = tr_get_observe(c->transaction);
  hx_observe_attach(o, c);
  u64 es = hx_observe_register(o, observe_vserver, c, ZN_CONNECTION_OBSERVE_VSERVER, 0);
  // The second value is registered even when the first failed, and the object stays attached after
  // an error.
  return es_merge(es, hx_observe_register(o, observe_type, c, ZN_CONNECTION_OBSERVE_TYPE, 0));
}

u64 zn_connection_observe_deregister(zn_connection* c) {
  zn_connection_check(c);
  hx_observe_t* o = tr_get_observe(c->transaction);
  u64 es = hx_observe_deregister(o, c, ZN_CONNECTION_OBSERVE_VSERVER, true, 0);
  es = es_merge(es, hx_observe_deregister(o, c, ZN_CONNECTION_OBSERVE_TYPE, true, 0));
  // Detaching comes last, after both values were removed under the same owner.
  hx_observe_detach(o, c);
  return es;
}
