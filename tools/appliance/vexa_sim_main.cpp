// vexa-sim: the appliance simulator's program.
//
//   vexa-sim [--config FILE] [--KEY VALUE | --KEY=VALUE]... [--port-file PATH]
//
// KEY is any setting of the configuration file (bind, port, tls_dir,
// mi_version, ost_version, server, user, require_auth, lsu, server_config,
// dm_port, dm_root, max_connections, interface, server_id, extra_server,
// silent, fault), dashes or
// underscores alike; flags apply after the file. With --port 0 a free port
// is chosen; the port in use is printed ("listening on HOST:PORT") and
// written to the port file. With a dm_root the data-mover service runs too,
// on dm_port (0: a free port, printed as "data mover listening on HOST:PORT"
// before the message service's line, and reported at image create and
// open).
// SIGTERM or SIGINT stops the service and ends the program with status 0.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>

#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/xcomm.h"
#include "tools/appliance/sim_datamover.h"
#include "tools/appliance/vexa_sim.h"

namespace {

int usage(const char* why) {
  fprintf(stderr, "vexa-sim: %s\n", why);
  fprintf(stderr, "usage: vexa-sim [--config FILE] [--KEY VALUE]... [--port-file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vexa::Config cfg;
  std::string port_file;
  std::string error;
  // The configuration file first, whatever its place among the flags.
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "--config") == 0 &&
        !vexa::load_config_file(argv[i + 1], &cfg, &error)) {
      return usage(error.c_str());
    }
  }
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) return usage(("unexpected argument " + arg).c_str());
    arg = arg.substr(2);
    std::string value;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage(("no value for --" + arg).c_str());
    }
    for (char& ch : arg) {
      if (ch == '-') ch = '_';
    }
    if (arg == "config") continue;
    if (arg == "port_file") {
      port_file = value;
      continue;
    }
    if (!vexa::apply_setting(arg, value, &cfg, &error)) return usage(error.c_str());
  }

  // Signals are taken by sigwait below, never by a handler: block them
  // before the service thread exists so that it inherits the mask.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  xcomm_set_retry_unit_ms(50);
  // Replies go out in two writes (header, payload): without this each
  // exchange would wait for the peer's delayed acknowledgement.
  int one = 1;
  dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));

  vexa::DmService* dm = nullptr;
  if (!cfg.dm_root.empty()) {
    vexa::DmConfig dc;
    dc.bind_host = cfg.bind_host;
    dc.port = cfg.dm_port;
    dc.root = cfg.dm_root;
    dc.tls_dir = cfg.tls_dir;
    int err = 0;
    dm = vexa::dm_service_start(dc, &err);
    if (dm == nullptr) {
      fprintf(stderr, "vexa-sim: cannot start the data mover on %s:%d (%s)\n",
              cfg.bind_host.c_str(), cfg.dm_port, dm_strerror(err));
      return 1;
    }
    cfg.dm_port = dm->port();
    printf("vexa-sim: data mover listening on %s:%u\n", cfg.bind_host.c_str(), dm->port());
  }

  vexa::Service service(cfg);
  int rc = service.start();
  if (rc != 0) {
    fprintf(stderr, "vexa-sim: cannot listen on %s:%d (%s)\n", cfg.bind_host.c_str(),
            cfg.port, dm_strerror(rc));
    if (dm != nullptr) vexa::dm_service_stop(dm);
    return 1;
  }
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << service.port() << "\n";
    }
    rename(tmp.c_str(), port_file.c_str());
  }
  printf("vexa-sim: listening on %s:%u\n", cfg.bind_host.c_str(), service.port());
  fflush(stdout);

  int sig = 0;
  sigwait(&stop_set, &sig);
  service.stop();
  if (dm != nullptr) vexa::dm_service_stop(dm);
  printf("vexa-sim: stopped by signal %d\n", sig);
  return 0;
}
