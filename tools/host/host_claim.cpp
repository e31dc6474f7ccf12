// korvane-host without a command: the names given (or the default one)
// claimed, as a host asks which plug-in serves a storage-server name. See
// host_plugin.h.
#include <cstdio>

#include "tools/host/host_plugin.h"
#include "tools/host/host_report.h"

namespace korvane_host {

int claim_servers(const Plugin& p, const std::vector<const char*>& names) {
  int status = 0;
  for (const char* name : names) {
    const int rc = p.claim(name);
    printf("claim(\"%s\") = %d (%s)\n", name, rc, code_text(rc));
    if (rc != 0) status = 1;
    explain_server_name(rc, p.api.spx_prefix);
  }
  return status;
}

}  // namespace korvane_host
