// korvane-host's hold of the plug-in. See host_plugin.h.
#include "tools/host/host_plugin.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/host/host_report.h"

namespace korvane_host {

namespace {

// The directory the plug-in's log lives in by default; a process that
// cannot write its log directory is refused at stspi_init with 2060037.
constexpr char kLogDir[] = "/var/log/ostlog/client/";

void print_record(const stspi_api_t& api) {
  printf("  Operating Version    : %" PRIu64 "\n", api.spx_version);
  printf("  API Table returned   : %" PRIu64 "\n", api.spx_table_version);
  printf("  Build Version        : %" PRIu64 ".%" PRIu64 "\n", api.spx_major_build,
         api.spx_minor_build);
  printf("  NPFX / Flags         : %u / 0x%08X\n", api.spx_npfx, api.spx_flags);
  printf("  Vendor Prefix        : %s\n", api.spx_prefix);
  printf("  Vendor Prefix Label  : %s\n", api.spx_prefix_label);
  printf("  Vendor Version       : \"%s\"\n", api.spx_vendor_version);
  int offered = 0;
  // Each comparison adds 0 or 1, so this counts the non-null slots of the whole table, whatever
  // the version.
  for (int i = 0; i < STSPI_TABLE_SLOTS; ++i) offered += api.spx_ep[i] != nullptr;
  printf("  entries offered      : %d\n", offered);
}

}  // namespace

bool load_plugin(const std::string& path, sts_uint64_t version, bool whole_record, Plugin* p) {
  fprintf(out(), "loading %s\n", path.c_str());
  // RTLD_NOW makes an unresolved function fail here, with a reason from dlerror, and not at its
  // first call. RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded
  // later.
  p->lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (p->lib == nullptr) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return false;
  }
  auto init = reinterpret_cast<stspi_init_fn>(dlsym(p->lib, "stspi_init"));
  if (init == nullptr) {
    fprintf(stderr, "no stspi_init in %s\n", path.c_str());
    return false;
  }
  // This is the address of an int in the library, not a function. The symbol is optional: null
  // only changes the line printed below.
  int* ismt = static_cast<int*>(dlsym(p->lib, "stspi_ismt"));

  // Zeroed so that table slots the plug-in leaves unset read as null, which the entry count and
  // the commands' checks depend on.
  memset(&p->api, 0, sizeof(p->api));
  const int rc = init(version, nullptr, &p->api);
  fprintf(out(), "stspi_init(masterVersion=%" PRIu64 ") = %d (%s)\n", version, rc, code_text(rc));
  if (whole_record) {
    fprintf(out(), "  multi-threaded build : %s\n",
            ismt == nullptr ? "no (stspi_ismt not exported)"
                            : (*ismt ? "yes (stspi_ismt=1)" : "stspi_ismt=0"));
  }
  // Skipped when plugin_log_off() is true, as the advice ends with turning the log off.
  if (rc == 2060037 && !plugin_log_off()) {
    fprintf(out(),
            "  the plug-in cannot create or write its log directory (%s unless\n"
            "  KORVANE_PLUGIN_LOG_DIR or LOG_DIRECTORY in the configuration names another).\n"
            "  Name a directory you may write, e.g. LOG_DIRECTORY=$HOME/.korvane/log, or set\n"
            "  KORVANE_PLUGIN_LOG=disable (that also silences the plug-in's reason lines).\n",
            kLogDir);
  }
  // terminate is not called after a failed init; the library is only unloaded. `claim` and
  // `terminate` are not set on this path.
  if (rc != 0) {
    dlclose(p->lib);
    p->lib = nullptr;
    return false;
  }
  if (whole_record) {
    print_record(p->api);
  } else {
    fprintf(out(), "  Operating Version    : %" PRIu64 "\n", p->api.spx_version);
  }
  // Chosen by the version the plug-in says it operates at, not by the one asked for. Versions
  // other than 12 are read with the version-9 slot numbers.
  const bool v12 = p->api.spx_version == 12;
  p->claim =
      reinterpret_cast<int (*)(const char*)>(p->api.spx_ep[v12 ? STSPI_V12_CLAIM : STSPI_V9_CLAIM]);
  p->terminate =
      reinterpret_cast<int (*)()>(p->api.spx_ep[v12 ? STSPI_V12_TERMINATE : STSPI_V9_TERMINATE]);
  return true;
}

// Needs a Plugin that load_plugin returned true for. terminate must run before dlclose, which may
// unmap its code.
int unload_plugin(Plugin* p) {
  const int rc = p->terminate();
  fprintf(out(), "terminate() = %d (%s)\n", rc, code_text(rc));
  dlclose(p->lib);
  p->lib = nullptr;
  return rc;
}

// Returned by value, so the caller owns the record and must keep it for as long as it hands out
// its address.
sts_session_t host_session() {
  sts_session_t session;
  memset(&session, 0, sizeof(session));
  snprintf(session.sd_host, sizeof(session.sd_host), "korvane-host");
  session.sd_log_fn = host_log;
  return session;
}

}  // namespace korvane_host
