// korvane-host's commands: what a command works on, and the one table
// that names them. Each command is a file of its own (host_NAME.cpp); the
// shared prologue (arguments: host_args.h; loading the plug-in, init, the
// open of the server: host_plugin.h) runs before it, and the image calls
// they share are in host_images.h.
//
// A command returns the program's exit status: 0 when everything
// succeeded, 1 otherwise.
#ifndef KORVANE_TOOLS_HOST_HOST_COMMANDS_H_
#define KORVANE_TOOLS_HOST_HOST_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "stspi.h"
#include "tools/host/host_images.h"

namespace korvane_host {

// What a command works on. Names are checked to fit the host's records
// before the plug-in is loaded (host_args.cpp).
struct Command {
  std::string name;            // the command's word (CommandSpec::name)
  std::string lsu;             // LSU name
  std::string image;           // image basename (not for list)
  std::string date;            // image date; "" for a backup: now, in epoch seconds;
                               // "" for restore and delete: the newest of the basename
  uint64_t io_size = 1 << 20;  // bytes per write or read call
  bool quiet = false;          // -q: no progress lines
  // backup: the input (open), its name as shown, its size (0: unknown).
  int input_fd = -1;
  std::string input_name;
  uint64_t input_size = 0;
  // restore: -o as given ("-": standard output); the output (open), its
  // name as shown; for a regular-file target the temporary it is written
  // to (renamed over the target only once the image was read whole; a
  // failure removes it and leaves the target as it was); --force to
  // replace an existing regular file.
  std::string output = "-";
  int output_fd = -1;
  std::string output_name;
  std::string output_temp;
  bool force = false;
  // copy: the target's LSU and basename (the target keeps the date).
  std::string to_lsu;
  std::string to_image;
  // backup, synth or copy with --sim-control: the simulator's control port.
  bool control = false;
  std::string control_host;
  uint16_t control_port = 0;
  // synth: the sources, NAME[@DATE][:OFFSET:LENGTH] each (parse_synth_source).
  std::vector<std::string> from;
};

// What a command runs with, once the server is open.
struct Context {
  const stspi_api_t* api = nullptr;
  const Entries* entries = nullptr;        // the image entries of api's table
  const sts_session_t* session = nullptr;  // the host's session record
  stsp_server* server = nullptr;           // the open server; NULL: by name (server-info)
  std::string server_name;
};

// The options a command takes beyond --server and the credential.
enum CommandOption : unsigned {
  kTakesLsu = 1u << 0,      // --lsu, needed
  kTakesImage = 1u << 1,    // --image (needed) and --date
  kTakesOutput = 1u << 2,   // -o/--output
  kTakesControl = 1u << 3,  // --sim-control
  kTakesFrom = 1u << 4,     // --from, needed
  kTakesTo = 1u << 5,       // --to-lsu (needed) and --to-image
  kByName = 1u << 6,        // --by-name instead of an open and a credential
  kServerOnly = 1u << 7,    // --lsu, --image, --date, -o, --io-size, --sim-control refused
  kTakesInput = 1u << 8,    // a FILE word after the command ("-": standard input)
};

struct CommandSpec {
  const char* name;
  unsigned options;  // CommandOption bits
  // Before the plug-in is loaded (NULL: nothing): opens the command's
  // files, so that nothing is created on the appliance for a file that
  // cannot be read or written. Returns kGoOn, or the exit status.
  int (*prepare)(const char* argv0, Command* c);
  int (*run)(const Context& ctx, const Command& c);
  // After the plug-in is gone (NULL: nothing), with the exit status;
  // returns the status, failed where finishing failed.
  int (*finish)(const Command& c, int status);
};
constexpr int kGoOn = -1;

// The command named `word`, or NULL.
const CommandSpec* find_command(const std::string& word);
// The names of the commands taking every bit of `options`, in the table's
// order, joined with ", " (and the last with `last_joiner`).
std::string command_names(unsigned options, const char* last_joiner);

// The commands, one file each. Each runs on ctx.server, opened for it;
// run_server_info with ctx.server NULL asks by ctx.server_name instead
// (--by-name: no open, no credential).
int prepare_backup(const char* argv0, Command* c);          // host_backup.cpp
int run_backup(const Context& ctx, const Command& c);       // host_backup.cpp
int prepare_restore(const char* argv0, Command* c);         // host_restore.cpp
int run_restore(const Context& ctx, const Command& c);      // host_restore.cpp
int finish_restore(const Command& c, int status);           // host_restore.cpp
int run_list(const Context& ctx, const Command& c);         // host_list.cpp
int run_delete(const Context& ctx, const Command& c);       // host_delete.cpp
int run_server_info(const Context& ctx, const Command& c);  // host_server_info.cpp
int run_lsus(const Context& ctx, const Command& c);         // host_lsus.cpp
int run_synth(const Context& ctx, const Command& c);        // host_synth.cpp
int run_copy(const Context& ctx, const Command& c);         // host_copy.cpp

// ---- synth (host_synth.cpp): a new image of ranges of earlier ones.
struct SynthSource {
  std::string basename;
  std::string date;  // "": the newest image of basename
  bool has_range = false;
  uint64_t offset = 0;
  uint64_t length = 0;  // without a range: the whole image
};
// Parses NAME[@DATE][:OFFSET:LENGTH] (OFFSET and LENGTH in digits, LENGTH
// at least 1). False with *why set (the words after "--from ").
bool parse_synth_source(const std::string& text, SynthSource* out, std::string* why);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_COMMANDS_H_
