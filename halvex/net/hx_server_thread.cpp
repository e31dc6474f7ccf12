/*
 * Serves each connection on a thread of its own and reaps those threads from a single cleaner.
 * server_pool_add counts the client and starts client_main, which numbers it, lists it in running,
 * calls the connection function with the mutex released and then moves it to finished.
 * cleaner_main is woken through the condition, destroys the connection, joins the thread and
 * lowers the count. server_pool_stop sets the shutdown flag and joins the cleaner, which ends only
 * at a count of zero, so nothing may be added once a stop has begun.
 */
#include "halvex/net/hx_server_thread.h"

#include <algorithm>
#include <vector>

#include "halvex/disk/hx_io.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_cond.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_thread.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_server.h"

struct server_client {
  u32 mag1;  // SERVER_CLIENT_MAG1
  server_pool* pool;
  hx_thread* thread;  // set under the pool mutex before the thread runs
  server_connection_fn fn;
  cs_t* cs;
  u64 number;  // the connection's number
  u32 mag2;    // SERVER_CLIENT_MAG2
};

struct server_pool {
  u32 mag1;         // SERVER_POOL_MAG1
  hx_mutex* mutex;  // "server thread mutex"
  condition* cond;  // a client finished, or shutdown
  // Rises before a thread is created and falls after it is joined, so it also covers clients that
  // are in neither list.
  u32 active;       // client threads counted
  u64 counter;      // connections numbered so far
  std::vector<server_client*> running;
  std::vector<server_client*> finished;
  log_object* log;
  bool shutdown;
  server* srv;
  u64 hard_timeout_s;
  hx_thread* cleaner;  // "server_cleaner"
  u32 mag2;            // SERVER_POOL_MAG2
};

namespace {

void check_client(const server_client* c) {
  HX_GUARD_CHECK(c, SERVER_CLIENT_MAG1, SERVER_CLIENT_MAG2, "NULL server thread arg!",
                 "Server thread arg MAG1", "Server thread arg MAG2");
}

void check_pool(const server_pool* p) {
  HX_GUARD_CHECK(p, SERVER_POOL_MAG1, SERVER_POOL_MAG2, "NULL server thread!", "Server thread MAG1",
                 "Server thread MAG2");
}

void free_client(server_client* c) {
  c->mag1 = ~SERVER_CLIENT_MAG1;
  c->mag2 = ~SERVER_CLIENT_MAG2;
  delete c;
}

void client_main(void* arg) {
  auto* c = static_cast<server_client*>(arg);
  check_client(c);
  HX_ASSERT(c->fn != nullptr, "NULL connection function!");
  HX_ASSERT(c->cs != nullptr, "NULL client/server!");
  server_pool* p = c->pool;
  // Blocks until server_pool_add lets go of the mutex, so c->thread and the active count are
  // settled before this client shows up in a list.
  hx_mutex_lock(p->mutex);
  // Zero is skipped when the counter wraps, because it is the number a client has before it
  // registers: after 2^64 - 1 the next connection is 1.
  if (++p->counter == 0) p->counter = 1;
  c->number = p->counter;
  log_object* child = log_create_child(p->log, "[%lu]", static_cast<unsigned long>(c->number));
  rope* peer = cs_get_peer_text(c->cs);
  log_printf(child, LOG_INFORMATION, nullptr, nullptr, 0, "(%s) connected.", rope_cstr(peer));
  p->running.push_back(c);
  hx_mutex_unlock(p->mutex);

  c->fn(p->srv, c->cs, child);

  hx_mutex_lock(p->mutex);
  auto it = std::find(p->running.begin(), p->running.end(), c);
  HX_ASSERT(it != p->running.end(), "Terminating thread not found!");
  if (it != p->running.end()) p->running.erase(it);
  // Hands the connection over: the cleaner may destroy c->cs as soon as the mutex is free, so
  // nothing after this reads c.
  p->finished.push_back(c);
  condition_broadcast(p->cond);
  hx_mutex_unlock(p->mutex);
  rope_destroy(peer);
  log_destroy_child(child);
}

// Sleeps until there is a client to reap, or a shutdown with no client left. With shutdown set and
// one connection still being served, active is 1 and finished is empty, so it waits on; the
// client's broadcast wakes it, the join brings active to 0 and the loop ends.
void cleaner_main(void* arg) {
  auto* p = static_cast<server_pool*>(arg);
  hx_mutex_lock(p->mutex);
  for (;;) {
    while (p->finished.empty() && !(p->shutdown && p->active == 0)) condition_wait(p->cond);
    while (!p->finished.empty()) {
      server_client* c = p->finished.front();
      p->finished.erase(p->finished.begin());
      u64 es = cs_destroy(c->cs);
      if (es) {
        log_printf(p->log, LOG_SEVERE, nullptr, nullptr, 0,
                   "[%lu] Error closing connection to client (cs_destroy). %s",
                   static_cast<unsigned long>(c->number), es_text(es, ES_LAYOUT_LINE));
        es_free(es);
      }
      // The thread has left the mutex for good once it is in `finished`;
      // join outside the lock so that it can finish its last steps.
      hx_thread* t = c->thread;
      hx_mutex_unlock(p->mutex);
      hx_thread_join(t);
      hx_mutex_lock(p->mutex);
      HX_ASSERT(p->active > 0, "Active thread count is 0.");
      --p->active;
      free_client(c);
    }
    if (p->shutdown && p->active == 0) break;
  }
  HX_ASSERT(p->finished.empty(), "Terminated thread array not empty!");
  HX_ASSERT(p->running.empty(), "Active threads.");
  hx_mutex_unlock(p->mutex);
}

}  // namespace

