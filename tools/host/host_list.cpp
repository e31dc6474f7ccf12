// korvane-host's list command: an LSU's images, walked through the image
// list entries, each with its date in words, its size and whether its
// backup finished. See host_commands.h.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "tools/host/host_commands.h"
#include "tools/host/host_parse.h"
#include "tools/host/host_report.h"

namespace korvane_host {

int run_list(const Context& ctx, const Command& c) {
  const Entries& e = *ctx.entries;
  const stsp_lsu_t lsu = lsu_record(ctx.server, c.lsu);
  std::vector<Listed> all;
  if (list_images(e, lsu, c, true, &all) != 0) return 1;
  size_t incomplete = 0;
  for (const Listed& l : all) {
    const std::string iso = iso_date(l.date);
    std::string line = "  image " + quoted(l.basename) + " date " + quoted(l.date);
    if (!iso.empty()) line += " " + iso;
    // The list names an image; its record says whether its backup ended.
    ImageState st;
    const int rc = image_state_named(e, lsu, l.basename, l.date, &st);
    if (rc != 0) {
      fprintf(out(), "%s: its state unknown = %d (%s)\n", line.c_str(), rc, code_text(rc));
      flush_plugin_lines(rc);
      continue;
    }
    if (!st.complete) ++incomplete;
    fprintf(out(), "%s, %" PRIu64 " bytes, %s\n", line.c_str(), st.size,
            st.complete ? "complete" : "INCOMPLETE");
  }
  fprintf(out(), "%zu image%s in LSU %s", all.size(), all.size() == 1 ? "" : "s",
          quoted(c.lsu).c_str());
  if (incomplete > 0) {
    fprintf(out(),
            "; %zu INCOMPLETE (a backup still writing, or one whose host stopped before the "
            "end: it cannot be restored; delete removes it)",
            incomplete);
  }
  fprintf(out(), "\n");
  return 0;
}

}  // namespace korvane_host
