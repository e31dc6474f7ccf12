// vexa-sim's flags. See sim_flags.h.
#include "tools/appliance/sim_flags.h"

#include <stdio.h>
#include <string.h>

#include "tools/appliance/vexa_sim.h"

namespace vexa {

namespace {

const char kUsage[] =
    "usage: vexa-sim [--config FILE] [--KEY VALUE | --KEY=VALUE]... [--port-file PATH]\n"
    "       vexa-sim --help | --version\n";
// The program's own version (--version).
const char kSimVersion[] = "1.0.0";

int usage(const char* why) {
  fprintf(stderr, "vexa-sim: %s\n", why);
  fprintf(stderr, "%s(vexa-sim --help lists every key)\n", kUsage);
  return 2;
}

// The keys' text comes from settings_help; the flags written out here are ones that never reach
// apply_setting.
int help() {
  printf("%s", kUsage);
  printf("Keys (also \"key = value\" lines of the --config file; dashes or underscores):\n");
  printf("%s", settings_help().c_str());
  printf(
      "  --port-file PATH     default (none)\n"
      "      file the listening port is written to once it listens\n"
      "  --config FILE        default (none)\n"
      "      settings file of \"key = value\" lines (dashes or underscores), applied\n"
      "      before the other flags\n"
      "  --version\n"
      "      the program's version\n");
  return 0;
}

}  // namespace

int read_program_flags(int argc, char** argv, Config* cfg, std::string* port_file) {
  std::string error;
  // Help is looked for in every place before anything is read, so it wins even where it stands as
  // another flag's value.
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return help();
  }
  // Version counts only as the sole argument; beside others, --version goes through the loop below
  // like a key.
  if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
    printf("vexa-sim %s\n", kSimVersion);
    return 0;
  }
  // A pass of its own, so that flags override the file even when they stand before it. The bound
  // keeps argv[i + 1] valid; a --config with nothing after it is refused in the next loop.
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "--config") == 0 && !load_config_file(argv[i + 1], cfg, &error)) {
      return usage(error.c_str());
    }
  }
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) return usage(("unexpected argument " + arg).c_str());
    arg = arg.substr(2);
    std::string value;
    // The first '=' splits, so --key=a=b gives key the value a=b.
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, leading dashes included.
      value = argv[++i];
    } else {
      return usage(("no value for --" + arg).c_str());
    }
    // Only the key is changed; dashes in the value stay.
    for (char& ch : arg) {
      if (ch == '-') ch = '_';
    }
    // Skipped only here, once its value has been stepped over.
    if (arg == "config") continue;
    if (arg == "port_file") {
      *port_file = value;
      continue;
    }
    if (arg == "user") {
      fprintf(stderr,
              "vexa-sim: warning: a password on the command line is visible to every user "
              "in the process list; use --users-file FILE (mode 600) instead\n");
    }
    if (!apply_setting(arg, value, cfg, &error)) return usage(error.c_str());
  }
  return kFlagsGoOn;
}

}  // namespace vexa