u64 server_pool_create(log_object* log, u64 hard_timeout_s, server* s, server_pool** out) {
  auto* p = new server_pool();
  p->mag1 = SERVER_POOL_MAG1;
  p->mag2 = SERVER_POOL_MAG2;
  p->mutex = hx_mutex_create("server thread mutex", false, HX_MUTEX_NO_LEVEL);
  p->cond = condition_create(p->mutex);
  p->active = 0;
  p->counter = 0;
  p->log = log;
  p->shutdown = false;
  p->srv = s;
  p->hard_timeout_s = hard_timeout_s;
  p->cleaner = nullptr;
  // Started last, since cleaner_main uses the mutex, the condition and the lists at once. On
  // failure no other thread has seen p, so it can be taken apart here.
  u64 es = hx_io_create_thread(log, 0, cleaner_main, p, "server_cleaner", &p->cleaner);
  if (es) {
    condition_destroy(p->cond);
    hx_mutex_destroy(p->mutex);
    delete p;
    *out = nullptr;
    return es;
  }
  *out = p;
  return 0;
}

u32 server_pool_active_count(server_pool* p) {
  check_pool(p);
  hx_mutex_lock(p->mutex);
  u32 n = p->active;
  hx_mutex_unlock(p->mutex);
  return n;
}

void server_pool_add(server_pool* p, cs_t* cs) {
  check_pool(p);
  HX_ASSERT(cs != nullptr, "NULL client/server!");
  auto* c = new server_client();
  c->mag1 = SERVER_CLIENT_MAG1;
  c->mag2 = SERVER_CLIENT_MAG2;
  c->pool = p;
  c->fn = p->srv->connection;
  c->cs = cs;
  c->number = 0;
  c->thread = nullptr;
  // The client counts as active before its thread runs, so that the
  // master's limit sees it at once and the cleaner cannot finish while a
  // started thread has not yet registered.
  hx_mutex_lock(p->mutex);
  ++p->active;
  u64 es = hx_io_create_thread(p->log, 0, client_main, c, "server_thread", &c->thread);
  // No thread will put this client into finished, so the count is taken back here; left raised, it
  // would keep the cleaner from ever ending.
  if (es) --p->active;
  hx_mutex_unlock(p->mutex);
  if (es) {
    log_errstack(p->log, LOG_SEVERE, nullptr, nullptr, 0, es);
    es_free(es);
    u64 es2 = cs_destroy(cs);
    if (es2) {
      log_printf(p->log, LOG_SEVERE, nullptr, nullptr, 0,
                 "Error closing TCP inbound connection (master %s).", server_program_word());
      es_free(es2);
    }
    free_client(c);
  }
}

void server_pool_stop(server_pool* p) {
  check_pool(p);
  HX_ASSERT(p->cleaner != nullptr, "No thread cleaner!");
  hx_mutex_lock(p->mutex);
  p->shutdown = true;
  // Only a terminating process puts a deadline on its clients; otherwise the stop waits as long as
  // they take. Holding the mutex keeps a listed client from moving to finished, and its connection
  // from being destroyed, during the loop.
  if (ms_is_terminating()) {
    for (server_client* c : p->running) {
      log_printf(p->log, LOG_WARNING, nullptr, nullptr, 0, "Terminating client.");
      cs_set_timeout(c->cs, static_cast<i64>(p->hard_timeout_s));
    }
  }
  condition_broadcast(p->cond);
  hx_mutex_unlock(p->mutex);
  // The mutex and condition are destroyed only after this join, because the cleaner uses them
  // until it returns; by then it has joined every client thread too.
  hx_thread_join(p->cleaner);
  condition_destroy(p->cond);
  hx_mutex_destroy(p->mutex);
  p->mag1 = ~SERVER_POOL_MAG1;
  p->mag2 = ~SERVER_POOL_MAG2;
  delete p;
}
