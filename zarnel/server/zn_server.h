// The block-store server: its context, its start from a configuration, the
// per-connection loop that checks every request against the transaction
// table and the connection's state and hands it to its server half, the
// error replies of refused requests, and the operations that stop other
// connections.
//
// Running: zn_server_run builds the generic server (halvex/net/hx_server.h)
// from the configuration's master record and serves until a termination
// signal (SIGINT soft, SIGTERM hard). The termination flags are
// process-wide and never cleared: run one server per process, and start
// the signal thread (ms_start_signal_thread) first.
//
// Ownership: zn_server_create and zn_server_destroy in pairs; the context
// keeps the configuration it is given without owning it. Connection
// records are the loop's own.
//
// Thread safety: each connection runs on its own thread. The context's
// mutex ("zn_server mutex") guards only the list of connections; it is
// taken alone and briefly: a half that reads other connections (Status)
// copies what it needs under it and writes to its client afterwards. Everything else in the
// context is read-only after creation.
#ifndef ZARNEL_SERVER_ZN_SERVER_H
#define ZARNEL_SERVER_ZN_SERVER_H

#include <functional>
#include <string>
#include <thread>

#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_types.h"

struct cs_t;
struct log_object;
struct o_stream;
struct server;
struct transact_t;
struct zn_config;
struct zn_connection;
struct zn_server_access;

inline constexpr u32 ZN_SERVER_MAG1 = 0x5E7A0C11;
inline constexpr u32 ZN_SERVER_MAG2 = 0x9B34D0E7;

// The seconds a terminated connection keeps to finish.
inline constexpr i64 ZN_SERVER_TERMINATE_SECONDS = 30;

// Called once with the listening socket's port, from the generic server's
// periodic function, once the server listens.
using zn_server_bound_fn = std::function<void(u16 port)>;

struct zn_server {
  u32 mag1;                     // ZN_SERVER_MAG1 while alive
  void* value;                  // the caller's value, kept for it
  u32 start_time;               // packed date of creation
  zn_config* config;            // not owned; NULL for a context that only offers protocols
  hx_mutex mutex;               // "zn_server mutex": guards `connections`
  zn_server_access* access;     // owned: the stores the connections opened
  std::string difference_list;  // offered differencing protocols, comma-separated
  zn_connection* connections;   // first of the circular list, NULL when empty
  server* parameters;           // the generic server while zn_server_run runs it, else NULL
  zn_server_bound_fn on_bound;  // empty: no periodic function
  bool bound_reported;          // on_bound was called
  std::thread* sweeper;         // the time-out sweeper while zn_server_run serves, else NULL
  bool sweeper_stop;            // tells the sweeper to end (under the tick mutex)
  u32 mag2;                     // ZN_SERVER_MAG2 while alive
};

// ------------------------------------------------------------------ context

// A new context over the configuration (which must outlive it). Checks the
// order of the transaction table. `config` may be NULL for a context that
// only serves the protocol list (tests of the server halves); `log` may be
// NULL.
zn_server* zn_server_create(zn_config* config = nullptr, void* value = nullptr,
                            log_object* log = nullptr);
// Asserts "Server is NULL.", "Server MAG1.", "Server MAG2.".
void zn_server_check(const zn_server* server);
// REQUIRES: no connection is listed.
void zn_server_destroy(zn_server* server);
u32 zn_server_get_start_time(const zn_server* server);

// ------------------------------------------------------------------ running

// Runs the server the configuration's master record describes until it
// stops: root log on `diag` (may be NULL) with `low_log_identifier` naming
// the system-log destination (NULL: none), the generic server's parameters
// from the master record, the log thresholds, log file and PID file (the
// texts "None", any case, or empty: none), the huge-page limit; then serves.
// `initerr` (may be NULL) receives the operator's start and stop messages.
// `on_bound`, when given, is called once with the bound port. Returns the
// error stack of the start or of the run (0 after an orderly stop).
u64 zn_server_run(o_stream* initerr, o_stream* diag, const char* low_log_identifier,
                  zn_config* config, bool background, void* value,
                  const zn_server_bound_fn& on_bound = {});

// The generic server's connection function: the text greeting, then
// transactions until End, an abort or a lost connection.
void zn_server_connection_handler(server* parameters, cs_t* cs, log_object* log);
// Writes "ZNIP-EXHAUSTED\r" and a line feed (a client refused at the
// client limit); the generic server then closes the connection.
void zn_server_write_exhausted(cs_t* cs);

// ------------------------------------------------------------------ time-outs

// A connection's time-outs - the master's TimeoutMillisecs until the client
// has authenticated (from its accept, the text greeting included), and its
// IdleTimeoutSecs between transactions after that - run on the server's
// clock, and a sweep drops the connections past theirs: it marks each and
// gives its connection an immediate deadline, which ends the read the
// connection's thread waits in. While zn_server_run serves, a sweeper
// thread sweeps whenever the earliest time-out falls due on the server's
// clock (and at least once a second), and at once on zn_server_tick.

// Monotonic milliseconds.
using zn_server_clock_fn = u64 (*)();
// Seam for tests: the server's clock reads through `fn` (NULL: the
// monotonic clock). Process-wide; set it before the server starts.
void zn_server_set_clock(zn_server_clock_fn fn);
u64 zn_server_now_ms();
// Drops every listed connection whose time-out has passed on the server's
// clock; returns how many. Any thread; takes the server mutex.
u32 zn_server_sweep(zn_server* server);
// Wakes every running server's sweeper: after a test moved its clock.
void zn_server_tick();

// ------------------------------------------------------------------ error replies

// Reports a refused request on the row's error channels and ends the
// transaction: ZNP4Server and ZNP4Source get "Cancelled" on channel 0 with
// EOC, then EOT, the client's EOT and the end (result 0; 2 when one of
// these failed). Other rows: zn_server_report_error. A row without error
// channels cannot carry a reply: nothing is written and the result is 2
// (close the connection).
int zn_server_send_transaction_error(transact_t* t, log_object* log, u32 id, u64 es);
// Logs the stack, sends it (one record on a shared channel, else code and
// text), sends EOT, waits for the client's EOT (dropping the rest of its
// request) and ends the transaction. 0, or 2 when the transaction failed on
// the way (a record-form failure is logged). The stack stays the caller's.
// A transaction-package raise in the code-and-text form gives 2; any other
// raise passes on.
int zn_server_report_error(transact_t* t, log_object* log, u64 es, u32 id);

// ------------------------------------------------------------------ connections

// Lists and unlists a connection record under the server mutex (the loop
// does both for each of its connections).
void zn_server_add_connection(zn_server* server, zn_connection* c);
void zn_server_remove_connection(zn_server* server, zn_connection* c);

// ------------------------------------------------------------------ terminating connections

// Gives the listed connection with that number 30 seconds and sets its
// terminate flag. Error code 8 "Connection identifier [%lu] not found." when
// none has it. An id of 0 asserts "No connection identifier supplied.".
u64 zn_server_terminate_connection(zn_server* server, u64 connection_id);
// The same for every listed connection whose number differs from the id.
void zn_server_terminate_other_connections(zn_server* server, u64 connection_id);

#endif
