// vexa-sim: the appliance simulator's program.
//
//   vexa-sim [--config FILE] [--KEY VALUE | --KEY=VALUE]... [--port-file PATH]
//
// KEY is any setting of the configuration file (bind, port, tls_dir,
// mi_version, ost_version, server, user, users_file, require_auth, lsu,
// server_config, dm_port, dm_root, max_connections, idle_timeout, interface,
// server_id, extra_server, silent, fault, grant_flags, refuse_flags,
// control_port, control_port_file,
// test_hooks), dashes or
// underscores alike; flags apply after the file. With --port 0 a free port
// is chosen; the port in use is printed ("listening on HOST:PORT") and
// written to the port file. With a dm_root the data-mover service runs too,
// on dm_port (0: a free port, printed as "data mover listening on HOST:PORT"
// before the message service's line, and reported at image create and
// open).
// With control_port the read-only control port (sim_control.h) listens on
// a loopback address, printed as "control port listening on HOST:PORT"
// before the message service's line and written to control_port_file.
// SIGTERM or SIGINT stops the service and ends the program with status 0.
// --help lists every key with its default and meaning.
//
// VEXA_SIM_CRASH_AT=K in the environment (a kill campaign's tests set it;
// nothing else reads it) ends the program at its K-th mutating file
// operation, counted from the start, with the disk-structure crash seam's
// exit (status 86, the operation not done): a kill at an exact point of a
// store, a flush or the pools' open and recovery.
//
// With block_store (or a zn_port) the block store runs too (sim_blockstore.h),
// started first and printed as "block store listening on HOST:PORT"; with
// its default engine its pools (zn_dir/stores/) are made or opened before
// it listens, and at a clean stop closed with save, one line each
// ("pool ROOT: blobs=N input_bytes=N stored_bytes=N disk_bytes=N"). Then
// Halvex's signal thread takes SIGINT and SIGTERM and raises the soft or
// hard termination flag; the block-store server returns, and then the
// other services stop. The block-store server makes zn_dir the process's
// working directory, so every path of the configuration is made absolute
// before it starts.
//
// The program starts with no user (the library's built-in test user is not
// offered): every login is refused until --user NAME:PASSWORD (or a "user"
// line of the file) names one, and the program says so on standard error
// at start. --user on the command line puts a password where every user
// of the machine can read it (the process list): the program warns and
// points at --users-file, whose mode it checks. Start failures name the
// address or directory and the cause.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugin/xcomm/dm_option.h"
#include "halvex/disk/hx_crash_seam.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "plugin/xcomm/xcomm.h"
#include "tools/appliance/sim_blockstore.h"
#include "tools/appliance/sim_catalog.h"
#include "tools/appliance/sim_control.h"
#include "tools/appliance/sim_datamover.h"
#include "tools/appliance/sim_flags.h"
#include "tools/appliance/sim_image_store.h"
#include "tools/appliance/sim_malloc.h"
#include "tools/appliance/vexa_sim.h"

namespace {

// Why nothing could listen on host:port: the transport says only that the
// bind failed, so the program tries the same bind itself to name the cause.
std::string bind_failure(const std::string& host, int port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return "not a numeric IPv4 address";
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return strerror(errno);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  std::string why;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int e = errno;
    if (e == EADDRINUSE) {
      why = "address in use: another program listens there; pick another --bind 127.0.0.N";
    } else if (e == EADDRNOTAVAIL) {
      why = "address not available on this machine";
    } else if (e == EACCES) {
      why = "permission denied (ports below 1024 need root)";
    } else {
      why = strerror(e);
    }
  }
  close(s);
  return why;
}

// The data mover's root must be a directory the program can use.
std::string directory_problem(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return strerror(errno);
  return "";
}

// A path that names the same file after the working directory changed.
void make_absolute(std::string* path) {
  if (path->empty() || (*path)[0] == '/') return;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(*path, ec);
  if (!ec) *path = p.lexically_normal().string();
}

