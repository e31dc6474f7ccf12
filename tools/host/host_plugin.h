// The plug-in as korvane-host holds it, and the calls every run makes
// around its command: load and init, claims, the open and close of the
// server with the user's credential, terminate. The second half of the
// prologue (host_args.h is the first).
//
// Every call's result is printed as "CALL = RC (TEXT)" (host_report.h).
#ifndef KORVANE_TOOLS_HOST_HOST_PLUGIN_H_
#define KORVANE_TOOLS_HOST_HOST_PLUGIN_H_

#include <string>
#include <vector>

#include "stspi.h"
#include "tools/host/host_commands.h"

namespace korvane_host {

struct Plugin {
  void* lib = nullptr;  // from dlopen
  stspi_api_t api{};    // the record stspi_init filled
  int (*claim)(const char*) = nullptr;
  int (*terminate)() = nullptr;
};

// Loads `path` with dlopen, as a host does, and calls stspi_init with
// `version`. Prints what it loads, the init's result and, with
// `whole_record`, the record (else the version it operates at); after
// 2060037, why the log directory refused. False when the load or init
// failed (exit status 1).
bool load_plugin(const std::string& path, sts_uint64_t version, bool whole_record, Plugin* p);
// Calls terminate, prints its result, and unloads the library. Returns
// terminate's code.
int unload_plugin(Plugin* p);

// The host's session record: its name and the log callback.
sts_session_t host_session();

// Claims each name and prints the result (host_claim.cpp). Returns the
// exit status.
int claim_servers(const Plugin& p, const std::vector<const char*>& names);

// Opens the server `name` with the credential of `user` and `password`
// (KORVANE_HOST_PASSWORD, when set, replaces it), runs `spec` on it when
// given and closes it again (host_open.cpp). Returns the exit status;
// kCredentialTooLong when the credential does not fit the host's record
// (said on standard error; nothing was opened).
int open_and_run(const Plugin& p, const char* name, const std::string& user, std::string password,
                 const CommandSpec* spec, Context ctx, const Command& c);
constexpr int kCredentialTooLong = 2;

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_PLUGIN_H_
