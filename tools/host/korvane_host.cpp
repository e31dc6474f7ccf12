// korvane-host: the stand-in for the backup host.
//
// It loads a plug-in library by path with dlopen, exactly as a host does,
// calls stspi_init with the interface version asked for, prints the record
// it got back, claims a storage-server name through the entry table and
// terminates. Everything it learns it reads from the record and the table
// the plug-in filled; it links nothing of the plug-in.
//
// Exit status: 0 when everything asked for succeeded, 1 when anything the
// plug-in answered failed (a refused claim, init or open included), 2 for
// arguments it refuses. A failure is shown in the host's words first (the
// code's text), then the plug-in's own lines about it.
#include <dlfcn.h>
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stspi.h"

namespace {

// The host's words for the plug-in's codes (the host's error space).
const char* CodeText(int code) {
  static const struct {
    int code;
    const char* text;
  } kTexts[] = {
      {0, "OK"},
      {2060001, "one or more invalid arguments"},
      {2060002, "memory allocation"},
      {2060003, "too many async reads/writes queued"},
      {2060004, "too much async read/write data queued"},
      {2060005, "object is busy, cannot be closed"},
      {2060006, "object already exists"},
      {2060007, "app version not <= master lib version"},
      {2060008, "plug-in version not match master version"},
      {2060009, "object not claimed by a plug-in"},
      {2060010, "not initialized"},
      {2060011, "offset invalid for object or context"},
      {2060012, "call should be repeated"},
      {2060013, "no more entries"},
      {2060014, "operation aborted"},
      {2060015, "invalid save as attributes of image"},
      {2060016, "operation not supported"},
      {2060017, "system call failed"},
      {2060018, "file not found"},
      {2060019, "error occurred on network socket"},
      {2060020, "storage server connection limit exceeded"},
      {2060021, "network protocol error"},
      {2060022, "software error"},
      {2060023, "server is shut down"},
      {2060024, "interface to storage server invalid"},
      {2060025, "unauthorized client host"},
      {2060026, "invalid server name"},
      {2060027, "start file invalid syntax"},
      {2060028, "network Domain Name Service error"},
      {2060029, "authorization failure"},
      {2060030, "attempted to overlap creation of related images"},
      {2060031, "out of space"},
      {2060032, "call should be repeated with same stat block"},
      {2060034, "SnapVault is not turned on on NearStore"},
      {2060035, "Host is not in the SnapVault access list on NearStore"},
      {2060036, "save as specified does not match previous image in backup set"},
      {2060037, "access not allowed"},
      {2060038, "no such device"},
      {2060039, "illegal backup image state, incremental with out full"},
      {2060040, "storage server version doesn't support operation"},
      {2060041, "attempted open for write on a complete image"},
      {2060042, "incremental with out full"},
      {2060043, "no events available"},
      {2060044, "warning error for delete files not completing successfully"},
      {2060045, "plugin busy"},
      {2060046, "plugin error"},
      {2060047, "storage server/plugin version mismatch"},
      {2060048, "dlopen"},
      {2060049, "dlsym"},
      {2060050, "Thread initialize conditional"},
      {2060051, "NetBackup database error"},
      {2060052, "NetBackup critical database error"},
      {2060053, "LoadLibrary"},
      {2060054, "obtain the address of an exported function"},
      {2060055, "CreateEvent"},
      {2060056, "Stream Handler error"},
      {2060057, "OpenStorage Proxy Plugin Error"},
      {2060058, "OpenStorage Proxy Server Error"},
      {2060059, "plugin crashed and is no longer available within this process"},
      {2060060, "Invalid storage"},
      {2060061, "Invalid topology"},
      {2060062, "volume level rollback not possible"},
  };
  for (const auto& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return "unknown error";
}

// The directory the plug-in's log lives in; a process that cannot write it
// is refused at stspi_init with 2060037.
constexpr char kLogDir[] = "/var/log/ostlog/client/";

bool PluginLogOff() {
  const char* v = getenv("KORVANE_PLUGIN_LOG");
  return v != nullptr && strcmp(v, "disable") == 0;
}

// The plug-in's ERROR and WARNING lines about this session, kept until the
// result line has been printed: they say why an operation failed.
std::vector<std::string> g_plugin_lines;

void HostLog(void*, const char* text, int severity) {
  if (severity == STS_ESERROR || severity == STS_ESWARNING) {
    std::string line =
        std::string("  plug-in ") + (severity == STS_ESERROR ? "error" : "warning") + ": " + text;
    if (line.back() != '\n') line += '\n';
    g_plugin_lines.push_back(line);
  }
}

// After a failed call's result line: the plug-in's own lines, or why there
// are none.
void PrintPluginLines(int rc) {
  for (const std::string& l : g_plugin_lines) fputs(l.c_str(), stdout);
  if (rc != 0 && g_plugin_lines.empty() && PluginLogOff()) {
    printf(
        "  (the plug-in's own reason lines are off: KORVANE_PLUGIN_LOG=disable also "
        "silences them)\n");
  }
  g_plugin_lines.clear();
}

int Refuse(const char* argv0, const std::string& why, const char* hint = nullptr) {
  fprintf(stderr, "%s: %s\n", argv0, why.c_str());
  if (hint != nullptr) fprintf(stderr, "  %s\n", hint);
  fprintf(stderr, "  (%s --help lists the arguments)\n", argv0);
  return 2;
}

void Usage(const char* argv0) {
  fprintf(stderr,
          "usage: %s [--plugin PATH] [--version N] [--server NAME]...\n"
          "  --plugin PATH   plug-in library to load (default: %s)\n"
          "  --version N     interface version the host offers (default 12)\n"
          "  --server NAME   storage-server name to claim (repeatable;\n"
          "                  default Korvane:srv1:host1 when there is no --open)\n"
          "  --open NAME     storage-server name to open and close again\n"
          "  --user NAME     user of the open's credential (the password is\n"
          "                  read from KORVANE_HOST_PASSWORD, else --password)\n"
          "  --password TEXT password of the open's credential (visible to every\n"
          "                  user in the process list: prefer KORVANE_HOST_PASSWORD)\n"
          "Only the first 32 bytes of a password count: the login digest takes\n"
          "exactly those, as the appliance does.\n"
          "Server names: Korvane:SERVER:HOST or Korvane_SERVER_HOST; the plug-in\n"
          "dials port 10002 of HOST.\n"
          "Exit status: 0 all succeeded, 1 something failed, 2 bad arguments.\n",
          argv0, KORVANE_DEFAULT_PLUGIN);
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = KORVANE_DEFAULT_PLUGIN;
  sts_uint64_t version = 12;
  const char* servers[16];
  int nservers = 0;
  const char* open_name = nullptr;
  std::string user;
  std::string password;
  bool have_user = false, have_password = false;
  static const option kOptions[] = {
      {"plugin", required_argument, nullptr, 'p'}, {"version", required_argument, nullptr, 'v'},
      {"server", required_argument, nullptr, 's'}, {"open", required_argument, nullptr, 'o'},
      {"user", required_argument, nullptr, 'u'},   {"password", required_argument, nullptr, 'w'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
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
      case 'o':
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
      case 'h':
        Usage(argv[0]);
        return 0;
      default:
        Usage(argv[0]);
        return 2;
    }
  }
  if (optind < argc) {
    return Refuse(argv[0], std::string("unexpected argument \"") + argv[optind] + "\"");
  }
  if (open_name != nullptr && !have_user) {
    return Refuse(argv[0], "--open needs --user",
                  "add --user NAME (the password from KORVANE_HOST_PASSWORD or --password)");
  }
  if (open_name == nullptr && (have_user || have_password)) {
    return Refuse(argv[0], "--user and --password only go with --open NAME");
  }
  // The default claim only when nothing else was asked for: an open does
  // not print a claim the user did not ask for.
  if (nservers == 0 && open_name == nullptr) servers[nservers++] = "Korvane:srv1:host1";

  printf("loading %s\n", plugin.c_str());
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
  printf("stspi_init(masterVersion=%" PRIu64 ") = %d (%s)\n", version, rc, CodeText(rc));
  printf("  multi-threaded build : %s\n", ismt == nullptr
                                              ? "no (stspi_ismt not exported)"
                                              : (*ismt ? "yes (stspi_ismt=1)" : "stspi_ismt=0"));
  if (rc == 2060037 && !PluginLogOff()) {
    printf(
        "  the plug-in cannot create or write its log directory %s (root's).\n"
        "  Either run as root, or set KORVANE_PLUGIN_LOG=disable to switch the log off\n"
        "  (that also silences the plug-in's own reason lines to the host).\n",
        kLogDir);
  }
  if (rc != 0) {
    dlclose(lib);
    return 1;
  }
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

  const bool v12 = api.spx_version == 12;
  int status = 0;
  auto claim =
      reinterpret_cast<int (*)(const char*)>(api.spx_ep[v12 ? STSPI_V12_CLAIM : STSPI_V9_CLAIM]);
  auto terminate =
      reinterpret_cast<int (*)()>(api.spx_ep[v12 ? STSPI_V12_TERMINATE : STSPI_V9_TERMINATE]);
  for (int i = 0; i < nservers; ++i) {
    rc = claim(servers[i]);
    printf("claim(\"%s\") = %d (%s)\n", servers[i], rc, CodeText(rc));
    if (rc != 0) status = 1;
  }
  if (open_name != nullptr) {
    if (const char* env = getenv("KORVANE_HOST_PASSWORD")) password = env;
    if (user.size() + password.size() + 2 > sizeof(sts_cred_t::cr_data)) {
      fprintf(stderr, "credential too long\n");
      terminate();
      dlclose(lib);
      return 2;
    }
    sts_cred_t cred;
    memset(&cred, 0, sizeof(cred));
    cred.cr_len = static_cast<sts_uint32_t>(user.size() + password.size() + 2);
    memcpy(cred.cr_data, user.data(), user.size());
    memcpy(cred.cr_data + user.size() + 1, password.data(), password.size());
    sts_session_t session;
    memset(&session, 0, sizeof(session));
    snprintf(session.sd_host, sizeof(session.sd_host), "korvane-host");
    session.sd_log_fn = HostLog;
    auto open = reinterpret_cast<int (*)(const sts_session_t*, const char*, const sts_cred_t*,
                                         sts_uint32_t, stsp_server**)>(
        api.spx_ep[v12 ? STSPI_V12_OPEN_SERVER : STSPI_V9_OPEN_SERVER]);
    auto close_server = reinterpret_cast<int (*)(stsp_server*)>(
        api.spx_ep[v12 ? STSPI_V12_CLOSE_SERVER : STSPI_V9_CLOSE_SERVER]);
    stsp_server* sh = nullptr;
    rc = open(&session, open_name, &cred, 0, &sh);
    memset(&cred, 0, sizeof(cred));
    printf("open_server(\"%s\", user \"%s\") = %d (%s)\n", open_name, user.c_str(), rc,
           CodeText(rc));
    PrintPluginLines(rc);
    if (rc == 0) {
      rc = close_server(sh);
      printf("close_server() = %d (%s)\n", rc, CodeText(rc));
      PrintPluginLines(rc);
    }
    if (rc != 0) status = 1;
  }
  rc = terminate();
  printf("terminate() = %d (%s)\n", rc, CodeText(rc));
  dlclose(lib);
  return rc == 0 ? status : 1;
}