// The process, before any thread exists. Signals are taken by sigwait in
// main, never by a handler: they are blocked before the service thread
// exists so that it inherits the mask. With the block store, Halvex's
// signal thread takes them instead and raises the termination flags the
// block-store server watches; it too must exist before any other thread,
// and every path is made absolute first (the server changes the working
// directory).
void set_up_process(vexa::Config* cfg, std::string* port_file, sigset_t* stop_set) {
  // The library's low-level lines (an assertion's text among them) go to
  // the system log by default, where a test run never looks: a simulator
  // that aborts says why on its standard error. Notices stay in the log.
  low_log_set_writer([](int priority, const char* line) {
    if (priority <= LOG_WARNING)
      fprintf(stderr, "vexa-sim: %s\n", line);
    else
      syslog(LOG_USER | priority, "%s", line);
  });
  sigemptyset(stop_set);
  sigaddset(stop_set, SIGTERM);
  sigaddset(stop_set, SIGINT);
  if (cfg->zn.enabled) {
    for (std::string* p : {port_file, &cfg->zn.port_file, &cfg->zn.dir, &cfg->zn.file_root,
                           &cfg->dm_root, &cfg->tls_dir, &cfg->control.port_file}) {
      make_absolute(p);
    }
    ms_start_signal_thread();
  } else {
    pthread_sigmask(SIG_BLOCK, stop_set, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  xcomm_set_retry_unit_ms(50);
  // Replies go out in two writes (header, payload): without this each
  // exchange would wait for the peer's delayed acknowledgement.
  int one = 1;
  dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
}

// Arms the crash seam from VEXA_SIM_CRASH_AT, before any thread that does
// file I/O exists (the seam is armed only while none runs); nothing when it
// is unset. A value that is no positive number is refused, so that a
// campaign never believes it armed a seam that is not.
bool arm_crash_seam_from_environment() {
  const char* text = getenv("VEXA_SIM_CRASH_AT");
  if (text == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  const unsigned long long at = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || at == 0 || text[0] == '-') {
    fprintf(stderr, "vexa-sim: VEXA_SIM_CRASH_AT=%s is not a positive operation number\n", text);
    return false;
  }
  const hx_seam_plan plan{static_cast<u64>(at), HX_SEAM_EXIT, -1};
  hx_crash_seam_arm(&plan);
  return true;
}

// The image catalog in zn_dir, read before any service listens: with the
// local engine the pools outlive the process, and so must the images that
// name their BLOBs. NULL without one (another engine, or a private zn_dir
// removed at exit); false after saying why a damaged or unreadable one stops
// the program.
bool open_catalog(const vexa::Config& cfg, std::shared_ptr<vexa::Catalog>* out) {
  if (!cfg.zn.enabled || cfg.zn.engine != "local" || cfg.zn.dir.empty()) return true;
  // The block store makes zn_dir too, and refuses one open to others.
  if (mkdir(cfg.zn.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "vexa-sim: cannot make %s: %s\n", cfg.zn.dir.c_str(), strerror(errno));
    return false;
  }
  std::string error;
  std::unique_ptr<vexa::Catalog> c = vexa::Catalog::open(cfg.zn.dir, &error);
  if (c == nullptr) {
    fprintf(stderr, "vexa-sim: cannot read the image catalog %s\n", error.c_str());
    return false;
  }
  *out = std::move(c);
  return true;
}

// The block store; false after saying why it could not start.
bool start_block_store(const vexa::Config& cfg, std::unique_ptr<vexa::BlockStore>* zn) {
  std::string error;
  zn->reset(new vexa::BlockStore(cfg));
  if ((*zn)->prepare(&error) && (*zn)->start(&error)) return true;
  // A port the server could not bind: name the cause as for the others.
  std::string why =
      cfg.zn.port != 0 && (*zn)->bind_failed() ? bind_failure(cfg.bind_host, cfg.zn.port) : "";
  if (!why.empty()) {
    why = " (" + cfg.bind_host + ":" + std::to_string(cfg.zn.port) + ": " + why + ")";
  }
  fprintf(stderr, "vexa-sim: cannot start the block store: %s%s\n", error.c_str(), why.c_str());
  return false;
}

// The control port over the block store's engine (NULL without one) and
// the image store; false after saying why it could not start.
bool start_control(vexa::Config* cfg, vexa::SimEngine* engine,
                   const std::shared_ptr<vexa::ImageStore>& images, vexa::ControlServer* control) {
  std::string error;
  vexa::add_engine_requests(control, engine);
  cfg->counters = std::make_shared<vexa::MessageCounters>();
  vexa::add_image_requests(control, engine, images, cfg->counters);
  control->set_test_hooks(cfg->control.test_hooks);
  if (!control->start(cfg->bind_host, cfg->control.port, &error)) {
    fprintf(stderr, "vexa-sim: cannot start the control port: %s\n", error.c_str());
    return false;
  }
  if (!cfg->control.port_file.empty())
    vexa::write_port_file(cfg->control.port_file, control->port());
  printf("vexa-sim: control port listening on %s:%u\n", vexa::control_host(cfg->bind_host).c_str(),
         control->port());
  return true;
}

// The data-mover service over the image store, on cfg->dm_port (the port
// it took written back); NULL after saying why it could not start.
vexa::DmService* start_data_mover(vexa::Config* cfg,
                                  const std::shared_ptr<vexa::ImageStore>& images) {
  vexa::DmConfig dc;
  dc.bind_host = cfg->bind_host;
  dc.port = cfg->dm_port;
  dc.root = cfg->dm_root;
  dc.tls_dir = cfg->tls_dir;
  dc.images = images;
  int err = 0;
  vexa::DmService* dm = vexa::dm_service_start(dc, &err);
  if (dm == nullptr) {
    std::string why = directory_problem(cfg->dm_root);
    if (!why.empty()) {
      fprintf(stderr, "vexa-sim: cannot start the data mover: directory %s: %s\n",
              cfg->dm_root.c_str(), why.c_str());
    } else {
      why = err == XCOMM_ERR_BIND ? bind_failure(cfg->bind_host, cfg->dm_port) : "";
      fprintf(stderr, "vexa-sim: cannot start the data mover (directory %s) on %s:%d: %s%s(%s)\n",
              cfg->dm_root.c_str(), cfg->bind_host.c_str(), cfg->dm_port, why.c_str(),
              why.empty() ? "" : " ", dm_strerror(err));
    }
    return nullptr;
  }
  cfg->dm_port = dm->port();
  printf("vexa-sim: data mover listening on %s:%u\n", cfg->bind_host.c_str(), dm->port());
  return dm;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread or large block: a restore's memory then leaves the
  // process when the restore frees it (sim_malloc.h). Refused (a
  // sanitizer's allocator), the simulator runs on as before.
  vexa::apply_malloc_policy();
  vexa::Config cfg;
  cfg.users.clear();  // users only as asked for
  std::string port_file;
  std::string error;
  if (int rc = vexa::read_program_flags(argc, argv, &cfg, &port_file); rc != vexa::kFlagsGoOn)
    return rc;

  if (!arm_crash_seam_from_environment()) return 2;
  sigset_t stop_set;
  set_up_process(&cfg, &port_file, &stop_set);
  const bool block_store = cfg.zn.enabled;

  if (cfg.users.empty()) {
    fprintf(stderr,
            "vexa-sim: no users: every login will be refused; add --user NAME:PASSWORD "
            "or a users file\n");
  }

  std::shared_ptr<vexa::Catalog> catalog;
  if (!open_catalog(cfg, &catalog)) return 1;

  // The block store first: the other services stop after it returns.
  std::unique_ptr<vexa::BlockStore> zn;
  if (block_store && !start_block_store(cfg, &zn)) return 1;

  // One image store for the message service and the data mover; reads of
  // images written through the block store come from its engine.
  auto images = std::make_shared<vexa::ImageStore>(cfg.dm_root);
  images->set_engine(zn ? zn->engine() : nullptr);
  images->attach_catalog(catalog);
  cfg.image_store = images;
  cfg.catalog = catalog;

  // The control port reads the block store's engine: it starts after it
  // and stops before it.
  vexa::ControlServer control;
  if (cfg.control.enabled && !start_control(&cfg, zn ? zn->engine() : nullptr, images, &control)) {
    return 1;
  }

  vexa::DmService* dm = nullptr;
  if (!cfg.dm_root.empty()) {
    dm = start_data_mover(&cfg, images);
    if (dm == nullptr) {
      control.stop();
      return 1;
    }
  }

  vexa::Service service(cfg);
  int rc = service.start();
  if (rc != 0) {
    std::string why = rc == XCOMM_ERR_BIND ? bind_failure(cfg.bind_host, cfg.port) : "";
    fprintf(stderr, "vexa-sim: cannot listen on %s:%d: %s%s(%s)\n", cfg.bind_host.c_str(), cfg.port,
            why.c_str(), why.empty() ? "" : " ", dm_strerror(rc));
    if (dm != nullptr) vexa::dm_service_stop(dm);
    control.stop();
    return 1;
  }
  if (!port_file.empty()) vexa::write_port_file(port_file, service.port());
  // Where what the clients store lives, and what a restart keeps of it.
  if (block_store && cfg.zn.engine == "local") {
    printf(
        "vexa-sim: block-store pools on disk below %s: a restart on the same zn_dir keeps "
        "them%s\n",
        cfg.zn.dir.empty() ? "a private zn_dir" : cfg.zn.dir.c_str(),
        cfg.zn.dir.empty() ? " (this one is removed at exit)" : "");
  }
  if (catalog != nullptr) {
    printf("vexa-sim: images kept in %s: a restart keeps them (give it the same dm_root)\n",
           catalog->path().c_str());
  } else if (cfg.dm_root.empty()) {
    printf("vexa-sim: data kept in memory: a restart starts empty\n");
  } else {
    printf(
        "vexa-sim: data kept in memory, data-mover files in %s: a restart starts empty (the "
        "files stay, unknown to the next run)\n",
        cfg.dm_root.c_str());
  }
  printf("vexa-sim: listening on %s:%u\n", cfg.bind_host.c_str(), service.port());
  fflush(stdout);

  int sig = 0;
  int status = 0;
  if (zn) {
    // The block-store server returns once a termination flag is raised.
    if (zn->wait(&error) != 0) {
      fprintf(stderr, "vexa-sim: the block store stopped: %s\n", error.c_str());
      status = 1;
    }
    sig = ms_get_termination_signal();
  } else {
    sigwait(&stop_set, &sig);
  }
  service.stop();
  if (dm != nullptr) vexa::dm_service_stop(dm);
  // The data mover's last byte counts, now that it has stopped.
  if (!service.sync_catalog(&error)) {
    fprintf(stderr, "vexa-sim: image catalog not written: %s\n", error.c_str());
    status = 1;
  }
  control.stop();
  if (zn) {
    // Nothing reads the pools any more: they close with save, each saying
    // what it holds.
    std::vector<std::string> lines;
    if (!zn->close_pools(&lines, &error)) {
      fprintf(stderr, "vexa-sim: closing the block store's pools: %s\n", error.c_str());
      status = 1;
    }
    for (const std::string& line : lines) printf("vexa-sim: %s\n", line.c_str());
  }
  zn.reset();
  if (block_store) ms_stop_signal_thread();
  printf("vexa-sim: stopped by signal %d\n", sig);
  return status;
}
