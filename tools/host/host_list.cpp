// korvane-host's list command: an LSU's images, walked through the image
// list entries. See host_commands.h.
#include <cstdio>
#include <vector>

#include "tools/host/host_commands.h"
#include "tools/host/host_report.h"

namespace korvane_host {

int run_list(const Context& ctx, const Command& c) {
  const stsp_lsu_t lsu = lsu_record(ctx.server, c.lsu);
  std::vector<Listed> all;
  const int rc = list_images(*ctx.entries, lsu, c, true, &all);
  if (rc != 0) return 1;
  fprintf(out(), "%zu image%s in LSU %s\n", all.size(), all.size() == 1 ? "" : "s",
          quoted(c.lsu).c_str());
  return 0;
}

}  // namespace korvane_host
