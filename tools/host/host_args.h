// korvane-host's arguments: the options, the command word and its checks,
// all settled before the plug-in is loaded, so that a refused argument
// reaches no appliance. The first half of the prologue every command runs
// over (host_plugin.h is the other).
#ifndef KORVANE_TOOLS_HOST_HOST_ARGS_H_
#define KORVANE_TOOLS_HOST_HOST_ARGS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "stspi.h"
#include "tools/host/host_commands.h"

namespace korvane_host {

struct Options {
  std::string plugin;                // the library to load
  sts_uint64_t version = 12;         // --interface-version: the version offered
  std::vector<const char*> servers;  // --server names, at most 16 (from argv)
  // The server to open and close again: --open NAME, or a command's
  // --server; NULL: none (claims only, or server-info --by-name).
  const char* open_name = nullptr;
  std::string user, password;  // the open's credential
  bool have_user = false, have_password = false;
  bool by_name = false;                  // server-info --by-name
  bool verbose = false;                  // -v: the plug-in's ENTER and EXIT lines too
  bool quiet = false;                    // -q: no progress lines
  const CommandSpec* command = nullptr;  // NULL: no command
  Command cmd;                           // what the command works on
};

// The program's own version (-V), not the interface version it offers.
constexpr char kHostVersion[] = "1.0.0";

// Reads and checks argv into *o (`default_plugin` when --plugin is not
// given). Returns kGoOn, or the exit status to end with: 0 after --help or
// --version (on standard output), 2 after a refusal or without any
// argument (the usage on standard error).
int parse_arguments(int argc, char** argv, const char* default_plugin, Options* o);

// Prints a refusal, `hint` under it, and where the arguments are listed,
// to standard error. Returns 2, the exit status of bad arguments.
int refuse(const char* argv0, const std::string& why, const char* hint = nullptr);

// The usage text, with the default plug-in's path.
void usage(FILE* to, const char* argv0, const char* default_plugin);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_ARGS_H_
