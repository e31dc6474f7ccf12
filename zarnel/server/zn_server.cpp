#include "zarnel/server/zn_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_huge_pool.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_net_addr.h"
#include "halvex/net/hx_server.h"
#include "halvex/net/hx_trans_observe.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_receive.h"
#include "halvex/runtime/hx_usebanks.h"
#include "zarnel/admin/zn_trans_blob_report_server.h"
#include "zarnel/admin/zn_trans_compact_server.h"
#include "zarnel/admin/zn_trans_connections_report_server.h"
#include "zarnel/admin/zn_trans_defrag_server.h"
#include "zarnel/admin/zn_trans_delete_blob_server.h"
#include "zarnel/admin/zn_trans_replicate_server.h"
#include "zarnel/admin/zn_trans_dump_server.h"
#include "zarnel/admin/zn_trans_failure_server.h"
#include "zarnel/admin/zn_trans_flush_server.h"
#include "zarnel/admin/zn_trans_liberate_server.h"
#include "zarnel/admin/zn_trans_query_all_blobs_server.h"
#include "zarnel/admin/zn_trans_remote_server.h"
#include "zarnel/admin/zn_trans_report_server.h"
#include "zarnel/admin/zn_trans_server_control_server.h"
#include "zarnel/admin/zn_trans_server_set_server.h"
#include "zarnel/admin/zn_trans_status_server.h"
#include "zarnel/admin/zn_trans_tunnel_server.h"
#include "zarnel/admin/zn_trans_verify_server.h"
#include "zarnel/admin/zn_trans_write_file_server.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/server/zn_config_file.h"
#include "zarnel/server/zn_connection.h"
#include "zarnel/server/zn_server_access.h"
#include "zarnel/server/zn_server_transactions.h"
#include "zarnel/server/zn_trans_stream_server.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_auth_server.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/session/zn_trans_query_server.h"
#include "zarnel/session/zn_trans_select_server_server.h"
#include "zarnel/session/zn_trans_selection_server.h"
#include "zarnel/session/zn_trans_version_server.h"
#include "zarnel/session/zn_znip.h"
#include "zarnel/znp4/zn_znp4_replicate.h"
#include "zarnel/znp4/zn_znp4_target.h"

