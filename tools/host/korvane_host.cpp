// korvane-host: the stand-in for the backup host.
//
// It loads a plug-in library by path with dlopen, exactly as a host does,
// calls stspi_init with the interface version asked for, prints the record
// it got back, claims storage-server names, or opens one and runs a
// command on it (the table in host_commands.h, one file a command), and
// terminates. Everything it learns it reads from the record and the table
// the plug-in filled; it links nothing of the plug-in.
//
// Every run is the same prologue: the arguments (host_args.h), the
// command's files, the plug-in loaded and initialised, the server opened
// (host_plugin.h); then the command, the close, terminate.
//
// Exit status: 0 when everything asked for succeeded, 1 when anything the
// plug-in answered failed (a refused claim, init or open included), 2 for
// arguments it refuses, 130 or 143 for a backup or restore that SIGINT or
// SIGTERM stopped (host_signals.h). A failure is shown in the host's words first (the
// code's text), then the plug-in's own lines about it.
#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "tools/host/host_args.h"
#include "tools/host/host_commands.h"
#include "tools/host/host_plugin.h"
#include "tools/host/host_report.h"
#include "tools/host/host_signals.h"

int main(int argc, char** argv) {
  using namespace korvane_host;
  Options o;
  if (int rc = parse_arguments(argc, argv, KORVANE_DEFAULT_PLUGIN, &o); rc != kGoOn) return rc;
  const CommandSpec* spec = o.command;
  set_verbose(o.verbose);

  // Result lines and the progress lines on standard error keep their order
  // when both go to one pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A restore whose reader went away fails its write (EPIPE) and still
  // closes the image and the server, instead of dying mid-call.
  if (spec != nullptr) signal(SIGPIPE, SIG_IGN);
  if (spec != nullptr && spec->prepare != nullptr) {
    if (int rc = spec->prepare(argv[0], &o.cmd); rc != kGoOn) return rc;
  }

  Plugin plugin;
  if (!load_plugin(o.plugin, o.version, spec == nullptr, &plugin)) return 1;
  int status = spec == nullptr ? claim_servers(plugin, o.servers) : 0;
  Entries entries;
  std::string missing;
  const char* open_name = o.open_name;
  if (spec != nullptr && !image_entries(plugin.api, &entries, &missing)) {
    fprintf(out(), "the plug-in's table of version %" PRIu64 " offers no %s\n",
            plugin.api.spx_version, missing.c_str());
    open_name = nullptr;
    status = 1;
  }
  Context ctx;
  ctx.api = &plugin.api;
  ctx.entries = &entries;
  if (o.by_name) {
    const sts_session_t session = host_session();
    ctx.session = &session;
    ctx.server_name = o.servers[0];
    status = spec->run(ctx, o.cmd);
  }
  if (open_name != nullptr) {
    const int rc = open_and_run(plugin, open_name, o.user, o.password, spec, ctx, o.cmd);
    if (rc == kCredentialTooLong) {
      // Nothing was opened: the plug-in goes without a line of its own,
      // and a restore's file with it.
      plugin.terminate();
      dlclose(plugin.lib);
      if (spec != nullptr && spec->finish != nullptr) return spec->finish(o.cmd, rc);
      return rc;
    }
    status = std::max(status, rc);
  }
  if (unload_plugin(&plugin) != 0) status = 1;
  if (spec != nullptr && spec->finish != nullptr) status = spec->finish(o.cmd, status);
  // A transfer a signal stopped ends as the signal would have ended it,
  // once its image and files were put in order; one that finished anyway
  // keeps its success.
  if (stop_signal() != 0 && status != 0) status = stopped_status(stop_signal());
  return status;
}
