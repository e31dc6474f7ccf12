// korvane-host: the stand-in for the backup host.
//
// It loads a plug-in library by path with dlopen, exactly as a host does,
// calls stspi_init with the interface version asked for, prints the record
// it got back, claims storage-server names, or opens one and runs an image
// command on it (backup, restore, list, delete: host_commands.h), and
// terminates. Everything it learns it reads from the record and the table
// the plug-in filled; it links nothing of the plug-in.
//
// Exit status: 0 when everything asked for succeeded, 1 when anything the
// plug-in answered failed (a refused claim, init or open included), 2 for
// arguments it refuses. A failure is shown in the host's words first (the
// code's text), then the plug-in's own lines about it.
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stspi.h"
#include "tools/host/host_commands.h"
#include "tools/host/host_parse.h"
#include "tools/host/host_report.h"

namespace {

// The directory the plug-in's log lives in; a process that cannot write it
// is refused at stspi_init with 2060037.
constexpr char kLogDir[] = "/var/log/ostlog/client/";

int Refuse(const char* argv0, const std::string& why, const char* hint = nullptr) {
  fprintf(stderr, "%s: %s\n", argv0, why.c_str());
  if (hint != nullptr) fprintf(stderr, "  %s\n", hint);
  fprintf(stderr, "  (%s --help lists the arguments)\n", argv0);
  return 2;
}

void Usage(const char* argv0) {
  fprintf(stderr,
          "usage: %s [--plugin PATH] [--version N] [--server NAME]...\n"
          "       %s [--plugin PATH] [--version N] COMMAND --server NAME --user NAME ...\n"
          "  --plugin PATH   plug-in library to load (default: %s)\n"
          "  --version N     interface version the host offers (default 12)\n"
          "  --server NAME   storage-server name to claim (repeatable;\n"
          "                  default Korvane:srv1:host1 when there is no --open);\n"
          "                  with a COMMAND: the one server to open\n"
          "  --open NAME     storage-server name to open and close again\n"
          "  --user NAME     user of the open's credential (the password is\n"
          "                  read from KORVANE_HOST_PASSWORD, else --password)\n"
          "  --password TEXT password of the open's credential (visible to every\n"
          "                  user in the process list: prefer KORVANE_HOST_PASSWORD)\n"
          "Commands (each opens --server with the credential and closes it again):\n"
          "  backup FILE|- --server S --lsu L --image NAME [--date D]\n"
          "                  copies FILE (-: standard input) into a new image;\n"
          "                  the date defaults to now in epoch seconds (ten digits)\n"
          "  restore --server S --lsu L --image NAME [--date D] [-o FILE|-]\n"
          "                  reads the image to FILE (default -: standard output);\n"
          "                  without --date the newest image of NAME\n"
          "  list --server S --lsu L       the LSU's images\n"
          "  server-info --server S [--by-name]\n"
          "                  the server's properties, through the opened server, or\n"
          "                  with --by-name by its name alone (no open, no --user)\n"
          "  lsus --server S               the server's LSUs with their properties\n"
          "  delete --server S --lsu L --image NAME [--date D]\n"
          "                  deletes the image (without --date the newest of NAME)\n"
          "  synth --server S --lsu L --image NEW [--date D]\n"
          "        --from NAME[@DATE][:OFFSET:LENGTH]...\n"
          "                  a new image of ranges of earlier ones (include in image),\n"
          "                  one after the other; without a range the whole image,\n"
          "                  without @DATE the newest of NAME\n"
          "  copy --server S --lsu L --image NAME [--date D] --to-lsu L2 [--to-image N2]\n"
          "                  optimised duplication: the appliance copies the image\n"
          "                  (without --date the newest of NAME) to a new image of\n"
          "                  the same date, in --io-size copy extents\n"
          "  --io-size N     bytes per write or read call: digits, optionally K or M\n"
          "                  (default 1M, at most 64M)\n"
          "  --sim-control HOST:PORT  (backup) vexa-sim's control port: the backup\n"
          "                  ends with the bytes sent, the logical bytes and the new\n"
          "                  unique bytes the simulator counted; (synth, copy) the\n"
          "                  image data the appliance received for the target and the\n"
          "                  message bytes\n"
          "Progress goes to standard error; result lines to standard output, or to\n"
          "standard error when a restore writes the image there.\n"
          "Only the first 32 bytes of a password count: the login digest takes\n"
          "exactly those, as the appliance does.\n"
          "Server names: Korvane:SERVER:HOST or Korvane_SERVER_HOST; the plug-in\n"
          "dials port 10002 of HOST.\n"
          "Exit status: 0 all succeeded, 1 something failed, 2 bad arguments.\n",
          argv0, argv0, KORVANE_DEFAULT_PLUGIN);
}

bool IsCommand(const std::string& word) {
  return word == "backup" || word == "restore" || word == "list" || word == "delete" ||
         word == "server-info" || word == "lsus" || word == "synth" || word == "copy";
}

// The credential record of an open: user and password, each NUL-ended.
bool MakeCredential(const std::string& user, const std::string& password, sts_cred_t* cred) {
  memset(cred, 0, sizeof(*cred));
  if (user.size() + password.size() + 2 > sizeof(cred->cr_data)) return false;
  cred->cr_len = static_cast<sts_uint32_t>(user.size() + password.size() + 2);
  memcpy(cred->cr_data, user.data(), user.size());
  memcpy(cred->cr_data + user.size() + 1, password.data(), password.size());
  return true;
}

// A text field of a host record holds at most size - 1 bytes and its NUL.
const char* TooLong(const std::string& text, size_t size) {
  return text.size() >= size ? "too long" : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using korvane_host::out;
  using korvane_host::result_line;
  std::string plugin = KORVANE_DEFAULT_PLUGIN;
  sts_uint64_t version = 12;
  const char* servers[16];
  int nservers = 0;
  const char* open_name = nullptr;
  std::string user;
  std::string password;
  bool have_user = false, have_password = false;
  korvane_host::Command cmd;
  bool have_lsu = false, have_image = false, have_date = false, have_output = false;
  bool have_io_size = false;
  bool by_name = false;
  bool have_to_lsu = false, have_to_image = false;
  std::string output = "-";
  static const option kOptions[] = {{"plugin", required_argument, nullptr, 'p'},
                                    {"version", required_argument, nullptr, 'v'},
                                    {"server", required_argument, nullptr, 's'},
                                    {"open", required_argument, nullptr, 'O'},
                                    {"user", required_argument, nullptr, 'u'},
                                    {"password", required_argument, nullptr, 'w'},
                                    {"lsu", required_argument, nullptr, 'l'},
                                    {"image", required_argument, nullptr, 'i'},
                                    {"date", required_argument, nullptr, 'd'},
                                    {"output", required_argument, nullptr, 'o'},
                                    {"io-size", required_argument, nullptr, 'z'},
                                    {"sim-control", required_argument, nullptr, 'c'},
                                    {"by-name", no_argument, nullptr, 'n'},
                                    {"from", required_argument, nullptr, 'F'},
                                    {"to-lsu", required_argument, nullptr, 'L'},
                                    {"to-image", required_argument, nullptr, 'I'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "p:v:s:o:u:w:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'p':
        plugin = optarg;
        break;
      case 'v': {
        char* end = nullptr;
        errno = 0;
        version = strtoull(optarg, &end, 10);
        if (optarg[0] < '0' || optarg[0] > '9' || *end != '\0' || errno != 0) {
          return Refuse(argv[0], std::string("--version wants a number, not \"") + optarg + "\"");
        }
        break;
      }
      case 's':
        if (nservers == 16) return Refuse(argv[0], "at most 16 --server names");
        servers[nservers++] = optarg;
        break;
      case 'O':
        open_name = optarg;
        break;
      case 'u':
        user = optarg;
        have_user = true;
        break;
      case 'w':
        password = optarg;
        have_password = true;
        fprintf(stderr,
                "%s: warning: --password is visible to every user in the process list; "
                "set KORVANE_HOST_PASSWORD instead\n",
                argv[0]);
        break;
      case 'l':
        cmd.lsu = optarg;
        have_lsu = true;
        break;
      case 'i':
        cmd.image = optarg;
        have_image = true;
        break;
      case 'd':
        cmd.date = optarg;
        have_date = true;
        break;
      case 'o':
        output = optarg;
        have_output = true;
        break;
      case 'z':
        if (!korvane_host::parse_io_size(optarg, &cmd.io_size)) {
          return Refuse(argv[0], std::string("--io-size wants 1 byte to 64M (digits, optionally "
                                             "K or M), not \"") +
                                     optarg + "\"");
        }
        have_io_size = true;
        break;
      case 'c': {
        std::string why;
        if (!korvane_host::parse_host_port(optarg, &cmd.control_host, &cmd.control_port, &why)) {
          return Refuse(argv[0], std::string("--sim-control ") + why);
        }
        cmd.control = true;
        break;
      }
      case 'n':
        by_name = true;
        break;
      case 'F':
        cmd.from.push_back(optarg);
        break;
      case 'L':
        cmd.to_lsu = optarg;
        have_to_lsu = true;
        break;
      case 'I':
        cmd.to_image = optarg;
        have_to_image = true;
        break;
      case 'h':
        Usage(argv[0]);
        return 0;
      default:
        Usage(argv[0]);
        return 2;
    }
  }
  std::vector<std::string> words(argv + optind, argv + argc);
  if (!words.empty() && IsCommand(words[0])) {
    cmd.name = words[0];
    words.erase(words.begin());
    if (cmd.name == "backup") {
      if (words.empty()) {
        return Refuse(argv[0], "backup needs FILE (or - for standard input)");
      }
      cmd.input_name = words[0];
      words.erase(words.begin());
    }
  }
  if (!words.empty()) {
    return Refuse(argv[0], "unexpected argument \"" + words[0] + "\"");
  }
  const std::string& name = cmd.name;
  // The first option given that only the image commands take, `extra`
  // (named `extra_name`) checked after --sim-control; nullptr when none.
  auto stray_option = [&](bool extra, const char* extra_name) -> const char* {
    return have_lsu            ? "--lsu"
           : have_image        ? "--image"
           : have_date         ? "--date"
           : have_output       ? "-o/--output"
           : have_io_size      ? "--io-size"
           : cmd.control       ? "--sim-control"
           : extra             ? extra_name
           : have_to_lsu       ? "--to-lsu"
           : have_to_image     ? "--to-image"
           : !cmd.from.empty() ? "--from"
                               : nullptr;
  };
  if (name.empty()) {
    if (const char* stray = stray_option(by_name, "--by-name")) {
      return Refuse(argv[0], std::string(stray) +
                                 " only goes with a command (backup, restore, list, delete, "
                                 "synth, copy)");
    }
  } else if (name == "server-info") {
    const char* stray = stray_option(open_name != nullptr, "--open");
    if (stray != nullptr) return Refuse(argv[0], std::string(stray) + " does not go with " + name);
    if (nservers != 1) {
      return Refuse(argv[0], nservers == 0
                                 ? name + " needs --server NAME"
                                 : name + " takes one --server, not " + std::to_string(nservers));
    }
    if (by_name && (have_user || have_password)) {
      return Refuse(argv[0], "--by-name asks without a login: no --user or --password");
    }
    if (!by_name && !have_user) {
      return Refuse(argv[0], name + " needs --user, or --by-name",
                    "add --user NAME (the password from KORVANE_HOST_PASSWORD or --password)");
    }
  } else {
    if (by_name) return Refuse(argv[0], "--by-name only goes with server-info");
    if (open_name != nullptr) {
      return Refuse(argv[0], "--open does not go with " + name,
                    ("the command opens --server NAME itself"));
    }
    if (nservers != 1) {
      return Refuse(argv[0], nservers == 0
                                 ? name + " needs --server NAME"
                                 : name + " takes one --server, not " + std::to_string(nservers));
    }
    // lsus takes the server and the credential only (host_lsus.cpp).
    if (name == "lsus" &&
        (have_lsu || have_image || have_date || have_output || have_io_size || cmd.control)) {
      return Refuse(argv[0], "lsus takes only --server and the credential");
    }
    if (!have_lsu && name != "lsus") return Refuse(argv[0], name + " needs --lsu NAME");
    if (name == "list" && (have_image || have_date)) {
      return Refuse(argv[0],
                    std::string(have_image ? "--image" : "--date") + " does not go with list");
    }
    if (name != "list" && name != "lsus" && !have_image) {
      return Refuse(argv[0], name + " needs --image NAME");
    }
    if (have_output && name != "restore") {
      return Refuse(argv[0], "-o/--output only goes with restore");
    }
    if (cmd.control && name != "backup" && name != "synth" && name != "copy") {
      return Refuse(argv[0], "--sim-control only goes with backup, synth or copy");
    }
    if (name == "synth" && cmd.from.empty()) {
      return Refuse(argv[0], "synth needs --from NAME[@DATE][:OFFSET:LENGTH]");
    }
    if (name != "synth" && !cmd.from.empty()) {
      return Refuse(argv[0], "--from only goes with synth");
    }
    for (const std::string& from : cmd.from) {
      korvane_host::SynthSource src;
      std::string why;
      if (!korvane_host::parse_synth_source(from, &src, &why)) {
        return Refuse(argv[0], "--from " + why);
      }
      if (TooLong(src.basename, sizeof(sts_image_def_v10_t::img_basename)) ||
          TooLong(src.date, sizeof(sts_image_def_v10_t::img_date)) ||
          (cmd.control && from.find_first_of(" \t\n") != std::string::npos)) {
        return Refuse(argv[0], "--from names an image or date that does not fit: \"" + from + "\"");
      }
    }
    if ((have_to_lsu || have_to_image) && name != "copy") {
      return Refuse(argv[0],
                    std::string(have_to_lsu ? "--to-lsu" : "--to-image") + " only goes with copy");
    }
    if (name == "copy") {
      if (!have_to_lsu) return Refuse(argv[0], "copy needs --to-lsu NAME");
      if (!have_to_image) cmd.to_image = cmd.image;
      if (cmd.to_lsu.empty() || TooLong(cmd.to_lsu, sizeof(stsp_lsu_t::sl_lsu_name))) {
        return Refuse(argv[0], "--to-lsu wants 1 to " +
                                   std::to_string(sizeof(stsp_lsu_t::sl_lsu_name) - 1) +
                                   " bytes, not " + std::to_string(cmd.to_lsu.size()));
      }
      if (cmd.to_image.empty() ||
          TooLong(cmd.to_image, sizeof(sts_image_def_v10_t::img_basename))) {
        return Refuse(argv[0], "--to-image wants 1 to " +
                                   std::to_string(sizeof(sts_image_def_v10_t::img_basename) - 1) +
                                   " bytes, not " + std::to_string(cmd.to_image.size()));
      }
      if (cmd.lsu == cmd.to_lsu && cmd.image == cmd.to_image) {
        return Refuse(argv[0],
                      "copy onto its own source: give --to-lsu or --to-image another name");
      }
    }
    if (!have_user) {
      return Refuse(argv[0], name + " needs --user",
                    "add --user NAME (the password from KORVANE_HOST_PASSWORD or --password)");
    }
    // Names must fit the host's records whole: a name cut to fit would
    // name another LSU or image.
    if ((cmd.lsu.empty() && name != "lsus") || TooLong(cmd.lsu, sizeof(stsp_lsu_t::sl_lsu_name))) {
      return Refuse(argv[0], "--lsu wants 1 to " +
                                 std::to_string(sizeof(stsp_lsu_t::sl_lsu_name) - 1) +
                                 " bytes, not " + std::to_string(cmd.lsu.size()));
    }
    if (have_image &&
        (cmd.image.empty() || TooLong(cmd.image, sizeof(sts_image_def_v10_t::img_basename)))) {
      return Refuse(argv[0], "--image wants 1 to " +
                                 std::to_string(sizeof(sts_image_def_v10_t::img_basename) - 1) +
                                 " bytes, not " + std::to_string(cmd.image.size()));
    }
    if (have_date &&
        (cmd.date.empty() || TooLong(cmd.date, sizeof(sts_image_def_v10_t::img_date)))) {
      return Refuse(argv[0], "--date wants 1 to " +
                                 std::to_string(sizeof(sts_image_def_v10_t::img_date) - 1) +
                                 " bytes, not " + std::to_string(cmd.date.size()));
    }
    // The image words of the simulator's control line are separated by
    // spaces.
    if (cmd.control && (cmd.lsu.find_first_of(" \t\n") != std::string::npos ||
                        cmd.to_lsu.find_first_of(" \t\n") != std::string::npos ||
                        cmd.to_image.find_first_of(" \t\n") != std::string::npos ||
                        cmd.image.find_first_of(" \t\n") != std::string::npos ||
                        cmd.date.find_first_of(" \t\n") != std::string::npos)) {
      return Refuse(argv[0], "--sim-control cannot name an LSU, image or date with blanks");
    }
  }
  if (open_name != nullptr && !have_user) {
    return Refuse(argv[0], "--open needs --user",
                  "add --user NAME (the password from KORVANE_HOST_PASSWORD or --password)");
  }
  if (open_name == nullptr && name.empty() && (have_user || have_password)) {
    return Refuse(argv[0], "--user and --password only go with --open NAME or a command");
  }
  // The default claim only when nothing else was asked for: an open does
  // not print a claim the user did not ask for.
  if (nservers == 0 && open_name == nullptr) servers[nservers++] = "Korvane:srv1:host1";
  if (!name.empty() && !by_name) open_name = servers[0];

  // Result lines and the progress lines on standard error keep their order
  // when both go to one pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A restore whose reader went away fails its write (EPIPE) and still
  // closes the image and the server, instead of dying mid-call.
  if (!name.empty()) signal(SIGPIPE, SIG_IGN);

  // The command's input and output first: nothing is created on the
  // appliance for a file that cannot be read or written.
  if (name == "backup") {
    if (cmd.input_name == "-") {
      cmd.input_fd = STDIN_FILENO;
      cmd.input_name = "standard input";
    } else {
      cmd.input_fd = open(cmd.input_name.c_str(), O_RDONLY | O_CLOEXEC);
      if (cmd.input_fd < 0) {
        fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], cmd.input_name.c_str(),
                strerror(errno));
        return 1;
      }
    }
    struct stat st;
    if (fstat(cmd.input_fd, &st) == 0 && S_ISREG(st.st_mode)) {
      cmd.input_size = static_cast<uint64_t>(st.st_size);
    }
  }
  bool remove_output = false;
  if (name == "restore") {
    if (output == "-") {
      if (isatty(STDOUT_FILENO)) {
        return Refuse(argv[0], "restore would write the image to a terminal",
                      "give -o FILE or send standard output elsewhere");
      }
      cmd.output_fd = STDOUT_FILENO;
      cmd.output_name = "standard output";
      // Standard output carries the image: every word goes to standard error.
      korvane_host::set_out(stderr);
    } else {
      cmd.output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (cmd.output_fd < 0) {
        fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], output.c_str(), strerror(errno));
        return 1;
      }
      cmd.output_name = output;
      remove_output = true;
    }
  }

  fprintf(out(), "loading %s\n", plugin.c_str());
  void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<stspi_init_fn>(dlsym(lib, "stspi_init"));
  if (init == nullptr) {
    fprintf(stderr, "no stspi_init in %s\n", plugin.c_str());
    return 1;
  }
  int* ismt = static_cast<int*>(dlsym(lib, "stspi_ismt"));

  stspi_api_t api;
  memset(&api, 0, sizeof(api));
  int rc = init(version, nullptr, &api);
  fprintf(out(), "stspi_init(masterVersion=%" PRIu64 ") = %d (%s)\n", version, rc,
          korvane_host::code_text(rc));
  if (name.empty()) {
    fprintf(out(), "  multi-threaded build : %s\n",
            ismt == nullptr ? "no (stspi_ismt not exported)"
                            : (*ismt ? "yes (stspi_ismt=1)" : "stspi_ismt=0"));
  }
  if (rc == 2060037 && !korvane_host::plugin_log_off()) {
    fprintf(out(),
            "  the plug-in cannot create or write its log directory %s (root's).\n"
            "  Either run as root, or set KORVANE_PLUGIN_LOG=disable to switch the log off\n"
            "  (that also silences the plug-in's own reason lines to the host).\n",
            kLogDir);
  }
  if (rc != 0) {
    dlclose(lib);
    return 1;
  }
  if (name.empty()) {
    printf("  Operating Version    : %" PRIu64 "\n", api.spx_version);
    printf("  API Table returned   : %" PRIu64 "\n", api.spx_table_version);
    printf("  Build Version        : %" PRIu64 ".%" PRIu64 "\n", api.spx_major_build,
           api.spx_minor_build);
    printf("  NPFX / Flags         : %u / 0x%08X\n", api.spx_npfx, api.spx_flags);
    printf("  Vendor Prefix        : %s\n", api.spx_prefix);
    printf("  Vendor Prefix Label  : %s\n", api.spx_prefix_label);
    printf("  Vendor Version       : \"%s\"\n", api.spx_vendor_version);
    int offered = 0;
    for (int i = 0; i < STSPI_TABLE_SLOTS; ++i) offered += api.spx_ep[i] != nullptr;
    printf("  entries offered      : %d\n", offered);
  } else {
    fprintf(out(), "  Operating Version    : %" PRIu64 "\n", api.spx_version);
  }

  const bool v12 = api.spx_version == 12;
  int status = 0;
  auto claim =
      reinterpret_cast<int (*)(const char*)>(api.spx_ep[v12 ? STSPI_V12_CLAIM : STSPI_V9_CLAIM]);
  auto terminate =
      reinterpret_cast<int (*)()>(api.spx_ep[v12 ? STSPI_V12_TERMINATE : STSPI_V9_TERMINATE]);
  if (name.empty()) {
    for (int i = 0; i < nservers; ++i) {
      rc = claim(servers[i]);
      printf("claim(\"%s\") = %d (%s)\n", servers[i], rc, korvane_host::code_text(rc));
      if (rc != 0) status = 1;
    }
  }
  korvane_host::Entries entries;
  std::string missing;
  if (!name.empty() && !korvane_host::image_entries(api, &entries, &missing)) {
    fprintf(out(), "the plug-in's table of version %" PRIu64 " offers no %s\n", api.spx_version,
            missing.c_str());
    open_name = nullptr;
    status = 1;
  }
  if (by_name) {
    sts_session_t session;
    memset(&session, 0, sizeof(session));
    snprintf(session.sd_host, sizeof(session.sd_host), "korvane-host");
    session.sd_log_fn = korvane_host::host_log;
    status = korvane_host::server_info(api, nullptr, &session, servers[0]);
  }
  if (open_name != nullptr) {
    if (const char* env = getenv("KORVANE_HOST_PASSWORD")) password = env;
    sts_cred_t cred;
    if (!MakeCredential(user, password, &cred)) {
      fprintf(stderr, "credential too long\n");
      terminate();
      dlclose(lib);
      return 2;
    }
    sts_session_t session;
    memset(&session, 0, sizeof(session));
    snprintf(session.sd_host, sizeof(session.sd_host), "korvane-host");
    session.sd_log_fn = korvane_host::host_log;
    auto open_server = reinterpret_cast<int (*)(const sts_session_t*, const char*,
                                                const sts_cred_t*, sts_uint32_t, stsp_server**)>(
        api.spx_ep[v12 ? STSPI_V12_OPEN_SERVER : STSPI_V9_OPEN_SERVER]);
    auto close_server = reinterpret_cast<int (*)(stsp_server*)>(
        api.spx_ep[v12 ? STSPI_V12_CLOSE_SERVER : STSPI_V9_CLOSE_SERVER]);
    stsp_server* sh = nullptr;
    rc = open_server(&session, open_name, &cred, 0, &sh);
    memset(&cred, 0, sizeof(cred));
    result_line(std::string("open_server(\"") + open_name + "\", user \"" + user + "\")", rc);
    if (rc == 0) {
      if (!name.empty()) {
        if (name == "server-info") {
          status = korvane_host::server_info(api, sh, &session, open_name);
        } else if (name == "lsus") {
          status = korvane_host::run_lsus(api, sh);
        } else {
          status = korvane_host::run_command(entries, sh, cmd);
        }
      }
      rc = close_server(sh);
      result_line("close_server()", rc);
    }
    if (rc != 0) status = 1;
  }
  rc = terminate();
  fprintf(out(), "terminate() = %d (%s)\n", rc, korvane_host::code_text(rc));
  dlclose(lib);
  if (rc != 0) status = 1;
  // A failed restore leaves no file that could pass for the image.
  if (remove_output) {
    close(cmd.output_fd);
    if (status != 0) unlink(output.c_str());
  }
  return status;
}
