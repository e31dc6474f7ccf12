// The generic server: the skeleton of a daemon that accepts TCP connections
// and serves each on a thread of its own.
//
// server_start checks privileges and the PID file, binds the port (retrying
// while it is busy), optionally daemonises, locks the PID file, changes
// group and user, and then accepts connections until a termination signal:
// each connection is filtered by its local and remote address, limited in
// number, and handed to the connection function on a "server_thread"; a
// "server_cleaner" thread reaps finished ones. With max clients 0 each
// connection is served inline on the master thread.
//
// Signals: in the foreground server_start starts no signal thread; the
// program must have started it (ms_start_signal_thread) before any other
// thread, or SIGINT's default action ends the process without the orderly
// stop. In the background it is started after daemon(). Termination flags,
// signal masks, the working directory and the ids are process-wide and never
// reset: run one server_start per process.
//
// Stopping: a soft termination (SIGINT) or hard one (SIGTERM) ends the
// accept loop; every client still running gets a deadline of the hard
// time-out on its connection, and server_start returns once the last client
// thread was reaped.
//
// Privileges, after binding and the PID lock: changing the user is
// initgroups for that user, setgid, setuid; changing only the group is, as
// root, setgroups to the new group then setgid, otherwise setgid alone.
// Afterwards what changed is verified (real, effective and saved ids, the
// supplementary groups, and that uid 0 cannot be regained); a failure ends
// the start.
//
// Ownership: the record owns its ropes (listen IP, server IP, client IP,
// server dir, user, group; each may be set by the caller with rope_create
// and is freed by server_destroy). The log, initerr stream, diag and context
// are the caller's. Texts name, logfile and PID file are not copied.
#ifndef HALVEX_NET_HX_SERVER_H
#define HALVEX_NET_HX_SERVER_H

#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_types.h"

struct log_object;
struct o_stream;
struct i_stream;
struct file_object;
struct hx_socket_t;
struct cs_t;
struct server;
struct server_pool;

inline constexpr u32 SERVER_MAG1 = 0xc5f0033a;
inline constexpr u32 SERVER_MAG2 = 0x08fe3779;
// The longest line server_read_line accepts.
inline constexpr u64 SERVER_LINE_MAX = 65536;
// Severities of server_stop.
inline constexpr u32 SERVER_STOP_SOFT = 56;  // SIGINT
inline constexpr u32 SERVER_STOP_HARD = 89;  // SIGTERM

typedef void (*server_connection_fn)(server* s, cs_t* cs, log_object* log);
typedef void (*server_periodic_fn)(server* s, u64 accepted);
typedef void (*server_set_memory_fn)(u64 max_memory);
typedef void (*server_reject_fn)(cs_t* cs);

struct server {
  u32 mag1;                 // SERVER_MAG1
  bool background;          // daemonise at start
  const char* name;         // "Generic Server" by default
  log_object* log;          // where the server logs
  o_stream* initerr;        // start-up and stop messages for the operator
  void* diag;               // the application's diagnostic object
  rope* listen_ip;          // NULL or "*": any (dual-stack)
  rope* server_ip;          // filter of the local address a client reached
  rope* client_ip;          // filter of the client's address
  u64 port;                 // 0 to 65535; 0 lets the system choose
  u32 max_clients;          // concurrent client threads; 0 serves inline
  u32 high_watermark;       // most concurrent clients seen + 1
  u64 max_memory;           // for the set-memory function; all ones no limit
  rope* server_dir;         // working directory of the master
  const char* logfile;      // shown in the parameter listing
  const char* pid_file;     // NULL: none
  file_object* pid_handle;  // the locked PID file while held
  rope* user;               // "*" keeps the user
  rope* group;              // "*", a name, "#n", or "group(user)"
  bool needs_superuser;     // start only as root
  u64 port_timeout;         // seconds to retry a busy port
  hx_socket_t* listener;    // while running
  u64 timeout_ms;           // write time-out of accepted connections
  u64 hard_timeout_s;       // clients' deadline at termination
  server_connection_fn connection;
  server_periodic_fn periodic;  // at least once a second, or NULL
  server_set_memory_fn set_memory;
  server_reject_fn reject;
  void* context;      // the application's own data
  server_pool* pool;  // while running
  u32 mag2;           // SERVER_MAG2
};

server* server_parameters_create();
void server_check(const server* s);
// Starts and runs the master until it stops; errors end in "Error starting
// the server.".
u64 server_start(server* s);
void server_set_max_clients(server* s, u32 n);
// Releases a held PID file (deleting it) and frees the record.
void server_destroy(server* s);
// The running client threads (0 when not running).
u32 server_active_count(server* s);
// The bound port while listening (0 otherwise).
u16 server_get_port(const server* s);

// The lower-case server name of the program identity ("server").
const char* server_program_word();

void server_log(log_object* log, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void server_log_parameters(server* s);
void server_log_stopped(server* s);
void server_print_parameters(o_stream* out, server* s);

// Reads one line of an interactive text connection: printable ASCII kept,
// other bytes dropped, telnet IAC sequences skipped, blanks trimmed. False
// with the rope emptied at the end of the stream, or for a line longer than
// SERVER_LINE_MAX.
bool server_read_line(i_stream* in, rope* line);

// Test seam: the pause after a failed accept (ms_pause by default; NULL
// restores it). Set before server_start, in the process that runs it.
typedef u64 (*server_pause_fn)(u64 milliseconds);
void server_set_accept_pause(server_pause_fn fn);

struct server_stop_status {
  u64 problems;  // "S:" reports written
};
// The operator's STOP: finds the master's PID file (environment variables,
// then each name made absolute, under the home directory, and for root
// under /var/run/), and signals the PID in it, but only when that process
// holds the file's lock; then waits until that process has ended (an ended
// process its parent has not reaped yet counts as stopped). names is
// NULL-terminated.
void server_stop(o_stream* out, server_stop_status* status, const char* const* names,
                 const char* env, const char* env2, const char* display, u32 severity);

#endif
