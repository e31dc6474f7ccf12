// korvane-host's delete command: an image (by default the newest of its
// basename) deleted through the delete entry. See host_commands.h.
#include <string>

#include "tools/host/host_commands.h"
#include "tools/host/host_report.h"

namespace korvane_host {

int run_delete(const Context& ctx, const Command& c) {
  const Entries& e = *ctx.entries;
  const stsp_lsu_t lsu = lsu_record(ctx.server, c.lsu);
  std::string date;
  if (pick_image_date(e, lsu, c, &date) != 0) return 1;
  const int rc = delete_image_named(e, lsu, c.image, date);
  result_line(image_call("delete_image", c, date), rc);
  if (rc != 0) {
    explain_missing(rc, false, c, date);
    return 1;
  }
  return 0;
}

}  // namespace korvane_host
