// korvane-host: the stand-in for the backup host.
//
// It loads a plug-in library by path with dlopen, exactly as a host does,
// calls stspi_init with the interface version asked for, prints the record
// it got back, claims a storage-server name through the entry table and
// terminates. Everything it learns it reads from the record and the table
// the plug-in filled; it links nothing of the plug-in.
#include <dlfcn.h>
#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stspi.h"

namespace {

const char* CodeText(int code) {
  switch (code) {
    case 0: return "OK";
    case 2060001: return "one or more invalid arguments";
    case 2060005: return "object is busy, cannot be closed";
    case 2060008: return "plug-in version not match master version";
    case 2060009: return "object not claimed by a plug-in";
    case 2060010: return "not initialized";
    case 2060016: return "operation not supported";
    default: return "see the plug-in's error codes";
  }
}

void Usage(const char* argv0) {
  fprintf(stderr,
          "usage: %s [--plugin PATH] [--version N] [--server NAME]...\n"
          "  --plugin PATH   plug-in library to load (default: %s)\n"
          "  --version N     interface version the host offers (default 12)\n"
          "  --server NAME   storage-server name to claim (repeatable;\n"
          "                  default Korvane:srv1:host1)\n",
          argv0, KORVANE_DEFAULT_PLUGIN);
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = KORVANE_DEFAULT_PLUGIN;
  sts_uint64_t version = 12;
  const char* servers[16];
  int nservers = 0;
  static const option kOptions[] = {{"plugin", required_argument, nullptr, 'p'},
                                    {"version", required_argument, nullptr, 'v'},
                                    {"server", required_argument, nullptr, 's'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "p:v:s:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'p': plugin = optarg; break;
      case 'v': version = strtoull(optarg, nullptr, 10); break;
      case 's':
        if (nservers < 16) servers[nservers++] = optarg;
        break;
      default: Usage(argv[0]); return c == 'h' ? 0 : 2;
    }
  }
  if (nservers == 0) servers[nservers++] = "Korvane:srv1:host1";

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
  printf("  multi-threaded build : %s\n",
         ismt == nullptr ? "no (stspi_ismt not exported)" : (*ismt ? "yes (stspi_ismt=1)" : "stspi_ismt=0"));
  if (rc != 0) {
    dlclose(lib);
    return rc == 2060008 ? 0 : 1;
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
  auto claim = reinterpret_cast<int (*)(const char*)>(
      api.spx_ep[v12 ? STSPI_V12_CLAIM : STSPI_V9_CLAIM]);
  auto terminate = reinterpret_cast<int (*)()>(
      api.spx_ep[v12 ? STSPI_V12_TERMINATE : STSPI_V9_TERMINATE]);
  for (int i = 0; i < nservers; ++i) {
    rc = claim(servers[i]);
    printf("claim(\"%s\") = %d (%s)\n", servers[i], rc, CodeText(rc));
  }
  rc = terminate();
  printf("terminate() = %d (%s)\n", rc, CodeText(rc));
  dlclose(lib);
  return rc == 0 ? 0 : 1;
}