namespace {

void log_line(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_line(log_object* log, u32 level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(log, level, nullptr, nullptr, 0, format, args);
  va_end(args);
}

}  // namespace

// ------------------------------------------------------------------ the list

void zn_server_add_connection(zn_server* s, zn_connection* c) {
  hx_mutex_lock(&s->mutex);
  if (!s->connections) {
    c->prev = c->next = c;
    s->connections = c;
  } else {
    zn_connection* first = s->connections;
    c->prev = first->prev;
    c->next = first;
    first->prev->next = c;
    first->prev = c;
  }
  hx_mutex_unlock(&s->mutex);
}

void zn_server_remove_connection(zn_server* s, zn_connection* c) {
  hx_mutex_lock(&s->mutex);
  if (c->next == c) {
    s->connections = nullptr;
  } else {
    c->prev->next = c->next;
    c->next->prev = c->prev;
    if (s->connections == c) s->connections = c->next;
  }
  c->prev = c->next = nullptr;
  hx_mutex_unlock(&s->mutex);
}

namespace {

// ------------------------------------------------------------------ dispatch

// A row this server does not serve yet: refused on its own channels; the
// connection goes on in its state.
int not_supported(transact_t* t, log_object* log, u32 id) {
  u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  int result = zn_server_send_transaction_error(t, log, id, es);
  es_free(es);
  return result == ZN_TRANS_CLOSE ? ZN_TRANS_CLOSE : ZN_TRANS_DONE_STAY;
}

// Ends the connection's session and drops its store reference (a client
// that left without TransactionFinish). No one is left to answer: a
// failed ending (work that may not be on disk) is logged.
void release_session(zn_server* s, zn_connection* c, log_object* log) {
  if (!c->session) return;
  if (u64 es = c->session->end()) {
    es_add(es, "Error ending the session of a connection that ended without finishing it.");
    zn_trans_log_error_stack(log, es);
    es_free(es);
  }
  c->session = nullptr;
  c->session_pool = nullptr;
  zn_server_access_release(s->access, c->vserver);
}

void release_vserver(zn_server* s, zn_connection* c, log_object* log) {
  release_session(s, c, log);
  if (!c->vserver) return;
  zn_config_vserver_disconnect(s->config, c->vserver);
  c->vserver = nullptr;
}

// Open and Close reach the store of the connection's virtual server.
void bind_store(zn_server* s, zn_connection* c) {
  c->store.access = s->access;
  c->store.vserver = c->vserver;
  c->store.transaction = c->transaction;
}

// ------------------------------------------------------------------ time-outs

std::atomic<zn_server_clock_fn> g_clock{nullptr};

// zn_server_tick's count; the sweepers wait on its condition.
std::mutex g_tick_mutex;
std::condition_variable g_tick;
u64 g_ticks = 0;

// The earliest time-out of a listed connection not yet dropped; 0 none.
u64 next_due_ms(zn_server* s) {
  u64 due = 0;
  hx_mutex_lock(&s->mutex);
  if (zn_connection* first = s->connections) {
    zn_connection* c = first;
    do {
      if (c->limit_at_ms != 0 && !c->timed_out && (due == 0 || c->limit_at_ms < due))
        due = c->limit_at_ms;
      c = c->next;
    } while (c != first);
  }
  hx_mutex_unlock(&s->mutex);
  return due;
}

// The sweeper's loop: a sweep, then a wait until the earliest time-out
// falls due on the server's clock, a tick or the stop. A connection arms
// its limit without telling the sweeper, so no wait is longer than a
// second.
void sweep_until_stopped(zn_server* s) {
  std::unique_lock<std::mutex> lock(g_tick_mutex);
  for (;;) {
    const u64 seen = g_ticks;
    lock.unlock();
    zn_server_sweep(s);
    const u64 due = next_due_ms(s);
    const u64 now = zn_server_now_ms();
    u64 wait_ms = 1000;
    if (due != 0) wait_ms = std::min<u64>(wait_ms, due > now ? due - now : 0);
    lock.lock();
    g_tick.wait_for(lock, std::chrono::milliseconds(wait_ms),
                    [&] { return s->sweeper_stop || g_ticks != seen; });
    if (s->sweeper_stop) return;
  }
}

// Arms the login limit: `ms` from now.
void arm_login(zn_server* s, zn_connection* c, u64 ms) {
  hx_mutex_lock(&s->mutex);
  c->limit_kind = ZN_CONNECTION_LIMIT_LOGIN;
  c->limit_at_ms = zn_server_now_ms() + ms;
  hx_mutex_unlock(&s->mutex);
}

// Arms the idle limit, `seconds` from now, unless the login limit still
// runs. True when armed.
bool arm_idle(zn_server* s, zn_connection* c, u32 seconds) {
  hx_mutex_lock(&s->mutex);
  const bool armed = c->limit_kind != ZN_CONNECTION_LIMIT_LOGIN && !c->timed_out;
  if (armed) {
    c->limit_kind = ZN_CONNECTION_LIMIT_IDLE;
    c->limit_at_ms = zn_server_now_ms() + u64{seconds} * 1000;
  }
  hx_mutex_unlock(&s->mutex);
  return armed;
}

// Ends the connection's time-out; true when the sweep has already dropped
// it (its deadline is set: the connection must go).
bool disarm(zn_server* s, zn_connection* c) {
  hx_mutex_lock(&s->mutex);
  c->limit_kind = ZN_CONNECTION_LIMIT_NONE;
  c->limit_at_ms = 0;
  const bool dropped = c->timed_out;
  hx_mutex_unlock(&s->mutex);
  return dropped;
}

// The ConnectionsReport's summaries: one per virtual server holding
// connections of its own, named by its Desc. A server without a
// configuration (a test's) has none to report.
std::vector<zn_connection_summary> connection_summaries(zn_server* s) {
  std::vector<zn_connection_summary> out;
  if (!s->config) return out;
  for (const zn_config_report_entry& entry : zn_config_connection_report(s->config)) {
    zn_connection_summary summary;
    summary.id = entry.id;
    summary.name = entry.desc;
    summary.count = entry.connections;
    out.push_back(std::move(summary));
  }
  return out;
}

// Status's values: those of every listed connection of the requester's
// virtual server, refreshed and copied under the server mutex. The caller
// writes them after the mutex is given back, so a client that stops
// reading holds up only its own connection.
u64 status_values(zn_server* s, const zn_connection* self, std::vector<std::string>* sets) {
  std::string own;
  if (!zn_connection_get_virtual_server_id(self, &own)) return 0;
  u64 es = 0;
  hx_mutex_lock(&s->mutex);
  if (zn_connection* first = s->connections) {
    zn_connection* c = first;
    do {
      std::string id;
      if (zn_connection_get_virtual_server_id(c, &id) && id == own) {
        hx_observe_t* observe = tr_get_observe(c->transaction);
        es = hx_observe_update(observe);
        rope* packed = nullptr;
        u32 length = 0;
        if (es == 0) es = hx_trans_observe_pack(observe, &length, &packed);
        if (es == 0) sets->emplace_back(rope_cstr(packed), length);
        if (packed) rope_destroy(packed);
        if (es) break;
      }
      c = c->next;
    } while (c != first);
  }
  hx_mutex_unlock(&s->mutex);
  return es;
}

// SetSettings reaches the store of the connection's virtual server with a
// reference held for the call, so no other connection closes it meanwhile.
u64 set_settings(zn_server* s, zn_connection* c, const zn_settings_array* settings,
                 log_object* log) {
  zn::pool_port* pool = nullptr;
  u64 es = zn_server_access_acquire(s->access, tr_get_observe(c->transaction), c->vserver, &pool);
  if (es) return es;
  es = pool->update_settings(settings, log);
  zn_server_access_release(s->access, c->vserver);
  return es;
}

// The server's own log (its thresholds and file), NULL for a context
// that does not run a server.
log_object* server_log(const zn_server* s) { return s->parameters ? s->parameters->log : nullptr; }

// What a ZNP4 half holds of the connection: its session and store, the
// virtual server's time-out, the store's operation logging, the server's
// verify workers.
zn_znp4_server_link znp4_link(const zn_server* s, const zn_connection* c) {
  zn_znp4_server_link link;
  link.session = c->session;
  link.settings = c->session_pool->settings();
  link.timeout_ms = c->vserver->timeout_millisecs_value;
  link.operation_logging = c->session_pool->operation_logging();
  link.verify_workers = s->config ? s->config->master.znp4_verify_threads_value : 0;
  return link;
}

// The virtual server's FileWriteRoot, "" when it has none.
const char* file_root(const zn_connection* c) {
  const char* root = c->vserver->file_write_root.c_str();
  return zn_config_is_set(root) ? root : "";
}

// `log` is the transaction's own, freed when it returns; `connection_log`
// lives until the connection is released.
int dispatch(zn_server* s, zn_connection* c, u32 id, log_object* log, log_object* connection_log) {
  transact_t* t = c->transaction;
  switch (id) {
    case ZN_SERVER_TRANS_HELLO:
      return zn_trans_version_server(t, log);
    case ZN_SERVER_TRANS_PING:
      return zn_trans_ping_server(t, log);
    case ZN_SERVER_TRANS_SELECT_SERVER:
      return zn_trans_select_server_server(t, log, s->config, &c->vserver);
    case ZN_SERVER_TRANS_SELECT_DIFFERENCE:
      return zn_trans_select_difference_server(t, log, s->difference_list.c_str(), &c->difference);
    case ZN_SERVER_TRANS_AUTHENTICATE: {
      const int result = zn_trans_authenticate_server(t, log, c->vserver->methods);
      // The time limit of a connection that has not proved who it is ends
      // here.
      if (result == ZN_TRANS_DONE) disarm(s, c);
      // Who it is is known now: it may hold a whole transaction.
      if (result == ZN_TRANS_DONE) tr_set_parcel_memory_limit(t, PARCEL_MEMORY_DEFAULT);
      return result;
    }
    case ZN_SERVER_TRANS_SELECT_COMPRESSION:
      return zn_trans_select_compression_server(t, log, c->vserver->compression.c_str(),
                                                &c->compression);
    case ZN_SERVER_TRANS_OPEN:
      bind_store(s, c);
      return zn_trans_open_server(t, log, zn_server_access_session_open, &c->store);
    case ZN_SERVER_TRANS_CLOSE:
      bind_store(s, c);
      return zn_trans_close_server(t, log, zn_server_access_session_close, &c->store);
    case ZN_SERVER_TRANS_STREAM_BLOB:
      // The row's state (in a transaction) is reached only through a
      // successful TransactionStart, which leaves a session.
      HX_ASSERT(c->session != nullptr, "Stream without a session.");
      return zn_trans_stream_server(t, log, c->session, s->access, c->compression,
                                    c->session_pool ? c->session_pool->settings() : nullptr);
    case ZN_SERVER_TRANS_ZNP4_SERVER:
      // As StreamBLOB: the row's state is reached only with a session.
      HX_ASSERT(c->session != nullptr, "ZNP4 store without a session.");
      return zn_znp4_server_store(znp4_link(s, c), t, log);
    case ZN_SERVER_TRANS_STATUS:
      return zn_trans_status_server(
          t, log, zn_server_access_is_open(s->access, c->vserver),
          [s, c](std::vector<std::string>* sets) { return status_values(s, c, sets); });
    case ZN_SERVER_TRANS_ZNP4_SOURCE:
      // As ZNP4Server: the row's state is reached only with a session.
      HX_ASSERT(c->session != nullptr, "ZNP4 source without a session.");
      return zn_znp4_server_replicate(c->session_pool, znp4_link(s, c), t, log);
    case ZN_SERVER_TRANS_QUERY_BLOB:
      HX_ASSERT(c->session != nullptr, "Query without a session.");
      return zn_trans_query_blob_server(t, log, c->session);
    case ZN_SERVER_TRANS_QUERY_BLOB_LENGTH:
      HX_ASSERT(c->session != nullptr, "Query without a session.");
      return zn_trans_query_blob_length_server(t, log, c->session);
    case ZN_SERVER_TRANS_RETRIEVE_LOCAL_BLOB:
      HX_ASSERT(c->session != nullptr, "Retrieve without a session.");
      return zn_trans_retrieve_local_blob_server(
          t, log, c->session, c->session_pool ? c->session_pool->settings() : nullptr,
          file_root(c));
    case ZN_SERVER_TRANS_STORE_LOCAL_BLOB:
      HX_ASSERT(c->session != nullptr, "Store without a session.");
      return zn_trans_store_local_blob_server(t, log, c->session, file_root(c));
    case ZN_SERVER_TRANS_STORE_PARSED_TAG:
      HX_ASSERT(c->session != nullptr, "Increment without a session.");
      return zn_trans_store_parsed_tag_server(t, log, c->session);
    case ZN_SERVER_TRANS_TRANSACTION_START:
      // The session outlives this transaction's log, and release() ends a
      // session left behind with the connection's: it keeps that one.
      return zn_trans_transaction_start_server(t, log, connection_log, s->access, c->vserver,
                                               &c->session, &c->session_pool) == 0
                 ? ZN_TRANS_DONE
                 : ZN_TRANS_DONE_STAY;
    case ZN_SERVER_TRANS_TRANSACTION_FINISH:
      zn_trans_transaction_finish_server(t, log, s->access, c->vserver, &c->session,
                                         &c->session_pool);
      return c->session == nullptr ? ZN_TRANS_DONE : ZN_TRANS_DONE_STAY;
    // The administration rows. Each half answers code 7 on its own
    // channels when the session's engine has no maintenance (or, for the
    // rows allowed outside a transaction, when there is no session).
    // Liberate keeps the connection inside its half until the client's
    // wait command; Compact until the client ends it: both poll the
    // package between their steps, and the idle limit is not armed while a
    // half runs.
    case ZN_SERVER_TRANS_SET_SETTINGS:
      return zn_trans_set_settings_server(
          t, log, [s, c](const zn_settings_array* settings, log_object* apply_log) {
            return set_settings(s, c, settings, apply_log);
          });
    case ZN_SERVER_TRANS_SERVER_SET:
      return zn_trans_server_set_server(t, s->parameters, server_log(s), c->vserver, log);
    case ZN_SERVER_TRANS_SERVER_GET:
      return zn_trans_server_get_server(t, log);
    case ZN_SERVER_TRANS_SERVER_REOPEN_LOGS:
      return zn_trans_server_reopen_logs_server(t, server_log(s), log);
    case ZN_SERVER_TRANS_TERMINATE: {
      zn_terminate_calls calls;
      calls.one = [s](u64 id) { return zn_server_terminate_connection(s, id); };
      calls.others = [s](u64 spared) { zn_server_terminate_other_connections(s, spared); };
      return zn_trans_terminate_server(t, log, zn_connection_get_id(c), calls);
    }
    case ZN_SERVER_TRANS_REPLICATE_BLOB:
      return zn_trans_replicate_blob_server(t, log, c->session_pool, c->session, c->remote_client);
    case ZN_SERVER_TRANS_REPLICATE_BLOB_V2:
      return zn_trans_replicate_blob_v2_server(t, log, c->session_pool, c->session,
                                               c->remote_client, file_root(c));
    case ZN_SERVER_TRANS_BLOB_REPORT:
      return zn_trans_blob_report_server(t, log, c->session, zn_server_get_start_time(s));
    case ZN_SERVER_TRANS_DELETE_BLOB:
      return zn_trans_delete_blob_server(t, log, c->session);
    case ZN_SERVER_TRANS_FAILURE_SET:
      return zn_trans_failure_set_server(t, log);
    case ZN_SERVER_TRANS_FAILURE_UNSET:
      return zn_trans_failure_unset_server(t, log);
    case ZN_SERVER_TRANS_FLUSH:
      return zn_trans_flush_server(t, log, c->session);
    case ZN_SERVER_TRANS_LIBERATE:
      return zn_trans_liberate_server(t, log, c->session);
    case ZN_SERVER_TRANS_QUERY_ALL_BLOBS:
      return zn_trans_query_all_blobs_server(t, log, c->session);
    case ZN_SERVER_TRANS_REPORT:
      return zn_trans_report_server(t, log, c->session, zn_server_get_start_time(s), false);
    case ZN_SERVER_TRANS_REPORT_SET:
      return zn_trans_report_server(t, log, c->session, zn_server_get_start_time(s), true);
    case ZN_SERVER_TRANS_VERIFY:
      return zn_trans_verify_server(t, log, c->session);
    case ZN_SERVER_TRANS_VERIFY_BLOB:
      return zn_trans_verify_blob_server(t, log, c->session);
    case ZN_SERVER_TRANS_VERIFY_CLUSTER:
      return zn_trans_verify_cluster_server(t, log, c->session);
    case ZN_SERVER_TRANS_VERIFY2:
      return zn_trans_verify2_server(t, log, c->session);
    case ZN_SERVER_TRANS_DUMP:
      return zn_trans_dump_server(t, log, c->session);
    case ZN_SERVER_TRANS_COMPACT:
      return zn_trans_compact_server(t, log, c->session);
    case ZN_SERVER_TRANS_CONNECTIONS_REPORT:
      return zn_trans_connections_report_server(t, log, [s] { return connection_summaries(s); });
    case ZN_SERVER_TRANS_TUNNEL:
      // The row's states all follow SelectServer: the virtual server is
      // chosen, and its TunnelSockets are what Tunnel may reach.
      return zn_trans_tunnel_server(t, log, c->vserver);
    case ZN_SERVER_TRANS_DEFRAG:
      return zn_trans_defrag_server(t, log, c->session);
    case ZN_SERVER_TRANS_WRITE_FILE:
      // No session: the file lies beside the store, beneath the root.
      return zn_trans_write_file_server(t, log, file_root(c), c->compression);
    case ZN_SERVER_TRANS_REMOTE_CONNECT:
      return zn_trans_remote_connect_server(
          t, s->config ? s->config->master.timeout_millisecs_value : 0, log, c->vserver, s->config,
          c->session_pool ? c->session_pool->settings() : nullptr, &c->remote_client);
    case ZN_SERVER_TRANS_REMOTE_DISCONNECT:
      return zn_trans_remote_disconnect_server(t, log, &c->remote_client);
    case ZN_SERVER_TRANS_OPEN_REMOTE_SESSION:
      return zn_trans_open_remote_session_server(t, log, c->remote_client);
    case ZN_SERVER_TRANS_CLOSE_REMOTE_SESSION:
      return zn_trans_close_remote_session_server(t, log, c->remote_client);
    case ZN_SERVER_TRANS_END: {
      const int result = zn_trans_end_server(t, log);
      release_vserver(s, c, log);
      return result;
    }
    case ZN_SERVER_TRANS_UNKNOWN:
    case ZN_SERVER_TRANS_IDLE:
    case ZN_SERVER_TRANS_MUNGE:
      return ZN_TRANS_CLOSE;
    default:
      if (id >= ZN_SERVER_TRANSACTION_COUNT) return ZN_TRANS_CLOSE;
      return not_supported(t, log, id);
  }
}

// True when the client reached the server from the server's own address.
bool from_own_host(cs_t* cs) {
  return hx_net_addr_equal(cs_get_remote_address(cs), cs_get_local_address(cs));
}

// The client's address as text, "Unknown" when it has none. Numeric: a
// refused request must not wait on a name service.
std::string client_text(cs_t* cs) {
  rope* text = rope_create(nullptr);
  u64 es = hx_net_addr_to_text(cs_get_remote_address(cs), HX_NET_ADDR_NUMERIC, text);
  std::string out = es ? "Unknown" : rope_cstr(text);
  if (es) es_free(es);
  rope_destroy(text);
  return out;
}

// Refuses one request with a new error; the dispatcher's result.
int refuse(transact_t* t, log_object* log, u32 id, u64 es) {
  const int result = zn_server_send_transaction_error(t, log, id, es);
  es_free(es);
  return result;
}

// Steps 1 to 8 of every request until End, an abort (2) or a raise.
int serve(zn_server* s, zn_connection* c, log_object* log) {
  transact_t* t = c->transaction;
  cs_t* cs = tr_get_cs(t);
  const u32 idle_s = s->config ? s->config->master.idle_timeout_secs_value : 0;
  for (;;) {
    c->type = ZN_SERVER_TRANS_IDLE;
    tr_touch(t);
    // Between transactions nothing is in flight: a client silent for the
    // idle limit only holds a slot other clients may need. A client still
    // logging in keeps the limit it has.
    const bool idle_limit = idle_s != 0 && !tr_eoc_received(t, 0) && arm_idle(s, c, idle_s);
    const u64 waited = tr_wait_eoc(t, 0);
    if (idle_limit && disarm(s, c)) {
      // The sweep may drop the connection just as a request arrives: the
      // wait then succeeded, and the connection goes all the same.
      if (waited) es_free(waited);
      log_line(log, LOG_WARNING, "Dropping the connection from %s: idle for %u seconds.",
               client_text(cs).c_str(), idle_s);
      return ZN_TRANS_CLOSE;
    }
    if (waited) {
      es_free(waited);
      _exrai(TR_ERROR);
    }
    char word[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 0, word);
    const zn_server_transaction* row = zn_server_transaction_lookup(word);
    if (!row) {
      c->type = ZN_SERVER_TRANS_UNKNOWN;
      log_line(log, LOG_SEVERE, "Unknown transaction.");
      log_line(log, LOG_DEBUG, "Unable to resolve transaction \"%s\".", word);
      return ZN_TRANS_CLOSE;
    }
    c->type = row->id;
    if ((row->allowed_states & c->state) == 0) {
      u64 es =
          es_create(ZN_ERROR_CALL_ORDER,
                    "Invalid transaction order, \"%s\" cannot be called in this sequence.", word);
      if (refuse(t, log, row->id, es) == ZN_TRANS_CLOSE) return ZN_TRANS_CLOSE;
      continue;
    }
    const u32 pending = zn_server_transaction_pending_state(row, c->state);
    const char* name = row->display_name;
    c->log = log_create_child(log, "(%s)", name);
    hx_network_log_printf(c->log, LOG_DEBUG, "Start transaction '%s'.", name);
    tr_touch(t);
    int result;
    if (row->local_only && !from_own_host(cs)) {
      refuse(t, c->log, row->id,
             es_create(ZN_ERROR_CONNECTION_REJECTED, "Transaction %s from %s is not allowed.", name,
                       client_text(cs).c_str()));
      result = ZN_TRANS_CLOSE;
    } else if (ms_is_terminating() && !zn_server_transaction_serves_terminating(row->id)) {
      refuse(t, c->log, row->id,
             es_create(ZN_ERROR_CANCELLED, "Cannot process request, %s Terminating",
                       ms_is_hard_terminating() ? "Hard" : "Soft"));
      result = ZN_TRANS_CLOSE;
    } else {
      result = dispatch(s, c, row->id, c->log, log);
    }
    hx_network_log_printf(c->log, LOG_DEBUG, "End transaction '%s'.", name);
    log_destroy_child(c->log);
    c->log = nullptr;
    if (result == ZN_TRANS_DONE) {
      c->state = pending;
      if (pending == ZN_SERVER_STATE_ENDED) return ZN_TRANS_DONE;
    } else if (result != ZN_TRANS_DONE_STAY) {
      return ZN_TRANS_CLOSE;
    }
  }
}

// The remote client a RemoteConnect left: ended with End when the
// connection ended in order (so the target closes its session), only
// dropped after the client's connection was lost. An End that fails is
// logged and answers 1.
int release_remote(zn_connection* c, log_object* log, bool orderly) {
  if (!c->remote_client) return 0;
  zn_client* remote = c->remote_client;
  c->remote_client = nullptr;
  int failed = 0;
  if (zn_client_is_connected(remote)) {
    u64 es = orderly ? zn_client_end(remote) : zn_client_disconnect(remote);
    if (es && orderly) {
      es_add(es, "Error ending the remote connection of a connection that ended.");
      zn_trans_log_error_stack(log, es);
      failed = 1;
    }
    if (es) es_free(es);
  }
  zn_client_destroy(remote);
  return failed;
}

// Gives back what the connection holds, in this order: the virtual server,
// the remote client, the observed values. (Open takes no reference on the store: only a
// session would hold one.) `touch` is false after a lost connection.
int release(zn_server* s, zn_connection* c, log_object* log, bool touch, bool registered,
            int result) {
  if (touch) {
    c->type = ZN_SERVER_TRANS_IDLE;
    tr_touch(c->transaction);
  }
  release_vserver(s, c, log);
  if (release_remote(c, log, touch) != 0) result = ZN_TRANS_CLOSE;
  u64 es = registered ? zn_connection_observe_deregister(c) : 0;
  if (es) {
    log_errstack(log, LOG_ERROR, nullptr, nullptr, 0, es);
    es_free(es);
  }
  return result;
}

// ------------------------------------------------------------------ the generic server's functions

void set_memory_limit(u64 bytes) {
  if (bytes != 0) usebanks_set_memory_limit(bytes);
}

// The generic server's periodic step: the sweeper's start, in the process
// that serves (after a start in the background has forked), and the bound
// port once it is known.
void periodic(server* parameters, u64) {
  auto* s = static_cast<zn_server*>(parameters->context);
  if (s->sweeper == nullptr) s->sweeper = new std::thread(sweep_until_stopped, s);
  if (!s->on_bound || s->bound_reported) return;
  const u16 port = server_get_port(parameters);
  if (port == 0) return;
  s->bound_reported = true;
  s->on_bound(port);
}

u32 level_of(const std::string& name) {
  const u32 level = log_level_from_name(name.c_str());
  return level == LOG_NO_LEVEL ? LOG_INFORMATION : level;
}

bool names_a_file(const std::string& text) {
  return !text.empty() && zn_config_is_set(text.c_str());
}

}  // namespace

// ------------------------------------------------------------------ context

zn_server* zn_server_create(zn_config* config, void* value, log_object* log) {
  zn_server_transaction_table_check(zn_server_transaction_table(), ZN_SERVER_TRANSACTION_COUNT);
  auto* s = new zn_server{};
  s->mag1 = ZN_SERVER_MAG1;
  s->value = value;
  s->start_time = dt_now();
  s->config = config;
  hx_mutex_init(&s->mutex, "zn_server mutex", HX_MUTEX_NO_LEVEL);
  s->access = zn_server_access_create(log);
  s->difference_list = ZN_ZNP_DIFFERENCE_LIST;
  s->connections = nullptr;
  s->parameters = nullptr;
  s->bound_reported = false;
  s->sweeper = nullptr;
  s->sweeper_stop = false;
  s->mag2 = ZN_SERVER_MAG2;
  return s;
}

void zn_server_check(const zn_server* server) {
  HX_GUARD_CHECK(server, ZN_SERVER_MAG1, ZN_SERVER_MAG2, "Server is NULL.", "Server MAG1.",
                 "Server MAG2.");
}

void zn_server_destroy(zn_server* server) {
  zn_server_check(server);
  HX_ASSERT(server->connections == nullptr, "Server still has connections.");
  zn_server_access_destroy(server->access);
  hx_mutex_finalise(&server->mutex);
  server->mag1 = 0;
  server->mag2 = 0;
  delete server;
}

u32 zn_server_get_start_time(const zn_server* server) {
  zn_server_check(server);
  return server->start_time;
}

// ------------------------------------------------------------------ error replies

int zn_server_send_transaction_error(transact_t* t, log_object* log, u32 id, u64 es) {
  if (id == ZN_SERVER_TRANS_ZNP4_SERVER || id == ZN_SERVER_TRANS_ZNP4_SOURCE) {
    // The peer reads "Cancelled" in place of its greeting. The transaction
    // is then ended as every refusal is: left open, the next request would
    // find channel 0 already ended and close the connection.
    zn_trans_log_error_stack(log, es);
    u64 step = tr_write_string_eoc(t, 0, "Cancelled");
    if (!step) step = tr_send_eot(t);
    if (!step) step = tr_wait_eot(t);
    if (!step) step = tr_end(t);
    if (!step) return ZN_TRANS_DONE;
    log_errstack(log, LOG_ERROR, nullptr, nullptr, 0, step);
    es_free(step);
    return ZN_TRANS_CLOSE;
  }
  const zn_server_transaction* row = zn_server_transaction_row(id);
  if (!row || row->error_code_channel == ZN_SERVER_NO_CHANNEL ||
      row->error_text_channel == ZN_SERVER_NO_CHANNEL) {
    // No channel can carry the refusal (Authenticate out of order): say
    // nothing to the client and close.
    zn_trans_log_error_stack(log, es);
    log_line(log, LOG_SEVERE, "Closing the connection: \"%s\" has no error channels.",
             zn_server_transaction_name(id));
    return ZN_TRANS_CLOSE;
  }
  return zn_server_report_error(t, log, es, id);
}

int zn_server_report_error(transact_t* t, log_object* log, u64 es, u32 id) {
  zn_trans_log_error_stack(log, es);
  const zn_server_transaction* row = zn_server_transaction_row(id);
  HX_ASSERT(row != nullptr, "Unknown transaction id %u.", id);
  if (!row) return ZN_TRANS_CLOSE;
  if (row->error_code_channel == row->error_text_channel) {
    u64 step = zn_trans_write_error(t, row->error_code_channel, es);
    if (!step) step = tr_send_eot(t);
    if (!step) step = tr_wait_eot(t);
    if (!step) step = tr_end(t);
    if (!step) return ZN_TRANS_DONE;
    log_errstack(log, LOG_ERROR, nullptr, nullptr, 0, step);
    es_free(step);
    return ZN_TRANS_CLOSE;
  }
  int result = ZN_TRANS_DONE;
  const char* raised = hx_ex_try([&] {
    zn_trans_send_error_x(t, es, row->error_code_channel, row->error_text_channel);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    tr_end_x(t);
  });
  if (raised) {
    if (raised != TR_ERROR) _exrai(raised);
    result = ZN_TRANS_CLOSE;
  }
  return result;
}

// ------------------------------------------------------------------ terminating connections

u64 zn_server_terminate_connection(zn_server* server, u64 connection_id) {
  zn_server_check(server);
  HX_ASSERT(connection_id != 0, "No connection identifier supplied.");
  bool found = false;
  hx_mutex_lock(&server->mutex);
  if (zn_connection* first = server->connections) {
    zn_connection* c = first;
    do {
      if (zn_connection_get_id(c) == connection_id) {
        zn_connection_terminate(c, ZN_SERVER_TERMINATE_SECONDS);
        found = true;
        break;
      }
      c = c->next;
    } while (c != first);
  }
  hx_mutex_unlock(&server->mutex);
  if (found) return 0;
  return es_create(ZN_ERROR_INVALID_ARGUMENT, "Connection identifier [%lu] not found.",
                   static_cast<unsigned long>(connection_id));
}

void zn_server_terminate_other_connections(zn_server* server, u64 connection_id) {
  zn_server_check(server);
  hx_mutex_lock(&server->mutex);
  if (zn_connection* first = server->connections) {
    zn_connection* c = first;
    do {
      if (zn_connection_get_id(c) != connection_id)
        zn_connection_terminate(c, ZN_SERVER_TERMINATE_SECONDS);
      c = c->next;
    } while (c != first);
  }
  hx_mutex_unlock(&server->mutex);
}

// ------------------------------------------------------------------ time-outs

void zn_server_set_clock(zn_server_clock_fn fn) { g_clock.store(fn); }

u64 zn_server_now_ms() {
  const zn_server_clock_fn fn = g_clock.load();
  return fn != nullptr ? fn() : dt_monotonic_ms();
}

void zn_server_tick() {
  {
    std::lock_guard<std::mutex> lock(g_tick_mutex);
    g_ticks++;
  }
  g_tick.notify_all();
}

u32 zn_server_sweep(zn_server* server) {
  zn_server_check(server);
  const u64 now = zn_server_now_ms();
  u32 dropped = 0;
  hx_mutex_lock(&server->mutex);
  if (zn_connection* first = server->connections) {
    zn_connection* c = first;
    do {
      if (c->limit_at_ms != 0 && !c->timed_out && now >= c->limit_at_ms) {
        c->timed_out = true;
        // The read the connection's thread waits in ends at once.
        cs_set_timeout(tr_get_cs(c->transaction), 0);
        dropped++;
      }
      c = c->next;
    } while (c != first);
  }
  hx_mutex_unlock(&server->mutex);
  return dropped;
}

// ------------------------------------------------------------------ the connection loop

void zn_server_write_exhausted(cs_t* cs) {
  static const char kLine[] = "ZNIP-EXHAUSTED\r\n";
  if (cs_write(cs, kLine, static_cast<i64>(sizeof kLine - 1))) cs_flush(cs);
}

void zn_server_connection_handler(server* parameters, cs_t* cs, log_object* log) {
  auto* s = static_cast<zn_server*>(parameters->context);
  zn_server_check(s);
  // Listed from the accept on, so that the sweep sees it in the greeting.
  zn_connection* c = zn_connection_create(cs);
  transact_t* t = c->transaction;
  // Before Authenticate a client needs only the greeting and the session
  // set-up (texts of 64 KiB at most): it may not make the server hold more
  // than the smallest parcel memory, however many such clients come.
  tr_set_parcel_memory_limit(t, PARCEL_MEMORY_MINIMUM);
  zn_server_add_connection(s, c);
  // A client holds a slot from its accept on: until it has authenticated,
  // it keeps it for the master's time-out at most.
  if (s->config && s->config->master.timeout_millisecs_value != 0)
    arm_login(s, c, s->config->master.timeout_millisecs_value);
  bool lost = false;
  if (zn_trans_interactive_server(cs, log) == 0) {
    int result = ZN_TRANS_CLOSE;
    bool registered = false;
    const char* raised = nullptr;
    try {
      raised = hx_ex_try([&] {
        if (tr_has_error(t)) _exrai(TR_ERROR);
        u64 es = zn_connection_observe_register(c);
        registered = true;
        if (es) {
          log_errstack(log, LOG_ERROR, nullptr, nullptr, 0, es);
          es_free(es);
        }
        result = serve(s, c, log);
      });
    } catch (const std::exception& e) {
      log_line(log, LOG_SEVERE, "Unexpected failure in transaction '%s': %s",
               zn_server_transaction_name(c->type), e.what());
      result = ZN_TRANS_CLOSE;
    }
    if (raised == TR_ERROR) {
      lost = true;
      u64 es = zn_trans_exception_error(t);
      zn_trans_log_error_stack(log, es);
      es_free(es);
      result = ZN_TRANS_CLOSE;
    } else if (raised) {
      log_line(log, LOG_SEVERE, "Unexpected exception in transaction '%s': %s",
               zn_server_transaction_name(c->type), raised);
      result = ZN_TRANS_CLOSE;
    }
    // A raise inside a half may leave the package reading ahead on its
    // receive thread: the connection's reads are this thread's again from
    // here.
    tr_receive_ahead_stop(t);
    // A raise inside a half leaves its child log behind.
    if (c->log) {
      log_destroy_child(c->log);
      c->log = nullptr;
    }
    result = release(s, c, log, !lost, registered, result);
    if (result == ZN_TRANS_CLOSE) log_line(log, LOG_SEVERE, "The connection was aborted.");
  }
  zn_server_remove_connection(s, c);
  zn_connection_destroy(c);
  if (!lost) {
    if (u64 es = cs_read_error(cs)) {
      log_line(log, LOG_SEVERE, "Error reading connection to client (cs_read_error). %s",
               es_text(es, ES_LAYOUT_LINE));
      es_free(es);
    }
    if (u64 es = cs_write_error(cs)) {
      log_line(log, LOG_SEVERE, "Error writing connection to client (cs_write_error). %s",
               es_text(es, ES_LAYOUT_LINE));
      es_free(es);
    }
  }
  log_flush(log);
  hx_network_log_printf(log, LOG_INFORMATION, "Disconnected.");
}

// ------------------------------------------------------------------ running

u64 zn_server_run(o_stream* initerr, o_stream* diag, const char* low_log_identifier,
                  zn_config* config, bool background, void* value,
                  const zn_server_bound_fn& on_bound) {
  zn_config_check(config);
  const zn_config_master& m = config->master;
  server* p = server_parameters_create();
  log_object* log = log_create(nullptr, low_log_identifier, diag);
  zn_server* s = zn_server_create(config, value, log);
  o_stream* own_initerr = initerr ? nullptr : os_create();

  p->name = "Zarnel";
  p->background = background;
  p->log = log;
  p->initerr = initerr ? initerr : own_initerr;
  p->diag = s;
  p->listen_ip = rope_create(m.listen_ip.c_str());
  p->server_ip = rope_create(m.server_ip.c_str());
  p->client_ip = rope_create(m.client_ip.c_str());
  p->port = m.port_value;
  p->port_timeout = m.port_retry_timeout_secs_value;
  p->hard_timeout_s = m.hard_termination_timeout_value;
  p->max_clients = m.max_clients_value;
  p->max_memory = m.memory_limit_value;
  p->server_dir = rope_create(m.server_dir.c_str());
  p->user = rope_create(m.user.c_str());
  p->group = rope_create(m.group.c_str());
  p->timeout_ms = m.timeout_millisecs_value;
  p->needs_superuser = m.needs_super_value != 0;
  p->connection = zn_server_connection_handler;
  p->set_memory = set_memory_limit;
  p->reject = zn_server_write_exhausted;
  p->context = s;
  s->on_bound = on_bound;
  p->periodic = periodic;
  s->parameters = p;

  log_set_level(log, LOG_FACILITY_FILE, level_of(m.log_file_severity));
  log_set_level(log, LOG_FACILITY_STREAM, level_of(m.log_stream_severity));
  log_set_level(log, LOG_FACILITY_LOW, level_of(m.log_system_severity));
  hx_network_log_set_level(level_of(m.network_log_severity));

  u64 es = 0;
  if (names_a_file(m.log_file)) {
    p->logfile = m.log_file.c_str();
    es = log_attach_file(log, m.log_file.c_str());
  }
  if (!es && names_a_file(m.pid_file)) p->pid_file = m.pid_file.c_str();
  if (!es) es = huge_pool_set_limit(m.huge_page_memory_limit_value);
  if (!es) {
    char version[ZN_VERSION_TEXT_SIZE];
    log_line(log, LOG_NOTICE, "%s %s", "Zarnel", zn_version_text(version));
    server_log_parameters(p);
    log_flush(log);
    es = server_start(p);
    if (s->sweeper != nullptr) {
      {
        std::lock_guard<std::mutex> lock(g_tick_mutex);
        s->sweeper_stop = true;
      }
      g_tick.notify_all();
      s->sweeper->join();
      delete s->sweeper;
      s->sweeper = nullptr;
    }
    zn_server_access_close_all(s->access);
    server_log_stopped(p);
  } else {
    zn_server_access_close_all(s->access);
  }
  log_flush(log);
  s->parameters = nullptr;
  server_destroy(p);
  zn_server_destroy(s);
  log_destroy(log);
  if (own_initerr) os_destroy(own_initerr);
  return es;
}
