// korvane-host's server-info: a storage server's properties, through the
// handle the program opened or, with --by-name, by name alone (no open and
// no credential). See host_commands.h.
#include <cstdio>
#include <cstring>
#include <string>

#include "stspi.h"
#include "tools/host/host_commands.h"
#include "tools/host/host_report.h"

namespace korvane_host {

namespace {

void PrintInfo(const sts_server_info_t& info) {
  FILE* o = out();
  fprintf(o, "  server name          : %s\n", info.srv_server);
  fprintf(o, "  max connections      : %u\n", info.srv_max_connections);
  fprintf(o, "  words                : %u %u %u\n", info.srv_word1, info.srv_max_connections,
          info.srv_word3);
  std::string bits;
  for (unsigned n = 0; n < 32 * STS_SERVER_CAPABILITY_WORDS; ++n) {
    if (((info.srv_capabilities[n / 32] >> (n % 32)) & 1u) != 0) bits += " " + std::to_string(n);
  }
  fprintf(o, "  capabilities         :%s\n", bits.empty() ? " none" : bits.c_str());
  std::string switches;
  for (sts_uint32_t s : info.srv_switches) switches += " " + std::to_string(s);
  fprintf(o, "  switches             :%s\n", switches.c_str());
  fprintf(o, "  text                 : %s\n", info.srv_text);
}

// The server's properties, asked through the open handle `sh`, or, with
// `sh` NULL, by the name `server` in `session` without any open. Returns
// the exit status.
int server_info(const stspi_api_t& api, stsp_server* sh, const sts_session_t* session,
                const std::string& server) {
  const bool v12 = api.spx_version == 12;
  sts_server_info_t info;
  memset(&info, 0, sizeof(info));
  int rc = 0;
  if (sh != nullptr) {
    auto get = reinterpret_cast<int (*)(stsp_server*, sts_server_info_t*)>(
        api.spx_ep[v12 ? STSPI_V12_GET_SERVER_PROP : STSPI_V9_GET_SERVER_PROP]);
    rc = get == nullptr ? 2060016 : get(sh, &info);
    result_line("get_server_prop()", rc);
  } else {
    auto get = reinterpret_cast<int (*)(const sts_session_t*, const char*, sts_server_info_t*)>(
        api.spx_ep[v12 ? STSPI_V12_GET_SERVER_PROP_BYNAME : STSPI_V9_GET_SERVER_PROP_BYNAME]);
    rc = get == nullptr ? 2060016 : get(session, server.c_str(), &info);
    result_line("get_server_prop_byname(\"" + server + "\")", rc);
  }
  if (rc != 0) return 1;
  PrintInfo(info);
  return 0;
}

}  // namespace

int run_server_info(const Context& ctx, const Command&) {
  return server_info(*ctx.api, ctx.server, ctx.session, ctx.server_name);
}

}  // namespace korvane_host
