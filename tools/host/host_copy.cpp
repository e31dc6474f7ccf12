// korvane-host's copy command: optimised duplication as a host runs it.
// The source image is opened for reading, the target created, and the
// host asks for the image to be copied in --io-size copy extents; the
// plug-in asks the appliance to move the data, so none passes through here.
// See host_commands.h.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/host/host_commands.h"
#include "tools/host/host_control.h"
#include "tools/host/host_parse.h"
#include "tools/host/host_report.h"
#include "tools/host/host_sim_figures.h"
#include "tools/host/host_transfer.h"

namespace korvane_host {

namespace {

using CopyExtent = int (*)(stsp_image*, sts_uint64_t, stsp_image*, sts_uint64_t, sts_uint64_t,
                           sts_uint32_t, sts_uint64_t*);

// What the appliance received for the target, and the messages' bytes.
void print_copy_figures(const Command& c, const std::string& date, uint64_t requests_before,
                        uint64_t bytes_before) {
  std::string why, answer;
  uint64_t requests = 0, bytes = 0;
  // The figures are an extra: a failure here prints a note and returns, and the copy's exit status
  // stays 0.
  if (!message_counters(c, &requests, &bytes, &why)) {
    fprintf(out(), "  (no figures from the simulator: %s)\n", why.c_str());
    return;
  }
  // The target is asked for under the source's date, which it was created with.
  if (!control_request(c.control_host, c.control_port,
                       "image " + c.to_lsu + " " + c.to_image + " " + date, &answer, &why)) {
    fprintf(out(), "  (no figures of the target from the simulator: %s)\n", why.c_str());
    return;
  }
  ImageFigures f;
  if (!image_figures(key_values(answer), &f)) {
    fprintf(out(), "  (the simulator's image line \"%s\" holds no byte counts)\n", answer.c_str());
    return;
  }
  // The counters are running totals, so the earlier reading is subtracted. That reading was taken
  // before the source was opened, so the difference covers the opens, the property call and both
  // closes as well as the extents.
  fprintf(out(),
          "  the appliance received %" PRIu64 " bytes of image data for the target (%" PRIu64
          " bytes in it); messages: %" PRIu64 " requests, %" PRIu64 " bytes\n",
          f.sent, f.logical, requests - requests_before, bytes - bytes_before);
}

}  // namespace

// Settles the date, opens the source, reads its size, creates the target, copies extent by extent,
// then closes the source before the target. The target's complete flag depends on everything
// before it.
int run_copy(const Context& ctx, const Command& c) {
  const Entries& e = *ctx.entries;
  const stsp_lsu_t from_lsu = lsu_record(ctx.server, c.lsu);
  const stsp_lsu_t to_lsu = lsu_record(ctx.server, c.to_lsu);

  std::string date;
  // An empty c.date is resolved once, here, because the same date then names both the source and
  // the new target.
  if (pick_image_date(e, from_lsu, c, &date) != 0) return 1;
  uint64_t requests_before = 0, bytes_before = 0;
  if (c.control) {
    std::string why;
    // Read before any image is opened or created, so a control port that fails leaves nothing to
    // undo.
    if (!message_counters(c, &requests_before, &bytes_before, &why)) {
      fprintf(out(), "copy: %s; nothing was copied\n", why.c_str());
      return 1;
    }
  }
  const std::string source_call = "open_image(lsu " + quoted(c.lsu) + ", image " + quoted(c.image) +
                                  ", date " + quoted(date) + ", read)";
  stsp_image* source = nullptr;
  int rc = open_image_named(e, from_lsu, c.image, date, kModeRead, &source);
  result_line(source_call, rc);
  if (rc != 0) return 1;
  uint64_t size = 0;
  rc = image_size_of(e, source, &size);
  result_line("get_image_prop()", rc);
  if (rc != 0) {
    // From here on the source is open, so each early return has to close it first.
    result_line("close_image(complete 1)", close_entry(e)(source, 1));
    return 1;
  }
  fprintf(out(), "  image size %" PRIu64 " bytes\n", size);
  stsp_image* target = nullptr;
  rc = create_image_named(e, to_lsu, c.to_image, date, &target);
  result_line("create_image(lsu " + quoted(c.to_lsu) + ", image " + quoted(c.to_image) + ", date " +
                  quoted(date) + ")",
              rc);
  if (rc != 0) {
    result_line("close_image(complete 1)", close_entry(e)(source, 1));
    return 1;
  }

  const double start = monotonic_seconds();
  Progress progress = stderr_progress("copy", size, start, c.quiet);
  // The table keeps its entries under one generic pointer type; the cast has to match the
  // signature of the copy_extent slot.
  const auto copy = reinterpret_cast<CopyExtent>(e.copy_extent);
  uint64_t done = 0;
  bool short_copy = false;
  // An empty source skips the loop, and its target is still closed as complete.
  while (rc == 0 && done < size) {
    // The last extent is cut to what remains: 2621440 bytes with an io_size of 1048576 go as
    // 1048576, 1048576 and 524288. io_size must be above 0, or done would never advance.
    const uint64_t n = size - done < c.io_size ? size - done : c.io_size;
    sts_uint64_t copied = 0;
    rc = copy(target, done, source, done, n, 0, &copied);
    if (rc != 0) {
      result_line("copy_extent(offset " + std::to_string(done) + ")", rc);
      break;
    }
    // A short count with rc 0 is a failure too. rc stays 0 in that case, so short_copy carries it
    // to the flag below.
    if (copied != n) {
      flush_plugin_lines(0);
      fprintf(out(), "copy_extent copied %" PRIu64 " of %" PRIu64 " bytes at offset %" PRIu64 "\n",
              static_cast<uint64_t>(copied), n, done);
      short_copy = true;
      break;
    }
    done += n;
    const std::string line = progress.update(done, monotonic_seconds());
    progress.print(stderr, line);
  }
  progress.finish(stderr);
  // The source's close sends what the plug-in still holds of the range.
  const int source_rc = close_entry(e)(source, 1);
  result_line("close_image(source, complete 1)", source_rc);
  // Only a full copy and a clean close of the source let the target be marked complete. After a
  // failure the target is still closed, with flag 0, so its handle is not left open.
  const uint32_t flag = rc == 0 && !short_copy && source_rc == 0 ? 1 : 0;
  const int target_rc = close_entry(e)(target, flag);
  result_line("close_image(target, complete " + std::to_string(flag) + ")", target_rc);
  // Taken after both closes, since the source's close may still send part of the work.
  const double seconds = monotonic_seconds() - start;
  // flag already stands for rc, short_copy and source_rc; only the target's own close is left to
  // test.
  if (flag == 0 || target_rc != 0) {
    fprintf(out(), "copy of %s/%s/%s FAILED\n", c.lsu.c_str(), c.image.c_str(), date.c_str());
    return 1;
  }
  fprintf(out(), "copy of %s/%s/%s to %s/%s/%s: %s\n", c.lsu.c_str(), c.image.c_str(), date.c_str(),
          c.to_lsu.c_str(), c.to_image.c_str(), date.c_str(), figures(done, seconds).c_str());
  if (c.control) print_copy_figures(c, date, requests_before, bytes_before);
  return 0;
}

}  // namespace korvane_host
