// korvane-host's restore command: an image (by default the newest of its
// basename) read to its size into a file or standard output; a restore
// that does not end with every byte of the image leaves no file. See
// host_commands.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/host/host_args.h"
#include "tools/host/host_commands.h"
#include "tools/host/host_report.h"
#include "tools/host/host_transfer.h"

namespace korvane_host {

namespace {

using Read = int (*)(stsp_image*, void*, sts_uint64_t, sts_uint64_t, sts_uint64_t*);

bool write_all(int fd, const char* buf, uint64_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

int prepare_restore(const char* argv0, Command* c) {
  if (c->output == "-") {
    if (isatty(STDOUT_FILENO)) {
      return refuse(argv0, "restore would write the image to a terminal",
                    "give -o FILE or send standard output elsewhere");
    }
    c->output_fd = STDOUT_FILENO;
    c->output_name = "standard output";
    // Standard output carries the image: every word goes to standard error.
    set_out(stderr);
  } else {
    c->output_fd = open(c->output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (c->output_fd < 0) {
      fprintf(stderr, "%s: cannot write %s: %s\n", argv0, c->output.c_str(), strerror(errno));
      return 1;
    }
    c->output_name = c->output;
    c->remove_output = true;
  }
  return kGoOn;
}

int run_restore(const Context& ctx, const Command& c) {
  const Entries& e = *ctx.entries;
  const stsp_lsu_t lsu = lsu_record(ctx.server, c.lsu);
  std::string date;
  if (pick_image_date(e, lsu, c, &date) != 0) return 1;
  stsp_image* ih = nullptr;
  int rc = open_image_named(e, lsu, c.image, date, kModeRead, &ih);
  result_line(image_call("open_image", c, date, ", read"), rc);
  if (rc != 0) {
    explain_missing(rc, false, c, date);
    return 1;
  }
  uint64_t size = 0;
  rc = image_size_of(e, ih, &size);
  result_line("get_image_prop()", rc);
  RestoreResult r;
  double seconds = 0;
  if (rc == 0) {
    fprintf(out(), "  image size %" PRIu64 " bytes\n", size);
    const double start = monotonic_seconds();
    Progress progress("restore", size, start);
    r = restore_loop(
        [&](char* buf, uint64_t len, uint64_t offset, uint64_t* got) {
          *got = 0;
          return reinterpret_cast<Read>(e.read_image)(ih, buf, len, offset, got);
        },
        size, [&](const char* buf, uint64_t len) { return write_all(c.output_fd, buf, len); },
        c.io_size,
        [&](uint64_t bytes) {
          const std::string line = progress.update(bytes, monotonic_seconds());
          if (!line.empty()) fprintf(stderr, "%s\n", line.c_str());
        });
    seconds = monotonic_seconds() - start;
    if (r.plugin_rc != 0) {
      result_line("read_image(offset " + std::to_string(r.bytes) + ")", r.plugin_rc);
    } else if (r.too_long) {
      flush_plugin_lines(0);
      fprintf(out(), "read_image answered more bytes than asked at offset %" PRIu64 "\n", r.bytes);
    } else if (r.output_error != 0) {
      flush_plugin_lines(0);
      fprintf(out(), "cannot write %s after %" PRIu64 " bytes: %s\n", c.output_name.c_str(),
              r.bytes, strerror(r.output_error));
    }
  }
  // A restore never changes the image: it stays complete whatever the
  // read did.
  const int close_rc = close_entry(e)(ih, 1);
  result_line("close_image(complete 1)", close_rc);
  if (rc != 0) return 1;
  if (!r.complete(size)) {
    if (r.beyond_size) {
      fprintf(out(),
              "restore FAILED: the image holds bytes past its size of %" PRIu64 " = %d (%s)\n",
              size, 2060021, code_text(2060021));
    } else if (r.plugin_rc == 0 && !r.too_long && r.output_error == 0) {
      fprintf(out(),
              "restore FAILED: read %" PRIu64 " bytes, the image's size is %" PRIu64 " = %d (%s)\n",
              r.bytes, size, 2060021, code_text(2060021));
    } else {
      fprintf(out(), "restore FAILED after %" PRIu64 " of %" PRIu64 " bytes\n", r.bytes, size);
    }
    return 1;
  }
  fprintf(out(), "restore of %s/%s/%s to %s: %s\n", c.lsu.c_str(), c.image.c_str(), date.c_str(),
          c.output_name.c_str(), figures(r.bytes, seconds).c_str());
  return close_rc == 0 ? 0 : 1;
}

// A failed restore leaves no file that could pass for the image.
void finish_restore(const Command& c, int status) {
  if (!c.remove_output) return;
  close(c.output_fd);
  if (status != 0) unlink(c.output.c_str());
}

}  // namespace korvane_host
