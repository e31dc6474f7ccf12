// korvane-host's backup command: a file (or standard input) copied into a
// new image in --io-size writes at increasing offsets, closed complete
// only when every byte went in. See host_commands.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/host/host_commands.h"
#include "tools/host/host_control.h"
#include "tools/host/host_parse.h"
#include "tools/host/host_report.h"
#include "tools/host/host_sim_figures.h"
#include "tools/host/host_transfer.h"

namespace korvane_host {

namespace {

using Write = int (*)(stsp_image*, sts_stat_t*, void*, sts_uint64_t, sts_uint64_t, sts_uint64_t*);

// The simulator's figures of one image after its backup, in one line.
void print_sim_figures(const Command& c, const std::string& date, uint64_t unique_before,
                       uint64_t logical) {
  std::string why, answer;
  uint64_t unique_after = 0;
  if (!engine_unique_bytes(c, &unique_after, &why)) {
    fprintf(out(), "  (no figures from the simulator: %s)\n", why.c_str());
    return;
  }
  if (!control_request(c.control_host, c.control_port,
                       "image " + c.lsu + " " + c.image + " " + date, &answer, &why)) {
    fprintf(out(), "  (no figures of the image from the simulator: %s)\n", why.c_str());
    return;
  }
  ImageFigures f;
  if (!image_figures(key_values(answer), &f)) {
    fprintf(out(), "  (the simulator's image line \"%s\" holds no byte counts)\n", answer.c_str());
    return;
  }
  if (f.logical == 0) f.logical = logical;
  const uint64_t added = unique_after > unique_before ? unique_after - unique_before : 0;
  fprintf(
      out(),
      "  sent %" PRIu64 " bytes for %" PRIu64 " logical bytes (%.2f%%), %" PRIu64
      " new unique bytes\n",
      f.sent, f.logical,
      f.logical > 0 ? 100.0 * static_cast<double>(f.sent) / static_cast<double>(f.logical) : 0.0,
      added);
}

}  // namespace

int prepare_backup(const char* argv0, Command* c) {
  if (c->input_name == "-") {
    c->input_fd = STDIN_FILENO;
    c->input_name = "standard input";
  } else {
    c->input_fd = open(c->input_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (c->input_fd < 0) {
      fprintf(stderr, "%s: cannot read %s: %s\n", argv0, c->input_name.c_str(), strerror(errno));
      return 1;
    }
  }
  struct stat st;
  if (fstat(c->input_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    c->input_size = static_cast<uint64_t>(st.st_size);
  }
  return kGoOn;
}

int run_backup(const Context& ctx, const Command& c) {
  const Entries& e = *ctx.entries;
  const stsp_lsu_t lsu = lsu_record(ctx.server, c.lsu);
  std::string date = c.date;
  if (date.empty()) date = date_now();
  uint64_t unique_before = 0;
  if (c.control) {
    std::string why;
    if (!engine_unique_bytes(c, &unique_before, &why)) {
      fprintf(out(), "backup: %s; nothing was created\n", why.c_str());
      return 1;
    }
  }
  stsp_image* ih = nullptr;
  int rc = create_image_named(e, lsu, c.image, date, &ih);
  result_line(image_call("create_image", c, date), rc);
  if (rc != 0) {
    explain_missing(rc, true, c, date);
    return 1;
  }
  const double start = monotonic_seconds();
  Progress progress("backup", c.input_size, start);
  const BackupResult r = backup_loop(
      [&](char* buf, uint64_t len) -> int64_t {
        for (;;) {
          const ssize_t n = read(c.input_fd, buf, len);
          if (n >= 0) return n;
          if (errno != EINTR) return -errno;
        }
      },
      [&](const char* buf, uint64_t len, uint64_t offset, uint64_t* written) {
        *written = 0;
        return reinterpret_cast<Write>(e.write_image)(ih, nullptr, const_cast<char*>(buf), len,
                                                      offset, written);
      },
      c.io_size,
      [&](uint64_t bytes) {
        const std::string line = progress.update(bytes, monotonic_seconds());
        if (!line.empty()) fprintf(stderr, "%s\n", line.c_str());
      });
  if (r.plugin_rc != 0) {
    result_line("write_image(offset " + std::to_string(r.bytes) + ")", r.plugin_rc);
  } else if (r.short_write) {
    flush_plugin_lines(0);
    fprintf(out(), "write_image took fewer bytes than given; %" PRIu64 " bytes in the image\n",
            r.bytes);
  } else if (r.input_error != 0) {
    flush_plugin_lines(0);
    fprintf(out(), "input error after %" PRIu64 " bytes of %s: %s\n", r.bytes, c.input_name.c_str(),
            strerror(r.input_error));
  }
  const uint32_t flag = r.complete_flag();
  rc = close_entry(e)(ih, flag);
  result_line("close_image(complete " + std::to_string(flag) + ")", rc);
  const double seconds = monotonic_seconds() - start;
  if (flag == 0) {
    fprintf(out(), "backup of %s FAILED: the image was closed incomplete (flag 0)\n",
            c.input_name.c_str());
    return 1;
  }
  if (rc != 0) {
    fprintf(out(), "backup of %s FAILED: the image's close was refused\n", c.input_name.c_str());
    return 1;
  }
  fprintf(out(), "backup of %s to %s/%s/%s: %s\n", c.input_name.c_str(), c.lsu.c_str(),
          c.image.c_str(), date.c_str(), figures(r.bytes, seconds).c_str());
  if (c.control) print_sim_figures(c, date, unique_before, r.bytes);
  return 0;
}

}  // namespace korvane_host
