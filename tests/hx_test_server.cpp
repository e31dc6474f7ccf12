// hx-test-server: a generic server for tests, on loopback.
//
//   hx-test-server [--listen 127.0.0.1|::1] [--port-file PATH] [--mode echo|transact]
//                  [--max-clients N] [--pid-file PATH] [--log PATH]
//
// It starts the signal thread on its main thread first (so SIGINT and
// SIGTERM reach the orderly stop), listens on port 0 of the given address,
// writes the bound port once to the port file from its periodic function
// (a FIFO there lets the reader block until the port is known),
// and serves each connection by echoing lines (echo) or by echoing
// transactions as the transaction test peer does (transact). It stops on
// SIGINT or SIGTERM, or through server_stop on its PID file; the exit
// status is 0 after an orderly stop, 1 when the start failed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_server.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"

namespace {

std::string g_port_file;  // written once, then cleared
int g_diag = 0;

void write_port(server* s, u64) {
  if (g_port_file.empty()) return;
  u16 port = server_get_port(s);
  struct stat st;
  if (stat(g_port_file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A reader of a FIFO blocks until the port is known.
    FILE* f = std::fopen(g_port_file.c_str(), "w");
    if (f) {
      std::fprintf(f, "%u\n", port);
      std::fclose(f);
    }
    g_port_file.clear();
    return;
  }
  std::string tmp = g_port_file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "%u\n", port);
  std::fclose(f);
  // Readers see the whole number or nothing.
  std::rename(tmp.c_str(), g_port_file.c_str());
  g_port_file.clear();
}

void echo_lines(server*, cs_t* cs, log_object*) {
  rope* line = rope_create(nullptr);
  while (server_read_line(cs_get_input_stream(cs), line)) {
    rope_append_char(line, '\n');
    if (!cs_write(cs, rope_cstr(line), static_cast<i64>(rope_length(line))) || !cs_flush(cs)) break;
  }
  rope_destroy(line);
}

void echo_transactions(server*, cs_t* cs, log_object* log) {
  const char* id = hx_ex_try([&] {
    transact_t* t = tr_create(cs);
    tr_set_channel_count(t, 32);
    hx_test::TransactionPeer::echo_until_closed(t);
    tr_destroy(t);
  });
  if (id) log_printf(log, LOG_WARNING, nullptr, nullptr, 0, "Transaction peer ended: %s", id);
}

int usage() {
  std::fprintf(stderr,
               "usage: hx-test-server [--listen ADDR] [--port-file PATH] [--mode echo|transact]\n"
               "                      [--max-clients N] [--pid-file PATH] [--log PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1", mode = "echo", pid_file, log_path;
  unsigned long max_clients = 16;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--listen")
      listen = v;
    else if (a == "--port-file")
      g_port_file = v;
    else if (a == "--mode")
      mode = v;
    else if (a == "--max-clients")
      max_clients = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--pid-file")
      pid_file = v;
    else if (a == "--log")
      log_path = v;
    else
      return usage();
  }
  if (mode != "echo" && mode != "transact") return usage();
  ms_start_signal_thread();
  log_object* log = log_create(nullptr, nullptr, nullptr);
  if (!log_path.empty()) {
    u64 es = log_attach_file(log, log_path.c_str());
    if (es) {
      es_print(es);
      es_free(es);
      return 1;
    }
    log_set_level(log, LOG_FACILITY_FILE, LOG_DEBUG);
  }
  o_stream* initerr = os_create();
  server* s = server_parameters_create();
  s->name = "Test Server";
  s->log = log;
  s->initerr = initerr;
  s->diag = &g_diag;
  s->listen_ip = rope_create(listen.c_str());
  s->server_ip = rope_create("*");
  s->client_ip = rope_create("*");
  char cwd[4096];
  s->server_dir = rope_create(getcwd(cwd, sizeof cwd) ? cwd : "/");
  s->user = rope_create("*");
  s->group = rope_create("*");
  s->max_clients = static_cast<u32>(max_clients);
  s->timeout_ms = 30000;
  s->hard_timeout_s = 5;
  s->pid_file = pid_file.empty() ? nullptr : pid_file.c_str();
  s->connection = mode == "echo" ? echo_lines : echo_transactions;
  s->periodic = write_port;
  server_log_parameters(s);
  u64 es = server_start(s);
  server_log_stopped(s);
  if (es) {
    es_print(es);
    es_free(es);
  }
  server_destroy(s);
  os_destroy(initerr);
  log_destroy(log);
  return es ? 1 : 0;
}
